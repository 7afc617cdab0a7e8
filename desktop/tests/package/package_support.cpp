/*
 * Runs external tools to completion, finds the package files the tests work on, and reads a
 * window's class over a separate X connection. Trouble comes back as a value: an empty string, or
 * a status of -1, with the reason in err when a tool could not start. only_file also records a
 * test failure but still returns, so a caller that needs the file has to check for the empty
 * string.
 */
#include "package_support.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

// Last: its macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace package_test {

std::string package_dir(const std::string& name) { return std::string(VELTRIN_PACKAGE_TEST_DIR) + "/" + name; }

std::string only_file(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // The name must be longer than the suffix, so a file called just ".deb" does not count;
    // "x.deb.sig" ends in ".sig" and is passed over.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(entry.path().string());
    }
  }
  if (found.size() != 1) {
    ADD_FAILURE() << "expected one *" << suffix << " in " << dir << " (made by the package.make test), found "
                  << found.size();
    return "";
  }
  return found[0];
}

Ran capture(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const auto& assignment : extra_env) {
    const auto equals = assignment.find('=');
    // g_environ_setenv may reallocate the array, so its result replaces envp; the old pointer must
    // not be used again.
    envp = g_environ_setenv(envp, assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), TRUE);
  }
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  Ran ran;
  if (g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error)) {
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = out ? out : "";
    ran.err = err ? err : "";
  } else {
    ran.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  return ran;
}

std::string wm_class_instance(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "";
  XClassHint hint{};
  std::string name;
  if (XGetClassHint(display, window, &hint)) {
    name = hint.res_name ? hint.res_name : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return name;
}

}  // namespace package_test
