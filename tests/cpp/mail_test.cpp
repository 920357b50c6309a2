// E-mail delivery against a real SMTP server (aiosmtpd on loopback), in
// plain, STARTTLS and implicit-TLS set-ups. The server writes every message
// it accepts to a folder, with a summary parsed by Python's email package, so
// the checks below read what actually arrived.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cctype>

#include "test_ports.h"

#include "common/base64.h"
#include "mail/mail.h"
#include "mail/message.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace corvane::mail;

namespace {

const char* kPython = "/usr/bin/python3";  // Debian's interpreter has aiosmtpd
const std::string kServerScript = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mail/smtp_server.py";
const std::string kUser = "scanner@corvane.test";
const std::string kPass = "correct horse";
const std::string kSentence = "Please see the attached scanned document.";

// One temporary folder per test binary: the test CA and server certificate
// are made once, the per-test files live below it.
fs::path& root_dir() {
  static fs::path root;
  return root;
}
fs::path certs_dir() { return root_dir() / "certs"; }
fs::path ca_file() { return certs_dir() / "ca.pem"; }

class MailEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable
    // buffer; std::string::data() is non-const since C++17, and on success tmpl holds the created
    // folder's name.
    std::string tmpl = (fs::temp_directory_path() / "corvane-mail-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_dir() = tmpl;
    // Both paths are wrapped in single quotes because std::system hands the line to the shell, so
    // a temporary folder path with spaces stays one argument.
    std::string cmd = std::string(kPython) + " '" + kServerScript + "' --make-certs '" + certs_dir().string() + "'";
    // A failed ASSERT here only leaves SetUp early; gtest still records the failure for the whole
    // run, and every TLS test depends on these certificates.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "could not make the test certificates";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_dir(), ec);
  }
};
// Registration runs during static initialisation, before main starts the tests; gtest takes
// ownership of the environment, and the pointer is kept only so the call has somewhere to go.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MailEnvironment);

// Tests fill this by aggregate initialisation in field order, as in {"starttls", true, "LOGIN"} or
// {"starttls", true, "PLAIN,LOGIN", true}, so reordering the fields changes what those tests ask
// for.
struct ServerSetup {
  std::string mode = "plain";  // plain | starttls | tls
  bool auth = true;
  std::string mechanisms = "PLAIN,LOGIN";
  // Makes the server refuse NOOP, which the connection test uses as its final probe.
  bool reject_noop = false;
};

// The aiosmtpd fixture as a child process; always terminated and reaped.
class SmtpServer {
 public:
  // Builds the script's command line, forks, execs the interpreter with stdout on a pipe, then
  // waits for a "PORT n" line; if any step fails, failure_ is set and port_ stays 0, so started()
  // is false.
  SmtpServer(const ServerSetup& setup, const fs::path& outdir) : outdir_(outdir) {
    fs::create_directories(outdir_);
    std::vector<std::string> args = {kPython,        kServerScript,    "--mode",    setup.mode,
                                     "--outdir",     outdir_.string(), "--certdir", certs_dir().string(),
                                     "--mechanisms", setup.mechanisms};
    // Without --user and --password the server offers no AUTH, which the test for servers without
    // authentication relies on.
    if (setup.auth) args.insert(args.end(), {"--user", kUser, "--password", kPass});
    if (setup.reject_noop) args.push_back("--reject-noop");

    int fds[2];
    // O_CLOEXEC keeps both pipe ends from surviving execv; dup2 leaves close-on-exec clear on the
    // new STDOUT_FILENO, so only the child's stdout stays connected to the write end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      failure_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The kernel sends SIGKILL to the child when the parent dies.
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a crashed test
      dup2(fds[1], STDOUT_FILENO);
      std::vector<char*> argv;
      // execv takes a nullptr-terminated array of char*; the pointers refer into args, which lives
      // until execv replaces the process.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kPython, argv.data());
      // _exit instead of exit, so a child whose execv failed runs none of the parent's atexit
      // handlers and flushes none of its copied stdio buffers; 127 is the usual command-not-found
      // status.
      _exit(127);
    }
    // Once the parent closes its write end, read returns 0 as soon as the child exits without
    // printing, instead of waiting out the poll timeout. The same holds when fork failed and no
    // child exists.
    close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    // Reads until a newline has arrived, until EOF or a read error, or until poll sees no data for
    // 15 seconds; the timeout restarts on each loop.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
      char buf[128];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // rfind with position 0 is a prefix test. For "PORT 40213\n", substr(5) is "40213\n" and stoi
    // stops at the newline, giving 40213.
    if (line.rfind("PORT ", 0) == 0) {
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    } else {
      // The raw output is quoted so an empty or partial line is visible in the test failure.
      failure_ = "the SMTP test server did not start: '" + line + "'";
    }
  }
  ~SmtpServer() {
    if (pid_ > 0) {
      // SIGTERM, then a blocking waitpid that reaps the child so no zombie is left between tests.
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  // Not copyable: two copies would signal and reap the same pid twice.
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Relies on the server never reporting port 0.
  bool started() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }

  // Summaries of the accepted messages, in arrival order.
  std::vector<json> messages() const {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(outdir_)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<json> out;
    // json::parse throws on a malformed summary, which fails the calling test with an exception.
    for (auto& f : files) out.push_back(json::parse(std::ifstream(f)));
    return out;
  }

 private:
  fs::path outdir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string failure_;
};

// Decodes the part's data_b64 field back to raw bytes, so attachments can be compared byte for
// byte with what was sent.
std::string part_bytes(const json& part) { return *corvane::base64_decode(part["data_b64"].get<std::string>()); }

// Keeps only parts whose disposition is "attachment", so the text part is left out.
std::vector<std::string> attachment_names(const json& message) {
  std::vector<std::string> names;
  for (auto& p : message["parts"]) {
    if (p["disposition"] == "attachment") names.push_back(p["filename"]);
  }
  return names;
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Each test gets its own Suite.Name folder under the shared root, so scans, page files and
    // inboxes of different tests never collide.
    dir_ = root_dir() / (std::string(info->test_suite_name()) + "." + info->name());
    fs::create_directories(dir_);
    // The callback takes log_mutex_, the same lock log() holds while copying, so an append and a
    // read never overlap.
    transport_.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(log_mutex_);
      log_.push_back(line);
    };
    // Without the environment's CA the transport could not verify the test server's certificate,
    // as the untrusted-certificate cases below show.
    transport_.extra_ca_file = ca_file().string();
  }

  // Each server gets a fresh inbox, numbered from 1 by ++servers_, so the first server of a test
  // writes to inbox1. EXPECT rather than ASSERT, because ASSERT cannot return a value; a server
  // that did not start leaves port 0 and the test fails later.
  std::unique_ptr<SmtpServer> start(ServerSetup setup = {}) {
    auto s = std::make_unique<SmtpServer>(setup, dir_ / ("inbox" + std::to_string(++servers_)));
    EXPECT_TRUE(s->started()) << s->failure();
    return s;
  }

  // Binary mode writes NULs and CR/LF unchanged; a second call with the same name overwrites the
  // file, as each request() call does.
  fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  SmtpSettings settings(const SmtpServer& s, const std::string& encryption) const {
    // The field order is server, port, user, pass, encryption; the SMTP user is also the sender
    // address.
    return SmtpSettings{"localhost", s.port(), kUser, kPass, encryption};
  }

  // A baseline request with the binary PDF and subject "Scan 1042" but no recipients; each test
  // adds its own recipient lists.
  ScannedEmail request(const SmtpServer& s, const std::string& encryption = "none") {
    ScannedEmail r;
    r.file_path = write_file("document.pdf", pdf_bytes_).string();
    r.smtp = settings(s, encryption);
    r.subject = "Scan 1042";
    return r;
  }

  std::vector<std::string> log() {
    // Returns a copy taken under the lock, so callers can inspect it while the transport keeps
    // logging.
    std::lock_guard<std::mutex> l(log_mutex_);
    return log_;
  }

  fs::path dir_;
  TransportOptions transport_;
  int servers_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  // Binary content with NULs, high bytes and CR/LF: what base64 must carry intact.
  static constexpr char kPdf[] = "%PDF-1.4\n\0\xff\xfe\r\n.\r\n%%EOF\n";
  // sizeof kPdf - 1 drops only the implicit terminating NUL and keeps the embedded one;
  // constructing from the bare char pointer would stop at the first \0.
  const std::string pdf_bytes_ = std::string(kPdf, sizeof kPdf - 1);
};

// ---------------------------------------------------------------- delivery

TEST_F(MailTest, NormalEmailGoesAsOneMessageToAllCombinedRecipients) {
  auto server = start();
  ScannedEmail r = request(*server);
  // Both addresses must appear, in this order, in the SMTP envelope and in the To header.
  r.combined_emails = {"stores@corvane.test", "accounts@corvane.test"};
  // The leading and trailing spaces must survive: the notes are not trimmed, only followed by a
  // blank line and the fixed sentence.
  r.body_notes = "  Pallet 7 short by two  ";

  auto sent = send_scanned_email(r, transport_);
  ASSERT_TRUE(sent) << sent.error();

  auto msgs = server->messages();
  ASSERT_EQ(msgs.size(), 1u);
  const json& m = msgs[0];
  EXPECT_EQ(m["mail_from"], kUser);
  EXPECT_EQ(m["rcpt_tos"], json({"stores@corvane.test", "accounts@corvane.test"}));
  EXPECT_EQ(m["to"], json({"stores@corvane.test", "accounts@corvane.test"}));
  // The display name is fixed; the address comes from the SMTP user.
  EXPECT_EQ(m["from"], "Corvane Systems <scanner@corvane.test>");
  EXPECT_EQ(m["subject"], "Scan 1042");
  EXPECT_EQ(m["content_type"], "multipart/mixed");
  EXPECT_EQ(m["auth_login"], kUser);
  // When the server offers PLAIN and LOGIN, PLAIN is chosen.
  EXPECT_EQ(m["auth_mechanism"], "PLAIN");
  EXPECT_EQ(m["tls"], false);
  // An empty defect list means Python's parser found nothing malformed.
  EXPECT_EQ(m["defects"], json::array());
  std::set<std::string> headers(m["header_names"].begin(), m["header_names"].end());
  // An exact set, so any extra header, such as Bcc or a transfer header, fails the test.
  EXPECT_EQ(headers,
            (std::set<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"}));

  ASSERT_EQ(m["parts"].size(), 2u);
  const json& text = m["parts"][0];
  EXPECT_EQ(text["content_type"], "text/plain");
  EXPECT_EQ(text["charset"], "utf-8");
  EXPECT_EQ(text["text"], "  Pallet 7 short by two  \n\n" + kSentence);
  const json& file = m["parts"][1];
  EXPECT_EQ(file["content_type"], "application/pdf");
  // The attachment name is fixed, whatever the scanned file is called (here document.pdf).
  EXPECT_EQ(file["filename"], "scanned_document.pdf");
  EXPECT_EQ(part_bytes(file), pdf_bytes_);

  // Exactly two log lines: the attempt and the normal e-mail, with no special-e-mail line because
  // no single-page list was given.
  EXPECT_EQ(log(), (std::vector<std::string>{"Attempting to send email. File: " + r.file_path,
                                             "Normal email sent successfully."}));
}

TEST_F(MailTest, SpecialEmailCarriesEachReadablePageUnderItsOwnNumber) {
  auto server = start();
  ScannedEmail r = request(*server);
  r.combined_emails = {"stores@corvane.test"};
  r.single_page_emails = {"clerk@corvane.test"};
  // The length 17 is given explicitly because the literal holds an embedded \0 that would
  // otherwise end the string.
  std::string page1 = "%PDF page one\n", page3 = std::string("%PDF page \0three\n", 17);
  // The missing second page is skipped; pages 1 and 3 keep their own file names, so the gap in
  // numbering shows in the message.
  r.single_page_paths = {write_file("page_1.pdf", page1).string(), (dir_ / "missing" / "page_2.pdf").string(),
                         write_file("page_3.pdf", page3).string()};

  auto sent = send_scanned_email(r, transport_);
  ASSERT_TRUE(sent) << sent.error();

  auto msgs = server->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["rcpt_tos"], json({"stores@corvane.test"}));  // the normal e-mail first
  EXPECT_EQ(attachment_names(msgs[0]), std::vector<std::string>{"scanned_document.pdf"});

  const json& special = msgs[1];
  EXPECT_EQ(special["rcpt_tos"], json({"clerk@corvane.test"}));
  EXPECT_EQ(special["to"], json({"clerk@corvane.test"}));
  EXPECT_EQ(special["subject"], "Scan 1042");
  EXPECT_EQ(special["parts"][0]["text"], kSentence);
  ASSERT_EQ(special["parts"].size(), 3u);
  EXPECT_EQ(special["parts"][1]["filename"], "page_1.pdf");
  EXPECT_EQ(special["parts"][1]["content_type"], "application/pdf");
  EXPECT_EQ(part_bytes(special["parts"][1]), page1);
  EXPECT_EQ(special["parts"][2]["filename"], "page_3.pdf");
  EXPECT_EQ(special["parts"][2]["content_type"], "application/pdf");
  EXPECT_EQ(part_bytes(special["parts"][2]), page3);

  // The skipped page leaves no log line of its own.
  EXPECT_EQ(log(), (std::vector<std::string>{"Attempting to send email. File: " + r.file_path,
                                             "Normal email sent successfully.", "Special email sent successfully."}));
}

TEST_F(MailTest, MainAttachmentNameAndTypeFollowTheFileName) {
  struct Case {
    std::string file_name;
    bool special;
    bool with_pages;
    std::string want_name, want_type;
  };
  // The extension test ignores case (.PDF), and any name not ending in .pdf, including .jpg and
  // .pdf.bak, is labelled PNG. A special e-mail without pages, or with pages while the main file
  // is not a PDF, carries the main file instead of the pages.
  const std::vector<Case> cases = {
      {"scan.PDF", false, false, "scanned_document.pdf", "application/pdf"},
      {"scan.jpg", false, false, "scanned_document.png", "image/png"},
      {"scan.png", false, false, "scanned_document.png", "image/png"},
      {"scan.pdf.bak", false, false, "scanned_document.png", "image/png"},
      // Special e-mail without pages, or with pages of a non-PDF document: the main attachment.
      {"scan.pdf", true, false, "scanned_document.pdf", "application/pdf"},
      {"scan.jpg", true, true, "scanned_document.png", "image/png"},
  };
  auto server = start();
  std::string page = write_file("p1.pdf", "%PDF p1").string();
  // One server serves every case, so after case i the inbox holds i + 1 messages and the newest is
  // last.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file_name + (c.special ? " (special)" : ""));
    ScannedEmail r = request(*server);
    std::string content = "content of " + c.file_name;
    r.file_path = write_file(c.file_name, content).string();
    (c.special ? r.single_page_emails : r.combined_emails) = {"stores@corvane.test"};
    if (c.with_pages) r.single_page_paths = {page};
    auto sent = send_scanned_email(r, transport_);
    ASSERT_TRUE(sent) << sent.error();
    auto msgs = server->messages();
    ASSERT_EQ(msgs.size(), i + 1);
    const json& parts = msgs.back()["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1]["filename"], c.want_name);
    EXPECT_EQ(parts[1]["content_type"], c.want_type);
    // The bytes arrive unchanged, so the PNG label for a .jpg file is a name and type only, not a
    // conversion.
    EXPECT_EQ(part_bytes(parts[1]), content);
  }
}

TEST_F(MailTest, BodyAndSubjectArriveAsWritten) {
  struct Case {
    std::string notes, subject, want_body;
  };
  // 60 repeats of a 25-byte UTF-8 phrase give a 1500-byte subject, longer than the 998-byte line
  // limit of RFC 5322, so the header has to be encoded and folded.
  const std::string long_subject = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "Lieferschein Müller ✓ ";
    return s;
  }();
  // Notes that are only white space, including Unicode spaces, yield the sentence alone. Lines
  // starting with a dot must survive SMTP dot-stuffing, and a subject that looks like an encoded
  // word must arrive literally rather than decoded.
  const std::vector<Case> cases = {
      {"", "Plain subject", kSentence},
      {"   ", "Scan", kSentence},
      {" \t\n ", "Scan", kSentence},
      {"\xc2\xa0\xe3\x80\x80", "Scan", kSentence},  // no-break and ideographic spaces count as white space
      {"  two words  ", "Scan", "  two words  \n\n" + kSentence},
      {".starts with a dot\n.\nline three", "Scan", ".starts with a dot\n.\nline three\n\n" + kSentence},
      {"Kwantiteit: 5 – reg ✓", "Faktuur – Müller & Seuns ✓", "Kwantiteit: 5 – reg ✓\n\n" + kSentence},
      {"", long_subject, kSentence},
      {"", "=?utf-8?B?SGk=?= stays literal", kSentence},
  };
  auto server = start();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The subject is cut to 40 bytes only for the trace text; a cut inside a UTF-8 character
    // affects nothing but that message.
    SCOPED_TRACE("notes '" + c.notes + "' subject '" + c.subject.substr(0, 40) + "'");
    ScannedEmail r = request(*server);
    r.combined_emails = {"stores@corvane.test"};
    r.body_notes = c.notes;
    r.subject = c.subject;
    auto sent = send_scanned_email(r, transport_);
    ASSERT_TRUE(sent) << sent.error();
    auto msgs = server->messages();
    ASSERT_EQ(msgs.size(), i + 1);
    EXPECT_EQ(msgs.back()["subject"], c.subject);
    EXPECT_EQ(msgs.back()["parts"][0]["text"], c.want_body);
    // No defects means the folded and encoded headers parsed cleanly.
    EXPECT_EQ(msgs.back()["defects"], json::array());
  }
}

TEST_F(MailTest, LineBreaksInTheSubjectCannotAddHeaders) {
  auto server = start();
  ScannedEmail r = request(*server);
  r.combined_emails = {"stores@corvane.test"};
  // CR/LF pairs in the subject try to add a Bcc header and end the headers early.
  r.subject = "Invoice\r\nBcc: thief@evil.test\r\n\r\nforged body";
  auto sent = send_scanned_email(r, transport_);
  ASSERT_TRUE(sent) << sent.error();

  auto msgs = server->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["rcpt_tos"], json({"stores@corvane.test"}));
  // The envelope keeps one recipient; the parsed subject equals the input, CR/LF included.
  EXPECT_EQ(msgs[0]["subject"], r.subject);  // kept, inside an encoded word
  std::set<std::string> headers(msgs[0]["header_names"].begin(), msgs[0]["header_names"].end());
  EXPECT_EQ(headers.count("Bcc"), 0u);
  EXPECT_EQ(msgs[0]["parts"][0]["text"], kSentence);
  // inbox1 is this test's first server; 0001.eml is the raw form of its first accepted message.
  std::ifstream eml(dir_ / "inbox1" / "0001.eml", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(eml)), std::istreambuf_iterator<char>());
  // The address must not appear anywhere in the raw message, which shows the subject was encoded
  // rather than only folded.
  EXPECT_EQ(raw.find("thief@evil.test"), std::string::npos);
}

TEST_F(MailTest, BothListsEmptySendsNothingAndSucceeds) {
  ScannedEmail r;
  r.file_path = write_file("document.pdf", pdf_bytes_).string();
  // Nothing listens on this port, so success can only mean that no connection was attempted when
  // both lists are empty.
  r.smtp = {"localhost", free_loopback_port(), kUser, kPass, "starttls"};  // nobody listens there
  auto sent = send_scanned_email(r, transport_);
  EXPECT_TRUE(sent) << sent.error();
  // Only the attempt line is logged.
  EXPECT_EQ(log(), std::vector<std::string>{"Attempting to send email. File: " + r.file_path});
}

TEST_F(MailTest, UnreadableScanIsReportedAndNothingSent) {
  auto server = start();
  struct Case {
    std::string path, reason;
  };
  // The reason carries the OS message and the error number; a path that exists but is a directory
  // is refused when it is read.
  const std::vector<Case> cases = {
      {(dir_ / "nope.pdf").string(), "No such file or directory (os error 2)"},
      {dir_.string(), "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    ScannedEmail r = request(*server);
    r.combined_emails = {"stores@corvane.test"};
    r.file_path = c.path;
    auto sent = send_scanned_email(r, transport_);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Could not read scanned file at " + c.path + ": " + c.reason);
  }
  // Checked once, after both cases: neither failed read produced a message.
  EXPECT_TRUE(server->messages().empty());
}

// ------------------------------------------------------------- addresses

TEST(MailAddress, AcceptsAddrSpecsAndRefusesTheRest) {
  // Accepted forms: a quoted local part, an apostrophe, a single-label domain, and IPv4 and IPv6
  // domain literals.
  for (const char* ok : {"a@b.c", "first.last+tag@sub.example.co.za", "x_y-z@localhost", "o'neil@example.com",
                         "\"quoted name\"@example.com", "user@[127.0.0.1]", "user@[IPv6:::1]"}) {
    EXPECT_TRUE(detail::check_address(ok)) << ok;
  }
  // Refused: empty, no @ or an empty side, spaces, CR/LF, leading, trailing or doubled dots, a
  // label starting with a hyphen, an underscore in the domain, a non-ASCII local part, the
  // display-name form, comma-separated lists and a three-part IPv4 literal.
  for (const char* bad :
       {"", "plainaddress", "a@", "@b.c", "a b@c.d", "a@b.c\r\nBcc: x@y.z", "a..b@c.d", ".a@b.c", "a.@b.c", "a@-b.c",
        "a@b..c", "a@b_c.d", "jos\xc3\xa9@x.y", "Bob <bob@x.y>", "a@b.c,d@e.f", "a@[1.2.3]"}) {
    auto r = detail::check_address(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      // Checked only when the result is an error, so error() is never called on a success value.
      EXPECT_EQ(r.error().find('\n'), std::string::npos) << "error text must stay on one line";
    }
  }
}

TEST_F(MailTest, InvalidNormalRecipientStopsBeforeAnythingIsSent) {
  auto server = start();
  ScannedEmail r = request(*server);
  r.combined_emails = {"stores@corvane.test", "not an address"};
  r.single_page_emails = {"clerk@corvane.test"};
  auto sent = send_scanned_email(r, transport_);
  ASSERT_FALSE(sent);
  // The error starts with the offending address in quotes; the valid address before it and the
  // special list do not prevent the refusal.
  EXPECT_EQ(sent.error().rfind("Invalid normal email: \"not an address\"", 0), 0u) << sent.error();
  EXPECT_TRUE(server->messages().empty());
}

// A retry of the batch must not mail the combined recipients twice, so the
// single-page list is checked before the normal e-mail goes out.
TEST_F(MailTest, InvalidSpecialRecipientStopsBeforeTheNormalEmailGoesOut) {
  auto server = start();
  ScannedEmail r = request(*server);
  r.combined_emails = {"stores@corvane.test"};
  // The second entry carries CR/LF and a Bcc header; the error quotes it with \r\n written as
  // visible escapes, so the text stays on one line.
  r.single_page_emails = {"clerk@corvane.test", "clerk@corvane.test\r\nBcc: thief@evil.test"};
  // Two attempts show that repeating the call still sends nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sent = send_scanned_email(r, transport_);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().rfind("Invalid special email: \"clerk@corvane.test\\r\\nBcc: thief@evil.test\"", 0), 0u)
        << sent.error();
  }
  EXPECT_TRUE(server->messages().empty());

  // Once the address is put right, both e-mails go out, each exactly once.
  r.single_page_emails = {"clerk@corvane.test"};
  // After the correction the normal e-mail goes out before the special one, one message each.
  ASSERT_TRUE(send_scanned_email(r, transport_));
  auto msgs = server->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["rcpt_tos"], json({"stores@corvane.test"}));
  EXPECT_EQ(msgs[1]["rcpt_tos"], json({"clerk@corvane.test"}));
}

TEST_F(MailTest, SmtpUserThatIsNoMailboxIsRefusedBeforeSending) {
  auto server = start();
  ScannedEmail r = request(*server);
  // Refused because the From address is taken from this user, and it is not an addr-spec.
  r.smtp.user = "scanner";  // a login name, not an address
  r.combined_emails = {"stores@corvane.test"};
  auto sent = send_scanned_email(r, transport_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("Invalid sender email (the SMTP username is used as the From address): ", 0), 0u)
      << sent.error();
  EXPECT_TRUE(server->messages().empty());
}

TEST_F(MailTest, ServerNameAndCaFileAreCheckedBeforeConnecting) {
  // A slash and a question mark make the name invalid; it is refused before any connection, so
  // port 25 is never dialled.
  SmtpSettings s{"smtp.example.com/evil?x", 25, kUser, kPass, "starttls"};
  auto t = test_smtp_connection(s, transport_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().rfind("Invalid SMTP server name \"smtp.example.com/evil?x\": ", 0), 0u) << t.error();

  TransportOptions missing_ca;
  missing_ca.extra_ca_file = (dir_ / "no-ca.pem").string();
  s.server = "localhost";
  // A missing CA file is reported with the OS reason before any connection, without the
  // "Connection test failed" prefix.
  t = test_smtp_connection(s, missing_ca);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Could not load the trusted CA file " + missing_ca.extra_ca_file +
                           ": No such file or directory (os error 2)");

  ScannedEmail r;
  r.file_path = write_file("document.pdf", pdf_bytes_).string();
  // Here both recipient lists are empty, yet the server name is still refused, so host checking
  // comes before the check that ends the call early.
  r.smtp = {"bad host", 25, kUser, kPass, "none"};
  auto sent = send_scanned_email(r, transport_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("Invalid SMTP server name \"bad host\": ", 0), 0u) << sent.error();
}

// -------------------------------------------------------------- security

TEST_F(MailTest, StartTlsAndImplicitTlsDeliverEncrypted) {
  struct Case {
    std::string server_mode, encryption;
  };
  for (const Case& c : std::vector<Case>{{"starttls", "starttls"}, {"tls", "ssl_tls"}}) {
    SCOPED_TRACE(c.encryption);
    // Only the mode is given; authentication and mechanisms keep their defaults.
    auto server = start({c.server_mode});
    ScannedEmail r = request(*server, c.encryption);
    r.combined_emails = {"stores@corvane.test"};
    auto sent = send_scanned_email(r, transport_);
    ASSERT_TRUE(sent) << sent.error();
    auto msgs = server->messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["tls"], true);
    EXPECT_EQ(msgs[0]["auth_login"], kUser);
    // The binary attachment must also survive the encrypted path.
    EXPECT_EQ(part_bytes(msgs[0]["parts"][1]), pdf_bytes_);
  }
}

TEST_F(MailTest, EncryptionValueIsCaseSensitive) {
  auto server = start({"plain"});
  // The server is plain, so the send succeeds and the summary shows no TLS.
  ScannedEmail r = request(*server, "STARTTLS");  // unrecognised: no TLS at all
  r.combined_emails = {"stores@corvane.test"};
  auto sent = send_scanned_email(r, transport_);
  ASSERT_TRUE(sent) << sent.error();
  auto msgs = server->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["tls"], false);
}

TEST_F(MailTest, TlsFailuresAreReportedAndNothingIsSent) {
  struct Case {
    std::string name, server_mode, encryption, host;
    bool trust_test_ca;
    std::string want_in_error;
  };
  const std::vector<Case> cases = {
      {"server without STARTTLS", "plain", "starttls", "localhost", true, "STARTTLS"},
      {"untrusted certificate (STARTTLS)", "starttls", "starttls", "localhost", false, "certificate"},
      {"untrusted certificate (implicit)", "tls", "ssl_tls", "localhost", false, "certificate"},
      {"certificate for another name", "tls", "ssl_tls", "127.0.0.1", true, "127.0.0.1"},
      {"implicit TLS to a plain server", "plain", "ssl_tls", "localhost", true, "SSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start({c.server_mode});
    // A fresh TransportOptions rather than transport_, so the test CA is trusted only when the
    // case asks for it; this object has no log callback.
    TransportOptions options;
    if (c.trust_test_ca) options.extra_ca_file = ca_file().string();
    SmtpSettings s = settings(*server, c.encryption);
    s.server = c.host;

    auto t = test_smtp_connection(s, options);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().rfind("Connection test failed: ", 0), 0u) << t.error();
    EXPECT_NE(t.error().find(c.want_in_error), std::string::npos) << t.error();

    ScannedEmail r = request(*server, c.encryption);
    r.smtp = s;
    r.combined_emails = {"stores@corvane.test"};
    auto sent = send_scanned_email(r, options);
    ASSERT_FALSE(sent);
    // Send failures carry their own prefix, and the inbox stays empty after each failed case.
    EXPECT_EQ(sent.error().rfind("Could not send normal email: ", 0), 0u) << sent.error();
    EXPECT_TRUE(server->messages().empty());
  }
}

TEST_F(MailTest, TestCaIsTakenFromTheInstallationSetting) {
  auto server = start({"starttls"});
  corvane::InstallationSettings installation;
  installation.set("tls.ca_file", ca_file().string());
  // transport_options builds the options from the installation's tls.ca_file key; success shows
  // that key becomes the trusted CA.
  auto t = test_smtp_connection(settings(*server, "starttls"), transport_options(installation, nullptr));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, "Connection successful!");
}

// ------------------------------------------------- authentication, test

TEST_F(MailTest, WrongPasswordIsReportedWithTheServerReply) {
  auto server = start();
  SmtpSettings s = settings(*server, "none");
  s.pass = "wrong";
  auto t = test_smtp_connection(s, transport_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().rfind("Connection test failed: ", 0), 0u) << t.error();
  // 535 is the SMTP reply for rejected authentication; the server's reply text is kept in the
  // error.
  EXPECT_NE(t.error().find("535"), std::string::npos) << t.error();

  ScannedEmail r = request(*server);
  r.smtp = s;
  r.combined_emails = {"stores@corvane.test"};
  r.single_page_emails = {"clerk@corvane.test"};
  auto sent = send_scanned_email(r, transport_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("Could not send normal email: ", 0), 0u) << sent.error();
  EXPECT_NE(sent.error().find("535 5.7.8"), std::string::npos) << sent.error();
  EXPECT_TRUE(server->messages().empty());  // the special e-mail was not attempted either
  auto lines = log();
  ASSERT_FALSE(lines.empty());
  // "Could not send normal email: " is 29 characters, so substr(29) is the bare reason, which the
  // log line repeats under its own prefix.
  EXPECT_EQ(lines.back(), "Failed to send normal email: " + sent.error().substr(29));
  // "pecial" matches "Special" and "special", so no log line mentions the special e-mail at all.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("pecial") != l.npos; }), 0);
  // The password must not leak into the log.
  EXPECT_EQ(lines.back().find(kPass), std::string::npos);
}

TEST_F(MailTest, LoginMechanismIsUsedWhenPlainIsNotOffered) {
  // The server offers LOGIN only, over STARTTLS.
  auto server = start({"starttls", true, "LOGIN"});
  ScannedEmail r = request(*server, "starttls");
  r.combined_emails = {"stores@corvane.test"};
  auto sent = send_scanned_email(r, transport_);
  ASSERT_TRUE(sent) << sent.error();
  auto msgs = server->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["auth_mechanism"], "LOGIN");
}

TEST_F(MailTest, ServerWithoutAuthenticationIsNotUsed) {
  auto server = start({"plain", false});
  auto t = test_smtp_connection(settings(*server, "none"), transport_);
  ASSERT_FALSE(t);
  // A server without AUTH is refused outright rather than used without logging in.
  EXPECT_EQ(t.error(),
            "Connection test failed: The server offers no supported authentication mechanism (PLAIN or LOGIN)");

  ScannedEmail r = request(*server);
  r.combined_emails = {"stores@corvane.test"};
  auto sent = send_scanned_email(r, transport_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "Could not send normal email: The server offers no supported authentication mechanism "
            "(PLAIN or LOGIN)");
  EXPECT_TRUE(server->messages().empty());
}

TEST_F(MailTest, ConnectionTestSucceedsInEverySecurityMode) {
  struct Case {
    std::string server_mode, encryption;
  };
  for (const Case& c :
       std::vector<Case>{{"plain", "none"}, {"plain", ""}, {"starttls", "starttls"}, {"tls", "ssl_tls"}}) {
    SCOPED_TRACE(c.encryption);
    auto server = start({c.server_mode});
    auto t = test_smtp_connection(settings(*server, c.encryption), transport_);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, "Connection successful!");
    // A connection test logs in and probes but sends no message.
    EXPECT_TRUE(server->messages().empty());
  }
}

TEST_F(MailTest, ConnectionTestReportsARefusedNoop) {
  // The fourth field turns on reject_noop.
  auto server = start({"starttls", true, "PLAIN,LOGIN", true});
  auto t = test_smtp_connection(settings(*server, "starttls"), transport_);
  ASSERT_FALSE(t);
  // A refused NOOP gives a fixed text without the "Connection test failed: " prefix.
  EXPECT_EQ(t.error(), "Connection failed. Server rejected test.");
}

TEST_F(MailTest, ConnectionTestReportsAnUnreachableServer) {
  SmtpSettings s{"localhost", free_loopback_port(), kUser, kPass, "none"};
  auto t = test_smtp_connection(s, transport_);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().rfind("Connection test failed: ", 0), 0u) << t.error();
  // Only the prefix and a non-empty reason are checked.
  EXPECT_GT(t.error().size(), std::string("Connection test failed: ").size());
}

TEST_F(MailTest, SilentServerRunsIntoTheTimeOut) {
  // Accepts connections (the kernel completes the handshake) but never greets.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is ever called; with a backlog of 4 the kernel completes the handshakes and queues
  // the connections, so the client connects but never receives a greeting.
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);

  // A copy of transport_ keeps the CA and the log callback; a 1-second timeout keeps the test
  // short.
  TransportOptions quick = transport_;
  quick.timeout_seconds = 1;
  SmtpSettings smtp{"localhost", ntohs(a.sin_port), kUser, kPass, "none"};
  auto t = test_smtp_connection(smtp, quick);
  ScannedEmail r;
  r.file_path = write_file("document.pdf", pdf_bytes_).string();
  r.smtp = smtp;
  r.combined_emails = {"stores@corvane.test"};
  auto sent = send_scanned_email(r, quick);
  // Closed only after both calls, so the listener exists for the whole time both clients wait.
  close(s);

  // libcurl words it "Timeout was reached" or "Operation timed out after …"
  // depending on the phase the clock ran out in.
  auto says_time_ran_out = [](std::string text) {
    // Lower-casing first lets one search match "Timeout" and "timed out".
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos;
  };
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().rfind("Connection test failed: ", 0), 0u) << t.error();
  EXPECT_TRUE(says_time_ran_out(t.error())) << t.error();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(says_time_ran_out(sent.error())) << sent.error();
}

}  // namespace
