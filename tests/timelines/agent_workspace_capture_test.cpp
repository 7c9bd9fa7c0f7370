// Capturing an isolated workspace into its timeline, acknowledging the
// capture, releasing rooms (settling a pending capture and removing the
// folder), and timelines created by sessions without an isolated room.
#include <functional>

#include "core/clock.h"

#include "agent_workspace_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::room_test {
namespace {

// Stops every head move between its two phases, as a crash there would.
class HeadMoveFails {
 public:
  // with_fault copies the Env in force at this moment, so the fixture's temporary home, and a
  // FixedClock built earlier, stay in effect underneath. The object has to end before the scope it
  // was built in, which is why the tests keep it in a block of its own.
  HeadMoveFails() : scoped_(testing::with_fault(&hook)) {}

 private:
  static std::optional<std::string> hook(std::string_view point) {
    // The text handed back is the error the interrupted step reports. Other points get nothing, so
    // storing the state and recording the pending capture go through, and the timeline's head
    // alone stays behind.
    if (point == "timeline:head:after_pending") return std::string(code(TimelineError::store_failed));
    return std::nullopt;
  }
  env::Scoped scoped_;
};

// The wall clock stands still at one time while it lives.
class FixedClock {
 public:
  // The time is set into a copy of the Env in force, so a HeadMoveFails built while this lives
  // keeps the stopped clock as well.
  explicit FixedClock(std::int64_t at) : scoped_(testing::with_clock(testing::fixed_clock(at))) {}

 private:
  env::Scoped scoped_;
};

// Starts each test with session(1) holding an isolated room on timeline "tl-main", whose head is
// the stored state of two files. The helpers below act on that one room; a test that needs a
// second room opens it itself with another session and timeline.
class CaptureTest : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    // The order matters: the timeline is created at this state's root, and the room is then opened
    // naming both the timeline and the same root.
    base_ = store(kProject, {{"keep.txt", {"keep", false}}, {"edit.txt", {"v1", false}}});
    timeline(kProject, "tl-main", base_.state_root);
    auto room = aw::open_isolated(kProject, session(1), "tl-main", base_.state_root);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test runs on
    // an unfilled room_ or folder_.
    ASSERT_TRUE(room) << code(room.error());
    room_ = *room;
    // The workspace lies in a folder named after its id, and the tests edit files there directly,
    // as a program working in the room would.
    folder_ = project_folder(kProject) / *room_.workspace_id;
  }

  RoomResult<IsolatedCaptureResult> capture(const std::string& op, const std::string& expected) {
    return aw::capture_isolated(kProject, session(1), "tl-main", op, expected);
  }

  // One file changes, one is added and keep.txt stays as it was, so a capture after this counts 3
  // files and gets a root different from base_.
  void edit() {
    testing::write_file(folder_ / "edit.txt", "v2");
    testing::write_file(folder_ / "new.txt", "new");
  }

  std::string head() { return head_of(kProject, "tl-main"); }
  std::string state() { return aw::status(kProject, session(1))->state; }
  // The lease and the head history record this project-scoped form of an operation id, not the
  // plain "op-1" that a test passes in, so comparisons with them go through here.
  std::string scoped(const std::string& op) { return *tl::project_scoped_operation_id(kProject, op); }

  // Links inside the workspace to things outside it.
  void put_outside_links() {
    fs::create_directories(outside_.path() / "data");
    testing::write_file(outside_.path() / "data/keep.txt", "keep");
    testing::write_file(outside_.path() / "file.txt", "file");
    fs::create_directory_symlink(outside_.path() / "data", folder_ / "dir-link");
    fs::create_symlink(outside_.path() / "file.txt", folder_ / "file-link");
    // A link one level down makes the removal meet a link while it walks a real subfolder, and not
    // just at the top of the workspace.
    fs::create_directories(folder_ / "nested");
    fs::create_directory_symlink(outside_.path() / "data", folder_ / "nested" / "deeper-link");
  }

  StoredState base_;
  RoomAssignment room_;
  fs::path folder_;
  // A folder apart from the workspace, so that whatever a release does to the targets of links
  // shows up here.
  testing::TempDir outside_;
};

// Follows one capture through its whole life: the head moves at once, the room refuses writes
// until the new root is acknowledged, and then the same lease is active again.
TEST_F(CaptureTest, CaptureMovesTheHeadAndItsAcknowledgementReopensTheRoom) {
  edit();
  auto captured = capture("op-1", base_.state_root);
  ASSERT_TRUE(captured) << code(captured.error());
  EXPECT_EQ(captured->status, "CAPTURED_HEAD_UPDATED");
  EXPECT_EQ(captured->project_id, kProject);
  EXPECT_EQ(captured->timeline_id, "tl-main");
  EXPECT_EQ(captured->workspace_id, *room_.workspace_id);
  EXPECT_EQ(captured->file_count, 3u);
  EXPECT_NE(captured->state_root, base_.state_root);
  EXPECT_EQ(head(), captured->state_root);
  // The answer has two layers, a result and inside it an optional file, so both are checked before
  // the bytes are read.
  auto edited = vellum_state_store::materialize_state_file(kProject, captured->state_root, "edit.txt");
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ(std::string((*edited)->bytes.begin(), (*edited)->bytes.end()), "v2");
  // Compares the whole text, which pins the names, their order and the absence of further members
  // for whoever reads this JSON.
  EXPECT_EQ(aw::to_json(*captured).dump(),
            R"({"project_id":"project-a","timeline_id":"tl-main","workspace_id":")" + *room_.workspace_id +
                R"(","state_root":")" + captured->state_root + R"(","status":"CAPTURED_HEAD_UPDATED","file_count":3})");

  // Pending until acknowledged: the lease records it and writes are refused.
  EXPECT_EQ(state(), "CAPTURED_HEAD_PENDING");
  // The lease keeps the captured root, the root the capture expected and the scoped operation id.
  // These three let a later repeat or release recognise the capture and finish it.
  const Json lease = lease_of(kProject, session(1));
  EXPECT_EQ(lease["pending_state_root"], captured->state_root);
  EXPECT_EQ(lease["pending_expected_state_root"], base_.state_root);
  EXPECT_EQ(lease["pending_operation_id"], scoped("op-1"));
  EXPECT_EQ(error_of(aw::write_authority(kProject, session(1), "/srv/p")), RoomAuthorityError::write_denied);

  // An acknowledgement must name the captured root. The old head is refused, and the refusal
  // leaves the capture pending, so the right root can still be given afterwards.
  EXPECT_EQ(error_of(aw::acknowledge_capture(kProject, session(1), base_.state_root)), RoomAuthorityError::conflict);
  EXPECT_EQ(state(), "CAPTURED_HEAD_PENDING");
  auto acknowledged = aw::acknowledge_capture(kProject, session(1), captured->state_root);
  ASSERT_TRUE(acknowledged) << code(acknowledged.error());
  EXPECT_EQ(acknowledged->state, "ISOLATED_ACTIVE");
  EXPECT_EQ(acknowledged->lease_id, room_.lease_id);
  EXPECT_EQ(lease_of(kProject, session(1))["pending_state_root"], nullptr);
  // The lease id from opening the room is still good for writing: acknowledging reopens the
  // existing lease and does not issue a new one.
  EXPECT_TRUE(aw::validate_write_lease(kProject, session(1), *room_.lease_id));
  EXPECT_EQ(error_of(aw::acknowledge_capture(kProject, session(1), captured->state_root)),
            RoomAuthorityError::conflict)
      << "nothing is pending any more";
}

// A capture without edits is no special case: it takes the same path and reports the same status,
// although the root does not change.
TEST_F(CaptureTest, UnchangedWorkspaceMovesTheHeadToTheSameRootWithItsEvent) {
  auto captured = capture("op-same", base_.state_root);
  ASSERT_TRUE(captured) << code(captured.error());
  EXPECT_EQ(captured->status, "CAPTURED_HEAD_UPDATED");
  EXPECT_EQ(captured->state_root, base_.state_root);
  // The one state is the one SetUp stored. Equal content gives an equal root, so the capture adds
  // no second state.
  EXPECT_EQ(stored_state_count(), 1);
  auto history = tl::list_timeline_head_history(kProject, "tl-main");
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty());
  // The history gains an entry even though the root stays the same, so the operation can be found
  // there later.
  EXPECT_EQ(history->back().operation_id, scoped("op-same"));
  EXPECT_EQ(history->back().state_root, base_.state_root);
}

TEST_F(CaptureTest, RefusedCapturesStoreNothingAndLeaveTheRegistry) {
  edit();
  // A root that is really stored, so the first case is refused because it differs from the head
  // and not because it is malformed or unknown.
  const std::string other_root = store(kProject, {{"o", {"o", false}}}).state_root;
  // Both snapshots are taken after other_root is stored and the room is open, so any difference in
  // the loop comes from a refused call.
  const auto states = stored_state_count();
  const std::string registry = registry_text();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<RoomResult<IsolatedCaptureResult>()> call;
    RoomAuthorityError error;
  };
  // The cases share one workspace and nothing is undone between them. The two that damage the
  // folder therefore come last, first adding a link and then removing the folder with the link in
  // it; placed earlier, they could hide the reason the other cases test.
  const std::vector<Case> cases = {
      {"expected root is not the head", [] {}, [&] { return capture("op-1", other_root); },
       RoomAuthorityError::conflict},
      {"another timeline", [] {},
       [&] { return aw::capture_isolated(kProject, session(1), "tl-other", "op-1", base_.state_root); },
       RoomAuthorityError::conflict},
      {"no lease", [] {},
       [&] { return aw::capture_isolated(kProject, session(2), "tl-main", "op-1", base_.state_root); },
       RoomAuthorityError::write_denied},
      {"bad operation id", [] {}, [&] { return capture("op/1", base_.state_root); }, RoomAuthorityError::invalid},
      {"operation id the timelines cannot scope", [] {}, [&] { return capture(std::string(200, 'o'), base_.state_root); },
       RoomAuthorityError::invalid},
      {"bad expected root", [] {}, [&] { return capture("op-1", "abc"); }, RoomAuthorityError::invalid},
      {"link in the workspace", [&] { fs::create_symlink("/etc/hostname", folder_ / "link"); },
       [&] { return capture("op-1", base_.state_root); }, RoomAuthorityError::write_denied},
      {"workspace folder gone", [&] { fs::remove_all(folder_); }, [&] { return capture("op-1", base_.state_root); },
       RoomAuthorityError::store_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(error_of(c.call()), c.error);
    EXPECT_EQ(stored_state_count(), states);
    EXPECT_EQ(registry_text(), registry);
  }
  // Checked once after the loop: a move made by any of the cases would still show here, since no
  // case puts the head back.
  EXPECT_EQ(head(), base_.state_root);
}

TEST_F(CaptureTest, CaptureNeedsALiveIsolatedLease) {
  // A canonical binding gives session(2) a room in the other project but not an isolated one, so
  // it can neither capture nor acknowledge.
  ASSERT_TRUE(aw::bind_canonical(kOtherProject, session(2)));
  EXPECT_EQ(error_of(aw::capture_isolated(kOtherProject, session(2), "tl-main", "op-1", base_.state_root)),
            RoomAuthorityError::write_denied);
  EXPECT_EQ(error_of(aw::acknowledge_capture(kOtherProject, session(2), base_.state_root)),
            RoomAuthorityError::write_denied);
  // The release is final, so the session that could capture before is now refused like one without
  // an isolated lease.
  ASSERT_TRUE(aw::release(kProject, session(1)));
  EXPECT_EQ(error_of(capture("op-1", base_.state_root)), RoomAuthorityError::write_denied);
}

// Walks one capture through three calls with the same arguments: the first is stopped before the
// head moves, the second moves it, and the third finds the work already done.
TEST_F(CaptureTest, FailedHeadMoveStaysPendingUntilTheSameCaptureIsRepeated) {
  edit();
  std::string captured_root;
  {
    HeadMoveFails fault;
    auto pending = capture("op-1", base_.state_root);
    // The interrupted head move is not an error of the capture. The state is stored and its root
    // is answered, with the pending status telling the caller that the head has not followed yet.
    ASSERT_TRUE(pending) << code(pending.error());
    EXPECT_EQ(pending->status, "CAPTURED_HEAD_PENDING");
    captured_root = pending->state_root;
  }
  EXPECT_EQ(head(), base_.state_root);
  EXPECT_EQ(state(), "CAPTURED_HEAD_PENDING");
  EXPECT_EQ(error_of(aw::write_authority(kProject, session(1), "/srv/p")), RoomAuthorityError::write_denied);

  // Only the pending capture itself may be repeated.
  const std::string registry = registry_text();
  // A repeat is recognised by operation id and expected root together. The first call changes the
  // id and the second changes the root, and either difference is a conflict.
  EXPECT_EQ(error_of(capture("op-2", base_.state_root)), RoomAuthorityError::conflict);
  EXPECT_EQ(error_of(capture("op-1", captured_root)), RoomAuthorityError::conflict);
  EXPECT_EQ(registry_text(), registry);

  auto moved = capture("op-1", base_.state_root);
  ASSERT_TRUE(moved) << code(moved.error());
  EXPECT_EQ(moved->status, "CAPTURED_HEAD_UPDATED");
  EXPECT_EQ(moved->state_root, captured_root);
  EXPECT_EQ(head(), captured_root);

  // The head is already at the captured root, so this call has nothing to move and says so with a
  // status of its own, while root and file count match the earlier answer.
  auto reconciled = capture("op-1", base_.state_root);
  ASSERT_TRUE(reconciled) << code(reconciled.error());
  EXPECT_EQ(reconciled->status, "CAPTURED_HEAD_RECONCILED");
  EXPECT_EQ(reconciled->state_root, moved->state_root);
  EXPECT_EQ(reconciled->file_count, moved->file_count);
  // The text compared against was read before the second call, so this also shows that finishing
  // the head move left the registry as it was: the lease was pending before and stays so until
  // acknowledged.
  EXPECT_EQ(registry_text(), registry) << "a reconciled capture changes nothing";

  auto acknowledged = aw::acknowledge_capture(kProject, session(1), captured_root);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->state, "ISOLATED_ACTIVE");
}

// When the head can no longer go from the expected to the captured root, a release must not throw
// the work away: it succeeds but answers that the capture is still pending.
TEST_F(CaptureTest, PendingCaptureWhoseTimelineMovedOnIsKeptWithItsFolder) {
  const std::string elsewhere = store(kProject, {{"e", {"e", false}}}).state_root;
  struct Case {
    const char* name;
    std::function<void()> move_on;
  };
  // The steps build on each other: the second case archives the timeline whose head the first case
  // has already moved to another root.
  const std::vector<Case> cases = {
      {"head moved elsewhere", [&] { ASSERT_TRUE(tl::update_timeline_head("op-x", kProject, "tl-main", elsewhere, 5000)); }},
      {"timeline archived",
       [&] {
         // The project switches away first: its active timeline is not archived.
         ASSERT_TRUE(tl::create_timeline({"tl-away", kProject, base_.state_root, "away", "tl-main", 1100}));
         ASSERT_TRUE(tl::commit_verified_switch("sw-away", kProject, "tl-away", base_.state_root, 5500));
         ASSERT_TRUE(tl::archive_timeline("op-archive", kProject, "tl-main", 6000));
       }},
  };
  edit();
  std::string captured_root;
  {
    HeadMoveFails fault;
    auto pending = capture("op-1", base_.state_root);
    ASSERT_TRUE(pending);
    captured_root = pending->state_root;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.move_on();
    // Repeating and acknowledging are tried just while the timeline is still live. The head is at
    // neither root of the capture, so the repeat stays pending and the acknowledgement conflicts.
    if (std::string(c.name) == "head moved elsewhere") {
      auto repeated = capture("op-1", base_.state_root);
      ASSERT_TRUE(repeated) << code(repeated.error());
      EXPECT_EQ(repeated->status, "CAPTURED_HEAD_PENDING");
      EXPECT_EQ(repeated->state_root, captured_root);
      EXPECT_EQ(error_of(aw::acknowledge_capture(kProject, session(1), captured_root)), RoomAuthorityError::conflict);
    }
    // Read after move_on, so the comparison below covers the release alone.
    const std::string registry = registry_text();
    auto released = aw::release(kProject, session(1));
    ASSERT_TRUE(released) << code(released.error());
    EXPECT_EQ(released->state, "CAPTURED_HEAD_PENDING");
    EXPECT_TRUE(is_real_dir(folder_));
    EXPECT_EQ(registry_text(), registry);
  }
}

TEST_F(CaptureTest, ReleaseRemovesTheWorkspaceAndCanBeRepeated) {
  put_outside_links();
  auto released = aw::release(kProject, session(1));
  ASSERT_TRUE(released) << code(released.error());
  EXPECT_EQ(released->state, "RELEASED_FINAL");
  EXPECT_EQ(released->workspace_id, room_.workspace_id);
  // One release costs one registry revision, counted from the revision the room was opened with.
  EXPECT_EQ(released->registry_revision, room_.registry_revision + 1);
  EXPECT_FALSE(exists_no_follow(folder_));
  // Links inside the folder went with it; what they pointed at stays.
  EXPECT_EQ(testing::read_file(outside_.path() / "data/keep.txt"), "keep");
  EXPECT_EQ(testing::read_file(outside_.path() / "file.txt"), "file");

  auto again = aw::release(kProject, session(1));
  ASSERT_TRUE(again);
  // The second call gives the same answer as the first, so a caller that lost the first answer can
  // simply ask again.
  EXPECT_EQ(*again, *released);
  EXPECT_EQ(error_of(capture("op-1", base_.state_root)), RoomAuthorityError::write_denied);
}

TEST_F(CaptureTest, ReleaseSettlesAPendingCaptureFirst) {
  struct Case {
    const char* name;
    bool head_move_fails;
  };
  // With the head already at the captured root, and still at the expected
  // root (the release moves it).
  for (const Case c : {Case{"head at the captured root", false}, Case{"head at the expected root", true}}) {
    SCOPED_TRACE(c.name);
    const int n = c.head_move_fails ? 3 : 2;
    const std::string tl_id = c.head_move_fails ? "tl-b" : "tl-a";
    CreateTimelineInput child{tl_id, kProject, base_.state_root, tl_id, std::string("tl-main"), 1000};
    ASSERT_TRUE(tl::create_timeline(child));
    auto room = aw::open_isolated(kProject, session(n), tl_id, base_.state_root);
    ASSERT_TRUE(room) << code(room.error());
    const fs::path folder = project_folder(kProject) / *room->workspace_id;
    testing::write_file(folder / "added.txt", tl_id);
    std::string captured_root;
    {
      // The optional puts the fault in force in the second round alone. It ends with this block,
      // because the release below must move the head itself and would otherwise be stopped at the
      // same point.
      std::optional<HeadMoveFails> fault;
      if (c.head_move_fails) fault.emplace();
      auto captured = aw::capture_isolated(kProject, session(n), tl_id, "op-" + tl_id, base_.state_root);
      ASSERT_TRUE(captured) << code(captured.error());
      captured_root = captured->state_root;
    }
    // Holds in both rounds: a capture whose head did move also stays pending until it is
    // acknowledged, which this test never does.
    ASSERT_EQ(aw::status(kProject, session(n))->state, "CAPTURED_HEAD_PENDING");
    auto released = aw::release(kProject, session(n));
    ASSERT_TRUE(released) << code(released.error());
    EXPECT_EQ(released->state, "RELEASED_FINAL");
    EXPECT_EQ(head_of(kProject, tl_id), captured_root);
    EXPECT_FALSE(exists_no_follow(folder));
    const Json lease = lease_of(kProject, session(n));
    EXPECT_EQ(lease["status"], "released_final");
    EXPECT_EQ(lease["pending_state_root"], nullptr) << "the capture was cleared before the release";
  }
}

// The captured content was stored long before (another capture, the page):
// the state's summary carries that first time, the capture its own.
TEST_F(CaptureTest, InterruptedHeadMoveToAStateStoredBeforeIsSettledLater) {
  edit();
  // The same three files that edit() leaves in the workspace, stored ahead of the capture so that
  // both have the same root.
  const StoredState earlier =
      store(kProject, {{"keep.txt", {"keep", false}}, {"edit.txt", {"v2", false}}, {"new.txt", {"new", false}}});
  // One minute after the state was first stored. Without the stopped clock the two times could
  // fall close together or even be equal, and the case under test would not be certain to arise.
  const FixedClock clock_later(earlier.created_at_unix_ms + 60000);
  struct Case {
    const char* name;
    bool by_release;
  };
  for (const Case c : {Case{"repeated capture", false}, Case{"release", true}}) {
    SCOPED_TRACE(c.name);
    if (c.by_release) {
      // A second room on a timeline of its own, edited the same way.
      CreateTimelineInput child{"tl-b", kProject, base_.state_root, "tl-b", std::string("tl-main"), 1000};
      ASSERT_TRUE(tl::create_timeline(child));
      // The first round left this capture moved but unacknowledged, so the release settles it and
      // frees the first room before the second is opened.
      ASSERT_TRUE(aw::release(kProject, session(1)));
    }
    const std::string principal = c.by_release ? session(2) : session(1);
    const std::string tl_id = c.by_release ? "tl-b" : "tl-main";
    const std::string op = c.by_release ? "op-2" : "op-1";
    fs::path folder = folder_;
    if (c.by_release) {
      auto room = aw::open_isolated(kProject, principal, tl_id, base_.state_root);
      ASSERT_TRUE(room) << code(room.error());
      folder = project_folder(kProject) / *room->workspace_id;
      testing::write_file(folder / "edit.txt", "v2");
      testing::write_file(folder / "new.txt", "new");
    }
    {
      HeadMoveFails fault;
      auto pending = aw::capture_isolated(kProject, principal, tl_id, op, base_.state_root);
      ASSERT_TRUE(pending) << code(pending.error());
      ASSERT_EQ(pending->status, "CAPTURED_HEAD_PENDING");
      // Confirms that the capture met the state stored earlier; with a different root the rest of
      // the round would test an ordinary capture.
      ASSERT_EQ(pending->state_root, earlier.state_root);
    }
    if (c.by_release) {
      auto released = aw::release(kProject, principal);
      ASSERT_TRUE(released) << code(released.error());
      EXPECT_EQ(released->state, "RELEASED_FINAL");
      EXPECT_FALSE(exists_no_follow(folder));
    } else {
      auto moved = aw::capture_isolated(kProject, principal, tl_id, op, base_.state_root);
      ASSERT_TRUE(moved) << code(moved.error());
      EXPECT_EQ(moved->status, "CAPTURED_HEAD_UPDATED");
    }
    // Both ways of settling, the repeated call and the release, end with the head at the earlier
    // state's root.
    EXPECT_EQ(head_of(kProject, tl_id), earlier.state_root);
  }
}

TEST_F(CaptureTest, ReleaseNeverFollowsALinkAtTheWorkspaceFolder) {
  const fs::path target = outside_.path() / "target";
  fs::create_directories(target);
  testing::write_file(target / "keep.txt", "keep");
  // The real folder goes first so that a link can take its name, which makes the release find a
  // link exactly where it expects the workspace.
  fs::remove_all(folder_);
  fs::create_directory_symlink(target, folder_);

  // The call fails although the lease is already final, so the lease's status alone does not tell
  // that the folder has been dealt with. Repeating the release takes up the folder again, as the
  // end of this test does.
  EXPECT_EQ(error_of(aw::release(kProject, session(1))), RoomAuthorityError::write_denied);
  EXPECT_EQ(lease_of(kProject, session(1))["status"], "released_final") << "the lease is released first";
  EXPECT_TRUE(fs::is_symlink(folder_));
  EXPECT_EQ(testing::read_file(target / "keep.txt"), "keep");

  // A dangling link counts as a removed folder.
  fs::remove(folder_);
  fs::create_directory_symlink(outside_.path() / "gone", folder_);
  auto released = aw::release(kProject, session(1));
  ASSERT_TRUE(released) << code(released.error());
  EXPECT_EQ(released->state, "RELEASED_FINAL");
}

TEST_F(CaptureTest, SessionWithoutAnIsolatedRoomCreatesATimelineOnce) {
  const std::string s = session(5);
  auto created = aw::create_timeline_for_unassigned_session(kProject, s, "op-new", std::string_view("tl-main"),
                                                            base_.state_root, "  Experiment\t");
  ASSERT_TRUE(created) << code(created.error());
  // The timeline's id is derived from the operation id, which is how a repeated request finds the
  // timeline it made before.
  EXPECT_EQ(created->timeline_id, *tl::project_scoped_timeline_id(kProject, "op-new"));
  EXPECT_EQ(created->label, "Experiment");
  EXPECT_EQ(created->parent_timeline_id, "tl-main");
  EXPECT_EQ(created->current_state_root, base_.state_root);
  EXPECT_EQ(aw::status(kProject, s)->state, "PROJECT_BOUND_UNASSIGNED") << "no room is taken";

  // The label is given without the white space of the first call and still counts as the same
  // request, so it is the trimmed label that is compared.
  auto again = aw::create_timeline_for_unassigned_session(kProject, s, "op-new", std::string_view("tl-main"),
                                                          base_.state_root, "Experiment");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);

  const std::string other_root = store(kProject, {{"o", {"o", false}}}).state_root;
  ASSERT_TRUE(aw::bind_canonical(kOtherProject, session(7)));
  struct Case {
    const char* name;
    std::string principal;
    std::string op;
    std::optional<std::string_view> parent;
    std::string fork;
    std::string label;
    RoomAuthorityError error;
  };
  // The first three cases reuse "op-new" and differ from its request in one value each. The later
  // ones with "op-2" can share that id because every one of them is refused, so it never comes to
  // name a timeline.
  const std::vector<Case> cases = {
      {"another label", s, "op-new", "tl-main", base_.state_root, "Other", RoomAuthorityError::conflict},
      {"another fork", s, "op-new", "tl-main", other_root, "Experiment", RoomAuthorityError::conflict},
      {"another parent", s, "op-new", std::nullopt, base_.state_root, "Experiment", RoomAuthorityError::conflict},
      {"label of white space", s, "op-2", "tl-main", base_.state_root, " \t\u00a0", RoomAuthorityError::invalid},
      {"fork not stored", s, "op-2", "tl-main", std::string(64, 'e'), "x", RoomAuthorityError::store_unavailable},
      {"second root timeline", s, "op-2", std::nullopt, base_.state_root, "x", RoomAuthorityError::conflict},
      {"parent unknown", s, "op-2", "tl-none", base_.state_root, "x", RoomAuthorityError::invalid},
      {"session holding an isolated room", session(1), "op-2", "tl-main", base_.state_root, "x",
       RoomAuthorityError::write_denied},
      {"bad operation id", s, "op 2", "tl-main", base_.state_root, "x", RoomAuthorityError::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(aw::create_timeline_for_unassigned_session(kProject, c.principal, c.op, c.parent, c.fork,
                                                                  c.label)),
              c.error);
  }
  // A session in its canonical room may create one too.
  ASSERT_TRUE(aw::bind_canonical(kProject, session(6)));
  EXPECT_TRUE(aw::create_timeline_for_unassigned_session(kProject, session(6), "op-3", std::string_view("tl-main"),
                                                         base_.state_root, "Canonical"));
}

// Stops every timeline creation after its first phase, as a crash there would.
std::optional<std::string> creation_stops(std::string_view point) {
  // Other points pass, so the creation is recorded as pending and then breaks off, leaving
  // something for a later request to complete.
  if (point == "timeline:create:after_pending") return std::string(code(TimelineError::store_failed));
  return std::nullopt;
}

TEST_F(CaptureTest, InterruptedSessionTimelineIsCompletedByTheSameRequest) {
  const std::string s = session(5);
  // Everything but the label is fixed, so the label alone decides whether a call is the same
  // request again.
  const auto create = [&](const std::string& label) {
    return aw::create_timeline_for_unassigned_session(kProject, s, "op-new", std::string_view("tl-main"),
                                                      base_.state_root, label);
  };
  const std::int64_t first_at = base_.created_at_unix_ms + 1000;
  {
    const FixedClock at(first_at);
    // The fault covers this single call. Its Env is copied while the clock `at` is in force, so
    // the interrupted creation is recorded at first_at.
    auto stopped = testing::run_with(testing::with_fault(&creation_stops), [&] { return create("Experiment"); });
    EXPECT_EQ(error_of(stopped), RoomAuthorityError::store_unavailable);
  }
  const FixedClock later(first_at + 5000);
  EXPECT_EQ(error_of(create("Other")), RoomAuthorityError::conflict) << "the operation id names the first request";
  // The added spaces are trimmed before the comparison, so this is the first request again and
  // completes it.
  auto completed = create(" Experiment ");
  ASSERT_TRUE(completed) << code(completed.error());
  EXPECT_EQ(completed->timeline_id, *tl::project_scoped_timeline_id(kProject, "op-new"));
  EXPECT_EQ(completed->label, "Experiment");
  // The timeline keeps the time of the interrupted request, although the clock stands 5000 ms
  // later when it is completed.
  EXPECT_EQ(completed->created_at_unix_ms, first_at);
  auto again = create("Experiment");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *completed);
}

}  // namespace
}  // namespace pavo::room_test
