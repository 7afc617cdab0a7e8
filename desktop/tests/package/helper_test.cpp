// The install helper as the packages install it, run as root in a scratch root with the real dpkg
// and rpm: it installs only a package root itself has checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "package_support.hpp"
#include "scratch_root.hpp"
#include "support/release_fixtures.hpp"

namespace {

using package_test::Ran;
using package_test::capture;
using package_test::package_dir;
using test_support::read_file;

constexpr const char* k_helper = "/usr/libexec/veltrin-mcp-desktop/install-update";
const std::string k_version_a = VELTRIN_PACKAGE_VERSION_A;
const std::string k_version_b = VELTRIN_PACKAGE_VERSION_B;

// A package signed with the release key of the packages under test, as scripts/release signs.
struct Signed {
  std::string path;
  std::string signature;  // base64 of the .sig file
};

Signed sign_release(const test_support::TempDir& dir, const std::string& name, const std::string& bytes,
                    const std::string& comment) {
  const std::string path = dir.file(name);
  test_support::write_file(path, bytes);
  const Ran ran = capture({"minisign", "-S", "-s", package_dir("key") + "/release.key", "-m", path, "-x",
                           path + ".sig", "-t", comment});
  EXPECT_EQ(ran.status, 0) << ran.err;
  return {path, test_support::base64(read_file(path + ".sig"))};
}

std::vector<std::string> private_dirs() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/var/tmp")) {
    if (entry.path().filename().string().starts_with("veltrin-install-")) found.push_back(entry.path());
  }
  return found;
}

struct Case {
  const char* what;
  Signed package;
  std::string told;
  std::string line;  // what the helper says on standard error
};

// Each case refused with its line, nothing installed and nothing left behind.
void expect_refused(const std::vector<Case>& cases, const std::function<std::string()>& installed,
                    const std::vector<std::string>& env = {}) {
  const std::string before = installed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = capture({k_helper, c.package.path, c.told, c.package.signature}, env);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "install-update: " + c.line + "\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(installed(), before);
  }
  EXPECT_TRUE(private_dirs().empty());
}

class InstallHelper : public testing::Test {
 protected:
  void SetUp() override {
    if (!package_test::scratch_root_failure().empty()) {
      GTEST_SKIP() << "no scratch root: " << package_test::scratch_root_failure();
    }
  }
  test_support::TempDir m_dir;
};

std::string dpkg_installed() {
  return capture({"dpkg-query", "-W", "-f=${Status} ${Version}", "veltrin-mcp-desktop"}).out;
}

TEST_F(InstallHelper, InstallsOnlyTheNewerReleaseItCheckedItself) {
  (void)capture({"dpkg", "--purge", "veltrin-mcp-desktop"});
  const Ran installed = capture({"apt-get", "install", "-y", "-q", "--no-install-recommends",
                                 package_test::only_file(package_dir("a"), ".deb")});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  ASSERT_EQ(dpkg_installed(), "install ok installed " + k_version_a);
  // Root's own, and what the polkit action names.
  struct stat info{};
  ASSERT_EQ(::stat(k_helper, &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  const std::string policy = read_file("/usr/share/polkit-1/actions/com.veltrin.mcp.desktop.install-update.policy");
  EXPECT_NE(policy.find(std::string(">") + k_helper + "</annotate>"), std::string::npos) << policy;

  const std::string release_deb = package_test::only_file(package_dir("b"), ".deb");
  const std::string release_bytes = read_file(release_deb);
  const Signed release{release_deb, test_support::base64(read_file(release_deb + ".sig"))};
  std::string tampered = release_bytes;
  tampered[tampered.size() / 2] ^= 0x20;
  test_support::write_file(m_dir.file("tampered.deb"), tampered);
  const std::string plain = "timestamp:1\tfile:p.deb";
  const test_support::MinisignKey other_key;
  const std::string link = m_dir.file("link.deb");
  std::filesystem::create_symlink(release_deb, link);
  // Opening a FIFO lets a writer waiting on it go, as opening a device acts on the device.
  const std::string fifo = m_dir.file("fifo.deb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> writer_let_go = false;
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    writer_let_go = true;
    if (fd >= 0) ::close(fd);
  });

  expect_refused(
      {
          {"a package of another name",
           sign_release(m_dir, "other.deb", test_support::debian_package("veltrin-other", k_version_b), plain),
           k_version_b, "the package is veltrin-other " + k_version_b + ", not the release veltrin-mcp-desktop " + k_version_b},
          {"an older release", sign_release(m_dir, "old.deb", test_support::debian_package("veltrin-mcp-desktop", "4.3.0"), plain),
           "4.3.0", "the release 4.3.0 is not newer than the installed " + k_version_a},
          {"the installed release again",
           sign_release(m_dir, "same.deb", test_support::debian_package("veltrin-mcp-desktop", k_version_a), plain),
           k_version_a, "the release " + k_version_a + " is not newer than the installed " + k_version_a},
          {"told another version", release, "4.5.0", "the signature names version " + k_version_b + ", not the release 4.5.0"},
          {"a tampered byte", {m_dir.file("tampered.deb"), release.signature}, k_version_b,
           "The signature verification failed"},
          {"another key", {release_deb, other_key.sign(release_bytes)}, k_version_b,
           "The signature was created with a different key than the one provided"},
          {"a link to the release", {link, release.signature}, k_version_b, "the package " + link + " is a symbolic link"},
          {"no package", {m_dir.file("missing.deb"), release.signature}, k_version_b,
           "the package " + m_dir.file("missing.deb") + " cannot be opened: No such file or directory"},
          {"a FIFO", {fifo, release.signature}, k_version_b, "the package " + fifo + " is not a regular file"},
      },
      dpkg_installed);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(writer_let_go) << "the helper opened the FIFO";
  while (!writer_let_go) {
    ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.join();

  // The caller may end us once the private copy is made, by a signal or a limit it chose, unless
  // we let neither: here a standard error whose reader is gone, and a file size limit.
  const std::string closed_stderr =
      "import os, subprocess, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "sys.exit(subprocess.run(sys.argv[1:], stderr=w).returncode & 255)\n";
  for (const auto& [what, runner] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"a standard error nobody reads", {"python3", "-c", closed_stderr}},
           {"a file size limit below the package's size", {"prlimit", "--fsize=4096", "--"}}}) {
    SCOPED_TRACE(what);
    std::vector<std::string> argv = runner;
    argv.insert(argv.end(), {k_helper, m_dir.file("tampered.deb"), k_version_b, release.signature});
    const Ran ran = capture(argv);
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_TRUE(private_dirs().empty());
  }

  // A caller's environment that sudo may pass on names nothing dpkg uses: not its database, not
  // its settings in the caller's home with their hooks.
  const std::string hook_ran = "/var/lib/veltrin-hook-ran";
  std::filesystem::create_directories(m_dir.file("home"));
  test_support::write_file(m_dir.file("home/.dpkg.cfg"), "post-invoke=touch " + hook_ran + "\n");
  std::filesystem::create_directories(m_dir.file("admin"));
  const Ran good = capture({k_helper, release.path, k_version_b, release.signature},
                           {"HOME=" + m_dir.file("home"), "DPKG_ADMINDIR=" + m_dir.file("admin")});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(dpkg_installed(), "install ok installed " + k_version_b);
  EXPECT_FALSE(std::filesystem::exists(hook_ran));
  EXPECT_TRUE(private_dirs().empty());
}

// Debian's rpm here, with the .rpm installed beside dpkg's world, as the package tests above do.
TEST_F(InstallHelper, ChecksAnRpmPackageTheSameWay) {
  // Debian's rpm keeps its database under $HOME: root's, in the scratch root, is the helper's.
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::vector<std::string> root_env = {"HOME=" + std::string(root->pw_dir)};
  const std::string rpm_a = package_test::only_file(package_dir("a"), ".rpm");
  const Ran installed = capture({"rpm", "-i", "--nodeps", rpm_a}, root_env);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const auto rpm_installed = [root_env] {
    return capture({"rpm", "-q", "--queryformat", "%{VERSION}", "veltrin-mcp-desktop"}, root_env).out;
  };
  // The caller's HOME, which sudo may pass on, names another database: one without A.
  std::filesystem::create_directories(m_dir.file("home"));
  const std::vector<std::string> env = {"HOME=" + m_dir.file("home")};
  ASSERT_EQ(rpm_installed(), k_version_a);
  const std::string plain = "timestamp:1\tfile:p.rpm";
  expect_refused(
      {
          {"a package of another name",
           sign_release(m_dir, "other.rpm", test_support::rpm_package("veltrin-other", k_version_b), plain), k_version_b,
           "the package is veltrin-other " + k_version_b + ", not the release veltrin-mcp-desktop " + k_version_b},
          {"an older release", sign_release(m_dir, "old.rpm", test_support::rpm_package("veltrin-mcp-desktop", "4.3.0"), plain),
           "4.3.0", "the release 4.3.0 is not newer than the installed " + k_version_a},
      },
      rpm_installed, env);

  // A newer release (without files, so that Debian's rpm finds nothing it cannot provide).
  const Signed newer = sign_release(m_dir, "newer.rpm", test_support::rpm_package("veltrin-mcp-desktop", k_version_b),
                                    plain + "\tversion:" + k_version_b);
  const Ran good = capture({k_helper, newer.path, k_version_b, newer.signature}, env);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(rpm_installed(), k_version_b);
  EXPECT_TRUE(private_dirs().empty());
}

}  // namespace
