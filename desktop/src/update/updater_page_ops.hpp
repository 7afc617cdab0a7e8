// The updater's page operations: "updater.check", "updater.download", "updater.install" and
// "updater.download_and_install". Results that outlive a call live in the calling webview's
// resource table. Nothing is written to standard error.
#pragma once

#include <functional>

#include "shell/app.hpp"
#include "update/client.hpp"
#include "update/install.hpp"

namespace veltrin::update {

// settings_of gives the updater settings of the application a call comes from; it runs on a
// worker thread. Installations go through installer. Registers with app's bridge. Main thread,
// before the first window.
void register_updater_operations(shell::App& app, std::function<UpdaterSettings(shell::App& app)> settings_of,
                                 std::shared_ptr<Installer> installer);

}  // namespace veltrin::update
