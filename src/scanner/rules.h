// The scan worker's decision rules and text formats, free of I/O so they can
// be checked against tables of cases. Pure functions of their arguments
// (the answer writer writes only to the streams it is given), safe on any
// thread; reading a worker's answer gives a Result with the text to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::scanner {

// A page is blank when OCR found at most 4 letters or digits and the grey
// levels hardly vary (population std-dev below 15).
bool is_blank_page(std::size_t alnum, double std_dev);

// OCR's text angle says upside down when it lies strictly within (135, 225)
// or (-225, -135) degrees.
bool angle_says_upside_down(double angle);

// The rotation test: u letters/digits as scanned, r on the copy turned 180°.
bool rotation_says_upside_down(std::size_t u, std::size_t r);

// Letters and digits in the Unicode sense in UTF-8 text.
std::size_t count_alnum(std::string_view utf8);

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The size a page image is reduced to: at most 1500 pixels wide, the height
// scaled in single precision and truncated.
PixelSize reduced_size(std::uint32_t width, std::uint32_t height);
// Pixels at 300 DPI in millimetres.
double pixels_to_mm(std::uint32_t pixels);

// Page images the engine wrote (jpg, jpeg, bmp, png, any case).
bool is_page_image_name(const std::string& file_name);
// Files cleared from raw_scans before the first engine run (page images plus
// pdf and tmp).
bool is_cleanup_name(const std::string& file_name);

// A path shown the way the worker's check lines show it: in double quotes,
// backslashes and quotes escaped.
std::string quoted_path(const std::string& path);
// 14.987 -> "14.99"
std::string two_decimals(double value);
// Shortest text that reads back as the same double, "180" for 180.0.
std::string shortest_number(double value);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Writes the scan worker's answer as read_worker_answer reads it and returns
// the exit status that goes with it: "SCAN_SUCCESS:{text}\n" on `out` and 0,
// or "{error}\n" on `err` and 1. Both streams are flushed.
int write_worker_answer(const Result<std::string>& answer, std::FILE* out, std::FILE* err);

// Reads the scan worker's answer: exit status, standard output and standard
// error of the child. Success is the text after the first "SCAN_SUCCESS:"
// line (prefix repeated any number of times removed, white space trimmed).
Result<std::string> read_worker_answer(int exit_status, std::string_view out, std::string_view err);

}  // namespace corvane::scanner
