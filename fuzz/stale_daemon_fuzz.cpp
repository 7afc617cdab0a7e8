// The stale-daemon decisions on lsof's and ps's output: the first line is lsof's, the rest ps's.
#include "fuzz.hpp"
#include "app/dashboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [lsof, ps] = fuzz::split_line(fuzz::text(data, size));
  (void)veltrin::listener_pid_from_lsof(lsof);
  const auto line = veltrin::process_from_ps(ps);
  if (!line) return 0;
  for (const std::uint16_t port : {1, 8686, 65535}) {
    if (veltrin::is_stale_dashboard(line->parent, line->command_line, port)) {
      fuzz::require(line->command_line.find(std::to_string(port)) != std::string::npos,
                    "a stale daemon names its port");
    }
  }
  return 0;
}
