// The tar.gz AppImage replacement in a scratch directory: whatever the archive holds, only the
// target file changes, and nothing appears outside the scratch directory. Input that is not gzip
// is gzipped first, so the tar layer gets fuzzed too.
#include <sodium.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "update/client.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"

namespace fs = std::filesystem;
using namespace veltrin::update;

namespace {

// Both paths are set once at start-up and reused for every input. A run resets the target to a
// known image, packs and signs the input with the helpers below, installs it, and compares
// directory listings from before and after. The key pair shares that lifetime, so signatures made
// in any run match the same public key.
std::string g_scratch;
std::string g_target;

// Window bits of 15 + 16 make zlib write a gzip header and trailer instead of its own. The output
// is sized from deflateBound up front because one Z_FINISH call has to consume everything;
// anything short of Z_STREAM_END aborts. The buffer is then cut to the bytes really written.
std::vector<std::uint8_t> gzipped(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<std::uint8_t> out(deflateBound(&stream, size) + 32);
  stream.next_in = const_cast<std::uint8_t*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A key pair of our own and minisign's prehashed signature format, so that every input can be
// made a verified artifact without running the minisign program.
std::uint8_t g_public_key[crypto_sign_PUBLICKEYBYTES];
std::uint8_t g_secret_key[crypto_sign_SECRETKEYBYTES];
// The same eight bytes go into the public key and the signature line, so the two name the same
// key.
const std::uint8_t k_key_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The length libsodium reports counts a terminating NUL: 3 bytes give 5, four characters and the
// NUL. The last resize drops it, as it would otherwise end up inside the concatenated texts.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Base64 is applied twice: first to the 42 key bytes (2 + 8 + 32), giving 56 characters, then to
// the whole two-line text around them.
std::string pubkey_b64() {
  const std::string key = std::string("Ed") + std::string(reinterpret_cast<const char*>(k_key_id), 8) +
                          std::string(reinterpret_cast<const char*>(g_public_key), sizeof g_public_key);
  return base64("untrusted comment: fuzz key\n" + base64(key) + "\n");
}

// Two signatures are needed. The first signs the 64-byte hash, not the artifact, which the "ED"
// tag marks. The second signs the first signature followed by the trusted comment, here 64 + 25 =
// 89 bytes, so changing either one breaks it.
std::string signature_b64(const std::vector<std::uint8_t>& artifact) {
  std::uint8_t hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, artifact.data(), artifact.size(), nullptr, 0);
  std::uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, hash, sizeof hash, g_secret_key);
  const std::string trusted = "timestamp:1 file:artifact";
  std::string global_input(reinterpret_cast<const char*>(signature), sizeof signature);
  global_input += trusted;
  std::uint8_t global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const std::uint8_t*>(global_input.data()), global_input.size(),
                       g_secret_key);
  const std::string line = std::string("ED") + std::string(reinterpret_cast<const char*>(k_key_id), 8) +
                           std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  return base64("untrusted comment: fuzz\n" + base64(line) + "\ntrusted comment: " + trusted + "\n" +
                base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
}

// Directory iteration order is unspecified, so the names are sorted to make two listings
// comparable. Only paths are recorded; a file whose contents change does not show up here.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/fuzz-appimage-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  g_scratch = dir;
  std::atexit([] { fs::remove_all(g_scratch); });
  fs::create_directories(g_scratch + "/tmp");
  fs::create_directories(g_scratch + "/app");
  g_target = g_scratch + "/app/app.AppImage";
  // libsodium has to be initialised before the key pair is made; a negative result means failure,
  // while 1 only means it was already done.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(g_public_key, g_secret_key);
  // Staging goes under the scratch directory too, so the check below covers it.
  ::setenv("TMPDIR", (g_scratch + "/tmp").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // An earlier input may have replaced the target, so each run writes it afresh. The inner scope
    // closes the stream, putting the bytes on disk before the install.
    std::ofstream out(g_target, std::ios::binary | std::ios::trunc);
    out << "old image";
  }
  ::chmod(g_target.c_str(), 0755);
  const std::vector<std::uint8_t> artifact = is_gzip({data, size}) ? std::vector<std::uint8_t>(data, data + size)
                                                                  : gzipped(data, size);
  // Taken after the target is written, so the target is in both listings and a replacement in
  // place leaves them equal.
  const auto before = listing(g_scratch);
  UpdateRecord record;
  record.package_kind = PackageKind::appimage;
  record.executable_path = g_target;
  auto verified = verify_artifact(artifact, signature_b64(artifact), pubkey_b64());
  fuzz::require(static_cast<bool>(verified), "our own signature verifies");
  static Installer installer;
  const auto installed = installer.install(record, *verified);
  fuzz::require(listing(g_scratch) == before, "only the target changes");
  if (!installed) {
    std::ifstream in(g_target, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz::require(text == "old image", "a failed replacement leaves the old image");
  }
  return 0;
}
