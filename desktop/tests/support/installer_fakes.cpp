#include "support/installer_fakes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/release_fixtures.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

const char* const k_tools[] = {"pkexec", "zenity", "kdialog", "sudo", "dpkg", "rpm"};

// What each fake does after it has logged its call and saved its environment. pkexec and sudo
// end as the command they run, so its death by a signal is theirs, as with the real tools.
std::string behaviour(const std::string& tool, const std::string& d) {
  const std::string status = "$(/bin/cat \"" + d + "/" + tool + ".status\" 2>/dev/null || echo 0)";
  if (tool == "pkexec") {
    // With a FIFO in place, each run waits there for one line from the test.
    return "[ -p \"" + d + "/pkexec.fifo\" ] && read x < \"" + d + "/pkexec.fifo\"\n"
           "st=" + status + "\n[ \"$st\" = 0 ] && exec \"$@\"\nexit \"$st\"\n";
  }
  if (tool == "zenity" || tool == "kdialog") {
    return "[ -f \"" + d + "/" + tool + ".output\" ] && /bin/cat \"" + d + "/" + tool + ".output\"\nexit " + status + "\n";
  }
  if (tool == "sudo") {
    return "if [ \"$1\" = -S ]; then\n"
           "  shift; IFS= read -r line; printf '%s\\n' \"$line\" >> \"" + d + "/sudo.stdin\"\n"
           "  [ \"$line\" = \"$(/bin/cat \"" + d + "/password\" 2>/dev/null)\" ] || exit 1\n"
           "  exec \"$@\"\n"
           "fi\n"
           "st=" + status + "\n[ \"$st\" = 0 ] && exec \"$@\"\nexit \"$st\"\n";
  }
  // dpkg, rpm: keep a copy of the package they were handed (the last argument).
  return "for last in \"$@\"; do :; done\n/bin/cp \"$last\" \"" + d + "/installed.${last##*.}\"\nexit " + status + "\n";
}

}  // namespace

InstallerFakes& InstallerFakes::get() {
  static InstallerFakes fakes;
  return fakes;
}

void InstallerFakes::set_up() {
  if (!m_root.empty()) return;
  char pattern[] = "/tmp/veltrin-fakes-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  m_root = pattern;
  m_bin = m_root + "/bin";
  fs::create_directories(m_bin);
  m_tmp_link = m_root + "/tmp";
  m_cache_link = m_root + "/cache";
  // The code under test finds the fakes and nothing else, whatever this machine has installed;
  // the fakes name what they run by absolute path.
  narrow_search_path(m_bin);
  ::setenv("TMPDIR", m_tmp_link.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", m_cache_link.c_str(), 1);
  static const std::string remove = m_root;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(remove, ignored);
  });
  reset();
}

void InstallerFakes::write_fake(const std::string& tool) {
  const std::string d = m_root + "/state";
  std::ostringstream script;
  script << "#!/bin/sh\n";
  // Reading what a package says it is changes nothing: the real tool answers, unlogged.
  // Debian's rpm keeps a database under $HOME even for a query: ours, not the user's.
  if (tool == "rpm") script << "[ \"$1\" = -qp ] && HOME=\"" << d << "\" exec /usr/bin/rpm \"$@\"\n";
  script
         << "{ printf '%s' " << tool << "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"" << d
         << "/log\"\n"
         << "/usr/bin/env > \"" << d << "/" << tool << ".env\"\n"
         << "[ -f \"" << d << "/" << tool << ".killed\" ] && kill -KILL $$\n"
         << behaviour(tool, d);
  write_file(m_bin + "/" + tool, script.str(), 0755);
}

void InstallerFakes::reset() {
  std::error_code ignored;
  fs::remove_all(m_root + "/state", ignored);
  fs::create_directories(m_root + "/state");
  for (const char* tool : k_tools) write_fake(tool);
  // dpkg-deb runs tar, which is not among the fakes.
  write_file(m_bin + "/dpkg-deb", "#!/bin/sh\nPATH=/usr/bin:/bin exec /usr/bin/dpkg-deb \"$@\"\n", 0755);
  set_status("pkexec", 126);
  set_status("zenity", 1);
  set_status("kdialog", 1);
  fs::remove_all(m_root + "/tmp-dir", ignored);
  fs::remove_all(m_root + "/cache-dir", ignored);
  fs::create_directories(m_root + "/tmp-dir");
  fs::create_directories(m_root + "/cache-dir");
  point_tmp(m_root + "/tmp-dir");
  point_cache(m_root + "/cache-dir");
}

void InstallerFakes::hold_pkexec() { ::mkfifo(file("pkexec.fifo").c_str(), 0600); }

void InstallerFakes::release_pkexec() {
  // Opening blocks until the waiting pkexec has opened its end.
  std::ofstream(file("pkexec.fifo")) << "go\n";
}

void InstallerFakes::remove(const std::string& tool) { fs::remove(m_bin + "/" + tool); }

void InstallerFakes::set_status(const std::string& tool, int status) {
  write_file(file(tool + ".status"), std::to_string(status) + "\n");
}

void InstallerFakes::set_output(const std::string& tool, const std::string& text) {
  write_file(file(tool + ".output"), text);
}

void InstallerFakes::kill_when_run(const std::string& tool) { write_file(file(tool + ".killed"), ""); }

void InstallerFakes::set_password(const std::string& password) { write_file(file("password"), password); }

std::vector<std::string> InstallerFakes::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file("log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string InstallerFakes::file(const std::string& name) const { return m_root + "/state/" + name; }

namespace {
void point(const std::string& link, const std::string& target) {
  std::error_code ignored;
  fs::remove(link, ignored);
  if (!target.empty()) fs::create_directory_symlink(target, link);
}
}  // namespace

void InstallerFakes::point_tmp(const std::string& target) { point(m_tmp_link, target); }
void InstallerFakes::point_cache(const std::string& target) { point(m_cache_link, target); }

}  // namespace test_support
