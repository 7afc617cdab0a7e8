// Whether the pages on loopback origins that a capability grants are served by this user. Any
// user may listen on a loopback port first; only our own user's listener is our daemon (or
// another instance's), whatever program it runs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/port_owner.hpp"
#include "base/url.hpp"
#include "shell/app.hpp"

namespace veltrin {

// Where a connection to url's host goes when that host is a loopback one: an IPv4 address of
// 127.0.0.0/8 (0.0.0.0 connects to 127.0.0.1), [::1] (or [::]), their IPv4-mapped forms, and
// "localhost" or a name under it, with or without a final dot, which may resolve to 127.0.0.1
// and ::1 both. Empty for any other host. Pure, any thread.
std::vector<Destination> loopback_destinations(const shell::Url& url);

class LoopbackPageTrust {
 public:
  // From now on, at every main-frame commit in every webview that app makes, of a page on a
  // loopback host that some capability grants anything to, every listener that a connection to
  // the page's host and port could reach is read, and every connection accepted there that is
  // still open. Unless all are ours, the window's grants are withheld for the rest of the run,
  // a "[desktop] " line on stderr names the window, the origin and why (once until a commit
  // passes again), and the window shows a bar that says so above its page; a later commit that
  // passes removes the bar. From then on every later commit of such a page in any window is
  // withheld and reported too, with no bar where it passes. The check runs before any call of
  // the committed page is admitted. Register before the first webview. Main thread.
  static std::shared_ptr<LoopbackPageTrust> watch(shell::App& app);

  // Right before the window labelled window_label opens on page_url: unless the engine's stored
  // workers and caches of earlier runs are gone and the page's origin passes the check above,
  // the window's page is granted nothing and the line is written. Needs
  // shell::start_forgetting_served_data(app) to have been called. Blocks until the clearing has
  // ended, up to 10 s. Main thread.
  void check_before_window(shell::App& app, const std::string& page_url, const std::string& window_label);

  // The check of one committed page; true when it passed or did not apply.
  bool check_commit(shell::App& app, const std::string& page_url, const std::string& window_label);

 private:
  void withhold(shell::App& app, const std::string& window_label, const std::string& line);
  void withhold_after_failure(shell::App& app, const std::string& window_label, const shell::Url& url);
  std::map<std::string, std::string> m_last_line;  // by window label: the last line written
  std::string m_not_ours;  // the origin of the first committed page that failed; empty: none yet
};

}  // namespace veltrin
