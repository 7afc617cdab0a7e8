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

constexpr std::string_view k_listen_state = "0A";
constexpr std::string_view k_established_state = "01";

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

// Among the kernel's TCP states: TCP_ESTABLISHED, TCP_LISTEN.
constexpr unsigned k_tcp_established = 1;
constexpr unsigned k_tcp_listen = 10;

struct Listener {
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint32_t uid = 0;
};

// The listening TCP sockets of one family on port (with serving, also the established ones),
// from the kernel's socket diagnostics: only the sockets in those states are walked, where
// /proc/net/tcp prints every one (milliseconds on a busy machine). Nothing when netlink cannot
// be asked here.
std::optional<std::vector<Listener>> diagnosed_listeners(int family, std::uint16_t port,
                                                         Sockets kinds = Sockets::listening) {
  const shell::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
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
  message.request.idiag_states = 1u << k_tcp_listen;
  if (kinds == Sockets::serving) message.request.idiag_states |= 1u << k_tcp_established;
  if (::send(fd.get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) return std::nullopt;

  std::vector<Listener> found;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    auto left = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return found;
      if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (ntohs(socket->id.idiag_sport) != port) continue;
      Listener listener;
      std::memcpy(listener.address.data(), socket->id.idiag_src, listener.address.size());
      listener.uid = socket->idiag_uid;
      found.push_back(listener);
    }
  }
}

// Whether a connection to `to` could reach a socket bound to address (an IPv6 one when
// listener_ipv6). A wildcard IPv6 socket is counted whether or not it takes IPv4 too: the tables
// do not say.
bool reaches(bool listener_ipv6, const std::array<std::uint8_t, 16>& address, const Destination& to) {
  const auto zero = [](const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
  };
  const auto v4_reaches = [&](const std::uint8_t* bytes) {
    return zero(bytes, 4) || std::equal(bytes, bytes + 4, to.address.begin());
  };
  if (to.ipv6) return listener_ipv6 && (zero(address.data(), 16) || address == to.address);
  if (!listener_ipv6) return v4_reaches(address.data());
  constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool is_mapped = std::equal(mapped.begin(), mapped.end(), address.begin());
  return zero(address.data(), 16) || (is_mapped && v4_reaches(address.data() + 12));
}

bool reaches_any(bool listener_ipv6, const std::array<std::uint8_t, 16>& address, std::span<const Destination> to) {
  return std::any_of(to.begin(), to.end(), [&](const Destination& each) { return reaches(listener_ipv6, address, each); });
}

// The tables print an address as 32-bit words in hex, each in host byte order.
std::optional<std::array<std::uint8_t, 16>> table_address(std::string_view hex, bool ipv6) {
  std::array<std::uint8_t, 16> address{};
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return std::nullopt;
  for (std::size_t word = 0; word < words; ++word) {
    const auto value = parse_number(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(address.data() + word * 4, &*value, 4);
  }
  return address;
}

// A file that cannot be opened gives an empty string, which the table parser turns into an empty
// list. Reading to the end avoids relying on a size, which /proc files report as zero.
std::string read_all(const char* path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<Destination> destination(std::string_view address_text) {
  const std::string text(address_text);
  Destination out;
  if (::inet_pton(AF_INET, text.c_str(), out.address.data()) == 1) return out;
  out.ipv6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), out.address.data()) == 1) return out;
  return std::nullopt;
}

std::vector<std::uint32_t> listener_uids(std::string_view table, bool ipv6_table, std::uint16_t port,
                                         std::span<const Destination> to, Sockets kinds) {
  std::vector<std::uint32_t> uids;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto fields = fields_of(line);
    if (fields.size() < 8) continue;
    if (fields[3] != k_listen_state && (kinds != Sockets::serving || fields[3] != k_established_state)) continue;
    const auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    const auto bound_port = parse_number(fields[1].substr(colon + 1), 16);
    if (!bound_port || *bound_port != port) continue;
    const auto address = table_address(fields[1].substr(0, colon), ipv6_table);
    if (!address || !reaches_any(ipv6_table, *address, to)) continue;
    if (const auto uid = parse_number(fields[7], 10)) uids.push_back(*uid);
  }
  return uids;
}

std::vector<std::uint32_t> listener_uids(std::uint16_t port, std::span<const Destination> to, Sockets kinds) {
  const auto v4 = diagnosed_listeners(AF_INET, port, kinds);
  const auto v6 = v4 ? diagnosed_listeners(AF_INET6, port, kinds) : std::nullopt;
  if (v4 && v6) {
    std::vector<std::uint32_t> uids;
    for (const auto& listener : *v4) {
      if (reaches_any(false, listener.address, to)) uids.push_back(listener.uid);
    }
    for (const auto& listener : *v6) {
      if (reaches_any(true, listener.address, to)) uids.push_back(listener.uid);
    }
    return uids;
  }
  // Without socket diagnostics (no netlink), the tables say the same, more slowly.
  auto uids = listener_uids(read_all("/proc/net/tcp"), false, port, to, kinds);
  const auto uids_v6 = listener_uids(read_all("/proc/net/tcp6"), true, port, to, kinds);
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
