// Who listens on a loopback port, from the kernel's socket tables: the owner of each listening
// socket that a connection to 127.0.0.1 on that port could reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrin {

// The owner uids of the listening sockets in a table in the format of /proc/net/tcp (ipv6:
// /proc/net/tcp6) bound to the port on 127.0.0.1, on the wildcard address or on their IPv6
// forms. Lines that do not parse are skipped. Pure, any thread.
std::vector<std::uint32_t> loopback_listener_uids(std::string_view table, std::uint16_t port, bool ipv6);

// The same for this process's network namespace, IPv4 and IPv6, from the kernel's socket
// diagnostics (the tables where those cannot be asked). Empty when nothing listens or nothing
// can be read. Any thread.
std::vector<std::uint32_t> loopback_listener_uids(std::uint16_t port);

// Whether any TCP socket of this network namespace listens on port, on any address; nothing when
// the kernel's socket diagnostics cannot be asked. A tenth of a millisecond. Any thread.
std::optional<bool> port_has_listener(std::uint16_t port);

}  // namespace veltrin
