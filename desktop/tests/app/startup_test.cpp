#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "app/startup.hpp"
#include "support/paths.hpp"

namespace {

constexpr const char* k_release = "com.veltrin.mcp.desktop";

// The refusal needs the exact release identifier followed by .local, so LOCAL, localx and loca
// pass. An empty sandbox value counts as unset, but "0" counts as a sandbox since it is not read
// as a switch.
TEST(LocalTestGuard, RefusesOnlyTheLocalIdentifierWithoutASandbox) {
  const struct {
    const char* identifier;
    const char* sandbox;  // nullptr: unset
    bool refused;
  } cases[] = {
      {"com.veltrin.mcp.desktop.local", nullptr, true},
      {"com.veltrin.mcp.desktop.local", "", true},
      {"com.veltrin.mcp.desktop.local", "0", false},
      {"com.veltrin.mcp.desktop.local", "/tmp/sandbox", false},
      {"com.veltrin.mcp.desktop.LOCAL", nullptr, false},
      {"com.veltrin.mcp.desktop.localx", nullptr, false},
      {"com.veltrin.mcp.desktop.loca", nullptr, false},
      {"com.veltrin.mcp.desktop", nullptr, false},
      {"com.veltrin.mcp.desktop", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " sandbox=" + (c.sandbox ? c.sandbox : "(unset)"));
    EXPECT_EQ(veltrin::local_test_guard_refuses(c.identifier, k_release, c.sandbox), c.refused);
  }
}

struct Outcome {
  // Stays -1 when popen fails or the shell does not exit normally; a run ended by the time limit
  // reports 124.
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a built program with a shell-level environment prefix and captures its output.
Outcome run_program(const std::string& environment, const std::string& program) {
  // A start that gets past the checks would run until stopped; the time limit ends it.
  const std::string command = "timeout 30 " + environment + " '" + program + "' 2>&1";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> buffer;
  std::size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.output.append(buffer.data(), got);
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string variant(const std::string& name) {
  return test_support::build_dir() + "/desktop/tests/variants/veltrin-desktop-" + name;
}

TEST(StartupExit, LocalBuildWithoutSandboxIsRefusedWithStatus1) {
  for (const char* environment : {"env -u VELTRIN_LOCAL_SANDBOX", "env VELTRIN_LOCAL_SANDBOX="}) {
    SCOPED_TRACE(environment);
    const auto outcome = run_program(environment, variant("local"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, std::string(veltrin::k_local_test_message) + "\n");
  }
}

TEST(StartupExit, WithoutDisplayGtkFailsWith101AfterTheGuard) {
  // The local build is given a sandbox value to get past the guard, while the shipped executable
  // needs none. Both then have to fail in GTK with the same status.
  const struct {
    std::string environment, program;
  } cases[] = {
      {"env -u DISPLAY -u WAYLAND_DISPLAY VELTRIN_LOCAL_SANDBOX=0", variant("local")},
      {"env -u DISPLAY -u WAYLAND_DISPLAY", test_support::desktop_exe()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto outcome = run_program(c.environment, c.program);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.output.rfind("Failed to initialize gtk backend!: ", 0), 0u) << outcome.output;
  }
}

TEST(StartupExit, HttpEndpointStopsTheBuildNamingTheUpdaterSection) {
  // Needs a display so that GTK comes up and the facilities are set up.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  const auto outcome = run_program("env XDG_DATA_HOME=/nonexistent-veltrin-test", variant("http"));
  EXPECT_EQ(outcome.status, 101);
  EXPECT_NE(outcome.output.find("updater"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("The configured updater endpoint must use a secure protocol like `https`."),
            std::string::npos)
      << outcome.output;
  // The output must also lack the dashboard's tag, so the failed build may not be followed by
  // dashboard messages.
  EXPECT_EQ(outcome.output.find("[dashboard]"), std::string::npos) << outcome.output;
}

// Linked, libcurl and its TLS, LDAP and SSH libraries cost every start about 12 ms before main,
// on the way to the first window; the updater opens it when a check or download needs it.
TEST(StartupLinking, LibcurlIsOpenedByTheUpdaterNotLinked) {
#ifdef VELTRIN_LINK_CURL
  GTEST_SKIP() << "this build links libcurl (VELTRIN_LINK_CURL)";
#endif
  const std::string command = "readelf -d '" + test_support::desktop_exe() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  std::array<char, 4096> chunk{};
  while (const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) listing.append(chunk.data(), got);
  ASSERT_EQ(::pclose(pipe), 0) << listing;
  ASSERT_NE(listing.find("(NEEDED)"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("libcurl"), std::string::npos) << listing;
}

}  // namespace
