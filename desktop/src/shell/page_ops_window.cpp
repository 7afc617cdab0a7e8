// Window and webview queries in physical pixels, the maximize and inspector toggles, and
// creating windows.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/bridge.hpp"
#include "shell/content_scheme.hpp"
#include "base/gobject_ptr.hpp"
#include "shell/page_ops_parts.hpp"
#include "base/url.hpp"
#include "shell/window.hpp"

namespace shell {
namespace {

using nlohmann::json;

// The pointers are borrowed and no reference is taken, so a Target is good only while its call is
// being handled and must not be stored for later.
struct Target {
  std::string label;
  WebKitWebView* view;
  GtkWindow* window;
};

// The window the call names ({label}), or the calling window.
Result<Target> target_of(const PageCall& call) {
  // The calling page's window is the default, and an explicit null label counts as none given.
  std::string label = call.page.window_label;
  if (auto found = call.args.find("label"); found != call.args.end() && !found->is_null()) {
    if (!found->is_string()) return fail(call.operation + ": the label must be a string");
    label = found->get<std::string>();
  }
  // The first usable webview with the label wins. An entry whose view is gone is skipped. So is a
  // view outside any window, for which gtk_widget_get_toplevel returns some other widget and not a
  // GtkWindow.
  for (const auto& bridged : bridged_webviews(*call.app)) {
    if (bridged.window_label != label || !bridged.view) continue;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(bridged.view));
    if (!GTK_IS_WINDOW(top)) continue;
    return Target{label, bridged.view, GTK_WINDOW(top)};
  }
  return fail(call.operation + ": window not found: " + label);
}

json position(int x, int y) { return {{"x", x}, {"y", y}}; }
json size(int width, int height) { return {{"width", width}, {"height", height}}; }

// GTK measures in logical pixels and pages in physical ones, so the queries multiply by this whole
// number: 800 by 600 at scale 2 is reported as 1600 by 1200.
int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

// A window has no GdkWindow until it is realized. No state bits are set then, so the flags read
// from here are false.
GdkWindowState state_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// The origin is the top left corner of the GdkWindow in root coordinates, without the frame a
// window manager adds. Before the window is realized, GTK's own idea of the position has to do. An
// origin of (100, 50) at scale 2 is reported as (200, 100).
json inner_position(GtkWindow* window) {
  int x = 0;
  int y = 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(window, &x, &y);
  }
  const int scale = scale_of(window);
  return position(x * scale, y * scale);
}

// The window with the window manager's frame, still in logical pixels; the callers scale it. An
// unrealized window has no frame to measure, so its plain position and size stand in.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{0, 0, 0, 0};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return frame;
}

// The allocation is meaningful only once the window is realized; before that the size GTK plans
// for it is used.
json inner_size(GtkWindow* window) {
  int width = 0;
  int height = 0;
  if (gtk_widget_get_realized(GTK_WIDGET(window))) {
    width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
    height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
  } else {
    gtk_window_get_size(window, &width, &height);
  }
  const int scale = scale_of(window);
  return size(width * scale, height * scale);
}

// Scales by the monitor's own factor, not by that of a window, so each monitor is described in its
// own physical pixels. No monitor gives JSON null, which lets callers pass on a failed lookup
// unchecked. The work area is the part left free by panels and docks.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  // The model may be null, and a JSON string cannot be built from a null pointer, so the name
  // becomes JSON null.
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json()},
          {"size", size(area.width * scale, area.height * scale)},
          {"position", position(area.x * scale, area.y * scale)},
          {"scaleFactor", scale},
          {"workArea",
           {{"position", position(work.x * scale, work.y * scale)},
            {"size", size(work.width * scale, work.height * scale)}}}};
}

// GDK may know no primary monitor, as is usual on Wayland. The first monitor then takes its place,
// and null remains only when there is none at all.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

using Query = std::function<Result<json>(const Target& target, const PageCall& call)>;

// Each query registered here takes the optional `label`: the window is found first, and if that
// fails the query does not run. The query answers synchronously, so the pointers in the target are
// not kept beyond the call.
void register_query(App& app, const std::string& name, Query query) {
  register_operation(app, "core.window." + name, [query](PageCall call, Reply reply) {
    auto target = target_of(call);
    if (!target) return reply(target.error());
    reply(query(*target, call));
  });
}

// Shortcut for yes or no questions that need only the window; a bad label is still handled by
// register_query.
void register_flag(App& app, const std::string& name, std::function<bool(GtkWindow*)> flag) {
  register_query(app, name, [flag](const Target& target, const PageCall&) -> Result<json> { return json(flag(target.window)); });
}

Result<json> unsupported(const PageCall& call) { return fail(call.operation + " is not supported on this platform"); }

// An absolute http(s) URL, or a path of the application's own content.
Result<std::string> window_url(App& app, const std::string& url) {
  // No URL means the start page of the application's own content.
  if (url.empty()) return content_uri(app, "/");
  const auto scheme = Url::scheme_of(url);
  if (!scheme) return content_uri(app, url);
  if (*scheme == "http" || *scheme == "https" || is_content_uri(app, url)) return url;
  return fail("core.window.create: a window may show only http, https or the application's own content: " + url);
}

// Creates a window in fixed steps: options, label, duplicate check, URL, sizes, and only then the
// factory. Every refusal before the factory leaves no window behind.
void register_create(App& app, const WindowFactory& create_window) {
  register_operation(app, "core.window.create", [create_window](PageCall call, Reply reply) {
    auto options = call.args.find("options");
    if (options == call.args.end() || !options->is_object()) {
      return reply(fail("core.window.create: the options must be an object"));
    }
    WindowOptions window;
    window.label = options->value("label", "");
    // A missing label arrives here as an empty string and is judged by valid_label like the
    // others.
    if (!valid_label(window.label)) return reply(fail("core.window.create: invalid window label " + window.label));
    // Pages know the application's windows by its bridged webviews, every window's included.
    for (const auto& bridged : bridged_webviews(*call.app)) {
      if (bridged.window_label == window.label) {
        return reply(fail("core.window.create: a window labelled " + window.label + " already exists"));
      }
    }
    auto url = window_url(*call.app, options->value("url", ""));
    if (!url) return reply(url.error());
    window.url = *url;
    window.title = options->value("title", "");
    // Sizes are forgiving: a missing, non-numeric or out of range value silently keeps the default
    // from WindowOptions. The range is tested before the cast because converting a double that
    // does not fit an int is undefined. 1024.7 gives 1024; 0.5 and 20000 give the default.
    const auto dimension = [&](const char* key, int fallback) {
      auto found = options->find(key);
      if (found == options->end() || !found->is_number()) return fallback;
      const double value = found->get<double>();
      return value >= 1 && value <= 16384 ? static_cast<int>(value) : fallback;
    };
    window.width = dimension("width", window.width);
    window.height = dimension("height", window.height);
    // The factory may be unset, and that is reported as an error before it would be called.
    if (!create_window) return reply(fail("core.window.create: windows cannot be created here"));
    auto created = create_window(*call.app, window);
    if (!created) return reply(created.error());
    reply(json());
  });
}

}  // namespace

std::optional<int> logical_pixel(double physical, int scale) {
  // NaN and infinities go first, since neither has a pixel and NaN would pass through the clamp
  // unchanged. The divisor is held at 1 or more, so a scale of 0 cannot divide by zero. 301 at
  // scale 2 gives 150, and -1 gives -1.
  if (!std::isfinite(physical)) return std::nullopt;
  // Rounded down: -0.5 lies left of the screen, not on its first column.
  const double logical = std::floor(physical / std::max(scale, 1));
  // Clamped while still a double, because casting a value beyond the int range is undefined: 1e12
  // at scale 1 becomes the largest int.
  return static_cast<int>(std::clamp(logical, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

// Registers the window queries, window creation and the webview queries. Except for the two lists
// and core.window.create, the operations act on the window named by `label`, or on the caller's
// own.
void register_window_operations(App& app, const WindowFactory& create_window) {
  register_operation(app, "core.window.get_all_windows", [](PageCall call, Reply reply) {
    json labels = json::array();
    // Several webviews may report the same window, so a label is added only once, in the order
    // first seen.
    auto add = [&](const std::string& label) {
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    };
    for (const auto& bridged : bridged_webviews(*call.app)) add(bridged.window_label);
    reply(labels);
  });
  register_query(app, "scale_factor", [](const Target& t, const PageCall&) -> Result<json> { return json(scale_of(t.window)); });
  register_query(app, "inner_position", [](const Target& t, const PageCall&) -> Result<json> { return inner_position(t.window); });
  // Position and size of the frame both come from frame_of in logical pixels and are scaled here,
  // so the two outer queries describe the same rectangle.
  register_query(app, "outer_position", [](const Target& t, const PageCall&) -> Result<json> {
    const GdkRectangle frame = frame_of(t.window);
    const int scale = scale_of(t.window);
    return position(frame.x * scale, frame.y * scale);
  });
  register_query(app, "inner_size", [](const Target& t, const PageCall&) -> Result<json> { return inner_size(t.window); });
  register_query(app, "outer_size", [](const Target& t, const PageCall&) -> Result<json> {
    const GdkRectangle frame = frame_of(t.window);
    const int scale = scale_of(t.window);
    return size(frame.width * scale, frame.height * scale);
  });
  // Fullscreen, minimized and always on top come from the GdkWindow state and are false before the
  // window is realized. The other flags ask GTK itself.
  register_flag(app, "is_fullscreen", [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  register_flag(app, "is_minimized", [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  register_flag(app, "is_maximized", [](GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; });
  register_flag(app, "is_focused", [](GtkWindow* w) { return gtk_window_is_active(w) != FALSE; });
  register_flag(app, "is_decorated", [](GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; });
  register_flag(app, "is_resizable", [](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; });
  // Answered by the resizable property, which is also the condition internal_toggle_maximize
  // checks before it acts.
  register_flag(app, "is_maximizable", [](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; });
  // Constant for every window, though the label must still name one.
  register_flag(app, "is_minimizable", [](GtkWindow*) { return true; });
  register_flag(app, "is_closable", [](GtkWindow* w) { return gtk_window_get_deletable(w) != FALSE; });
  // Tells whether the window has been shown, not whether it can be seen: a minimized window still
  // counts as visible.
  register_flag(app, "is_visible", [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
  register_flag(app, "is_enabled", [](GtkWindow* w) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE; });
  register_flag(app, "is_always_on_top", [](GtkWindow* w) { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; });
  register_query(app, "title", [](const Target& t, const PageCall&) -> Result<json> {
    // GTK returns null for a window without a title; the page gets an empty string instead.
    const char* title = gtk_window_get_title(t.window);
    return json(title ? title : "");
  });
  // Either sign is enough for dark: the application's preference, or a theme name ending in
  // `-dark`. `Adwaita-dark` is dark even with the preference off.
  register_query(app, "theme", [](const Target& t, const PageCall&) -> Result<json> {
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(t.window)), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme, nullptr);
    // g_object_get hands out a newly allocated string; the owner frees it on return, after the
    // suffix has been read.
    const GCharPtr owned(theme);
    if (theme && g_str_has_suffix(theme, "-dark")) dark = TRUE;
    return json(dark ? "dark" : "light");
  });
  register_query(app, "current_monitor", [](const Target& t, const PageCall&) -> Result<json> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(t.window));
    // A window that is not realized is on no monitor yet, so the primary one is described.
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_monitor(display));
  });
  register_query(app, "primary_monitor", [](const Target& t, const PageCall&) -> Result<json> {
    return monitor_json(primary_monitor(gtk_widget_get_display(GTK_WIDGET(t.window))));
  });
  register_query(app, "available_monitors", [](const Target& t, const PageCall&) -> Result<json> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(t.window));
    json monitors = json::array();
    // Listed in GDK's own order; the primary monitor is not necessarily first.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  });
  // Takes physical pixels and compares in logical ones, because GDK gives monitor geometry in
  // logical pixels. Answers null when the point lies on no monitor.
  register_query(app, "monitor_from_point", [](const Target& t, const PageCall& call) -> Result<json> {
    const auto x = call.args.find("x");
    const auto y = call.args.find("y");
    if (x == call.args.end() || y == call.args.end() || !x->is_number() || !y->is_number()) {
      return fail("core.window.monitor_from_point: x and y must be numbers");
    }
    // The window's scale is used since the monitor, and with it its own scale, is not known yet.
    const int scale = scale_of(t.window);
    const auto px = logical_pixel(x->get<double>(), scale);
    const auto py = logical_pixel(y->get<double>(), scale);
    if (!px || !py) return fail("core.window.monitor_from_point: x and y must be finite");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(t.window));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      // The right and bottom edges are exclusive, so neighbours do not overlap. With a monitor at
      // 0 of width 1920, x = 3839 at scale 2 becomes 1919 and is inside, while 3840 becomes 1920
      // and belongs to the next one.
      if (*px >= area.x && *px < area.x + area.width && *py >= area.y && *py < area.y + area.height) {
        return monitor_json(monitor);
      }
    }
    return json();
  });
  register_query(app, "cursor_position", [](const Target& t, const PageCall&) -> Result<json> {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(t.window)));
    // A display may have no seat, and a seat may have no pointer; both end in the same error.
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("core.window.cursor_position: there is no pointer");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Multiplied by the same scale monitor_from_point divides by, so a position from here can be
    // handed to it: 150 at scale 2 is reported as 300 and read back as 150.
    const int scale = scale_of(t.window);
    return position(x * scale, y * scale);
  });
  // Registered so that pages get a clear error; an unknown label is reported before it.
  register_query(app, "activity_name", [](const Target&, const PageCall& call) { return unsupported(call); });
  register_query(app, "scene_identifier", [](const Target&, const PageCall& call) { return unsupported(call); });
  // A window that cannot be resized is left as it is, and the reply is null either way. GTK only
  // asks the window manager for the change, so is_maximized may give the old answer for a moment
  // afterwards.
  register_query(app, "internal_toggle_maximize", [](const Target& t, const PageCall&) -> Result<json> {
    if (gtk_window_get_resizable(t.window)) {
      if (gtk_window_is_maximized(t.window)) {
        gtk_window_unmaximize(t.window);
      } else {
        gtk_window_maximize(t.window);
      }
    }
    return json();
  });
  register_create(app, create_window);

  // One entry for each bridged webview, without removing repeats as get_all_windows does. A
  // webview has no label of its own here, so it carries that of its window.
  register_operation(app, "core.webview.get_all_webviews", [](PageCall call, Reply reply) {
    json views = json::array();
    for (const auto& bridged : bridged_webviews(*call.app)) {
      views.push_back({{"label", bridged.window_label}, {"windowLabel", bridged.window_label}});
    }
    reply(views);
  });
  // The counterpart of register_query under the `core.webview.` prefix, with the label still
  // naming the window. The reference to app is used only during registration; the stored handler
  // captures just the query.
  auto register_webview_query = [&app](const std::string& name, Query query) {
    register_operation(app, "core.webview." + name, [query](PageCall call, Reply reply) {
      auto target = target_of(call);
      if (!target) return reply(target.error());
      reply(query(*target, call));
    });
  };
  register_webview_query("webview_position", [](const Target& t, const PageCall&) -> Result<json> {
    int x = 0;
    int y = 0;
    // Maps the view's top left corner into the coordinates of its window, so the result is
    // relative to the window and not to the screen. The two share an ancestor because target_of
    // took the window from this view.
    gtk_widget_translate_coordinates(GTK_WIDGET(t.view), GTK_WIDGET(t.window), 0, 0, &x, &y);
    const int scale = scale_of(t.window);
    return position(x * scale, y * scale);
  });
  register_webview_query("webview_size", [](const Target& t, const PageCall&) -> Result<json> {
    const int scale = scale_of(t.window);
    // The allocation is in logical pixels, so it is scaled by the window's factor like the other
    // sizes.
    return size(gtk_widget_get_allocated_width(GTK_WIDGET(t.view)) * scale,
                gtk_widget_get_allocated_height(GTK_WIDGET(t.view)) * scale);
  });
  // The inspector opens only where the webview allows developer tools.
  register_webview_query("internal_toggle_devtools", [](const Target& t, const PageCall&) -> Result<json> {
    WebKitSettings* settings = webkit_web_view_get_settings(t.view);
    // Without developer extras the call does nothing and still succeeds with null, so the page is
    // not told that the inspector stayed closed.
    if (!webkit_settings_get_enable_developer_extras(settings)) return json();
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(t.view);
    // The inspector has a web view of its own once it is open, so a non-null result is taken to
    // mean open and the call closes it.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return json();
  });
}

}  // namespace shell
