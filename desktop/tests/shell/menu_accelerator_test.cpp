#include <gtest/gtest.h>

#include "shell/menu.hpp"

namespace {

TEST(GtkAccelerator, TranslatesThePageForm) {
  const struct {
    const char* page;
    const char* gtk;
  } cases[] = {
      {"CmdOrCtrl+Shift+K", "<Primary><Shift>k"},
      {"commandorcontrol+alt+F12", "<Primary><Alt>F12"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl++", "<Control>plus"},
      {"Super+ArrowUp", "<Super>Up"},
      {"Shift+PageDown", "<Shift>Page_Down"},
      {"Alt+Enter", "<Alt>Return"},
      {"Ctrl+,", "<Control>comma"},
      {"Option+Cmd+/", "<Alt><Super>slash"},
      {"Ctrl+Ctrl+5", "<Control>5"},
      {"F1", "F1"},
      {"Shift+F24", "<Shift>F24"},
      {"Escape", "Escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto gtk = shell::gtk_accelerator(c.page);
    ASSERT_TRUE(gtk) << gtk.error().message;
    EXPECT_EQ(*gtk, c.gtk);
  }
}

// Ctrl+ has a separator with nothing after it, unlike Ctrl++. GTK's own angle-bracket form is
// refused as a key name.
TEST(GtkAccelerator, RefusesWhatNamesNoSingleKey) {
  const struct {
    const char* page;
    const char* message;
  } cases[] = {
      {"", "invalid accelerator ``: it names no key"},
      {"Ctrl+Shift", "invalid accelerator `Ctrl+Shift`: it names no key"},
      {"Ctrl+", "invalid accelerator `Ctrl+`: it ends in +"},
      {"Hyper+K", "invalid accelerator `Hyper+K`: `Hyper` is no modifier"},
      {"Ctrl+KK", "invalid accelerator `Ctrl+KK`: `KK` is no key"},
      {"F25", "invalid accelerator `F25`: `F25` is no key"},
      {"Ctrl+<Shift>k", "invalid accelerator `Ctrl+<Shift>k`: `<Shift>k` is no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto gtk = shell::gtk_accelerator(c.page);
    ASSERT_FALSE(gtk);
    EXPECT_EQ(gtk.error().message, c.message);
  }
}

TEST(MenuRole, KnowsLinuxItemsAndNamesTheOtherPlatformsOnes) {
  EXPECT_EQ(*shell::menu_role("SelectAll"), shell::MenuRole::select_all);
  EXPECT_EQ(*shell::menu_role("CloseWindow"), shell::MenuRole::close_window);
  // A known item of another platform gets its own message, apart from a misspelt name.
  auto services = shell::menu_role("Services");
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().message, "the predefined item Services is only available on macOS");
  auto unknown = shell::menu_role("Teleport");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown predefined item `Teleport`");
}

}  // namespace
