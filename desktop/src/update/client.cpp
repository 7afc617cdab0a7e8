/*
 * Asks release endpoints for a manifest and decides whether it offers this installation an update.
 * build_update_client turns the settings into an UpdateClient, and check_for_update then tries its
 * endpoints in order until one yields a usable manifest. With signing on, the signature is fetched
 * and checked before the manifest is parsed. Some failures are remembered while the next endpoint
 * is tried, others end the check at once. The client is only read; what passes from one check to
 * the next is the timestamp in seen_manifest_file, when one is set.
 */
#include "update/client.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/process.hpp"
#include "update/manifest_signature.hpp"

namespace veltrin::update {
namespace {

// Escapes control characters, bytes from 0x7f up and the plus sign, which many servers read as a
// space in a query: "1.2.0+5" becomes "1.2.0%2B5".
std::string percent_encode_version(const std::string& text) {
  static const char* k_hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be negative, and shifting it would then index outside k_hex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || byte == '+') {
      out += '%';
      out += k_hex[byte >> 4];
      out += k_hex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// Pattern must not be empty, since an empty one would match at every position.
void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(pattern, at)) != std::string::npos) {
    text.replace(at, pattern.size(), value);
    // Continues behind the inserted value, so a value that itself contains the pattern is not
    // expanded again and the loop ends.
    at += value.size();
  }
}

// A real manifest with every platform and long notes is a few KiB: anything near this is not one,
// and is refused before it costs memory.
constexpr std::size_t k_max_manifest_bytes = std::size_t{1} << 20;

// The signature file beside the manifest at url, fetched as the manifest was.
shell::Result<std::string> fetch_manifest_signature(const std::string& url, const HttpOptions& options) {
  const std::string k_prefix = "the release manifest's signature could not be fetched: ";
  auto signature_url = signature_url_for(url);
  if (!signature_url) return shell::fail(k_prefix + signature_url.error().message);
  std::string text;
  long status = 0;
  bool too_large = false;
  auto head = http_get(
      *signature_url, options,
      [&](const ResponseHead& h) {
        status = h.status;
        // The declared length is optional, so this only saves a pointless download; the count in
        // the chunk callback enforces the limit.
        too_large = h.content_length && *h.content_length > k_max_manifest_signature_bytes;
        return status >= 200 && status < 300 && !too_large;
      },
      [&](std::span<const std::uint8_t> chunk) {
        too_large = text.size() + chunk.size() > k_max_manifest_signature_bytes;
        if (too_large) return false;
        text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
      });
  if (!head) return shell::fail(k_prefix + head.error().error.message);
  // Status is tested before size, so a large error page is reported by its status and not as an
  // oversized signature.
  if (status < 200 || status >= 300) return shell::fail(k_prefix + "status " + std::to_string(status));
  if (too_large) return shell::fail(k_prefix + "larger than 4 KiB");
  return text;
}

// The signed manifest's checks; the timestamp is kept once they pass, whatever the manifest then
// says.
shell::Result<void> check_signed_manifest(const UpdateClient& client, const std::string& url, const HttpOptions& options,
                                          const std::string& body) {
  auto signature = fetch_manifest_signature(url, options);
  if (!signature) return signature.error();
  std::optional<std::int64_t> newest_seen;
  if (client.seen_manifest_file) newest_seen = read_newest_manifest_timestamp(*client.seen_manifest_file);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The signature is checked over the body's bytes as received; JSON that was parsed and written
  // out again could differ from them.
  auto timestamp = check_manifest_signature(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                                            *signature, client.pubkey, now.count(), newest_seen);
  if (!timestamp) return timestamp.error();
  // A state folder that cannot be written weakens only the replay check, never the check itself.
  if (client.seen_manifest_file) (void)keep_newest_manifest_timestamp(*client.seen_manifest_file, *timestamp);
  return {};
}

// The raw JSON and the manifest read from it travel together, because the update record carries
// the JSON along with the chosen fields.
struct Fetched {
  ParsedBody body;
  Manifest manifest;
};

}  // namespace

std::string system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

std::string executable_for_update(const std::string& running, const std::optional<std::string>& appimage,
                                  const std::string& temp_dir) {
  // A process started from another AppImage can inherit that one's APPIMAGE, so the running path
  // has to confirm it. With temp_dir "/tmp", "/tmp/.mount_AppX/usr/bin/app" gives the APPIMAGE
  // path, while "/usr/bin/app" is returned unchanged.
  if (appimage && running.starts_with(temp_dir + "/.mount_")) return *appimage;
  return running;
}

// Target, arch, http, only_platform_key and allow_downgrades keep their defaults here; a caller
// that wants others sets them on the result.
shell::Result<UpdateClient> build_update_client(const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) return shell::fail("Updater does not have any endpoints set.");
  std::string running;
  if (settings.running_executable) {
    running = *settings.running_executable;
  } else {
    auto path = shell::executable_path();
    if (!path) return path.error();
    running = *path;
  }
  UpdateClient client;
  client.executable_path = executable_for_update(running, settings.appimage, system_temp_dir());
  client.package_kind = settings.package_kind;
  client.pubkey = settings.pubkey;
  client.manifest_signed = settings.manifest_signed;
  client.seen_manifest_file = settings.seen_manifest_file;
  auto version = parse_version(settings.current_version);
  if (!version) return version.error();
  client.current_version = std::move(*version);
  // One malformed endpoint fails the whole build, even when the others are usable.
  for (const auto& endpoint : settings.endpoints) {
    auto normalised = parse_absolute_url(endpoint);
    if (!normalised) return normalised.error();
    client.endpoints.push_back(std::move(*normalised));
  }
  return client;
}

// Works on its own copy, so the client's endpoints stay templates. Braces are matched both
// percent-encoded and plain, as an endpoint may carry either form. With the default target and
// arch and version 1.2.0, "/{{target}}/{{arch}}/{{current_version}}" becomes
// "/linux/x86_64/1.2.0".
std::string substitute_endpoint(std::string endpoint, const UpdateClient& client) {
  const std::string version = percent_encode_version(client.current_version.text());
  const std::string bundle = bundle_type_text(client.package_kind);
  replace_all(endpoint, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(endpoint, "%7B%7Btarget%7D%7D", client.target);
  replace_all(endpoint, "%7B%7Barch%7D%7D", client.arch);
  replace_all(endpoint, "%7B%7Bbundle_type%7D%7D", bundle);
  replace_all(endpoint, "{{current_version}}", version);
  replace_all(endpoint, "{{target}}", client.target);
  replace_all(endpoint, "{{arch}}", client.arch);
  replace_all(endpoint, "{{bundle_type}}", bundle);
  return endpoint;
}

shell::Result<std::optional<UpdateRecord>> check_for_update(const UpdateClient& client) {
  HttpOptions options = client.http;
  // Added to the copy only: the signature request and the update record use client.http without
  // this default.
  if (!has_header(options.headers, "Accept")) options.headers.emplace_back("Accept", "application/json");

  std::optional<shell::Error> remembered;
  std::optional<Fetched> fetched;
  for (const auto& endpoint : client.endpoints) {
    auto url = parse_absolute_url(substitute_endpoint(endpoint, client));
    if (!url) return url.error();

    std::string body;
    bool success = false;
    bool too_large = false;
    auto head = http_get(
        *url, options,
        [&](const ResponseHead& h) {
          // 204 is kept out of success because it brings no manifest to read; it is handled after
          // the request.
          success = h.status >= 200 && h.status < 300 && h.status != 204;
          too_large = success && h.content_length && *h.content_length > k_max_manifest_bytes;
          return success && !too_large;
        },
        [&](std::span<const std::uint8_t> chunk) {
          too_large = body.size() + chunk.size() > k_max_manifest_bytes;
          if (too_large) return false;
          body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          return true;
        });
    if (!head) {
      // A transfer that breaks off in the body ends the check, whereas a failure at an earlier
      // stage lets the next endpoint try.
      if (head.error().stage == HttpError::Stage::body) return head.error().error;
      remembered = head.error().error;
      continue;
    }
    if (too_large) return shell::fail("the release manifest at " + *url + " is larger than 1 MiB");
    if (head->status == 204) {
      // Without signing, 204 is a final "no update", even if an earlier endpoint failed. With
      // signing it proves nothing, so it counts as an error.
      if (!client.manifest_signed) return std::optional<UpdateRecord>();
      remembered = shell::fail("the release server answered 204 without a signed manifest");
      continue;
    }
    // Other statuses leave no error of their own: an earlier remembered one stands, or else the
    // general message after the loop is returned.
    if (!success) continue;
    if (client.manifest_signed) {
      if (auto checked = check_signed_manifest(client, *url, client.http, body); !checked) {
        remembered = checked.error();
        continue;
      }
    }
    auto parsed = parse_json_body(body);
    // A body that is not JSON ends the check, while valid JSON that is not a manifest only moves
    // on to the next endpoint.
    if (!parsed) return shell::fail("error decoding response body for url (" + *url + ")");
    auto manifest = read_manifest(*parsed);
    if (!manifest) {
      remembered = manifest.error();
      continue;
    }
    // Forgets the errors of earlier endpoints, which would otherwise be returned after the loop
    // despite this success.
    remembered.reset();
    fetched = Fetched{std::move(*parsed), std::move(*manifest)};
    break;
  }
  if (remembered) return *remembered;
  if (!fetched) return shell::fail("Could not fetch a valid release JSON from the remote");

  const Manifest& manifest = fetched->manifest;
  // With 2.0.0 running and 1.9.0 offered, this is true only when downgrades are allowed.
  const bool update = client.allow_downgrades ? differs(manifest.version, client.current_version)
                                              : is_newer(manifest.version, client.current_version);
  // Chosen before the version result is used, so a manifest without a fitting entry is an error
  // even when there is no update.
  auto entry = choose_entry(manifest, client.package_kind, client.only_platform_key);
  if (!entry) return entry.error();
  if (!update) return std::optional<UpdateRecord>();

  UpdateRecord record;
  record.version = manifest.version.text();
  record.current_version = client.current_version.text();
  record.date = manifest.pub_date;
  record.notes = manifest.notes;
  record.download_url = entry->url;
  record.signature = entry->signature;
  // Moves only the JSON; the manifest reference above points to a separate member and stays valid.
  record.raw_manifest = std::move(fetched->body.value);
  record.pubkey = client.pubkey;
  record.package_kind = client.package_kind;
  record.executable_path = client.executable_path;
  record.http = client.http;
  return std::optional<UpdateRecord>(std::move(record));
}

// Looks at the scheme alone and stops at the first endpoint that fails; an empty list passes here
// but is refused by build_update_client.
shell::Result<void> validate_endpoints(const std::vector<std::string>& endpoints) {
  for (const auto& endpoint : endpoints) {
    auto scheme = url_scheme(endpoint);
    if (!scheme) return scheme.error();
    if (*scheme != "https") {
      return shell::fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  return {};
}

}  // namespace veltrin::update
