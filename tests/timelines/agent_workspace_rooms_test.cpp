// Binding sessions to rooms, their status, plain releases, and what the
// write path learns: the folder it may write and the last lease check.
#include <functional>

#include "agent_workspace_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace pavo::room_test {
namespace {

// Adds the isolated bind to the shared fixture, so the tests below can mix it with the canonical
// calls, which take no lock argument.
class RoomsTest : public RoomTest {
 protected:
  // The isolated bind wants a LockedProfiles, so it runs inside the callback of locked, and its
  // result or error comes back to the test unchanged.
  RoomResult<RoomAssignment> bind_isolated(const std::string& project, const std::string& principal,
                                           const std::string& timeline_id, const std::string& workspace_id) {
    return locked([&](const LockedProfiles& l) {
      return aw::bind_isolated_locked(l, project, principal, timeline_id, workspace_id);
    });
  }
};

// Each row breaks one argument and keeps the other good, so the invalid answer can only come from
// that one. The same rules must hold at five entry points.
TEST_F(RoomsTest, BadArgumentsAreRefusedBeforeTheStoreIsOpened) {
  const std::string good = session(1);
  std::string upper = good;
  // E is a hex digit, so the case of this one character is the only thing wrong with the id,
  // whatever digit stood there before.
  upper[10] = 'E';
  struct Case {
    const char* name;
    std::string project;
    std::string principal;
  };
  // The limits are tested one step outside: 257 bytes against an allowed 256, and 63 digits
  // against 64, made by dropping the first. The bytes c2 85 are the UTF-8 form of U+0085, a
  // control character that a check for bytes below 0x20 would miss.
  const std::vector<Case> cases = {
      {"empty project", "", good},
      {"project of 257 bytes", std::string(257, 'p'), good},
      {"project with a line feed", "a\nb", good},
      {"project with U+0085", "a\xc2\x85", good},
      {"project with DEL", "a\x7f", good},
      {"session of 63 digits", kProject, good.substr(1)},
      {"session in upper case", kProject, upper},
      {"session not hex", kProject, std::string(64, 'g')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(aw::status(c.project, c.principal)), RoomAuthorityError::invalid);
    EXPECT_EQ(error_of(aw::bind_canonical(c.project, c.principal)), RoomAuthorityError::invalid);
    EXPECT_EQ(error_of(aw::release(c.project, c.principal)), RoomAuthorityError::invalid);
    // The root is an absolute path, so it gives no reason of its own for the refusal. Likewise the
    // lease check below gets a well-formed 64-digit id.
    EXPECT_EQ(error_of(aw::write_authority(c.project, c.principal, "/srv/p")), RoomAuthorityError::invalid);
    EXPECT_EQ(error_of(aw::validate_write_lease(c.project, c.principal, good)), RoomAuthorityError::invalid);
  }
  // This must stand before the valid status call below, which gets past the argument checks.
  EXPECT_FALSE(fs::exists(home_.path() / ".corvana")) << "no store was opened";
  // A project id of 256 bytes is fine.
  EXPECT_TRUE(aw::status(std::string(256, 'p'), good));
}

// The one-room rule counts live leases across projects, while a released lease still blocks a
// fresh bind in its own project.
TEST_F(RoomsTest, SessionHoldsOneLiveRoomAcrossProjects) {
  const std::string s = session(1);
  ASSERT_TRUE(aw::bind_canonical(kProject, s));
  EXPECT_EQ(error_of(aw::bind_canonical(kOtherProject, s)), RoomAuthorityError::conflict);
  // The timeline and workspace are unused, so the conflict comes from the session's canonical
  // lease in the first project.
  EXPECT_EQ(error_of(bind_isolated(kOtherProject, s, "tl-1", "ws-1")), RoomAuthorityError::conflict);

  auto released = aw::release(kProject, s);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->state, "RELEASED_FINAL");
  auto other = aw::bind_canonical(kOtherProject, s);
  ASSERT_TRUE(other) << "released leases do not count";
  EXPECT_EQ(other->state, "CANONICAL_ACTIVE");
  // The session is live in the other project at this point, yet the answer is its old released
  // lease and not a conflict. The session's own lease in the asked project therefore decides
  // before the rule across projects.
  auto back = aw::bind_canonical(kProject, s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "RELEASED_FINAL") << "a released lease is final for its project";
}

// The seeded lease is isolated and the bind asks for a canonical room. Only the active lease
// conflicts; the other three statuses are answered as they stand, with no new lease and no write.
TEST_F(RoomsTest, BindAnswersTheSessionsOwnLeaseByItsStatus) {
  const std::string s = session(1);
  const std::string lease_id = hash::sha256_hex("lease");
  // Replaces the whole registry for each case. The lease has revision 4 and the registry 7, so the
  // later check for 7 would notice if the lease's own revision were reported.
  auto seed = [&](const std::string& status) {
    Json lease = {{"project_id", kProject},
                  {"session_principal_id", s},
                  {"room_kind", "isolated"},
                  {"timeline_id", "tl-1"},
                  {"workspace_id", "ws-1"},
                  {"lease_id", lease_id},
                  {"status", status},
                  {"revision", 4}};
    // The pending roots and the operation id are written for this status alone; the other cases
    // are seeded without them.
    if (status == "captured_head_pending") {
      lease["pending_state_root"] = std::string(64, 'a');
      lease["pending_expected_state_root"] = std::string(64, 'b');
      lease["pending_operation_id"] = "op-1";
    }
    write_registry(Json{{"schema_version", 1}, {"revision", 7}, {"leases", Json::array({lease})}}.dump());
  };
  // An empty error means the bind succeeds, and state is compared only then.
  struct Case {
    std::string status;
    std::optional<RoomAuthorityError> error;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"active", RoomAuthorityError::conflict, ""},
      {"captured_head_pending", std::nullopt, "CAPTURED_HEAD_PENDING"},
      {"recovery_required", std::nullopt, "RECOVERY_REQUIRED"},
      {"released_final", std::nullopt, "RELEASED_FINAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    seed(c.status);
    // The raw text is kept, not parsed JSON, so even a rewrite with equal content but other
    // formatting would show.
    const std::string before = registry_text();
    auto bound = aw::bind_canonical(kProject, s);
    EXPECT_EQ(outcome_of(bound), c.error);
    if (bound) {
      EXPECT_EQ(bound->state, c.state);
      EXPECT_EQ(bound->registry_revision, 7u);
      EXPECT_EQ(bound->lease_id, lease_id);
      EXPECT_EQ(bound->room_kind, RoomKind::isolated);
      EXPECT_EQ(bound->timeline_id, "tl-1");
      EXPECT_EQ(bound->workspace_id, "ws-1");
      // The lease answers a release unchanged too.
      auto released = locked([&](const LockedProfiles& l) { return aw::release_locked(l, kProject, s); });
      ASSERT_TRUE(released) << code(released.error());
      EXPECT_EQ(*released, *bound);
      // A bind that succeeds here gives no right to write: none of these three states is active.
      EXPECT_EQ(error_of(aw::write_authority(kProject, s, "/srv/p")), RoomAuthorityError::write_denied);
    }
    // Stands outside the branch so that the refused bind of the active case is held to the same
    // rule.
    EXPECT_EQ(registry_text(), before);
  }
}

// A canonical lease in recovery does not keep the room from another session: the bind releases it
// and then succeeds.
TEST_F(RoomsTest, RecoveryRequiredCanonicalLeaseIsDisplacedByAnotherSession) {
  write_registry(Json{{"schema_version", 1},
                      {"revision", 3},
                      {"leases", Json::array({Json{{"project_id", kProject},
                                                   {"session_principal_id", session(1)},
                                                   {"room_kind", "canonical"},
                                                   {"lease_id", std::string(64, 'c')},
                                                   {"status", "recovery_required"},
                                                   {"revision", 3}}})}}
                     .dump());
  // The lease id matches, so the refusal comes from the status. The old holder has lost its write
  // right before anyone displaces it.
  EXPECT_EQ(error_of(aw::validate_write_lease(kProject, session(1), std::string(64, 'c'))),
            RoomAuthorityError::write_denied);
  auto bound = aw::bind_canonical(kProject, session(2));
  ASSERT_TRUE(bound);
  // Displacing takes two revisions: the registry goes from 3 to 5, and the old lease ends at
  // revision 4.
  EXPECT_EQ(bound->registry_revision, 5u);
  EXPECT_EQ(lease_of(kProject, session(1))["status"], "released_final");
  EXPECT_EQ(lease_of(kProject, session(1))["revision"], 4);
}

// Going from canonical to isolated keeps the one record but changes the lease id, which cuts off a
// writer still holding the old id.
TEST_F(RoomsTest, IsolatedBindConvertsTheCanonicalLeaseWithANewLeaseId) {
  const std::string s = session(1);
  auto canonical = aw::bind_canonical(kProject, s);
  ASSERT_TRUE(canonical);
  ASSERT_TRUE(aw::validate_write_lease(kProject, s, *canonical->lease_id));

  auto isolated = bind_isolated(kProject, s, "tl-1", "ws-1");
  ASSERT_TRUE(isolated) << code(isolated.error());
  EXPECT_EQ(isolated->state, "ISOLATED_ACTIVE");
  // One step only, unlike the displacement of another session's lease, because a single record
  // changes.
  EXPECT_EQ(isolated->registry_revision, canonical->registry_revision + 1);
  EXPECT_EQ(isolated->room_kind, RoomKind::isolated);
  EXPECT_EQ(isolated->timeline_id, "tl-1");
  EXPECT_EQ(isolated->workspace_id, "ws-1");
  EXPECT_NE(isolated->lease_id, canonical->lease_id);
  EXPECT_EQ(registry_json()["leases"].size(), 1u) << "the same record, converted";

  EXPECT_EQ(error_of(aw::validate_write_lease(kProject, s, *canonical->lease_id)), RoomAuthorityError::write_denied);
  EXPECT_TRUE(aw::validate_write_lease(kProject, s, *isolated->lease_id));
  // The conversion does not run backwards: while the isolated lease is active, a canonical bind is
  // refused.
  EXPECT_EQ(error_of(aw::bind_canonical(kProject, s)), RoomAuthorityError::conflict);
}

TEST_F(RoomsTest, IsolatedBindRefusals) {
  ASSERT_TRUE(bind_isolated(kProject, session(1), "tl-1", "ws-1"));
  struct Case {
    const char* name;
    std::string principal;
    std::string timeline_id;
    std::string workspace_id;
    RoomAuthorityError error;
  };
  // In the first row only the timeline is taken, as ws-2 is free. In the second both ids are free,
  // so the session's own isolated lease is the cause. The last two use a session without a lease,
  // leaving the malformed id as the only fault.
  const std::vector<Case> cases = {
      {"timeline taken by another session", session(2), "tl-1", "ws-2", RoomAuthorityError::conflict},
      {"session already isolated", session(1), "tl-2", "ws-2", RoomAuthorityError::conflict},
      {"timeline id with a slash", session(3), "tl/1", "ws-3", RoomAuthorityError::invalid},
      {"workspace id too long", session(3), "tl-3", std::string(257, 'w'), RoomAuthorityError::invalid},
  };
  const std::string before = registry_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(bind_isolated(kProject, c.principal, c.timeline_id, c.workspace_id)), c.error);
    EXPECT_EQ(registry_text(), before);
  }
  // Another timeline of the project is free.
  EXPECT_TRUE(bind_isolated(kProject, session(2), "tl-2", "ws-2"));
}

TEST_F(RoomsTest, StatusAndReleaseWithoutALeaseWriteNothing) {
  // Gives the registry a lease of another session and project, which must not leak into the
  // answers below. The one bind brings the revision to 2.
  ASSERT_TRUE(aw::bind_canonical(kOtherProject, session(2)));
  const std::string before = registry_text();
  // Both functions share one signature, so one loop can hold them to the same answer.
  for (auto op : {&aw::status, &aw::release}) {
    auto room = op(kProject, session(1));
    ASSERT_TRUE(room);
    EXPECT_EQ(*room, (RoomAssignment{kProject, "PROJECT_BOUND_UNASSIGNED", std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, 2}));
  }
  EXPECT_EQ(registry_text(), before);

  auto json = aw::to_json(*aw::status(kProject, session(1)));
  // The exact text fixes the key order, which is not alphabetical, and requires absent values to
  // appear as null instead of being left out.
  EXPECT_EQ(json.dump(), R"({"project_id":"project-a","state":"PROJECT_BOUND_UNASSIGNED","room_kind":null,)"
                         R"("lease_id":null,"timeline_id":null,"workspace_id":null,"registry_revision":2})");
}

TEST_F(RoomsTest, ReleasingTwiceAnswersTheSameReleasedLease) {
  auto bound = aw::bind_canonical(kProject, session(1));
  ASSERT_TRUE(bound);
  auto first = aw::release(kProject, session(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "RELEASED_FINAL");
  // The bind made revision 2 and the release makes 3. The second release must report 3 again,
  // since the whole assignments are compared.
  EXPECT_EQ(first->registry_revision, 3u);
  EXPECT_EQ(first->lease_id, bound->lease_id);
  EXPECT_EQ(first->room_kind, RoomKind::canonical);
  const std::string before = registry_text();
  auto second = aw::release(kProject, session(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(registry_text(), before);
  EXPECT_FALSE(fs::exists(workspaces())) << "a canonical release has no folder to remove";
}

TEST_F(RoomsTest, WriteAuthorityNamesTheRoomsFolderOnly) {
  const fs::path project_root = "/srv/projects/a";
  EXPECT_EQ(error_of(aw::write_authority(kProject, session(1), project_root)), RoomAuthorityError::write_denied);

  auto canonical = aw::bind_canonical(kProject, session(1));
  ASSERT_TRUE(canonical);
  // Asked while the canonical lease is active, so the relative path is the only reason left to
  // refuse.
  EXPECT_EQ(error_of(aw::write_authority(kProject, session(1), "srv/projects/a")), RoomAuthorityError::invalid);
  auto canonical_root = aw::write_authority(kProject, session(1), project_root);
  ASSERT_TRUE(canonical_root);
  EXPECT_EQ(canonical_root->write_root, project_root);
  EXPECT_EQ(canonical_root->lease_id, *canonical->lease_id);
  EXPECT_EQ(canonical_root->room_kind, RoomKind::canonical);

  auto isolated = bind_isolated(kOtherProject, session(2), "tl-1", "ws-1");
  ASSERT_TRUE(isolated);
  // The project root is passed here too, but an isolated lease gets its own workspace folder
  // instead.
  auto isolated_root = aw::write_authority(kOtherProject, session(2), project_root);
  ASSERT_TRUE(isolated_root);
  EXPECT_EQ(isolated_root->write_root, project_folder(kOtherProject) / "ws-1") << "the folder need not exist";
  EXPECT_EQ(isolated_root->room_kind, RoomKind::isolated);
  EXPECT_EQ(isolated_root->lease_id, *isolated->lease_id);

  ASSERT_TRUE(locked([&](const LockedProfiles& l) {
    return aw::set_capture_pending_locked(l, kOtherProject, session(2), std::string(64, 'a'), std::string(64, 'b'),
                                          "op-1");
  }));
  EXPECT_EQ(error_of(aw::write_authority(kOtherProject, session(2), project_root)),
            RoomAuthorityError::write_denied);
  // The id is still the one handed out by the bind; the pending capture alone stops the write.
  EXPECT_EQ(error_of(aw::validate_write_lease(kOtherProject, session(2), *isolated->lease_id)),
            RoomAuthorityError::write_denied);
}

// Two refusals are kept apart: invalid for a malformed id, write_denied for a well-formed one that
// is not the active lease of this project and session.
TEST_F(RoomsTest, LeaseCheckWantsExactlyTheActiveLeaseId) {
  auto bound = aw::bind_canonical(kProject, session(1));
  ASSERT_TRUE(bound);
  std::string upper = *bound->lease_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of decimal digits only would survive upper-casing unchanged, so an A is forced in
  // to keep the case meaningful.
  if (upper == *bound->lease_id) upper[0] = 'A';
  EXPECT_EQ(error_of(aw::validate_write_lease(kProject, session(1), upper)), RoomAuthorityError::invalid);
  EXPECT_EQ(error_of(aw::validate_write_lease(kProject, session(1), std::string(64, '0'))),
            RoomAuthorityError::write_denied);
  EXPECT_EQ(error_of(aw::validate_write_lease(kOtherProject, session(1), *bound->lease_id)),
            RoomAuthorityError::write_denied);
  // The same id still passes after the refusals, so its later refusal is due to the release.
  EXPECT_TRUE(aw::validate_write_lease(kProject, session(1), *bound->lease_id));
  ASSERT_TRUE(aw::release(kProject, session(1)));
  EXPECT_EQ(error_of(aw::validate_write_lease(kProject, session(1), *bound->lease_id)),
            RoomAuthorityError::write_denied);
}

TEST_F(RoomsTest, WorkspaceIdsThatNameAnotherFolderGiveNoPath) {
  // Joined to the project folder, a dot or an empty id would mean that folder itself, two dots its
  // parent, and a/b a folder one level deeper.
  for (const std::string id : {".", "..", "a/b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(aw::isolated_workspace_root(kProject, id)), RoomAuthorityError::invalid);
  }
  // A tampered registry cannot point the write path at the project folder's parent.
  write_registry(Json{{"schema_version", 1},
                      {"revision", 1},
                      {"leases", Json::array({Json{{"project_id", kProject},
                                                   {"session_principal_id", session(1)},
                                                   {"room_kind", "isolated"},
                                                   {"timeline_id", "tl-1"},
                                                   {"workspace_id", ".."},
                                                   {"lease_id", std::string(64, 'c')},
                                                   {"status", "active"},
                                                   {"revision", 1}}})}}
                     .dump());
  // The lease is active and the root absolute, so the answer is invalid and not write_denied: the
  // stored workspace id is checked again when the folder is worked out.
  EXPECT_EQ(error_of(aw::write_authority(kProject, session(1), "/srv/p")), RoomAuthorityError::invalid);
}

}  // namespace
}  // namespace pavo::room_test
