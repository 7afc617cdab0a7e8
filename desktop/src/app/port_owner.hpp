// Who listens on a local port, from the kernel's socket tables: the owner of each listening
// socket that a connection to a given address on that port could reach.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrin {

// An address a connection goes to, in network byte order; IPv4 in the first four bytes.
struct Destination {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  bool operator==(const Destination&) const = default;
};

// "127.0.0.1", "::1" and the like; nullopt for text that is no address. Pure, any thread.
std::optional<Destination> destination(std::string_view address_text);

// Which sockets on a port count: the listening ones, or also the established connections
// accepted on it. A client keeps a connection open after a response and may send its next
// request over it, so whoever accepted one serves the port while it is open, listener or not.
enum class Sockets { listening, serving };

// The owner uids, one per socket, of the listening sockets (with serving, also the established
// ones) in a table in the format of /proc/net/tcp (ipv6_table: /proc/net/tcp6) bound to port on
// an address that a connection to one of `to` could reach: the address itself, the wildcard,
// and for an IPv4 destination the IPv6 wildcard and the IPv4-mapped forms. Lines that do not
// parse are skipped. Pure, any thread.
std::vector<std::uint32_t> listener_uids(std::string_view table, bool ipv6_table, std::uint16_t port,
                                         std::span<const Destination> to, Sockets kinds = Sockets::listening);

// The same for this process's network namespace, IPv4 and IPv6, from the kernel's socket
// diagnostics (the tables where those cannot be asked). Empty when no such socket is there or
// nothing can be read. Any thread.
std::vector<std::uint32_t> listener_uids(std::uint16_t port, std::span<const Destination> to,
                                         Sockets kinds = Sockets::listening);

// Whether any TCP socket of this network namespace listens on port, on any address; nothing when
// the kernel's socket diagnostics cannot be asked. A tenth of a millisecond. Any thread.
std::optional<bool> port_has_listener(std::uint16_t port);

}  // namespace veltrin
