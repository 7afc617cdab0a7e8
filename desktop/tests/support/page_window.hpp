// A plain GtkWindow with one WebKitWebView for window tests, wired like the application's own
// windows: its web context and webview go through the application's webview hooks. Main thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace test_support {

// Runs body as an async function in the main world of view's page (await allowed; return a
// value). Returns its JSON-converted result, or {"exception": text} when it threw or timed out.
// world names an isolated script world to run in instead.
nlohmann::json run_in_page(WebKitWebView* view, const std::string& body,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10),
                           const char* world = nullptr);

// window.veltrin.invoke(operation, args) from view's page: {"ok": true, "value": ...} or
// {"ok": false, "error": text}.
nlohmann::json invoke_in_page(WebKitWebView* view, const std::string& operation,
                              const nlohmann::json& args = nlohmann::json::object());

class PageWindow : public shell::Window {
 public:
  // Shown at 0,0 with the given inner size, in app's web context.
  PageWindow(shell::App& app, std::string label, int width = 640, int height = 480);
  ~PageWindow() override;

  const std::string& label() const override { return m_label; }
  shell::Result<void> show() override;
  shell::Result<void> hide() override;
  shell::Result<void> minimize() override;
  shell::Result<void> set_focus() override;

  WebKitWebView* view() const { return m_view; }
  GtkWidget* widget() const { return m_window; }

  // Loads uri and waits until the load has finished. False on failure or timeout.
  bool load(const std::string& uri);
  // The committed URI.
  std::string uri() const;

  nlohmann::json run(const std::string& body) { return run_in_page(m_view, body); }
  nlohmann::json invoke(const std::string& operation, const nlohmann::json& args = nlohmann::json::object()) {
    return invoke_in_page(m_view, operation, args);
  }

 private:
  std::string m_label;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
};

}  // namespace test_support
