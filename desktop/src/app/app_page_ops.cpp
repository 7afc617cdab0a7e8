/*
 * Connects the page to the application: it names the page global, serves embedded content and
 * registers the shell's operations plus a deep-link query. The facility defers that same
 * registration until its setup runs. The setup and content closures share ownership of the record,
 * so it lives as long as they do.
 */
#include "app/app_page_ops.hpp"

#include "app/config.hpp"
#include "app/deep_link.hpp"
#include "shell/bridge.hpp"
#include "shell/content_scheme.hpp"
#include "shell/page_ops.hpp"

namespace veltrin {

void register_page_operations(shell::App& app, std::shared_ptr<const ConfigRecord> record) {
  // The dashboard page reaches the application through window.veltrin.
  shell::set_page_global(app, "veltrin");
  shell::register_content_scheme(app, "veltrin-app", [record](std::string_view key) { return record->content(key); });
  shell::PageOpsSettings settings;
  // package_kind_of reads RecordState, so that state must be registered first or the bundle type
  // is derived from `none`.
  settings.app = {record->product_name, record->version, record->identifier, update::bundle_type(package_kind_of(app))};
  shell::register_page_operations(app, std::move(settings));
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
