// Plain HTTP on 127.0.0.1 that answers every request with the same bytes, then hangs up, or
// with hold, keeps the connection open and silent until the server ends: answers no
// well-behaved server sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class CannedServer {
 public:
  enum class After { hang_up, hold };
  explicit CannedServer(std::string answer, After after = After::hang_up);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // "http://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;
  // Connections whose request was read so far.
  std::size_t answered() const { return m_answered; }

 private:
  std::string m_answer;
  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<std::size_t> m_answered = 0;
  std::vector<int> m_held;  // only the server's thread touches it until the join
  std::thread m_thread;
};

}  // namespace test_support
