#include "app/capability.hpp"

#include <string_view>

#include "app/config.hpp"
#include "base/permissions.hpp"

namespace veltrin {
namespace {

constexpr std::string_view k_template_identifier = "\"identifier\": \"default\"";
constexpr std::string_view k_template_port = ":8686\"";

// One pass from left to right, so a replacement that contains the text is not replaced again.
std::string replace_all(std::string_view text, std::string_view from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  return out.append(text.substr(start));
}

}  // namespace

std::string capability_for_port(const std::string& template_text, std::uint16_t port) {
  const std::string number = std::to_string(port);
  const std::string renamed = replace_all(template_text, k_template_identifier,
                                          "\"identifier\": \"default-port-" + number + "\"");
  return replace_all(renamed, k_template_port, ":" + number + "\"");
}

shell::Result<void> add_dashboard_capability(shell::App& app, std::uint16_t port) {
  const std::string text = capability_for_port(record_of(app).capability_text, port);
  auto layer = app.state<shell::PermissionLayer>();
  shell::Result<void> added = shell::fail("the permission layer is not registered");
  bool unparsable = false;
  if (layer) added = layer->add_capability(text, [&](const shell::Error&) { unparsable = true; });
  // The text comes from a constant template and a number: failing to parse it is a bug.
  if (unparsable) return shell::fail_bug("invalid capability");
  if (!added) {
    shell::write_stderr("[desktop] the window on port " + std::to_string(port) +
                        " has no native commands (sign-in cannot open the browser): " +
                        added.error().message + "\n");
  }
  return {};
}

}  // namespace veltrin
