// The OCR word JSON writer: words (any bytes of text, any float bits for the
// rectangle) written as the page result and read back with a strict JSON
// parser. The text comes back without its CR and LF, the numbers as the
// same floats (0 for the non-finite ones), in the same order.
#include <cmath>
#include <cstring>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "ocr/ocr.h"

using corvane::ocr::Word;
using nlohmann::json;

namespace {

float expected(float v) { return std::isfinite(v) ? (v == 0 ? 0.0f : v) : 0.0f; }

std::string without_line_breaks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Word> words;
  const int width = in.ConsumeIntegral<int>();
  const int height = in.ConsumeIntegral<int>();
  while (in.remaining_bytes() > 0 && words.size() < 64) {
    Word w;
    w.text = in.ConsumeRandomLengthString(64);
    float* rect[] = {&w.x, &w.y, &w.w, &w.h};
    for (float* v : rect) {
      const auto bits = in.ConsumeIntegral<std::uint32_t>();
      std::memcpy(v, &bits, sizeof bits);
    }
    words.push_back(std::move(w));
  }
  const std::string text = corvane::ocr::page_result_json(width, height, words);
  FUZZ_CHECK(json::accept(text), "not JSON: %s", text.c_str());
  const json page = json::parse(text);
  FUZZ_CHECK(page["width"] == width && page["height"] == height, "%s", text.c_str());
  const json& list = page["words"];
  FUZZ_CHECK(list.is_array() && list.size() == words.size(), "%zu words", list.size());
  FUZZ_CHECK(json::parse(corvane::ocr::word_list_json(words)) == list, "word list differs from the page's");
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    const json& o = list[i];
    FUZZ_CHECK(o.is_object() && o.size() == 5, "%s", o.dump().c_str());
    const std::string want = without_line_breaks(w.text);
    // Invalid bytes are replaced before line breaks go, so "\xC3\n\x80" must not come back
    // joined into a character the recogniser never produced.
    FUZZ_CHECK(o["text"].get<std::string>() == want || !fuzz::valid_utf8(w.text), "text %zu: %s", i,
               o["text"].dump().c_str());
    const char* keys[] = {"x", "y", "w", "h"};
    const float values[] = {w.x, w.y, w.w, w.h};
    for (int k = 0; k < 4; ++k) {
      const json& n = o[keys[k]];
      FUZZ_CHECK(n.is_number(), "%s", o.dump().c_str());
      const float got = static_cast<float>(n.get<double>());
      FUZZ_CHECK(got == expected(values[k]), "%s: %.9g written as %s", keys[k], double(values[k]), n.dump().c_str());
      const std::string num = corvane::ocr::format_number(values[k]);
      FUZZ_CHECK(num.find_first_of("eE") == std::string::npos, "exponent in %s", num.c_str());
    }
  }
  return 0;
}
