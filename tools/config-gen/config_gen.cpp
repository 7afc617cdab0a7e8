// Writes the configuration record as a C++ source file: identity and facility settings from the
// build settings, every file of the content directory Brotli-compressed, a script hash per script,
// the default window icon as raw RGBA, the capability text and the permission manifests.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "config-gen: " << message << '\n';
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string icon_rgba(const fs::path& path, unsigned& width, unsigned& height) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) die("cannot load icon " + path.string() + ": " + (error ? error->message : "?"));
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded)
                                                       : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  width = static_cast<unsigned>(gdk_pixbuf_get_width(pixbuf));
  height = static_cast<unsigned>(gdk_pixbuf_get_height(pixbuf));
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    die("icon is not 8-bit RGBA");
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string out;
  for (unsigned y = 0; y < height; ++y) {
    out.append(reinterpret_cast<const char*>(pixels + y * stride), width * 4);
  }
  g_object_unref(pixbuf);
  return out;
}

class Writer {
 public:
  // Emits a byte array and returns the name of a Bytes initialiser for it.
  std::string bytes(const std::string& data) {
    const std::string name = "k_bytes_" + std::to_string(m_count++);
    m_out << "const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i % 24 == 0) m_out << "\n ";
      m_out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ',';
    }
    m_out << " 0};\n";
    return "Bytes{" + name + ", " + std::to_string(data.size()) + "}";
  }
  std::ostringstream& out() { return m_out; }

 private:
  std::ostringstream m_out;
  int m_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  for (const char* required : {"--settings", "--content", "--icon", "--capability", "--manifests",
                               "--output"}) {
    if (!options.count(required)) die(std::string("missing ") + required);
  }
  if (sodium_init() < 0) die("libsodium failed to initialise");

  std::map<std::string, std::string> settings;
  std::vector<std::string> endpoints;
  {
    std::istringstream lines(read_file(options["--settings"]));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      if (key == "endpoint") {
        endpoints.push_back(value);
      } else {
        settings[key] = value;
      }
    }
  }

  nlohmann::ordered_json facility_settings = {
      {"deep-link", {{"desktop", {{"schemes", {"veltrin"}}}}}},
      {"updater",
       {{"endpoints", endpoints},
        {"pubkey", settings["pubkey"]},
        {"manifestSigned", settings["manifest_signed"] == "ON"},
        {"windows", {{"installMode", "passive"}}}}},
  };

  Writer w;
  auto& out = w.out();

  struct File {
    std::string key, brotli_name;
    std::size_t plain_size;
  };
  std::vector<File> files;
  std::vector<std::pair<std::string, std::string>> hashes;
  std::vector<fs::path> paths;
  const fs::path content_root = options["--content"];
  for (const auto& entry : fs::recursive_directory_iterator(content_root)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const std::string key = "/" + fs::relative(path, content_root).generic_string();
    const std::string plain = read_file(path);
    files.push_back({w.bytes(key), w.bytes(brotli(plain)), plain.size()});
    if (path.extension() == ".js" || path.extension() == ".mjs") {
      hashes.emplace_back(w.bytes(key), w.bytes(script_hash(plain)));
    }
  }

  std::vector<std::pair<std::string, std::string>> manifests;
  std::vector<fs::path> manifest_paths;
  std::error_code ignored;  // a build without manifests has an empty permission table
  for (const auto& entry : fs::directory_iterator(options["--manifests"], fs::directory_options::none, ignored)) {
    if (entry.path().extension() == ".json") manifest_paths.push_back(entry.path());
  }
  std::sort(manifest_paths.begin(), manifest_paths.end());
  for (const auto& path : manifest_paths) {
    manifests.emplace_back(w.bytes(path.stem().string()), w.bytes(read_file(path)));
  }

  unsigned width = 0, height = 0;
  const std::string icon = w.bytes(icon_rgba(options["--icon"], width, height));
  const std::string product = w.bytes("Veltrin MCP");
  const std::string version = w.bytes(settings["version"]);
  const std::string identifier = w.bytes(settings["identifier"]);
  const std::string release_identifier = w.bytes(settings["release_identifier"]);
  const std::string description = w.bytes("Veltrin MCP desktop shell");
  const std::string author = w.bytes("Veltrin");
  const std::string program = w.bytes("desktop");
  const std::string facility_json = w.bytes(facility_settings.dump());
  const std::string capability = w.bytes(read_file(options["--capability"]));

  out << "const EmbeddedFile k_files[] = {\n";
  for (const auto& f : files) {
    out << "  {" << f.key << ", " << f.brotli_name << ", " << f.plain_size << "},\n";
  }
  out << "  {Bytes{nullptr, 0}, Bytes{nullptr, 0}, 0}};\n";
  auto named = [&](const char* name, const auto& items) {
    out << "const NamedText " << name << "[] = {\n";
    for (const auto& [a, b] : items) out << "  {" << a << ", " << b << "},\n";
    out << "  {Bytes{nullptr, 0}, Bytes{nullptr, 0}}};\n";
  };
  named("k_hashes", hashes);
  named("k_manifests", manifests);

  std::ofstream file(options["--output"], std::ios::binary | std::ios::trunc);
  file << "// Generated by config-gen. Do not edit.\n#include \"app/config_data.hpp\"\n"
       << "namespace veltrin::generated {\nnamespace {\n"
       << out.str() << "}  // namespace\n"
       << "const RecordData k_record_data = {\n  " << product << ", " << version << ", "
       << identifier << ", " << release_identifier << ", " << description << ", " << author
       << ", " << program << ", " << facility_json << ", " << icon << ", " << width << ", "
       << height << ",\n  k_files, " << files.size() << ", k_hashes, " << hashes.size() << ", "
       << capability << ", k_manifests, " << manifests.size() << "};\n"
       << "}  // namespace veltrin::generated\n";
  if (!file) die("cannot write " + options["--output"]);
  return 0;
}
