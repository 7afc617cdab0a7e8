// What pages of earlier runs may not leave behind: anything the engine would serve in place of
// a page's server on a later run. Main thread only.
#pragma once

#include <chrono>

#include "shell/result.hpp"

namespace shell {

// Starts clearing, in web_context()'s stored website data, service worker registrations, the
// HTTP disk cache and the cache storage that workers fill. Cookies and local storage stay.
// Returns at once; only the first call starts anything. Main thread.
void start_forgetting_served_data();

// Waits until that clearing has ended, iterating the default main context meanwhile. Fails when
// it was not started, failed, or has not ended within timeout. Main thread.
Result<void> wait_served_data_forgotten(std::chrono::milliseconds timeout);

}  // namespace shell
