// Checks a release artifact against the build-time public key. Both texts are standard base64 of
// minisign files. Pure, any thread. The error is the line the user sees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veltrin::update {

// Artifact bytes that passed the signature check. Only the check makes one, so whatever takes a
// VerifiedArtifact (installation) cannot be handed bytes nobody verified. Move-only.
class VerifiedArtifact {
 public:
  VerifiedArtifact(VerifiedArtifact&&) = default;
  VerifiedArtifact& operator=(VerifiedArtifact&&) = default;
  VerifiedArtifact(const VerifiedArtifact&) = delete;
  VerifiedArtifact& operator=(const VerifiedArtifact&) = delete;
  std::span<const std::uint8_t> bytes() const { return m_bytes; }
  // The signature's trusted comment, which the global signature covers.
  const std::string& trusted_comment() const { return m_trusted_comment; }

 private:
  friend class ArtifactVerifier;
  VerifiedArtifact(std::vector<std::uint8_t> bytes, std::string trusted_comment)
      : m_bytes(std::move(bytes)), m_trusted_comment(std::move(trusted_comment)) {}
  std::vector<std::uint8_t> m_bytes;
  std::string m_trusted_comment;
};

shell::Result<void> verify_update_signature(std::span<const std::uint8_t> artifact,
                                            std::string_view signature_b64,
                                            std::string_view pubkey_b64);

// The same test with the hashing done while the artifact arrives: feed every chunk in order to
// update(), then finish() with the whole artifact gives exactly what verify_update_signature
// gives; on success finish() hands the bytes back as verified. One thread at a time.
class ArtifactVerifier {
 public:
  ArtifactVerifier(std::string_view signature_b64, std::string_view pubkey_b64);
  ~ArtifactVerifier();
  ArtifactVerifier(const ArtifactVerifier&) = delete;
  ArtifactVerifier& operator=(const ArtifactVerifier&) = delete;

  void update(std::span<const std::uint8_t> chunk);
  shell::Result<VerifiedArtifact> finish(std::vector<std::uint8_t> artifact);

  struct State;

 private:
  friend shell::Result<void> verify_update_signature(std::span<const std::uint8_t>, std::string_view, std::string_view);
  std::unique_ptr<State> m_state;
};

// The whole check in one step, for bytes already in memory.
shell::Result<VerifiedArtifact> verify_artifact(std::vector<std::uint8_t> artifact, std::string_view signature_b64,
                                                std::string_view pubkey_b64);

// The value of the field `key` in a trusted comment of tab-separated `key:value` fields, as
// minisign writes them ("timestamp:1767225600\tfile:latest.json"). None when no field has that
// key; an error when two do, since then neither is the one the signer meant.
shell::Result<std::optional<std::string>> trusted_comment_field(std::string_view comment, std::string_view key);

// Strict standard base64 (padding required, no stray bits); the error names the first fault.
shell::Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace veltrin::update
