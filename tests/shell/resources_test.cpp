/*
 * Checks the table through which pages hold native objects by number, each handle belonging to one
 * window and one kind. Handles go in with `add` or the capped `add_within`, are looked up by
 * window and id, and leave through `close`, `close_window` or `take`; the first two run the
 * object's clean-up and `take` does not. The last test ties the table to the application's
 * lifetime, with another thread still sending while the application is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/fixture.h"
#include "shell/resources.h"

namespace {

using namespace qm::shell;

// Counts clean-ups through a pointer, because the count has to be read after the object itself is
// gone. `kKind` is the word that appears in the table's error messages.
struct Counted : Resource {
  static constexpr std::string_view kKind = "counted";
  explicit Counted(std::atomic<int>* closes) : closes(closes) {}
  std::string_view kind() const override { return kKind; }
  void close() override { ++*closes; }
  std::atomic<int>* closes;
};

struct Other : Resource {
  static constexpr std::string_view kKind = "other";
  std::string_view kind() const override { return kKind; }
};

TEST(ResourceTable, HandlesAreReachedOnlyByTheirWindowAndKind) {
  std::atomic<int> closes = 0;
  ResourceTable table;
  ResourceId a = table.add("main", std::make_shared<Counted>(&closes));
  ResourceId b = table.add("main", std::make_shared<Other>());
  EXPECT_NE(a, b);
  EXPECT_TRUE(table.get_as<Counted>("main", a).ok());

  // Ids start at 1, so `a` is 1 and `b` is 2. Another window's handle gives the same error as an
  // id that was never issued; only a handle of the right window with the wrong kind is named as
  // such.
  struct Case {
    const char* window;
    ResourceId id;
    const char* error;
  } cases[] = {
      {"splashscreen", a, "resource id 1 is invalid"},
      {"main", 99, "resource id 99 is invalid"},
      {"main", b, "resource id 2 is not a counted"},
  };
  for (const auto& c : cases) {
    auto got = table.get_as<Counted>(c.window, c.id);
    ASSERT_FALSE(got.ok()) << c.window << " " << c.id;
    EXPECT_EQ(got.message(), c.error);
  }
  ASSERT_TRUE(table.close("main", a).ok());
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(table.close("main", a).message(), "resource id 1 is invalid");
  EXPECT_EQ(closes.load(), 1);
}

TEST(ResourceTable, ACapCountsOneWindowsHandlesOfOneKind) {
  std::atomic<int> closes = 0;
  ResourceTable table;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(table.add_within("main", std::make_shared<Counted>(&closes), 3).ok());
  auto refused = table.add_within("main", std::make_shared<Counted>(&closes), 3);
  ASSERT_FALSE(refused.ok());
  // Three handles fill the cap and the fourth is refused; the message is the kind with an "s"
  // added.
  EXPECT_EQ(refused.message(), "too many open counteds: close some before opening more");
  EXPECT_EQ(closes.load(), 0) << "a refused handle runs no clean-up";
  // Other kinds and other windows have their own count.
  EXPECT_TRUE(table.add_within("main", std::make_shared<Other>(), 3).ok());
  EXPECT_TRUE(table.add_within("other", std::make_shared<Counted>(&closes), 3).ok());
  // A closed handle makes room again.
  ASSERT_TRUE(table.close("main", 1).ok());
  EXPECT_TRUE(table.add_within("main", std::make_shared<Counted>(&closes), 3).ok());
  // Three Counted, after one was closed and one added, and one Other.
  EXPECT_EQ(table.count("main"), 4u);
}

TEST(ResourceTable, ClosingAWindowClosesEachOfItsHandlesOnce) {
  std::atomic<int> closes = 0;
  ResourceTable table;
  for (int i = 0; i < 10000; ++i) table.add("main", std::make_shared<Counted>(&closes));
  ResourceId kept = table.add("other", std::make_shared<Counted>(&closes));
  EXPECT_EQ(table.count("main"), 10000u);
  table.close_window("main");
  EXPECT_EQ(closes.load(), 10000);
  EXPECT_EQ(table.count("main"), 0u);
  EXPECT_EQ(table.count(), 1u);
  EXPECT_TRUE(table.get("other", kept).ok());
  // Ids are not reused after their handles went.
  EXPECT_GT(table.add("main", std::make_shared<Other>()), kept);
}

// The caller receives the object and with it the duty to clean up; the table only forgets the id.
TEST(ResourceTable, TakeRemovesWithoutCleanUp) {
  std::atomic<int> closes = 0;
  ResourceTable table;
  ResourceId id = table.add("main", std::make_shared<Counted>(&closes));
  auto taken = table.take("main", id);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(closes.load(), 0);
  EXPECT_FALSE(table.get("main", id).ok());
}

// Work on other threads may outlive the application (a socket's last message at shutdown): it
// reaches nothing once the application is gone, and the pages' handles close with it.
TEST(ResourceTable, TheApplicationEndingClosesHandlesAndDropsLateWork) {
  std::atomic<int> closes = 0;
  auto h = qm::shell::testing::build(Builder());
  h.app->resources().add("main", std::make_shared<Counted>(&closes));
  h.app->resources().add("splashscreen", std::make_shared<Counted>(&closes));
  const Channel channel(h.app.get(), "main", h.loop->window("main")->page_generation(), 1);
  // The link is held apart from the application, so it can still be asked after the application is
  // gone.
  const auto link = h.app->link();
  std::atomic<bool> ended = false;
  std::atomic<int> sent_after = 0;
  std::thread late([&] {
    // Sends before, during and after the application ends.
    while (sent_after.load() < 1000) {
      channel.send("{}");
      // Only sends made after the end are counted, so at least 1000 of them hit the destroyed
      // application.
      if (ended.load()) ++sent_after;
    }
  });
  // Destroys the application while the other thread is sending, which is the overlap under test.
  h.app.reset();
  ended = true;
  late.join();
  // One handle in each of the two windows, each closed once.
  EXPECT_EQ(closes.load(), 2);
  EXPECT_FALSE(link->run_on_main([] { ADD_FAILURE() << "ran after the application ended"; }));
  EXPECT_FALSE(link->with([](App&) { ADD_FAILURE() << "used after the application ended"; }));
}

}  // namespace
