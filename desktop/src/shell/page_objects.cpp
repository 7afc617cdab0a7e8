#include "shell/page_objects.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "shell/image.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

// What a webview's table holds beside its resources.
struct TableState {
  std::size_t objects = 0;
  std::size_t trays = 0;
  std::size_t pixel_bytes = 0;
  std::map<const void*, std::uint32_t> rids;  // object -> its rid, so a table never grows by repeats
  // Weak, so being listed keeps no tray alive; expired entries stay until add_page_tray sweeps
  // them.
  std::vector<std::weak_ptr<PageTray>> trays_made;
  std::uint64_t next_id = 1;
  bool cleanup_registered = false;
};

std::shared_ptr<TableState> state_of(const std::shared_ptr<ResourceTable>& table) {
  return table->attachment<TableState>();
}

}  // namespace

// The constructor takes a place and the destructor gives it back, so the counts follow the token's
// lifetime. Copying is deleted because a copy would give back a place it never took. Holding the
// state by shared_ptr keeps the counters valid when a token outlives its table.
class PageQuotaToken {
 public:
  PageQuotaToken(std::shared_ptr<TableState> state, bool tray) : m_state(std::move(state)), m_tray(tray) {
    ++m_state->objects;
    if (m_tray) ++m_state->trays;
  }
  ~PageQuotaToken() {
    --m_state->objects;
    if (m_tray) --m_state->trays;
  }
  PageQuotaToken(const PageQuotaToken&) = delete;
  PageQuotaToken& operator=(const PageQuotaToken&) = delete;

 private:
  std::shared_ptr<TableState> m_state;
  bool m_tray;
};

// Both limits are checked before the token is made, so a refused call leaves the counts untouched:
// with 4096 live objects the next one fails. A caller that fails after reserving only has to drop
// the token to free the place.
Result<PageQuota> reserve_page_object(const PageCall& call, bool tray) {
  assert_main_thread();
  if (!call.resources) return fail(call.operation + ": the webview has no resource table");
  auto state = state_of(call.resources);
  if (state->objects >= k_max_page_objects) {
    return fail(call.operation + ": a page may keep at most " + std::to_string(k_max_page_objects) +
                " images, menus, menu items and tray icons; close some first");
  }
  if (tray && state->trays >= k_max_page_trays) {
    return fail(call.operation + ": a page may keep at most " + std::to_string(k_max_page_trays) +
                " tray icons; remove one first");
  }
  return std::make_shared<PageQuotaToken>(state, tray);
}

class PagePixelsToken {
 public:
  PagePixelsToken(std::shared_ptr<TableState> state, std::size_t bytes) : m_state(std::move(state)), m_bytes(bytes) {
    m_state->pixel_bytes += m_bytes;
  }
  ~PagePixelsToken() { m_state->pixel_bytes -= m_bytes; }
  PagePixelsToken(const PagePixelsToken&) = delete;
  PagePixelsToken& operator=(const PagePixelsToken&) = delete;

 private:
  std::shared_ptr<TableState> m_state;
  std::size_t m_bytes;
};

Result<PagePixels> reserve_page_pixels(const PageCall& call, std::size_t bytes) {
  assert_main_thread();
  if (!call.resources) return fail(call.operation + ": the webview has no resource table");
  auto state = state_of(call.resources);
  if (bytes > k_max_page_pixel_bytes - state->pixel_bytes) {
    return fail(call.operation + ": a page's images and menu icons may hold at most " +
                std::to_string(k_max_page_pixel_bytes >> 20) + " MiB of pixels in all (" +
                std::to_string(state->pixel_bytes >> 20) + " MiB are held, this one needs " +
                std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB); close some first");
  }
  return std::make_shared<PagePixelsToken>(state, bytes);
}

// The answer may be stale: entries stay after their resource is closed, and a new object can get
// the address of a freed one. Check that the rid still leads to the same object, as
// add_page_object does.
std::optional<std::uint32_t> known_page_rid(const std::shared_ptr<ResourceTable>& table, const void* object) {
  assert_main_thread();
  const auto state = state_of(table);
  if (auto known = state->rids.find(object); known != state->rids.end()) return known->second;
  return std::nullopt;
}

void remember_page_rid(const std::shared_ptr<ResourceTable>& table, const void* object, std::uint32_t rid) {
  assert_main_thread();
  auto& rids = state_of(table)->rids;
  // Ids of closed or released objects are dropped now and then, so the map stays small.
  if (rids.size() > 2 * k_max_page_objects) {
    // Runs only above 8192 entries (2 * 4096). erase returns the following iterator, so the loop
    // never advances from a removed entry.
    for (auto it = rids.begin(); it != rids.end();) it = table->contains(it->second) ? std::next(it) : rids.erase(it);
  }
  rids[object] = rid;
}

Result<std::vector<std::uint8_t>> bytes_argument(const PageCall& call, const nlohmann::json& value, const char* member) {
  const Error mistyped = fail(call.operation + ": `" + member + "` must be an array of bytes");
  if (!value.is_array()) return mistyped;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& byte : value) {
    // Checked before the narrowing cast, which would turn 256 into 0. Negative and fractional
    // numbers are not unsigned and fail too.
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return mistyped;
    bytes.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
  }
  return bytes;
}

Result<RgbaImage> image_argument(const PageCall& call, const nlohmann::json& value, const char* member) {
  if (value.is_number_unsigned()) {
    // get_page_object looks its value up by name in a call's arguments, while value may come from
    // anywhere, so it is wrapped in a call with that single argument. The operation name is copied
    // for the error messages.
    PageCall probe;
    probe.operation = call.operation;
    probe.args = {{member, value}};
    probe.resources = call.resources;
    auto image = get_page_object<PageImage>(probe, member);
    if (!image) return image.error();
    return (*image)->image;
  }
  if (value.is_object() && value.contains("rgba")) {
    auto rgba = bytes_argument(call, value["rgba"], "rgba");
    if (!rgba) return rgba.error();
    // A missing width or height becomes null here and so fails the number check below with the
    // same message as a mistyped one.
    const auto width = value.value("width", nlohmann::json());
    const auto height = value.value("height", nlohmann::json());
    if (!width.is_number_unsigned() || !height.is_number_unsigned()) {
      return fail(call.operation + ": the width and height of `" + member + "` must be whole numbers");
    }
    auto image = image_from_rgba(std::move(*rgba), width.get<std::uint64_t>(), height.get<std::uint64_t>());
    if (!image) return image.error().context(call.operation);
    return image;
  }
  return fail(call.operation + ": `" + member + "` must be an image resource id or {rgba, width, height}");
}

// One counter serves all prefixes: "a-" and then "b-" on a new table give "a-1" and "b-2". The
// call must have a resource table.
std::string next_page_object_id(const PageCall& call, const std::string& prefix) {
  return prefix + std::to_string(state_of(call.resources)->next_id++);
}

// When several live trays share an id, the one added first is found.
std::shared_ptr<PageTray> find_page_tray(const PageCall& call, const std::string& id) {
  if (!call.resources) return nullptr;
  auto state = state_of(call.resources);
  for (const auto& weak : state->trays_made) {
    if (auto tray = weak.lock(); tray && tray->id == id) return tray;
  }
  return nullptr;
}

void add_page_tray(const PageCall& call, const std::shared_ptr<PageTray>& tray) {
  auto state = state_of(call.resources);
  auto& made = state->trays_made;
  made.erase(std::remove_if(made.begin(), made.end(), [](const auto& weak) { return weak.expired(); }), made.end());
  made.push_back(tray);
  // A table may outlive the exit cleanup, so the icons go at exit like the tray.
  if (!state->cleanup_registered && call.app) {
    state->cleanup_registered = true;
    // The cleanup holds the state weakly, so registering it does not keep the state alive until
    // exit.
    std::weak_ptr<TableState> weak = state;
    call.app->on_exit_cleanup([weak] {
      auto alive = weak.lock();
      if (!alive) return;
      for (const auto& made_tray : alive->trays_made) {
        if (auto live = made_tray.lock()) live->icon->remove();
      }
    });
  }
}

bool remove_page_tray(const PageCall& call, const std::string& id) {
  auto tray = find_page_tray(call, id);
  if (!tray) return false;
  auto state = state_of(call.resources);
  if (auto rid = state->rids.find(tray.get()); rid != state->rids.end()) {
    // The remembered rid may name something else by now, so it is closed only if it still leads to
    // this tray. The local tray pointer keeps the object alive past the close for the steps below.
    if (call.resources->get<PageTray>(rid->second) == tray) call.resources->close(rid->second);
    state->rids.erase(rid);
  }
  // Removed explicitly, since another owner of the tray could delay the destructor that would
  // otherwise do it.
  tray->icon->remove();
  auto& made = state->trays_made;
  made.erase(std::remove_if(made.begin(), made.end(), [&](const auto& weak) { return weak.lock() == tray; }), made.end());
  return true;
}

}  // namespace shell
