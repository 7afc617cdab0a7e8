#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "support/installer_fakes.hpp"
#include "support/release_fixtures.hpp"
#include "update/install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veltrin::update;
using test_support::InstallerFakes;
using test_support::read_file;
using test_support::TempDir;
using test_support::debian_package;
using test_support::rpm_package;
using test_support::write_file;

// The call has to run before the tests start, which a static initializer ensures. GoogleTest takes
// over the environment and deletes it.
[[maybe_unused]] auto* const k_fakes = ::testing::AddGlobalTestEnvironment(new test_support::InstallerFakesEnvironment);

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Made at the first call and then shared. The language guards this initialization against
// concurrent calls, which matters because one test signs from two threads at once.
const test_support::MinisignKey& signing_key() {
  static const test_support::MinisignKey key;
  return key;
}

// Installation takes only verified bytes: sign them with a test key and verify, as a download does.
VerifiedArtifact verified(const std::vector<std::uint8_t>& artifact,
                          std::string_view trusted_comment = "timestamp:1\tfile:artifact") {
  const std::string text(artifact.begin(), artifact.end());
  auto checked = verify_artifact(
      artifact, signing_key().sign(text, test_support::SignatureKind::prehashed, trusted_comment),
      signing_key().pubkey_b64());
  if (!checked) ADD_FAILURE() << checked.error().message;
  return std::move(*checked);
}

// The magic number of an RPM file followed by zero bytes. The size decides how far it gets: 96
// bytes are refused as an unknown format, while 97 pass that test and fail later, when rpm reads
// the package.
std::string rpm_head(std::size_t size) {
  std::string head(size, '\0');
  head.replace(0, 4, "\xED\xAB\xEE\xDB");
  return head;
}

// A gzip tar archive of files (name, content, mode), in the order given.
std::string tar_gz(const std::vector<std::tuple<std::string, std::string, unsigned>>& files) {
  TempDir dir;
  std::vector<std::string> argv = {"tar", "-czf", dir.file("out.tar.gz"), "-C", dir.file("in")};
  for (const auto& [name, content, mode] : files) {
    // A name may contain a directory, as "dir/Veltrin_4.5.0.AppImage" does, and writing the file
    // does not create it.
    fs::create_directories(fs::path(dir.file("in/" + name)).parent_path());
    write_file(dir.file("in/" + name), content, mode);
    // tar stores entries in the order of its arguments, and the test for the first AppImage of an
    // archive relies on that order.
    argv.push_back(name);
  }
  EXPECT_EQ(test_support::run_command(argv), 0);
  return read_file(dir.file("out.tar.gz"));
}

// Signature and key stay empty because the artifact has been verified already. The test of the
// installed helper fills in the signature itself, since there it is handed on.
UpdateRecord record_for(PackageKind kind, std::string executable = "/opt/veltrin/veltrin-desktop") {
  UpdateRecord record;
  record.version = "4.5.0";
  record.package_kind = kind;
  record.executable_path = std::move(executable);
  return record;
}

// `canonical` throws when the path does not exist, so a directory that has vanished does not pass
// for an empty one.
bool empty_dir(const std::string& path) { return fs::is_empty(fs::canonical(path)); }

class InstallPackage : public ::testing::Test {
 protected:
  // `fakes` refers to the one shared instance, so anything an earlier test arranged would still
  // hold without this.
  void SetUp() override { fakes.reset(); }
  InstallerFakes& fakes = InstallerFakes::get();
  Installer installer;
};

// The order is pkexec, then a password dialog (zenity, then kdialog) feeding `sudo -S`, then plain
// sudo. After a reset pkexec and both dialogs fail while sudo and dpkg succeed, so a case arranges
// just what differs from that.
TEST_F(InstallPackage, TriesEachRouteToTheManagerInTurn) {
  const auto deb = bytes(debian_package());
  const struct {
    const char* what;
    std::function<void(InstallerFakes&)> arrange;
    std::vector<std::string> tools;  // the tools run, in order
    const char* outcome;             // "" for success
  } cases[] = {
      {"pkexec", [](InstallerFakes& f) { f.set_status("pkexec", 0); }, {"pkexec", "dpkg"}, ""},
      {"zenity then sudo -S",
       [](InstallerFakes& f) {
         f.set_status("zenity", 0);
         // The dialog's answer has leading spaces and a newline that the expected password lacks:
         // surrounding whitespace is dropped before sudo gets it.
         f.set_output("zenity", "  s3cret pass\n");
         f.set_password("s3cret pass");
       },
       {"pkexec", "zenity", "sudo", "dpkg"}, ""},
      {"kdialog when zenity fails",
       [](InstallerFakes& f) {
         f.set_status("kdialog", 0);
         f.set_output("kdialog", "s3cret pass\n");
         f.set_password("s3cret pass");
       },
       {"pkexec", "zenity", "kdialog", "sudo", "dpkg"}, ""},
      {"no dialog at all: plain sudo",
       [](InstallerFakes& f) {
         // A dialog that is absent leaves no log line, unlike one that runs and fails, so the
         // expected list goes straight from pkexec to sudo.
         f.remove("zenity");
         f.remove("kdialog");
       },
       {"pkexec", "sudo", "dpkg"}, ""},
      {"wrong password, then plain sudo fails",
       [](InstallerFakes& f) {
         f.set_status("zenity", 0);
         f.set_output("zenity", "wrong\n");
         f.set_password("s3cret pass");
         // The two sudo entries are different routes: the first is given the wrong password, the
         // second runs without one and fails by this status. Since zenity did answer, kdialog is
         // not asked.
         f.set_status("sudo", 1);
       },
       {"pkexec", "zenity", "sudo", "sudo"}, "Failed to install package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes.reset();
    c.arrange(fakes);
    auto installed = installer.install(record_for(PackageKind::deb), verified(deb));
    EXPECT_EQ(installed ? "" : installed.error().message, std::string(c.outcome));
    std::vector<std::string> tools;
    // A log line is the tool's name followed by its arguments, so the text before the first space
    // is the name; a line without a space is taken whole.
    for (const auto& line : fakes.log()) tools.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(tools, c.tools);
    if (!*c.outcome) {
      EXPECT_EQ(read_file(fakes.file("installed.deb")), debian_package());
    }
  }
}

TEST_F(InstallPackage, DeathByASignalIsAFailedInstallation) {
  const auto deb = bytes(debian_package());
  const struct {
    const char* what;
    std::function<void(InstallerFakes&)> arrange;
    std::vector<std::string> tools;
  } cases[] = {
      {"pkexec, then plain sudo",
       [](InstallerFakes& f) {
         f.set_status("pkexec", 0);
         // The status of 0 set above must not count: a process ended by a signal has no exit
         // status, and the installer has to move on to the next route.
         f.kill_when_run("pkexec");
         f.kill_when_run("sudo");
       },
       {"pkexec", "zenity", "kdialog", "sudo"}},
      {"the manager on every route",
       [](InstallerFakes& f) {
         f.set_status("pkexec", 0);
         f.set_status("zenity", 0);
         f.set_output("zenity", "s3cret pass\n");
         f.set_password("s3cret pass");
         // Here each route gets as far as dpkg and fails there, so the log shows dpkg three times:
         // after pkexec, after sudo with the password and after plain sudo.
         f.kill_when_run("dpkg");
       },
       {"pkexec", "dpkg", "zenity", "sudo", "dpkg", "sudo", "dpkg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes.reset();
    c.arrange(fakes);
    auto installed = installer.install(record_for(PackageKind::deb), verified(deb));
    EXPECT_EQ(installed ? "installed" : installed.error().message, "Failed to install package");
    std::vector<std::string> tools;
    for (const auto& line : fakes.log()) tools.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(tools, c.tools);
    EXPECT_TRUE(empty_dir(fakes.tmp_link()));
  }
}

TEST_F(InstallPackage, HandsOverAStagedPackageAndRemovesIt) {
  fakes.set_status("pkexec", 0);
  ASSERT_TRUE(installer.install(record_for(PackageKind::deb), verified(bytes(debian_package()))));
  const auto log = fakes.log();
  ASSERT_EQ(log.size(), 2u);
  const std::string prefix = "pkexec [dpkg] [-i] [" + fakes.tmp_link() + "/veltrin-update-deb-";
  ASSERT_EQ(log[0].rfind(prefix, 0), 0u) << log[0];
  // Takes the last bracketed argument without its brackets. In a line of 60 characters whose last
  // "[" is at 40, it starts at 41 and takes 60 - 40 - 2 = 18 characters, stopping before the "]"
  // at 59.
  const std::string package = log[0].substr(log[0].rfind('[') + 1, log[0].size() - log[0].rfind('[') - 2);
  EXPECT_EQ(fs::path(package).filename(), "package.deb");
  // The directory's name is the 19 characters of the prefix and 6 more that make it unique, 25 in
  // all.
  EXPECT_EQ(fs::path(package).parent_path().filename().string().size(), std::string("veltrin-update-deb-").size() + 6);
  EXPECT_FALSE(fs::exists(fs::path(package).parent_path()));
  EXPECT_TRUE(empty_dir(fakes.tmp_link()));

  // With the temporary directory gone the cache takes the package; without both, the
  // executable's own directory.
  TempDir app;
  const struct {
    bool tmp;
    bool cache;
    std::string where;
  } cases[] = {{false, true, fakes.cache_link()}, {false, false, app.path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fakes.reset();
    fakes.set_status("pkexec", 0);
    if (!c.tmp) fakes.point_tmp("");
    if (!c.cache) fakes.point_cache("");
    // The executable does not exist here; its path matters because its directory is the last place
    // to stage in. Since that directory starts out empty, the check below can tell whether the
    // staging was removed.
    ASSERT_TRUE(installer.install(record_for(PackageKind::rpm, app.file("veltrin-desktop")), verified(bytes(rpm_package()))));
    ASSERT_FALSE(fakes.log().empty());
    EXPECT_NE(fakes.log()[0].find("[rpm] [-U] [" + c.where + "/veltrin-update-rpm-"), std::string::npos)
        << fakes.log()[0];
    EXPECT_TRUE(empty_dir(c.where));
  }
}

TEST_F(InstallPackage, ThePasswordGoesOnlyToSudosStandardInput) {
  fakes.set_status("zenity", 0);
  fakes.set_output("zenity", "s3cret pass\n");
  fakes.set_password("s3cret pass");
  ASSERT_TRUE(installer.install(record_for(PackageKind::deb), verified(bytes(debian_package()))));
  // sudo reads the password up to a newline, so exactly one has to follow it.
  EXPECT_EQ(read_file(fakes.file("sudo.stdin")), "s3cret pass\n");
  const auto log = fakes.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "zenity [--password] [--title=Authentication Required] [--text=Enter your password to install "
                    "the update:]");
  EXPECT_EQ(log[2].rfind("sudo [-S] [dpkg] [-i] [", 0), 0u) << log[2];
  // The arguments of a process can be read by other users through the process list, so the
  // password must not appear in any command line, nor in the environments checked below.
  for (const auto& line : log) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  for (const char* env : {"sudo.env", "dpkg.env"}) {
    EXPECT_EQ(read_file(fakes.file(env)).find("s3cret"), std::string::npos) << env;
  }
}

TEST_F(InstallPackage, RefusesBeforeAnyPromptWhatCannotBeInstalled) {
  const auto deb = bytes(debian_package());
  // A proper archive for an AppImage build, so the refusal for a Debian build comes from the kind
  // of the record and not from a damaged file.
  const auto archive = bytes(tar_gz({{"Veltrin.AppImage", "image", 0755}}));
  // The trusted comment is covered by the signature and may name a version in a field set off by a
  // tab. The default comment names none, and such a signature is accepted for any release.
  const std::string signed_4_3 = "timestamp:1\tfile:a\tversion:4.3.0";
  const struct {
    const char* what;
    PackageKind kind;
    std::vector<std::uint8_t> artifact;
    std::string message;
    // Cases that leave this out get a comment without a version, so their outcome depends on the
    // artifact alone.
    std::string comment = "timestamp:1\tfile:artifact";
  } cases[] = {
      // Each package is read as what it says it is; the records offer veltrin-mcp-desktop 4.5.0.
      {"older Debian package", PackageKind::deb, bytes(debian_package("veltrin-mcp-desktop", "4.3.0")),
       "the package is veltrin-mcp-desktop 4.3.0, not the release 4.5.0"},
      {"Debian package of another name", PackageKind::deb, bytes(debian_package("veltrin-other", "4.5.0")),
       "the package is veltrin-other 4.5.0, not the release veltrin-mcp-desktop 4.5.0"},
      {"older RPM package", PackageKind::rpm, bytes(rpm_package("veltrin-mcp-desktop", "4.3.0")),
       "the package is veltrin-mcp-desktop 4.3.0, not the release 4.5.0"},
      {"RPM package of another name", PackageKind::rpm, bytes(rpm_package("veltrin-other", "4.5.0")),
       "the package is veltrin-other 4.5.0, not the release veltrin-mcp-desktop 4.5.0"},
      {"RPM head only", PackageKind::rpm, bytes(rpm_head(97)), ""},
      {"AppImage signed as another version", PackageKind::appimage, bytes("new image"),
       "the signature names version 4.3.0, not the release 4.5.0", signed_4_3},
      {"right package signed as another version", PackageKind::deb, deb,
       "the signature names version 4.3.0, not the release 4.5.0", signed_4_3},
      {"archive for a Debian build", PackageKind::deb, archive, "invalid updater binary format"},
      {"Debian package for an RPM build", PackageKind::rpm, deb, "invalid updater binary format"},
      {"96-byte RPM head", PackageKind::rpm, bytes(rpm_head(96)), "invalid updater binary format"},
      {"20 bytes of a Debian head", PackageKind::deb, bytes(debian_package().substr(0, 20)),
       "invalid updater binary format"},
      {"no rpm on the search path", PackageKind::rpm, bytes(rpm_head(97)),
       "the package manager `rpm` was not found on the search path"},
  };
  TempDir app;
  const std::string image = app.file("Veltrin.AppImage");
  write_file(image, "old image", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing resets the fakes inside this loop, so rpm stays gone for the rest of the test. This
    // case has to remain the last one that needs rpm.
    if (std::string(c.what) == "no rpm on the search path") fakes.remove("rpm");
    auto installed = installer.install(record_for(c.kind, image), verified(c.artifact, c.comment));
    ASSERT_FALSE(installed);
    // An empty message stands for a failure of rpm itself, whose own words follow the fixed
    // beginning; just that beginning is compared.
    if (c.message.empty()) {
      EXPECT_EQ(installed.error().message.rfind("the package could not be read with rpm: ", 0), 0u)
          << installed.error().message;
    } else {
      EXPECT_EQ(installed.error().message, c.message);
    }
    // An empty log means the refusal came before any password prompt or any attempt to gain
    // rights.
    EXPECT_TRUE(fakes.log().empty());
    EXPECT_TRUE(empty_dir(fakes.tmp_link()));
    EXPECT_EQ(read_file(image), "old image");
  }
}

TEST_F(InstallPackage, AnInstalledPackageInstallsThroughItsHelper) {
  // The layout of an installed package: bin/ and the helper under libexec/ beside it.
  TempDir prefix;
  fs::create_directories(prefix.file("bin"));
  fs::create_directories(prefix.file("libexec/veltrin-mcp-desktop"));
  const std::string helper = prefix.file("libexec/veltrin-mcp-desktop/install-update");
  // It says what the case gives it on standard error and ends with the case's status.
  write_file(helper, "#!/bin/sh\n/bin/cat '" + prefix.file("says") + "' >&2\nexit $(/bin/cat '" + prefix.file("status") + "')\n",
             0755);
  // The helper is found from the executable's place: from bin/veltrin-desktop up to the prefix and
  // down into libexec/veltrin-mcp-desktop.
  UpdateRecord record = record_for(PackageKind::deb, prefix.file("bin/veltrin-desktop"));
  // The helper receives this text as it stands, so it is set to a fixed value that can be compared
  // in the log. The script used here does not check it.
  record.signature = "c2lnbmF0dXJl";
  const auto deb = verified(bytes(debian_package()));
  // The line begins with the helper's name, and the expected error is the same text without that
  // name and the newline. In one case another line of output comes first, so the refusal has to be
  // picked out of the rest.
  const std::string refusal = "install-update: the package is veltrin-mcp-desktop 4.3.0, not the release 4.5.0\n";
  const struct {
    const char* what;
    std::function<void(InstallerFakes&)> arrange;
    std::string says;
    int status;
    // dpkg is in none of these lists, because the helper stands in its place. A refusal by the
    // helper ends the attempt at once, while a route on which the helper never ran leads to the
    // next one.
    std::vector<std::string> tools;
    const char* outcome;  // "" for success
  } cases[] = {
      {"pkexec runs it", [](InstallerFakes& f) { f.set_status("pkexec", 0); }, "", 0, {"pkexec"}, ""},
      {"its refusal is final", [](InstallerFakes& f) { f.set_status("pkexec", 0); },
       "Selecting a package\n" + refusal, 1, {"pkexec"}, "the package is veltrin-mcp-desktop 4.3.0, not the release 4.5.0"},
      {"a dismissed prompt, then the password",
       [](InstallerFakes& f) {
         f.set_status("zenity", 0);
         f.set_output("zenity", "s3cret pass\n");
         f.set_password("s3cret pass");
       },
       "", 0, {"pkexec", "zenity", "sudo"}, ""},
      {"a refusal through plain sudo",
       [](InstallerFakes& f) {
         f.remove("zenity");
         f.remove("kdialog");
       },
       refusal, 1, {"pkexec", "sudo"}, "the package is veltrin-mcp-desktop 4.3.0, not the release 4.5.0"},
      {"it never ran", [](InstallerFakes& f) { f.set_status("sudo", 1); }, refusal, 1,
       {"pkexec", "zenity", "kdialog", "sudo"}, "Failed to install package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes.reset();
    c.arrange(fakes);
    // The script reads both files when it runs, so they have to be written before `install` is
    // called.
    write_file(prefix.file("says"), c.says);
    write_file(prefix.file("status"), std::to_string(c.status) + "\n");
    auto installed = installer.install(record, deb);
    EXPECT_EQ(installed ? "" : installed.error().message, std::string(c.outcome));
    const auto log = fakes.log();
    std::vector<std::string> tools;
    for (const auto& line : log) tools.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(tools, c.tools);
    // The helper gets the staged package, the release's version and its signature, nothing else.
    ASSERT_FALSE(log.empty());
    const std::string prefix_of_call = "pkexec [" + helper + "] [" + fakes.tmp_link() + "/veltrin-update-deb-";
    EXPECT_EQ(log[0].rfind(prefix_of_call, 0), 0u) << log[0];
    // Together with the beginning checked above, this fixes the whole call: helper, package,
    // version and signature, with no further argument after them.
    EXPECT_TRUE(log[0].ends_with("/package.deb] [4.5.0] [c2lnbmF0dXJl]")) << log[0];
    EXPECT_FALSE(fs::exists(fakes.file("installed.deb")));
    EXPECT_TRUE(empty_dir(fakes.tmp_link()));
  }
}

// Polls the fakes' log until pred holds or the deadline passes.
bool log_until(InstallerFakes& fakes, const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The predicate is tried before the clock, so it is tested at least once, however short the
  // deadline. A false result also serves as evidence that something did not happen within that
  // time.
  while (!pred(fakes.log())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(InstallPackage, OneInstallationAtATime) {
  fakes.set_status("pkexec", 0);
  // Each pkexec now waits until it is released, so the first installation can be kept running
  // while the second one starts. Two runs need two releases.
  fakes.hold_pkexec();
  const auto deb = bytes(debian_package());
  // Builds a predicate that holds once at least `n` lines of the log are pkexec runs. The space in
  // "pkexec " ends the name, so a longer name would not match.
  const auto pkexec_runs = [](std::size_t n) {
    return [n](const std::vector<std::string>& log) {
      return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const std::string& l) {
               return l.rfind("pkexec ", 0) == 0;
             })) >= n;
    };
  };
  auto first = std::async(std::launch::async, [&] { return static_cast<bool>(installer.install(record_for(PackageKind::deb), verified(deb))); });
  ASSERT_TRUE(log_until(fakes, pkexec_runs(1), std::chrono::seconds(10)));
  std::promise<void> calling;
  auto second = std::async(std::launch::async, [&] {
    // Signals that the second thread is running, just before it calls `install`. Without this, a
    // thread slow to start could look like one that waits its turn during the 300 ms below.
    calling.set_value();
    return static_cast<bool>(installer.install(record_for(PackageKind::deb), verified(deb)));
  });
  calling.get_future().wait();
  // The second waits for the first: no second pkexec while the first still runs.
  EXPECT_FALSE(log_until(fakes, pkexec_runs(2), std::chrono::milliseconds(300)));
  fakes.release_pkexec();
  ASSERT_TRUE(log_until(fakes, pkexec_runs(2), std::chrono::seconds(10)));
  fakes.release_pkexec();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  std::vector<std::string> tools;
  for (const auto& line : fakes.log()) tools.push_back(line.substr(0, line.find(' ')));
  // The dpkg of the first installation comes before the pkexec of the second, so the two did not
  // overlap.
  EXPECT_EQ(tools, (std::vector<std::string>{"pkexec", "dpkg", "pkexec", "dpkg"}));
}

class ReplaceAppImage : public ::testing::Test {
 protected:
  Installer installer;
  void SetUp() override {
    fakes.reset();
    // Staging in the temporary directory, on the target's device.
    fakes.point_tmp(staging.path());
    write_file(target, "old image", 0755);
  }
  shell::Result<void> install(const std::string& artifact) {
    return installer.install(record_for(PackageKind::appimage, target), verified(bytes(artifact)));
  }
  // Three things make up a clean return: the old content, the old mode, without which the image
  // would not start, and no staged remains.
  void expect_old_image_back() {
    EXPECT_EQ(read_file(target), "old image");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    EXPECT_TRUE(empty_dir(staging.path()));
  }
  InstallerFakes& fakes = InstallerFakes::get();
  TempDir app;
  TempDir staging;
  // Members are initialized in the order of their declaration, so this has to stay below `app`,
  // from which the path is taken.
  const std::string target = app.file("Veltrin.AppImage");
};

TEST_F(ReplaceAppImage, WritesAPlainImageWithTheOldMode) {
  ASSERT_TRUE(install("new image"));
  EXPECT_EQ(read_file(target), "new image");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  EXPECT_TRUE(empty_dir(staging.path()));
  // Replacing a file the user can write needs no package manager and no password, so no tool may
  // have run.
  EXPECT_TRUE(fakes.log().empty());
}

TEST_F(ReplaceAppImage, UnpacksTheFirstAppImageOfAnArchive) {
  // The first entry contains ".AppImage" but ends in ".sig" and is passed over; the second matches
  // although it lies in a subdirectory; the third comes too late.
  const std::string archive = tar_gz({{"Veltrin.AppImage.sig", "signature", 0644},
                                      {"dir/Veltrin_4.5.0.AppImage", "first image", 0751},
                                      {"Other.AppImage", "second image", 0755}});
  ASSERT_TRUE(install(archive));
  EXPECT_EQ(read_file(target), "first image");
  // The mode is the one stored in the archive, 0751, and not the 0755 of the image it replaces. A
  // plain image brings no mode along and takes over the old one.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0751));
  EXPECT_TRUE(empty_dir(staging.path()));
}

TEST_F(ReplaceAppImage, PutsTheOldImageBackOnFailure) {
  // The extension is matched by case, and a name that is nothing but ".AppImage" counts as having
  // none. The last artifact starts like a gzip file, so it is read as an archive and fails there
  // instead of being written as a plain image.
  const struct {
    const char* what;
    std::string artifact;
    const char* message;  // nullptr: the archive reader's own words
  } cases[] = {
      {"only a lower-case extension", tar_gz({{"Veltrin.appimage", "image", 0755}}),
       "binary for the current target not found in the archive"},
      {"no extension of its own", tar_gz({{".AppImage", "image", 0755}, {"AppImage", "image", 0755}}),
       "binary for the current target not found in the archive"},
      {"broken gzip", "\x1f\x8b\x08garbage that does not inflate", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = install(c.artifact);
    ASSERT_FALSE(installed);
    if (c.message) {
      EXPECT_EQ(installed.error().message, c.message);
    }
    expect_old_image_back();
  }
  // Comes last because it takes away the old image that the cases above need. With nothing to
  // replace, the system's own error text is passed on.
  fs::remove(target);
  auto missing = install("new image");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(ReplaceAppImageOnAFullDisk, KeepsTheOldImageRunnable) {
  TempDir mount_point;
  // 64 KiB hold the old image and the staging directory, never a new image of a mebibyte.
  if (::geteuid() != 0 || ::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "needs root and the right to mount a tmpfs";
  }
  // Unmounts on every way out of the test, also when an assertion returns early. It is declared
  // after `mount_point` and so runs before that directory is removed; MNT_DETACH works even while
  // a file in it is still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  const std::string target = mount_point.file("Veltrin.AppImage");
  const std::string staging = mount_point.file("tmp");
  // The staging directory lies inside the small file system, so it shares the target's device and
  // the lack of space is met while the new image is being written.
  fs::create_directory(staging);
  InstallerFakes& fakes = InstallerFakes::get();
  fakes.reset();
  fakes.point_tmp(staging);
  const std::string old_image = "#!/bin/sh\necho old image\n";
  const std::string big(1 << 20, 'x');
  const struct {
    const char* what;
    std::string artifact;
  } cases[] = {{"plain image", big}, {"archived image", tar_gz({{"Veltrin.AppImage", big, 0755}})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(target, old_image, 0755);
    Installer installer;
    auto installed = installer.install(record_for(PackageKind::appimage, target), verified(bytes(c.artifact)));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "No space left on device");
    EXPECT_EQ(read_file(target), old_image);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    EXPECT_TRUE(empty_dir(staging));
    // Running the image shows that content and mode are both intact: a file cut short or without
    // its execute bit would not print the line and end with 0.
    FILE* run = ::popen(target.c_str(), "r");
    ASSERT_NE(run, nullptr);
    char line[64] = {};
    EXPECT_NE(std::fgets(line, sizeof line, run), nullptr);
    EXPECT_EQ(::pclose(run), 0);
    EXPECT_STREQ(line, "old image\n");
  }
  // This test has no fixture to clean up after it, and the temporary directory of the fakes still
  // points into the file system that is about to be unmounted.
  fakes.reset();
}

TEST_F(ReplaceAppImage, StagesOnlyOnTheTargetsDevice) {
  // /dev/shm is a tmpfs here; elsewhere the case cannot be made without mounting one.
  struct stat shm {};
  struct stat own {};
  // The test needs /dev/shm to exist, to be writable and to have another device number than the
  // target's directory; otherwise there is nothing to tell apart.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(app.path().c_str(), &own) != 0 || shm.st_dev == own.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable file system on another device than " << app.path();
  }
  TempDir other_device("/dev/shm");
  TempDir cache;
  const struct {
    const char* what;
    std::string cache;
  } cases[] = {{"the cache shares the device", cache.path()}, {"only the target's directory does", other_device.path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A mode other than the fixture's 0755, so the check below shows that it was taken from the
    // file being replaced.
    write_file(target, "old image", 0700);
    // Replaces the staging directory set up by the fixture. The temporary directory is now on the
    // wrong device in both cases, so it has to be passed over although it can be written to.
    fakes.point_tmp(other_device.path());
    fakes.point_cache(c.cache);
    ASSERT_TRUE(install("new image"));
    EXPECT_EQ(read_file(target), "new image");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0700));
    EXPECT_TRUE(empty_dir(other_device.path()));
    EXPECT_TRUE(empty_dir(cache.path()));
    // A single entry means that just the image remains: neither a staging directory made beside it
    // nor a copy of the old image was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.path()), fs::directory_iterator()), 1);
  }
}

// The order is the order of preference that the staged package test observes. The first two are
// the paths as the environment gives them, and the third is the directory part of the executable's
// path.
TEST(StagingLocations, FollowTheEnvironmentThenTheExecutable) {
  const auto locations = staging_locations("/opt/veltrin/veltrin-desktop");
  ASSERT_EQ(locations.size(), 3u);
  EXPECT_EQ(locations[0], InstallerFakes::get().tmp_link());
  EXPECT_EQ(locations[1], InstallerFakes::get().cache_link());
  EXPECT_EQ(locations[2], "/opt/veltrin");
}

}  // namespace
