// Stands in for xdg-open: appends its arguments, one line per run, to the file named by
// BRIDGE_OPEN_LOG.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("BRIDGE_OPEN_LOG");
  if (!log) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  std::FILE* file = std::fopen(log, "a");
  if (!file) return 3;
  std::fputs(line.c_str(), file);
  std::fclose(file);
  return 0;
}
