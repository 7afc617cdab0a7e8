#include "base/line_splitter.hpp"

#include <utility>

namespace shell {
namespace {

// Where to cut text (which is at its cap) so that no UTF-8 sequence is split: before the last
// sequence when it is incomplete, else at the end. Bytes that are not UTF-8 are cut anywhere.
std::size_t utf8_cut(std::string_view text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const std::size_t cut = size - back;
    return length > back && cut > 0 ? cut : size;
  }
  return size;
}

}  // namespace

// The first count pending bytes become a line of their own.
void LineSplitter::add_pending(LineRun& lines, std::size_t count) {
  lines.bytes.append(m_pending, 0, count);
  lines.ends.push_back(lines.bytes.size());
  if (count == m_pending.size() && m_pending.capacity() <= 64 * 1024) {
    m_pending.clear();  // keeps a small buffer for the next partial line
  } else {
    m_pending = m_pending.substr(count);
  }
}

void LineSplitter::feed(std::string_view at_hand, LineRun& lines) {
  lines.bytes.reserve(lines.bytes.size() + at_hand.size());
  bool line_feeds = true;  // whether the rest may hold a line feed: each is looked for once
  while (!at_hand.empty()) {
    std::size_t end = std::string_view::npos;
    if (line_feeds) {
      end = at_hand.find('\n');
      line_feeds = end != std::string_view::npos;
    }
    if (!line_feeds) end = at_hand.find('\r');
    std::size_t take = end == std::string_view::npos ? at_hand.size() : end + 1;
    if (m_pending.empty() && end != std::string_view::npos && take <= m_max_line) {
      // The common case: a whole line within this read goes straight to the run.
      lines.bytes.append(at_hand.substr(0, take));
      lines.ends.push_back(lines.bytes.size());
      at_hand.remove_prefix(take);
      continue;
    }
    while (take > 0) {
      const std::size_t room = m_max_line - m_pending.size();
      if (take <= room) {
        m_pending.append(at_hand.substr(0, take));
        at_hand.remove_prefix(take);
        take = 0;
      } else {
        m_pending.append(at_hand.substr(0, room));
        at_hand.remove_prefix(room);
        take -= room;
        add_pending(lines, utf8_cut(m_pending));
      }
    }
    if (end == std::string_view::npos) return;
    add_pending(lines, m_pending.size());
  }
}

}  // namespace shell
