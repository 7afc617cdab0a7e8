#include "shell/webview_window.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "shell/web_footprint.hpp"
#include "support/http_server.hpp"
#include "support/page_window.hpp"
#include "support/paths.hpp"
#include "support/release_fixtures.hpp"
#include "support/window_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::poll_until;

// What the fixture's hooks saw. Each call of the view hook adds one entry to labels and one to
// loaded_before_hook, so equal positions belong to the same view.
struct HookRecord {
  int contexts = 0;
  std::vector<std::string> labels;
  std::vector<bool> loaded_before_hook;
};

// The user's proxy for every test of this program: the webviews must go around it for loopback.
test_support::HttpServer* g_proxy = nullptr;

class WebviewWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One proxy serves the whole process: if the suite is set up again, the existing one stays.
    // Without a display none is made, and SetUp then skips before using it.
    if (!test_support::init_gui() || g_proxy) return;
    g_proxy = new test_support::HttpServer();
    g_proxy->serve_everywhere("<html><body>from the proxy</body></html>");
  }

  void SetUp() override {
    if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
    auto built = shell::Builder().build(nlohmann::json::object());
    ASSERT_TRUE(built);
    app = *built;
    // The hooks are added before web_context below; added later, the context hook would miss the
    // creation it is meant to count.
    app->webview_hooks().on_context.push_back([this](WebKitWebContext*) { ++hooks.contexts; });
    app->webview_hooks().on_webview.push_back(
        [this](WebKitWebView* view, WebKitUserContentManager*, const std::string& label) {
          hooks.labels.push_back(label);
          // The address is null as long as nothing has been loaded, so true would mean that the
          // hook came too late to prepare the view.
          hooks.loaded_before_hook.push_back(webkit_web_view_get_uri(view) != nullptr);
        });
    shell::install_web_footprint(*app);
    // The proxy the environment names when the web context is made.
    ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(g_proxy->port())).c_str(), 1);
    // Creates the context while http_proxy is set. The variable is removed right afterwards, so
    // whatever the context knows of the proxy was taken up here.
    shell::web_context(*app);
    ::unsetenv("http_proxy");
  }

  // The usual valid options. Size, minimum size and icon are all different values, so a test can
  // tell which of them reached the X server.
  shell::WindowOptions options(const std::string& label, const std::string& url) {
    shell::WindowOptions made;
    made.label = label;
    made.url = url;
    made.title = "Window Under Test";
    made.width = 1180;
    made.height = 820;
    made.min_width = 900;
    made.min_height = 640;
    made.icon = shell::RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x80)};
    return made;
  }

  // Works on X11 and needs a realised window; after the window is destroyed gtk_window() is null
  // and this must not be called.
  test_support::Xid xid_of(const shell::WebviewWindow& window) {
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtk_window())));
  }

  static bool finished_loading(const shell::WebviewWindow& window, const std::string& url) {
    const char* uri = webkit_web_view_get_uri(window.webview());
    // Not loading is also true before a load begins, so the address has to match as well; it is
    // null while nothing has been loaded.
    return !webkit_web_view_is_loading(window.webview()) && uri && url == uri;
  }

  std::shared_ptr<shell::App> app;
  HookRecord hooks;
};

TEST_F(WebviewWindowTest, ShowsPageWithTitleSizeIconAndHooks) {
  test_support::HttpServer page;
  page.serve_everywhere("<html><title>p</title><body>dashboard</body></html>");
  auto window = shell::WebviewWindow::create(*app, options("main", page.url()));
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(app->find_window("main"), *window);

  const auto xid = xid_of(**window);
  // Being viewable is the X server's word that the window is mapped, so title, size and icon are
  // read after that.
  ASSERT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 10s));
  EXPECT_EQ(test_support::window_name(xid), "Window Under Test");
  const auto size = test_support::geometry(xid);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1180);
  EXPECT_EQ(size->height, 820);
  const auto icons = test_support::icon_sizes(xid);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].width, 32);
  EXPECT_EQ(icons[0].height, 32);

  ASSERT_TRUE(poll_until([&] { return finished_loading(**window, page.url()); }, 20s));
  // One request, so showing the window did not load the page twice.
  EXPECT_EQ(page.requests().size(), 1u);

  // A second window shares the context: its hook runs once in all.
  auto second = shell::WebviewWindow::create(*app, options("second", page.url()));
  ASSERT_TRUE(second);
  EXPECT_EQ(hooks.contexts, 1);
  EXPECT_EQ(hooks.labels, (std::vector<std::string>{"main", "second"}));
  // Holds for both views: each was hooked before its page began to load.
  for (bool loaded : hooks.loaded_before_hook) EXPECT_FALSE(loaded);
}

// The window's view runs in the web process its prepared view started, as a page of its own: a
// load over the prepared view's unfinished empty document was now and then dropped by WebKit.
TEST_F(WebviewWindowTest, APreparedViewStartsTheWebProcessOfItsWindow) {
  test_support::HttpServer page;
  page.serve_everywhere("<html><body>dashboard</body></html>");
  const auto web_processes = [] {
    auto found = test_support::children_with_command(static_cast<std::uint32_t>(::getpid()), "WebKitWebProcess");
    std::sort(found.begin(), found.end());
    return found;
  };
  auto other = shell::WebviewWindow::create(*app, options("other", "about:blank"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(poll_until([&] { return finished_loading(**other, "about:blank"); }, 20s));
  const auto hooked_before = hooks.labels.size();
  const auto before = web_processes();

  shell::prepare_webview(*app, "prepared", page.url());
  // A web process started, yet no hook ran, no window exists and no request was sent.
  std::vector<std::uint32_t> started;
  ASSERT_TRUE(poll_until([&] {
    const auto now = web_processes();
    started.clear();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(started));
    return !started.empty();
  }, 20s));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(hooks.labels.size(), hooked_before);
  EXPECT_EQ(app->find_window("prepared"), nullptr);
  EXPECT_TRUE(page.requests().empty());

  auto window = shell::WebviewWindow::create(*app, options("prepared", page.url()));
  ASSERT_TRUE(window);
  EXPECT_NE((*window)->webview(), (*other)->webview());
  EXPECT_EQ(std::count(hooks.labels.begin(), hooks.labels.end(), "prepared"), 1);
  ASSERT_TRUE(poll_until([&] { return finished_loading(**window, page.url()); }, 20s));
  EXPECT_FALSE(webkit_web_view_can_go_back((*window)->webview()));
  EXPECT_EQ(test_support::run_in_page((*window)->webview(), "return document.body.textContent;"), "dashboard");
  EXPECT_EQ(page.requests().size(), 1u);

  // The page lives in the started process: it ends with it.
  bool ended = false;
  g_signal_connect((*window)->webview(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer flag) {
                     *static_cast<bool*>(flag) = true;
                   }), &ended);
  ASSERT_EQ(::kill(static_cast<pid_t>(started[0]), SIGKILL), 0);
  EXPECT_TRUE(poll_until([&] { return ended; }, 20s));
  g_signal_handlers_disconnect_by_data((*window)->webview(), &ended);
}

// Xvfb renders GL in Mesa's software rasteriser, which EGL names as a software device (a machine
// with no GPU device is not asked); there the views composite without GL, and WebKit draws
// through shared memory, not DMA-BUF.
TEST_F(WebviewWindowTest, SoftwareGlTurnsGlCompositingAndTheDmaBufRendererOff) {
  const auto software = shell::gl_renders_in_software();
  ASSERT_TRUE(software.has_value()) << "EGL could not tell what renders GL on this display";
  EXPECT_TRUE(*software);
  auto window = shell::WebviewWindow::create(*app, options("main", "about:blank"));
  ASSERT_TRUE(window);
  const auto policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings((*window)->webview()));
  EXPECT_EQ(policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, *software);
  const char* renderer_off = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  EXPECT_STREQ(renderer_off, "1");
}

TEST(SoftwareDevice, IsNamedByItsOwnExtensionWord) {
  // The list is made of words separated by spaces, and a name counts only as a whole word.
  // EGL_MESA_device_software_x begins with the right name, so a plain substring search would
  // wrongly accept it.
  const struct {
    const char* extensions;
    bool software;
  } cases[] = {
      {"EGL_MESA_device_software", true},
      {"EGL_EXT_device_drm EGL_MESA_device_software EGL_EXT_device_drm_render_node", true},
      {"EGL_EXT_device_drm EGL_EXT_device_drm_render_node", false},
      {"EGL_MESA_device_software_x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extensions);
    EXPECT_EQ(shell::is_software_device(c.extensions), c.software);
  }
}

// Without a DRM node or NVIDIA's device, GL can only be software, so EGL is not asked.
TEST(GpuDevice, IsADrmNodeOrNvidiasControlDevice) {
  const struct {
    std::vector<std::string> files;
    bool gpu;
  } cases[] = {
      {{}, false},
      {{"dri/"}, false},
      {{"dri/by-path/"}, false},
      {{"dri/renderD128"}, true},
      {{"dri/card0"}, true},
      {{"nvidiactl"}, true},
      {{"nvidia-modeset", "null"}, false},
  };
  for (const auto& c : cases) {
    test_support::TempDir dev;
    std::string listed;
    for (const auto& name : c.files) {
      listed += name + " ";
      const std::string path = dev.file(name);
      if (name.ends_with('/')) {
        std::filesystem::create_directories(path);
      } else {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test_support::write_file(path, "");
      }
    }
    SCOPED_TRACE(listed);
    EXPECT_EQ(shell::has_gpu_device(dev.path()), c.gpu);
  }
}

TEST_F(WebviewWindowTest, KeepsMinimumInnerSize) {
  auto window = shell::WebviewWindow::create(*app, options("main", "about:blank"));
  ASSERT_TRUE(window);
  const auto xid = xid_of(**window);
  ASSERT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 10s));

  // The hint is what a window manager would obey; the resize further down checks that the limit
  // holds without one.
  const auto hint = test_support::min_size_hint(xid);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->width, 900);
  EXPECT_EQ(hint->height, 640);

  // Without a window manager nothing stands between this request and the window but GTK.
  test_support::resize(xid, 400, 300);
  // The size is asked for both through X and through GTK. Each side is raised to its own minimum:
  // 400 to 900 and 300 to 640.
  gtk_window_resize((*window)->gtk_window(), 400, 300);
  EXPECT_TRUE(poll_until([&] {
    const auto size = test_support::geometry(xid);
    return size && size->width == 900 && size->height == 640;
  }, 5s)) << "size " << test_support::geometry(xid)->width << "x" << test_support::geometry(xid)->height;
}

TEST_F(WebviewWindowTest, CloseRequestGoesToTheHandler) {
  const struct {
    const char* what;
    bool cancel;
  } cases[] = {{"handler hides and cancels", true}, {"handler lets it close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has an application of its own, so the label main is free again and the earlier
    // case's handler is not in the way.
    auto built = shell::Builder().build(nlohmann::json::object());
    ASSERT_TRUE(built);
    auto window = shell::WebviewWindow::create(**built, options("main", "about:blank"));
    ASSERT_TRUE(window);
    const auto xid = xid_of(**window);
    ASSERT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 10s));

    std::vector<std::string> asked;
    (*built)->set_close_request_handler([&](shell::Window& closing) {
      asked.push_back(closing.label());
      if (c.cancel) (void)closing.hide();
      // True cancels the close, false lets the window be destroyed. Hiding is the handler's own
      // doing and not a result of cancelling.
      return c.cancel;
    });
    // Sends the message a window manager sends for its close button, so the request takes the same
    // way as a user's.
    test_support::send_delete_window(xid);
    ASSERT_TRUE(poll_until([&] { return !asked.empty(); }, 5s));
    EXPECT_EQ(asked, std::vector<std::string>{"main"});

    if (c.cancel) {
      ASSERT_TRUE(poll_until([&] { return !test_support::is_viewable(xid); }, 5s));
      // Hidden but not destroyed: the same X window can be shown again below.
      ASSERT_NE((*window)->gtk_window(), nullptr);
      EXPECT_TRUE((*window)->show());
      EXPECT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 5s));
    } else {
      EXPECT_EQ((*window)->gtk_window(), nullptr);
      // The handle outlives the GTK window. Its pointer is then null, and a call reports an error
      // instead of touching a destroyed widget.
      const auto shown = (*window)->show();
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error().message, "the window `main` has been destroyed");
    }
  }
}

TEST_F(WebviewWindowTest, HideShowAndFocus) {
  auto window = shell::WebviewWindow::create(*app, options("main", "about:blank"));
  ASSERT_TRUE(window);
  const auto xid = xid_of(**window);
  ASSERT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 10s));
  ASSERT_TRUE((*window)->hide());
  ASSERT_TRUE(poll_until([&] { return !test_support::is_viewable(xid); }, 5s));
  // A focus request alone brings a hidden window back.
  ASSERT_TRUE((*window)->set_focus());
  EXPECT_TRUE(poll_until([&] { return test_support::is_viewable(xid); }, 5s));
  ASSERT_TRUE((*window)->show());
  // No polling here: the window is viewable already, and show must leave it so.
  EXPECT_TRUE(test_support::is_viewable(xid));
}

TEST_F(WebviewWindowTest, RefusesBadOptions) {
  // Stays open for the whole test, so the label main is taken when the table gets to it.
  ASSERT_TRUE(shell::WebviewWindow::create(*app, options("main", "about:blank")));
  auto bad_icon = options("other", "about:blank");
  // One byte short: 32 * 32 * 4 needs 4096 and this leaves 4095.
  bad_icon.icon->rgba.pop_back();
  const struct {
    const char* what;
    shell::WindowOptions input;
    const char* message;
  } cases[] = {
      {"empty label", options("", "about:blank"), "a window needs a label"},
      {"taken label", options("main", "about:blank"), "a window labelled `main` already exists"},
      {"relative URL", options("other", "/index.html"), "invalid window URL `/index.html`"},
      {"icon of the wrong size", bad_icon, "the window icon's pixels do not match its size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto made = shell::WebviewWindow::create(*app, c.input);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.message);
  }
  // The refused windows left nothing behind; only the first one is registered.
  EXPECT_EQ(app->windows().size(), 1u);
}

TEST_F(WebviewWindowTest, LoopbackGoesAroundTheUsersProxy) {
  // The proxy lives longer than a single test, so what it has recorded may come from earlier ones
  // too.
  ASSERT_NE(g_proxy, nullptr);
  test_support::HttpServer page;
  page.serve_everywhere("<html><body>direct</body></html>");
  auto direct = shell::WebviewWindow::create(*app, options("main", page.url()));
  ASSERT_TRUE(direct);
  ASSERT_TRUE(poll_until([&] { return finished_loading(**direct, page.url()); }, 20s));
  EXPECT_EQ(page.requests().size(), 1u);

  // Any other host still goes through the proxy.
  auto proxied = shell::WebviewWindow::create(*app, options("other", "http://proxied.invalid/x"));
  ASSERT_TRUE(proxied);
  ASSERT_TRUE(poll_until([&] { return !g_proxy->requests().empty(); }, 20s));
  for (const auto& request : g_proxy->requests()) {
    // A client sends a proxy the whole URL in the request line. A loopback page fetched through
    // the proxy would be in this list with another address and fail here.
    EXPECT_EQ(request.rfind("http://proxied.invalid", 0), 0u) << request;
  }
}

// The target's point (x, y) on the screen.
std::pair<int, int> root_point(GtkWidget* target, int x, int y) {
  int root_x = 0, root_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(target), &root_x, &root_y);
  GtkAllocation where;
  gtk_widget_get_allocation(target, &where);
  return {root_x + where.x + x, root_y + where.y + y};
}

// Like a real pointer, the drag moves on the point (one motion a move()) until the page has seen
// it there twice: the page is told the point only from the second motion on (the engine fetches
// the data at the first), and a motion sent before the last one has been answered is dropped.
bool move_until_seen(const std::function<bool()>& move, const std::function<bool()>& page_saw_point,
                     const std::function<int()>& page_overs) {
  int seen = 0;
  for (int motion = 0; motion < 20 && seen < 2; ++motion) {
    const int before = page_overs();
    if (!move()) return false;
    if (poll_until([&] { return page_overs() > before; }, 500ms) && page_saw_point()) ++seen;
  }
  return seen == 2;
}

// A drag from a window of this program carrying uris: the source side of GTK's drag and drop,
// driven without a pointer, as a file manager's drag arrives. The data comes with the drop.
struct DragSource {
  explicit DragSource(std::vector<std::string> carried) : uris(std::move(carried)) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Beyond the 1180 by 820 of the windows under test, so with those at the origin the source
    // does not cover them. The drag's start at (1210, 970) falls inside this 40 by 40 box.
    gtk_window_move(GTK_WINDOW(window), 1200, 960);
    box = gtk_event_box_new();
    gtk_widget_set_size_request(box, 40, 40);
    gtk_container_add(GTK_CONTAINER(window), box);
    // The handlers get this as user data, so the object must stay where it is until its destructor
    // destroys the window.
    g_signal_connect(box, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data,
                                                          guint, guint, gpointer self) {
      // GTK takes an array of strings closed by a null pointer. The entries point into uris and
      // are read during the call, so nothing has to be freed.
      std::vector<gchar*> list;
      for (auto& uri : static_cast<DragSource*>(self)->uris) list.push_back(uri.data());
      list.push_back(nullptr);
      gtk_selection_data_set_uris(data, list.data());
    }), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
      static_cast<DragSource*>(self)->ended = true;
    }), this);
    gtk_widget_show_all(window);
  }
  ~DragSource() { gtk_widget_destroy(window); }

  // Drags to the target's point (x, y) and drops there once page_saw_point(); true once the
  // drag has ended.
  bool drop_on(GtkWidget* target, int x, int y, const std::function<bool()>& page_saw_point,
               const std::function<int()>& page_overs) {
    if (!poll_until([&] { return gtk_widget_get_mapped(box) && gtk_widget_get_mapped(target); }, 5s)) return false;
    // Plain copies: clang 14 cannot capture structured bindings in a lambda.
    const auto root = root_point(target, x, y);
    const int root_x = root.first;
    const int root_y = root.second;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    // A drag grabs the pointer and starts only while no other program holds it: a test beside
    // this one (a popup, or its check that a held pointer refuses one) may, for a moment.
    GdkDragContext* context = nullptr;
    poll_until([&] {
      if (!context) context = gtk_drag_begin_with_coordinates(box, targets, GDK_ACTION_COPY, 1, nullptr, 1210, 970);
      return context != nullptr;
    }, 20s);
    gtk_target_list_unref(targets);
    if (!context) return false;
    // Sent to the target's own toplevel: other programs' windows may lie above it on the screen.
    GdkWindow* destination = gtk_widget_get_window(gtk_widget_get_toplevel(target));
    const auto move = [&] {
      gdk_drag_motion(context, destination, GDK_DRAG_PROTO_XDND, root_x, root_y, GDK_ACTION_COPY, GDK_ACTION_COPY,
                      GDK_CURRENT_TIME);
      return true;
    };
    if (!move_until_seen(move, page_saw_point, page_overs)) return false;
    gdk_drag_drop(context, GDK_CURRENT_TIME);
    return poll_until([&] { return ended; }, 10s);
  }

  std::vector<std::string> uris;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  bool ended = false;
};

// The same drag from a program of its own (helpers/drag_source), as from a file manager: the
// engine asks for the data through the X selection and has it some time later.
struct DragSourceProgram {
  explicit DragSourceProgram(std::vector<std::string> uris) {
    auto started = shell::start(
        shell::Command(test_support::helper("drag_source")).args(std::move(uris)).standard_error(shell::Stream::inherit));
    if (!started) return;
    program.emplace(std::move(*started));
    ::fcntl(program->output.get(), F_SETFL, O_NONBLOCK);
  }
  // Dropping the program's input ends it.

  // Drags to the target's point (x, y) and drops there once page_saw_point(): the data comes
  // before the drop. True once the drag has ended.
  bool drop_on(GtkWidget* target, int x, int y, const std::function<bool()>& page_saw_point,
               const std::function<int()>& page_overs) {
    if (!start_on(target)) return false;
    const std::string at = destination(target, x, y);
    if (!move_until_seen([&] { return tell("motion " + at, "moved"); }, page_saw_point, page_overs)) return false;
    return tell("drop", "ended", 10s);
  }

  // Drags to the target's point (x, y) and drops there at once: the drop comes before its data.
  bool release_on(GtkWidget* target, int x, int y) {
    return start_on(target) && tell("release " + destination(target, x, y), "ended", 10s);
  }

 private:
  bool start_on(GtkWidget* target) {
    // A drag of this program's own that no button release ended still holds the pointer.
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    return program && answer(10s) == "ready" && poll_until([&] { return gtk_widget_get_mapped(target); }, 5s) &&
           tell("begin", "begun", 25s);
  }

  // The target's toplevel (other programs' windows may lie above it) and the point on the screen.
  static std::string destination(GtkWidget* target, int x, int y) {
    const auto [root_x, root_y] = root_point(target, x, y);
    const auto toplevel = GDK_WINDOW_XID(gtk_widget_get_window(gtk_widget_get_toplevel(target)));
    return std::to_string(toplevel) + " " + std::to_string(root_x) + " " + std::to_string(root_y);
  }

  bool tell(const std::string& command, const char* expected, std::chrono::milliseconds timeout = 5s) {
    return shell::write_all(program->input.get(), command + "\n") && answer(timeout) == expected;
  }

  // The next line the program says, other than "data".
  std::optional<std::string> answer(std::chrono::milliseconds timeout) {
    std::optional<std::string> line;
    poll_until([&] {
      char buffer[256];
      ssize_t got;
      while ((got = ::read(program->output.get(), buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(got));
      for (auto end = said.find('\n'); !line && end != std::string::npos; end = said.find('\n')) {
        std::string next = said.substr(0, end);
        said.erase(0, end + 1);
        if (next != "data") line = std::move(next);
      }
      return line.has_value();
    }, timeout);
    return line;
  }

  std::optional<shell::Started> program;
  std::string said;
};

// A page to drop on: drops on its upper half are left to the engine, which would load them;
// its lower half handles them itself. It keeps the drag's last point and counts its motions.
struct DropPage {
  DropPage(shell::App& app, shell::WindowOptions options) {
    server.serve_everywhere(R"(<!doctype html><title>drops</title>
      <style>body { margin: 0 } div { width: 400px; height: 300px }</style>
      <div id="plain"></div><div id="handled"></div>
      <script>
        window.dropped = [];
        window.over = [];
        window.overs = 0;
        addEventListener("dragover", (e) => { over = [e.clientX, e.clientY]; ++overs; }, true);
        const handled = document.getElementById("handled");
        handled.addEventListener("dragover", (e) => e.preventDefault());
        handled.addEventListener("drop", (e) => {
          e.preventDefault();
          dropped.push(e.dataTransfer.types.includes("text/uri-list"));
        });
      </script>)");
    options.url = server.url();
    auto made = shell::WebviewWindow::create(app, options);
    if (!made) return;
    window = *made;
    view = window->webview();
    // Connected after the window's own handlers: what reaches it was let through.
    let_through_handler = g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                                             WebKitPolicyDecisionType type, gpointer self) {
      if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      static_cast<DropPage*>(self)->let_through.push_back(
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      return FALSE;
    }), this);
  }
  ~DropPage() {
    if (view) g_signal_handler_disconnect(view, let_through_handler);
  }

  // Once loaded, only what comes later is let_through.
  bool loaded() {
    const bool done = view && poll_until([&] {
      const char* uri = webkit_web_view_get_uri(view);
      return !webkit_web_view_is_loading(view) && uri && server.url() == uri;
    }, 20s);
    let_through.clear();
    return done;
  }
  std::function<bool()> saw(int x, int y) {
    return [this, x, y] { return test_support::run_in_page(view, "return over;") == nlohmann::json::array({x, y}); };
  }
  std::function<int()> overs() {
    return [this] {
      const auto count = test_support::run_in_page(view, "return overs;");
      return count.is_number() ? count.get<int>() : -1;  // the page is gone
    };
  }

  test_support::HttpServer server;
  std::shared_ptr<shell::WebviewWindow> window;
  WebKitWebView* view = nullptr;
  gulong let_through_handler = 0;
  std::vector<std::string> let_through;  // navigation requests of the page's view
};

TEST_F(WebviewWindowTest, ADropTheEngineWouldLoadIsRefusedAndOneThePageHandlesReachesIt) {
  DropPage page(*app, options("main", ""));
  ASSERT_TRUE(page.loaded());
  GtkWidget* view = GTK_WIDGET(page.view);
  // Now and then the engine leaves a drop that the page ignores alone; of three, one would load.
  for (int drop = 0; drop < 3; ++drop) {
    DragSource plain({"file:///tmp/dropped-file.txt"});
    ASSERT_TRUE(plain.drop_on(view, 200, 150 + drop, page.saw(200, 150 + drop), page.overs()));
  }
  // From this drop on, the main loop stays busy for a while below the default priority, as with a
  // window that keeps redrawing: the guard still ends with the drop, and the page's own
  // navigation below goes through.
  const gulong busy = g_signal_connect(view, "drag-drop", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint,
                                                                        gpointer) -> gboolean {
    g_idle_add_full(GDK_PRIORITY_REDRAW, [](gpointer until) -> gboolean {
      return g_get_monotonic_time() < *static_cast<gint64*>(until);
    }, new gint64(g_get_monotonic_time() + 2 * G_USEC_PER_SEC), [](gpointer until) { delete static_cast<gint64*>(until); });
    return FALSE;
  }), nullptr);
  DragSource handled({"file:///tmp/handled-file.txt"});
  ASSERT_TRUE(handled.drop_on(view, 200, 450, page.saw(200, 450), page.overs()));
  g_signal_handler_disconnect(view, busy);
  EXPECT_EQ(test_support::run_in_page(page.view, "return dropped;"), nlohmann::json::array({true}));
  // The page and its state are still there after both drops.
  EXPECT_EQ(page.let_through, std::vector<std::string>{});
  EXPECT_EQ(webkit_web_view_get_uri(page.view), page.server.url());
  EXPECT_EQ(page.server.requests().size(), 1u);

  // Navigations of the page's own are untouched once the drops are done.
  EXPECT_EQ(test_support::run_in_page(page.view, "location.href = '/next'; return 1;"), 1);
  EXPECT_TRUE(poll_until([&] { return finished_loading(*page.window, page.server.url() + "next"); }, 10s));
}

// A file from another program: its data comes through the X selection, before the drop from a
// drag that lingers, after it from a quick release.
TEST_F(WebviewWindowTest, ADropTheEngineWouldLoadFromAnotherProgramIsRefused) {
  DropPage page(*app, options("main", ""));
  ASSERT_TRUE(page.loaded());
  GtkWidget* view = GTK_WIDGET(page.view);
  for (int drop = 0; drop < 3; ++drop) {
    ASSERT_TRUE(DragSourceProgram({"file:///tmp/dropped-file.txt"})
                    .drop_on(view, 200, 150 + drop, page.saw(200, 150 + drop), page.overs()));
    ASSERT_TRUE(DragSourceProgram({"file:///tmp/released-file.txt"}).release_on(view, 200, 200 + drop));
  }
  // Last, as the page sees it only while it is still there.
  DragSourceProgram handled({"file:///tmp/handled-file.txt"});
  ASSERT_TRUE(handled.drop_on(view, 200, 450, page.saw(200, 450), page.overs()));
  EXPECT_EQ(test_support::run_in_page(page.view, "return dropped;"), nlohmann::json::array({true}));
  EXPECT_EQ(page.let_through, std::vector<std::string>{});
  EXPECT_EQ(webkit_web_view_get_uri(page.view), page.server.url());
  EXPECT_EQ(page.server.requests().size(), 1u);
}

TEST(ProxySettingsFromEnv, KeepsTheUsersProxyAndAddsLoopback) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                         "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
  // Holds the variables as they were. All eight are cleared first, or the machine's own proxy
  // would leak into the cases.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // Copied before the variable is unset, since the pointer getenv returned may not outlive that.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  using Mode = shell::ProxySettings::Mode;
  const std::vector<std::string> loopback = {"localhost", "127.0.0.0/8", "::1"};
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    Mode mode;
    std::string default_proxy;
    std::vector<std::pair<std::string, std::string>> by_scheme;
    std::vector<std::string> ignore;
  } cases[] = {
      {"nothing set", {}, Mode::system, "", {}, {}},
      {"only no_proxy", {{"no_proxy", "example.com"}}, Mode::system, "", {}, {}},
      {"http proxy without scheme",
       {{"http_proxy", "proxy:3128"}},
       Mode::custom, "", {{"http", "http://proxy:3128"}}, loopback},
      {"upper-case names and a no_proxy list",
       {{"HTTPS_PROXY", "http://secure:8443"}, {"NO_PROXY", " intranet , .corp.example,"}},
       Mode::custom, "", {{"https", "http://secure:8443"}},
       {"intranet", ".corp.example", "localhost", "127.0.0.0/8", "::1"}},
      {"all_proxy as the default",
       {{"all_proxy", "socks5://s:1080"}, {"http_proxy", "http://p:1"}},
       Mode::custom, "socks5://s:1080", {{"http", "http://p:1"}}, loopback},
      {"no_proxy star", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, Mode::none, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for this case and unset again at its end, so the next case starts from a clean
    // environment.
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    const auto settings = shell::proxy_settings_from_env();
    // These checks do not end the test on failure, so the variables are restored below even when a
    // case fails.
    EXPECT_EQ(settings.mode, c.mode);
    EXPECT_EQ(settings.default_proxy, c.default_proxy);
    EXPECT_EQ(settings.by_scheme, c.by_scheme);
    EXPECT_EQ(settings.ignore_hosts, c.ignore);
    for (const auto& [name, value] : c.env) ::unsetenv(name);
  }
  for (const auto& [name, value] : saved) {
    // Variables without a saved value were unset at the start and can stay so.
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
}

}  // namespace
