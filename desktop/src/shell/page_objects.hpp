// The objects that pages make (images, menus and items, tray icons) in the calling webview's
// resource table, told apart by kind: an id of another kind or of a released object is refused.
// A table holds at most k_max_page_objects live objects made through it, tray icons among them
// at most k_max_page_trays, and its images and menu icons at most k_max_page_pixel_bytes of
// pixels in all. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "shell/menu.hpp"
#include "shell/tray.hpp"
#include "shell/webview_window.hpp"

namespace shell {

inline constexpr std::size_t k_max_page_objects = 4096;
inline constexpr std::size_t k_max_page_trays = 16;
// Four images of the largest size.
inline constexpr std::size_t k_max_page_pixel_bytes = std::size_t{256} << 20;

// Counts one object against its table's limits for as long as it lives.
class PageQuotaToken;
using PageQuota = std::shared_ptr<PageQuotaToken>;

// Takes a place for a new object of call's table; fails with the limit's message.
Result<PageQuota> reserve_page_object(const PageCall& call, bool tray = false);

// Counts bytes of decoded pixels against call's table for as long as it lives; fails with the
// budget's message when they do not fit beside the pixels held already.
class PagePixelsToken;
using PagePixels = std::shared_ptr<PagePixelsToken>;
Result<PagePixels> reserve_page_pixels(const PageCall& call, std::size_t bytes);

struct PageImage {
  RgbaImage image;
  PageQuota quota;
  PagePixels pixels;
};

struct PageTray {
  std::string id;
  std::shared_ptr<StatusIcon> icon;
  std::shared_ptr<MenuNode> menu;
  PageQuota quota;
  ~PageTray() {
    if (icon) icon->remove();
  }
};

// The rid that object was last given in table, if any; and remembering the one it is given.
std::optional<std::uint32_t> known_page_rid(const std::shared_ptr<ResourceTable>& table, const void* object);
void remember_page_rid(const std::shared_ptr<ResourceTable>& table, const void* object, std::uint32_t rid);

template <typename T>
const char* page_kind_name();
template <>
inline const char* page_kind_name<PageImage>() { return "an image"; }
template <>
inline const char* page_kind_name<MenuNode>() { return "a menu or menu item"; }
template <>
inline const char* page_kind_name<PageTray>() { return "a tray icon"; }

// The rid of object in call's table: the one it already has there, or a new one.
template <typename T>
std::uint32_t add_page_object(const PageCall& call, std::shared_ptr<T> object) {
  const auto& table = call.resources;
  const auto known = known_page_rid(table, object.get());
  if (known && table->get<T>(*known) == object) return *known;
  const std::uint32_t rid = table->add(object);
  remember_page_rid(table, object.get(), rid);
  return rid;
}

// The object of kind T that the call's argument member names.
template <typename T>
Result<std::shared_ptr<T>> get_page_object(const PageCall& call, const char* member) {
  const std::string prefix = call.operation + ": ";
  auto found = call.args.find(member);
  if (found == call.args.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX) {
    return fail(prefix + "`" + member + "` must be a resource id");
  }
  const auto rid = found->get<std::uint32_t>();
  auto object = call.resources ? call.resources->get<T>(rid) : nullptr;
  if (!object) return fail(prefix + "resource " + std::to_string(rid) + " is not " + page_kind_name<T>());
  return object;
}

// A byte array argument: a JSON array of integers 0..255.
Result<std::vector<std::uint8_t>> bytes_argument(const PageCall& call, const nlohmann::json& value, const char* member);

// An image given as a resource id of an image or as {rgba, width, height}.
Result<RgbaImage> image_argument(const PageCall& call, const nlohmann::json& value, const char* member);

// An id for an object the page did not name: prefix and a number unique in the call's table.
std::string next_page_object_id(const PageCall& call, const std::string& prefix);

// The page's tray icons, by the id the page gave them.
std::shared_ptr<PageTray> find_page_tray(const PageCall& call, const std::string& id);
void add_page_tray(const PageCall& call, const std::shared_ptr<PageTray>& tray);
bool remove_page_tray(const PageCall& call, const std::string& id);

}  // namespace shell
