#include "base/user_places.hpp"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/gobject_ptr.hpp"
#include "base/process.hpp"

namespace shell {
namespace {

// value when absolute, else under_home below home when home is absolute.
std::optional<std::string> strict_home_from(const char* value, const char* home, std::string_view under_home) {
  if (value && g_path_is_absolute(value)) return std::string(value);
  if (home && g_path_is_absolute(home)) return std::string(home) + "/" + std::string(under_home);
  return std::nullopt;
}

// HOME as set (even empty), else the password database's home when HOME is unset.
std::optional<std::string> home_unless_unset() {
  if (const char* home = g_getenv("HOME")) return std::string(home);
  return home_from_password_database();
}

std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string absolute(const std::string& path) {
  std::error_code error;
  const auto made = std::filesystem::absolute(path, error);
  return error ? path : made.string();
}

}  // namespace

std::optional<std::string> home_from_password_database() { return home_of_user(getuid()); }

std::optional<std::string> home_of_user(uid_t user) {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(std::max<std::size_t>(size > 0 ? static_cast<std::size_t>(size) : 0, 16384), '\0');
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> data_home_from(const char* xdg_data_home, const char* home) {
  return strict_home_from(xdg_data_home, home, ".local/share");
}

std::optional<std::string> user_data_dir() {
  const auto home = home_unless_unset();
  return data_home_from(g_getenv("XDG_DATA_HOME"), home ? home->c_str() : nullptr);
}

std::optional<std::string> user_state_dir() {
  const auto home = home_unless_unset();
  return strict_home_from(g_getenv("XDG_STATE_HOME"), home ? home->c_str() : nullptr, ".local/state");
}

std::optional<std::string> app_state_dir(std::string_view application) {
  auto state = user_state_dir();
  if (!state) return std::nullopt;
  return *state + "/" + std::string(application);
}

std::optional<std::string> staging_cache_dir() {
  const char* cache = g_getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache);
  const char* home = g_getenv("HOME");
  std::string home_dir = home && *home ? home : "";
  if (home_dir.empty()) home_dir = home_from_password_database().value_or("");
  if (home_dir.empty()) return std::nullopt;
  return home_dir + "/.cache";
}

std::optional<std::string> user_runtime_dir() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !g_path_is_absolute(runtime)) return std::nullopt;
  return std::string(runtime);
}

std::string engine_home_dir() { return g_get_home_dir(); }
std::string engine_data_dir() { return g_get_user_data_dir(); }
std::string engine_config_dir() { return g_get_user_config_dir(); }
std::string engine_cache_dir() { return g_get_user_cache_dir(); }

std::optional<std::string> engine_special_dir(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return std::string(dir);
}

void set_program_name(const char* argv0) {
  // As GTK would name us from argv[0]; it keeps a name already set.
  if (!argv0) return;
  const GCharPtr name(g_path_get_basename(argv0));
  g_set_prgname(name.get());
}

std::string program_name() {
  if (const char* name = g_get_prgname(); name && *name) return name;
  const auto& executable = executable_path();
  return executable ? file_name_of(*executable) : std::string();
}

std::string applications_dir(const std::string& data_home) { return data_home + "/applications"; }

std::string handler_entry_file_name(const std::string& executable_path) {
  return file_name_of(executable_path) + "-handler.desktop";
}

Result<std::string> handler_entry_path() {
  const auto& executable = executable_path();
  if (!executable) return executable.error();
  const auto data_home = user_data_dir();
  if (!data_home) return fail("unknown path");
  return applications_dir(*data_home) + "/" + handler_entry_file_name(*executable);
}

WebFolders web_folders() {
  const std::string name = program_name();
  return {absolute(engine_data_dir() + "/" + name), absolute(engine_cache_dir() + "/" + name)};
}

std::string tray_icons_dir() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && g_file_test(runtime, G_FILE_TEST_IS_DIR) ? runtime : g_get_tmp_dir();
}

}  // namespace shell
