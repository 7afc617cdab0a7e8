#include "app/deep_link.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "shell/desktop_entry.hpp"
#include "base/user_places.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/url.hpp"
#include "shell/window.hpp"

namespace veltrin {
namespace {

// Everything but current is filled in before the state is managed and only read afterwards, so
// those fields need no lock.
struct DeepLinkState {
  std::vector<std::string> schemes;
  std::string product_name;
  std::optional<std::string> appimage;  // captured when the facility starts

  mutable std::mutex mutex;
  std::optional<std::vector<std::string>> current;  // guarded by mutex
};

std::shared_ptr<DeepLinkState> state_of(const shell::App& app) { return app.state<DeepLinkState>(); }

// Absent keys and wrong types differ: {} yields an empty list, while {"desktop": []} is an error
// that makes the facility's setup fail.
shell::Result<std::vector<std::string>> schemes_from(const nlohmann::json& settings) {
  if (!settings.is_object()) return shell::fail("expected an object");
  const auto desktop = settings.find("desktop");
  if (desktop == settings.end()) return std::vector<std::string>{};
  if (!desktop->is_object()) return shell::fail("\"desktop\" must be an object");
  const auto listed = desktop->find("schemes");
  if (listed == desktop->end()) return std::vector<std::string>{};
  if (!listed->is_array()) return shell::fail("\"desktop.schemes\" must be an array of strings");
  std::vector<std::string> schemes;
  for (const auto& scheme : *listed) {
    if (!scheme.is_string()) return shell::fail("\"desktop.schemes\" must be an array of strings");
    schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

void capture_start_link(shell::App& app, DeepLinkState& state, const std::vector<std::string>& args) {
  if (args.size() != 2) return;  // the program name and exactly one link
  auto url = shell::Url::parse(args[1]);
  if (!url) return;
  bool configured = false;
  // The comparison is exact, so a configured scheme has to be spelled the way Url::scheme()
  // returns it.
  for (const auto& scheme : state.schemes) configured = configured || scheme == url->scheme();
  if (!configured) return;
  // The parsed URL's own text, not the raw argument, is both stored and emitted, so a listener and
  // a later query see the same string.
  const std::string href = url->href();
  {
    std::lock_guard lock(state.mutex);
    state.current = std::vector<std::string>{href};
  }
  // Outside the lock: a listener may read the link back.
  app.emit(k_open_url_event, shell::to_json_text(nlohmann::json::array({href})));
}

shell::Result<void> register_scheme(const DeepLinkState& state, const std::string& scheme) {
  auto executable = shell::executable_path();
  if (!executable) return executable.error();
  const std::string file_name = shell::handler_entry_file_name(*executable);
  const std::string program = state.appimage ? *state.appimage : *executable;
  const auto data_dir = shell::user_data_dir();
  if (!data_dir) return shell::fail("unknown path");

  shell::SchemeHandlerEntry entry;
  entry.file_name = file_name;
  entry.name = shell::escape_entry_string(state.product_name.empty() ? file_name : state.product_name);
  entry.exec = shell::quote_exec_program(program) + " %u";
  entry.mime_type = "x-scheme-handler/" + scheme;
  return shell::register_scheme_handler(*data_dir, entry);
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value. An empty
// array passes, since no element fails the test.
bool is_url_array(const std::string& payload) {
  const auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string() || !shell::Url::parse(item.get<std::string>())) return false;
  }
  return true;
}

}  // namespace

shell::Facility deep_link_facility(std::shared_ptr<const ConfigRecord> record, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  const std::string product_name = record ? record->product_name : std::string();

  shell::Facility facility;
  facility.name = "deep-link";
  // The lambda owns copies of the arguments and the name, so it does not depend on argv or the
  // record when setup runs.
  facility.setup = [args = std::move(args), product_name](shell::FacilityContext& context) -> shell::Result<void> {
    const nlohmann::json* settings = context.settings();
    auto state = std::make_shared<DeepLinkState>();
    state->product_name = product_name;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) state->appimage = appimage;
    if (settings) {
      auto schemes = schemes_from(*settings);
      if (!schemes) return schemes.error();
      state->schemes = std::move(*schemes);
    }
    // Managed before the capture, because capture_start_link emits an event and a listener that
    // calls current_deep_link must find the state.
    context.manage(state);
    if (settings) capture_start_link(context.app(), *state, args);
    return {};
  };
  return facility;
}

shell::Result<void> register_deep_link_schemes(shell::App& app) {
  const auto state = state_of(app);
  if (!state) return {};
  for (const auto& scheme : state->schemes) {
    // Stops at the first failure; schemes registered before it are not undone.
    if (auto registered = register_scheme(*state, scheme); !registered) return registered;
  }
  return {};
}

void attach_open_url_handler(shell::App& app) {
  // Held weakly, so the listener stored with the application does not keep that application alive.
  std::weak_ptr<shell::App> weak = app.handle();
  app.listen(k_open_url_event, [weak](const std::string& payload) {
    if (!is_url_array(payload)) return;
    const auto app = weak.lock();
    if (!app) return;
    if (const auto window = app->find_window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  });
}

nlohmann::json current_deep_link(const shell::App& app) {
  const auto state = state_of(app);
  if (!state) return nullptr;
  // Held until the return value is built, so the list is converted to JSON while no writer can
  // replace it.
  std::lock_guard lock(state->mutex);
  if (!state->current) return nullptr;
  return *state->current;
}

}  // namespace veltrin
