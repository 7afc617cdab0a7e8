/*
 * Turns permission manifests and capability texts, both JSON, into tables keyed by operation, and
 * answers from them whether a page may run an operation and with which scope entries. Manifests
 * are loaded first, because a capability only names permissions and sets that they define. Each
 * capability is parsed, expanded through those manifests into a Resolved of its own, and merged
 * only once all of it has resolved, so a bad one leaves the tables as they were. Admission reads
 * the same tables under the same mutex and puts denials before grants. The free functions at the
 * end then judge one concrete URL or program against the scope entries that admission returned.
 */
#include "base/permissions.hpp"

#include <optional>
#include <regex>

#include "base/url_pattern.hpp"

namespace shell {
namespace {

using nlohmann::json;

// Bounds the recursion in expand(), so that a set that contains itself ends in an error instead of
// exhausting the stack. The name in a capability is depth 0; depth 16 still resolves and depth 17
// fails.
constexpr int k_max_set_depth = 16;

// Where a grant applies: a window-label glob and a context, the application's own content
// (no remote pattern) or pages under a remote URL pattern.
struct Place {
  std::string window;
  std::optional<UrlPattern> remote;
};
using Places = std::shared_ptr<const std::vector<Place>>;

// What one capability contributes under one key, an operation or a facility. All grants of a
// capability share one list of places, so it is stored once however many operations are granted.
struct Grant {
  // Set by grant_for() before a grant reaches the tables; applies() dereferences it without a
  // check.
  Places places;
  std::vector<json> allow;
  std::vector<json> deny;
};

// A permission with neither allowed nor denied operations is scope-only: resolve() attaches its
// scope entries to the whole facility instead of to an operation.
struct Permission {
  std::vector<std::string> allow;  // operations
  std::vector<std::string> deny;
  std::vector<json> scope_allow;
  std::vector<json> scope_deny;
};

// An identifier is either a permission or a set, never both; parse_manifest() refuses a clash, so
// expand() may look among the sets first. The transparent comparator allows lookups by
// string_view.
struct Manifest {
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
};

// The short form, a bare string, leaves both lists empty. The object form can add scope entries of
// its own, which resolve() puts beside those of the permissions it expands to.
struct CapabilityEntry {
  std::string identifier;
  std::vector<json> allow;
  std::vector<json> deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  // Still plain text here; resolve() parses them, so a malformed pattern is reported as a
  // capability that does not resolve, not as an unparsable one.
  std::vector<std::string> urls;
  // When this is false and there are no urls, the capability has no places and its grants apply
  // nowhere.
  bool local = true;
  bool for_this_platform = true;
  std::vector<CapabilityEntry> permissions;
};

using GrantMap = std::map<std::string, std::vector<Grant>, std::less<>>;

// What one capability adds to the tables.
struct Resolved {
  std::map<std::string, Grant, std::less<>> allowed;
  // Only the places count in these grants; their scope lists stay empty.
  std::map<std::string, Grant, std::less<>> denied;
  std::map<std::string, Grant, std::less<>> facility_scopes;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string json_message(const json::exception& error) {
  std::string_view text = error.what();
  const auto end = text.find("] ");
  if (end != std::string_view::npos) text.remove_prefix(end + 2);
  return std::string(text);
}

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& error) {
    return fail(json_message(error));
  }
}

// An absent key gives an empty list, not an error; a caller that must tell absent from empty has
// to look for the key itself, as "platforms" does. The owner serves only the error messages.
Result<std::vector<std::string>> strings(const json& object, const char* key, std::string_view owner) {
  std::vector<std::string> out;
  auto found = object.find(key);
  if (found == object.end()) return out;
  if (!found->is_array()) return fail(std::string(owner) + ": \"" + key + "\" is not an array");
  for (const auto& item : *found) {
    if (!item.is_string()) return fail(std::string(owner) + ": \"" + key + "\" holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Items of any JSON type pass; their shape is looked at only by the code that uses them.
Result<std::vector<json>> entries(const json& object, const char* key, std::string_view owner) {
  std::vector<json> out;
  auto found = object.find(key);
  if (found == object.end()) return out;
  if (!found->is_array()) return fail(std::string(owner) + ": \"" + key + "\" is not an array");
  out.assign(found->begin(), found->end());
  return out;
}

Result<Manifest> parse_manifest(const std::string& name, std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error().context("permission manifest " + name);
  const json& root = *parsed;
  if (!root.is_object()) return fail("permission manifest " + name + ": not a JSON object");
  Manifest manifest;
  auto permissions = entries(root, "permissions", "permission manifest " + name);
  if (!permissions) return permissions.error();
  for (const auto& item : *permissions) {
    // The order of the tests matters: operator[] on a const json object must not be given a
    // missing key, so contains() comes first.
    if (!item.is_object() || !item.contains("identifier") || !item["identifier"].is_string()) {
      return fail("permission manifest " + name + ": a permission without an identifier");
    }
    const std::string id = item["identifier"];
    const std::string owner = "permission " + name + ":" + id;
    Permission permission;
    if (auto commands = item.find("commands"); commands != item.end()) {
      if (!commands->is_object()) return fail(owner + ": \"commands\" is not an object");
      auto allow = strings(*commands, "allow", owner);
      auto deny = strings(*commands, "deny", owner);
      if (!allow) return allow.error();
      if (!deny) return deny.error();
      permission.allow = std::move(*allow);
      permission.deny = std::move(*deny);
    }
    if (auto scope = item.find("scope"); scope != item.end()) {
      if (!scope->is_object()) return fail(owner + ": \"scope\" is not an object");
      auto allow = entries(*scope, "allow", owner);
      auto deny = entries(*scope, "deny", owner);
      if (!allow) return allow.error();
      if (!deny) return deny.error();
      permission.scope_allow = std::move(*allow);
      permission.scope_deny = std::move(*deny);
    }
    // emplace() keeps the first entry and reports false for a repeated identifier, so a second
    // definition cannot silently replace or lose the first.
    if (!manifest.permissions.emplace(id, std::move(permission)).second) {
      return fail(owner + " is defined twice");
    }
  }
  auto sets = entries(root, "sets", "permission manifest " + name);
  if (!sets) return sets.error();
  for (const auto& item : *sets) {
    if (!item.is_object() || !item.contains("identifier") || !item["identifier"].is_string()) {
      return fail("permission manifest " + name + ": a set without an identifier");
    }
    const std::string id = item["identifier"];
    // The members are stored as bare names. Whether they exist is found out only when a capability
    // expands the set.
    auto members = strings(item, "permissions", "permission set " + name + ":" + id);
    if (!members) return members.error();
    if (manifest.permissions.count(id) || !manifest.sets.emplace(id, std::move(*members)).second) {
      return fail("permission " + name + ":" + id + " is defined twice");
    }
  }
  return manifest;
}

// A text that is not a capability file at all: not JSON, or fields of the wrong kind.
Result<Capability> parse_capability(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error().context("the capability is not valid JSON");
  const json& root = *parsed;
  if (!root.is_object()) return fail("the capability is not a JSON object");
  Capability capability;
  auto identifier = root.find("identifier");
  // The type is tested before get(), which throws on a non-string. An empty identifier is refused
  // too, since every later message names the capability by it.
  if (identifier == root.end() || !identifier->is_string() || identifier->get<std::string>().empty()) {
    return fail("the capability has no identifier");
  }
  capability.identifier = *identifier;
  const std::string owner = "capability " + capability.identifier;
  auto windows = strings(root, "windows", owner);
  if (!windows) return windows.error();
  capability.windows = std::move(*windows);
  if (auto remote = root.find("remote"); remote != root.end()) {
    if (!remote->is_object()) return fail(owner + ": \"remote\" is not an object");
    auto urls = strings(*remote, "urls", owner);
    if (!urls) return urls.error();
    capability.urls = std::move(*urls);
  }
  if (auto local = root.find("local"); local != root.end()) {
    if (!local->is_boolean()) return fail(owner + ": \"local\" is not a boolean");
    capability.local = *local;
  }
  // Looked up separately because strings() returns an empty list for an absent key, and the two
  // cases differ: no "platforms" means every platform, while an empty array means none.
  if (root.contains("platforms")) {
    auto platforms = strings(root, "platforms", owner);
    if (!platforms) return platforms.error();
    capability.for_this_platform = false;
    for (const auto& platform : *platforms) {
      // Other names are ignored, so ["windows", "linux"] applies here and ["windows"] does not.
      if (platform == "linux") capability.for_this_platform = true;
    }
  }
  // Required, unlike "windows", whose absence parses but leaves the capability with no places.
  auto permissions = root.find("permissions");
  if (permissions == root.end() || !permissions->is_array()) {
    return fail(owner + ": \"permissions\" is not an array");
  }
  for (const auto& item : *permissions) {
    CapabilityEntry entry;
    if (item.is_string()) {
      entry.identifier = item;
    } else if (item.is_object() && item.contains("identifier") && item["identifier"].is_string()) {
      entry.identifier = item["identifier"];
      auto allow = entries(item, "allow", owner + ": " + entry.identifier);
      auto deny = entries(item, "deny", owner + ": " + entry.identifier);
      if (!allow) return allow.error();
      if (!deny) return deny.error();
      entry.allow = std::move(*allow);
      entry.deny = std::move(*deny);
    } else {
      return fail(owner + ": a permission is neither an identifier nor an object with one");
    }
    capability.permissions.push_back(std::move(entry));
  }
  return capability;
}

// Copies rather than moves, because the permissions in the manifests are used again by every later
// capability that names them. The two vectors must be distinct: insert() may not take a range from
// its own target.
void append(std::vector<json>& to, const std::vector<json>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// The manifests stay here after create() because capabilities added later are resolved through
// them. The three grant maps only grow, by at most one Grant per key for each merged capability.
struct PermissionLayer::Tables {
  std::map<std::string, Manifest, std::less<>> manifests;
  // Operation to the one facility whose manifest lists it. Filled by create() and not changed by
  // add_capability().
  std::map<std::string, std::string, std::less<>> operation_facility;
  GrantMap allowed;
  GrantMap denied;
  GrantMap facility_scopes;  // facility name -> scope entries of scope-only permissions
};

namespace {

using Tables = PermissionLayer::Tables;

// Walks depth first from one name to the permissions behind it. Members of a set are names in the
// same facility, without its prefix. A permission reached by two paths is listed twice, and its
// scope entries are then appended twice. The pointers lead into the manifests in the tables, whose
// map nodes do not move. After a failure out may be partly filled, and the caller drops it.
Result<void> expand(const Tables& tables, std::string_view facility, std::string_view local,
                    int depth, std::vector<const Permission*>& out) {
  const std::string full = std::string(facility) + ":" + std::string(local);
  if (depth > k_max_set_depth) return fail("permission set " + full + " nests too deeply");
  auto manifest = tables.manifests.find(facility);
  if (manifest == tables.manifests.end()) return fail("unknown permission " + full);
  if (auto set = manifest->second.sets.find(local); set != manifest->second.sets.end()) {
    for (const auto& member : set->second) {
      if (auto expanded = expand(tables, facility, member, depth + 1, out); !expanded) return expanded;
    }
    return {};
  }
  auto permission = manifest->second.permissions.find(local);
  if (permission == manifest->second.permissions.end()) return fail("unknown permission " + full);
  out.push_back(&permission->second);
  return {};
}

// Only reads the tables and collects into its own result, so that an error halfway has nothing to
// undo.
Result<Resolved> resolve(const Tables& tables, const Capability& capability) {
  Resolved resolved;
  // Returned before any name or pattern is checked: a capability for another platform may name
  // permissions unknown here and still succeed, adding nothing.
  if (!capability.for_this_platform) return resolved;
  const std::string owner = "capability " + capability.identifier;
  auto places = std::make_shared<std::vector<Place>>();
  std::vector<UrlPattern> patterns;
  for (const auto& url : capability.urls) {
    auto pattern = UrlPattern::parse(url);
    if (!pattern) return pattern.error().context(owner);
    patterns.push_back(std::move(*pattern));
  }
  // The places are every window combined with every context: two windows, local content and two
  // URL patterns give 2 x (1 + 2) = 6. Without windows there are none.
  for (const auto& window : capability.windows) {
    if (capability.local) places->push_back({window, std::nullopt});
    for (const auto& pattern : patterns) places->push_back({window, pattern});
  }

  // Finds or creates the grant for a key, so several permissions of one capability that name the
  // same operation gather their scope entries in one Grant. The reference stays valid while
  // further keys are added, as std::map does not move its nodes.
  auto grant_for = [&](std::map<std::string, Grant, std::less<>>& map, const std::string& key) -> Grant& {
    auto& grant = map[key];
    if (!grant.places) grant.places = places;
    return grant;
  };
  for (const auto& entry : capability.permissions) {
    const auto colon = entry.identifier.find(':');
    // Both sides of the first colon must be non-empty: "core:default" splits into "core" and
    // "default", while "core", ":default" and "core:" are refused. A further colon stays in the
    // second part.
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.identifier.size()) {
      return fail(owner + ": unknown permission " + entry.identifier);
    }
    const std::string facility = entry.identifier.substr(0, colon);
    std::vector<const Permission*> expanded;
    if (auto done = expand(tables, facility, entry.identifier.substr(colon + 1), 0, expanded); !done) {
      return done.error().context(owner);
    }
    for (const Permission* permission : expanded) {
      // The entry's own scope entries go to every operation allowed by every permission it expands
      // to, so an entry that names a set spreads them over the whole set.
      for (const auto& operation : permission->allow) {
        Grant& grant = grant_for(resolved.allowed, operation);
        append(grant.allow, permission->scope_allow);
        append(grant.deny, permission->scope_deny);
        append(grant.allow, entry.allow);
        append(grant.deny, entry.deny);
      }
      // A denial is unconditional within its places: no scope entries are recorded with it.
      for (const auto& operation : permission->deny) grant_for(resolved.denied, operation);
      // Scope-only permission: its entries are kept under the facility, and admit() adds them to
      // any admitted operation of that facility.
      if (permission->allow.empty() && permission->deny.empty()) {
        Grant& grant = grant_for(resolved.facility_scopes, facility);
        append(grant.allow, permission->scope_allow);
        append(grant.deny, permission->scope_deny);
        append(grant.allow, entry.allow);
        append(grant.deny, entry.deny);
      }
    }
  }
  return resolved;
}

// Appends beside the grants of earlier capabilities and replaces none. Cannot report a failure, so
// everything that can be refused must be refused in resolve(). The caller holds the mutex.
void merge(Tables& tables, Resolved resolved) {
  for (auto& [operation, grant] : resolved.allowed) tables.allowed[operation].push_back(std::move(grant));
  for (auto& [operation, grant] : resolved.denied) tables.denied[operation].push_back(std::move(grant));
  for (auto& [facility, grant] : resolved.facility_scopes) {
    tables.facility_scopes[facility].push_back(std::move(grant));
  }
}

// One matching place is enough. The url is empty for own content and for a page URL that does not
// parse; no remote pattern matches then.
bool applies(const Grant& grant, const PageContext& page, const std::optional<UrlParts>& url) {
  for (const auto& place : *grant.places) {
    if (!glob_matches(place.window, page.window_label)) continue;
    // The two contexts never stand in for each other: a place without a pattern takes only own
    // content, and a place with one needs a parsed URL.
    if (!place.remote ? page.own_content : (url && place.remote->matches(*url))) return true;
  }
  return false;
}

// Null when no capability mentions the key. The pointer leads into the live table, so it may be
// used only while the mutex is held.
const std::vector<Grant>* grants(const GrantMap& map, std::string_view key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// Names the page for refusal messages. An overlong URL is replaced by a phrase, which keeps the
// message short and tells why nothing matched.
std::string where(const PageContext& page) {
  std::string on = page.page_url;
  if (page.own_content) {
    on = "the application's own content";
  } else if (page.page_url.size() > k_max_url_length) {
    on = "a page whose URL is longer than 2 MiB, which no pattern matches";
  }
  return "window \"" + page.window_label + "\" on " + on;
}

}  // namespace

PermissionLayer::PermissionLayer() : m_tables(std::make_unique<Tables>()) {}
// Defined here, where Tables is complete; the unique_ptr could not delete it from the header.
PermissionLayer::~PermissionLayer() = default;

Result<std::shared_ptr<PermissionLayer>> PermissionLayer::create(
    const std::map<std::string, std::string>& manifests,
    const std::vector<std::string>& capabilities) {
  auto layer = std::make_shared<PermissionLayer>();
  layer->m_manifests = manifests;
  // Filled without the lock, since no other thread can know the layer yet. add_capability() below
  // takes the lock itself, so it must not be held here.
  Tables& tables = *layer->m_tables;
  for (const auto& [name, text] : manifests) {
    auto manifest = parse_manifest(name, text);
    if (!manifest) return manifest.error();
    for (const auto& [id, permission] : manifest->permissions) {
      // Denied operations are registered as well, so one that manifests only ever deny is still a
      // known operation.
      for (const auto* list : {&permission.allow, &permission.deny}) {
        for (const auto& operation : *list) {
          // On a repeat, at points to the earlier owner. The same facility may list an operation
          // in many permissions; two facilities may not, because admit() needs a single one to
          // find the scope-only entries.
          auto [at, added] = tables.operation_facility.emplace(operation, name);
          if (!added && at->second != name) {
            return fail("operation " + operation + " belongs to both " + at->second + " and " + name);
          }
        }
      }
    }
    // Moved only now, after the loop above has read the permissions.
    tables.manifests.emplace(name, std::move(*manifest));
  }
  for (const auto& text : capabilities) {
    if (auto added = layer->add_capability(text); !added) return added.error();
  }
  return layer;
}

Result<void> PermissionLayer::add_capability(std::string_view capability_text) {
  return add_capability(capability_text, nullptr);
}

Result<void> PermissionLayer::add_capability(
    std::string_view capability_text, const std::function<void(const Error&)>& on_unparsable) {
  // Held from parsing to the end of the merge: no call sees a half-merged capability.
  std::lock_guard lock(m_mutex);
  auto capability = parse_capability(capability_text);
  if (!capability) {
    // Runs with the mutex held, so the callback must not call back into this layer: std::mutex is
    // not recursive and the thread would block on itself.
    if (on_unparsable) on_unparsable(capability.error());
    return capability.error();
  }
  auto resolved = resolve(*m_tables, *capability);
  if (!resolved) return resolved.error();
  merge(*m_tables, std::move(*resolved));
  return {};
}

// Looks only at allowed operations. A capability that merely denies, or holds nothing but
// scope-only permissions, does not count, and neither denials nor withheld windows change the
// answer.
bool PermissionLayer::grants_remote_page(std::string_view page_url) const {
  const auto url = parse_url(page_url);
  if (!url) return false;
  std::lock_guard lock(m_mutex);
  for (const auto& [operation, list] : m_tables->allowed) {
    for (const auto& grant : list) {
      for (const auto& place : *grant.places) {
        if (place.remote && place.remote->matches(*url)) return true;
      }
    }
  }
  return false;
}

void PermissionLayer::withhold_from_window(std::string window_label) {
  std::lock_guard lock(m_mutex);
  // Compared as an exact label, not as a glob like the windows of a capability. Withholding a
  // label twice has no further effect.
  m_withheld.insert(std::move(window_label));
}

// Decides in a fixed order: withheld window, unknown operation, denial, grant. Only an admitted
// call gets scope entries, and they are copied out, so the result stays valid after the lock is
// released.
Result<Scopes> PermissionLayer::admit(std::string_view operation, const PageContext& page) const {
  std::optional<UrlParts> url;
  // Parsed before the lock is taken, to keep the locked part short. If it fails, url stays empty
  // and the call is refused unless a grant applies, which none then can.
  if (!page.own_content) url = parse_url(page.page_url);
  std::lock_guard lock(m_mutex);
  if (!page.own_content && m_withheld.contains(page.window_label)) {
    return fail(std::string(operation) + " is not allowed for " + where(page) + ": the window's grants are withheld");
  }
  const Tables& tables = *m_tables;
  auto facility = tables.operation_facility.find(operation);
  if (facility == tables.operation_facility.end()) {
    return fail(std::string(operation) + " is not a known operation");
  }
  // Checked before the grants: a single denial that applies here outweighs any number of grants,
  // whichever capabilities they come from and in whatever order they were added.
  if (const auto* denied = grants(tables.denied, operation)) {
    for (const auto& grant : *denied) {
      if (applies(grant, page, url)) return fail(std::string(operation) + " is denied for " + where(page));
    }
  }
  Scopes scopes;
  bool admitted = false;
  if (const auto* allowed = grants(tables.allowed, operation)) {
    // Does not stop at the first match: the entries of all grants that apply are pooled. If one
    // capability allows A and another denies B, the operation gets both, so the second also
    // narrows the first.
    for (const auto& grant : *allowed) {
      if (!applies(grant, page, url)) continue;
      admitted = true;
      append(scopes.allow, grant.allow);
      append(scopes.deny, grant.deny);
    }
  }
  if (!admitted) return fail(std::string(operation) + " is not allowed for " + where(page));
  // Reached only by an admitted call; scope-only permissions add entries but never admit an
  // operation themselves.
  if (const auto* facility_scopes = grants(tables.facility_scopes, facility->second)) {
    for (const auto& grant : *facility_scopes) {
      if (!applies(grant, page, url)) continue;
      append(scopes.allow, grant.allow);
      append(scopes.deny, grant.deny);
    }
  }
  return scopes;
}

namespace {

// Null stands for an entry that is not an object, a missing key and a value that is not a string
// alike. The pointer leads into the entry and lives no longer than it.
const std::string* string_member(const json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The argument is the page's: the breadth-first matcher takes polynomial time and bounded stack
// on any argument, where the backtracking one can take exponential time and recurses once per
// character. It refuses back-references, so a validator with one admits nothing.
bool regex_matches_whole(const std::string& pattern, const std::string& text) {
  try {
    // regex_match() must cover the whole text: "[a-z]+" admits "abc" but not "abc1", without
    // anchors in the pattern.
    return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial));
  } catch (const std::regex_error&) {
    return false;  // a broken validator admits nothing
  }
}

// Expects an entry that names_program() has accepted, which makes it an object.
bool args_admitted(const json& entry, const std::vector<std::string>& args) {
  auto rule = entry.find("args");
  // Absent, null and false all mean that the program may run only without arguments.
  if (rule == entry.end() || rule->is_null() || (rule->is_boolean() && !rule->get<bool>())) {
    return args.empty();
  }
  if (rule->is_boolean()) return true;
  // The counts must agree, so the loop can index both lists. ["-n", {"validator": "[0-9]+"}]
  // admits "-n" "12", but neither "-n" alone nor "-n" "12x".
  if (!rule->is_array() || rule->size() != args.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const json& expected = (*rule)[i];
    if (expected.is_string()) {
      if (expected.get<std::string>() != args[i]) return false;
    } else if (const std::string* validator = string_member(expected, "validator")) {
      if (!regex_matches_whole(*validator, args[i])) return false;
    } else {
      // An item that is neither a string nor an object with a string validator refuses the whole
      // list.
      return false;
    }
  }
  return true;
}

bool names_program(const json& entry, std::string_view program, bool sidecar) {
  const std::string* name = string_member(entry, "name");
  if (!name || *name != program) return false;
  auto flag = entry.find("sidecar");
  const bool entry_sidecar = flag != entry.end() && flag->is_boolean() && flag->get<bool>();
  // Must be equal both ways: a sidecar entry does not cover an ordinary program of the same name,
  // nor the reverse. A missing or non-boolean flag counts as false.
  return entry_sidecar == sidecar;
}

}  // namespace

Result<void> check_open_url_scope(const Scopes& scopes, std::string_view url, const std::string* with) {
  const std::string refusal = "Not allowed to open url " + std::string(url) +
                              (with ? " with " + *with : std::string());
  // A deny entry is judged by its URL alone; any "app" in it is not read, so it refuses every
  // program.
  for (const auto& entry : scopes.deny) {
    const std::string* glob = string_member(entry, "url");
    if (glob && glob_matches(*glob, url)) return fail(refusal);
  }
  for (const auto& entry : scopes.allow) {
    const std::string* glob = string_member(entry, "url");
    if (!glob || !glob_matches(*glob, url)) continue;
    // The default handler needs only the URL match; "app" matters only when a program is named.
    if (!with) return {};
    auto app = entry.find("app");
    // A matching URL with another program is not final: the loop goes on, as a later entry may
    // name this one.
    if (app != entry.end() && ((app->is_boolean() && app->get<bool>()) ||
                               (app->is_string() && app->get<std::string>() == *with))) {
      return {};
    }
  }
  return fail(refusal);
}

Result<void> check_execute_scope(const Scopes& scopes, std::string_view program, bool sidecar,
                                 const std::vector<std::string>& args) {
  const std::string refusal = "program not allowed on the configured shell scope: " + std::string(program);
  // Deny entries compare only name and sidecar flag. Their "args" are not read, so one of them
  // blocks the program with any arguments.
  for (const auto& entry : scopes.deny) {
    if (names_program(entry, program, sidecar)) return fail(refusal);
  }
  bool named = false;
  for (const auto& entry : scopes.allow) {
    if (!names_program(entry, program, sidecar)) continue;
    named = true;
    // Several entries may name the same program with different argument rules; the first that
    // admits the arguments suffices.
    if (args_admitted(entry, args)) return {};
  }
  // Tells a known program with refused arguments from a program that no allow entry names.
  if (named) return fail("arguments not allowed on the configured shell scope for " + std::string(program));
  return fail(refusal);
}

}  // namespace shell
