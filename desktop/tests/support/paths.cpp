/*
 * Joins paths onto directories fixed by build-time macros; nothing here checks that the resulting
 * file or directory exists.
 */
#include "support/paths.hpp"

namespace test_support {

std::string source_dir() { return VELTRIN_TEST_SOURCE_DIR; }
std::string build_dir() { return VELTRIN_TEST_BUILD_DIR; }
std::string helpers_dir() { return VELTRIN_TEST_HELPERS_DIR; }
std::string desktop_exe() { return build_dir() + "/desktop/veltrin-desktop"; }
std::string helper(const std::string& name) { return helpers_dir() + "/" + name; }

}  // namespace test_support
