#include "shell/webview_window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "shell/drop_guard.hpp"
#include "base/gobject_ptr.hpp"
#include "shell/image.hpp"
#include "shell/main_thread.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "shell/web_footprint.hpp"

namespace shell {
namespace {

// A view with a content manager and settings of its own, app's on_webview hooks run on it, in
// the web process of related where one is given. Floating until a window takes it.
WebKitWebView* new_hooked_view(App& app, const std::string& label, WebKitWebView* related = nullptr) {
  const auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Settings of its own, whatever the related view has: the hooks change them.
  const auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  // A related view brings its web context along.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, related ? "related-view" : "web-context",
      related ? static_cast<gpointer>(related) : static_cast<gpointer>(web_context(app)), "settings", settings.get(),
      "user-content-manager", content.get(), nullptr));
  for (const auto& hook : app.webview_hooks().on_webview) hook(view, content.get(), label);
  return view;
}

const char* env_either(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (!value || !*value) value = std::getenv(upper);
  return value && *value ? value : nullptr;
}

// Proxy variables are often written without a scheme ("proxy:3128"); GIO needs one.
std::string proxy_uri(const char* value) {
  std::string uri(trim(value));
  if (uri.find("://") == std::string::npos) uri = "http://" + uri;
  return uri;
}

void apply_proxy_settings(WebKitWebContext* context) {
  const ProxySettings wanted = proxy_settings_from_env();
  if (wanted.mode == ProxySettings::Mode::system) return;
  auto* manager = webkit_web_context_get_website_data_manager(context);
  if (wanted.mode == ProxySettings::Mode::none) {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    return;
  }
  std::vector<const char*> ignore;
  for (const auto& host : wanted.ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  const Owned<WebKitNetworkProxySettings, webkit_network_proxy_settings_free> settings(
      webkit_network_proxy_settings_new(wanted.default_proxy.empty() ? nullptr : wanted.default_proxy.c_str(),
                                        ignore.data()));
  for (const auto& [scheme, uri] : wanted.by_scheme) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), scheme.c_str(), uri.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings.get());
}

// The prepared view whose web process a window's view shares: kept until that view's first
// load has ended, so that the process is never left without a page in between.
constexpr const char* k_starter_key = "shell-process-starter";

void drop_starter(WebKitWebView* view) {
  if (!g_object_get_data(G_OBJECT(view), k_starter_key)) return;
  g_signal_handlers_disconnect_by_data(view, const_cast<char*>(k_starter_key));
  g_object_set_data(G_OBJECT(view), k_starter_key, nullptr);
}

void keep_starter_until_loaded(WebKitWebView* view, GObjectPtr<WebKitWebView> starter) {
  g_object_set_data_full(G_OBJECT(view), k_starter_key, new GObjectPtr<WebKitWebView>(std::move(starter)),
                         [](gpointer held) { delete static_cast<GObjectPtr<WebKitWebView>*>(held); });
  auto* tag = const_cast<char*>(k_starter_key);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* self, WebKitLoadEvent event, gpointer) {
    // A failed load ends with this event too.
    if (event == WEBKIT_LOAD_FINISHED) drop_starter(self);
  }), tag);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* self, WebKitWebProcessTerminationReason, gpointer) {
                     drop_starter(self);
                   }), tag);
}

guint32 focus_timestamp(GtkWindow* window) {
  // Without an input event to take the time from (a tray click arrives over D-Bus), the X
  // server's own time keeps the request from being treated as stale.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
  return GDK_CURRENT_TIME;
}

}  // namespace

struct WebviewWindowSignals {
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    auto app = self->m_app.lock();
    if (!app || !app->close_request_handler()) return FALSE;
    return app->close_request_handler()(*self) ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    self->m_window = nullptr;
    self->m_view = nullptr;
    self->m_warning = nullptr;
    self->m_warning_label = nullptr;
    self->m_delete_handler = 0;
    self->m_destroy_handler = 0;
  }
};

ProxySettings proxy_settings_from_env() {
  ProxySettings settings;
  const char* all = env_either("all_proxy", "ALL_PROXY");
  const char* http = env_either("http_proxy", "HTTP_PROXY");
  const char* https = env_either("https_proxy", "HTTPS_PROXY");
  if (!all && !http && !https) return settings;

  const char* no_proxy = env_either("no_proxy", "NO_PROXY");
  std::vector<std::string> ignore;
  if (no_proxy) {
    std::string_view rest(no_proxy);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string host(trim(rest.substr(0, comma)));
      if (host == "*") {
        settings.mode = ProxySettings::Mode::none;
        return settings;
      }
      if (!host.empty()) ignore.push_back(std::move(host));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  for (const char* loopback : {"localhost", "127.0.0.0/8", "::1"}) ignore.emplace_back(loopback);

  settings.mode = ProxySettings::Mode::custom;
  if (all) settings.default_proxy = proxy_uri(all);
  if (http) settings.by_scheme.emplace_back("http", proxy_uri(http));
  if (https) settings.by_scheme.emplace_back("https", proxy_uri(https));
  settings.ignore_hosts = std::move(ignore);
  return settings;
}

struct WebContextState {
  GObjectPtr<WebKitWebContext> context;
  // The view of prepare_webview, not yet in a window: its label and our reference.
  std::string prepared_label;
  GObjectPtr<WebKitWebView> prepared_view;
};

std::shared_ptr<WebContextState> make_web_context_state() { return std::make_shared<WebContextState>(); }

WebKitWebContext* web_context(App& app) {
  assert_main_thread();
  auto& state = app.web_context_state();
  if (!state.context) {
    state.context = GObjectPtr<WebKitWebContext>::adopt(new_web_context());
    apply_proxy_settings(state.context.get());
    for (const auto& hook : app.webview_hooks().on_context) hook(state.context.get());
  }
  return state.context.get();
}

void prepare_webview(App& app, const std::string& label, const std::string& url) {
  assert_main_thread();
  auto& state = app.web_context_state();
  if (state.prepared_view || label.empty()) return;
  state.prepared_label = label;
  // No hooks: this view never shows a page of its own, nor takes a call.
  state.prepared_view = GObjectPtr<WebKitWebView>::adopt_sink(
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(app), nullptr)));
  // An empty document at the page's own site starts a web process for that site without a request.
  webkit_web_view_load_html(state.prepared_view.get(), "", url.c_str());
}

Result<std::shared_ptr<WebviewWindow>> WebviewWindow::create(App& app, const WindowOptions& options) {
  assert_main_thread();
  if (options.label.empty()) return fail("a window needs a label");
  if (app.find_window(options.label)) {
    return fail("a window labelled `" + options.label + "` already exists");
  }
  if (!Url::parse_strict(options.url)) {
    return fail("invalid window URL `" + options.url + "`");
  }
  if (options.icon &&
      (options.icon->width == 0 || options.icon->height == 0 ||
       options.icon->rgba.size() != std::size_t{options.icon->width} * options.icon->height * 4)) {
    return fail("the window icon's pixels do not match its size");
  }

  std::shared_ptr<WebviewWindow> self(new WebviewWindow());
  self->m_label = options.label;
  self->m_app = app.handle();

  auto& state = app.web_context_state();
  // A view of its own in the prepared view's web process, which is started already: a load over
  // the prepared view's unfinished empty document was now and then dropped by WebKit, and waiting
  // for that document's end cost a round of the main loop while the window first painted.
  GObjectPtr<WebKitWebView> starter;
  if (state.prepared_view && state.prepared_label == options.label) {
    starter = std::exchange(state.prepared_view, nullptr);
    state.prepared_label.clear();
  }
  // Ours until the window takes it.
  const auto view = GObjectPtr<WebKitWebView>::adopt_sink(new_hooked_view(app, options.label, starter.get()));
  if (starter) keep_starter_until_loaded(view.get(), std::move(starter));
  self->m_view = view.get();
  refuse_drop_navigation(self->m_view);

  self->m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(self->m_window, options.title.c_str());
  gtk_window_set_default_size(self->m_window, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    // The minimum is asked of the view, so it holds for the inner size whatever the decorations.
    gtk_widget_set_size_request(GTK_WIDGET(self->m_view), options.min_width, options.min_height);
  }
  // The pixbuf has its own copy of the pixels: the image may go away before the window does.
  if (options.icon) gtk_window_set_icon(self->m_window, image_pixbuf(*options.icon).get());
  // The bar sits above the page, hidden until a warning is shown; a window menu goes above both.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  self->m_warning = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(self->m_warning), GTK_MESSAGE_WARNING);
  self->m_warning_label = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(self->m_warning_label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(self->m_warning_label), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(self->m_warning))),
                    self->m_warning_label);
  gtk_widget_show(self->m_warning_label);
  gtk_widget_set_no_show_all(self->m_warning, TRUE);
  gtk_box_pack_start(GTK_BOX(box), self->m_warning, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(self->m_view), TRUE, TRUE, 0);
  gtk_widget_show(box);
  gtk_container_add(GTK_CONTAINER(self->m_window), box);

  self->m_delete_handler = g_signal_connect(self->m_window, "delete-event",
                                            G_CALLBACK(WebviewWindowSignals::on_delete_event),
                                            self.get());
  self->m_destroy_handler = g_signal_connect(self->m_window, "destroy",
                                             G_CALLBACK(WebviewWindowSignals::on_destroy), self.get());

  webkit_web_view_load_uri(self->m_view, options.url.c_str());
  gtk_widget_show(GTK_WIDGET(self->m_view));
  if (options.visible) gtk_widget_show(GTK_WIDGET(self->m_window));

  app.add_window(self);
  return self;
}

WebviewWindow::~WebviewWindow() {
  if (!m_window) return;
  g_signal_handler_disconnect(m_window, m_delete_handler);
  g_signal_handler_disconnect(m_window, m_destroy_handler);
  gtk_widget_destroy(GTK_WIDGET(m_window));
}

Result<void> WebviewWindow::show() {
  assert_main_thread();
  if (!m_window) return fail("the window `" + m_label + "` has been destroyed");
  gtk_widget_show(GTK_WIDGET(m_window));
  return {};
}

Result<void> WebviewWindow::hide() {
  assert_main_thread();
  if (!m_window) return fail("the window `" + m_label + "` has been destroyed");
  gtk_widget_hide(GTK_WIDGET(m_window));
  return {};
}

Result<void> WebviewWindow::show_warning(const std::string& text) {
  assert_main_thread();
  if (!m_window) return fail("the window `" + m_label + "` has been destroyed");
  gtk_label_set_text(GTK_LABEL(m_warning_label), text.c_str());
  gtk_widget_show(m_warning);
  return {};
}

void WebviewWindow::hide_warning() {
  assert_main_thread();
  if (m_warning) gtk_widget_hide(m_warning);
}

std::string WebviewWindow::warning() const {
  if (!m_warning || !gtk_widget_get_visible(m_warning)) return {};
  return gtk_label_get_text(GTK_LABEL(m_warning_label));
}

Result<void> WebviewWindow::minimize() {
  assert_main_thread();
  if (!m_window) return fail("the window `" + m_label + "` has been destroyed");
  gtk_window_iconify(m_window);
  return {};
}

Result<void> WebviewWindow::set_focus() {
  assert_main_thread();
  if (!m_window) return fail("the window `" + m_label + "` has been destroyed");
  gtk_window_present_with_time(m_window, focus_timestamp(m_window));
  return {};
}

}  // namespace shell
