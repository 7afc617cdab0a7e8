/*
 * Makes keys, signatures and packages by running the real command line tools in scratch
 * directories and reading back the files they write. run_command() is the way to those tools, and
 * it looks them up on the search path that narrow_search_path() saved in the environment, if it
 * was called. Packages are kept for the life of the process, whereas each signature is made anew.
 * A tool that fails while making a fixture ends in a std::runtime_error.
 */
#include "support/release_fixtures.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir(std::string_view under) {
  // mkdtemp replaces the X's in place, so the pattern must be a writable string.
  std::string pattern = std::string(under) + "/veltrin-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + std::string(under));
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_path, ignored);
}

std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// A file that is missing or cannot be opened reads as an empty string, which callers cannot tell
// from an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces earlier contents. The chmod after closing sets exactly the given mode, whatever the
// umask, and also on a file that already existed.
void write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ::chmod(path.c_str(), mode);
}

namespace {
// Carried in the environment, so that a death test's re-executed child finds it as well.
constexpr const char* k_tool_path = "VELTRIN_TEST_TOOL_PATH";
}  // namespace

void narrow_search_path(const std::string& dir) {
  // Only the first call saves PATH. A later call, or a re-executed child, would otherwise save the
  // narrowed path and the tools would be lost.
  if (!std::getenv(k_tool_path)) {
    const char* path = std::getenv("PATH");
    ::setenv(k_tool_path, path && *path ? path : "/usr/bin:/bin", 1);
  }
  ::setenv("PATH", dir.c_str(), 1);
}

int run_command(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gchar** envp = g_get_environ();
  // Only the child's copy of the environment gets the saved PATH; this process keeps the narrowed
  // one. The FROM_ENVP flag below makes the lookup of argv[0] use that copy too.
  if (const char* tools = std::getenv(k_tool_path)) envp = g_environ_setenv(envp, "PATH", tools, TRUE);
  int flags = G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_STDERR_TO_DEV_NULL;
  if (!output) flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
  const gboolean ran = g_spawn_sync(nullptr, args.data(), envp, static_cast<GSpawnFlags>(flags), nullptr,
                                    nullptr, output ? &out : nullptr, nullptr, &status, &error);
  g_strfreev(envp);
  if (!ran) {
    g_error_free(error);
    return -1;
  }
  if (output) {
    *output = out ? out : "";
    g_free(out);
  }
  // A tool killed by a signal gives -1, the same as one that could not start.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// m_dir is declared before the two paths, so it exists when they are built from it. -W makes a key
// without a password, so no minisign call stops to prompt.
MinisignKey::MinisignKey() : m_pub(m_dir.file("key.pub")), m_key(m_dir.file("key.sec")) {
  if (run_command({"minisign", "-G", "-W", "-f", "-p", m_pub, "-s", m_key}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
}

std::string MinisignKey::pubkey_b64() const { return base64(read_file(m_pub)); }

std::string MinisignKey::sign(std::string_view bytes, SignatureKind kind, std::string_view trusted_comment) const {
  // Gives each call file names of its own, so that several threads can sign with one key.
  static std::atomic<int> counter{0};
  const std::string name = m_dir.file("artifact" + std::to_string(counter++));
  write_file(name, bytes);
  std::vector<std::string> argv = {"minisign", "-S", "-s", m_key, "-m", name, "-x", name + ".minisig", "-t",
                                   std::string(trusted_comment)};
  // Puts -l right after -S, giving "minisign -S -l -s ...".
  if (kind == SignatureKind::legacy) argv.insert(argv.begin() + 2, "-l");
  if (run_command(argv) != 0) throw std::runtime_error("minisign -S failed");
  const std::string signature = read_file(name + ".minisig");
  std::filesystem::remove(name);
  std::filesystem::remove(name + ".minisig");
  return base64(signature);
}

namespace {

// Made once per key, under a lock: tests of several threads may ask.
const std::string& made_once(const std::string& key, const std::function<std::string()>& make) {
  static std::mutex lock;
  static std::map<std::string, std::string> made;
  // The lock is held while make runs, so a second thread asking for the same key waits and gets
  // the finished value. make must not call made_once itself, as the mutex is not recursive. If
  // make throws, nothing is stored and the next call tries again.
  std::lock_guard guard(lock);
  auto found = made.find(key);
  if (found == made.end()) found = made.emplace(key, make()).first;
  // Map entries do not move when others are added, so the reference stays good after the lock is
  // released.
  return found->second;
}

}  // namespace

const std::string& debian_package(const std::string& name, const std::string& version) {
  // The "deb " prefix keeps this key apart from the rpm of the same name and version.
  return made_once("deb " + name + " " + version, [&] {
    TempDir dir;
    // The tree holds nothing but the control directory, so the package installs no files.
    std::filesystem::create_directories(dir.file("root/DEBIAN"));
    write_file(dir.file("root/DEBIAN/control"),
               "Package: " + name + "\nVersion: " + version +
                   "\nArchitecture: all\nMaintainer: Test <t@example.invalid>\nDescription: test package\n");
    std::string output;
    if (run_command({"dpkg-deb", "--build", "--root-owner-group", dir.file("root"), dir.file("p.deb")}, &output) != 0) {
      throw std::runtime_error("dpkg-deb --build failed: " + output);
    }
    return read_file(dir.file("p.deb"));
  });
}

const std::string& rpm_package(const std::string& name, const std::string& version) {
  return made_once("rpm " + name + " " + version, [&] {
    TempDir dir;
    // The defines below fix the result at out/p.rpm; rpm's default name would contain the
    // architecture, name and version.
    write_file(dir.file("p.rpmbuild"), "Name: " + name + "\nVersion: " + version +
                                       "\nRelease: 1\nSummary: test\nLicense: none\nBuildArch: noarch\n"
                                       "%description\ntest package\n%files\n");
    std::string output;
    // HOME too: Debian's rpm keeps a database there.
    if (run_command({"env", "HOME=" + dir.path(), "rpmbuild", "-bb", "--quiet", "--define", "_topdir " + dir.file("top"),
                     "--define", "_rpmdir " + dir.file("out"), "--define", "_build_name_fmt p.rpm", dir.file("p.rpmbuild")},
                    &output) != 0) {
      throw std::runtime_error("rpmbuild failed: " + output);
    }
    return read_file(dir.file("out/p.rpm"));
  });
}

}  // namespace test_support
