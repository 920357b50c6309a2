/*
 * Reference versions of the page check and page preparation, run strictly one step after another.
 * check_orientation decodes a page and measures its grey spread and how many letters and digits
 * OCR finds in it, and `blank_page_decision` uses both to decide whether the page is blank. For a
 * page that is not blank, the text angle OCR reports decides orientation first; if that is not
 * conclusive, a copy turned 180 degrees is read again and the two counts are compared.
 * prepare_page takes that decision, writes the page as a shrunk RGB JPEG numbered by `index`,
 * reads its words and then deletes the raw page.
 */
#include "scan_reference.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "common/log.h"
#include "imaging/imaging.h"
#include "ocr/ocr.h"
#include "scanner/rules.h"

namespace corvane::scanner::reference {
namespace fs = std::filesystem;

namespace {

// Unique within the process and apart from other processes' names.
std::string unique_number() {
  // The counter is atomic, so concurrent calls in one process get distinct numbers, and the
  // process id keeps names apart across processes sharing a folder.
  static std::atomic<unsigned long long> n{0};
  return std::to_string(::getpid()) + "_" + std::to_string(++n);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  // Errors are ignored, so a file that is already gone is not a failure.
  fs::remove(p, ec);
}

std::string read_quietly(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An unreadable file yields empty bytes rather than an error.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

PageCheck check_orientation(const fs::path& path) {
  auto image = imaging::decode_file(path);
  // A page that cannot be decoded gets a default PageCheck.
  if (!image) return {};
  auto deviation = imaging::grey_std_dev(*image);
  double std_dev = deviation ? *deviation : 0.0;

  std::string text;
  double angle = 0;
  auto original = ocr::ocr_image_with_angle(path);
  if (original) {
    text = original->text;
    angle = original->angle;
  } else {
    print_line("Warning: OCR on original image failed: " + original.error());
  }
  std::size_t u = count_alnum(text);
  // The blank decision comes before any orientation test, so a blank page is never read a second
  // time.
  if (blank_page_decision(path, std_dev, u)) return {false, true};

  // The first field of PageCheck is upside_down and the second is blank, as the returns here and
  // below show.
  if (angle_says_upside_down(angle)) {
    print_line("Detected upside-down orientation via TextAngle (" + shortest_number(angle) + " degrees).");
    return {true, false};
  }

  if (!path.has_parent_path()) return {};
  auto turned = imaging::rotate_quarter(*image, 180);
  if (!turned) return {};
  // The unique name keeps checks of several pages in the same folder from overwriting each other's
  // turned copies.
  fs::path rotated_path = path.parent_path() / ("temp_rotated_" + unique_number() + ".jpg");
  if (!imaging::write_jpeg(*turned, rotated_path, 90)) {
    remove_quietly(rotated_path);
    return {};
  }
  std::string rotated_text;
  // Only the turned copy's text counts here, so orientation detection (about
  // half a second a page) is skipped; the decision is the same.
  auto rotated = ocr::ocr_image_with_angle(rotated_path, ocr::TextAngle::kSkip);
  if (rotated) {
    rotated_text = rotated->text;
  } else {
    print_line("Warning: OCR on rotated image failed: " + rotated.error());
  }
  // The turned copy is removed whether or not its OCR succeeded.
  remove_quietly(rotated_path);
  std::size_t r = count_alnum(rotated_text);
  print_line("Orientation check for " + path.string() + ": original alnum = " + std::to_string(u) +
             ", rotated alnum = " + std::to_string(r));
  return {rotation_says_upside_down(u, r), false};
}

PreparedPage prepare_page(const fs::path& image_path, bool upside_down, const fs::path& out_dir, std::size_t index) {
  PreparedPage page;
  page.jpeg_path = out_dir / ("compressed_page_" + std::to_string(index) + ".jpg");
  auto decoded = imaging::decode_file(image_path);
  // On any failure up to the JPEG write, the page carries only its jpeg_path and the raw image is
  // not deleted.
  if (!decoded) return page;
  imaging::Image image = std::move(*decoded);
  if (upside_down) {
    auto turned = imaging::rotate_quarter(image, 180);
    if (!turned) return page;
    image = std::move(*turned);
  }
  auto rgb = imaging::to_rgb(image);
  if (!rgb) return page;
  image = std::move(*rgb);
  PixelSize size = reduced_size(static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()));
  // The image is resized only when reduced_size changes the width.
  if (size.width != static_cast<std::uint32_t>(image.width())) {
    auto smaller = imaging::resize(image, static_cast<int>(size.width), static_cast<int>(size.height));
    if (!smaller) return page;
    image = std::move(*smaller);
  }
  auto written = imaging::write_jpeg(image, page.jpeg_path, 70);
  (void)written;  // a page whose JPEG is missing becomes an empty PDF page
  page.jpeg_bytes = read_quietly(page.jpeg_path);
  auto words = ocr::ocr_image_with_angle(page.jpeg_path, ocr::TextAngle::kSkip);
  if (words) page.words_json = words->words_json;
  // The raw page is deleted only after its JPEG has been written and read for words.
  remove_quietly(image_path);
  page.width = static_cast<std::uint32_t>(image.width());
  page.height = static_cast<std::uint32_t>(image.height());
  page.width_mm = pixels_to_mm(page.width);
  page.height_mm = pixels_to_mm(page.height);
  return page;
}

}  // namespace corvane::scanner::reference
