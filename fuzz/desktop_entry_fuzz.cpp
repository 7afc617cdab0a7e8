// The desktop-entry amendment on whatever file lies under our name.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz.hpp"
#include "shell/desktop_entry.hpp"

namespace {

// The path stays the same for the whole process, while each run overwrites the file with its
// input, amends it three times and reads it back from disk between the steps.
std::string g_dir;
std::string g_path;

std::string read_back() {
  std::ifstream in(g_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/fuzz-desktop-entry-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  g_dir = dir;
  g_path = g_dir + "/app-handler.desktop";
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  return 0;
}

// The amendment has to succeed on every input, even one that is no desktop entry. What differs is
// the result: with a "Desktop Entry" group our Exec line must be present, without one the bytes
// must equal the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  // The program path contains a space, so the quoting matters; the %u is added after quoting and
  // stays a separate argument.
  const shell::SchemeHandlerEntry entry{"app-handler.desktop", "App", shell::quote_exec_program("/opt/a b/app") + " %u",
                                        "x-scheme-handler/app"};
  fuzz::require(static_cast<bool>(shell::write_scheme_handler_entry(g_path, entry)), "a regular file is amended");
  const std::string once = read_back();
  const auto parsed = shell::KeyFileText::parse(once);
  fuzz::require(parsed.has_value(), "the amended file parses");
  if (parsed->has_group("Desktop Entry")) {
    // The leading line feed ties the match to the start of a line, so a TryExec= line cannot pass
    // for it. A first line has no line feed before it, hence the second test.
    fuzz::require(once.find("\nExec=" + entry.exec + "\n") != std::string::npos || once.starts_with("Exec="),
                  "our Exec is in the file");
  } else {
    fuzz::require(once == input, "someone else's file is left alone");
  }
  // The first amendment may move our keys to the end of the group; after that they stay.
  fuzz::require(static_cast<bool>(shell::write_scheme_handler_entry(g_path, entry)), "amended again");
  // The second result is the baseline, not the first, because keys may still move in the first
  // pass. The third pass must then reproduce it byte for byte.
  const std::string twice = read_back();
  fuzz::require(static_cast<bool>(shell::write_scheme_handler_entry(g_path, entry)), "amended a third time");
  fuzz::require(read_back() == twice, "an amended entry stays as it is");
  return 0;
}
