// The application's own content, served to its webviews through a URI scheme of ours
// ("<scheme>://localhost/<key>"). Pages shown from it count as the own-content context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace shell {

// The plain bytes stored under key ("/index.html"), or nothing.
using ContentLookup = std::function<std::optional<std::string>(std::string_view key)>;

// app's part of the content scheme, made with the App.
std::shared_ptr<ContentSchemeState> make_content_scheme_state();

// Serves lookup under scheme in app's web context when it is prepared (through app's webview
// hooks). "/" is served as "/index.html". Main thread, once, before the first window.
void register_content_scheme(App& app, std::string scheme, ContentLookup lookup);

// app's registered scheme, or "" when there is none. Main thread.
const std::string& content_scheme(App& app);

// True when uri is served by app's content scheme: its scheme and host. Main thread.
bool is_content_uri(App& app, std::string_view uri);

// The URI of an own-content path ("index.html", "/a/b.js"). Main thread.
std::string content_uri(App& app, std::string_view path);

// The MIME type served for key, from its extension.
std::string content_mime_type(std::string_view key);

}  // namespace shell
