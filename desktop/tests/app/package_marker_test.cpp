/*
 * Runs the set-package-kind script on copies of built programs and checks the result from outside.
 * The fixture copies a probe that prints its own kind, so each rewrite is confirmed by running the
 * changed file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <string>

#include "support/paths.hpp"

namespace {

// Returns stdout and stderr together. status receives the raw wait status, good for comparing with
// zero but not an exit code, and is left untouched when popen fails.
std::string capture(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  std::array<char, 512> buffer;
  std::size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
  *status = pclose(pipe);
  return output;
}

class SetPackageKind : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side out of each other's
    // directory.
    m_dir = std::filesystem::temp_directory_path() / ("package-kind-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
    m_probe = (m_dir / "probe").string();
    std::filesystem::copy_file(test_support::build_dir() + "/desktop/tests/variants/package_kind_probe",
                               m_probe, std::filesystem::copy_options::overwrite_existing);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string script() const { return test_support::source_dir() + "/scripts/set-package-kind"; }

  std::filesystem::path m_dir;
  std::string m_probe;
};

TEST_F(SetPackageKind, RewritesTheMarkerInPlaceForEveryKind) {
  int status = 0;
  EXPECT_EQ(capture(m_probe, &status), "none\n");
  // The kinds differ in length, from msi to appimage, yet the file size must not change. Ending
  // with none and then deb shows that a marker can be rewritten after it was reset.
  for (const char* kind : {"deb", "rpm", "appimage", "msi", "nsis", "none", "deb"}) {
    SCOPED_TRACE(kind);
    const auto before = std::filesystem::file_size(m_probe);
    EXPECT_EQ(capture(script() + " '" + m_probe + "' " + kind, &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::filesystem::file_size(m_probe), before);
    EXPECT_EQ(capture(m_probe, &status), std::string(kind) + "\n");
  }
}

TEST_F(SetPackageKind, RefusesAnUnknownKindAndLeavesTheFile) {
  int status = 0;
  const auto output = capture(script() + " '" + m_probe + "' snap", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("unknown kind 'snap'"), std::string::npos) << output;
  EXPECT_EQ(capture(m_probe, &status), "none\n");
}

TEST_F(SetPackageKind, TheShippedExecutableHoldsExactlyOneMarker) {
  // Works on a copy in the fixture's directory, so the built executable keeps its own marker.
  const std::string copy = (m_dir / "veltrin-desktop").string();
  std::filesystem::copy_file(test_support::desktop_exe(), copy);
  int status = 0;
  const auto output = capture(script() + " '" + copy + "' rpm", &status);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
