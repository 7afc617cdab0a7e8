// How the running executable was packaged, which decides how an update is installed.
#pragma once

namespace veltrin::update {

enum class PackageKind { deb, rpm, appimage, msi, nsis, none };

}  // namespace veltrin::update
