/*
 * Checks how the capability template is turned into a grant for one dashboard port, first as text
 * and then inside a built app. Every test starts from the record that built_record makes once. The
 * app tests hand that record, or an altered copy, to make_app, which registers it beside a
 * permission layer. They then call add_dashboard_capability and ask the same layer what the "main"
 * window may do from a given URL.
 */
#include <gtest/gtest.h>

#include "app/capability.hpp"
#include "app/startup.hpp"
#include "app/config.hpp"
#include "shell/app.hpp"
#include "base/permissions.hpp"

namespace {

using nlohmann::json;

std::shared_ptr<const veltrin::ConfigRecord> built_record() {
  // Made on the first call and then shared, so a test that needs other contents has to copy the
  // record.
  static const auto made = veltrin::make_config_record();
  return *made;
}

TEST(CapabilityForPort, SubstitutesIdentifierAndBothUrlsOnly) {
  const std::string& template_text = built_record()->capability_text;
  // The length sums in the loop start from 601, so a template of another size stops the test here.
  ASSERT_EQ(template_text.size(), 601u);
  const json original = json::parse(template_text);
  const struct {
    std::uint16_t port;
    const char* identifier;
    const char* first_url;
    const char* second_url;
  } cases[] = {
      {1, "default-port-1", "http://127.0.0.1:1", "http://localhost:1"},
      {9000, "default-port-9000", "http://127.0.0.1:9000", "http://localhost:9000"},
      {65535, "default-port-65535", "http://127.0.0.1:65535", "http://localhost:65535"},
      {8686, "default-port-8686", "http://127.0.0.1:8686", "http://localhost:8686"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string text = veltrin::capability_for_port(template_text, c.port);
    const std::string digits = std::to_string(c.port);
    // "-port-" and the digits join the identifier; each URL trades 4 digits for the port's.
    const long digit_count = static_cast<long>(digits.size());
    // Port 1 gives 601 + 6 + 1 - 6 = 602, port 9000 gives 611 and port 65535 gives 614.
    EXPECT_EQ(static_cast<long>(text.size()), 601 + 6 + digit_count + 2 * (digit_count - 4));
    EXPECT_NE(text.find("  \"identifier\": \"" + std::string(c.identifier) + "\",\n"), std::string::npos);
    // For 8686 itself the digits rightly stay in the text.
    if (c.port != 8686) {
      EXPECT_EQ(text.find("8686"), std::string::npos);
    }

    // Comparing with the parsed template plus these two changes shows that no other value moved.
    json expected = original;
    expected["identifier"] = c.identifier;
    expected["remote"]["urls"] = {c.first_url, c.second_url};
    EXPECT_EQ(json::parse(text), expected);
  }
  // Nothing before the identifier changes length, so the template's offset also fits the result.
  EXPECT_EQ(std::string_view(veltrin::capability_for_port(template_text, 9000))
                .substr(template_text.find("\"identifier\""), 33),
            "\"identifier\": \"default-port-9000\"");
}

struct TestApp {
  shell::AppHandle app;
  std::shared_ptr<shell::PermissionLayer> layer;
};

TestApp make_app(std::shared_ptr<const veltrin::ConfigRecord> record,
                 std::map<std::string, std::string> manifests) {
  // The layer is returned with the app, so tests can query the object the app manages.
  auto layer = shell::PermissionLayer::create(manifests, {});
  EXPECT_TRUE(layer) << layer.error().message;
  shell::Builder builder;
  builder.manage(std::make_shared<veltrin::RecordState>(veltrin::RecordState{record}))
      .manage(*layer);
  auto app = builder.build(json::object());
  EXPECT_TRUE(app);
  return {*app, *layer};
}

TEST(AddDashboardCapability, GrantsTheDashboardPageOnThePort) {
  auto test = make_app(built_record(), built_record()->manifests);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(veltrin::add_dashboard_capability(*test.app, 9000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const char* url : {"http://127.0.0.1:9000/", "http://localhost:9000/"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(test.layer->admit("opener.open_url", {"main", url, false}));
  }
  // 8686 is the template's own port and must not stay granted.
  EXPECT_FALSE(test.layer->admit("opener.open_url", {"main", "http://127.0.0.1:8686/", false}));
}

TEST(AddDashboardCapability, WarnsAndCarriesOnWhenTheCapabilityDoesNotResolve) {
  auto manifests = built_record()->manifests;
  // Without this manifest shell:allow-execute cannot be resolved, yet the call below still
  // succeeds and just warns.
  manifests.erase("shell");
  auto test = make_app(built_record(), manifests);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(veltrin::add_dashboard_capability(*test.app, 9000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[desktop] the window on port 9000 has no native commands (sign-in cannot open the "
            "browser): capability default-port-9000: unknown permission shell:allow-execute\n");
  // An unrelated command is refused too, so the capability was not applied in part.
  EXPECT_FALSE(test.layer->admit("core.app.version", {"main", "http://127.0.0.1:9000/", false}));
}

TEST(AddDashboardCapabilityDeathTest, AbortsOnUnparsableText) {
  // A copy, because the built record is shared between tests.
  auto broken = std::make_shared<veltrin::ConfigRecord>(*built_record());
  broken->capability_text = "{\"identifier\": \"default\",";
  auto test = make_app(broken, built_record()->manifests);
  auto added = veltrin::add_dashboard_capability(*test.app, 9000);
  ASSERT_FALSE(added);
  // The entry point ends the program with the line alone and an abort.
  EXPECT_DEATH(veltrin::end_with_error(added.error().context("Failed to setup app")), "^invalid capability\n$");
}

}  // namespace
