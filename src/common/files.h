// Reading a whole file into memory and writing one out, the one way every
// module does it.
//
// Owns nothing beyond the descriptor of one call, closed before it returns;
// may be called from any thread. Failures are Results, never exceptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane {

enum class FollowLinks { kYes, kNo };

// The whole content of the file at `path`, at most `limit` bytes. A regular
// file's size is checked before anything is read, and the count again while
// reading, so a device or a growing file is never read without end.
// kNo refuses a symbolic link as the last component (for files a planted
// link must not redirect). Errors: kNotFound when the file is missing;
// kInvalidArgument, and only for this, when it holds more than `limit`
// bytes (callers word that for their own users); kIo with the system's
// text otherwise.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                                    FollowLinks follow = FollowLinks::kYes);

// The same read for callers that word the system's error themselves: on a
// failure `errnum` holds the system's error number (EFBIG for a file over
// `limit`), and the Result's text is as above.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit, FollowLinks follow,
                                    int& errnum);

// Creates or replaces the file at `path` with `bytes`. A file that could not
// be written in full is removed, so nothing half-written is left to be
// named. Errors: kIo with the system's text only (callers add the path).
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane
