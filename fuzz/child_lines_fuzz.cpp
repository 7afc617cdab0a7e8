// The child-output line splitter, fed through a real pipe by cat: the lines put together give
// back the bytes, and each line ends at its first line feed, or at a carriage return when no line
// feed was at hand, or at the end of the output.
#include <unistd.h>

#include <string>

#include "fuzz.hpp"
#include "base/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // stays within one pipe buffer, so writing never blocks
  auto spawned = shell::spawn(shell::Command("cat"));
  fuzz::require(static_cast<bool>(spawned), "cat starts");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::write(spawned->child.stdin_fd(), data + done, size - done);
    fuzz::require(wrote > 0, "cat takes the input");
    done += static_cast<std::size_t>(wrote);
  }
  { shell::Child closing = std::move(spawned->child); }  // closes cat's standard input
  std::string joined;
  bool terminated = false;
  while (auto event = spawned->events.next()) {
    fuzz::require(!terminated, "nothing after the end");
    if (event->kind == shell::ChildEvent::Kind::terminated) {
      terminated = true;
      continue;
    }
    fuzz::require(event->kind == shell::ChildEvent::Kind::stdout_line, "only output lines");
    const std::string& line = event->bytes;
    fuzz::require(!line.empty(), "no empty line");
    const auto feed = line.find('\n');
    fuzz::require(feed == std::string::npos || feed == line.size() - 1, "a line feed ends its line");
    joined += line;
  }
  fuzz::require(terminated, "the end is reported");
  fuzz::require(joined == fuzz::text(data, size), "the lines give back the bytes");
  return 0;
}
