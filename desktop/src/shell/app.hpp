// The application object: GTK main loop, managed state found by type, facilities with their
// settings entries, application-wide events, windows by label, exit requests and cleanup.
// Knows nothing of the product. Unless said otherwise, members are for the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/task_pool.hpp"
#include "shell/webview_hooks.hpp"

namespace shell {

class App;
class FacilityContext;
class Window;
// The parts of the shell's own units that belong to an application, each defined in its unit.
struct BridgeState;         // shell/bridge.cpp
struct ContentSchemeState;  // shell/content_scheme.cpp
struct WebContextState;     // shell/webview_window.cpp
struct WebStorageState;     // shell/web_storage.cpp
using AppHandle = std::shared_ptr<App>;

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // for exit_requested and exit
};

// A facility: set up once while the application is built, with its own settings entry.
struct Facility {
  std::string name;
  // Registers the facility's state and operations on the application being assembled. An error
  // fails the build.
  std::function<Result<void>(FacilityContext& context)> setup;
  // Run events reach the facilities before the application's own handler.
  std::function<void(App& app, const RunEvent& event)> on_run_event;
};

// Initialises GTK on the main thread. Fails (for example, without a display) with GTK's word.
Result<void> init_gtk();

class App : public std::enable_shared_from_this<App> {
 public:
  using SetupHook = std::function<Result<void>(App& app)>;
  using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
  using Listener = std::function<void(const std::string& payload_json)>;

  ~App();

  // A cheap clone of the handle, for tasks and handlers. Any thread.
  AppHandle handle() { return shared_from_this(); }

  // Managed state: one instance per type, registered while the application is assembled (by the
  // builder or a facility's set-up). Any thread may look up.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(m_state_mutex);
    auto found = m_states.find(std::type_index(typeid(T)));
    return found == m_states.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

  // Application-wide events. Listeners run on the main thread.
  std::uint64_t listen(std::string event, Listener listener);
  void unlisten(std::uint64_t id);
  // On the main thread the listeners run before emit returns; from other threads the delivery
  // is posted to the main thread. Any thread.
  void emit(const std::string& event, const std::string& payload_json);
  // Called for every emitted event after the application's own listeners (the page bridge
  // forwards events to pages through it).
  void set_event_forwarder(std::function<void(const std::string&, const std::string&)> forward);

  // Windows by label. The registry keeps windows alive until the exit cleanup.
  void add_window(std::shared_ptr<Window> window);
  std::shared_ptr<Window> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // Asks the event loop to stop with code; the exit event follows. Before the loop runs, run()
  // ends at once with code; after it ended, nothing happens.
  void request_exit(int code);
  // Runs after the exit event, in reverse order of registration (tray removal, window release).
  void on_exit_cleanup(std::function<void()> cleanup);
  void run_exit_cleanup();

  // Runs the GTK main loop: the setup hook once on its first turn (a setup error is returned as
  // is, without an exit event), then events until an exit is requested. Returns the exit code.
  Result<int> run(RunEventHandler handler);

  // The application's worker threads. Any thread.
  TaskPool& pool() { return *m_pool; }

  // What the webview windows of this application call out to. Main thread.
  WebviewHooks& webview_hooks() { return m_hooks; }
  // A close request of any window; returning true cancels the close. Main thread.
  using CloseRequestHandler = std::function<bool(Window& window)>;
  void set_close_request_handler(CloseRequestHandler handler) { m_close_request = std::move(handler); }
  const CloseRequestHandler& close_request_handler() const { return m_close_request; }

  // The shell units' own state of this application. Main thread.
  BridgeState& bridge_state() { return *m_bridge; }
  std::weak_ptr<BridgeState> bridge_state_handle() { return m_bridge; }
  ContentSchemeState& content_scheme_state() { return *m_content_scheme; }
  std::weak_ptr<ContentSchemeState> content_scheme_handle() { return m_content_scheme; }
  WebContextState& web_context_state() { return *m_web_context; }
  WebStorageState& web_storage_state() { return *m_web_storage; }
  std::shared_ptr<WebStorageState> web_storage_handle() { return m_web_storage; }

  // The facility settings handed to the build, for facilities that read them later.
  const nlohmann::json& facility_settings() const { return *m_settings; }

 private:
  friend class Builder;
  friend class FacilityContext;
  App();
  void dispatch_run_event(const RunEvent& event);
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(m_state_mutex);
    m_states[std::type_index(typeid(T))] = std::move(state);
  }

  mutable std::mutex m_state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> m_states;
  std::vector<Facility> m_facilities;
  SetupHook m_setup;
  RunEventHandler m_handler;
  std::shared_ptr<const nlohmann::json> m_settings;

  struct ListenerEntry {
    std::uint64_t id;
    std::string event;
    Listener listener;
  };
  std::vector<ListenerEntry> m_listeners;
  std::uint64_t m_next_listener = 1;
  std::function<void(const std::string&, const std::string&)> m_forward;

  std::vector<std::shared_ptr<Window>> m_windows;
  std::vector<std::function<void()>> m_cleanups;
  bool m_cleaned_up = false;

  struct Loop;
  std::shared_ptr<Loop> m_loop;
  std::optional<int> m_early_exit;  // an exit requested before the loop ran
  std::shared_ptr<TaskPool> m_pool = std::make_shared<TaskPool>(64);

  WebviewHooks m_hooks;
  CloseRequestHandler m_close_request;
  std::shared_ptr<WebContextState> m_web_context;
  std::shared_ptr<WebStorageState> m_web_storage;
  std::shared_ptr<ContentSchemeState> m_content_scheme;
  std::shared_ptr<BridgeState> m_bridge;  // last: goes first, detaching from live webviews
};

// Handed to a facility's set-up: its settings entry, and the application being assembled, on
// which the facility registers what it owns. Main thread, during the build only.
class FacilityContext {
 public:
  FacilityContext(App& app, const nlohmann::json* settings) : m_app(app), m_settings(settings) {}
  App& app() const { return m_app; }
  // The facility's entry, or null when the record has none.
  const nlohmann::json* settings() const { return m_settings; }
  // Registers state found later through App::state<T>(); replaces an earlier one of the type.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    m_app.manage(std::move(state));
  }

 private:
  App& m_app;
  const nlohmann::json* m_settings;
};

// Collects what the application is made of, in registration order, then builds it.
class Builder {
 public:
  Builder();
  Builder& facility(Facility facility);
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    m_app->manage(std::move(state));
    return *this;
  }
  Builder& setup(App::SetupHook hook);
  Builder& close_request(App::CloseRequestHandler handler);
  // Sets up each facility in order with its entry of facility_settings (a JSON object keyed by
  // facility name), after init_gtk. The error names the facility and carries its message.
  Result<AppHandle> build(const nlohmann::json& facility_settings);

 private:
  std::shared_ptr<App> m_app;
};

// Writes text to standard error in one write, under the process-wide stderr lock. Any thread.
// Returns false when the write failed.
bool write_stderr(std::string_view text);
// The same for standard output.
bool write_stdout(std::string_view text);
// The pieces one after another as one text, under the stream's lock, without joining them first.
bool write_stderr(std::span<const std::string_view> pieces);
bool write_stdout(std::span<const std::string_view> pieces);

}  // namespace shell
