// The URL parser: a parsed URL serialises to text that parses to the same URL.
#include "fuzz.hpp"
#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = shell::Url::parse(fuzz::text(data, size));
  if (!url) return 0;
  const std::string href = url->href();
  auto again = shell::Url::parse(href);
  fuzz::require(static_cast<bool>(again), "a serialised URL parses");
  fuzz::require(again->href() == href, "the serialisation is a fixed point");
  fuzz::require(again->scheme() == url->scheme() && again->host() == url->host() && again->port() == url->port() &&
                    again->pathname() == url->pathname() && again->query() == url->query() &&
                    again->fragment() == url->fragment(),
                "the round trip keeps every part");
  return 0;
}
