// Stands in for the sidecar: prints "sidecar" and its arguments on stdout, "warning" on stderr,
// and exits with code 3; with the single argument "crash" it kills itself with SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "crash") == 0) std::raise(SIGTERM);
  std::fputs("sidecar", stdout);
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::fputs("\n", stdout);
  std::fputs("warning\n", stderr);
  return 3;
}
