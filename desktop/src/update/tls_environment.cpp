#include "update/tls_environment.hpp"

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

std::optional<std::string> location(const char* variable) {
  const char* value = std::getenv(variable);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

constexpr const char* k_file_variable = "SSL_CERT_FILE";
constexpr const char* k_directory_variable = "SSL_CERT_DIR";

}  // namespace

CertificateLocations certificate_locations() {
  return {location(k_file_variable), location(k_directory_variable)};
}

void prepare_tls_environment() {
  // Both are set before any thread runs, so the process and every child it starts see the same
  // locations, and the requests only ever read them. Naming a bundle that is not there would
  // fail every request; with none found libcurl keeps the locations it was built with.
  set_when_unset(k_file_variable, first_existing(k_bundle_files, false));
  set_when_unset(k_directory_variable, first_existing(k_bundle_dirs, true));
}

}  // namespace veltrin::update
