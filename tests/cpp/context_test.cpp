// The composition root without a window: the wiring app.cpp runs, built from
// fixture folders and settings, answering through its bridge.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "host/context.h"
#include "temp_dir.h"

using namespace corvane;
using namespace corvane::host;
using nlohmann::json;

namespace {

// Sends the message as JSON text and blocks until the answer callback fires, on whichever thread.
// The lock is taken only after handle returns, so an answer given inside handle does not deadlock.
json send(Bridge& bridge, const json& msg) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> answer;
  bridge.handle(msg.dump(), [&](std::string a) {
    std::lock_guard<std::mutex> l(m);
    answer = std::move(a);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return answer.has_value(); });
  return json::parse(*answer);
}

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() {
    // Folders, endpoints, a PIN and a badge all come from the fixture, so no real user folder or
    // installation file is touched.
    options_.dirs = {dir_.path() / "data", dir_.path() / "config", dir_.path() / "state"};
    options_.tmpdir = (dir_.path()).string();
    settings_.set("cloud.url", "https://cloud.example.test");
    settings_.set("cloud.api_key", "k-123");
    settings_.set("superadmin.pin", "246810");
    settings_.set("superadmin.badge", "BADGE-7");
    settings_.set("xero.api_url", "https://xero.example.test");
    settings_.set("ai.gemini_url", "https://gemini.example.test");
  }
  test::TempDir dir_;
  AppOptions options_;
  InstallationSettings settings_;
};

}  // namespace

TEST_F(ContextTest, WiresFoldersBridgeTokenAndPolicyFromTheSettings) {
  HostContext host = build_host_context(options_, settings_, nullptr, nullptr);
  for (const auto& d : {options_.dirs.data, options_.dirs.config, options_.dirs.local_data})
    EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
  ASSERT_TRUE(host.commands && host.bridge && host.credentials);
  // The token is 32 lowercase hex characters, and a second build gives another one, so each
  // context makes its own.
  EXPECT_EQ(host.page_token.size(), 32u);
  EXPECT_EQ(host.page_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(build_host_context(options_, settings_, nullptr, nullptr).page_token, host.page_token);

  // The content security policy must name each configured endpoint, or the page could not reach
  // it.
  for (const char* url : {"https://cloud.example.test", "https://xero.example.test", "https://gemini.example.test"})
    EXPECT_NE(host.csp.find(url), std::string::npos) << url;

  // Only the page given the token is answered.
  EXPECT_EQ(send(*host.bridge, json{{"kind", "version"}})["ok"], false);
  json config = send(*host.bridge, json{{"kind", "config"}, {"token", host.page_token}});
  ASSERT_EQ(config["ok"], true) << config;
  const json& v = config["value"];
  EXPECT_EQ(v["cloudUrl"], "https://cloud.example.test");
  EXPECT_EQ(v["geminiUrl"], "https://gemini.example.test");
  // The PIN and badge leave only in their stored forms, which still verify.
  const std::string pin = v["superadminPinDigest"], badge = v["superadminBadge"];
  EXPECT_EQ(pin.find("246810"), std::string::npos);
  EXPECT_EQ(badge.find("BADGE-7"), std::string::npos);
  EXPECT_EQ(host.credentials->verify_pin(pin, "246810"), CredentialMatch::kYes);
  EXPECT_EQ(host.credentials->verify_badge(badge, "BADGE-7"), CredentialMatch::kYes);

  // The SQL facility opens its database, migrated, in the configuration folder.
  auto sql = [&](const std::string& op, const std::string& statement) {
    return send(*host.bridge, json{{"kind", "sql"},
                                   {"op", op},
                                   {"db", "sqlite:warehouse.db"},
                                   {"sql", statement},
                                   {"values", json::array()},
                                   {"token", host.page_token}});
  };
  json loaded = sql("load", "");
  EXPECT_EQ(loaded["ok"], true) << loaded;
  EXPECT_TRUE(std::filesystem::exists(options_.dirs.config / "warehouse.db"));
  json tables = sql("select", "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table'");
  ASSERT_EQ(tables["ok"], true) << tables;
  EXPECT_GT(tables["value"][0]["n"].get<int>(), 0);
}

TEST_F(ContextTest, WithoutAPinOrBadgeThePageGetsEmptyForms) {
  settings_.set("superadmin.pin", "");
  settings_.set("superadmin.badge", "");
  HostContext host = build_host_context(options_, settings_, nullptr, nullptr);
  // Empty PIN and badge settings reach the page as empty strings, not as digests of an empty
  // value.
  const json v = page_config(settings_, *host.credentials);
  EXPECT_EQ(v["superadminPinDigest"], "");
  EXPECT_EQ(v["superadminBadge"], "");
}
