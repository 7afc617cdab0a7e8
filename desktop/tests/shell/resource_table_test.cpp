#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "support/spin.hpp"

namespace {

// Records where it was destroyed.
struct Witness {
  Witness(std::atomic<int>* on_main, std::atomic<int>* elsewhere) : gone_on_main(on_main), gone_elsewhere(elsewhere) {}
  Witness(const Witness&) = delete;
  std::atomic<int>* gone_on_main;
  std::atomic<int>* gone_elsewhere;
  ~Witness() { ++*(shell::on_main_thread() ? gone_on_main : gone_elsewhere); }
};

// A page's menus and tray icons are GTK objects: a worker holding the last reference to the
// table must not be the thread that destroys them.
TEST(ResourceTable, ObjectsOfATableAWorkerDropsLastGoOnTheMainThread) {
  shell::mark_main_thread();
  std::atomic<int> on_main = 0;
  std::atomic<int> elsewhere = 0;
  auto table = std::make_shared<shell::ResourceTable>();
  table->add(std::make_shared<Witness>(&on_main, &elsewhere));
  table->add(std::make_shared<Witness>(&on_main, &elsewhere));
  std::thread([held = std::move(table)]() mutable { held.reset(); }).join();
  EXPECT_EQ(elsewhere.load(), 0);
  ASSERT_TRUE(test_support::iterate_until([&] { return on_main.load() == 2; }));
  EXPECT_EQ(elsewhere.load(), 0);

  // On the main thread they go at once.
  auto here = std::make_shared<shell::ResourceTable>();
  here->add(std::make_shared<Witness>(&on_main, &elsewhere));
  here.reset();
  EXPECT_EQ(on_main.load(), 3);
}

}  // namespace
