/*
 * Drives the scheme-handler code from the text of a desktop entry up to a real launch. The first
 * tests write or amend one entry and compare the whole file or the error message; the next ones
 * register it and compare the recorded tool calls. The last ones check how a program path is
 * quoted for Exec, let GLib and xdg-open start such a path, and check how the data folder is
 * chosen. Sandboxes are made per case or per test, so files and recorded calls do not carry over.
 */
#include "shell/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/process.hpp"
#include "support/desktop_sandbox.hpp"
#include "support/isolation.hpp"
#include "support/paths.hpp"

namespace {

using test_support::DesktopSandbox;
using test_support::read_text;
using test_support::write_text;
using Calls = std::vector<std::vector<std::string>>;

// The exec text is already quoted and is expected in the file as it stands, so these tests do not
// depend on quote_exec_program.
const shell::SchemeHandlerEntry k_entry{"app-handler.desktop", "App", "\"/opt/app/bin/app\" %u",
                                        "x-scheme-handler/app"};

// The full text expected when there is no entry to amend: either no file, or content that does not
// parse as INI.
const char* const k_new_entry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=App\n"
    "Exec=\"/opt/app/bin/app\" %u\n"
    "Terminal=false\n"
    "MimeType=x-scheme-handler/app\n"
    "NoDisplay=true\n";

// Amending takes MimeType and Exec out of the [Desktop Entry] section and puts them back at its
// end, leaving the other keys in order. The scheme type goes in front of the types already listed:
// text/plain becomes x-scheme-handler/app;text/plain, and a final semicolon stays if there was
// one. With duplicate keys the last value counts, so MimeType=x followed by MimeType=y keeps only
// y.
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
    // A null before leaves the path empty, which takes the creating branch instead of the amending
    // one.
    if (c.before) write_text(path, c.before);
    ASSERT_TRUE(shell::write_scheme_handler_entry(path, k_entry));
    EXPECT_EQ(read_text(path), c.after);
  }
}

// Whatever stands at the entry's path that is not a file we may read and amend fails the
// registration; nothing is read through it, written through it or waited on, and the folder
// keeps no temporary file.
TEST(SchemeHandlerEntry, RefusesWhatIsNotAReadableRegularFile) {
  using Plant = std::function<void(const std::string& path, const std::string& root)>;
  // A valid entry, so a refusal can only come from the link in front of it and not from the
  // content.
  const std::string kept = "[Desktop Entry]\nName=Elsewhere\n";
  const struct {
    const char* what;
    Plant plant;
    const char* message;
  } cases[] = {
      {"link to a file elsewhere",
       [&](const std::string& path, const std::string& root) {
         write_text(root + "/elsewhere.desktop", kept);
         std::filesystem::create_symlink(root + "/elsewhere.desktop", path);
       },
       "Is a symbolic link"},
      {"link to /dev/zero",
       [](const std::string& path, const std::string&) { std::filesystem::create_symlink("/dev/zero", path); },
       "Is a symbolic link"},
      {"dangling link",
       [](const std::string& path, const std::string& root) {
         std::filesystem::create_symlink(root + "/missing.desktop", path);
       },
       "Is a symbolic link"},
      {"FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "Not a regular file"},
      {"larger than any entry",
       [](const std::string& path, const std::string&) {
         // The padding is one long comment line, so the file is valid INI and only its size, just
         // over 1 MiB, can be the reason to refuse it.
         write_text(path, "[Desktop Entry]\n" + std::string(1 << 20, '#') + "\n");
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopSandbox sandbox;
    const std::string dir = sandbox.root() + "/applications";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/app-handler.desktop";
    c.plant(path, sandbox.root());
    // A plain open of a FIFO without a writer blocks, and /dev/zero has no end, so a regression in
    // these cases may show as a hang and not as a failed check.
    auto written = shell::write_scheme_handler_entry(path, k_entry);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.message);
    // The planted item is the single name allowed here; a second one would be a temporary file
    // left behind.
    const auto listing = std::distance(std::filesystem::directory_iterator(dir), {});
    EXPECT_EQ(listing, 1);
  }
  // The loop compares only messages and the listing. This part follows the link's target and
  // checks that its bytes did not change.
  DesktopSandbox sandbox;
  const std::string elsewhere = sandbox.root() + "/elsewhere.desktop";
  write_text(elsewhere, kept);
  std::filesystem::create_symlink(elsewhere, sandbox.root() + "/app-handler.desktop");
  (void)shell::write_scheme_handler_entry(sandbox.root() + "/app-handler.desktop", k_entry);
  EXPECT_EQ(read_text(elsewhere), kept);
}

// File modes and mounts that root would pass by: a file we may write but not read is someone's
// we cannot amend, and a read-only file system fails the write, with the old entry intact.
TEST(SchemeHandlerEntry, FailsOnAnUnreadableEntryOrAReadOnlyFileSystem) {
  DesktopSandbox sandbox;
  const std::string path = sandbox.root() + "/app-handler.desktop";
  const std::string old_entry = "[Desktop Entry]\nName=Old\n";
  write_text(path, old_entry);
  // Write-only for the owner: replacing the file would be possible, but its old content cannot be
  // read, so amending it would lose keys.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  // Root reads past file modes, so the refusal shows only while that override is off.
  test_support::without_file_override([&] {
    auto written = shell::write_scheme_handler_entry(path, k_entry);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Permission denied");
  });
  // Makes the file readable again so that its content can be compared.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(read_text(path), old_entry);

  const std::string mounted = sandbox.root() + "/read-only";
  std::filesystem::create_directories(mounted);
  std::string why;
  const bool ran = test_support::with_private_mounts([&] {
    // Inside the lambda a failed ASSERT leaves only the lambda; the test itself goes on to the
    // check of ran.
    ASSERT_TRUE(test_support::mount_tmpfs(mounted));
    // Has to come before the remount, after which nothing can be written here.
    write_text(mounted + "/app-handler.desktop", old_entry);
    ASSERT_TRUE(test_support::remount_read_only(mounted));
    // The first name exists and would be amended, the second does not and would be created; both
    // must fail alike.
    for (const char* entry : {"app-handler.desktop", "new-handler.desktop"}) {
      SCOPED_TRACE(entry);
      auto written = shell::write_scheme_handler_entry(mounted + "/" + entry, k_entry);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message, "Read-only file system");
    }
    EXPECT_EQ(read_text(mounted + "/app-handler.desktop"), old_entry);
  }, &why);
  // Where private mounts cannot be set up this part is skipped with the reason, though the checks
  // on the unreadable entry above have already counted.
  if (!ran) GTEST_SKIP() << why;
}

TEST(SchemeHandlerEntry, RegistrationRunsBothToolsAndIgnoresTheirStatus) {
  DesktopSandbox sandbox;
  sandbox.install_tools({"update-desktop-database", "xdg-mime"});  // both exit with 3
  // Neither new nor data exists yet, so registration has to create the whole chain of folders down
  // to applications.
  const std::string data = sandbox.root() + "/new/data";
  ASSERT_TRUE(shell::register_scheme_handler(data, k_entry));
  EXPECT_EQ(read_text(data + "/applications/app-handler.desktop"), k_new_entry);
  EXPECT_EQ(sandbox.calls(),
            (Calls{{"update-desktop-database", data + "/applications"},
                   {"xdg-mime", "default", "app-handler.desktop", "x-scheme-handler/app"}}));
}

// Registration writes the entry, then runs update-desktop-database, then xdg-mime. A tool that
// cannot be started ends it there: without the first tool no call is recorded, without the second
// only the first call is. A tool that starts and exits with an error does not stop it, as the test
// above shows.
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
        // The sandbox's folder is known only inside the loop, so the table holds APPS in its
        // place.
        if (arg == "APPS") arg = sandbox.root() + "/applications";
      }
    }
    EXPECT_EQ(sandbox.calls(), expected);
    // The entry is written before the tools run and is not taken back when one of them is missing.
    EXPECT_TRUE(read_text(sandbox.root() + "/applications/app-handler.desktop"));
  }

  // File errors come before any tool runs.
  DesktopSandbox sandbox;
  sandbox.install_tools({"update-desktop-database", "xdg-mime"});
  // A regular file where the data folder should be, so the applications folder cannot be created
  // under it.
  write_text(sandbox.root() + "/file", "x");
  auto under_file = shell::register_scheme_handler(sandbox.root() + "/file", k_entry);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "Not a directory");
  // Here the folder can be used, but the entry's own name is taken by a directory.
  std::filesystem::create_directories(sandbox.root() + "/applications/app-handler.desktop");
  auto on_directory = shell::register_scheme_handler(sandbox.root(), k_entry);
  ASSERT_FALSE(on_directory);
  EXPECT_EQ(on_directory.error().message, "Is a directory");
  EXPECT_EQ(sandbox.calls(), Calls{});
}

// Two layers of escaping meet here. Inside quotes, Exec puts a backslash before a double quote,
// dollar, backtick or backslash; the key file's string rules then double each backslash. So one
// backslash in the path becomes two and then four in the file, and a dollar gets two backslashes
// in front. A percent sign is doubled, as a single one starts a field code, but needs no quotes. A
// byte that is not UTF-8 turns into U+FFFD.
TEST(QuoteExecProgram, QuotesOnlyPathsWithReservedCharacters) {
  const struct {
    const char* path;
    const char* written;
  } cases[] = {
      {"/opt/app/bin/app", "/opt/app/bin/app"},
      {"/opt/app-1.2/bin/app_x+y=z,@", "/opt/app-1.2/bin/app_x+y=z,@"},
      {"/a%ub", "/a%%ub"},
      {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
      {"/opt/my app/app", "\"/opt/my app/app\""},
      {"/a;b", "\"/a;b\""},
      {"/a'b", "\"/a'b\""},
      {"/a~b", "\"/a~b\""},
      {"/a(b)", "\"/a(b)\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a b%u", "\"/a b%%u\""},
      {"/a\nb", "\"/a\\nb\""},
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
  // The name mixes a quote, spaces, a command substitution, backticks and a backslash. If a shell
  // ever expanded it, touch would leave a file named pwned in the working directory.
  const std::string dir = sandbox.root() + "/we\"ird $(touch pwned) `x` \\dir";
  std::filesystem::create_directories(dir);
  const std::string program = dir + "/app";
  // The link gives the recording helper the odd path; its call is then expected under the link's
  // name, app.
  std::filesystem::create_symlink(test_support::helper("record_args"), program);
  const std::string entry_path = sandbox.root() + "/odd-handler.desktop";
  const shell::SchemeHandlerEntry entry{"odd-handler.desktop", "Odd", shell::quote_exec_program(program) + " %u",
                                        "x-scheme-handler/odd"};
  ASSERT_TRUE(shell::write_scheme_handler_entry(entry_path, entry));

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_path.c_str());
  ASSERT_NE(info, nullptr);
  // A list of one link, built on the stack, so there is nothing to free.
  GList uris{const_cast<char*>("odd://x?y=1"), nullptr, nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // The manager variant takes spawn flags and reports the pid. With G_SPAWN_DO_NOT_REAP_CHILD the
  // program stays our child, which the waitpid below depends on.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, &uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waiting for the program to end makes sure its call is recorded before the calls are read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(sandbox.calls(), (Calls{{"app", "odd://x?y=1"}}));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// xdg-open with no desktop detected reads the Exec line itself and takes its first word as the
// program, quotes and all; a plain path must come through that as it stands.
TEST(QuoteExecProgram, GenericXdgOpenLaunchesAPlainPathWithTheLink) {
  DesktopSandbox sandbox;
  const std::string program = sandbox.root() + "/bin-1/app";
  std::filesystem::create_directories(sandbox.root() + "/bin-1");
  std::filesystem::create_symlink(test_support::helper("record_args"), program);
  auto& env = sandbox.env();
  env.set("XDG_DATA_HOME", sandbox.root() + "/data");
  env.set("XDG_CONFIG_HOME", sandbox.root() + "/config");
  // Points at a folder that is not there, so no entry installed on the machine can answer for the
  // scheme.
  env.set("XDG_DATA_DIRS", sandbox.root() + "/none");
  // Any of these could make xdg-open pick a desktop's own opener and bypass the generic branch
  // under test.
  for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                              "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG",
                              "WAYLAND_DISPLAY"}) {
    env.set(desktop, std::nullopt);
  }
  if (!std::getenv("DISPLAY")) env.set("DISPLAY", ":0");  // only looked at, never opened
  env.set("BROWSER", "true");  // the fallback when no handler runs: succeeds and records nothing
  const shell::SchemeHandlerEntry entry{"plain-handler.desktop", "Plain", shell::quote_exec_program(program) + " %u",
                                        "x-scheme-handler/plain"};
  // The sandbox's own path must need no quoting either; otherwise the generic branch would be
  // handed a quoted word and the test would check something else.
  ASSERT_EQ(entry.exec, program + " %u");
  ASSERT_TRUE(shell::register_scheme_handler(sandbox.root() + "/data", entry));

  auto opened = shell::run_captured(shell::Command("xdg-open").arg("plain://auth/callback?code=1"));
  ASSERT_TRUE(opened) << opened.error().message;
  // With BROWSER set to true, xdg-open can succeed without running the handler, so only the
  // recorded call proves the launch.
  EXPECT_EQ(sandbox.calls(), (Calls{{"app", "plain://auth/callback?code=1"}}))
      << opened->stdout_bytes << opened->stderr_bytes;
}

// An empty or relative XDG_DATA_HOME counts as unset, and HOME must be absolute as well. With
// relative and also/relative neither can be used, and the result is nullopt, not a path under the
// working directory.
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

  // The same rule through the real environment: the relative value is passed over and HOME
  // decides.
  test_support::ScopedEnv env;
  env.set("XDG_DATA_HOME", "not/absolute");
  env.set("HOME", "/users/someone");
  EXPECT_EQ(shell::user_data_dir(), "/users/someone/.local/share");
}

}  // namespace
