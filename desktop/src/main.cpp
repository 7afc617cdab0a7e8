/*
 * Answers --version or --help when it is the sole argument and hands every other command line to
 * veltrin::run.
 */
#include <cstdio>
#include <string_view>

#include "app/config.hpp"
#include "app/startup.hpp"

namespace {

constexpr std::string_view k_usage =
    "usage: veltrin-desktop [veltrin://LINK]\n"
    "       veltrin-desktop --version | --help\n"
    "Starts the Veltrin MCP desktop application; a veltrin:// link becomes its current link.\n";

// --version and --help answer and end here, before anything of the application is started.
int print_information(std::string_view option) {
  if (option == "--help") {
    std::fwrite(k_usage.data(), 1, k_usage.size(), stdout);
    return 0;
  }
  // The version comes from the configuration record, so --version ends with status 101 when the
  // record cannot be made.
  auto record = veltrin::make_config_record();
  if (!record) {
    std::fprintf(stderr, "veltrin-desktop: %s\n", record.error().message.c_str());
    return 101;
  }
  std::printf("veltrin-desktop %s\n", (*record)->version.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The count must be exactly 2: "veltrin-desktop --version x" has argc 3 and goes on to run.
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "--help")) {
    return print_information(argv[1]);
  }
  veltrin::run(argc, argv);
}
