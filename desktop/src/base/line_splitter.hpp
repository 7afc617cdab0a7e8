// Cuts a child's output stream into line events without ever holding more than one bounded
// piece: a line is the bytes up to and including the first line feed (when the bytes at hand
// hold none, the first carriage return); a line longer than the cap comes out in pieces of at
// most the cap, cut before a UTF-8 character that would not fit whole. Pure; one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

class LineSplitter {
 public:
  static constexpr std::size_t k_default_max_line = std::size_t{1} << 20;  // 1 MiB

  explicit LineSplitter(std::size_t max_line = k_default_max_line) : m_max_line(max_line ? max_line : 1) {}

  // Takes the bytes of one read and calls emit once per line or piece now complete.
  void feed(std::string_view at_hand, const std::function<void(std::string)>& emit);
  // The bytes left at end of file, which form a last line; empty when there are none.
  std::string finish() { return std::exchange(m_pending, {}); }

 private:
  void emit_piece(const std::function<void(std::string)>& emit);

  std::size_t m_max_line;
  std::string m_pending;  // holds neither a line feed nor a carriage return; never above the cap
};

}  // namespace shell
