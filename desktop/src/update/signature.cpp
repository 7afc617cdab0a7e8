/*
 * Verifies minisign signatures made with Ed25519. Key and signature each arrive as a whole
 * minisign text wrapped in base64, and the lines inside are base64 again, so decoding happens
 * twice. ArtifactVerifier's constructor parses both texts and stores the first failure in State;
 * update feeds the hash, and check_finished tests the artifact's signature and then the one over
 * the trusted comment. The artifact's bytes must go through update in order before finish, which
 * is called once because it ends the hash. verify_artifact and verify_update_signature run the
 * whole sequence in one call.
 */
#include "update/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/utf8.hpp"

namespace veltrin::update {
namespace {

constexpr std::string_view k_trusted_prefix = "trusted comment: ";
constexpr std::size_t k_key_id_size = 8;

const char* k_invalid_encoding = "Invalid encoding in minisign data";
const char* k_unsupported = "This signature algorithm is not supported by this implementation";

// The six-bit value of a base64 symbol, or -1. '=' gives -1 too, so padding has to be handled
// before this is called.
int morsel(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Checks the text the way a strict decoder reports it: whole quads first, then the last one
// with its padding and unused bits.
shell::Result<void> check_base64(std::string_view text) {
  const std::size_t rem = text.size() % 4;
  // One symbol beyond whole quads can never be completed. A foreign character there, often a stray
  // line feed, is reported before any earlier fault: "abcd!" gives symbol 33, offset 4.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last != '=' && morsel(last) < 0) return shell::fail(invalid_symbol(text.size() - 1, last));
  }
  std::size_t body = text.size() - rem;
  // A full last quad is held back as well, because it may carry padding: 8 characters give body 4,
  // and so do 6.
  if (rem == 0 && body >= 4) body -= 4;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (morsel(c) < 0) return shell::fail(invalid_symbol(i, c));
  }
  std::size_t morsels = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::array<int, 4> values{};
  unsigned char last_symbol = 0;
  for (std::size_t i = body; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t index = i - body;
    if (c == '=') {
      // A byte needs at least two symbols, so '=' cannot stand in the first two places of a quad.
      if (index < 2) return shell::fail(invalid_symbol(i, c));
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // A symbol after padding is blamed on the padding: "QQ=A" reports offset 2, where the '='
    // stands.
    if (padding > 0) return shell::fail(invalid_symbol(first_padding, '='));
    const int value = morsel(c);
    if (value < 0) return shell::fail(invalid_symbol(i, c));
    last_symbol = c;
    values[morsels++] = value;
  }
  // A single symbol holds six bits, less than a byte: "abcde" fails with length 5.
  if (!text.empty() && morsels < 2) return shell::fail("Invalid input length: " + std::to_string(body + morsels));
  // Padding is required, not optional: "QQ" fails here and "QQ==" passes.
  if ((padding + morsels) % 4 != 0) return shell::fail("Invalid padding");
  const std::size_t bytes = morsels * 6 / 8;
  std::uint32_t bits = 0;
  // Symbols fill a 32-bit word from the top, at shifts 26, 20, 14 and 8, so the decoded bytes are
  // its leading bytes and what follows them must be zero. "QQ==" is 010000 010000: one byte, then
  // four zero bits. In "QR==" those four bits are 0001, which is refused as symbol 82 at offset 1.
  // Without this test several texts would decode to the same bytes.
  for (std::size_t i = 0; i < morsels; ++i) bits |= static_cast<std::uint32_t>(values[i]) << (26 - 6 * i);
  const std::uint32_t mask = bytes >= 4 ? 0 : (~std::uint32_t{0} >> (bytes * 8));
  if (morsels > 0 && (bits & mask) != 0) {
    return shell::fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                       std::to_string(body + morsels - 1) + ".");
  }
  return {};
}

// The standard decoder of a checked text; nullopt when it is not base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Three bytes for each whole quad, and three more to cover an unfinished one.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No ignored characters are named and no end pointer is given, so libsodium fails unless it
  // consumes the whole text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The minisign text inside one of the two settings.
shell::Result<std::string> decode_text(std::string_view b64) {
  auto bytes = decode_base64_strict(b64);
  if (!bytes) return bytes.error();
  std::string text(bytes->begin(), bytes->end());
  // Tested before the text is split, so the trusted comment cut from it later is UTF-8 too.
  if (!shell::is_utf8(text)) {
    return shell::fail("The signature " + std::string(b64) +
                       " could not be decoded, please check if it is a valid base64 string. The "
                       "signature must be the contents of the `.sig` file made by the release "
                       "packaging step, as a string.");
  }
  return text;
}

// Lines split at line feeds, a carriage return before one removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A line feed at the end of the text adds no empty line after it.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return followed by a line feed goes: "a\r\nb\r" gives "a" and "b\r".
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

// Decodes one line and insists on its exact size, which is what lets the parsers copy at fixed
// offsets without further checks.
std::optional<std::vector<std::uint8_t>> line_bytes(std::string_view line, std::size_t size) {
  auto bytes = decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

struct PublicKey {
  std::array<std::uint8_t, k_key_id_size> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// signature covers the artifact or its digest; global covers signature followed by
// trusted_comment.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, k_key_id_size> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
};

shell::Result<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  // The first line is a free comment that nothing signs; it must be there but is not looked at.
  if (lines.size() < 2) return shell::fail(k_invalid_encoding);
  // 42 bytes: two algorithm letters, eight of key id, 32 of key.
  auto bin = line_bytes(lines[1], 2 + k_key_id_size + crypto_sign_PUBLICKEYBYTES);
  if (!bin) return shell::fail(k_invalid_encoding);
  // Either spelling is accepted for a key; whether the artifact is hashed first is decided by the
  // signature's letters alone.
  if ((*bin)[0] != 'E' || ((*bin)[1] != 'd' && (*bin)[1] != 'D')) return shell::fail(k_unsupported);
  PublicKey key;
  std::memcpy(key.id.data(), bin->data() + 2, k_key_id_size);
  std::memcpy(key.key.data(), bin->data() + 2 + k_key_id_size, key.key.size());
  return key;
}

shell::Result<Signature> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) return shell::fail(k_invalid_encoding);
  // 74 bytes: two algorithm letters, eight of key id, 64 of signature.
  auto bin = line_bytes(lines[1], 2 + k_key_id_size + crypto_sign_BYTES);
  // Four lines are needed: comment, signature, trusted comment, global signature. Any lines after
  // them are ignored.
  if (!bin || lines.size() < 4) return shell::fail(k_invalid_encoding);
  auto global = line_bytes(lines[3], crypto_sign_BYTES);
  if (!global || !lines[2].starts_with(k_trusted_prefix)) return shell::fail(k_invalid_encoding);
  Signature signature;
  // The case of the second letter chooses the form: "Ed" signs the artifact's bytes, "ED" their
  // BLAKE2b digest.
  if ((*bin)[0] == 'E' && (*bin)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*bin)[0] == 'E' && (*bin)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return shell::fail(k_unsupported);
  }
  std::memcpy(signature.key_id.data(), bin->data() + 2, k_key_id_size);
  std::memcpy(signature.signature.data(), bin->data() + 2 + k_key_id_size, signature.signature.size());
  // Kept without its prefix, because the global signature is made over the comment's text alone.
  signature.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
  std::memcpy(signature.global.data(), global->data(), signature.global.size());
  return signature;
}

}  // namespace

shell::Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  // check_base64 supplies the exact message; decode then produces the bytes.
  if (auto checked = check_base64(text); !checked) return checked.error();
  auto bytes = decode(text);
  if (!bytes) return shell::fail("Invalid padding");
  return std::move(*bytes);
}

struct ArtifactVerifier::State {
  // The first failing test of the key or signature texts, decided before any data is seen.
  std::optional<shell::Error> failure;
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
};

ArtifactVerifier::ArtifactVerifier(std::string_view signature_b64, std::string_view pubkey_b64)
    : m_state(std::make_unique<State>()) {
  // libsodium's set-up is the process's, once.
  static std::once_flag sodium_ready;
  std::call_once(sodium_ready, [] {
    // Verification needs no randomness, so a failed start-up of the generator does not matter.
    if (sodium_init() < 0) return;
  });
  const auto parsed = [&]() -> shell::Result<void> {
    auto key_text = decode_text(pubkey_b64);
    if (!key_text) return key_text.error();
    auto key = parse_public_key(*key_text);
    if (!key) return key.error();
    auto signature_text = decode_text(signature_b64);
    if (!signature_text) return signature_text.error();
    auto signature = parse_signature(*signature_text);
    if (!signature) return signature.error();
    // The id only tells which key was meant, which allows a clearer message than a failed
    // verification. It is not proof of anything; the signature tests follow in check_finished.
    if (key->id != signature->key_id) {
      return shell::fail("The signature was created with a different key than the one provided");
    }
    // Stored only once both texts have passed. After a failure these stay zero-filled, and
    // check_finished returns the failure before using them.
    m_state->key = *key;
    m_state->signature = std::move(*signature);
    return {};
  }();
  // The constructor reports nothing itself; the error comes out when the verification is finished.
  if (!parsed) m_state->failure = parsed.error();
  // Unkeyed, with a 64-byte digest. The length is part of the BLAKE2b computation, so it must
  // equal the size asked for in check_finished.
  crypto_generichash_init(&m_state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

ArtifactVerifier::~ArtifactVerifier() = default;

void ArtifactVerifier::update(std::span<const std::uint8_t> chunk) {
  // Without prehashing Ed25519 needs the whole message at once, so chunks are passed over and the
  // artifact given at the end is checked instead.
  if (m_state->failure || !m_state->signature.prehashed) return;
  crypto_generichash_update(&m_state->hash, chunk.data(), chunk.size());
}

namespace {

// For a prehashed signature the digest comes from what update was given, and artifact is not read;
// otherwise artifact is the message. Both must therefore be the same bytes, as the two functions
// at the end of the file ensure.
shell::Result<void> check_finished(ArtifactVerifier::State& state, std::span<const std::uint8_t> artifact) {
  if (state.failure) return *state.failure;
  const PublicKey& key = state.key;
  const Signature& signature = state.signature;
  const char* failed = "The signature verification failed";
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // This closes the hash state, so a verifier gives one answer and cannot take more data.
    crypto_generichash_final(&state.hash, digest.data(), digest.size());
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
      return shell::fail(failed);
    }
  } else if (crypto_sign_verify_detached(signature.signature.data(), artifact.data(), artifact.size(),
                                         key.key.data()) != 0) {
    return shell::fail(failed);
  }
  // The second message is the 64 signature bytes followed by the comment. It ties the comment to
  // this very signature: without it, a comment could be edited or moved over from another release
  // and its timestamp, expiry or version would still be believed.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return shell::fail(failed);
  }
  return {};
}

}  // namespace

shell::Result<VerifiedArtifact> ArtifactVerifier::finish(std::vector<std::uint8_t> artifact) {
  // The bytes are moved into a VerifiedArtifact only after the check, so a failed one yields none.
  if (auto checked = check_finished(*m_state, artifact); !checked) return checked.error();
  return VerifiedArtifact(std::move(artifact), m_state->signature.trusted_comment);
}

// Fields are separated by tabs and written key:value, so in "timestamp:5\tversion:4.5.0" the key
// "version" gives "4.5.0". An absent field is a success holding no value; an empty value is still
// a value.
shell::Result<std::optional<std::string>> trusted_comment_field(std::string_view comment, std::string_view key) {
  std::optional<std::string> value;
  std::size_t start = 0;
  // start may equal the size, which looks at an empty last field; the step after it goes to size +
  // 1 and ends the loop.
  while (start <= comment.size()) {
    const std::size_t tab = std::min(comment.find('\t', start), comment.size());
    const std::string_view field = comment.substr(start, tab - start);
    // The colon must follow the key directly, so "version" does not match "versions:1". The size
    // test comes first and keeps the index within the field.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      // A repeat is refused even with equal values, so that no two readers can settle on different
      // ones.
      if (value) return shell::fail("the trusted comment has more than one `" + std::string(key) + "` field");
      value = std::string(field.substr(key.size() + 1));
    }
    start = tab + 1;
  }
  return value;
}

shell::Result<VerifiedArtifact> verify_artifact(std::vector<std::uint8_t> artifact, std::string_view signature_b64,
                                                std::string_view pubkey_b64) {
  ArtifactVerifier verifier(signature_b64, pubkey_b64);
  verifier.update(artifact);
  return verifier.finish(std::move(artifact));
}

// Works on borrowed bytes and returns only the verdict, which spares a copy when the caller needs
// no VerifiedArtifact.
shell::Result<void> verify_update_signature(std::span<const std::uint8_t> artifact,
                                            std::string_view signature_b64,
                                            std::string_view pubkey_b64) {
  ArtifactVerifier verifier(signature_b64, pubkey_b64);
  verifier.update(artifact);
  return check_finished(*verifier.m_state, artifact);
}

}  // namespace veltrin::update
