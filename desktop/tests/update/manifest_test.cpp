/*
 * Feeds JSON text through two parsing steps, body then manifest, and compares the fields or the
 * error that comes out. A manifest takes one of two forms: a single download at the top level, or
 * a map of platforms from which choose_entry picks by package kind or by an explicit key. The URL
 * scheme and RFC 3339 helpers are tested on their own with tables of inputs. Nothing is
 * downloaded, so no server is needed.
 */
#include <gtest/gtest.h>

#include "update/manifest.hpp"

namespace {

using namespace veltrin::update;

// Joins the two steps so that a syntax error and a bad field reach the test as the same kind of
// failure; the first error ends the work.
shell::Result<Manifest> manifest_of(const std::string& text) {
  auto body = parse_json_body(text);
  if (!body) return body.error();
  return read_manifest(*body);
}

TEST(Manifest, ReadsBothForms) {
  auto single = manifest_of(R"({"version":"vv4.5.0-beta.1","notes":"n","pub_date":"2024-05-06T07:08:09.120Z",
                                "url":"https://h.example/a.AppImage","signature":"s","extra":[1]})");
  ASSERT_TRUE(single) << single.error().message;
  // Leading `v` letters are dropped, here two of them, and the pre-release part stays.
  EXPECT_EQ(single->version.text(), "4.5.0-beta.1");
  EXPECT_EQ(single->notes, "n");
  ASSERT_TRUE(single->pub_date);
  // The fraction loses its trailing zero: .120 is written as .12.
  EXPECT_EQ(single->pub_date->rfc3339(), "2024-05-06T07:08:09.12Z");
  ASSERT_TRUE(single->single);
  EXPECT_EQ(single->single->url, "https://h.example/a.AppImage");

  // `name` stands in for `version`, and with `platforms` present the top-level url is not parsed,
  // so text that is no URL is accepted there.
  auto multi = manifest_of(R"({"name":"4.5.0","url":"not checked","platforms":{
      "linux-x86_64":{"url":"https://h.example/x","signature":"sx"},
      "linux-x86_64-deb":{"url":"https://h.example/d","signature":"sd"}}})");
  ASSERT_TRUE(multi) << multi.error().message;
  EXPECT_EQ(multi->version.text(), "4.5.0");
  EXPECT_FALSE(multi->pub_date);
  ASSERT_TRUE(multi->platforms);
  EXPECT_EQ(multi->platforms->size(), 2u);
}

TEST(Manifest, RefusesEachBrokenForm) {
  // `name` and `version` fill one field, so giving both counts as a duplicate, reported as
  // `version`. Repeats matter for known members only: `x` twice passes, and that case fails on its
  // absent signature instead.
  const struct {
    const char* what;
    const char* json;
    const char* message;
  } cases[] = {
      {"name and version", R"({"name":"4.5.0","version":"4.5.0","url":"https://h/x","signature":"s"})",
       "duplicate field `version`"},
      {"version twice", R"({"version":"4.5.0","version":"4.6.0","url":"https://h/x","signature":"s"})",
       "duplicate field `version`"},
      {"entry url twice",
       R"({"version":"4.5.0","platforms":{"linux-x86_64":{"url":"https://h/x","url":"https://h/y","signature":"s"}}})",
       "duplicate field `url`"},
      {"unknown member twice is ignored", R"({"version":"4.5.0","x":1,"x":2,"url":"https://h/x"})",
       "the `signature` field was not set on the updater response"},
      {"no version", R"({"url":"https://h/x","signature":"s"})", "missing field `version`"},
      {"version not a string", R"({"version":4,"url":"https://h/x","signature":"s"})",
       "invalid type: integer `4`, expected a string"},
      {"bad version", R"({"version":"4.5","url":"https://h/x","signature":"s"})",
       "unexpected end of input while parsing minor version number"},
      {"bad date", R"({"version":"4.5.0","pub_date":"2024-02-30T00:00:00Z","url":"https://h/x","signature":"s"})",
       "invalid value for `pub_date`: the 'day' component is out of range"},
      {"date without offset", R"({"version":"4.5.0","pub_date":"2024-02-03T00:00:00","url":"https://h/x","signature":"s"})",
       "invalid value for `pub_date`: the 'offset hour' component could not be parsed"},
      {"nothing to download", R"({"version":"4.5.0"})", "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"4.5.0","url":"https://h/x"})",
       "the `signature` field was not set on the updater response"},
      {"entry without signature", R"({"version":"4.5.0","platforms":{"linux-x86_64":{"url":"https://h/x"}}})",
       "missing field `signature`"},
      {"entry without url", R"({"version":"4.5.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "missing field `url`"},
      {"notes of the wrong type", R"({"version":"4.5.0","notes":["a"],"url":"https://h/x","signature":"s"})",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto manifest = manifest_of(c.json);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, c.message);
  }
  // A relative url is the URL parser's to refuse; its wording is the parser's.
  EXPECT_FALSE(manifest_of(R"({"version":"4.5.0","url":"/relative","signature":"s"})"));
  // The closing brace is absent, so the failure comes from the JSON step itself.
  EXPECT_FALSE(parse_json_body("{\"version\": \"4.5.0\""));
}

TEST(Manifest, ChoosesThePackageKindsKeyThenTheGenericOne) {
  // Keys are matched by exact case: `Linux-x86_64-deb` is not found for deb, which falls back to
  // `linux-x86_64`.
  auto manifest = manifest_of(R"({"version":"4.5.0","platforms":{
      "linux-x86_64":{"url":"https://h/generic","signature":"g"},
      "linux-x86_64-rpm":{"url":"https://h/rpm","signature":"r"},
      "Linux-x86_64-deb":{"url":"https://h/wrongcase","signature":"w"}}})");
  ASSERT_TRUE(manifest);
  const struct {
    PackageKind kind;
    const char* url;
  } cases[] = {
      {PackageKind::rpm, "https://h/rpm"},
      {PackageKind::deb, "https://h/generic"},
      {PackageKind::appimage, "https://h/generic"},
      {PackageKind::none, "https://h/generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bundle_type_text(c.kind));
    auto entry = choose_entry(*manifest, c.kind, std::nullopt);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->url, c.url);
  }

  auto deb_only = manifest_of(R"({"version":"4.5.0","platforms":{"linux-x86_64-deb":{"url":"https://h/d","signature":"d"}}})");
  ASSERT_TRUE(deb_only);
  // The message lists the keys in the order tried. A package kind tries its own key and then the
  // generic one; `none` has just the generic key.
  auto missing = choose_entry(*deb_only, PackageKind::appimage, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in "
            "the response `platforms` object");
  auto unpackaged = choose_entry(*deb_only, PackageKind::none, std::nullopt);
  ASSERT_FALSE(unpackaged);
  EXPECT_EQ(unpackaged.error().message,
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
  // An explicit key switches the fallback off: the rpm and generic entries exist, yet the lookup
  // fails because the deb key differs in case.
  auto only = choose_entry(*manifest, PackageKind::rpm, std::string("linux-x86_64-deb"));
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().message, "the platform `linux-x86_64-deb` was not found in the response `platforms` object");
}

// Start-up reads the endpoints' schemes without opening libcurl; the rest of each URL is parsed
// when it is fetched.
TEST(UrlScheme, IsTheLeadingSchemeInLowerCase) {
  // A scheme starts with a letter, so `1http` fails, while later characters may be digits, `+`,
  // `-` or `.`. What follows the colon is not examined, which lets `{{target}}` and `veltrin:x`
  // through.
  const struct {
    const char* text;
    const char* scheme;  // nullptr: refused
  } cases[] = {
      {"https://a.example/x", "https"},
      {"HTTPS://b.example/{{target}}", "https"},
      {"h+t-t.p1://x", "h+t-t.p1"},
      {"veltrin:x", "veltrin"},
      {"not a url", nullptr},
      {"://a.example", nullptr},
      {"1http://a.example", nullptr},
      {"ht tp://a.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto scheme = url_scheme(c.text);
    ASSERT_EQ(static_cast<bool>(scheme), c.scheme != nullptr);
    if (c.scheme) EXPECT_EQ(*scheme, c.scheme);
  }
  // What libcurl parses is still libcurl's to judge, with its message.
  const auto parsed = parse_absolute_url("https://a.example:99999/x");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("Port number"), std::string::npos) << parsed.error().message;
}

TEST(Rfc3339, KeepsTheOffsetAndTheFraction) {
  // Output is normalised: a lower-case `t` becomes `T`, zeros at the end of the fraction go, and
  // offset -00:00 becomes `Z`. The leap second 23:59:60 at the end of 2016 is held as the last
  // nanosecond before midnight.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02t03:04:05.500000000+02:30", "2024-01-02T03:04:05.5+02:30"},
      {"2024-02-29T23:59:59-00:00", "2024-02-29T23:59:59Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto parsed = parse_rfc3339(c.in);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->rfc3339(), c.out);
  }
  // In order: no 29 February in 2023, a space for the `T`, text after the offset, second 60 at a
  // time that can't be a leap second, and seconds left out.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-02 03:04:05Z", "2024-01-02T03:04:05Zjunk",
                          "2024-01-02T12:59:60Z", "2024-01-02T03:04Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rfc3339(bad));
  }
}

}  // namespace
