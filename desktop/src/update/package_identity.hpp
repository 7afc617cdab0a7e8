// Whether a verified artifact is the release it is offered as: the package's own name and
// version, as its format's own tool reads them, and the version its signature names. Shared by
// the application and the install helper. Blocking (runs dpkg-deb or rpm); any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltrin::update {

// The package every release of this application is.
inline constexpr std::string_view k_package_name = "veltrin-mcp-desktop";

enum class PackageFormat { deb, rpm };

// The formats by their first bytes: a Debian package's ar head with its debian-binary member,
// an RPM package's lead.
bool is_debian_package(std::span<const std::uint8_t> artifact);
bool is_rpm_package(std::span<const std::uint8_t> artifact);

struct PackageIdentity {
  std::string name;
  std::string version;
};

// The name and version the package file says it has: `dpkg-deb --show` for a Debian package,
// `rpm -qp` for an RPM package (the version without the release), each found on PATH. Fails
// with one line when the tool is missing or cannot read the file.
shell::Result<PackageIdentity> read_package_identity(PackageFormat format, const std::string& file);

// Fails unless the package is this application at exactly the release's version:
// "the package is veltrin-mcp-desktop 4.3.0, not the release 4.5.0".
shell::Result<void> check_release_identity(const PackageIdentity& identity, std::string_view release_version);

// Fails when the trusted comment names a version (a `version:` field) other than the release's:
// "the signature names version 4.3.0, not the release 4.5.0". A comment without one passes.
shell::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view release_version);

}  // namespace veltrin::update
