// Semantic versions: strict parsing, text form, and the update rule that also orders build
// metadata. Pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltrin::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty when absent
  std::string build;  // dot-separated identifiers, empty when absent

  // major.minor.patch[-pre][+build]
  std::string text() const;
};

// Strict semantic versioning 2.0.0 text. The error says what is wrong and where.
shell::Result<Version> parse_version(std::string_view text);

// Ordering by precedence, then by build metadata: negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

// True when candidate is a newer release than current.
inline bool is_newer(const Version& candidate, const Version& current) {
  return compare_versions(candidate, current) > 0;
}

// True when the two differ in any part, build metadata included.
bool differs(const Version& a, const Version& b);

}  // namespace veltrin::update
