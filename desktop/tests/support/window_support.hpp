// What the window and tray tests need from outside the program: the X server's view of windows,
// the indicator's menu over D-Bus, a loopback HTTP server and waiting on the main loop.
// Main thread; X calls use their own display connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;
struct _XDisplay;

namespace test_support {

// Iterates the default main context, waking at least every 10 ms to check done(), until done()
// holds or timeout passes; returns done(). For conditions outside the loop (X windows, child
// processes, files); iterate_until suits those that the loop's own work makes true.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// True when the tests can reach an X display.
bool have_display();

// Marks this thread as the main thread and initialises GTK, once. False without a display.
bool init_gui();

// --- X11, from a connection of our own -----------------------------------------------------

using Xid = unsigned long;

struct Geometry {
  int width = 0;
  int height = 0;
};

// Toplevel windows (children of the root) whose WM_NAME is title; with pid, only those whose
// _NET_WM_PID is pid.
std::vector<Xid> find_windows(const std::string& title, std::optional<std::uint32_t> pid = {});
std::optional<Geometry> geometry(Xid window);
bool is_viewable(Xid window);
std::string window_name(Xid window);
// The minimum size in WM_NORMAL_HINTS, when set.
std::optional<Geometry> min_size_hint(Xid window);
// The sizes of the images in _NET_WM_ICON.
std::vector<Geometry> icon_sizes(Xid window);
// An ICCCM WM_DELETE_WINDOW client message, as a window manager sends it for the close button.
void send_delete_window(Xid window);
// A configure request straight to the window, as a WM-less session applies it.
void resize(Xid window, int width, int height);

// The requests to minimise a window that clients send the window manager through the root window
// (WM_CHANGE_STATE to IconicState), seen from a connection of its own. Without a window manager
// nothing acts on them, so the window stays mapped.
class IconifyRequests {
 public:
  IconifyRequests();
  ~IconifyRequests();
  IconifyRequests(const IconifyRequests&) = delete;
  IconifyRequests& operator=(const IconifyRequests&) = delete;
  // Those for window that have arrived so far.
  int count(Xid window);

 private:
  ::_XDisplay* m_display = nullptr;
  std::map<Xid, int> m_counts;
};

// --- D-Bus ---------------------------------------------------------------------------------

// A connection of our own to the session bus, so that calls to this very process are answered
// by its main loop.
GDBusConnection* session_bus();
// Sends the calls below over bus instead (a private bus of the test's); null goes back to the
// session bus.
void route_bus_calls(GDBusConnection* bus);

// Calls and waits, spinning the main loop. Null on error (message in *error when given).
GVariant* call(const std::string& destination, const std::string& path, const std::string& iface,
               const std::string& method, GVariant* parameters, std::string* error = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct IndicatorItem {
  std::string bus_name;   // the unique name that exports it
  std::string item_path;  // /org/ayatana/NotificationItem/<id>
  std::string menu_path;  // item_path + "/Menu"
};

// The indicator exported by the process pid, found by listing bus names and introspecting.
std::optional<IndicatorItem> find_indicator(std::uint32_t pid);
// Every indicator that pid exports, on all its connections.
std::vector<IndicatorItem> find_indicators(std::uint32_t pid);

struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
};

// The top-level items of the exported menu, in order (GetLayout).
std::vector<MenuEntry> menu_layout(const IndicatorItem& item);
// Sends Event "clicked" for the item; true when the call succeeded.
bool click(const IndicatorItem& item, std::int32_t id);
// A string property of the item's org.kde.StatusNotifierItem interface.
std::string item_property(const IndicatorItem& item, const std::string& name);

// --- Whole-program runs --------------------------------------------------------------------

// A started program (argv[0] searched on PATH), its stdout and stderr captured into files. Its
// XDG_RUNTIME_DIR is a scratch directory of its own unless env names one.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Program();  // kills it if still running and removes its scratch directory
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::uint32_t pid() const { return m_pid; }
  bool running();
  // Waits for the exit; nullopt on time-out. The exit status, or 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  int m_pid = -1;
  std::optional<int> m_status;
  std::string m_dir;
};

// Direct children of pid whose command line, joined by spaces, contains text.
std::vector<std::uint32_t> children_with_command(std::uint32_t pid, const std::string& text);
// The same for every process, whoever its parent.
std::vector<std::uint32_t> processes_with_command(const std::string& text);
using test_support::port_accepts;
bool process_alive(std::uint32_t pid);
using test_support::free_port;

}  // namespace test_support
