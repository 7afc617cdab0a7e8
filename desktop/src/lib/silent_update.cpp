/*
 * Reads the updater's settings and carries one update from check to installation. updater_facility
 * captures APPIMAGE, hooks up the page operations and judges the settings entry strictly;
 * updater_settings later rebuilds the settings from the record and skips what is malformed.
 * spawn_silent_update_check feeds those settings to run_silent_update on the pool and writes out
 * the line it returns. g_appimage can be reached from several threads, so it is read and filled
 * under its mutex.
 */
#include "lib/silent_update.hpp"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/config.hpp"
#include "lib/package_kind.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/page_ops.hpp"

namespace veltrin {
namespace {

std::mutex g_appimage_mutex;
// The outer optional tells whether the variable has been read, the inner one whether it was set,
// so an unset APPIMAGE is remembered too and not looked up again.
std::optional<std::optional<std::string>> g_appimage;  // captured when the facility is set up

std::optional<std::string> read_appimage() {
  const char* value = std::getenv("APPIMAGE");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> appimage_at_startup() {
  std::lock_guard lock(g_appimage_mutex);
  if (!g_appimage) g_appimage = read_appimage();
  return *g_appimage;
}

// A missing or null key gives an empty list; any other value that is not an array of strings fails
// as a whole, so no partial list gets out.
shell::Result<std::vector<std::string>> endpoints_of(const nlohmann::json& section) {
  std::vector<std::string> endpoints;
  auto found = section.find("endpoints");
  if (found == section.end() || found->is_null()) return endpoints;
  if (!found->is_array()) return shell::fail("invalid type for `endpoints`: expected a sequence of URLs");
  for (const auto& endpoint : *found) {
    if (!endpoint.is_string()) return shell::fail("invalid type for `endpoints`: expected a sequence of URLs");
    endpoints.push_back(endpoint.get<std::string>());
  }
  return endpoints;
}

}  // namespace

shell::Facility updater_facility() {
  shell::Facility facility;
  facility.name = "updater";
  facility.setup = [](shell::App&, const nlohmann::json* settings) -> shell::Result<void> {
    (void)appimage_at_startup();
    update::register_updater_operations([](shell::App& app) {
      // An application without a record has no updater settings: its checks fail as unset.
      return app.state<RecordState>() ? updater_settings(record_of(app)) : update::UpdaterSettings{};
    });
    // A missing or null entry is accepted; APPIMAGE is captured and the operations are registered
    // by this point.
    if (!settings || settings->is_null()) return {};
    if (!settings->is_object()) return shell::fail("invalid type: expected the updater settings object");
    auto endpoints = endpoints_of(*settings);
    if (!endpoints) return endpoints.error();
    return update::validate_endpoints(*endpoints);
  };
  return facility;
}

update::UpdaterSettings updater_settings(const ConfigRecord& record) {
  update::UpdaterSettings settings;
  if (const nlohmann::json* section = record.facility("updater"); section && section->is_object()) {
    // Malformed endpoints leave the list empty here instead of failing the call.
    if (auto endpoints = endpoints_of(*section)) settings.endpoints = std::move(*endpoints);
    if (auto pubkey = section->find("pubkey"); pubkey != section->end() && pubkey->is_string()) {
      settings.pubkey = pubkey->get<std::string>();
    }
  }
  settings.current_version = record.version;
  settings.package_kind = current_package_kind();
  settings.appimage = appimage_at_startup();
  return settings;
}

std::optional<std::string> run_silent_update(const update::UpdaterSettings& settings) {
  auto client = update::build_update_client(settings);
  if (!client) return "desktop update check unavailable: " + client.error().message + "\n";
  auto found = update::check_for_update(*client);
  if (!found) return "desktop update check failed: " + found.error().message + "\n";
  // found has two layers: the Result tells whether the check worked, the optional inside it
  // whether there is an update. Without one there is nothing to report.
  if (!*found) return std::nullopt;
  const update::UpdateRecord& record = **found;
  const std::string version = record.version;
  // Declared outside the block so that the outcome outlives the artifact; it counts as a failure
  // until install_update answers.
  shell::Result<void> installed = shell::fail("");
  {
    auto artifact = update::download_update(record);
    if (!artifact) return "desktop update " + version + " failed to install: " + artifact.error().message + "\n";
    installed = update::install_update(record, *artifact);
  }  // the artifact is released here, as soon as the installation returns
  if (!installed) return "desktop update " + version + " failed to install: " + installed.error().message + "\n";
  return "desktop update " + version + " installed; it starts with the next launch.\n";
}

void spawn_silent_update_check(shell::AppHandle app) {
  // The captured handle keeps the App alive while the task runs. If it turns out to be the last
  // one, the deleter set in Builder passes the deletion to the main thread.
  app->pool().run([app] {
    const auto line = run_silent_update(updater_settings(record_of(*app)));
    if (line) (void)shell::write_stderr(*line);
  });
}

}  // namespace veltrin
