// The start-up benchmark's stand-in for veltrin-mcp: "dashboard serve --port N" serves the page
// named by VELTRIN_BENCH_PAGE on 127.0.0.1:N and appends the time of each request for the
// load-event beacon to the file named by VELTRIN_BENCH_STAMP; any other command ends at once.
#pragma once

#include <libsoup/soup.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline constexpr const char* k_beacon = "/__loaded";

inline double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline int run_page_server(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "dashboard") != 0) return 0;  // "start", "--version"
  if (argc != 5) return 2;
  const char* page_path = std::getenv("VELTRIN_BENCH_PAGE");
  const char* stamp_path = std::getenv("VELTRIN_BENCH_STAMP");
  if (!page_path || !stamp_path) return 2;
  struct Served {
    std::string page;
    std::string stamp_path;
  };
  std::stringstream page;
  page << std::ifstream(page_path, std::ios::binary).rdbuf();
  static Served served{page.str(), stamp_path};
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
        if (std::strcmp(path, k_beacon) == 0) {
          std::ofstream(served.stamp_path, std::ios::app) << std::to_string(monotonic_seconds()) + "\n";
          soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
          return;
        }
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC,
                                         served.page.data(), served.page.size());
      },
      nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, static_cast<guint>(std::atoi(argv[4])), SOUP_SERVER_LISTEN_IPV4_ONLY,
                                &error)) {
    std::fprintf(stderr, "bench page server: %s\n", error->message);
    return 1;
  }
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

}  // namespace bench
