// Checks a release artifact against the build-time public key. Both texts are standard base64 of
// minisign files. Pure, any thread. The error is the line the user sees.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace veltrin::update {

shell::Result<void> verify_update_signature(std::span<const std::uint8_t> artifact,
                                            std::string_view signature_b64,
                                            std::string_view pubkey_b64);

// The same test with the hashing done while the artifact arrives: feed every chunk in order to
// update(), then finish() with the whole artifact gives exactly what verify_update_signature
// gives. One thread at a time.
class ArtifactVerifier {
 public:
  ArtifactVerifier(std::string_view signature_b64, std::string_view pubkey_b64);
  ~ArtifactVerifier();
  ArtifactVerifier(const ArtifactVerifier&) = delete;
  ArtifactVerifier& operator=(const ArtifactVerifier&) = delete;

  void update(std::span<const std::uint8_t> chunk);
  shell::Result<void> finish(std::span<const std::uint8_t> artifact);

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

// Strict standard base64 (padding required, no stray bits); the error names the first fault.
shell::Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace veltrin::update
