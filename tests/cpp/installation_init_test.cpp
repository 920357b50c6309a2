#include "common/installation_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/settings.h"
#include "temp_dir.h"

namespace corvane {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

InstallationSettings parse(const std::string& text) {
  InstallationSettings s;
  s.merge_ini(text);
  return s;
}

TEST(InitialSuperadmin, RandomPinAndBadgeHaveTheInstallationFormats) {
  std::set<std::string> pins;
  std::set<char> first_digits;
  for (int i = 0; i < 200; ++i) {
    auto who = random_superadmin();
    ASSERT_TRUE(who) << who.error();
    EXPECT_TRUE(std::regex_match(who->pin, std::regex("[1-9][0-9]{5}"))) << who->pin;
    EXPECT_TRUE(std::regex_match(who->badge, std::regex("SA-[0-9]{7}"))) << who->badge;
    EXPECT_EQ(who->badge.size(), 10u);
    pins.insert(who->pin);
    first_digits.insert(who->pin[0]);
  }
  // Random, not a constant or a counter: 200 draws from 900000 repeat rarely.
  EXPECT_GT(pins.size(), 195u);
  EXPECT_GE(first_digits.size(), 8u);
}

TEST(InitialSuperadmin, KeepsOtherSettingsAndReplacesOnlyPinAndBadge) {
  struct Case {
    const char* name;
    std::string before;
  } cases[] = {
      {"empty", ""},
      {"other sections", "[cloud]\nurl = http://127.0.0.1:8787/api.php\napi_key = k1\n"},
      {"badge only, comment kept",
       "# terminal 4\n[superadmin]\n; pin left for the installer\nbadge = OLD-BADGE1\n[ocr]\nlanguage = deu\n"},
      {"no final newline", "[cloud]\nurl = x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string after = with_superadmin(c.before, {"482913", "SA-1234567"});
    auto before = parse(c.before);
    auto now = parse(after);
    EXPECT_EQ(now.superadmin_pin(), "482913");
    EXPECT_EQ(now.superadmin_badge(), "SA-1234567");
    EXPECT_EQ(now.cloud_url(), before.cloud_url());
    EXPECT_EQ(now.cloud_api_key(), before.cloud_api_key());
    EXPECT_EQ(now.ocr_language(), before.ocr_language());
    EXPECT_EQ(after.find("OLD-BADGE1"), std::string::npos);
    if (c.before.find("# terminal 4") != std::string::npos) {
      EXPECT_NE(after.find("; pin left for the installer"), std::string::npos);
    }
  }
}

TEST(InitialSuperadmin, CreatesTheFileAndFolderWithMode0600) {
  test::TempDir dir;
  auto file = dir / "config/corvane/installation.ini";
  ASSERT_TRUE(write_initial_superadmin(file, {"765432", "SA-7654321"}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto s = parse(slurp(file));
  EXPECT_EQ(s.superadmin_pin(), "765432");
  EXPECT_EQ(s.superadmin_badge(), "SA-7654321");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
}

TEST(InitialSuperadmin, TightensAnExistingReadableFileAndKeepsItsSettings) {
  test::TempDir dir;
  auto file = dir / "installation.ini";
  std::ofstream(file) << "[cloud]\nurl = https://cloud.example/api.php\napi_key = secret\n";
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  ASSERT_TRUE(write_initial_superadmin(file, {"111222", "SA-0000007"}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto s = parse(slurp(file));
  EXPECT_EQ(s.cloud_api_key(), "secret");
  EXPECT_EQ(s.superadmin_pin(), "111222");
}

TEST(InitialSuperadmin, RefusesToOverwriteAPinAndLeavesTheFileAlone) {
  test::TempDir dir;
  auto file = dir / "installation.ini";
  const std::string original = "[superadmin]\npin = 999888\nbadge = SA-1111111\n";
  std::ofstream(file) << original;
  auto r = write_initial_superadmin(file, {"123456", "SA-2222222"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_kind(), ErrorKind::kInvalidArgument);
  EXPECT_NE(r.error().find("already has a super-administrator PIN"), std::string::npos);
  EXPECT_EQ(slurp(file), original);
}

TEST(InitialSuperadmin, AFolderThatCannotBeMadeIsAClearError) {
  test::TempDir dir;
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto r = write_initial_superadmin(dir / "blocker/corvane/installation.ini", {"123456", "SA-2222222"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_kind(), ErrorKind::kIo);
  EXPECT_NE(r.error().find("blocker"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace corvane
