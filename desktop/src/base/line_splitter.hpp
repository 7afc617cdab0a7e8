// Cuts a child's output stream into line events without ever holding more than one bounded
// piece: a line is the bytes up to and including the first line feed (when the bytes at hand
// hold none, the first carriage return); a line longer than the cap comes out in pieces of at
// most the cap, cut before a UTF-8 character that would not fit whole. Pure; one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// Lines back to back in one buffer and where each ends: a busy child's lines travel together,
// without a buffer of their own each.
struct LineRun {
  std::string bytes;
  std::vector<std::size_t> ends;  // the end of each line in bytes, in order

  std::size_t size() const { return ends.size(); }
  std::string_view line(std::size_t index) const {
    const std::size_t start = index ? ends[index - 1] : 0;
    return std::string_view(bytes).substr(start, ends[index] - start);
  }
};

class LineSplitter {
 public:
  static constexpr std::size_t k_default_max_line = std::size_t{1} << 20;  // 1 MiB

  explicit LineSplitter(std::size_t max_line = k_default_max_line) : m_max_line(max_line ? max_line : 1) {}

  // Takes the bytes of one read and appends each line or piece now complete to lines.
  void feed(std::string_view at_hand, LineRun& lines);
  // The bytes left at end of file, which form a last line; empty when there are none.
  std::string finish() { return std::exchange(m_pending, {}); }

 private:
  void add_pending(LineRun& lines, std::size_t count);

  std::size_t m_max_line;
  std::string m_pending;  // holds neither a line feed nor a carriage return; never above the cap
};

}  // namespace shell
