// The package tests' main: each test process enters a scratch root of its own first.
#include <gtest/gtest.h>

#include <cstring>

#include "scratch_root.hpp"
#include "support/https_server.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) package_test::enter_scratch_root(VELTRIN_PACKAGE_TEST_DIR "/scratch-root");
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new test_support::TestCaEnvironment);
  return RUN_ALL_TESTS();
}
