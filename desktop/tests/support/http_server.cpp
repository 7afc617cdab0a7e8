/*
 * Answers requests through one libsoup handler that looks the path up in a State shared with the
 * public methods. A held path wins over a page, a page over the body served everywhere, and what
 * is left gets 404. State has no lock, because the handler runs while the test spins the default
 * main context; use the object from that thread. Held messages stay paused until release() or
 * destruction.
 */
#include "support/http_server.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>

namespace test_support {
namespace {

[[noreturn]] void abort_with(const char* what, GError* error) {
  std::fprintf(stderr, "test HTTP server: %s: %s\n", what, error ? error->message : "unknown error");
  std::abort();
}

}  // namespace

HttpServer::HttpServer(Family family) : m_state(std::make_unique<State>()) {
  m_server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      m_server, nullptr,
      [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* state = static_cast<State*>(data);
        // Counted and recorded before the lookup, so held requests and those answered 404 show up
        // in hits() and requests() too.
        ++state->hits[path];
        char* uri = g_uri_to_string(soup_server_message_get_uri(message));
        state->requests.emplace_back(uri);
        g_free(uri);
        if (auto held = state->held_paths.find(path); held != state->held_paths.end()) {
          soup_server_message_pause(message);
          // The extra reference keeps the paused message alive until release() drops it. The body
          // is copied now, so a later hold() of the same path affects only later requests.
          state->waiting.emplace_back(SOUP_SERVER_MESSAGE(g_object_ref(message)), held->second);
          return;
        }
        auto found = state->pages.find(path);
        if (found == state->pages.end() && state->everywhere) {
          soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
          soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, state->everywhere->data(),
                                           state->everywhere->size());
          return;
        }
        if (found == state->pages.end()) {
          soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
          return;
        }
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        soup_server_message_set_response(message, found->second.content_type.c_str(), SOUP_MEMORY_COPY,
                                         found->second.body.data(), found->second.body.size());
      },
      m_state.get(), nullptr);

  GError* error = nullptr;
  GInetAddress* v4 = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 asks for a free port. The number is read back from the server's URI below and reused
  // for ::1, so that one port serves both families.
  GSocketAddress* address = g_inet_socket_address_new(v4, 0);
  const gboolean listening = soup_server_listen(m_server, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  g_object_unref(v4);
  if (!listening) abort_with("cannot listen on 127.0.0.1", error);
  GSList* uris = soup_server_get_uris(m_server);
  m_port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  if (family == Family::ipv4_and_ipv6) {
    GInetAddress* v6 = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV6);
    GSocketAddress* address6 = g_inet_socket_address_new(v6, m_port);
    const gboolean ok = soup_server_listen(m_server, address6, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address6);
    g_object_unref(v6);
    if (!ok) abort_with("cannot listen on ::1", error);
  }
}

void HttpServer::hold(std::string path, std::string body) { m_state->held_paths[std::move(path)] = std::move(body); }

void HttpServer::release() {
  // From here on these paths are looked up like the others, while requests already waiting still
  // get the body they were held with.
  m_state->held_paths.clear();
  for (auto& [message, body] : m_state->waiting) {
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
    soup_server_message_unpause(message);
    g_object_unref(message);
  }
  m_state->waiting.clear();
}

HttpServer::~HttpServer() {
  // The waiting messages are answered and their references dropped while the server still exists.
  // State itself goes after this body, so the raw pointer given to the handler stays valid until
  // the server is gone.
  release();
  soup_server_disconnect(m_server);
  g_object_unref(m_server);
}

void HttpServer::serve(std::string path, std::string body, std::string content_type) {
  m_state->pages[std::move(path)] = Page{std::move(body), std::move(content_type)};
}

void HttpServer::serve_everywhere(std::string body) { m_state->everywhere = std::move(body); }

std::string HttpServer::url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(m_port) + std::string(path);
}

int HttpServer::hits(const std::string& path) const {
  auto found = m_state->hits.find(path);
  return found == m_state->hits.end() ? 0 : found->second;
}

}  // namespace test_support
