#include "lib/capability.hpp"

// Placeholder until the permission unit lands.
namespace veltrin {
std::string capability_for_port(const std::string& template_text, std::uint16_t) { return template_text; }
void add_dashboard_capability(shell::App&, std::uint16_t) {}
}  // namespace veltrin
