/*
 * Registers the operations that pages call by name through the bridge. Application facts, events
 * and resource closing are handled here; images, menus, trays, windows, paths and program
 * execution are registered by functions from other parts. A handler that takes arguments checks
 * them first and answers with an error when one is wrong, then acts and replies with a value or
 * with null. Window labels and event names share one character rule.
 */
#include "shell/page_ops.hpp"

#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"
#include "shell/page_ops_parts.hpp"

namespace shell {

// Accepts ASCII letters, digits and - / : _, and refuses the empty string. "main-1" passes, while
// "a b" and "a.b" fail. The explicit ranges do not depend on the locale, and bytes of non-ASCII
// UTF-8 characters fall outside them.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Reports only success or the error; the caller gets no handle to the new window.
Result<void> create_webview_window(App& app, const WindowOptions& options) {
  auto window = WebviewWindow::create(app, options);
  if (!window) return window.error();
  return {};
}

namespace {

// A missing argument and one of another type give the same error, which names the operation and
// the argument.
Result<std::string> string_arg(const PageCall& call, const char* name) {
  auto found = call.args.find(name);
  if (found == call.args.end() || !found->is_string()) {
    return fail(call.operation + ": the argument " + name + " must be a string");
  }
  return found->get<std::string>();
}

Result<std::string> event_name_arg(const PageCall& call) {
  auto name = string_arg(call, "event");
  if (!name) return name;
  // The same character set as labels keeps names like "deep-link://new-url" and nothing odd.
  if (!valid_label(*name)) return fail(call.operation + ": invalid event name " + *name);
  return name;
}

// An absent payload is written as JSON null, so leaving it out and passing null look the same to
// listeners.
std::string payload_text(const PageCall& call) {
  auto found = call.args.find("payload");
  return to_json_text(found == call.args.end() ? nlohmann::json() : *found);
}

void register_app_operations(App& app, const AppInfo& info) {
  // Makes a handler that ignores its call and gives the same answer each time. The value is copied
  // at registration, so info need not outlive this function and later changes to it do not show.
  auto constant = [](nlohmann::json value) {
    return [value](PageCall, Reply reply) { reply(value); };
  };
  register_operation(app, "core.app.name", constant(info.name));
  register_operation(app, "core.app.version", constant(info.version));
  register_operation(app, "core.app.identifier", constant(info.identifier));
  register_operation(app, "core.app.bundle_type",
                     constant(info.bundle_type ? nlohmann::json(*info.bundle_type) : nlohmann::json()));
  // These functions report the WebKitGTK library loaded at run time, which can differ from the
  // headers used for building. The parts are joined with dots, as in "2.40.1".
  register_operation(app, "core.app.platform_version",
                     constant(std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version())));
  register_operation(app, "core.app.supports_multiple_windows", constant(true));
  // Listeners for application lifecycle events that this platform never raises.
  register_operation(app, "core.app.register_listener", constant(nullptr));
  register_operation(app, "core.app.remove_listener", constant(nullptr));
}

void register_event_operations(App& app) {
  register_operation(app, "core.event.listen", [](PageCall call, Reply reply) {
    auto name = event_name_arg(call);
    if (!name) return reply(name.error());
    // The callback arrives among the call's channels, not in its JSON arguments. The reply carries
    // the listener id that core.event.unlisten expects back together with the same event name.
    auto handler = call.channels.find("handler");
    if (handler == call.channels.end()) return reply(fail("core.event.listen: the handler must be a function"));
    reply(nlohmann::json(add_page_listener(*call.app, call.webview_id, *name, handler->second)));
  });
  register_operation(app, "core.event.unlisten", [](PageCall call, Reply reply) {
    auto name = event_name_arg(call);
    if (!name) return reply(name.error());
    auto id = call.args.find("id");
    if (id == call.args.end() || !id->is_number_unsigned()) {
      return reply(fail("core.event.unlisten: the id must be a listener id"));
    }
    // The calling webview's id is passed along with the name and listener id. The page gets null
    // as the answer in any case, so it is not told whether a listener was removed.
    remove_page_listener(*call.app, call.webview_id, *name, id->get<std::uint64_t>());
    reply(nlohmann::json());
  });
  register_operation(app, "core.event.emit", [](PageCall call, Reply reply) {
    auto name = event_name_arg(call);
    if (!name) return reply(name.error());
    call.app->emit(*name, payload_text(call));
    reply(nlohmann::json());
  });
  register_operation(app, "core.event.emit_to", [](PageCall call, Reply reply) {
    auto name = event_name_arg(call);
    if (!name) return reply(name.error());
    // A target is a window label, or {kind, label}; kind "Any" reaches every page.
    auto target = call.args.find("target");
    std::string label;
    bool everyone = false;
    if (target != call.args.end() && target->is_string()) {
      label = target->get<std::string>();
    } else if (target != call.args.end() && target->is_object()) {
      everyone = target->value("kind", "") == "Any";
      if (target->contains("label") && (*target)["label"].is_string()) label = (*target)["label"].get<std::string>();
    }
    // An empty label stands for every unusable target: a missing one, one of another type, or an
    // object without a text label. Kind "Any" needs no label and ignores a given one; with other
    // kinds the label alone decides, so {kind: "Window", label: "main"} and "main" reach the same
    // window.
    if (!everyone && label.empty()) return reply(fail("core.event.emit_to: the target must name a window"));
    if (everyone) {
      call.app->emit(*name, payload_text(call));
    } else {
      emit_to_window(*call.app, label, *name, payload_text(call));
    }
    reply(nlohmann::json());
  });
}

void register_resource_operations(App& app) {
  register_operation(app, "core.resources.close", [](PageCall call, Reply reply) {
    auto rid = call.args.find("rid");
    // The upper bound matters because rids are 32 bits wide: 4294967296 would otherwise be cut to
    // 0 and could close a different resource.
    if (rid == call.args.end() || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX) {
      return reply(fail("core.resources.close: the rid must be a resource id"));
    }
    // A webview without a resource table and an id that cannot be closed give the same error, so
    // closing one rid twice reports a failure the second time.
    if (!call.resources || !call.resources->close(rid->get<std::uint32_t>())) {
      return reply(fail("core.resources.close: no resource " + std::to_string(rid->get<std::uint64_t>())));
    }
    reply(nlohmann::json());
  });
}

}  // namespace

// Hands each group just the settings it needs: the application info goes to the app and path
// operations, create_window to the window operations and sidecar to the execute operation.
void register_page_operations(App& app, PageOpsSettings settings) {
  register_app_operations(app, settings.app);
  register_event_operations(app);
  register_resource_operations(app);
  register_image_operations(app);
  register_menu_operations(app);
  register_tray_operations(app);
  register_window_operations(app, settings.create_window);
  register_path_operations(app, settings.app);
  register_execute_operation(app, settings.sidecar);
}

}  // namespace shell
