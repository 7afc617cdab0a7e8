#include "base/result.hpp"

#include <glib.h>

#include <cstring>

#include "base/gobject_ptr.hpp"

namespace shell {

Error take_error(GError* error) {
  const GErrorPtr owned(error);
  if (!owned) return fail("unknown error");
  return fail(owned->message ? owned->message : "unknown error");
}

Error errno_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fail(text);
}

}  // namespace shell
