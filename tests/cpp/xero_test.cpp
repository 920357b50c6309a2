// The Xero module: PKCE values, the callback query, the draft-bill payload
// and invoice document, the protected token files, and the whole flow
// against the fake Xero (tests/e2e/fakes/xero.mjs, started as a child).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "common/paths.h"
#include "host/opener.h"
#include "test_ports.h"
#include "xero_auth/http.h"
#include "xero_auth/xero.h"

extern char** environ;

using namespace corvane;
using namespace corvane::xero;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Passed to the fake as --client-id and set as XeroOptions::client_id. The flow tests then expect
// this exact value inside the authorize URL and the token-request form.
const std::string kClientId = "0123456789ABCDEF0123456789ABCDEF";
// The exact text that load_tokens and push_to_xero_draft_bill answer when the company has no token
// file. Tests compare whole strings against it, so any change to the wording must be made here as
// well.
const std::string kNotConnected =
    "You are not connected to Xero for this company. Please go to Super Admin Settings -> Companies/Tenants and "
    "click 'Connect Xero'.";
// The tenant id that the push test expects in the xero-tenant-id header of both the bill request
// and the attachment request.
const std::string kTenant = "7a2c5e91-3b8d-4f60-9e12-a4c3d5b6e7f8";

// Reads the whole file as bytes. A missing or unreadable file yields an empty string rather than
// an error, and browser_saw relies on that while it polls for the log.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the file's whole content. Binary mode keeps bytes such as an embedded NUL exactly as
// given. The temporary stream flushes and closes at the end of the statement, so a following read
// sees the new content.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// ---- the fake Xero as a child process ---------------------------------------

class FakeXero {
 public:
  // With `cert_dir`, HTTPS with that folder's server certificate, trusted through its ca.pem.
  explicit FakeXero(const fs::path& cert_dir = {}) {
    // The child's stdout comes back through this pipe. The constructor reads the fake's first line
    // from it to learn the port.
    int out[2];
    // Without a pipe, pid_ stays -1 and port_ stays 0. XeroFlowTest::SetUp asserts on port() > 0,
    // so the failure shows up there.
    if (::pipe(out) != 0) return;
    // CORVANE_SOURCE_DIR is a build-time macro, so the script is found wherever the tests are run
    // from.
    std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/fakes/xero.mjs";
    std::vector<std::string> args = {"node", script, "--client-id", kClientId};
    if (!cert_dir.empty()) {
      // Only the TLS form passes the server certificate and key. Without cert_dir the fake is
      // started with just the client id.
      args.insert(args.end(), {"--cert", cert_dir / "server.pem", "--key", cert_dir / "server.key"});
      // A non-empty ca_ switches url() to https and is handed to detail::send, so the control
      // calls trust the fake's certificate.
      ca_ = cert_dir / "ca.pem";
    }
    // posix_spawnp takes mutable char pointers. These point into `args`, which must stay alive
    // until the spawn call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The argument list must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, stdout (fd 1) becomes the pipe's write end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child does not need the read end, so it is closed there.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Looks up "node" on PATH and gives the child this process's environment. The spawn result is
    // not checked; a failed start shows up as port 0.
    posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent closes its own write end before reading. Once the child exits or closes stdout,
    // read() then returns 0 instead of blocking forever. Bytes are read one at a time until the
    // first newline.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // Only a first line that starts with "PORT " sets the port. For example, "PORT 41235" gives
    // 41235; any other first line leaves port_ at 0.
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  // Stops and reaps the child only when a spawn set a pid. This means the suite's single fake ends
  // with TearDownTestSuite.
  ~FakeXero() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url() const { return (ca_.empty() ? "http://127.0.0.1:" : "https://localhost:") + std::to_string(port_); }

  // Sends a control call to the fake under /__fake/<path>. Only "requests" is a GET; all the
  // others are POSTs with the JSON body. A transport failure answers a null json. A reply body
  // that is not JSON makes json::parse throw.
  json control(const std::string& path, const json& body = json::object()) const {
    detail::HttpRequest req;
    req.method = path == "requests" ? "GET" : "POST";
    req.url = url() + "/__fake/" + path;
    req.body = body.dump();
    auto r = detail::send(req, ca_);
    return r ? json::parse(r->body) : json();
  }
  // The fake's record of the requests it received. The tests read each record's path, url, method,
  // headers, body and bodyBase64.
  json requests() const { return control("requests"); }
  void configure(const json& config) const { control("config", config); }
  // Tells the fake which access and refresh pair to accept. The tests pass an empty access token
  // when only the refresh token should work.
  void accept(const std::string& access, const std::string& refresh) const {
    control("tokens", {{"access_token", access}, {"refresh_token", refresh}});
  }

 private:
  // Stays -1 unless posix_spawnp stored a child's pid.
  pid_t pid_ = -1;
  // 0 means the fake never reported a port.
  int port_ = 0;
  // Empty for plain HTTP; otherwise the path of the CA file that url() and control() depend on.
  std::string ca_;
};

// Events as the host would receive them, from whichever thread sends them.
class EventRecorder {
 public:
  // The sink captures `this`, so the recorder must outlive every flow that can still send events.
  // XeroFlowTest::TearDown cancels any pending callback before the fixture's members go away.
  EventSink sink() {
    // Event senders may be on other threads. The mutex guards the vector, and notify_all wakes any
    // thread blocked in wait_for.
    return [this](const std::string& event, const json& payload) {
      std::lock_guard<std::mutex> l(m_);
      events_.emplace_back(event, payload);
      cv_.notify_all();
    };
  }
  // Blocks until at least n events have arrived or the timeout passes, then returns a copy of
  // everything recorded. On a timeout the copy can hold fewer than n events, which is why callers
  // check the size afterwards.
  std::vector<std::pair<std::string, json>> wait_for(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, timeout, [&] { return events_.size() >= n; });
    return events_;
  }
  // A copy of the events so far, without waiting. It is used to check that nothing arrived.
  std::vector<std::pair<std::string, json>> now() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Pairs of event name and payload, in arrival order.
  std::vector<std::pair<std::string, json>> events_;
};

// A raw HTTP GET to the loopback listener; answers the whole response.
std::string raw_get(std::uint16_t port, const std::string& target) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  // No Connection header is sent. The read loop below ends only when the listener closes the
  // connection after answering.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE ending the
  // test run. The status is ignored because the read result shows what happened.
  [[maybe_unused]] auto sent = ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(s);
  // The raw response, status line first. For example, "HTTP/1.1 404 ..." is what
  // OnlyTheCallbackWithItsStateEndsTheWait compares in its first 12 characters.
  return out;
}

// Reports whether a loopback bind to the port succeeds right now. The tests use it to see whether
// the callback listener still holds the port.
bool port_is_free(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be mutable. The new
    // folder's name is read back from it.
    std::string tmpl = (fs::temp_directory_path() / "corvane-xero-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the folder and everything the test wrote into it, including token files and key files.
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives every test its own temp folder and a XeroOptions whose token, key and error-file locations
// all lie inside that folder.
class XeroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    o_.client_id = kClientId;
    // Token files go here, named xero_tokens_<company>.json.
    o_.token_dir = tmp_.path() / "data";
    // The token key file xero_token_key is created here. The tests point other copies of the
    // options at a different folder to play another user.
    o_.local_data_dir = tmp_.path() / "state";
    // With the secret service off, the key comes from the file under local_data_dir, which is what
    // the token-file tests inspect.
    o_.use_secret_service = false;
    // xero_error.txt is written into this folder when a flow fails, as
    // RejectedCodeSendsTheErrorEventAndWritesXeroErrorTxt checks.
    o_.error_file_dir = tmp_.path();
    // A port the kernel picked as free a moment ago. The listener binds it later, and the
    // authorize URL carries it in redirect_uri.
    o_.callback_port = free_loopback_port();
    // These tests do not reach a service, so all three URLs point at loopback port 1. XeroFlowTest
    // replaces them with the fake's URL.
    o_.login_url = o_.identity_url = o_.api_url = "http://127.0.0.1:1";
  }
  fs::path token_file(const std::string& name) const { return o_.token_dir / name; }

  TempFolder tmp_;
  XeroOptions o_;
};

// Tests against the fake Xero share one fake process, reset before each test.
class XeroFlowTest : public XeroTest {
 protected:
  // One fake process serves the whole suite: it is created once before the first test and deleted
  // after the last.
  static void SetUpTestSuite() { fake_ = new FakeXero(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // The base SetUp must run first, because the lines below overwrite its URLs and add the event
  // sink and the opener.
  void SetUp() override {
    XeroTest::SetUp();
    ASSERT_GT(fake_->port(), 0) << "the fake Xero did not start";
    // The fake is reset before each test, so per-test request counts start from zero and settings
    // from an earlier test do not carry over.
    fake_->control("reset");
    o_.login_url = o_.identity_url = o_.api_url = fake_->url();
    o_.events = events_.sink();
    browser_log_ = tmp_.path() / "browser.log";
    setenv("XERO_BROWSER_LOG", browser_log_.c_str(), 1);
    o_.open_browser = host::url_opener("node " + std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/fakes/xero-browser.mjs");
    // A fresh AuthState for each test, so no verifier or listener from an earlier flow is visible.
    state_ = std::make_shared<AuthState>();
  }
  void TearDown() override {
    // Runs before the members are destroyed, because a flow that is still waiting holds the sink
    // that points at events_.
    cancel_pending_callback(*state_);
    unsetenv("XERO_BROWSER_LOG");
  }
  // A connected company whose pair the fake accepts.
  void connect(const std::optional<std::string>& company, const std::string& access = "at-1",
               const std::string& refresh = "rt-1") {
    // Saves the pair as this company's token file, then makes the fake accept the same pair. The
    // default "at-1" is the bearer token the push test expects.
    ASSERT_TRUE(save_tokens(o_, company, {access, refresh}));
    fake_->accept(access, refresh);
  }
  // What the stand-in browser saw; it writes after reading the page, which
  // may be after the event.
  json browser_saw() {
    // Polls up to 200 times, 50 ms apart (about 10 s), until the log holds a newline. The sleep
    // sits in the loop's increment, so it runs only after a read that came up empty.
    std::string text;
    for (int i = 0; i < 200 && text.find('\n') == std::string::npos; ++i, std::this_thread::sleep_for(50ms)) {
      text = slurp(browser_log_);
    }
    // Parses without throwing. Text that is missing or partial gives a discarded value, so a later
    // ["page"] comparison fails instead of aborting.
    return json::parse(text, nullptr, false);
  }
  // Keeps only the recorded requests whose path matches exactly. The recorded path has no query,
  // which is why the authorize request's query is checked through its "url".
  json requests_to(const std::string& path) {
    json out = json::array();
    for (const auto& r : fake_->requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  static FakeXero* fake_;
  EventRecorder events_;
  fs::path browser_log_;
  std::shared_ptr<AuthState> state_;
};
// The static pointer stays null until SetUpTestSuite runs.
FakeXero* XeroFlowTest::fake_ = nullptr;

}  // namespace

// ---- PKCE, state and the authorisation URL -----------------------------------

TEST(XeroPkce, VerifierChallengeAndStateHaveTheUrlSafeForm) {
  // 43 characters is what 32 bytes, the size of a SHA-256 digest, take in unpadded base64url.
  // Verifier, challenge and state are all expected in that form.
  const std::regex url_safe("^[A-Za-z0-9_-]{43}$");
  Pkce a = generate_pkce();
  Pkce b = generate_pkce();
  // Two verifiers, one challenge and a state token must each match the 43-character URL-safe
  // pattern.
  for (const auto& v : {a.verifier, a.challenge, b.verifier, generate_state_token()}) {
    EXPECT_TRUE(std::regex_match(v, url_safe)) << v;
  }
  // Two calls must give different values, so the values cannot come from a fixed or repeated
  // source.
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(generate_state_token(), generate_state_token());
  // S256: the SHA-256 of the verifier's text, computed independently here.
  unsigned char d[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's characters as they stand, not any decoding of them.
  SHA256(reinterpret_cast<const unsigned char*>(a.verifier.data()), a.verifier.size(), d);
  // Standard base64 of 32 bytes is 44 characters, ending in one "=".
  std::string expected = base64_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  expected.pop_back();  // one "=" for 32 bytes
  // Maps the standard alphabet to the URL-safe one: "+" becomes "-" and "/" becomes "_".
  for (char& c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(a.challenge, expected);
  // The example pair of the PKCE standard.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The parameters must appear in exactly this order, with the redirect URI fully percent-encoded
// and the scope's spaces written as %20.
TEST(XeroPkce, AuthorisationUrlHasItsParametersInOrder) {
  XeroOptions o;
  o.client_id = kClientId;
  // login_url ends in "/", and the expected URL has a single "/" before "identity".
  o.login_url = "https://login.xero.com/";
  EXPECT_EQ(authorization_url(o, "STATE", "CHALLENGE"),
            "https://login.xero.com/identity/connect/authorize?response_type=code&client_id=" + kClientId +
                "&redirect_uri=http%3A%2F%2Flocalhost%3A3410%2Fcallback"
                "&scope=offline_access%20accounting.invoices%20accounting.attachments"
                "&state=STATE&code_challenge=CHALLENGE&code_challenge_method=S256");
  // With callback_port left unset, the redirect uses port 3410.
  EXPECT_EQ(redirect_uri(o), "http://localhost:3410/callback");
}

TEST(XeroCallbackQuery, ParsesTheQueryExactly) {
  struct Case {
    const char* target;
    std::optional<std::string> code;
    std::optional<std::string> state;
  };
  // The rules these cases fix: the last value of a name wins, and a name without "=" clears it. A
  // value ends at the next "=". Values are percent-decoded, but "+" stays literal in a code. The
  // query starts at the first "?" and ends at a second one. Names match by exact case. For
  // example, "/callback?code=abc?state=s" yields code "abc" and no state.
  const std::vector<Case> cases = {
      {"/callback?code=abc&state=xyz", "abc", "xyz"},
      {"/callback?code=first&state=s&code=second", "second", "s"},
      {"/callback?code=abc&code&state=s", std::nullopt, "s"},  // "code" without "=" clears it
      {"/callback?state=s", std::nullopt, "s"},
      {"/callback?code=abc", "abc", std::nullopt},
      {"/callback?code=abc&state", "abc", std::nullopt},
      {"/callback?code=a=b&state=s=t", "a", "s"},                      // the value ends at the next "="
      {"/callback?code=a%2Fb+c%2&state=s%5F1", "a/b+c%2", "s_1"},      // percent-decoded; "+" stays in a code
      {"/somewhere/else?code=abc&state=s", "abc", "s"},                // the path is kept apart
      {"/callback?x=1?code=abc&state=s", std::nullopt, std::nullopt},  // the query ends at the second "?"
      {"/callback?code=abc?state=s", "abc", std::nullopt},
      {"/callback", std::nullopt, std::nullopt},
      {"/callback?code=&state=", "", ""},
      {"/callback?Code=abc&codes=x&state=s", std::nullopt, "s"},  // names match exactly
  };
  // Each target is printed with any mismatch, so a failing case can be named.
  for (const auto& c : cases) {
    CallbackQuery q = parse_callback_query(c.target);
    EXPECT_EQ(q.code, c.code) << c.target;
    EXPECT_EQ(q.state, c.state) << c.target;
  }
  // The path field excludes the query and is kept even for paths other than /callback.
  EXPECT_EQ(parse_callback_query("/somewhere/else?code=abc").path, "/somewhere/else");
  EXPECT_EQ(parse_callback_query("/callback").path, "/callback");
  // In error_description, "+" decodes to a space as well as %20, unlike in code.
  CallbackQuery refused =
      parse_callback_query("/callback?error=access_denied&error_description=The+user%20said+no&state=s");
  EXPECT_EQ(refused.error, "access_denied");
  EXPECT_EQ(refused.error_description, "The user said no");
  EXPECT_EQ(refused.code, std::nullopt);
}

// ---- payload and invoice document ------------------------------------------

TEST(XeroPayload, RejectsWithAReasonNamingTheMember) {
  // A valid item. with_item places it first and the altered copy second, so the error paths read
  // items[1].
  const json item = {{"sku", "A"}, {"desc", "Widget"}, {"qty", 1}, {"price", 2.5}};
  auto with_item = [&](const char* key, const json& value) {
    json i = item;
    // A discarded json value marks "remove this member" rather than "set it".
    if (value.is_discarded()) {
      i.erase(key);
    } else {
      i[key] = value;
    }
    // Each payload has two items, the valid one first and the altered one second.
    return json{{"items", json::array({item, i})}};
  };
  struct Case {
    json payload;
    std::string reason;
  };
  // Each reason must be exact and must name the failing member's path in backticks. Numbers given
  // as strings and strings given as numbers are both rejected; nothing is coerced.
  const std::vector<Case> cases = {
      {json::object(), "missing field `items`"},
      {json{{"items", "x"}}, "invalid type: string \"x\", expected a sequence at `items`"},
      {json{{"items", nullptr}}, "invalid type: null, expected a sequence at `items`"},
      {json{{"items", {5}}}, "invalid type: integer `5`, expected struct OcrLineItem at `items[0]`"},
      {with_item("qty", "2"), "invalid type: string \"2\", expected f64 at `items[1].qty`"},
      {with_item("price", true), "invalid type: boolean `true`, expected f64 at `items[1].price`"},
      {with_item("price", json::value_t::discarded), "missing field `price` at `items[1]`"},
      {with_item("sku", json::value_t::discarded), "missing field `sku` at `items[1]`"},
      {with_item("desc", 3), "invalid type: integer `3`, expected a string at `items[1].desc`"},
      {json{{"items", json::array()}, {"supplier_name", 5}},
       "invalid type: integer `5`, expected a string at `supplier_name`"},
      {json{{"items", json::array()}, {"target_company", json::array()}},
       "invalid type: sequence, expected a string at `target_company`"},
  };
  // Every case must fail with its exact reason and with ErrorKind::kInvalidArgument.
  for (const auto& c : cases) {
    auto r = parse_draft_bill_payload(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.reason) << c.payload;
    EXPECT_EQ(r.error_kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(XeroPayload, AcceptsNullsAbsentAndUnknownMembers) {
  // A null optional member counts as absent, an unknown member is ignored, and an empty items
  // array is accepted.
  auto r = parse_draft_bill_payload(
      json{{"items", json::array()}, {"supplier_name", nullptr}, {"surprise", {1, 2}}, {"target_company", "co-1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->supplier_name);
  EXPECT_FALSE(r->image_path);
  EXPECT_EQ(r->target_company, "co-1");
}

// Integer quantities and prices come out as doubles (2 gives 2.0 and 3 gives 3.0), nulls stay
// null, and member order is fixed. The lower-case "exclusive" maps to "Inclusive".
TEST(XeroInvoice, DocumentKeepsOrderNullsAndFractionalNumbers) {
  auto p = parse_draft_bill_payload(json{{"items",
                                          {{{"sku", "S1"}, {"desc", "Bolts"}, {"qty", 2}, {"price", 10.5}},
                                           {{"sku", "S2"}, {"desc", "Nuts"}, {"qty", 0.25}, {"price", 3}}}},
                                         {"supplier_name", nullptr},
                                         {"invoice_number", nullptr},
                                         {"order_details", "PO-17"},
                                         {"date", "2026-12-01"},
                                         {"line_amount_type", "exclusive"}});
  ASSERT_TRUE(p) << p.error();
  // Every line gets AccountCode "400". Type is always ACCPAY and Status is DRAFT.
  EXPECT_EQ(invoice_document(*p).dump(),
            R"({"Invoices":[{"Type":"ACCPAY","Contact":{"Name":null},"InvoiceNumber":null,"Reference":"PO-17",)"
            R"("Date":"2026-12-01","Status":"DRAFT","LineAmountTypes":"Inclusive","LineItems":[)"
            R"({"Description":"Bolts","Quantity":2.0,"UnitAmount":10.5,"AccountCode":"400"},)"
            R"({"Description":"Nuts","Quantity":0.25,"UnitAmount":3.0,"AccountCode":"400"}]}]})");
  // With no items, LineItems is an empty array rather than null or absent.
  p->items.clear();
  EXPECT_EQ(invoice_document(*p)["Invoices"][0]["LineItems"], nlohmann::ordered_json::array());
}

TEST(XeroInvoice, LineAmountTypesMapping) {
  // Only the exact mixed-case names and their all-capitals forms are recognised. Anything else,
  // including lower case, "" and null, gives "Inclusive".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Exclusive", "Exclusive"}, {"EXCLUSIVE", "Exclusive"}, {"exclusive", "Inclusive"},
      {"NoTax", "NoTax"},         {"NOTAX", "NoTax"},         {"notax", "Inclusive"},
      {"Inclusive", "Inclusive"}, {"", "Inclusive"},          {std::nullopt, "Inclusive"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(line_amount_types(in), out) << in.value_or("(null)");
}

// ---- token files -----------------------------------------------------------

TEST_F(XeroTest, TokenFileIsProtectedOnDiskAndRoundTrips) {
  // "SECRET" marks both values, so the on-disk check below can look for them.
  const Tokens t{"access-SECRET-1234567890", "refresh-SECRET-0987654321"};
  ASSERT_TRUE(save_tokens(o_, "co-1", t));
  const fs::path file = token_file("xero_tokens_co-1.json");
  std::string disk = slurp(file);
  // Neither the token values nor the member names appear on disk, so the file is not stored as
  // plain JSON.
  EXPECT_EQ(disk.find("SECRET"), std::string::npos);
  EXPECT_EQ(disk.find("access_token"), std::string::npos);
  // The token file must have mode 0600: owner read and write, nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The key is kept apart from the tokens, under local_data_dir, with the same 0600 mode.
  const fs::path key = o_.local_data_dir / "xero_token_key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(o_.token_dir), fs::directory_iterator()), 1);

  auto back = load_tokens(o_, "co-1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->access_token, t.access_token);
  EXPECT_EQ(back->refresh_token, t.refresh_token);
  // The status check follows whether the file loads.
  EXPECT_TRUE(check_xero_auth_status(o_, "co-1"));

  // Another user's key cannot open it.
  XeroOptions other = o_;
  // A different local_data_dir means a different key file, which plays a second user on the same
  // machine.
  other.local_data_dir = tmp_.path() / "other-user";
  auto foreign = load_tokens(other, "co-1");
  ASSERT_FALSE(foreign);
  // The exact text a person sees when the file was sealed with another key.
  EXPECT_EQ(foreign.error(), "The Xero token file cannot be read with this user's key; please connect Xero again.");
  EXPECT_FALSE(check_xero_auth_status(other, "co-1"));
}

// A damaged file (a torn copy, a disk fault, an edit by hand) is an error
// text for the person, never a crash or a half-read token.
TEST_F(XeroTest, DamagedTokenFilesGiveAClearErrorAndNoCrash) {
  ASSERT_TRUE(save_tokens(o_, "co-1", {"access-SECRET", "refresh-SECRET"}));
  const fs::path file = token_file("xero_tokens_co-1.json");
  // The file as save_tokens sealed it. The cases below are all built from this text.
  const std::string sealed = slurp(file);
  const std::string unreadable = "The Xero token file cannot be read with this user's key; please connect Xero again.";
  std::string flipped = sealed;
  // Changes one character well inside the sealed text, so the file keeps its form but its content
  // no longer matches.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string content;
    std::string error;  // "" = the JSON reader's own text
  };
  // Truncated, altered or prefix-only sealed text gives the fixed unreadable message. Bytes that
  // are neither sealed nor JSON give the JSON reader's error. JSON without a string access_token
  // gives "No access token".
  for (const Case& c : std::vector<Case>{{sealed.substr(0, sealed.size() / 2), unreadable},
                                         {flipped, unreadable},
                                         {"CVXT1:", unreadable},
                                         {"CVXT1:%%% not base64 %%%", unreadable},
                                         {std::string("\x00\xff\x10garbage", 10), ""},
                                         {"", ""},
                                         {R"({"access_token":"abc)", ""},
                                         {"[1,2,3]", "No access token"},
                                         {R"({"access_token":42})", "No access token"}}) {
    spit(file, c.content);
    auto r = load_tokens(o_, "co-1");
    ASSERT_FALSE(r) << c.content;
    // The JSON reader's text is not compared word for word. It only has to exist and must not echo
    // any token content.
    if (c.error.empty()) {
      EXPECT_FALSE(r.error().empty());
      EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.content;
    }
    // The status check must be false for every damaged file.
    EXPECT_FALSE(check_xero_auth_status(o_, "co-1"));
  }
  // A damaged key: the same clear refusal, and the key is not silently replaced.
  spit(file, sealed);
  // Overwrites the key file with text that is not a key.
  spit(o_.local_data_dir / "xero_token_key", "not a key\n");
  XeroOptions fresh = o_;
  fresh.app_identifier += ".damaged-key";  // a separate entry in the key cache
  auto r = load_tokens(fresh, "co-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The key that protects the Xero token files is damaged (" +
                           (o_.local_data_dir / "xero_token_key").string() + ")");
  // The damaged key is left on disk exactly as written.
  EXPECT_EQ(slurp(o_.local_data_dir / "xero_token_key"), "not a key\n");
}

TEST_F(XeroTest, LegacyPlainFileIsReadThenReplacedAtTheNextSave) {
  fs::create_directories(o_.token_dir);
  const fs::path file = token_file("xero_tokens_co-9.json");
  // A token file in the plain JSON form, written directly without sealing.
  spit(file, R"({"access_token":"old-access","refresh_token":"old-refresh"})");
  auto loaded = load_tokens(o_, "co-9");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->access_token, "old-access");
  EXPECT_EQ(loaded->refresh_token, "old-refresh");
  EXPECT_EQ(slurp(file), R"({"access_token":"old-access","refresh_token":"old-refresh"})");  // reading changes nothing

  // This save writes the sealed form in place of the plain file, and an empty refresh token is
  // stored as is.
  ASSERT_TRUE(save_tokens(o_, "co-9", {"new-access", ""}));
  std::string disk = slurp(file);
  EXPECT_EQ(disk.find("access"), std::string::npos);
  // The new content is no longer JSON at all.
  EXPECT_TRUE(json::parse(disk, nullptr, false).is_discarded());
  auto again = load_tokens(o_, "co-9");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token, "new-access");
  // An empty refresh token comes back as "".
  EXPECT_EQ(again->refresh_token, "");
}

TEST_F(XeroTest, TokenFileNamesAndLoadFailures) {
  EXPECT_EQ(*get_tokens_path(o_, "co-1"), token_file("xero_tokens_co-1.json"));
  // An empty company id still names a file. nullopt maps to "default".
  EXPECT_EQ(*get_tokens_path(o_, ""), token_file("xero_tokens_.json"));
  EXPECT_EQ(*get_tokens_path(o_, std::nullopt), token_file("xero_tokens_default.json"));
  // A company id never reaches outside the folder.
  auto escape = get_tokens_path(o_, "../../etc/x");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "The company id cannot name a Xero token file: ../../etc/x");

  // A company with no token file answers kNotConnected.
  auto missing = load_tokens(o_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNotConnected);
  EXPECT_FALSE(check_xero_auth_status(o_, "nobody"));

  struct Case {
    const char* content;
    std::string error;  // empty: loads
  };
  // access_token must be a non-empty string. refresh_token that is missing or not a string loads
  // as "".
  const std::vector<Case> cases = {
      {R"({"access_token":"","refresh_token":"r"})", "No access token"},
      {R"({"access_token":5})", "No access token"},
      {R"([1,2])", "No access token"},
      {R"({"access_token":"a"})", ""},
      {R"({"access_token":"a","refresh_token":7})", ""},
  };
  for (const auto& c : cases) {
    spit(token_file("xero_tokens_case.json"), c.content);
    auto r = load_tokens(o_, "case");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.content;
      EXPECT_EQ(r->refresh_token, "") << c.content;
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error(), c.error);
    }
    // The status check matches whether the file loaded.
    EXPECT_EQ(check_xero_auth_status(o_, "case"), c.error.empty()) << c.content;
  }
  // Unfinished JSON gives the reader's "parse error" text, which must not include any of the
  // file's content.
  spit(token_file("xero_tokens_case.json"), R"({"access_token":"a-secret-looking-thing)");
  auto broken = load_tokens(o_, "case");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  EXPECT_EQ(broken.error().find("secret"), std::string::npos) << broken.error();
}

// ---- the flow against the fake Xero -------------------------------------------

TEST_F(XeroFlowTest, WholeFlowEndsInSuccessAndAProtectedTokenFile) {
  // Captures stdout, so the check below can show the access token was never printed.
  testing::internal::CaptureStdout();
  // start_xero_auth returns once the flow has begun. The outcome arrives later as an event,
  // possibly from another thread.
  ASSERT_TRUE(start_xero_auth(o_, state_, "co-1"));
  auto events = events_.wait_for(1);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(events.size(), 1u) << slurp(browser_log_);
  EXPECT_EQ(events[0].first, "xero-auth-success");
  EXPECT_TRUE(events[0].second.is_null());

  auto tokens = load_tokens(o_, "co-1");
  ASSERT_TRUE(tokens) << tokens.error();
  // The test expects the fake's tokens to start with these prefixes, which proves the stored pair
  // came from the exchange.
  EXPECT_EQ(tokens->access_token.rfind("xat.", 0), 0u);
  EXPECT_EQ(tokens->refresh_token.rfind("xrt.", 0), 0u);
  EXPECT_EQ(slurp(token_file("xero_tokens_co-1.json")).find(tokens->access_token), std::string::npos);
  // Only the named company's file is written, not the default one.
  EXPECT_FALSE(fs::exists(token_file("xero_tokens_default.json")));
  EXPECT_EQ(out.find(tokens->access_token), std::string::npos);
  // The listener takes the verifier out of the shared state when it handles the callback.
  EXPECT_FALSE(state_->verifier.has_value());  // taken by the listener

  // The browser saw the page; the requests carried their parameters in order.
  json seen = browser_saw();
  EXPECT_EQ(seen["page"], kCallbackPage);
  EXPECT_EQ(seen["status"], 200);
  json authorize = requests_to("/identity/connect/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  std::string port = std::to_string(o_.callback_port);
  // The redirect_uri carries the port from o_.callback_port. State and challenge are the
  // 43-character forms checked above.
  std::regex url("/identity/connect/authorize\\?response_type=code&client_id=" + kClientId +
                 "&redirect_uri=http%3A%2F%2Flocalhost%3A" + port +
                 "%2Fcallback&scope=offline_access%20accounting.invoices%20accounting.attachments"
                 "&state=[A-Za-z0-9_-]{43}&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256");
  EXPECT_TRUE(std::regex_match(authorize[0]["url"].get<std::string>(), url)) << authorize[0]["url"];
  json token = requests_to("/connect/token");
  ASSERT_EQ(token.size(), 1u);
  // The exchange form must list its fields in this order. The code_verifier is again 43 URL-safe
  // characters.
  std::regex form("grant_type=authorization_code&client_id=" + kClientId +
                  "&code=[A-Za-z0-9_-]+&redirect_uri=http%3A%2F%2Flocalhost%3A" + port +
                  "%2Fcallback&code_verifier=[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(token[0]["body"].get<std::string>(), form)) << token[0]["body"];
  // After a successful callback, the listener has released the port.
  EXPECT_TRUE(port_is_free(o_.callback_port));
}

TEST_F(XeroFlowTest, RejectedCodeSendsTheErrorEventAndWritesXeroErrorTxt) {
  // The fake refuses every authorisation code.
  fake_->configure({{"rejectCodes", true}});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(start_xero_auth(o_, state_, "co-1"));
  auto events = events_.wait_for(1);
  std::string out = testing::internal::GetCapturedStdout();
  // The event payload, the error file and the stdout line all carry this same text, built from the
  // token reply's body.
  const std::string expected = R"(Token exchange failed: {"error":"invalid_grant"})";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "xero-auth-error");
  EXPECT_EQ(events[0].second, expected);
  EXPECT_EQ(slurp(tmp_.path() / "xero_error.txt"), expected);
  // The stdout line adds the prefix "Failed to exchange token: " and ends with a newline.
  EXPECT_NE(out.find("Failed to exchange token: " + expected + "\n"), std::string::npos) << out;
  EXPECT_FALSE(check_xero_auth_status(o_, "co-1"));
  EXPECT_EQ(browser_saw()["page"], kCallbackPage);  // shown even though the exchange failed
}

// An opener that only notes the URL, so the test plays the browser; answers
// the flow's state.
std::string start_and_read_state(XeroOptions& o, const std::shared_ptr<AuthState>& state, const fs::path& seen,
                                 const std::string& company) {
  // The opener is a shell command whose first argument, "$0" under sh -c, is the URL. printf %s
  // writes it unaltered to `seen`.
  o.open_browser = host::url_opener("sh -c 'printf %s \"$0\" > " + seen.string() + "'");
  // An empty result means either the flow did not start or no state was found.
  if (!start_xero_auth(o, state, company)) return "";
  std::string url;
  // Polls up to 100 times, 50 ms apart (about 5 s), for the opener to write the URL.
  for (int i = 0; i < 100 && url.empty(); ++i, std::this_thread::sleep_for(50ms)) url = slurp(seen);
  std::smatch m;
  // Pulls out the state parameter's value from the authorize URL.
  if (!std::regex_search(url, m, std::regex("state=([A-Za-z0-9_-]+)"))) return "";
  return m[1];
}

// Any local program or web page can reach the port: only a request to
// /callback with the flow's state may end the wait. Others are answered and
// the listener keeps waiting, with no exchange and no event.
TEST_F(XeroFlowTest, OnlyTheCallbackWithItsStateEndsTheWait) {
  const std::string flow_state = start_and_read_state(o_, state_, tmp_.path() / "url.txt", "co-2");
  ASSERT_FALSE(flow_state.empty());
  struct Case {
    std::string target;
    std::string status;
  };
  // A wrong path answers 404 even when it carries the right state. /callback without the flow's
  // state, or with neither a code nor an error, answers 400.
  const Case cases[] = {
      {"/favicon.ico", "404"},
      {"/not-the-callback?code=x&state=" + flow_state, "404"},
      {"/callback?code=x&state=not-" + flow_state, "400"},
      {"/callback?code=x", "400"},
      {"/callback?error=access_denied&state=wrong", "400"},
      {"/callback?state=" + flow_state, "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer = raw_get(o_.callback_port, c.target);
    // The first 12 characters are "HTTP/1.1 " followed by the three-digit status.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer;
    EXPECT_EQ(answer.find(kCallbackPage), std::string::npos) << answer;
  }
  // Gives any exchange or event the bad requests might have set off time to show up before the
  // checks below.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events_.now().empty());
  EXPECT_TRUE(requests_to("/connect/token").empty());
  // The verifier is still present, so none of those requests consumed it.
  EXPECT_TRUE(state_->verifier.has_value());
  EXPECT_FALSE(port_is_free(o_.callback_port)) << "the listener stopped waiting";
}

// The person refuses on Xero's page: the redirect carries an error and the
// flow's state, which ends the wait with the error event and its text.
TEST_F(XeroFlowTest, ARefusedLoginEndsWithTheErrorEvent) {
  const std::string flow_state = start_and_read_state(o_, state_, tmp_.path() / "url.txt", "co-6");
  ASSERT_FALSE(flow_state.empty());
  // The "+" signs in error_description decode to spaces in the event text below.
  const std::string page = raw_get(
      o_.callback_port, "/callback?error=access_denied&error_description=The+user+declined&state=" + flow_state);
  EXPECT_NE(page.find(kCallbackRefusedPage), std::string::npos) << page;
  auto events = events_.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "xero-auth-error");
  // The text joins the error code and, in brackets, its description.
  EXPECT_EQ(events[0].second, "Xero refused the login: access_denied (The user declined)");
  EXPECT_TRUE(requests_to("/connect/token").empty());
  EXPECT_TRUE(port_is_free(o_.callback_port));
}

// A login left unfinished does not hold the port for ever: past its wait
// the flow ends with the error event.
TEST_F(XeroFlowTest, AWaitPastItsLimitEndsWithTheErrorEvent) {
  // A short wait, so the timeout path is reached within the test.
  o_.callback_timeout = 400ms;
  // The opener runs "true", so no browser ever reaches the callback.
  o_.open_browser = host::url_opener("true");
  ASSERT_TRUE(start_xero_auth(o_, state_, "co-7"));
  auto events = events_.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "xero-auth-error");
  EXPECT_EQ(events[0].second, kCallbackTimedOut);
  EXPECT_TRUE(port_is_free(o_.callback_port));
}

// The listener holds the port on [::1] too, so no other program can take
// it there and receive a code from a browser that resolves localhost so.
TEST_F(XeroFlowTest, TheListenerHoldsThePortOnBothLoopbacks) {
  // Creating an IPv6 socket at all is tried first, to skip on machines without IPv6.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 here";
  ::close(probe);
  o_.open_browser = host::url_opener("true");
  ASSERT_TRUE(start_xero_auth(o_, state_, "co-8"));
  const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(o_.callback_port);
  a.sin6_addr = in6addr_loopback;
  const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // errno is read straight after bind, before close() can change it.
  const int e = errno;
  ::close(s);
  // EADDRNOTAVAIL means this machine has no ::1 address, so there is nothing to check.
  if (rc != 0 && e == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_NE(rc, 0) << "another program could bind [::1]:" << o_.callback_port;
  // The bind must fail because the port is in use, not for any other reason.
  EXPECT_EQ(e, EADDRINUSE);
}

TEST_F(XeroFlowTest, ExchangeUsesTheSecondOfTwoCodesDecoded) {
  fs::path seen = tmp_.path() / "url.txt";
  const std::string flow_state = start_and_read_state(o_, state_, seen, "co-3");
  ASSERT_FALSE(flow_state.empty());
  // The authorize URL that the opener wrote.
  const std::string url = slurp(seen);
  std::smatch m;
  // The browser's step at the login: a real code from the fake's redirect.
  std::string location;
  std::string code;
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // With redirect:'manual', fetch does not follow the fake login's redirect. The script prints
    // the Location header, which holds the code.
    std::string script = "fetch(process.argv[1],{redirect:'manual'}).then(r=>console.log(r.headers.get('location')))";
    // With node -e, the first extra argument is process.argv[1]; here that is the URL.
    const char* argv[] = {"node", "-e", script.c_str(), url.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid;
    // const_cast is needed only because posix_spawnp takes non-const pointers.
    posix_spawnp(&pid, "node", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    char buf[1024];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) location.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(std::regex_search(location, m, std::regex("code=([A-Za-z0-9_-]+)"))) << location;
    code = m[1];
  }
  // The code as a browser might send it, every character percent-encoded.
  std::string encoded;
  // Encodes every byte as %XX. For example, 'a' becomes "%61"; the 4-byte buffer holds three
  // characters and the NUL.
  for (unsigned char ch : code) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    encoded += hex;
  }
  // The bogus code comes first and the real one second. Since the last value wins, the exchange
  // can succeed only if the second code is decoded.
  std::string page = raw_get(o_.callback_port, "/callback?code=bogus&state=" + flow_state + "&code=" + encoded);
  EXPECT_NE(page.find(kCallbackPage), std::string::npos);
  auto events = events_.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "xero-auth-success") << events[0].second;
  json token = requests_to("/connect/token");
  ASSERT_EQ(token.size(), 1u);
  // The form carries the decoded code, bounded by "&" on both sides.
  EXPECT_NE(token[0]["body"].get<std::string>().find("&code=" + code + "&"), std::string::npos);
  EXPECT_TRUE(check_xero_auth_status(o_, "co-3"));
}

TEST_F(XeroFlowTest, ANewFlowTakesOverAListenerThatStillWaits) {
  // A copy of the options with an opener that does nothing, so this first flow waits on the port
  // forever.
  XeroOptions idle = o_;
  idle.open_browser = host::url_opener("true");  // the person closes the login tab
  ASSERT_TRUE(start_xero_auth(idle, state_, "co-4"));
  // The first flow's listener holds the port before the second start.
  EXPECT_FALSE(port_is_free(o_.callback_port));
  // The same shared state is reused. The second start must succeed even though the port is taken.
  ASSERT_TRUE(start_xero_auth(o_, state_, "co-4"));  // and presses "Connect Xero" again
  auto events = events_.wait_for(1);
  ASSERT_EQ(events.size(), 1u) << slurp(browser_log_);
  EXPECT_EQ(events[0].first, "xero-auth-success") << events[0].second;
  EXPECT_TRUE(check_xero_auth_status(o_, "co-4"));
  EXPECT_EQ(browser_saw()["page"], kCallbackPage);
}

TEST_F(XeroFlowTest, BrowserThatCannotOpenAnswersTheOpenerError) {
  // A command that cannot run makes start_xero_auth answer an error instead of a flow.
  o_.open_browser = host::url_opener("/nonexistent/opener");
  auto r = start_xero_auth(o_, state_, "co-5");
  ASSERT_FALSE(r);
  // The error starts with "Failed to open browser: " and names the command.
  EXPECT_EQ(r.error().rfind("Failed to open browser: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("/nonexistent/opener"), std::string::npos) << r.error();
  // The verifier was generated before the opener ran, and it stays in the state.
  EXPECT_TRUE(state_->verifier.has_value());
  EXPECT_TRUE(port_is_free(o_.callback_port));  // no listener was left behind
}

TEST_F(XeroFlowTest, RefusedProbeRefreshesAndRewritesTheFile) {
  ASSERT_TRUE(save_tokens(o_, "co-1", {"expired-access", "rt-live"}));
  fake_->accept("", "rt-live");  // the refresh token is good, the access token is not
  testing::internal::CaptureStdout();
  // The stored access token fails the probe, so this call refreshes and saves the new pair.
  auto token = get_valid_access_token(o_, "co-1");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->rfind("xat.", 0), 0u);
  auto file = load_tokens(o_, "co-1");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->access_token, *token);
  // The saved refresh token is the new one from the reply, not the one just spent.
  EXPECT_NE(file->refresh_token, "rt-live");
  EXPECT_EQ(out.find(*token), std::string::npos);

  json probe = requests_to("/api.xro/2.0/Organisation");
  ASSERT_EQ(probe.size(), 1u);
  // The probe is made with the stored access token and without a tenant header.
  EXPECT_EQ(probe[0]["headers"]["authorization"], "Bearer expired-access");
  EXPECT_FALSE(probe[0]["headers"].contains("xero-tenant-id"));
  json refresh = requests_to("/connect/token");
  ASSERT_EQ(refresh.size(), 1u);
  // The refresh form lists grant_type, client_id and refresh_token in this order.
  EXPECT_EQ(refresh[0]["body"], "grant_type=refresh_token&client_id=" + kClientId + "&refresh_token=rt-live");

  // Now the stored pair passes the probe: no second refresh.
  auto again = get_valid_access_token(o_, "co-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(requests_to("/connect/token").size(), 1u);
}

TEST_F(XeroFlowTest, RefreshWithoutNewRefreshTokenAndRefusedRefresh) {
  // The fake's refresh reply leaves out refresh_token.
  fake_->configure({{"omitRefreshToken", true}});
  ASSERT_TRUE(save_tokens(o_, "co-1", {"expired", "rt-ok"}));
  fake_->accept("", "rt-ok");
  ASSERT_TRUE(get_valid_access_token(o_, "co-1"));
  // A reply with no refresh token is saved as an empty refresh token, not as the old one.
  EXPECT_EQ(load_tokens(o_, "co-1")->refresh_token, "");

  // An empty (or spent) refresh token is refused; the file stays as it was.
  fake_->control("revoke");
  // The sealed bytes before the refused refresh, compared afterwards.
  std::string before = slurp(token_file("xero_tokens_co-1.json"));
  auto refused = get_valid_access_token(o_, "co-1");
  ASSERT_FALSE(refused);
  // The error text carries the token endpoint's reply body.
  EXPECT_EQ(refused.error(), R"(Failed to refresh token: {"error":"invalid_grant"})");
  EXPECT_EQ(slurp(token_file("xero_tokens_co-1.json")), before);
}

TEST_F(XeroFlowTest, PushCreatesTheDraftBillAndAttachesTheImage) {
  connect("co-1");
  const fs::path image = tmp_.path() / "scan page 1.jpg";
  // A short binary image with embedded NUL bytes, so the length is given explicitly.
  const std::string bytes("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x02\xff\xd9", 15);
  spit(image, bytes);
  auto p = parse_draft_bill_payload(json{{"items", {{{"sku", "S"}, {"desc", "Bolts"}, {"qty", 2}, {"price", 4}}}},
                                         {"image_path", image.string()},
                                         {"supplier_name", "Acme Supplies"},
                                         {"invoice_number", "INV-9"},
                                         {"order_details", "PO-1"},
                                         {"date", "2026-12-14"},
                                         {"target_company", "co-1"},
                                         {"line_amount_type", "NOTAX"}});
  ASSERT_TRUE(p);
  auto r = push_to_xero_draft_bill(o_, *p);
  ASSERT_TRUE(r) << r.error();
  std::smatch m;
  // The success text ends with the 36-character id, which is used to find the attachment request.
  ASSERT_TRUE(std::regex_match(*r, m, std::regex("Successfully created Draft Bill with ID: ([0-9a-f-]{36})"))) << *r;
  const std::string id = m[1];

  json connections = requests_to("/connections");
  ASSERT_EQ(connections.size(), 1u);
  // The tenant lookup uses the saved access token as a bearer token.
  EXPECT_EQ(connections[0]["headers"]["authorization"], "Bearer at-1");
  json create = requests_to("/api.xro/2.0/Invoices");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["headers"]["xero-tenant-id"], kTenant);
  EXPECT_EQ(create[0]["headers"]["accept"], "application/json");
  // The bill body is exactly invoice_document's dump for the same payload.
  EXPECT_EQ(create[0]["body"], invoice_document(*p).dump());
  // The file name is percent-encoded in the attachment path, so spaces become %20.
  json attach = requests_to("/api.xro/2.0/Invoices/" + id + "/Attachments/scan%20page%201.jpg");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(attach[0]["headers"]["xero-tenant-id"], kTenant);
  // The attachment body is the file's raw bytes, recorded by the fake as base64.
  EXPECT_EQ(attach[0]["bodyBase64"], base64_encode(bytes));
}

TEST_F(XeroFlowTest, EmptyConnectionsAndTenantList) {
  connect("co-1");
  fake_->configure({{"connections", json::array()}});
  auto p = parse_draft_bill_payload(json{{"items", json::array()}, {"target_company", "co-1"}});
  auto r = push_to_xero_draft_bill(o_, *p);
  ASSERT_FALSE(r);
  // With no tenants, push fails with this text, while get_xero_tenants answers an empty list.
  EXPECT_EQ(r.error(), "No connected Xero tenants found");
  auto tenants = get_xero_tenants(o_, "co-1");
  ASSERT_TRUE(tenants) << tenants.error();
  EXPECT_TRUE(tenants->empty());

  // An entry without tenantName is skipped. A non-string tenantId is kept with an empty id.
  fake_->configure({{"connections",
                     {{{"tenantId", "t-1"}, {"tenantName", "First"}},
                      {{"tenantId", "t-2"}},  // no name: skipped
                      {{"tenantId", 7}, {"tenantName", "Odd"}}}}});
  tenants = get_xero_tenants(o_, "co-1");
  ASSERT_TRUE(tenants);
  ASSERT_EQ(tenants->size(), 2u);
  EXPECT_EQ((*tenants)[0].id, "t-1");
  EXPECT_EQ((*tenants)[0].name, "First");
  EXPECT_EQ((*tenants)[1].id, "");
  EXPECT_EQ((*tenants)[1].name, "Odd");
}

TEST_F(XeroFlowTest, FailingOrMissingAttachmentStillAnswersSuccess) {
  connect("co-1");
  // The fake answers the attachment upload with status 500.
  fake_->configure({{"attachmentStatus", 500}});
  const fs::path image = tmp_.path() / "page.png";
  spit(image, "png-bytes");
  auto p = parse_draft_bill_payload(
      json{{"items", json::array()}, {"image_path", image.string()}, {"target_company", "co-1"}});
  auto r = push_to_xero_draft_bill(o_, *p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rfind("Successfully created Draft Bill with ID: ", 0), 0u);
  // The last recorded request is the attachment POST, and the push still reports success.
  EXPECT_EQ(fake_->requests().back()["method"], "POST");
  EXPECT_NE(fake_->requests().back()["path"].get<std::string>().find("/Attachments/page.png"), std::string::npos);

  // An image path that does not exist: the bill is still created and no attachment is sent.
  p->image_path = (tmp_.path() / "gone.png").string();
  size_t before = fake_->requests().size();
  r = push_to_xero_draft_bill(o_, *p);
  ASSERT_TRUE(r) << r.error();
  json after = fake_->requests();
  EXPECT_EQ(after.back()["path"], "/api.xro/2.0/Invoices");  // no attachment request followed
  EXPECT_EQ(after.size(), before + 3);                       // probe, connections, bill
}

TEST_F(XeroFlowTest, PushFailureTexts) {
  auto p = parse_draft_bill_payload(json{{"items", json::array()}});
  ASSERT_TRUE(p);
  // With no target_company, the push uses the default token file, which does not exist yet.
  auto none = push_to_xero_draft_bill(o_, *p);  // no target company: the default file, absent
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNotConnected);

  // With nullopt as the company, the pair is saved to the default file.
  connect(std::nullopt, "at-default", "rt-default");
  ASSERT_TRUE(push_to_xero_draft_bill(o_, *p));  // the default file once it exists

  // A bill reply with status 400 fails with its body appended to the text.
  fake_->configure({{"invoiceStatus", 400}, {"invoiceBody", "{\"Message\":\"A validation exception occurred\"}"}});
  auto rejected = push_to_xero_draft_bill(o_, *p);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "Failed to create draft bill: {\"Message\":\"A validation exception occurred\"}");

  // A reply whose Invoices array is empty has no InvoiceID to read.
  fake_->configure({{"invoiceStatus", 0}, {"invoiceBody", {{"Invoices", json::array()}}}});
  auto no_id = push_to_xero_draft_bill(o_, *p);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "Draft bill created, but failed to parse InvoiceID from response");

  // A bill reply body that is not JSON fails with the decoder's error text.
  fake_->configure({{"invoiceBody", "not json"}});
  auto garbled = push_to_xero_draft_bill(o_, *p);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().rfind("error decoding response body: ", 0), 0u) << garbled.error();
}

TEST_F(XeroFlowTest, UnreachableServiceAnswersTheClientError) {
  connect("co-1");
  // A port that nothing listens on, so the request fails to connect.
  o_.api_url = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  auto r = get_xero_tenants(o_, "co-1");
  ASSERT_FALSE(r);
  // "onnect" matches both "connect" and "Connect" in the client's error text.
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
  // A transport failure is classed as ErrorKind::kExternal.
  EXPECT_EQ(r.error_kind(), ErrorKind::kExternal);
}

TEST_F(XeroTest, HttpsTrustsTheExtraCaFileBesideTheSystemRoots) {
  const fs::path certs = tmp_.path() / "certs";
  // A helper script writes ca.pem, server.pem and server.key into `certs`. A non-zero exit stops
  // the test.
  std::string make = std::string("/usr/bin/python3 '") + CORVANE_SOURCE_DIR +
                     "/tests/fixtures/mail/smtp_server.py' --make-certs '" + certs.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // This test starts its own HTTPS fake instead of the suite's shared one.
  FakeXero tls(certs);
  ASSERT_GT(tls.port(), 0);
  o_.login_url = o_.identity_url = o_.api_url = tls.url();
  ASSERT_TRUE(save_tokens(o_, "co-1", {"at-tls", "rt-tls"}));
  tls.accept("at-tls", "rt-tls");

  // Without ca_file, the fake's certificate fails verification and the error mentions
  // "certificate".
  auto untrusted = get_valid_access_token(o_, "co-1");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  o_.ca_file = (certs / "ca.pem").string();
  auto trusted = get_valid_access_token(o_, "co-1");
  ASSERT_TRUE(trusted) << trusted.error();
  // The probe accepts the stored pair, so no refresh happens and the saved access token comes
  // back.
  EXPECT_EQ(*trusted, "at-tls");

  o_.ca_file = (certs / "missing.pem").string();
  auto missing = get_valid_access_token(o_, "co-1");
  ASSERT_FALSE(missing);
  // A CA file that cannot be opened fails with its path and the system's text for ENOENT.
  EXPECT_EQ(missing.error(), "Could not load the trusted CA file " + o_.ca_file + ": " + os_error_text(ENOENT));
}
