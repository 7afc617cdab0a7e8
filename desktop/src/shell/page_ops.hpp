// The operations that pages call through the bridge: window and webview queries, creating
// windows, application information, events, paths, resources, and running the sidecar. Their
// scopes come with the call; they check nothing else.
//
// Images, menus and tray icons are resources of the calling webview (ids that
// core.resources.close releases; a new document starts with none). Their arguments:
//   core.image: new {rgba: [bytes], width, height}, from_bytes {bytes} (PNG or ICO),
//     from_path {path} (absolute) -> rid; rgba {rid} -> Uint8Array; size {rid} -> {width, height}.
//     A page's images and menu icons hold at most 256 MiB of pixels in all.
//   core.menu: new {kind: Menu|Submenu|MenuItem|Check|Icon|Predefined, options: {id, text,
//     enabled, checked, accelerator ("CmdOrCtrl+Shift+K"), icon, item (predefined: "Copy", ...),
//     items: [options or rids]}, handler} -> {rid, id, kind}; activations of the items made in
//     the call send {id} on handler. append/prepend {rid, items: rid or [rids]}, insert {rid,
//     items, position}, remove {rid, item}, remove_at {rid, position}, items {rid}, get {rid,
//     id}, popup {rid, at: {x, y} in the page's pixels, or the pointer}, create_default,
//     set_as_window_menu {rid, window: label}, set_as_app_menu {rid} (every window's bar),
//     text/set_text, is_enabled/set_enabled, is_checked/set_checked, set_accelerator,
//     set_icon {rid, icon}. An icon is an image rid or {rgba, width, height}.
//   core.tray: new {options: {id, icon, menu (rid), tooltip, title}} -> {rid, id}; get_by_id
//     {id} -> rid or null; remove_by_id {id}; set_icon, set_menu, set_tooltip, set_title,
//     set_visible, set_temp_dir_path, set_icon_as_template, set_icon_with_as_template,
//     set_show_menu_on_left_click {rid, ...}; those Linux cannot honour say so in their value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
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
// The command that runs the sidecar named by the page ("binaries/tool"). Any thread.
using SidecarLookup = std::function<Result<Command>(std::string_view name)>;

struct PageOpsSettings {
  AppInfo app;
  WindowFactory create_window = create_webview_window;
  SidecarLookup sidecar = sidecar_command;  // beside the executable
};

// Registers every operation of this unit with app's bridge. Main thread, before the first window.
void register_page_operations(App& app, PageOpsSettings settings);

// Window labels that pages may use: letters, digits and "-", "/", ":", "_"; not empty.
bool valid_label(std::string_view label);

}  // namespace shell
