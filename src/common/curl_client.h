// The one way this process makes a libcurl handle, for mail (SMTP) and Xero
// (HTTPS).
//
// Owns curl's process-wide state: curl_global_init runs once, before the
// first handle, and is never undone (it must not race other curl calls, and
// modules start requests from several worker threads). Each handle belongs to
// its caller and is used by one thread at a time; open_handle itself may be
// called from any thread. A handle that cannot be made is null.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/trusted_certs.h"

namespace corvane::curl {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct HandleOptions {
  std::string url;
  const char* protocols = "https";      // CURLOPT_PROTOCOLS_STR: nothing else may be reached
  const TrustedCerts* certs = nullptr;  // extra CAs beside the system roots; must outlive the handle
  char* errbuf = nullptr;               // CURL_ERROR_SIZE bytes, cleared here; must outlive the handle
};

// A handle for `options.url` that verifies the peer and its name against the
// system roots plus `certs`, and never raises signals (worker threads).
Easy open_handle(const HandleOptions& options);

// A CURLOPT_WRITEFUNCTION that appends the body to the std::string given as
// CURLOPT_WRITEDATA.
size_t append_to_string(char* data, size_t size, size_t count, void* body);

}  // namespace corvane::curl
