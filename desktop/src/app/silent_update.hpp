// The updater facility and the once-per-launch update check, download and installation, in
// the background.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "update/client.hpp"
#include "update/install.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace veltrin {

class ConfigRecord;

// The updater's state on the application: APPIMAGE as the facility found it at set-up, and the
// one installer that page calls and the update task share.
struct UpdaterState {
  std::optional<std::string> appimage;
  std::shared_ptr<update::Installer> installer = std::make_shared<update::Installer>();
};

// The updater facility: validates its settings entry (https endpoints) when registered,
// captures APPIMAGE into its UpdaterState and registers the updater's page operations. Fails
// with "The configured updater endpoint must use a secure protocol like `https`." for any other
// scheme.
shell::Facility updater_facility();

// The updater's folder in this user's state home, where the newest accepted manifest timestamp
// is kept; none without a home.
std::optional<std::string> updater_state_dir(const ConfigRecord& record);

// The updater settings of the record and the package kind start-up read, with appimage as
// captured.
update::UpdaterSettings updater_settings(const ConfigRecord& record,
                                         std::optional<std::string> appimage = std::nullopt,
                                         update::PackageKind package_kind = update::PackageKind::none);

// Starts the task on the pool and returns at once; never awaited. Any thread.
void spawn_silent_update_check(shell::AppHandle app);

struct SilentUpdateOutcome {
  std::optional<std::string> line;       // for standard error, with its line feed
  std::optional<std::string> installed;  // the version installed, when one was
};

// The task itself: check, download, install. Blocking, worker thread.
SilentUpdateOutcome run_silent_update(const update::UpdaterSettings& settings, update::Installer& installer);

// Writes the outcome's line; after an installation, also tells the desktop through a notification
// on bus titled product_name. Without a bus or a notification service the line stands alone, and
// nothing else is said. Blocking, worker thread.
void report_silent_update(const SilentUpdateOutcome& outcome, const std::string& product_name, GDBusConnection* bus);

}  // namespace veltrin
