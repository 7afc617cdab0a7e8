// Stands in for the sidecar: prints "sidecar" and its arguments on stdout, "warning" on stderr,
// and exits with code 3; with the single argument "crash" it kills itself with SIGTERM, with
// "flood" it writes 'x' without a line feed until it is stopped.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "crash") == 0) std::raise(SIGTERM);
  if (argc == 2 && std::strcmp(argv[1], "flood") == 0) {
    const std::string block(64 * 1024, 'x');
    while (::write(1, block.data(), block.size()) > 0) {
    }
    return 1;
  }
  std::fputs("sidecar", stdout);
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::fputs("\n", stdout);
  std::fputs("warning\n", stderr);
  return 3;
}
