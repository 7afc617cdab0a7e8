/*
 * Checks the tray from outside, as a status area sees it: through the session bus and the image
 * files on disk. The fixture builds an application and points XDG_RUNTIME_DIR at a fresh temporary
 * directory before a test creates its tray, so the image directories land where the test can
 * inspect them. Tests then poll the bus for items of this process's id, since an item need not be
 * there when create returns, and read menu, title and image path from it. Library loading and menu
 * validation are plain tests that need neither display nor bus.
 */
#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::poll_until;

shell::RgbaImage test_icon() {
  shell::RgbaImage icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  // The product wraps at 256, so byte 37 holds 259 - 256 = 3. A row is 128 bytes and 128 * 7
  // leaves 128, so neighbouring rows differ and an image shifted by one row would not compare
  // equal.
  for (std::size_t i = 0; i < icon.rgba.size(); ++i) icon.rgba[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) icon.rgba[i] = 0xff;  // opaque: PNG keeps it exact
  return icon;
}

TEST(OpenFirstLibrary, ReportsEveryLoaderErrorInOrder) {
  const char* missing[] = {"libmissing-one.so.1", "/nonexistent/libmissing-two.so"};
  const auto none = shell::open_first_library(missing);
  ASSERT_FALSE(none);
  // The text after each name is the dynamic loader's own wording, so this expectation is tied to
  // the C library's messages as well as to the order of the names.
  EXPECT_EQ(none.error().message,
            "Failed to load ayatana-appindicator3 or appindicator3 dynamic library\n"
            "libmissing-one.so.1: cannot open shared object file: No such file or directory\n"
            "/nonexistent/libmissing-two.so: cannot open shared object file: No such file or "
            "directory");

  // The first name that loads wins; the ones after it are not tried.
  const char* second_loads[] = {"libmissing-one.so.1", shell::k_indicator_libraries[0]};
  // Passes where the library of the first known name is installed on the test machine.
  EXPECT_TRUE(shell::open_first_library(second_loads));
}

TEST(TrayMenu, RefusesEmptyAndDuplicateIds) {
  const auto empty = shell::make_menu_item("", "Nameless");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "a menu item needs an id");
  const auto twice = shell::make_tray_menu({{"open", "Open"}, {"open", "Open again"}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate menu item id `open`");
}

// GoogleTest runs TearDown even after SetUp has skipped or failed, so app may still be null and
// runtime_dir empty there; both are tested before use.
class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
    if (!test_support::session_bus()) GTEST_SKIP() << "needs a session bus";
    auto built = shell::Builder().build(nlohmann::json::object());
    ASSERT_TRUE(built);
    app = *built;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tray-test-XXXXXX";
    runtime_dir = mkdtemp(pattern);
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (previous) saved_runtime_dir = previous;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  }
  void TearDown() override {
    // Comes before the directory is removed, while the tray's files are still in place. A test may
    // already have run the cleanup itself, so a second run has to be harmless.
    if (app) app->run_exit_cleanup();
    if (saved_runtime_dir) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_dir->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    if (!runtime_dir.empty()) std::filesystem::remove_all(runtime_dir);
  }
  std::shared_ptr<shell::App> app;
  std::string runtime_dir;
  // Holds a value when the variable was set before SetUp replaced it, which keeps an unset
  // variable apart from an empty one.
  std::optional<std::string> saved_runtime_dir;
};

TEST_F(TrayIconTest, ExportsMenuImageAndDeliversClicks) {
  auto menu = shell::make_tray_menu({{"open", "Open Dashboard"}, {"quit", "Quit"}});
  ASSERT_TRUE(menu);
  std::vector<std::string> clicked;
  auto tray = shell::TrayIcon::create(*app, test_icon(), *menu,
                                      [&](const std::string& id) { clicked.push_back(id); });
  ASSERT_TRUE(tray) << tray.error().message;

  std::optional<test_support::IndicatorItem> item;
  // The lambda stores each lookup in item, so the successful one is still there after the wait.
  ASSERT_TRUE(poll_until([&] { return (item = test_support::find_indicator(getpid())).has_value(); }, 10s));
  const auto entries = test_support::menu_layout(*item);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Open Dashboard");
  EXPECT_EQ(entries[1].label, "Quit");

  // Clicks travel over the bus and reach the callback later; the wait below gives both time to
  // arrive before their order is compared.
  for (const auto& entry : entries) ASSERT_TRUE(test_support::click(*item, entry.id));
  ASSERT_TRUE(poll_until([&] { return clicked.size() == 2; }, 5s));
  EXPECT_EQ(clicked, (std::vector<std::string>{"open", "quit"}));

  // The status area finds the image by theme path and name: our icon, pixel for pixel.
  const std::string directory = test_support::item_property(*item, "IconThemePath");
  const std::string file = directory + "/" + test_support::item_property(*item, "IconName") + ".png";
  EXPECT_EQ(file, (*tray)->image_path());
  // rfind from position 0 can match only at the start, which makes this a prefix test: the image
  // must lie below the fixture's directory.
  EXPECT_EQ(file.rfind(runtime_dir + "/", 0), 0u);
  EXPECT_EQ(::access(directory.c_str(), W_OK | R_OK | X_OK), 0);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  // The message is evaluated only when the assertion fails, which is when error has been set.
  ASSERT_NE(pixbuf, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const auto expected = test_icon();
  const auto* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  bool same = true;
  for (int row = 0; row < 32; ++row) {
    // The row stride may exceed 32 * 4 = 128 bytes because of padding, so rows are compared one at
    // a time. Row 3 starts at 3 * stride in the file's pixels and at byte 384 in the expected
    // ones.
    same = same && std::equal(pixels + row * stride, pixels + row * stride + 32 * 4,
                              expected.rgba.begin() + row * 32 * 4);
  }
  EXPECT_TRUE(same);
  g_object_unref(pixbuf);

  // The exit cleanup takes the icon off the bus and its directory off the disk.
  app->run_exit_cleanup();
  // The tray handle is still held here, so the item goes because of the cleanup and not because a
  // handle was dropped.
  EXPECT_TRUE(poll_until([&] { return !test_support::find_indicator(getpid()); }, 5s));
  EXPECT_NE(::access(directory.c_str(), F_OK), 0);
}

TEST_F(TrayIconTest, ClearsImageDirectoriesOfEndedProcessesOnly) {
  const pid_t ended = fork();
  // _exit skips the exit handlers the child inherited from the test program.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Reaping matters: until then the child is a zombie and its process id still counts as existing.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  namespace fs = std::filesystem;
  const fs::path abandoned = fs::path(runtime_dir) / ("tray-icon-" + std::to_string(ended) + "-AbCdEf");
  // The parent process is alive for the whole test and is not this process, so its directory must
  // survive on the strength of its id alone.
  const fs::path live = fs::path(runtime_dir) / ("tray-icon-" + std::to_string(getppid()) + "-GhIjKl");
  const fs::path unrelated = fs::path(runtime_dir) / "tray-icon-notes";
  for (const auto& dir : {abandoned, live, unrelated}) {
    fs::create_directory(dir);
    std::ofstream(dir / "tray-icon.png") << "png";
  }
  std::ofstream(abandoned / "tray-icon-7.png") << "a status icon's later image";

  auto menu = shell::make_tray_menu({{"quit", "Quit"}});
  ASSERT_TRUE(menu);
  // Creating a tray is what clears the old directories; the checks follow at once, without
  // polling.
  auto tray = shell::TrayIcon::create(*app, test_icon(), *menu, [](const std::string&) {});
  ASSERT_TRUE(tray) << tray.error().message;
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live / "tray-icon.png"));
  EXPECT_TRUE(fs::exists(unrelated / "tray-icon.png"));
}

}  // namespace

namespace {

TEST_F(TrayIconTest, StatusIconIsAnItemOfItsOwnWithTitleMenuAndFreshImages) {
  auto main_menu = shell::make_tray_menu({{"quit", "Quit"}});
  ASSERT_TRUE(main_menu);
  auto tray = shell::TrayIcon::create(*app, test_icon(), *main_menu, [](const std::string&) {});
  ASSERT_TRUE(tray) << tray.error().message;
  auto icon = shell::StatusIcon::create(test_icon(), "Page Status");
  ASSERT_TRUE(icon) << icon.error().message;
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Page item"));
  (*icon)->set_menu(menu);

  std::vector<test_support::IndicatorItem> items;
  // Two items are awaited because the application's tray and the status icon register separately
  // under one process id.
  ASSERT_TRUE(poll_until([&] { return (items = test_support::find_indicators(getpid())).size() == 2; }, 10s));
  std::optional<test_support::IndicatorItem> page;
  for (const auto& item : items) {
    // The title tells the two apart, so the test does not depend on the order they are listed in.
    if (test_support::item_property(item, "Title") == "Page Status") page = item;
  }
  ASSERT_TRUE(page);
  const auto entries = test_support::menu_layout(*page);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Page item");

  // A new image gets a new name, so the status area reloads it; the old file goes.
  const std::string first = (*icon)->image_path();
  // The pixels are the same as before, so the new name comes from the call and not from a changed
  // image.
  ASSERT_TRUE((*icon)->set_icon(test_icon()));
  EXPECT_NE((*icon)->image_path(), first);
  EXPECT_NE(::access(first.c_str(), F_OK), 0);
  EXPECT_TRUE(poll_until([&] {
    return test_support::item_property(*page, "IconThemePath") + "/" + test_support::item_property(*page, "IconName") +
               ".png" == (*icon)->image_path();
  }, 5s));

  // Taken while the icon still exists, to look for the directory after the removal.
  const std::string directory = std::filesystem::path((*icon)->image_path()).parent_path();
  (*icon)->remove();
  EXPECT_TRUE(poll_until([&] { return test_support::find_indicators(getpid()).size() == 1; }, 5s));
  EXPECT_NE(::access(directory.c_str(), F_OK), 0);
  // The application's own tray is untouched.
  const auto left = test_support::find_indicator(getpid());
  ASSERT_TRUE(left);
  EXPECT_EQ(test_support::menu_layout(*left).size(), 1u);
}

}  // namespace
