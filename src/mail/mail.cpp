/*
 * Sends a scanned document by SMTP and tests SMTP settings. send_scanned_email reads the scan,
 * builds one main attachment and the body text, and prepares a Transport from the SMTP settings.
 * It then checks the sender and every recipient, and sends the combined e-mail followed by the
 * single-page e-mail, each over its own connection. test_smtp_connection prepares a Transport the
 * same way and reports its probe's verdict. Every progress line passes through log_line, so
 * TransportOptions decides where it lands.
 */
#include "mail/mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>

#include "common/files.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/text.h"
#include "mail/message.h"
#include "mail/smtp_transport.h"

namespace corvane::mail {
namespace {

using detail::Attachment;
using detail::Message;
using detail::Transport;

// Progress lines go to the caller's log; without one, to standard output.
void log_line(const TransportOptions& options, const std::string& line) {
  if (options.log) {
    options.log(line);
  } else {
    std::cout << line << std::endl;
  }
}

// The comparison ignores case, so "scan.PDF" counts; a path shorter than four characters, such as
// "pdf", never does.
bool ends_with_pdf(const std::string& path) {
  if (path.size() < 4) return false;
  return to_lower(path.substr(path.size() - 4)) == ".pdf";
}

// Stops at the first bad address and returns check_address's error unchanged; an empty list
// passes.
Result<void> check_recipients(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    if (auto r = detail::check_address(a); !r) return r;
  }
  return {};
}

}  // namespace

// Only the CA file and the sink come from here; timeout_seconds keeps its default of 120.
TransportOptions transport_options(const InstallationSettings& settings, LogSink log) {
  TransportOptions o;
  o.extra_ca_file = settings.tls_ca_file();
  o.log = std::move(log);
  return o;
}

Result<void> send_scanned_email(const ScannedEmail& r, const TransportOptions& options) {
  log_line(options, "Attempting to send email. File: " + r.file_path);

  // The scan is read and the transport prepared before the empty-recipient check below, so an
  // unreadable file or an unusable server name fails even when nobody is to receive mail.
  auto file = read_whole_file(r.file_path);
  if (!file) return err("Could not read scanned file at " + r.file_path + ": " + file.error());

  // Any other extension is labelled as a PNG image.
  const bool is_pdf = ends_with_pdf(r.file_path);
  Attachment main_attachment{is_pdf ? "scanned_document.pdf" : "scanned_document.png",
                             is_pdf ? "application/pdf" : "image/png", std::move(*file)};
  const std::string body = detail::body_text(r.body_notes);

  auto transport = Transport::prepare(r.smtp, options);
  if (!transport) return transport.take_error();

  if (r.combined_emails.empty() && r.single_page_emails.empty()) return {};

  // The From header is "Corvane Systems <smtpUser>": a user name that is not
  // an address would make a malformed message, so it is refused up front.
  if (auto s = detail::check_address(r.smtp.user); !s) {
    return err("Invalid sender email (the SMTP username is used as the From address): " + s.error());
  }

  // Both lists are checked before anything goes out: a batch that fails on a
  // single-page address is retried in full, and must not mail the combined
  // recipients a second time.
  if (auto a = check_recipients(r.combined_emails); !a) return err("Invalid normal email: " + a.error());
  if (auto a = check_recipients(r.single_page_emails); !a) return err("Invalid special email: " + a.error());

  if (!r.combined_emails.empty()) {
    Message m{r.smtp.user, {}, r.subject, body, {main_attachment}};
    m.to = r.combined_emails;
    auto sent = transport->send(r.smtp.user, m.to, detail::render(m));
    if (!sent) {
      log_line(options, "Failed to send normal email: " + sent.error());
      return err("Could not send normal email: " + sent.error());
    }
    log_line(options, "Normal email sent successfully.");
  }

  if (!r.single_page_emails.empty()) {
    Message m{r.smtp.user, {}, r.subject, body, {}};
    // Per-page PDFs are used only when the scan is a PDF and page paths were given; otherwise the
    // special e-mail carries the same whole-document attachment. If no page file can be read, it
    // goes out with the body alone.
    if (is_pdf && !r.single_page_paths.empty()) {
      for (size_t i = 0; i < r.single_page_paths.size(); ++i) {
        auto page = read_whole_file(r.single_page_paths[i]);
        if (!page) continue;  // left out; later pages keep their own numbers
        m.attachments.push_back({"page_" + std::to_string(i + 1) + ".pdf", "application/pdf", std::move(*page)});
      }
    } else {
      m.attachments.push_back(main_attachment);
    }
    m.to = r.single_page_emails;
    auto sent = transport->send(r.smtp.user, m.to, detail::render(m));
    if (!sent) {
      log_line(options, "Failed to send special email: " + sent.error());
      return err("Could not send special email: " + sent.error());
    }
    log_line(options, "Special email sent successfully.");
  }
  return {};
}

Result<std::string> test_smtp_connection(const SmtpSettings& smtp, const TransportOptions& options) {
  auto transport = Transport::prepare(smtp, options);
  if (!transport) return transport.take_error();
  log_line(options, "Testing SMTP connection to " + smtp.server + ":" + std::to_string(smtp.port) + "...");
  auto probe = transport->probe();
  if (!probe) {
    log_line(options, "SMTP connection test failed: " + probe.error());
    return err("Connection test failed: " + probe.error());
  }
  // A NOOP reply outside 2xx is a refusal by a reachable server, reported apart from connection or
  // login errors.
  if (*probe == Transport::Probe::noop_refused) {
    log_line(options, "SMTP connection test failed: the server refused NOOP.");
    return err("Connection failed. Server rejected test.");
  }
  log_line(options, "SMTP connection test succeeded.");
  return std::string("Connection successful!");
}

}  // namespace corvane::mail
