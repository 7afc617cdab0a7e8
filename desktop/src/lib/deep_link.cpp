#include "lib/deep_link.hpp"

// Placeholder until the deep-link unit lands.
namespace veltrin {
shell::Facility deep_link_facility(std::shared_ptr<const ConfigRecord>, int, char**) { return {"deep-link", nullptr, nullptr}; }
shell::Result<void> register_deep_link_schemes(shell::App&) { return {}; }
void attach_open_url_handler(shell::App&) {}
}  // namespace veltrin
