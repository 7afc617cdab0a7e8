/*
 * Fills a table of libcurl function pointers on the first call of curl_library and hands out a
 * pointer to that one table. With VELTRIN_LINK_CURL the pointers come from the linked symbols,
 * otherwise from dlopen and dlsym. Both ways end in set_up, which runs curl_global_init before a
 * caller can see the table. A failure is kept just as a success is, so later calls get the same
 * error without a new attempt.
 */
#include "update/curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace veltrin::update {
namespace {

constexpr const char* k_soname = "libcurl.so.4";

shell::Result<CurlLibrary> set_up(decltype(&::curl_global_init) global_init, CurlLibrary lib) {
  // Run once, under the lock of the static that holds the answer.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return shell::fail(std::string("cannot set up ") + k_soname + " (error " + std::to_string(code) + ")");
  }
  return lib;
}

#ifdef VELTRIN_LINK_CURL
shell::Result<CurlLibrary> open_curl() {
  CurlLibrary lib;
#define VELTRIN_CURL_TAKE(name) lib.name = &::curl_##name;
  VELTRIN_CURL_FUNCTIONS(VELTRIN_CURL_TAKE)
#undef VELTRIN_CURL_TAKE
  return set_up(&::curl_global_init, lib);
}
#else
template <typename Function>
bool find(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(handle, name));
  return out != nullptr;
}

shell::Result<CurlLibrary> open_curl() {
  // Never closed: its global state lives as long as the process.
  void* handle = ::dlopen(k_soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return shell::fail(std::string("cannot load ") + k_soname + ": " + (why ? why : "unknown error"));
  }
  CurlLibrary lib;
  decltype(&::curl_global_init) global_init = nullptr;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& out) {
    // Once a name is missing the later lookups are skipped, so the error names the first gap.
    if (!missing && !find(handle, name, out)) missing = name;
  };
  need("curl_global_init", global_init);
#define VELTRIN_CURL_FIND(name) need("curl_" #name, lib.name);
  VELTRIN_CURL_FUNCTIONS(VELTRIN_CURL_FIND)
#undef VELTRIN_CURL_FIND
  if (missing) return shell::fail(std::string(k_soname) + " has no function " + missing);
  return set_up(global_init, lib);
}
#endif

}  // namespace

shell::Result<const CurlLibrary*> curl_library() {
  // C++ makes concurrent first callers wait here until one of them has finished open_curl.
  static const shell::Result<CurlLibrary> opened = open_curl();
  if (!opened) return opened.error();
  return &*opened;
}

}  // namespace veltrin::update
