#include "shell/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/desktop_sandbox.hpp"
#include "support/paths.hpp"

namespace {

using test_support::DesktopSandbox;
using test_support::read_text;
using test_support::write_text;
using Calls = std::vector<std::vector<std::string>>;

const shell::SchemeHandlerEntry k_entry{"app-handler.desktop", "App", "\"/opt/app/bin/app\" %u",
                                        "x-scheme-handler/app"};

const char* const k_new_entry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=App\n"
    "Exec=\"/opt/app/bin/app\" %u\n"
    "Terminal=false\n"
    "MimeType=x-scheme-handler/app\n"
    "NoDisplay=true\n";

TEST(SchemeHandlerEntry, WritesOrAmendsTheEntry) {
  const struct {
    const char* what;
    const char* before;  // null: no file
    const char* after;
  } cases[] = {
      {"no file", nullptr, k_new_entry},
      {"mime type without semicolon",
       "[Desktop Entry]\nType=Application\nMimeType=text/plain\nName=Old\n",
       "[Desktop Entry]\nType=Application\nName=Old\nMimeType=x-scheme-handler/app;text/plain\n"
       "Exec=\"/opt/app/bin/app\" %u\n"},
      {"mime type with its semicolon", "[Desktop Entry]\nMimeType=text/plain;\n",
       "[Desktop Entry]\nMimeType=x-scheme-handler/app;text/plain;\nExec=\"/opt/app/bin/app\" %u\n"},
      {"no mime type", "[Desktop Entry]\nName=Old\nExec=old %u\n",
       "[Desktop Entry]\nName=Old\nMimeType=x-scheme-handler/app;\nExec=\"/opt/app/bin/app\" %u\n"},
      {"already holding the piece, exec equal",
       "[Desktop Entry]\nMimeType = text/plain;x-scheme-handler/app;\nExec=\"/opt/app/bin/app\" %u\nName=Old\n",
       "[Desktop Entry]\nName=Old\nMimeType=text/plain;x-scheme-handler/app;\n"
       "Exec=\"/opt/app/bin/app\" %u\n"},
      {"a longer type is not the piece", "[Desktop Entry]\nMimeType=x-scheme-handler/apps\n",
       "[Desktop Entry]\nMimeType=x-scheme-handler/app;x-scheme-handler/apps\n"
       "Exec=\"/opt/app/bin/app\" %u\n"},
      {"other sections, comments and translations kept",
       "# written by hand\n[Desktop Entry]\nExec=old\n# keep me\nName[de]=Alt\nName=Old\n\n"
       "[Desktop Action new]\nExec=other %u\nMimeType=text/plain\n",
       "# written by hand\n[Desktop Entry]\n# keep me\nName[de]=Alt\nName=Old\n"
       "MimeType=x-scheme-handler/app;\nExec=\"/opt/app/bin/app\" %u\n\n"
       "[Desktop Action new]\nExec=other %u\nMimeType=text/plain\n"},
      {"duplicate keys all go", "[Desktop Entry]\nExec=a\nExec=b\nMimeType=x\nMimeType=y\n",
       "[Desktop Entry]\nMimeType=x-scheme-handler/app;y\nExec=\"/opt/app/bin/app\" %u\n"},
      {"not INI", "this is not\nan ini file\n", k_new_entry},
      {"unclosed header", "[Desktop Entry\nExec=x\n", k_new_entry},
      {"empty file", "\n", k_new_entry},
      {"no Desktop Entry section", "[Other]\nExec=x", "[Other]\nExec=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopSandbox sandbox;
    const std::string path = sandbox.root() + "/app-handler.desktop";
    if (c.before) write_text(path, c.before);
    ASSERT_TRUE(shell::write_scheme_handler_entry(path, k_entry));
    EXPECT_EQ(read_text(path), c.after);
  }
}

TEST(SchemeHandlerEntry, RegistrationRunsBothToolsAndIgnoresTheirStatus) {
  DesktopSandbox sandbox;
  sandbox.install_tools({"update-desktop-database", "xdg-mime"});  // both exit with 3
  const std::string data = sandbox.root() + "/new/data";
  ASSERT_TRUE(shell::register_scheme_handler(data, k_entry));
  EXPECT_EQ(read_text(data + "/applications/app-handler.desktop"), k_new_entry);
  EXPECT_EQ(sandbox.calls(),
            (Calls{{"update-desktop-database", data + "/applications"},
                   {"xdg-mime", "default", "app-handler.desktop", "x-scheme-handler/app"}}));
}

TEST(SchemeHandlerEntry, RegistrationStopsAtTheFirstFailure) {
  const struct {
    const char* what;
    std::vector<std::string> tools;
    const char* message;
    Calls calls;
  } cases[] = {
      {"no update-desktop-database", {"xdg-mime"},
       "No such file or directory", {}},
      {"no xdg-mime", {"update-desktop-database"}, "No such file or directory",
       {{"update-desktop-database", "APPS"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopSandbox sandbox;
    sandbox.install_tools(c.tools);
    auto registered = shell::register_scheme_handler(sandbox.root(), k_entry);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().message, c.message);
    Calls expected = c.calls;
    for (auto& call : expected) {
      for (auto& arg : call) {
        if (arg == "APPS") arg = sandbox.root() + "/applications";
      }
    }
    EXPECT_EQ(sandbox.calls(), expected);
    EXPECT_TRUE(read_text(sandbox.root() + "/applications/app-handler.desktop"));
  }

  // File errors come before any tool runs.
  DesktopSandbox sandbox;
  sandbox.install_tools({"update-desktop-database", "xdg-mime"});
  write_text(sandbox.root() + "/file", "x");
  auto under_file = shell::register_scheme_handler(sandbox.root() + "/file", k_entry);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory");
  std::filesystem::create_directories(sandbox.root() + "/applications/app-handler.desktop");
  auto on_directory = shell::register_scheme_handler(sandbox.root(), k_entry);
  ASSERT_FALSE(on_directory);
  EXPECT_EQ(on_directory.error().message, "Is a directory");
  EXPECT_EQ(sandbox.calls(), Calls{});
}

TEST(QuoteExecProgram, EscapesWhatCouldChangeTheCommand) {
  const struct {
    const char* path;
    const char* written;
  } cases[] = {
      {"/opt/app/bin/app", "\"/opt/app/bin/app\""},
      {"/opt/my app/app", "\"/opt/my app/app\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a%ub", "\"/a%%ub\""},
      {"/a\nb", "\"/a\\nb\""},
      {"/a\xFF" "b", "\"/a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shell::quote_exec_program(c.path), c.written);
  }
}

// The desktop's own launcher reads the entry back and starts exactly the program at the odd
// path, with the link as its only argument.
TEST(QuoteExecProgram, DesktopLauncherRunsTheProgramAtAnOddPath) {
  DesktopSandbox sandbox;
  const std::string dir = sandbox.root() + "/we\"ird $(touch pwned) `x` \\dir";
  std::filesystem::create_directories(dir);
  const std::string program = dir + "/app";
  std::filesystem::create_symlink(test_support::helper("record_args"), program);
  const std::string entry_path = sandbox.root() + "/odd-handler.desktop";
  const shell::SchemeHandlerEntry entry{"odd-handler.desktop", "Odd", shell::quote_exec_program(program) + " %u",
                                        "x-scheme-handler/odd"};
  ASSERT_TRUE(shell::write_scheme_handler_entry(entry_path, entry));

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_path.c_str());
  ASSERT_NE(info, nullptr);
  GList uris{const_cast<char*>("odd://x?y=1"), nullptr, nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, &uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(sandbox.calls(), (Calls{{"app", "odd://x?y=1"}}));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(DataHome, AbsoluteXdgDataHomeElseHomeLocalShare) {
  const struct {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/x/data", "/users/u", "/x/data"},
      {nullptr, "/users/u", "/users/u/.local/share"},
      {"", "/users/u", "/users/u/.local/share"},
      {"relative/data", "/users/u", "/users/u/.local/share"},
      {nullptr, nullptr, std::nullopt},
      {"relative", "also/relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(shell::data_home_from(c.xdg, c.home), c.expected);
  }

  test_support::ScopedEnv env;
  env.set("XDG_DATA_HOME", "not/absolute");
  env.set("HOME", "/users/someone");
  EXPECT_EQ(shell::user_data_dir(), "/users/someone/.local/share");
}

}  // namespace
