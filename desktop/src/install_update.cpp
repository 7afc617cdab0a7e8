// The install helper's entry: root's own check of an update before the package manager gets it.
#include <cstdlib>
#include <string>
#include <vector>

#include "update/install_helper.hpp"

int main(int argc, char** argv) {
  // Whoever called us, the programs we run are the system's.
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return veltrin::update::run_install_helper(args, {VELTRIN_HELPER_PUBKEY, "/var/tmp"});
}
