/*
 * Exercises the headless host and the scripted dialogs without a display. In the host tests that
 * need a running loop, settings go to build(), the loop then runs on a thread of its own, and the
 * test thread acts as the outside caller until it requests an exit or restart and joins. Handlers
 * and setup hooks are registered before build(), and what they record is compared with the
 * expected sequence. The dialog tests need no loop: answers are queued first, and each panel call
 * is then compared with the answer it should have taken.
 */
#include "platform/fake/headless_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using pavo::testing::error_of;

namespace pavo::platform {
namespace {

// The default check allows every command, so a test that is not about access needs no setup.
// Passing nullptr instead leaves the settings with an empty check.
HostSettings one_window(AccessCheck check = [](std::string_view, const CallerInfo&) { return true; }) {
  HostSettings s;
  WindowSettings main;
  main.label = "main";
  main.url = "https://page.example/";
  main.inner_size = {false, 100, 100};
  s.windows.push_back(main);
  s.access_check = std::move(check);
  return s;
}

// Runs the host's loop on a thread of its own: that thread is the main thread.
class Loop {
 public:
  explicit Loop(HeadlessHost& host) : host_(host), thread_([this] { status_ = host_.run(); }) {}
  ~Loop() { join(); }
  // The joinable() guard lets a test join explicitly and the destructor call this again: joining a
  // thread twice would throw.
  int join() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  HeadlessHost& host_;
  std::thread thread_;
  int status_ = -1;
};

TEST(HeadlessHost, RunOnMainHandsValuesAcrossThreads) {
  HeadlessHost host;
  ASSERT_TRUE(host.build(one_window()).has_value());
  Loop loop(host);
  std::thread::id main_id;
  // The comma expression stores the id and then yields true, giving run_on_main a value to hand
  // back. main_id may be read afterwards because the call returns only once the work is done.
  ASSERT_TRUE(run_on_main(host, [&] { return main_id = std::this_thread::get_id(), true; }).has_value());
  EXPECT_NE(main_id, std::this_thread::get_id());
  // On the main thread itself the work runs at once (no self-deadlock).
  auto nested = run_on_main(host, [&] { return run_on_main(host, [&] { return host.on_main_thread(); }); });
  ASSERT_TRUE(nested.has_value());
  // The results nest: the outer optional says the outer work ran, the inner one carries the answer
  // of the work started from the main thread.
  EXPECT_EQ(*nested, std::optional<bool>(true));
  // A failure on the main thread comes back as nothing, and the loop goes on.
  EXPECT_FALSE(run_on_main(host, []() -> int { throw std::runtime_error("dialog failed"); }).has_value());
  EXPECT_EQ(run_on_main(host, [] { return 5; }), 5);
  host.request_exit(0);
  EXPECT_EQ(loop.join(), 0);
  // Once the loop has ended, nothing more runs there.
  EXPECT_FALSE(run_on_main(host, [] { return 1; }).has_value());
}

TEST(HeadlessHost, ExitRequestsCanBeHeldBack) {
  HeadlessHost host;
  std::vector<std::string> seen;
  std::atomic<int> held{0};
  // The handler fills `seen` without a lock, so the test reads it only after joining the loop
  // thread.
  host.set_run_event_handler([&](Host& h, RunEvent& e) {
    switch (e.kind()) {
      case RunEvent::Kind::ready:
        seen.push_back("ready");
        break;
      case RunEvent::Kind::exit_requested:
        seen.push_back("exit_requested:" + (e.exit_code() ? std::to_string(*e.exit_code()) : std::string("none")));
        // The post-increment lets only the first request be held back: it sees 0, while the
        // request for code 3 sees 1 and goes through.
        if (held++ == 0) {
          e.prevent_exit();
          h.request_exit(3);  // the hook asks again later, with a code
        }
        break;
      case RunEvent::Kind::exit:
        seen.push_back("exit:" + std::to_string(*e.exit_code()));
        break;
    }
  });
  ASSERT_TRUE(host.build(one_window()).has_value());
  Loop loop(host);
  host.request_exit(std::nullopt);
  EXPECT_EQ(loop.join(), 3);
  // The request without a code is prevented, so no exit event follows it. The second request
  // carries 3, which reaches both the exit event and the loop's status.
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit_requested:none", "exit_requested:3", "exit:3"}));
}

TEST(HeadlessHost, RestartEndsTheLoop) {
  HeadlessHost host;
  ASSERT_TRUE(host.build(one_window()).has_value());
  Loop loop(host);
  host.request_restart();
  EXPECT_EQ(loop.join(), 0);
  // The status 0 is the same as after request_exit(0), so this flag is what tells a restart from a
  // plain exit.
  EXPECT_TRUE(host.restart_requested());
}

TEST(HeadlessHost, CallsAreCheckedAndAlwaysAnswered) {
  HeadlessHost host;
  host.set_invoke_handler([](IpcCall& call) {
    if (call.command == "drop_it") {
      // Moving the call into a local makes its responder die with this scope. The waiting caller
      // must still get an answer, here the error text checked below.
      IpcCall taken = std::move(call);  // taken and never answered
      return true;
    }
    if (call.command == "twice") {
      call.responder.reply(Reply::json(json::OrderedJson(1)));
      call.responder.reply(Reply::json(json::OrderedJson(2)));
      return true;
    }
    // Returning false disowns the command, which the caller sees as "not found".
    return false;
  });
  // The handler does not know "refused" either, so the ACL text instead of "not found" shows that
  // the check decides first.
  ASSERT_TRUE(host.build(one_window([](std::string_view c, const CallerInfo&) { return c != "refused"; })).has_value());
  Loop loop(host);
  EXPECT_EQ(host.call("refused", "{}", host.page_caller()).text, "Command refused not allowed by ACL");
  EXPECT_EQ(host.call("unknown", "{}", host.page_caller()).text, "Command unknown not found");
  EXPECT_EQ(host.call("drop_it", "{}", host.page_caller()).text, "the command ended without an answer");
  // The first reply, 1, stands; the later 2 does not replace it.
  EXPECT_EQ(host.call("twice", "{}", host.page_caller()).value, 1);
  host.request_exit(0);
  loop.join();
}

TEST(HeadlessHost, WithoutAnAccessCheckEverythingIsRefused) {
  HeadlessHost host;
  host.set_invoke_handler([](IpcCall& call) {
    call.responder.reply(Reply::null());
    return true;
  });
  // The handler would answer any command, so the refusal can only come from the empty check.
  ASSERT_TRUE(host.build(one_window(nullptr)).has_value());
  Loop loop(host);
  EXPECT_EQ(host.call("anything", "{}", host.page_caller()).text, "Command anything not allowed by ACL");
  host.request_exit(0);
  loop.join();
}

TEST(HeadlessHost, ScriptsAndWindowEvents) {
  HeadlessHost host;
  std::vector<WindowEvent::Kind> events;
  host.set_setup([&](Host& h) -> std::expected<void, std::string> {
    h.add_window_listener("main", [&](const WindowEvent& e) { events.push_back(e.kind); });
    return {};
  });
  std::vector<std::string> sunk;
  host.on_eval([&](std::string_view label, const std::string& script) { sunk.push_back(std::string(label) + ":" + script); });
  ASSERT_TRUE(host.build(one_window()).has_value());
  Loop loop(host);
  EXPECT_TRUE(host.window_event("main", WindowEvent{WindowEvent::Kind::dropped, {"/tmp"}}));
  EXPECT_FALSE(host.window_event("other", WindowEvent{WindowEvent::Kind::dropped, {"/tmp"}}));
  // One entry: the event for the unknown label "other" reached no listener. Reading the list here
  // relies on window_event having delivered before it returned.
  EXPECT_EQ(events, std::vector<WindowEvent::Kind>{WindowEvent::Kind::dropped});
  EXPECT_TRUE(host.eval("main", "a()").has_value());
  EXPECT_FALSE(host.eval("other", "b()").has_value());
  host.fail_evals("gone");
  EXPECT_EQ(error_of(host.eval("main", "c()")), "gone");
  // Of three scripts only the first arrives: an unknown label and a forced failure both stop a
  // script before the sink.
  EXPECT_EQ(sunk, std::vector<std::string>{"main:a()"});
  host.request_exit(0);
  loop.join();
  // Clears the forced failure, so the refusal below is due to the ended loop and not to "gone".
  host.fail_evals(std::nullopt);
  EXPECT_FALSE(host.eval("main", "d()").has_value());  // the loop has ended
}

TEST(HeadlessHost, ManagedStatesByType) {
  struct Counter {
    int n = 0;
  };
  HeadlessHost host;
  EXPECT_FALSE(host.has_state<Counter>());
  host.manage(std::make_shared<Counter>(Counter{4}));
  EXPECT_EQ(host.state<Counter>().n, 4);
  EXPECT_EQ(host.shared_state<Counter>().get(), &host.state<Counter>());
  // The death checks run in a child process, so the aborts leave this host as it was.
  EXPECT_DEATH(host.manage(std::make_shared<Counter>()), "registered twice");
  EXPECT_DEATH((void)host.state<std::string>(), "before it was registered");
}

TEST(ScriptedDialogs, AnswerInOrderAsAUserWould) {
  ScriptedDialogs dialogs([] { return true; });
  EXPECT_EQ(dialogs.pick_folder("t"), std::nullopt);  // nothing scripted: cancelled
  dialogs.push({ScriptedAnswer::Kind::folder, "/a"});
  dialogs.push({ScriptedAnswer::Kind::save, "/b"});
  dialogs.push({ScriptedAnswer::Kind::file, "/c"});
  dialogs.push({ScriptedAnswer::Kind::file, "/d"});
  EXPECT_EQ(dialogs.pick_folder("t"), std::filesystem::path("/a"));
  // The unfitting answer is still used up, so "/c" is next in line for the following call.
  EXPECT_EQ(dialogs.open_file("t", {}), std::nullopt);  // a save answer does not fit an open panel
  EXPECT_EQ(dialogs.pick_file_or_folder("t"), std::filesystem::path("/c"));
  EXPECT_EQ(dialogs.open_file("t", {}), std::filesystem::path("/d"));

  // The last field is the index of the button that a text answer presses, 1 for "Save" here and 0
  // for "Confirm" below. A cancel answer presses the "Cancel" button wherever it stands.
  SecretAlert save_last{"PAVO Connect · API Key", "text", {"Cancel", "Save"}, 1};
  SecretAlert confirm_first{"PAVO · WRITE", "text", {"Confirm", "Cancel"}, 0};
  dialogs.push({ScriptedAnswer::Kind::text, "typed secret"});
  dialogs.push({ScriptedAnswer::Kind::cancel, {}});
  dialogs.push({ScriptedAnswer::Kind::text, "password1"});
  dialogs.push({ScriptedAnswer::Kind::cancel, {}});
  SecretAlertAnswer a = dialogs.secret_alert(save_last);
  EXPECT_EQ(a.button, 1u);
  EXPECT_EQ(a.text.view(), "typed secret");
  a = dialogs.secret_alert(save_last);
  EXPECT_EQ(a.button, 0u);
  EXPECT_TRUE(a.text.empty());
  a = dialogs.secret_alert(confirm_first);
  EXPECT_EQ(a.button, 0u);
  EXPECT_EQ(a.text.view(), "password1");
  EXPECT_EQ(dialogs.secret_alert(confirm_first).button, 1u);
  // Five panels and four alerts: calls that ended as cancelled are recorded too.
  EXPECT_EQ(dialogs.shown().size(), 9u);
  EXPECT_EQ(dialogs.shown().back(), "secret:PAVO · WRITE");

  // The callable tells the dialogs whether they are on the main thread; with false, even a call
  // with nothing scripted dies instead of returning as cancelled.
  ScriptedDialogs off_main([] { return false; });
  EXPECT_DEATH((void)off_main.pick_folder("t"), "off the main thread");
}

TEST(ScriptedDialogs, SavePanelsKeepWhatTheyWereAskedWith) {
  ScriptedDialogs dialogs([] { return true; });
  const std::vector<FileFilter> history = {FileFilter{"PAVO Vellum History", {"json"}}};
  dialogs.push({ScriptedAnswer::Kind::save, "/tmp/out/chosen.json"});
  // The trailing slash names a folder, to which the suggested file name is appended.
  dialogs.push({ScriptedAnswer::Kind::save, "/tmp/out/"});  // the user keeps the suggested name
  dialogs.push({ScriptedAnswer::Kind::folder, "/tmp/out"});
  EXPECT_EQ(dialogs.save_file("", "PAVO_VELLUM_p1_FULL_PROJECT.json", history),
            std::filesystem::path("/tmp/out/chosen.json"));
  EXPECT_EQ(dialogs.save_file("", "PAVO_VELLUM_p1_LAST_100.json", history),
            std::filesystem::path("/tmp/out/PAVO_VELLUM_p1_LAST_100.json"));
  EXPECT_EQ(dialogs.save_file("Save", "x.txt", {}), std::nullopt);  // a folder answer does not fit
  EXPECT_EQ(dialogs.save_file("", "y.json", history), std::nullopt);  // nothing scripted: cancelled

  const auto asked = dialogs.save_requests();
  // All four calls are kept, including the two that returned nothing.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].title, "");
  EXPECT_EQ(asked[0].suggested_name, "PAVO_VELLUM_p1_FULL_PROJECT.json");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "PAVO Vellum History");
  EXPECT_EQ(asked[0].filters[0].extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(asked[2].title, "Save");
  EXPECT_TRUE(asked[2].filters.empty());
  // The last panel had an empty title, so nothing follows the prefix.
  EXPECT_EQ(dialogs.shown().back(), "save:");
}

}  // namespace
}  // namespace pavo::platform
