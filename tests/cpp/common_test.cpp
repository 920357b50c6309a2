#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/paths.h"
#include "common/settings.h"
#include "temp_dir.h"

using namespace corvane;

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {std::string("\xfb\xff", 2), "+/8="}}) {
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
  test::TempDir dir("corvane-settings");
  std::ofstream(dir / "machine.ini") << "[cloud]\nurl = http://machine\napi_key = m\n[xero]\nclient_id = cid\n";
  std::ofstream(dir / "user.ini") << "[cloud]\nurl = http://file\napi_key = \"k1\"\n[ocr]\nlanguage=deu\n";
  const std::map<std::string, std::string> env = {{"CORVANE_CLOUD_API_KEY", "from-env"}, {"HOME", "/ignored"}};
  auto s = InstallationSettings::load({dir / "machine.ini", dir / "missing.ini", dir / "user.ini"},
                                      [&env](const char* name) -> const char* {
                                        auto it = env.find(name);
                                        return it == env.end() ? nullptr : it->second.c_str();
                                      });
  EXPECT_EQ(s.cloud_url(), "http://file");
  EXPECT_EQ(s.cloud_api_key(), "from-env");
  EXPECT_EQ(s.xero_client_id(), "cid");
  EXPECT_EQ(s.ocr_language(), "deu");
  EXPECT_EQ(s.app_identifier(), "za.co.corvane.terminal");  // built-in default
  EXPECT_EQ(s.superadmin_pin(), "");                        // no secret compiled in
  EXPECT_EQ(InstallationSettings::env_name("xero.client_id"), "CORVANE_XERO_CLIENT_ID");
}

TEST(Settings, StandardFilesAreTheMachineFileThenTheUsers) {
  PathEnvironment env;
  env.home = "/home/ann";
  EXPECT_EQ(InstallationSettings::standard_files(env),
            (std::vector<std::filesystem::path>{"/etc/corvane/installation.ini",
                                                "/home/ann/.config/corvane/installation.ini"}));
  env.xdg_config_home = "/x/config";
  EXPECT_EQ(InstallationSettings::standard_files(env).back(), "/x/config/corvane/installation.ini");
  env = PathEnvironment{};
  env.xdg_config_home = "relative/ignored";
  EXPECT_EQ(InstallationSettings::standard_files(env).size(), 1u);
}

TEST(Paths, TempWorkingDirIsCreatedUnderTmpdir) {
  test::TempDir dir("corvane-tmpdir");
  auto base = user_temp_dir(dir.path().string());
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(*base, dir.path());
  auto w = temp_working_dir(*base);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, dir / "larchet_wms_ocr");
  EXPECT_TRUE(std::filesystem::is_directory(*w));
}

TEST(Paths, AppDirsFollowXdgVariablesThenHome) {
  PathEnvironment env;
  env.xdg_data_home = "/x/data";
  env.xdg_config_home = "/x/config";
  env.xdg_state_home = "/x/state";
  env.home = "/home/ann";
  auto d = resolve_app_dirs("app.id", env);
  EXPECT_EQ(d.data, "/x/data/app.id");
  EXPECT_EQ(d.config, "/x/config/app.id");
  EXPECT_EQ(d.local_data, "/x/state/app.id");
  env.xdg_data_home = "relative";
  env.xdg_config_home.clear();
  env.xdg_state_home.clear();
  d = resolve_app_dirs("app.id", env);
  EXPECT_EQ(d.data, "/home/ann/.local/share/app.id");
  EXPECT_EQ(d.config, "/home/ann/.config/app.id");
  EXPECT_EQ(d.local_data, "/home/ann/.local/state/app.id");
  env.home.clear();
  EXPECT_TRUE(resolve_app_dirs("app.id", env).data.empty());
}
