/*
 * Loads every PEM certificate of one file into a shared, immutable list, and copies them into an
 * OpenSSL context's certificate store on request; the list frees its certificates when destroyed.
 */
#include "common/trusted_certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

#include "common/paths.h"

namespace corvane {

TrustedCerts::~TrustedCerts() {
  for (X509* c : certs_) X509_free(c);
}

void TrustedCerts::add_to(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Return codes are ignored; ERR_clear_error then drops any errors this left, such as a
  // duplicate's, from this thread's queue.
  for (X509* c : certs_) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  ERR_clear_error();
}

Result<std::shared_ptr<const TrustedCerts>> load_trusted_certs(const std::string& path) {
  auto fail = [&](const std::string& why) { return err("Could not load the trusted CA file " + path + ": " + why); };
  // errno is reset so that a failure which sets no errno gets the generic text instead of a stale
  // one.
  errno = 0;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    int e = errno;
    ERR_clear_error();
    return fail(e != 0 ? os_error_text(e) : "cannot open the file");
  }
  auto certs = std::make_shared<TrustedCerts>();
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->certs_.push_back(c);
  BIO_free(bio);
  ERR_clear_error();  // the read loop always ends on a "no start line" error
  // A readable file with no PEM certificate counts as a failure.
  if (certs->certs_.empty()) return fail("no PEM certificate found");
  return std::shared_ptr<const TrustedCerts>(std::move(certs));
}

}  // namespace corvane
