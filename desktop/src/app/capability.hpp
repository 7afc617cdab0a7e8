// The dashboard's capability for a dashboard port other than the default one.
#pragma once

#include <cstdint>
#include <string>

#include "shell/app.hpp"

namespace veltrin {

// The build's capability text with the identifier "default-port-<port>" and both remote URLs on
// the port, substituted on the exact bytes of the template. Pure, any thread.
std::string capability_for_port(const std::string& template_text, std::uint16_t port);

// Adds the capability for the port to the live permission tables, or writes the "[desktop] "
// warning line and succeeds. Unparsable text fails with "invalid capability", an error that
// aborts the program. Main thread.
shell::Result<void> add_dashboard_capability(shell::App& app, std::uint16_t port);

}  // namespace veltrin
