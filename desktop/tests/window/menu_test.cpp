// Menus on GTK: one node shown in several places follows its changes everywhere.
#include "shell/menu.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/window_support.hpp"

namespace {

using Kind = shell::MenuNode::Kind;

// gtk_container_get_children allocates the list but not the widgets in it, so the list is freed
// here and the returned pointers stay owned by the container. The result is a snapshot: after
// items are inserted or removed it must be taken again.
std::vector<GtkWidget*> children(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// Reads back what a menu or menu bar shows, in order, so that one expected list can be compared
// with both. A separator becomes "-", which keeps its position visible in the comparison.
std::vector<std::string> labels(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* item : children(shell)) {
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    // GTK may give a null label, and building a std::string from null is undefined, so null
    // becomes an empty string.
    out.emplace_back(label ? label : "");
  }
  return out;
}

class MenuNodeTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so no GTK call is made when the GUI
  // could not be initialised.
  void SetUp() override {
    if (!test_support::init_gui()) GTEST_SKIP() << "needs an X display";
  }
};

TEST_F(MenuNodeTest, EveryShownPlaceFollowsTextStateAndStructure) {
  auto menu = shell::MenuNode::create(Kind::menu, "root", "");
  auto open = shell::MenuNode::create(Kind::item, "open", "Open");
  auto wrap = shell::MenuNode::create(Kind::check, "wrap", "Wrap lines");
  std::vector<std::string> activated;
  // The callbacks hold a reference to the local vector, so nothing may activate these nodes once
  // the test's locals are gone.
  for (const auto& node : {open, wrap}) node->set_activation([&](const std::string& id) { activated.push_back(id); });
  ASSERT_TRUE(menu->append(open));
  ASSERT_TRUE(menu->append(wrap));

  // g_object_ref_sink gives the test a reference of its own. The widget therefore stays valid
  // through gtk_widget_destroy at the end, and the matching g_object_unref releases it.
  GtkWidget* popup = g_object_ref_sink(menu->build_menu({}));
  GtkWidget* bar = g_object_ref_sink(menu->build_menu_bar({}, nullptr));
  for (GtkWidget* shell : {popup, bar}) EXPECT_EQ(labels(shell), (std::vector<std::string>{"Open", "Wrap lines"}));

  // Both widgets already exist here, so the checks below pass only if changes to a node reach
  // places built earlier.
  open->set_text("Open…");
  open->set_enabled(false);
  wrap->set_checked(true);
  for (GtkWidget* shell : {popup, bar}) {
    const auto items = children(shell);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Open…");
    EXPECT_FALSE(gtk_widget_get_sensitive(items[0]));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[1])));
  }

  // A user's click in one place toggles the state and the other place, then reports the id.
  gtk_menu_item_activate(GTK_MENU_ITEM(children(bar)[1]));
  EXPECT_FALSE(wrap->checked());
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(children(popup)[1])));
  // Exactly one entry is expected: neither set_checked(true) above nor the update of the popup
  // after the click in the bar may report an activation. GTK emits "activate" for a check item
  // whose state is set from code too, so the two cases have to be told apart.
  EXPECT_EQ(activated, (std::vector<std::string>{"wrap"}));

  auto separator = shell::MenuNode::create(Kind::predefined, "sep", "", shell::MenuRole::separator);
  auto copy = shell::MenuNode::create(Kind::predefined, "copy", "", shell::MenuRole::copy);
  // From Open, Wrap lines: inserting at 1 gives Open, -, Wrap lines; inserting at 0 gives Copy,
  // Open, -, Wrap lines; removing open leaves the list checked below. The "Copy" label comes from
  // the role, as the node was created with empty text.
  ASSERT_TRUE(menu->insert(separator, 1));
  ASSERT_TRUE(menu->insert(copy, 0));
  ASSERT_TRUE(menu->remove(*open));
  for (GtkWidget* shell : {popup, bar}) EXPECT_EQ(labels(shell), (std::vector<std::string>{"Copy", "-", "Wrap lines"}));

  gtk_widget_destroy(popup);
  g_object_unref(popup);
  gtk_widget_destroy(bar);
  g_object_unref(bar);
}

TEST_F(MenuNodeTest, IconItemsShowTheirPixelsInEveryPlace) {
  auto menu = shell::MenuNode::create(Kind::menu, "root", "");
  auto red = shell::MenuNode::create(Kind::icon, "red", "Red");
  red->set_icon(shell::RgbaImage{1, 1, {255, 0, 0, 255}});
  ASSERT_TRUE(menu->append(red));
  GtkWidget* popup = g_object_ref_sink(menu->build_menu({}));
  GtkWidget* bar = g_object_ref_sink(menu->build_menu_bar({}, nullptr));
  // Relies on the layout of an icon item: its single child is a box, and the image is the first
  // widget in that box.
  auto image_of = [](GtkWidget* shell) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(children(shell)[0]));
    return GTK_IMAGE(children(box)[0]);
  };
  for (GtkWidget* shell : {popup, bar}) {
    GdkPixbuf* shown = gtk_image_get_pixbuf(image_of(shell));
    ASSERT_NE(shown, nullptr);
    // The pixbuf belongs to the image and is not unreferenced here. Its first four bytes are the
    // red, green, blue and alpha of the only pixel.
    const guint8* pixel = gdk_pixbuf_read_pixels(shown);
    EXPECT_EQ(std::vector<int>(pixel, pixel + 4), (std::vector<int>{255, 0, 0, 255}));
  }
  red->set_icon(std::nullopt);
  // Clearing the icon empties the image but keeps the widget, which image_of still has to find as
  // first in the box.
  for (GtkWidget* shell : {popup, bar}) EXPECT_EQ(gtk_image_get_storage_type(image_of(shell)), GTK_IMAGE_EMPTY);
  for (GtkWidget* shell : {popup, bar}) {
    gtk_widget_destroy(shell);
    g_object_unref(shell);
  }
}

TEST_F(MenuNodeTest, RefusesImpossibleStructures) {
  auto menu = shell::MenuNode::create(Kind::menu, "root", "");
  auto sub = shell::MenuNode::create(Kind::submenu, "sub", "More");
  auto item = shell::MenuNode::create(Kind::item, "item", "Item");
  ASSERT_TRUE(menu->append(sub));
  ASSERT_TRUE(sub->append(item));
  EXPECT_EQ(menu->find("item"), item);  // found through the submenu

  // The calls run while this table is being initialised, in the order written. Each one must be
  // refused without changing anything: the "1 items" message and the nesting steps below count on
  // menu still holding just sub.
  const struct {
    const char* what;
    shell::Result<void> result;
    const char* message;
  } cases[] = {
      {"into an item", item->append(shell::MenuNode::create(Kind::item, "x", "X")), "only menus and submenus hold items"},
      {"past the end", menu->insert(shell::MenuNode::create(Kind::item, "x", "X"), 2),
       "position 2 is past the end of 1 items"},
      {"a menu as item", sub->append(shell::MenuNode::create(Kind::menu, "m", "")), "a menu cannot be an item; use a submenu"},
      {"into itself", sub->append(sub), "a submenu cannot hold itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.message);
  }
  // Nesting is bounded whichever end a page builds from: every level is a popup window.
  auto level = sub;
  // sub sits at level 1 under menu, so this adds levels 2 to 16 and leaves `level` at the deepest
  // one allowed. An item placed in it would be at level 17.
  for (int i = 2; i <= 16; ++i) {
    auto deeper = shell::MenuNode::create(Kind::submenu, "level", "Level");
    ASSERT_TRUE(level->append(deeper)) << i;
    level = deeper;
  }
  auto too_deep = level->append(shell::MenuNode::create(Kind::item, "x", "X"));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "menus nest at most 16 levels deep");
  auto tower = shell::MenuNode::create(Kind::submenu, "tower", "Tower");
  ASSERT_TRUE(tower->append(shell::MenuNode::create(Kind::item, "x", "X")));
  // Here the subtree was built first: tower would land on level 17 and its item on 18.
  EXPECT_FALSE(level->append(tower));
  ASSERT_TRUE(menu->remove(*sub));
  // Out of the menu, sub's chain is a level shallower: one more item fits.
  EXPECT_TRUE(level->append(shell::MenuNode::create(Kind::item, "x", "X")));

  auto removed = menu->remove_at(1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "position 1 is past the end of 0 items");
}

TEST_F(MenuNodeTest, SharedSubmenusAreCountedAtEveryPlaceTheyAppear) {
  const std::string too_many = "a menu shows at most 4096 items in all, a shared submenu's counted at each place it appears";
  // Ten levels, each holding ten copies of the one below: few objects, 10^10 places.
  std::vector<std::shared_ptr<shell::MenuNode>> levels{shell::MenuNode::create(Kind::submenu, "level-0", "Level 0")};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(levels[0]->append(shell::MenuNode::create(Kind::item, "leaf", "Leaf")));
  std::vector<std::size_t> copies;
  for (int level = 1; level < 10; ++level) {
    levels.push_back(shell::MenuNode::create(Kind::submenu, "level-" + std::to_string(level), "Level"));
    std::size_t made = 0;
    for (int i = 0; i < 10; ++i) {
      // The same node is appended repeatedly, which is allowed; each copy counts as itself plus
      // everything below it.
      auto added = levels.back()->append(levels[level - 1]);
      if (!added) {
        EXPECT_EQ(added.error().message, too_many) << level;
        break;
      }
      ++made;
    }
    copies.push_back(made);
  }
  // 10, 110 and 1110 items fit; three copies of 1111 shown items, then one more at each level.
  EXPECT_EQ(copies, (std::vector<std::size_t>{10, 10, 3, 1, 1, 1, 1, 1, 1}));
  // Many places share this id; the search goes down through all the levels and returns the first
  // leaf.
  EXPECT_EQ(levels[9]->find("leaf"), levels[0]->items()[0]);

  // A refused item leaves the shown menus as they were; the node is not held by it.
  auto menu = shell::MenuNode::create(Kind::menu, "menu", "");
  ASSERT_TRUE(menu->append(levels[3]));
  GtkWidget* popup = g_object_ref_sink(levels[3]->build_menu({}));
  ASSERT_FALSE(levels[3]->append(levels[2]));
  EXPECT_EQ(children(popup).size(), 3u);
  EXPECT_EQ(levels[3]->items().size(), 3u);
  // Removing by node takes out one of the three equal entries, not all of them.
  ASSERT_TRUE(levels[3]->remove(*levels[2]));
  EXPECT_EQ(children(popup).size(), 2u);

  // A submenu shared by a small and a full menu: the full one refuses for both.
  auto shared = shell::MenuNode::create(Kind::submenu, "shared", "Shared");
  auto small = shell::MenuNode::create(Kind::menu, "small", "");
  auto full = shell::MenuNode::create(Kind::menu, "full", "");
  ASSERT_TRUE(small->append(shared));
  ASSERT_TRUE(full->append(shared));
  ASSERT_TRUE(full->append(levels[2]));  // 1 + 1111
  ASSERT_TRUE(full->append(levels[2]));
  ASSERT_TRUE(full->append(levels[2]));  // 3335 with the empty shared one
  ASSERT_TRUE(full->append(shared));     // now shown twice
  // With shared shown twice, full starts at 3 × 1111 + 2 = 3335 and each new item adds 2, so 380
  // items bring it to 4095. small is nowhere near the limit.
  for (int i = 0; i < 380; ++i) ASSERT_TRUE(shared->append(shell::MenuNode::create(Kind::item, "x", "X"))) << i;
  auto over = shared->append(shell::MenuNode::create(Kind::item, "x", "X"));  // 4095 + 2
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, too_many);
  // Shown once less, the full menu has room for the shared one's growth again.
  EXPECT_TRUE(full->remove(*shared));
  // With one place left, full shows 3333 + 1 + 380 = 3714, and each further item adds only 1.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(shared->append(shell::MenuNode::create(Kind::item, "x", "X"))) << i;

  gtk_widget_destroy(popup);
  g_object_unref(popup);
}

TEST_F(MenuNodeTest, WindowMenuBarSitsAboveTheContentAndIsReplaced) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* content = gtk_label_new("content");
  gtk_container_add(GTK_CONTAINER(window), content);
  gtk_widget_show_all(window);

  auto first = shell::MenuNode::create(Kind::menu, "first", "");
  ASSERT_TRUE(first->append(shell::MenuNode::create(Kind::submenu, "file", "File")));
  auto second = shell::MenuNode::create(Kind::menu, "second", "");
  ASSERT_TRUE(second->append(shell::MenuNode::create(Kind::submenu, "edit", "Edit")));

  ASSERT_TRUE(shell::set_window_menu(GTK_WINDOW(window), first.get(), {}));
  // This box is fetched once and used to the end, so the later calls must keep it and swap only
  // the bar inside it.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  ASSERT_TRUE(GTK_IS_BOX(box));
  auto parts = children(box);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(GTK_IS_MENU_BAR(parts[0]));
  EXPECT_EQ(labels(parts[0]), (std::vector<std::string>{"File"}));
  // Comparing pointers shows that the original content widget was moved into the box, not
  // recreated.
  EXPECT_EQ(parts[1], content);

  ASSERT_TRUE(shell::set_window_menu(GTK_WINDOW(window), second.get(), {}));
  parts = children(box);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(labels(parts[0]), (std::vector<std::string>{"Edit"}));

  // A null menu takes the bar away and leaves the content in the box.
  ASSERT_TRUE(shell::set_window_menu(GTK_WINDOW(window), nullptr, {}));
  EXPECT_EQ(children(box), (std::vector<GtkWidget*>{content}));
  // No g_object_unref follows, because the test took no reference: GTK owns a toplevel window
  // until it is destroyed.
  gtk_widget_destroy(window);
}

}  // namespace
