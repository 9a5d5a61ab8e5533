// The builder's order, managed state, windows, schemes and the exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/fixture.h"

namespace qm::shell {
namespace {

using testing::Harness;

// Starts whole applications on the headless backend and checks what they do from build to exit.
// Small plugins and hooks append lines to a vector owned by the test, so one comparison checks
// both what happened and in which order. A Builder is filled and then consumed by build, which
// sets up the plugins, creates windows and tray, and then calls the setup hook. Work handed over
// from another thread takes effect when the main loop runs, so tests pump it, wait on a fetch or
// call run before they look.
struct Recorder : Plugin {
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  std::string name() const override { return name_; }
  // Logs the window count at the moment of the call, which shows whether plugins start before any
  // window exists, along with the settings exactly as they were handed in.
  Status setup(App& app, const nlohmann::json& settings) override {
    log_.push_back("setup " + name_ + " windows=" + std::to_string(app.windows().size()) + " settings=" + settings.dump());
    return ok();
  }
  void on_run_event(App&, const RunEvent& event) override {
    if (event.kind == RunEvent::Kind::exit_requested) log_.push_back(name_ + " exit_requested");
    if (event.kind == RunEvent::Kind::exit) log_.push_back(name_ + " exit");
  }
  std::string name_;
  // Held by reference, so the vector must outlive the application; the tests declare it before the
  // builder and the harness.
  std::vector<std::string>& log_;
};

struct Failing : Plugin {
  std::string name() const override { return "single-instance"; }
  Status setup(App&, const nlohmann::json&) override { return fail("another instance runs"); }
};

struct Alpha {};
struct Beta {};

TEST(Build, PluginsInRegistrationOrderThenWindowsThenTrayThenSetup) {
  std::vector<std::string> log;
  Builder builder;
  builder.manage(std::make_shared<Alpha>())
      .plugin(std::make_unique<Recorder>("first", log))
      .plugin(std::make_unique<Recorder>("fs", log))
      .manage(std::make_shared<Beta>())
      .setup([&](App& app) {
        log.push_back("setup hook windows=" + std::to_string(app.windows().size()) +
                      " tray=" + (app.tray("main") ? "yes" : "no"));
        return ok();
      });
  auto context = testing::two_window_context();
  // Only "fs" gets settings, and they are an empty object. It logs {} while "first", which has no
  // entry, logs null, so a plugin can tell the two cases apart.
  context.plugin_settings["fs"] = nlohmann::json::object();
  auto h = testing::build(std::move(builder), context);
  EXPECT_EQ(log, (std::vector<std::string>{"setup first windows=0 settings=null", "setup fs windows=0 settings={}",
                                           "setup hook windows=2 tray=yes"}));
  EXPECT_EQ(h.app->plugin_names(), (std::vector<std::string>{"first", "fs"}));
  // States keep the order of the manage calls, even though two plugins were registered between
  // Alpha and Beta.
  EXPECT_EQ(h.app->states().order(), (std::vector<std::string>{typeid(Alpha).name(), typeid(Beta).name()}));
  auto windows = h.app->windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]->label(), "splashscreen");
  EXPECT_EQ(windows[1]->label(), "main");
  EXPECT_TRUE(windows[0]->is_visible());
  EXPECT_FALSE(windows[1]->is_visible());
}

TEST(Build, AFailingPluginOrSetupHookFailsTheBuild) {
  {
    Builder builder;
    builder.plugin(std::make_unique<Failing>());
    // Builds directly with a headless backend, because here the failed result itself is what gets
    // examined.
    auto app = std::move(builder).build(testing::two_window_context(), std::make_unique<headless::Backend>());
    ASSERT_FALSE(app);
    // A plugin's failure is wrapped with the plugin's name, whereas the message of a failing setup
    // hook below comes through unchanged.
    EXPECT_EQ(app.message(), "plugin single-instance failed to start: another instance runs");
  }
  {
    Builder builder;
    builder.setup([](App&) -> Status { return fail("could not create the tray menu"); });
    auto app = std::move(builder).build(testing::two_window_context(), std::make_unique<headless::Backend>());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.message(), "could not create the tray menu");
  }
  Builder builder;
  // An exception thrown by the hook must not escape build: it comes back as a failed result whose
  // message holds the exception text after a "panic at unknown: " prefix.
  builder.setup([](App&) -> Status { throw std::runtime_error("setup broke"); });
  auto app = std::move(builder).build(testing::two_window_context(), std::make_unique<headless::Backend>());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.message(), "panic at unknown: setup broke");
}

struct SecondLaunch : Plugin {
  std::string name() const override { return "single-instance"; }
  Status setup(App& app, const nlohmann::json&) override {
    // Exiting during setup is not a failure. The build still succeeds, but it stops before
    // windows, tray and setup hook, and run then returns 0.
    app.exit(0);  // handed over to the running instance
    return ok();
  }
};

TEST(Build, APluginThatEndsTheApplicationWhileItStartsLeavesNoWindows) {
  bool setup_ran = false;
  Builder builder;
  builder.plugin(std::make_unique<SecondLaunch>()).setup([&](App&) {
    setup_ran = true;
    return ok();
  });
  auto h = testing::build(std::move(builder));
  EXPECT_TRUE(h.app->windows().empty());
  EXPECT_EQ(h.app->tray("main"), nullptr);
  EXPECT_FALSE(setup_ran);
  EXPECT_EQ(h.app->run(), 0);
}

TEST(Build, ExitFromAnotherThreadEndsTheLoopAfterTheRunEvents) {
  std::vector<std::string> log;
  Builder builder;
  builder.plugin(std::make_unique<Recorder>("p", log));
  auto h = testing::build(std::move(builder));
  // Drops the line logged by the plugin's setup, so that only run events are compared below.
  log.clear();
  auto main = h.app->window("main");
  // The thread may call exit before or after run has started; the expected log is the same either
  // way, with "ready" first.
  std::thread quitter([&] { h.app->exit(0); });
  int code = h.app->run([&](App& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::ready) log.push_back("ready");
    if (event.kind == RunEvent::Kind::exit_requested) log.push_back("exit_requested " + std::to_string(event.code));
    if (event.kind == RunEvent::Kind::exit) log.push_back("exit windows=" + std::to_string(app.windows().size()));
  });
  quitter.join();
  EXPECT_EQ(code, 0);
  // For each event the callback given to run comes before the plugins. Both windows still exist
  // during the exit event and are destroyed only afterwards, so exit handlers can still use them.
  EXPECT_EQ(log, (std::vector<std::string>{"ready", "exit_requested 0", "p exit_requested", "exit windows=2", "p exit"}));
  EXPECT_TRUE(main->is_destroyed());
  EXPECT_TRUE(h.app->windows().empty());
  EXPECT_EQ(h.loop->quit_code(), 0);
}

TEST(Build, ExitDismissesTheOpenDialogsBeforeTheRunEvents) {
  std::vector<std::string> log;
  auto h = testing::build(Builder());
  ModalDialogs& modals = h.app->modal_dialogs();
  // Two dialogs that answer when dismissed, one already answered by a person.
  ModalDialogs::Id print = 0, message = 0;
  // The callback captures the id by reference because opened returns it only after taking the
  // callback. By the time the dialog is dismissed, the variable holds the real id.
  print = modals.opened([&] {
    log.push_back("print dismissed");
    modals.closed(print);
  });
  message = modals.opened([&] {
    log.push_back("message dismissed");
    modals.closed(message);
  });
  const ModalDialogs::Id answered = modals.opened([&] { log.push_back("answered dialog dismissed"); });
  // Closing removes the entry, so its callback must not run at exit and its line must be missing
  // from the log.
  modals.closed(answered);
  h.app->exit(4);
  int code = h.app->run([&](App&, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit) log.push_back("exit");
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"print dismissed", "message dismissed", "exit"}));
  EXPECT_TRUE(modals.empty());
  // With no dialog left open, dismiss_all returns false to say there was nothing to do.
  EXPECT_FALSE(modals.dismiss_all());
}

TEST(Windows, OperationsFromOtherThreadsRunOnTheMainThread) {
  auto h = testing::build(Builder());
  auto main = h.app->window("main");
  // The join makes sure both operations have been handed over before the checks. Their true
  // results mean accepted, not yet carried out.
  std::thread([&] {
    EXPECT_TRUE(main->show());
    EXPECT_TRUE(main->set_focus());
  }).join();
  EXPECT_FALSE(main->is_visible()) << "nothing runs before the main loop drains";
  h.loop->pump();
  EXPECT_TRUE(main->is_visible());
  EXPECT_EQ(h.loop->window("main")->operations(), (std::vector<std::string>{"show", "focus"}));
}

TEST(Windows, CloseRequestsRunTheListenersWhichMayKeepTheWindow) {
  std::vector<std::string> log;
  Builder builder;
  builder.on_window_event([&](Window& w, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) log.push_back("hook " + w.label());
  });
  auto h = testing::build(std::move(builder));
  auto main = h.app->window("main");
  // Turns a close into a hide: prevent_close keeps the window alive, and hide takes it off the
  // screen.
  main->on_event([&](const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) {
      e.prevent_close();
      (void)main->hide();
    }
  });
  ASSERT_TRUE(main->show());
  h.loop->window("main")->user_close();
  EXPECT_FALSE(main->is_destroyed());
  EXPECT_FALSE(main->is_visible());
  // Returns true although the listener keeps the window, so the result does not tell whether the
  // window is gone.
  EXPECT_TRUE(main->close());  // a programmatic close asks too
  EXPECT_FALSE(main->is_destroyed());

  auto splash = h.app->window("splashscreen");
  EXPECT_TRUE(splash->close());
  EXPECT_TRUE(splash->is_destroyed());
  // The label no longer finds the window, but the shared handle taken earlier can still be called
  // and reports the failure itself.
  EXPECT_EQ(h.app->window("splashscreen"), nullptr);
  EXPECT_FALSE(splash->show()) << "a closed window refuses operations";
  // The builder's hook sees both requests for main, including those its own listener prevented.
  EXPECT_EQ(log, (std::vector<std::string>{"hook main", "hook main", "hook splashscreen"}));
}

TEST(Windows, DroppedFilesReachTheWindowEventHook) {
  std::vector<std::string> dropped;
  std::string where;
  Builder builder;
  builder.on_window_event([&](Window& w, const WindowEvent& e) {
    if (e.kind != WindowEvent::Kind::drag_drop) return;
    where = w.label();
    dropped = e.paths;
  });
  auto h = testing::build(std::move(builder));
  h.loop->window("main")->user_drop({"/home/u/a b.fountain", "/home/u/c.pdf"});
  EXPECT_EQ(where, "main");
  EXPECT_EQ(dropped, (std::vector<std::string>{"/home/u/a b.fountain", "/home/u/c.pdf"}));
}

TEST(Schemes, FrontEndPagesComeFromTheAssetSource) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps test processes that run at the same time out of each
  // other's files.
  fs::path root = fs::temp_directory_path() / ("qm-pages-" + std::to_string(::getpid()));
  fs::create_directories(root / "app");
  std::ofstream(root / "app" / "index.html") << "<p>main</p>";
  auto context = testing::two_window_context();
  context.assets = std::make_shared<DirectoryAssetSource>(root);
  auto h = testing::build(Builder(), context);
  // The address names a folder, and the answer is the index.html inside it.
  auto page = h.page().fetch("quillmoor-app://localhost/app/");
  ASSERT_TRUE(h.wait(page));
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>main</p>");
  auto post = h.page().fetch("quillmoor-app://localhost/app/", "POST");
  ASSERT_TRUE(h.wait(post));
  EXPECT_EQ(post->status, 405);
  auto unknown = h.page().fetch("nosuch://localhost/");
  // No pumping is needed: a scheme nobody registered ends the fetch at once, with status 0 instead
  // of an HTTP status.
  EXPECT_TRUE(unknown->done);
  EXPECT_EQ(unknown->status, 0);
  fs::remove_all(root);
}

TEST(Schemes, ARegisteredSchemeMayAnswerLaterFromAnotherThread) {
  std::vector<std::thread> threads;
  Builder builder;
  builder.register_uri_scheme("quillstream", [&](App&, SchemeRequest request, SchemeResponder responder) {
    // Path and query are copied into strings because the request is gone once the handler returns,
    // while the thread may still be running. The responder is moved along, so the thread alone can
    // answer.
    threads.emplace_back([path = std::string(request.path()), range = std::string(request.query()),
                          responder = std::move(responder)]() mutable {
      SchemeResponse response;
      response.status = 206;
      response.mime = "video/mp4";
      response.body = path + "?" + range;
      EXPECT_TRUE(responder.respond(std::move(response)));
      // A request is answered once. The second attempt returns false and leaves the 206 answer as
      // it was.
      EXPECT_FALSE(responder.respond({}));
    });
  });
  // Returns without answering, so the responder is destroyed unused and the page gets status 500
  // instead of waiting forever.
  builder.register_uri_scheme("silent", [](App&, SchemeRequest, SchemeResponder) {});
  auto h = testing::build(std::move(builder));
  auto call = h.page().fetch("quillstream://localhost/media/1?bytes=0-9");
  ASSERT_TRUE(h.wait(call));
  EXPECT_EQ(call->status, 206);
  EXPECT_EQ(call->body, "/media/1?bytes=0-9");
  auto silent = h.page().fetch("silent://localhost/");
  ASSERT_TRUE(h.wait(silent));
  EXPECT_EQ(silent->status, 500) << "a dropped responder still answers";
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qm::shell
