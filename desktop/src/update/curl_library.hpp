// libcurl, opened the first time a transfer or a release URL needs it. Linked, it cost every
// start about 12 ms of loading before main (libcurl with its TLS, LDAP and SSH libraries), on
// the way to the first window, for what only update checks and downloads use. Any thread.
#pragma once

#include <curl/curl.h>

#include "base/result.hpp"

namespace veltrin::update {

// The functions of libcurl that the updater calls, named as libcurl names them without "curl_".
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// libcurl, opened and globally set up once for the process by the first caller; later callers
// get the same answer. Fails when the library cannot be opened or lacks one of the functions.
shell::Result<const CurlLibrary*> curl_library();

}  // namespace veltrin::update
