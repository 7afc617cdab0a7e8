// The operations that pages call through the bridge: window and webview queries, creating
// windows, application information, events, paths, resources, and running the sidecar. Their
// scopes come with the call; they check nothing else. Images, menus and tray icons are
// resources of the calling webview.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/process.hpp"
#include "shell/result.hpp"
#include "shell/webview_window.hpp"

namespace shell {

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::optional<std::string> bundle_type;  // "deb", "rpm", "appimage", ...; none when unpackaged
};

// Opens a webview window for "core.window.create" (its webview goes through the webview hooks);
// options.url is absolute http(s) or own content. The error is shown to the page. Main thread.
using WindowFactory = std::function<Result<void>(App& app, const WindowOptions& options)>;

// Creates a WebviewWindow.
Result<void> create_webview_window(App& app, const WindowOptions& options);
// The command that runs the sidecar named by the page ("binaries/veltrin-mcp"). Any thread.
using SidecarLookup = std::function<Result<Command>(std::string_view name)>;

struct PageOpsSettings {
  AppInfo app;
  WindowFactory create_window = create_webview_window;
  SidecarLookup sidecar = sidecar_command;  // beside the executable
};

// Registers every operation of this unit with the bridge. Main thread, before the first window.
void register_page_operations(PageOpsSettings settings);

// Window labels that pages may use: letters, digits and "-", "/", ":", "_"; not empty.
bool valid_label(std::string_view label);

}  // namespace shell
