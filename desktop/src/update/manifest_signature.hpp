// Signed release manifests: the .minisig beside a manifest, the validity its trusted comment
// carries (`timestamp:` and `expires:`, unix seconds), and the newest timestamp this user has
// accepted, which keeps a release host from handing out an older manifest again. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltrin::update {

// A manifest's signature file is a few hundred bytes.
inline constexpr std::size_t k_max_manifest_signature_bytes = 4096;

// The signature file's text checked against the manifest's bytes as received, in this order:
// "the release manifest's signature is not valid: <the signature check's message>", "the release
// manifest's signature carries no timestamp and expiry", "the release manifest expired on
// <RFC 3339>" (expires not later than now), "the release manifest is older than one already
// seen (<RFC 3339> before <RFC 3339>)". The signed timestamp on success. Pure.
shell::Result<std::int64_t> check_manifest_signature(std::span<const std::uint8_t> manifest,
                                                     std::string_view signature_file, std::string_view pubkey_b64,
                                                     std::int64_t now, std::optional<std::int64_t> newest_seen);

// Unix seconds as RFC 3339 in UTC ("2027-01-02T15:04:05Z").
std::string rfc3339_utc(std::int64_t seconds);

// The newest accepted timestamp kept in file; none when the file is missing or unreadable.
std::optional<std::int64_t> read_newest_manifest_timestamp(const std::string& file);

// Keeps timestamp in file when it is newer than the one there, creating the folder; the file is
// replaced whole, so a reader never sees half of it. Fails with the system's message.
shell::Result<void> keep_newest_manifest_timestamp(const std::string& file, std::int64_t timestamp);

}  // namespace veltrin::update
