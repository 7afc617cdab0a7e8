// Development stand-in for veltrin-mcp: "start" reports and exits, "dashboard serve --port N"
// serves a demo dashboard on 127.0.0.1:N until killed, one line per request on stdout; the page
// reports the desktop version it shows as a request for /shown/version/VERSION.
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dashboard_page.hpp"

namespace {

constexpr const char* k_version = "0.0.0-dev";

// Registered without a path, so every request lands here, and the path alone picks the answer; the
// method is only logged.
void serve_page(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  const char* method = soup_server_message_get_method(message);
  if (std::strcmp(path, "/") == 0 || std::strcmp(path, "/index.html") == 0) {
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    // SOUP_MEMORY_STATIC makes libsoup keep the pointer instead of copying, so the page must stay
    // a static array. It must also not decay to a pointer, or sizeof would give the pointer's
    // size.
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC,
                                     reinterpret_cast<const char*>(k_dashboard_page),
                                     sizeof k_dashboard_page);
  } else if (std::strncmp(path, "/shown/", 7) == 0) {
    // The page's report of what it shows; the request line below is the record.
    soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
  } else {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "not found\n", 10);
  }
  // The status is read back from the message, so each branch above has to set one first.
  std::printf("%s %s %u\n", method, path, soup_server_message_get_status(message));
  // Piped stdout is block-buffered; without the flush a reader would see requests late, and a kill
  // would lose them.
  std::fflush(stdout);
}

int serve(const std::string& port_text) {
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // "8080x" stops at the x and fails the end check; an overflowing number is clamped by strtol to
  // a long's limit and fails the range check.
  if (port_text.empty() || *end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "veltrin-mcp: invalid port '%s'\n", port_text.c_str());
    return 2;
  }
  SoupServer* server = soup_server_new("server-header", "veltrin-mcp-dev ", nullptr);
  soup_server_add_handler(server, nullptr, serve_page, nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, static_cast<guint>(port), SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "veltrin-mcp: cannot listen on 127.0.0.1:%ld: %s\n", port, error->message);
    g_error_free(error);
    return 1;
  }
  std::fprintf(stderr, "veltrin-mcp dashboard listening on http://127.0.0.1:%ld\n", port);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Nothing quits this loop, so serving lasts until the process is killed.
  g_main_loop_run(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--version") {
    std::printf("veltrin-mcp %s\n", k_version);
    return 0;
  }
  if (command == "start") {
    const char* port = std::getenv("VELTRIN_PORT");
    const char* version = std::getenv("VELTRIN_MCP_VERSION");
    // With no version set, the last two arguments are empty and the line ends after the port.
    std::fprintf(stderr, "veltrin-mcp (development stand-in): service start on port %s%s%s\n",
                 port ? port : "(unset)", version ? ", version " : "", version ? version : "");
    return 0;
  }
  // The argc test comes first so that argv[2] to argv[4] exist when read.
  if (command == "dashboard" && argc == 5 && std::strcmp(argv[2], "serve") == 0 &&
      std::strcmp(argv[3], "--port") == 0) {
    return serve(argv[4]);
  }
  std::fprintf(stderr,
               "usage: veltrin-mcp start | veltrin-mcp dashboard serve --port N | veltrin-mcp --version\n");
  return 2;
}
