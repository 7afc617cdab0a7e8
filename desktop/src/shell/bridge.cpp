#include "shell/bridge.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <optional>
#include <utility>

#include "shell/content_scheme.hpp"
#include "shell/engine_signals.hpp"
#include "base/gobject_ptr.hpp"
#include "shell/main_thread.hpp"
#include "base/url.hpp"
#include "shell/webview_hooks.hpp"

namespace shell {

namespace {

constexpr std::uint8_t k_page_bytes_subtype = 0x62;

bool is_page_bytes(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == k_page_bytes_subtype;
}

}  // namespace

nlohmann::json page_bytes(std::span<const std::uint8_t> bytes) {
  // Script message replies carry strings well and typed arrays badly (as objects keyed by
  // index), so the bytes go as base64 text behind "=", which no JSON text begins with.
  std::vector<std::uint8_t> text((bytes.size() / 3 + 1) * 4 + 4 + 1);
  text[0] = '=';
  gint state = 0;
  gint save = 0;
  auto* out = reinterpret_cast<gchar*>(text.data() + 1);
  gsize length = g_base64_encode_step(bytes.data(), bytes.size(), FALSE, out, &state, &save);
  length += g_base64_encode_close(FALSE, out + length, &state, &save);
  text.resize(1 + length);
  return nlohmann::json::binary(std::move(text), k_page_bytes_subtype);
}

std::uint32_t ResourceTable::add_entry(std::shared_ptr<void> object, std::type_index kind) {
  std::lock_guard lock(m_mutex);
  const std::uint32_t rid = m_next++;
  m_objects.emplace(rid, Entry{std::move(object), kind});
  return rid;
}

std::shared_ptr<void> ResourceTable::get_entry(std::uint32_t rid, std::type_index kind) const {
  std::lock_guard lock(m_mutex);
  auto found = m_objects.find(rid);
  if (found == m_objects.end() || found->second.kind != kind) return nullptr;
  return found->second.object;
}

bool ResourceTable::take_entry_if(std::uint32_t rid, const void* object) {
  std::shared_ptr<void> taken;  // released outside the lock: a destructor may do real work
  std::lock_guard lock(m_mutex);
  auto found = m_objects.find(rid);
  if (found == m_objects.end() || found->second.object.get() != object) return false;
  taken = std::move(found->second.object);
  m_objects.erase(found);
  return true;
}

ResourceTable::~ResourceTable() {
  if (on_main_thread() || !main_thread_marked()) return;
  post_to_main([objects = std::move(m_objects), attachments = std::move(m_attachments)] {});
}

bool ResourceTable::contains(std::uint32_t rid) const {
  std::lock_guard lock(m_mutex);
  return m_objects.count(rid) != 0;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::shared_ptr<void> taken;
  std::lock_guard lock(m_mutex);
  auto found = m_objects.find(rid);
  if (found == m_objects.end()) return false;
  taken = std::move(found->second.object);
  m_objects.erase(found);
  return true;
}

namespace {

// How a call travels: the page global (main world) hands the call to our script in an
// isolated world through a DOM event on the top document; only that world holds the message
// handler, and we inject into the top frame only. A frame of another origin cannot reach the top
// document, so it has no way to the handler; whatever it posts elsewhere never reaches us.
// Each message is "<document URL>\n<call JSON>": the URL is read in the isolated world, where
// page scripts cannot change what it sees, so a call still in flight from a page the window has
// since left is told apart from the page now committed.
constexpr const char* k_handler = "pageBridge";
constexpr const char* k_world = "page-bridge";

// @GLOBAL@ and @HELPERS@ are filled in from the bridge's state when a webview is attached.
constexpr const char* k_page_script = R"JS((() => {
  "use strict";
  const name = @GLOBAL@;
  if (window[name]) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const bytesOf = Uint8Array.fromBase64 || ((text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  });
  const stringify = JSON.stringify;
  const pending = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  // A reply is "<id>\n1<JSON of the value>", "<id>\n1=<base64 of bytes>" or "<id>\n0<error message>".
  listen.call(doc, "page-bridge:reply", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const cut = text.indexOf("\n");
    const id = Number(text.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (text[cut + 1] !== "1") { call.reject(text.slice(cut + 2)); return; }
    let value;
    try {
      value = text[cut + 2] === "=" ? bytesOf(text.slice(cut + 3)) : parse(text.slice(cut + 2));
    } catch (error) { call.reject(String(error)); return; }
    call.resolve(value);
  });
  listen.call(doc, "page-bridge:channel", (event) => {
    let message;
    try { message = parse(event.detail); } catch (_) { return; }
    const callback = channels.get(message.channel);
    if (!callback) return;
    try { callback(message.message); } catch (error) { console.error(error); }
  });
  function invoke(operation, args) {
    return new Promise((resolve, reject) => {
      if (typeof operation !== "string") { reject("the operation name must be a string"); return; }
      if (args === undefined || args === null) args = {};
      if (typeof args !== "object" || Array.isArray(args)) { reject("the arguments must be an object"); return; }
      const plain = {};
      const named = {};
      for (const key of Object.keys(args)) {
        const value = args[key];
        if (typeof value === "function") {
          const id = nextChannel++;
          channels.set(id, value);
          named[key] = id;
        } else {
          plain[key] = value;
        }
      }
      const id = nextCall++;
      let text;
      try { text = stringify({ operation, args: plain, channels: named }); } catch (error) { reject(String(error)); return; }
      pending.set(id, { resolve, reject });
      dispatch.call(doc, new Custom("page-bridge:call", { detail: id + "\n" + text }));
    });
  }
  const freeze = Object.freeze;
  const bridge = freeze({
    invoke,
    event: freeze({
      listen: (event, handler) => invoke("core.event.listen", { event, handler })
        .then((id) => () => invoke("core.event.unlisten", { event, id })),
      emit: (event, payload) => invoke("core.event.emit", { event, payload }),
      emitTo: (target, event, payload) => invoke("core.event.emit_to", { target, event, payload }),
    }),
@HELPERS@  });
  Object.defineProperty(window, name, { value: bridge, enumerable: true });
})();)JS";

constexpr const char* k_world_script = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.pageBridge;
  const doc = document;
  const reply = (text) => doc.dispatchEvent(new CustomEvent("page-bridge:reply", { detail: text }));

  doc.addEventListener("page-bridge:call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const cut = text.indexOf("\n");
    if (cut <= 0) return;
    const id = text.slice(0, cut);
    handler.postMessage(doc.URL + "\n" + text.slice(cut + 1)).then(
      (value) => reply(id + "\n1" + value),
      (error) => reply(id + "\n0" + (error instanceof Error ? error.message : String(error))));
  });
  window.__pageBridgeChannel = (text) =>
    doc.dispatchEvent(new CustomEvent("page-bridge:channel", { detail: text }));
})();)JS";

struct PageListener {
  std::uint64_t id;
  std::string event;
  Channel channel;
};

struct ViewState : std::enable_shared_from_this<ViewState> {
  std::weak_ptr<BridgeState> bridge;
  std::uint64_t id = 0;
  std::string label;
  WebKitWebView* view = nullptr;  // null once the webview is destroyed
  GObjectPtr<WebKitUserContentManager> content;  // held while attached
  gulong message_signal = 0;
  // The page the webview shows now. Taken at commit: the view's own URI already names a
  // navigation that is only starting, and must not lend its origin to the page still running.
  std::string committed_uri;
  std::uint64_t generation = 0;  // counts committed documents; channels die with theirs
  bool shared_content = false;   // the content manager serves another webview too
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  std::vector<PageListener> listeners;
};

}  // namespace

// The bridge's part of an application: its operations, page scripts and the webviews it serves.
struct BridgeState {
  ~BridgeState();  // leaves the webviews still alive without our handlers
  std::map<std::string, Operation> operations;
  std::string page_global;  // the product's name for it; empty: pages get no bridge
  std::vector<std::pair<std::string, std::string>> page_helpers;  // member, expression; in order
  std::vector<std::string> page_scripts;
  std::vector<std::shared_ptr<ViewState>> views;
  std::weak_ptr<App> app;
  bool hooked = false;
  std::uint64_t next_view = 1;
  std::uint64_t next_listener = 1;
  // Set while emit_to_window delivers: the forwarder recognises its event by the string's
  // address, which App::emit passes through unchanged, so a nested emit is not narrowed.
  const std::string* targeted_event = nullptr;
  std::string target_label;
};

namespace {

void detach(ViewState& view);

// A script message reply, answered once. Deleted on the main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_context(GObjectPtr<JSCContext>::retain(context)), m_reply(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!m_done) {
      webkit_script_message_reply_return_error_message(m_reply.get(), "the operation ended without a result");
    }
  }

  void finish(Result<nlohmann::json> result) {
    if (m_done) return;
    m_done = true;
    if (!result) {
      webkit_script_message_reply_return_error_message(m_reply.get(), result.error().message.c_str());
      return;
    }
    if (is_page_bytes(*result)) {
      // Already the reply's text: the string is made from it where it lies, and it goes before
      // WebKit makes its own copy to send.
      auto* text = new std::vector<std::uint8_t>(std::move(static_cast<std::vector<std::uint8_t>&>(result->get_binary())));
      GBytesPtr bytes(g_bytes_new_with_free_func(text->data(), text->size(), [](gpointer data) {
        delete static_cast<std::vector<std::uint8_t>*>(data);
      }, text));
      const auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(m_context.get(), bytes.get()));
      bytes.reset();
      webkit_script_message_reply_return_value(m_reply.get(), value.get());
      return;
    }
    const std::string text = to_json_text(*result);
    const auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(m_context.get(), text.c_str()));
    webkit_script_message_reply_return_value(m_reply.get(), value.get());
  }

 private:
  // Declared in this order so that the reply goes before its context.
  GObjectPtr<JSCContext> m_context;
  Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> m_reply;
  bool m_done = false;
};

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, context), [](PendingReply* p) {
    if (on_main_thread()) {
      delete p;
    } else {
      post_to_main([p] { delete p; });
    }
  });
  return [pending](Result<nlohmann::json> result) {
    if (on_main_thread()) {
      pending->finish(std::move(result));
      return;
    }
    post_to_main([pending, result = std::move(result)]() mutable { pending->finish(std::move(result)); });
  };
}

void deliver_on_channel(const std::weak_ptr<ViewState>& weak, std::uint64_t generation,
                        std::uint64_t channel, const nlohmann::json& message) {
  auto view = weak.lock();
  if (!view || !view->view || view->generation != generation) return;
  const std::string text = to_json_text({{"channel", channel}, {"message", message}});
  const std::string script = "window.__pageBridgeChannel(" + to_json_text(text) + ")";
  webkit_web_view_evaluate_javascript(view->view, script.c_str(), static_cast<gssize>(script.size()), k_world,
                                      nullptr, nullptr, nullptr, nullptr);
}

Channel make_channel(const std::shared_ptr<ViewState>& view, std::uint64_t channel) {
  std::weak_ptr<ViewState> weak = view;
  const std::uint64_t generation = view->generation;
  // Posted even from the main thread, so messages keep their order whoever sends them.
  return Channel([weak, generation, channel](const nlohmann::json& message) {
    post_to_main([weak, generation, channel, message] { deliver_on_channel(weak, generation, channel, message); });
  });
}

PageContext context_of(App& app, const ViewState& view) {
  return PageContext{view.label, view.committed_uri, is_content_uri(app, view.committed_uri)};
}

Result<nlohmann::json> refuse(std::string message) { return fail(std::move(message)); }

// A page that nests its arguments a hundred thousand levels deep would overflow the main thread's
// stack. Calls are shallow.
constexpr std::size_t k_max_call_depth = 128;

// Both texts come from WebKit, which serialises URLs as Url does; a text that does not parse has
// no origin and matches only itself.
bool same_origin(const std::string& a, const std::string& b) {
  auto first = Url::parse(a);
  auto second = Url::parse(b);
  return first && second && first->same_origin(*second);
}

// A page with an opaque origin matches only its own URL.
bool calling_page_is_committed(const std::string& document_url, const std::string& committed_uri) {
  return document_url == committed_uri || same_origin(document_url, committed_uri);
}

void handle_call(const std::shared_ptr<ViewState>& view, JSCValue* value, const Reply& reply) {
  if (view->shared_content) {
    reply(refuse("calls are refused: this webview shares its script handler with another webview"));
    return;
  }
  if (!jsc_value_is_string(value)) {
    reply(refuse("malformed call"));
    return;
  }
  auto decoded = decode_page_call(GCharPtr(jsc_value_to_string(value)).get());
  if (!decoded) {
    reply(decoded.error());
    return;
  }
  const std::string& document_url = decoded->document_url;
  const std::string& operation = decoded->operation;

  auto bridge = view->bridge.lock();
  auto app = bridge ? bridge->app.lock() : nullptr;
  if (!app) {
    reply(refuse(operation + " not allowed: the application is not running"));
    return;
  }
  // Admission judges by the committed page; a call sent by the page before it must not borrow
  // that page's grants.
  if (!calling_page_is_committed(document_url, view->committed_uri)) {
    reply(refuse(operation + " not allowed: the call comes from a page this window no longer shows"));
    return;
  }
  const PageContext page = context_of(*app, *view);
  auto layer = app->state<PermissionLayer>();
  if (!layer) {
    reply(refuse(operation + " not allowed: there is no permission layer"));
    return;
  }
  auto admitted = layer->admit(operation, page);
  if (!admitted) {
    reply(admitted.error());
    return;
  }
  auto found = bridge->operations.find(operation);
  if (found == bridge->operations.end()) {
    reply(refuse("unknown operation " + operation));
    return;
  }

  PageCall call;
  call.operation = operation;
  call.args = std::move(decoded->args);
  for (const auto& [name, id] : decoded->channels) call.channels[name] = make_channel(view, id);
  call.scopes = std::move(*admitted);
  call.page = page;
  call.webview_id = view->id;
  call.resources = view->resources;
  call.app = app;
  // Operations validate their arguments; a JSON access they forgot to check must still end as a
  // rejected call and never unwind through WebKit.
  try {
    found->second(std::move(call), reply);
  } catch (const std::exception& error) {
    reply(refuse(operation + ": " + error.what()));
  }
}

// The GObject handlers below get their ViewState as user data; each is disconnected before the
// state goes, by the webview's destroy or by the bridge's own end.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto view = static_cast<ViewState*>(data)->shared_from_this();
  Reply respond = make_reply(reply, jsc_value_get_context(value));
  handle_call(view, value, respond);
  return TRUE;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<ViewState*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(webview);
  view->committed_uri = uri ? uri : "";
  ++view->generation;
  view->listeners.clear();
  // What the page left behind goes with it (its tray icons leave the status area); a call
  // still running keeps the table it started with.
  view->resources = std::make_shared<ResourceTable>();
}

void on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* view = static_cast<ViewState*>(data);
  // Same-document navigations (history, fragments) change the URI without a commit. They never
  // change the origin, so a change of origin here is a navigation still in flight.
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
  if (uri && same_origin(view->committed_uri, uri)) view->committed_uri = uri;
}

void detach(ViewState& view) {
  if (!view.view) return;
  if (view.message_signal) {
    g_signal_handler_disconnect(view.content.get(), view.message_signal);
    webkit_user_content_manager_unregister_script_message_handler_in_world(view.content.get(), k_handler, k_world);
  }
  g_signal_handlers_disconnect_by_data(view.view, &view);
  view.content.reset();
  view.view = nullptr;
  view.listeners.clear();
}

void on_destroy(GtkWidget*, gpointer data) {
  auto view = static_cast<ViewState*>(data)->shared_from_this();
  detach(*view);
  if (auto bridge = view->bridge.lock()) std::erase(bridge->views, view);
}

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  const Owned<WebKitUserScript, webkit_user_script_unref> script(
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

void replace_once(std::string& text, std::string_view placeholder, const std::string& value) {
  text.replace(text.find(placeholder), placeholder.size(), value);
}

std::string page_script(const BridgeState& state) {
  std::string helpers;
  for (const auto& [member, expression] : state.page_helpers) {
    helpers += "    " + to_json_text(member) + ": " + expression + ",\n";
  }
  std::string script = k_page_script;
  replace_once(script, "@GLOBAL@", to_json_text(state.page_global));
  replace_once(script, "@HELPERS@", helpers);
  return script;
}

void attach_webview(const std::shared_ptr<BridgeState>& bridge, WebKitWebView* webview,
                    WebKitUserContentManager* content, const std::string& label) {
  assert_main_thread();
  // A webview exists, so the engine has set up its threads; the values of page calls and
  // replies make this thread one its collector stops.
  keep_errno_across_engine_signals();
  auto& state = *bridge;
  auto view = std::make_shared<ViewState>();
  view->bridge = bridge;
  view->id = state.next_view++;
  view->label = label;
  view->view = webview;
  view->content = GObjectPtr<WebKitUserContentManager>::retain(content);
  const char* uri = webkit_web_view_get_uri(webview);
  view->committed_uri = uri ? uri : "";

  // The handler cannot tell webviews apart, so one content manager must serve one webview.
  bool shared = false;
  for (const auto& other : state.views) {
    if (other->content.get() == content) {
      other->shared_content = true;
      shared = true;
    }
  }
  view->shared_content = shared;
  if (!shared) {
    if (!state.page_global.empty()) {
      add_script(content, page_script(state).c_str(), nullptr);
      const std::string global = "window[" + to_json_text(state.page_global) + "]";
      for (const auto& source : state.page_scripts) {
        add_script(content, ("(" + source + ")(" + global + ");").c_str(), nullptr);
      }
    }
    add_script(content, k_world_script, k_world);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, k_handler, k_world);
    const std::string signal = std::string("script-message-with-reply-received::") + k_handler;
    view->message_signal = g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), view.get());
  }
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), view.get());
  g_signal_connect(webview, "notify::uri", G_CALLBACK(on_uri_changed), view.get());
  g_signal_connect(webview, "destroy", G_CALLBACK(on_destroy), view.get());
  state.views.push_back(std::move(view));
}

void forward_event(BridgeState& state, const std::string& event, const std::string& payload_json) {
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = payload_json;
  const bool targeted = state.targeted_event == &event;
  const auto views = state.views;
  for (const auto& view : views) {
    if (targeted && view->label != state.target_label) continue;
    const auto listeners = view->listeners;
    for (const auto& listener : listeners) {
      if (listener.event != event) continue;
      listener.channel.send({{"event", event}, {"id", listener.id}, {"payload", payload}});
    }
  }
}

}  // namespace

Result<DecodedCall> decode_page_call(std::string_view text) {
  const auto cut = text.find('\n');
  if (cut == std::string_view::npos) return fail("malformed call");
  const std::string_view body = text.substr(cut + 1);
  if (json_nests_deeper_than(body, k_max_call_depth)) return fail("malformed call: the arguments are nested too deeply");
  nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("operation") ||
      !message["operation"].is_string()) {
    return fail("malformed call");
  }
  DecodedCall call;
  call.document_url = std::string(text.substr(0, cut));
  call.operation = message["operation"].get<std::string>();
  call.args = message.value("args", nlohmann::json::object());
  if (call.args.is_null()) call.args = nlohmann::json::object();
  if (!call.args.is_object()) return fail(call.operation + ": the arguments must be an object");
  if (auto channels = message.find("channels"); channels != message.end() && channels->is_object()) {
    for (const auto& [name, id] : channels->items()) {
      if (id.is_number_unsigned()) call.channels[name] = id.get<std::uint64_t>();
    }
  }
  return call;
}

BridgeState::~BridgeState() {
  for (const auto& view : views) detach(*view);
}

std::shared_ptr<BridgeState> make_bridge_state() { return std::make_shared<BridgeState>(); }

std::shared_ptr<ViewState> find_view(BridgeState& state, std::uint64_t id) {
  for (const auto& view : state.views) {
    if (view->id == id) return view;
  }
  return nullptr;
}

void register_operation(App& app, std::string name, Operation operation) {
  app.bridge_state().operations[std::move(name)] = std::move(operation);
}

void install_bridge(App& app) {
  assert_main_thread();
  auto& state = app.bridge_state();
  state.app = app.handle();
  std::weak_ptr<BridgeState> weak = app.bridge_state_handle();
  app.set_event_forwarder([weak](const std::string& event, const std::string& payload_json) {
    if (auto bridge = weak.lock()) forward_event(*bridge, event, payload_json);
  });
  if (!state.hooked) {
    state.hooked = true;
    app.webview_hooks().on_webview.push_back(
        [weak](WebKitWebView* view, WebKitUserContentManager* content, const std::string& label) {
          if (auto bridge = weak.lock()) attach_webview(bridge, view, content, label);
        });
  }
}

void set_page_global(App& app, std::string name) { app.bridge_state().page_global = std::move(name); }

void add_page_helper(App& app, std::string member, std::string expression) {
  auto& helpers = app.bridge_state().page_helpers;
  for (auto& helper : helpers) {
    if (helper.first == member) {
      helper.second = std::move(expression);
      return;
    }
  }
  helpers.emplace_back(std::move(member), std::move(expression));
}

void add_page_script(App& app, std::string source) { app.bridge_state().page_scripts.push_back(std::move(source)); }

std::vector<BridgedWebview> bridged_webviews(App& app) {
  std::vector<BridgedWebview> out;
  for (const auto& view : app.bridge_state().views) out.push_back({view->id, view->label, view->view});
  return out;
}

PageContext page_context(App& app, std::uint64_t webview_id) {
  auto view = find_view(app.bridge_state(), webview_id);
  return view ? context_of(app, *view) : PageContext{};
}

std::uint64_t add_page_listener(App& app, std::uint64_t webview_id, std::string event, Channel channel) {
  auto& state = app.bridge_state();
  auto view = find_view(state, webview_id);
  if (!view) return 0;
  const std::uint64_t id = state.next_listener++;
  view->listeners.push_back({id, std::move(event), std::move(channel)});
  return id;
}

void remove_page_listener(App& app, std::uint64_t webview_id, const std::string& event, std::uint64_t id) {
  auto view = find_view(app.bridge_state(), webview_id);
  if (!view) return;
  std::erase_if(view->listeners,
                [&](const PageListener& listener) { return listener.id == id && listener.event == event; });
}

void emit_to_window(App& app, const std::string& target_label, const std::string& event,
                    const std::string& payload_json) {
  auto& state = app.bridge_state();
  const std::string name = event;
  const auto saved_event = state.targeted_event;
  const auto saved_label = state.target_label;
  state.targeted_event = &name;
  state.target_label = target_label;
  app.emit(name, payload_json);
  state.targeted_event = saved_event;
  state.target_label = saved_label;
}

}  // namespace shell
