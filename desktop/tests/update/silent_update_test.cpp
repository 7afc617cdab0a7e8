/*
 * Runs the whole silent update, from settings to replaced file and desktop notification, against a
 * local HTTPS server, a private bus and fake package managers. A typical test offers a release on
 * the server, calls run_silent_update and compares the line it returns; report_silent_update then
 * turns an installation into a notification. SignedManifest adds a signature file beside the
 * manifest and a remembered timestamp. Server, bus and directories are made anew for each test,
 * while the signing key lasts for a suite.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <functional>

#include "app/config.hpp"
#include "app/silent_update.hpp"
#include "support/bus_services.hpp"
#include "support/https_server.hpp"
#include "support/installer_fakes.hpp"
#include "support/release_fixtures.hpp"
#include "update/manifest_signature.hpp"
#include "update/signature.hpp"

namespace {

using test_support::HttpReply;
using test_support::HttpsServer;
using test_support::read_file;
using veltrin::update::PackageKind;

// Registered during static initialisation, before the tests start; GoogleTest owns and deletes the
// environments, so the pointers are kept unused.
[[maybe_unused]] auto* const k_ca = ::testing::AddGlobalTestEnvironment(new test_support::TestCaEnvironment);
[[maybe_unused]] auto* const k_fakes = ::testing::AddGlobalTestEnvironment(new test_support::InstallerFakesEnvironment);

shell::Result<shell::AppHandle> build_with(const nlohmann::json& settings) {
  shell::Builder builder;
  builder.facility(veltrin::updater_facility());
  return builder.build(settings);
}

TEST(UpdaterFacility, RefusesEndpointsThatAreNotHttps) {
  // One plain http endpoint is enough to refuse the list, even behind an https one.
  auto refused = build_with({{"updater", {{"endpoints", {"https://a.example/x", "http://b.example/latest.json"}}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "failed to initialize facility `updater`: settings section `facilities.updater`: The configured "
            "updater endpoint must use a secure protocol like `https`.");
  // Having no endpoints is accepted at build time, as an empty list or with no section at all; the
  // update check reports it later. A bare string in place of the list is refused.
  EXPECT_TRUE(build_with({{"updater", {{"endpoints", nlohmann::json::array()}}}}));
  EXPECT_TRUE(build_with(nlohmann::json::object()));
  EXPECT_FALSE(build_with({{"updater", {{"endpoints", "https://a.example/x"}}}}));
}

TEST(UpdaterFacility, SettingsComeFromTheRecord) {
  auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  const auto settings = veltrin::updater_settings(**record);
  EXPECT_EQ(settings.endpoints, (*record)->facility("updater")->at("endpoints").get<std::vector<std::string>>());
  EXPECT_FALSE(settings.endpoints.empty());
  EXPECT_EQ(settings.pubkey.size(), 152u);
  EXPECT_EQ(settings.current_version, (*record)->version);
  EXPECT_EQ(settings.manifest_signed, (*record)->facility("updater")->at("manifestSigned").get<bool>());
  // The build's own endpoints pass the facility's test.
  EXPECT_TRUE(build_with((*record)->facility_settings));
}

// Members are initialised in the order declared: the bus must come before the notifications that
// take its address, and the directory before the target inside it.
class SilentUpdate : public ::testing::Test {
 protected:
  veltrin::update::Installer installer;
  // SignedManifest inherits these two functions and GoogleTest calls them for each suite, so the
  // key is made anew there; the pointer left after the delete is overwritten before use.
  static void SetUpTestSuite() { key = new test_support::MinisignKey; }
  static void TearDownTestSuite() { delete key; }
  void SetUp() override {
    // The fakes are one shared object, so traces of an earlier test must go first. The mode 0755
    // is compared again after the failed updates.
    fakes.reset();
    test_support::write_file(target, "old image", 0755);
  }

  veltrin::update::UpdaterSettings settings(PackageKind kind = PackageKind::appimage) {
    veltrin::update::UpdaterSettings s;
    s.endpoints = {server.url("/installers/latest/latest.json")};
    s.pubkey = key->pubkey_b64();
    s.current_version = "4.4.0";
    s.package_kind = kind;
    s.running_executable = target;
    return s;
  }

  // Offers version with an artifact at /artifact signed over signed_bytes; the manifest's text.
  std::string offer(const std::string& version, const std::string& artifact, const std::string& signed_bytes) {
    // Signing signed_bytes and not the artifact lets a caller offer a release whose signature
    // doesn't match its download.
    const nlohmann::json manifest = {{"version", version},
                                     {"platforms",
                                      {{"linux-x86_64", {{"url", server.url("/artifact")},
                                                         {"signature", key->sign(signed_bytes)}}}}}};
    server.serve("/installers/latest/latest.json", HttpReply::text(200, manifest.dump()));
    server.serve("/artifact", HttpReply::text(200, artifact, "application/octet-stream"));
    // Must be the same text that was served, byte for byte, because SignedManifest signs it.
    return manifest.dump();
  }

  static inline test_support::MinisignKey* key = nullptr;
  test_support::InstallerFakes& fakes = test_support::InstallerFakes::get();
  test_support::HttpsServer server;
  test_support::PrivateBus bus;
  test_support::NotificationsStandIn notifications{bus.address()};
  test_support::TempDir app;
  const std::string target = app.file("Veltrin.AppImage");
};

TEST_F(SilentUpdate, SaysNothingWhenThereIsNoNewerRelease) {
  server.serve("/installers/latest/latest.json", HttpReply::text(204, ""));
  EXPECT_EQ(veltrin::run_silent_update(settings(), installer).line, std::nullopt);
  // The same version and an older one both count as no update, and the download isn't even
  // requested.
  for (const char* version : {"4.4.0", "4.3.0"}) {
    SCOPED_TRACE(version);
    offer(version, "new image", "new image");
    EXPECT_EQ(veltrin::run_silent_update(settings(), installer).line, std::nullopt);
  }
  EXPECT_TRUE(server.requests("/artifact").empty());
  EXPECT_EQ(read_file(target), "old image");
}

TEST_F(SilentUpdate, WritesOneLineForEachFailureAndNotifiesNobody) {
  // Each outcome is reported as the task reports it; the stand-in must see no notification.
  const auto line_of = [&](const veltrin::update::UpdaterSettings& with) {
    const auto outcome = veltrin::run_silent_update(with, installer);
    EXPECT_EQ(outcome.installed, std::nullopt);
    veltrin::report_silent_update(outcome, "Veltrin MCP", bus.connection());
    return outcome.line;
  };
  // The line tells three stages apart: no check possible, a check that failed, and an install that
  // failed, which names the version.
  auto no_endpoints = settings();
  no_endpoints.endpoints.clear();
  EXPECT_EQ(line_of(no_endpoints),
            "desktop update check unavailable: Updater does not have any endpoints set.\n");

  auto unreachable = settings();
  unreachable.endpoints = {test_support::refused_url("/installers/latest/latest.json")};
  EXPECT_EQ(line_of(unreachable),
            "desktop update check failed: error sending request for url (" + unreachable.endpoints[0] + ")\n");

  offer("4.5.0", "new image", "other bytes");
  EXPECT_EQ(line_of(settings()),
            "desktop update 4.5.0 failed to install: The signature verification failed\n");

  // 4.5.0-beta.1 ranks above 4.4.0, so it is tried. The 404 must be served after offer, which sets
  // /artifact itself.
  offer("4.5.0-beta.1", "new image", "new image");
  server.serve("/artifact", HttpReply::text(404, "gone", "text/plain"));
  EXPECT_EQ(line_of(settings()),
            "desktop update 4.5.0-beta.1 failed to install: `Download request failed with status: 404 Not Found`\n");

  // Signature and download agree here, but the bytes are no Debian package, and the empty log
  // below shows that none of the fakes was run.
  offer("4.5.0", "new image", "new image");
  EXPECT_EQ(line_of(settings(PackageKind::deb)),
            "desktop update 4.5.0 failed to install: invalid updater binary format\n");

  EXPECT_EQ(read_file(target), "old image");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0755));
  EXPECT_TRUE(fakes.log().empty());
  EXPECT_TRUE(notifications.notified().empty());
}

TEST_F(SilentUpdate, InstallsEachPackageKind) {
  // A copy, since the result it is read from is gone after this statement.
  const std::string product_name = (*veltrin::make_config_record())->product_name;
  const std::string& deb_package = test_support::debian_package();
  const std::string& rpm = test_support::rpm_package();
  const struct {
    PackageKind kind;
    std::string artifact;
    const char* installed;  // the fake manager's copy, or nullptr for the AppImage
  } cases[] = {{PackageKind::deb, deb_package, "installed.deb"},
               {PackageKind::rpm, rpm, "installed.rpm"},
               {PackageKind::appimage, "new image", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(veltrin::update::bundle_type_text(c.kind));
    fakes.reset();
    fakes.set_status("pkexec", 0);
    offer("4.5.0", c.artifact, c.artifact);
    const auto outcome = veltrin::run_silent_update(settings(c.kind), installer);
    EXPECT_EQ(outcome.line, "desktop update 4.5.0 installed; it starts with the next launch.\n");
    // The desktop hears of it once, under the product's name.
    const auto before = notifications.notified().size();
    veltrin::report_silent_update(outcome, product_name, bus.connection());
    const auto notified = notifications.notified();
    ASSERT_EQ(notified.size(), before + 1);
    EXPECT_EQ(notified.back().summary, "Veltrin MCP");
    EXPECT_EQ(notified.back().app_name, "Veltrin MCP");
    EXPECT_EQ(notified.back().body, "Version 4.5.0 is installed; it starts with the next launch.");
    if (c.installed) {
      EXPECT_EQ(read_file(fakes.file(c.installed)), c.artifact);
    } else {
      EXPECT_EQ(read_file(target), "new image");
    }
  }
}

// The manifest signatures of a build with signed manifests: the .minisig file's text as the
// real minisign writes it, over bytes, with the trusted comment as scripts/release writes it.
class SignedManifest : public SilentUpdate {
 protected:
  // sign returns the file as base64, the form used inside a manifest, while the .minisig is served
  // as plain text, so it is decoded here. A failed decode gives an empty string.
  static std::string minisig(const test_support::MinisignKey& by, std::string_view bytes, const std::string& comment) {
    auto file = veltrin::update::decode_base64_strict(by.sign(bytes, test_support::SignatureKind::prehashed, comment));
    return file ? std::string(file->begin(), file->end()) : std::string();
  }
  // comment(100, 200) gives the tab-separated fields timestamp:100, file:latest.json and
  // expires:200.
  static std::string comment(std::int64_t timestamp, std::int64_t expires) {
    return "timestamp:" + std::to_string(timestamp) + "\tfile:latest.json\texpires:" + std::to_string(expires);
  }
  // state belongs to the test, so repeated calls name the same timestamp file, and a test can
  // write or remove it between runs.
  veltrin::update::UpdaterSettings signed_settings() {
    auto s = settings();
    s.manifest_signed = true;
    s.seen_manifest_file = state.file("app/manifest-timestamp");
    return s;
  }
  void serve_signature(std::string text) {
    server.serve("/installers/latest/latest.json.minisig", HttpReply::text(200, std::move(text), "text/plain"));
  }

  // Read once, so the timestamps signed and the texts expected agree to the second. Expiry is
  // judged by the real clock, which is why the margins are an hour or a day.
  const std::int64_t now = std::time(nullptr);
  test_support::TempDir state;
};

TEST_F(SignedManifest, AGoodSignatureInstallsAndKeepsItsTimestamp) {
  const std::string manifest = offer("4.5.0", "new image", "new image");
  serve_signature(minisig(*key, manifest, comment(now - 60, now + 86400)));
  auto s = signed_settings();
  // The signature lies beside the manifest, the query kept.
  s.endpoints = {server.url("/installers/latest/latest.json") + "?channel=stable"};
  EXPECT_EQ(veltrin::run_silent_update(s, installer).line, "desktop update 4.5.0 installed; it starts with the next launch.\n");
  EXPECT_EQ(read_file(target), "new image");
  const auto requests = server.requests("/installers/latest/latest.json.minisig");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "channel=stable");
  // The stored value is the signature's timestamp, not the time of the check.
  EXPECT_EQ(read_file(*s.seen_manifest_file), std::to_string(now - 60) + "\n");

  // "No update" keeps a newer timestamp too, and the same one is accepted again.
  const std::string same = offer("4.4.0", "new image", "new image");
  serve_signature(minisig(*key, same, comment(now - 30, now + 86400)));
  // The first run stores now - 30 over now - 60; the second meets an equal timestamp, which passes
  // because only an older one is refused.
  EXPECT_EQ(veltrin::run_silent_update(s, installer).line, std::nullopt);
  EXPECT_EQ(veltrin::run_silent_update(s, installer).line, std::nullopt);
  EXPECT_EQ(read_file(*s.seen_manifest_file), std::to_string(now - 30) + "\n");
}

TEST_F(SignedManifest, EachRefusedManifestFailsTheCheckWithItsLine) {
  test_support::MinisignKey other;
  const auto rfc3339 = veltrin::update::rfc3339_utc;
  // serve runs after the good manifest has been offered, so a case can replace the manifest or add
  // a signature for exactly that text. The loop adds the common prefix and the newline to line.
  const struct {
    const char* what;
    std::function<void(const std::string& manifest)> serve;  // given the manifest offered
    std::string line;
  } cases[] = {
      {"no signature", [&](const std::string&) { server.serve("/installers/latest/latest.json.minisig", HttpReply::text(404, "no", "text/plain")); },
       "the release manifest's signature could not be fetched: status 404"},
      {"a signature too large", [&](const std::string&) { serve_signature(std::string(5000, 'a')); },
       "the release manifest's signature could not be fetched: larger than 4 KiB"},
      {"a tampered manifest byte",
       [&](const std::string& manifest) {
         std::string tampered = manifest;
         // 4.5.0 becomes 5.5.0: still valid JSON and still a newer version, so the signature is
         // what stops it.
         tampered[tampered.find("4.5.0")] = '5';
         server.serve("/installers/latest/latest.json", HttpReply::text(200, tampered));
         serve_signature(minisig(*key, manifest, comment(now, now + 86400)));
       },
       "the release manifest's signature is not valid: The signature verification failed"},
      {"another key", [&](const std::string& manifest) { serve_signature(minisig(other, manifest, comment(now, now + 86400))); },
       "the release manifest's signature is not valid: The signature was created with a different key than the one provided"},
      {"an edited trusted comment",
       [&](const std::string& manifest) {
         std::string text = minisig(*key, manifest, comment(now, now + 86400));
         // 8 is the length of `expires:`, so the 9 goes before the first digit and pushes the
         // expiry far ahead; the signature covers the comment and no longer matches.
         const auto at = text.find("expires:") + 8;
         text.insert(at, "9");
         serve_signature(text);
       },
       "the release manifest's signature is not valid: The signature verification failed"},
      {"no expiry",
       [&](const std::string& manifest) { serve_signature(minisig(*key, manifest, "timestamp:" + std::to_string(now) + "\tfile:latest.json")); },
       "the release manifest's signature carries no timestamp and expiry"},
      {"an expiry that is no number",
       [&](const std::string& manifest) { serve_signature(minisig(*key, manifest, "timestamp:" + std::to_string(now) + "\texpires:soon")); },
       "the release manifest's signature carries no timestamp and expiry"},
      {"expired", [&](const std::string& manifest) { serve_signature(minisig(*key, manifest, comment(now - 7200, now - 3600))); },
       "the release manifest expired on " + rfc3339(now - 3600)},
      {"older than the one seen",
       [&](const std::string& manifest) {
         // One second is enough: a stored now + 1 refuses a manifest of now.
         test_support::write_file(*signed_settings().seen_manifest_file, std::to_string(now + 1) + "\n");
         serve_signature(minisig(*key, manifest, comment(now, now + 86400)));
       },
       "the release manifest is older than one already seen (" + rfc3339(now) + " before " + rfc3339(now + 1) + ")"},
      {"204", [&](const std::string&) { server.serve("/installers/latest/latest.json", HttpReply::text(204, "")); },
       "the release server answered 204 without a signed manifest"},
  };
  std::filesystem::create_directories(state.file("app"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps a timestamp from one case out of the next; removing an absent file is no error.
    std::filesystem::remove(*signed_settings().seen_manifest_file);
    // offer puts the good manifest back before serve changes it. The signature file is not reset:
    // in the 204 case the one from the case before is still served, and the answer is refused all
    // the same.
    c.serve(offer("4.5.0", "new image", "new image"));
    EXPECT_EQ(veltrin::run_silent_update(signed_settings(), installer).line, "desktop update check failed: " + c.line + "\n");
  }
  EXPECT_TRUE(server.requests("/artifact").empty());
  EXPECT_EQ(read_file(target), "old image");
}

TEST_F(SignedManifest, ARefusedEndpointGivesWayToTheNext) {
  HttpsServer mirror;
  // The first server gets a manifest but no signature, so it is refused; the mirror has both. The
  // manifest text is the same, so the artifact still comes from the first server.
  const std::string manifest = offer("4.5.0", "new image", "new image");
  mirror.serve("/latest.json", HttpReply::text(200, manifest));
  mirror.serve("/latest.json.minisig", HttpReply::text(200, minisig(*key, manifest, comment(now, now + 86400)), "text/plain"));
  auto s = signed_settings();
  s.endpoints = {server.url("/installers/latest/latest.json"), mirror.url("/latest.json")};
  EXPECT_EQ(veltrin::run_silent_update(s, installer).line, "desktop update 4.5.0 installed; it starts with the next launch.\n");
}

TEST_F(SignedManifest, WithoutTheSettingNoSignatureIsAskedForAndNothingKept) {
  offer("4.5.0", "new image", "new image");
  // The file name stays set, so it is the setting alone that turns the signature check and the
  // stored timestamp off.
  auto s = signed_settings();
  s.manifest_signed = false;
  EXPECT_EQ(veltrin::run_silent_update(s, installer).line, "desktop update 4.5.0 installed; it starts with the next launch.\n");
  EXPECT_TRUE(server.requests("/installers/latest/latest.json.minisig").empty());
  EXPECT_FALSE(std::filesystem::exists(*s.seen_manifest_file));
}

}  // namespace
