#include "app/port_owner.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace veltrin {
namespace {

constexpr std::string_view k_listen_state = "0A";

// Addresses as the tables print them: each 32-bit word in hex, in host byte order.
constexpr std::string_view k_ipv4_reaching[] = {"0100007F", "00000000"};
constexpr std::string_view k_ipv6_reaching[] = {
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
};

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

bool upper_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'a' && a[i] <= 'f' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

std::string read_all(const char* path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<std::uint32_t> loopback_listener_uids(std::string_view table, std::uint16_t port, bool ipv6) {
  std::vector<std::uint32_t> uids;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto fields = fields_of(line);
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
  auto uids = loopback_listener_uids(read_all("/proc/net/tcp"), port, false);
  const auto v6 = loopback_listener_uids(read_all("/proc/net/tcp6"), port, true);
  uids.insert(uids.end(), v6.begin(), v6.end());
  return uids;
}

}  // namespace veltrin
