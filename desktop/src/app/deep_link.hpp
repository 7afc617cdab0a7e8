// The "veltrin" scheme: registration with the desktop, the start-up link, the open-URL handler.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "base/result.hpp"

namespace veltrin {

class ConfigRecord;

// The application event that announces opened links; its payload is a JSON array of URLs.
inline constexpr const char* k_open_url_event = "deep-link://new-url";

// The deep-link facility: reads its settings entry ("desktop" / "schemes"), captures a start-up
// link (a single argument that parses as a URL of a configured scheme) and emits the open-URL
// event for it. Malformed settings fail the build with a one-line message. Main thread.
shell::Facility deep_link_facility(std::shared_ptr<const ConfigRecord> record, int argc, char** argv);

// Registers every configured scheme; the first failure is returned. Blocks while the desktop
// tools run. Main thread.
shell::Result<void> register_deep_link_schemes(shell::App& app);

// Shows and focuses window "main" on every "deep-link://new-url" event whose payload is a JSON
// array of URLs. Main thread.
void attach_open_url_handler(shell::App& app);

// The current link: JSON null when there is none, else the array of URL strings. Null for an
// application built without the facility. Any thread.
nlohmann::json current_deep_link(const shell::App& app);

}  // namespace veltrin
