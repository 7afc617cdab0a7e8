// The updater's page operations driven from a page in a real window, against a local HTTPS
// release server.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <ctime>
#include <filesystem>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_ops.hpp"
#include "base/permissions.hpp"
#include "support/canned_server.hpp"
#include "support/http_server.hpp"
#include "support/https_server.hpp"
#include "support/page_window.hpp"
#include "support/paths.hpp"
#include "support/release_fixtures.hpp"
#include "support/spin.hpp"
#include "update/manifest_signature.hpp"
#include "update/signature.hpp"
#include "update/updater_page_ops.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpReply;

// Registered while statics are initialised, so gtest sets it up before the first suite starts.
// gtest owns the pointer, so nothing here deletes it; the variable exists only to make the call
// happen.
[[maybe_unused]] auto* const k_ca = ::testing::AddGlobalTestEnvironment(new test_support::TestCaEnvironment);

// Marks the thread and then initialises GTK. A failure aborts the whole program instead of failing
// one test, since each test of the fixture opens a window.
struct Harness {
  Harness() {
    shell::mark_main_thread();
    if (auto gtk = shell::init_gtk(); !gtk) {
      std::fprintf(stderr, "cannot initialise GTK: %s\n", gtk.error().message.c_str());
      std::abort();
    }
  }
};

// Rewrites the port where it ends a quoted string: with port 40123, `:8686"` becomes `:40123"`,
// while `:8686/` would stay as it is.
std::string capability_on_port(std::string text, std::uint16_t port) {
  for (auto at = text.find(":8686\""); at != std::string::npos; at = text.find(":8686\"", at)) {
    // The five characters replaced are `:8686`; the quote that was matched with them stays, so the
    // string in the text is still closed.
    text.replace(at, 5, ":" + std::to_string(port));
  }
  return text;
}

// Each test gets its own servers, scratch directory, app and window; only the signing key and the
// GTK set-up are shared. A test serves a release, calls the operations through the page, and then
// checks the answer, the events and the file at target.
class UpdaterPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A function-local static that is never deleted: GTK is initialised once per process, even if
    // the suite is set up again.
    static Harness* harness = new Harness;
    (void)harness;
    key = new test_support::MinisignKey;
  }
  static void TearDownTestSuite() { delete key; }

  void SetUp() override {
    auto record = veltrin::make_config_record();
    ASSERT_TRUE(record);
    // The capability text names a fixed port, but the page's server has its own. The text is
    // rewritten before the layer is built, so that the permissions apply to the address the page
    // is loaded from.
    auto layer = shell::PermissionLayer::create((*record)->manifests, {capability_on_port((*record)->capability_text, page.port())});
    ASSERT_TRUE(layer) << layer.error().message;
    shell::Builder builder;
    builder.manage(*layer);
    auto app = builder.build(json::object());
    ASSERT_TRUE(app);
    m_app = *app;
    shell::install_bridge(*m_app);
    shell::set_page_global(*m_app, "veltrin");
    shell::register_page_operations(*m_app, {});
    // The callback copies settings each time it is called, not at registration. That is why the
    // fields can be filled in further down, and why a test may change them between two calls.
    veltrin::update::register_updater_operations(*m_app, [this](shell::App&) { return settings; },
                                                 std::make_shared<veltrin::update::Installer>());
    page.serve("/", "<!doctype html><title>updates</title>");
    window = std::make_unique<test_support::PageWindow>(*m_app, "main");
    ASSERT_TRUE(window->load(page.url("/")));

    // Stands in for the installed AppImage. Tests tell whether an installation happened by reading
    // this text back.
    test_support::write_file(target, "old image", 0755);
    settings = {};
    // The updater fills the placeholder itself: without a target argument the request goes to
    // /linux/latest.json, which is where offer() serves the manifest.
    settings.endpoints = {releases.url("/{{target}}/latest.json")};
    settings.pubkey = key->pubkey_b64();
    // The version the tests are built around: 4.5.0 is an update, 4.3.0 a downgrade and 4.4.0 no
    // change.
    settings.current_version = "4.4.0";
    settings.package_kind = veltrin::update::PackageKind::appimage;
    settings.running_executable = target;
  }

  // The window goes first, and the main loop then works off what its destruction left pending
  // while the app, the settings and both servers still exist. Members are destroyed only after
  // this returns.
  void TearDown() override {
    window.reset();
    test_support::spin_pending();
  }

  // A manifest for version with the artifact at url (by default /artifact), signed over
  // signed_bytes.
  std::string manifest(const std::string& version, const std::string& signed_bytes, std::string url = "") {
    // The signature covers signed_bytes and not what the artifact's address serves, so a caller
    // can build a well-formed manifest whose download fails verification.
    return json{{"version", version},
                {"notes", "Notes"},
                {"pub_date", "2024-05-06T07:08:09+02:00"},
                {"url", url.empty() ? releases.url("/artifact") : url},
                {"signature", key->sign(signed_bytes)}}
        .dump();
  }

  // Serves manifest and artifact together. Give the same text twice for a release that verifies,
  // different texts for one that does not. A later call replaces the earlier offer.
  void offer(const std::string& version, const std::string& artifact, const std::string& signed_bytes) {
    releases.serve("/linux/latest.json", HttpReply::text(200, manifest(version, signed_bytes)));
    releases.serve("/artifact", HttpReply::text(200, artifact, "application/octet-stream"));
  }

  json invoke(const std::string& operation, const json& args = json::object()) { return window->invoke(operation, args); }

  // The rid of a freshly found update.
  std::uint32_t stored_update() {
    const json found = invoke("updater.check");
    EXPECT_TRUE(found["ok"] == true && found["value"].is_object()) << found;
    return found["value"].value("rid", 0u);
  }

  // Starts a download with onEvent collecting into window.events; the outcome lands in
  // window.outcome.
  void start(const std::string& operation, const json& args) {
    // The script returns true without awaiting the promise, so the test can go on serving chunks
    // while the download runs. Both globals are reset first, so one test may start several
    // operations in turn. The result is wrapped in an object, so a success whose value is null
    // still differs from the null that means pending.
    const json started = window->run("window.events = []; window.outcome = null;"
                                     "window.veltrin.invoke(" + json(operation).dump() + ", Object.assign(" + args.dump() +
                                     ", { onEvent: (e) => window.events.push(e) }))"
                                     ".then((v) => { window.outcome = { ok: true, value: v }; },"
                                     "      (e) => { window.outcome = { ok: false, error: e }; });"
                                     "return true;");
    ASSERT_EQ(started, true);
  }
  json events() { return window->run("return window.events"); }
  json outcome() {
    json result;
    // The assignment inside the condition keeps the last answer, so result holds the outcome once
    // the wait ends; after a timeout it is still null and the expectation fails.
    EXPECT_TRUE(test_support::iterate_until([&] { return !(result = window->run("return window.outcome")).is_null(); }));
    return result;
  }

  static inline test_support::MinisignKey* key = nullptr;
  test_support::HttpServer page;
  test_support::HttpsServer releases;
  test_support::TempDir app_dir;
  // Initialised from app_dir, so it has to be declared after it.
  const std::string target = app_dir.file("Veltrin.AppImage");
  // What the registered operations read; set by each test before it calls.
  veltrin::update::UpdaterSettings settings;
  shell::AppHandle m_app;
  std::unique_ptr<test_support::PageWindow> window;
};

TEST_F(UpdaterPage, CheckReturnsTheMetadataInOrder) {
  // Written as raw text because nlohmann::json sorts object keys, so manifest() could not fix the
  // order that rawJson is checked for.
  releases.serve("/linux/latest.json",
                 HttpReply::text(200, R"({"version":"4.5.0","url":")" + releases.url("/a") + R"(","signature":"s","notes":"N"})"));
  // The keys are listed in the page and come back as arrays; an object returned to C++ would lose
  // their order. This manifest has no pub_date, hence the null date.
  const json keys = window->run(
      "const m = await window.veltrin.invoke('updater.check');"
      "return [Object.keys(m), Object.keys(m.rawJson), m.currentVersion, m.version, m.date, m.body];");
  EXPECT_EQ(keys, json::parse(R"([["rid","currentVersion","version","date","body","rawJson"],
                                  ["version","url","signature","notes"], "4.4.0", "4.5.0", null, "N"])"));

  offer("4.5.0", "x", "x");
  const json found = invoke("updater.check");
  // The date keeps its +02:00 offset; it is not converted to UTC.
  EXPECT_EQ(found["value"]["date"], "2024-05-06T07:08:09+02:00");

  // A 204 stores nothing: the next stored update takes the very next id.
  const std::uint32_t first = stored_update();
  releases.serve("/linux/latest.json", HttpReply::text(204, ""));
  EXPECT_EQ(invoke("updater.check"), (json{{"ok", true}, {"value", nullptr}}));
  offer("4.5.0", "x", "x");
  EXPECT_EQ(stored_update(), first + 1);
}

TEST_F(UpdaterPage, CheckAppliesItsArguments) {
  const json no_update = {{"ok", true}, {"value", nullptr}};
  // Older than the running 4.4.0, so it is offered only when the page allows downgrades.
  offer("4.3.0", "x", "x");
  EXPECT_EQ(invoke("updater.check"), no_update);
  EXPECT_EQ(invoke("updater.check", {{"allowDowngrades", true}})["value"]["version"], "4.3.0");
  // Allowing downgrades does not make the running version itself an update.
  offer("4.4.0", "x", "x");
  EXPECT_EQ(invoke("updater.check", {{"allowDowngrades", true}}), no_update);

  // target fills {{target}} and is the one platform key looked up.
  releases.serve("/linux-x86_64-deb/latest.json",
                 HttpReply::text(200, R"({"version":"4.5.0","platforms":{"linux-x86_64":{"url":"https://h/x","signature":"s"}}})"));
  EXPECT_EQ(invoke("updater.check", {{"target", "linux-x86_64-deb"}}),
            (json{{"ok", false}, {"error", "the platform `linux-x86_64-deb` was not found in the response `platforms` object"}}));
  // This manifest has its url and signature at the top level and no platforms object, so the same
  // target now succeeds.
  releases.serve("/linux-x86_64-deb/latest.json", HttpReply::text(200, manifest("4.5.0", "x")));
  EXPECT_EQ(invoke("updater.check", {{"target", "linux-x86_64-deb"}})["value"]["version"], "4.5.0");

  // Both calls below must fail before anything is sent, even though the first one starts with a
  // valid pair: the request count may not move.
  const std::size_t before = releases.requests().size();
  EXPECT_EQ(invoke("updater.check", {{"headers", json::array({json::array({"X-Ok", "1"}), json::array({"Bad Name", "v"})})}}),
            (json{{"ok", false}, {"error", "invalid HTTP header name"}}));
  EXPECT_EQ(invoke("updater.check", {{"headers", json::array({json::array({"X-Ok", "line\nbreak"})})}}),
            (json{{"ok", false}, {"error", "failed to parse header value"}}));
  EXPECT_EQ(releases.requests().size(), before);

  offer("4.5.0", "x", "x");
  ASSERT_EQ(invoke("updater.check", {{"headers", json::array({json::array({"X-Trace", "a"}), json::array({"X-Trace", "b"})})}, {"timeout", 30000}})["ok"], true);
  const auto last = releases.requests().back();
  // The page gave X-Trace twice, and the server reports the first value. Accept is present without
  // the page having passed it.
  EXPECT_EQ(last.header("X-Trace"), "a");
  EXPECT_EQ(last.header("Accept"), "application/json");
}

TEST_F(UpdaterPage, ASignedManifestIsCheckedForThePageAsForTheSilentTask) {
  test_support::TempDir state;
  settings.manifest_signed = true;
  settings.seen_manifest_file = state.file("manifest-timestamp");
  const std::string text = manifest("4.5.0", "x");
  releases.serve("/linux/latest.json", HttpReply::text(200, text));
  // Read once, so that the expiry in the signature and the date in the expected message come from
  // the same second.
  const std::int64_t now = std::time(nullptr);
  // Signs the exact bytes served as the manifest, with the expiry in the signature's comment.
  // sign() returns base64, which is decoded because the .minisig address serves the plain file.
  auto serve_signature = [&](std::int64_t expires) {
    const std::string comment = "timestamp:" + std::to_string(now) + "\tfile:latest.json\texpires:" + std::to_string(expires);
    auto file = veltrin::update::decode_base64_strict(key->sign(text, test_support::SignatureKind::prehashed, comment));
    ASSERT_TRUE(file);
    releases.serve("/linux/latest.json.minisig", HttpReply::text(200, std::string(file->begin(), file->end()), "text/plain"));
  };
  serve_signature(now - 1);
  EXPECT_EQ(invoke("updater.check"),
            (json{{"ok", false}, {"error", "the release manifest expired on " + veltrin::update::rfc3339_utc(now - 1)}}));

  // Only the signature is replaced; the manifest's bytes are the same as in the refused check.
  serve_signature(now + 3600);
  const json found = invoke("updater.check", {{"headers", json::array({json::array({"X-Trace", "a"})})}});
  EXPECT_EQ(found["value"]["version"], "4.5.0") << found;
  // The page's headers go with the signature's request as with the manifest's.
  EXPECT_EQ(releases.requests("/linux/latest.json.minisig").back().header("X-Trace"), "a");
}

TEST_F(UpdaterPage, DownloadSendsItsEventsInOrder) {
  HttpReply gated;
  // Chunks of 3, 4 and 5 bytes make up the 12 announced, and the signature is made over their
  // concatenation.
  gated.gated_chunks = {"aaa", "bbbb", "ccccc"};
  releases.serve("/linux/latest.json", HttpReply::text(200, manifest("4.5.0", "aaabbbbccccc")));
  releases.serve("/artifact", gated);
  const std::uint32_t rid = stored_update();
  start("updater.download", {{"rid", rid}});
  // Each chunk goes out once the page has heard of the one before; the announced length ends
  // the body with the last one.
  for (std::size_t seen : {2u, 3u}) {
    // The first chunk needs no release: two events are its Started and Progress. Releasing then
    // brings the third event, and the second release sends the last chunk, so two releases serve
    // three chunks.
    ASSERT_TRUE(test_support::iterate_until([&] { return events().size() == seen; })) << events();
    releases.release_chunk();
  }
  const json result = outcome();
  ASSERT_EQ(result["ok"], true) << result;
  EXPECT_TRUE(result["value"].is_number_unsigned());
  EXPECT_EQ(events(), json::parse(R"([{"event":"Started","data":{"contentLength":12}},
      {"event":"Progress","data":{"chunkLength":3}}, {"event":"Progress","data":{"chunkLength":4}},
      {"event":"Progress","data":{"chunkLength":5}}, {"event":"Finished"}])"));

  // An empty body produces neither Started nor Progress. The stored update still carries the
  // signature over the 12 bytes, so verification fails after Finished.
  releases.serve("/artifact", HttpReply::text(200, "", "application/octet-stream"));
  start("updater.download", {{"rid", rid}});
  EXPECT_EQ(outcome(), (json{{"ok", false}, {"error", "The signature verification failed"}}));
  EXPECT_EQ(events(), json::parse(R"([{"event":"Finished"}])"));

  // A body cut short is the transfer's error: no Finished, no signature check.
  test_support::CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\naaab");
  // This server announces 12 bytes and sends only the 4 of `aaab`, so one Progress arrives before
  // the error. A new check is needed because the artifact's address comes with the manifest.
  releases.serve("/linux/latest.json", HttpReply::text(200, manifest("4.5.0", "aaabbbbccccc", cut.url("/artifact"))));
  start("updater.download", {{"rid", stored_update()}});
  EXPECT_EQ(outcome(),
            (json{{"ok", false}, {"error", "request or response body error for url (" + cut.url("/artifact") + ")"}}));
  EXPECT_EQ(events(), json::parse(R"([{"event":"Started","data":{"contentLength":12}},
      {"event":"Progress","data":{"chunkLength":4}}])"));
}

TEST_F(UpdaterPage, ABadSignatureSendsTheEventsAndStoresNothing) {
  offer("4.5.0", "the artifact", "other bytes");
  const std::uint32_t rid = stored_update();
  start("updater.download", {{"rid", rid}});
  EXPECT_EQ(outcome(), (json{{"ok", false}, {"error", "The signature verification failed"}}));
  // Finished marks the end of the transfer, not a valid artifact: it arrives although the
  // operation fails. A page has to go by the promise.
  EXPECT_EQ(events(), json::parse(R"([{"event":"Started","data":{"contentLength":12}},
      {"event":"Progress","data":{"chunkLength":12}}, {"event":"Finished"}])"));
  // Nothing was stored in between.
  EXPECT_EQ(stored_update(), rid + 1);
  EXPECT_EQ(test_support::read_file(target), "old image");
}

TEST_F(UpdaterPage, InstallReleasesTheBytesOnlyOnSuccess) {
  offer("4.5.0", "new image", "new image");
  const std::uint32_t update = stored_update();
  start("updater.download", {{"rid", update}});
  const json downloaded = outcome();
  ASSERT_EQ(downloaded["ok"], true) << downloaded;
  const std::uint32_t bytes = downloaded["value"];

  // A failed installation keeps both: here the AppImage is missing for a moment.
  fs::rename(target, target + ".away");
  EXPECT_EQ(invoke("updater.install", {{"updateRid", update}, {"bytesRid", bytes}}),
            (json{{"ok", false}, {"error", "No such file or directory"}}));
  fs::rename(target + ".away", target);
  // Live bytes are not an update.
  EXPECT_EQ(invoke("updater.install", {{"updateRid", bytes}, {"bytesRid", bytes}}),
            (json{{"ok", false}, {"error", "updater.install: resource " + std::to_string(bytes) + " is not an update"}}));

  // The same two ids still work after both refusals, which shows that neither call released
  // anything.
  EXPECT_EQ(invoke("updater.install", {{"updateRid", update}, {"bytesRid", bytes}}), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(test_support::read_file(target), "new image");
  // The replaced file keeps the executable mode of the old one.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
  // The successful installation used up the bytes, so repeating the identical call fails.
  const json again = invoke("updater.install", {{"updateRid", update}, {"bytesRid", bytes}});
  EXPECT_EQ(again["ok"], false) << again;

  // The update stays stored until the page closes it.
  test_support::write_file(target, "old image", 0755);
  // Needs only the update's id, as it downloads afresh. The target was reset to the old text just
  // before, so finding the new one proves a second installation.
  start("updater.download_and_install", {{"rid", update}});
  EXPECT_EQ(outcome(), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(test_support::read_file(target), "new image");
  EXPECT_EQ(invoke("core.resources.close", {{"rid", update}})["ok"], true);
  start("updater.download", {{"rid", update}});
  EXPECT_EQ(outcome()["ok"], false);
  // Nor are released ones.
  EXPECT_EQ(invoke("updater.install", {{"updateRid", bytes}, {"bytesRid", bytes}})["ok"], false);
}

TEST_F(UpdaterPage, TheDevelopmentDashboardDrivesTheWholeFlow) {
  page.serve("/dashboard", test_support::read_file(test_support::source_dir() + "/tools/dev-sidecar/dashboard.html"));
  // Loading a new document discards the old page's globals, so $status can be defined only after
  // this.
  ASSERT_TRUE(window->load(page.url("/dashboard")));
  offer("4.5.0", "new image", "new image");
  const auto status_becomes = [&](const std::string& text) {
    return test_support::iterate_until([&] { return window->run("return $status()") == text; });
  };
  window->run("window.$status = () => document.getElementById('update-status').textContent; return true;");
  // Returns as soon as the click is dispatched. Each step therefore waits for its status text
  // before the next click, which depends on the result.
  const auto click = [&](const char* id) { window->run(std::string("document.getElementById('") + id + "').click(); return true;"); };

  click("update-check");
  ASSERT_TRUE(status_becomes("An update is available.")) << window->run("return $status()");
  EXPECT_EQ(window->run("return document.getElementById('update-notes').textContent"), "Notes");
  click("update-download");
  ASSERT_TRUE(status_becomes("Downloaded and verified. Install it when you are ready.")) << window->run("return $status()");
  // The progress value counts bytes: `new image` has 9.
  EXPECT_EQ(window->run("return document.getElementById('update-progress').value"), 9);
  click("update-install");
  ASSERT_TRUE(status_becomes("Installed. The new version starts with the next launch.")) << window->run("return $status()");
  EXPECT_EQ(test_support::read_file(target), "new image");
}

}  // namespace
