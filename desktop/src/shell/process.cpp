#include "shell/process.hpp"

// Placeholder until the process facility lands.
namespace shell {
Facility process_facility() { return {"shell", nullptr, nullptr}; }
}  // namespace shell
