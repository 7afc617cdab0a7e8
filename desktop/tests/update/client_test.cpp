/*
 * Runs the update check against loopback servers and pins what comes back: a record, no update, or
 * the exact error text. Most tests serve a canned reply, build settings with settings_for and pass
 * them to check, which builds a client and queries its endpoints; some then read the server's
 * request log to prove what was or wasn't fetched. Other tests call the client builder, the
 * executable choice and the endpoint validation directly, without a server. The TLS tests at the
 * end change process-wide variables, so their bodies run in child processes that report through an
 * exit code.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "support/http_server.hpp"
#include "support/https_server.hpp"
#include "support/isolation.hpp"
#include "support/resident.hpp"
#include "support/spin.hpp"
#include "update/client.hpp"
#include "update/tls_environment.hpp"

namespace {

using namespace veltrin::update;
using test_support::HttpReply;
using test_support::HttpsServer;

// Registered during static initialisation, because GoogleTest sets global environments up before
// the first test runs. GoogleTest takes ownership of the object, so nothing here deletes it; the
// variable exists only to make the registration happen.
[[maybe_unused]] auto* const k_ca = ::testing::AddGlobalTestEnvironment(new test_support::TestCaEnvironment);

// The flat form of a manifest: url and signature at the top level and no platforms map. Its
// version must stay above the 4.4.0 of settings_for, since several tests expect it to be offered
// as an update.
const char* const k_manifest = R"({"version":"4.5.0","notes":"Fixes","pub_date":"2024-05-06T07:08:09Z",
  "url":"https://downloads.example/veltrin.AppImage.tar.gz","signature":"c2ln"})";

// 4.4.0 is the baseline that the versions in the manifests are measured against. The fixed
// executable path keeps the result independent of where the test binary lives.
UpdaterSettings settings_for(std::vector<std::string> endpoints, PackageKind kind = PackageKind::appimage) {
  UpdaterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.pubkey = "cHVia2V5";
  settings.current_version = "4.4.0";
  settings.package_kind = kind;
  settings.running_executable = "/opt/veltrin/veltrin-desktop";
  return settings;
}

// The result has three outcomes: an error, a success holding nothing (no update) and a success
// holding a record. Callers therefore test found first and *found second. A client that can't be
// built comes back as the same kind of error as a failed check.
shell::Result<std::optional<UpdateRecord>> check(const UpdaterSettings& settings) {
  auto client = build_update_client(settings);
  if (!client) return client.error();
  return check_for_update(*client);
}

TEST(CheckForUpdate, FindsTheNewerReleaseWithEveryField) {
  HttpsServer server;
  server.serve("/latest.json", HttpReply::text(200, k_manifest));
  auto found = check(settings_for({server.url("/latest.json")}));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  // The first dereference opens the Result, the second the optional. The reference points into
  // found, which has to outlive it.
  const UpdateRecord& record = **found;
  EXPECT_EQ(record.version, "4.5.0");
  EXPECT_EQ(record.current_version, "4.4.0");
  ASSERT_TRUE(record.date);
  EXPECT_EQ(record.date->rfc3339(), "2024-05-06T07:08:09Z");
  EXPECT_EQ(record.notes, "Fixes");
  EXPECT_EQ(record.download_url, "https://downloads.example/veltrin.AppImage.tar.gz");
  EXPECT_EQ(record.signature, "c2ln");
  // Both sides are dumped from parsed JSON, so the line break inside k_manifest doesn't matter,
  // while the order of the members does.
  EXPECT_EQ(record.raw_manifest.dump(), nlohmann::ordered_json::parse(k_manifest).dump());
  EXPECT_EQ(record.pubkey, "cHVia2V5");
  EXPECT_EQ(record.package_kind, PackageKind::appimage);
  EXPECT_EQ(record.executable_path, "/opt/veltrin/veltrin-desktop");
  EXPECT_TRUE(record.http.headers.empty());

  const auto requests = server.requests("/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), k_user_agent);
}

// 4.4.0-rc.1 ranks below 4.4.0 and gives none, whereas 4.4.0+1 is offered although only its build
// metadata differs. The row with only a deb key has the same version as ours and still fails: a
// missing platform is an error even when there would be nothing to update to.
TEST(CheckForUpdate, DecidesByManifestForm) {
  HttpsServer server;
  const struct {
    const char* what;
    const char* manifest;
    PackageKind kind;
    const char* outcome;  // the found version, "none", or the error
  } cases[] = {
      {"leading v", R"({"version":"v4.5.0","url":"https://h/x","signature":"s"})", PackageKind::appimage, "4.5.0"},
      {"name for version", R"({"name":"4.4.1","url":"https://h/x","signature":"s"})", PackageKind::appimage, "4.4.1"},
      {"same version", R"({"version":"4.4.0","url":"https://h/x","signature":"s"})", PackageKind::appimage, "none"},
      {"older version", R"({"version":"4.3.9","url":"https://h/x","signature":"s"})", PackageKind::appimage, "none"},
      {"pre-release of ours", R"({"version":"4.4.0-rc.1","url":"https://h/x","signature":"s"})", PackageKind::appimage,
       "none"},
      {"build metadata", R"({"version":"4.4.0+1","url":"https://h/x","signature":"s"})", PackageKind::appimage,
       "4.4.0+1"},
      {"generic platform key",
       R"({"version":"4.5.0","platforms":{"linux-x86_64":{"url":"https://h/generic","signature":"s"}}})",
       PackageKind::appimage, "4.5.0"},
      {"only another kind's key, same version",
       R"({"version":"4.4.0","platforms":{"linux-x86_64-deb":{"url":"https://h/d","signature":"s"}}})",
       PackageKind::appimage,
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"entry without signature", R"({"version":"4.5.0","platforms":{"linux-x86_64":{"url":"https://h/x"}}})",
       PackageKind::appimage, "missing field `signature`"},
      {"nothing to download", R"({"version":"4.5.0"})", PackageKind::deb,
       "the `url` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round serves the same path again, so the newest reply has to replace the previous one.
    server.serve("/m.json", HttpReply::text(200, c.manifest));
    auto found = check(settings_for({server.url("/m.json")}, c.kind));
    // Folds the three outcomes into one string so that a single column can describe them. The
    // error test comes first because *found may only be read on success.
    const std::string outcome = !found ? found.error().message : (*found ? (*found)->version : "none");
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(CheckForUpdate, PicksTheEntryOfThePackageKind) {
  HttpsServer server;
  server.serve("/m.json", HttpReply::text(200, R"({"version":"4.5.0","platforms":{
      "linux-x86_64":{"url":"https://h/generic","signature":"g"},
      "linux-x86_64-deb":{"url":"https://h/deb","signature":"d"},
      "linux-x86_64-rpm":{"url":"https://h/rpm","signature":"r"}}})"));
  const struct {
    PackageKind kind;
    const char* url;
  } cases[] = {{PackageKind::deb, "https://h/deb"},
               {PackageKind::rpm, "https://h/rpm"},
               {PackageKind::appimage, "https://h/generic"},
               {PackageKind::none, "https://h/generic"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(bundle_type_text(c.kind));
    auto found = check(settings_for({server.url("/m.json")}, c.kind));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->download_url, c.url);
    EXPECT_EQ((*found)->package_kind, c.kind);
  }
}

// Endpoints that refuse the connection, answer with a bad status or lack a signature are passed
// over, and the next one is tried. A remembered error survives a later bad status: refused then
// 500 reports the refusal, while 404 then 500 has nothing remembered and gives the general
// message. A body that can't be decoded ends the check at once.
TEST(CheckForUpdate, WalksTheEndpointsInOrder) {
  HttpsServer server;
  server.serve("/204", HttpReply::text(204, ""));
  server.serve("/500", HttpReply::text(500, "oops"));
  server.serve("/404", HttpReply::text(404, "no"));
  server.serve("/html", HttpReply::text(200, "<html>", "text/html"));
  server.serve("/unsigned", HttpReply::text(200, R"({"version":"4.5.0","url":"https://h/x"})"));
  server.serve("/good", HttpReply::text(200, k_manifest));
  // Valid but for an ignored member nested far deeper than any manifest needs.
  server.serve("/deep", HttpReply::text(200, R"({"version":"4.5.0","url":"https://h/x","signature":"s","x":)" +
                                                 std::string(200000, '[') + std::string(200000, ']') + "}"));
  // Kept in a variable because the endpoint lists and the expected error text must name the same
  // URL.
  const std::string refused = test_support::refused_url("/latest.json");
  const struct {
    const char* what;
    std::vector<std::string> endpoints;
    std::string outcome;
  } cases[] = {
      {"204 after a refused connection", {refused, server.url("/204")}, "none"},
      {"refused then 500", {refused, server.url("/500")}, "error sending request for url (" + refused + ")"},
      {"only bad statuses", {server.url("/404"), server.url("/500")},
       "Could not fetch a valid release JSON from the remote"},
      {"not JSON stops the check", {server.url("/html"), server.url("/good")},
       "error decoding response body for url (" + server.url("/html") + ")"},
      {"nesting too deep to copy stops the check", {server.url("/deep"), server.url("/good")},
       "error decoding response body for url (" + server.url("/deep") + ")"},
      {"manifest error survives a 500", {server.url("/unsigned"), server.url("/500")},
       "the `signature` field was not set on the updater response"},
      {"a later manifest clears the error", {refused, server.url("/unsigned"), server.url("/good")}, "4.5.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = check(settings_for(c.endpoints));
    const std::string outcome = !found ? found.error().message : (*found ? (*found)->version : "none");
    EXPECT_EQ(outcome, c.outcome);
  }
  // The log spans the whole loop, so a count of one also proves that the two rows that stop the
  // check never went on to /good.
  EXPECT_TRUE(server.requests("/good").size() == 1u) << "only the last case reaches /good";
}

// The version contains a plus sign to show that the two places are escaped differently: it stays +
// in the path but becomes %2B in the query, where a bare plus is commonly read as a space.
TEST(CheckForUpdate, FillsThePlaceholdersOfTheEndpoint) {
  HttpsServer server;
  // A 204 is enough here, since only the request matters and no manifest has to be parsed.
  server.serve("/update/linux/x86_64/4.4.0-rc.1+b.7", HttpReply::text(204, ""));
  auto settings = settings_for(
      {server.url("/update/{{target}}/{{arch}}/{{current_version}}") + "?kind={{bundle_type}}&v={{current_version}}"},
      PackageKind::deb);
  settings.current_version = "4.4.0-rc.1+b.7";
  auto found = check(settings);
  ASSERT_TRUE(found) << found.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/update/linux/x86_64/4.4.0-rc.1+b.7");
  EXPECT_EQ(requests[0].query, "kind=deb&v=4.4.0-rc.1%2Bb.7");
}

TEST(CheckForUpdate, FollowsAtMostTenRedirects) {
  HttpsServer server;
  // Makes /r0 to /r10 redirect, each to the next number, with /r11 as the manifest. Starting at
  // /r1 takes ten redirects and passes; starting at /r0 takes eleven and fails.
  for (int i = 0; i < 11; ++i) {
    server.serve("/r" + std::to_string(i), HttpReply::redirect("/r" + std::to_string(i + 1)));
  }
  server.serve("/r11", HttpReply::text(200, k_manifest));
  auto ten = check(settings_for({server.url("/r1")}));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_TRUE(*ten);
  auto eleven = check(settings_for({server.url("/r0")}));
  ASSERT_FALSE(eleven);
  // The error names the URL the check started from, not the hop at which it gave up.
  EXPECT_EQ(eleven.error().message, "error following redirect for url (" + server.url("/r0") + ")");
}

// k_manifest padded with blanks after its closing brace to exactly size bytes.
std::string manifest_of_size(std::size_t size) {
  std::string text = k_manifest;
  // Blanks after the closing brace are valid JSON, so the padded text still parses. A size below
  // the length of k_manifest would cut the manifest short instead.
  text.resize(size, ' ');
  return text;
}

// Each size is sent with and without a declared length, because without one the excess shows only
// as the body arrives. The limit is inclusive: 1048576 bytes pass and 1048577 fail.
TEST(CheckForUpdate, TakesAManifestUpToOneMebibyteAndNoMore) {
  HttpsServer server;
  const std::size_t mib = std::size_t{1} << 20;
  const struct {
    const char* what;
    std::size_t size;
    bool chunked;
  } cases[] = {{"exactly 1 MiB", mib, false},
               {"exactly 1 MiB, no length", mib, true},
               {"a byte more", mib + 1, false},
               {"a byte more, no length", mib + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = HttpReply::text(200, manifest_of_size(c.size));
    reply.chunked = c.chunked;
    server.serve("/latest.json", reply);
    // The second endpoint is there to catch a check that treats an oversized manifest like a bad
    // status and moves on.
    auto found = check(settings_for({server.url("/latest.json"), server.url("/never")}));
    if (c.size <= mib) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_TRUE(*found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, "the release manifest at " + server.url("/latest.json") + " is larger than 1 MiB");
    }
  }
  EXPECT_TRUE(server.requests("/never").empty()) << "an oversized manifest ends the check";
}

TEST(CheckForUpdate, AHugeManifestCostsLittleMemory) {
  HttpsServer server;
  // Built once, before any measuring starts, so that its own 256 MiB isn't counted as growth; both
  // rounds share the one string.
  const auto huge = std::make_shared<const std::string>(manifest_of_size(std::size_t{256} << 20));
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "with Content-Length");
    HttpReply reply;
    reply.body = huge;
    reply.chunked = chunked;
    server.serve("/latest.json", reply);
    // Must be created after the reply is set up and just before the check, so that the growth read
    // below belongs to the check.
    test_support::PeakResident peak;
    auto found = check(settings_for({server.url("/latest.json")}));
    const std::size_t growth = peak.growth();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "the release manifest at " + server.url("/latest.json") + " is larger than 1 MiB");
    // Half the size of the body: a client that held all of it in memory would exceed this, while
    // ordinary allocation noise fits well below.
    EXPECT_LT(growth, 128 * test_support::k_mib);
  }
}

// Checked off the main thread while the main context serves the plain server.
shell::Result<std::optional<UpdateRecord>> check_spinning(const UpdaterSettings& settings) {
  // Written by the checker thread and read only after the join, which is what makes the unguarded
  // access valid. It is an optional so that it can exist before there is a result.
  std::optional<shell::Result<std::optional<UpdateRecord>>> result;
  std::atomic<bool> done = false;
  std::thread checker([&] {
    result = check(settings);
    done = true;
    // Wakes the default context, which might otherwise stay asleep waiting for events after done
    // has become true.
    g_main_context_wakeup(nullptr);
  });
  test_support::iterate_until([&] { return done.load(); }, std::chrono::seconds(20));
  // Has to come before result is read, and before checker goes out of scope, since destroying a
  // joinable thread terminates the program.
  checker.join();
  return std::move(*result);
}

// A manifest that began on TLS is never read from plain http, where anyone on the way could
// hand us an older release; an http endpoint of a development build is fetched as before.
TEST(CheckForUpdate, RefusesARedirectFromHttpsToPlainHttp) {
  // This server answers from the main context, so a check made directly on this thread would block
  // the loop that has to reply to it; hence check_spinning.
  test_support::HttpServer plain;
  plain.serve("/latest.json", k_manifest, "application/json");
  HttpsServer server;
  server.serve("/m.json", HttpReply::redirect(plain.url("/latest.json")));
  auto downgraded = check_spinning(settings_for({server.url("/m.json")}));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().message, "error following redirect for url (" + server.url("/m.json") + ")");
  // The error text is the same as for too many redirects, so the hit count is what shows that the
  // plain server was never asked.
  EXPECT_EQ(plain.hits("/latest.json"), 0);

  // Doubles as a control: the plain server does answer, so the zero hits above come from the
  // refusal.
  auto direct = check_spinning(settings_for({plain.url("/latest.json")}));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_TRUE(*direct);
}

TEST(BuildUpdateClient, NeedsAnEndpointAndAValidVersion) {
  auto none = build_update_client(settings_for({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Updater does not have any endpoints set.");
  auto settings = settings_for({"https://h/latest.json"});
  // Two components only, which is not a complete semantic version.
  settings.current_version = "4.4";
  EXPECT_FALSE(build_update_client(settings));
  // Without an override the running test program is the executable.
  settings = settings_for({"https://h/latest.json"});
  settings.running_executable.reset();
  auto client = build_update_client(settings);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->executable_path, *shell::executable_path());
}

// The AppImage path is used only when the running program lies below a .mount_ directory in the
// given temporary directory. /tmp/.mountpoint shares the letters but lacks the underscore, so it
// doesn't count, and without an AppImage path the running program is kept even inside a mount.
TEST(BuildUpdateClient, TakesAppImageOnlyFromItsMount) {
  const struct {
    const char* running;
    std::optional<std::string> appimage;
    const char* expected;
  } cases[] = {
      {"/tmp/.mount_VeltriXYZ/usr/bin/veltrin-desktop", "/srv/someone/Veltrin.AppImage", "/srv/someone/Veltrin.AppImage"},
      {"/opt/veltrin/veltrin-desktop", "/srv/someone/Veltrin.AppImage", "/opt/veltrin/veltrin-desktop"},
      {"/tmp/.mountpoint/veltrin-desktop", "/srv/someone/Veltrin.AppImage", "/tmp/.mountpoint/veltrin-desktop"},
      {"/tmp/.mount_VeltriXYZ/usr/bin/veltrin-desktop", std::nullopt, "/tmp/.mount_VeltriXYZ/usr/bin/veltrin-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    EXPECT_EQ(executable_for_update(c.running, c.appimage, "/tmp"), c.expected);
  }
}

// An empty list passes here, although build_update_client refuses it. The scheme is matched
// without regard to case and placeholders are allowed, but one insecure endpoint fails the whole
// list even when the others use https.
TEST(ValidateEndpoints, RequiresHttps) {
  EXPECT_TRUE(validate_endpoints({}));
  EXPECT_TRUE(validate_endpoints({"https://a.example/x", "HTTPS://b.example/{{target}}"}));
  for (const char* endpoint : {"http://a.example/latest.json", "veltrin://x/y"}) {
    SCOPED_TRACE(endpoint);
    auto checked = validate_endpoints({"https://a.example/x", endpoint});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
  }
  EXPECT_FALSE(validate_endpoints({"not a url"}));
}

// These change the environment, so each runs in a fresh process of its own.
class TlsEnvironment : public ::testing::Test {
 protected:
  // In this style the child executes the test binary afresh instead of continuing from a fork of a
  // process that may already have threads. GoogleTest restores its flags after each test, so the
  // setting doesn't leak into others.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Two passes with the roles swapped: first the file is unset and the directory set, then the
// reverse. Each pass checks both that the gap is filled and that the existing value is left alone.
TEST_F(TlsEnvironment, SetsOnlyWhatIsUnset) {
  // The block runs in the child, whose failed expectations wouldn't count in the parent, so the
  // findings are folded into the exit code.
  EXPECT_EXIT(
      {
        ::unsetenv("SSL_CERT_FILE");
        ::setenv("SSL_CERT_DIR", "/srv/someone/certs", 1);
        prepare_tls_environment();
        const bool ok = std::string(std::getenv("SSL_CERT_FILE")) == "/etc/ssl/certs/ca-certificates.crt" &&
                        std::string(std::getenv("SSL_CERT_DIR")) == "/srv/someone/certs";
        ::setenv("SSL_CERT_FILE", "/srv/someone/bundle.pem", 1);
        ::unsetenv("SSL_CERT_DIR");
        prepare_tls_environment();
        const bool kept = std::string(std::getenv("SSL_CERT_FILE")) == "/srv/someone/bundle.pem" &&
                          std::string(std::getenv("SSL_CERT_DIR")) == "/etc/ssl/certs";
        std::exit(ok && kept ? 0 : 1);  // exit, not _Exit: scratch folders go at exit
      },
      ::testing::ExitedWithCode(0), "");
}

// Both checks use one server in one process and differ only in SSL_CERT_FILE. The refusal followed
// by success shows that the variable is read again for each client, not once per process.
TEST_F(TlsEnvironment, RequestsTrustWhatTheVariablesName) {
  // The test CA is trusted only through SSL_CERT_FILE; the system bundle does not know it.
  EXPECT_EXIT(
      {
        ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
        ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);
        HttpsServer server;
        server.serve("/m.json", HttpReply::text(200, k_manifest));
        auto refused = check(settings_for({server.url("/m.json")}));
        const bool refused_ok = !refused && refused.error().message ==
                                                "error sending request for url (" + server.url("/m.json") + ")";
        ::setenv("SSL_CERT_FILE", test_support::test_ca_file().c_str(), 1);
        auto trusted = check(settings_for({server.url("/m.json")}));
        std::exit(refused_ok && trusted && *trusted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// On a system without Debian's bundle (hidden here by a private mount over /etc/ssl) the bundle
// at another distribution's place is found and trusted, and no missing directory is named.
TEST_F(TlsEnvironment, FindsTheBundleWhereAnotherDistributionKeepsIt) {
  std::string why;
  // Tries the mounts with an empty action first, so that a system that doesn't permit them skips
  // the test, with the reason, instead of failing it.
  if (!test_support::with_private_mounts([] {}, &why)) GTEST_SKIP() << why;
  // The order matters: the CA file must exist before the empty tmpfs hides /etc/ssl, and its copy
  // must be in place before prepare_tls_environment looks for a bundle. The exit code tells the
  // failures apart: 2 for the mounts, 3 for wrong variables, 4 for a check that found no update or
  // failed.
  EXPECT_EXIT(
      {
        HttpsServer server;  // made while the test CA can still be made with the system's openssl
        server.serve("/m.json", HttpReply::text(200, k_manifest));
        const std::string ca = test_support::test_ca_file();
        if (!test_support::enter_private_mounts() || !test_support::mount_tmpfs("/etc/ssl")) std::exit(2);
        std::filesystem::copy_file(ca, "/etc/ssl/ca-bundle.pem");
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        prepare_tls_environment();
        const char* file = std::getenv("SSL_CERT_FILE");
        const bool found = file && std::string(file) == "/etc/ssl/ca-bundle.pem" && !std::getenv("SSL_CERT_DIR");
        auto trusted = check(settings_for({server.url("/m.json")}));
        std::exit(!found ? 3 : trusted && *trusted ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
