// The application's page operations and its own content, wired from the configuration record.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace veltrin {

class ConfigRecord;

// The facility "core": registers the page operations (application information from the record,
// the package kind as bundle type, the sidecar beside the executable, "deep_link.get_current")
// and serves the embedded content under the scheme "veltrin-app". Main thread.
shell::Facility page_operations_facility(std::shared_ptr<const ConfigRecord> record);

// The same registration on an application already built. Main thread, before the first window.
void register_page_operations(shell::App& app, std::shared_ptr<const ConfigRecord> record);

}  // namespace veltrin
