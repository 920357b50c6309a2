// The scan worker's answer as the terminal reads it (exit status, standard
// output, standard error) and the UTF-8 repair it goes through. Input: one
// byte of exit status, then standard output and standard error split at the
// first NUL.
#include <cstdio>
#include <string>

#include "fuzz_check.h"
#include "scanner/rules.h"

using namespace corvane::scanner;

namespace {

constexpr std::string_view kPrefix = "SCAN_SUCCESS:";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// What the worker prints, through a real stream.
std::string written(const corvane::Result<std::string>& answer, bool to_err) {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_len = 0, err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  write_worker_answer(answer, out, err);
  std::fclose(out);
  std::fclose(err);
  std::string text = to_err ? std::string(err_buf, err_len) : std::string(out_buf, out_len);
  std::free(out_buf);
  std::free(err_buf);
  return text;
}

void check_lossy(const std::string& s) {
  const std::string fixed = utf8_lossy(s);
  FUZZ_CHECK(fuzz::valid_utf8(fixed), "lossy output is not UTF-8");
  FUZZ_CHECK(utf8_lossy(fixed) == fixed, "lossy repair is not stable");
  FUZZ_CHECK((fixed == s) == fuzz::valid_utf8(s), "valid text changed or invalid text kept");
  FUZZ_CHECK(count_alnum(s) <= s.size(), "more letters than bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = data[0] % 3 == 0 ? 0 : data[0];
  auto parts = fuzz::fields(data + 1, size - 1, 2);
  const std::string& out = parts[0];
  const std::string& err = parts[1];
  check_lossy(out);
  check_lossy(err);

  auto answer = read_worker_answer(status, out, err);
  if (status != 0) {
    FUZZ_CHECK(!answer && answer.error() == utf8_lossy(err), "a failed worker must report its error text");
  } else if (answer) {
    const std::string& v = *answer;
    FUZZ_CHECK(fuzz::valid_utf8(v), "result is not UTF-8");
    FUZZ_CHECK(v.find('\n') == std::string::npos, "result spans lines");
    FUZZ_CHECK(v.empty() || (!is_space(v.front()) && !is_space(v.back())), "result not trimmed: [%s]", v.c_str());
    FUZZ_CHECK(out.find(kPrefix) != std::string::npos, "success without a result line");
  }
  if (status == 0) {
    // A worker whose last line is a result line has succeeded.
    std::string text = utf8_lossy(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::size_t nl = text.rfind('\n');
    const std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
    if (last.rfind(kPrefix, 0) == 0) FUZZ_CHECK(answer, "the final result line was not read");
  }

  // What the worker writes, the terminal reads back: the answer trimmed.
  bool plain = fuzz::valid_utf8(out);
  for (unsigned char c : out) plain = plain && c >= 0x20 && c != 0x7f;
  if (plain) {
    const std::string line = written(corvane::Result<std::string>(out), false);
    auto back = read_worker_answer(0, line, "");
    std::string_view want = out;
    while (want.rfind(kPrefix, 0) == 0) want.remove_prefix(kPrefix.size());
    while (!want.empty() && is_space(want.front())) want.remove_prefix(1);
    while (!want.empty() && is_space(want.back())) want.remove_suffix(1);
    FUZZ_CHECK(back && *back == want, "round trip of [%s] gave [%s]", out.c_str(),
               back ? back->c_str() : back.error().c_str());
  }
  if (fuzz::valid_utf8(err) && err.find('\0') == std::string::npos) {
    const std::string line = written(corvane::err(err), true);
    auto back = read_worker_answer(1, "", line);
    FUZZ_CHECK(!back && back.error() == err + "\n", "error round trip");
  }
  return 0;
}
