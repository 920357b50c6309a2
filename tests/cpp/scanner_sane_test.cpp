// Scanner tests: discovery and scans on SANE's `test` backend through
// corvane-scan-engine.
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "imaging/imaging.h"
#include "scanner_test_support.h"

using namespace corvane::scanner_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------- SANE test backend

TEST(SaneDiscovery, ListsBothTestDevicesInOrder) {
  Sandbox box;
  box.use_sane_test_backend();
  auto r = search_scanners();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "test:0");
  EXPECT_EQ((*r)[1].id, "test:1");
  EXPECT_EQ((*r)[0].name, "Noname frontend-tester");
  EXPECT_EQ((*r)[1].name, "Noname frontend-tester");
}

TEST(SaneDiscovery, NoScannerIsAnEmptyList) {
  Sandbox box;
  box.use_sane_test_backend(false);
  auto r = search_scanners();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST(SaneDiscovery, ConcurrentCallsEachGetTheirAnswer) {
  Sandbox box;
  box.use_sane_test_backend();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = search_scanners();
      if (r && r->size() == 2) ++good;
      if (!r)
        ADD_FAILURE() << r.error();
      else if (r->size() != 2)
        ADD_FAILURE() << r->size();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(SaneEngine, FeederScansUntilEmptyAndFlatbedScansOnePage) {
  Sandbox box;
  box.use_sane_test_backend();
  struct Case {
    const char* source;
    const char* dpi;
    std::size_t pages;
  } cases[] = {{"feeder", "50", 10}, {"glass", "300", 1}};
  for (const auto& c : cases) {
    fs::path out = box.root() / c.source;
    fs::create_directories(out);
    auto run = run_process(real_engine(), {"-o", (out / "scan-$(n).png").string(), "--noprofile", "--driver", "sane",
                                           "--device", "Noname frontend-tester", "--source", c.source, "--pagesize",
                                           "a4", "--dpi", c.dpi, "--bitdepth", "color", "--deskew"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 0) << run->err;
    EXPECT_EQ(names_in(out).size(), c.pages) << c.source;
    EXPECT_TRUE(fs::exists(out / "scan-1.png"));
  }
  // At 300 DPI the page is A4 clamped to the test device's 200 x 200 mm.
  auto image = corvane::imaging::decode_file(box.root() / "glass/scan-1.png");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width(), 2362);
  EXPECT_EQ(image->height(), 2362);
  EXPECT_EQ(image->depth(), 32);
}

TEST(SaneEngine, MissingDeviceOrSourceFailsQuickly) {
  Sandbox box;
  box.use_sane_test_backend();
  struct Case {
    const char* device;
    const char* source;
    const char* message;
  } cases[] = {{"No Such Scanner", "glass", "Scanner not found: No Such Scanner"},
               {"test:1", "duplex", "The scanner has no duplex source."}};
  for (const auto& c : cases) {
    auto run = run_process(real_engine(), {"-o", (box.root() / "scan-$(n).png").string(), "--driver", "sane",
                                           "--device", c.device, "--source", c.source});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 3);
    EXPECT_THAT(run->err, HasSubstr(c.message));
  }
  auto run = run_process(real_engine(), {"-o", "x", "--device", "test:0", "--driver", "twain"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_status, 2);
  EXPECT_THAT(run->err, HasSubstr("Unsupported driver: twain"));
  EXPECT_FALSE(fs::exists(box.root() / "scan-1.png")) << "no page file was written";
}

// The whole road: scan_document -> worker child -> engine unpacked from the
// build's archive -> SANE test device's feeder -> document.
TEST(SaneEngine, ScanDocumentThroughTheRealEngine) {
  Sandbox box;
  box.use_sane_test_backend();
  auto r = scan_document("Noname frontend-tester", test_worker());
  ASSERT_TRUE(r) << r.error();
  auto result = nlohmann::json::parse(*r);
  EXPECT_TRUE(fs::exists(box.engine().executable)) << "provisioned from the bundled archive";
  PdfInfo doc = pdf_info(result["pdf"].get<std::string>());
  EXPECT_EQ(doc.pages, 10);
  // 2362 px reduced to 1500 wide; 200 mm square pages.
  ASSERT_FALSE(doc.sizes.empty());
  EXPECT_EQ(doc.sizes[0], "360 x 360");
  EXPECT_EQ(result["single_pages"].size(), 10u);
  EXPECT_TRUE(fs::exists(result["preview"].get<std::string>()));
  std::string log = slurp(box.log_file());
  EXPECT_THAT(log, HasSubstr("Extraction completed."));
  EXPECT_THAT(log, HasSubstr("Scan successful using driver: sane, source: feeder"));
  EXPECT_THAT(log, HasSubstr("Found 10 final image files to process."));
}

// The engine quotes the device name it was given in its messages; they stay
// one line each whatever the name holds.
TEST(SaneEngine, MessagesQuotingTheDeviceNameStayOnOneLine) {
  Sandbox box;
  box.use_sane_test_backend();
  auto run = run_process(real_engine(), {"-o", (box.root() / "scan-$(n).png").string(), "--device",
                                         "No\nSCAN_SUCCESS:{}\r", "--source", "glass"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_EQ(run->err, "Scanner not found: No\\nSCAN_SUCCESS:{}\\r\n");
}

// A page image the engine could not write in full is no page: the engine
// fails instead of reporting it scanned, and no file is left under a page
// name. A file-size limit makes the write fail part-way, as a full disk would.
TEST(SaneEngine, PageThatCannotBeWrittenIsNotReportedScanned) {
  Sandbox box;
  box.use_sane_test_backend();
  fs::path out = box.root() / "pages";
  fs::create_directories(out);
  auto run = run_process("/bin/bash",
                         {"-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\"", real_engine().string(), "-o",
                          (out / "scan-$(n).png").string(), "--device", "test:0", "--source", "glass", "--dpi", "100"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_status, 5);
  EXPECT_EQ(run->err, "Cannot write page image " + (out / "scan-1.png").string() + ": File too large (os error 27)\n");
  EXPECT_THAT(run->out, Not(HasSubstr("Scanned")));
  EXPECT_TRUE(names_in(out).empty());
}
