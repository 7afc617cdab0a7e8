// HTTP GET for the updater with libcurl: HTTP/1.1, TLS with certificate and host verification
// against SSL_CERT_FILE / SSL_CERT_DIR (libcurl's own locations for one unset), at most 10
// redirects (to https only, once on https), proxies from the environment unless one is given.
// Blocking: call it on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace veltrin::update {

// The User-Agent product token of the updater.
extern const char* const k_user_agent;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  Headers headers;  // sent in order; repeated names allowed
  std::optional<std::chrono::milliseconds> timeout;  // for the whole request; none by default
  std::optional<std::string> proxy;                  // replaces the environment's proxies
};

struct ResponseHead {
  long status = 0;
  // Content-Length when it is visible ASCII and an unsigned 64-bit decimal number.
  std::optional<std::uint64_t> content_length;
};

// Called once with the final answer's head, before its body; returning false skips the body.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called for each chunk of the body in order; returning false stops reading.
using ChunkHandler = std::function<bool(std::span<const std::uint8_t>)>;

// A failed request: where it failed, and the message.
struct HttpError {
  enum class Stage { send, redirect, body };
  Stage stage = Stage::send;
  shell::Error error;
};

// Sends GET to url. Fails with "error sending request for url (<url>)", "error following
// redirect for url (<url>)" (too many, or from https to another protocol), once the body has
// begun, "request or response body error for url (<url>)", and at any stage with "the release
// server sent nothing for 30 s" when nothing arrived for that long. Stopping through a handler is
// not an error.
shell::Result<ResponseHead, HttpError> http_get(const std::string& url, const HttpOptions& options,
                                                const HeadHandler& on_head, const ChunkHandler& on_chunk);

// True when headers hold name, compared without case.
bool has_header(const Headers& headers, std::string_view name);

// Header checks for headers that pages pass: "invalid HTTP header name" or "failed to parse
// header value".
shell::Result<void> validate_header(std::string_view name, std::string_view value);

// The Content-Length rule on a raw header value.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; "<unknown status code>" in place of a phrase the code has none of.
std::string status_text(long status);

}  // namespace veltrin::update
