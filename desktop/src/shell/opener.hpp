// The external URL opener: opens URLs with the desktop's default handler and routes qualifying
// link clicks in pages to it.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "base/result.hpp"

namespace shell {

// The opener facility with its default settings (link-click routing on). Its setup installs the
// page bridge and registers "opener.open_url" and "opener.reveal_item_in_dir", with their page
// helper "opener".
Facility opener_facility();

// Hands target (a URL, or a path) to xdg-open, found through the search path, and does not wait
// for it. Fails when xdg-open cannot be started. Any thread.
Result<void> open_with_default_handler(const std::string& target);

// The page script that routes link clicks to "opener.open_url" (a function of the page global).
extern const char* const k_link_routing_script;

}  // namespace shell
