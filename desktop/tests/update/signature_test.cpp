/*
 * Tests the minisign check of update artifacts with signatures made by test keys, along with the
 * parsers for trusted comment fields and strict base64. Keys and signatures are passed as base64
 * of a whole minisign file, so tampering means decoding the file, changing one line and encoding
 * it again, which the helpers at the top do. Expected errors are compared as whole messages, so a
 * change of wording in the checker has to be made here as well.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <optional>
#include <type_traits>
#include <vector>

#include "support/release_fixtures.hpp"
#include "update/signature.hpp"

namespace {

using test_support::MinisignKey;
using test_support::SignatureKind;
using veltrin::update::verify_update_signature;
using veltrin::update::VerifiedArtifact;

// Only the check makes verified bytes: nothing else can build or copy one.
static_assert(!std::is_constructible_v<VerifiedArtifact, std::vector<std::uint8_t>>);
static_assert(!std::is_copy_constructible_v<VerifiedArtifact>);

// Decodes with GLib instead of the strict decoder under test. The length is passed on because the
// binary data may contain zero bytes, and the buffer has to be freed with g_free.
std::string unbase64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<char*>(bytes), length);
  g_free(bytes);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline, end is npos and the count is huge; substr cuts it to what
    // remains. After a final newline the loop stops, so no empty last line is added.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The base64 setting with line `index` of the minisign file replaced by `replace(line)`.
template <typename F>
std::string with_line(const std::string& b64, std::size_t index, F replace, const char* ending = "\n") {
  auto lines = lines_of(unbase64(b64));
  // at() throws when the file has fewer lines than the test assumes, so a wrong index can't go
  // unnoticed.
  lines.at(index) = replace(lines.at(index));
  std::string text;
  // The ending is written after each line, the last included, so an unchanged line with a "\r\n"
  // ending alters just the line ends.
  for (const auto& line : lines) text += line + ending;
  return test_support::base64(text);
}

// A base64 line of minisign binary data with its first two bytes replaced.
std::string with_algorithm(const std::string& line, const char* algorithm) {
  // The two algorithm letters lead the binary data, so they have to be changed on the decoded
  // bytes.
  std::string bytes = unbase64(line);
  bytes.replace(0, 2, algorithm);
  return test_support::base64(bytes);
}

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The keys are made once for the suite, two of them so that a signature by the wrong key can be
// tried. Tests run between the two static functions, which is what keeps the raw pointers valid in
// them.
struct Fixture : ::testing::Test {
  static void SetUpTestSuite() {
    key = new MinisignKey;
    other = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key;
    delete other;
  }
  static inline MinisignKey* key = nullptr;
  static inline MinisignKey* other = nullptr;
  const std::string artifact = std::string(100'000, 'x') + "release";
};

using VerifyUpdateSignature = Fixture;

TEST_F(VerifyUpdateSignature, AcceptsWhatMinisignWrites) {
  const std::string pubkey = key->pubkey_b64();
  for (const auto kind : {SignatureKind::prehashed, SignatureKind::legacy}) {
    SCOPED_TRACE(kind == SignatureKind::prehashed ? "prehashed" : "legacy");
    const std::string signature = key->sign(artifact, kind);
    auto verified = verify_update_signature(bytes_of(artifact), signature, pubkey);
    EXPECT_TRUE(verified) << verified.error().message;
    // Carriage returns before the line feeds and a key tagged "ED" change nothing.
    const std::string crlf = with_line(signature, 0, [](auto l) { return l; }, "\r\n");
    const std::string ed_key = with_line(pubkey, 1, [](auto l) { return with_algorithm(l, "ED"); });
    EXPECT_TRUE(verify_update_signature(bytes_of(artifact), crlf, ed_key));
  }
}

TEST_F(VerifyUpdateSignature, VerifiedArtifactsCarryExactlyTheCheckedBytes) {
  // Builds the vector that verify_artifact takes. On success the bytes are read back from the
  // result, together with the trusted comment, which the signature also covers.
  const auto owned = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  auto verified = veltrin::update::verify_artifact(
      owned(artifact), key->sign(artifact, SignatureKind::prehashed, "timestamp:1\tversion:4.5.0"), key->pubkey_b64());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(std::string(verified->bytes().begin(), verified->bytes().end()), artifact);
  EXPECT_EQ(verified->trusted_comment(), "timestamp:1\tversion:4.5.0");
  auto refused = veltrin::update::verify_artifact(owned(artifact + "x"), key->sign(artifact), key->pubkey_b64());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The signature verification failed");
}

TEST_F(VerifyUpdateSignature, RejectsEachTamperedPart) {
  const std::string pubkey = key->pubkey_b64();
  const std::string good = key->sign(artifact);
  const std::string empty;
  // The edited comment fails like a changed artifact because minisign signs the trusted comment as
  // well. A key mismatch is told apart and gets its own message. Cutting four base64 characters
  // removes three bytes, so that line still decodes but is too short.
  const struct {
    const char* what;
    std::string data;
    std::string signature;
    std::string pubkey;
    std::string message;
  } cases[] = {
      {"signed with another key", artifact, other->sign(artifact), pubkey,
       "The signature was created with a different key than the one provided"},
      {"edited trusted comment", artifact,
       with_line(good, 2, [](auto l) { return l + " edited"; }), pubkey, "The signature verification failed"},
      {"empty artifact", empty, good, pubkey, "The signature verification failed"},
      {"changed artifact", artifact + "!", good, pubkey, "The signature verification failed"},
      {"legacy signature, changed artifact", artifact + "!", key->sign(artifact, SignatureKind::legacy), pubkey,
       "The signature verification failed"},
      {"unknown algorithm", artifact, with_line(good, 1, [](auto l) { return with_algorithm(l, "Xd"); }), pubkey,
       "This signature algorithm is not supported by this implementation"},
      {"key of another algorithm", artifact, good, with_line(pubkey, 1, [](auto l) { return with_algorithm(l, "Ee"); }),
       "This signature algorithm is not supported by this implementation"},
      {"no trusted comment prefix", artifact, with_line(good, 2, [](auto l) { return l.substr(1); }), pubkey,
       "Invalid encoding in minisign data"},
      {"short signature line", artifact, with_line(good, 1, [](auto l) { return l.substr(4); }), pubkey,
       "Invalid encoding in minisign data"},
      {"one line only", artifact, test_support::base64("untrusted comment: x\n"), pubkey,
       "Invalid encoding in minisign data"},
      // The key is checked before the signature.
      {"broken key and signature", artifact, "!!!!", "AAAA=", "Invalid symbol 61, offset 4."},
      {"not UTF-8", artifact, test_support::base64("\xff\xfe\n"), pubkey,
       "The signature " + test_support::base64("\xff\xfe\n") +
           " could not be decoded, please check if it is a valid base64 string. The signature must be the "
           "contents of the `.sig` file made by the release packaging step, as a string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto verified = verify_update_signature(bytes_of(c.data), c.signature, c.pubkey);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, c.message);
  }
}

TEST(TrustedCommentField, FindsTheOneTabSeparatedFieldOfItsKey) {
  using veltrin::update::trusted_comment_field;
  // Fields are split at tabs and the key must match in full, which rules out `xversion` and
  // `versions`; a bare `version` without a colon is no field.
  const struct {
    const char* comment;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"timestamp:1767225600\tfile:a.deb\tversion:4.5.0", "version", "4.5.0"},
      {"timestamp:1767225600\tfile:a.deb\tversion:4.5.0", "timestamp", "1767225600"},
      {"file:a:b.deb", "file", "a:b.deb"},  // only the first colon separates
      {"version:", "version", ""},
      // Older releases wrote one space-separated field: it carries no version.
      {"file:a.deb version:4.5.0", "version", std::nullopt},
      {"xversion:4.5.0\tversions:4\tversion", "version", std::nullopt},
      {"", "version", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    // An absent field is a success holding nullopt, which differs from `version:`, a success
    // holding an empty string. A repeated key is an error, as tested below.
    auto found = trusted_comment_field(c.comment, c.key);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, c.value);
  }
  auto twice = trusted_comment_field("version:4.5.0\tfile:a\tversion:4.3.0", "version");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "the trusted comment has more than one `version` field");
}

TEST(StrictBase64, NamesTheFirstFault) {
  // Symbols are named by character code: 42 is `*`, 61 `=`, 10 the line feed, 66 `B`. Unused low
  // bits of the last symbol must be zero: `AB==` leaves four over and `B` has the value 1, so it
  // fails where `AA==` passes. `AB` has the same stray bit, but the absent padding is reported
  // first.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"AAA*", "Invalid symbol 42, offset 3."},
      {"=AAAAAAA", "Invalid symbol 61, offset 0."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"AAAAA", "Invalid input length: 5"},
      {"AB", "Invalid padding"},
      {"AB=", "Invalid padding"},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = veltrin::update::decode_base64_strict(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.message);
  }
  for (const char* good : {"", "AA==", "AAA=", "AAAA", "aGVsbG8="}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(veltrin::update::decode_base64_strict(good));
  }
}

}  // namespace
