// The configuration record: everything fixed at build time. Created once at start-up and
// read-only afterwards; any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/rgba_image.hpp"
#include "update/package_kind.hpp"

namespace veltrin {

class ConfigRecord {
 public:
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string release_identifier;  // the release build's identifier, without ".local"
  std::string description;
  std::string author;
  std::string program_name;
  nlohmann::json facility_settings;  // {"deep-link": ..., "updater": ...}
  shell::RgbaImage default_icon;
  std::string capability_text;                    // the build's capability file, verbatim
  std::map<std::string, std::string> manifests;   // facility name -> permission manifest JSON
  std::map<std::string, std::string> script_hashes;

  // The facility's settings entry, or null.
  const nlohmann::json* facility(std::string_view name) const;

  // The plain bytes of an embedded file ("/index.html"), decompressed on each call; nullopt when
  // there is no such key or the stored bytes do not decompress.
  std::optional<std::string> content(std::string_view key) const;
  std::vector<std::string> content_keys() const;
  // The stored (compressed) size, for diagnostics and tests.
  std::optional<std::size_t> stored_size(std::string_view key) const;
};

// Builds the record from the generated data. Fails only on a broken build (unparsable settings).
shell::Result<std::shared_ptr<const ConfigRecord>> make_config_record();

}  // namespace veltrin

namespace shell {
class App;
}

namespace veltrin {

// Managed state that carries the record to every holder of the application handle.
struct RecordState {
  std::shared_ptr<const ConfigRecord> record;
  update::PackageKind package_kind = update::PackageKind::none;  // read once at start-up
};

// The record of the running application. Any thread.
const ConfigRecord& record_of(const shell::App& app);
// How the running executable was packaged, as start-up read it; none without a record. Any thread.
update::PackageKind package_kind_of(const shell::App& app);

}  // namespace veltrin
