// The "veltrin" scheme: registration with the desktop, the start-up link, the open-URL handler.
#pragma once

#include "shell/app.hpp"
#include "shell/result.hpp"

namespace veltrin {

class ConfigRecord;

// The deep-link facility: reads its settings entry and captures a start-up link.
shell::Facility deep_link_facility(std::shared_ptr<const ConfigRecord> record, int argc, char** argv);

// Registers every configured scheme; the first failure is returned. Main thread.
shell::Result<void> register_deep_link_schemes(shell::App& app);

// Shows and focuses window "main" on every "deep-link://new-url" event. Main thread.
void attach_open_url_handler(shell::App& app);

}  // namespace veltrin
