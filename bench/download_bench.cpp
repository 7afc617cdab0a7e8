// download_update of a 256 MiB artifact over loopback HTTPS against `curl -o` of the same URL:
// wall time and peak resident memory. The server runs in a child process of its own, so that
// its copy of the artifact does not count. Run by hand.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <functional>
#include <iostream>
#include <random>
#include <string>

#include "support/https_server.hpp"
#include "support/release_fixtures.hpp"
#include "update/download.hpp"
#include "ratio.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 268,435,456 bytes.
constexpr std::size_t k_size = 256u << 20;
// An odd count, so that index k_rounds / 2, here 3, has as many sorted times below it as above.
constexpr int k_rounds = 7;

// The kernel's high-water mark for this process, in KiB on Linux; it does not fall when memory is
// released. RUSAGE_SELF leaves out the server and the curl processes.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Current resident memory in KiB, or 0 if the file cannot be opened. For a line such as "VmRSS:
// 5120 kB", atol starts after the six characters of the prefix, skips the blanks and stops at the
// unit, giving 5120.
long current_rss_kib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  while (status && std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  if (status) std::fclose(status);
  return kib;
}

// Child: makes and signs the artifact, serves it, prints what the client needs, then waits
// for its standard input to close.
int serve() {
  test_support::TempDir dir;
  auto body = std::make_shared<std::string>(k_size, '\0');
  // The fixed seed gives the same bytes in every run. The loop below writes whole 8-byte words,
  // and k_size is a multiple of 8, so no tail is left unfilled.
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= body->size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(body->data() + i, &word, 8);
  }
  test_support::MinisignKey key;
  const std::string signature = key.sign(*body);
  test_support::write_file(dir.file("artifact"), *body);
  test_support::HttpsServer server;
  test_support::HttpReply reply;
  reply.body = body;
  server.serve("/artifact", reply);
  // The parent reads these four values in this order, one line each, so none may contain a line
  // feed. std::endl matters: standard output is a pipe here, and without the flush the parent
  // would wait for lines still in the buffer.
  std::cout << server.url("/artifact") << "\n" << test_support::test_ca_file() << "\n" << key.pubkey_b64() << "\n"
            << signature << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();

  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl("/proc/self/exe", argv[0], "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* in = fdopen(from_child[0], "r");
  auto line = [in] {
    std::string text;
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) text += static_cast<char>(c);
    return text;
  };
  veltrin::update::UpdateRecord record;
  record.download_url = line();
  const std::string ca = line();
  record.pubkey = line();
  record.signature = line();
  if (record.signature.empty()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  // Before any thread of ours starts.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("no_proxy", "127.0.0.1", 1);

  // curl keeps the artifact in memory too (tmpfs), as we do: a disk's write-back is not the race.
  test_support::TempDir dir("/dev/shm");
  const long baseline = current_rss_kib();
  const long peak_before = peak_rss_kib();
  // Alternating runs, so that a busy moment of the machine hits both alike; the median counts.
  std::vector<double> curl_times;
  std::vector<double> our_times;
  for (int i = 0; i < k_rounds; ++i) {
    auto start = Clock::now();
    if (test_support::run_command({"curl", "-sS", "--fail", "--cacert", ca, "-o", dir.file("out"), record.download_url}) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_times.push_back(seconds_since(start));
    start = Clock::now();
    auto artifact = veltrin::update::download_update(record);
    our_times.push_back(seconds_since(start));
    if (!artifact || artifact->bytes().size() != k_size) {
      std::fprintf(stderr, "download failed: %s\n", artifact ? "short" : artifact.error().message.c_str());
      return 1;
    }
  }
  std::sort(curl_times.begin(), curl_times.end());
  std::sort(our_times.begin(), our_times.end());
  const double curl_median = curl_times[k_rounds / 2];
  const double ours_median = our_times[k_rounds / 2];
  const long peak = std::max(peak_rss_kib(), peak_before);
  close(to_child[1]);
  waitpid(child, nullptr, 0);

  const double artifact_kib = static_cast<double>(k_size) / 1024;
  std::printf("artifact: %zu MiB over loopback HTTPS, median of %d alternating runs\n", k_size >> 20, k_rounds);
  std::printf("curl -o                            %7.3f s (best %.3f)\n", curl_median, curl_times[0]);
  std::printf("download_update, verification too  %7.3f s (best %.3f)   ratio to curl %.2f\n", ours_median,
              our_times[0], ours_median / curl_median);
  std::printf("peak RSS %ld KiB, baseline %ld KiB: (peak - baseline) / artifact = %.3f\n", peak, baseline,
              (static_cast<double>(peak - baseline)) / artifact_kib);
  bench::report_ratio("download time", "s", ours_median, "curl -o", curl_median, 1.1);
  bench::report_ratio("download memory above baseline", "MiB", static_cast<double>(peak - baseline) / 1024,
                      "the artifact", artifact_kib / 1024, 1.05);
  return 0;
}
