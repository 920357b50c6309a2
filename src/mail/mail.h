// E-mail delivery over SMTP (libcurl) and the connection test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::mail {

struct SmtpSettings {
  std::string server;
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
  std::string encryption;  // "starttls", "ssl_tls", anything else: plain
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

Result<void> send_scanned_email(const ScannedEmail& request);
Result<std::string> test_smtp_connection(const SmtpSettings& smtp);

}  // namespace corvane::mail
