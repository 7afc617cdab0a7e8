/*
 * Turns the text of a release manifest into a typed Manifest and picks from it the download for
 * one package kind. parse_json_body parses the text and records repeated members, which the JSON
 * value itself can't hold; read_manifest needs both and checks every field; choose_entry then
 * relies on what read_manifest guarantees, that either the platform list or the single entry is
 * set. Download URLs go through libcurl's URL parser on the way, so a manifest that reads without
 * error holds only absolute URLs. Failures come back as results with a message, and the first one
 * found ends the reading.
 */
#include "update/manifest.hpp"

#include <glib.h>

#include <cstdio>
#include <memory>
#include <set>

#include "base/json_text.hpp"
#include "update/curl_library.hpp"

namespace veltrin::update {
namespace {

using Json = nlohmann::ordered_json;

// Copying or writing out a JSON value recurses once per level: a document a few hundred
// thousand levels deep would overflow a thread's stack. Release manifests are shallow.
constexpr std::size_t k_max_json_depth = 128;

// Carries the library pointer because the cleanup function is reached through that table, so the
// CurlLibrary must outlive each UrlPtr made from it.
struct UrlDeleter {
  const CurlLibrary* lib;
  void operator()(CURLU* url) const { lib->url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Owns one string that url_get allocates. It must go back through libcurl's own free, and the
// destructor does that on the early error returns too.
struct CurlText {
  const CurlLibrary& lib;
  char* text = nullptr;
  ~CurlText() { lib.free(text); }
};

// The handle returned stays editable, which signature_url_for uses to change the path before
// writing the URL out again.
shell::Result<UrlPtr> parse_url(const CurlLibrary& lib, std::string_view text) {
  UrlPtr url(lib.url(), UrlDeleter{&lib});
  if (!url) return shell::fail("out of memory");
  const std::string owned(text);
  // c_str() ends at the first NUL for libcurl, so without this check the text after it would be
  // dropped silently and a shortened URL accepted.
  if (owned.find('\0') != std::string::npos) return shell::fail(lib.url_strerror(CURLUE_MALFORMED_INPUT));
  // The flag lets through schemes this libcurl can't transfer; which schemes are acceptable is not
  // decided here. No default-scheme flag is given, so text without a scheme fails, and that is
  // what makes the result absolute.
  const CURLUcode code = lib.url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return shell::fail(lib.url_strerror(code));
  return url;
}

// serde-style description of an unexpected JSON value.
std::string describe(const Json& value) {
  // Arrays and objects are only named, never dumped, so a message stays short and no nested value
  // is walked. Strings are dumped, which quotes and escapes them.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// A version given as the number 3 reads: invalid type: integer `3`, expected a string.
shell::Error invalid_type(const Json& value, const char* expected) {
  return shell::fail("invalid type: " + describe(value) + ", expected " + expected);
}

// The name a member is known by; empty for members the manifest ignores.
std::string field_of(std::string_view name, bool top_level) {
  // Both spellings map to "version", so the reader and the duplicate check treat them as one
  // field. Inside a platform entry only url and signature count, and "name" is ignored there.
  if (top_level) {
    if (name == "version" || name == "name") return "version";
    for (const char* known : {"notes", "pub_date", "platforms", "url", "signature"}) {
      if (name == known) return known;
    }
    return {};
  }
  if (name == "url" || name == "signature") return std::string(name);
  return {};
}

// The first repeated member of the object at path, by its field name.
std::optional<std::string> duplicate_in(const ParsedBody& body, const std::vector<std::string>& path,
                                        bool top_level) {
  // Paths must match exactly, so a repeat inside a nested object is not blamed on its parent.
  // Repeats of ignored members are passed over, since they can't change what is read.
  for (const auto& duplicate : body.duplicates) {
    if (duplicate.path != path) continue;
    // "name" and "version" are one field: a repeat of either, or both present, is a duplicate.
    const std::string field = field_of(duplicate.name, top_level);
    if (!field.empty()) return field;
  }
  return std::nullopt;
}

// An explicit null gives an empty optional, the same as leaving the member out. Platform entries
// are stricter: null for their url or signature is a type error.
shell::Result<std::optional<std::string>> optional_string(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

// Any error here fails the whole manifest, even when the entry belongs to a platform this machine
// would not choose.
shell::Result<PlatformEntry> read_entry(const ParsedBody& body, const std::string& key, const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct ReleaseManifestPlatform");
  if (auto duplicate = duplicate_in(body, {"platforms", key}, false)) {
    return shell::fail("duplicate field `" + *duplicate + "`");
  }
  std::optional<std::string> url;
  std::optional<std::string> signature;
  for (const auto& [name, member] : value.items()) {
    if (name == "url") {
      if (!member.is_string()) return invalid_type(member, "a string");
      auto parsed = parse_absolute_url(member.get<std::string>());
      if (!parsed) return parsed.error();
      // Stores the URL as libcurl writes it back, not the manifest's own spelling.
      url = *parsed;
    } else if (name == "signature") {
      if (!member.is_string()) return invalid_type(member, "a string");
      signature = member.get<std::string>();
    }
  }
  if (!url) return shell::fail("missing field `url`");
  if (!signature) return shell::fail("missing field `signature`");
  return PlatformEntry{*url, *signature};
}

// Reads exactly count digits, with no sign or space allowed, and leaves out untouched on failure.
// Callers ask for four at most, so the int can't overflow.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be 1 to 12, as it indexes the table directly.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

shell::Error bad_component(const char* component, bool range) {
  return shell::fail(std::string("the '") + component + "' component " +
                     (range ? "is out of range" : "could not be parsed"));
}

// False past the end of the text, so a truncated date fails with an ordinary error instead of
// reading out of bounds.
bool expect(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

// Writes the shortest form: no fraction when the nanoseconds are zero, and Z for a zero offset.
std::string DateTime::rfc3339() const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out = buffer;
  if (nanosecond != 0) {
    std::snprintf(buffer, sizeof buffer, "%09u", static_cast<unsigned>(nanosecond));
    std::string fraction = buffer;
    // The padding to nine digits must come before the trim: 5000000 ns becomes "005000000", then
    // "005". A non-zero value guarantees a digit for the search to find.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  if (offset_minutes == 0) {
    out += "Z";
  } else {
    // The sign is written apart from the hours because -30 / 60 is 0 and would lose it. With the
    // magnitude, -30 gives -00:30 and -90 gives -01:30.
    const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    out += buffer;
  }
  return out;
}

// Everything up to the seconds sits at fixed columns, and a wrong separator is reported as the
// component after it. The month is range-checked before the day because the day's limit depends on
// it.
shell::Result<DateTime> parse_rfc3339(std::string_view text) {
  DateTime t;
  if (!digits(text, 0, 4, t.year)) return bad_component("year", false);
  if (!expect(text, 4, '-') || !digits(text, 5, 2, t.month)) return bad_component("month", false);
  if (t.month < 1 || t.month > 12) return bad_component("month", true);
  if (!expect(text, 7, '-') || !digits(text, 8, 2, t.day)) return bad_component("day", false);
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return bad_component("day", true);
  if (!expect(text, 10, 'T') && !expect(text, 10, 't')) return shell::fail("a character literal was not valid");
  if (!digits(text, 11, 2, t.hour)) return bad_component("hour", false);
  if (t.hour > 23) return bad_component("hour", true);
  if (!expect(text, 13, ':') || !digits(text, 14, 2, t.minute)) return bad_component("minute", false);
  if (t.minute > 59) return bad_component("minute", true);
  if (!expect(text, 16, ':') || !digits(text, 17, 2, t.second)) return bad_component("second", false);
  // 60 is let through for now: whether it is a real leap second can be told only once the offset
  // is known.
  if (t.second > 60) return bad_component("second", true);
  std::size_t at = 19;
  if (expect(text, at, '.')) {
    ++at;
    const std::size_t start = at;
    std::uint64_t nanos = 0;
    std::size_t used = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are consumed but dropped, so longer fractions are cut off, not
      // rounded or refused.
      if (used < 9) {
        nanos = nanos * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++used;
      }
      ++at;
    }
    if (at == start) return bad_component("subsecond", false);
    // Scales a short fraction to nanoseconds: ".12" gives 12 after two digits, and seven more
    // zeros make 120000000.
    while (used < 9) {
      nanos *= 10;
      ++used;
    }
    t.nanosecond = static_cast<std::uint32_t>(nanos);
  }
  if (expect(text, at, 'Z') || expect(text, at, 'z')) {
    ++at;
  } else if (expect(text, at, '+') || expect(text, at, '-')) {
    const bool negative = text[at] == '-';
    int hours = 0;
    int minutes = 0;
    if (!digits(text, at + 1, 2, hours)) return bad_component("offset hour", false);
    if (hours > 23) return bad_component("offset hour", true);
    if (!expect(text, at + 3, ':') || !digits(text, at + 4, 2, minutes)) return bad_component("offset minute", false);
    if (minutes > 59) return bad_component("offset minute", true);
    // Kept as signed minutes east of UTC: "-05:30" gives -330. The six characters skipped next are
    // the sign, two digits, the colon and two digits.
    t.offset_minutes = (negative ? -1 : 1) * (hours * 60 + minutes);
    at += 6;
  } else {
    return bad_component("offset hour", false);
  }
  if (at != text.size()) return shell::fail("unexpected trailing characters; the end of input was expected");
  if (t.second == 60) {
    // A leap second is only valid as the last second of a UTC day; it is kept as 59.999999999.
    int utc_minutes = t.hour * 60 + t.minute - t.offset_minutes;
    // The remainder of a negative number is negative in C++, hence the added day. 05:29:60+05:30
    // gives 329 - 330 = -1, which wraps to 1439, or 23:59 UTC, and is accepted.
    utc_minutes = ((utc_minutes % 1440) + 1440) % 1440;
    if (utc_minutes != 23 * 60 + 59) return bad_component("second", true);
    t.second = 59;
    // Replaces any fraction that was parsed, so the result stays within the last ordinary second.
    t.nanosecond = 999'999'999;
  }
  return t;
}

// Repeats have to be caught while parsing, because the finished value keeps one member per key.
shell::Result<ParsedBody> parse_json_body(std::string_view text) {
  ParsedBody body;
  // One per open object or array. keys holds the names seen so far in it, and last_key the member
  // whose value is being parsed, from which paths are built.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> frames;
  // Leaves out the innermost frame, giving the path of the object that holds the current key. A
  // second url inside platforms, linux-x86_64 is recorded as "url" at {"platforms",
  // "linux-x86_64"}.
  auto path = [&frames]() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      names.push_back(frames[i].object ? frames[i].last_key : "[]");
    }
    return names;
  };
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Arrays get a frame as well, so that each end event pops the frame its own start pushed.
        frames.push_back({event == Json::parse_event_t::object_start, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& frame = frames.back();
        std::string key = parsed.get<std::string>();
        if (!frame.keys.insert(key).second) body.duplicates.push_back({path(), key});
        frame.last_key = std::move(key);
        break;
      }
      case Json::parse_event_t::value: break;
    }
    // Returning true keeps the value; the callback only observes and filters nothing out.
    return true;
  };
  // The last argument turns exceptions off: malformed text yields a discarded value, tested next.
  Json value = Json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded()) return shell::fail("invalid JSON");
  // Must come before the value is handed on, since the code after it may copy or dump it.
  // Malformed text has already been reported as invalid JSON by then, whatever its depth.
  if (shell::json_nests_deeper_than(text, k_max_json_depth)) return shell::fail("recursion limit exceeded");
  // "name" and "version" at the top level are one member.
  if (value.is_object() && value.contains("name") && value.contains("version")) {
    // The empty path means the root object, the one read_manifest asks about.
    body.duplicates.push_back({{}, "version"});
  }
  body.value = std::move(value);
  return body;
}

// Members are taken in document order, and requirements that span members are checked after the
// loop, when all of them are known.
shell::Result<Manifest> read_manifest(const ParsedBody& body) {
  const Json& root = body.value;
  if (!root.is_object()) return invalid_type(root, "struct RemoteRelease");
  if (auto duplicate = duplicate_in(body, {}, true)) return shell::fail("duplicate field `" + *duplicate + "`");

  Manifest manifest;
  bool have_version = false;
  std::optional<std::string> pub_date;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  for (const auto& [name, member] : root.items()) {
    const std::string field = field_of(name, true);
    if (field == "version") {
      if (!member.is_string()) return invalid_type(member, "a string");
      const std::string text = member.get<std::string>();
      // Drops every leading v, so "v1.2.3" is parsed as "1.2.3". For text that is empty or all v's
      // the search returns npos, and min turns it into the length, as substr would throw on a
      // start past the end.
      auto version = parse_version(std::string_view(text).substr(std::min(text.find_first_not_of('v'), text.size())));
      if (!version) return version.error();
      manifest.version = std::move(*version);
      have_version = true;
    } else if (field == "notes") {
      auto notes = optional_string(member);
      if (!notes) return notes.error();
      manifest.notes = std::move(*notes);
    } else if (field == "pub_date") {
      auto date = optional_string(member);
      if (!date) return date.error();
      pub_date = std::move(*date);
    } else if (field == "platforms") {
      // Null counts as absent, so the top-level url and signature are used. An empty object counts
      // as present, and choose_entry then finds no match in it.
      if (member.is_null()) continue;
      if (!member.is_object()) return invalid_type(member, "a map");
      std::vector<std::pair<std::string, PlatformEntry>> platforms;
      for (const auto& [key, value] : member.items()) {
        auto entry = read_entry(body, key, value);
        if (!entry) return entry.error();
        platforms.emplace_back(key, std::move(*entry));
      }
      manifest.platforms = std::move(platforms);
    } else if (field == "url") {
      // Held as plain text and parsed only if there is no platform list, so a malformed top-level
      // URL does no harm beside one.
      auto text = optional_string(member);
      if (!text) return text.error();
      url = std::move(*text);
    } else if (field == "signature") {
      auto text = optional_string(member);
      if (!text) return text.error();
      signature = std::move(*text);
    }
  }
  if (!have_version) return shell::fail("missing field `version`");
  if (pub_date) {
    auto date = parse_rfc3339(*pub_date);
    if (!date) return shell::fail("invalid value for `pub_date`: " + date.error().message);
    manifest.pub_date = *date;
  }
  // Sets single whenever platforms is unset; choose_entry dereferences it on that basis.
  if (!manifest.platforms) {
    if (!url) return shell::fail("the `url` field was not set on the updater response");
    auto parsed = parse_absolute_url(*url);
    if (!parsed) return parsed.error();
    if (!signature) return shell::fail("the `signature` field was not set on the updater response");
    manifest.single = PlatformEntry{*parsed, *signature};
  }
  return manifest;
}

// The order is the preference: the key for the exact package kind first, then the general one.
// Kind none has only the general key.
std::vector<std::string> candidate_platform_keys(PackageKind kind) {
  std::vector<std::string> keys;
  if (kind != PackageKind::none) keys.push_back("linux-x86_64-" + bundle_type_text(kind));
  keys.push_back("linux-x86_64");
  return keys;
}

// With only_key there is no fallback: a missing key is an error even if a general entry exists. A
// manifest without a platform list gives its single entry whatever the kind or key.
shell::Result<PlatformEntry> choose_entry(const Manifest& manifest, PackageKind kind,
                                          const std::optional<std::string>& only_key) {
  if (!manifest.platforms) return *manifest.single;
  const auto find = [&manifest](const std::string& key) -> const PlatformEntry* {
    for (const auto& [name, entry] : *manifest.platforms) {
      if (name == key) return &entry;
    }
    return nullptr;
  };
  if (only_key) {
    if (const auto* entry = find(*only_key)) return *entry;
    return shell::fail("the platform `" + *only_key + "` was not found in the response `platforms` object");
  }
  const auto keys = candidate_platform_keys(kind);
  for (const auto& key : keys) {
    if (const auto* entry = find(key)) return *entry;
  }
  std::string list = "[";
  // Builds a quoted list for the message, such as ["linux-x86_64"] for kind none.
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return shell::fail("None of the fallback platforms `" + list +
                     "` were found in the response `platforms` object");
}

// Returns libcurl's normal form, which may differ from the input: a URL with a host and no path
// gains "/".
shell::Result<std::string> parse_absolute_url(std::string_view text) {
  const auto loaded = curl_library();
  if (!loaded) return loaded.error();
  const CurlLibrary& lib = **loaded;
  auto url = parse_url(lib, text);
  if (!url) return url.error();
  CurlText out{lib};
  const CURLUcode code = lib.url_get(url->get(), CURLUPART_URL, &out.text, 0);
  if (code != CURLUE_OK) return shell::fail(lib.url_strerror(code));
  return std::string(out.text);
}

shell::Result<std::string> signature_url_for(std::string_view url_text) {
  const auto loaded = curl_library();
  if (!loaded) return loaded.error();
  const CurlLibrary& lib = **loaded;
  auto url = parse_url(lib, url_text);
  if (!url) return url.error();
  CurlText path{lib};
  CURLUcode code = lib.url_get(url->get(), CURLUPART_PATH, &path.text, 0);
  if (code != CURLUE_OK) return shell::fail(lib.url_strerror(code));
  // Extends the path alone, so a query stays behind it: /app.deb?x=1 becomes /app.deb.minisig?x=1.
  // The path is read and set with no flags, so percent escapes are neither decoded nor encoded
  // twice.
  const std::string signed_path = std::string(path.text) + ".minisig";
  code = lib.url_set(url->get(), CURLUPART_PATH, signed_path.c_str(), 0);
  if (code != CURLUE_OK) return shell::fail(lib.url_strerror(code));
  // A second holder, because each frees one string; writing into path again would leak the first.
  CurlText out{lib};
  code = lib.url_get(url->get(), CURLUPART_URL, &out.text, 0);
  if (code != CURLUE_OK) return shell::fail(lib.url_strerror(code));
  return std::string(out.text);
}

shell::Result<std::string> url_scheme(std::string_view text) {
  // Read by GLib, not by libcurl: start-up checks the configured endpoints' schemes, and opening
  // libcurl for that would cost the start what leaving it unlinked saves. The rest of the URL is
  // parsed when it is used.
  const char* scheme = g_uri_peek_scheme(std::string(text).c_str());
  if (!scheme) return shell::fail("No scheme part in the URL");
  // GLib's string is interned, so it outlives the temporary it was read from, and it is lower
  // case: "HTTPS:" gives "https".
  return std::string(scheme);
}

}  // namespace veltrin::update
