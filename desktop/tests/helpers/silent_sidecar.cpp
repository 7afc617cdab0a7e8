// A stand-in for veltrin-mcp whose dashboard daemon never listens: "start" exits at once,
// "dashboard serve --port N" waits until it is killed.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "dashboard") == 0) {
    for (;;) pause();
  }
  return 0;
}
