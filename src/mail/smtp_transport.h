// Internal to the mail module: one SMTP exchange over libcurl.
//
// A Transport holds everything needed to open a connection (URL, security,
// credentials, trusted CAs, time-out) and opens a fresh connection for each
// call, closing it with QUIT before returning. Transports share nothing and
// may be used from different threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/trusted_certs.h"
#include "mail/mail.h"

namespace corvane::mail::detail {

class Transport {
 public:
  // Fails with the user-facing text when the server name is unusable or the
  // extra CA file cannot be read.
  static Result<Transport> prepare(const SmtpSettings& smtp, const TransportOptions& options);

  // MAIL FROM, RCPT TO for each recipient, DATA with the rendered message.
  // The error is the client's description, with the server's reply for refusals.
  Result<void> send(const std::string& from, const std::vector<std::string>& recipients, const std::string& data) const;

  enum class Probe { accepted, noop_refused };
  // Greeting, TLS, authentication, NOOP, QUIT. An error means the exchange
  // failed before the NOOP's reply could be judged.
  Result<Probe> probe() const;

 private:
  std::string url_;
  bool require_starttls_ = false;
  std::string user_;
  std::string pass_;
  long timeout_seconds_ = 120;
  std::shared_ptr<const TrustedCerts> certs_;
};

}  // namespace corvane::mail::detail
