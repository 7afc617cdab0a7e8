#include "shell/url.hpp"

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

}  // namespace
