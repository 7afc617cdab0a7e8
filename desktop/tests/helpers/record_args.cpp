// Stands in for a desktop tool: appends one line to the file named by RECORD_ARGS_FILE, its
// program name and arguments separated by tabs, and exits with status 3 (callers ignore it).
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* path = std::getenv("RECORD_ARGS_FILE");
  if (!path) return 2;
  std::FILE* out = std::fopen(path, "a");
  if (!out) return 2;
  const char* slash = std::strrchr(argv[0], '/');
  std::fputs(slash ? slash + 1 : argv[0], out);
  for (int i = 1; i < argc; ++i) {
    std::fputc('\t', out);
    std::fputs(argv[i], out);
  }
  std::fputc('\n', out);
  std::fclose(out);
  return 3;
}
