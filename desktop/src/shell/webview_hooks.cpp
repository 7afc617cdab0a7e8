/*
 * Holds one process-wide set of hooks, constructed on first use.
 */
#include "shell/webview_hooks.hpp"

namespace shell {

WebviewHooks& webview_hooks() {
  static WebviewHooks hooks;
  return hooks;
}

}  // namespace shell
