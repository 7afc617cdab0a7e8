#include "update/tls_environment.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>

namespace veltrin::update {
namespace {

// Where distributions keep the trusted certificates: Debian and Ubuntu first, then Fedora and
// RHEL, openSUSE, Alpine.
constexpr const char* k_bundle_files[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
constexpr const char* k_bundle_dirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

template <std::size_t N>
const char* first_existing(const char* const (&candidates)[N], bool directory) {
  for (const char* candidate : candidates) {
    struct stat info;
    if (::stat(candidate, &info) == 0 && (directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))) {
      return candidate;
    }
  }
  return nullptr;
}

void set_when_unset(const char* variable, const char* value) {
  if (value && !std::getenv(variable)) ::setenv(variable, value, 0);
}

}  // namespace

void prepare_tls_environment() {
  // Both are set before any thread runs, so the process and every child it starts see the same
  // locations, and the requests only ever read them. Naming a bundle that is not there would
  // fail every request; with none found libcurl keeps the locations it was built with.
  set_when_unset("SSL_CERT_FILE", first_existing(k_bundle_files, false));
  set_when_unset("SSL_CERT_DIR", first_existing(k_bundle_dirs, true));
  // libcurl's global set-up is not safe once threads run either.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace veltrin::update
