#include "ocr/ocr.h"

namespace corvane::ocr {

void configure(const std::string&) {}

Result<std::string> process_ocr_winrt(const std::string&) {
  return err("Text recognition is not available in this build.");
}

Result<AngleResult> ocr_image_with_angle(const std::filesystem::path&) {
  return err("Text recognition is not available in this build.");
}

}  // namespace corvane::ocr
