// Scanner tests: the scan worker's pipeline on a fake engine.
#include <nlohmann/json.hpp>
#include <thread>

#include "imaging/imaging.h"
#include "scanner/lock.h"
#include "scanner/pdf.h"
#include "scanner/rules.h"
#include "scanner/worker.h"
#include "scanner_test_support.h"

using namespace corvane::scanner_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ScanWorker, TriesSourcesInOrderAndPassesTheEngineItsArguments) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("feeder", {kFixtures / "small.jpg"});
  const std::string device = "Desk \"A\" scanner 'B'";
  WorkerRun w = run_worker(box, device);
  ASSERT_TRUE(w.result) << w.result.error();

  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u) << "glass is never tried once the feeder gave pages";
  fs::path raw = only_scan_folder(box) / "raw_scans";
  EXPECT_THAT(calls[1],
              ElementsAre("-o", (raw / "scan-$(n).png").string(), "--noprofile", "--driver", "sane", "--device", device,
                          "--source", "feeder", "--pagesize", "a4", "--dpi", "300", "--bitdepth", "color", "--deskew"));
  EXPECT_EQ(calls[0][8], "duplex");

  const std::vector<std::string> expected_log = {
      "Starting scan worker for device: " + device,
      "Initiating NAPS2 background scan with driver: sane, source: duplex...",
      "Waiting for NAPS2 to finish scanning...",
      "NAPS2 scan complete.",
      "Scan failed or no documents found using driver: sane, source: duplex. Trying next...",
      "Initiating NAPS2 background scan with driver: sane, source: feeder...",
      "Waiting for NAPS2 to finish scanning...",
      "NAPS2 scan complete.",
      "Scan successful using driver: sane, source: feeder",
      "Found 1 final image files to process.",
  };
  std::vector<std::string> logged;
  for (const auto& line : lines_of(slurp(box.log_file())))
    logged.push_back(line.substr(line.find("] [v1.1.72] ") + 12));
  EXPECT_EQ(logged, expected_log);
  // The same lines lead the worker's standard output; the engine's own words
  // are progress lines there too, never on standard error.
  EXPECT_THAT(w.out, HasSubstr("Scan failed or no documents found using driver: sane, source: duplex. Trying next..."));
  EXPECT_THAT(w.out, HasSubstr("engine: The scanner has no duplex source."));
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

TEST(ScanWorker, NothingScannedOnAnySource) {
  Sandbox box;
  FakeEngine engine(box);
  // Every source "works" but the engine writes only a PDF, which is no page.
  spit(box.root() / "x.pdf", "%PDF-1.4");
  for (const char* s : {"duplex", "feeder", "glass"}) engine.pages(s, {box.root() / "x.pdf"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(),
            "Scanning timed out or no documents were detected across any scanner input source (duplex, feeder, or "
            "glassbed).");
  EXPECT_EQ(engine.calls().size(), 3u);
  EXPECT_THAT(w.out, HasSubstr("Scan failed or no documents found using driver: sane, source: glass. Trying next...\n"
                               "Scanning timed out or no documents were detected across any scanner input source.\n"));
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

TEST(ScanWorker, BuildsTheDocumentFromKeptPagesInModificationOrder) {
  Sandbox box;
  FakeEngine engine(box);
  // Page files: scan-1 invoice, scan-2 blank, scan-3 unreadable, scan-4 the
  // delivery note. The engine is made to stamp scan-1 newest, so it sorts last.
  spit(box.root() / "garbage.png", "this is not an image");
  engine.pages("glass", {kFixtures / "invoice_page.png", kFixtures / "blank_page.png", box.root() / "garbage.png",
                         kFixtures / "delivery_upside_down.png"});
  // Reorder by time: touch scan-1 into the future once the engine is done.
  std::string script = slurp(engine.executable());
  script += "touch -d '+1 hour' \"${out//'$(n)'/1}\"\n";
  spit(engine.executable(), script);

  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  fs::path out_dir = only_scan_folder(box);

  // Result text: compact, keys in order, the files it names exist.
  auto result = nlohmann::ordered_json::parse(*w.result);
  std::vector<std::string> keys;
  for (auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("json", "pdf", "preview", "single_pages"));
  EXPECT_EQ(*w.result, result.dump());
  EXPECT_EQ(result["pdf"], (out_dir / "document.pdf").string());
  EXPECT_EQ(result["json"], (out_dir / "document.json").string());
  EXPECT_EQ(result["preview"], (out_dir / "document_preview.jpg").string());
  // Kept pages in time order: unreadable (n=1), delivery (n=2), invoice (n=3);
  // the unreadable page gets no single-page PDF.
  EXPECT_THAT(result["single_pages"].get<std::vector<std::string>>(),
              ElementsAre((out_dir / "page_2.pdf").string(), (out_dir / "page_3.pdf").string()));

  EXPECT_THAT(w.out, HasSubstr("Detected blank page (std_dev = "));
  EXPECT_THAT(w.out, HasSubstr(quoted_path((out_dir / "raw_scans/scan-2.png").string())));

  PdfInfo doc = pdf_info(out_dir / "document.pdf");
  EXPECT_EQ(doc.title, "Zelvan Scan Document");
  ASSERT_EQ(doc.pages, 3);
  // 210 x 297 mm for the unreadable first page, 1240 x 1754 px and the
  // invoice reduced from 1700 x 2200 to 1500 x 1941, at 300 DPI.
  EXPECT_THAT(doc.sizes, ElementsAre("595.276 x 841.89", "297.6 x 420.96", "360 x 465.84"));
  PdfInfo single = pdf_info(out_dir / "page_3.pdf");
  EXPECT_EQ(single.title, "Single Page");
  EXPECT_THAT(single.sizes, ElementsAre("360 x 465.84"));

  auto words = nlohmann::json::parse(slurp(out_dir / "document.json"));
  ASSERT_TRUE(words.is_array());
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], nlohmann::json::array());
  // The preview is the first page's JPEG; that first page is unreadable here,
  // so there is nothing to copy and the path is still given.
  EXPECT_FALSE(fs::exists(out_dir / "document_preview.jpg"));

  // Intermediate files are gone; the blank and unreadable images stay.
  EXPECT_THAT(names_in(out_dir), ElementsAre("document.json", "document.pdf", "page_2.pdf", "page_3.pdf", "raw_scans"));
  EXPECT_THAT(names_in(out_dir / "raw_scans"), ElementsAre("scan-2.png", "scan-3.png"));
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

TEST(ScanWorker, PreviewAndPdfCarryTheFirstPagesJpeg) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("duplex", {kFixtures / "small.jpg", kFixtures / "blank_page.png", kFixtures / "small.jpg"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  fs::path out_dir = only_scan_folder(box);
  std::string preview = slurp(out_dir / "document_preview.jpg");
  ASSERT_GT(preview.size(), 1000u);
  EXPECT_EQ(preview.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_NE(slurp(out_dir / "document.pdf").find(preview), std::string::npos);
  EXPECT_NE(slurp(out_dir / "page_1.pdf").find(preview), std::string::npos);
  EXPECT_EQ(pdf_info(out_dir / "page_2.pdf").pages, 1);
  EXPECT_EQ(pdf_info(out_dir / "document.pdf").pages, 2);
  EXPECT_EQ(engine.calls().size(), 1u);
}

TEST(ScanWorker, AllPagesBlank) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("feeder", {kFixtures / "blank_page.png", kFixtures / "blank_page.png"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(), "Scan failed: All scanned pages were completely blank.");
  EXPECT_THAT(names_in(only_scan_folder(box) / "raw_scans"), ElementsAre("scan-1.png", "scan-2.png"));
}

TEST(ScanWorker, EngineThatCannotStart) {
  Sandbox box;
  FakeEngine engine(box);
  fs::permissions(engine.executable(), fs::perms::owner_read | fs::perms::owner_write);
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error(), "Failed to start NAPS2: Permission denied (os error 13)");
}

TEST(ScanWorker, HeldLockTurnsAWorkerAwayAndStaleLockIsCleared) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("glass", {kFixtures / "delivery_upside_down.png"});
  spit(box.lock_file(), "");
  WorkerRun busy = run_worker(box, "Scanner");
  ASSERT_FALSE(busy.result);
  EXPECT_EQ(busy.result.error(), "A scan is already in progress. Please wait for it to complete.");
  EXPECT_EQ(busy.out, "Rejected scan request: A scan is already in progress.\n");
  EXPECT_TRUE(fs::exists(box.lock_file())) << "the running scan's lock is left alone";
  EXPECT_FALSE(fs::exists(engine.dir() / "calls.txt"));

  set_mtime(box.lock_file(), std::chrono::system_clock::now() - std::chrono::seconds(400));
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_FALSE(fs::exists(box.lock_file()));
}

TEST(ScanWorker, ThreadsAreCappedAtTheCoreCount) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(worker_thread_count(1), 1u);
  EXPECT_EQ(worker_thread_count(50), cores);
  EXPECT_EQ(worker_thread_count(0), 1u);
}

// Needs real text recognition: the upside-down page must read better turned.
TEST(ScanWorker, UpsideDownPageIsTurnedAndWordsAreRecorded) {
  if (!ocr_available()) GTEST_SKIP() << "text recognition is not available in this build";
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("feeder", {kFixtures / "delivery_upside_down.png"});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  fs::path out_dir = only_scan_folder(box);
  auto words = nlohmann::json::parse(slurp(out_dir / "document.json"));
  ASSERT_EQ(words.size(), 1u);
  auto texts = [](const nlohmann::json& page) {
    std::string all;
    for (const auto& w : page) all += w["text"].get<std::string>() + " ";
    return all;
  };
  // Words of the turned page read upright: the worker turned it.
  EXPECT_THAT(texts(words[0]), HasSubstr("DELIVERY"));
  EXPECT_THAT(texts(words[0]), HasSubstr("Brackenfell"));
  EXPECT_THAT(w.out, ::testing::AnyOf(HasSubstr("Detected upside-down orientation via TextAngle"),
                                      ::testing::ContainsRegex("rotated alnum = [0-9]+")));
  for (const auto& name : names_in(out_dir / "raw_scans")) EXPECT_THAT(name, Not(HasSubstr("temp_rotated_")));
}

// A feeder that delivers one page at a time, one of them written in two
// parts a second apart: the worker starts on pages while the engine still
// runs, and the document, its preview and its page PDFs are those the same
// pages give when the engine delivers them all at once.
TEST(ScanWorker, PagesArrivingOneByOneGiveTheSameDocument) {
  if (!ocr_available()) GTEST_SKIP() << "text recognition is not available in this build";
  struct Output {
    std::string json, preview;
    std::vector<std::string> page_pdfs;
    std::vector<std::string> lines;
  };
  auto scan = [](const std::vector<fs::path>& list) {
    Output o;
    Sandbox box;
    FakeEngine engine(box);
    engine.pages("duplex", list);
    WorkerRun w = run_worker(box, "Scanner");
    EXPECT_TRUE(w.result) << w.result.error();
    if (!w.result) return o;
    fs::path out_dir = only_scan_folder(box);
    o.json = slurp(out_dir / "document.json");
    o.preview = slurp(out_dir / "document_preview.jpg");
    // Held by name: a range over a member of the temporary would outlive it.
    const auto result = nlohmann::json::parse(*w.result);
    for (const auto& p : result["single_pages"]) o.page_pdfs.push_back(slurp(p.get<std::string>()));
    for (auto line : lines_of(w.out)) {
      // The folder differs between the two runs; the lines must not otherwise.
      if (auto at = line.find(out_dir.string()); at != std::string::npos)
        line.replace(at, out_dir.string().size(), "DIR");
      if (line.find("DIR") != std::string::npos) o.lines.push_back(line);
    }
    std::sort(o.lines.begin(), o.lines.end());
    return o;
  };
  const Output at_once = scan({kFixtures / "invoice_page.png", kFixtures / "delivery_upside_down.png",
                               kFixtures / "blank_page.png", kFixtures / "small.jpg"});
  const Output one_by_one =
      scan({kFixtures / "invoice_page.png", "SLEEP 1", "SLOW " + (kFixtures / "delivery_upside_down.png").string(),
            "SLEEP 1", kFixtures / "blank_page.png", "SLEEP 1", kFixtures / "small.jpg"});
  ASSERT_FALSE(at_once.json.empty());
  EXPECT_EQ(one_by_one.json, at_once.json);
  EXPECT_TRUE(one_by_one.preview == at_once.preview);
  ASSERT_EQ(one_by_one.page_pdfs.size(), at_once.page_pdfs.size());
  for (std::size_t k = 0; k < at_once.page_pdfs.size(); ++k)
    EXPECT_TRUE(one_by_one.page_pdfs[k] == at_once.page_pdfs[k]) << "page " << k + 1;
  EXPECT_EQ(one_by_one.lines, at_once.lines);
  EXPECT_EQ(at_once.lines.size(), 6u) << "a check line per page and the rotation tests' lines";
}

// The device name comes from the network. Echoed into the worker's progress
// lines it stays on one line with its controls made visible, so nothing the
// worker prints before its answer can be read as an answer.
TEST(ScanWorker, DeviceNameIsEchoedOnOneLine) {
  Sandbox box;
  FakeEngine engine(box);
  engine.pages("glass", {kFixtures / "delivery_upside_down.png"});
  WorkerRun w = run_worker(box,
                           "Scan\ner\r\x1b[2J\x7f"
                           "SCAN_SUCCESS:{}");
  ASSERT_TRUE(w.result) << w.result.error();
  EXPECT_THAT(lines_of(w.out),
              ::testing::Contains("Starting scan worker for device: Scan\\ner\\r\\x1b[2J\\x7fSCAN_SUCCESS:{}"));
  auto forged = read_worker_answer(0, w.out, "");
  EXPECT_FALSE(forged) << "progress output holds an answer: " << *forged;
}

// An image that cannot be decoded (here a page cut off after its header)
// counts as an upright page with content and becomes an empty page of the
// document, without words or a page PDF of its own; the scan still succeeds
// and the image is left in place.
TEST(ScanWorker, UndecodableLaterPageBecomesAnEmptyPage) {
  Sandbox box;
  FakeEngine engine(box);
  fs::path cut = box.root() / "cut.png";
  spit(cut, slurp(kFixtures / "delivery_upside_down.png").substr(0, 2000));
  ASSERT_TRUE(corvane::imaging::probe_file(cut)) << "the header is whole";
  ASSERT_FALSE(corvane::imaging::decode_file(cut)) << "the pixels are not";
  engine.pages("glass", {kFixtures / "invoice_page.png", cut});
  WorkerRun w = run_worker(box, "Scanner");
  ASSERT_TRUE(w.result) << w.result.error();
  fs::path out_dir = only_scan_folder(box);
  auto result = nlohmann::json::parse(*w.result);
  EXPECT_THAT(result["single_pages"].get<std::vector<std::string>>(), ElementsAre((out_dir / "page_1.pdf").string()));
  PdfInfo doc = pdf_info(out_dir / "document.pdf");
  ASSERT_EQ(doc.pages, 2);
  // The invoice reduced to 1500 x 1941; the undecodable page A4.
  EXPECT_THAT(doc.sizes, ElementsAre("360 x 465.84", "595.276 x 841.89"));
  auto words = nlohmann::json::parse(slurp(out_dir / "document.json"));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1], nlohmann::json::array());
  EXPECT_THAT(names_in(out_dir / "raw_scans"), ElementsAre("scan-2.png"));
  EXPECT_THAT(w.out, Not(HasSubstr("Detected blank page")));
}
