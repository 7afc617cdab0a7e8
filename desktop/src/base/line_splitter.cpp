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

void LineSplitter::emit_piece(const std::function<void(std::string)>& emit) {
  const std::size_t cut = utf8_cut(m_pending);
  std::string rest = m_pending.substr(cut);
  m_pending.resize(cut);
  emit(std::exchange(m_pending, std::move(rest)));
}

void LineSplitter::feed(std::string_view at_hand, const std::function<void(std::string)>& emit) {
  while (!at_hand.empty()) {
    std::size_t end = at_hand.find('\n');
    if (end == std::string_view::npos) end = at_hand.find('\r');
    std::size_t take = end == std::string_view::npos ? at_hand.size() : end + 1;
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
        emit_piece(emit);
      }
    }
    if (end == std::string_view::npos) return;
    emit(std::exchange(m_pending, {}));
  }
}

}  // namespace shell
