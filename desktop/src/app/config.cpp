/*
 * Turns the generated constants into one ConfigRecord that is shared as const. Texts, icon,
 * manifests and script hashes are copied into the record once, while embedded files stay
 * compressed in static data and are looked up and unpacked per request. The content methods
 * therefore change no shared state and need no lock. Other code reaches the record through the
 * RecordState held by the application.
 */
#include "app/config.hpp"

#include <brotli/decode.h>

#include "app/config_data.hpp"
#include "shell/app.hpp"

namespace veltrin {
namespace {

using generated::k_record_data;

// Linear search on the exact key, first match wins. The pointer refers to static data, so it never
// dangles.
const generated::EmbeddedFile* find_file(std::string_view key) {
  for (std::size_t i = 0; i < k_record_data.file_count; ++i) {
    if (k_record_data.files[i].key.text() == key) return &k_record_data.files[i];
  }
  return nullptr;
}

std::string text(const generated::Bytes& bytes) { return std::string(bytes.text()); }

}  // namespace

// The pointer leads into this record's JSON and is valid only while the record lives.
const nlohmann::json* ConfigRecord::facility(std::string_view name) const {
  auto found = facility_settings.find(std::string(name));
  return found == facility_settings.end() ? nullptr : &*found;
}

std::optional<std::string> ConfigRecord::content(std::string_view key) const {
  const auto* file = find_file(key);
  if (!file) return std::nullopt;
  std::string plain(file->plain_size, '\0');
  // On input `size` is the buffer's capacity, on return the number of bytes written. A stream
  // longer than plain_size makes the decoder fail, and a shorter one is caught by the comparison:
  // 90 bytes decoded for a plain_size of 100 gives nullopt.
  std::size_t size = plain.size();
  if (BrotliDecoderDecompress(file->brotli.size, file->brotli.data, &size,
                              reinterpret_cast<std::uint8_t*>(plain.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file->plain_size) {
    return std::nullopt;
  }
  return plain;
}

std::vector<std::string> ConfigRecord::content_keys() const {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < k_record_data.file_count; ++i) keys.push_back(text(k_record_data.files[i].key));
  return keys;
}

std::optional<std::size_t> ConfigRecord::stored_size(std::string_view key) const {
  const auto* file = find_file(key);
  if (!file) return std::nullopt;
  return file->brotli.size;
}

shell::Result<std::shared_ptr<const ConfigRecord>> make_config_record() {
  auto record = std::make_shared<ConfigRecord>();
  record->product_name = text(k_record_data.product_name);
  record->version = text(k_record_data.version);
  record->identifier = text(k_record_data.identifier);
  record->release_identifier = text(k_record_data.release_identifier);
  record->description = text(k_record_data.description);
  record->author = text(k_record_data.author);
  record->program_name = text(k_record_data.program_name);
  // With exceptions turned off, bad JSON comes back as a discarded value, hence the check below.
  // Requiring an object also lets facility() look up names without testing the type.
  record->facility_settings =
      nlohmann::json::parse(k_record_data.facility_settings_json.text(), nullptr, false);
  if (record->facility_settings.is_discarded() || !record->facility_settings.is_object()) {
    return shell::fail("the facility settings are not a JSON object");
  }
  record->default_icon.width = k_record_data.icon_width;
  record->default_icon.height = k_record_data.icon_height;
  record->default_icon.rgba.assign(k_record_data.icon_rgba.data,
                                   k_record_data.icon_rgba.data + k_record_data.icon_rgba.size);
  record->capability_text = text(k_record_data.capability_text);
  for (std::size_t i = 0; i < k_record_data.manifest_count; ++i) {
    record->manifests[text(k_record_data.manifests[i].name)] = text(k_record_data.manifests[i].text);
  }
  for (std::size_t i = 0; i < k_record_data.script_hash_count; ++i) {
    record->script_hashes[text(k_record_data.script_hashes[i].name)] =
        text(k_record_data.script_hashes[i].text);
  }
  return std::shared_ptr<const ConfigRecord>(std::move(record));
}

// Dereferences the state unchecked: RecordState must be registered before the first call, whereas
// package_kind_of tolerates its absence.
const ConfigRecord& record_of(const shell::App& app) { return *app.state<RecordState>()->record; }

update::PackageKind package_kind_of(const shell::App& app) {
  const auto state = app.state<RecordState>();
  return state ? state->package_kind : update::PackageKind::none;
}

}  // namespace veltrin
