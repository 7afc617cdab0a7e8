#include "update/install_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "update/package_identity.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

namespace veltrin::update {
namespace {

// As large as any artifact the application downloads.
constexpr std::uint64_t k_max_package = std::uint64_t{1} << 30;

// A directory only root can enter, removed with what it holds.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& parent) : m_path(parent + "/veltrin-install-XXXXXX") {
    if (!::mkdtemp(m_path.data())) {
      m_error = errno;
      m_path.clear();
    }
  }
  ~PrivateDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  // Fails with the system's message when it could not be made.
  shell::Result<std::string> path() const {
    if (m_path.empty()) return shell::fail("no private directory: " + shell::errno_error(m_error).message);
    return m_path;
  }

 private:
  std::string m_path;
  int m_error = 0;
};

// The package's bytes, read once from the file the caller named: never through a link, only
// from a regular file, at most the cap.
shell::Result<std::vector<std::uint8_t>> read_package(const std::string& path) {
  // Looked at before it is opened for reading: as root, opening a device or a FIFO acts on it (a
  // watchdog starts counting down, a tape rewinds, a FIFO's writer is let go).
  shell::Fd place(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!place) return shell::fail("the package " + path + " cannot be opened: " + shell::errno_error(errno).message);
  struct stat info{};
  if (::fstat(place.get(), &info) != 0) return shell::errno_error(errno);
  if (S_ISLNK(info.st_mode)) return shell::fail("the package " + path + " is a symbolic link");
  if (!S_ISREG(info.st_mode)) return shell::fail("the package " + path + " is not a regular file");
  // The same file again, not the path: nothing can be swapped in between.
  shell::Fd fd(::open(("/proc/self/fd/" + std::to_string(place.get())).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return shell::fail("the package " + path + " cannot be opened: " + shell::errno_error(errno).message);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return shell::fail("the package " + path + " cannot be read: " + shell::errno_error(errno).message);
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > k_max_package) {
      return shell::fail("the package " + path + " is larger than 1 GiB");
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

shell::Result<void> write_copy(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  shell::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return shell::errno_error(errno);
  if (auto written = shell::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      !written) {
    return written.error();
  }
  return fd.close();
}

// The version of this application that the package manager has installed.
shell::Result<Version> installed_version(PackageFormat format) {
  const bool deb = format == PackageFormat::deb;
  shell::Command query(deb ? "dpkg-query" : "rpm");
  if (deb) {
    query.args({"--show", "--showformat=${Status}\\n${Version}\\n", std::string(k_package_name)});
  } else {
    query.args({"-q", "--queryformat", "installed\\n%{VERSION}\\n", std::string(k_package_name)});
  }
  query.standard_input(shell::Stream::null);
  const std::string unknown = "the installed version of " + std::string(k_package_name) + " cannot be read";
  auto ran = shell::run_captured(query, 64 * 1024);
  if (!ran) return shell::fail(unknown + ": " + ran.error().message);
  const std::string& out = ran->stdout_bytes;
  const std::string installed = deb ? "install ok installed\n" : "installed\n";
  // One installed copy, or no answer that counts.
  if (ran->status.code != 0 || !out.starts_with(installed) || out.back() != '\n' ||
      out.find('\n', installed.size()) != out.size() - 1) {
    return shell::fail(unknown);
  }
  const std::string text = out.substr(installed.size(), out.size() - installed.size() - 1);
  auto version = parse_version(text);
  if (!version) return shell::fail(unknown + ": " + text + ": " + version.error().message);
  return *version;
}

shell::Result<std::vector<std::string>> checked_install(const std::vector<std::string>& args,
                                                        const HelperSettings& settings, const PrivateDir& dir) {
  const std::string& path = args[0];
  const std::string& told = args[1];
  const std::string& signature = args[2];
  auto version = parse_version(told);
  if (!version || version->text() != told) return shell::fail("the version " + told + " is not a release version");

  auto bytes = read_package(path);
  if (!bytes) return bytes.error();
  auto private_path = dir.path();
  if (!private_path) return private_path.error();
  // From here on only the copy counts: nobody but root can change it.
  const bool deb = is_debian_package(*bytes);
  if (!deb && !is_rpm_package(*bytes)) return shell::fail("the package is neither a Debian nor an RPM package");
  const PackageFormat format = deb ? PackageFormat::deb : PackageFormat::rpm;
  const std::string copy = *private_path + (deb ? "/package.deb" : "/package.rpm");
  if (auto written = write_copy(copy, *bytes); !written) {
    return shell::fail("the package cannot be copied: " + written.error().message);
  }

  auto verified = verify_artifact(std::move(*bytes), signature, settings.pubkey);
  if (!verified) return verified.error();
  if (auto named = check_signed_version(verified->trusted_comment(), told); !named) return named.error();
  auto identity = read_package_identity(format, copy);
  if (!identity) return identity.error();
  if (auto same = check_release_identity(*identity, told); !same) return same.error();
  auto installed = installed_version(format);
  if (!installed) return installed.error();
  if (!is_newer(*version, *installed)) {
    return shell::fail("the release " + told + " is not newer than the installed " + installed->text());
  }
  if (deb) return std::vector<std::string>{"dpkg", "-i", copy};
  return std::vector<std::string>{"rpm", "-U", copy};
}

int refuse(const std::string& why, int status = 1) {
  std::cerr << "install-update: " << why << std::endl;
  return status;
}

}  // namespace

int run_install_helper(const std::vector<std::string>& args, const HelperSettings& settings) {
  if (args.size() != 3) return refuse("usage: install-update PACKAGE VERSION SIGNATURE", 2);
  if (::geteuid() != 0) return refuse("must run as root, through pkexec or sudo");
  const PrivateDir dir(settings.private_parent);
  auto install = checked_install(args, settings, dir);
  if (!install) return refuse(install.error().message);

  shell::Command manager((*install)[0]);
  manager.args({install->begin() + 1, install->end()});
  auto status = shell::run_inherited(manager);
  const std::string command = (*install)[0] + " " + (*install)[1];
  if (!status) return refuse(command + " could not be run: " + status.error().message);
  if (status->code == 0) return 0;
  // The manager's own status, so the caller sees what it said.
  return refuse(command + " failed: " + shell::describe(*status), status->code.value_or(1));
}

}  // namespace veltrin::update
