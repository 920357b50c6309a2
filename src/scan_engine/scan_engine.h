// The decisions of corvane-scan-engine, apart from the device: reading its
// command line, choosing the device's own source and mode names, naming page
// files, sizing the scan area, assembling the frames SANE sends into one page
// image, and writing a page so that it exists only once it is whole.
// corvane-scan-engine's main drives libsane and hands every decision here.
//
// Ownership: frames are borrowed for the call; every Image returned is new.
//
// Thread-safety: every function may be called from any thread.
//
// Failure: errors are Result values whose text is the engine's message for
// its standard error, in plain words; the exit status that goes with each
// is named beside the function.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "imaging/imaging.h"

namespace corvane::scan_engine {

// Exit statuses of corvane-scan-engine.
inline constexpr int kExitPages = 0;     // at least one page written
inline constexpr int kExitUsage = 2;     // bad command line
inline constexpr int kExitNotFound = 3;  // device or source not found
inline constexpr int kExitTimeout = 4;   // the device stopped answering
inline constexpr int kExitNoPages = 5;   // no page scanned, or a page image not written

struct Options {
  std::string output;  // page file pattern; "$(n)" stands for the page number
  std::string driver = "sane";
  std::string device;
  std::string source = "glass";    // duplex, feeder or glass
  std::string pagesize = "a4";     // a4, a5, letter or legal (any case; anything else is A4)
  int dpi = 300;                   // 1-19200
  std::string bitdepth = "color";  // color, gray or bw
  bool deskew = false;
};

// Reads the arguments after the program name. --noprofile is accepted and
// ignored. Errors (kInvalidArgument, exit kExitUsage): "Missing value for
// {option}", "Invalid --dpi value: {v}", "Unknown option: {a}", "Missing -o
// output path", "Missing --device", "Unsupported driver: {d} (available:
// sane)", "Unknown source: {s} (use duplex, feeder or glass)", "Unknown bit
// depth: {b} (use color, gray or bw)".
Result<Options> parse_options(const std::vector<std::string>& args);

// The device's own source name for one of the three sources, compared
// without case: duplex is the first name with "duplex"; feeder the first
// with "adf", "feeder" or "automatic document" that is neither duplex nor a
// back side; glass the first with "flatbed", "glass", "platen" or "normal"
// that is no feeder. None: the device lacks that source (exit kExitNotFound).
std::optional<std::string> pick_source(const std::vector<std::string>& device_sources, const std::string& wanted);

// The device's own scan mode name for a bit depth (Color, Gray, Lineart),
// compared without case; none when the device offers no such mode.
std::optional<std::string> pick_mode(const std::vector<std::string>& device_modes, const std::string& bitdepth);

struct PageSize {
  double width_mm = 0;
  double height_mm = 0;
};
// Letter 215.9 x 279.4, legal 215.9 x 355.6, A5 148 x 210, else A4 210 x 297.
PageSize page_size_mm(const std::string& pagesize);

// The pattern with every "$(n)" replaced by the page number n.
std::string page_path(const std::string& pattern, int n);

// One frame as SANE sends it: a whole page (grey or interleaved RGB) or one
// colour of a three-pass page.
enum class FrameFormat { kGrey, kRgb, kRed, kGreen, kBlue };
struct Frame {
  FrameFormat format = FrameFormat::kGrey;
  int bytes_per_line = 0;
  int pixels_per_line = 0;
  int lines = -1;  // as the device announced it; -1 when unknown in advance
  int depth = 8;   // bits per sample: 1, 8 or 16 (16-bit samples in machine byte order)
  std::vector<unsigned char> data;
};

// The lines a frame holds: whole lines of data, at most the announced count.
int frame_lines(const Frame& frame);

// One page image from the frames of one page: 32-bit RGB for an RGB frame or
// three colour frames, 8-bit grey otherwise; 16-bit samples keep their high
// byte, and set bits of a 1-bit frame are black. The page is as tall as the
// shortest frame. Errors: "the scanner sent an empty page" (no frames, no
// width or no whole line), "the scanner sent an unreadable page" (a frame
// whose lines are shorter than its pixels need, or a depth other than 1, 8
// or 16).
Result<imaging::Image> assemble_page(const std::vector<Frame>& frames);

// The page turned straight when its text lines are skewed; the page itself
// when no skew can be measured.
imaging::Image deskew(imaging::Image page);

// Writes the page as PNG at `dpi` with fast compression (page images are
// read once and deleted) to a temporary file beside `path`, checks every
// write and the close, and only then renames it to `path`; on failure
// nothing is left under either name. Error (exit kExitNoPages): "Cannot
// write page image {path}: {system text}".
Result<void> write_page_png(imaging::Image page, int dpi, const std::filesystem::path& path);

}  // namespace corvane::scan_engine
