/*
 * Translates accelerators and role names from their page form, and keeps a graph of menu nodes in
 * step with the GTK widgets that show them. A node can be shown in many places: build_item records
 * item widgets in m_widgets and keep_shell records menus and bars in m_shells. The setters update
 * the recorded item widgets, while inserting and removing rebuild the recorded shells. Signal
 * handlers hold weak references to nodes, and "destroy" handlers erase the records. popup_menu and
 * set_window_menu build a shell from a node and make the shell keep that node alive.
 */
#include "shell/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/gobject_ptr.hpp"
#include "shell/image.hpp"
#include "shell/main_thread.hpp"

namespace shell {

// Splits the text at each +, maps every part but the last to a GTK modifier and the last to a key
// name, then has GTK parse the result. Case is ignored: "CmdOrCtrl+Shift+S" becomes
// "<Primary><Shift>s" and "alt+f4" becomes "<Alt>F4".
Result<std::string> gtk_accelerator(std::string_view page_form) {
  const std::string quoted = "invalid accelerator `" + std::string(page_form) + "`: ";
  std::vector<std::string> parts;
  std::string_view rest = page_form;
  // "Ctrl++" ends in the plus key.
  bool plus_key = false;
  if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "++") {
    plus_key = true;
    // Only the key's own + goes; the separator stays. "Ctrl++" becomes "Ctrl+", and the loop
    // accepts the empty rest after "Ctrl" because plus_key is set.
    rest.remove_suffix(1);
  } else if (rest == "+") {
    plus_key = true;
    rest = {};
  }
  while (!rest.empty()) {
    const auto plus = rest.find('+');
    parts.emplace_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
    if (rest.empty() && !plus_key) return fail(quoted + "it ends in +");
  }
  if (plus_key) {
    // The text "++" leaves one empty part behind. Dropping it makes the input a bare plus key
    // instead of an empty modifier followed by a key.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    parts.emplace_back("Plus");
  }
  if (parts.empty()) return fail(quoted + "it names no key");

  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  static const std::map<std::string, std::string> modifiers = {
      {"cmdorctrl", "<Primary>"}, {"commandorcontrol", "<Primary>"}, {"ctrl", "<Control>"},
      {"control", "<Control>"},   {"cmd", "<Super>"},                {"command", "<Super>"},
      {"super", "<Super>"},       {"meta", "<Meta>"},                {"shift", "<Shift>"},
      {"alt", "<Alt>"},           {"option", "<Alt>"},               {"altgr", "<Mod5>"},
  };
  static const std::map<std::string, std::string> named_keys = {
      {"plus", "plus"},       {"space", "space"},         {"tab", "Tab"},          {"enter", "Return"},
      {"return", "Return"},   {"escape", "Escape"},       {"esc", "Escape"},       {"backspace", "BackSpace"},
      {"delete", "Delete"},   {"del", "Delete"},          {"insert", "Insert"},    {"home", "Home"},
      {"end", "End"},         {"pageup", "Page_Up"},      {"pagedown", "Page_Down"}, {"up", "Up"},
      {"down", "Down"},       {"left", "Left"},           {"right", "Right"},      {"arrowup", "Up"},
      {"arrowdown", "Down"},  {"arrowleft", "Left"},      {"arrowright", "Right"}, {",", "comma"},
      {".", "period"},        {"/", "slash"},             {"-", "minus"},          {"=", "equal"},
      {";", "semicolon"},     {"'", "apostrophe"},        {"[", "bracketleft"},    {"]", "bracketright"},
      {"\\", "backslash"},    {"`", "grave"},
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto found = modifiers.find(lower(parts[i]));
    if (found == modifiers.end()) return fail(quoted + "`" + parts[i] + "` is no modifier");
    // Different names can mean one modifier: "Ctrl+Control+C" gives "<Control>c", with the
    // modifier added once.
    if (out.find(found->second) == std::string::npos) out += found->second;
  }
  const std::string key = parts.back();
  const std::string key_lower = lower(key);
  if (key.empty()) return fail(quoted + "it names no key");
  // In "Ctrl+Shift" the last part is a modifier standing where the key should be.
  if (modifiers.count(key_lower)) return fail(quoted + "it names no key");
  std::string gtk_key;
  if (auto found = named_keys.find(key_lower); found != named_keys.end()) {
    gtk_key = found->second;
  } else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    // Stored in lower case, so "Ctrl+S" does not imply Shift; that has to be written as a
    // modifier.
    gtk_key = key_lower;
  } else if (key_lower.size() >= 2 && key_lower.size() <= 3 && key_lower[0] == 'f' &&
             std::all_of(key_lower.begin() + 1, key_lower.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
             std::stoi(key_lower.substr(1)) >= 1 && std::stoi(key_lower.substr(1)) <= 24) {
    // At most two digits reach std::stoi, so it cannot overflow. "f12" gives "F12", while "f0" and
    // "f25" end in the error below.
    gtk_key = "F" + key_lower.substr(1);
  } else {
    return fail(quoted + "`" + key + "` is no key");
  }
  out += gtk_key;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &keyval, &mods);
  // GTK reports a failed parse by a key value of 0, not by a return value.
  if (keyval == 0) return fail(quoted + "GTK cannot parse " + out);
  return out;
}

// Names must match exactly, case included. The map's views point at string literals, so they stay
// valid for the whole run.
Result<MenuRole> menu_role(std::string_view name) {
  static const std::map<std::string_view, MenuRole> roles = {
      {"Separator", MenuRole::separator}, {"Copy", MenuRole::copy},
      {"Cut", MenuRole::cut},             {"Paste", MenuRole::paste},
      {"SelectAll", MenuRole::select_all}, {"Undo", MenuRole::undo},
      {"Redo", MenuRole::redo},           {"Minimize", MenuRole::minimize},
      {"Maximize", MenuRole::maximize},   {"Fullscreen", MenuRole::fullscreen},
      {"Hide", MenuRole::hide},           {"CloseWindow", MenuRole::close_window},
      {"Quit", MenuRole::quit},           {"About", MenuRole::about},
  };
  if (auto found = roles.find(name); found != roles.end()) return found->second;
  // These names get a message of their own, so that a caller can tell a platform limit from a
  // misspelled name.
  for (std::string_view other : {"Services", "HideOthers", "ShowAll", "BringAllToFront"}) {
    if (name == other) return fail("the predefined item " + std::string(name) + " is only available on macOS");
  }
  return fail("unknown predefined item `" + std::string(name) + "`");
}

namespace {

const char* role_text(MenuRole role) {
  switch (role) {
    case MenuRole::copy: return "Copy";
    case MenuRole::cut: return "Cut";
    case MenuRole::paste: return "Paste";
    case MenuRole::select_all: return "Select All";
    case MenuRole::undo: return "Undo";
    case MenuRole::redo: return "Redo";
    case MenuRole::minimize: return "Minimize";
    case MenuRole::maximize: return "Maximize";
    case MenuRole::fullscreen: return "Toggle Full Screen";
    case MenuRole::hide: return "Hide";
    case MenuRole::close_window: return "Close Window";
    case MenuRole::quit: return "Quit";
    case MenuRole::about: return "About";
    // Separators and items without a role have no caption.
    default: return "";
  }
}

// Searches depth first and returns the first web view, borrowed, or null. The view test has to
// come before the container test, because a WebKitWebView is itself a container and would
// otherwise be searched instead of returned.
WebKitWebView* find_webview(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  const GListPtr children(gtk_container_get_children(GTK_CONTAINER(widget)));
  WebKitWebView* found = nullptr;
  for (GList* child = children.get(); child && !found; child = child->next) {
    found = find_webview(GTK_WIDGET(child->data));
  }
  return found;
}

// Looks at this process's own toplevels only, so the result is null while another program has the
// focus. The caller of gtk_window_list_toplevels owns the list but not the windows in it.
GtkWindow* active_window() {
  const GListPtr windows(gtk_window_list_toplevels());
  GtkWindow* found = nullptr;
  for (GList* w = windows.get(); w; w = w->next) {
    if (gtk_window_is_active(GTK_WINDOW(w->data))) found = GTK_WINDOW(w->data);
  }
  return found;
}

// Works in two passes. The first switch picks an editing command, or completes quit and about,
// which work without a window. The second handles the roles that act on the window itself. A role
// that neither switch names has no effect.
void perform(MenuRole role, const MenuContext& context) {
  GtkWindow* window = context.window ? context.window : active_window();
  const char* command = nullptr;
  switch (role) {
    case MenuRole::copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case MenuRole::cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case MenuRole::paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case MenuRole::select_all: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case MenuRole::undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case MenuRole::redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case MenuRole::quit:
      if (context.quit) context.quit();
      return;
    case MenuRole::about:
      gtk_show_about_dialog(window, "program-name", g_get_application_name(), nullptr);
      return;
    default: break;
  }
  if (!window) return;
  if (command) {
    if (WebKitWebView* view = find_webview(GTK_WIDGET(window))) webkit_web_view_execute_editing_command(view, command);
    return;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow. Its state then counts as 0, so maximize and
  // fullscreen are switched on, not off.
  const auto state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  switch (role) {
    case MenuRole::minimize: gtk_window_iconify(window); break;
    case MenuRole::maximize:
      if (state & GDK_WINDOW_STATE_MAXIMIZED) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    case MenuRole::fullscreen:
      if (state & GDK_WINDOW_STATE_FULLSCREEN) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      break;
    case MenuRole::hide: gtk_widget_hide(GTK_WIDGET(window)); break;
    // Through delete-event, so the application's close handling decides.
    case MenuRole::close_window: gtk_window_close(window); break;
    default: break;
  }
}

struct Accel {
  // 0 means that there is no accelerator; it is tested before an accel group is touched.
  guint key = 0;
  GdkModifierType mods{};
};

// Empty text and text that GTK cannot parse both give key 0; set_accelerator looks at the text to
// tell them apart.
Accel parse_accel(const std::string& text) {
  Accel accel;
  if (!text.empty()) gtk_accelerator_parse(text.c_str(), &accel.key, &accel.mods);
  return accel;
}

// Keys under which an item widget keeps pointers to its label and image. Both are children of that
// item, so the pointers are borrowed and have no destroy function.
constexpr const char* k_label_key = "shell-menu-label";
constexpr const char* k_image_key = "shell-menu-image";

}  // namespace

// A widget showing a node: an item widget, or a menu shell filled with a container's items.
struct MenuNode::Shown {
  // Borrowed: the widget's "destroy" handler erases this record, so the pointer does not outlive
  // the widget.
  GtkWidget* widget = nullptr;
  // May be null. An item's accelerator is then shown in its label but installed nowhere.
  GtkAccelGroup* group = nullptr;
  MenuContext context;
  Accel accel;  // installed in group
};

namespace {

// Allocated anew for each signal connection and deleted by free_ref together with the closure. The
// weak pointer lets a widget outlive its node: a signal that comes late locks null and returns.
struct NodeRef {
  std::weak_ptr<MenuNode> node;
};

void free_ref(gpointer data, GClosure*) { delete static_cast<NodeRef*>(data); }

}  // namespace

// Nodes have to live in a shared_ptr, because the widget handlers use weak_from_this and hold_node
// uses shared_from_this.
std::shared_ptr<MenuNode> MenuNode::create(Kind kind, std::string id, std::string text, MenuRole role) {
  std::shared_ptr<MenuNode> node(new MenuNode());
  node->m_kind = kind;
  node->m_role = role;
  node->m_id = std::move(id);
  // Only a predefined item falls back to the caption of its role; other kinds keep an empty text
  // as given.
  node->m_text = text.empty() && kind == Kind::predefined ? role_text(role) : std::move(text);
  return node;
}

// The items' parent lists hold raw pointers, so this node has to leave them before it goes. An
// item held at several places has one entry for each, and std::remove takes them all out on the
// first visit.
MenuNode::~MenuNode() {
  // Widgets may outlive the node (a shown menu bar keeps its own reference to the top menu
  // only); their handlers hold weak references, so nothing dangles.
  for (const auto& item : m_items) {
    auto& parents = item->m_parents;
    parents.erase(std::remove(parents.begin(), parents.end(), this), parents.end());
  }
}

// A submenu may be an item of many menus, and of the same one many times: walking every place
// it appears takes time exponential in the nesting, so these walks take each node once.

std::size_t MenuNode::height(Known& known) const {
  // The result is the longest chain of items below this node: 0 for a leaf, 2 for a menu that
  // holds a submenu that holds an item. The recursion ends because insert refuses cycles.
  if (auto found = known.find(this); found != known.end()) return found->second;
  std::size_t most = 0;
  for (const auto& item : m_items) most = std::max(most, item->height(known) + 1);
  known.emplace(this, most);
  return most;
}

std::size_t MenuNode::depth(Known& known) const {
  // The same measure upwards: 0 for a node that no menu holds. It needs a map separate from the
  // one for heights, since both are keyed by node alone.
  if (auto found = known.find(this); found != known.end()) return found->second;
  std::size_t most = 0;
  for (const MenuNode* parent : m_parents) most = std::max(most, parent->depth(known) + 1);
  known.emplace(this, most);
  return most;
}

// Pairs this node, counted as 1, and every menu above it with the number of places this node has
// in that menu. If menu A holds this node twice and menu B holds A three times, A gets 2 and B
// gets 6.
std::vector<std::pair<MenuNode*, std::size_t>> MenuNode::ways_down() {
  // One more than the limit is enough to show that a menu would be too full, so counts stop there
  // and cannot wrap around.
  constexpr std::size_t many = k_max_menu_shown_items + 1;
  // Ordered so that a node comes before its parents: a depth-first walk up, reversed.
  std::vector<MenuNode*> order;
  std::unordered_set<const MenuNode*> seen{this};
  std::vector<std::pair<MenuNode*, std::size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next < node->m_parents.size()) {
      // The index advances before the push: emplace_back may move the stack's storage, which
      // leaves node and next dangling.
      MenuNode* parent = node->m_parents[next++];
      if (seen.insert(parent).second) stack.emplace_back(parent, 0);
    } else {
      order.push_back(node);
      stack.pop_back();
    }
  }
  std::reverse(order.begin(), order.end());
  std::unordered_map<const MenuNode*, std::size_t> ways{{this, 1}};
  std::vector<std::pair<MenuNode*, std::size_t>> out;
  for (MenuNode* node : order) {
    // Final at this point, because everything below that leads to this node came earlier in the
    // order and has added its share.
    const std::size_t own = ways[node];
    out.emplace_back(node, own);
    // Once per place in each parent.
    for (MenuNode* parent : node->m_parents) ways[parent] = std::min(ways[parent] + own, many);
  }
  return out;
}

// Walks copies of the pointers, so m_widgets may change while apply runs. The copies hold no
// references, so apply must not destroy widgets that are still to come.
void MenuNode::each_widget(const std::function<void(GtkWidget*, GtkAccelGroup*)>& apply) {
  std::vector<GtkWidget*> widgets;
  std::vector<GtkAccelGroup*> groups;
  for (const auto& shown : m_widgets) {
    widgets.push_back(shown->widget);
    groups.push_back(shown->group);
  }
  for (std::size_t i = 0; i < widgets.size(); ++i) apply(widgets[i], groups[i]);
}

void MenuNode::set_text(std::string text) {
  m_text = std::move(text);
  each_widget([this](GtkWidget* widget, GtkAccelGroup*) {
    // A separator has no label stored and is passed over.
    if (auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), k_label_key))) {
      gtk_label_set_text(GTK_LABEL(label), m_text.c_str());
    }
  });
}

void MenuNode::set_enabled(bool enabled) {
  m_enabled = enabled;
  each_widget([enabled](GtkWidget* widget, GtkAccelGroup*) { gtk_widget_set_sensitive(widget, enabled); });
}

// Setting a GTK check item emits "toggled" and "activate" just as a click does. While m_syncing is
// set those handlers return at once, so a change made here neither recurses nor counts as an
// activation. Items of other kinds ignore the call.
void MenuNode::set_checked(bool checked) {
  if (m_kind != Kind::check) return;
  m_checked = checked;
  m_syncing = true;
  each_widget([checked](GtkWidget* widget, GtkAccelGroup*) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  });
  m_syncing = false;
}

// The text is parsed before anything changes, so a failure keeps the old accelerator everywhere.
// An empty text is valid and removes it.
Result<void> MenuNode::set_accelerator(std::string gtk_form) {
  const Accel accel = parse_accel(gtk_form);
  if (!gtk_form.empty() && accel.key == 0) return fail("invalid accelerator `" + gtk_form + "`");
  m_accelerator = std::move(gtk_form);
  for (const auto& shown : m_widgets) {
    GtkWidget* widget = shown->widget;
    if (shown->group && shown->accel.key) {
      // GTK finds the installed accelerator by key and modifiers, so the old values are needed
      // here and are replaced only afterwards.
      gtk_widget_remove_accelerator(widget, shown->group, shown->accel.key, shown->accel.mods);
    }
    shown->accel = accel;
    if (shown->group && accel.key) {
      gtk_widget_add_accelerator(widget, "activate", shown->group, accel.key, accel.mods, GtkAccelFlags(0));
    }
    // The label is given the key directly, so that it shows the shortcut even where group is null
    // and nothing was installed.
    if (auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), k_label_key))) {
      if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel.key, accel.mods);
    }
  }
  return {};
}

void MenuNode::set_icon(std::optional<RgbaImage> icon, std::shared_ptr<const void> hold) {
  // All widgets of this node share one pixbuf, which takes the pixels out of icon without a copy.
  // Without an icon m_icon is empty, and the images are cleared below.
  m_icon = icon ? image_pixbuf(std::move(*icon)) : GObjectPtr<GdkPixbuf>();
  each_widget([this](GtkWidget* widget, GtkAccelGroup*) {
    auto* image = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), k_image_key));
    if (!image) return;
    if (m_icon.get()) {
      gtk_image_set_from_pixbuf(GTK_IMAGE(image), m_icon.get());
    } else {
      gtk_image_clear(GTK_IMAGE(image));
    }
  });
  // Only now: the widgets have let the old pixels go.
  m_icon_hold = std::move(hold);
}

// A node counts as containing itself, so insert's cycle check also refuses a submenu put directly
// into itself. The seen set stops a shared submenu from being walked again at each place.
bool MenuNode::contains(const MenuNode* node) const {
  std::unordered_set<const MenuNode*> seen{this};
  std::vector<const MenuNode*> todo{this};
  while (!todo.empty()) {
    const MenuNode* at = todo.back();
    todo.pop_back();
    if (at == node) return true;
    for (const auto& item : at->m_items) {
      if (seen.insert(item.get()).second) todo.push_back(item.get());
    }
  }
  return false;
}

// All checks come before the first change, so a refused insert leaves counts, links and widgets
// alone. The item must not be null. A position equal to the number of items appends.
Result<void> MenuNode::insert(std::shared_ptr<MenuNode> item, std::size_t position) {
  if (!is_container()) return fail("only menus and submenus hold items");
  if (position > m_items.size()) {
    return fail("position " + std::to_string(position) + " is past the end of " + std::to_string(m_items.size()) +
                " items");
  }
  if (item->kind() == Kind::menu) return fail("a menu cannot be an item; use a submenu");
  if (item->contains(this)) return fail("a submenu cannot hold itself");
  Known depths;
  Known heights;
  // This is the longest chain through the new link: the levels above this node, the link itself
  // and the levels below the item. At depth 1, adding a submenu of height 2 gives 1 + 1 + 2 = 4.
  if (depth(depths) + 1 + item->height(heights) > k_max_menu_depth) {
    return fail("menus nest at most " + std::to_string(k_max_menu_depth) + " levels deep");
  }
  // Every menu above grows by the item and what it shows, at each place this node has there.
  const std::size_t added = 1 + item->m_shown;
  const auto above = ways_down();
  for (const auto& [node, ways] : above) {
    // Divides where m_shown + ways * added could overflow. With room for 10 more and added at 3, 3
    // places pass and 4 are refused. The subtraction relies on m_shown never exceeding the limit.
    if (ways > (k_max_menu_shown_items - node->m_shown) / added) {
      return fail("a menu shows at most " + std::to_string(k_max_menu_shown_items) +
                  " items in all, a shared submenu's counted at each place it appears");
    }
  }
  // The counts are exact here, since one that had reached the cap would have failed the check
  // above.
  for (const auto& [node, ways] : above) node->m_shown += ways * added;
  // One entry for each place, duplicates included: ways_down counts places by these entries.
  item->m_parents.push_back(this);
  m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
  refill();
  return {};
}

// Takes back the counts and the single parent entry that one insert added, so an item held twice
// keeps its other entry. Callers run this before they erase from m_items, because that may destroy
// the item.
void MenuNode::drop_parent(MenuNode& item) {
  const std::size_t removed = 1 + item.m_shown;
  for (const auto& [node, ways] : ways_down()) node->m_shown -= ways * removed;
  auto& parents = item.m_parents;
  if (auto found = std::find(parents.begin(), parents.end(), this); found != parents.end()) parents.erase(found);
}

// Takes out the first place only when the item is held several times, and returns false when it is
// not held directly by this node.
bool MenuNode::remove(const MenuNode& item) {
  auto found = std::find_if(m_items.begin(), m_items.end(), [&](const auto& i) { return i.get() == &item; });
  if (found == m_items.end()) return false;
  drop_parent(**found);
  m_items.erase(found);
  refill();
  return true;
}

Result<std::shared_ptr<MenuNode>> MenuNode::remove_at(std::size_t position) {
  if (!is_container()) return fail("only menus and submenus hold items");
  if (position >= m_items.size()) {
    return fail("position " + std::to_string(position) + " is past the end of " + std::to_string(m_items.size()) +
                " items");
  }
  // This reference keeps the item alive past the erase, so that it can be returned.
  auto item = m_items[position];
  drop_parent(*item);
  m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(position));
  refill();
  return item;
}

// Looks below this node and not at the node itself. Where ids repeat, the first match wins, with a
// submenu's contents searched before the items that follow it.
std::shared_ptr<MenuNode> MenuNode::find(std::string_view id) const {
  std::unordered_set<const MenuNode*> searched;
  return find(id, searched);
}

std::shared_ptr<MenuNode> MenuNode::find(std::string_view id, std::unordered_set<const MenuNode*>& searched) const {
  // A submenu searched at one place holds the same items at every other.
  if (!searched.insert(this).second) return nullptr;
  for (const auto& item : m_items) {
    if (item->m_id == id) return item;
    if (item->is_container()) {
      if (auto found = item->find(id, searched)) return found;
    }
  }
  return nullptr;
}

// Performs the role's own action first and then calls the activation handler with the id. The
// source widget selects the place that was used, because each place carries its own context and so
// may act on another window.
void MenuNode::activate(GtkWidget* source) {
  if (m_role != MenuRole::none) {
    for (const auto& shown : m_widgets) {
      if (shown->widget != source) continue;
      // Copied: closing a window destroys the widgets that carry it.
      const MenuContext context = shown->context;
      perform(m_role, context);
      // The loop must not go on: perform may have destroyed widgets, whose handlers erase entries
      // from the list being walked.
      break;
    }
  }
  // Copied: the handler may drop the last reference to this node.
  auto activation = m_activation;
  const std::string id = m_id;
  if (activation) activation(id);
}

// Makes the widget for one place of this node and records it, so that later setters reach it. For
// a submenu it recurses through build_menu and fill. The initial state is applied before the
// signals are connected.
GtkWidget* MenuNode::build_item(const MenuContext& context, GtkAccelGroup* group) {
  GtkWidget* widget = nullptr;
  GtkWidget* label = nullptr;
  if (m_role == MenuRole::separator) {
    widget = gtk_separator_menu_item_new();
  } else if (m_kind == Kind::icon) {
    widget = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* image = gtk_image_new();
    label = gtk_accel_label_new(m_text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), box);
    // The item's direct child is the box, so the image and the label can be found later only
    // through these keys.
    g_object_set_data(G_OBJECT(widget), k_image_key, image);
    if (m_icon.get()) gtk_image_set_from_pixbuf(GTK_IMAGE(image), m_icon.get());
  } else {
    widget = m_kind == Kind::check ? gtk_check_menu_item_new_with_label(m_text.c_str())
                                   : gtk_menu_item_new_with_label(m_text.c_str());
    // GTK puts an accel label into such an item as its only child, which is why a shortcut can be
    // shown on it below.
    label = gtk_bin_get_child(GTK_BIN(widget));
  }
  if (label) g_object_set_data(G_OBJECT(widget), k_label_key, label);
  gtk_widget_set_sensitive(widget, m_enabled);
  // Set while "toggled" and "activate" are still unconnected, so the starting state is not taken
  // for a click.
  if (m_kind == Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), m_checked);

  auto shown = std::make_unique<Shown>();
  shown->widget = widget;
  shown->group = group;
  shown->context = context;
  shown->accel = parse_accel(m_accelerator);
  if (shown->accel.key) {
    if (label && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), shown->accel.key, shown->accel.mods);
    if (group) gtk_widget_add_accelerator(widget, "activate", group, shown->accel.key, shown->accel.mods, GtkAccelFlags(0));
  }
  m_widgets.push_back(std::move(shown));

  // The nested menu gets the same context and accel group, so its items act on the same window as
  // this one.
  if (m_kind == Kind::submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(context, group));

  // Erases the record of this widget when GTK destroys it, be it through refill, a closed pop-up
  // or a replaced bar. Without this the setters would write to freed widgets.
  g_signal_connect_data(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                          auto node = static_cast<NodeRef*>(data)->node.lock();
                          if (!node) return;
                          auto& list = node->m_widgets;
                          list.erase(std::remove_if(list.begin(), list.end(), [w](const auto& s) { return s->widget == w; }),
                                     list.end());
                        }),
                        new NodeRef{weak_from_this()}, free_ref, GConnectFlags(0));
  if (m_kind == Kind::check) {
    g_signal_connect_data(widget, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer data) {
                            auto node = static_cast<NodeRef*>(data)->node.lock();
                            if (!node || node->m_syncing) return;
                            // The user toggled one place: every other place follows.
                            node->set_checked(gtk_check_menu_item_get_active(item));
                          }),
                          new NodeRef{weak_from_this()}, free_ref, GConnectFlags(0));
  }
  // A submenu item only opens its menu and a separator does nothing, so neither reports an
  // activation.
  if (m_kind != Kind::submenu && m_role != MenuRole::separator) {
    g_signal_connect_data(widget, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                            // Setting a check item's state activates it too: only the user's do count.
                            auto node = static_cast<NodeRef*>(data)->node.lock();
                            if (node && !node->m_syncing) node->activate(GTK_WIDGET(item));
                          }),
                          new NodeRef{weak_from_this()}, free_ref, GConnectFlags(0));
  }
  return widget;
}

// Appends a new widget for each item and clears nothing first, so a shell that already has items
// must be emptied before, as refill does.
void MenuNode::fill(GtkWidget* shell, const MenuContext& context, GtkAccelGroup* group) {
  for (const auto& item : m_items) {
    GtkWidget* widget = item->build_item(context, group);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  gtk_widget_show_all(shell);
}

// Rebuilds every shown copy of this node after m_items has changed, each with the context and
// group it was built with. Destroying the old children runs their "destroy" handlers, which take
// them out of the items' records; fill then adds the new ones.
void MenuNode::refill() {
  std::vector<Shown*> shells;
  for (const auto& shown : m_shells) shells.push_back(shown.get());
  for (Shown* shown : shells) {
    const GListPtr children(gtk_container_get_children(GTK_CONTAINER(shown->widget)));
    for (GList* child = children.get(); child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    fill(shown->widget, shown->context, shown->group);
  }
}

// Remembers the shell together with its context and group, which refill needs to build its items
// again, and forgets it when it is destroyed.
void MenuNode::keep_shell(GtkWidget* shell, const MenuContext& context, GtkAccelGroup* group) {
  auto shown = std::make_unique<Shown>();
  shown->widget = shell;
  shown->group = group;
  shown->context = context;
  m_shells.push_back(std::move(shown));
  g_signal_connect_data(shell, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                          auto node = static_cast<NodeRef*>(data)->node.lock();
                          if (!node) return;
                          auto& list = node->m_shells;
                          list.erase(std::remove_if(list.begin(), list.end(), [w](const auto& s) { return s->widget == w; }),
                                     list.end());
                        }),
                        new NodeRef{weak_from_this()}, free_ref, GConnectFlags(0));
  fill(shell, context, group);
}

// Serves both submenus and pop-ups. The menu comes back with a floating reference for the caller
// to take: gtk_menu_item_set_submenu does so for an item, popup_menu with adopt_sink.
GtkWidget* MenuNode::build_menu(const MenuContext& context, GtkAccelGroup* group) {
  assert_main_thread();
  GtkWidget* menu = gtk_menu_new();
  if (group) gtk_menu_set_accel_group(GTK_MENU(menu), group);
  keep_shell(menu, context, group);
  return menu;
}

// The bar itself is not given the group. Its items install their shortcuts in it, and these work
// because set_window_menu attaches the group to the window.
GtkWidget* MenuNode::build_menu_bar(const MenuContext& context, GtkAccelGroup* group) {
  assert_main_thread();
  GtkWidget* bar = gtk_menu_bar_new();
  keep_shell(bar, context, group);
  return bar;
}

namespace {

// The first three keys are set on a window, the last on a menu or bar.
constexpr const char* k_box_key = "shell-menu-box";
constexpr const char* k_bar_key = "shell-menu-bar";
constexpr const char* k_group_key = "shell-menu-accel-group";
constexpr const char* k_node_key = "shell-menu-node";

// Gives the widget a strong reference to its node, dropped along with the widget's data. The
// handlers hold only weak ones, so without this a menu would stop responding once the caller let
// its node go.
void hold_node(GtkWidget* widget, MenuNode& node) {
  g_object_set_data_full(G_OBJECT(widget), k_node_key, new std::shared_ptr<MenuNode>(node.shared_from_this()),
                         [](gpointer data) { delete static_cast<std::shared_ptr<MenuNode>*>(data); });
}

}  // namespace

// Builds a new menu for a single showing and returns once it is visible, without waiting for a
// choice. Until then held owns it. The failures after the build also destroy the widget, as giving
// up a reference alone would not detach it from the window.
Result<void> popup_menu(MenuNode& menu, GtkWindow* window, GtkWidget* widget, std::optional<std::pair<int, int>> at,
                        const MenuContext& context) {
  assert_main_thread();
  if (!menu.is_container()) return fail("only menus and submenus can pop up");
  auto held = GObjectPtr<GtkWidget>::adopt_sink(menu.build_menu(context));
  GtkWidget* popup = held.get();
  hold_node(popup, menu);
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window), nullptr);
  // Deferred: the activated item runs after the menu deactivates.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(+[](gpointer data) -> gboolean {
                       // The reference popup_menu handed on when the menu came up.
                       const auto popup = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(data));
                       gtk_widget_destroy(popup.get());
                       return G_SOURCE_REMOVE;
                     },
                                shell);
                   }),
                   nullptr);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that was never realized has no GdkWindow, and the menu is placed relative to one.
  if (!gdk) {
    gtk_widget_destroy(popup);
    return fail("the window is not shown");
  }
  // A page's call carries no input event; GTK wants one to place the menu and grab the pointer.
  GdkEvent* current = gtk_get_current_event();
  // Owned in both cases, since gtk_get_current_event returns a copy that the caller must free.
  const Owned<GdkEvent, gdk_event_free> event(current ? current : gdk_event_new(GDK_BUTTON_PRESS));
  GdkEvent* trigger = event.get();
  if (!current) {
    // Freeing the event drops a reference to its window, so the event made here has to take one of
    // its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 3;
    gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
  }
  if (at) {
    int x = at->first;
    int y = at->second;
    // The point is relative to widget if there is one, otherwise to the window, and GTK needs it
    // relative to the window.
    if (widget) gtk_widget_translate_coordinates(widget, GTK_WIDGET(window), at->first, at->second, &x, &y);
    // A rectangle of one pixel with both anchors at its north-west corner puts the menu's top left
    // corner on the point.
    const GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
  }
  // GTK shows nothing when it cannot grab the pointer, and then never deactivates the menu.
  if (!gtk_widget_get_visible(popup)) {
    gtk_widget_destroy(popup);
    return fail("the menu cannot be shown while another program holds the pointer");
  }
  static_cast<void>(held.release());  // the deactivate handler's idle drops it
  return {};
}

// Replaces the window's menu bar, or removes it when menu is null. The first bar moves the
// window's content into a vertical box that stays from then on, so later calls exchange only the
// bar.
Result<void> set_window_menu(GtkWindow* window, MenuNode* menu, const MenuContext& context) {
  assert_main_thread();
  if (menu && !menu->is_container()) return fail("only menus and submenus can be a window menu");
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), k_box_key));
  if (!box) {
    // Without a box no bar was ever set, so there is nothing to remove.
    if (!menu) return {};
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) {
      // Held across the move, so the page's view is never destroyed.
      const auto held = GObjectPtr<GtkWidget>::retain(child);
      gtk_container_remove(GTK_CONTAINER(window), child);
      gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
    g_object_set_data(G_OBJECT(window), k_box_key, box);
  }
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), k_bar_key))) {
    // Cleared before the destroy, so that window_menu_bar cannot hand out a bar that is being torn
    // down.
    g_object_set_data(G_OBJECT(window), k_bar_key, nullptr);
    gtk_widget_destroy(old);
  }
  if (!menu) return {};
  auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), k_group_key));
  // The group is made once per window and reused by later bars, so that replacing menus does not
  // pile up groups on the window.
  if (!group) {
    group = gtk_accel_group_new();
    gtk_window_add_accel_group(window, group);
    g_object_set_data_full(G_OBJECT(window), k_group_key, group, unref_object);
  }
  GtkWidget* bar = menu->build_menu_bar(context, group);
  hold_node(bar, *menu);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  g_object_set_data(G_OBJECT(window), k_bar_key, bar);
  // The window destroys its bar before it goes itself; the key must not outlive the bar.
  g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     // The comparison matters when a bar goes after another has taken its place:
                     // the newer bar's entry is then left alone.
                     if (g_object_get_data(G_OBJECT(data), k_bar_key) == gone) g_object_set_data(G_OBJECT(data), k_bar_key, nullptr);
                   }),
                   window);
  return {};
}

// Null when the window has no menu bar. The pointer is borrowed and holds until the bar is
// replaced or removed, or the window goes.
GtkWidget* window_menu_bar(GtkWindow* window) {
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), k_bar_key));
}

}  // namespace shell
