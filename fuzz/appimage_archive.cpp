// The tar.gz AppImage replacement in a scratch directory: whatever the archive holds, only the
// target file changes, and nothing appears outside the scratch directory. Input that is not gzip
// is gzipped first, so the tar layer gets fuzzed too.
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

namespace fs = std::filesystem;
using namespace veltrin::update;

namespace {

std::string g_scratch;
std::string g_target;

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
  // Staging goes under the scratch directory too, so the check below covers it.
  ::setenv("TMPDIR", (g_scratch + "/tmp").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(g_target, std::ios::binary | std::ios::trunc);
    out << "old image";
  }
  ::chmod(g_target.c_str(), 0755);
  const std::vector<std::uint8_t> artifact = is_gzip({data, size}) ? std::vector<std::uint8_t>(data, data + size)
                                                                  : gzipped(data, size);
  const auto before = listing(g_scratch);
  UpdateRecord record;
  record.package_kind = PackageKind::appimage;
  record.executable_path = g_target;
  const auto installed = install_update(record, artifact);
  fuzz::require(listing(g_scratch) == before, "only the target changes");
  if (!installed) {
    std::ifstream in(g_target, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz::require(text == "old image", "a failed replacement leaves the old image");
  }
  return 0;
}
