// Keeps a dropped file or link from taking a webview away from its page. Main thread only.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// From now on a drop that the page leaves to the engine, which would load the dropped URI in
// place of the page, is refused; drops that the page handles itself still reach it. Call once
// per view, before it is shown.
void refuse_drop_navigation(WebKitWebView* view);

}  // namespace shell
