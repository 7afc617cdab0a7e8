// The release manifest as a server sends it: JSON body, manifest rules, the entry choice.
#include "fuzz.hpp"
#include "update/manifest.hpp"

using namespace veltrin::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = parse_json_body(fuzz::text(data, size));
  if (!body) return 0;
  auto manifest = read_manifest(*body);
  if (!manifest) return 0;
  for (const auto kind : {PackageKind::deb, PackageKind::rpm, PackageKind::appimage, PackageKind::none}) {
    (void)choose_entry(*manifest, kind, std::nullopt);
    (void)choose_entry(*manifest, kind, std::string("linux-x86_64"));
  }
  if (manifest->pub_date) {
    fuzz::require(static_cast<bool>(parse_rfc3339(manifest->pub_date->rfc3339())), "a read date prints readable");
  }
  return 0;
}
