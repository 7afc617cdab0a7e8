// libcurl, opened the first time a transfer or a release URL needs it. Linked, it cost every
// start about 12 ms of loading before main (libcurl with its TLS, LDAP and SSH libraries), on
// the way to the first window, for what only update checks and downloads use. Any thread.
#pragma once

#include <curl/curl.h>

#include "base/result.hpp"

namespace veltrin::update {

// The functions of libcurl that the updater calls, each by its name without "curl_".
#define VELTRIN_CURL_FUNCTIONS(X)                                                                    \
  X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_perform) X(easy_cleanup) X(slist_append)      \
  X(slist_free_all) X(url) X(url_set) X(url_get) X(url_cleanup) X(url_strerror) X(free)

struct CurlLibrary {
#define VELTRIN_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VELTRIN_CURL_FUNCTIONS(VELTRIN_CURL_MEMBER)
#undef VELTRIN_CURL_MEMBER
};

// libcurl, opened and globally set up once for the process by the first caller; later callers
// get the same answer. Fails when the library cannot be opened or lacks one of the functions.
shell::Result<const CurlLibrary*> curl_library();

}  // namespace veltrin::update
