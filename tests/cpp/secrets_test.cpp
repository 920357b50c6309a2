/*
 * Exercises the settings cipher and the credential hasher only through their results.
 * SettingsCipher turns a named setting's value into a prefixed stored text and back, using either
 * the installation's cloud key or a key file it creates at the first save in the folder it is
 * given. The tests check which prefix, which file mode and which exact error text each of those
 * paths gives. CredentialHasher is checked the same way for PIN hashes and badge digests,
 * including the old stored forms it reports as legacy. Each fixture test gets its own temporary
 * folder, so key files never carry over between tests.
 */
#include "common/secrets.h"

#include "common/credentials.h"
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

using corvane::ErrorKind;
using corvane::SettingsCipher;
namespace fs = std::filesystem;

namespace {

// Both secrets are searched for in every stored text and error. The password's non-ASCII letter
// and trailing space also check that the round trip keeps the bytes exactly.
const std::string kApiKey = "cloud-api-key-of-the-installation-0001";
const std::string kPassword = "Sm7p-pässword with spaces ";

class SecretsTest : public ::testing::Test {
 protected:
  corvane::test::TempDir root_{"corvane-secrets"};
  // The state folder is only named here, never created, so whether it exists afterwards shows
  // whether the cipher wrote a key file.
  fs::path local_ = root_ / "state";
};

void expect_no_secret_in(const std::string& text) {
  EXPECT_EQ(text.find(kApiKey), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

}  // namespace

// Every terminal of an installation holds the same cloud key, so a value one
// terminal protects is read by another, and the store never holds the plain text.
TEST_F(SecretsTest, CloudKeyValuesRoundTripBetweenTerminalsAndHideThePlainText) {
  SettingsCipher first(kApiKey, local_);
  // A separate folder stands for a second terminal, so only the shared cloud key can let it read
  // what the first one wrote.
  SettingsCipher second(kApiKey, root_ / "other-terminal");
  for (const char* key : {"smtp_pass", "openai_api_key", "gemini_api_key"}) {
    auto stored = first.protect(key, kPassword);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(SettingsCipher::is_protected(*stored));
    EXPECT_EQ(stored->rfind("CVXS1C:", 0), 0u);
    expect_no_secret_in(*stored);
    auto again = first.protect(key, kPassword);
    EXPECT_NE(*stored, *again) << "each save has its own nonce";
    auto plain = second.reveal(key, *stored);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, kPassword);
  }
  EXPECT_FALSE(fs::exists(local_)) << "no key file is needed with a cloud key";
}

TEST_F(SecretsTest, PlainValuesOfEarlierTerminalsAreReadAsTheyAreAndEmptyStaysEmpty) {
  SettingsCipher cipher(kApiKey, local_);
  for (const std::string& legacy :
       {std::string("sk-proj-plain-0002"), std::string("AIza plain"), std::string("CVXS1")}) {
    auto plain = cipher.reveal("openai_api_key", legacy);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, legacy);
  }
  // An empty value is stored and read back as empty. A setting outside the protected list is
  // refused rather than stored as it is.
  EXPECT_EQ(*cipher.protect("smtp_pass", ""), "");
  EXPECT_EQ(*cipher.reveal("smtp_pass", ""), "");
  auto other = cipher.protect("smtp_user", "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "smtp_user is not a protected setting");
}

// A rotated cloud key or a damaged row: a clear text that names the setting,
// never the key or the value, and nothing else breaks.
TEST_F(SecretsTest, AWrongKeyOrADamagedValueGivesAClearErrorWithoutTheSecret) {
  SettingsCipher cipher(kApiKey, local_);
  std::string good = *cipher.protect("smtp_pass", kPassword);
  SettingsCipher rotated("another-cloud-api-key", local_);
  const std::string expected =
      "The stored smtp_pass cannot be read with this installation's key: it is damaged, or the cloud API key has "
      "changed since it was saved. Please enter it again and save.";
  std::string flipped = good;
  // Index 20 lies past the seven-character prefix, inside the encoded body. Flipping one character
  // there must fail as damage rather than decode to another value.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    SettingsCipher* cipher;
    std::string stored;
  };
  // The cases are a different cloud key, one altered character, a cut-off value, a prefix with no
  // body, a body that is not base64 and extra characters appended. All six must give the same
  // message.
  for (const Case& c : std::vector<Case>{{&rotated, good},
                                         {&cipher, flipped},
                                         {&cipher, good.substr(0, 30)},
                                         {&cipher, "CVXS1C:"},
                                         {&cipher, "CVXS1C:not base64 at all!"},
                                         {&cipher, good + "AAAA"}}) {
    auto r = c.cipher->reveal("smtp_pass", c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error(), expected);
    expect_no_secret_in(r.error());
  }
  // A cipher built with an empty cloud key cannot read a value sealed with the cloud key, and it
  // gives its own message, distinct from the damage message above.
  SettingsCipher local_only("", local_);
  auto without = local_only.reveal("gemini_api_key", good);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(),
            "The stored gemini_api_key was protected with the installation's cloud API key, which this terminal does "
            "not have. Please enter it again and save.");
}

// A local-only installation keeps its key in a 0600 file, made at the first
// save; a terminal that is given a cloud key later still reads those values.
TEST_F(SecretsTest, LocalOnlyInstallationsUseAPrivateKeyFile) {
  SettingsCipher before("", local_);
  // Revealing a local-key value before any key file exists is a not-found error, and it must not
  // create the file as a side effect.
  auto missing = before.reveal("smtp_pass", "CVXS1L:AAAA");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(local_ / "settings_key")) << "reading makes no key";

  auto stored = before.protect("smtp_pass", kPassword);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->rfind("CVXS1L:", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((local_ / "settings_key").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and leaves only the permission bits, which must be
  // owner read and write alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SettingsCipher restarted("", local_);
  EXPECT_EQ(*restarted.reveal("smtp_pass", *stored), kPassword);
  // Adding a cloud key keeps the local key file usable for reading, while new saves switch to the
  // cloud prefix.
  SettingsCipher given_cloud_key(kApiKey, local_);
  EXPECT_EQ(*given_cloud_key.reveal("smtp_pass", *stored), kPassword);
  EXPECT_EQ(given_cloud_key.protect("smtp_pass", kPassword)->rfind("CVXS1C:", 0), 0u);

  // A different folder gets its own key file, so its cipher cannot read the value sealed under the
  // first folder's key.
  SettingsCipher elsewhere("", root_ / "another-user");
  ASSERT_TRUE(elsewhere.protect("smtp_pass", "other"));
  auto foreign = elsewhere.reveal("smtp_pass", *stored);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("cannot be read with this terminal's settings key"), std::string::npos);
}

TEST_F(SecretsTest, ADamagedKeyFileIsReportedNotReplaced) {
  fs::create_directories(local_);
  std::ofstream(local_ / "settings_key") << "this is not a key\n";
  SettingsCipher cipher("", local_);
  auto r = cipher.protect("openai_api_key", "sk-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The openai_api_key could not be protected: The key file that protects the saved passwords "
            "and API keys is damaged (" +
                (local_ / "settings_key").string() + ")");
  // The file is read back to show that the failed save left the damaged key in place.
  std::ifstream in(local_ / "settings_key");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "this is not a key") << "values sealed under the old key must not be orphaned by a silent new key";
}

namespace corvane {
namespace {

// PINs are stored as salted argon2id hashes; the old forms (SHA-256 hex, the
// plain PIN) are recognised once as legacy so the login can replace them.
TEST(Credentials, PinsAreSaltedSlowHashesAndOldFormsAreLegacy) {
  CredentialHasher h("cloud-key", {});
  auto a = h.hash_pin("482913");
  auto b = h.hash_pin("482913");
  ASSERT_TRUE(a && b);
  // The prefix fixes the algorithm, its version and its cost parameters, so a change to any of
  // them fails this check.
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=32768,t=3,p=1$", 0), 0u) << *a;
  EXPECT_NE(*a, *b) << "the same PIN gave the same stored text: no salt";
  struct Case {
    std::string stored;
    std::string pin;
    CredentialMatch want;
  };
  // The SHA-256 hex form and the plain PIN each match only as legacy. A wrong PIN never matches in
  // any form, and an empty stored text or a truncated argon2id string is a plain no.
  const Case cases[] = {
      {*a, "482913", CredentialMatch::kYes},
      {*a, "482914", CredentialMatch::kNo},
      {sha256_hex("482913"), "482913", CredentialMatch::kLegacy},
      {sha256_hex("482913"), "482914", CredentialMatch::kNo},
      {"482913", "482913", CredentialMatch::kLegacy},
      {"", "", CredentialMatch::kNo},
      {"$argon2id$broken", "482913", CredentialMatch::kNo},
  };
  for (const auto& c : cases) EXPECT_EQ(h.verify_pin(c.stored, c.pin), c.want) << c.stored << " / " << c.pin;
}

// Badges are found by a keyed hash: the same on every terminal with the
// installation's cloud key, another under another key, and a local key in
// a 0600 file when there is no cloud.
TEST(Credentials, BadgesAreKeyedHashesSharedByTheInstallation) {
  corvane::test::TempDir dir{"corvane-badges"};
  // The two hashers with the same key stand for two terminals. The third, with another key, must
  // produce a different digest.
  CredentialHasher one("the-cloud-key", {}), two("the-cloud-key", {}), other("another-key", {});
  auto d1 = one.badge_digest("SA-0000001");
  auto d2 = two.badge_digest("SA-0000001");
  auto d3 = other.badge_digest("SA-0000001");
  ASSERT_TRUE(d1 && d2 && d3);
  EXPECT_EQ(d1->rfind("CVXB1C:", 0), 0u);
  // The digest is seven characters of prefix followed by 64 characters.
  EXPECT_EQ(d1->size(), 7u + 64u);
  EXPECT_EQ(*d1, *d2);
  EXPECT_NE(*d1, *d3);
  EXPECT_EQ(d1->find("SA-0000001"), std::string::npos);
  EXPECT_EQ(two.verify_badge(*d1, "SA-0000001"), CredentialMatch::kYes);
  EXPECT_EQ(two.verify_badge(*d1, "SA-0000002"), CredentialMatch::kNo);
  EXPECT_EQ(other.verify_badge(*d1, "SA-0000001"), CredentialMatch::kNo);
  // A badge stored as its plain number is accepted as legacy, while an empty stored text matches
  // nothing, even against an empty badge.
  EXPECT_EQ(one.verify_badge("SA-0000001", "SA-0000001"), CredentialMatch::kLegacy);
  EXPECT_EQ(one.verify_badge("", ""), CredentialMatch::kNo);

  // With no cloud key the hasher writes badge_key in the given folder. A second hasher on the same
  // folder must verify the same digest, which shows the key was kept rather than made again.
  CredentialHasher local("", dir.path());
  auto l = local.badge_digest("B-7");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->rfind("CVXB1L:", 0), 0u);
  EXPECT_EQ(local.verify_badge(*l, "B-7"), CredentialMatch::kYes);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "badge_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CredentialHasher again("", dir.path());
  EXPECT_EQ(again.verify_badge(*l, "B-7"), CredentialMatch::kYes) << "the local key did not persist";
}

}  // namespace
}  // namespace corvane
