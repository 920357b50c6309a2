// Makes cover sheet PDFs, reads QR codes off page images and splits a finished scan into batches
// by the sheets it contains. A sheet's code carries kPrefix followed by a ten-character id, drawn
// as filled squares above wrapped WinAnsi text. with_routing records each page's JPEG, size and
// code in the scan result. split_scan reads that `routing` member back: code_of rebuilds the
// codes, split_pages groups the pages behind known sheets, and write_group writes each group's
// folder. The two halves share nothing but that JSON and the files it names, so split_scan needs a
// result already passed through with_routing.
#define ZX_USE_UTF8 1
#include "scanner/cover_sheet.h"

#include <BitMatrix.h>
#include <MultiFormatWriter.h>
#include <ReadBarcode.h>
#include <hpdf.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/files.h"
#include "common/paths.h"
#include "scanner/haru_stream.h"
#include "scanner/pdf.h"
#include "scanner/worker.h"

namespace corvane::scanner::cover {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Exactly 32 symbols, one per base-32 digit; valid_sheet_id accepts only these, so lower-case ids
// are refused.
constexpr std::string_view kIdAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kIdLength = 10;

Result<void> write_bytes(const fs::path& p, const std::string& bytes) {
  auto w = write_whole_file(p, bytes);
  if (!w) return err(ErrorKind::kIo, "Could not write " + p.string() + ": " + w.error());
  return {};
}

// A missing or unreadable file gives an empty string, which callers take as no picture or no word
// list.
std::string read_bytes(const fs::path& p) {
  auto bytes = read_whole_file(p);
  return bytes ? std::move(*bytes) : std::string();
}

// libharu's base fonts speak WinAnsi; characters it lacks print as '?'
// rather than as mojibake.
std::string to_win_ansi(std::string_view utf8) {
  // Code points above Latin-1 that WinAnsi still holds, each with its byte; a linear search is
  // enough for nine entries.
  static const std::pair<unsigned, char> kExtra[] = {{0x20AC, '\x80'}, {0x2026, '\x85'}, {0x2018, '\x91'},
                                                     {0x2019, '\x92'}, {0x201C, '\x93'}, {0x201D, '\x94'},
                                                     {0x2022, '\x95'}, {0x2013, '\x96'}, {0x2014, '\x97'}};
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // Sequence length from the lead byte (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4); a stray
    // continuation or invalid lead byte counts as one byte. For C3 A9: C3>>5 is 6, so len 2; cp =
    // C3 & 0x1F = 3, then (3<<6)|0x29 = 0xE9, which is emitted as byte E9.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is read as one byte, which becomes 0xFFFD and then
    // '?'.
    if (i + len > utf8.size()) len = 1;
    unsigned cp = len == 1 ? (c < 0x80 ? c : 0xFFFD) : c & (0x7Fu >> len);
    // Continuation bytes are masked to their low six bits, not checked.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    i += len;
    // Control characters, tabs and newlines included, become spaces, so each line prints as one
    // run of text.
    if (cp < 0x20) {
      out += ' ';
    } else if (cp < 0x7F || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
    } else {
      char mapped = '?';
      for (const auto& [from, to] : kExtra) {
        if (from == cp) mapped = to;
      }
      out += mapped;
    }
  }
  return out;
}

// Breaks `text` into lines no wider than `width` points in the current font.
std::vector<std::string> wrap(HPDF_Page page, const std::string& text, HPDF_REAL width) {
  std::vector<std::string> lines;
  std::string rest = text;
  while (!rest.empty()) {
    HPDF_REAL real = 0;
    // With word wrap on, MeasureText returns how many bytes fit when breaking at spaces; it
    // returns 0 when the first word alone is too wide.
    HPDF_UINT n = HPDF_Page_MeasureText(page, rest.c_str(), width, HPDF_TRUE, &real);
    // Retried without word wrap so an over-long word is broken mid-word.
    if (n == 0) n = HPDF_Page_MeasureText(page, rest.c_str(), width, HPDF_FALSE, &real);
    // Taking at least one byte makes every pass shorten `rest`, so the loop always ends, even for
    // a glyph wider than the line.
    if (n == 0) n = 1;
    std::string line = rest.substr(0, n);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    rest = rest.substr(n);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  }
  // Empty text still gives one empty line, so the caller moves down a line for it.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// Keeps only the first error libharu reports; `user` is the status variable in sheet_pdf, which
// outlives the document.
void on_haru_error(HPDF_STATUS code, HPDF_STATUS, void* user) {
  auto* e = static_cast<HPDF_STATUS*>(user);
  if (*e == HPDF_OK) *e = code;
}

// A grey copy in one contiguous buffer, as the reader wants it.
std::vector<std::uint8_t> grey_bytes(const imaging::Image& image, int& w, int& h) {
  w = h = 0;
  auto grey = imaging::to_grey(image);
  if (!grey) return {};
  Pix* pix = grey->pix();
  w = static_cast<int>(pixGetWidth(pix));
  h = static_cast<int>(pixGetHeight(pix));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  l_uint32* data = pixGetData(pix);
  int wpl = pixGetWpl(pix);
  for (int y = 0; y < h; ++y) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (int x = 0; x < w; ++x) row[x] = static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
  }
  return out;
}

}  // namespace

bool valid_sheet_id(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id) {
    if (kIdAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Only QR codes are looked for, and at most one. With errors returned, a symbol that fails
// correction still comes back, with a format but no text.
std::optional<PageCode> read_page_code(const imaging::Image& image) {
  int w = 0, h = 0;
  std::vector<std::uint8_t> grey = grey_bytes(image, w, h);
  if (grey.empty()) return std::nullopt;
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  // A damaged symbol is reported rather than passed over, so the log can say why a page was not routed.
  hints.setReturnErrors(true);
  hints.setMaxNumberOfSymbols(1);
  ZXing::ImageView view(grey.data(), w, h, ZXing::ImageFormat::Lum);
  ZXing::Result r = ZXing::ReadBarcode(view, hints);
  // Format None means no symbol was found at all.
  if (r.format() == ZXing::BarcodeFormat::None) return std::nullopt;
  PageCode code;
  code.damaged = static_cast<bool>(r.error());
  if (!code.damaged) code.text = r.text();
  return code;
}

// The prefix is compared exactly, case included. A text shorter than the prefix compares unequal
// and is kOtherFormat, but "CVX1:" with a bad id, such as a lower-case one, counts as damaged.
ParsedCode parse_code(const PageCode& code) {
  if (code.damaged) return {CodeKind::kDamaged, {}};
  std::string_view text = code.text;
  if (text.substr(0, kPrefix.size()) != kPrefix) return {CodeKind::kOtherFormat, {}};
  std::string_view id = text.substr(kPrefix.size());
  if (!valid_sheet_id(id)) return {CodeKind::kDamaged, {}};
  return {CodeKind::kSheet, std::string(id)};
}

Result<std::string> sheet_pdf(const SheetText& sheet) {
  // Validating first also keeps the id, and so the file name write_sheet_pdf builds from it, to
  // alphabet characters only.
  if (!valid_sheet_id(sheet.id)) return err(ErrorKind::kInvalidArgument, "Invalid cover sheet id: " + sheet.id);
  ZXing::BitMatrix matrix;
  try {
    // Level H: a sheet that is creased, stamped or scanned badly still reads.
    matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                 .setEccLevel(8)
                 .setMargin(0)
                 .encode(std::string(kPrefix) + sheet.id, 0, 0);
  } catch (const std::exception& e) {
    return err(std::string("Could not make the cover sheet's code: ") + e.what());
  }
  // libharu calls go on after a failure; the handler keeps the first status, which is checked once
  // after drawing.
  HPDF_STATUS error = HPDF_OK;
  HPDF_Doc doc = HPDF_New(on_haru_error, &error);
  if (doc == nullptr) return err("PDF writer could not start");
  HPDF_SetInfoAttr(doc, HPDF_INFO_TITLE, ("Cover Sheet " + sheet.id).c_str());
  HPDF_Page page = HPDF_AddPage(doc);
  HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
  // A4 portrait in points, about 595 by 842.
  const HPDF_REAL pw = HPDF_Page_GetWidth(page), ph = HPDF_Page_GetHeight(page);
  const HPDF_REAL margin = 56;
  HPDF_Font bold = HPDF_GetFont(doc, "Helvetica-Bold", "WinAnsiEncoding");
  HPDF_Font plain = HPDF_GetFont(doc, "Helvetica", "WinAnsiEncoding");

  // About 70 mm square: modules of 2-3 mm survive blur, skew and low resolutions.
  const int modules = matrix.width();
  // 200 points is about 70.6 mm (200 / 72 × 25.4). A 25-module symbol gives 8 points per module;
  // the guard avoids dividing by zero for an empty matrix.
  const HPDF_REAL side = 200;
  const HPDF_REAL cell = side / static_cast<HPDF_REAL>(modules > 0 ? modules : 1);
  // Centred across the page; the top of the code sits 40 points under the title line at ph -
  // margin.
  const HPDF_REAL qx = (pw - side) / 2, qtop = ph - margin - 40;
  HPDF_Page_SetRGBFill(page, 0, 0, 0);
  for (int y = 0; y < matrix.height(); ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!matrix.get(x, y)) continue;
      // A hair of overlap so neighbouring squares print as one dark area.
      HPDF_Page_Rectangle(page, qx + cell * static_cast<HPDF_REAL>(x), qtop - cell * static_cast<HPDF_REAL>(y + 1),
                          cell + 0.05f, cell + 0.05f);
    }
  }
  // All the rectangles form one path and are filled together.
  HPDF_Page_Fill(page);

  HPDF_REAL y = qtop - side - 40;
  // Each call wraps its text to the width between the margins and moves the shared `y` down by
  // 1.35 × size per line. Lines below the bottom margin are dropped without notice.
  auto line = [&](HPDF_Font font, HPDF_REAL size, const std::string& text) {
    HPDF_Page_SetFontAndSize(page, font, size);
    for (const auto& l : wrap(page, to_win_ansi(text), pw - 2 * margin)) {
      if (y < margin) return;
      HPDF_Page_BeginText(page);
      HPDF_Page_TextOut(page, margin, y, l.c_str());
      HPDF_Page_EndText(page);
      y -= size * 1.35f;
    }
  };
  // The fixed title is ASCII and fits, so it is drawn without wrap().
  HPDF_Page_BeginText(page);
  HPDF_Page_SetFontAndSize(page, bold, 26);
  HPDF_Page_TextOut(page, margin, ph - margin, "COVER SHEET");
  HPDF_Page_EndText(page);
  line(bold, 14, "Sheet " + sheet.id);
  y -= 6;
  line(bold, 13, "Subject:");
  line(plain, 13, sheet.subject);
  y -= 6;
  line(bold, 13, "Recipients:");
  for (const auto& r : sheet.recipients) line(plain, 12, r);
  if (!sheet.company.empty()) {
    y -= 6;
    line(bold, 13, "Draft bills for:");
    line(plain, 13, sheet.company);
  }
  y -= 14;
  line(bold, 12,
       "This page is removed from the scan. Place it in front of the pages it routes; they are sent as one batch.");

  std::string bytes;
  // The bytes are taken only when no error was recorded; the document is freed in either case.
  if (error == HPDF_OK) bytes = haru_document_bytes(doc);
  HPDF_STATUS result = error;
  HPDF_Free(doc);
  // An end-of-stream status is not taken as a failure.
  if (result != HPDF_OK && result != HPDF_STREAM_EOF) {
    char text[64];
    std::snprintf(text, sizeof text, "PDF writer error 0x%04X", static_cast<unsigned>(result));
    return err(text);
  }
  return bytes;
}

Result<fs::path> write_sheet_pdf(const SheetText& sheet, const fs::path& dir) {
  auto pdf = sheet_pdf(sheet);
  if (!pdf) return pdf.take_error();
  fs::path path = dir / ("cover_sheet_" + sheet.id + ".pdf");
  if (auto w = write_bytes(path, *pdf); !w) return w.take_error();
  return path;
}

// Returns the text unchanged when no page has a code, or when it is not a JSON object (parsing
// with exceptions off gives a discarded value). ordered_json keeps the existing members in their
// order, and `routing` is appended.
std::string with_routing(const std::string& result_text, const std::vector<PreparedPage>& pages,
                         const fs::path& out_dir, const ScannerLog& log) {
  bool any = false;
  for (const auto& p : pages) any = any || p.code.has_value();
  if (!any) return result_text;
  using ojson = nlohmann::ordered_json;
  ojson result = ojson::parse(result_text, nullptr, false);
  if (!result.is_object()) return result_text;
  fs::path dir = out_dir / "routing";
  std::error_code ec;
  // A failure here is not reported: the JPEG writes below then fail and their pages get a null
  // picture.
  fs::create_directories(dir, ec);
  ojson list = ojson::array();
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const PreparedPage& p = pages[k];
    ojson entry;
    // Files and log lines number pages from 1, so page k+1 is index k.
    fs::path jpeg = dir / ("page_" + std::to_string(k + 1) + ".jpg");
    // An unreadable page keeps its place, with no picture, as it has in the document.
    entry["jpeg"] = !p.jpeg_bytes.empty() && write_bytes(jpeg, p.jpeg_bytes) ? ojson(jpeg.string()) : ojson(nullptr);
    entry["width_mm"] = p.width_mm;
    entry["height_mm"] = p.height_mm;
    if (p.code) {
      entry["code"] = ojson{{"text", p.code->text}, {"damaged", p.code->damaged}};
      log("Page " + std::to_string(k + 1) +
          " carries a code: " + (p.code->damaged ? std::string("damaged, unreadable") : "\"" + p.code->text + "\""));
    } else {
      entry["code"] = nullptr;
    }
    list.push_back(std::move(entry));
  }
  result["routing"] = ojson{{"pages", std::move(list)}};
  // Invalid UTF-8 in page texts is replaced on output rather than throwing.
  return result.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::vector<Group> split_pages(const std::vector<std::optional<PageCode>>& codes, const std::set<std::string>& known,
                               std::vector<std::string>& notes, const std::string& lookup_failure) {
  // The first group has no sheet and collects any pages before the first known sheet. Trace for
  // [none, known A, none, known B]: {none:[0]}, {A:[2]}, {B:[]}; B is noted as having no pages,
  // and the result keeps only the first two groups.
  std::vector<Group> groups(1);
  std::optional<std::size_t> sheet_page;  // page of the sheet that opened the current group
  // sheet_page is set whenever a sheet group is opened, so it is always present when this reads
  // it.
  auto close = [&] {
    if (groups.back().sheet && groups.back().pages.empty()) {
      notes.push_back("Cover sheet " + *groups.back().sheet + " (page " + std::to_string(*sheet_page + 1) +
                      ") has no pages after it; no batch made for it.");
    }
  };
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::string page = "Page " + std::to_string(k + 1);
    if (!codes[k]) {
      groups.back().pages.push_back(k);
      continue;
    }
    ParsedCode parsed = parse_code(*codes[k]);
    if (parsed.kind == CodeKind::kSheet && known.count(parsed.id) > 0) {
      close();
      groups.push_back(Group{parsed.id, {}});
      sheet_page = k;
      continue;
    }
    if (parsed.kind == CodeKind::kSheet) {
      notes.push_back(page + ": cover sheet code " + std::string(kPrefix) + parsed.id +
                      (lookup_failure.empty()
                           ? " is not known here or at the endpoint"
                           : " is not known here and the endpoint could not be asked (" + lookup_failure + ")") +
                      "; kept as an ordinary page.");
    } else if (parsed.kind == CodeKind::kDamaged) {
      notes.push_back(page + ": damaged cover sheet code" +
                      (codes[k]->text.empty() ? std::string() : " (\"" + codes[k]->text + "\")") +
                      "; kept as an ordinary page.");
    } else {
      notes.push_back(page + ": code of another format (\"" + codes[k]->text + "\"); kept as an ordinary page.");
    }
    // Unknown, damaged and foreign codes are noted but stay in the current group, in scan order.
    groups.back().pages.push_back(k);
  }
  close();
  std::vector<Group> out;
  for (auto& g : groups) {
    if (!g.pages.empty()) out.push_back(std::move(g));
  }
  return out;
}

namespace {

// A missing or non-object `code` means the page had none; missing fields fall back to an empty
// text and not damaged.
std::optional<PageCode> code_of(const json& entry) {
  const json& c = entry.contains("code") ? entry.at("code") : json(nullptr);
  if (!c.is_object()) return std::nullopt;
  PageCode code;
  code.text = c.value("text", std::string());
  code.damaged = c.value("damaged", false);
  return code;
}

Result<json> write_group(const Group& g, std::size_t number, const json& pages, const json& words,
                         const fs::path& out_dir) {
  fs::path dir = out_dir / ("batch_" + std::to_string(number));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ErrorKind::kIo, "Could not create " + dir.string() + ": " + os_error_text(ec.value()));
  std::vector<PdfPage> doc;
  json single = json::array();
  json group_words = json::array();
  for (std::size_t n = 0; n < g.pages.size(); ++n) {
    const json& entry = pages.at(g.pages[n]);
    // Sizes default to A4, and a zero or negative size is also replaced by A4.
    PdfPage page{entry.value("width_mm", 210.0), entry.value("height_mm", 297.0), {}};
    if (page.width_mm <= 0 || page.height_mm <= 0) page = PdfPage{210, 297, {}};
    if (entry.contains("jpeg") && entry.at("jpeg").is_string())
      page.jpeg = read_bytes(entry.at("jpeg").get<std::string>());
    // A single-page PDF is made only for a page with a picture; if building or writing it fails,
    // that file is left out silently.
    if (!page.jpeg.empty()) {
      auto one = build_pdf("Single Page", {page});
      fs::path p = dir / ("page_" + std::to_string(n + 1) + ".pdf");
      if (one && write_bytes(p, *one)) single.push_back(p.string());
    }
    doc.push_back(std::move(page));
    // Words are looked up by the page's index in the whole scan, not by its place in the group; a
    // missing entry becomes an empty array.
    group_words.push_back(words.is_array() && g.pages[n] < words.size() ? words.at(g.pages[n]) : json::array());
  }
  auto pdf = build_pdf("Zelvan Scan Document", doc);
  if (!pdf) return err("Could not save PDF file: " + pdf.error());
  fs::path pdf_path = dir / "document.pdf";
  // Only the folder, document.pdf and document.json can fail the group.
  if (auto w = write_bytes(pdf_path, *pdf); !w) return w.take_error();
  fs::path json_path = dir / "document.json";
  if (auto w = write_bytes(json_path, group_words.dump(-1, ' ', false, json::error_handler_t::replace)); !w) {
    return w.take_error();
  }
  return json{{"sheet", g.sheet ? json(*g.sheet) : json(nullptr)},
              {"pdf", pdf_path.string()},
              {"json", json_path.string()},
              {"single_pages", single}};
}

}  // namespace

Result<json> split_scan(const json& scan, const std::set<std::string>& known, const fs::path& out_root,
                        const std::string& lookup_failure) {
  // Presents the scan's own files as one batch with no sheet and a sheet count of 0.
  auto whole = [&](json notes) {
    return json{{"batches", json::array({json{{"sheet", nullptr},
                                              {"pdf", scan.value("pdf", std::string())},
                                              {"json", scan.value("json", std::string())},
                                              {"single_pages", scan.value("single_pages", json::array())}}})},
                {"sheets", 0},
                {"notes", std::move(notes)}};
  };
  const json routing = scan.value("routing", json(nullptr));
  // Without a routing page list nothing is split, and there are no notes.
  if (!routing.is_object() || !routing.value("pages", json(nullptr)).is_array()) return whole(json::array());
  const json& pages = routing.at("pages");
  std::vector<std::optional<PageCode>> codes;
  for (const auto& entry : pages) codes.push_back(code_of(entry));
  std::vector<std::string> notes;
  std::vector<Group> groups = split_pages(codes, known, notes, lookup_failure);
  std::size_t sheets = 0;
  for (const auto& c : codes) {
    if (c) {
      ParsedCode p = parse_code(*c);
      // Counts known sheet pages, including sheets that have no pages after them.
      if (p.kind == CodeKind::kSheet && known.count(p.id) > 0) ++sheets;
    }
  }
  // Unknown or damaged codes alone leave the scan whole, but their notes are kept.
  if (sheets == 0) return whole(notes);

  json words = json::array();
  if (scan.contains("json") && scan.at("json").is_string()) {
    std::string text = read_bytes(scan.at("json").get<std::string>());
    words = json::parse(text, nullptr, false);
    // An unreadable or invalid word file gives an empty list, so every page gets empty words.
    if (words.is_discarded()) words = json::array();
  }
  std::error_code ec;
  // The batch folders go beside the scan's PDF, and that folder must lie in out_root.
  fs::path out_dir = fs::weakly_canonical(fs::path(scan.value("pdf", std::string())).parent_path(), ec);
  fs::path root = fs::weakly_canonical(out_root, ec);
  // Compared path element by element after canonicalising: with root /tmp/u, /tmp/u/scan_1 passes
  // because r reaches root.end(), while /tmp/uv/scan_1 stops at "uv" and is refused.
  auto [r, o] = std::mismatch(root.begin(), root.end(), out_dir.begin(), out_dir.end());
  if (ec || out_dir.empty() || r != root.end()) {
    return err(ErrorKind::kInvalidArgument, "The scan's folder " + out_dir.string() + " is not a scan output folder");
  }
  json batches = json::array();
  // Batches are numbered from 1. The first failure returns at once, and folders already written
  // stay on disk.
  for (std::size_t k = 0; k < groups.size(); ++k) {
    auto b = write_group(groups[k], k + 1, pages, words, out_dir);
    if (!b) return b.take_error();
    batches.push_back(std::move(*b));
  }
  return json{{"batches", std::move(batches)}, {"sheets", sheets}, {"notes", notes}};
}

}  // namespace corvane::scanner::cover
