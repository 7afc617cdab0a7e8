/*
 * Checks a release manifest against its signature and the two times signed into the trusted
 * comment, and remembers the newest timestamp in a one-line file. check_manifest_signature only
 * decides: the clock and the remembered value are passed in, and the signed timestamp comes back
 * so that it can be handed to keep_newest_manifest_timestamp. Reader and writer share the file's
 * form, decimal digits and a line feed. Only the writer takes the mutex; a reader does without it
 * because the file is replaced by a rename.
 */
#include "update/manifest_signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "update/signature.hpp"

namespace veltrin::update {
namespace {

// Unsigned decimal digits that fit the type; none for anything else.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  // INT64_MAX has 19 digits, so longer text is refused, even when it is only leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. With value
    // 922337203685477580 a digit 7 still fits and gives INT64_MAX; a digit 8 lowers the limit to
    // 922337203685477579 and is refused.
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> seconds_field(const std::string& comment, std::string_view key) {
  auto field = trusted_comment_field(comment, key);
  // A repeated field arrives as an error and an absent one as an empty optional; both become none
  // here and get the same message from the caller.
  if (!field || !*field) return std::nullopt;
  return parse_seconds(**field);
}

// verify_artifact expects the signature text wrapped in base64, while a .minisig file holds it
// plain.
std::string base64_of(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string system_message(int error) { return std::generic_category().message(error); }

// One store at a time, so that a check finishing later never puts an older value back.
std::mutex g_store_mutex;

}  // namespace

std::string rfc3339_utc(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[64];
  // gmtime_r fails when the year does not fit an int; the bare number is then shown instead.
  if (!gmtime_r(&time, &parts) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return std::to_string(seconds) + " s after 1970";
  }
  return text;
}

shell::Result<std::int64_t> check_manifest_signature(std::span<const std::uint8_t> manifest,
                                                     std::string_view signature_file, std::string_view pubkey_b64,
                                                     std::int64_t now, std::optional<std::int64_t> newest_seen) {
  auto verified = verify_artifact(std::vector<std::uint8_t>(manifest.begin(), manifest.end()), base64_of(signature_file),
                                  pubkey_b64);
  if (!verified) return verified.error().context("the release manifest's signature is not valid");
  // The times are taken from the verified result, so nothing is read from a comment whose
  // signature did not match.
  const auto timestamp = seconds_field(verified->trusted_comment(), "timestamp");
  const auto expires = seconds_field(verified->trusted_comment(), "expires");
  if (!timestamp || !expires) return shell::fail("the release manifest's signature carries no timestamp and expiry");
  if (*expires <= now) return shell::fail("the release manifest expired on " + rfc3339_utc(*expires));
  // An equal timestamp passes, so the manifest accepted last can be fetched again.
  if (newest_seen && *timestamp < *newest_seen) {
    return shell::fail("the release manifest is older than one already seen (" + rfc3339_utc(*timestamp) + " before " +
                       rfc3339_utc(*newest_seen) + ")");
  }
  return *timestamp;
}

std::optional<std::int64_t> read_newest_manifest_timestamp(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  return parse_seconds(text);
}

shell::Result<void> keep_newest_manifest_timestamp(const std::string& file, std::int64_t timestamp) {
  std::lock_guard lock(g_store_mutex);
  const auto current = read_newest_manifest_timestamp(file);
  // Read under the lock, so that comparing and replacing are one step among this process's
  // threads.
  if (current && *current >= timestamp) return {};
  std::error_code failed;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), failed);
  if (failed) return shell::fail(failed.message());

  // Made in the target's own folder, because rename replaces a file in one step only within a
  // filesystem. mkostemp writes the chosen name over the X's.
  std::string temporary = file + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return shell::fail(system_message(errno));
  const std::string text = std::to_string(timestamp) + "\n";
  // The data is flushed before the rename, so the final name is not given to contents that a crash
  // could still lose. A short write counts as a failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int write_error = errno;
  // close stands first so that the descriptor is released even after a failed write; rename is
  // reached only when both succeeded.
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = written ? errno : write_error;
    ::unlink(temporary.c_str());
    return shell::fail(system_message(error));
  }
  return {};
}

}  // namespace veltrin::update
