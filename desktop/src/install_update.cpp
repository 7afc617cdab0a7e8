// The install helper's entry: root's own check of an update before the package manager gets it.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/user_places.hpp"
#include "update/install_helper.hpp"

extern char** environ;

namespace {

// The caller's locale, for the package manager's messages, when it names a locale and not a path.
std::vector<std::pair<std::string, std::string>> kept_locale() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view assignment = *entry;
    const std::size_t equals = assignment.find('=');
    const std::string_view name = assignment.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "" : assignment.substr(equals + 1);
    if (name != "LANG" && name != "LANGUAGE" && !name.starts_with("LC_")) continue;
    if (value.find('/') == std::string_view::npos) kept.emplace_back(name, value);
  }
  return kept;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing the caller chose may end us between making the private copy and removing it: not its
  // signals (sudo passes them on, a terminal it holds sends them, a pipe it closed raises SIGPIPE)
  // and not its limits (SIGXFSZ half-way through the copy, SIGKILL at a CPU limit's hard end).
  // Root may drop the limits, so that the package manager cannot be stopped half-way by them
  // either; where it may not, a write past the limit just fails. The programs we run start with
  // the default dispositions.
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                           SIGTTOU, SIGXCPU, SIGXFSZ}) {
    ::signal(signal, SIG_IGN);
  }
  for (const int limit : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_AS, RLIMIT_DATA}) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(limit, &unlimited);
  }
  // Whoever called us, the programs we run see root's settings only. sudo may pass on the
  // caller's HOME (dpkg reads ~/.dpkg.cfg, whose post-invoke hooks it runs; rpm reads
  // ~/.rpmmacros and keeps Debian's database under HOME), DPKG_ADMINDIR, DPKG_FORCE or
  // RPM_CONFIGDIR.
  const auto locale = kept_locale();
  const auto root_home = shell::home_of_user(0);
  const std::string home = root_home && !root_home->empty() ? *root_home : "/";
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& [name, value] : locale) ::setenv(name.c_str(), value.c_str(), 1);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return veltrin::update::run_install_helper(args, {VELTRIN_HELPER_PUBKEY, "/var/tmp"});
}
