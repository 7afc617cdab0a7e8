// The plain data of the configuration record, as the build's generator writes it.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrin::generated {

struct Bytes {
  const unsigned char* data;
  std::size_t size;
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct EmbeddedFile {
  Bytes key;
  Bytes brotli;  // the file's bytes, Brotli-compressed
  std::size_t plain_size;
};

struct NamedText {
  Bytes name;
  Bytes text;
};

struct RecordData {
  Bytes product_name;
  Bytes version;
  Bytes identifier;
  Bytes release_identifier;
  Bytes description;
  Bytes author;
  Bytes program_name;
  Bytes facility_settings_json;
  Bytes icon_rgba;
  unsigned icon_width;
  unsigned icon_height;
  const EmbeddedFile* files;
  std::size_t file_count;
  const NamedText* script_hashes;  // content key -> "'sha256-...'"
  std::size_t script_hash_count;
  Bytes capability_text;
  const NamedText* manifests;  // facility name -> permission manifest JSON
  std::size_t manifest_count;
};

extern const RecordData k_record_data;

}  // namespace veltrin::generated
