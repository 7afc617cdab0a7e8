// A toplevel GtkWindow holding one WebKitWebView that shows an external page. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "base/result.hpp"
#include "base/rgba_image.hpp"
#include "shell/window.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

struct WindowOptions {
  std::string label;
  std::string url;  // absolute; loaded as an external page
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;  // minimum inner size; 0 leaves it to the content
  int min_height = 0;
  std::optional<RgbaImage> icon;
  bool visible = true;  // shown right after creation
};

// Every window's close request goes to App::close_request_handler; without one a close request
// destroys the window.

// The application's part of the windows: its web context and the prepared view. Made with the App.
std::shared_ptr<WebContextState> make_web_context_state();

// The one web context of app's webviews, made on first use: the loopback proxy bypass is
// applied, then every on_context hook of app runs once. Main thread.
WebKitWebContext* web_context(App& app);

// Starts, ahead of app's window that will be labelled label and show url, what its webview needs:
// the web context and WebKit's network and web processes, the web process by a view of no
// window that loads an empty document of url's site and sends no request. WebviewWindow::create
// for that label then makes its view in that web process, so the page's load goes straight to a
// started process; the prepared view goes once that load has ended. No window is created and no
// on_webview hook runs; a second call before that window exists does nothing. Main thread.
void prepare_webview(App& app, const std::string& label, const std::string& url);

class WebviewWindow final : public Window {
 public:
  // Builds the window and its webview, runs the on_webview hooks, loads options.url (a prepared
  // view once its empty document has ended), registers the window with app and shows it when
  // options.visible. Fails on an empty or taken label, a URL that is not absolute, or an icon
  // whose pixels do not match its size.
  static Result<std::shared_ptr<WebviewWindow>> create(App& app, const WindowOptions& options);

  ~WebviewWindow() override;
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;

  const std::string& label() const override { return m_label; }
  // Each fails once the window has been destroyed.
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> set_focus() override;

  // A warning bar above the page with text, in place of the one shown. Fails once the window
  // has been destroyed.
  Result<void> show_warning(const std::string& text);
  void hide_warning();
  // The text of the bar shown; empty when none is.
  std::string warning() const;

  // Null once the window has been destroyed.
  GtkWindow* gtk_window() const { return m_window; }
  WebKitWebView* webview() const { return m_view; }

 private:
  WebviewWindow() = default;
  friend struct WebviewWindowSignals;

  std::string m_label;
  std::weak_ptr<App> m_app;  // asked about close requests
  GtkWindow* m_window = nullptr;  // owned by GTK; we destroy it in our destructor
  WebKitWebView* m_view = nullptr;
  GtkWidget* m_warning = nullptr;  // a GtkInfoBar, hidden while no warning is shown
  GtkWidget* m_warning_label = nullptr;
  unsigned long m_delete_handler = 0;
  unsigned long m_destroy_handler = 0;
};

// Where the proxy of the environment leads when the user has named one. Loopback never goes
// through it: a local server behind a proxy would otherwise show a blank page.
struct ProxySettings {
  enum class Mode { system, none, custom } mode = Mode::system;
  std::string default_proxy;                                   // custom: for every scheme
  std::vector<std::pair<std::string, std::string>> by_scheme;  // custom: scheme -> proxy URI
  std::vector<std::string> ignore_hosts;                       // custom: hosts reached directly
};

// Reads http_proxy, https_proxy, all_proxy and no_proxy (lower case first, then upper case).
// Mode::system when none names a proxy. Pure apart from getenv; any thread.
ProxySettings proxy_settings_from_env();

}  // namespace shell
