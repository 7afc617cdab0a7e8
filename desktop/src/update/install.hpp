// Installing a verified artifact the way the executable was packaged: a Debian or RPM package
// through the package manager (with an administrator prompt), or the AppImage replaced in place.
// Blocking (file operations, child processes, password prompts): call it on a worker thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include <mutex>

#include "update/client.hpp"
#include "update/package_identity.hpp"
#include "update/signature.hpp"

namespace veltrin::update {

// Installs verified artifacts, one at a time: a second call waits for the first to return. The
// application holds one, so its page calls and its own update task never install at once. Any
// thread.
class Installer {
 public:
  // The running application is left untouched. Fails with "invalid updater binary format" for a
  // package of the wrong format, "Failed to install package" when every route to the package
  // manager failed, or the message of the failed file operation; after a failed AppImage
  // replacement the previous image is back in place.
  shell::Result<void> install(const UpdateRecord& record, const VerifiedArtifact& artifact);

 private:
  std::mutex m_mutex;
};

bool is_gzip(std::span<const std::uint8_t> artifact);

// Where temporary files may go, in the order tried: the system temporary directory, the
// user's cache directory (when known) and the executable's own directory.
std::vector<std::string> staging_locations(const std::string& executable_path);

}  // namespace veltrin::update
