// Extra CA certificates named by the installation (`tls.ca_file`), parsed once
// and added to every TLS context a client opens, on top of the system roots.
//
// A TrustedCerts is immutable after loading, so one instance may be shared by
// any number of threads and connections. It owns its parsed certificates and
// frees them when the last shared_ptr to it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

struct x509_st;

namespace corvane {

class TrustedCerts {
 public:
  TrustedCerts() = default;
  TrustedCerts(const TrustedCerts&) = delete;
  TrustedCerts& operator=(const TrustedCerts&) = delete;
  ~TrustedCerts();

  // Adds every certificate to the store of `ssl_ctx` (an OpenSSL SSL_CTX*, as
  // libcurl's CURLOPT_SSL_CTX_FUNCTION hands it over). A duplicate is harmless.
  void add_to(void* ssl_ctx) const;

 private:
  friend Result<std::shared_ptr<const TrustedCerts>> load_trusted_certs(const std::string& path);
  std::vector<x509_st*> certs_;
};

// Reads every PEM certificate of `path`. Fails with "Could not load the trusted
// CA file {path}: {why}" when the file cannot be opened or holds none.
Result<std::shared_ptr<const TrustedCerts>> load_trusted_certs(const std::string& path);

}  // namespace corvane
