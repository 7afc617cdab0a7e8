/*
 * Compares the record from make_config_record with what it must mirror: the files below src, the
 * script hash, the facility settings, the icon and the capability text. Expected values come from
 * the files on disk, from the openssl command or from literals in the tests, so a change to an
 * input may need both a new record and a new literal here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config.hpp"
#include "support/paths.hpp"

namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(test_support::source_dir() + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ConfigRecord, EveryStoredFileDecompressesToItsPlainBytes) {
  auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test_support::source_dir() + "/src")) {
    if (!entry.is_regular_file()) continue;
    // The key is the path below src with a leading slash: src/main.js becomes "/main.js".
    const std::string key =
        "/" + std::filesystem::relative(entry.path(), test_support::source_dir() + "/src").generic_string();
    SCOPED_TRACE(key);
    auto plain = (*record)->content(key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, read_source("src" + key));
    ++count;
  }
  // Each file on disk was found above, so equal counts mean the record has no key without a file.
  EXPECT_EQ((*record)->content_keys().size(), count);
  EXPECT_FALSE((*record)->content("/missing.html"));
}

TEST(ConfigRecord, ScriptHashCoversThePlainBytes) {
  auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  ASSERT_EQ((*record)->script_hashes.size(), 1u);
  // Computed independently of the generator, with the openssl command.
  const std::string command = "openssl dgst -sha256 -binary '" + test_support::source_dir() +
                              "/src/main.js' | base64 -w0";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // A SHA-256 digest is 44 characters in base64 and -w0 adds no newline. Reading one byte less
  // than the zeroed buffer holds keeps the text terminated.
  char buffer[128] = {};
  const std::size_t got = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  ASSERT_GT(got, 0u);
  EXPECT_EQ((*record)->script_hashes.at("/main.js"), "'sha256-" + std::string(buffer) + "'");
  // Differing sizes show that the script is stored compressed, while the hash covers what
  // content() returns.
  EXPECT_NE(*(*record)->stored_size("/main.js"), (*record)->content("/main.js")->size());
}

TEST(ConfigRecord, FacilitySettingsHoldExactlyDeepLinkAndUpdater) {
  auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  const auto& settings = (*record)->facility_settings;
  ASSERT_TRUE(settings.is_object());
  std::vector<std::string> keys;
  for (const auto& item : settings.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "updater"}));
  EXPECT_EQ(settings["deep-link"], nlohmann::json::parse(R"({"desktop":{"schemes":["veltrin"]}})"));
  const auto& updater = settings["updater"];
  std::vector<std::string> updater_keys;
  for (const auto& item : updater.items()) updater_keys.push_back(item.key());
  // Sorted, so the comparison is about which keys exist and not about their order.
  std::sort(updater_keys.begin(), updater_keys.end());
  EXPECT_EQ(updater_keys, (std::vector<std::string>{"endpoints", "manifestSigned", "pubkey", "windows"}));
  EXPECT_EQ(updater["windows"], nlohmann::json::parse(R"({"installMode":"passive"})"));
  // Only the length is pinned: another key of 152 characters passes too.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ((*record)->facility("opener"), nullptr);
}

TEST(ConfigRecord, IconIsRawRgbaOf32By32) {
  auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  const auto& icon = (*record)->default_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels at 4 bytes each.
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST(ConfigRecord, CarriesTheCapabilityFileVerbatim) {
  auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->capability_text, read_source("desktop/capabilities/default.json"));
  // An edit to the capability file has to change this length as well.
  EXPECT_EQ((*record)->capability_text.size(), 601u);
}

}  // namespace
