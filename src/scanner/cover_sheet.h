// Cover sheets: a printed page whose QR code names a stored routing row, so
// one feeder stack can hold several batches. This module writes the sheet's
// PDF, reads codes off prepared page images, and splits a finished scan into
// one document per routed group.
//
// Every function here is free of global state and may be called from any
// thread; errors are texts for the person at the station.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/result.h"
#include "imaging/imaging.h"

namespace corvane::scanner {
struct PreparedPage;
}

namespace corvane::scanner::cover {

// The versioned text a sheet's code carries: kPrefix followed by the id.
inline constexpr std::string_view kPrefix = "CVX1:";

// A sheet id: 10 characters of Crockford's base-32 alphabet (digits and
// upper-case letters without I, L, O, U), so the whole code text stays in
// the QR alphanumeric mode and fits the smallest symbols.
bool valid_sheet_id(std::string_view id);

// What one page's code says, as found by read_page_code.
struct PageCode {
  std::string text;      // the decoded text (empty when damaged beyond reading)
  bool damaged = false;  // the symbol was found but failed its error correction
};

// The first QR code on a page image (any orientation), or none. Meant for
// the prepared 1500-pixel page; reads a grey copy, never changes `image`.
std::optional<PageCode> read_page_code(const imaging::Image& image);

// How a page's code is taken.
enum class CodeKind {
  kSheet,        // a well-formed sheet code: `id` holds the sheet id
  kDamaged,      // a symbol that could not be decoded, or a CVX1 text with a malformed id
  kOtherFormat,  // a readable code that is not a sheet code
};
struct ParsedCode {
  CodeKind kind = CodeKind::kOtherFormat;
  std::string id;
};
ParsedCode parse_code(const PageCode& code);

// The routing a sheet prints in plain text beside its code.
struct SheetText {
  std::string id;
  std::string subject;
  std::vector<std::string> recipients;
  std::string company;  // empty: none named
};

// The one-page A4 sheet as a PDF file in memory: the code (drawn as vector
// squares, so it stays sharp at any printer resolution), the id, subject,
// recipients and company, and the line saying the page is left out of the scan.
Result<std::string> sheet_pdf(const SheetText& sheet);

// The PDF written to `dir`/cover_sheet_{id}.pdf; returns the file's path.
Result<std::filesystem::path> write_sheet_pdf(const SheetText& sheet, const std::filesystem::path& dir);

// The scan result text with a `routing` member added when any kept page
// carries a code: the path of each kept page's compressed JPEG (written now
// into `out_dir`/routing/), its size and its code, in page order. Without any
// code the text is returned as it is, so ordinary scans are unchanged. Each
// code found is noted in `log` with its page.
std::string with_routing(const std::string& result_text, const std::vector<PreparedPage>& pages,
                         const std::filesystem::path& out_dir, const ScannerLog& log);

// One batch of a split scan.
struct Group {
  std::optional<std::string> sheet;  // the sheet that routes it; none for the pages before the first sheet
  std::vector<std::size_t> pages;    // 0-based indices into the scan's pages
};

// The split itself, free of files: known sheets start groups, every other
// page (an unknown, damaged or foreign code included) stays in the current
// group. Groups without pages are left out. `notes` receives one line per
// page that is not routed as it looks, and per sheet that has no pages.
// `lookup_failure` is why the endpoint could not be asked ("" when it was).
std::vector<Group> split_pages(const std::vector<std::optional<PageCode>>& codes, const std::set<std::string>& known,
                               std::vector<std::string>& notes, const std::string& lookup_failure = "");

// Splits a finished scan (`scan` is the worker's result object, with its
// `routing` member) by the known sheet ids: writes one folder per group in
// the scan's output folder, each with document.pdf, page_{n}.pdf and
// document.json, and answers
//   {"batches": [{"sheet": id|null, "pdf", "json", "single_pages": [...]}], "sheets": n, "notes": [...]}.
// With no known sheet among the pages the scan's own files are the one batch.
// The scan's output folder must lie inside `out_root` (the user's temporary
// folder): otherwise the answer is an error and nothing is written.
Result<nlohmann::json> split_scan(const nlohmann::json& scan, const std::set<std::string>& known,
                                  const std::filesystem::path& out_root, const std::string& lookup_failure = "");

}  // namespace corvane::scanner::cover
