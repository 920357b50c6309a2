// E-mail delivery of scanned documents over SMTP (libcurl) and the SMTP
// connection test behind the settings screen.
//
// Both operations are synchronous: they block the calling thread for the
// whole SMTP exchange (up to the time-out per network operation), keep no
// state between calls and may run side by side on different threads.
// Errors come back as the exact text the UI layer shows; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/settings.h"

namespace corvane::mail {

struct SmtpSettings {
  std::string server;  // host name, also the name the TLS certificate must carry
  std::uint16_t port = 0;
  std::string user;  // authentication name and the From address
  std::string pass;
  std::string encryption;  // "starttls", "ssl_tls", anything else (compared exactly): plain
};

struct ScannedEmail {
  std::string file_path;
  std::vector<std::string> single_page_paths;
  std::vector<std::string> combined_emails;
  std::vector<std::string> single_page_emails;
  SmtpSettings smtp;
  std::string subject;
  std::string body_notes;
};

// How connections are made and where progress goes. The host builds one from
// the installation settings at start-up (transport_options()); tests pass
// their own so that a test CA or a short time-out needs no global state.
struct TransportOptions {
  // PEM bundle trusted in addition to the system roots (installation setting
  // tls.ca_file). Verification itself is never switched off.
  std::string extra_ca_file;
  // Applies separately to connecting, to each server reply and to a stalled
  // upload; a slow but moving upload of a large scan is not cut off.
  long timeout_seconds = 120;
  // Progress lines of both commands (the host passes the scanner log). Empty:
  // each line goes to standard output. Called on the command's own thread.
  LogSink log;
};

TransportOptions transport_options(const InstallationSettings& settings, LogSink log);

// send_scanned_email: the normal e-mail (whole document) to combined_emails,
// then the special e-mail (one attachment per page) to single_page_emails.
// Success when every e-mail that was due has been sent.
Result<void> send_scanned_email(const ScannedEmail& request, const TransportOptions& transport);

// test_smtp_connection: connect, TLS as chosen, authenticate, NOOP, QUIT.
// Answers "Connection successful!" or the error text.
Result<std::string> test_smtp_connection(const SmtpSettings& smtp, const TransportOptions& transport);

}  // namespace corvane::mail
