// Image helpers on Leptonica: decode, size, grey and RGB conversion, exact
// quarter turns, resizing to a target width, JPEG encoding and the grey-level
// standard deviation used by the blank-page rule.
//
// Ownership: an Image owns one Leptonica PIX and frees it when destroyed; it
// is move-only. Functions never modify their input; each returns a new Image.
//
// Thread-safety: every function may be called from any thread; distinct
// Images may be used concurrently, one Image must not be shared between
// threads while one of them moves or destroys it.
//
// Failure: errors are Result values whose text says what failed and why, in
// plain words (no Leptonica codes). Leptonica's own console messages are
// switched off on first use so that they never mix into a program's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct Pix;  // Leptonica's PIX

namespace corvane::imaging {

class Image {
 public:
  Image() = default;
  // Takes ownership of `pix` (may be null for an empty Image).
  explicit Image(Pix* pix) : pix_(pix) {}
  ~Image();
  Image(Image&& other) noexcept : pix_(other.pix_) { other.pix_ = nullptr; }
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  bool empty() const { return pix_ == nullptr; }
  explicit operator bool() const { return !empty(); }
  int width() const;   // 0 when empty
  int height() const;  // 0 when empty
  int depth() const;   // bits per pixel: 1, 2, 4, 8, 16 or 32; 0 when empty

  // Borrowed pointer for Leptonica or Tesseract calls; the Image keeps ownership.
  Pix* pix() const { return pix_; }
  // Hands ownership to the caller; the Image becomes empty.
  Pix* release();
  // A deep copy (new pixel buffer).
  Result<Image> clone() const;

 private:
  Pix* pix_ = nullptr;
};

// Switches Leptonica's console messages off. Called by every function below
// on first use; callers that use Leptonica directly before that may call it.
void quiet_leptonica();

// The format Leptonica recognises from the first bytes: "png", "jpeg", "tiff",
// "bmp", "gif", "pnm", "webp", "jp2", "spix", or "" when unknown.
std::string sniff_format(std::string_view bytes);

// Reads a whole file. Error: "cannot read {path}: {system text}".
Result<std::string> read_file(const std::filesystem::path& path);

// What the header of an encoded image says, without decoding the pixels.
struct ImageInfo {
  std::string format;  // as sniff_format
  int width = 0;
  int height = 0;
};
// Errors: "unrecognised image format", "the {format} header could not be read".
Result<ImageInfo> probe_memory(std::string_view bytes);
// The same from a file, reading only as much of it as the header needs.
// Errors: "cannot read {path}", "the image header could not be read".
Result<ImageInfo> probe_file(const std::filesystem::path& path);

// A JPEG decoded straight to the grey levels to_grey(decode_memory(bytes))
// gives, without holding the colour image: a few rows at a time are
// decoded and converted. Errors as decode_memory's for bytes that are no
// JPEG or cannot be decoded.
Result<Image> decode_jpeg_grey(std::string_view bytes);

// Decodes any format Leptonica reads (PNG, JPEG, BMP, TIFF, GIF, PNM, WebP,
// JPEG 2000). Errors: "unrecognised image format", "the {format} data could
// not be decoded", or the read_file error for decode_file.
Result<Image> decode_memory(std::string_view bytes);
Result<Image> decode_file(const std::filesystem::path& path);

// The form every function below works on: 8-bit grey or 32-bit RGB, without
// alpha (flattened onto white) or colour map; the image itself when it is
// already in that form. Every function gives the same answer for an image
// and its flattened form, so an image used by many steps is flattened once
// instead of by each step.
Result<Image> flatten(Image image);
bool is_flat(const Image& image);

// 32 bits per pixel RGB (alpha, if any, flattened onto white).
Result<Image> to_rgb(const Image& image);
// 8-bit grey levels (ITU-R BT.601 weights for colour; colour maps removed).
Result<Image> to_grey(const Image& image);

// Exact turn by a multiple of 90 degrees clockwise (negative angles turn
// anticlockwise; 360 and 0 give a copy). Error for any other angle.
Result<Image> rotate_quarter(const Image& image, int degrees_clockwise);
// The same half turn as rotate_quarter(image, 180), made in the image's own
// pixels instead of a second page-sized buffer.
Result<void> turn_half_in_place(Image& image);
// Turn by any angle clockwise about the centre; the canvas grows to hold the
// whole turned image and the new corners are white. Multiples of 90 are exact.
Result<Image> rotate(const Image& image, double degrees_clockwise);

// How the new height is derived when the width is set.
enum class HeightRounding {
  // height × target ÷ width in single precision, truncated toward zero
  // (the scan worker's page reduction: 2480 × 3508 -> 1500 × 2121).
  kTruncateSingle,
  // height × target ÷ width rounded to the nearest integer, halves up
  // (the UI's normalisation: 3000 × 2001 -> 1500 × 1001).
  kRoundHalfUp,
};
int scaled_height(int width, int height, int target_width, HeightRounding rounding);

// Resamples to exactly target_width × scaled_height(...) with an area/linear
// filter and no sharpening. Errors for an empty image, a target width < 1 or
// a resulting height < 1.
Result<Image> resize_to_width(const Image& image, int target_width, HeightRounding rounding);
// Resamples to exactly width × height.
Result<Image> resize(const Image& image, int width, int height);

// Baseline JPEG at quality 1-100 (grey images stay grey, anything else is
// written as RGB). write_jpeg creates or truncates the file.
Result<std::string> encode_jpeg(const Image& image, int quality);
Result<void> write_jpeg(const Image& image, const std::filesystem::path& path, int quality);
// Lossless PNG, for fixtures and diagnostics.
Result<std::string> encode_png(const Image& image);

// Population standard deviation of the image's 8-bit grey levels:
// sqrt(mean of squares − square of mean) in double precision. Colour images
// are converted with to_grey first.
Result<double> grey_std_dev(const Image& image);

}  // namespace corvane::imaging
