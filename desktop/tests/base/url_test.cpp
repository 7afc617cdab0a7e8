#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Url, SerialisesAsBrowsersDo) {
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"veltrin://auth/callback?code=1", "veltrin://auth/callback?code=1"},
      {"VELTRIN://x", "veltrin://x"},
      // An opaque host keeps its case and its percent escapes.
      {"Veltrin://AUTH/Callback?Code=A%20b&state=x%2Fy#Frag",
       "veltrin://AUTH/Callback?Code=A%20b&state=x%2Fy#Frag"},
      {"veltrin:auth/callback?code=1", "veltrin:auth/callback?code=1"},
      {"veltrin:///callback?code=1", "veltrin:///callback?code=1"},
      {"veltrin://auth/../etc/passwd", "veltrin://auth/etc/passwd"},
      {"veltrin://x/a/%2e%2E/b/./c", "veltrin://x/b/c"},
      {"veltrin://x/\xC3\xA4?\xC3\xB6#\xC3\xBC", "veltrin://x/%C3%A4?%C3%B6#%C3%BC"},
      {"veltrin://x/\xFF", "veltrin://x/%EF%BF%BD"},
      {"veltrin://x/{a}?'q'#`f`", "veltrin://x/%7Ba%7D?'q'#%60f%60"},
      {"  http://a.b/ c\t d\n  ", "http://a.b/%20c%20d"},
      {"https://EXAMPLE.com:443/", "https://example.com/"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com:8080?x='y'", "http://example.com:8080/?x=%27y%27"},
      {"http://127.0.0.1:65535/", "http://127.0.0.1:65535/"},
      {"HTTP:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http://evil.test\\@granted.test/", "http://evil.test/@granted.test/"},
      {"http://%41.com/", "http://a.com/"},
      {"http://\xC3\x89xample.com/", "http://xn--xample-9ua.com/"},
      // A trailing dot names another host than the one without it, international or not.
      {"http://\xC3\xA4./", "http://xn--4ca./"},
      {"http://\xC3\xA4../", "http://xn--4ca../"},
      {"http://\xC3\xA4\xE3\x80\x82/", "http://xn--4ca./"},
      {"http://a.\xC3\xA4%2E/", "http://a.xn--4ca./"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[::ffff:127.0.0.1]:99/", "http://[::ffff:7f00:1]:99/"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://:@host/", "http://host/"},
      {"file:///tmp/a b", "file:///tmp/a%20b"},
      {"file://localhost/etc", "file:///etc"},
      {"file:c:/x/../..", "file:///c:/"},
      {"mailto:Joe@Example.COM", "mailto:Joe@Example.COM"},
      // Spaces in an opaque path survive, escaped only where a round trip would lose them.
      {"sc: a ?b", "sc: a%20?b"},
      // A path that starts with an empty segment and no host must not read back as a host.
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = shell::Url::parse(c.input);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href(), c.href);
    auto again = shell::Url::parse(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, ExposesComponents) {
  auto url = shell::Url::parse("HTTPS://u:p@[::1]:8686/a/b?q=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), 8686);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_TRUE(url->is_special());

  auto opaque = shell::Url::parse("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->pathname(), "x@y");
  EXPECT_FALSE(opaque->query());
}

TEST(Url, RejectsWhatIsNotAnAbsoluteUrl) {
  const struct {
    const char* input;
    const char* message;
  } cases[] = {
      {"", "relative URL without a base"},
      {"not a url", "relative URL without a base"},
      {"/relative/path", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"veltrin", "relative URL without a base"},
      {"veltrin://a b/c", "invalid domain character"},
      {"veltrin://a^b/", "invalid domain character"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      // "xn--7ba" reads as an upper-case letter, whose label is "xn--4ca": not the same host.
      {"http://xn--7ba/", "invalid international domain name"},
      {"http://h:8a/", "invalid port number"},
      {"http://a%zz/", "invalid domain character"},
      {"http://256.256.256.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = shell::Url::parse(c.input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error().message, c.message);
  }
}

// The one decision on URL text the shell accepts or hands on, for the cases where lenient readers
// disagree with the browser's parser. strict is what windows and the opener take; origin is what
// the bridge compares (nullopt: opaque, or the text does not parse).
TEST(Url, StrictTextAndOriginsDecideOnce) {
  const struct {
    const char* input;
    bool strict;
    const char* origin;
  } cases[] = {
      {"https://example.com/", true, "https://example.com"},
      {"HTTPS://EXAMPLE.com:443/a", true, "https://example.com"},
      {"http://127.0.0.1:8686", true, "http://127.0.0.1:8686"},
      {"http://0x7f.1/", true, "http://127.0.0.1"},
      {"http://[::1]:80/", true, "http://[::1]"},
      // Backslashes: the browser reads a slash, so the host is "evil.test"; other readers keep
      // them in the host, port or path, so strict text has none.
      {"https://evil.test\\@granted.test/", false, "https://evil.test"},
      {"https:\\\\example.com\\a", false, "https://example.com"},
      {"https://example.com/a\\b", false, "https://example.com"},
      {"http://x:\\", false, "http://x"},
      // Tabs and newlines vanish in the browser and stay elsewhere.
      {"https://exa\tmple.com/", false, "https://example.com"},
      {"https://example.com/a\nb", false, "https://example.com"},
      {"\thttps://example.com/", false, "https://example.com"},
      {" https://example.com/", false, "https://example.com"},
      {"https://example.com/\x7f", false, "https://example.com"},
      // Percent-encoded hosts decode before the host is read.
      {"https://%65xample.com/", true, "https://example.com"},
      {"http://ex%2fample.com/", false, nullptr},
      {"http://exa%00mple.com/", false, nullptr},
      {"https://ex%ff.com/", false, nullptr},
      {"https://example.com/%zz", false, "https://example.com"},
      {"https://example.com/%", false, "https://example.com"},
      {"https://example.com/a%00b", false, "https://example.com"},
      {"https://example.com/%C3", false, "https://example.com"},
      {"https://example.com/%C3%A4", true, "https://example.com"},
      // International hosts compare in their ASCII form.
      {"https://ex\xC3\xA4mple.com/", true, "https://xn--exmple-cua.com"},
      {"https://ex%C3%A4mple.com/", true, "https://xn--exmple-cua.com"},
      {"http://exa\xE2\x80\x8Bmple.com/", true, "http://example.com"},
      {"https://\xFF/", false, nullptr},
      {"foo://xn--\xC3\xA4/", false, "foo://xn--%C3%A4"},
      // Userinfo is not part of the origin; a second "@" is read differently by each reader.
      {"https://user:pw@example.com/", true, "https://example.com"},
      {"https://a@b@example.com/", false, "https://example.com"},
      {"https://user:pw@evil.test@granted.test/", false, "https://granted.test"},
      // Hosts that only lenient readers take.
      {"http://ex ample.com/", false, nullptr},
      {"http://1.2.3.4.5/", false, nullptr},
      {"http:", false, nullptr},
      // Opaque origins; pages of a registered scheme with a host have one of their own.
      {"about:blank", true, nullptr},
      {"data:text/plain,hi", true, nullptr},
      {"mailto:a@b.c", true, nullptr},
      {"app-content://localhost/index.html", true, "app-content://localhost"},
      {"app-content://local%68ost/x", true, "app-content://local%68ost"},
      {"file:///tmp/x", true, "file://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto strict = shell::Url::parse_strict(c.input);
    EXPECT_EQ(static_cast<bool>(strict), c.strict) << (strict ? strict->href() : strict.error().message);
    auto url = shell::Url::parse(c.input);
    const auto origin = url ? url->origin() : std::nullopt;
    EXPECT_EQ(origin, c.origin ? std::optional<std::string>(c.origin) : std::nullopt);
  }
  const auto same = [](const char* a, const char* b) {
    auto first = shell::Url::parse(a);
    auto second = shell::Url::parse(b);
    return first && second && first->same_origin(*second);
  };
  EXPECT_TRUE(same("https://example.com/a#x", "https://EXAMPLE.com:443/b?q"));
  EXPECT_FALSE(same("https://example.com/", "http://example.com/"));
  EXPECT_FALSE(same("http://127.0.0.1:1/", "http://127.0.0.1:2/"));
  EXPECT_FALSE(same("about:blank", "about:blank"));
}

TEST(Url, ReadsTheSchemeOfAbsoluteText) {
  const struct {
    const char* input;
    const char* scheme;
  } cases[] = {
      {"HTTPS://example.com/", "https"}, {"http:", "http"},          {"web+demo:x", "web+demo"},
      {" \thttp://x", "http"},           {"/index.html", nullptr},   {"index.html", nullptr},
      {"a/b:c", nullptr},                {"1http://x", nullptr},     {"+x:y", nullptr},
      {":x", nullptr},                   {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(shell::Url::scheme_of(c.input), c.scheme ? std::optional<std::string>(c.scheme) : std::nullopt);
  }
}

}  // namespace
