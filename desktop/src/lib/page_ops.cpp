/*
 * Connects the configuration record to the page side of the application. page_operations_facility
 * wraps register_page_operations as a setup hook, and that call sets the page global, serves the
 * record's content, passes on the application's details and adds the deep-link helper with the
 * operation it invokes.
 */
#include "lib/page_ops.hpp"

#include "lib/config.hpp"
#include "lib/deep_link.hpp"
#include "lib/package_kind.hpp"
#include "shell/bridge.hpp"
#include "shell/content_scheme.hpp"
#include "shell/page_ops.hpp"

namespace veltrin {
namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a case.
std::optional<std::string> bundle_type(update::PackageKind kind) {
  switch (kind) {
    case update::PackageKind::deb: return "deb";
    case update::PackageKind::rpm: return "rpm";
    case update::PackageKind::appimage: return "appimage";
    case update::PackageKind::msi: return "msi";
    case update::PackageKind::nsis: return "nsis";
    case update::PackageKind::none: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void register_page_operations(shell::App& app, std::shared_ptr<const ConfigRecord> record) {
  // The dashboard page reaches the application through window.veltrin.
  shell::set_page_global(app, "veltrin");
  // The handler holds its own reference to the record, since it can be called after this function
  // has returned.
  shell::register_content_scheme(app, "veltrin-app", [record](std::string_view key) { return record->content(key); });
  shell::PageOpsSettings settings;
  settings.app = {record->product_name, record->version, record->identifier, bundle_type(current_package_kind())};
  shell::register_page_operations(app, std::move(settings));
  // The helper and the operation registered below meet by name, so "deep_link.get_current" must be
  // spelt alike in both.
  shell::add_page_helper(app, "deepLink", R"JS(freeze({ getCurrent: () => invoke("deep_link.get_current") }))JS");
  shell::register_operation(app, "deep_link.get_current", [](shell::PageCall call, shell::Reply reply) {
    reply(current_deep_link(*call.app));
  });
}

shell::Facility page_operations_facility(std::shared_ptr<const ConfigRecord> record) {
  shell::Facility facility;
  facility.name = "core";
  facility.setup = [record](shell::FacilityContext& context) -> shell::Result<void> {
    register_page_operations(context.app(), record);
    return {};
  };
  return facility;
}

}  // namespace veltrin
