// A scratch directory for tests that write desktop entries and run desktop tools: environment
// variables set for the test's lifetime, and fake tools on PATH that record their arguments.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Sets or unsets variables and puts the old values back on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

class DesktopSandbox {
 public:
  // A fresh directory under the system's temporary directory, removed on destruction.
  DesktopSandbox();
  ~DesktopSandbox();
  DesktopSandbox(const DesktopSandbox&) = delete;
  DesktopSandbox& operator=(const DesktopSandbox&) = delete;

  const std::string& root() const { return m_root; }
  // Makes PATH hold only a directory with the named fakes of helpers/record_args.
  void install_tools(const std::vector<std::string>& names);
  // The calls the fakes recorded, one per call: program name and arguments.
  std::vector<std::vector<std::string>> calls() const;
  ScopedEnv& env() { return m_env; }

 private:
  std::string m_root;
  ScopedEnv m_env;
};

std::optional<std::string> read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace test_support
