// Recording stand-ins for pkexec, zenity, kdialog, sudo, dpkg and rpm, alone on PATH, and staging
// locations (TMPDIR, XDG_CACHE_HOME) that tests can point anywhere. The real tools would change
// this machine; only the queries that read a package file (dpkg-deb, rpm -qp) reach the real
// ones, unlogged.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

class InstallerFakes {
 public:
  // Created by InstallerFakesEnvironment before the first test.
  static InstallerFakes& get();

  // Every fake present again, with its default behaviour: pkexec refuses (126), the dialogs
  // fail (1), sudo and the package managers succeed, the log is empty, both staging links
  // point at fresh directories.
  void reset();
  void remove(const std::string& tool);
  void set_status(const std::string& tool, int status);
  void set_output(const std::string& tool, const std::string& text);  // a dialog's stdout
  void set_password(const std::string& password);  // what `sudo -S` accepts
  void kill_when_run(const std::string& tool);      // it dies by SIGKILL once it has logged its call

  // Makes every later pkexec run wait until release_pkexec() lets it go on.
  void hold_pkexec();
  void release_pkexec();

  // One entry per call, in order: the tool's name then each argument in brackets.
  std::vector<std::string> log() const;
  // Files the fakes leave: "<tool>.env" (its environment), "sudo.stdin", "installed.<suffix>"
  // (a copy of the package the manager got).
  std::string file(const std::string& name) const;

  // The directories behind TMPDIR and XDG_CACHE_HOME; an empty target removes the link, so
  // that no directory can be made there.
  void point_tmp(const std::string& target);
  void point_cache(const std::string& target);
  const std::string& tmp_link() const { return m_tmp_link; }
  const std::string& cache_link() const { return m_cache_link; }

  void set_up();  // environment changes: main thread, before any other thread

 private:
  void write_fake(const std::string& tool);
  std::string m_root;
  std::string m_bin;
  std::string m_tmp_link;
  std::string m_cache_link;
};

class InstallerFakesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InstallerFakes::get().set_up(); }
};

}  // namespace test_support
