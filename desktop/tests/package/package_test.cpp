// The packages made by make-packages, installed with the real apt-get, dpkg and rpm in a scratch
// root, and the installed program updating itself from a release made by scripts/release.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "package_support.hpp"
#include "scratch_root.hpp"
#include "support/https_server.hpp"
#include "support/paths.hpp"
#include "support/release_fixtures.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using package_test::Ran;
using package_test::capture;
using package_test::package_dir;
using test_support::read_file;

constexpr const char* k_package = "veltrin-mcp-desktop";
const std::string k_version_a = VELTRIN_PACKAGE_VERSION_A;
const std::string k_version_b = VELTRIN_PACKAGE_VERSION_B;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself.
#define NEED_SCRATCH_ROOT()                                                    \
  if (!package_test::scratch_root_failure().empty())                          \
  GTEST_SKIP() << "no scratch root: " << package_test::scratch_root_failure()

// The version dpkg records as installed, or "" when the package is not installed.
std::string installed_version() {
  // The status words matter because dpkg still knows a package that was removed but left its
  // configuration files, and dpkg-query then succeeds too. "install ok installed 4.4.0" gives
  // "4.4.0"; a record with another status gives "".
  const Ran ran = capture({"dpkg-query", "-W", "-f=${Status} ${Version}", k_package});
  const std::string prefix = "install ok installed ";
  return ran.status == 0 && ran.out.rfind(prefix, 0) == 0 ? ran.out.substr(prefix.size()) : "";
}

// Installs the .deb as a user would, into the scratch root, after any earlier test's copy.
void install_fresh(const std::string& deb) {
  (void)capture({"dpkg", "--purge", k_package});
  // apt-get takes an argument containing a slash as a package file, and unlike dpkg -i it also
  // fetches the dependencies. The ASSERT below leaves only this helper, so callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE to stop their own test as well.
  const Ran ran = capture({"apt-get", "install", "-y", "-q", "--no-install-recommends", deb});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
}

bool has_marker(const std::string& file, const std::string& kind) {
  // The marker is searched for as plain bytes in the whole executable; std::string::find does not
  // stop at NUL bytes. The kind is the end of the searched text, for example
  // VELTRIN_BUNDLE_KIND_VAR_DEB.
  return read_file(file).find("VELTRIN_BUNDLE_KIND_VAR_" + kind) != std::string::npos;
}

TEST(DebPackage, InstallsWhereTheApplicationAndItsUpdaterExpect) {
  NEED_SCRATCH_ROOT();
  ASSERT_NO_FATAL_FAILURE(install_fresh(package_test::only_file(package_dir("a"), ".deb")));
  EXPECT_EQ(installed_version(), k_version_a);

  const std::string share = "/usr/share/";
  for (const std::string& path : std::vector<std::string>{
           "/usr/bin/veltrin-desktop", "/usr/bin/veltrin-mcp",
           share + "applications/veltrin-desktop.desktop",
           share + "icons/hicolor/32x32/apps/veltrin-desktop.png",
           share + "icons/hicolor/128x128/apps/veltrin-desktop.png",
           share + "icons/hicolor/128x128@2/apps/veltrin-desktop.png",
           share + "icons/hicolor/scalable/apps/veltrin-desktop.svg",
           share + "metainfo/com.veltrin.mcp.desktop.metainfo.xml",
           share + "man/man1/veltrin-desktop.1.gz",
           share + "doc/veltrin-mcp-desktop/copyright",
           share + "doc/veltrin-mcp-desktop/changelog.gz",
       }) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  }
  // The process facility runs the sidecar from beside the resolved executable.
  const auto resolved = std::filesystem::canonical("/usr/bin/veltrin-desktop");
  EXPECT_EQ(::access((resolved.parent_path() / "veltrin-mcp").c_str(), X_OK), 0);

  const std::string entry = share + "applications/veltrin-desktop.desktop";
  const Ran desktop = capture({"desktop-file-validate", entry});
  EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
  EXPECT_EQ(desktop.out + desktop.err, "");
  const std::string entry_text = read_file(entry);
  EXPECT_NE(entry_text.find("\nStartupWMClass=veltrin-desktop\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nMimeType=x-scheme-handler/veltrin;\n"), std::string::npos) << entry_text;
  const Ran metainfo =
      capture({"appstreamcli", "validate", "--pedantic", "--no-net", share + "metainfo/com.veltrin.mcp.desktop.metainfo.xml"});
  EXPECT_EQ(metainfo.status, 0) << metainfo.out << metainfo.err;
  // Debian 12's validator predates the developer element with its id (AppStream 1.0), and says so.
  EXPECT_EQ(metainfo.out.find("\nW: "), std::string::npos) << metainfo.out;
  EXPECT_NE(metainfo.out.find("I: com.veltrin.mcp.desktop:"), std::string::npos) << metainfo.out;
  std::istringstream findings(metainfo.out);
  for (std::string line; std::getline(findings, line);) {
    if (line.size() > 2 && line[1] == ':' && line[0] != ' ') {
      EXPECT_NE(line.find(": unknown-tag developer"), std::string::npos) << line;
    }
  }

  // The staged executable was marked before the package's digests were taken.
  EXPECT_TRUE(has_marker("/usr/bin/veltrin-desktop", "DEB"));
  const Ran verify = capture({"dpkg", "--verify", k_package});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out, "");

  const Ran version = capture({"veltrin-desktop", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "veltrin-desktop " + k_version_a + "\n");

  for (const char* program : {"/usr/bin/veltrin-desktop", "/usr/bin/veltrin-mcp"}) {
    EXPECT_NE(capture({"file", "-b", program}).out.find(", stripped"), std::string::npos) << program;
  }
  // The packages of the tests carry the development sidecar, and say so.
  EXPECT_NE(capture({"dpkg-query", "-W", "-f=${Description}", k_package}).out.find("development stand-in for veltrin-mcp"),
            std::string::npos);
  // Libraries found by dpkg-shlibdeps, and the programs the application runs or loads.
  const std::string depends = capture({"dpkg-query", "-W", "-f=${Depends}", k_package}).out;
  for (const char* dependency : {"libwebkit2gtk-4.1-0 (>= ", "libgtk-3-0 (>= ", "libcurl4 (>= ", "libsodium23 (>= ",
                                 "libayatana-appindicator3-1 | libappindicator3-1", "lsof", "procps",
                                 "xdg-utils", "desktop-file-utils", "pkexec"}) {
    EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " in " << depends;
  }
  // pkexec is its own package since Debian 12; policykit-1 is only a transition there.
  EXPECT_EQ(depends.find("policykit-1"), std::string::npos) << depends;
  EXPECT_EQ(capture({"dpkg-query", "-W", "-f=${Homepage}", k_package}).out, "https://veltrin.example/desktop");
}

// The .deb's files, unpacked into dir.
bool unpack(const std::string& deb, const std::string& dir) { return capture({"dpkg-deb", "-x", deb, dir}).status == 0; }

TEST(DebPackage, MetainfoListsEachReleaseOfTheShippedChangelog) {
  const std::string metainfo = "/usr/share/metainfo/com.veltrin.mcp.desktop.metainfo.xml";
  const std::string changelog = "/usr/share/doc/veltrin-mcp-desktop/changelog.gz";
  // A's version is the changelog's newest entry; B's is not listed, so B's package gets one of its own.
  test_support::TempDir a;
  ASSERT_TRUE(unpack(package_test::only_file(package_dir("a"), ".deb"), a.path()));
  const std::string a_releases = read_file(a.file(metainfo));
  const std::string a_changelog = capture({"gzip", "-dc", a.file(changelog)}).out;
  EXPECT_EQ(a_changelog.rfind("veltrin-mcp-desktop (" + k_version_a + ") stable; urgency=medium\n", 0), 0u) << a_changelog;
  EXPECT_NE(a_releases.find("<release version=\"" + k_version_a + "\" date=\"2027-01-02\">"), std::string::npos) << a_releases;
  // Each item of the entry, its continuation lines joined, is a list item of the release.
  EXPECT_NE(a_changelog.find("  * Opens veltrin: links from the browser and other programs.\n"), std::string::npos);
  EXPECT_NE(a_releases.find("<li>Opens veltrin: links from the browser and other programs.</li>"), std::string::npos);
  EXPECT_NE(a_releases.find("<li>A tray icon with \"Open Dashboard\" and \"Quit\". Closing the window keeps the "
                            "application in the tray; on a desktop"),
            std::string::npos)
      << a_releases;

  test_support::TempDir b;
  ASSERT_TRUE(unpack(package_test::only_file(package_dir("b"), ".deb"), b.path()));
  const std::string b_releases = read_file(b.file(metainfo));
  const std::string b_changelog = capture({"gzip", "-dc", b.file(changelog)}).out;
  EXPECT_EQ(b_changelog.rfind("veltrin-mcp-desktop (" + k_version_b + ") stable; urgency=medium\n", 0), 0u) << b_changelog;
  EXPECT_NE(b_changelog.find("\n\nveltrin-mcp-desktop (" + k_version_a + ") stable;"), std::string::npos) << b_changelog;
  const auto newer = b_releases.find("<release version=\"" + k_version_b + "\"");
  const auto older = b_releases.find("<release version=\"" + k_version_a + "\"");
  ASSERT_NE(newer, std::string::npos) << b_releases;
  EXPECT_LT(newer, older) << b_releases;
  EXPECT_NE(b_releases.find("<li>Release " + k_version_b + " of the Veltrin MCP desktop application.</li>"), std::string::npos);
  // The screenshot is the product site's, at the size of the image in the repository.
  EXPECT_NE(b_releases.find("<image type=\"source\" width=\"1180\" height=\"820\">https://veltrin.example/desktop/"
                            "screenshots/dashboard.png</image>"),
            std::string::npos);
  EXPECT_NE(b_releases.find("<url type=\"bugtracker\">https://veltrin.example/desktop/issues</url>"), std::string::npos);
  EXPECT_NE(b_releases.find("<developer id=\"com.veltrin\">"), std::string::npos);
}

TEST(PackageScript, RefusesToPackageWithoutASidecar) {
  // With a real sidecar in place the script would not refuse, so there would be nothing to check.
  if (std::filesystem::exists(test_support::source_dir() + "/desktop/binaries/veltrin-mcp")) {
    GTEST_SKIP() << "desktop/binaries/veltrin-mcp is present here";
  }
  test_support::TempDir dir;
  // Both output folders are redirected into the temporary directory, so the checks below look at
  // paths that only this run could have created.
  const Ran ran = capture({test_support::source_dir() + "/scripts/package", "deb"},
                          {"VELTRIN_PACKAGE_TREE=" + dir.file("tree"), "VELTRIN_PACKAGE_DIST=" + dir.file("dist")});
  EXPECT_NE(ran.status, 0);
  // The comparison is exact, so a line from any other tool on stderr would fail it too.
  EXPECT_EQ(ran.err,
            "package: desktop/binaries/veltrin-mcp is missing: place the veltrin-mcp program there, or pass "
            "-DVELTRIN_PACKAGE_DEV_SIDECAR=ON to package the development sidecar\n");
  // It stops before anything is configured, built or packaged.
  EXPECT_FALSE(std::filesystem::exists(dir.file("tree")));
  // The output folder may have been created before the refusal, but it must be empty; the build
  // tree must not exist at all.
  EXPECT_TRUE(!std::filesystem::exists(dir.file("dist")) || std::filesystem::is_empty(dir.file("dist")));
}

// The tags a checker prints for the package, each as "level tag [detail]", sorted. Lintian
// writes "W: package: tag ...", rpmlint "package: W: tag ..."; explanations ("N:") are left out.
std::vector<std::string> tags_of(const std::string& output, const std::string& package) {
  std::vector<std::string> tags;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 3 && line[1] == ':' && line[2] == ' ' && line.compare(3, package.size() + 2, package + ": ") == 0) {
      if (line[0] != 'N') tags.push_back(line.substr(0, 1) + " " + line.substr(3 + package.size() + 2));
    } else if (line.compare(0, package.size() + 2, package + ": ") == 0 && line.size() > package.size() + 5) {
      const std::string rest = line.substr(package.size() + 2);
      if (rest[1] == ':') tags.push_back(rest.substr(0, 1) + " " + rest.substr(3));
    }
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST(DebPackage, LintianPedanticShowsOnlyTheExplainedTags) {
  const std::string deb = package_test::only_file(package_dir("a"), ".deb");
  ASSERT_FALSE(deb.empty());
  const Ran lintian = capture({"lintian", "-EiIL", "+pedantic", "--no-tag-display-limit", deb});
  EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;  // it fails on errors only
  // The sidecar is another program, documented on its own.
  const std::vector<std::string> explained = {"W no-manual-page [usr/bin/veltrin-mcp]"};
  auto tags = tags_of(lintian.out, k_package);
  // The optimiser builds some texts from pieces ("invalid international domain name" from "...nam"
  // and "e"), which the spelling check reads as words; which ones depends on the compiler.
  std::erase_if(tags, [](const std::string& tag) { return tag.rfind("I spelling-error-in-binary ", 0) == 0; });
  EXPECT_EQ(tags, explained) << lintian.out;
}

TEST(RpmPackage, ShowsItsFilesRequirementsAndMarkerAndInstallsIntoAScratchRoot) {
  NEED_SCRATCH_ROOT();
  const std::string rpm = package_test::only_file(package_dir("a"), ".rpm");
  // The -p option queries the package file itself, so nothing needs to be installed yet.
  const Ran files = capture({"rpm", "-qpl", rpm});
  ASSERT_EQ(files.status, 0) << files.err;
  for (const char* path : {"/usr/bin/veltrin-desktop\n", "/usr/bin/veltrin-mcp\n",
                           "/usr/share/applications/veltrin-desktop.desktop\n",
                           "/usr/share/icons/hicolor/scalable/apps/veltrin-desktop.svg\n",
                           "/usr/share/metainfo/com.veltrin.mcp.desktop.metainfo.xml\n",
                           "/usr/share/man/man1/veltrin-desktop.1.gz\n"}) {
    // Each expected path ends in a newline, so "/usr/bin/veltrin-mcp" is not satisfied by a longer
    // name that starts the same way.
    EXPECT_NE(files.out.find(path), std::string::npos) << path << files.out;
  }
  // Directories of the distribution's own packages are not claimed.
  for (const char* directory : {"/usr/share/applications\n", "/usr/share/icons\n", "/usr/share/man/man1\n"}) {
    // The newline after the directory means that only the directory listed as an entry of its own
    // counts; "/usr/share/applications/veltrin-desktop.desktop" does not match
    // "/usr/share/applications" followed by a line end.
    EXPECT_EQ(files.out.find(std::string("\n") + directory), std::string::npos) << directory;
  }

  const Ran requires_ = capture({"rpm", "-qp", "--requires", rpm});
  ASSERT_EQ(requires_.status, 0) << requires_.err;
  for (const char* required : {"lsof\n", "procps\n", "xdg-utils\n", "desktop-file-utils\n", "polkit\n",
                               "(libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit))\n",
                               "libwebkit2gtk-4.1.so.0()(64bit)\n", "libcurl.so.4()(64bit)\n"}) {
    EXPECT_NE(requires_.out.find(required), std::string::npos) << required << requires_.out;
  }
  // A requirement such as libcurl.so.4(CURL_OPENSSL_4)(64bit) names a symbol version that Debian's
  // libcurl defines. A system whose libcurl lacks that version could not satisfy the package, so
  // only the plain library name may appear.
  EXPECT_EQ(requires_.out.find("CURL_OPENSSL"), std::string::npos) << requires_.out;

  test_support::TempDir root;
  // The temporary root starts with no package database and no libraries, so a dependency check
  // could not pass; --nodeps leaves it out.
  const Ran installed = capture({"rpm", "--root", root.path(), "-i", "--nodeps", rpm});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const Ran query = capture({"rpm", "--root", root.path(), "-q", k_package});
  // rpm prints name-version-release.architecture, so version 4.4.0 gives
  // veltrin-mcp-desktop-4.4.0-1.x86_64.
  EXPECT_EQ(query.out, std::string(k_package) + "-" + k_version_a + "-1.x86_64\n");
  EXPECT_TRUE(has_marker(root.file("usr/bin/veltrin-desktop"), "RPM"));
  EXPECT_EQ(::access(root.file("usr/bin/veltrin-mcp").c_str(), X_OK), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(root.file("usr/share/applications/veltrin-desktop.desktop")));
  // Verification also checks dependencies unless told not to, and in this root they are still
  // absent.
  const Ran verify = capture({"rpm", "--root", root.path(), "-V", "--nodeps", k_package});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

TEST(RpmPackage, NamesItsHomeAndPackagerAndRpmlintShowsOnlyTheExplainedTags) {
  const std::string rpm = package_test::only_file(package_dir("a"), ".rpm");
  ASSERT_FALSE(rpm.empty());
  const Ran tags = capture({"rpm", "-qp", "--queryformat", "%{URL}\\n%{PACKAGER}\\n", rpm});
  EXPECT_EQ(tags.out, "https://veltrin.example/desktop\nVeltrin <packages@veltrin.example>\n") << tags.err;

  const Ran rpmlint = capture({"rpmlint", rpm});
  const std::vector<std::string> explained = {
      // Releases are signed with minisign beside the package, not with an rpm GPG key.
      "E no-signature",
      // LicenseRef- is SPDX's form for a licence of one's own, which no list of known ones has.
      "W invalid-license LicenseRef-proprietary",
      // Debian's rpmlint expects bzip2 man pages (openSUSE's choice); Fedora's rpm uses gzip.
      "W manpage-not-compressed bz2 /usr/share/man/man1/veltrin-desktop.1.gz",
      // This rpmlint (2.4) compares programs with man page sections, not names, so it misses
      // veltrin-desktop.1.gz; the sidecar has no man page of ours.
      "W no-manual-page-for-binary veltrin-desktop",
      "W no-manual-page-for-binary veltrin-mcp",
  };
  EXPECT_EQ(tags_of(rpmlint.out, std::string(k_package) + ".x86_64"), explained) << rpmlint.out << rpmlint.err;
}

// --- end to end ------------------------------------------------------------------------------

class DebUpdate : public testing::Test {
 protected:
  void SetUp() override {
    if (!package_test::scratch_root_failure().empty()) {
      GTEST_SKIP() << "no scratch root: " << package_test::scratch_root_failure();
    }
    if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
    // pkexec asks a polkit agent, and there is none here: this one records the action it would
    // ask for (the installed action whose exec.path names the program) and the command, and runs
    // it. With a file "swap-with" beside it, it first puts that file in place of the package, as
    // any process of the user could while the prompt is up.
    test_support::write_file(m_fakes.file("pkexec"), R"(#!/usr/bin/python3
import glob, os, shutil, sys, xml.etree.ElementTree as tree
here = os.path.dirname(os.path.abspath(__file__))
action = "no-action"
for policy in sorted(glob.glob("/usr/share/polkit-1/actions/*.policy")):
    for a in tree.parse(policy).getroot().iter("action"):
        for note in a.iter("annotate"):
            if note.get("key") == "org.freedesktop.policykit.exec.path" and note.text == sys.argv[1]:
                action = a.get("id")
with open(os.path.join(here, "pkexec.log"), "a") as log:
    log.write(" ".join([action] + sys.argv[1:]) + "\n")
if os.path.exists(os.path.join(here, "swap-with")):
    shutil.copyfile(os.path.join(here, "swap-with"), sys.argv[2])
os.execvp(sys.argv[1], sys.argv[1:])
)",
                             0755);
    for (const char* dir : {"home", "data", "config", "cache"}) std::filesystem::create_directory(m_home.file(dir));
    m_env = {{"PATH", m_fakes.path() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
             {"HOME", m_home.file("home")},
             {"XDG_DATA_HOME", m_home.file("data")},
             {"XDG_CONFIG_HOME", m_home.file("config")},
             {"XDG_CACHE_HOME", m_home.file("cache")}};
  }

  std::string pkexec_log() const {
    return std::filesystem::exists(m_fakes.file("pkexec.log")) ? read_file(m_fakes.file("pkexec.log")) : "";
  }

  // Starts the installed program, waits until its output holds `line` on the stream, and quits
  // it from its tray menu. Returns what it wrote.
  struct Output {
    std::string out;
    std::string err;
  };
  Output run_installed_until(const std::string& line, bool on_stdout, std::chrono::seconds timeout) {
    test_support::Program program({"/usr/bin/veltrin-desktop"}, m_env);
    const auto text = [&] { return on_stdout ? program.stdout_text() : program.stderr_text(); };
    const bool seen = test_support::poll_until([&] { return text().find(line) != std::string::npos; }, timeout);
    EXPECT_TRUE(seen) << "waiting for: " << line << "\nstdout:\n" << program.stdout_text() << "stderr:\n"
                      << program.stderr_text();
    std::vector<test_support::Xid> windows;
    test_support::poll_until([&] { return !(windows = test_support::find_windows("Veltrin MCP", program.pid())).empty(); }, 20s);
    EXPECT_EQ(windows.size(), 1u) << "the main window";
    if (!windows.empty()) m_wm_class = package_test::wm_class_instance(windows[0]);
    std::optional<test_support::IndicatorItem> tray;
    test_support::poll_until([&] { return (tray = test_support::find_indicator(program.pid())).has_value(); }, 10s);
    EXPECT_TRUE(tray) << "no tray icon";
    if (tray) {
      for (const auto& entry : test_support::menu_layout(*tray)) {
        if (entry.label == "Quit") (void)test_support::click(*tray, entry.id);
      }
    }
    const auto status = program.wait(20s);
    EXPECT_EQ(status, std::optional<int>(0)) << "the Quit item did not end it";
    return {program.stdout_text(), program.stderr_text()};
  }

  test_support::TempDir m_fakes;
  test_support::TempDir m_home;
  std::map<std::string, std::string> m_env;
  std::string m_wm_class;
};

TEST_F(DebUpdate, InstalledVersionUpdatesItselfFromASignedReleaseAndRefusesATamperedOne) {
  ASSERT_NO_FATAL_FAILURE(install_fresh(package_test::only_file(package_dir("a"), ".deb")));
  const std::string release_deb = package_test::only_file(package_dir("b"), ".deb");
  const auto good = std::make_shared<const std::string>(read_file(release_deb));
  auto tampered_bytes = *good;
  tampered_bytes[tampered_bytes.size() / 2] ^= 0x20;
  const auto tampered = std::make_shared<const std::string>(std::move(tampered_bytes));

  std::mutex lock;
  std::shared_ptr<const std::string> served = tampered;
  test_support::HttpsServer server(VELTRIN_PACKAGE_TEST_PORT);
  server.serve("/installers/latest/latest.json",
               test_support::HttpReply::text(200, read_file(package_dir("b") + "/latest.json")));
  // The packages require a signed manifest, as scripts/release signs it.
  const std::string manifest_signature = read_file(package_dir("b") + "/latest.json.minisig");
  server.serve("/installers/latest/latest.json.minisig",
               test_support::HttpReply::text(200, manifest_signature, "text/plain"));
  server.serve("/download/" + std::filesystem::path(release_deb).filename().string(),
               [&](const test_support::HttpRequest&) {
                 test_support::HttpReply reply;
                 std::lock_guard guard(lock);
                 reply.body = served;
                 reply.headers.emplace_back("Content-Type", "application/vnd.debian.binary-package");
                 return reply;
               });

  // A tampered release is refused before anything reaches the package manager.
  run_installed_until(
      "desktop update " + k_version_b + " failed to install: The signature verification failed\n", false, 90s);
  EXPECT_EQ(pkexec_log(), "");
  EXPECT_EQ(installed_version(), k_version_a);
  // The installed program told the release server it is the Debian package.
  const auto checks = server.requests("/installers/latest/latest.json");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].query, "kind=deb");
  const auto signature_requests = server.requests("/installers/latest/latest.json.minisig");
  ASSERT_FALSE(signature_requests.empty());
  EXPECT_EQ(signature_requests[0].query, "kind=deb");
  EXPECT_EQ(m_wm_class, "veltrin-desktop");  // the launcher's file name and StartupWMClass

  {
    std::lock_guard guard(lock);
    served = good;
  }
  // The staged package swapped for another signed one after the program's own check: root's
  // check refuses it, and its word is the last.
  std::filesystem::copy_file(package_test::only_file(package_dir("a"), ".deb"), m_fakes.file("swap-with"));
  run_installed_until("desktop update " + k_version_b + " failed to install: The signature verification failed\n",
                      false, 120s);
  EXPECT_EQ(installed_version(), k_version_a);
  std::filesystem::remove(m_fakes.file("swap-with"));

  run_installed_until(
      "desktop update " + k_version_b + " installed; it starts with the next launch.\n", false, 120s);
  const std::string log = pkexec_log();
  // Each time the helper, under its own action, with the package staged where --print-paths
  // says, the release's version and its signature from the manifest.
  const std::string places = capture({"veltrin-desktop", "--print-paths"}).out;
  const auto staging = places.find("\nstaging: ");
  ASSERT_NE(staging, std::string::npos) << places;
  const std::string folder = places.substr(staging + 10, places.find('\n', staging + 1) - staging - 10);
  const std::string entry = read_file(package_dir("b") + "/latest.json");
  const std::string signature = test_support::base64(read_file(release_deb + ".sig"));
  std::vector<std::string> calls;
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    calls.push_back(log.substr(start, end - start));
  }
  ASSERT_EQ(calls.size(), 2u) << log;
  for (const auto& call : calls) {
    EXPECT_EQ(call.rfind("com.veltrin.mcp.desktop.install-update /usr/libexec/veltrin-mcp-desktop/install-update " +
                             folder + "/", 0),
              0u)
        << call << "\n" << places;
    EXPECT_TRUE(call.ends_with("/package.deb " + k_version_b + " " + signature)) << call;
  }
  EXPECT_NE(entry.find(signature), std::string::npos);
  EXPECT_EQ(installed_version(), k_version_b);
  const Ran verify = capture({"dpkg", "--verify", k_package});
  EXPECT_EQ(verify.out, "") << verify.err;
  // The accepted manifest's timestamp is kept in the user's state folder.
  const std::string seen = m_home.file("home/.local/state/com.veltrin.mcp.desktop/release-manifest-timestamp");
  const auto signed_at = manifest_signature.find("timestamp:") + 10;
  EXPECT_EQ(read_file(seen), manifest_signature.substr(signed_at, manifest_signature.find('\t', signed_at) - signed_at) + "\n");

  // The next start is version B, and its dashboard says so.
  const auto next = run_installed_until("GET /shown/version/" + k_version_b + " 204", true, 90s);
  EXPECT_EQ(next.err.find("desktop update"), std::string::npos) << next.err;
  EXPECT_EQ(capture({"veltrin-desktop", "--version"}).out, "veltrin-desktop " + k_version_b + "\n");
  EXPECT_EQ(pkexec_log(), log) << "nothing more was installed";
}

}  // namespace
