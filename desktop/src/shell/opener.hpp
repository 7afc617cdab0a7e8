// The external URL opener: opens URLs with the desktop's default handler and routes qualifying
// link clicks in pages to it.
#pragma once

#include "shell/app.hpp"

namespace shell {

// The opener facility with its default settings (link-click routing on).
Facility opener_facility();

}  // namespace shell
