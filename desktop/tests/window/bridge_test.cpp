// The page bridge in real WebKitGTK windows: admission by window label and page origin, the
// top-frame rule, operations with their scopes, events both ways, and link-click routing.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/config.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/content_scheme.hpp"
#include "shell/engine_signals.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/page_ops.hpp"
#include "base/permissions.hpp"
#include "shell/webview_window.hpp"
#include "support/http_server.hpp"
#include "support/page_window.hpp"
#include "support/paths.hpp"
#include "support/spin.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpServer;
using test_support::PageWindow;

// OwnContentIsServedFromTheLookup reads the title back as "plain", so changing this markup means
// changing that expectation too.
constexpr const char* k_plain_page = "<!doctype html><title>plain</title><p>plain page</p>";

// The build's capability text with its remote URLs moved to port (and its identifier renamed),
// so tests own their ports instead of sharing 8686 with the rest of the machine.
std::string capability_on_port(const std::string& text, std::uint16_t port, const std::string& identifier) {
  // The search resumes after the inserted text. SetUp passes "default" as the identifier, so the
  // text replaced and its replacement are equal there; resuming at the match itself would find it
  // again for ever. An empty search text would not end either, as it matches at every position.
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  // Both patterns are exact text, quotes and the space after the colon included, and a pattern
  // that is not found changes nothing and reports nothing. The port pattern ends with the closing
  // quote, so a URL ending in :8686 moves to the new port while one with a path after the port
  // stays as it is.
  std::string out = replace_all(text, "\"identifier\": \"default\"", "\"identifier\": \"" + identifier + "\"");
  return replace_all(out, ":8686\"", ":" + std::to_string(port) + "\"");
}

// What the tests share in the process: GTK, and the recording helpers first on the search path.
struct Harness {
  // Holds the two helper links and the log, and comes first in PATH. It lasts for the whole
  // process, so files that one test leaves in it are still there for the next.
  fs::path temp;
  fs::path open_log;
  // Own content by path, with the leading slash, as in "/index.html". The scheme handler looks
  // here at each request, so a test may fill it after the application is built. Entries stay for
  // later tests, since the harness is shared.
  std::map<std::string, std::string> content;

  // Everything set here belongs to the process and not to one test: the main-thread mark, GTK,
  // PATH and the log variable. That is why it runs once, from the first SetUp, and why a failure
  // to start GTK aborts instead of failing a single test.
  Harness() {
    shell::mark_main_thread();
    if (auto gtk = shell::init_gtk(); !gtk) {
      std::fprintf(stderr, "cannot initialise GTK: %s\n", gtk.error().message.c_str());
      std::abort();
    }
    char pattern[] = "/tmp/bridge-test-XXXXXX";
    temp = g_mkdtemp(pattern);
    // The exit handler is a plain function without captures, so it reaches the path through a
    // static. The static is constructed before the handler is registered, and exit runs these in
    // reverse order, so the path still exists when the handler uses it.
    static fs::path cleanup;
    cleanup = temp;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(cleanup, ignored);
    });
    open_log = temp / "open.log";
    // xdg-open and the sidecar are our recording helpers.
    fs::create_symlink(test_support::helper("bridge_record_open"), temp / "xdg-open");
    fs::create_symlink(test_support::helper("bridge_sidecar"), temp / "veltrin-mcp");
    // Our directory goes in front so that a lookup of xdg-open finds the recording helper before
    // the real one, and the old value follows so that other programs are still found. The fallback
    // matters because building a string from a null getenv result is undefined.
    const std::string path = temp.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    // Child processes inherit this variable. It names the same file that opened() reads back,
    // which is how a test learns what was handed over.
    setenv("BRIDGE_OPEN_LOG", open_log.c_str(), 1);
  }

  // What the application registers before its first window.
  void register_on(shell::App& app) {
    // SetUp calls this once for each application it builds, before the test creates a window on
    // it. The callbacks below keep a pointer to this harness, which holds because harness() never
    // deletes it.
    shell::set_page_global(app, "veltrin");
    shell::register_content_scheme(app, "test-app", [this](std::string_view key) -> std::optional<std::string> {
      auto found = content.find(std::string(key));
      if (found == content.end()) return std::nullopt;
      return found->second;
    });
    shell::PageOpsSettings settings;
    // Tests compare replies with these values: core.app.name gives "Bridge Test", core.app.version
    // "4.4.0", core.app.identifier "com.example.bridge" and core.app.bundle_type "deb".
    settings.app = {"Bridge Test", "4.4.0", "com.example.bridge", std::string("deb")};
    settings.sidecar = [this](std::string_view name) -> shell::Result<shell::Command> {
      // Keeps what follows the last slash. In "binaries/veltrin-mcp" the slash is at index 8, so
      // substr(9) gives "veltrin-mcp", the name of the link in temp. A name without a slash is
      // taken whole from index 0.
      const std::string base(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
      return shell::Command((temp / base).string());
    };
    shell::register_page_operations(app, std::move(settings));
  }

  // Reads the log afresh at each call, one entry per line, so a caller can poll it while a helper
  // process is still writing. Before anything has been opened the file does not exist, the stream
  // fails at once and the list is empty.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(open_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Built on first use and never deleted. The callbacks given to each application capture the
// object, so it has to outlive every one of them.
Harness& harness() {
  static Harness* h = new Harness;
  return *h;
}

// Gives each test its own application, permission layer and pair of servers. The capability names
// the port of m_granted and not that of m_other, and both serve the same page at "/", so a
// difference in admission between them comes from the origin and not from the content.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = harness();
    // The log is shared by the whole process. Lines left from an earlier test would satisfy a wait
    // too early and upset the tests that compare the full list or its size. Removing a file that
    // is not there is no error.
    fs::remove(h.open_log);
    auto record = veltrin::make_config_record();
    ASSERT_TRUE(record);
    m_record = *record;
    // The servers are members, so they have their ports before SetUp runs, and the capability can
    // be moved to the granted one before the layer reads it.
    auto layer = shell::PermissionLayer::create(
        m_record->manifests, {capability_on_port(m_record->capability_text, m_granted.port(), "default")});
    ASSERT_TRUE(layer) << layer.error().message;
    m_layer = *layer;
    shell::Builder builder;
    // The application and the fixture share one layer object. A capability added later through
    // m_layer therefore counts for windows that are already open, which
    // AddedCapabilityAdmitsItsPortAndKeepsTheFirst relies on.
    builder.facility(shell::opener_facility()).manage(m_layer);
    auto app = builder.build(json::object());
    ASSERT_TRUE(app) << app.error().message;
    m_app = *app;
    h.register_on(*m_app);
    m_granted.serve("/", k_plain_page);
    m_other.serve("/", k_plain_page);
  }

  // Windows are built on *m_app, so they go first, and the main loop then runs what their closing
  // left pending while the application still exists.
  void TearDown() override {
    m_windows.clear();
    test_support::spin_pending();
  }

  // Returns the window that already has this label, or makes one. Tables of cases thus navigate
  // one window through many pages instead of opening a second with the same label. The vector
  // holds pointers, so references returned earlier stay valid when it grows.
  PageWindow& window(const std::string& label) {
    for (auto& w : m_windows) {
      if (w->label() == label) return *w;
    }
    m_windows.push_back(std::make_unique<PageWindow>(*m_app, label));
    return *m_windows.back();
  }

  // A failed load is recorded with EXPECT, because ASSERT can only be used in a function returning
  // void. The test goes on with the window as it is.
  PageWindow& open(const std::string& label, const std::string& uri) {
    PageWindow& w = window(label);
    EXPECT_TRUE(w.load(uri)) << uri;
    return w;
  }

  // It listens on IPv6 as well, so the page at [::1] really loads in
  // AdmitsExactlyTheGrantedWindowAndOrigins, and the refusal there comes from the permission check
  // and not from a missing page.
  HttpServer m_granted{HttpServer::Family::ipv4_and_ipv6};
  HttpServer m_other;
  std::shared_ptr<const veltrin::ConfigRecord> m_record;
  std::shared_ptr<shell::PermissionLayer> m_layer;
  shell::AppHandle m_app;
  std::vector<std::unique_ptr<PageWindow>> m_windows;
};

// The shape in which invoke reports success. Tests compare the whole object, so an operation that
// returns nothing is expected as ok(nullptr).
json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

// A real click: button events delivered to the webview's window, as GTK would from the server.
void click(PageWindow& window, const std::string& element, guint button, GdkModifierType modifiers) {
  // The centre is measured in the page and used directly as widget coordinates, so the element
  // must be inside the visible part of the page. Dumping the id as JSON gives a correctly quoted
  // script string.
  const json center = window.run("const r = document.getElementById(" + json(element).dump() +
                                 ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
  // A fatal assertion here leaves only this helper. The test that called it carries on without the
  // click, and its later expectations will then fail too.
  ASSERT_TRUE(center.is_array()) << center;
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window.view()));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
  // The button masks are consecutive bits, so shifting the first by button - 1 gives the one that
  // matches: button 1 keeps GDK_BUTTON1_MASK, and button 2 gives GDK_BUTTON2_MASK.
  const GdkModifierType button_mask = static_cast<GdkModifierType>(GDK_BUTTON1_MASK << (button - 1));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // The event owns a reference to its window and gdk_event_free drops it. Without the extra
    // reference here, the webview's own would be lost.
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = center[0].get<double>();
    event->button.y = center[1].get<double>();
    event->button.x_root = event->button.x;
    event->button.y_root = event->button.y;
    event->button.button = button;
    // GDK's state tells what was held just before the event. A Ctrl click with button 1 has only
    // the Control bit on the press, and both Control and the button's bit on the release.
    event->button.state = static_cast<GdkModifierType>(modifiers | (type == GDK_BUTTON_RELEASE ? button_mask : 0));
    gdk_event_set_device(event, pointer);
    // GTK dispatches the event before this returns, but the page handles it in WebKit's web
    // process. Callers have to poll for the effect.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Compares whole lines, so a longer URL that merely begins with the wanted one does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ResourceTable, GivesAnObjectOnlyAsItsOwnKind) {
  // Both structs hold a single int, so nothing in their contents could tell them apart. The table
  // has to remember the type an object was added with, and asking for the wrong one gives null.
  struct Update {
    int version;
  };
  struct Bytes {
    int size;
  };
  shell::ResourceTable table;
  const auto update = std::make_shared<Update>(Update{4});
  const std::uint32_t rid = table.add(update);
  EXPECT_EQ(table.get<Bytes>(rid), nullptr);
  EXPECT_EQ(table.get<Update>(rid), update);
  EXPECT_EQ(table.get<Update>(rid + 1), nullptr);
  // Taking needs the very object still under the id.
  EXPECT_FALSE(table.take_if_same(rid, std::make_shared<Update>(Update{4})));
  // A successful take removes the entry, so the lookup after it finds nothing and close reports
  // that there was nothing to close.
  EXPECT_TRUE(table.take_if_same(rid, update));
  EXPECT_EQ(table.get<Update>(rid), nullptr);
  EXPECT_FALSE(table.close(rid));
}

TEST_F(Bridge, EachApplicationServesItsOwnOperations) {
  auto& main = open("main", m_granted.url("/"));
  shell::Builder builder;
  // Same permission layer, but register_page_operations is not called for this application. The
  // call is admitted and then fails as an unknown operation, which shows that operations belong to
  // one application and not to the process.
  builder.facility(shell::opener_facility()).manage(m_layer);
  auto bare = builder.build(json::object());
  ASSERT_TRUE(bare) << bare.error().message;
  shell::set_page_global(**bare, "veltrin");
  {
    // The label has to be "main", since that is the window the capability grants. It does not
    // clash with the window already open, because labels are kept for each application.
    PageWindow other(**bare, "main");
    ASSERT_TRUE(other.load(m_granted.url("/")));
    EXPECT_EQ(other.invoke("core.app.name"), (json{{"ok", false}, {"error", "unknown operation core.app.name"}}));
  }
  EXPECT_EQ(main.invoke("core.app.name"), ok("Bridge Test"));
}

// The page global and its helpers are what the product hands over; without a name pages get no
// bridge at all, and the link-routing script is not run.
TEST_F(Bridge, PagesGetTheGlobalAndHelpersTheProductNames) {
  shell::Builder builder;
  builder.facility(shell::opener_facility()).manage(m_layer);
  auto named = builder.build(json::object());
  ASSERT_TRUE(named) << named.error().message;
  shell::set_page_global(**named, "product");
  // The same helper is registered twice, and the second text replaces the first. Otherwise
  // version() would give 1 below, instead of the error that shows its invoke reached the native
  // side, where this application has no operations.
  shell::add_page_helper(**named, "probe", "freeze({ version: () => 1 })");
  shell::add_page_helper(**named, "probe", R"(freeze({ version: () => invoke("core.app.version") }))");
  {
    PageWindow page(**named, "main");
    ASSERT_TRUE(page.load(m_granted.url("/")));
    EXPECT_EQ(page.run("return [typeof window.veltrin, Object.keys(window.product), Object.isFrozen(window.product.probe),"
                       " await window.product.probe.version().catch((e) => e)];"),
              json::array({"undefined", json::array({"invoke", "event", "opener", "probe"}), true,
                           "unknown operation core.app.version"}));
  }
  auto unnamed = shell::Builder().facility(shell::opener_facility()).manage(m_layer).build(json::object());
  ASSERT_TRUE(unnamed) << unnamed.error().message;
  PageWindow page(**unnamed, "main");
  ASSERT_TRUE(page.load(m_granted.url("/")));
  // Looks through every enumerable window property for something with an invoke function, so a
  // bridge left under an unexpected name would be found as well.
  EXPECT_EQ(page.run("return Object.keys(window).filter((key) => window[key] && typeof window[key].invoke === 'function');"),
            json::array());
}

TEST_F(Bridge, AdmitsExactlyTheGrantedWindowAndOrigins) {
  const std::string own = "test-app://localhost/index.html";
  harness().content["/index.html"] = k_plain_page;
  // The rows run in order in just two windows, "main" and "dash", each navigated from page to
  // page. An admission that outlived its page would show as a wrong answer in the next row. The
  // later refusals come from the granted page, so there it is the operation or its arguments that
  // are not allowed.
  const struct {
    const char* label;
    std::string url;
    const char* operation;
    json args;
    bool allowed;
  } cases[] = {
      {"main", m_granted.url("/"), "core.app.version", json::object(), true},
      {"main", m_granted.url("/a/b?c=d#e", "localhost"), "core.app.version", json::object(), true},
      {"main", own, "core.app.version", json::object(), true},
      {"main", m_other.url("/"), "core.app.version", json::object(), false},
      {"main", m_granted.url("/", "[::1]"), "core.app.version", json::object(), false},
      {"dash", m_granted.url("/"), "core.app.version", json::object(), false},
      {"dash", own, "core.app.version", json::object(), false},
      // Our scheme on another host serves nothing of ours, so it is no own content.
      {"main", "test-app://elsewhere/index.html", "core.app.version", json::object(), false},
      {"main", m_granted.url("/"), "core.event.emit", {{"event", "probe"}}, true},
      {"main", m_granted.url("/"), "opener.open_url", {{"url", "file:///etc/passwd"}}, false},
      {"main", m_granted.url("/"), "shell.execute", {{"program", "sh"}, {"args", {"-c", "true"}}}, false},
      {"main", m_granted.url("/"), "deep_link.register", {{"protocol", "other"}}, false},
      {"main", m_granted.url("/"), "core.menu.new", json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url + " " + c.operation);
    auto& page = open(c.label, c.url);
    const json result = page.invoke(c.operation, c.args);
    // Reading an absent key of a const json object is undefined, so the key is checked before it
    // is read.
    ASSERT_TRUE(result.contains("ok")) << result;
    EXPECT_EQ(result["ok"].get<bool>(), c.allowed) << result;
    if (!c.allowed) {
      EXPECT_TRUE(result["error"].is_string() && !result["error"].get<std::string>().empty()) << result;
    }
  }
}

TEST_F(Bridge, CreatedWindowGetsItsLabelAndNoGrants) {
  m_granted.serve("/second", k_plain_page);
  auto& main = open("main", m_granted.url("/"));
  const json options = {{"label", "second"}, {"url", m_granted.url("/second")}, {"title", "Second"}};
  EXPECT_EQ(main.invoke("core.window.create", {{"options", options}}), ok(nullptr));
  auto* second = dynamic_cast<shell::WebviewWindow*>(m_app->find_window("second").get());
  ASSERT_NE(second, nullptr);
  // The window exists before its page has loaded, and an empty first document may already be
  // complete. Waiting for the address and the ready state together makes sure the next call comes
  // from the intended page.
  ASSERT_TRUE(test_support::iterate_until([&] {
    return test_support::run_in_page(second->webview(), "return location.href + ' ' + document.readyState") ==
           m_granted.url("/second") + " complete";
  }));
  // The page is on the granted origin, so only the label "second" can be the reason for this
  // refusal.
  const json refused = test_support::invoke_in_page(second->webview(), "core.app.version");
  EXPECT_EQ(refused["ok"], false) << refused;

  const struct {
    const char* what;
    json options;
  } bad[] = {
      {"label in use", {{"label", "main"}, {"url", m_granted.url("/")}}},
      {"label with a space", {{"label", "a b"}, {"url", m_granted.url("/")}}},
      {"file URL", {{"label", "third"}, {"url", "file:///etc/passwd"}}},
  };
  // A refused request must also leave nothing behind, which is why the number of windows is
  // checked after the loop.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(main.invoke("core.window.create", {{"options", c.options}})["ok"], false);
  }
  EXPECT_EQ(m_app->windows().size(), 1u);
}

TEST_F(Bridge, AddedCapabilityAdmitsItsPortAndKeepsTheFirst) {
  HttpServer added;
  added.serve("/", k_plain_page);
  auto& main = open("main", added.url("/"));
  EXPECT_EQ(main.invoke("core.app.version")["ok"], false);
  // The page stays open and is not reloaded, so the new grant has to take effect for a document
  // that is already there. The identifier includes the port, which keeps it distinct from the
  // "default" capability that must go on working.
  ASSERT_TRUE(m_layer->add_capability(capability_on_port(m_record->capability_text, added.port(), "default-port-" + std::to_string(added.port()))));
  EXPECT_EQ(main.invoke("core.app.version"), ok("4.4.0"));
  open("main", m_granted.url("/"));
  EXPECT_EQ(main.invoke("core.app.version"), ok("4.4.0"));
  open("main", m_other.url("/"));
  EXPECT_EQ(main.invoke("core.app.version")["ok"], false);
}

TEST_F(Bridge, CrossOriginFrameCannotCall) {
  // The listener is in the page ahead of the iframe, so the frame's report cannot arrive before
  // something is there to store it.
  m_granted.serve("/framed", "<!doctype html><script>window.frameReport = null; addEventListener('message', (e) => { window.frameReport = e.data; });</script>"
                             "<iframe src='" + m_other.url("/frame") + "'></iframe>");
  // The frame tries each way in: the global, the raw handler, the top window's global, and the
  // call event on both the parent's document and its own. It posts its report last, so once the
  // report has arrived all the attempts have been made.
  m_other.serve("/frame", R"(<!doctype html><script>
    const call = '1\n' + JSON.stringify({ operation: 'core.event.emit', args: { event: 'frame-probe', payload: 'frame' } });
    const report = { bridge: typeof window.veltrin };
    const handlers = window.webkit && window.webkit.messageHandlers;
    report.handler = typeof (handlers && handlers.pageBridge);
    try { report.top = typeof window.top.veltrin.invoke; } catch (e) { report.top = e.name; }
    try { parent.document.dispatchEvent(new CustomEvent('page-bridge:call', { detail: call })); report.parent = 'dispatched'; } catch (e) { report.parent = e.name; }
    document.dispatchEvent(new CustomEvent('page-bridge:call', { detail: call }));
    parent.postMessage(JSON.stringify(report), '*');
  </script>)");
  std::vector<std::string> probes;
  const auto listener = m_app->listen("frame-probe", [&](const std::string& payload) { probes.push_back(payload); });
  auto& main = open("main", m_granted.url("/framed"));
  json report;
  ASSERT_TRUE(test_support::iterate_until([&] {
    report = main.run("return window.frameReport;");
    return report.is_string();
  }));
  EXPECT_EQ(json::parse(report.get<std::string>()),
            json({{"bridge", "undefined"}, {"handler", "undefined"}, {"top", "SecurityError"}, {"parent", "SecurityError"}}));
  // The top page's own call goes through the same handler after the frame's attempts.
  EXPECT_EQ(main.invoke("core.event.emit", {{"event", "frame-probe"}, {"payload", "top"}}), ok(nullptr));
  // Payloads reach native listeners as JSON text, hence the inner quotes. Had an attempt by the
  // frame got through, "\"frame\"" would stand before this entry.
  EXPECT_EQ(probes, std::vector<std::string>{"\"top\""});
  m_app->unlisten(listener);
}

// A page may hand the handler any text, not only what invoke builds.
// The engine's collector stops the main thread with a signal whose handler ends on EINTR; between
// a call and its errno check (the JSON parser reading a page call's number) that turned an integer
// into a float. Once a page is bridged, the handler is wrapped to keep errno.
TEST_F(Bridge, TheEnginesThreadSuspendSignalKeepsErrnoOnceAPageIsBridged) {
  open("main", m_granted.url("/"));
  // With a null new action, sigaction only reads the handler in place. The SA_SIGINFO check makes
  // sure that a handler was installed at all, so the expectation below is not met merely because
  // there was nothing to wrap.
  struct sigaction engine {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &engine), 0);
  ASSERT_TRUE(engine.sa_flags & SA_SIGINFO) << "the engine no longer handles SIGUSR1 itself";
  EXPECT_FALSE(shell::keep_errno_across(SIGUSR1)) << "the bridge left the engine's handler unwrapped";
}

TEST_F(Bridge, DeeplyNestedCallIsRefusedAndTheProcessCarriesOn) {
  auto& main = open("main", m_granted.url("/"));
  std::vector<std::string> heard;
  const auto listener = m_app->listen("nested", [&](const std::string& payload) { heard.push_back(payload); });
  // Sends the event that invoke would send, but with handmade text: a call number, a newline, then
  // the JSON. The reply starts with the same number, followed by 1 and the value or 0 and the
  // error. The reply listener is added before the call goes out, so the answer cannot be missed.
  const auto raw_call = [&](int depth) {
    return main.run("const depth = " + std::to_string(depth) + R"(;
      const text = '{"operation":"core.event.emit","args":{"event":"nested","payload":' +
                   '['.repeat(depth) + ']'.repeat(depth) + '}}';
      return await new Promise((resolve) => {
        document.addEventListener('page-bridge:reply', (e) => { if (e.detail.startsWith('77\n')) resolve(e.detail); });
        document.dispatchEvent(new CustomEvent('page-bridge:call', { detail: '77\n' + text }));
      });)");
  };
  EXPECT_EQ(raw_call(200000), "77\n0malformed call: the arguments are nested too deeply");
  EXPECT_EQ(raw_call(20), "77\n1null");
  // One entry only: the refused call did not reach the listener, and the one 20 levels deep
  // arrived with every bracket in place.
  EXPECT_EQ(heard, std::vector<std::string>{std::string(20, '[') + std::string(20, ']')});
  m_app->unlisten(listener);
}

// While a navigation to a granted origin is still loading, the page that started it keeps its
// own origin, and its calls are refused.
TEST_F(Bridge, PageLeavingForAGrantedOriginKeepsItsOwn) {
  // The server keeps the answer to this path back until release(), which holds the navigation in
  // its middle for as long as the test needs.
  m_granted.hold("/slow", k_plain_page);
  auto& main = open("main", m_other.url("/"));
  // The webview names the new URI from the start of this load, before the old page is gone.
  webkit_web_view_load_uri(main.view(), m_granted.url("/slow").c_str());
  // Both conditions matter. The request shows that the load has begun, and the new URI shows that
  // a check based on the webview's address alone would now take the old page for a granted one.
  ASSERT_TRUE(test_support::iterate_until([&] { return m_granted.hits("/slow") > 0 && main.uri() == m_granted.url("/slow"); })) << m_granted.hits("/slow") << " " << main.uri();
  const json during = main.invoke("core.app.version");
  EXPECT_EQ(during["ok"], false) << during;
  m_granted.release();
  ASSERT_TRUE(test_support::iterate_until([&] { return main.run("return location.href") == m_granted.url("/slow"); }));
  EXPECT_EQ(main.invoke("core.app.version"), ok("4.4.0"));
}

// Every message names the document that sent it, read where page scripts cannot reach. Posted
// straight to the handler, as our isolated-world script does, while the granted page is
// committed: a call from any other origin is one the window has left behind, still in flight.
TEST_F(Bridge, CallFromAnotherOriginThanTheCommittedPageIsRefused) {
  auto& main = open("main", m_granted.url("/"));
  // The last argument names the script world that has the handler. A refusal arrives as a rejected
  // promise and is turned into the same ok and error shape that invoke gives, so that whole
  // results can be compared.
  const auto post = [&](const std::string& message) {
    return test_support::run_in_page(main.view(),
                                     "try { return { ok: true, value: await window.webkit.messageHandlers.pageBridge.postMessage(" +
                                         json(message).dump() + ") }; } catch (e) { return { ok: false, error: e.message }; }",
                                     std::chrono::seconds(10), "page-bridge");
  };
  const std::string call = R"({"operation":"core.app.version"})";
  const std::string left_behind = "core.app.version not allowed: the call comes from a page this window no longer shows";
  // Each message is the sender's URL, a newline and the call. Only scheme, host and port have to
  // match the committed page, so another path passes while localhost or https does not. An empty
  // first line is a foreign origin, and no newline at all is malformed. The accepted value has
  // inner quotes because the raw reply is still JSON text.
  const struct {
    std::string message;
    json result;
  } cases[] = {
      {m_granted.url("/") + "\n" + call, ok("\"4.4.0\"")},
      {m_granted.url("/elsewhere?q=1#frag") + "\n" + call, ok("\"4.4.0\"")},
      {m_other.url("/") + "\n" + call, {{"ok", false}, {"error", left_behind}}},
      {m_granted.url("/", "localhost") + "\n" + call, {{"ok", false}, {"error", left_behind}}},
      {"https://127.0.0.1:" + std::to_string(m_granted.port()) + "/\n" + call, {{"ok", false}, {"error", left_behind}}},
      {"about:blank\n" + call, {{"ok", false}, {"error", left_behind}}},
      {"\n" + call, {{"ok", false}, {"error", left_behind}}},
      {call, {{"ok", false}, {"error", "malformed call"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(post(c.message), c.result);
  }

  // The page's URL may change within its origin without a new document; its calls still count.
  EXPECT_EQ(main.run("history.pushState(null, '', '/moved?x=1'); location.hash = 'frag'; return location.href;"),
            m_granted.url("/moved?x=1#frag"));
  EXPECT_EQ(main.invoke("core.app.version"), ok("4.4.0"));
}

TEST_F(Bridge, OwnContentIsServedFromTheLookup) {
  harness().content["/index.html"] = k_plain_page;
  harness().content["/styles.css"] = "p { color: red; }";
  // The address names no file, yet the title read below is that of "/index.html", so the root path
  // is answered with that entry.
  auto& main = open("main", "test-app://localhost/");
  EXPECT_EQ(main.run("return document.title;"), "plain");
  // The lookup supplies only the bytes, so the content type has to come from the scheme handler,
  // which goes by the path.
  EXPECT_EQ(main.run("const r = await fetch('/styles.css'); return [r.status, r.headers.get('content-type'), await r.text()];"),
            json({200, "text/css", "p { color: red; }"}));
  EXPECT_EQ(main.run("const r = await fetch('/missing.js'); return r.status;"), 404);
  EXPECT_EQ(main.invoke("core.app.version"), ok("4.4.0"));
}

TEST_F(Bridge, OpenUrlReachesTheDefaultHandlerOnlyWithinScope) {
  auto& main = open("main", m_granted.url("/"));
  const fs::path item = harness().temp / "item.txt";
  std::ofstream(item) << "x";
  const struct {
    const char* operation;
    json args;
    const char* handed_over;  // what xdg-open receives, or null when refused
  } cases[] = {
      {"opener.open_url", {{"url", "https://example.test/a?b=c"}}, "https://example.test/a?b=c"},
      {"opener.open_url", {{"url", "file:///etc/passwd"}}, nullptr},
      {"opener.open_url", {{"url", "https://example.test/with"}, {"with", "firefox"}}, nullptr},
      {"opener.open_url", {{"url", "javascript:alert(1)"}}, nullptr},
      {"opener.open_url", {{"url", "mailto:someone@example.test"}}, "mailto:someone@example.test"},
      {"opener.open_url", {{"url", "HTTP://example.test/upper"}}, "http://example.test/upper"},
      {"opener.open_url", {{"url", "HTTPS://Example.TEST:443/a/./b/../c?q=%7e#f"}}, "https://example.test/a/c?q=%7e#f"},
      {"opener.reveal_item_in_dir", {{"path", "relative.txt"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json result = main.invoke(c.operation, c.args);
    EXPECT_EQ(result["ok"], c.handed_over != nullptr) << result;
    if (c.handed_over) {
      // The recording helper is a process of its own and may write its line after the page has its
      // reply, so the log is polled.
      EXPECT_TRUE(test_support::iterate_until([&] { return contains(harness().opened(), c.handed_over); }));
    }
  }
  const std::string folder = "file://" + harness().temp.string();
  EXPECT_EQ(main.invoke("opener.reveal_item_in_dir", {{"path", item.string()}}), ok(nullptr));
  ASSERT_TRUE(test_support::iterate_until([&] { return contains(harness().opened(), folder); }));
  // A folder named with a trailing slash is shown in its parent, like any other item.
  fs::create_directories(harness().temp / "sub" / "inner");
  EXPECT_EQ(main.invoke("opener.reveal_item_in_dir", {{"path", (harness().temp / "sub" / "inner/").string()}}), ok(nullptr));
  // Four URLs from the table and the two folders make six lines. The last must be the parent
  // "sub", although the path named "inner/" with its slash.
  ASSERT_TRUE(test_support::iterate_until([&] { return harness().opened().size() >= 6; }));
  EXPECT_EQ(harness().opened().back(), folder + "/sub");
  EXPECT_EQ(harness().opened().size(), 6u);  // nothing refused was ever handed over
}

TEST_F(Bridge, ExecuteRunsOnlyTheSidecar) {
  auto& main = open("main", m_granted.url("/"));
  const json sidecar = {{"program", "binaries/veltrin-mcp"}, {"sidecar", true}};
  auto with_args = [&](json args) {
    json call = sidecar;
    call["args"] = std::move(args);
    return call;
  };
  // An exit code other than zero is still a successful call: ok means that the program ran, and
  // its code and both outputs are in the value. A program ended by a signal has a null code and
  // the signal's number instead.
  EXPECT_EQ(main.invoke("shell.execute", with_args({"--version"})),
            ok({{"code", 3}, {"signal", nullptr}, {"stdout", "sidecar --version\n"}, {"stderr", "warning\n"}}));
  EXPECT_EQ(main.invoke("shell.execute", with_args({"crash"})),
            ok({{"code", nullptr}, {"signal", 15}, {"stdout", ""}, {"stderr", ""}}));
  // Output without end is refused, and the sidecar ended, instead of filling our memory.
  EXPECT_EQ(main.invoke("shell.execute", with_args({"flood"})),
            (json{{"ok", false},
                  {"error", "shell.execute: failed to run binaries/veltrin-mcp: the program's standard output "
                            "passed 67108864 bytes; the program was killed"}}));
  // Each row breaks the grant in another way: a different program, that program claimed as the
  // sidecar, the right name without the sidecar flag, arguments that are not strings, and an
  // environment setting passed as an option.
  const json refused[] = {
      {{"program", "sh"}, {"args", {"-c", "echo hi"}}},
      {{"program", "sh"}, {"sidecar", true}, {"args", {"-c", "echo hi"}}},
      {{"program", "binaries/veltrin-mcp"}, {"sidecar", false}, {"args", json::array()}},
      {{"program", "binaries/veltrin-mcp"}, {"sidecar", true}, {"args", {1, 2}}},
      {{"program", "binaries/veltrin-mcp"}, {"sidecar", true}, {"options", {{"env", {{"LD_PRELOAD", "x"}}}}}},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(main.invoke("shell.execute", args)["ok"], false);
  }
}

TEST_F(Bridge, EventsReachPagesAndNativeListenersInOrder) {
  auto& main = open("main", m_granted.url("/"));
  // The script waits until listen has finished before it returns, so the first event cannot be
  // sent before the page is listening.
  ASSERT_EQ(main.run("window.got = []; window.stopFirst = await window.veltrin.event.listen('news', (e) => got.push(e.payload)); return true;"), true);
  std::vector<std::string> heard;
  const auto listener = m_app->listen("news", [&](const std::string& payload) { heard.push_back(payload); });

  for (int i = 1; i <= 3; ++i) m_app->emit("news", std::to_string(i));
  EXPECT_EQ(main.invoke("core.event.emit", {{"event", "news"}, {"payload", {{"from", "page"}}}}), ok(nullptr));
  EXPECT_EQ(main.invoke("core.event.emit_to", {{"target", "main"}, {"event", "news"}, {"payload", "to main"}}), ok(nullptr));
  // A target limits which pages hear the event and not the native listeners. The page in "main"
  // must not get this one, while the native list below ends with it.
  EXPECT_EQ(main.invoke("core.event.emit_to", {{"target", "elsewhere"}, {"event", "news"}, {"payload", "to elsewhere"}}), ok(nullptr));
  EXPECT_EQ(main.invoke("core.event.emit", {{"event", "bad name!"}})["ok"], false);
  const json expected = {1, 2, 3, {{"from", "page"}}, "to main"};
  json got;
  // The poll stops at five or more entries and leaves the last list in got, so the exact
  // comparison after it also catches additional events.
  EXPECT_TRUE(test_support::iterate_until([&] { return (got = main.run("return got;")).size() >= expected.size(); }));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "2", "3", R"({"from":"page"})", R"("to main")", R"("to elsewhere")"}));
  m_app->unlisten(listener);

  // After unlisten the page hears nothing more; a later event still reaches a new listener.
  ASSERT_EQ(main.run("await stopFirst(); window.got = []; const stop = await window.veltrin.event.listen('news', (e) => got.push(e.payload));"
                     "await stop(); await window.veltrin.event.listen('news', (e) => got.push('second:' + e.payload)); return true;"),
            true);
  // By now two page listeners have been removed and one is active. A removed one that still ran
  // would add a bare 4, while the active one adds "second:4".
  m_app->emit("news", "4");
  EXPECT_TRUE(test_support::iterate_until([&] { return main.run("return got.length;") == 1; }));
  EXPECT_EQ(main.run("return got;"), json({"second:4"}));
}

TEST_F(Bridge, WindowAppAndPathQueries) {
  auto& main = open("main", m_granted.url("/"));
  // Rows that expect a failure give only ok as false. For those the loop leaves the error text
  // unchecked, and for the others it compares the whole reply.
  const struct {
    const char* operation;
    json args;
    json result;  // the reply, as ok(...) or {"ok": false}
  } cases[] = {
      {"core.app.name", json::object(), ok("Bridge Test")},
      {"core.app.identifier", json::object(), ok("com.example.bridge")},
      {"core.app.bundle_type", json::object(), ok("deb")},
      {"core.window.title", json::object(), ok("main")},
      {"core.window.inner_size", json::object(), ok({{"width", 640}, {"height", 480}})},
      {"core.window.is_visible", json::object(), ok(true)},
      {"core.window.is_resizable", {{"label", "main"}}, ok(true)},
      {"core.window.title", {{"label", "missing"}}, {{"ok", false}}},
      {"core.window.get_all_windows", json::object(), ok({"main"})},
      {"core.webview.webview_size", json::object(), ok({{"width", 640}, {"height", 480}})},
      {"core.webview.get_all_webviews", json::object(), ok({{{"label", "main"}, {"windowLabel", "main"}}})},
      {"core.path.normalize", {{"path", "/a/./b/../c/"}}, ok("/a/c")},
      {"core.path.join", {{"paths", {"a", "b/", "../c"}}}, ok("a/c")},
      {"core.path.dirname", {{"path", "/a/b.txt"}}, ok("/a")},
      {"core.path.dirname", {{"path", "/"}}, {{"ok", false}}},
      {"core.path.extname", {{"path", "x.tar.gz"}}, ok("gz")},
      {"core.path.extname", {{"path", "README"}}, {{"ok", false}}},
      {"core.path.basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, ok("b")},
      {"core.path.is_absolute", {{"path", "a/b"}}, ok(false)},
      {"core.path.resolve_directory", {{"directory", "appData"}, {"path", "../escape"}}, {{"ok", false}}},
      {"core.resources.close", {{"rid", 7}}, {{"ok", false}}},
      // Left of the screen by half a pixel; far beyond any int.
      {"core.window.monitor_from_point", {{"x", -0.5}, {"y", 10}}, ok(nullptr)},
      {"core.window.monitor_from_point", {{"x", 1e300}, {"y", -1e300}}, ok(nullptr)},
      {"core.window.monitor_from_point", {{"x", "10"}, {"y", 10}}, {{"ok", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.args.dump());
    const json result = main.invoke(c.operation, c.args);
    if (c.result["ok"] == true) {
      EXPECT_EQ(result, c.result);
    } else {
      EXPECT_EQ(result["ok"], false) << result;
    }
  }
  const json primary = main.invoke("core.window.primary_monitor");
  ASSERT_TRUE(primary["value"].is_object()) << primary;
  // This point is on the primary monitor, so the reply must equal the one above, and the
  // fractional coordinate must be accepted.
  EXPECT_EQ(main.invoke("core.window.monitor_from_point", {{"x", 10}, {"y", 10.5}}), primary);
  // The directory may be given by number as well as by name, like "appData" in the table. Here 21
  // has to lead to the home directory.
  const json home = main.invoke("core.path.resolve_directory", {{"directory", 21}, {"path", "x"}});
  EXPECT_EQ(home, ok((fs::path(g_get_home_dir()) / "x").string()));
}

TEST_F(Bridge, LinkClicksGoToTheOpenerOnlyWhenTheyAskForANewWindow) {
  m_granted.serve("/links", R"(<!doctype html><style>a { display: block; height: 40px; }</style>
    <a id="middle" href="https://example.test/middle" target="_blank">middle</a>
    <a id="blank-file" href="file:///tmp/none" target="_blank">blank file</a>
    <a id="blank-https" href="https://example.test/blank" target="_blank"><span id="inner">blank https</span></a>
    <a id="ctrl" href="http://example.test/ctrl">ctrl</a>
    <a id="handled" href="https://example.test/handled" target="_blank">handled by the page</a>
    <a id="plain" href="/next">plain</a>
    <script>
      window.clicks = [];
      document.getElementById("handled").addEventListener("click", (e) => e.preventDefault());
      addEventListener("click", (e) => clicks.push([e.target.id, e.defaultPrevented]));
    </script>)");
  m_granted.serve("/next", k_plain_page);
  auto& main = open("main", m_granted.url("/links"));

  // A middle click does not fire a click event in the page, so it is absent from the list of
  // clicks below, and the opener must not receive its URL either.
  click(main, "middle", 2, static_cast<GdkModifierType>(0));
  click(main, "blank-file", 1, static_cast<GdkModifierType>(0));
  click(main, "handled", 1, static_cast<GdkModifierType>(0));
  // The target is the span inside the link, so the routing has to find the link around it. The
  // page handles clicks in order, so by the time this URL is logged the three earlier clicks have
  // been dealt with.
  click(main, "inner", 1, static_cast<GdkModifierType>(0));
  ASSERT_TRUE(test_support::iterate_until([] { return contains(harness().opened(), "https://example.test/blank"); }));
  click(main, "ctrl", 1, GDK_CONTROL_MASK);
  ASSERT_TRUE(test_support::iterate_until([] { return contains(harness().opened(), "http://example.test/ctrl"); }));
  // The second value tells whether the default action was cancelled. It is true where the bridge
  // took the link or the page handled it, and false for the file link, which the bridge leaves
  // alone.
  EXPECT_EQ(main.run("return clicks;"),
            json::parse(R"([["blank-file", false], ["handled", true], ["inner", true], ["ctrl", true]])"));
  EXPECT_EQ(main.uri(), m_granted.url("/links"));

  // An ordinary click on a link without a target navigates the window itself. The log compared
  // afterwards must still hold just the two URLs from before.
  click(main, "plain", 1, static_cast<GdkModifierType>(0));
  EXPECT_TRUE(test_support::iterate_until([&] { return main.uri() == m_granted.url("/next"); }));
  EXPECT_EQ(harness().opened(), (std::vector<std::string>{"https://example.test/blank", "http://example.test/ctrl"}));
}

}  // namespace
