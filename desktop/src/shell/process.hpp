// Spawning sidecar programs and reading their output.
#pragma once

#include "shell/app.hpp"

namespace shell {

// A running child; filled in by the process facility.
class Child {
 public:
  Child() = default;
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;
};

// The process-spawning facility with its default settings.
Facility process_facility();

}  // namespace shell
