/*
 * Drives the deep-link facility through its three jobs: capturing a link from the command line,
 * registering the scheme with the desktop, and bringing the main window forward when a new link is
 * announced. Applications are built by build_app with this facility alone, so the settings and
 * arguments passed there decide what each test sees. Registration runs in a sandbox that redirects
 * the data directory and records tool calls, and the window is a fake that logs requests. The
 * handler is reached by emitting its event, as the running application would.
 */
#include "app/deep_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "shell/main_thread.hpp"
#include "shell/window.hpp"
#include "support/desktop_sandbox.hpp"

namespace {

using nlohmann::json;
using test_support::DesktopSandbox;
using test_support::read_text;

std::shared_ptr<const veltrin::ConfigRecord> record() {
  auto made = veltrin::make_config_record();
  EXPECT_TRUE(made);
  return *made;
}

// Builds an application with only the deep-link facility, started with args.
shell::Result<shell::AppHandle> build_app(std::vector<std::string> args,
                                          const json& settings = record()->facility_settings) {
  // Marks the calling thread before building. The tests call build_app on the thread that runs
  // them, also while reader threads are active.
  shell::mark_main_thread();
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  // Ends the array with a null pointer as main's argv does, while the count passed on leaves it
  // out; empty args thus give a count of 0 and a lone null. The pointers refer to the strings in
  // args and are valid only until this function returns.
  argv.push_back(nullptr);
  shell::Builder builder;
  builder.facility(veltrin::deep_link_facility(record(), static_cast<int>(args.size()), argv.data()));
  return builder.build(settings);
}

// The link names the running test binary, which is the program a registration without APPIMAGE
// must put into Exec.
std::string this_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A link counts only as the single argument after the program name, and is reported in normalized
// form: the scheme in lower case, "/a/../b" reduced to "/b", and the two UTF-8 bytes C3 A4 escaped
// as %C3%A4. A second argument, another scheme or text that does not parse gives null.
TEST(DeepLinkCapture, KeepsASingleLinkOfTheConfiguredScheme) {
  const struct {
    std::vector<std::string> args;
    json current;
  } cases[] = {
      {{"app", "veltrin://auth/callback?code=1"}, json::array({"veltrin://auth/callback?code=1"})},
      {{"app", "VELTRIN://x"}, json::array({"veltrin://x"})},
      {{"app", "veltrin:/a/../b?q=\xC3\xA4"}, json::array({"veltrin:/b?q=%C3%A4"})},
      {{"app", "veltrin://auth/callback?code=1", "second"}, nullptr},
      {{"app", "veltrin://a", "veltrin://b"}, nullptr},
      {{"app"}, nullptr},
      {{}, nullptr},
      {{"app", "https://example.com/"}, nullptr},
      {{"app", "veltrinx://x"}, nullptr},
      {{"app", "not a url"}, nullptr},
      {{"app", "veltrin://a b"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    auto app = build_app(c.args);
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(veltrin::current_deep_link(**app), c.current);
  }
}

TEST(DeepLinkCapture, ReadsFromOtherThreadsWhileMoreApplicationsStart) {
  auto app = build_app({"app", "veltrin://x"});
  ASSERT_TRUE(app) << app.error().message;
  const json expected = json::array({"veltrin://x"});
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Counted rather than asserted, so the readers go on until stop is set and the main thread
        // judges the total after joining them.
        if (veltrin::current_deep_link(**app) != expected) ++wrong;
      }
    });
  }
  // Each start registers its state beside the others under the same lock the readers take.
  for (int i = 0; i < 20; ++i) {
    auto other = build_app({"app", "veltrin://other/" + std::to_string(i)});
    if (!other) {
      // A fatal assertion would return from the test with the readers still joinable, and
      // destroying a joinable std::thread ends the process. Leaving the loop still reaches the
      // join.
      ADD_FAILURE() << other.error().message;
      break;
    }
    EXPECT_EQ(veltrin::current_deep_link(**other), json::array({"veltrin://other/" + std::to_string(i)}));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
}

TEST(DeepLinkCapture, NeedsItsSettings) {
  // Without a deep-link section the application still builds: the link is not captured and
  // registration succeeds. A section of the wrong shape, by contrast, fails the build.
  auto without = build_app({"app", "veltrin://x"}, json::object());
  ASSERT_TRUE(without);
  EXPECT_EQ(veltrin::current_deep_link(**without), nullptr);
  EXPECT_TRUE(veltrin::register_deep_link_schemes(**without));

  // In order: schemes is a string, schemes holds a number, desktop is not an object, the section
  // itself is an array.
  const json malformed[] = {
      json{{"deep-link", {{"desktop", {{"schemes", "veltrin"}}}}}},
      json{{"deep-link", {{"desktop", {{"schemes", {"veltrin", 1}}}}}}},
      json{{"deep-link", {{"desktop", "veltrin"}}}},
      json{{"deep-link", json::array()}},
  };
  for (const auto& settings : malformed) {
    SCOPED_TRACE(settings.dump());
    auto app = build_app({"app"}, settings);
    ASSERT_FALSE(app);
    // rfind from position 0 matches only a prefix, so the detail after the colon is left open.
    EXPECT_EQ(app.error().message.rfind("failed to initialize facility `deep-link`: settings section "
                                        "`facilities.deep-link`: ", 0),
              0u)
        << app.error().message;
  }
}

class DeepLinkRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.install_tools({"update-desktop-database", "xdg-mime"});
    sandbox.env().set("XDG_DATA_HOME", sandbox.root() + "/data");
    // An APPIMAGE inherited from the surrounding session would replace the test binary in Exec.
    sandbox.env().set("APPIMAGE", std::nullopt);
  }
  // For an executable named demo the entry is data/applications/demo-handler.desktop below the
  // sandbox root.
  std::string entry_path() const {
    return sandbox.root() + "/data/applications/" +
           std::filesystem::path(this_executable()).filename().string() + "-handler.desktop";
  }
  DesktopSandbox sandbox;
};

TEST_F(DeepLinkRegistration, FreshStartWritesTheEntryAndRunsTheTools) {
  auto app = build_app({"app"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(veltrin::register_deep_link_schemes(**app));
  EXPECT_EQ(read_text(entry_path()), "[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Veltrin MCP\n"
                                     "Exec=" + this_executable() + " %u\n"
                                     "Terminal=false\n"
                                     "MimeType=x-scheme-handler/veltrin\n"
                                     "NoDisplay=true\n");
  const std::string file_name = std::filesystem::path(entry_path()).filename().string();
  // The order matters to this comparison: the database of the directory is updated first, then the
  // entry becomes the default for the scheme.
  EXPECT_EQ(sandbox.calls(), (std::vector<std::vector<std::string>>{
                                 {"update-desktop-database", sandbox.root() + "/data/applications"},
                                 {"xdg-mime", "default", file_name, "x-scheme-handler/veltrin"}}));
}

TEST_F(DeepLinkRegistration, AppImagePathTakesOverExecOnTheNextStart) {
  ASSERT_TRUE(veltrin::register_deep_link_schemes(**build_app({"app"})));
  sandbox.env().set("APPIMAGE", "/users/u/Apps/Veltrin MCP.AppImage");
  ASSERT_TRUE(veltrin::register_deep_link_schemes(**build_app({"app"})));
  const auto text = read_text(entry_path());
  ASSERT_TRUE(text);
  // The second start edits the existing entry: Exec now follows MimeType instead of keeping its
  // place before Terminal. The path is quoted because it contains a space.
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/veltrin\nExec=\"/users/u/Apps/Veltrin MCP.AppImage\" %u\n"),
            std::string::npos)
      << *text;
}

TEST_F(DeepLinkRegistration, NoDataDirectoryIsUnknownPath) {
  // Relative paths are accepted from neither variable, so there is no directory for the entry, and
  // the failure comes before any tool runs.
  sandbox.env().set("XDG_DATA_HOME", "relative");
  sandbox.env().set("HOME", "also-relative");
  auto registered = veltrin::register_deep_link_schemes(**build_app({"app"}));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message, "unknown path");
  EXPECT_TRUE(sandbox.calls().empty());
}

// Records what the handler asks of the window.
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(bool failing) : m_failing(failing) {}
  const std::string& label() const override { return m_label; }
  shell::Result<void> show() override { return record("show"); }
  shell::Result<void> hide() override { return record("hide"); }
  shell::Result<void> minimize() override { return record("minimize"); }
  shell::Result<void> set_focus() override { return record("focus"); }
  std::vector<std::string> requests;

 private:
  shell::Result<void> record(const char* what) {
    // Logged before the failure is returned, so a failing window still shows what was asked of it.
    requests.push_back(what);
    if (m_failing) return shell::fail("window is gone");
    return {};
  }
  std::string m_label = "main";
  bool m_failing;
};

TEST(OpenUrlHandler, ShowsThenFocusesMainForAnArrayOfUrls) {
  using Requests = std::vector<std::string>;
  // The payload must be a JSON array whose items are all URL strings. Any scheme will do and an
  // empty array passes, but one bad item rejects the whole payload.
  const struct {
    const char* payload;
    Requests requests;
  } cases[] = {
      {R"(["veltrin://auth/callback?code=1"])", {"show", "focus"}},
      {R"(["https://example.com/", "veltrin://x"])", {"show", "focus"}},
      {"[]", {"show", "focus"}},
      {R"("veltrin://x")", {}},
      {R"(["not a url"])", {}},
      {R"(["veltrin://x", 1])", {}},
      {R"({"url": "veltrin://x"})", {}},
      {"null", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto app = build_app({"app"});
    ASSERT_TRUE(app);
    auto window = std::make_shared<FakeWindow>(false);
    (*app)->add_window(window);
    veltrin::attach_open_url_handler(**app);
    (*app)->emit("deep-link://new-url", c.payload);
    EXPECT_EQ(window->requests, c.requests);
  }
}

TEST(OpenUrlHandler, IgnoresFailedRequestsAndAMissingWindow) {
  auto app = build_app({"app"});
  ASSERT_TRUE(app);
  veltrin::attach_open_url_handler(**app);
  (*app)->emit("deep-link://new-url", R"(["veltrin://x"])");  // no window "main" yet

  auto window = std::make_shared<FakeWindow>(true);
  (*app)->add_window(window);
  (*app)->emit("deep-link://new-url", R"(["veltrin://x"])");
  // The handler attached before the window existed now finds it, so the lookup happens per event.
  // A failed show does not keep the focus request from being made.
  EXPECT_EQ(window->requests, (std::vector<std::string>{"show", "focus"}));
}

}  // namespace
