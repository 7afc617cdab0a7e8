// Where the tests find the built programs and the sources.
#pragma once

#include <string>

namespace test_support {

std::string source_dir();    // the repository
std::string build_dir();     // the CMake build directory
std::string helpers_dir();   // tiny child programs of the tests
std::string desktop_exe();   // build/desktop/veltrin-desktop
std::string helper(const std::string& name);

}  // namespace test_support
