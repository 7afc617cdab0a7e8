// Images, menus and tray icons made by a page in a real window, seen through GTK and D-Bus.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/menu.hpp"
#include "shell/page_ops.hpp"
#include "base/permissions.hpp"
#include "shell/tray.hpp"
#include "support/fifo_watchdog.hpp"
#include "support/http_server.hpp"
#include "support/page_window.hpp"
#include "support/spin.hpp"
#include "support/window_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Lets the shipped capability text fit the test server's own port. The match includes the closing
// quote, so a longer number that merely begins with 8686 is left alone.
std::string capability_on_port(std::string text, std::uint16_t port) {
  for (auto at = text.find(":8686\""); at != std::string::npos; at = text.find(":8686\"", at)) {
    // Replaces the five characters of ":8686" and keeps the quote, so with port 40123 the text
    // :8686" becomes :40123" and the JSON string still ends where it did.
    text.replace(at, 5, ":" + std::to_string(port));
  }
  return text;
}

// Builds the reply that PageWindow::invoke gives for a resolved call, so a test can compare a
// whole reply with one EXPECT_EQ. A call that resolves with nothing compares equal to ok(nullptr).
json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
// The counterpart for a rejected call. The message is compared in full, so changing an error text
// in the shell means changing it here too.
json error(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// Copies the child pointers in container order without taking references. They are good while the
// widgets stay in place, so a test that replaces a menu bar has to ask again.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  // Frees the list cells alone; GTK hands over the list but the widgets still belong to the
  // container.
  g_list_free(list);
  return out;
}

// Gives each test an application of its own, with the real permission record, a local HTTP server
// and one loaded page. The tests drive the shell from the page through invoke and then look at the
// result from outside, in GTK widgets or over D-Bus.
class PageObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The thread is marked before GTK starts. The result of init_gtk is dropped because SetUp
    // checks for a display itself and skips the test without one.
    shell::mark_main_thread();
    (void)shell::init_gtk();
  }

  // The order matters: the runtime directory is set before the application is built, and the
  // bridge and the operations are in place before the page loads. googletest runs TearDown even
  // after a skip or a failed assertion here, so TearDown has to cope with members still unset.
  void SetUp() override {
    if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
    if (!test_support::session_bus()) GTEST_SKIP() << "needs a session bus";
    // A writable array, not a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/page-objects-XXXXXX";
    m_runtime = mkdtemp(pattern);
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) m_saved_runtime = previous;
    ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);

    auto record = veltrin::make_config_record();
    ASSERT_TRUE(record);
    // The layer takes the application's own manifests and capability, so the operations in these
    // tests pass through the same permission rules. The port is the one part changed, because the
    // page comes from m_page.
    auto layer = shell::PermissionLayer::create((*record)->manifests,
                                                {capability_on_port((*record)->capability_text, m_page.port())});
    ASSERT_TRUE(layer) << layer.error().message;
    shell::Builder builder;
    builder.manage(*layer);
    auto app = builder.build(json::object());
    ASSERT_TRUE(app);
    m_app = *app;
    // Page scripts below call window.veltrin.invoke, so the bridge and the global's name must be
    // set before the window makes its first document.
    shell::install_bridge(*m_app);
    shell::set_page_global(*m_app, "veltrin");
    shell::register_page_operations(*m_app, {});
    // The route has to exist before the load below asks for it. Several tests load it again to get
    // a fresh document.
    m_page.serve("/", "<!doctype html><title>objects</title>");
    m_window = std::make_unique<test_support::PageWindow>(*m_app, "main");
    ASSERT_TRUE(m_window->load(m_page.url("/")));
  }

  // Takes things down in dependency order: the window first, then the application's exit cleanup,
  // then the events both have queued, and last the directory that held their files.
  void TearDown() override {
    m_window.reset();
    // Null when SetUp skipped or failed before the build.
    if (m_app) m_app->run_exit_cleanup();
    test_support::spin_pending();
    if (m_saved_runtime) {
      ::setenv("XDG_RUNTIME_DIR", m_saved_runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    if (!m_runtime.empty()) fs::remove_all(m_runtime, ignored);
  }

  // Replies have the same shape as ok() and error(), so a refused call is a value to compare and
  // not an exception.
  json invoke(const std::string& operation, const json& args = json::object()) { return m_window->invoke(operation, args); }
  // An invoke whose handler records its messages in window.got.
  json invoke_recorded(const std::string& operation, const json& args) {
    // A function cannot travel as JSON, so the handler is written into the script and merged over
    // the arguments, which are pasted in as a literal. The try and catch give the same reply shape
    // as invoke. An existing window.got is kept, so messages from several menus gather in one
    // array until the document changes.
    return m_window->run("window.got = window.got || []; try { return { ok: true, value: await window.veltrin.invoke(" +
                         json(operation).dump() + ", Object.assign(" + args.dump() +
                         ", { handler: (m) => window.got.push(m) })) }; } catch (e) { return { ok: false, error: String(e) }; }");
  }
  // Gives an empty array before the first recorded call, so callers can poll its size at once.
  json got() { return m_window->run("return window.got || []"); }
  // The pixels of an image as the page gets them: a Uint8Array, here as its numbers.
  json rgba_of(std::uint32_t image) {
    // The result of run is JSON, which has no byte array, so the numbers are copied out. If
    // something other than a Uint8Array arrives, the text returned instead makes the comparison
    // fail and shows what came.
    return m_window->run("const px = await window.veltrin.invoke('core.image.rgba', {rid: " + std::to_string(image) +
                         "}); return px instanceof Uint8Array ? Array.from(px) : 'not bytes: ' + JSON.stringify(px);");
  }
  // Takes the id from either reply form: menus and trays answer with an object holding rid, images
  // with the bare number.
  std::uint32_t rid(const json& reply) {
    // EXPECT and not ASSERT, since the fatal form can be used only in functions returning void.
    EXPECT_TRUE(reply["ok"]) << reply;
    const json& value = reply["value"];
    return value.is_object() ? value["rid"].get<std::uint32_t>() : value.get<std::uint32_t>();
  }

  // Declared first and so destroyed last: the server outlives the application and window that load
  // from it. Its port is already known when SetUp starts.
  test_support::HttpServer m_page;
  shell::AppHandle m_app;
  std::unique_ptr<test_support::PageWindow> m_window;
  std::string m_runtime;
  // An optional, so a variable that was set to empty text is told apart from one that was not set.
  std::optional<std::string> m_saved_runtime;
};

// Looks just at this process's items, since other programs may have icons on the same session bus.
// Gives the first match, or nothing when the title is not there yet, which suits polling.
std::optional<test_support::IndicatorItem> titled(const std::string& title) {
  for (const auto& item : test_support::find_indicators(getpid())) {
    if (test_support::item_property(item, "Title") == title) return item;
  }
  return std::nullopt;
}

// Puts a tray made in C++ beside one made by the page and checks that clicks, changes and removal
// of the page's tray leave the other untouched.
TEST_F(PageObjects, TrayIconIsASecondItemWhoseMenuReachesThePage) {
  auto main_menu = shell::make_tray_menu({{"open", "Open Dashboard"}, {"quit", "Quit"}});
  ASSERT_TRUE(main_menu);
  // Declared before the tray, whose handler holds a reference to it.
  std::vector<std::string> main_clicks;
  auto main_tray = shell::TrayIcon::create(*m_app, shell::RgbaImage{1, 1, {0, 0, 0, 255}}, *main_menu,
                                           [&](const std::string& id) { main_clicks.push_back(id); });
  ASSERT_TRUE(main_tray) << main_tray.error().message;

  // The first entry names no kind and so is a plain item; the second is a check item. Both report
  // to the one handler given for the menu.
  const json menu = invoke_recorded("core.menu.new", {{"kind", "Menu"},
                                                      {"options", {{"items", {{{"id", "sync"}, {"text", "Sync now"}},
                                                                              {{"kind", "Check"}, {"id", "mute"}, {"text", "Mute"}}}}}}});
  // The icon is a single opaque red pixel, and the menu is passed by its resource id.
  const json tray = invoke("core.tray.new", {{"options", {{"id", "page-tray"},
                                                          {"title", "Page Tray"},
                                                          {"icon", {{"rgba", {255, 0, 0, 255}}, {"width", 1}, {"height", 1}}},
                                                          {"menu", rid(menu)}}}});
  ASSERT_EQ(tray["value"]["id"], "page-tray") << tray;
  // A lookup by id gives the same resource id as the creation did, and an unknown id gives null,
  // not an error.
  EXPECT_EQ(invoke("core.tray.get_by_id", {{"id", "page-tray"}}), ok(rid(tray)));
  EXPECT_EQ(invoke("core.tray.get_by_id", {{"id", "other"}}), ok(nullptr));
  EXPECT_EQ(invoke("core.tray.new", {{"options", {{"id", "page-tray"}}}}),
            error("core.tray.new: a tray icon with id page-tray exists"));

  std::optional<test_support::IndicatorItem> item;
  // The item appears on the bus some time after the call returns, so the main loop has to run
  // until it is found. The lambda also keeps the item for the clicks below.
  ASSERT_TRUE(test_support::iterate_until([&] { return (item = titled("Page Tray")).has_value(); }, 10s));
  const auto entries = test_support::menu_layout(*item);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Sync now");
  EXPECT_EQ(entries[1].label, "Mute");
  // Clicked in the reverse of menu order, so the expected messages, mute and then sync, follow the
  // clicks and not the positions.
  ASSERT_TRUE(test_support::click(*item, entries[1].id));
  ASSERT_TRUE(test_support::click(*item, entries[0].id));
  ASSERT_TRUE(test_support::iterate_until([&] { return got().size() == 2; }));
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(got(), (json{{{"id", "mute"}}, {{"id", "sync"}}}));
  EXPECT_TRUE(main_clicks.empty());

  // The setters that Linux cannot honour say so in their value.
  EXPECT_EQ(invoke("core.tray.set_icon_as_template", {{"rid", rid(tray)}, {"asTemplate", true}}),
            ok("template icons exist only on macOS; the icon is shown as it is"));
  EXPECT_EQ(invoke("core.tray.set_temp_dir_path", {{"rid", rid(tray)}, {"path", "/etc"}}),
            ok("tray images stay in the application's private directory"));
  EXPECT_EQ(invoke("core.tray.set_title", {{"rid", rid(tray)}, {"title", "Renamed"}}), ok(nullptr));
  EXPECT_TRUE(test_support::iterate_until([&] { return titled("Renamed").has_value(); }, 5s));

  EXPECT_EQ(invoke("core.tray.remove_by_id", {{"id", "page-tray"}}), ok(nullptr));
  // One item is left, the application's own.
  EXPECT_TRUE(test_support::iterate_until([&] { return test_support::find_indicators(getpid()).size() == 1; }, 5s));
  // The number is still in the old reply, but it no longer leads to a tray once the icon is
  // removed.
  EXPECT_EQ(invoke("core.tray.set_title", {{"rid", rid(tray)}, {"title", "Gone"}}),
            error("core.tray.set_title: resource " + std::to_string(rid(tray)) + " is not a tray icon"));

  // The application's own tray kept its items and its handler.
  const auto main_item = test_support::find_indicator(getpid());
  ASSERT_TRUE(main_item);
  const auto main_entries = test_support::menu_layout(*main_item);
  ASSERT_EQ(main_entries.size(), 2u);
  EXPECT_EQ(main_entries[0].label, "Open Dashboard");
  ASSERT_TRUE(test_support::click(*main_item, main_entries[0].id));
  // Exactly one click, so the earlier clicks on the page's tray never reached this handler.
  EXPECT_TRUE(test_support::iterate_until([&] { return main_clicks == std::vector<std::string>{"open"}; }, 5s));
}

TEST_F(PageObjects, TrayIconsGoWithThePageAndAreCapped) {
  // The title may repeat, and without an id the trays do not collide as two with the same id
  // would.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(invoke("core.tray.new", {{"options", {{"title", "Capped"}}}})["ok"]);
  EXPECT_EQ(invoke("core.tray.new", json::object()),
            error("core.tray.new: a page may keep at most 16 tray icons; remove one first"));
  // No application tray is made in this test, so the count on the bus is the page's alone.
  ASSERT_TRUE(test_support::iterate_until([&] { return test_support::find_indicators(getpid()).size() == 16; }, 10s));
  // A new document starts with nothing of the last one's.
  ASSERT_TRUE(m_window->load(m_page.url("/")));
  EXPECT_TRUE(test_support::iterate_until([&] { return test_support::find_indicators(getpid()).empty(); }, 10s));
  // Would be refused if the 16 icons of the last document still counted.
  EXPECT_TRUE(invoke("core.tray.new", json::object())["ok"]);
  ASSERT_TRUE(test_support::iterate_until([&] { return test_support::find_indicators(getpid()).size() == 1; }, 10s));

  // The exit takes the icon down with its image directory, as it does the application's tray.
  m_app->run_exit_cleanup();
  // TearDown runs the exit cleanup a second time, so it has to bear being called twice.
  EXPECT_TRUE(test_support::iterate_until([&] { return test_support::find_indicators(getpid()).empty(); }, 10s));
  // XDG_RUNTIME_DIR pointed here when the icons were made, so an image directory left behind would
  // show up.
  EXPECT_TRUE(fs::is_empty(m_runtime));
}

TEST_F(PageObjects, APageKeepsAtMost4096ObjectsAndClosingFreesAPlace) {
  // Menu items fill the limit, and the object refused is an image: the kinds share one count. The
  // last id goes into window.last because the script's own variables end with this run. The
  // rejection value is a plain string and can be returned as it is.
  const json filled = m_window->run(
      "const made = await Promise.all(Array.from({length: 4096}, () => window.veltrin.invoke('core.menu.new', {kind: 'MenuItem'})));"
      "window.last = made[made.length - 1].rid;"
      "try { await window.veltrin.invoke('core.image.new', {rgba: [0, 0, 0, 0], width: 1, height: 1}); return 'made'; }"
      "catch (e) { return e; }");
  EXPECT_EQ(filled, "core.image.new: a page may keep at most 4096 images, menus, menu items and tray icons; close some first");
  // With one menu item closed there are 4095 objects, so the same image now fits. Its reply is the
  // bare id, which is above zero.
  const json freed = m_window->run(
      "await window.veltrin.invoke('core.resources.close', {rid: window.last});"
      "return (await window.veltrin.invoke('core.image.new', {rgba: [0, 0, 0, 0], width: 1, height: 1})) > 0;");
  EXPECT_EQ(freed, true);
}

// Follows one check item through three views of it: the page's resource, the GTK widget and the
// messages to the handler.
TEST_F(PageObjects, WindowMenuBarShowsTheItemsAndCheckStateRoundTrips) {
  const json menu = invoke_recorded(
      "core.menu.new",
      {{"kind", "Menu"},
       {"options",
        {{"items",
          {{{"kind", "Submenu"},
            {"text", "View"},
            {"items", {{{"kind", "Check"}, {"id", "dark"}, {"text", "Dark mode"}, {"accelerator", "CmdOrCtrl+Shift+D"}}}}},
           {{"kind", "Submenu"}, {"text", "Help"}}}}}}});
  EXPECT_EQ(invoke("core.menu.set_as_window_menu", {{"rid", rid(menu)}}), ok(nullptr));

  // The window holds a box, with the menu bar placed before the web view.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(m_window->widget()));
  ASSERT_TRUE(GTK_IS_BOX(box));
  const auto parts = children(box);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(GTK_IS_MENU_BAR(parts[0]));
  EXPECT_EQ(parts[1], GTK_WIDGET(m_window->view()));
  const auto top = children(parts[0]);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(top[0])), "View");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(top[1])), "Help");
  const auto view_items = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[0])));
  ASSERT_EQ(view_items.size(), 1u);
  GtkWidget* dark = view_items[0];
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(dark));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(dark)), "Dark mode");
  // GTK keeps the shortcut on the label inside the item. On Linux CmdOrCtrl means Control, and the
  // key is stored as the lower-case d with Shift as a modifier.
  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(dark))), &key, &mods);
  EXPECT_EQ(key, GDK_KEY_d);
  EXPECT_EQ(mods, GDK_CONTROL_MASK | GDK_SHIFT_MASK);

  // The search starts at the whole menu and finds the item one level down, inside View.
  const json item = invoke("core.menu.get", {{"rid", rid(menu)}, {"id", "dark"}});
  ASSERT_EQ(item["value"]["kind"], "Check") << item;
  EXPECT_EQ(invoke("core.menu.set_checked", {{"rid", rid(item)}, {"checked", true}}), ok(nullptr));
  // The same widget pointer is used throughout: changes from the page act on the shown item and do
  // not build a new one.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(dark)));
  EXPECT_EQ(invoke("core.menu.is_checked", {{"rid", rid(item)}}), ok(true));
  // The user's click: the page sees the new state and hears the activation.
  gtk_menu_item_activate(GTK_MENU_ITEM(dark));
  EXPECT_EQ(invoke("core.menu.is_checked", {{"rid", rid(item)}}), ok(false));
  // One message, from the click. Setting the state through set_checked is not an activation and
  // sends none.
  ASSERT_TRUE(test_support::iterate_until([&] { return got().size() == 1; }));
  EXPECT_EQ(got(), (json{{{"id", "dark"}}}));

  EXPECT_EQ(invoke("core.menu.set_text", {{"rid", rid(item)}, {"text", "Night"}}), ok(nullptr));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(dark)), "Night");

  // Another menu replaces the bar.
  const json other = invoke("core.menu.create_default");
  EXPECT_EQ(invoke("core.menu.set_as_window_menu", {{"rid", rid(other)}}), ok(nullptr));
  const auto now = children(box);
  // Still a bar and a view: the old bar was taken out, not stacked above the new one. The list is
  // read again because the earlier one holds the removed bar.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(children(now[0])[0])), "File");

  EXPECT_EQ(invoke("core.menu.set_as_help_menu_for_nsapp", {{"rid", rid(other)}}),
            error("core.menu.set_as_help_menu_for_nsapp is only available on macOS"));
  EXPECT_EQ(invoke("core.menu.new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}}),
            error("core.menu.new: the predefined item Services is only available on macOS"));
}

// The labels of the menu bar a page put into window; empty when it has none.
std::vector<std::string> bar_labels(GtkWindow* window) {
  std::vector<std::string> labels;
  if (GtkWidget* bar = shell::window_menu_bar(window)) {
    for (GtkWidget* item : children(bar)) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  }
  return labels;
}

using Labels = std::vector<std::string>;

// One submenu without items is enough: its title becomes the single label that bar_labels returns.
json menu_titled(const std::string& title) {
  return {{"kind", "Menu"}, {"options", {{"items", {{{"kind", "Submenu"}, {"text", title}}}}}}};
}

// A bar belongs to the document that set it, not to the window that shows it. The first page sets
// one bar on its own window and one on a second window, and a reload of the first page must remove
// both.
TEST_F(PageObjects, WindowBarsGoWithTheDocumentThatSetThem) {
  ASSERT_EQ(invoke("core.window.create", {{"options", {{"label", "second"}, {"url", m_page.url("/")}}}}), ok(nullptr));
  auto* second = dynamic_cast<shell::WebviewWindow*>(m_app->find_window("second").get());
  ASSERT_NE(second, nullptr);
  GtkWindow* main = GTK_WINDOW(m_window->widget());
  // Without a window argument the bar goes to the caller's own window; the next call names
  // another.
  EXPECT_EQ(invoke("core.menu.set_as_window_menu", {{"rid", rid(invoke("core.menu.new", menu_titled("Own")))}}), ok(nullptr));
  EXPECT_EQ(invoke("core.menu.set_as_window_menu",
                   {{"rid", rid(invoke("core.menu.new", menu_titled("Lent")))}, {"window", "second"}}),
            ok(nullptr));
  // The second window's own first document arrives after its bar: that bar is not its page's.
  ASSERT_TRUE(test_support::iterate_until([&] {
    // Waits for the load to end, so that the check below sees whether the arriving document
    // wrongly cleared the bar.
    return test_support::run_in_page(second->webview(), "return document.readyState") == "complete";
  }));
  ASSERT_EQ(bar_labels(main), Labels{"Own"});
  ASSERT_EQ(bar_labels(second->gtk_window()), Labels{"Lent"});
  // Weak pointers, which GObject sets to null when the widget is finalized. Labels alone would not
  // show a bar that was taken out of its window but kept alive.
  gpointer own_bar = shell::window_menu_bar(main);
  gpointer lent_bar = shell::window_menu_bar(second->gtk_window());
  g_object_add_weak_pointer(G_OBJECT(own_bar), &own_bar);
  g_object_add_weak_pointer(G_OBJECT(lent_bar), &lent_bar);

  ASSERT_TRUE(m_window->load(m_page.url("/")));
  EXPECT_EQ(bar_labels(main), Labels{});
  // The second window's page was not reloaded; its bar goes because the first page had set it.
  EXPECT_EQ(bar_labels(second->gtk_window()), Labels{});
  // The bars and the menus they held are gone; the page's view fills the window again.
  EXPECT_EQ(own_bar, nullptr);
  EXPECT_EQ(lent_bar, nullptr);
  EXPECT_EQ(children(gtk_bin_get_child(GTK_BIN(main))), std::vector<GtkWidget*>{GTK_WIDGET(m_window->view())});
  // Needed if the check above failed: a bar still alive would later write null into this local
  // variable after the test has returned.
  if (own_bar) g_object_remove_weak_pointer(G_OBJECT(own_bar), &own_bar);
  if (lent_bar) g_object_remove_weak_pointer(G_OBJECT(lent_bar), &lent_bar);

  // The new document's bar stays until its own end.
  EXPECT_EQ(invoke("core.menu.set_as_window_menu", {{"rid", rid(invoke("core.menu.new", menu_titled("Next")))}}), ok(nullptr));
  EXPECT_EQ(bar_labels(main), Labels{"Next"});
}

// Covers which bar wins: a window's own menu comes before the app menu, and the app menu comes
// back when the window's own is gone.
TEST_F(PageObjects, AppMenuIsTheBarOfEveryWindowUntilItsDocumentGoes) {
  // A second page allowed to call: it sets the app menu, the first page a window menu of its own.
  test_support::PageWindow other(*m_app, "main");
  ASSERT_TRUE(other.load(m_page.url("/")));
  GtkWindow* first = GTK_WINDOW(m_window->widget());
  const json app_menu = other.invoke("core.menu.new", menu_titled("App"));
  EXPECT_EQ(other.invoke("core.menu.set_as_app_menu", {{"rid", rid(app_menu)}}), ok(nullptr));
  // The first window shows the bar although the other page set it.
  EXPECT_EQ(bar_labels(first), Labels{"App"});
  EXPECT_EQ(invoke("core.menu.set_as_window_menu", {{"rid", rid(invoke("core.menu.new", menu_titled("Own")))}}), ok(nullptr));
  EXPECT_EQ(bar_labels(first), Labels{"Own"});

  // Windows opened later show it too.
  ASSERT_EQ(invoke("core.window.create", {{"options", {{"label", "later"}, {"url", m_page.url("/")}}}}), ok(nullptr));
  auto* later = dynamic_cast<shell::WebviewWindow*>(m_app->find_window("later").get());
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(test_support::iterate_until([&] { return bar_labels(later->gtk_window()) == Labels{"App"}; }));

  // The first page's own bar goes with its document; the app menu takes its place.
  ASSERT_TRUE(m_window->load(m_page.url("/")));
  EXPECT_EQ(bar_labels(first), Labels{"App"});

  // The app menu goes with its document, from every window, and new windows get none.
  ASSERT_TRUE(other.load(m_page.url("/")));
  EXPECT_EQ(bar_labels(first), Labels{});
  EXPECT_EQ(bar_labels(GTK_WINDOW(other.widget())), Labels{});
  EXPECT_EQ(bar_labels(later->gtk_window()), Labels{});
  ASSERT_EQ(invoke("core.window.create", {{"options", {{"label", "last"}, {"url", m_page.url("/")}}}}), ok(nullptr));
  auto* last = dynamic_cast<shell::WebviewWindow*>(m_app->find_window("last").get());
  ASSERT_NE(last, nullptr);
  // Absence cannot be polled for, since it would hold at once. Pending events run first, so a bar
  // that was still on its way would be seen.
  test_support::spin_pending();
  EXPECT_EQ(bar_labels(last->gtk_window()), Labels{});
}

// The menu that a popup shows, while it is mapped.
GtkWidget* shown_popup() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = child;
  }
  g_list_free(windows);
  return found;
}

TEST_F(PageObjects, PopupShowsAtAPointAndGoesAfterItsActivation) {
  const json menu = invoke_recorded("core.menu.new", {{"kind", "Menu"},
                                                      {"options", {{"items", {{{"id", "rename"}, {"text", "Rename"}},
                                                                              {{"kind", "Predefined"}, {"item", "Separator"}},
                                                                              {{"id", "delete"}, {"text", "Delete"}}}}}}});
  // Another program holding the pointer keeps the menu from showing, and the call says so.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // A test beside this one (a drag, a popup) may hold the pointer for a moment: wait our turn.
  ASSERT_TRUE(test_support::iterate_until(
      [&] {
        return XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                            None, None, CurrentTime) == GrabSuccess;
      },
      20s));
  XSync(other, False);
  EXPECT_EQ(invoke("core.menu.popup", {{"rid", rid(menu)}, {"at", {{"x", 20}, {"y", 30}}}}),
            error("core.menu.popup: the menu cannot be shown while another program holds the pointer"));
  // Must come before the next popup, which would otherwise be refused for the same reason.
  XUngrabPointer(other, CurrentTime);
  XCloseDisplay(other);

  // Tests beside this one share the display and may hold the pointer for a while (a drag holds
  // it until its drop).
  json shown;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    shown = invoke("core.menu.popup", {{"rid", rid(menu)}, {"at", {{"x", 20}, {"y", 30}}}});
    if (shown["ok"] == true) break;
    // The condition never holds, so this runs the main loop for 200 ms between tries. A plain
    // sleep would stop the window from answering.
    test_support::iterate_until([] { return false; }, 200ms);
  }
  // After 20 seconds without success this compares the last refusal, so the failure tells why the
  // menu did not show.
  EXPECT_EQ(shown, ok(nullptr));
  GtkWidget* popup = nullptr;
  ASSERT_TRUE(test_support::iterate_until([&] { return (popup = shown_popup()) != nullptr; }, 5s));
  const auto items = children(popup);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
  // TRUE closes the menu along with the activation, as a real click does. Index 2 is Delete, since
  // the separator takes index 1.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(popup), items[2], TRUE);
  ASSERT_TRUE(test_support::iterate_until([&] { return got().size() == 1; }));
  EXPECT_EQ(got(), (json{{{"id", "delete"}}}));
  EXPECT_TRUE(test_support::iterate_until([&] { return shown_popup() == nullptr; }, 5s));

  const json item = invoke("core.menu.get", {{"rid", rid(menu)}, {"id", "rename"}});
  // The id is valid, but it belongs to a single item, and that cannot be shown as a popup.
  EXPECT_EQ(invoke("core.menu.popup", {{"rid", rid(item)}}),
            error("core.menu.popup: resource " + std::to_string(rid(item)) + " is not a menu or submenu"));
}

TEST_F(PageObjects, SharedSubmenuFanOutIsRefusedWhileTheMainThreadAnswers) {
  // Ten levels of ten copies of the level below; the application answers between the levels.
  const json log = m_window->run(
      "const invoke = window.veltrin.invoke;"
      "const leaves = Array.from({length: 10}, (_, i) => ({text: 'leaf ' + i}));"
      "let below = (await invoke('core.menu.new', {kind: 'Submenu', options: {text: 'L0', items: leaves}})).rid;"
      "const log = [];"
      "for (let level = 1; level < 10; ++level) {"
      "  const menu = (await invoke('core.menu.new', {kind: 'Submenu', options: {text: 'L' + level}})).rid;"
      "  try { await invoke('core.menu.append', {rid: menu, items: Array(10).fill(below)}); log.push('ok'); }"
      "  catch (e) { log.push(e); }"
      "  log.push(typeof await invoke('core.app.version'));"
      "  below = menu;"
      "}"
      "return log;");
  const std::string refused =
      "core.menu.append: a menu shows at most 4096 items in all, a shared submenu's counted at each place it appears";
  // Counting leaves alone, level 1 shows 10 x 10 = 100 and level 2 shows 1000, both under 4096.
  // Level 3 would show 10000, so the refusals start there.
  json expected = {"ok", "string", "ok", "string"};
  // Two entries for a level: the append's outcome, and the type of the version reply, which shows
  // that the application still answered. The script moves on to the new menu even after a refusal,
  // so later levels build on refused ones.
  for (int level = 3; level < 10; ++level) {
    expected.push_back(refused);
    expected.push_back("string");
  }
  EXPECT_EQ(log, expected);
}

TEST_F(PageObjects, ImagesRoundTripAndBadInputIsRefused) {
  // Two pixels, the second half transparent, so a change to the alpha or to the colour under it
  // would show.
  const json rgba = {1, 2, 3, 255, 4, 5, 6, 128};
  const json image = invoke("core.image.new", {{"rgba", rgba}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(rgba_of(rid(image)), rgba);
  EXPECT_EQ(invoke("core.image.size", {{"rid", rid(image)}}), ok({{"width", 2}, {"height", 1}}));

  // PNG bytes as a page would fetch them.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  // The fill value is read as red, green, blue, alpha: 0x0a0b0cff gives 10, 11, 12, 255 in both
  // pixels. A new pixbuf's memory is not initialized, so the fill also makes the result
  // predictable.
  gdk_pixbuf_fill(pixbuf, 0x0a0b0cff);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  // Copies the bytes before the buffer is released below.
  const json png = json(std::vector<std::uint8_t>(buffer, buffer + size));
  g_free(buffer);
  g_object_unref(pixbuf);
  const json decoded = invoke("core.image.from_bytes", {{"bytes", png}});
  EXPECT_EQ(rgba_of(rid(decoded)), json({10, 11, 12, 255, 10, 11, 12, 255}));

  // Covers a wrong length (3 bytes where 1 x 1 x 4 are needed), a value above 255, a relative
  // path, undecodable bytes, ids of the wrong kind, and an id given as text, which is not
  // converted.
  const struct {
    const char* operation;
    json args;
    std::string message;
  } refused[] = {
      {"core.image.new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "core.image.new: the image has 3 bytes of RGBA, but 1 x 1 pixels need 4"},
      {"core.image.new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "core.image.new: `rgba` must be an array of bytes"},
      {"core.image.from_path", {{"path", "icons/icon.png"}}, "core.image.from_path: the image path must be absolute: icons/icon.png"},
      {"core.image.from_bytes", {{"bytes", {1, 2, 3, 4, 5}}}, "core.image.from_bytes: the bytes are not a PNG or ICO image"},
      // Ids of another kind and of released objects.
      {"core.menu.text", {{"rid", rid(image)}}, "core.menu.text: resource " + std::to_string(rid(image)) + " is not a menu or menu item"},
      {"core.tray.set_visible", {{"rid", rid(image)}, {"visible", false}},
       "core.tray.set_visible: resource " + std::to_string(rid(image)) + " is not a tray icon"},
      {"core.image.size", {{"rid", "1"}}, "core.image.size: `rid` must be a resource id"},
  };
  for (const auto& c : refused) {
    // Names the operation in a failure message, since the comparison is on the same line for the
    // whole table.
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(invoke(c.operation, c.args), error(c.message));
  }
  // A FIFO is refused at once, with nothing waiting for a writer, and the window answers on.
  const std::string fifo = m_runtime + "/fifo.png";
  // Made inside the test's directory, so TearDown removes it. Its .png name does not help: the
  // refusal rests on the type of file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const test_support::FifoWatchdog watchdog(fifo);
  EXPECT_EQ(invoke("core.image.from_path", {{"path", fifo}}),
            error("core.image.from_path: cannot read the image " + fifo + ": Not a regular file"));
  EXPECT_TRUE(invoke("core.app.version")["ok"]);

  EXPECT_EQ(invoke("core.resources.close", {{"rid", rid(image)}}), ok(nullptr));
  // A closed id gives the same error as an id of another kind.
  EXPECT_EQ(invoke("core.image.size", {{"rid", rid(image)}}),
            error("core.image.size: resource " + std::to_string(rid(image)) + " is not an image"));

  // An image resource serves as a menu icon.
  const json icon_item = invoke("core.menu.new", {{"kind", "Icon"}, {"options", {{"text", "Red"}, {"icon", rid(decoded)}}}});
  // This uses the decoded image, because the first one has just been closed.
  EXPECT_TRUE(icon_item["ok"]) << icon_item;
}

// The process's peak resident size since the last reset_peak_memory, and its size now, in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The field must start the line and includes its colon. stoull skips the padding and stops at
    // the unit, so "VmRSS:   2048 kB" gives 2048 x 1024 = 2097152. A missing field gives 0.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
// Writing 5 makes the kernel lower the recorded peak, VmHWM, to the current size. The temporary
// stream is flushed and closed at the end of the statement, so the reset is done on return.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Checks the pixel limit by the replies and also by the memory of this process, since a limit that
// counts correctly could still let refused images pile up.
TEST_F(PageObjects, ImagesOfAPageStayWithinTheirPixelBudget) {
  // 4096 x 4096 pixels of 4 bytes are 67108864 bytes, or 64 MiB, while one flat colour keeps the
  // PNG itself small.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4096, 4096);
  gdk_pixbuf_fill(pixbuf, 0x2040ffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  // The length is passed because PNG data contains zero bytes, at which a plain C string would
  // end.
  m_page.serve("/large.png", std::string(buffer, size), "image/png");
  g_free(buffer);
  // The page fetches and converts the file before the measurement starts, so that work is not
  // counted.
  ASSERT_TRUE(m_window->run("window.large = Array.from(new Uint8Array(await (await fetch('/large.png')).arrayBuffer()));"
                            "return true;") == true);

  // Two dozen images of 64 MiB each: four fit, the others are refused, and the process grows
  // by about the four (a decoded image is briefly held twice).
  reset_peak_memory();
  // Read after the reset, so the peak and this starting size describe the same moment.
  const std::size_t before = status_bytes("VmRSS:");
  // The awaits run one after another, so a single decode is under way at a time. The first four
  // ids stay in window.images for the later steps.
  const json made = m_window->run(
      "const made = [];"
      "for (let i = 0; i < 24; ++i) {"
      "  try { made.push(await window.veltrin.invoke('core.image.from_bytes', {bytes: window.large})); }"
      "  catch (e) { made.push(e); }"
      "}"
      "window.images = made.slice(0, 4); return made;");
  const std::size_t grown = status_bytes("VmHWM:") - before;
  const std::string full =
      "core.image.from_bytes: a page's images and menu icons may hold at most 256 MiB of pixels in all (256 MiB are "
      "held, this one needs 64 MiB); close some first";
  ASSERT_EQ(made.size(), 24u) << made;
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    // A success is a bare number and a refusal a string, so the two cannot be confused in the
    // array.
    if (i < 4) {
      EXPECT_TRUE(made[i].is_number_unsigned()) << made[i];
    } else {
      EXPECT_EQ(made[i], full);
    }
  }
  // The limit is 1 GiB. Four kept images take 256 MiB, and keeping all 24 would take 24 x 64 =
  // 1536 MiB and fail.
  EXPECT_LT(grown, std::size_t{1} << 30) << "grew by " << (grown >> 20) << " MiB";
  std::cout << "[ memory ] 24 images of 4096 x 4096 asked for: peak " << (grown >> 20) << " MiB above the start\n";

  // One image read back: its 64 MiB reach the page as bytes, without a text of numbers for each.
  reset_peak_memory();
  const std::size_t held = status_bytes("VmRSS:");
  // Returns seven values in place of the pixels, because sending them on to the test as JSON
  // numbers would itself raise the peak being measured.
  const json read = m_window->run(
      "const px = await window.veltrin.invoke('core.image.rgba', {rid: window.images[0]});"
      "return [px instanceof Uint8Array, px.length, px[0], px[1], px[2], px[3], px[px.length - 1]];");
  const std::size_t peak = status_bytes("VmHWM:") - held;
  // The first pixel is 0x20, 0x40, 0xff, 0xff as filled, and the last byte is the alpha of the
  // final pixel.
  EXPECT_EQ(read, json({true, 4096 * 4096 * 4, 0x20, 0x40, 0xff, 0xff, 0xff}));
  // 768 MiB is twelve times the image, which leaves room for several plain copies on the way to
  // the page.
  EXPECT_LT(peak, std::size_t{768} << 20) << "grew by " << (peak >> 20) << " MiB";
  std::cout << "[ memory ] one 4096 x 4096 rgba: peak " << (peak >> 20) << " MiB above the images held\n";

  // A menu icon keeps pixels of its own; closing frees room.
  ASSERT_EQ(m_window->run("await window.veltrin.invoke('core.resources.close', {rid: window.images[3]}); return 1;"), 1);
  // The id is wrapped in ok() because rid() expects a whole reply. Closing one image left 192 MiB;
  // the icon's own 64 MiB bring the total back to 256.
  const json icon = invoke("core.menu.new", {{"kind", "Icon"}, {"options", {{"icon", rid(ok(made[0]))}}}});
  ASSERT_TRUE(icon["ok"]) << icon;
  const json large = m_window->run("return window.large;");
  // Refused with the same text as before, which shows that the icon's pixels count like those of
  // an image.
  EXPECT_EQ(invoke("core.image.from_bytes", {{"bytes", large}}), error(full));
  EXPECT_EQ(invoke("core.resources.close", {{"rid", rid(icon)}}), ok(nullptr));
  // Closing the icon released its 64 MiB, so the same bytes are accepted now.
  EXPECT_TRUE(invoke("core.image.from_bytes", {{"bytes", large}})["ok"]);
}

}  // namespace
