// The application's own content, served to its webviews through a URI scheme of ours
// ("<scheme>://localhost/<key>"). Pages shown from it count as the own-content context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The plain bytes stored under key ("/index.html"), or nothing.
using ContentLookup = std::function<std::optional<std::string>(std::string_view key)>;

// Serves lookup under scheme in every web context created from now on (through the webview
// hooks). "/" is served as "/index.html". Main thread, once, before the first window.
void register_content_scheme(std::string scheme, ContentLookup lookup);

// The registered scheme, or "" when there is none. Main thread.
const std::string& content_scheme();

// True when uri is served by the content scheme: our scheme and host. Main thread.
bool is_content_uri(std::string_view uri);

// The URI of an own-content path ("index.html", "/a/b.js"). Main thread.
std::string content_uri(std::string_view path);

// The MIME type served for key, from its extension.
std::string content_mime_type(std::string_view key);

}  // namespace shell
