// The script bridge: a page global, named by the product, in every top-level page, calls carried by a WebKit script
// message handler with reply, admitted by the permission layer and dispatched by "area.name".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "base/json_text.hpp"
#include "base/permissions.hpp"
#include "base/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// The stored objects of one webview, named by resource ids that pages pass back. Each object
// keeps its kind, so an id naming an object of another kind is never misread. Any thread.
class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
  // Menus and tray icons are GTK's: when the last holder is a worker (a call still running when
  // its page went), the objects go on the main thread.
  ~ResourceTable();

  template <typename T>
  std::uint32_t add(std::shared_ptr<T> object) {
    return add_entry(std::move(object), typeid(T));
  }
  // The object under rid; null when there is none or it is not a T.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    return std::static_pointer_cast<T>(get_entry(rid, typeid(T)));
  }
  // Removes rid only while it still names object; false otherwise.
  template <typename T>
  bool take_if_same(std::uint32_t rid, const std::shared_ptr<T>& object) {
    return take_entry_if(rid, object.get());
  }
  bool close(std::uint32_t rid);  // false when there was none
  bool contains(std::uint32_t rid) const;

  // What another unit keeps beside this table's objects, one of each type, made on first use.
  template <typename T>
  std::shared_ptr<T> attachment() {
    std::lock_guard lock(m_mutex);
    auto& slot = m_attachments[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::type_index kind;
  };
  std::uint32_t add_entry(std::shared_ptr<void> object, std::type_index kind);
  std::shared_ptr<void> get_entry(std::uint32_t rid, std::type_index kind) const;
  bool take_entry_if(std::uint32_t rid, const void* object);

  mutable std::mutex m_mutex;
  std::uint32_t m_next = 1;
  std::map<std::uint32_t, Entry> m_objects;
  std::map<std::type_index, std::shared_ptr<void>> m_attachments;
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

// A reply value that the page receives as a Uint8Array of bytes: they travel as base64, not as
// a JSON array of numbers. Only the whole value of a reply can be one. Pure, any thread.
nlohmann::json page_bytes(std::span<const std::uint8_t> bytes);
using Operation = std::function<void(PageCall call, Reply reply)>;

// A call as the page script sends it: the calling document's URL, a line feed, then a JSON
// object with "operation", "args" (absent or null counts as {}) and "channels" (args member name
// -> channel id). Fails with "malformed call", "malformed call: the arguments are nested too
// deeply" or "<operation>: the arguments must be an object". Pure, any thread.
struct DecodedCall {
  std::string document_url;
  std::string operation;
  nlohmann::json args;  // an object
  std::map<std::string, std::uint64_t> channels;
};
Result<DecodedCall> decode_page_call(std::string_view text);

// The bridge's state of an application, made with it; App::bridge_state finds it.
std::shared_ptr<BridgeState> make_bridge_state();

// Registers an operation of app under its page name. Main thread, before the first window.
void register_operation(App& app, std::string name, Operation operation);

// Attaches the bridge to the application: the page global and the message handler in every
// webview created from now on (through its webview hooks), and application events forwarded to
// the pages that listen. Calls reach operations only after app's PermissionLayer (managed state)
// has admitted them; without one every call is refused. Main thread, before the first window;
// calling it again changes nothing.
void install_bridge(App& app);

// Names the page global that carries the bridge (window[name]): the product's name, handed over
// while the application is assembled. Until it is named, pages get neither the global nor the
// page scripts below, so no call can be made. Main thread, before the first window.
void set_page_global(App& app, std::string name);

// Adds member to the page global: expression is JavaScript evaluated once in every page, with
// invoke (the bridge's call) and freeze (Object.freeze) in scope, for example
// `freeze({ getCurrent: () => invoke("deep_link.get_current") })`. Members keep the order added;
// one added again replaces the earlier. "invoke" and "event" are the bridge's own. Main thread,
// before the first window.
void add_page_helper(App& app, std::string member, std::string expression);

// A page script run at document start in the top frame of every page app's bridge serves, after
// the bridge's own script. source is a JavaScript function expression, called with the page
// global. Main thread, before the first window.
void add_page_script(App& app, std::string source);

// A webview the bridge serves. view is valid on the main thread until the webview is destroyed.
struct BridgedWebview {
  std::uint64_t id;
  std::string window_label;
  WebKitWebView* view;
};

// The webviews alive now, oldest first. Main thread.
std::vector<BridgedWebview> bridged_webviews(App& app);

// The page context of a webview: its window label and its committed top-level page. Main thread.
PageContext page_context(App& app, std::uint64_t webview_id);

// Page listeners of application events. Every event emitted through App::emit reaches the
// listeners of its name in all pages, with the message {event, id, payload}. Main thread.
std::uint64_t add_page_listener(App& app, std::uint64_t webview_id, std::string event, Channel channel);
void remove_page_listener(App& app, std::uint64_t webview_id, const std::string& event, std::uint64_t id);

// Emits through app.emit, so native listeners hear it, but only pages in windows labelled
// target_label receive it. Main thread.
void emit_to_window(App& app, const std::string& target_label, const std::string& event,
                    const std::string& payload_json);

}  // namespace shell
