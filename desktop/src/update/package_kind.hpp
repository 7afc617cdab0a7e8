// How the running executable was packaged, which decides how an update is installed.
#pragma once

#include <optional>
#include <string>

namespace veltrin::update {

enum class PackageKind { deb, rpm, appimage, msi, nsis, none };

// The kind's name as pages and endpoints see it: "deb", "rpm", "appimage", "msi", "nsis"; none
// for an unpackaged executable.
inline std::optional<std::string> bundle_type(PackageKind kind) {
  switch (kind) {
    case PackageKind::deb: return "deb";
    case PackageKind::rpm: return "rpm";
    case PackageKind::appimage: return "appimage";
    case PackageKind::msi: return "msi";
    case PackageKind::nsis: return "nsis";
    case PackageKind::none: break;
  }
  return std::nullopt;
}

// The text for {{bundle_type}}: the kind's name, or "unknown".
inline std::string bundle_type_text(PackageKind kind) { return bundle_type(kind).value_or("unknown"); }

}  // namespace veltrin::update
