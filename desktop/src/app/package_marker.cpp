#include "app/package_marker.hpp"

#include <cstring>
#include <string>

namespace veltrin {
namespace {

// scripts/set-package-kind finds the 24-byte prefix followed by a 3-byte kind and rewrites the
// kind in place. Volatile keeps the compiler from folding the comparison below.
extern "C" {
__attribute__((used)) volatile const char veltrin_package_kind_marker[28] =
    "VELTRIN_BUNDLE_KIND_VAR_UNK";
}

constexpr char k_prefix[] = "VELTRIN_BUNDLE_KIND_VAR_";

}  // namespace

update::PackageKind current_package_kind() {
  char marker[28];
  for (std::size_t i = 0; i < sizeof marker; ++i) marker[i] = veltrin_package_kind_marker[i];
  marker[27] = '\0';
  const struct {
    const char* code;
    update::PackageKind kind;
  } kinds[] = {
      {"DEB", update::PackageKind::deb},   {"RPM", update::PackageKind::rpm},
      {"APP", update::PackageKind::appimage}, {"MSI", update::PackageKind::msi},
      {"NSS", update::PackageKind::nsis},
  };
  for (const auto& k : kinds) {
    // The whole marker is compared; the expected text is built here so that the binary holds
    // the prefix followed by a kind only once, in the marker.
    const std::string expected = std::string(k_prefix) + k.code;
    if (std::strcmp(marker, expected.c_str()) == 0) return k.kind;
  }
  return update::PackageKind::none;
}

}  // namespace veltrin
