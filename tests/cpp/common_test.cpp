/*
 * Tests the shared helpers: base64 and hex coding, SHA-256 and string comparison, ASCII-only
 * trimming and case mapping, layered installation settings, and XDG-based folder resolution. They
 * also cover the bounded whole-file reader and its error kinds, key files with sealed boxes, and
 * the rotating diagnostics log. Each test stands alone and makes any files it needs in a TempDir.
 * Settings are loaded through an injected environment lookup rather than the process environment,
 * so the results do not depend on the machine running them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/diagnostics_log.h"
#include "common/files.h"
#include "common/key_file.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/text.h"
#include "temp_dir.h"

using namespace corvane;

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  // Inputs of 1, 2, 3 and 4 bytes show two, one and no padding characters. For example, foob
  // encodes as Zm9v for foo plus Yg== for the leftover byte. The bytes FB FF produce + and /, the
  // characters of the standard alphabet.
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
  // ! is outside the alphabet, so decoding fails instead of skipping it.
  EXPECT_FALSE(base64_decode("Zm9v!"));
}

TEST(Crypto, Sha256HexOfKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("123456"), "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92");
  EXPECT_TRUE(secure_equals("abc", "abc"));
  EXPECT_FALSE(secure_equals("abc", "abd"));
  // Differing lengths compare unequal even when one string is a prefix of the other.
  EXPECT_FALSE(secure_equals("abc", "abcd"));
}

TEST(Text, TrimCaseAndHexTouchAsciiOnly) {
  struct Case {
    std::string in, trimmed, lower, upper;
  };
  // The UTF-8 bytes of accented letters pass through untouched, and only the ASCII t is
  // upper-cased. Space, tab, CR and LF are trimmed from the ends. Vertical tab and form feed are
  // untouched by case mapping.
  for (const Case& c :
       std::vector<Case>{{"", "", "", ""},
                         {" \t\r\n", "", " \t\r\n", " \t\r\n"},
                         {"  Mixed Case\t", "Mixed Case", "  mixed case\t", "  MIXED CASE\t"},
                         {"\xC3\x89t\xC3\xA9 ", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9 ", "\xC3\x89T\xC3\xA9 "},
                         {"a\v\fb", "a\v\fb", "a\v\fb", "A\v\fB"}}) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(trim_trailing_slashes("https://x.test//"), "https://x.test");
  // A lone slash trims to an empty string, not to /.
  EXPECT_EQ(trim_trailing_slashes("/"), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4), HexCase::kUpper), "000FA0FF");
  // Every byte value round-trips through its two-digit lowercase hex form and back through
  // hex_value.
  for (int b = 0; b < 256; ++b) {
    const std::string two = hex_encode(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(hex_value(two[0]) * 16 + hex_value(two[1]), b);
  }
  EXPECT_EQ(hex_value('F'), 15);
  // g lies just past f and / lies just before 0. Both give -1, the result for a non-hex character.
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(hex_value('/'), -1);
}

TEST(Settings, LaterSourcesWinAndEnvironmentOverridesFiles) {
  test::TempDir dir("corvane-settings");
  std::ofstream(dir / "machine.ini") << "[cloud]\nurl = http://machine\napi_key = m\n[xero]\nclient_id = cid\n";
  std::ofstream(dir / "user.ini") << "[cloud]\nurl = http://file\napi_key = \"k1\"\n[ocr]\nlanguage=deu\n";
  const std::map<std::string, std::string> env = {{"CORVANE_CLOUD_API_KEY", "from-env"}, {"HOME", "/ignored"}};
  // Files load in order with later ones winning, and missing.ini is simply skipped. So user.ini's
  // url replaces the machine's, while the machine's client_id survives because user.ini never sets
  // it.
  auto s = InstallationSettings::load({dir / "machine.ini", dir / "missing.ini", dir / "user.ini"},
                                      [&env](const char* name) -> const char* {
                                        auto it = env.find(name);
                                        return it == env.end() ? nullptr : it->second.c_str();
                                      });
  EXPECT_EQ(s.cloud_url(), "http://file");
  // The environment variable beats both files, including user.ini's quoted k1.
  EXPECT_EQ(s.cloud_api_key(), "from-env");
  EXPECT_EQ(s.xero_client_id(), "cid");
  EXPECT_EQ(s.ocr_language(), "deu");
  EXPECT_EQ(s.app_identifier(), "za.co.corvane.terminal");  // built-in default
  EXPECT_EQ(s.superadmin_pin(), "");                        // no secret compiled in
  // The dotted key becomes upper case with the dot turned into an underscore, behind a CORVANE_
  // prefix.
  EXPECT_EQ(InstallationSettings::env_name("xero.client_id"), "CORVANE_XERO_CLIENT_ID");
}

TEST(Settings, CloudUrlMayListSeveralEndpoints) {
  // URLs split on commas and whitespace, with empty pieces dropped and a repeated URL kept only at
  // its first position. So the fourth case yields a, b.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"https://a/api.php", {"https://a/api.php"}},
      {"https://a/api.php, https://b:8443/api.php", {"https://a/api.php", "https://b:8443/api.php"}},
      {" https://a  https://b\thttps://a ,", {"https://a", "https://b"}},
      {" , ", {}},
  };
  for (const auto& [text, list] : cases) {
    InstallationSettings s;
    s.set("cloud.url", text);
    EXPECT_EQ(s.cloud_urls(), list) << text;
  }
}

TEST(Settings, StandardFilesAreTheMachineFileThenTheUsers) {
  PathEnvironment env;
  env.home = "/home/ann";
  // The machine file comes first and the user file second, so the user's values win when loaded.
  EXPECT_EQ(InstallationSettings::standard_files(env),
            (std::vector<std::filesystem::path>{"/etc/corvane/installation.ini",
                                                "/home/ann/.config/corvane/installation.ini"}));
  env.xdg_config_home = "/x/config";
  EXPECT_EQ(InstallationSettings::standard_files(env).back(), "/x/config/corvane/installation.ini");
  env = PathEnvironment{};
  // A relative XDG_CONFIG_HOME is ignored, and with no home either, only the machine file remains.
  env.xdg_config_home = "relative/ignored";
  EXPECT_EQ(InstallationSettings::standard_files(env).size(), 1u);
}

TEST(Paths, TempWorkingDirIsCreatedUnderTmpdir) {
  test::TempDir dir("corvane-tmpdir");
  // user_temp_dir returns the given tmpdir as the base, and temp_working_dir creates
  // larchet_wms_ocr beneath it.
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
  // A relative or empty XDG variable falls back to the home-based default for that folder.
  env.xdg_data_home = "relative";
  env.xdg_config_home.clear();
  env.xdg_state_home.clear();
  d = resolve_app_dirs("app.id", env);
  EXPECT_EQ(d.data, "/home/ann/.local/share/app.id");
  EXPECT_EQ(d.config, "/home/ann/.config/app.id");
  EXPECT_EQ(d.local_data, "/home/ann/.local/state/app.id");
  env.home.clear();
  // With no home and no usable XDG variable, the folders come back empty rather than relative.
  EXPECT_TRUE(resolve_app_dirs("app.id", env).data.empty());
}

// Every whole-file read goes through one reader: its kinds are what callers
// branch on (missing, too large, anything else), and the bound must hold for
// files whose size says nothing.
TEST(Files, WholeFileReadsAreBoundedAndTheirFailuresClassified) {
  test::TempDir dir("corvane-files");
  const auto f = dir / "four";
  std::ofstream(f, std::ios::binary) << "abcd";
  std::filesystem::create_symlink(f, dir / "link");
  struct Case {
    std::filesystem::path path;
    std::uint64_t limit;
    FollowLinks follow;
    std::optional<std::string> content;
    ErrorKind kind;
    int errnum;  // what the form that reports the system's number gives
  };
  // A limit of the largest uint64 puts no bound on the read.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // A limit equal to the size passes, while one byte less fails as kInvalidArgument with EFBIG.
  // The link is read when followed and fails with ELOOP otherwise. A directory gives EISDIR, and a
  // missing file gives kNotFound.
  for (const Case& c : std::vector<Case>{
           {f, max, FollowLinks::kYes, "abcd", {}, 0},
           {f, 4, FollowLinks::kYes, "abcd", {}, 0},
           {f, 3, FollowLinks::kYes, std::nullopt, ErrorKind::kInvalidArgument, EFBIG},
           {dir / "link", max, FollowLinks::kYes, "abcd", {}, 0},
           {dir / "link", max, FollowLinks::kNo, std::nullopt, ErrorKind::kIo, ELOOP},
           {dir / "missing", max, FollowLinks::kYes, std::nullopt, ErrorKind::kNotFound, ENOENT},
           {dir.path(), max, FollowLinks::kYes, std::nullopt, ErrorKind::kIo, EISDIR},
           {"/dev/zero", 100000, FollowLinks::kYes, std::nullopt, ErrorKind::kInvalidArgument, EFBIG},
       }) {
    SCOPED_TRACE(c.path.string() + " limit " + std::to_string(c.limit));
    auto r = read_whole_file(c.path, c.limit, c.follow);
    // errnum starts at -1, so a success that does not set it to 0 is caught. Both overloads must
    // agree on outcome, content and message.
    int errnum = -1;
    auto again = read_whole_file(c.path, c.limit, c.follow, errnum);
    EXPECT_EQ(errnum, c.errnum);
    EXPECT_EQ(again.ok(), r.ok());
    if (c.content) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.content);
      EXPECT_EQ(*again, *c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error_kind(), c.kind) << r.error();
      EXPECT_EQ(again.error(), r.error());
    }
  }
}

// A key file is never read through a planted link, and a long file is
// damaged even when it starts with a valid key.
TEST(KeyFile, LinksAreRefusedAndLongFilesAreDamaged) {
  test::TempDir dir("corvane-keyfile");
  // With true on an absent file a key is created. Loading again with false returns the same bytes.
  auto made = load_key_file(dir / "key", true, "damaged");
  ASSERT_TRUE(made) << made.error();
  auto again = load_key_file(dir / "key", false, "damaged");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *made);

  std::filesystem::create_symlink(dir / "key", dir / "linked");
  auto linked = load_key_file(dir / "linked", true, "damaged");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error_kind(), ErrorKind::kIo);
  // A link fails as kIo with its own message, not the damaged text, so a planted link can be told
  // apart from a corrupt key.
  EXPECT_NE(linked.error(), "damaged");

  // The key's valid base64 followed by 5000 spaces: the excess length alone makes the file
  // damaged.
  std::ofstream(dir / "long", std::ios::binary) << base64_encode(*made) << std::string(5000, ' ');
  auto long_file = load_key_file(dir / "long", true, "damaged");
  ASSERT_FALSE(long_file);
  EXPECT_EQ(long_file.error(), "damaged");

  std::string sealed = seal_box("secret", *made);
  EXPECT_EQ(open_box(sealed, *made), "secret");
  // A wrong key of the same length yields nullopt rather than altered text.
  EXPECT_EQ(open_box(sealed, std::string(made->size(), 'x')), std::nullopt);
}

namespace {
std::string read_text(const std::filesystem::path& p) {
  // Binary mode keeps the bytes exactly as the log wrote them.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(DiagnosticsLog, EntriesAreOneTimestampedLineEach) {
  test::TempDir dir;
  DiagnosticsLog log(dir.path());
  ASSERT_TRUE(log.append("Failed to log damage: database is locked"));
  ASSERT_TRUE(log.append("two\nlines\tand a tab"));
  std::string text = read_text(dir.path() / "corvane.log");
  std::istringstream lines(text);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, third)) << text;
  // 2026-12-17T22:40:01.123Z
  ASSERT_GE(first.size(), 25u);
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first[23], 'Z');
  EXPECT_EQ(first.substr(25), "Failed to log damage: database is locked");
  // Newlines and tabs inside an entry are written as backslash escapes, which keeps each entry on
  // one line.
  EXPECT_EQ(second.substr(25), "two\\nlines\\tand a tab");
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(dir.path() / "corvane.log").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DiagnosticsLog, RotatesAtTheSizeAndKeepsTheNewestFiles) {
  test::TempDir dir;
  // Each entry is 25 + 6 + 1 = 32 bytes: two fill 64, a third starts a new file.
  DiagnosticsLog log(dir.path(), 64, 3);
  // Trace of seven appends: 1 and 2 fill the file, and 3 rotates them to .1. Then 5 pushes .1 to
  // .2 and the current file to .1. After 7, the current file holds 7, .1 holds 5 and 6, .2 holds 3
  // and 4, and 1 and 2 are gone.
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(log.append("line-" + std::to_string(i)));
  auto tails = [&](const std::string& name) {
    std::string out;
    std::istringstream lines(read_text(dir.path() / name));
    for (std::string l; std::getline(lines, l);) out += l.substr(25) + ";";
    return out;
  };
  EXPECT_EQ(tails("corvane.log"), "line-7;");
  EXPECT_EQ(tails("corvane.log.1"), "line-5;line-6;");
  EXPECT_EQ(tails("corvane.log.2"), "line-3;line-4;");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "corvane.log.3")) << "only three files are kept";
}

TEST(DiagnosticsLog, AnEntryLargerThanTheLimitStillGetsAFileOfItsOwn) {
  test::TempDir dir;
  // Each entry alone exceeds the 16-byte limit, yet it is written whole. The next append rotates
  // it to .1.
  DiagnosticsLog log(dir.path(), 16, 2);
  ASSERT_TRUE(log.append("a long first line"));
  ASSERT_TRUE(log.append("a long second line"));
  EXPECT_NE(read_text(dir.path() / "corvane.log").find("a long second line"), std::string::npos);
  EXPECT_NE(read_text(dir.path() / "corvane.log.1").find("a long first line"), std::string::npos);
}

TEST(DiagnosticsLog, FailuresAreReportedNotThrown) {
  // An empty folder path cannot be written to and is reported as kNotFound.
  DiagnosticsLog unresolved{std::filesystem::path()};
  auto none = unresolved.append("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error_kind(), ErrorKind::kNotFound);

  test::TempDir dir;
  std::filesystem::create_symlink(dir.path() / "elsewhere.log", dir.path() / "corvane.log");
  DiagnosticsLog log(dir.path());
  auto linked = log.append("x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error_kind(), ErrorKind::kIo);
  // The message begins with Cannot write, the log's full path and a colon, so the page can show
  // where the write failed.
  EXPECT_EQ(linked.error().rfind("Cannot write " + (dir.path() / "corvane.log").string() + ": ", 0), 0u)
      << linked.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.log")) << "no link is followed";
}
