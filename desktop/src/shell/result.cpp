#include "shell/result.hpp"

#include <glib.h>

#include <cstring>

namespace shell {

Error take_error(GError* error) {
  if (!error) return fail("unknown error");
  Error converted{error->message ? error->message : "unknown error"};
  g_error_free(error);
  return converted;
}

Error errno_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fail(text);
}

}  // namespace shell
