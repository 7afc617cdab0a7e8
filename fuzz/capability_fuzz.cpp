// A capability file added to the live tables built from the shipped permission manifests, then
// admission of an operation for a page URL: first line the URL, the rest the capability text.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz.hpp"
#include "base/permissions.hpp"

namespace {

std::map<std::string, std::string> g_manifests;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& file : std::filesystem::directory_iterator(VELTRIN_FUZZ_SOURCE_DIR "/desktop/permissions")) {
    std::ifstream in(file.path());
    std::ostringstream text;
    text << in.rdbuf();
    g_manifests[file.path().stem().string()] = text.str();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [url, capability] = fuzz::split_line(fuzz::text(data, size));
  auto layer = shell::PermissionLayer::create(g_manifests, {});
  fuzz::require(static_cast<bool>(layer), "the shipped manifests load");
  if (!(*layer)->add_capability(capability)) return 0;
  const shell::PageContext page{"main", std::string(url), false};
  for (const char* operation : {"core.app.version", "opener.open_url", "shell.execute", "updater.check"}) {
    (void)(*layer)->admit(operation, page);
  }
  return 0;
}
