/*
 * Runs the built local test program as a child process and checks what its entry does with the
 * command line. run() collects exit status, standard output and standard error. Three outcomes are
 * told apart by status: 0 for an answered option, 2 for a refused one, and 1 when the entry lets
 * the arguments through and the guard stops the start.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "app/config.hpp"
#include "app/startup.hpp"
#include "support/paths.hpp"

namespace {

struct Outcome {
  // Stays -1 when the command could not be started or did not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

// The arguments go into the shell command as they are, so the caller quotes whatever the shell
// must not split or interpret. popen delivers one stream only, hence the file for standard error.
Outcome run(const std::string& program, const std::string& arguments) {
  // One file per test process: ctest runs the cases of this file side by side.
  const std::string err_file = testing::TempDir() + "entry_test." + std::to_string(getpid()) + ".err";
  // No display and the local test build without its sandbox: anything that goes past the entry
  // ends with the guard's refusal or GTK's failure instead of an answer.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u VELTRIN_LOCAL_SANDBOX timeout 30 '" +
                              program + "' " + arguments + " 2>'" + err_file + "'";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> buffer;
  std::size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.out.append(buffer.data(), got);
  // pclose waits for the command to end, so the error file is complete when it is read below.
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* err = std::fopen(err_file.c_str(), "r")) {
    while ((got = fread(buffer.data(), 1, buffer.size(), err)) > 0) outcome.err.append(buffer.data(), got);
    std::fclose(err);
  }
  std::remove(err_file.c_str());
  return outcome;
}

const std::string k_local = test_support::build_dir() + "/desktop/tests/variants/veltrin-desktop-local";

TEST(Entry, VersionAndHelpAnswerWithoutStartingAnything) {
  const auto version = run(k_local, "--version");
  EXPECT_EQ(version.status, 0);
  const auto record = veltrin::make_config_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(version.out, "veltrin-desktop " + (*record)->version + "\n");
  EXPECT_EQ(version.err, "");

  const auto help = run(k_local, "--help");
  EXPECT_EQ(help.status, 0);
  // Only the start of the usage is fixed here, with --version required somewhere in it.
  EXPECT_EQ(help.out.rfind("usage: veltrin-desktop", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(Entry, AnUnknownOptionIsRefusedWithTheUsageAndStartsNothing) {
  const auto help = run(k_local, "--help");
  const auto short_help = run(k_local, "-h");
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.out, help.out);
  EXPECT_EQ(short_help.err, "");
  EXPECT_NE(help.out.find("--print-paths"), std::string::npos) << help.out;

  // Matching is case-sensitive, and a bare "-" or "--" counts as an unknown option too.
  for (const char* option : {"--bogus", "-x", "--VERSION", "-", "--"}) {
    SCOPED_TRACE(option);
    const auto outcome = run(k_local, std::string("'") + option + "'");
    EXPECT_EQ(outcome.status, 2);
    // The usage follows the complaint on standard error, with the same text that --help prints to
    // standard output.
    EXPECT_EQ(outcome.err, "veltrin-desktop: unknown option " + std::string(option) + "\n" + help.out);
    EXPECT_EQ(outcome.out, "");
  }
}

// With two arguments even valid options are not answered, and "-x y" is not refused as "-x" alone
// is. A single argument without a leading dash passes as well, whether or not it is a link.
TEST(Entry, TheOptionsCountOnlyAsTheSingleArgument) {
  // Past the entry, the local test build's guard answers: these start the application.
  for (const char* arguments : {"--version --help", "--help --version", "--help x", "-- --version", "-x y",
                                "veltrin://auth/callback?code=1", "not-a-link"}) {
    SCOPED_TRACE(arguments);
    const auto outcome = run(k_local, arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, std::string(veltrin::k_local_test_message) + "\n");
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
