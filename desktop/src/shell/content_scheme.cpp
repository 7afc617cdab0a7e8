/*
 * Answers WebKit's requests for the application's content scheme out of a lookup function instead
 * of the network. Registration stores the scheme and lookup in state shared through the App and
 * adds a context hook; when that hook runs, WebKit is given serve() as the handler. serve() turns
 * a URL into a key, asks the lookup for its bytes and replies with them and a MIME type, or with a
 * 404. The URI helpers read the same state, so they need registration to have happened first.
 */
#include "shell/content_scheme.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <array>
#include <utility>

#include "shell/app.hpp"
#include "base/gobject_ptr.hpp"
#include "shell/main_thread.hpp"
#include "base/url.hpp"

namespace shell {
namespace {

constexpr std::string_view k_host = "localhost";

}  // namespace

struct ContentSchemeState {
  std::string scheme;
  ContentLookup lookup;
};

namespace {

// reason is both the status phrase and the text body. The stream neither copies nor frees it and
// may be read after this returns, so pass string literals only.
void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  const auto body = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(reason, -1, nullptr));
  const auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(body.get(), -1));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// WebKit holds the handler's user data: the application's state, which may end before it.
using StateHandle = std::weak_ptr<ContentSchemeState>;

void serve(WebKitURISchemeRequest* request, gpointer handle) {
  const auto held_state = static_cast<StateHandle*>(handle)->lock();
  if (!held_state) {
    finish_status(request, 404, "Not Found");
    return;
  }
  const auto& s = *held_state;
  // Only "<scheme>://localhost/..." is ours; any other host is not our content.
  auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->host() != k_host) {
    finish_status(request, 404, "Not Found");
    return;
  }
  // The parser has removed dot segments; with the escapes decoded the key is a plain lookup.
  const GCharPtr decoded(g_uri_unescape_string(url->pathname().c_str(), nullptr));
  // Unescaping yields null for a malformed escape and for "%00", which could not be held in a C
  // string.
  if (!decoded) {
    finish_status(request, 404, "Not Found");
    return;
  }
  std::string key = decoded.get();
  // Done before both the lookup and the MIME type, so "/" is also typed as "text/html".
  if (key.empty() || key == "/") key = "/index.html";
  // Calling an empty std::function would throw, so an unset lookup counts as content not found.
  auto bytes = s.lookup ? s.lookup(key) : std::nullopt;
  if (!bytes) {
    finish_status(request, 404, "Not Found");
    return;
  }
  // The body is read after this function has returned, so the bytes move to the heap. The GBytes
  // owns them from here and deletes the string when its last reference, the stream's included, is
  // gone.
  auto* held = new std::string(std::move(*bytes));
  const GBytesPtr data(g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held));
  const auto body = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(data.get()));
  const auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(body.get(), static_cast<gint64>(g_bytes_get_size(data.get()))));
  const std::string type = content_mime_type(key);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // Scripts reading the response (fetch) see only HTTP headers, so name the type there too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::shared_ptr<ContentSchemeState> make_content_scheme_state() { return std::make_shared<ContentSchemeState>(); }

// The state is filled in before the hook is added, and the hook reads the scheme from it when it
// runs. The hook keeps a weak handle, so it does not prolong the state's life.
void register_content_scheme(App& app, std::string scheme, ContentLookup lookup) {
  assert_main_thread();
  auto& state = app.content_scheme_state();
  state.scheme = std::move(scheme);
  state.lookup = std::move(lookup);
  app.webview_hooks().on_context.push_back([weak = app.content_scheme_handle()](WebKitWebContext* context) {
    auto held = weak.lock();
    if (!held) return;
    const std::string name = held->scheme;
    // Each context gets its own heap copy of the weak handle, which WebKit frees through the
    // destroy callback when it drops the registration.
    webkit_web_context_register_uri_scheme(context, name.c_str(), serve, new StateHandle(weak),
                                           [](gpointer data) { delete static_cast<StateHandle*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  });
}

const std::string& content_scheme(App& app) { return app.content_scheme_state().scheme; }

bool is_content_uri(App& app, std::string_view uri) {
  const std::string& scheme = app.content_scheme_state().scheme;
  // Before registration the scheme is empty, and no URI counts as own content.
  if (scheme.empty()) return false;
  // The same test serve() makes: another host of our scheme is not our content.
  auto url = Url::parse(uri);
  return url && url->scheme() == scheme && url->host() == k_host;
}

// The path is joined as it stands, without escaping, while serve() decodes escapes: a literal "%"
// must arrive as "%25". "index.html" and "/index.html" give the same URI.
std::string content_uri(App& app, std::string_view path) {
  std::string uri = app.content_scheme_state().scheme + "://" + std::string(k_host);
  if (path.empty() || path.front() != '/') uri += '/';
  uri += path;
  return uri;
}

std::string content_mime_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> k_types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
  }};
  const auto dot = key.rfind('.');
  const auto slash = key.rfind('/');
  // The dot must come after the last slash, or it belongs to a folder: in "/v1.2/readme" the dot
  // is at 3 and the slash at 5, so the key has no extension and gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(key.substr(dot));
    // ASCII-only lowering does not depend on the locale; "/logo.PNG" matches ".png".
    for (char& c : ext) c = g_ascii_tolower(c);
    for (const auto& [suffix, type] : k_types) {
      if (ext == suffix) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace shell
