#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/content_scheme.hpp"
#include "base/fd.hpp"
#include "base/gobject_ptr.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_storage.hpp"
#include "shell/webview_window.hpp"
#include "shell/window.hpp"

namespace shell {

// Made by run, so a null m_loop means run has not been called. running is set just before the loop
// is entered and cleared once it ends.
struct App::Loop {
  GMainLoopPtr loop;
  bool running = false;
  bool exit_requested = false;
  int exit_code = 0;
};

namespace {

// Process-wide by nature: the standard streams are the process's, whoever writes to them.
std::mutex& stream_mutex(int fd) {
  static std::mutex out;
  static std::mutex err;
  return fd == STDOUT_FILENO ? out : err;
}

// One whole line at a time on each stream, whichever thread writes.
bool write_line(int fd, std::string_view text) {
  std::lock_guard lock(stream_mutex(fd));
  return static_cast<bool>(write_all(fd, text));
}

bool write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::lock_guard lock(stream_mutex(fd));
  return static_cast<bool>(write_all(fd, pieces));
}

}  // namespace

bool write_stderr(std::string_view text) { return write_line(STDERR_FILENO, text); }
bool write_stdout(std::string_view text) { return write_line(STDOUT_FILENO, text); }
bool write_stderr(std::span<const std::string_view> pieces) { return write_pieces(STDERR_FILENO, pieces); }
bool write_stdout(std::span<const std::string_view> pieces) { return write_pieces(STDOUT_FILENO, pieces); }

Result<void> init_gtk() {
  GError* error = nullptr;
  // Unlike gtk_init, this reports a missing display to the caller instead of ending the process.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    if (error) return take_error(error);
    return fail("cannot open display");
  }
  return {};
}

App::App()
    : m_web_context(make_web_context_state()),
      m_web_storage(make_web_storage_state()),
      m_content_scheme(make_content_scheme_state()),
      m_bridge(make_bridge_state()) {}
App::~App() = default;

// Ids only count up, so a late unlisten with an old id does not hit a newer listener.
std::uint64_t App::listen(std::string event, Listener listener) {
  const std::uint64_t id = m_next_listener++;
  m_listeners.push_back({id, std::move(event), std::move(listener)});
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::erase_if(m_listeners, [id](const ListenerEntry& entry) { return entry.id == id; });
}

void App::emit(const std::string& event, const std::string& payload_json) {
  if (!on_main_thread()) {
    // The posted task holds a handle, so the App outlives the wait, and copies of both strings,
    // since the caller returns before delivery.
    post_to_main([self = handle(), event, payload_json] { self->emit(event, payload_json); });
    return;
  }
  // A listener may listen or unlisten while we deliver; deliver to those present now.
  std::vector<Listener> targets;
  for (const auto& entry : m_listeners) {
    if (entry.event == event) targets.push_back(entry.listener);
  }
  // These are copies, so a listener removed earlier in this round still gets the event.
  for (const auto& target : targets) target(payload_json);
  if (m_forward) m_forward(event, payload_json);
}

void App::set_event_forwarder(std::function<void(const std::string&, const std::string&)> forward) {
  m_forward = std::move(forward);
}

void App::add_window(std::shared_ptr<Window> window) { m_windows.push_back(std::move(window)); }

std::shared_ptr<Window> App::find_window(std::string_view label) const {
  for (const auto& window : m_windows) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const { return m_windows; }

void App::request_exit(int code) {
  if (!m_loop) {
    // Before run, only the first code is kept: 3 and then 0 leaves 3, which run returns without
    // entering the loop.
    if (!m_early_exit) m_early_exit = code;
    return;
  }
  if (!m_loop->running || m_loop->exit_requested) return;
  // Set before the event goes out, so a handler that calls request_exit again is turned back by
  // the check above.
  m_loop->exit_requested = true;
  m_loop->exit_code = code;
  dispatch_run_event({RunEventKind::exit_requested, code});
  g_main_loop_quit(m_loop->loop.get());
}

void App::on_exit_cleanup(std::function<void()> cleanup) { m_cleanups.push_back(std::move(cleanup)); }

void App::run_exit_cleanup() {
  if (m_cleaned_up) return;
  // Set first, so a cleanup that leads back here does not start a second round.
  m_cleaned_up = true;
  // The last registered runs first, and the windows are dropped only afterwards, so a cleanup can
  // still find them.
  for (auto it = m_cleanups.rbegin(); it != m_cleanups.rend(); ++it) (*it)();
  m_cleanups.clear();
  m_windows.clear();
}

void App::dispatch_run_event(const RunEvent& event) {
  // Facilities hear the event in the order they were added, before the application's own handler.
  for (auto& facility : m_facilities) {
    if (facility.on_run_event) facility.on_run_event(*this, event);
  }
  if (m_handler) m_handler(*this, event);
}

Result<int> App::run(RunEventHandler handler) {
  assert_main_thread();
  m_handler = std::move(handler);
  m_loop = std::make_shared<Loop>();
  m_loop->loop.reset(g_main_loop_new(nullptr, FALSE));
  // An exit asked for before run skips the loop, the setup hook and the ready event, but still
  // sends both exit events and cleans up.
  if (m_early_exit) {
    dispatch_run_event({RunEventKind::exit_requested, *m_early_exit});
    dispatch_run_event({RunEventKind::exit, *m_early_exit});
    run_exit_cleanup();
    return *m_early_exit;
  }
  m_loop->running = true;

  std::optional<Error> setup_error;
  struct First {
    App* app;
    std::optional<Error>* setup_error;
  } first{this, &setup_error};
  // High priority puts the setup hook ahead of sources of default priority, and G_SOURCE_REMOVE
  // makes it run once. first and setup_error live in this frame, which lasts as long as the loop
  // runs.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* first = static_cast<First*>(data);
        App& app = *first->app;
        if (app.m_setup) {
          auto result = app.m_setup(app);
          if (!result) {
            *first->setup_error = result.error();
            g_main_loop_quit(app.m_loop->loop.get());
            return G_SOURCE_REMOVE;
          }
        }
        app.dispatch_run_event({RunEventKind::ready});
        return G_SOURCE_REMOVE;
      },
      &first, nullptr);

  g_main_loop_run(m_loop->loop.get());
  m_loop->running = false;
  // A failed setup returns its error before the exit event and run_exit_cleanup are reached.
  if (setup_error) return *setup_error;
  dispatch_run_event({RunEventKind::exit, m_loop->exit_code});
  run_exit_cleanup();
  return m_loop->exit_code;
}

Builder::Builder()
    : m_app(std::shared_ptr<App>(new App(), [](App* app) {
        // Its parts hold GTK and WebKit objects, so a background task that lets go of the last
        // handle leaves the end to the main thread.
        if (on_main_thread() || !main_thread_marked()) {
          // With no main thread marked there is none to post to, so the App is deleted on the
          // spot.
          delete app;
        } else {
          post_to_main([app] { delete app; });
        }
      })) {}

Builder& Builder::facility(Facility facility) {
  m_app->m_facilities.push_back(std::move(facility));
  return *this;
}

Builder& Builder::close_request(App::CloseRequestHandler handler) {
  m_app->set_close_request_handler(std::move(handler));
  return *this;
}

Builder& Builder::setup(App::SetupHook hook) {
  m_app->m_setup = std::move(hook);
  return *this;
}

Result<AppHandle> Builder::build(const nlohmann::json& facility_settings) {
  m_app->m_settings = std::make_shared<const nlohmann::json>(facility_settings);
  for (auto& facility : m_app->m_facilities) {
    if (!facility.setup) continue;
    // Stays null when the settings are not an object or lack the facility's name. Otherwise it
    // points into the caller's json, not the copy in m_settings, so it lasts only as long as that
    // argument.
    const nlohmann::json* entry = nullptr;
    if (facility_settings.is_object()) {
      auto found = facility_settings.find(facility.name);
      if (found != facility_settings.end()) entry = &*found;
    }
    FacilityContext context(*m_app, entry);
    auto result = facility.setup(context);
    // The first failure ends the build, and the facilities after it are not set up.
    if (!result) {
      return result.error().context("failed to initialize facility `" + facility.name +
                                    "`: settings section `facilities." + facility.name + "`");
    }
  }
  return m_app;
}

}  // namespace shell
