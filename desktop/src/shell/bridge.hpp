// The script bridge: window.veltrin in every top-level page, calls carried by a WebKit script
// message handler with reply, admitted by the permission layer and dispatched by "area.name".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/permissions.hpp"
#include "shell/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// A stored object of one webview, named by a resource id that pages pass back.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<void> object);
  std::shared_ptr<void> get(std::uint32_t rid) const;
  std::shared_ptr<void> take(std::uint32_t rid);  // removes it
  bool close(std::uint32_t rid);                  // false when there was none

 private:
  mutable std::mutex m_mutex;
  std::uint32_t m_next = 1;
  std::map<std::uint32_t, std::shared_ptr<void>> m_objects;
};

// A function-valued argument of a call. send() calls that function in the page once per
// message, in the order sent. Any thread; copies share the channel.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::function<void(const nlohmann::json&)> sender) : m_send(std::move(sender)) {}
  explicit operator bool() const { return static_cast<bool>(m_send); }
  void send(const nlohmann::json& message) const {
    if (m_send) m_send(message);
  }

 private:
  std::function<void(const nlohmann::json&)> m_send;
};

struct PageCall {
  std::string operation;  // "updater.check"
  nlohmann::json args;    // always an object; channel members are left out
  std::map<std::string, Channel> channels;  // args member name -> channel
  Scopes scopes;          // of the grants that admitted the call
  PageContext page;
  std::uint64_t webview_id = 0;
  std::shared_ptr<ResourceTable> resources;  // the calling webview's table
  AppHandle app;
};

// Resolves (value) or rejects (error message) the page's promise. Call once, from any thread.
using Reply = std::function<void(Result<nlohmann::json>)>;
using Operation = std::function<void(PageCall call, Reply reply)>;

// Registers an operation under its page name. Main thread, before the first window.
void register_operation(std::string name, Operation operation);

// Attaches the bridge to the application: window.veltrin and the message handler in every
// webview created from now on (through the webview hooks), and application events forwarded to
// the pages that listen. Calls reach operations only after app's PermissionLayer (managed state)
// has admitted them; without one every call is refused. Main thread, before the first window;
// calling it again points the bridge at another application.
void install_bridge(App& app);

// A page script run at document start in the top frame of every bridged page, after the bridge's
// own script, so window.veltrin is there. Main thread, before the first window.
void add_page_script(std::string source);

// A webview the bridge serves. view is valid on the main thread until the webview is destroyed.
struct BridgedWebview {
  std::uint64_t id;
  std::string window_label;
  WebKitWebView* view;
};

// The webviews alive now, oldest first. Main thread.
std::vector<BridgedWebview> bridged_webviews();

// The page context of a webview: its window label and its committed top-level page. Main thread.
PageContext page_context(std::uint64_t webview_id);

// Page listeners of application events. Every event emitted through App::emit reaches the
// listeners of its name in all pages, with the message {event, id, payload}. Main thread.
std::uint64_t add_page_listener(std::uint64_t webview_id, std::string event, Channel channel);
void remove_page_listener(std::uint64_t webview_id, const std::string& event, std::uint64_t id);

// Emits through app.emit, so native listeners hear it, but only pages in windows labelled
// target_label receive it. Main thread.
void emit_to_window(App& app, const std::string& target_label, const std::string& event,
                    const std::string& payload_json);

// JSON text of value with invalid UTF-8 replaced, never throwing. A value made by
// preformatted_json is written as the text it carries.
std::string to_json_text(const nlohmann::json& value);

// A reply value that the operation wrote as JSON text itself, so that the page sees its members
// in the order written. text must be valid JSON.
nlohmann::json preformatted_json(const std::string& text);

}  // namespace shell
