// scripts/release on real packages: what it writes is what the updater accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "package_support.hpp"
#include "support/paths.hpp"
#include "support/release_fixtures.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"

namespace {

using package_test::Ran;
using package_test::capture;
using package_test::package_dir;
using test_support::read_file;

// Each test starts this script as a separate process and judges it by its exit status, its output
// and the files it leaves.
const std::string k_release = test_support::source_dir() + "/scripts/release";

// A copy of a made package in the artifacts' folder.
std::string copy_in(const test_support::TempDir& dir, const std::string& from, const std::string& name = "") {
  // An empty name keeps the package's own file name. A given name lets a case pass a package off
  // as something else, such as a deb called veltrin.zip. The copy throws if the target exists, so
  // two copies of one package in a folder need different names.
  const std::string to = dir.file(name.empty() ? std::filesystem::path(from).filename().string() : name);
  std::filesystem::copy_file(from, to);
  return to;
}

TEST(ReleaseScript, SignsEachArtifactAndListsItUnderItsPlatformKey) {
  const std::string deb = package_test::only_file(package_dir("b"), ".deb");
  ASSERT_FALSE(deb.empty());
  test_support::TempDir dir;
  const std::string release_deb = copy_in(dir, deb);
  // The version must match the deb's, since the script refuses artifacts whose versions differ.
  // For an AppImage it reads the version from the file name, so a few bytes of content are enough
  // here.
  const std::string appimage = dir.file("veltrin-mcp-desktop_" VELTRIN_PACKAGE_VERSION_B "_x86_64.AppImage");
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  test_support::write_file(appimage, "\x7f" "ELF an AppImage stand-in", 0755);

  // This base URL has no trailing slash while the other tests pass one; the expected entry URL has
  // one slash before the file name. The notes hold quotes and a newline, so they come back intact
  // only if the JSON escapes them.
  const Ran ran = capture({k_release, "--key", package_dir("key") + "/release.key", "--base-url",
                           "https://downloads.example/v4", "--notes", "Fixes \"quotes\" and\nlines",
                           "--pub-date", "2026-12-01T10:00:00+01:00", release_deb, appimage});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, dir.file("latest.json") + "\n");

  const auto body = veltrin::update::parse_json_body(read_file(dir.file("latest.json")));
  ASSERT_TRUE(body) << body.error().message;
  const auto manifest = veltrin::update::read_manifest(*body);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(body->value["version"], VELTRIN_PACKAGE_VERSION_B);
  EXPECT_EQ(body->value["notes"], "Fixes \"quotes\" and\nlines");
  // The date keeps the offset it was given: 10:00 at +01:00 is not rewritten as 09:00 in UTC.
  EXPECT_EQ(manifest->pub_date->rfc3339(), "2026-12-01T10:00:00+01:00");
  ASSERT_TRUE(manifest->platforms);
  ASSERT_EQ(manifest->platforms->size(), 2u);

  // The updater's key is the base64 of the whole .pub file, just as an entry's signature is the
  // base64 of the whole .sig file.
  const std::string pubkey = test_support::base64(read_file(package_dir("key") + "/release.pub"));
  const struct {
    veltrin::update::PackageKind kind;
    std::string artifact;
  } cases[] = {
      {veltrin::update::PackageKind::deb, release_deb},
      {veltrin::update::PackageKind::appimage, appimage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artifact);
    const auto entry = veltrin::update::choose_entry(*manifest, c.kind, std::nullopt);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->url, "https://downloads.example/v4/" + std::filesystem::path(c.artifact).filename().string());
    // The signature in the manifest is the .sig beside the artifact, and it verifies.
    EXPECT_EQ(entry->signature, test_support::base64(read_file(c.artifact + ".sig")));
    const std::string bytes = read_file(c.artifact);
    const auto verified =
        veltrin::update::verify_artifact({bytes.begin(), bytes.end()}, entry->signature, pubkey);
    ASSERT_TRUE(verified) << verified.error().message;
    // The signed comment names the release, beside minisign's own fields.
    const std::string& comment = verified->trusted_comment();
    // The lookup has two layers: an error if it fails, and an empty optional if the field is
    // absent. A failed lookup is recorded here and then returned as absent, so the caller's own
    // check fails as well.
    const auto field = [&](const char* key) -> std::optional<std::string> {
      auto found = veltrin::update::trusted_comment_field(comment, key);
      EXPECT_TRUE(found) << found.error().message;
      return found ? *found : std::nullopt;
    };
    EXPECT_EQ(field("version"), VELTRIN_PACKAGE_VERSION_B) << comment;
    EXPECT_EQ(field("file"), std::filesystem::path(c.artifact).filename().string());
    EXPECT_TRUE(field("timestamp")) << comment;
  }
  // No rpm was released, so asking for one must fail and not fall back to the deb.
  EXPECT_FALSE(veltrin::update::choose_entry(*manifest, veltrin::update::PackageKind::rpm, std::nullopt));
}

// The trusted comment of a .minisig file (its third line, after "trusted comment: ").
std::string trusted_comment_of(const std::string& minisig_file) {
  std::istringstream lines(read_file(minisig_file));
  std::string line;
  for (int i = 0; i < 3; ++i) std::getline(lines, line);
  // The prefix is 17 characters long. A line that lacks it gives an empty string.
  return line.starts_with("trusted comment: ") ? line.substr(17) : "";
}

std::int64_t field_of(const std::string& comment, const char* key) {
  auto field = veltrin::update::trusted_comment_field(comment, key);
  // A failed lookup and an absent field both give -1, which no real signing time equals, so the
  // comparisons in the test fail instead of passing by accident.
  return field && *field ? std::stoll(**field) : -1;
}

// Signs once with a validity of 7 days, records the files, renews, and then compares. The refused
// renewals come last, so that the renewed signature is the one they must leave alone.
TEST(ReleaseScript, SignsTheManifestWithItsValidityAndRenewsOnlyThat) {
  test_support::TempDir dir;
  const std::string appimage = dir.file("veltrin-mcp-desktop_" VELTRIN_PACKAGE_VERSION_B "_x86_64.AppImage");
  test_support::write_file(appimage, "\x7f" "ELF an AppImage stand-in", 0755);
  const std::string key = package_dir("key") + "/release.key";
  const std::string pub = package_dir("key") + "/release.pub";
  const std::string manifest = dir.file("latest.json");
  // Checks with the minisign program itself and not the updater's code. It runs after the first
  // signing and again after the renewal, on the same paths.
  auto verify = [&] {
    const Ran verified = capture({"minisign", "-V", "-p", pub, "-m", manifest, "-x", manifest + ".minisig"});
    EXPECT_EQ(verified.status, 0) << verified.err;
  };

  // Taken before the run, so the signed time is bounded on both sides. The clock counts whole
  // seconds, so both bounds include equality.
  const std::int64_t before = std::time(nullptr);
  const Ran ran = capture({k_release, "--key", key, "--base-url", "https://downloads.example/", "--valid-days", "7", appimage});
  ASSERT_EQ(ran.status, 0) << ran.err;
  verify();
  const std::string comment = trusted_comment_of(manifest + ".minisig");
  const std::int64_t timestamp = field_of(comment, "timestamp");
  EXPECT_GE(timestamp, before) << comment;
  EXPECT_LE(timestamp, std::time(nullptr)) << comment;
  // Expiry counts from the signed timestamp itself, so it is exact: 7 days are 604800 seconds.
  EXPECT_EQ(field_of(comment, "expires"), timestamp + 7 * 86400) << comment;
  auto file = veltrin::update::trusted_comment_field(comment, "file");
  EXPECT_TRUE(file && *file == std::optional<std::string>("latest.json")) << comment;

  // The bytes of every file a renewal must leave alone. The .minisig is left out because it is the
  // one file that changes.
  std::map<std::string, std::string> kept;
  for (const auto& name : {manifest, appimage, appimage + ".sig"}) kept[name] = read_file(name);
  // A renewal a second later has a later timestamp to show.
  while (std::time(nullptr) <= timestamp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Ran renewed = capture({k_release, "--renew", dir.path(), "--key", key});
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.out, manifest + ".minisig\n");
  verify();
  const std::string renewed_comment = trusted_comment_of(manifest + ".minisig");
  const std::int64_t renewed_at = field_of(renewed_comment, "timestamp");
  EXPECT_GT(renewed_at, timestamp) << renewed_comment;
  // The renewal passes no --valid-days, so the default of 30 days (2592000 seconds) applies, not
  // the 7 days of the first signing.
  EXPECT_EQ(field_of(renewed_comment, "expires"), renewed_at + 30 * 86400) << renewed_comment;
  for (const auto& [name, bytes] : kept) EXPECT_EQ(read_file(name), bytes) << name;
  // The four are the AppImage, its .sig, latest.json and latest.json.minisig. A leftover temporary
  // file would make five.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);

  const struct {
    std::vector<std::string> argv;
    std::string err;
  } refused[] = {
      {{k_release, "--renew", dir.file("none"), "--key", key},
       "release: cannot read " + dir.file("none/latest.json") + ": No such file or directory\n"},
      {{k_release, "--renew", dir.path(), "--key", key, appimage}, "scripts/release: error: --renew takes only --key and --valid-days\n"},
      {{k_release, "--renew", dir.path(), "--key", key, "--valid-days", "0"},
       "scripts/release: error: argument --valid-days: a whole number of days from 1 to 99999: '0'\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.argv.back());
    const Ran ran = capture(c.argv);
    EXPECT_NE(ran.status, 0);
    // Only the end is compared, because argparse prints its usage text ahead of the error line.
    // Its exit status also differs from that of the script's own refusals, hence the plain check
    // for nonzero above.
    EXPECT_TRUE(ran.err.ends_with(c.err)) << ran.err;
  }
  EXPECT_EQ(trusted_comment_of(manifest + ".minisig"), renewed_comment) << "a refused renewal changed the signature";
}

TEST(ReleaseScript, RefusesWhatCannotBeReleasedAndWritesNothing) {
  const std::string deb_a = package_test::only_file(package_dir("a"), ".deb");
  const std::string rpm_a = package_test::only_file(package_dir("a"), ".rpm");
  const std::string deb_b = package_test::only_file(package_dir("b"), ".deb");
  ASSERT_FALSE(deb_a.empty() || rpm_a.empty() || deb_b.empty());
  const std::string key = package_dir("key") + "/release.key";

  struct Case {
    const char* what;
    std::vector<std::string> sources;  // copied into the artifacts' folder under these names
    // Matched to sources by index; a source without a name here keeps its own.
    std::vector<std::string> names;
    // Option and value in turn, added after the defaults so that a row can override --key or
    // --base-url.
    std::vector<std::string> options;
    // The exact error output. When empty, only its shape is checked: one line that starts with
    // "release: ".
    std::string message;
  };
  // Each row has one reason to be refused. The two debs for one key are the same package under two
  // names, so their versions agree and only the key clashes. The first row spells out both package
  // versions, so it must change along with them.
  const Case cases[] = {
      {"versions differ", {rpm_a, deb_b}, {}, {}, "release: the artifacts carry different versions: 4.4.0, 4.4.1\n"},
      {"two for one key", {deb_a, deb_a}, {"a.deb", "b.deb"}, {}, "release: two artifacts for linux-x86_64-deb: a.deb and b.deb\n"},
      {"unknown kind", {deb_a}, {"veltrin.zip"}, {}, "release: veltrin.zip: not a .deb, .rpm, .AppImage or .AppImage.tar.gz\n"},
      {"not a package", {rpm_a}, {"broken.deb"}, {}, ""},
      {"AppImage without a version", {deb_a}, {"veltrin.AppImage"}, {},
       "release: cannot read a version from the name veltrin.AppImage: name it NAME_VERSION_ARCH.AppImage\n"},
      {"bad date", {deb_a}, {}, {"--pub-date", "2026-12-01 10:00"}, "release: --pub-date is not an RFC 3339 date-time: 2026-12-01 10:00\n"},
      {"impossible date", {deb_a}, {}, {"--pub-date", "2026-02-30T10:00:00Z"}, ""},
      {"relative base URL", {deb_a}, {}, {"--base-url", "downloads/"}, "release: the base URL must be an absolute URL: downloads/\n"},
      {"no key", {deb_a}, {}, {"--key", "/nonexistent/release.key"}, "release: cannot read the secret key /nonexistent/release.key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    std::vector<std::string> argv = {k_release, "--key", key, "--base-url", "https://downloads.example/"};
    for (std::size_t i = 0; i + 1 < c.options.size(); i += 2) {
      // A later option of the same name wins, as argparse reads them.
      argv.push_back(c.options[i]);
      argv.push_back(c.options[i + 1]);
    }
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      argv.push_back(copy_in(dir, c.sources[i], i < c.names.size() ? c.names[i] : ""));
    }
    const Ran ran = capture(argv);
    // Exactly 1, where argparse would exit with 2: these refusals come from the script's own
    // checks, even those about an option's value.
    EXPECT_EQ(ran.status, 1) << ran.err;
    if (c.message.empty()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The single newline below rules out a traceback.
      EXPECT_EQ(ran.err.rfind("release: ", 0), 0u) << ran.err;
      EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    } else {
      EXPECT_EQ(ran.err, c.message);
    }
    // The copied inputs are still in the folder, so outputs are looked for by name. The size test
    // comes first because size() - 4 would wrap around for a shorter name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.size() < 4 || name.substr(name.size() - 4) != ".sig") << name;
      EXPECT_NE(name, "latest.json");
      EXPECT_NE(name, "latest.json.minisig");
    }
  }
}

TEST(ReleaseScript, SignsWithAPasswordKeyOnlyWithItsPassword) {
  const std::string deb = package_test::only_file(package_dir("b"), ".deb");
  ASSERT_FALSE(deb.empty());
  test_support::TempDir dir;
  const std::string artifact = copy_in(dir, deb);
  // minisign reads the new key's password twice from its input when that is not a terminal.
  ASSERT_EQ(capture({"sh", "-c", "printf 'secret\\nsecret\\n' | minisign -G -p '" + dir.file("k.pub") + "' -s '" +
                                     dir.file("k.key") + "'"})
                .status,
            0);
  const std::vector<std::string> argv = {k_release, "--key", dir.file("k.key"), "--base-url", "https://downloads.example/",
                                         artifact};
  // The rows share one folder and one command line and differ only in the environment. The one
  // that succeeds stands last, so the .sig verified after the loop is its work.
  const struct {
    std::vector<std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, "release: the key " + dir.file("k.key") + " has a password: give it in MINISIGN_PASSWORD\n"},
      {{"MINISIGN_PASSWORD=wrong"}, 1, "release: minisign -S failed: Wrong password for that key\n"},
      {{"MINISIGN_PASSWORD=secret"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "no password" : c.env[0]);
    const Ran ran = capture(argv, c.env);
    EXPECT_EQ(ran.status, c.status);
    // All of the error output is compared, so a successful run must print nothing there, not even
    // a password prompt.
    EXPECT_EQ(ran.err, c.err);
  }
  const Ran verified = capture({"minisign", "-V", "-p", dir.file("k.pub"), "-m", artifact, "-x", artifact + ".sig"});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

}  // namespace
