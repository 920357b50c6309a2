// Scanner tests: provisioning the scanning engine from its archive.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scanner_test_support.h"

using namespace corvane::scanner_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------- provisioning

namespace {

// Builds a ZIP whose entries are all regular files with mode 0644, stored under exactly the given
// names, so a test can craft names that contain '..'.
void write_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(zip.parent_path());
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

TEST(EngineProvisioning, ArchiveSearchPasses) {
  Sandbox box;
  // The executable lives in r/a/b/c/d; passes search d, c, b, a.
  fs::path d = box.root() / "r/a/b/c/d";
  fs::path exe = d / "corvane";
  // An archive directly in r, one level above a, lies beyond the last pass and is not found; an
  // empty folder name means no archive is placed at all.
  struct Case {
    const char* archive_folder;  // relative to r, "" for none
    int expected_pass;           // 0: not found
  } cases[] = {{"a/b/c/d/resources", 1},
               {"a/b/c/d/_up_/resources", 1},
               {"a/b/c/_up_/resources", 2},
               {"a/b/resources", 3},
               {"a/resources", 4},
               {"a/_up_/resources", 4},
               {"resources", 0},
               {"", 0}};
  for (const auto& c : cases) {
    fs::remove_all(box.root() / "r");
    fs::create_directories(d);
    fs::path placed;
    if (c.archive_folder[0] != '\0') {
      placed = box.root() / "r" / c.archive_folder / kEngineArchiveName;
      spit(placed, "zip");
    }
    // Each round rebuilds the tree from scratch, so only the one archive placed for this case can
    // be found.
    auto found = find_engine_archive(exe);
    if (c.expected_pass == 0) {
      EXPECT_FALSE(found) << c.archive_folder;
    } else {
      ASSERT_TRUE(found) << c.archive_folder;
      EXPECT_EQ(*found, placed);
    }
  }
  // Within one folder `resources` wins over `_up_/resources`.
  spit(d / "resources" / kEngineArchiveName, "zip");
  spit(d / "_up_/resources" / kEngineArchiveName, "zip");
  EXPECT_EQ(*find_engine_archive(exe), d / "resources" / kEngineArchiveName);
  // An empty executable path finds no archive.
  EXPECT_FALSE(find_engine_archive(fs::path()));
}

TEST(EngineProvisioning, PresentEngineIsUsedWithoutUnpacking) {
  Sandbox box;
  // The test data folder maps to scan-engine beneath it, with the executable at
  // App/corvane-scan-engine.
  EngineLocation where = box.engine();
  EXPECT_EQ(where.folder, box.root() / "data/test.corvane/scan-engine");
  EXPECT_EQ(where.executable, where.folder / "App/corvane-scan-engine");
  spit(where.executable, "#!/bin/sh\n");
  Result<fs::path> r = fs::path();
  // The executable path points nowhere, which shows that an engine already on disk is returned
  // with no archive search and no message.
  std::string out = capture_stdout([&] { r = ensure_scan_engine(box.root() / "nowhere/corvane", where, box.log()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, where.executable);
  EXPECT_EQ(out, "");
}

TEST(EngineProvisioning, MissingArchive) {
  Sandbox box;
  Result<fs::path> r = fs::path();
  std::string out =
      capture_stdout([&] { r = ensure_scan_engine(box.root() / "bin/corvane", box.engine(), box.log()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to locate bundled NAPS2 engine in installer resources.");
  // The extraction notice is printed before the archive is looked for, so it appears even when
  // none is found.
  EXPECT_EQ(out, "NAPS2 not found in AppData. Extracting bundled NAPS2 engine...\n");
}

TEST(EngineProvisioning, UnpacksTheBuiltArchiveIntoAFolderWithAnApostrophe) {
  Sandbox box;
  // Apostrophes in the target folder check that extraction copes with quote characters in paths.
  EngineLocation where{box.root() / "O'Brien's data/scan-engine", {}};
  where.executable = where.folder / "App/corvane-scan-engine";
  fs::path bundled = kBuild / "resources" / kEngineArchiveName;
  ASSERT_TRUE(fs::exists(bundled)) << "the build makes " << bundled;
  fs::path exe = box.root() / "opt/corvane/bin/corvane";
  fs::create_directories(exe.parent_path() / "_up_/resources");
  // The real bundled archive sits in _up_/resources beside the executable, which the first pass
  // checks.
  fs::copy_file(bundled, exe.parent_path() / "_up_/resources" / kEngineArchiveName);

  Result<fs::path> r = fs::path();
  std::string out = capture_stdout([&] { r = ensure_scan_engine(exe, where, box.log()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(out, "NAPS2 not found in AppData. Extracting bundled NAPS2 engine...\nExtraction completed.\n");
  // The unpacked engine runs: without arguments it explains what is missing.
  auto run = run_process(*r, {});
  ASSERT_TRUE(run) << run.error();
  // Run with no arguments, the unpacked engine exits with status 2 and names the missing -o option
  // on standard error, which shows it was unpacked runnable.
  EXPECT_EQ(run->exit_status, 2);
  EXPECT_THAT(run->err, HasSubstr("Missing -o"));
}

TEST(EngineProvisioning, ArchiveWithoutEngineOrEscapingEntries) {
  Sandbox box;
  EngineLocation where = box.engine();
  fs::path exe = box.root() / "bin/corvane";
  // The archive holds no engine, plus two entries whose names climb out of the target through
  // '..'.
  write_zip(exe.parent_path() / "resources" / kEngineArchiveName,
            {{"README.txt", "no engine here"}, {"../escaped.txt", "x"}, {"App/../../escaped2.txt", "y"}});
  Result<fs::path> r = fs::path();
  std::string out = capture_stdout([&] { r = ensure_scan_engine(exe, where, box.log()); });
  ASSERT_FALSE(r);
  // Extraction is announced as complete and the README is unpacked, but with no engine in the
  // archive the call fails, and neither climbing entry is written beside the engine folder.
  EXPECT_EQ(r.error(), "Failed to extract NAPS2 engine to AppData. Please check permissions.");
  EXPECT_THAT(out, HasSubstr("Extraction completed.\n"));
  EXPECT_TRUE(fs::exists(where.folder / "README.txt"));
  EXPECT_FALSE(fs::exists(where.folder.parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(where.folder.parent_path() / "escaped2.txt"));
}

TEST(EngineProvisioning, DamagedArchiveSaysSo) {
  Sandbox box;
  EngineLocation where = box.engine();
  fs::path exe = box.root() / "bin/corvane";
  fs::path bundled = kBuild / "resources" / kEngineArchiveName;
  // The real archive cut short: its central directory and most data are gone.
  std::string bytes = slurp(bundled);
  // The archive must exceed 4096 bytes, so that half of it is still a sizeable prefix that has
  // lost its end.
  ASSERT_GT(bytes.size(), 4096u);
  spit(exe.parent_path() / "resources" / kEngineArchiveName, bytes.substr(0, bytes.size() / 2));
  Result<fs::path> r = fs::path();
  std::string out = capture_stdout([&] { r = ensure_scan_engine(exe, where, box.log()); });
  ASSERT_FALSE(r);
  const std::string reason = "The engine archive " + (exe.parent_path() / "resources" / kEngineArchiveName).string() +
                             " is damaged or unreadable: ";
  // rfind at position 0 returning 0 means the error starts with this prefix; whatever detail
  // follows it is not pinned.
  EXPECT_EQ(r.error().rfind("Failed to extract NAPS2 engine to AppData: " + reason, 0), 0u) << r.error();
  EXPECT_THAT(out, HasSubstr(reason));
  // A failed extraction leaves no engine executable behind.
  EXPECT_FALSE(fs::exists(where.executable));
}

// With no data folder the engine lives under the temporary folder, which may
// be shared: a program another user could have put or changed is not run.
TEST(EngineProvisioning, EngineOthersCouldChangeIsNotRun) {
  Sandbox box;
  // With an empty data folder the location falls back to corvane/scan-engine under the temporary
  // folder.
  EngineLocation where = engine_location({}, box.tmp());
  EXPECT_EQ(where.folder, box.tmp() / "corvane/scan-engine");
  const std::string refused =
      "The scan engine " + where.executable.string() + " is not a private file of this user and is not run.";
  struct Case {
    const char* name;
    fs::path path;  // made writable by everyone
  } cases[] = {{"engine", where.executable},
               {"App folder", where.executable.parent_path()},
               {"engine folder", where.folder},
               {"its parent", where.folder.parent_path()}};
  // Each round first confirms that a private engine is accepted, then lets others write to one
  // path on the way to it and expects refusal, and then takes that permission away again so the
  // next round starts clean.
  for (const auto& c : cases) {
    spit(where.executable, "#!/bin/sh\n");
    fs::permissions(where.executable, fs::perms::owner_all);
    auto ok = ensure_scan_engine(box.root() / "nowhere/corvane", where, box.log());
    ASSERT_TRUE(ok) << ok.error();
    fs::permissions(c.path, fs::perms::others_write, fs::perm_options::add);
    Result<fs::path> r = fs::path();
    capture_stdout([&] { r = ensure_scan_engine(box.root() / "nowhere/corvane", where, box.log()); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), refused) << c.name;
    fs::permissions(c.path, fs::perms::others_write, fs::perm_options::remove);
  }
  // Only root can give a file away; for others that case cannot be set up.
  if (::geteuid() == 0) {
    // An engine file owned by another uid is refused even though nobody else may write to it.
    ASSERT_EQ(::chown(where.executable.c_str(), 65534, 65534), 0);
    auto r = ensure_scan_engine(box.root() / "nowhere/corvane", where, box.log());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
  }
}
