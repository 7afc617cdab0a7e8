#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "app/app_page_ops.hpp"
#include "shell/opener.hpp"
#include "base/permissions.hpp"
#include "shell/webview_window.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/http_server.hpp"
#include "support/page_window.hpp"
#include "support/paths.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::poll_until;

// The build's capability with its dashboard URLs moved to the test server's port.
std::string capability_on_port(std::string text, std::uint16_t port) {
  // The closing quote in the pattern keeps a longer number such as :86860 from matching, as well
  // as a URL that goes on after the port.
  for (auto at = text.find(":8686\""); at != std::string::npos; at = text.find(":8686\"", at)) {
    // Five characters cover the colon and the four digits and leave the quote in place: with port
    // 40123, `:8686"` becomes `:40123"`.
    text.replace(at, 5, ":" + std::to_string(port));
  }
  return text;
}

// The application as the program assembles it, started with a link, its main window on a page
// of a loopback server that the capability grants.
class DeepLinkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
    auto record = veltrin::make_config_record();
    ASSERT_TRUE(record);
    // The server picks its port at run time, so the capability text is rewritten here, before the
    // layer is created from it; with the built-in port the test page would not match the granted
    // URLs.
    auto layer = shell::PermissionLayer::create((*record)->manifests,
                                                {capability_on_port((*record)->capability_text, server.port())});
    ASSERT_TRUE(layer) << layer.error().message;
    char program[] = "app";
    char link[] = "VELTRIN://auth/callback?code=1";
    char* argv[] = {program, link, nullptr};
    shell::Builder builder;
    builder.facility(veltrin::page_operations_facility(*record))
        .facility(shell::opener_facility())
        .facility(veltrin::deep_link_facility(*record, 2, argv))
        .manage(*layer);
    auto built = builder.build((*record)->facility_settings);
    ASSERT_TRUE(built) << built.error().message;
    app = *built;
    veltrin::attach_open_url_handler(*app);
    server.serve("/", "<!doctype html><title>dashboard</title><p>dashboard</p>");
  }

  // Declared before app, so it is destroyed after it: the page's server outlives the application.
  test_support::HttpServer server;
  std::shared_ptr<shell::App> app;
};

TEST_F(DeepLinkWindowTest, PageReadsTheStartLinkAndItsEmitBringsTheHiddenWindowBack) {
  shell::WindowOptions options;
  options.label = "main";
  options.url = server.url("/");
  options.title = "Deep Link Test";
  auto window = shell::WebviewWindow::create(*app, options);
  ASSERT_TRUE(window) << window.error().message;
  WebKitWebView* view = (*window)->webview();
  // Loading being over does not tell which page is there, so the address must match too. It is
  // tested for null first because comparing a std::string with a null pointer is undefined.
  ASSERT_TRUE(poll_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return !webkit_web_view_is_loading(view) && uri && options.url == uri;
  }, 20s));
  // This X window id is used for every visibility check below, so the window that comes back must
  // be the very one that was hidden, not a new one.
  const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET((*window)->gtk_window())));
  ASSERT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 10s));

  using nlohmann::json;
  // Only the scheme changed case; the rest of the link comes back as it was given, inside an array
  // even though there is just one.
  EXPECT_EQ(test_support::invoke_in_page(view, "deep_link.get_current"),
            (json{{"ok", true}, {"value", json::array({"veltrin://auth/callback?code=1"})}}));

  ASSERT_TRUE((*window)->hide());
  // The hiding has to be seen before the event is emitted. Otherwise the last poll could pass on a
  // window that had not yet gone away.
  ASSERT_TRUE(poll_until([&] { return !test_support::is_viewable(xid); }, 5s));
  EXPECT_EQ(test_support::invoke_in_page(view, "core.event.emit",
                                         {{"event", "deep-link://new-url"}, {"payload", json::array({"veltrin://x"})}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 5s));
}

// The whole program, started by a link: the entry is written for the user and the real desktop
// tools make it the scheme's handler.
TEST(DeepLinkProgram, FreshStartRegistersTheSchemeForTheUser) {
  if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
  test_support::DesktopSandbox sandbox;
  const std::string data = sandbox.root() + "/data";
  const std::string config = sandbox.root() + "/config";
  std::filesystem::create_directories(sandbox.root() + "/home");
  // The entry's Exec line is compared as text further down, so the program is started by its
  // absolute path with symbolic links resolved.
  const std::string executable = std::filesystem::canonical(test_support::desktop_exe()).string();
  test_support::Program program(
      {executable, "veltrin://auth/callback?code=1"},
      {{"XDG_DATA_HOME", data},
       {"XDG_CONFIG_HOME", config},
       {"HOME", sandbox.root() + "/home"},
       {"VELTRIN_DASHBOARD_PORT", std::to_string(test_support::free_port())},
       {"VELTRIN_PORT", std::to_string(test_support::free_port())}});
  ASSERT_GT(program.pid(), 0u);

  // Once the window is up the setup sequence is through, children included.
  const bool window_up = poll_until([&] {
    for (auto xid : test_support::find_windows("Veltrin MCP", program.pid())) {
      if (test_support::is_viewable(xid)) return true;
    }
    // An early exit also ends the wait, instead of using up the 30 seconds. window_up is then true
    // without a window, which is why the program is checked to be running afterwards.
    return !program.running();
  }, 30s);
  // Done ahead of the assertions because a failed ASSERT returns from the test at once and would
  // leave the children running.
  for (auto child : test_support::children_with_command(program.pid(), "")) ::kill(static_cast<pid_t>(child), SIGKILL);
  ASSERT_TRUE(window_up);
  ASSERT_TRUE(program.running()) << program.stderr_text();

  const std::string file_name = std::filesystem::path(executable).filename().string() + "-handler.desktop";
  // A missing file fails here as well, since an empty optional equals no string. The whole text is
  // compared, so an extra or reordered key is noticed.
  EXPECT_EQ(test_support::read_text(data + "/applications/" + file_name),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Veltrin MCP\n"
            "Exec=" + executable + " %u\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/veltrin\n"
            "NoDisplay=true\n");
  const auto cache = test_support::read_text(data + "/applications/mimeinfo.cache");
  ASSERT_TRUE(cache);
  EXPECT_NE(cache->find("x-scheme-handler/veltrin=" + file_name + ";"), std::string::npos) << *cache;
  // The cache in the data home lists the programs that can open a type; this file in the config
  // home names the default one. Both are needed to show that links go to this program.
  const auto defaults = test_support::read_text(config + "/mimeapps.list");
  ASSERT_TRUE(defaults);
  EXPECT_NE(defaults->find("x-scheme-handler/veltrin=" + file_name), std::string::npos) << *defaults;
  EXPECT_EQ(program.stderr_text().find("[deep-link]"), std::string::npos) << program.stderr_text();
}

// A FIFO at the entry's path once held the setup sequence for ever; now the registration fails
// with its line and the window still comes up.
TEST(DeepLinkProgram, StartUpGoesOnWhenTheEntryPathIsAFifo) {
  if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
  test_support::DesktopSandbox sandbox;
  const std::string data = sandbox.root() + "/data";
  std::filesystem::create_directories(data + "/applications");
  std::filesystem::create_directories(sandbox.root() + "/home");
  const std::string executable = std::filesystem::canonical(test_support::desktop_exe()).string();
  // Has to be the same path the program works out from its own file name, or the FIFO would not
  // stand in its way.
  const std::string entry =
      data + "/applications/" + std::filesystem::path(executable).filename().string() + "-handler.desktop";
  // Opening a FIFO normally blocks until its other end is opened, and nothing here opens that end.
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  test_support::Program program(
      {executable},
      {{"XDG_DATA_HOME", data},
       {"XDG_CONFIG_HOME", sandbox.root() + "/config"},
       {"HOME", sandbox.root() + "/home"},
       {"VELTRIN_DASHBOARD_PORT", std::to_string(test_support::free_port())},
       {"VELTRIN_PORT", std::to_string(test_support::free_port())}});
  ASSERT_GT(program.pid(), 0u);
  const bool window_up = poll_until([&] {
    for (auto xid : test_support::find_windows("Veltrin MCP", program.pid())) {
      if (test_support::is_viewable(xid)) return true;
    }
    return !program.running();
  }, 30s);
  for (auto child : test_support::children_with_command(program.pid(), "")) ::kill(static_cast<pid_t>(child), SIGKILL);
  ASSERT_TRUE(window_up);
  ASSERT_TRUE(program.running()) << program.stderr_text();
  // The reason is part of the expected line, so a registration that failed for some other cause
  // does not pass.
  EXPECT_NE(program.stderr_text().find("[deep-link] failed to register veltrin:// scheme: Not a regular file\n"),
            std::string::npos)
      << program.stderr_text();
}

}  // namespace
