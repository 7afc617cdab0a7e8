// A toplevel window of the application, found by its label. Main thread only.
#pragma once

#include <string>

#include "base/result.hpp"

namespace shell {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  // Asks the window manager to minimise the window; it stays mapped where none answers.
  virtual Result<void> minimize() = 0;
  virtual Result<void> set_focus() = 0;
};

}  // namespace shell
