// verify_update_signature on a 256 MiB artifact, against `minisign -V` on the same file and
// signature and against `b2sum` of the file (the cost of hashing alone). Run by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/release_fixtures.hpp"
#include "update/signature.hpp"
#include "ratio.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t k_size = 256u << 20;
constexpr int k_rounds = 3;

// Takes the fastest run, because interference from the rest of the system tends to lengthen a
// timing. A run that returns false ends the program at once, so no figure is printed for a check
// that failed. The 1e9 start value gives way to the first real duration.
double best_of(const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < k_rounds; ++i) {
    const auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Both arguments land inside single quotes in a shell command, so neither may contain one; the
// base64 alphabet has none.
std::string unbase64_file(const std::string& b64, const std::string& path) {
  test_support::run_command({"sh", "-c", "printf '%s' '" + b64 + "' | base64 -d > '" + path + "'"});
  return path;
}

}  // namespace

int main() {
  test_support::TempDir dir;
  std::vector<std::uint8_t> artifact(k_size);
  std::mt19937_64 random(42);
  // 256 MiB is 268435456 bytes, a multiple of 8, so the loop's 33554432 words reach the last byte.
  // The fixed seed gives the same artifact on every run.
  for (std::size_t i = 0; i + 8 <= artifact.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(artifact.data() + i, &word, 8);
  }
  const std::string file = dir.file("artifact.bin");
  test_support::write_file(file, std::string_view(reinterpret_cast<const char*>(artifact.data()), artifact.size()));

  test_support::MinisignKey key;
  const std::string pubkey = key.pubkey_b64();
  std::printf("artifact: %zu MiB, best of %d runs\n", k_size >> 20, k_rounds);
  const double hash = best_of([&] { return test_support::run_command({"b2sum", file}) == 0; });
  std::printf("%-34s %7.3f s\n", "b2sum (hashing limit)", hash);

  for (const auto kind : {test_support::SignatureKind::prehashed, test_support::SignatureKind::legacy}) {
    const bool prehashed = kind == test_support::SignatureKind::prehashed;
    const std::string signature = key.sign(std::string_view(reinterpret_cast<const char*>(artifact.data()), artifact.size()), kind);
    // Both kinds use the same path: the legacy signature overwrites the prehashed one after that
    // one's timings are done.
    const std::string sig_file = unbase64_file(signature, file + ".minisig");
    // This side verifies the buffer already in memory, while the two commands are given the file,
    // so their times include process start and reading it.
    const double ours = best_of([&] { return static_cast<bool>(veltrin::update::verify_update_signature(artifact, signature, pubkey)); });
    const double tool = best_of([&] {
      return test_support::run_command({"minisign", "-V", "-q", "-p", key.public_key_file(), "-m", file, "-x", sig_file}) == 0;
    });
    const char* name = prehashed ? "prehashed (ED)" : "legacy (Ed)";
    std::printf("%-16s verify_update_signature %7.3f s   minisign -V %7.3f s   ours/minisign %.2f   ours/b2sum %.2f\n",
                name, ours, tool, ours / tool, ours / hash);
    bench::report_ratio(prehashed ? "verification, prehashed" : "verification, legacy", "s", ours, "minisign -V", tool,
                        1.0);
  }
  return 0;
}
