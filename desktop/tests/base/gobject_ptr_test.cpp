#include "base/gobject_ptr.hpp"

#include <gtest/gtest.h>

namespace {

// A floating object, as a new widget is, without needing a display.
GType floating_type() {
  static const GType type = g_type_register_static_simple(G_TYPE_INITIALLY_UNOWNED, "GObjectPtrTestFloating",
                                                          sizeof(GInitiallyUnownedClass), nullptr,
                                                          sizeof(GInitiallyUnowned), nullptr, GTypeFlags(0));
  return type;
}

// Becomes null when the object is finalized.
struct Watched {
  GObject* object;
  explicit Watched(gpointer p) : object(G_OBJECT(p)) {
    g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(&object));
  }
  ~Watched() {
    if (object) g_object_remove_weak_pointer(object, reinterpret_cast<gpointer*>(&object));
  }
  unsigned refs() const { return object ? object->ref_count : 0; }
};

TEST(GObjectPtr, AdoptSinkTakesTheFloatingReferenceOrAddsOne) {
  Watched floating(g_object_new(floating_type(), nullptr));
  {
    const auto owner = shell::GObjectPtr<GObject>::adopt_sink(floating.object);
    EXPECT_FALSE(g_object_is_floating(floating.object));
    EXPECT_EQ(floating.refs(), 1u);
  }
  EXPECT_EQ(floating.object, nullptr) << "the one reference was ours";

  // Already sunk by another owner: ours is an extra reference, and theirs survives ours.
  Watched sunk(g_object_ref_sink(g_object_new(floating_type(), nullptr)));
  {
    const auto owner = shell::GObjectPtr<GObject>::adopt_sink(sunk.object);
    EXPECT_EQ(sunk.refs(), 2u);
  }
  ASSERT_EQ(sunk.refs(), 1u);
  g_object_unref(sunk.object);
  EXPECT_EQ(sunk.object, nullptr);
}

TEST(GObjectPtr, CopiesShareMovesHandOnAndTheLastOwnerReleases) {
  Watched watched(g_object_new(G_TYPE_OBJECT, nullptr));
  auto first = shell::GObjectPtr<GObject>::adopt(watched.object);
  {
    auto copy = first;
    EXPECT_EQ(watched.refs(), 2u);
    auto moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved.get(), watched.object);
    EXPECT_EQ(watched.refs(), 2u) << "a move takes no reference";
    const auto borrowed = shell::GObjectPtr<GObject>::retain(watched.object);
    EXPECT_EQ(watched.refs(), 3u);
  }
  EXPECT_EQ(watched.refs(), 1u);

  // Assigning over an owner releases what it held; self-assignment keeps it.
  const auto& same = first;
  first = same;
  EXPECT_EQ(watched.refs(), 1u);
  first = shell::GObjectPtr<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  EXPECT_EQ(watched.object, nullptr);
  EXPECT_NE(first.get(), nullptr);
}

}  // namespace
