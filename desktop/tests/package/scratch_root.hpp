// A throwaway root for installing packages: this process (and every child it starts) gets a
// private mount namespace in which /usr, /var, /etc and /root are overlays on a tmpfs, and a private
// network namespace with only loopback. The machine's own files, package database and ports are
// never touched, and concurrent runs do not see each other.
#pragma once

#include <string>

namespace package_test {

// Enters the scratch root; call in main before any thread starts. mount_point is an empty
// directory for the tmpfs. Returns "" on success, else why it could not be made.
std::string enter_scratch_root(const std::string& mount_point);

// The result of the call above: "" when the tests run in the scratch root.
const std::string& scratch_root_failure();

}  // namespace package_test
