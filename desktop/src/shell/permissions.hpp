// The permission layer: capability files resolved through the permission manifests into live
// tables, and the admission of every page call by window label and top-level page URL.
// Any thread; the tables are guarded by one lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.hpp"

namespace shell {

// Who calls: the calling window's label and its webview's top-level page.
struct PageContext {
  std::string window_label;
  std::string page_url;      // the top-level page's URL as the webview reports it
  bool own_content = false;  // the page is served from the application's embedded content
};

// The scope entries of the grants that admitted a call, for the operation to apply.
struct Scopes {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

class PermissionLayer {
 public:
  // manifests: facility name ("core", "opener", ...) -> manifest JSON text.
  // capabilities: capability file texts compiled into the build.
  static Result<std::shared_ptr<PermissionLayer>> create(
      const std::map<std::string, std::string>& manifests,
      const std::vector<std::string>& capabilities);

  // Parses, resolves and merges one more capability under the lock. The error is displayable;
  // an unparsable text is reported as such (the caller decides whether that is fatal).
  Result<void> add_capability(std::string_view capability_text);

  // Admits operation ("core.app.version", "opener.open_url", ...) for the page, or refuses with
  // the permission layer's message.
  Result<Scopes> admit(std::string_view operation, const PageContext& page) const;

  struct Tables;  // defined by the implementation
  PermissionLayer();
  ~PermissionLayer();

 private:
  mutable std::mutex m_mutex;
  std::unique_ptr<Tables> m_tables;
  std::map<std::string, std::string> m_manifests;
};

}  // namespace shell
