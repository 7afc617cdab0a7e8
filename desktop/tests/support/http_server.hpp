// A plain HTTP server on the loopback interface for tests, served from the default main context
// (the test must spin it, as window tests do anyway).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace test_support {

class HttpServer {
 public:
  enum class Family { ipv4, ipv4_and_ipv6 };

  // Listens on 127.0.0.1 (and on ::1 at the same port) at a free port. Aborts the test program
  // with a message when it cannot listen.
  explicit HttpServer(Family family = Family::ipv4);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Serves body under path ("/index.html") with content_type. Unknown paths get 404.
  void serve(std::string path, std::string body, std::string content_type = "text/html");
  // Serves body as HTML for every path not served otherwise, as a proxy too.
  void serve_everywhere(std::string body);

  std::uint16_t port() const { return m_port; }
  // "http://<host>:<port><path>", host "127.0.0.1", "localhost" or "[::1]".
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  // Requests for path wait, unanswered, until release(); a page loading it stays provisional.
  void hold(std::string path, std::string body);
  void release();
  // How many requests path has received.
  int hits(const std::string& path) const;
  // Every request's URI in arrival order; as a proxy the absolute URI ("http://example.invalid/x").
  const std::vector<std::string>& requests() const { return m_state->requests; }

 private:
  struct Page {
    std::string body;
    std::string content_type;
  };
  struct State {
    std::map<std::string, Page> pages;
    std::map<std::string, int> hits;
    std::vector<std::string> requests;
    std::optional<std::string> everywhere;
    std::map<std::string, std::string> held_paths;
    std::vector<std::pair<SoupServerMessage*, std::string>> waiting;  // message, body
  };
  SoupServer* m_server = nullptr;
  std::uint16_t m_port = 0;
  std::unique_ptr<State> m_state;
};

}  // namespace test_support
