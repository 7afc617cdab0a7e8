/*
 * Gives a test its own temporary directory and changes environment variables only until the test
 * ends. install_tools() fills bin/ with symlinks to one recording helper, and calls() reads back
 * the file that RECORD_ARGS_FILE names. Two free functions read and write whole files for the
 * tests.
 */
#include "support/desktop_sandbox.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/paths.hpp"

namespace test_support {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : m_saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first set() of a name saves the old value, so setting PATH twice still brings back
  // the one from before; nullopt records that the variable was unset.
  if (!m_saved.count(name)) {
    const char* old = std::getenv(name.c_str());
    m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

DesktopSandbox::DesktopSandbox() {
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp("desktop-sandbox-XXXXXX", &error);
  if (!made) throw std::runtime_error(error ? error->message : "g_dir_make_tmp failed");
  m_root = made;
  g_free(made);
  m_env.set("RECORD_ARGS_FILE", m_root + "/calls.txt");
}

DesktopSandbox::~DesktopSandbox() {
  // The error_code overload keeps a failed removal from throwing out of the destructor. The
  // variables are restored after this body, when m_env is destroyed.
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

void DesktopSandbox::install_tools(const std::vector<std::string>& names) {
  const std::string bin = m_root + "/bin";
  std::filesystem::create_directories(bin);
  for (const auto& name : names) std::filesystem::create_symlink(helper("record_args"), bin + "/" + name);
  m_env.set("PATH", bin);
}

std::vector<std::vector<std::string>> DesktopSandbox::calls() const {
  std::vector<std::vector<std::string>> calls;
  // Without a recorded call there may be no file; the loop then reads nothing and the list is
  // empty.
  std::ifstream in(m_root + "/calls.txt");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> call;
    std::istringstream fields(line);
    // An empty field between two tabs is kept: "a\t\tb" gives "a", "" and "b".
    for (std::string field; std::getline(fields, field, '\t');) call.push_back(field);
    calls.push_back(call);
  }
  return calls;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace test_support
