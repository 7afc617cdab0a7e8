// Extension points of the webview windows: the page bridge, link routing and the own-content
// scheme attach themselves here, so the window code needs to know none of them. Each application
// holds its own (App::webview_hooks); register before it runs: setup warms up the web context
// before any window exists. Main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

struct WebviewHooks {
  // Once per web context, before its first webview exists (URI schemes, proxy settings).
  std::vector<std::function<void(WebKitWebContext* context)>> on_context;
  // For every new webview, before it loads anything (user scripts, message handlers).
  std::vector<std::function<void(WebKitWebView* view, WebKitUserContentManager* content,
                                 const std::string& window_label)>>
      on_webview;
};

}  // namespace shell
