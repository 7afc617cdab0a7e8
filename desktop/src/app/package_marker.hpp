// The package kind recorded in the executable by scripts/set-package-kind.
#pragma once

#include "update/package_kind.hpp"

namespace veltrin {

// Reads the marker in the executable; an unknown marker counts as none. Any thread.
update::PackageKind current_package_kind();

}  // namespace veltrin
