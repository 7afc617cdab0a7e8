// The permission layer's share of a page call: admit() for the dashboard page, 10,000 calls,
// with the build's capability alone and after the port capability was added.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/capability.hpp"
#include "app/config.hpp"
#include "base/permissions.hpp"

namespace {

// Times every call separately so that percentiles of single calls can be given; a sample therefore
// includes the cost of reading the clock. After sorting, p50 is index 5,000 and p99 index 9,900.
void measure(const char* what, const shell::PermissionLayer& layer, const shell::PageContext& page,
             const char* operation) {
  constexpr int k_calls = 10000;
  std::vector<double> micros;
  // Room for all samples up front, so that no reallocation falls between two calls.
  micros.reserve(k_calls);
  int admitted = 0;
  for (int i = 0; i < k_calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Adds 1 for an admitted call. The printed count shows whether a row timed admissions or
    // refusals.
    admitted += static_cast<bool>(layer.admit(operation, page));
    const auto stop = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%-44s %-18s p50 %6.2f us  p99 %6.2f us  (%d admitted)\n", what, operation,
              micros[k_calls / 2], micros[k_calls * 99 / 100], admitted);
}

}  // namespace

int main() {
  auto record = veltrin::make_config_record();
  if (!record) return 1;
  auto layer = shell::PermissionLayer::create((*record)->manifests, {(*record)->capability_text});
  if (!layer) {
    std::fprintf(stderr, "%s\n", layer.error().message.c_str());
    return 1;
  }
  const shell::PageContext on_8686{"main", "http://127.0.0.1:8686/", false};
  const shell::PageContext on_9000{"main", "http://localhost:9000/settings?tab=1", false};
  measure("build capability, page on 8686", **layer, on_8686, "core.app.version");
  measure("build capability, page on 8686", **layer, on_8686, "opener.open_url");
  // The layer is changed in place, so the rows above have to run first to measure the build's
  // capability alone.
  if (!(*layer)->add_capability(veltrin::capability_for_port((*record)->capability_text, 9000))) return 1;
  measure("with port 9000 added, page on localhost:9000", **layer, on_9000, "core.app.version");
  // The URL and operation are those of the first row; only the window name differs, so the refusal
  // comes from the name.
  measure("refused: window \"other\"", **layer, {"other", "http://127.0.0.1:8686/", false},
          "core.app.version");
  return 0;
}
