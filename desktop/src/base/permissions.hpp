// The permission layer: capability files resolved through the permission manifests into live
// tables, and the admission of every page call by window label and top-level page URL.
// Any thread; the tables are guarded by one lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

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
  // Fails on a manifest or capability that does not parse or resolve, naming which.
  static Result<std::shared_ptr<PermissionLayer>> create(
      const std::map<std::string, std::string>& manifests,
      const std::vector<std::string>& capabilities);

  // Parses, resolves and merges one more capability under the lock. The error is displayable;
  // an unparsable text is reported as such (the caller decides whether that is fatal).
  Result<void> add_capability(std::string_view capability_text);
  // The same, calling on_unparsable (still under the lock, before anything is merged) when the
  // text is not a capability file at all, as opposed to one that does not resolve.
  Result<void> add_capability(std::string_view capability_text,
                              const std::function<void(const Error&)>& on_unparsable);

  // Admits operation ("core.app.version", "opener.open_url", ...) for the page, or refuses with
  // the permission layer's message. A page that is not own content is judged by its URL alone,
  // so page_url must be the top-level page's, never a frame's.
  Result<Scopes> admit(std::string_view operation, const PageContext& page) const;

  // Whether a remote URL pattern of some capability, for any window, matches page_url: the pages
  // a capability grants anything to.
  bool grants_remote_page(std::string_view page_url) const;

  // From now on every call from a remote page in a window with this label is refused, whatever
  // the capabilities grant, including ones added later. For a window whose server is not trusted.
  void withhold_from_window(std::string window_label);

  struct Tables;  // defined by the implementation
  PermissionLayer();
  ~PermissionLayer();

 private:
  mutable std::mutex m_mutex;
  std::unique_ptr<Tables> m_tables;
  std::map<std::string, std::string> m_manifests;
  std::set<std::string, std::less<>> m_withheld;  // window labels, under m_mutex
};

// Scope checks that operations apply to the Scopes they are handed. Pure, any thread.

// opener.open_url: the URL must match the "url" glob of an allow entry ("*" matches any text,
// slashes included) and no deny entry. Without `with` it opens with the default handler; a
// named program is allowed only by a matching entry whose "app" is that name or true.
Result<void> check_open_url_scope(const Scopes& scopes, std::string_view url,
                                  const std::string* with = nullptr);

// shell.execute: an allow entry must name the program ("name") with the same "sidecar" flag,
// and its "args" must admit the arguments: true any, false or absent none, or an array whose
// items are fixed strings or {"validator": regex} matched against the whole argument (a regex
// with a back-reference admits nothing).
Result<void> check_execute_scope(const Scopes& scopes, std::string_view program, bool sidecar,
                                 const std::vector<std::string>& args);

}  // namespace shell
