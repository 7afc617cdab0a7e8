#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/config.hpp"
#include "lib/deep_link.hpp"
#include "shell/webview_window.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/paths.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using window_support::spin_until;

class DeepLinkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!window_support::init_gui()) GTEST_SKIP() << "needs an X display";
    auto record = veltrin::make_config_record();
    ASSERT_TRUE(record);
    char program[] = "app";
    char* argv[] = {program, nullptr};
    shell::Builder builder;
    builder.facility(veltrin::deep_link_facility(*record, 1, argv));
    auto built = builder.build((*record)->facility_settings);
    ASSERT_TRUE(built) << built.error().message;
    app = *built;
    veltrin::attach_open_url_handler(*app);
  }

  // A visible window "main" on page, hidden again once it is on screen.
  std::shared_ptr<shell::WebviewWindow> hidden_main_window(const std::string& url) {
    shell::WindowOptions options;
    options.label = "main";
    options.url = url;
    options.title = "Deep Link Test";
    auto window = shell::WebviewWindow::create(*app, options);
    EXPECT_TRUE(window) << window.error().message;
    if (!window) return nullptr;
    const auto xid = xid_of(**window);
    EXPECT_TRUE(spin_until([&] { return window_support::is_viewable(xid); }, 10s));
    EXPECT_TRUE((*window)->hide());
    EXPECT_TRUE(spin_until([&] { return !window_support::is_viewable(xid); }, 5s));
    return *window;
  }

  static window_support::Xid xid_of(const shell::WebviewWindow& window) {
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtk_window())));
  }

  std::shared_ptr<shell::App> app;
};

TEST_F(DeepLinkWindowTest, OpenUrlEventBringsTheHiddenWindowBack) {
  auto window = hidden_main_window("about:blank");
  ASSERT_TRUE(window);
  const auto xid = xid_of(*window);

  app->emit("deep-link://new-url", R"("not an array")");
  app->emit("deep-link://new-url", R"(["veltrin://auth/callback?code=1"])");
  EXPECT_TRUE(spin_until([&] { return window_support::is_viewable(xid); }, 5s));
}

// The whole program, started by a link: the entry is written for the user and the real desktop
// tools make it the scheme's handler.
TEST(DeepLinkProgram, FreshStartRegistersTheSchemeForTheUser) {
  if (!window_support::init_gui()) GTEST_SKIP() << "needs an X display";
  test_support::DesktopSandbox sandbox;
  const std::string data = sandbox.root() + "/data";
  const std::string config = sandbox.root() + "/config";
  std::filesystem::create_directories(sandbox.root() + "/home");
  const std::string executable = std::filesystem::canonical(test_support::desktop_exe()).string();
  window_support::Program program(
      {executable, "veltrin://auth/callback?code=1"},
      {{"XDG_DATA_HOME", data},
       {"XDG_CONFIG_HOME", config},
       {"HOME", sandbox.root() + "/home"},
       {"VELTRIN_DASHBOARD_PORT", std::to_string(window_support::free_port())},
       {"VELTRIN_PORT", std::to_string(window_support::free_port())}});
  ASSERT_GT(program.pid(), 0u);

  // Once the window is up the setup sequence is through, children included.
  const bool window_up = spin_until([&] {
    for (auto xid : window_support::find_windows("Veltrin MCP", program.pid())) {
      if (window_support::is_viewable(xid)) return true;
    }
    return !program.running();
  }, 30s);
  for (auto child : window_support::children_with_command(program.pid(), "")) ::kill(static_cast<pid_t>(child), SIGKILL);
  ASSERT_TRUE(window_up);
  ASSERT_TRUE(program.running()) << program.stderr_text();

  const std::string file_name = std::filesystem::path(executable).filename().string() + "-handler.desktop";
  EXPECT_EQ(test_support::read_text(data + "/applications/" + file_name),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Veltrin MCP\n"
            "Exec=\"" + executable + "\" %u\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/veltrin\n"
            "NoDisplay=true\n");
  const auto cache = test_support::read_text(data + "/applications/mimeinfo.cache");
  ASSERT_TRUE(cache);
  EXPECT_NE(cache->find("x-scheme-handler/veltrin=" + file_name + ";"), std::string::npos) << *cache;
  const auto defaults = test_support::read_text(config + "/mimeapps.list");
  ASSERT_TRUE(defaults);
  EXPECT_NE(defaults->find("x-scheme-handler/veltrin=" + file_name), std::string::npos) << *defaults;
  EXPECT_EQ(program.stderr_text().find("[deep-link]"), std::string::npos) << program.stderr_text();
}

}  // namespace
