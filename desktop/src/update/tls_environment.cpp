#include "update/tls_environment.hpp"

#include <curl/curl.h>

#include <cstdlib>

namespace veltrin::update {

void prepare_tls_environment() {
  // Both are set before any thread runs, so the process and every child it starts see the same
  // locations, and the requests only ever read them.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 0);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 0);
  // libcurl's global set-up is not safe once threads run either.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace veltrin::update
