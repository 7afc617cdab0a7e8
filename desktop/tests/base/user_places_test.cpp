/*
 * Checks how the state folder is chosen from XDG_STATE_HOME, then HOME, then the password
 * database, setting both variables afresh for each row of a table.
 */
#include "base/user_places.hpp"

#include <gtest/gtest.h>

#include "support/desktop_sandbox.hpp"

namespace {

TEST(UserPlaces, StateFolderTakesOnlyAnAbsoluteXdgStateHome) {
  const auto password_home = shell::home_from_password_database();
  // The fifth row dereferences this home, so the test must stop here without one.
  ASSERT_TRUE(password_home);
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    // Empty when HOME is relative: the password database stands in only for an unset HOME.
    std::optional<std::string> expected;
  } cases[] = {
      {"/x/state", "/users/u", "/x/state"},
      {std::nullopt, "/users/u", "/users/u/.local/state"},
      {"", "/users/u", "/users/u/.local/state"},
      {"relative/state", "/users/u", "/users/u/.local/state"},
      {std::nullopt, std::nullopt, *password_home + "/.local/state"},
      {"relative", "also/relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    test_support::ScopedEnv env;
    env.set("XDG_STATE_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(shell::user_state_dir(), c.expected);
    EXPECT_EQ(shell::app_state_dir("app.id"),
              c.expected ? std::optional<std::string>(*c.expected + "/app.id") : std::nullopt);
  }
}

}  // namespace
