// Tray icons for pages: each a status-notifier item of its own beside the application's tray,
// which pages never change. The indicator library reports activations of menu items only (they
// reach the page on the menu's channel); clicks on the icon itself are never reported.
#include <gtk/gtk.h>

#include "shell/page_objects.hpp"
#include "shell/page_ops_parts.hpp"

namespace shell {
namespace {

using nlohmann::json;

// Gives null both for an absent member and for a parent that is not an object. Callers can
// therefore treat missing and null alike, and can read members of absent options without a check.
json member(const json& object, const char* name) {
  if (!object.is_object()) return json();
  auto found = object.find(name);
  return found == object.end() ? json() : *found;
}

// The exit action holds the application weakly: a menu that lives on does not keep the application
// alive, and choosing exit after it has gone does nothing.
MenuContext tray_context(const PageCall& call) {
  std::weak_ptr<App> app = call.app;
  return MenuContext{nullptr, [app] {
                       if (auto alive = app.lock()) (void)alive->request_exit(0);
                     }};
}

// A transparent stand-in until the page gives an icon: the status item needs an image.
RgbaImage blank_icon() { return RgbaImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)}; }

// Null takes the menu away; anything else must name a menu object of the page that can hold items.
// The lookup and the container check come before the first change, so on an error the tray keeps
// the menu it had.
Result<void> apply_menu(const PageCall& call, PageTray& tray, const json& menu) {
  if (menu.is_null()) {
    tray.menu.reset();
    tray.icon->set_menu(nullptr);
    return {};
  }
  // get_page_object reads the object from a named argument of a call, but in core.tray.new the
  // menu sits inside `options`. A copy of the call with `menu` as its only argument serves both
  // places.
  PageCall probe = call;
  probe.args = {{"menu", menu}};
  auto node = get_page_object<MenuNode>(probe, "menu");
  if (!node) return node.error();
  if (!(*node)->is_container()) return fail(call.operation + ": the tray's menu must be a menu or submenu");
  // The tray keeps hold of the node until null or another menu replaces it.
  tray.menu = *node;
  tray.icon->set_menu((*node)->build_menu(tray_context(call)));
  return {};
}

// Null means no change here. A setter that should clear the text on null must pass an empty string
// instead, as set_tooltip and set_title do.
Result<void> apply_text(const PageCall& call, const json& value, const char* name,
                        const std::function<void(const std::string&)>& set) {
  if (value.is_null()) return {};
  if (!value.is_string()) return fail(call.operation + ": `" + name + "` must be a string");
  set(value.get<std::string>());
  return {};
}

// Sent as the result of a successful call, not as an error.
constexpr const char* k_no_template = "template icons exist only on macOS; the icon is shown as it is";

}  // namespace

// Trays are reached in two ways: by id through find_page_tray and remove_page_tray, and by rid as
// page objects. core.tray.new enters a tray in both; the setters take the rid only.
void register_tray_operations(App& app) {
  register_operation(app, "core.tray.new", [](PageCall call, Reply reply) {
    const json options = member(call.args, "options");
    if (!options.is_null() && !options.is_object()) return reply(fail("core.tray.new: `options` must be an object"));
    std::string id;
    // Three cases: a non-empty string is taken as the id, null or nothing gets a generated one,
    // and anything else is refused, an empty string included.
    if (const json given = member(options, "id"); given.is_string() && !given.get<std::string>().empty()) {
      id = given.get<std::string>();
    } else if (!given.is_null()) {
      return reply(fail("core.tray.new: `id` must be a string"));
    } else {
      id = next_page_object_id(call, "tray-");
    }
    // Applies to generated ids as well, and comes before any image is read or status item created.
    if (find_page_tray(call, id)) return reply(fail("core.tray.new: a tray icon with id " + id + " exists"));
    RgbaImage image = blank_icon();
    if (const json icon = member(options, "icon"); !icon.is_null()) {
      auto given = image_argument(call, icon, "icon");
      if (!given) return reply(given.error());
      image = std::move(*given);
    }
    const json title = member(options, "title");
    if (!title.is_null() && !title.is_string()) return reply(fail("core.tray.new: `title` must be a string"));
    // Reserved before the status item is created, so a page over its limit gets an error and no
    // icon appears.
    auto quota = reserve_page_object(call, true);
    if (!quota) return reply(quota.error());
    auto icon = StatusIcon::create(image, title.is_string() ? title.get<std::string>() : "");
    if (!icon) return reply(icon.error().context("core.tray.new"));
    auto tray = std::make_shared<PageTray>();
    tray->id = id;
    tray->icon = *icon;
    // Moved into the tray, so that the reservation lives as long as the tray does.
    tray->quota = std::move(*quota);
    if (auto tooltip = apply_text(call, member(options, "tooltip"), "tooltip",
                                  [&](const std::string& text) { tray->icon->set_tooltip(text); });
        !tooltip) {
      return reply(tooltip.error());
    }
    // The tray is entered in the page's lists only after its tooltip and menu were accepted. If
    // either fails, the local pointer is the last owner and the half-made tray goes with it.
    if (auto menu = apply_menu(call, *tray, member(options, "menu")); !menu) return reply(menu.error());
    add_page_tray(call, tray);
    // The page gets both keys: the rid for the setters and the id for get_by_id and remove_by_id.
    reply(json{{"rid", add_page_object(call, tray)}, {"id", id}});
  });
  // A tray that is found goes through add_page_object as a new one does, which gives the page a
  // rid for the setters. An unknown id answers null and is no error.
  register_operation(app, "core.tray.get_by_id", [](PageCall call, Reply reply) {
    const json id = member(call.args, "id");
    if (!id.is_string()) return reply(fail("core.tray.get_by_id: `id` must be a string"));
    auto tray = find_page_tray(call, id.get<std::string>());
    reply(tray ? json(add_page_object(call, tray)) : json());
  });
  register_operation(app, "core.tray.remove_by_id", [](PageCall call, Reply reply) {
    const json id = member(call.args, "id");
    if (!id.is_string()) return reply(fail("core.tray.remove_by_id: `id` must be a string"));
    // Here an unknown id is an error, unlike in get_by_id.
    if (!remove_page_tray(call, id.get<std::string>())) {
      return reply(fail("core.tray.remove_by_id: no tray icon with id " + id.get<std::string>()));
    }
    reply(json());
  });

  // Wraps a setter: the tray is looked up by `rid`, a failed lookup is answered at once, and
  // otherwise the body's result is the reply. The handler owns a copy of body because it is called
  // long after registration.
  auto with_tray = [](std::function<Result<json>(const PageCall&, PageTray&)> body) {
    return [body](PageCall call, Reply reply) {
      auto tray = get_page_object<PageTray>(call, "rid");
      if (!tray) return reply(tray.error());
      reply(body(call, **tray));
    };
  };
  // Null puts the blank image back, so the tray stays but shows nothing. An image that cannot be
  // read returns before set_icon and leaves the present icon alone.
  auto set_icon = [](const PageCall& call, PageTray& tray) -> Result<json> {
    const json icon = member(call.args, "icon");
    RgbaImage image = blank_icon();
    if (!icon.is_null()) {
      auto given = image_argument(call, icon, "icon");
      if (!given) return given.error();
      image = std::move(*given);
    }
    if (auto set = tray.icon->set_icon(image); !set) return set.error().context(call.operation);
    return json();
  };
  register_operation(app, "core.tray.set_icon", with_tray(set_icon));
  // Sets the icon like set_icon and passes its errors on; success is answered with the note about
  // templates.
  register_operation(app, "core.tray.set_icon_with_as_template", with_tray([set_icon](const PageCall& call, PageTray& tray) -> Result<json> {
                       auto set = set_icon(call, tray);
                       if (!set) return set;
                       return json(k_no_template);
                     }));
  // Changes nothing, but the rid must still name a tray.
  register_operation(app, "core.tray.set_icon_as_template",
                     with_tray([](const PageCall&, PageTray&) -> Result<json> { return json(k_no_template); }));
  register_operation(app, "core.tray.set_menu", with_tray([](const PageCall& call, PageTray& tray) -> Result<json> {
                       // A call without `menu` reads as null and so removes the menu.
                       if (auto menu = apply_menu(call, tray, member(call.args, "menu")); !menu) return menu.error();
                       return json();
                     }));
  register_operation(app, "core.tray.set_tooltip", with_tray([](const PageCall& call, PageTray& tray) -> Result<json> {
                       const json tooltip = member(call.args, "tooltip");
                       // Null or a missing value clears the text, whereas in core.tray.new it
                       // leaves the text unset. Without the empty string apply_text would skip the
                       // setter.
                       auto set = apply_text(call, tooltip.is_null() ? json("") : tooltip, "tooltip",
                                             [&](const std::string& text) { tray.icon->set_tooltip(text); });
                       if (!set) return set.error();
                       return json("status icons here show no tooltip; the text describes the icon instead");
                     }));
  register_operation(app, "core.tray.set_title", with_tray([](const PageCall& call, PageTray& tray) -> Result<json> {
                       const json title = member(call.args, "title");
                       auto set = apply_text(call, title.is_null() ? json("") : title, "title",
                                             [&](const std::string& text) { tray.icon->set_title(text); });
                       if (!set) return set.error();
                       return json();
                     }));
  register_operation(app, "core.tray.set_visible", with_tray([](const PageCall& call, PageTray& tray) -> Result<json> {
                       const json visible = member(call.args, "visible");
                       // There is no default: a missing value is an error, so a malformed call can
                       // neither hide nor show the icon.
                       if (!visible.is_boolean()) return fail(call.operation + ": `visible` must be true or false");
                       tray.icon->set_visible(visible.get<bool>());
                       return json();
                     }));
  // Writing where a page says would let it place files anywhere the user may write.
  register_operation(app, "core.tray.set_temp_dir_path", with_tray([](const PageCall& call, PageTray&) -> Result<json> {
                       const json path = member(call.args, "path");
                       // The path is checked for its type and then dropped; the reply tells the
                       // page that it had no effect.
                       if (!path.is_null() && !path.is_string()) return fail(call.operation + ": `path` must be a string");
                       return json("tray images stay in the application's private directory");
                     }));
  register_operation(app, "core.tray.set_show_menu_on_left_click", with_tray([](const PageCall& call, PageTray&) -> Result<json> {
                       const json on = member(call.args, "onLeftClick");
                       // As with the path above, a well-formed value is accepted but changes
                       // nothing.
                       if (!on.is_null() && !on.is_boolean()) return fail(call.operation + ": `onLeftClick` must be true or false");
                       return json("the status area here always opens the menu on a left click");
                     }));
}

}  // namespace shell
