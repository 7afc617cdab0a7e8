#include "app/silent_update.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "base/gobject_ptr.hpp"
#include "shell/notification.hpp"
#include "base/user_places.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/updater_page_ops.hpp"

namespace veltrin {
namespace {

// The installed launcher's name, which is also its icon's.
constexpr const char* k_launcher_id = "veltrin-desktop";

// Copies the text, because the buffer getenv points to may change with a later change of the
// environment. Only an unset variable gives nullopt; one that is set but empty gives an empty
// string.
std::optional<std::string> read_appimage() {
  const char* value = std::getenv("APPIMAGE");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A missing or null entry counts as an empty list, not an error. One element of the wrong type
// rejects the whole list: two strings followed by a number give the error, not the two strings.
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
  facility.setup = [](shell::FacilityContext& context) -> shell::Result<void> {
    auto state = std::make_shared<UpdaterState>();
    state->appimage = read_appimage();
    context.manage(state);
    update::register_updater_operations(
        context.app(),
        [](shell::App& app) {
          // An application without a record has no updater settings: its checks fail as unset.
          auto updater = app.state<UpdaterState>();
          if (!app.state<RecordState>() || !updater) return update::UpdaterSettings{};
          return updater_settings(record_of(app), updater->appimage, package_kind_of(app));
        },
        state->installer);
    // The page operations are registered by now, so an application without updater settings still
    // has them, and its setup succeeds here.
    const nlohmann::json* settings = context.settings();
    if (!settings || settings->is_null()) return {};
    if (!settings->is_object()) return shell::fail("invalid type: expected the updater settings object");
    auto endpoints = endpoints_of(*settings);
    if (!endpoints) return endpoints.error();
    return update::validate_endpoints(*endpoints);
  };
  return facility;
}

std::optional<std::string> updater_state_dir(const ConfigRecord& record) {
  // The identifier, unlike the program's file name, stays the same across updates of an AppImage.
  return shell::app_state_dir(record.identifier);
}

update::UpdaterSettings updater_settings(const ConfigRecord& record, std::optional<std::string> appimage,
                                         update::PackageKind package_kind) {
  update::UpdaterSettings settings;
  if (const nlohmann::json* section = record.facility("updater"); section && section->is_object()) {
    if (auto endpoints = endpoints_of(*section)) settings.endpoints = std::move(*endpoints);
    if (auto pubkey = section->find("pubkey"); pubkey != section->end() && pubkey->is_string()) {
      settings.pubkey = pubkey->get<std::string>();
    }
    if (auto signed_ = section->find("manifestSigned"); signed_ != section->end() && signed_->is_boolean()) {
      settings.manifest_signed = signed_->get<bool>();
    }
    if (auto dir = updater_state_dir(record)) settings.seen_manifest_file = *dir + "/release-manifest-timestamp";
  }
  settings.current_version = record.version;
  settings.package_kind = package_kind;
  settings.appimage = std::move(appimage);
  return settings;
}

SilentUpdateOutcome run_silent_update(const update::UpdaterSettings& settings, update::Installer& installer) {
  auto client = update::build_update_client(settings);
  if (!client) return {"desktop update check unavailable: " + client.error().message + "\n", {}};
  auto found = update::check_for_update(*client);
  if (!found) return {"desktop update check failed: " + found.error().message + "\n", {}};
  if (!*found) return {};
  const update::UpdateRecord& record = **found;
  const std::string version = record.version;
  shell::Result<void> installed = shell::fail("");
  {
    auto artifact = update::download_update(record);
    if (!artifact) return {"desktop update " + version + " failed to install: " + artifact.error().message + "\n", {}};
    installed = installer.install(record, *artifact);
  }  // the artifact is released here, as soon as the installation returns
  if (!installed) return {"desktop update " + version + " failed to install: " + installed.error().message + "\n", {}};
  return {"desktop update " + version + " installed; it starts with the next launch.\n", version};
}

void report_silent_update(const SilentUpdateOutcome& outcome, const std::string& product_name, GDBusConnection* bus) {
  if (outcome.line) (void)shell::write_stderr(*outcome.line);
  if (!outcome.installed || !bus) return;
  shell::Notification notification;
  notification.app_name = product_name;
  notification.icon = k_launcher_id;
  notification.desktop_entry = k_launcher_id;
  notification.summary = product_name;
  notification.body = "Version " + *outcome.installed + " is installed; it starts with the next launch.";
  // A desktop without a notification service still has the line.
  (void)shell::send_notification(bus, notification);
}

void spawn_silent_update_check(shell::AppHandle app) {
  auto updater = app->state<UpdaterState>();
  if (!updater) return;
  app->pool().run([app, updater] {
    const ConfigRecord& record = record_of(*app);
    const auto outcome = run_silent_update(updater_settings(record, updater->appimage, package_kind_of(*app)),
                                           *updater->installer);
    shell::GObjectPtr<GDBusConnection> bus;
    if (outcome.installed) bus = shell::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    report_silent_update(outcome, record.product_name, bus.get());
  });
}

}  // namespace veltrin
