// Minisign texts as a release carries them: the signature's base64 on the first line, the public
// key's base64 on the second, the artifact after that.
#include <span>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "update/signature.hpp"

using namespace veltrin::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [signature, rest] = fuzz::split_line(fuzz::text(data, size));
  const auto [pubkey, artifact_text] = fuzz::split_line(rest);
  const std::span<const std::uint8_t> artifact(reinterpret_cast<const std::uint8_t*>(artifact_text.data()),
                                               artifact_text.size());
  (void)decode_base64_strict(signature);
  const auto whole = verify_update_signature(artifact, signature, pubkey);
  // Hashing while the bytes arrive must decide exactly as the one-shot check.
  ArtifactVerifier verifier(signature, pubkey);
  const std::size_t half = artifact.size() / 2;
  verifier.update(artifact.first(half));
  verifier.update(artifact.subspan(half));
  const auto streamed = verifier.finish(std::vector<std::uint8_t>(artifact.begin(), artifact.end()));
  fuzz::require(static_cast<bool>(whole) == static_cast<bool>(streamed), "streamed and whole checks agree");
  if (!whole) fuzz::require(whole.error().message == streamed.error().message, "same message");
  return 0;
}
