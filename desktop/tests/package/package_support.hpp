// What the package tests share: where make-packages left its output, and running tools.
#pragma once

#include <string>
#include <vector>

namespace package_test {

// make-packages' output: "a" (version A's .deb and .rpm), "b" (version B's .deb, its .sig and
// latest.json), "key" (release.key, release.pub).
std::string package_dir(const std::string& name);
// The one file in dir whose name ends in suffix; fails the test (and returns "") otherwise.
std::string only_file(const std::string& dir, const std::string& suffix);

struct Ran {
  int status = -1;  // exit status; -1 when it could not start or was killed
  std::string out;
  std::string err;
};
// Runs argv (found on PATH) to its end, standard input from /dev/null.
Ran capture(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// The instance part of a window's WM_CLASS ("" when unset), from a display connection of its own.
std::string wm_class_instance(unsigned long window);

}  // namespace package_test
