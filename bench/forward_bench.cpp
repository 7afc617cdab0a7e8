// Forwarding throughput: a child writes 2,000,000 lines of 80 bytes; we time forward_dashboard_output
// with standard output on /dev/null against the same child piped into a plain line prefixer (sed)
// and into cat.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/dashboard.hpp"
#include "ratio.hpp"

namespace {

// Times three consumers of the same generated lines and keeps the best time of each. The program
// is also its own line source: started again with --write-lines it only fills standard output, so
// the forwarder and both shell pipelines read identical bytes. Each round runs all three in turn,
// and the minima feed the printed ratios.
constexpr long k_lines = 2'000'000;
constexpr std::size_t k_line_length = 80;  // line feed included

int write_lines() {
  std::string line(k_line_length - 1, 'l');
  line += '\n';
  std::string block;
  for (int i = 0; i < 1024; ++i) block += line;
  // Whole blocks of 1024 lines go out until fewer remain: 1953 blocks make 1,999,872 lines, and
  // the last write takes the first 128 lines, 10,240 bytes.
  for (long written = 0; written < k_lines; written += 1024) {
    const std::size_t count = static_cast<std::size_t>(std::min<long>(1024, k_lines - written)) * k_line_length;
    // A write to a pipe may take only part of the block, so the next one resumes at done.
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = ::write(1, block.data() + done, count - done);
      if (n <= 0) return 1;
      done += static_cast<std::size_t>(n);
    }
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_pipeline(const std::string& self, const std::string& consumer) {
  // The single quotes keep a path with spaces as one word for the shell.
  const std::string command = "'" + self + "' --write-lines | " + consumer + " > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(start);
}

double time_forwarder(const std::string& self) {
  // Keeps the real standard output, so that it can be put back before main prints the results.
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  auto spawned = shell::spawn(shell::Command(self).arg("--write-lines"));
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message.c_str());
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  veltrin::forward_dashboard_output(std::move(spawned->events));
  const double elapsed = seconds_since(start);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--write-lines") == 0) return write_lines();
  // Resolved here because in the shell's pipeline /proc/self/exe would name another program.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // Starting values far above a real run, so the first round replaces them.
  double ours = 1e9, sed = 1e9, cat = 1e9;
  for (int round = 0; round < rounds; ++round) {
    ours = std::min(ours, time_forwarder(self));
    sed = std::min(sed, time_pipeline(self, "sed 's/^/[dashboard] /'"));
    cat = std::min(cat, time_pipeline(self, "cat"));
  }
  std::printf("%ld lines of %zu bytes, best of %d\n", k_lines, k_line_length, rounds);
  std::printf("forward_dashboard_output  %.3f s\n", ours);
  std::printf("sed prefixer              %.3f s\n", sed);
  std::printf("cat                       %.3f s\n", cat);
  std::printf("ratio to sed %.2f, to cat %.2f\n", ours / sed, ours / cat);
  bench::report_ratio("line forwarding", "s", ours, "sed prefixer", sed, 2.0);
  return 0;
}
