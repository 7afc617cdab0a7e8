// The updater facility and the once-per-launch update check, download and installation, in
// the background.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "update/client.hpp"

namespace veltrin {

class ConfigRecord;

// The updater facility: validates its settings entry (https endpoints) when registered,
// captures APPIMAGE and registers the updater's page operations. Fails with "The configured updater endpoint must use a secure protocol
// like `https`." for any other scheme.
shell::Facility updater_facility();

// The updater settings of the record, the package-kind marker and the start-up environment.
update::UpdaterSettings updater_settings(const ConfigRecord& record);

// Starts the task on the pool and returns at once; never awaited. Any thread.
void spawn_silent_update_check(shell::AppHandle app);

// The task itself: check, download, install. Returns the one line it writes to standard error
// (with its line feed), or nothing. Blocking, worker thread.
std::optional<std::string> run_silent_update(const update::UpdaterSettings& settings);

}  // namespace veltrin
