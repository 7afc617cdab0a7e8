// Prints the package kind recorded in this executable, for the set-package-kind test.
#include <cstdio>

#include "app/package_marker.hpp"

int main() {
  const char* names[] = {"deb", "rpm", "appimage", "msi", "nsis", "none"};
  std::puts(names[static_cast<int>(veltrin::current_package_kind())]);
}
