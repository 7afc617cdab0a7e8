// Where this user's files go: every per-user root the program uses, the rule that finds it, and
// the names of our files and folders under them. The only unit that reads an XDG variable or the
// password database. Nothing here creates anything. Any thread, unless a function says otherwise.
//
// Two rules for the XDG variables meet here, each kept where a behaviour depends on it:
// - the strict rule: a variable counts only when it holds an absolute path, else the folder's
//   default under the home folder. The handler entry must lie where the desktop's tools and other
//   programs look for it, whatever folder we were started from; the staging cache and the state
//   folder take their variables by the same rule.
// - the engine's rule (GLib's): a variable counts whenever it is set and not empty, a relative one
//   against the working directory, and an empty HOME leaves every default relative; GLib reads
//   each once per process. WebKit keeps its storage by it, so the web folders follow it (and stay
//   where earlier runs left cookies, storage and the HSTS store), and so do the page path
//   operations, which name the folders as GLib programs see them.
// The home folder of the strict rule differs between the entry and the staging cache in the
// corners only (an empty or relative HOME); each keeps its own, as written below.
#pragma once

#include <sys/types.h>

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell {

// ---- The strict rule ----

// This user's home directory in the password database.
std::optional<std::string> home_from_password_database();
// A user's home directory in the password database (the install helper gives its tools root's).
std::optional<std::string> home_of_user(uid_t user);
// The XDG data home: xdg_data_home when it is an absolute path, else home + "/.local/share"
// when home is absolute, else nullopt. Pure.
std::optional<std::string> data_home_from(const char* xdg_data_home, const char* home);
// The data home of the handler entry: data_home_from XDG_DATA_HOME and HOME, with the password
// database's home directory when HOME is unset.
std::optional<std::string> user_data_dir();
// The state home, by the same rule as user_data_dir: XDG_STATE_HOME when absolute, else
// "~/.local/state". For what a run keeps for the next one (not data, not cache).
std::optional<std::string> user_state_dir();
// An application's own folder in the state home: user_state_dir() + "/" + application.
std::optional<std::string> app_state_dir(std::string_view application);
// The cache home for staging: XDG_CACHE_HOME when it is an absolute path, else HOME (or, when
// HOME is unset or empty, the password database's home) + "/.cache"; nullopt without a home.
std::optional<std::string> staging_cache_dir();
// XDG_RUNTIME_DIR when it is an absolute path, else nullopt: the page path operations' runtime.
std::optional<std::string> user_runtime_dir();

// ---- The engine's rule ----

std::string engine_home_dir();
std::string engine_data_dir();
std::string engine_config_dir();
std::string engine_cache_dir();
// The desktop's folder of that kind (music, documents, ...), as the user's folder list names it.
std::optional<std::string> engine_special_dir(GUserDirectory which);

// ---- Our names under them ----

// The program name WebKit and GTK go by: argv[0]'s last component, set once by main before
// anything else, so that a run and --print-paths agree. Main thread, before other threads.
void set_program_name(const char* argv0);
// The name set, else the running executable's file name.
std::string program_name();

// The handler entry's folder under a data home, and its file name: the running executable's file
// name + "-handler.desktop".
std::string applications_dir(const std::string& data_home);
std::string handler_entry_file_name(const std::string& executable_path);
// applications_dir(user_data_dir()) + "/" + the entry's file name; fails with "unknown path"
// without a data home, or with the executable path's error.
Result<std::string> handler_entry_path();

// The web context's folders, by the engine's rule: the data and cache homes + "/" + program_name(),
// made absolute against the working directory (which the engine's relative ones meant). The HSTS
// store goes in data, where the engine's default puts it.
struct WebFolders {
  std::string data;
  std::string cache;
};
WebFolders web_folders();

// Where the tray's icon folders go (each "tray-icon-<pid>-XXXXXX"): the user's runtime directory
// when XDG_RUNTIME_DIR names a directory (only we can read it), else the system's temporary one.
inline constexpr std::string_view k_tray_icon_folder_prefix = "tray-icon-";
std::string tray_icons_dir();

}  // namespace shell
