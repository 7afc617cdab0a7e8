#include "app/port_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/fd.hpp"

namespace veltrin {
namespace {

// The state column is hexadecimal: 0A is 10, the same state as k_tcp_listen.
constexpr std::string_view k_listen_state = "0A";

// Addresses as the tables print them: each 32-bit word in hex, in host byte order.
constexpr std::string_view k_ipv4_reaching[] = {"0100007F", "00000000"};
// On a little-endian machine the bytes 7f 00 00 01 read as the word 0100007F, and the mapped
// prefix's 00 00 ff ff as FFFF0000, hence the order of digits here.
constexpr std::string_view k_ipv6_reaching[] = {
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
};

// The returned views point into line, so they are valid only as long as the table's text is.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// Ten characters at most keep the sum far inside 64 bits, even in base 16. "1F90" in base 16 gives
// 8080; "4294967296" has ten digits, passes the loop and is turned down by the final range check.
std::optional<std::uint32_t> parse_number(std::string_view text, int base) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Only a is folded to upper case, and only its hex letters; b must already be upper case, as the
// constants above are.
bool upper_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'a' && a[i] <= 'f' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

constexpr unsigned k_tcp_listen = 10;  // TCP_LISTEN among the kernel's TCP states

struct Listener {
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint32_t uid = 0;
};

// The listening TCP sockets of one family on port, from the kernel's socket diagnostics: only
// the listening table is walked, where /proc/net/tcp prints every connection (milliseconds on a
// busy machine). Nothing when netlink cannot be asked here.
std::optional<std::vector<Listener>> diagnosed_listeners(int family, std::uint16_t port) {
  const shell::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  // Bounds each recv to one second, so a kernel that never answers leads to the fallback and not
  // to a hang.
  const timeval patience{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // The field is a bit mask of states: 1 << 10 selects listening sockets and nothing else.
  message.request.idiag_states = 1u << k_tcp_listen;
  if (::send(fd.get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) return std::nullopt;

  std::vector<Listener> found;
  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) char buffer[16384];
  // A dump can span several datagrams, and only NLMSG_DONE marks its end. A timeout or error
  // before that discards what was found, since a partial list would look like a complete one.
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    auto left = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return found;
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      // Too short to hold an inet_diag_msg, so reading its fields would run past the message.
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The request names no port, so the dump holds listeners on other ports too; idiag_sport is
      // in network order and needs converting first.
      if (ntohs(socket->id.idiag_sport) != port) continue;
      Listener listener;
      // Copies all 16 bytes whatever the family; reaches_loopback looks at only the first four for
      // IPv4.
      std::memcpy(listener.address.data(), socket->id.idiag_src, listener.address.size());
      listener.uid = socket->idiag_uid;
      found.push_back(listener);
    }
  }
}

// Whether a connection to 127.0.0.1 could reach a socket bound to address: the same addresses
// the tables' reading takes.
bool reaches_loopback(int family, const std::array<std::uint8_t, 16>& address) {
  constexpr std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  constexpr std::array<std::uint8_t, 4> any{0, 0, 0, 0};
  const auto v4_is = [&](const std::uint8_t* bytes, const std::array<std::uint8_t, 4>& wanted) {
    return std::equal(wanted.begin(), wanted.end(), bytes);
  };
  if (family == AF_INET) return v4_is(address.data(), loopback) || v4_is(address.data(), any);
  // The first twelve bytes of an IPv4-mapped address; the IPv4 address itself follows at offset
  // 12.
  constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool is_mapped = std::equal(mapped.begin(), mapped.end(), address.begin());
  // The IPv6 wildcard counts because a socket bound to it can also take IPv4 connections.
  const bool wildcard = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
  return wildcard || (is_mapped && (v4_is(address.data() + 12, loopback) || v4_is(address.data() + 12, any)));
}

// A file that cannot be opened gives an empty string, which the table parser turns into an empty
// list. Reading to the end avoids relying on a size, which /proc files report as zero.
std::string read_all(const char* path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

// For port 8080, a line with local address 0100007F:1F90, state 0A and uid 1000 adds 1000 to the
// result. A user with several matching sockets appears once per socket.
std::vector<std::uint32_t> loopback_listener_uids(std::string_view table, std::uint16_t port, bool ipv6) {
  std::vector<std::uint32_t> uids;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto fields = fields_of(line);
    // Eight fields are needed because the uid is read from index 7. The heading line drops out
    // here as well, its fourth word being "st" and not a state number.
    if (fields.size() < 8 || fields[3] != k_listen_state) continue;
    const auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    const auto bound_port = parse_number(fields[1].substr(colon + 1), 16);
    if (!bound_port || *bound_port != port) continue;
    const std::string_view address = fields[1].substr(0, colon);
    bool reaching = false;
    if (ipv6) {
      for (const auto candidate : k_ipv6_reaching) reaching = reaching || upper_equal(address, candidate);
    } else {
      for (const auto candidate : k_ipv4_reaching) reaching = reaching || upper_equal(address, candidate);
    }
    if (!reaching) continue;
    if (const auto uid = parse_number(fields[7], 10)) uids.push_back(*uid);
  }
  return uids;
}

std::vector<std::uint32_t> loopback_listener_uids(std::uint16_t port) {
  const auto v4 = diagnosed_listeners(AF_INET, port);
  // IPv6 is not asked once IPv4 has failed, because the diagnostics are used only when both
  // families answer; otherwise one family's listeners would be missed unnoticed.
  const auto v6 = v4 ? diagnosed_listeners(AF_INET6, port) : std::nullopt;
  if (v4 && v6) {
    std::vector<std::uint32_t> uids;
    for (const auto& listener : *v4) {
      if (reaches_loopback(AF_INET, listener.address)) uids.push_back(listener.uid);
    }
    for (const auto& listener : *v6) {
      if (reaches_loopback(AF_INET6, listener.address)) uids.push_back(listener.uid);
    }
    return uids;
  }
  // Without socket diagnostics (no netlink), the tables say the same, more slowly.
  auto uids = loopback_listener_uids(read_all("/proc/net/tcp"), port, false);
  const auto uids_v6 = loopback_listener_uids(read_all("/proc/net/tcp6"), port, true);
  uids.insert(uids.end(), uids_v6.begin(), uids_v6.end());
  return uids;
}

// A listener found on IPv4 settles the answer before IPv6 is asked. False needs a complete, empty
// answer from both families, so a failed query is not mistaken for a free port.
std::optional<bool> port_has_listener(std::uint16_t port) {
  for (const int family : {AF_INET, AF_INET6}) {
    const auto listeners = diagnosed_listeners(family, port);
    if (!listeners) return std::nullopt;
    if (!listeners->empty()) return true;
  }
  return false;
}

}  // namespace veltrin
