/*
 * Puts a single WebKit view in a GTK window and runs scripts in its page while the test waits.
 * WebKit answers by signals and callbacks on the main loop, so load() and run_in_page() start the
 * work and then iterate that loop until a flag is set or time runs out. invoke_in_page() builds on
 * run_in_page() and turns the page's answer or error into JSON. The constructor has to finish
 * before a load, since it runs the application's webview hooks on the new view.
 */
#include "support/page_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/webview_window.hpp"
#include "support/spin.hpp"

namespace test_support {
namespace {

// Lives on the stack of load(), and the two signal handlers there write to it.
struct LoadWait {
  bool finished = false;
  bool failed = false;
};

}  // namespace

PageWindow::PageWindow(shell::App& app, std::string label, int width, int height) : m_label(std::move(label)) {
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(m_window), width, height);
  gtk_window_move(GTK_WINDOW(m_window), 0, 0);
  gtk_window_set_title(GTK_WINDOW(m_window), m_label.c_str());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebContext* context = shell::web_context(app);
  // Test pages are all on loopback: no proxy, and no reading of the desktop's proxy settings.
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  // The hooks get the same content manager the view was built with, before anything is loaded, so
  // what they add to it is in place for the first page. The unref below comes after them because
  // the view holds its own reference.
  for (const auto& hook : app.webview_hooks().on_webview) hook(m_view, content, m_label);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  gtk_widget_show_all(m_window);
}

// Destroying the toplevel destroys the view inside it, so pointers got from view() or widget() end
// here too.
PageWindow::~PageWindow() { gtk_widget_destroy(m_window); }

shell::Result<void> PageWindow::show() {
  gtk_widget_show(m_window);
  return {};
}

shell::Result<void> PageWindow::hide() {
  gtk_widget_hide(m_window);
  return {};
}

shell::Result<void> PageWindow::minimize() {
  gtk_window_iconify(GTK_WINDOW(m_window));
  return {};
}

shell::Result<void> PageWindow::set_focus() {
  gtk_window_present(GTK_WINDOW(m_window));
  return {};
}

bool PageWindow::load(const std::string& uri) {
  LoadWait wait;
  const gulong changed = g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                            if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadWait*>(data)->finished = true;
                                          }),
                                          &wait);
  const gulong failed = g_signal_connect(m_view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) -> gboolean {
                                           // A failure only sets a mark: WebKit still reports
                                           // WEBKIT_LOAD_FINISHED afterwards, and that is what
                                           // ends the wait.
                                           static_cast<LoadWait*>(data)->failed = true;
                                           return FALSE;
                                         }),
                                         &wait);
  webkit_web_view_load_uri(m_view, uri.c_str());
  const bool done = iterate_until([&] { return wait.finished; });
  // The handlers hold a pointer to the local wait, so both must go before returning, after a
  // timeout as well.
  g_signal_handler_disconnect(m_view, changed);
  g_signal_handler_disconnect(m_view, failed);
  return done && !wait.failed;
}

std::string PageWindow::uri() const {
  // WebKit gives null until something has been loaded.
  const char* uri = webkit_web_view_get_uri(m_view);
  return uri ? uri : "";
}

nlohmann::json run_in_page(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout,
                           const char* world) {
  // Heap-held: a call that times out still answers later and frees it then.
  struct Outcome {
    bool done = false;
    bool abandoned = false;
    nlohmann::json value;
  };
  auto* outcome = new Outcome;
  // The inner async function lets body use both await and return. A body of "return 1 + 1" comes
  // back as the text {"value":2}; one that returns nothing gives {}, because JSON.stringify drops
  // undefined.
  const std::string wrapped = "try { return JSON.stringify({ value: await (async () => { " + body +
                              " })() }); } catch (error) { return JSON.stringify({ exception: String(error) }); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, world, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          out->value = {{"exception", error ? error->message : "no result"}};
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          // Parsing without exceptions gives a discarded value for bad text, so nothing is thrown
          // through WebKit's C callback.
          out->value = nlohmann::json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        if (out->abandoned) {
          delete out;
        } else {
          out->done = true;
        }
      },
      outcome);
  if (!iterate_until([&] { return outcome->done; }, timeout)) {
    // From here the callback owns outcome and deletes it. Both sides run on the main thread, so
    // the flag cannot change halfway through the callback.
    outcome->abandoned = true;
    return {{"exception", "timed out"}};
  }
  nlohmann::json value = std::move(outcome->value);
  delete outcome;
  // Unwraps {"value":2} to 2; an {"exception": ...} object has no such key and is returned whole.
  if (value.is_object() && value.contains("value")) return value["value"];
  return value;
}

nlohmann::json invoke_in_page(WebKitWebView* view, const std::string& operation, const nlohmann::json& args) {
  // dump() writes the operation and arguments as JavaScript literals, quotes and escapes included.
  // A rejection with a string is passed on unchanged, while a thrown Error("x") reads "thrown:
  // Error: x".
  const std::string body = "try { return { ok: true, value: await window.veltrin.invoke(" +
                           nlohmann::json(operation).dump() + ", " + args.dump() +
                           ") }; } catch (error) { return { ok: false, error: typeof error === \"string\" ? error : \"thrown: \" + String(error) } }";
  return run_in_page(view, body);
}

}  // namespace test_support
