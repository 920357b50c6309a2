// Reading a whole file into memory, the one way every module does it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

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

}  // namespace corvane
