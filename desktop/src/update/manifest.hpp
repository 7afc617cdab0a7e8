// The release manifest: its JSON form, the entry chosen for this installation, and RFC 3339
// publication dates. Pure, any thread; every error is the line the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "update/package_kind.hpp"
#include "update/version.hpp"

namespace veltrin::update {

// A date-time with its UTC offset, as written in the manifest.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;

  // RFC 3339: fraction only when non-zero, without trailing zeros; "Z" for offset zero.
  std::string rfc3339() const;
};

shell::Result<DateTime> parse_rfc3339(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Multi-platform form: key and entry in document order. Absent in the single-platform form.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  std::optional<PlatformEntry> single;  // the top-level url and signature
};

// Parses JSON text keeping what the manifest rules need (member order, duplicate members).
// Refuses a document nested more than 128 levels deep, which could not be copied safely.
struct DuplicateMember {
  std::vector<std::string> path;  // member names leading to the object; "[]" for array elements
  std::string name;
};
struct ParsedBody {
  nlohmann::ordered_json value;  // the document as received, members in their order
  std::vector<DuplicateMember> duplicates;  // in document order
};
shell::Result<ParsedBody> parse_json_body(std::string_view text);

// Interprets a parsed body as a manifest.
shell::Result<Manifest> read_manifest(const ParsedBody& body);

// Where the artifact for this installation lies: the single-platform entry, or the first of the
// candidate keys present. With only_key, that key alone is looked up.
shell::Result<PlatformEntry> choose_entry(const Manifest& manifest, PackageKind kind,
                                          const std::optional<std::string>& only_key);

// The candidate platform keys for a package kind, in the order they are tried.
std::vector<std::string> candidate_platform_keys(PackageKind kind);


// The updater reads its URLs (endpoints, artifact and proxy URLs) with libcurl's parser, the one
// that makes the request, so what is checked is what is fetched; their messages are libcurl's.
// Pages, windows and the opener are judged by shell::Url alone (base/url.hpp). The two never
// decide on the same text: no URL read here reaches a page or the opener, and no page's URL is
// fetched here without passing through this parser first.
// The URL parser: the normalised absolute URL, or the parser's message.
shell::Result<std::string> parse_absolute_url(std::string_view text);
// Where a manifest's signature lies: its URL with ".minisig" appended to the path, the query
// kept; or the parser's message.
shell::Result<std::string> signature_url_for(std::string_view url);
// The lower-case scheme that text begins with, read by RFC 3986's rule (GLib's) and not by
// libcurl, so that checking a scheme at start-up does not open it; an error when text has none.
shell::Result<std::string> url_scheme(std::string_view text);

}  // namespace veltrin::update
