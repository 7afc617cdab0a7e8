// The once-per-launch update check, download and installation, in the background.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace veltrin {

class ConfigRecord;

// The updater facility: validates its settings entry (https endpoints) when registered.
shell::Facility updater_facility();

// Starts the task on the pool and returns at once; never awaited. Any thread.
void spawn_silent_update_check(shell::AppHandle app);

}  // namespace veltrin
