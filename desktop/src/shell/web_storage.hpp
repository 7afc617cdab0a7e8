// What pages of earlier runs may not leave behind: anything the engine would serve in place of
// a page's server on a later run. Main thread only.
#pragma once

#include <chrono>
#include <memory>

#include "shell/app.hpp"
#include "base/result.hpp"

namespace shell {

// app's part of the clearing, made with the App.
std::shared_ptr<WebStorageState> make_web_storage_state();

// Starts clearing, in web_context(app)'s stored website data, service worker registrations, the
// HTTP disk cache and the cache storage that workers fill. Cookies and local storage stay.
// Returns at once; only the first call for app starts anything. Main thread.
void start_forgetting_served_data(App& app);

// Waits until app's clearing has ended, iterating the default main context meanwhile. Fails
// when it was not started, failed, or has not ended within timeout. Main thread.
Result<void> wait_served_data_forgotten(App& app, std::chrono::milliseconds timeout);

}  // namespace shell
