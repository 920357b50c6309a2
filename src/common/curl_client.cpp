/*
 * Makes libcurl easy handles that verify the peer and host name, allow only the listed protocols
 * and record failures in a caller's error buffer. Extra CAs, when given, are added through the SSL
 * context callback. The global init runs once across all threads.
 */
#include "common/curl_client.h"

#include <cassert>
#include <mutex>

namespace corvane::curl {
namespace {

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  static_cast<const TrustedCerts*>(userp)->add_to(ssl_ctx);
  return CURLE_OK;
}

}  // namespace

Easy open_handle(const HandleOptions& options) {
  // The buffer must be set, because curl writes its failure text there.
  assert(options.errbuf != nullptr);
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy h(curl_easy_init());
  // A failed curl_easy_init is returned unchanged as a null handle.
  if (!h) return h;
  CURL* c = h.get();
  options.errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, options.errbuf);
  curl_easy_setopt(c, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.certs != nullptr) {
    // Adds the extra CAs to the store curl has already filled with the system roots.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, options.certs);
  }
  // Stops curl from using signals, which worker threads need.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  return h;
}

size_t append_to_string(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  // Returning the full size tells curl that every byte was taken; returning less aborts the
  // transfer.
  return size * count;
}

}  // namespace corvane::curl
