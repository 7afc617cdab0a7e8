/*
 * Accepts one connection at a time on a background thread, reads up to the blank line that ends
 * the request headers, and writes the same answer whatever was asked. Destruction shuts the
 * listening socket down, which makes accept4 fail and so ends the thread's loop.
 */
#include "support/canned_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

CannedServer::CannedServer(std::string answer, After after) : m_answer(std::move(answer)) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding with port 0 lets the kernel choose a free port, which getsockname then writes back
  // into address.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 8) != 0 ||
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "canned server cannot listen";
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this, after] {
    while (true) {
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // shut down
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      (void)!::write(client, m_answer.data(), m_answer.size());
      ++m_answered;
      if (after == After::hold) {
        m_held.push_back(client);
      } else {
        ::close(client);
      }
    }
  });
}

CannedServer::~CannedServer() {
  ::shutdown(m_fd, SHUT_RDWR);
  // The join comes before the closes, so that the thread can no longer accept on m_fd or add to
  // m_held while they are torn down.
  m_thread.join();
  ::close(m_fd);
  for (const int client : m_held) ::close(client);
}

std::string CannedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

}  // namespace test_support
