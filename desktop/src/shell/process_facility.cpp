/*
 * Describes a facility whose one callback looks up the executable's path, ignores the outcome and
 * succeeds.
 */
#include "shell/process_facility.hpp"

#include "base/process.hpp"

namespace shell {

Facility process_facility() {
  return {"shell",
          [](FacilityContext&) -> Result<void> {
            (void)executable_path();
            return {};
          },
          nullptr};
}

}  // namespace shell
