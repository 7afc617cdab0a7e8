/*
 * Runs one blocking GET through libcurl's easy interface and feeds the answer to two handlers.
 * http_get keeps a Transfer on its stack, and the header, body and progress callbacks receive it
 * as their user pointer and leave their findings in its flags. The header lines show which answer
 * in a chain of redirects is the final one; its head goes out once, then its body chunk by chunk.
 * After easy_perform those flags and the curl code together choose between a result and the stage
 * of an HttpError. The remaining functions check, parse or word headers and status codes without a
 * transfer.
 */
#include "update/http.hpp"


#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"
#include "update/curl_library.hpp"
#include "update/tls_environment.hpp"

namespace veltrin::update {

const char* const k_user_agent = "veltrin-updater/1.0";

namespace {

// Both numbers are long because easy_setopt is variadic and reads a long for these options.
constexpr long k_max_redirects = 10;
constexpr long k_buffer_size = 256 * 1024;
// A release server that goes silent this long is not coming back; whatever time limit a page
// gave, the transfer ends here rather than holding a worker and a connection for ever.
constexpr std::chrono::seconds k_silence_limit{30};

// The deleters carry the table because libcurl's functions are reached through it, not by direct
// calls.
struct CurlDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* curl) const { lib->easy_cleanup(curl); }
};
struct ListDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};

// Folds ASCII letters alone and ignores the locale; other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_on_tls(std::string_view url) {
  return url.size() >= 6 && equal_ignoring_case(url.substr(0, 6), "https:");
}

// A header line with its line end and the blanks around it taken off.
std::string_view trim_header(std::string_view s) { return shell::trim(s, " \t\r\n"); }

// What the callbacks share during one easy_perform. The pointers are borrowed from http_get, which
// outlives the transfer because it blocks until the transfer ends.
struct Transfer {
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  ResponseHead head;
  bool have_length = false;  // a Content-Length of the current answer was taken
  bool location = false;     // the current answer redirects
  bool final_head = false;   // the head of the answer whose body we read is complete
  bool head_delivered = false;
  bool stopped = false;  // a handler ended the transfer
  bool silent = false;   // the server sent nothing for k_silence_limit
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();

  // Gives the head to the handler at most once, whichever caller comes first: the end of the
  // header block, the first body bytes or the end of http_get. A repeated call returns true
  // without asking again, so a refusal is remembered in stopped, not in the return value. An empty
  // handler accepts the answer.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    if (*on_head && !(*on_head)(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// libcurl passes one complete header line per call, without a terminating zero. Returning a number
// other than length makes it abort the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->last_received = std::chrono::steady_clock::now();
  const std::string_view line(data, length);
  // A status line opens a new answer, so what the previous one left is dropped. After a 302 with
  // Content-Length 154, a 200 without that header must end up with no length, not with 154.
  if (line.starts_with("HTTP/")) {
    transfer->head = {};
    transfer->have_length = false;
    transfer->location = false;
    return length;
  }
  // The blank line ends the header block of one answer, which need not be the last.
  if (trim_header(line).empty()) {
    long status = 0;
    transfer->lib->easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // A 3xx without Location cannot be followed, so a 304, say, counts as final. Interim 1xx
    // answers fall below 200 and are passed over.
    const bool redirect = status >= 300 && status < 400 && transfer->location;
    if (status >= 200 && !redirect) {
      transfer->final_head = true;
      // The status decides now, not at the first body byte: an answer refused for its status
      // stays refused when its body is cut off before it begins.
      if (!transfer->deliver_head()) return 0;
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = line.substr(0, colon);
  if (equal_ignoring_case(name, "location")) transfer->location = true;
  // The first Content-Length of an answer counts. have_length is set even if its value does not
  // parse, so a second one cannot take its place.
  if (equal_ignoring_case(name, "content-length") && !transfer->have_length) {
    transfer->have_length = true;
    transfer->head.content_length = parse_content_length(trim_header(line.substr(colon + 1)));
  }
  return length;
}

// The head normally went out at the blank line, and deliver_head then does nothing here.
// CURL_WRITEFUNC_ERROR makes easy_perform fail, and stopped lets http_get tell that from a real
// failure.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->last_received = std::chrono::steady_clock::now();
  if (!transfer->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (length == 0) return 0;
  if (*transfer->on_chunk &&
      !(*transfer->on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
    transfer->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// libcurl calls this about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // Each header line and body chunk renews last_received, so a slow but steady download goes on.
  // The first value dates from the creation of the Transfer, so connecting counts as silence too.
  // A nonzero return aborts the transfer.
  if (std::chrono::steady_clock::now() - transfer->last_received < k_silence_limit) return 0;
  transfer->silent = true;
  return 1;
}

}  // namespace

shell::Result<ResponseHead, HttpError> http_get(const std::string& url, const HttpOptions& options,
                                                const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  const std::string for_url = " for url (" + url + ")";
  const HttpError send_error{HttpError::Stage::send, shell::fail("error sending request" + for_url)};
  const auto loaded = curl_library();
  if (!loaded) return HttpError{HttpError::Stage::send, loaded.error().context("error sending request" + for_url)};
  const CurlLibrary& lib = **loaded;

  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init(), CurlDeleter{&lib});
  if (!curl) return send_error;
  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&lib});
  for (const auto& [name, value] : options.headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure slist_append returns null and leaves the old list alone, so headers still owns
    // and frees it.
    curl_slist* appended = lib.slist_append(headers.get(), line.c_str());
    if (!appended) return send_error;
    (void)headers.release();
    // From the second header on, appended is the same head pointer as before. Without the release
    // above, reset would free the list it is about to hold.
    headers.reset(appended);
  }

  const auto certificates = certificate_locations();

  Transfer transfer;
  transfer.lib = &lib;
  transfer.curl = curl.get();
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;

  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  // The L suffixes matter: an int passed through the variadic call would be read as a long.
  lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // What started on TLS stays on it: a redirect to plain http would let anyone on the way choose
  // the answer.
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, starts_on_tls(url) ? "https" : "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, k_max_redirects);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (certificates.file) lib.easy_setopt(c, CURLOPT_CAINFO, certificates.file->c_str());
  if (certificates.directory) lib.easy_setopt(c, CURLOPT_CAPATH, certificates.directory->c_str());
  lib.easy_setopt(c, CURLOPT_USERAGENT, k_user_agent);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_BUFFERSIZE, k_buffer_size);
  if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (options.timeout) lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  if (options.proxy) lib.easy_setopt(c, CURLOPT_PROXY, options.proxy->c_str());
  // A proxy's answer to CONNECT is not the server's answer.
  lib.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this on_progress would not run and silence would go
  // unnoticed.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  // The callbacks run inside this call, on this thread, so Transfer needs no lock.
  const CURLcode code = lib.easy_perform(c);
  if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.location)) {
    return HttpError{HttpError::Stage::redirect, shell::fail("error following redirect" + for_url)};
  }
  // Tested before the general failure, since aborting from on_progress gives an error code as
  // well.
  if (transfer.silent) {
    const bool body = transfer.final_head || transfer.head_delivered;
    return HttpError{body ? HttpError::Stage::body : HttpError::Stage::send,
                     shell::fail("the release server sent nothing for 30 s")};
  }
  // A handler's stop also shows up as an error code, but it is a result for the caller, not a
  // failure.
  if (code != CURLE_OK && !transfer.stopped) {
    if (transfer.final_head || transfer.head_delivered) {
      return HttpError{HttpError::Stage::body, shell::fail("request or response body error" + for_url)};
    }
    return send_error;
  }
  if (transfer.stopped) return transfer.head;
  // An answer without a body reaches the head handler here.
  transfer.deliver_head();
  // The handler's verdict on such an answer changes nothing here, as there is no body left to
  // skip.
  return transfer.head;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equal_ignoring_case(header.first, name)) return true;
  }
  return false;
}

// An empty name fails, an empty value passes. Refusing CR and LF matters because http_get joins
// name and value into one line, and a line end inside would begin another header.
shell::Result<void> validate_header(std::string_view name, std::string_view value) {
  static const std::string_view k_token_symbols = "!#$%&'*+-.^_`|~";
  bool name_ok = !name.empty();
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && k_token_symbols.find(c) == std::string_view::npos) name_ok = false;
  }
  if (!name_ok) return shell::fail("invalid HTTP header name");
  for (const char c : value) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
    // character. As unsigned it is 195 and is accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte == 0x7f)) return shell::fail("failed to parse header value");
  }
  return {};
}

// Expects a value already trimmed. "42" and "+42" give 42; "", "+", "-1" and "12a" give nullopt.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte >= 0x7f)) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With number at 1844674407370955161, a last digit of 5
    // just reaches UINT64_MAX and passes, while for 6 the limit drops to 1844674407370955160 and
    // the value is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::string status_text(long status) {
  static const struct {
    long code;
    const char* phrase;
  } phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // The phrase comes from this table, not from the server's status line; 299 gives "299 <unknown
  // status code>".
  for (const auto& entry : phrases) {
    if (entry.code == status) return std::to_string(status) + " " + entry.phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace veltrin::update
