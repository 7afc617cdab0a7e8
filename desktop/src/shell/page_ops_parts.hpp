// The groups of page operations, registered by register_page_operations. Main thread.
#pragma once

#include <optional>

#include "shell/page_ops.hpp"

namespace shell {

void register_window_operations(App& app, const WindowFactory& create_window);
void register_path_operations(App& app, const AppInfo& info);
void register_execute_operation(App& app, const SidecarLookup& sidecar);
void register_image_operations(App& app);
void register_menu_operations(App& app);
void register_tray_operations(App& app);

// A page-supplied coordinate in physical pixels as a logical pixel at scale (>= 1): rounded
// down, clamped to the int range. Nothing for NaN and infinities. Pure, any thread.
std::optional<int> logical_pixel(double physical, int scale);

}  // namespace shell
