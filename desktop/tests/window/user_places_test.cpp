// The whole program's places: --print-paths names them without creating anything, and a real run
// then writes its entry, web data and tray icons exactly there.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "app/config.hpp"
#include "support/paths.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::poll_until;
namespace fs = std::filesystem;

std::set<std::string> tree(const std::string& root) {
  std::set<std::string> paths;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it); it.increment(error)) {
    paths.insert(it->path().string());
  }
  return paths;
}

std::map<std::string, std::string> parse_lines(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return lines;
}

bool has_entry_starting(const std::string& dir, const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

class PrintedPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_display()) GTEST_SKIP() << "needs an X display";
    if (!test_support::session_bus()) GTEST_SKIP() << "needs a session bus";
    char pattern[] = "/tmp/printed-places-XXXXXX";
    scratch = mkdtemp(pattern);
    for (const char* dir : {"home", "cwd", "run", "tmp"}) fs::create_directory(scratch + "/" + dir);
    fs::permissions(scratch + "/run", fs::perms::owner_all);
  }

  void TearDown() override {
    // A killed program's web processes may go on writing their caches there for a moment.
    if (!scratch.empty()) {
      poll_until([&] {
        std::error_code failed;
        fs::remove_all(scratch, failed);
        return !failed;
      }, 5s);
    }
  }

  std::string scratch;
};

TEST_F(PrintedPlaces, NameWhereARunWritesAndCreateNothing) {
  const auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  const struct {
    const char* what;
    std::string data_home;            // XDG_DATA_HOME as set
    std::string entry_data_home;      // where the handler entry goes
    std::string web_data_home;        // where the web data goes
  } cases[] = {
      {"absolute XDG_DATA_HOME", scratch + "/data", scratch + "/data", scratch + "/data"},
      // The entry takes only an absolute value; the engine takes it from the working directory.
      {"relative XDG_DATA_HOME", "rel-data", scratch + "/home/.local/share", scratch + "/cwd/rel-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<std::string, std::string> env = {
        {"HOME", scratch + "/home"},
        {"XDG_DATA_HOME", c.data_home},
        {"XDG_CONFIG_HOME", scratch + "/config"},
        {"XDG_CACHE_HOME", scratch + "/cache"},
        {"XDG_STATE_HOME", scratch + "/state"},
        {"XDG_RUNTIME_DIR", scratch + "/run"},
        {"TMPDIR", scratch + "/tmp"},
        {"VELTRIN_DASHBOARD_PORT", std::to_string(test_support::free_port())},
        {"VELTRIN_PORT", std::to_string(test_support::free_port())}};
    const std::vector<std::string> program = {"env", "-C", scratch + "/cwd", test_support::desktop_exe()};

    const auto before = tree(scratch);
    std::vector<std::string> print = program;
    print.push_back("--print-paths");
    test_support::Program printer(print, env);
    ASSERT_EQ(printer.wait(20s), 0) << printer.stderr_text();
    EXPECT_EQ(tree(scratch), before);
    EXPECT_EQ(printer.stderr_text(), "");
    const auto places = parse_lines(printer.stdout_text());
    const std::map<std::string, std::string> expected = {
        {"entry", c.entry_data_home + "/applications/veltrin-desktop-handler.desktop"},
        {"data", c.web_data_home + "/veltrin-desktop"},
        {"cache", scratch + "/cache/veltrin-desktop"},
        {"tray-icons", scratch + "/run"},
        {"staging", scratch + "/tmp"},
        {"state", scratch + "/state/" + (*record)->identifier}};
    ASSERT_EQ(places, expected) << printer.stdout_text();

    test_support::Program run(program, env);
    ASSERT_TRUE(poll_until([&] { return !test_support::find_windows("Veltrin MCP", run.pid()).empty() || !run.running(); },
                           40s))
        << run.stderr_text();
    EXPECT_TRUE(fs::is_regular_file(places.at("entry"))) << run.stderr_text();
    // The network process opens the HSTS store as it starts, and the page fills the cache.
    EXPECT_TRUE(poll_until([&] { return fs::exists(places.at("data") + "/hsts-storage.sqlite"); }, 20s));
    EXPECT_TRUE(poll_until([&] { return fs::is_directory(places.at("cache") + "/WebKitCache"); }, 20s));
    EXPECT_TRUE(poll_until([&] {
      return has_entry_starting(places.at("tray-icons"), "tray-icon-" + std::to_string(run.pid()) + "-");
    }, 20s));
    // The run is killed with its handle; its daemon would outlive it.
    for (auto daemon : test_support::children_with_command(run.pid(), "dashboard serve")) {
      ::kill(static_cast<pid_t>(daemon), SIGKILL);
    }
  }
}

}  // namespace
