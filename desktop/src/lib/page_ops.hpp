// The application's page operations and its own content, wired from the configuration record.
#pragma once

#include <memory>

namespace veltrin {

class ConfigRecord;

// Registers the page operations (application information from the record, the package kind as
// bundle type, the sidecar beside the executable, "deep_link.get_current") and serves the
// embedded content under the scheme "veltrin-app". Main thread, once, before the build.
void register_page_operations(std::shared_ptr<const ConfigRecord> record);

}  // namespace veltrin
