#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/config.hpp"
#include "lib/silent_update.hpp"

namespace {

shell::Result<shell::AppHandle> build_with(const nlohmann::json& settings) {
  shell::Builder builder;
  builder.facility(veltrin::updater_facility());
  return builder.build(settings);
}

TEST(UpdaterFacility, RefusesEndpointsThatAreNotHttps) {
  auto refused = build_with({{"updater", {{"endpoints", {"https://a.example/x", "http://b.example/latest.json"}}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "failed to initialize facility `updater`: settings section `facilities.updater`: The configured "
            "updater endpoint must use a secure protocol like `https`.");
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
  // The build's own endpoints pass the facility's test.
  EXPECT_TRUE(build_with((*record)->facility_settings));
}

}  // namespace
