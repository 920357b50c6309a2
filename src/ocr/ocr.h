// Text recognition (Tesseract) behind the contracts the UI layer and the scan
// worker rely on.
//
// Thread-safety: every function may be called from any thread; concurrent
// calls recognise in parallel, each on an engine of its own.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvane::ocr {

// Sets the Tesseract language used by engines created after the call
// (installation setting ocr.language). Call once at start-up.
void configure(const std::string& language);

// The process_ocr_winrt command: a PNG or JPEG file on disk -> the OCR page
// result JSON text ({"width":..,"height":..,"words":[..]}).
Result<std::string> process_ocr_winrt(const std::string& file_path);

struct AngleResult {
  std::string text;        // whole-page text
  double angle = 0;        // text angle in degrees, 0 when none detected
  std::string words_json;  // "[...]" word list
};

// Recognition for the scan worker: any format Leptonica decodes.
Result<AngleResult> ocr_image_with_angle(const std::filesystem::path& image_path);

}  // namespace corvane::ocr
