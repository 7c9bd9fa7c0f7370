// The timeline switch, the current-timeline recovery and the undo preview on
// a real, mapped and watched project folder with a real grant, state store,
// timelines, journal and ledger; switches killed at every step by a helper
// process (or held there while the test acts), and then settled by the same
// request, another request or the recovery.

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <utility>

#include "ledger/vellum_store.h"
#include "restore/vellum_restore_commands.h"
#include "restore/vellum_restore_history.h"
#include "restore_fixture.h"
#include "stores/project_run_mark.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::restore_test {
namespace {

namespace rc = vellum_restore_commands;
namespace tl = vellum_timeline;

using Folder = std::map<std::string, std::pair<std::string, bool>>;

// The files alone: a restore leaves a folder it emptied in place, since
// states hold no folders.
Folder files(Folder folder) {
  std::erase_if(folder, [](const auto& entry) { return entry.first.ends_with("/"); });
  return folder;
}

// Stops the timeline store at one point of a finish, as a crash there would
// leave it: while it records its switch (its operation row written, its event
// stored, linked, or its publication rolled back) or after it recorded it,
// before it removed the intent.
std::string g_stop_point;
std::optional<std::string> stop_at_point(std::string_view point) {
  if (point == g_stop_point) return std::string(code(TimelineError::store_failed));
  return std::nullopt;
}

// Two timelines: "main", active, with its head at the folder as it is (B),
// and "alt", forked from main's first state (A). Switching to "alt" restores
// A over B.
class TimelineSwitchTest : public RestoreFixture {
 protected:
  void SetUp() override {
    RestoreFixture::SetUp();
    put("a.txt", "alpha");
    put("bin/run", "#!/bin/sh\n", true);
    put("dir/b.txt", "beta");
    put("keep.txt", "same");
    grant();
    folder_a_ = folder();
    root_a_ = captured().state_root;
    ASSERT_FALSE(root_a_.empty());
    create_root_timeline("main", root_a_);
    put("a.txt", "ALPHA changed");
    remove("dir");
    put("new.txt", "fresh");
    ::chmod((root_ / "bin/run").c_str(), 0644);
    settle();
    folder_b_ = folder();
    root_b_ = captured().state_root;
    ASSERT_NE(root_a_, root_b_);
    ASSERT_EQ(active()->state_root, root_b_);
    auto alt = tl::create_timeline({"alt", kProject, root_a_, "alt", std::string("main"), 2000});
    ASSERT_TRUE(alt.has_value()) << code(alt.error());
  }

  rc::CommandOutcome<ActiveTimelineRef> switch_to(const std::string& target, const std::string& operation = "op-1",
                                                  bool confirmed = true, const std::string& project = kProject) {
    return rc::pavo_vellum_switch_timeline(app_.host, watchers_, {operation, project, target, confirmed});
  }
  ActiveTimelineRef switched(const std::string& target, const std::string& operation = "op-1") {
    auto done = switch_to(target, operation);
    EXPECT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
    return done ? *done : ActiveTimelineRef{};
  }
  // A switch whose timeline store fails at `point` (see stop_at_point).
  rc::CommandOutcome<ActiveTimelineRef> switch_stopped_at(std::string_view point, const std::string& target,
                                                          const std::string& operation) {
    g_stop_point = "timeline:" + std::string(point);
    return testing::run_with(testing::with_fault(&stop_at_point), [&] { return switch_to(target, operation); });
  }
  rc::CommandOutcome<ActiveTimelineRef> recover(const std::string& name, const std::string& project = kProject) {
    return rc::pavo_vellum_recover_current_timeline(app_.host, watchers_, {project, name});
  }
  std::optional<SwitchIntentV0> intent() {
    auto read = tl::switch_intent(kProject);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::nullopt;
  }
  long count(const std::string& action) {
    auto actions = ledger_actions();
    return std::count(actions.begin(), actions.end(), action);
  }
  void expect_ledger_verifies() {
    auto verified = vellum_store::verify_project_full(kProject);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
  }
  std::vector<std::string> head_operations(const std::string& timeline) {
    auto points = tl::list_timeline_head_history(kProject, timeline);
    EXPECT_TRUE(points.has_value());
    std::vector<std::string> out;
    if (points) {
      for (const auto& p : *points) out.push_back(p.operation_id);
    }
    return out;
  }

  // Runs the helper switch to `target` and lets it die at `point`.
  void crash_at(const std::string& point, const std::string& target = "alt", const std::string& operation = "op-1") {
    // The helper is the application now; this process watches again when
    // it next asks, as a restarted application would.
    watchers_.stop_all();
    const testing::ProcessResult run = testing::run_process(
        {PAVO_SWITCH_CRASH_HELPER_PATH, home_.path().string(), kProject, target, operation, point});
    ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
    EXPECT_EQ(project_run_mark::is_held(kProject, RunMarkKind::switch_claim), false);
    EXPECT_EQ(project_run_mark::is_held(kProject), false);
  }

  // Until the project's watchers have journalled an event of `kind` on `path`
  // after the first `from` bytes of the journal. A settle alone can end before
  // a busy watcher read the event at all; the next request would then see the
  // journal grow and answer, rightly, that the folder is still changing.
  bool journalled(std::size_t from, const std::string& kind, const std::string& path) const {
    const std::string needle = "\"event_kind\":\"" + kind + "\",\"relative_paths\":[\"" + path + "\"]";
    return state_commands_test::eventually([&] {
      auto bytes = vellum_workspace::read_observation_bytes(kProject);
      return bytes && bytes->size() > from && bytes->find(needle, from) != std::string::npos;
    });
  }

  std::string root_a_;
  std::string root_b_;
  Folder folder_a_;
  Folder folder_b_;
};

TEST_F(TimelineSwitchTest, ASwitchRestoresTheTargetHeadAndARepeatAnswersWithoutARestore) {
  const ActiveTimelineRef done = switched(" alt\t", " op-1 ");
  EXPECT_EQ(done.timeline_id, "alt");
  EXPECT_EQ(done.state_root, root_a_);
  EXPECT_FALSE(done.switch_event_hash.empty());
  EXPECT_EQ(folder(), folder_a_);
  EXPECT_EQ(active(), done);
  EXPECT_FALSE(intent().has_value());
  const auto record = journal_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, Status::COMPLETED);
  EXPECT_EQ(record->plan.target_state_root, root_a_);
  EXPECT_EQ(count("timeline.switched"), 1);
  EXPECT_EQ(count("restore.completed"), 1);

  // The same request again: the target is active, nothing is restored.
  EXPECT_EQ(switched("alt", "op-1"), done);
  EXPECT_EQ(journal_record(), record);
  EXPECT_EQ(count("restore.completed"), 1);
  EXPECT_EQ(count("timeline.switched"), 1);

  // And back, under another operation.
  const ActiveTimelineRef back = switched("main", "op-2");
  EXPECT_EQ(back.timeline_id, "main");
  EXPECT_EQ(back.state_root, root_b_);
  EXPECT_EQ(files(folder()), files(folder_b_));
  EXPECT_EQ(count("timeline.switched"), 2);
  expect_ledger_verifies();
}

// A switch back leaves "dir" as an empty folder; a head that holds a file in
// its place is still switched to.
TEST_F(TimelineSwitchTest, ASwitchPutsAFileInPlaceOfAFolderAnEarlierSwitchEmptied) {
  put("dir", "a file now");
  settle();
  const std::string root_c = captured().state_root;
  remove("dir");
  settle();
  ASSERT_EQ(captured().state_root, root_b_);
  auto third = tl::create_timeline({"third", kProject, root_c, "third", std::string("main"), 4000});
  ASSERT_TRUE(third.has_value()) << code(third.error());

  switched("alt", "op-1");
  switched("main", "op-2");
  ASSERT_TRUE(fs::is_directory(root_ / "dir") && fs::is_empty(root_ / "dir"));
  const ActiveTimelineRef done = switched("third", "op-3");
  EXPECT_EQ(done.state_root, root_c);
  EXPECT_EQ(folder()["dir"], std::make_pair(std::string("a file now"), false));
  EXPECT_EQ(count("timeline.switched"), 3);
  expect_ledger_verifies();
}

TEST_F(TimelineSwitchTest, RefusalsAndSwitchesThatNeedNoRestore) {
  watchers_.stop_all();
  // Confirmation first, whatever the ids, and no watcher is started.
  for (const std::string id : {"", " ", "nobody"}) {
    EXPECT_EQ(code_of(switch_to(id, id, false, id)), "vellum_timeline_switch_confirmation_required");
  }
  EXPECT_EQ(code_of(switch_to("alt", "op-1", false)), "vellum_timeline_switch_confirmation_required");
  EXPECT_FALSE(watchers_.is_active(kProject));
  EXPECT_EQ(code_of(switch_to("alt", "op-1", true, "nobody")), "vellum_state_workspace_unavailable");

  // A target that names no timeline, after the folder was verified.
  EXPECT_EQ(code_of(switch_to("missing")), "vellum_timeline_invalid");
  // The active timeline: answered as it is.
  const ActiveTimelineRef before = *active();
  EXPECT_EQ(switched("main", "op-0"), before);

  // A timeline whose head is the folder: only the switch event.
  auto twin = tl::create_timeline({"twin", kProject, root_b_, "twin", std::string("main"), 3000});
  ASSERT_TRUE(twin.has_value());
  const ActiveTimelineRef to_twin = switched("twin", "op-3");
  EXPECT_EQ(to_twin.timeline_id, "twin");
  EXPECT_EQ(to_twin.state_root, root_b_);
  EXPECT_EQ(count("timeline.switched"), 1);
  EXPECT_FALSE(journal_record().has_value());
  EXPECT_FALSE(intent().has_value());
  EXPECT_EQ(folder(), folder_b_);
}

// The active timeline's head moves with every capture: its archive is
// refused and changes nothing, and the next capture moves the head as before.
// Once the project switched away, the timeline is archived.
TEST_F(TimelineSwitchTest, ArchivingTheActiveTimelineIsRefusedAndCapturesGoOn) {
  // An edit captured moves the active timeline's head to it.
  auto capture_onto = [&](const std::string& timeline, const std::string& content) {
    put("a.txt", content);
    settle();
    auto after = capture();
    ASSERT_TRUE(after.has_value()) << code_of(after) << "\n" << diag_;
    EXPECT_EQ(active()->timeline_id, timeline);
    EXPECT_EQ(active()->state_root, after->state_root);
    EXPECT_EQ(tl::get_timeline(kProject, timeline).value()->current_state_root, after->state_root);
  };
  const long events = static_cast<long>(ledger_actions().size());
  auto refused = tl::archive_timeline("op-arch", kProject, "main", 5000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), TimelineError::active_archive_refused);
  EXPECT_EQ(static_cast<long>(ledger_actions().size()), events);
  EXPECT_EQ(tl::get_timeline(kProject, "main").value()->status, TimelineStatus::active);
  capture_onto("main", "after the refusal");

  switched("alt");
  auto archived = tl::archive_timeline("op-arch", kProject, "main", 6000);
  ASSERT_TRUE(archived.has_value()) << code(archived.error());
  EXPECT_EQ(archived->status, TimelineStatus::archived);
  EXPECT_EQ(count("timeline.archived"), 1);
  capture_onto("alt", "on alt");
  expect_ledger_verifies();
}

// A home's stored timelines may still hold an archived timeline that is the
// active one (archives of the active timeline were once accepted). Its head
// no longer moves, so a switch is the way on, and it must not be refused for
// the archive.
TEST_F(TimelineSwitchTest, AnArchivedActiveTimelineCanBeLeftByASwitch) {
  auto twin = tl::create_timeline({"twin", kProject, root_b_, "twin", std::string("main"), 3000});
  ASSERT_TRUE(twin.has_value());
  EXPECT_EQ(switched("twin", "op-0").timeline_id, "twin");
  execute("vellum-timelines.v0.sqlite3", "UPDATE vellum_timelines SET status = 'ARCHIVED' WHERE timeline_id = ?1",
          {"twin"});
  EXPECT_EQ(active()->timeline_id, "twin");

  const ActiveTimelineRef done = switched("alt", "op-1");
  EXPECT_EQ(done.timeline_id, "alt");
  EXPECT_EQ(done.state_root, root_a_);
  EXPECT_EQ(files(folder()), files(folder_a_));
  EXPECT_FALSE(intent().has_value());
  expect_ledger_verifies();
}

// A switch whose restore has one file step, killed right after that step:
// the folder is at the target, the journal never recorded the step, and the
// status read ends the record UNKNOWN. The recovery refuses a folder at the
// target, so the switch's own request must finish it.
TEST_F(TimelineSwitchTest, ASwitchKilledAfterItsLastFileStepIsFinishedByItsOwnRequest) {
  std::vector<StateFileInput> inputs;
  for (const auto& [path, file] : files(folder_b_)) {
    if (path != "new.txt") inputs.push_back({path, bytes_of(file.first), file.second});
  }
  auto near = vellum_state_store::store_state(kProject, captured().coverage_policy_version, inputs);
  ASSERT_TRUE(near.has_value());
  ASSERT_TRUE(tl::create_timeline({"near", kProject, near->state_root, "near", std::string("main"), 2500}).has_value());
  Folder expected = folder_b_;
  expected.erase("new.txt");

  crash_at("MUTATING", "near");
  EXPECT_EQ(files(folder()), files(expected));
  auto read = rc::pavo_vellum_restore_status(app_.host, watchers_, kProject);
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read);
  ASSERT_EQ((*read)->status, Status::UNKNOWN);
  EXPECT_EQ(code_of(recover("Kept")), "vellum_timeline_conflict");

  const ActiveTimelineRef done = switched("near");
  EXPECT_EQ(done.timeline_id, "near");
  EXPECT_EQ(done.state_root, near->state_root);
  EXPECT_FALSE(intent().has_value());
  EXPECT_EQ(captured().state_root, near->state_root);
  expect_ledger_verifies();
}

// An operation id may take the whole identifier length; the switch's own
// derived ids must not push it past the limit.
TEST_F(TimelineSwitchTest, AnOperationIdOfTheLongestLengthSwitches) {
  const std::string longest(192, 'o');
  EXPECT_EQ(code_of(switch_to("alt", longest + "o")), "vellum_timeline_invalid");
  EXPECT_EQ(switched("main", longest), *active());
  const ActiveTimelineRef done = switched("alt", longest);
  EXPECT_EQ(done.timeline_id, "alt");
  EXPECT_EQ(folder(), folder_a_);
  EXPECT_EQ(switched("alt", longest), done);
  expect_ledger_verifies();
}

TEST_F(TimelineSwitchTest, ALiveSwitchKeepsItsIntentFromCapturesRecoveriesAndOtherSwitches) {
  {
    // Held in this process, as a running switch holds it.
    auto claim = project_run_mark::take(kProject, RunMarkKind::switch_claim);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(code_of(switch_to("alt")), "vellum_timeline_switch_in_progress");
  }

  // A switch held right after its restore captured the before-state, in a
  // process of its own.
  watchers_.stop_all();
  const fs::path paused = home_.path() / "paused";
  const pid_t pid = testing::start_child({PAVO_SWITCH_CRASH_HELPER_PATH, home_.path().string(), kProject, "alt",
                                          "op-1", "BEFORE_STATE_CAPTURED", paused.string()},
                                         false);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(state_commands_test::eventually([&] { return fs::exists(paused); }, std::chrono::seconds(120)));
  ASSERT_TRUE(intent().has_value());
  EXPECT_EQ(code_of(capture()), "vellum_timeline_switch_recovery_required");
  EXPECT_EQ(code_of(switch_to("main", "op-2")), "vellum_timeline_switch_in_progress");
  EXPECT_EQ(code_of(recover("Kept")), "vellum_timeline_conflict");
  ASSERT_TRUE(intent().has_value());
  EXPECT_EQ(intent()->operation_id, "op-1");

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The switch is gone: its intent is stale, and the capture discards it.
  auto after = capture();
  ASSERT_TRUE(after.has_value()) << code_of(after) << "\n" << diag_;
  EXPECT_EQ(after->state_root, root_b_);
  EXPECT_FALSE(intent().has_value());
  EXPECT_EQ(active()->timeline_id, "main");
  EXPECT_EQ(folder(), folder_b_);
}

// What runs when the ledger next opens a connection; set by a test, taken
// by the first opening.
std::function<void()> g_on_next_ledger_open;

void run_on_next_ledger_open(SQLite::Database&) {
  if (auto run = std::exchange(g_on_next_ledger_open, nullptr)) run();
}

// A whole switch lands between a capture's last look at the folder and its
// head move. The captured folder was main's: alt's head must not be moved
// onto it, while the folder now holds alt's state.
TEST_F(TimelineSwitchTest, ACaptureOvertakenByASwitchMovesNoHeadOfTheTarget) {
  env::Env hooks = testing::with_observer([&](std::string_view point) {
    // The capture's next ledger read comes after it has compared the folder.
    if (point == "capture:after_store") g_on_next_ledger_open = [&] { switched("alt"); };
  });
  hooks.ledger_connection = &run_on_next_ledger_open;
  auto during = testing::run_with(std::move(hooks), [&] { return capture(); });
  ASSERT_FALSE(g_on_next_ledger_open);

  EXPECT_EQ(code_of(during), "vellum_timeline_conflict");
  EXPECT_EQ(folder(), folder_a_);
  EXPECT_EQ(active()->timeline_id, "alt");
  EXPECT_EQ(active()->state_root, root_a_);
  EXPECT_EQ(tl::get_timeline(kProject, "alt").value()->current_state_root, root_a_);
  EXPECT_EQ(tl::get_timeline(kProject, "main").value()->current_state_root, root_b_);
  expect_ledger_verifies();
}

// ---- switches killed at each step -------------------------------------------------------------------------

struct SwitchCrash {
  const char* point;
  const char* repeat_answer;  // what the same request answers; "" when it completes the switch
  bool folder_changed;        // whether the folder is at neither A nor B afterwards
};

class SwitchCrashTest : public TimelineSwitchTest, public ::testing::WithParamInterface<SwitchCrash> {};

TEST_P(SwitchCrashTest, TheSameRequestCompletesItOrTheRecoveryKeepsTheFolder) {
  const SwitchCrash c = GetParam();
  crash_at(c.point);

  auto repeated = switch_to("alt", "op-1");
  if (std::string(c.repeat_answer).empty()) {
    ASSERT_TRUE(repeated.has_value()) << code_of(repeated) << "\n" << diag_;
    EXPECT_EQ(repeated->timeline_id, "alt");
    EXPECT_EQ(repeated->state_root, root_a_);
    EXPECT_EQ(folder(), folder_a_);
    EXPECT_FALSE(intent().has_value());
    EXPECT_EQ(count("timeline.switched"), 1);
    EXPECT_EQ(code_of(recover("Kept")), "vellum_timeline_recovery_intent_missing");
  } else {
    EXPECT_EQ(code_of(repeated), c.repeat_answer);
    ASSERT_TRUE(intent().has_value());
    // Given up: the folder stays as it is and becomes main's head.
    EXPECT_EQ(code_of(recover("Snapshot 1")), "vellum_timeline_recovery_name_invalid");
    const Folder kept = folder();
    auto recovered = recover("  Kept  ");
    ASSERT_TRUE(recovered.has_value()) << code_of(recovered) << "\n" << diag_;
    EXPECT_EQ(recovered->timeline_id, "main");
    EXPECT_FALSE(intent().has_value());
    EXPECT_EQ(folder(), kept);
    const auto recover_ops = head_operations("main");
    const bool moved = std::count(recover_ops.begin(), recover_ops.end(), "recover-op-1") == 1;
    EXPECT_EQ(moved, c.folder_changed);
    EXPECT_EQ(recovered->state_root == root_b_, !c.folder_changed);
    auto named = vellum_state_store::list_named_states(kProject);
    ASSERT_TRUE(named.has_value());
    EXPECT_TRUE(std::any_of(named->begin(), named->end(), [&](const auto& s) {
      return s.state.state_root == recovered->state_root && s.display_name == "Kept";
    }));
    // Settled: a new switch runs from there.
    const ActiveTimelineRef again = switched("alt", "op-2");
    EXPECT_EQ(again.state_root, root_a_);
    EXPECT_EQ(folder(), folder_a_);
  }
  expect_ledger_verifies();
}

TEST_P(SwitchCrashTest, AnotherRequestSettlesTheEarlierSwitchFirst) {
  const SwitchCrash c = GetParam();
  crash_at(c.point);
  const Folder left = folder();

  // Back to main under another operation.
  auto other = switch_to("main", "op-2");
  ASSERT_TRUE(other.has_value()) << code_of(other) << "\n" << diag_;
  EXPECT_EQ(other->timeline_id, "main");
  EXPECT_FALSE(intent().has_value());
  if (c.folder_changed) {
    // The stopped switch's partial folder became main's head.
    EXPECT_EQ(folder(), left);
    EXPECT_EQ(head_operations("main").back(), "recover-op-1");
  } else {
    EXPECT_EQ(other->state_root, root_b_);
    EXPECT_EQ(files(folder()), files(folder_b_));
  }
  expect_ledger_verifies();
}

INSTANTIATE_TEST_SUITE_P(EachStep, SwitchCrashTest,
                         ::testing::Values(SwitchCrash{"previewed", "", false},
                                           SwitchCrash{"prepared", "", false},
                                           SwitchCrash{"AUTHORIZED", "vellum_timeline_switch_recovery_required", false},
                                           SwitchCrash{"BEFORE_STATE_CAPTURED",
                                                       "vellum_timeline_switch_recovery_required", false},
                                           SwitchCrash{"MUTATING", "vellum_timeline_switch_recovery_required", true},
                                           SwitchCrash{"RECONCILING", "", false},
                                           SwitchCrash{"VERIFIED", "", false},
                                           SwitchCrash{"restored", "", false},
                                           SwitchCrash{"marked", "", false},
                                           SwitchCrash{"finished", "", false}),
                         [](const auto& info) { return std::string(info.param.point); });

TEST_F(TimelineSwitchTest, AMarkedSwitchWhoseFolderChangedSinceNeedsRecovery) {
  crash_at("marked");
  ASSERT_EQ(folder(), folder_a_);
  put("a.txt", "edited after the restore");
  const Folder edited = folder();

  EXPECT_EQ(code_of(switch_to("alt", "op-1")), "vellum_timeline_switch_recovery_required");
  ASSERT_TRUE(intent().has_value());
  EXPECT_EQ(intent()->status, SwitchIntentStatus::restore_completed);
  EXPECT_EQ(active()->timeline_id, "main");
  EXPECT_EQ(folder(), edited);
}

TEST_F(TimelineSwitchTest, AnEarlierSwitchWhoseFolderReachedItsTargetUnfinished) {
  // The switch stopped with its intent prepared and the restore previewed;
  // then the user put the target's files in place by hand.
  crash_at("prepared");
  put("a.txt", "alpha");
  put("dir/b.txt", "beta");
  remove("new.txt");
  ::chmod((root_ / "bin/run").c_str(), 0755);
  settle();
  ASSERT_EQ(folder(), folder_a_);
  EXPECT_EQ(code_of(switch_to("main", "op-2")), "vellum_timeline_switch_recovery_required");
  // Not stale: the folder is at the switch's target.
  EXPECT_EQ(code_of(recover("Kept")), "vellum_timeline_conflict");
  ASSERT_TRUE(intent().has_value());
  // The switch's own request finds its plan stale; since the restore never
  // began, intent and preview go.
  EXPECT_EQ(code_of(switch_to("alt", "op-1")), "vellum_restore_plan_stale");
  EXPECT_FALSE(intent().has_value());
  EXPECT_FALSE(journal_record().has_value());
}

TEST_F(TimelineSwitchTest, ARestoreThatEndedPartialKeepsItsIntentUntilSetAside) {
  rc::SwitchHooks hooks;
  hooks.execute.after_journal_state = [&](Status s) {
    if (s != Status::RECONCILING) return;
    // In place and seen by the watcher (after the restore's own changes)
    // before the restore looks at the folder.
    const std::size_t from = journal_size();
    put("intruder.txt", "x");
    EXPECT_TRUE(journalled(from, "Create(File)", "intruder.txt"));
    settle();
  };
  auto done = rc::execute_bound_timeline_switch(app_.host, watchers_, kProject, "alt", "op-1", hooks);
  EXPECT_EQ(code_of(done), "vellum_restore_post_verify_failed");
  ASSERT_TRUE(intent().has_value());
  EXPECT_EQ(intent()->status, SwitchIntentStatus::prepared);
  EXPECT_EQ(journal_record()->status, Status::PARTIAL);
  EXPECT_EQ(code_of(switch_to("alt", "op-1")), "vellum_timeline_switch_recovery_required");

  // Every operation was done and the restore closed with its event: with
  // the folder at the earlier target, another request sets the intent
  // aside and starts afresh, which meets a folder the active timeline does
  // not show.
  const std::size_t from = journal_size();
  remove("intruder.txt");
  ASSERT_TRUE(journalled(from, "Remove(File)", "intruder.txt"));
  settle();
  EXPECT_EQ(code_of(switch_to("main", "op-2")), "vellum_timeline_conflict");
  EXPECT_FALSE(intent().has_value());
  EXPECT_EQ(active()->timeline_id, "main");
}

TEST_F(TimelineSwitchTest, AnIntentThatIsNotStaleBlocksOtherSwitches) {
  // An earlier switch left its intent, and since then another timeline
  // became active: the intent is not stale at its source.
  ASSERT_TRUE(tl::prepare_switch_intent({"op-1", kProject, "main", root_b_, "alt", root_a_, hex64('1'), hex64('2'),
                                         4000})
                  .has_value());
  auto twin = tl::create_timeline({"twin", kProject, root_b_, "twin", std::string("main"), 3000});
  ASSERT_TRUE(twin.has_value());
  ASSERT_TRUE(tl::commit_verified_switch("op-0", kProject, "twin", root_b_, 4500).has_value());
  EXPECT_EQ(code_of(switch_to("main", "op-2")), "vellum_timeline_switch_in_progress");
  EXPECT_EQ(code_of(capture()), "vellum_timeline_switch_recovery_required");
  ASSERT_TRUE(intent().has_value());
  // Its own request finds no restore of its in the journal.
  EXPECT_EQ(code_of(switch_to("alt", "op-1")), "vellum_timeline_switch_restore_missing");
}

TEST_F(TimelineSwitchTest, AnInterruptedRestoreIsSeenThroughBeforeAFreshSwitch) {
  // A plain restore killed while it verified its result; then the folder
  // changed again, so it cannot complete. The switch sees it to its end first.
  auto preview = rc::pavo_vellum_restore_preview(app_.host, watchers_, {kProject, root_a_, RestoreScope::FULL, {}});
  ASSERT_TRUE(preview.has_value()) << code_of(preview);
  const testing::ProcessResult run = testing::run_process(
      {PAVO_RESTORE_CRASH_HELPER_PATH, home_.path().string(), kProject, preview->plan.plan_hash, "RECONCILING"});
  ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
  put("intruder.txt", "x");
  settle();
  // The status read ends it PARTIAL and answers why.
  EXPECT_EQ(code_of(switch_to("alt")), "vellum_restore_post_verify_failed");
  EXPECT_EQ(journal_record()->status, Status::PARTIAL);
  EXPECT_TRUE(journal_record()->terminal_event_hash.has_value());
  EXPECT_FALSE(intent().has_value());
}

TEST_F(TimelineSwitchTest, AFinishStoppedWhileOrAfterItRecordsItsSwitchIsCompletedLater) {
  long switches = 0;
  int round = 0;
  for (const std::string_view point : {"switch:after_pending", "switch:after_ingest", "switch:after_link",
                                       "switch:before_commit", "finish:after_commit"}) {
    // Settled by the same request, then by another one.
    for (const bool same : {true, false}) {
      SCOPED_TRACE(std::string(point) + (same ? " same" : " other"));
      const std::string operation = "op-" + std::to_string(++round);
      const auto stopped = switch_stopped_at(point, "alt", operation);
      EXPECT_EQ(code_of(stopped), "vellum_timeline_store_failed");
      ASSERT_TRUE(intent().has_value());
      EXPECT_EQ(intent()->status, SwitchIntentStatus::restore_completed);
      const ActiveTimelineRef before = *active();
      const bool recorded = point == "finish:after_commit";
      EXPECT_EQ(before.timeline_id, recorded ? "alt" : "main");

      const ActiveTimelineRef done = switched("alt", same ? operation : "settle-" + operation);
      EXPECT_EQ(done.timeline_id, "alt");
      EXPECT_EQ(done.state_root, root_a_);
      if (recorded) {
        EXPECT_EQ(done, before);
      }
      EXPECT_FALSE(intent().has_value());
      // One switch event, however often its finish ran.
      EXPECT_EQ(count("timeline.switched"), ++switches);
      // Nothing blocks the project any more: captures and switches run.
      auto after = capture();
      EXPECT_TRUE(after.has_value()) << code_of(after);
      EXPECT_EQ(switched("main", "back-" + operation).timeline_id, "main");
      EXPECT_EQ(count("timeline.switched"), ++switches);
    }
  }
  expect_ledger_verifies();
}

// A finish stopped once it had written its switch (its event stored, or the
// target made active), before it removed the intent, and the folder edited
// since: the switch stands, so a later request completes it instead of
// asking for a recovery that would leave a switch event in the ledger that
// never took effect, or could not run at all.
TEST_F(TimelineSwitchTest, ASwitchRecordedBeforeItsIntentWentIsFinishedAfterTheFolderChanged) {
  long switches = 0;
  int round = 0;
  for (const std::string_view point : {"switch:after_ingest", "finish:after_commit"}) {
    for (const bool same : {true, false}) {
      SCOPED_TRACE(std::string(point) + (same ? " same request" : " another request"));
      const std::string operation = "op-" + std::to_string(++round);
      const auto stopped = switch_stopped_at(point, "alt", operation);
      ASSERT_EQ(code_of(stopped), "vellum_timeline_store_failed");
      ASSERT_TRUE(intent().has_value());
      const std::string target_root = intent()->target_state_root;
      ++switches;
      const std::size_t from = journal_size();
      put("a.txt", "edited after the switch " + operation);
      ASSERT_TRUE(journalled(from, "Modify(Data(Content))", "a.txt"));
      settle();
      const Folder edited = folder();

      if (same) {
        // A restore previewed meanwhile has replaced the switch's own record.
        auto previewed =
            rc::pavo_vellum_restore_preview(app_.host, watchers_, {kProject, root_b_, RestoreScope::FULL, {}});
        ASSERT_TRUE(previewed.has_value()) << code_of(previewed);
        const ActiveTimelineRef done = switched("alt", operation);
        EXPECT_EQ(done.timeline_id, "alt");
        EXPECT_EQ(done.state_root, target_root);
      } else {
        // The earlier switch is finished first; the folder then differs from
        // the active head, which a switch refuses until it is captured.
        EXPECT_EQ(code_of(switch_to("main", "back-" + operation)), "vellum_timeline_conflict");
      }
      EXPECT_FALSE(intent().has_value());
      EXPECT_EQ(count("timeline.switched"), switches);
      EXPECT_EQ(folder(), edited);
      // The edit is captured onto the switched-to timeline, and the project
      // switches on from there.
      auto after = capture();
      ASSERT_TRUE(after.has_value()) << code_of(after);
      EXPECT_EQ(active()->timeline_id, "alt");
      EXPECT_EQ(active()->state_root, after->state_root);
      EXPECT_EQ(switched("main", "back-" + operation).timeline_id, "main");
      ++switches;
    }
  }
  expect_ledger_verifies();
}

// A finish stopped after it made its target active, before it removed its
// intent: every capture asks for the recovery, and the recovery settles it.
// The switch stands; the folder is kept as it is, as the target's head.
TEST_F(TimelineSwitchTest, TheRecoverySettlesASwitchWhoseIntentOutlivedItsFinish) {
  long switches = 0;
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "folder edited since" : "folder at the target");
    const std::string operation = edited ? "op-2" : "op-1";
    const auto stopped = switch_stopped_at("finish:after_commit", "alt", operation);
    ASSERT_EQ(code_of(stopped), "vellum_timeline_store_failed");
    ASSERT_TRUE(intent().has_value());
    const std::string target_root = intent()->target_state_root;
    ASSERT_EQ(active()->timeline_id, "alt");
    ++switches;
    EXPECT_EQ(code_of(capture()), "vellum_timeline_switch_recovery_required");
    std::string kept_root = target_root;
    if (edited) {
      const std::size_t from = journal_size();
      put("a.txt", "edited after the switch");
      ASSERT_TRUE(journalled(from, "Modify(Data(Content))", "a.txt"));
      settle();
    }
    const Folder kept_folder = folder();

    auto recovered = recover("Kept " + operation);
    ASSERT_TRUE(recovered.has_value()) << code_of(recovered) << "\n" << diag_;
    EXPECT_EQ(recovered->timeline_id, "alt");
    EXPECT_EQ(*recovered, *active());
    if (edited) {
      EXPECT_NE(recovered->state_root, target_root);
      kept_root = recovered->state_root;
    }
    EXPECT_EQ(recovered->state_root, kept_root);
    EXPECT_EQ(tl::get_timeline(kProject, "alt").value()->current_state_root, kept_root);
    EXPECT_FALSE(intent().has_value());
    EXPECT_EQ(folder(), kept_folder);
    EXPECT_EQ(count("timeline.switched"), switches);
    EXPECT_EQ(code_of(recover("Again " + operation)), "vellum_timeline_recovery_intent_missing");

    // Nothing blocks the project any more.
    put("new.txt", "after the recovery " + operation);
    settle();
    auto after = capture();
    ASSERT_TRUE(after.has_value()) << code_of(after) << "\n" << diag_;
    EXPECT_EQ(active()->timeline_id, "alt");
    EXPECT_EQ(active()->state_root, after->state_root);
    EXPECT_EQ(switched("main", "back-" + operation).timeline_id, "main");
    ++switches;
  }
  expect_ledger_verifies();
}

// A switch that needs no restore, stopped while it recorded itself: its own
// request, repeated, completes it once.
TEST_F(TimelineSwitchTest, ASwitchWithoutRestoreStoppedWhileItRecordsItselfIsCompletedByItsRepeat) {
  auto twin = tl::create_timeline({"twin", kProject, root_b_, "twin", std::string("main"), 3000});
  ASSERT_TRUE(twin.has_value());
  long switches = 0;
  int round = 0;
  for (const std::string_view point : {"switch:after_pending", "switch:after_ingest", "switch:after_link"}) {
    SCOPED_TRACE(std::string(point));
    const std::string operation = "op-" + std::to_string(++round);
    const std::string target = round % 2 == 1 ? "twin" : "main";
    const auto stopped = switch_stopped_at(point, target, operation);
    ASSERT_EQ(code_of(stopped), "vellum_timeline_store_failed");
    ASSERT_NE(active()->timeline_id, target);

    const ActiveTimelineRef done = switched(target, operation);
    EXPECT_EQ(done.timeline_id, target);
    EXPECT_EQ(done.state_root, root_b_);
    EXPECT_EQ(count("timeline.switched"), ++switches);
  }
  EXPECT_FALSE(journal_record().has_value());
  expect_ledger_verifies();
}

TEST_F(TimelineSwitchTest, RecoveryNamesAndRefusals) {
  for (const std::string name : {"", " \t ", "Snapshot x", " Snapshot 2 "}) {
    EXPECT_EQ(code_of(recover(name, "nobody")), "vellum_timeline_recovery_name_invalid") << name;
  }
  EXPECT_EQ(code_of(recover("Kept", "nobody")), "vellum_state_workspace_unavailable");
  // These names pass: the project has no intent, after the state was named.
  for (const std::string name : {"Snapshot ", "Snapshots", "snapshot 1"}) {
    EXPECT_EQ(code_of(recover(name)), "vellum_timeline_recovery_intent_missing") << name;
  }
  auto named = vellum_state_store::list_named_states(kProject);
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(std::any_of(named->begin(), named->end(), [&](const auto& s) {
    return s.state.state_root == root_b_ && s.display_name == "snapshot 1";
  }));
}

// ---- undo ----------------------------------------------------------------------------------------------

class UndoPreviewTest : public TimelineSwitchTest {
 protected:
  rc::CommandOutcome<RestoreTransactionRecord> undo(const std::string& restore_id) {
    return rc::pavo_vellum_restore_undo_preview(app_.host, watchers_, {kProject, restore_id});
  }
  // The reasons of the project's undo refusals, in ledger order.
  std::vector<std::string> refusals() {
    std::vector<std::string> out;
    for (const auto& row : query("vellum.v1.sqlite3",
                                 "SELECT json_extract(truth_json, '$.evidence_refs[0].reason') FROM vellum_events "
                                 "WHERE project_id = ?1 AND json_extract(truth_json, '$.action') = "
                                 "'restore.undo.blocked' ORDER BY chain_position",
                                 {kProject})) {
      out.push_back(row.at(0));
    }
    return out;
  }
  RestoreTransactionRecord restored_to_a() {
    auto preview = rc::pavo_vellum_restore_preview(app_.host, watchers_, {kProject, root_a_, RestoreScope::FULL, {}});
    EXPECT_TRUE(preview.has_value()) << code_of(preview);
    if (!preview) return {};
    auto done = rc::pavo_vellum_restore_execute(app_.host, watchers_, {kProject, preview->plan.plan_hash, true});
    EXPECT_TRUE(done.has_value()) << code_of(done);
    return done ? *done : RestoreTransactionRecord{};
  }
};

TEST_F(UndoPreviewTest, AnUndoRestoresTheBeforeStateAndMarksTheRestoreUndone) {
  const RestoreTransactionRecord restore = restored_to_a();
  ASSERT_EQ(folder(), folder_a_);
  auto previewed = undo("  " + restore.restore_id + " ");
  ASSERT_TRUE(previewed.has_value()) << code_of(previewed) << "\n" << diag_;
  EXPECT_EQ(previewed->status, Status::PREVIEWED);
  EXPECT_EQ(previewed->undoes_restore_id, restore.restore_id);
  EXPECT_EQ(previewed->plan.target_state_root, restore.plan.before_restore_state_root);
  EXPECT_EQ(previewed->plan.scope, RestoreScope::FULL);

  // While it is pending, a second undo is refused and the refusal recorded.
  EXPECT_EQ(code_of(undo(restore.restore_id)), "vellum_restore_undo_unavailable");
  EXPECT_EQ(refusals(), std::vector<std::string>{"undo_unavailable"});
  auto entries = rc::pavo_vellum_restore_history(app_.host.runtime(), kProject);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->at(0).undo_status, "BLOCKED");

  auto done = rc::pavo_vellum_restore_execute(app_.host, watchers_, {kProject, previewed->plan.plan_hash, true});
  ASSERT_TRUE(done.has_value()) << code_of(done);
  EXPECT_EQ(files(folder()), files(folder_b_));
  EXPECT_EQ(count("restore.undo.completed"), 1);
  entries = rc::pavo_vellum_restore_history(app_.host.runtime(), kProject);
  ASSERT_TRUE(entries.has_value());
  auto undone = std::find_if(entries->begin(), entries->end(),
                             [&](const auto& e) { return e.restore_id == restore.restore_id; });
  ASSERT_NE(undone, entries->end());
  EXPECT_EQ(undone->status, "UNDONE");

  // An undone restore is refused without a new refusal event.
  EXPECT_EQ(code_of(undo(restore.restore_id)), "vellum_restore_undo_unavailable");
  EXPECT_EQ(refusals(), std::vector<std::string>{"undo_unavailable"});
  EXPECT_EQ(code_of(undo(hex64('f'))), "vellum_restore_history_missing");
  expect_ledger_verifies();
}

TEST_F(UndoPreviewTest, AFailedPreviewIsRecordedAsBlocked) {
  const RestoreTransactionRecord restore = restored_to_a();
  // The project's folder is no longer mapped: the preview cannot run.
  map_projects({});
  EXPECT_EQ(code_of(undo(restore.restore_id)), "vellum_state_workspace_unavailable");
  EXPECT_EQ(refusals(), std::vector<std::string>{"preview_blocked"});
  const auto record = journal_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->restore_id, restore.restore_id);

  // The refusal check of the recording itself.
  auto entries = rc::pavo_vellum_restore_history(app_.host.runtime(), kProject);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(code_of(rc::record_undo_blocked(kProject, entries->at(0), "")), "vellum_restore_history_invalid");
  EXPECT_EQ(code_of(rc::record_undo_blocked(" ", entries->at(0), "x")), "vellum_restore_history_invalid");
  EXPECT_EQ(code_of(rc::record_undo_blocked(kProject, entries->at(0), "a\nb")), "vellum_restore_history_invalid");
}

// The refusal event exactly as the ledger stores it, and its link to the
// before-restore state; a later refusal of the same restore is refused by
// the ledger, which keeps the first.
TEST_F(UndoPreviewTest, TheRefusalEventIsStoredExactly) {
  RestoreHistoryEntry entry;
  entry.restore_id = hex64('1');
  entry.before_restore_state_root = root_a_;
  {
    env::Scoped first(testing::with_clock(testing::fixed_clock(1'700'000'000'777)));
    EXPECT_EQ(code_of(rc::record_undo_blocked(kProject, entry, "undo_unavailable")), "<no error>");
    env::Scoped second(testing::with_clock(testing::fixed_clock(1'700'000'000'999)));
    EXPECT_EQ(code_of(rc::record_undo_blocked(kProject, entry, "preview_blocked")), "vellum_integrity_conflict");
  }

  const std::string id = hex64('1');
  const auto rows = query("vellum.v1.sqlite3",
                          "SELECT event_id, producer_type, producer_instance_id, producer_event_id, truth_json, "
                          "event_hash FROM vellum_events WHERE project_id = ?1 AND "
                          "json_extract(truth_json, '$.action') = 'restore.undo.blocked'",
                          {kProject});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "pavo-restore:" + id + ":restore.undo.blocked");
  EXPECT_EQ(rows[0][1], "PAVO_RESTORE");
  EXPECT_EQ(rows[0][2], "p1");
  EXPECT_EQ(rows[0][3], id + ":restore.undo.blocked");
  EXPECT_EQ(rows[0][4],
            "{\"action\":\"restore.undo.blocked\",\"actor\":{\"kind\":\"local_user\"},\"artifact_refs\":[],"
            "\"event_id\":\"pavo-restore:" + id + ":restore.undo.blocked\",\"evidence_refs\":[{\"kind\":"
            "\"restore_undo_blocked\",\"reason\":\"undo_unavailable\",\"restore_id\":\"" + id + "\"}],"
            "\"occurred_at\":\"1700000000777\",\"producer\":{\"id\":\"p1\",\"kind\":\"PAVO_RESTORE\",\"version\":"
            "\"1\"},\"project_id\":\"p1\",\"recorded_at\":\"1700000000777\",\"relations\":[{\"kind\":"
            "\"undoes_restore\",\"ref\":\"" + id + "\"}],\"result\":\"blocked\",\"schema_version\":"
            "\"z88_vellum_event_v0\",\"sensitivity\":\"internal\",\"state_refs\":[{\"kind\":"
            "\"before_restore_state\",\"ref\":\"" + root_a_ + "\"}],\"target_refs\":[]}");
  const auto links = query("vellum-states.v1.sqlite3",
                           "SELECT state_root FROM vellum_event_state_links WHERE project_id = ?1 AND event_hash = ?2",
                           {kProject, rows[0][5]});
  EXPECT_EQ(links, (std::vector<std::vector<std::string>>{{root_a_}}));
}

}  // namespace
}  // namespace pavo::restore_test

