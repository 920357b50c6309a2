// What the scanner tests share: a private sandbox with the variables child
// processes read, a fake scanning engine, file and output helpers and the
// PDF reader the document checks use.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/process.h"
#include "ocr/ocr.h"
#include "scanner/engine.h"
#include "scanner/scanner.h"
#include "temp_dir.h"

namespace corvane::scanner_test {

namespace fs = std::filesystem;
using namespace corvane::scanner;
using corvane::err;
using corvane::Result;
using corvane::run_process;
using corvane::ScannerLog;

inline const fs::path kFixtures = fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/scanner";
inline const fs::path kBuild = CORVANE_BINARY_DIR;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// A private folder and the options that point the module into it. The
// variables it sets are for child processes (the scan worker, the engine)
// only: the module itself reads none. Everything is put back when the test
// ends.
class Sandbox {
 public:
  Sandbox() : root_(dir_.path()) {
    fs::create_directories(tmp());
    set("TMPDIR", tmp().string());
    set("XDG_DATA_HOME", (root_ / "data").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("CORVANE_APP_IDENTIFIER", "test.corvane");
  }
  ~Sandbox() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  fs::path root() const { return root_; }
  fs::path data_dir() const { return root_ / "data/test.corvane"; }
  ScanOptions options() const { return ScanOptions{tmp().string(), data_dir(), {}}; }
  EngineLocation engine() const { return engine_location(data_dir(), tmp()); }
  ScannerLog log() const { return ScannerLog(tmp()); }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path log_file() const { return tmp() / "corvane_scanner.log"; }
  fs::path lock_file() const { return tmp() / "corvane_scanner.lock"; }

  // A SANE configuration that offers only the `test` backend (or nothing)
  // with pages that have content. libsane reads SANE_CONFIG_DIR once per
  // process, so every test shares one folder and only its files change.
  void use_sane_test_backend(bool enabled = true) {
    static const corvane::test::TempDir sane_dir("scanner-test-sane");
    const fs::path& dir = sane_dir.path();
    spit(dir / "dll.conf", enabled ? "test\n" : "");
    spit(dir / "test.conf", "number_of_devices 2\ntest-picture \"Grid\"\n");
    set("SANE_CONFIG_DIR", dir.string());
  }

 private:
  corvane::test::TempDir dir_{"scanner-test"};  // removed with everything in it when the test ends
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string capture_stdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

struct PdfInfo {
  std::string title;
  int pages = -1;
  std::vector<std::string> sizes;  // "360 x 465.84 pts" per page
};

inline PdfInfo pdf_info(const fs::path& pdf) {
  PdfInfo info;
  auto r = run_process("/usr/bin/pdfinfo", {"-f", "1", "-l", "100", pdf.string()});
  if (!r || r->exit_status != 0) return info;
  auto value_after = [](const std::string& line, std::size_t colon) {
    std::size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  };
  for (const auto& line : lines_of(r->out)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key == "Title") info.title = value_after(line, colon);
    if (key == "Pages") info.pages = std::stoi(value_after(line, colon));
    if (key.rfind("Page ", 0) == 0 && key.size() > 5 && key.substr(key.size() - 5) == " size") {
      std::string v = value_after(line, colon);
      info.sizes.push_back(v.substr(0, v.find(" pts")));
    }
  }
  return info;
}

inline bool ocr_available() {
  auto r = corvane::ocr::ocr_image_with_angle(kFixtures / "invoice_page.png");
  return r && !r->text.empty();
}

// The fake engine records its arguments and copies the page files listed in
// pages-<source>.txt beside it into the -o pattern, in order; a line
// "SLEEP n" pauses. No list for a source: it fails like a missing source.
inline constexpr char kFakeEngine[] = R"SH(#!/bin/bash
here="$(dirname "$0")"
{ for a in "$@"; do printf '%s\n' "$a"; done; echo "--"; } >> "$here/calls.txt"
out=""; src=""
while [ $# -gt 0 ]; do
  case "$1" in -o) out="$2"; shift;; --source) src="$2"; shift;; esac
  shift
done
list="$here/pages-$src.txt"
[ -f "$list" ] || { echo "The scanner has no $src source." >&2; exit 3; }
n=1
while IFS= read -r f; do
  case "$f" in
    SLEEP*) sleep "${f#SLEEP }"; continue;;
    SLOW*)
      # Written in two parts a second apart, as a slow engine writes a page.
      f="${f#SLOW }"; t="${out//'$(n)'/$n}"; s=$(stat -c %s "$f")
      head -c $((s / 2)) "$f" > "$t"; sleep 1; tail -c +$((s / 2 + 1)) "$f" >> "$t"
      n=$((n+1)); continue;;
    *.pdf) cp "$f" "$(dirname "$out")/scan.pdf"; continue;;
  esac
  cp "$f" "${out//'$(n)'/$n}"
  n=$((n+1))
done < "$list"
echo "Scanned $((n-1)) page(s)."
)SH";

class FakeEngine {
 public:
  // Takes the sandbox so it is only made inside one.
  explicit FakeEngine(const Sandbox& box) : where_(box.engine()) {
    spit(where_.executable, kFakeEngine);
    fs::permissions(where_.executable, fs::perms::owner_all);
  }
  void pages(const std::string& source, const std::vector<fs::path>& files) {
    std::string text;
    for (const auto& f : files) text += f.string() + "\n";
    spit(dir() / ("pages-" + source + ".txt"), text);
  }
  // The argument lists of every run, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    for (const auto& line : lines_of(slurp(dir() / "calls.txt"))) {
      if (line == "--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
  fs::path dir() const { return where_.executable.parent_path(); }
  fs::path executable() const { return where_.executable; }

 private:
  EngineLocation where_;
};

struct WorkerRun {
  Result<std::string> result = err("not run");
  std::string out;
};

inline WorkerRun run_worker(const Sandbox& box, const std::string& device) {
  WorkerRun w;
  w.out = capture_stdout([&] { w.result = run_scan_worker(device, box.options()); });
  return w;
}

inline fs::path only_scan_folder(const Sandbox& box) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(box.tmp())) {
    if (e.path().filename().string().rfind("larchet_wms_scan_", 0) == 0) {
      EXPECT_TRUE(found.empty()) << "one output folder per scan";
      found = e.path();
    }
  }
  return found;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stand-in for `corvane --scan-worker NAME` and the real engine, as built.
inline fs::path test_worker() { return SCANNER_TEST_WORKER; }
inline fs::path real_engine() { return SCAN_ENGINE_EXE; }

}  // namespace corvane::scanner_test
