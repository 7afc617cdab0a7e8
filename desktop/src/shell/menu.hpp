// Menus that pages build: menus, submenus and items, shown through GTK as popups, window menu
// bars or a status icon's menu. One node can be shown in several places at once; every place
// follows its changes. Main thread only, except the accelerator translation, which is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/gobject_ptr.hpp"
#include "base/result.hpp"
#include "shell/webview_window.hpp"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace shell {

// "CmdOrCtrl+Shift+K" -> "<Primary><Shift>k": modifiers (CmdOrCtrl, CommandOrControl, Ctrl,
// Control, Cmd, Command, Super, Meta, Shift, Alt, Option, AltGr) and one key (a letter, digit,
// F1..F24, a named key such as Enter, Space, Plus, ArrowUp, PageDown, or a punctuation
// character). Fails with "invalid accelerator `...`: why". Pure, any thread.
Result<std::string> gtk_accelerator(std::string_view page_form);

// The predefined items and what they do on Linux.
enum class MenuRole {
  none,
  separator,
  copy,
  cut,
  paste,
  select_all,
  undo,
  redo,
  minimize,
  maximize,
  fullscreen,
  hide,
  close_window,
  quit,
  about,
};

// The role of a predefined item's page name ("Copy", "SelectAll", "CloseWindow", ...). Names of
// items that only another platform has give an error that says so; unknown names one that
// names them. Pure, any thread.
Result<MenuRole> menu_role(std::string_view name);

// What shown menus act on: predefined items edit the focused webview of window (or the active
// window when there is none) and quit through quit.
struct MenuContext {
  GtkWindow* window = nullptr;
  std::function<void()> quit;
};

// Deeper menus are refused: every shown level is a popup window of its own.
inline constexpr std::size_t k_max_menu_depth = 16;
// A menu that would show more items is refused: each is a widget, made again at every place a
// shared submenu appears, so a few shared submenus could otherwise ask for millions.
inline constexpr std::size_t k_max_menu_shown_items = 4096;

class MenuNode : public std::enable_shared_from_this<MenuNode> {
 public:
  enum class Kind { menu, submenu, item, check, icon, predefined };
  // Called with the node's id when the user activates it (checks after their state changed).
  using Activation = std::function<void(const std::string& id)>;

  static std::shared_ptr<MenuNode> create(Kind kind, std::string id, std::string text, MenuRole role = MenuRole::none);
  ~MenuNode();
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;

  Kind kind() const { return m_kind; }
  MenuRole role() const { return m_role; }
  const std::string& id() const { return m_id; }
  bool is_container() const { return m_kind == Kind::menu || m_kind == Kind::submenu; }

  const std::string& text() const { return m_text; }
  void set_text(std::string text);
  bool enabled() const { return m_enabled; }
  void set_enabled(bool enabled);
  bool checked() const { return m_checked; }
  void set_checked(bool checked);  // check items only; others ignore it
  // In GTK syntax (see gtk_accelerator); empty for none. Fails on text GTK cannot parse.
  const std::string& accelerator() const { return m_accelerator; }
  Result<void> set_accelerator(std::string gtk_form);
  // Shown by icon items; every place shows the one pixbuf made of the pixels. hold is kept
  // while this icon is set (the pixels' owner's charge for them, say).
  void set_icon(std::optional<RgbaImage> icon, std::shared_ptr<const void> hold = nullptr);
  void set_activation(Activation activation) { m_activation = std::move(activation); }

  // Children of menus and submenus. Fails on a node that is no menu, a position past the end,
  // a top-level menu as child, a submenu placed inside itself, nesting deeper than
  // k_max_menu_depth levels, or a menu above this one that would then show more than
  // k_max_menu_shown_items items (a shared submenu's counted at each place). Takes time linear
  // in the nodes above and below, each counted once however often it is shared.
  const std::vector<std::shared_ptr<MenuNode>>& items() const { return m_items; }
  Result<void> insert(std::shared_ptr<MenuNode> item, std::size_t position);
  Result<void> append(std::shared_ptr<MenuNode> item) { return insert(std::move(item), m_items.size()); }
  // False when item is not a child.
  bool remove(const MenuNode& item);
  // The removed child; fails past the end.
  Result<std::shared_ptr<MenuNode>> remove_at(std::size_t position);
  // The first child with this id, searched depth first through submenus.
  std::shared_ptr<MenuNode> find(std::string_view id) const;

  // A new GtkMenu (floating) or GtkMenuBar of this menu's items, kept up to date while it
  // lives. Containers only. Accelerators are installed in group when one is given.
  GtkWidget* build_menu(const MenuContext& context, GtkAccelGroup* group = nullptr);
  GtkWidget* build_menu_bar(const MenuContext& context, GtkAccelGroup* group);

 private:
  MenuNode() = default;
  struct Shown;
  GtkWidget* build_item(const MenuContext& context, GtkAccelGroup* group);
  // Records shell as showing this node until it is destroyed, and fills it.
  void keep_shell(GtkWidget* shell, const MenuContext& context, GtkAccelGroup* group);
  void fill(GtkWidget* shell, const MenuContext& context, GtkAccelGroup* group);
  void refill();
  void activate(GtkWidget* source);
  void each_widget(const std::function<void(GtkWidget*, GtkAccelGroup*)>& apply);
  // Each walk visits a shared node once, remembering what it found in known.
  using Known = std::unordered_map<const MenuNode*, std::size_t>;
  bool contains(const MenuNode* node) const;
  std::size_t height(Known& known) const;  // levels of items below this node
  std::size_t depth(Known& known) const;   // levels of menus above this node, through its deepest parent
  // Every node above this one, itself included, with the number of ways down from it to this
  // one (at most k_max_menu_shown_items + 1: more count as that many).
  std::vector<std::pair<MenuNode*, std::size_t>> ways_down();
  std::shared_ptr<MenuNode> find(std::string_view id, std::unordered_set<const MenuNode*>& searched) const;
  void drop_parent(MenuNode& item);

  Kind m_kind = Kind::item;
  MenuRole m_role = MenuRole::none;
  std::string m_id;
  std::string m_text;
  bool m_enabled = true;
  bool m_checked = false;
  std::string m_accelerator;
  GObjectPtr<GdkPixbuf> m_icon;
  std::shared_ptr<const void> m_icon_hold;
  Activation m_activation;
  std::vector<std::shared_ptr<MenuNode>> m_items;
  std::vector<MenuNode*> m_parents;  // once per place in a parent; parents outlive the entry
  std::size_t m_shown = 0;  // items shown below this node, each place counted; at most the bound
  std::vector<std::unique_ptr<Shown>> m_widgets;  // item widgets of this node, while they live
  std::vector<std::unique_ptr<Shown>> m_shells;   // menu shells filled with this node's items
  bool m_syncing = false;
};

// Shows menu as a popup in window, at the pointer, or at (x, y) in logical pixels of widget
// (a child of window) when given. The popup goes away after its activation.
Result<void> popup_menu(MenuNode& menu, GtkWindow* window, GtkWidget* widget, std::optional<std::pair<int, int>> at,
                        const MenuContext& context);

// Puts a menu bar of menu at the top of window, in place of one placed before; a null menu
// takes the bar away. Window's child moves into a box below the bar.
Result<void> set_window_menu(GtkWindow* window, MenuNode* menu, const MenuContext& context);
// The menu bar that set_window_menu put into window, or null.
GtkWidget* window_menu_bar(GtkWindow* window);

}  // namespace shell
