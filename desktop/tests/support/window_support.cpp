/*
 * Lets a test look at windows, tray indicators and child programs from the outside, through the X
 * server, the session bus and /proc. X questions go over one connection opened on first use, and
 * bus questions go through call(), which waits in poll_until() so that the main loop keeps
 * running. The indicator functions build on one another: find_indicators() gives the addresses
 * that menu_layout(), click() and item_property() then call. Program starts a child with its
 * output in files and collects its exit status through running(). Main loop, X and bus helpers
 * share process-wide state that is set up once and kept.
 */
#include "support/window_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/main_thread.hpp"
#include "support/release_fixtures.hpp"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace test_support {
namespace {

// Windows of other processes come and go between our requests; such errors are not fatal here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The error handler belongs to the whole process, not to one connection, and is set before the
// first request can fail. Without a reachable server the result is null, and it stays null, since
// the opening is not tried again.
Display* x_display() {
  static Display* display = [] {
    XSetErrorHandler(ignore_x_error);
    return XOpenDisplay(nullptr);
  }();
  return display;
}

// Reads a single number from a window property. A property that is absent, of another type or not
// 32 bits wide gives nullopt, as does a window that has gone.
std::optional<unsigned long> cardinal_property(Xid window, const char* name) {
  Display* display = x_display();
  Atom atom = XInternAtom(display, name, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && count == 1 && format == 32) {
    // Xlib hands out 32-bit items as unsigned long, 8 bytes each on a 64-bit machine, so a cast to
    // a 32-bit type would step through them wrongly.
    value = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

}  // namespace

// Runs the main loop until done() holds. done() is called again for the result, so a condition
// that comes true right at the deadline still counts, and one that has come true should stay true.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short tick wakes the loop so that conditions outside it (X, child processes) are seen.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Blocks until a source is ready; the tick bounds that to about 10 ms when nothing else
    // happens, and so bounds how late the deadline is noticed.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return done();
}

bool have_display() { return std::getenv("DISPLAY") && x_display(); }

bool init_gui() {
  // Evaluated once: the first caller's thread is the one marked as main, and a failure is
  // remembered as well.
  static const bool ready = [] {
    shell::mark_main_thread();
    return have_display() && gtk_init_check(nullptr, nullptr);
  }();
  return ready;
}

// Looks only at direct children of the root window, so a window that a window manager has put
// inside a frame of its own is not found. Without a pid, the title alone decides.
std::vector<Xid> find_windows(const std::string& title, std::optional<std::uint32_t> pid) {
  Display* display = x_display();
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Xid> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    if (window_name(children[i]) != title) continue;
    // A window without _NET_WM_PID gives nullopt, which differs from every pid, so it is skipped
    // too.
    if (pid && cardinal_property(children[i], "_NET_WM_PID") != *pid) continue;
    found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

// Gives the size without the border; the position is dropped. A window that no longer exists gives
// nullopt.
std::optional<Geometry> geometry(Xid window) {
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(x_display(), window, &root, &x, &y, &width, &height, &border, &depth)) {
    return std::nullopt;
  }
  return Geometry{static_cast<int>(width), static_cast<int>(height)};
}

bool is_viewable(Xid window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x_display(), window, &attributes)) return false;
  // IsViewable requires the ancestors to be mapped as well, so a mapped window inside an unmapped
  // parent counts as not viewable.
  return attributes.map_state == IsViewable;
}

std::string window_name(Xid window) {
  char* name = nullptr;
  // A window that has gone and one that never had a name both give an empty string.
  if (!XFetchName(x_display(), window, &name) || !name) return {};
  std::string text(name);
  XFree(name);
  return text;
}

std::optional<Geometry> min_size_hint(Xid window) {
  XSizeHints hints;
  long supplied = 0;
  if (!XGetWMNormalHints(x_display(), window, &hints, &supplied)) return std::nullopt;
  // The hints may be present without a minimum size; the flag tells whether the two fields were
  // filled in.
  if (!(hints.flags & PMinSize)) return std::nullopt;
  return Geometry{hints.min_width, hints.min_height};
}

std::vector<Geometry> icon_sizes(Xid window) {
  Display* display = x_display();
  Atom atom = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Geometry> sizes;
  // The length limit counts 32-bit units, so up to 4 MiB of icon data is read.
  if (XGetWindowProperty(display, window, atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    const auto* values = reinterpret_cast<unsigned long*>(data);
    // Each icon is its width, its height and then width * height pixels, one after another. With
    // 16x16 and 32x32 icons, count is 258 + 1026 = 1284: at goes 0, 258, 1284 and the loop ends
    // with two sizes.
    for (unsigned long at = 0; at + 2 <= count;) {
      const auto width = values[at];
      const auto height = values[at + 1];
      sizes.push_back({static_cast<int>(width), static_cast<int>(height)});
      at += 2 + width * height;
    }
  }
  if (data) XFree(data);
  return sizes;
}

// Asks the window to close the way a window manager's close button does, so the program may answer
// with a dialog or ignore it. The function does not wait for any effect.
void send_delete_window(Xid window) {
  Display* display = x_display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

IconifyRequests::IconifyRequests() {
  // A connection of its own keeps these events out of the queue of x_display(), and closing it
  // ends the selection.
  m_display = XOpenDisplay(nullptr);
  if (!m_display) return;
  // Requests to iconify are sent to the root window as client messages, and this mask brings a
  // copy here without taking the window manager's role.
  XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
  // Waits until the server has handled the selection, so a request made after the constructor
  // returns is not missed.
  XSync(m_display, False);
}

IconifyRequests::~IconifyRequests() {
  if (m_display) XCloseDisplay(m_display);
}

// Takes in whatever has arrived, without blocking, and returns the total for this window since
// construction. Requests for other windows are counted on the way, so asking about one window does
// not lose those of another.
int IconifyRequests::count(Xid window) {
  if (!m_display) return 0;
  const Atom change_state = XInternAtom(m_display, "WM_CHANGE_STATE", False);
  while (XPending(m_display) > 0) {
    XEvent event;
    XNextEvent(m_display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == change_state &&
        event.xclient.data.l[0] == IconicState) {
      ++m_counts[event.xclient.window];
    }
  }
  return m_counts[window];
}

void resize(Xid window, int width, int height) {
  XResizeWindow(x_display(), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(x_display());
}

// Opens a connection separate from the shared one g_bus_get_sync gives, so the tests have a bus
// name distinct from that of application code in the same process. The first outcome is kept,
// including null when there is no bus.
GDBusConnection* session_bus() {
  static GDBusConnection* connection = [] {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      g_clear_error(&error);
      return static_cast<GDBusConnection*>(nullptr);
    }
    GDBusConnection* made = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    return made;
  }();
  return connection;
}

namespace {
// Borrowed, with no reference taken: the connection must outlive its use here. Null sends calls to
// session_bus() again.
GDBusConnection* g_routed_bus = nullptr;
GDBusConnection* calls_bus() { return g_routed_bus ? g_routed_bus : session_bus(); }
}  // namespace

void route_bus_calls(GDBusConnection* bus) { g_routed_bus = bus; }

// Makes a method call and returns the reply tuple, which the caller must unref, or null on
// failure. A floating parameters value is consumed on every path. The call is asynchronous
// underneath, so a service living in this same process can answer while the caller waits.
GVariant* call(const std::string& destination, const std::string& path, const std::string& iface,
               const std::string& method, GVariant* parameters, std::string* error,
               std::chrono::milliseconds timeout) {
  struct Outcome {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  };
  auto* outcome = new Outcome();
  if (!calls_bus()) {
    // Sinking the floating reference and then dropping it frees the parameters, as the call itself
    // would have done.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    if (error) *error = "no session bus";
    delete outcome;
    return nullptr;
  }
  g_dbus_connection_call(
      calls_bus(), destination.c_str(), path.c_str(), iface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        GError* failure = nullptr;
        outcome->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (failure) {
          outcome->error = failure->message;
          g_error_free(failure);
        }
        outcome->done = true;
      },
      outcome);
  // The extra second lets GDBus report its own timeout first: with 500 ms the call fails at about
  // 500, well before this wait gives up at 1500.
  poll_until([&] { return outcome->done; }, timeout + std::chrono::seconds(1));
  if (!outcome->done) {
    // The callback still owns outcome; it frees nothing, so leaking it is the safe choice.
    if (error) *error = "timed out";
    return nullptr;
  }
  GVariant* value = outcome->value;
  // After a success this stores an empty string, so an old message does not linger in the caller's
  // variable.
  if (error) *error = outcome->error;
  delete outcome;
  return value;
}

namespace {

// Finds the connections that belong to pid, then asks each for the child nodes under the indicator
// path. With first_only it stops after the first connection that has some, which saves probing the
// rest.
std::vector<IndicatorItem> indicators_of(std::uint32_t pid, bool first_only) {
  std::vector<IndicatorItem> items;
  GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames", nullptr);
  if (!names) return items;
  std::vector<std::string> unique;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Well-known names are skipped because their owners are also listed by unique name and would
    // be found twice. The text points into names, so it is copied before names is released.
    if (name[0] == ':') unique.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);

  for (const auto& bus_name : unique) {
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()));
    // The connection may have closed since the names were listed.
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (owner_pid != pid) continue;

    // Some connections of a GTK process (the accessibility bridge's) never answer: probe briefly.
    GVariant* xml = call(bus_name, "/org/ayatana/NotificationItem",
                         "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, nullptr,
                         std::chrono::milliseconds(500));
    if (!xml) continue;
    const char* text = nullptr;
    g_variant_get(xml, "(&s)", &text);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
    g_variant_unref(xml);
    if (!node) continue;
    // nodes is null when there are no children and otherwise ends with a null entry. A child "app"
    // gives the item path /org/ayatana/NotificationItem/app and the menu path
    // /org/ayatana/NotificationItem/app/Menu.
    for (int i = 0; node->nodes && node->nodes[i]; ++i) {
      const std::string path = std::string("/org/ayatana/NotificationItem/") + node->nodes[i]->path;
      items.push_back(IndicatorItem{bus_name, path, path + "/Menu"});
    }
    g_dbus_node_info_unref(node);
    if (first_only && !items.empty()) break;
  }
  return items;
}

}  // namespace

std::vector<IndicatorItem> find_indicators(std::uint32_t pid) { return indicators_of(pid, false); }

std::optional<IndicatorItem> find_indicator(std::uint32_t pid) {
  auto items = indicators_of(pid, true);
  if (items.empty()) return std::nullopt;
  return items.front();
}

// Returns the top-level entries in menu order, or an empty list when the call fails. Entries of
// submenus are not included.
std::vector<MenuEntry> menu_layout(const IndicatorItem& item) {
  std::vector<MenuEntry> entries;
  // The arguments ask for the root item 0, every level below it (-1) and, through the empty list,
  // all properties.
  GVariant* layout = call(item.bus_name, item.menu_path, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!layout) return entries;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  // Each item is a triple of id, properties and children, so index 2 is the root's list of
  // entries.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // The children are an array of variants, so each must be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    properties = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // An entry without a label, such as a separator, is still listed and keeps its default label.
    // The text is borrowed from properties and copied before the unref.
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return entries;
}

// True means that the service replied to the event, not that whatever the entry starts has
// finished.
bool click(const IndicatorItem& item, std::int32_t id) {
  GVariant* reply = call(item.bus_name, item.menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Gives the text of a string or object path property. A property of another type gives an empty
// string, the same as a failed call.
std::string item_property(const IndicatorItem& item, const std::string& name) {
  GVariant* reply = call(item.bus_name, item.item_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// Starts argv, which must hold at least the program's name, with stdin empty. Environment values
// are layered: this process's own first, then the private runtime directory, then env, where the
// later one wins.
Program::Program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  char pattern[] = "/tmp/window-test-XXXXXX";
  m_dir = mkdtemp(pattern);
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    // Splits at the first equals sign, so "A=b=c" becomes A with the value "b=c".
    const char* equals = std::strchr(*entry, '=');
    if (equals) merged[std::string(static_cast<const char*>(*entry), equals)] = equals + 1;
  }
  // A program ended by a signal leaves its tray image directory in its runtime directory; unless
  // the caller picks one, that is a private one here, removed with the rest.
  const std::string runtime = m_dir + "/run";
  ::mkdir(runtime.c_str(), 0700);
  merged["XDG_RUNTIME_DIR"] = runtime;
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> env_lines;
  for (const auto& [key, value] : merged) env_lines.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_lines is complete; a growing vector could move its strings
  // and leave them dangling.
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // Output goes to files instead of pipes, so a talkative child cannot block on a full pipe and
  // its text can be read at any time.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (m_dir + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (m_dir + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // m_pid is set only when the start succeeded, and running() relies on that.
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) m_pid = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (running()) {
    ::kill(m_pid, SIGKILL);
    // Collects the killed child so that no zombie remains, and lets it end before its directory is
    // removed.
    wait(std::chrono::seconds(5));
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_dir, ignored);
}

// Checks without blocking and, once the child has ended, stores its status. That status can be
// collected only once, and the pid may be reused afterwards, so a stored status ends all further
// use of the pid.
bool Program::running() {
  if (m_pid < 0 || m_status) return false;
  int status = 0;
  if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
    // Death by a signal is reported the way a shell does: SIGKILL, signal 9, gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Runs the main loop while waiting. An empty result means that the child is still running at the
// timeout or that it never started.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  poll_until([&] { return !running(); }, timeout);
  return m_status;
}

// While the program runs, this is what it has written out so far; text still in its own buffers is
// not there yet.
std::string Program::stdout_text() const { return read_file(m_dir + "/stdout"); }
std::string Program::stderr_text() const { return read_file(m_dir + "/stderr"); }

namespace {

// Lists processes whose command line contains text, limited to direct children when parent_pid is
// given. Processes may end during the scan; their files then read as empty and they are skipped.
std::vector<std::uint32_t> scan_processes(std::optional<std::uint32_t> parent_pid,
                                          const std::string& text) {
  std::vector<std::uint32_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long child = std::strtoul(entry->d_name, &end, 10);
    // Keeps only the numeric entries of /proc; a name such as "self" stops strtoul at its first
    // letter.
    if (*end != '\0' || child == 0) continue;
    const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or a ')', so the fields
    // are counted from the last one. From "42 (a) b) S 7 ..." the state is S and the parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    unsigned long parent = 0;
    fields >> state >> parent;
    if (parent_pid && parent != *parent_pid) continue;
    std::string command = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
    // Arguments are separated by null bytes; as spaces they let text span several of them, as in
    // "prog --flag".
    for (auto& c : command) {
      if (c == '\0') c = ' ';
    }
    if (command.find(text) != std::string::npos) found.push_back(static_cast<std::uint32_t>(child));
  }
  closedir(proc);
  return found;
}

}  // namespace

std::vector<std::uint32_t> children_with_command(std::uint32_t pid, const std::string& text) {
  return scan_processes(pid, text);
}

// The calling process is scanned like the others, so it is listed if its own command line contains
// text.
std::vector<std::uint32_t> processes_with_command(const std::string& text) {
  return scan_processes(std::nullopt, text);
}


// A pid with no entry in /proc reads as an empty stat and counts as not alive.
bool process_alive(std::uint32_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // A zombie has ended; only its parent's wait is missing.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}


}  // namespace test_support
