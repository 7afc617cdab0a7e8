// The update check: the client built from the updater settings, the manifest request to each
// endpoint in turn, and the decision. Blocking: call check_for_update on a worker thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"
#include "update/package_kind.hpp"
#include "update/version.hpp"

namespace veltrin::update {

// What the application's configuration and environment give the updater.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  PackageKind package_kind = PackageKind::none;
  std::optional<std::string> appimage;  // APPIMAGE as captured at start-up
  // The running executable; resolved from the process when absent.
  std::optional<std::string> running_executable;
  // A manifest counts only with a valid, unexpired signature beside it, no older than the newest
  // one accepted before, whose timestamp is kept in seen_manifest_file (none: nothing is kept).
  bool manifest_signed = false;
  std::optional<std::string> seen_manifest_file;
};

struct UpdateClient {
  std::vector<std::string> endpoints;  // normalised absolute URLs
  std::string pubkey;
  Version current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  PackageKind package_kind = PackageKind::none;
  std::string executable_path;
  HttpOptions http;  // request headers, time limit and proxy
  // Set by a page's `target`: the one platform key looked up, without fallbacks.
  std::optional<std::string> only_platform_key;
  // A page's `allowDowngrades`: any different version counts as an update.
  bool allow_downgrades = false;
  bool manifest_signed = false;
  std::optional<std::string> seen_manifest_file;
};

struct UpdateRecord {
  std::string version;
  std::string current_version;
  std::optional<DateTime> date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  nlohmann::ordered_json raw_manifest;
  std::string pubkey;
  PackageKind package_kind = PackageKind::none;
  std::string executable_path;
  HttpOptions http;
};

// Fails with "Updater does not have any endpoints set.", the operating system's message when
// the running executable cannot be found, or the version parser's message. Any thread.
shell::Result<UpdateClient> build_update_client(const UpdaterSettings& settings);

// None when there is no newer release. A manifest body above 1 MiB fails the check at once with
// "the release manifest at <url> is larger than 1 MiB". With manifest_signed, an answer whose
// signature is missing or fails a check of check_manifest_signature, or a 204, is that endpoint's
// error: "the release manifest's signature could not be fetched: <the HTTP error, "status <code>"
// or "larger than 4 KiB">" and "the release server answered 204 without a signed manifest" beside
// the checks' own. Blocking, worker thread.
shell::Result<std::optional<UpdateRecord>> check_for_update(const UpdateClient& client);

// APPIMAGE names the executable only when the running one lies in an AppImage mount under the
// system temporary directory.
std::string executable_for_update(const std::string& running, const std::optional<std::string>& appimage,
                                  const std::string& temp_dir);

// TMPDIR when set and not empty, else /tmp.
std::string system_temp_dir();

// The endpoint with its placeholders filled in.
std::string substitute_endpoint(std::string endpoint, const UpdateClient& client);

// Checks configured endpoints as the updater facility does at start-up.
shell::Result<void> validate_endpoints(const std::vector<std::string>& endpoints);

}  // namespace veltrin::update
