#include "shell/opener.hpp"

// Placeholder until the page bridge lands.
namespace shell {
Facility opener_facility() { return {"opener", nullptr, nullptr}; }
}  // namespace shell
