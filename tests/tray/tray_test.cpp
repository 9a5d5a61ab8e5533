// The windows, the tray menu and the splash screen, driven through the in-memory shell.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "shell/fixture.h"
#include "tray/windows.h"

namespace qm::tray {
namespace {

using shell::testing::Harness;

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    // Runs while the harness is being built, with the same three steps for each test. A failure in
    // a step that returns a Status ends the set-up with that error.
    builder.setup([](shell::App& app) -> Status {
      QM_TRY_VOID(install_tray_menu(app));
      intercept_main_close(app);
      return install_empty_app_menu(app);
    });
    h_ = shell::testing::build(std::move(builder));
  }
  // The window's calls in the order they were made, such as "show" then "focus". The list keeps
  // growing, so later calls are appended to earlier ones.
  std::vector<std::string> ops(std::string_view label) { return h_.loop->window(label)->operations(); }
  // Runs the fail-safe's body to its end on a thread of its own, as the set-up hook does.
  void fail_safe(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    // Joined before pumping: what the thread hands to the main thread is waiting in the loop by
    // then, and the pump carries it out. Without the pump the tests would see no change.
    std::thread([&] { splash_fail_safe(*h_.app, delay); }).join();
    h_.loop->pump();
  }
  Harness h_;
};

TEST_F(Windows, TrayMenuHasOpenAndQuitInOrder) {
  auto tray = h_.app->tray("main");
  ASSERT_TRUE(tray && tray->menu());
  const auto& items = tray->menu()->items;
  // Asserted rather than expected, because the lines below index both items.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "tray-open-window");
  EXPECT_EQ(items[0].text, "Open Window");
  EXPECT_EQ(items[1].id, "tray-quit");
  EXPECT_EQ(items[1].text, "Quit Quillmoor");
  EXPECT_TRUE(items[0].enabled && items[1].enabled);
  EXPECT_FALSE(items[0].accelerator || items[1].accelerator);
  EXPECT_TRUE(tray->show_menu_on_left_click());
  ASSERT_TRUE(h_.app->app_menu());
  EXPECT_TRUE(h_.app->app_menu()->items.empty());
  // The application menu must be set, though empty, and set just once; an empty menu alone
  // wouldn't show that the step ran.
  EXPECT_EQ(h_.loop->app_menu_sets(), 1);
}

TEST_F(Windows, PageReadySignalRevealsMainAndClosesTheSplashOnce) {
  close_splashscreen(*h_.app);
  EXPECT_TRUE(h_.app->window("main")->is_visible());
  EXPECT_EQ(h_.app->window("splashscreen"), nullptr);
  EXPECT_EQ(ops("main"), (std::vector<std::string>{"show", "focus"}));
  // Again later: shows and focuses "main" again and finds no splash screen.
  close_splashscreen(*h_.app);
  EXPECT_EQ(ops("main"), (std::vector<std::string>{"show", "focus", "show", "focus"}));
}

TEST_F(Windows, ReadySignalFromAnotherThreadIsCarriedToTheMainThread) {
  std::thread([&] { close_splashscreen(*h_.app); }).join();
  // Still hidden although the call has returned: off the main thread the work is merely queued,
  // and the pump below does it.
  EXPECT_FALSE(h_.app->window("main")->is_visible());
  h_.loop->pump();
  EXPECT_TRUE(h_.app->window("main")->is_visible());
  EXPECT_EQ(h_.app->window("splashscreen"), nullptr);
}

TEST_F(Windows, ClosingMainOnlyHidesIt) {
  close_splashscreen(*h_.app);
  h_.loop->window("main")->user_close();
  auto main = h_.app->window("main");
  ASSERT_NE(main, nullptr);
  // The window object must survive the close, since the tray item shows this same window again
  // later.
  EXPECT_FALSE(main->is_destroyed());
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(h_.loop->quit_called()) << "closing windows never quits";
}

TEST_F(Windows, OpenWindowRestoresShowsAndFocusesAMinimisedMain) {
  close_splashscreen(*h_.app);
  // Minimised and hidden together, so showing alone would not be enough to bring the window back.
  h_.loop->window("main")->user_minimize();
  h_.loop->window("main")->user_hide();
  ASSERT_TRUE(h_.loop->tray("main")->click("tray-open-window"));
  auto main = h_.app->window("main");
  EXPECT_TRUE(main->is_visible());
  EXPECT_FALSE(main->is_minimized());
  auto o = ops("main");
  // The list already starts with "show" and "focus" from closing the splash screen, so just the
  // last three entries belong to the click. Unminimizing comes before showing.
  EXPECT_EQ(std::vector<std::string>(o.end() - 3, o.end()), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(Windows, QuitEndsTheApplicationWithCodeZero) {
  std::vector<shell::RunEvent::Kind> events;
  // Clicked before the loop runs: run then finds the quit already asked for and returns instead of
  // waiting.
  ASSERT_TRUE(h_.loop->tray("main")->click("tray-quit"));
  int code = h_.app->run([&](shell::App&, const shell::RunEvent& e) { events.push_back(e.kind); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events.back(), shell::RunEvent::Kind::exit);
  EXPECT_TRUE(h_.app->windows().empty());
}

TEST_F(Windows, UnknownMenuIdsAreIgnored) {
  on_tray_menu_event(*h_.app, "tray-something");
  // Gives work that the handler might have queued a chance to run; without it the two checks below
  // would pass too early.
  h_.loop->pump();
  EXPECT_FALSE(h_.loop->quit_called());
  EXPECT_FALSE(h_.app->window("main")->is_visible());
}

TEST_F(Windows, FailSafeDoesNothingWhenThePageSignalledReady) {
  log::Capture capture;
  // Leaves "main" visible, which is the state in which the fail-safe stays silent and adds no
  // further show or focus.
  close_splashscreen(*h_.app);
  fail_safe();
  EXPECT_TRUE(capture.messages(log::Level::warn).empty());
  EXPECT_EQ(ops("main"), (std::vector<std::string>{"show", "focus"}));
}

TEST_F(Windows, FailSafeRevealsMainWhenThePageNeverSignals) {
  log::Capture capture;
  // One millisecond is cut down to "0s" in the warning checked below.
  fail_safe(std::chrono::milliseconds(1));  // names the delay in whole seconds
  EXPECT_TRUE(h_.app->window("main")->is_visible());
  EXPECT_EQ(h_.app->window("splashscreen"), nullptr);
  auto warnings = capture.messages(log::Level::warn, "quill_moor_lib");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "splash fail-safe fired after 0s: frontend never signalled ready, revealing main window anyway");
}

TEST_F(Windows, FailSafeShowsMainAgainWhenTheUserHidItBeforeTheDelay) {
  close_splashscreen(*h_.app);
  // The splash screen is long gone here, yet the fail-safe still fires. It goes by whether "main"
  // is visible, not by whether the page ever signalled.
  h_.loop->window("main")->user_close();  // hidden
  // Captured from here on, so the one warning counted below can come just from the fail-safe.
  log::Capture capture;
  fail_safe();
  EXPECT_TRUE(h_.app->window("main")->is_visible());
  EXPECT_EQ(capture.messages(log::Level::warn).size(), 1u);
}

TEST(MissingPieces, WithoutTrayOrMainTheSetUpStepsOnlyWarn) {
  auto context = shell::testing::two_window_context();
  context.tray.reset();
  // Relies on "main" being the last window in the context, which leaves the splash screen.
  context.windows.pop_back();  // no "main"
  log::Capture capture;
  shell::Builder builder;
  // The steps must treat a missing tray or window as a warning and not an error, or the build
  // would fail here. The warnings come in the order of the steps.
  builder.setup([](shell::App& app) -> Status {
    QM_TRY_VOID(install_tray_menu(app));
    intercept_main_close(app);
    return ok();
  });
  auto h = shell::testing::build(std::move(builder), context);
  EXPECT_EQ(capture.messages(log::Level::warn, "quill_moor_lib::tray"),
            (std::vector<std::string>{"tray 'main' not found; skipping tray menu setup",
                                      "window 'main' not found; skipping close interception"}));
  show_main_window(*h.app);  // nothing to show, nothing fails
  // Closing the splash screen must work even when there is no main window to reveal in its place.
  close_splashscreen(*h.app);
  EXPECT_EQ(h.app->window("splashscreen"), nullptr);
}

TEST(NoTrayHost, ClosingMainQuitsWithTheExitCleanUpAndTheLogSaysWhy) {
  log::Capture capture;
  shell::Builder builder;
  builder.setup([](shell::App& app) -> Status {
    QM_TRY_VOID(install_tray_menu(app));
    intercept_main_close(app);
    return ok();
  });
  // The context does ask for a tray icon; it is the desktop that has no place for it. With no tray
  // there would be no way back to a hidden window, so closing "main" has to quit.
  auto h = shell::testing::build(std::move(builder), shell::testing::two_window_context(), /*tray_host=*/false);
  EXPECT_EQ(h.app->tray("main"), nullptr);
  auto why = capture.messages(log::Level::warn, "quill_moor_lib::shell");
  ASSERT_EQ(why.size(), 1u);
  EXPECT_NE(why[0].find("no status-notifier host"), std::string::npos) << why[0];

  close_splashscreen(*h.app);
  // The same set-up as in the fixture merely hides the window on this call. Here it asks for the
  // quit that run then carries out.
  h.loop->window("main")->user_close();
  std::vector<shell::RunEvent::Kind> events;
  int code = h.app->run([&](shell::App&, const shell::RunEvent& e) { events.push_back(e.kind); });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), shell::RunEvent::Kind::exit) << "the exit clean-up runs";
  EXPECT_TRUE(h.app->windows().empty());
}

TEST(SplashThread, StartsUnnamedAndEnds) {
  auto h = shell::testing::build(shell::Builder());
  // With "main" already visible the thread finds nothing to do when its delay ends.
  close_splashscreen(*h.app);
  auto thread = start_splash_fail_safe(*h.app, std::chrono::milliseconds(1));
  ASSERT_TRUE(thread);
  // Joined while the harness still lives, because the thread was given a reference to its app.
  thread->join();
  EXPECT_FALSE(thread->panicked());
}

}  // namespace
}  // namespace qm::tray
