// The certificate locations that every HTTPS request of the process uses.
#pragma once

#include <optional>
#include <string>

namespace veltrin::update {

// The certificate bundle file and directory each request names, from SSL_CERT_FILE and
// SSL_CERT_DIR (libcurl does not read them itself); unset or empty leaves libcurl's own.
struct CertificateLocations {
  std::optional<std::string> file;
  std::optional<std::string> directory;
};
CertificateLocations certificate_locations();

// Sets SSL_CERT_FILE and SSL_CERT_DIR for the process when unset, each to the first bundle file
// or directory that exists among the distributions' usual places (Debian's first); when none
// exists the variable stays unset. Call once on the main thread before any other thread
// exists: changing the environment while threads run is unsafe.
void prepare_tls_environment();

}  // namespace veltrin::update
