// The privileged install helper, run as root through pkexec or sudo with the package file the
// application staged, the release's version and the signature text. It installs nothing that
// root itself has not checked: it copies the file into a private directory of its own and works
// only on that copy, verifies the signature with the key built into it, and requires the package
// to be this application at the told version and newer than the installed one. No GTK, no
// network.
#pragma once

#include <string>
#include <vector>

namespace veltrin::update {

struct HelperSettings {
  std::string pubkey;          // the updater key, as the application has it
  std::string private_parent;  // where the private directory is made
};

// args: PACKAGE VERSION SIGNATURE. Returns the exit status: 0 after a successful installation,
// the package manager's status when it failed, else 1 (2 for wrong usage), with one line
// "install-update: <why>" on standard error. Runs dpkg -i or rpm -U (found on PATH) with this
// process's standard streams.
int run_install_helper(const std::vector<std::string>& args, const HelperSettings& settings);

}  // namespace veltrin::update
