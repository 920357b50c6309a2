#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/paths.h"
#include "common/settings.h"

using namespace corvane;

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  struct Case { std::string in, out; };
  for (const Case& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="}}) {
    EXPECT_EQ(base64_encode(c.in), c.out);
    auto back = base64_decode(c.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_FALSE(base64_decode("Zm9v!"));
}

TEST(Crypto, Sha256HexOfKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("123456"), "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92");
  EXPECT_TRUE(secure_equals("abc", "abc"));
  EXPECT_FALSE(secure_equals("abc", "abd"));
  EXPECT_FALSE(secure_equals("abc", "abcd"));
}

TEST(Settings, LaterSourcesWinAndEnvironmentOverridesFiles) {
  auto dir = std::filesystem::temp_directory_path() / "corvane-settings-test";
  std::filesystem::create_directories(dir / "corvane");
  std::ofstream(dir / "corvane/installation.ini") << "[cloud]\nurl = http://file\napi_key = \"k1\"\n[ocr]\nlanguage=deu\n";
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("CORVANE_CLOUD_API_KEY", "from-env", 1);
  auto s = InstallationSettings::load();
  EXPECT_EQ(s.cloud_url(), "http://file");
  EXPECT_EQ(s.cloud_api_key(), "from-env");
  EXPECT_EQ(s.ocr_language(), "deu");
  EXPECT_EQ(s.app_identifier(), "za.co.corvane.terminal");  // built-in default
  EXPECT_EQ(s.superadmin_pin(), "");                          // no secret compiled in
  unsetenv("CORVANE_CLOUD_API_KEY");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(InstallationSettings::env_name("xero.client_id"), "CORVANE_XERO_CLIENT_ID");
}

TEST(Paths, TempWorkingDirIsCreatedUnderTmpdir) {
  auto dir = std::filesystem::temp_directory_path() / "corvane-tmpdir-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  auto w = temp_working_dir();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, dir / "larchet_wms_ocr");
  EXPECT_TRUE(std::filesystem::is_directory(*w));
  unsetenv("TMPDIR");
}

TEST(Paths, AppDirsFollowXdgVariables) {
  setenv("XDG_DATA_HOME", "/x/data", 1);
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  setenv("XDG_STATE_HOME", "/x/state", 1);
  auto d = resolve_app_dirs("app.id");
  EXPECT_EQ(d.data, "/x/data/app.id");
  EXPECT_EQ(d.config, "/x/config/app.id");
  EXPECT_EQ(d.local_data, "/x/state/app.id");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
}
