#include "lib/silent_update.hpp"

// Placeholder until the update units land.
namespace veltrin {
shell::Facility updater_facility() { return {"updater", nullptr, nullptr}; }
void spawn_silent_update_check(shell::AppHandle) {}
}  // namespace veltrin
