// The process-spawning facility of an App.
#pragma once

#include "shell/app.hpp"

namespace shell {

// The facility with its default settings: it fixes the executable's path early, before anything
// can replace the executable.
Facility process_facility();

}  // namespace shell
