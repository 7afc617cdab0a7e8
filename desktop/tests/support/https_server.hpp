// An HTTPS server on 127.0.0.1 for the tests, with a certificate from a test CA made by the
// openssl command. It runs on a thread of its own; every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  HeaderList headers;
  std::string header(std::string_view name) const;  // first value, case-insensitive; "" if none
};

struct HttpReply {
  int status = 200;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  HeaderList headers;
  bool chunked = false;  // chunked encoding instead of Content-Length
  // When not empty, the body is these chunks: the first goes out at once, each following one
  // (and then the end) only after release_chunk(). The Content-Length is announced unless chunked.
  std::vector<std::string> gated_chunks;

  static HttpReply text(int status, std::string body, std::string content_type = "application/json");
  static HttpReply redirect(std::string location);
};

class HttpsServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Port 0: any free port.
  explicit HttpsServer(std::uint16_t port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;

  // Unknown paths answer 404.
  void serve(std::string path, HttpReply reply);
  void serve(std::string path, Handler handler);

  // Every request so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests(std::string_view path) const;

  // Sends the next gated chunk, or ends the body after the last one.
  void release_chunk();

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// The test CA's certificate (PEM file), made once per process.
const std::string& test_ca_file();

// Points SSL_CERT_FILE and SSL_CERT_DIR at the test CA and keeps loopback off any proxy.
// Changes the environment: call on the main thread before any thread starts.
void use_test_ca();

// A gtest environment that calls use_test_ca() before the first test.
class TestCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { use_test_ca(); }
};

// An https URL on a loopback port where nothing listens.
std::string refused_url(std::string_view path);

}  // namespace test_support
