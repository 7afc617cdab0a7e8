// Menus for pages: menus, submenus and items made and edited by resource id, shown as popups and
// window menu bars. An activation reaches the page that made the item on the channel given with
// it (or with the menu it was made in) as {id}.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/gobject_ptr.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_objects.hpp"
#include "shell/page_ops_parts.hpp"

namespace shell {
namespace {

using nlohmann::json;
using Kind = MenuNode::Kind;

// Pages see these names in both directions: kind_of matches what they send against them, and
// node_info replies with them. Changing one changes what pages must write.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::menu: return "Menu";
    case Kind::submenu: return "Submenu";
    case Kind::item: return "MenuItem";
    case Kind::check: return "Check";
    case Kind::icon: return "Icon";
    case Kind::predefined: return "Predefined";
  }
  return "";
}

// The match is exact, case included: "Submenu" is found and "submenu" is not. A new kind has to
// join this list as well as the switch in kind_name, or pages cannot ask for it.
std::optional<Kind> kind_of(const std::string& name) {
  for (Kind kind : {Kind::menu, Kind::submenu, Kind::item, Kind::check, Kind::icon, Kind::predefined}) {
    if (name == kind_name(kind)) return kind;
  }
  return std::nullopt;
}

// Anything but an object counts as having no members. make_node relies on this: with null options
// each of its lookups comes back null and the defaults apply.
json member(const json& object, const char* name) {
  if (!object.is_object()) return json();
  auto found = object.find(name);
  return found == object.end() ? json() : *found;
}

// The node keeps its own copy of the icon's pixels: they count against the page's budget
// until the icon is replaced or the node goes.
Result<void> set_node_icon(const PageCall& call, MenuNode& node, const json& icon) {
  // An absent icon arrives as null too, so both take the icon away.
  if (icon.is_null()) {
    node.set_icon(std::nullopt);
    return {};
  }
  auto image = image_argument(call, icon, "icon");
  if (!image) return image.error();
  // The new pixels are reserved while the node still holds the old icon's, so both count for a
  // moment. With 200 MiB held, a new 64 MiB icon is refused even if it would replace one of 64
  // MiB, because 200 + 64 is over 256.
  auto pixels = reserve_page_pixels(call, image->rgba.size());
  if (!pixels) return pixels.error();
  node.set_icon(std::move(*image), std::move(*pixels));
  return {};
}

// Asking for the rid has an effect: a node that has none in the calling webview's table is added
// to it. Nested items made with their menu get their rids this way, when a page first lists or
// fetches them; a node already known there keeps its rid.
json node_info(const PageCall& call, const std::shared_ptr<MenuNode>& node) {
  return {{"rid", add_page_object(call, node)}, {"id", node->id()}, {"kind", kind_name(node->kind())}};
}

// Declared ahead because make_node and add_items call each other for nested menus.
Result<std::shared_ptr<MenuNode>> make_node(const PageCall& call, Kind kind, const json& options,
                                            const Channel& channel);

// The items of options: nested options ({kind, ...}) made here, or resource ids of items.
Result<void> add_items(const PageCall& call, MenuNode& menu, const json& items, const Channel& channel) {
  // No items at all is an empty menu, not an error.
  if (items.is_null()) return {};
  if (!items.is_array()) return fail(call.operation + ": `items` must be an array");
  for (const auto& item : items) {
    std::shared_ptr<MenuNode> child;
    if (item.is_number_unsigned()) {
      // get_page_object reads the id from a named argument, so the array element is placed in a
      // copy of the call under that name. That gives it the same checks and messages as a direct
      // argument.
      PageCall probe = call;
      probe.args = {{"item", item}};
      auto found = get_page_object<MenuNode>(probe, "item");
      if (!found) return found.error();
      child = *found;
    } else {
      const json kind_value = member(item, "kind");
      // Without a string `kind` an element is a plain MenuItem; a string that names no kind is
      // refused. An element that is neither an id nor an object, such as true, passes this line as
      // a MenuItem and is refused by make_node for its options.
      auto kind = kind_value.is_string() ? kind_of(kind_value.get<std::string>()) : std::optional<Kind>(Kind::item);
      if (!kind) return fail(call.operation + ": unknown menu kind " + kind_value.dump());
      // Nested items get the same channel, so activations from any depth of the tree reach the one
      // handler given with the call.
      auto made = make_node(call, *kind, item, channel);
      if (!made) return made.error();
      child = *made;
    }
    if (auto added = menu.append(child); !added) return added.error().context(call.operation);
  }
  return {};
}

// Builds a node and, for a container, the tree below it, children last. Nothing made here enters
// the resource table: the caller does that with node_info once the whole tree stands. A failure at
// any depth therefore drops the nodes made so far together with their places, while items that
// were given by id stay in the table.
Result<std::shared_ptr<MenuNode>> make_node(const PageCall& call, Kind kind, const json& options,
                                            const Channel& channel) {
  const std::string& op = call.operation;
  if (!options.is_null() && !options.is_object()) return fail(op + ": `options` must be an object");
  // Taken before the options are read, so a page at its limit is told so first. Each nested node
  // comes through here as well: a submenu made with three new items takes four places.
  auto quota = reserve_page_object(call);
  if (!quota) return quota.error();

  MenuRole role = MenuRole::none;
  if (kind == Kind::predefined) {
    const json item = member(options, "item");
    std::string name;
    // A string is the name itself. An object must have exactly one member, whose key is the name;
    // the value under that key is not read.
    if (item.is_string()) {
      name = item.get<std::string>();
    } else if (item.is_object() && item.size() == 1) {
      name = item.begin().key();  // {"About": {...}}
    } else {
      return fail(op + ": a predefined item needs `item`, such as \"Copy\"");
    }
    auto found = menu_role(name);
    if (!found) return found.error().context(op);
    role = *found;
  }

  std::string id;
  // Only an absent or null id is replaced by a generated one. An empty string fails this test
  // without being null, so it is refused along with numbers and other types.
  if (const json given = member(options, "id"); given.is_string() && !given.get<std::string>().empty()) {
    id = given.get<std::string>();
  } else if (!given.is_null()) {
    return fail(op + ": `id` must be a string");
  } else {
    id = next_page_object_id(call, "menu-item-");
  }
  const json text = member(options, "text");
  if (!text.is_null() && !text.is_string()) return fail(op + ": `text` must be a string");
  auto node = MenuNode::create(kind, id, text.is_string() ? text.get<std::string>() : "", role);

  // Three outcomes, shared by `checked` and `accelerator` below: a value of the right type is
  // applied, an absent or null one leaves the node as it was created, and any other type fails the
  // whole call.
  if (const json enabled = member(options, "enabled"); enabled.is_boolean()) {
    node->set_enabled(enabled.get<bool>());
  } else if (!enabled.is_null()) {
    return fail(op + ": `enabled` must be true or false");
  }
  if (const json checked = member(options, "checked"); checked.is_boolean()) {
    node->set_checked(checked.get<bool>());
  } else if (!checked.is_null()) {
    return fail(op + ": `checked` must be true or false");
  }
  if (const json accelerator = member(options, "accelerator"); accelerator.is_string()) {
    // Pages write accelerators in their own spelling, such as "CmdOrCtrl+Shift+K". The node takes
    // the translated form, so a string that cannot be translated stops here and never reaches it.
    auto gtk = gtk_accelerator(accelerator.get<std::string>());
    if (!gtk) return gtk.error().context(op);
    if (auto set = node->set_accelerator(*gtk); !set) return set.error().context(op);
  } else if (!accelerator.is_null()) {
    return fail(op + ": `accelerator` must be a string");
  }
  if (auto icon = set_node_icon(call, *node, member(options, "icon")); !icon) return icon.error();
  // The callback also carries the node's place in the quota, which is why the token is captured
  // though the body does not use it. The place is held for as long as the callback is, so giving
  // the node another activation elsewhere would free the place while the node still lives.
  node->set_activation([channel, quota = std::move(*quota)](const std::string& item) { channel.send(json{{"id", item}}); });
  // `items` given to a kind that holds none is not looked at.
  if (node->is_container()) {
    if (auto items = add_items(call, *node, member(options, "items"), channel); !items) return items.error();
  }
  return node;
}

// Resolves `rid` for the operations that work on a menu's contents. Any menu node passes the
// lookup, plain items included, so the kind needs its own test.
Result<std::shared_ptr<MenuNode>> container_arg(const PageCall& call) {
  auto menu = get_page_object<MenuNode>(call, "rid");
  if (!menu) return menu;
  if (!(*menu)->is_container()) {
    // A subscript on a const object needs the key to exist. get_page_object has already proved
    // that `rid` is there and is an unsigned number.
    return fail(call.operation + ": resource " + std::to_string(call.args["rid"].get<std::uint64_t>()) +
                " is not a menu or submenu");
  }
  return menu;
}

// The items argument: one item id or an array of them.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const PageCall& call) {
  // A single id is treated as a list of one: 7 becomes [7]. A missing argument becomes [null],
  // which the lookup below refuses, while an empty array is accepted and gives no items.
  json items = member(call.args, "items");
  if (!items.is_array()) items = json::array({items});
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const auto& rid : items) {
    PageCall probe = call;
    probe.args = {{"items", rid}};
    auto item = get_page_object<MenuNode>(probe, "items");
    if (!item) return item.error();
    out.push_back(*item);
  }
  return out;
}

// Nothing is returned for a missing, negative or fractional position; callers turn that into their
// own error. Whether the position lies inside the menu is left to the menu.
std::optional<std::size_t> position_arg(const PageCall& call) {
  const json position = member(call.args, "position");
  if (!position.is_number_unsigned()) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(position.get<std::uint64_t>(), SIZE_MAX));
}

// Looks the webview up again by id, so a webview that is no longer among the bridged ones gives
// null. The pointer is borrowed, not owned.
WebKitWebView* calling_view(const PageCall& call) {
  for (const auto& bridged : bridged_webviews(*call.app)) {
    if (bridged.id == call.webview_id) return bridged.view;
  }
  return nullptr;
}

GtkWindow* window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  // For a widget that is in no window GTK returns the topmost ancestor, which can be the widget
  // itself. The type test below turns that case into null.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// view is written only when a window was found, so the caller must set it to null beforehand.
GtkWindow* calling_window(const PageCall& call, GtkWidget** view = nullptr) {
  WebKitWebView* caller = calling_view(call);
  GtkWindow* window = window_of(caller);
  if (window && view) *view = GTK_WIDGET(caller);
  return window;
}

// Holds the application weakly: a menu that is kept longer does not keep the application alive,
// and its quit action then does nothing.
MenuContext menu_context(const std::weak_ptr<App>& app, GtkWindow* window) {
  return MenuContext{window, [app] {
                       if (auto alive = app.lock()) (void)alive->request_exit(0);
                     }};
}

MenuContext context_for(const PageCall& call, GtkWindow* window) { return menu_context(call.app, window); }

// The bars pages put into windows. A bar belongs to the document that set it, like the page's
// other objects: when its webview commits the next document, or goes, the bar goes too. The app
// menu is the bar of every window, those opened later too, for as long as its document lasts.
struct PageMenuBars {
  // A share of its own, so the app menu stays in use even after the page closes its rid.
  // end_document lets it go.
  std::shared_ptr<MenuNode> app_menu;
  // Set and cleared together with app_menu. It is compared by address and passed on as a window's
  // owner mark, and it holds no reference to the view.
  WebKitWebView* app_menu_owner = nullptr;
  std::weak_ptr<App> app;
};

// On a window: the webview whose document set its bar.
constexpr const char* k_bar_owner_key = "page-menu-bar-owner";

// The owner is written only once the bar is in place, so a refused bar leaves the earlier mark. A
// new mark replaces the old one, and the end of the earlier owner's document then no longer
// touches this window. The mark is a bare pointer without a reference; end_document removes it
// when the view is destroyed.
Result<void> show_bar(GtkWindow* window, MenuNode& menu, WebKitWebView* owner, const MenuContext& context) {
  if (auto set = set_window_menu(window, &menu, context); !set) return set;
  g_object_set_data(G_OBJECT(window), k_bar_owner_key, owner);
  return {};
}

Result<void> show_app_menu(PageMenuBars& bars, GtkWindow* window) {
  // Having no app menu counts as success, so end_document can call this for each window it clears
  // without testing first.
  if (!bars.app_menu) return {};
  return show_bar(window, *bars.app_menu, bars.app_menu_owner, menu_context(bars.app, window));
}

// The document of view has ended: the bars it set leave every window, and a window that loses
// its own bar shows the app menu of another page when there is one.
void end_document(PageMenuBars& bars, WebKitWebView* view) {
  // The app menu goes before the loop, or show_app_menu would put the ended document's menu
  // straight back. Say page A set the app menu and page B its own bar on window 2. When B's
  // document ends, window 2 changes to A's menu and is marked as A's. If A's ends instead, each
  // window marked as A's loses its bar and window 2 keeps B's.
  if (bars.app_menu_owner == view) {
    bars.app_menu.reset();
    bars.app_menu_owner = nullptr;
  }
  const GListPtr windows(gtk_window_list_toplevels());
  for (GList* item = windows.get(); item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    // Windows without a mark read as null, which is never the view, so they are passed over like
    // those marked by another page.
    if (g_object_get_data(G_OBJECT(window), k_bar_owner_key) != view) continue;
    // Cleared before the destruction test, so that even a window on its way out keeps no pointer
    // to the view. If the app menu is shown below, it writes a new mark.
    g_object_set_data(G_OBJECT(window), k_bar_owner_key, nullptr);
    // A window going with its view has destroyed its bar already.
    if (gtk_widget_in_destruction(GTK_WIDGET(window))) continue;
    (void)set_window_menu(window, nullptr, {});
    (void)show_app_menu(bars, window);
  }
}

using BarsRef = std::weak_ptr<PageMenuBars>;

// GLib calls this when a handler's closure is released. Each connection in follow_webview needs a
// BarsRef of its own, since one shared between them would be deleted more than once.
void free_bars_ref(gpointer data, GClosure*) { delete static_cast<BarsRef*>(data); }

// Follows every webview of the application: its new documents and its end release its bars;
// a window it lands in gets the app menu.
void follow_webview(const std::shared_ptr<PageMenuBars>& bars, WebKitWebView* view) {
  // The handlers hold the bars weakly, so webviews do not keep them alive. Commit is the moment
  // the new document takes the old one's place; until then the old page is still shown and keeps
  // its bars. The first load of a view comes through here too and finds nothing to release.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                          if (event != WEBKIT_LOAD_COMMITTED) return;
                          if (auto bars = static_cast<BarsRef*>(data)->lock()) end_document(*bars, view);
                        }),
                        new BarsRef(bars), free_bars_ref, GConnectFlags(0));
  // A view can go without another load, so its destruction has to end its document as well.
  g_signal_connect_data(view, "destroy", G_CALLBACK(+[](GtkWidget* view, gpointer data) {
                          if (auto bars = static_cast<BarsRef*>(data)->lock()) end_document(*bars, WEBKIT_WEB_VIEW(view));
                        }),
                        new BarsRef(bars), free_bars_ref, GConnectFlags(0));
  // Deferred: the window is still taking the view in, and placing a bar moves the view.
  g_signal_connect_data(view, "hierarchy-changed", G_CALLBACK(+[](GtkWidget* view, GtkWidget*, gpointer data) {
                          const BarsRef& weak = *static_cast<BarsRef*>(data);
                          auto bars = weak.lock();
                          // The signal also fires when a view leaves its window, and then there is
                          // no window to serve. Stopping here avoids posting work that would do
                          // nothing.
                          if (!bars || !bars->app_menu || !window_of(WEBKIT_WEB_VIEW(view))) return;
                          // The posted function takes copies: the weak reference, because the
                          // handler's data may be freed before it runs, and a reference to the
                          // view, so that its pointer is still valid then.
                          post_to_main([weak, held = GObjectPtr<GtkWidget>::retain(view)] {
                            // Everything is asked again, because the app menu may have been
                            // dropped or the view moved since the signal.
                            auto bars = weak.lock();
                            if (!bars || !bars->app_menu) return;
                            GtkWindow* window = window_of(WEBKIT_WEB_VIEW(held.get()));
                            // A window that already has a bar keeps it, whoever set it. This also
                            // ends the cycle: placing a bar moves the view and raises the signal
                            // again, and that second round finds the bar and stops.
                            if (!window || gtk_widget_in_destruction(GTK_WIDGET(window)) || window_menu_bar(window)) return;
                            (void)show_app_menu(*bars, window);
                          });
                        }),
                        new BarsRef(bars), free_bars_ref, GConnectFlags(0));
}

// The layout goes through make_node like options from a page, so it counts against the same limit:
// one menu, five submenus and thirteen items take 19 places. On failure the result is null and
// status holds the reason.
std::shared_ptr<MenuNode> default_menu(const PageCall& call, const Channel& channel, Result<void>& status) {
  const json layout = {
      {"items",
       {{{"kind", "Submenu"}, {"text", "File"}, {"items", {{{"kind", "Predefined"}, {"item", "CloseWindow"}},
                                                          {{"kind", "Predefined"}, {"item", "Quit"}}}}},
        {{"kind", "Submenu"},
         {"text", "Edit"},
         {"items",
          {{{"kind", "Predefined"}, {"item", "Undo"}}, {{"kind", "Predefined"}, {"item", "Redo"}},
           {{"kind", "Predefined"}, {"item", "Separator"}}, {{"kind", "Predefined"}, {"item", "Cut"}},
           {{"kind", "Predefined"}, {"item", "Copy"}}, {{"kind", "Predefined"}, {"item", "Paste"}},
           {{"kind", "Predefined"}, {"item", "SelectAll"}}}}},
        {{"kind", "Submenu"}, {"text", "View"}, {"items", {{{"kind", "Predefined"}, {"item", "Fullscreen"}}}}},
        {{"kind", "Submenu"},
         {"text", "Window"},
         {"items", {{{"kind", "Predefined"}, {"item", "Minimize"}}, {{"kind", "Predefined"}, {"item", "Maximize"}}}}},
        {{"kind", "Submenu"}, {"text", "Help"}, {"items", {{{"kind", "Predefined"}, {"item", "About"}}}}}}}};
  auto made = make_node(call, Kind::menu, layout, channel);
  if (!made) {
    status = made.error();
    return nullptr;
  }
  return *made;
}

// Runs body and replies once, with its result or with the error of a bad `rid`. Body has finished
// when this returns, which is why the handlers may pass lambdas that capture their locals by
// reference. The local menu pointer keeps the node alive while body runs.
void with_container(const PageCall& call, const Reply& reply,
                    const std::function<Result<json>(MenuNode&)>& body) {
  auto menu = container_arg(call);
  if (!menu) return reply(menu.error());
  auto result = body(**menu);
  reply(std::move(result));
}

}  // namespace

void register_menu_operations(App& app) {
  // The hook below and the set_as_app_menu handler own this state; the signal handlers on the
  // views refer to it weakly.
  auto bars = std::make_shared<PageMenuBars>();
  app.webview_hooks().on_webview.push_back(
      [bars](WebKitWebView* view, WebKitUserContentManager*, const std::string&) { follow_webview(bars, view); });

  register_operation(app, "core.menu.new", [](PageCall call, Reply reply) {
    const json kind_value = member(call.args, "kind");
    // Unlike a nested item, the node asked for here must state its kind; there is no default.
    auto kind = kind_value.is_string() ? kind_of(kind_value.get<std::string>()) : std::nullopt;
    if (!kind) {
      return reply(fail("core.menu.new: `kind` must be one of Menu, Submenu, MenuItem, Check, Icon, Predefined"));
    }
    // The handler is optional. Without one the items are made with a default channel.
    Channel channel;
    if (auto handler = call.channels.find("handler"); handler != call.channels.end()) channel = handler->second;
    auto node = make_node(call, *kind, member(call.args, "options"), channel);
    if (!node) return reply(node.error());
    // Only the top node gets a rid in this reply. Items made along with it get theirs when a page
    // asks for them through items, get or remove_at.
    reply(node_info(call, *node));
  });
  register_operation(app, "core.menu.create_default", [](PageCall call, Reply reply) {
    Channel channel;
    if (auto handler = call.channels.find("handler"); handler != call.channels.end()) channel = handler->second;
    Result<void> status;
    auto menu = default_menu(call, channel, status);
    if (!menu) return reply(status.error());
    reply(node_info(call, menu));
  });

  // Makes the handlers of append, prepend and insert, which differ only in the index that where
  // returns for the first item.
  auto insert_at = [](std::function<std::size_t(const PageCall&, MenuNode&)> where) {
    return [where](PageCall call, Reply reply) {
      with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
        // All ids are resolved before the first insertion, so an unknown id leaves the menu
        // unchanged.
        auto items = items_arg(call);
        if (!items) return items.error();
        std::size_t at = where(call, menu);
        // SIZE_MAX stands for a position that could not be read. A page that sends that very
        // number gets the same refusal.
        if (at == SIZE_MAX) return fail(call.operation + ": `position` must be a whole number");
        // The index moves on with each item, which keeps the given order: prepending [a, b] to a
        // menu holding x puts a at 0 and b at 1, giving a, b, x.
        for (const auto& item : *items) {
          if (auto added = menu.insert(item, at++); !added) return added.error().context(call.operation);
        }
        return json();
      });
    };
  };
  register_operation(app, "core.menu.append", insert_at([](const PageCall&, MenuNode& menu) { return menu.items().size(); }));
  register_operation(app, "core.menu.prepend", insert_at([](const PageCall&, MenuNode&) { return std::size_t{0}; }));
  register_operation(app, "core.menu.insert", insert_at([](const PageCall& call, MenuNode&) {
                       return position_arg(call).value_or(SIZE_MAX);
                     }));
  register_operation(app, "core.menu.remove", [](PageCall call, Reply reply) {
    with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
      auto item = get_page_object<MenuNode>(call, "item");
      if (!item) return item.error();
      if (!menu.remove(**item)) return fail(call.operation + ": the item is not in this menu");
      return json();
    });
  });
  register_operation(app, "core.menu.remove_at", [](PageCall call, Reply reply) {
    with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
      auto position = position_arg(call);
      if (!position) return fail(call.operation + ": `position` must be a whole number");
      auto removed = menu.remove_at(*position);
      if (!removed) return removed.error().context(call.operation);
      // The removed node is returned with a rid, so the page can put it into another menu even if
      // it had never asked for its id before.
      return node_info(call, *removed);
    });
  });
  register_operation(app, "core.menu.items", [](PageCall call, Reply reply) {
    with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
      json out = json::array();
      for (const auto& item : menu.items()) out.push_back(node_info(call, item));
      return out;
    });
  });
  register_operation(app, "core.menu.get", [](PageCall call, Reply reply) {
    with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
      const json id = member(call.args, "id");
      if (!id.is_string()) return fail(call.operation + ": `id` must be a string");
      auto found = menu.find(id.get<std::string>());
      // An id that is not found gives null as a normal answer, not an error.
      return found ? node_info(call, found) : json();
    });
  });

  register_operation(app, "core.menu.popup", [](PageCall call, Reply reply) {
    with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
      GtkWidget* view = nullptr;
      GtkWindow* window = calling_window(call, &view);
      if (!window) return fail(call.operation + ": the calling window is gone");
      // Left empty when the page gives no `at`; popup_menu then uses the pointer's place.
      std::optional<std::pair<int, int>> at;
      if (const json where = member(call.args, "at"); !where.is_null()) {
        const json x = member(where, "x");
        const json y = member(where, "y");
        if (!x.is_number() || !y.is_number()) return fail(call.operation + ": `at` must be {x, y}");
        auto lx = logical_pixel(x.get<double>(), 1);
        auto ly = logical_pixel(y.get<double>(), 1);
        if (!lx || !ly) return fail(call.operation + ": `at` must be {x, y}");
        at = std::make_pair(*lx, *ly);
      }
      if (auto shown = popup_menu(menu, window, view, at, context_for(call, window)); !shown) {
        return shown.error().context(call.operation);
      }
      return json();
    });
  });
  register_operation(app, "core.menu.set_as_window_menu", [](PageCall call, Reply reply) {
    with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
      WebKitWebView* caller = calling_view(call);
      if (!caller) return fail(call.operation + ": the calling window is gone");
      // The calling window is the default, used when `window` is absent or not a string.
      GtkWindow* window = window_of(caller);
      if (const json label = member(call.args, "window"); label.is_string()) {
        // Dropped before the search, so that a label without a match ends in an error and not in a
        // bar on the calling window.
        window = nullptr;
        for (const auto& bridged : bridged_webviews(*call.app)) {
          if (bridged.window_label != label.get<std::string>()) continue;
          if (GtkWindow* found = window_of(bridged.view)) window = found;
        }
        if (!window) return fail(call.operation + ": window not found: " + label.get<std::string>());
      }
      if (!window) return fail(call.operation + ": the calling window is gone");
      // The owner is the calling webview even when the bar goes into another window, so the bar
      // leaves when the caller's document ends, not when that window's own page does.
      if (auto set = show_bar(window, menu, caller, context_for(call, window)); !set) {
        return set.error().context(call.operation);
      }
      return json();
    });
  });
  // Linux has no application menu: it is every window's menu bar.
  register_operation(app, "core.menu.set_as_app_menu", [bars](PageCall call, Reply reply) {
    with_container(call, reply, [&](MenuNode& menu) -> Result<json> {
      WebKitWebView* caller = calling_view(call);
      if (!caller) return fail(call.operation + ": the calling window is gone");
      // show_app_menu reads all three fields, so they are set before the loop. Sharing the node
      // keeps the menu alive for windows that open later.
      bars->app_menu = menu.shared_from_this();
      bars->app_menu_owner = caller;
      bars->app = call.app;
      std::vector<GtkWindow*> done;
      for (const auto& bridged : bridged_webviews(*call.app)) {
        GtkWindow* window = window_of(bridged.view);
        // Several webviews can sit in one window, and each window is to be given the bar once. A
        // bar that another page set there is replaced, unlike in follow_webview, which leaves
        // existing bars alone.
        if (!window || std::find(done.begin(), done.end(), window) != done.end()) continue;
        done.push_back(window);
        if (auto set = show_app_menu(*bars, window); !set) return set.error().context(call.operation);
      }
      return json();
    });
  });
  for (const char* name : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
    const std::string operation = std::string("core.menu.") + name;
    // The name is captured by value because the handler runs long after this loop has ended.
    register_operation(app, operation, [operation](PageCall, Reply reply) {
      reply(fail(operation + " is only available on macOS"));
    });
  }

  // The counterpart of with_container for operations on a single node. It accepts menu nodes of
  // any kind, so an operation meant for one kind, such as set_checked, has to test that in its
  // body.
  auto with_item = [](std::function<Result<json>(const PageCall&, MenuNode&)> body) {
    return [body](PageCall call, Reply reply) {
      auto item = get_page_object<MenuNode>(call, "rid");
      if (!item) return reply(item.error());
      reply(body(call, **item));
    };
  };
  register_operation(app, "core.menu.text", with_item([](const PageCall&, MenuNode& item) -> Result<json> { return json(item.text()); }));
  register_operation(app, "core.menu.set_text", with_item([](const PageCall& call, MenuNode& item) -> Result<json> {
                       const json text = member(call.args, "text");
                       if (!text.is_string()) return fail(call.operation + ": `text` must be a string");
                       item.set_text(text.get<std::string>());
                       return json();
                     }));
  register_operation(app, "core.menu.is_enabled", with_item([](const PageCall&, MenuNode& item) -> Result<json> { return json(item.enabled()); }));
  register_operation(app, "core.menu.set_enabled", with_item([](const PageCall& call, MenuNode& item) -> Result<json> {
                       const json enabled = member(call.args, "enabled");
                       if (!enabled.is_boolean()) return fail(call.operation + ": `enabled` must be true or false");
                       item.set_enabled(enabled.get<bool>());
                       return json();
                     }));
  register_operation(app, "core.menu.is_checked", with_item([](const PageCall& call, MenuNode& item) -> Result<json> {
                       if (item.kind() != Kind::check) return fail(call.operation + ": the item is not a check item");
                       return json(item.checked());
                     }));
  register_operation(app, "core.menu.set_checked", with_item([](const PageCall& call, MenuNode& item) -> Result<json> {
                       if (item.kind() != Kind::check) return fail(call.operation + ": the item is not a check item");
                       const json checked = member(call.args, "checked");
                       if (!checked.is_boolean()) return fail(call.operation + ": `checked` must be true or false");
                       item.set_checked(checked.get<bool>());
                       return json();
                     }));
  register_operation(app, "core.menu.set_accelerator", with_item([](const PageCall& call, MenuNode& item) -> Result<json> {
                       const json accelerator = member(call.args, "accelerator");
                       // Stays empty for a null or absent accelerator and is passed on like that,
                       // so here, unlike in make_node, leaving the argument out still calls
                       // set_accelerator.
                       std::string gtk;
                       if (accelerator.is_string()) {
                         auto translated = gtk_accelerator(accelerator.get<std::string>());
                         if (!translated) return translated.error().context(call.operation);
                         gtk = *translated;
                       } else if (!accelerator.is_null()) {
                         return fail(call.operation + ": `accelerator` must be a string or null");
                       }
                       if (auto set = item.set_accelerator(gtk); !set) return set.error().context(call.operation);
                       return json();
                     }));
  register_operation(app, "core.menu.set_icon", with_item([](const PageCall& call, MenuNode& item) -> Result<json> {
                       // A call without `icon` reads as null and removes the icon. set_node_icon
                       // puts the new pixels on the calling page's budget.
                       if (auto icon = set_node_icon(call, item, member(call.args, "icon")); !icon) return icon.error();
                       return json();
                     }));
}

}  // namespace shell
