#include "mail/mail.h"

namespace corvane::mail {

Result<void> send_scanned_email(const ScannedEmail&) { return err("E-mail delivery is not available in this build."); }
Result<std::string> test_smtp_connection(const SmtpSettings&) {
  return err("E-mail delivery is not available in this build.");
}

}  // namespace corvane::mail
