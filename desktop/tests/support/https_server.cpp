/*
 * Runs a libsoup TLS server on a thread and main context of its own, with a certificate signed by
 * a CA that is made once per process. The constructor starts serve_forever() and waits until it
 * listens or has failed. Each request reaches handle(), which records it and asks the route's
 * handler for a reply. The mutex guards the routes and requests, which test threads use too. The
 * state of a gated reply belongs to the server thread alone, so release_chunk() queues its work on
 * that thread's context, as the destructor does to stop the loop.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/release_fixtures.hpp"

namespace test_support {
namespace {

bool run_quietly(const std::vector<std::string>& argv) { return run_command(argv) == 0; }

struct Certificates {
  std::string dir;
  std::string ca;
  std::string cert;
  std::string key;
};

// The static's initializer runs once even when several threads call at the same time; if it
// throws, the next call tries again. It makes the CA, then a signing request for the server's key,
// then the server certificate signed by the CA.
const Certificates& certificates() {
  static const Certificates made = [] {
    char pattern[] = "/tmp/veltrin-test-ca-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    Certificates c{pattern, std::string(pattern) + "/ca.pem", std::string(pattern) + "/server.pem",
                   std::string(pattern) + "/server.key"};
    const std::string d = c.dir;
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const bool ok =
        run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", d + "/ca.key", "-out", c.ca, "-days", "30", "-subj",
                     "/CN=Veltrin Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"}) &&
        run_quietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", c.key, "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"}) &&
        run_quietly({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", c.ca, "-CAkey", d + "/ca.key",
                     "-CAcreateserial", "-out", c.cert, "-days", "30", "-extfile", d + "/ext.cnf"});
    if (!ok) throw std::runtime_error("the openssl command could not make the test certificates");
    // Stays empty: use_test_ca() names it as the certificate directory, so that no other CA is
    // found there.
    std::filesystem::create_directories(d + "/capath");
    // atexit takes a plain function, so the lambda cannot capture the path. The static is
    // constructed before the handler is registered and is therefore destroyed only after the
    // handler has run.
    static const std::string remove = d;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(remove, ignored);
    });
    return c;
  }();
  return made;
}

// The size check keeps a prefix from matching: "Content" is not "Content-Type".
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Owned jointly by the HttpsServer and its thread. The start-up fields started, failure and port
// are written by the thread under the mutex, before ready is signalled.
struct HttpsServer::State {
  std::mutex mutex;
  std::condition_variable ready;
  bool started = false;
  std::string failure;
  std::uint16_t port = 0;
  std::map<std::string, Handler> routes;
  std::vector<HttpRequest> requests;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // The message whose gated chunks are still going out (server thread only).
  SoupServerMessage* gated = nullptr;
  // All chunks of the gated reply. next is the index of the one to send at the next release, and
  // equals pending.size() when only the end of the body is left.
  std::vector<std::string> pending;
  std::size_t next = 0;
};

namespace {

// Connected to both "finished" and "disconnected". The comparison lets only the first of them drop
// the reference, and ignores a message that is no longer the gated one.
void on_gated_finished(SoupServerMessage* msg, gpointer data) {
  auto* state = static_cast<HttpsServer::State*>(data);
  if (state->gated == msg) {
    state->gated = nullptr;
    g_object_unref(msg);
  }
}

void append_bytes(SoupMessageBody* body, std::shared_ptr<const std::string> text) {
  // libsoup marks the end of a body with a zero-length chunk, so empty text must not be appended.
  if (text->empty()) return;
  // The bytes point into the string without copying it. This heap-allocated shared_ptr keeps the
  // string alive until libsoup frees the bytes, even if the reply is gone by then.
  auto* holder = new std::shared_ptr<const std::string>(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func((*holder)->data(), (*holder)->size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                             holder);
  soup_message_body_append_bytes(body, bytes);
  g_bytes_unref(bytes);
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* state = static_cast<HttpsServer::State*>(data);
  HttpRequest request;
  request.method = soup_server_message_get_method(msg);
  request.path = path;
  GUri* uri = soup_server_message_get_uri(msg);
  if (const char* query = g_uri_get_query(uri)) request.query = query;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      [](const char* name, const char* value, gpointer list) {
        static_cast<HeaderList*>(list)->emplace_back(name, value);
      },
      &request.headers);

  // Copied under the lock but called after it is released, so a handler may itself call serve() or
  // requests() on this server without a deadlock.
  HttpsServer::Handler handler;
  {
    std::lock_guard lock(state->mutex);
    state->requests.push_back(request);
    auto found = state->routes.find(request.path);
    if (found != state->routes.end()) handler = found->second;
  }
  HttpReply reply = handler ? handler(request) : HttpReply::text(404, "not found", "text/plain");

  soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (reply.gated_chunks.empty()) {
    if (reply.chunked) soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    append_bytes(body, reply.body);
    soup_message_body_complete(body);
    return;
  }
  if (reply.chunked) {
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  } else {
    // Announces the full length before the later chunks are sent: "ab" and "cde" give 5 although
    // only "ab" goes out now.
    goffset total = 0;
    for (const auto& chunk : reply.gated_chunks) total += static_cast<goffset>(chunk.size());
    soup_message_headers_set_content_length(headers, total);
  }
  // One gated reply is tracked at a time. A newer one takes the place of the old, whose signal
  // handlers must go before its reference does.
  if (state->gated) {
    g_signal_handlers_disconnect_by_data(state->gated, state);
    g_object_unref(state->gated);
  }
  state->gated = static_cast<SoupServerMessage*>(g_object_ref(msg));
  g_signal_connect(msg, "finished", G_CALLBACK(on_gated_finished), state);
  g_signal_connect(msg, "disconnected", G_CALLBACK(on_gated_finished), state);
  state->pending = std::move(reply.gated_chunks);
  state->next = 1;
  // The body is not completed here, so libsoup sends this chunk and then waits for more until
  // release_on_server() unpauses the message.
  append_bytes(body, std::make_shared<const std::string>(state->pending[0]));
}

// With two chunks, handle() sends pending[0] and sets next to 1; the first release sends
// pending[1], and the second finds next at 2 and completes the body. Without a gated reply a
// release does nothing.
gboolean release_on_server(gpointer data) {
  auto* state = static_cast<HttpsServer::State*>(data);
  if (!state->gated) return G_SOURCE_REMOVE;
  SoupMessageBody* body = soup_server_message_get_response_body(state->gated);
  if (state->next < state->pending.size()) {
    append_bytes(body, std::make_shared<const std::string>(state->pending[state->next++]));
  } else {
    soup_message_body_complete(body);
  }
  soup_server_message_unpause(state->gated);
  return G_SOURCE_REMOVE;
}

gboolean quit_on_server(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// The server thread's whole life: set up, report the outcome through ready, run the loop until
// quit_on_server(), then take everything down on the same thread that used it.
void serve_forever(std::shared_ptr<HttpsServer::State> state) {
  // libsoup attaches its sources to the thread's default context, so this has to come before the
  // server is created and listens.
  g_main_context_push_thread_default(state->context);
  const auto& certs = certificates();
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_files(certs.cert.c_str(), certs.key.c_str(), &error);
  SoupServer* server = nullptr;
  if (certificate) {
    server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", certificate, nullptr));
    g_object_unref(certificate);
    soup_server_add_handler(server, nullptr, handle, state.get(), nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, state->port);
    g_object_unref(loopback);
    soup_server_listen(server, address, SOUP_SERVER_LISTEN_HTTPS, &error);
    g_object_unref(address);
  }
  {
    std::lock_guard lock(state->mutex);
    // Set by either the certificate load or the listen call. Without an error the server exists
    // and listens, so its URI list gives the real port, also when 0 was asked for.
    if (error) {
      state->failure = error->message;
      g_error_free(error);
    } else {
      GSList* uris = soup_server_get_uris(server);
      state->port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    state->started = true;
  }
  state->ready.notify_all();
  if (state->failure.empty()) g_main_loop_run(state->loop);
  // The signal handlers come off first, so that disconnecting the server below cannot call back
  // for a message whose reference is already dropped.
  if (state->gated) {
    g_signal_handlers_disconnect_by_data(state->gated, state.get());
    g_object_unref(state->gated);
    state->gated = nullptr;
  }
  if (server) {
    soup_server_disconnect(server);
    g_object_unref(server);
  }
  // Runs what is still queued on the context without blocking. A late release_chunk() finds gated
  // null and returns.
  while (g_main_context_iteration(state->context, FALSE)) {
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_text_ignoring_case(key, name)) return value;
  }
  return {};
}

HttpReply HttpReply::text(int status, std::string body, std::string content_type) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::make_shared<const std::string>(std::move(body));
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

HttpReply HttpReply::redirect(std::string location) {
  HttpReply reply;
  reply.status = 302;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The certificates are made on the caller's thread first, so that a failing openssl throws to the
// test; an exception leaving the server thread would end the process.
HttpsServer::HttpsServer(std::uint16_t port) : m_state(std::make_shared<State>()) {
  (void)certificates();
  m_state->port = port;
  m_state->context = g_main_context_new();
  m_state->loop = g_main_loop_new(m_state->context, FALSE);
  m_state->thread = std::thread(serve_forever, m_state);
  std::unique_lock lock(m_state->mutex);
  m_state->ready.wait(lock, [this] { return m_state->started; });
  if (!m_state->failure.empty()) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread terminates the program, so the thread is joined here.
    const std::string failure = m_state->failure;
    lock.unlock();
    m_state->thread.join();
    throw std::runtime_error("test HTTPS server: " + failure);
  }
}

HttpsServer::~HttpsServer() {
  if (!m_state || !m_state->thread.joinable()) return;
  // Quitting from inside the context works even if the thread has not entered g_main_loop_run()
  // yet; a direct quit at that moment would be lost. The loop and context are released only after
  // the join.
  g_main_context_invoke(m_state->context, quit_on_server, m_state->loop);
  m_state->thread.join();
  g_main_loop_unref(m_state->loop);
  g_main_context_unref(m_state->context);
}

// Needs no lock: the thread writes the port only before it reports started, and the constructor
// has waited for that.
std::uint16_t HttpsServer::port() const { return m_state->port; }

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(m_state->port) + std::string(path);
}

void HttpsServer::serve(std::string path, HttpReply reply) {
  // Each request gets its own copy of the reply, so handle() can move the gated chunks out of it.
  // The copies share one body string.
  serve(std::move(path), [reply](const HttpRequest&) { return reply; });
}

void HttpsServer::serve(std::string path, Handler handler) {
  std::lock_guard lock(m_state->mutex);
  m_state->routes[std::move(path)] = std::move(handler);
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

std::vector<HttpRequest> HttpsServer::requests(std::string_view path) const {
  std::vector<HttpRequest> matching;
  // requests() returns a copy, so moving elements out of it leaves the recorded list intact.
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

void HttpsServer::release_chunk() { g_main_context_invoke(m_state->context, release_on_server, m_state.get()); }

const std::string& test_ca_file() { return certificates().ca; }

void use_test_ca() {
  ::setenv("SSL_CERT_FILE", certificates().ca.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (certificates().dir + "/capath").c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

std::string refused_url(std::string_view path) {
  // Bound only to have the kernel pick a free port, and closed without ever listening, so that a
  // connection to the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + std::string(path);
}

}  // namespace test_support
