// The groups of page operations, registered by register_page_operations. Main thread.
#pragma once

#include "shell/page_ops.hpp"

namespace shell {

void register_window_operations(const WindowFactory& create_window);
void register_path_operations(const AppInfo& app);
void register_execute_operation(const SidecarLookup& sidecar);

}  // namespace shell
