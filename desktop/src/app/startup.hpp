// The program's entry: the record, the local-test guard, assembly, build and the event loop.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace veltrin {

inline constexpr std::string_view k_local_test_message =
    "This is a local test build of Veltrin MCP. Start it with scripts/local-desktop.sh run, "
    "which keeps it away from your installed app.";

// True when a start must be refused: the identifier is the local-test identifier (the release
// identifier + ".local", compared byte for byte) and the sandbox variable is unset or empty.
bool local_test_guard_refuses(std::string_view identifier, std::string_view release_identifier,
                              const char* sandbox_value);

// Writes the error's line to standard error in one piece and ends the process without exit
// handling: abort() for an error marked as our own bug, status 101 for any other.
[[noreturn]] void end_with_error(const shell::Error& error);

// The usage text of --help, and of an unknown option on standard error.
extern const std::string_view k_usage;

// Answers a command line that is one option, before anything of the application starts, and
// returns the exit status: --help and -h print the usage, --version the version, --print-paths
// this user's places as "name: path" lines (0, or 101 when the record cannot be made); any other
// single argument beginning with "-" is an unknown option (its line and the usage on standard
// error, 2). nullopt for every other command line: a link, nothing, or several arguments.
std::optional<int> answer_command_line(int argc, char** argv);

// Runs the application and ends the process with the loop's exit code; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace veltrin
