// The two-phase connector setup against a real profile store in a temporary
// home and the in-memory keyring: first and second saves, the refusals, the
// pending record's rules, recovery's decisions, and a crash at every point
// of both phases followed by the recovery that must end it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "connector/setup.h"
#include "core/json.h"
#include "core/random.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"
#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using keychain_store::MemoryBackend;
using Op = MemoryBackend::Operation;

// Shared by all profiles here, so two profiles differ only in their id, the key slot derived from
// it and, where given, the organization.
constexpr const char* kTunnelId = "tunnel_0123456789abcdef0123456789abcdef";

// Not derived from std::exception, so an EXPECT_THROW for it cannot be met by some other failure.
struct Crash {
  setup::FaultPoint point;
};

// Throws at one fault point, as a crash there would stop the work.
class CrashAt {
 public:
  // The hook is global, so only one CrashAt can be in force at a time. Points other than the
  // chosen one pass through without effect.
  explicit CrashAt(setup::FaultPoint point) {
    setup::set_fault_hook([point](setup::FaultPoint reached) {
      if (reached == point) throw Crash{point};
    });
  }
  // Clears the hook even while the exception unwinds. The tests put each CrashAt in its own block
  // for this reason: the recovery after the block may reach the same points and must not be
  // stopped there.
  ~CrashAt() { setup::set_fault_hook({}); }
};

class SetupTest : public ::testing::Test {
 protected:
  // The random id gives each profile its own keyring account, so a new profile never meets the key
  // of an earlier one.
  Profile new_profile(const std::string& org = "org_1") {
    auto made = Profile::create(random::random_uuid().value(), org, "ws-2", kTunnelId);
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  Secret key(const std::string& text) { return Secret::from_text(std::string(text)).value(); }

  template <class F>
  auto txn(F&& f) {
    // Setup calls need a LockedProfiles, which only a store transaction hands out, so save,
    // recover and view all pass through here.
    return store.transaction([&](LockedProfiles& locked) { return f(locked); });
  }
  // `expected` is the revision the caller believes is active, and nullopt says that there is no
  // profile yet. Either one is a conflict if the store disagrees.
  setup::Result<setup::SetupView> save(const Profile& p, std::optional<std::uint64_t> expected,
                                       const std::string& secret = "key-1") {
    Secret s = key(secret);
    return txn([&](LockedProfiles& l) { return setup::save(l, keychain, p, expected, s, probe); });
  }
  setup::Result<void> recover() {
    return txn([&](LockedProfiles& l) { return setup::recover(l, keychain); });
  }
  setup::Result<setup::SetupView> view() {
    return txn([&](LockedProfiles& l) { return setup::view(l, keychain); });
  }
  // Reads the active profile without regard to a pending record, so it can be used straight after
  // a crash, when store.load() refuses.
  std::optional<StoredProfile> active() { return store.read().value(); }
  fs::path file(std::string_view name) { return home.path() / ".corvana" / "pavo-connect" / "profiles" / name; }
  bool pending() { return fs::exists(file(kPendingSetupFile)); }
  bool has_item(const Profile& p) { return backend.contains(p.keychain.service, p.keychain.account); }
  // Gives the key's text or, if the read fails, the error code as text, so a failed comparison
  // shows the reason.
  std::string item(const Profile& p) {
    auto read = keychain.read(p.keychain);
    return read ? std::string(read->view()) : std::string(code(read.error()));
  }
  // Plants a pending record without running a save. The file is limited to its owner's read and
  // write permissions.
  void write_record(const std::string& text) {
    testing::write_file(file(kPendingSetupFile), text);
    fs::permissions(file(kPendingSetupFile), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Members are built in this order. The home comes first because the store's files have to land
  // in it, and the backend and the quit flag come before the keychain and the probe that are built
  // on them. Tests change both later and expect the change to be noticed.
  testing::TempHome home;
  ProfileStore store = ProfileStore::for_current_user().value();
  MemoryBackend backend;
  NativeKeychain keychain{backend};
  std::atomic<bool> quitting{false};
  ShutdownProbe probe{quitting};
};

std::string code_of(const SetupError& e) { return std::string(code(e)); }

TEST_F(SetupTest, FirstAndSecondSave) {
  auto empty = view();
  ASSERT_TRUE(empty.has_value());
  // Fields without a value are null and not left out, while credential_present is a plain false,
  // since with no profile there is no key to be unsure about.
  EXPECT_EQ(json::compact(empty->to_json()),
            R"({"configured":false,"revision":null,"organization_id":null,"workspace_id":null,"tunnel_id":null,"credential_present":false,"recovery_required":false})");

  const Profile first = new_profile();
  auto saved = save(first, std::nullopt, "key-1");
  ASSERT_TRUE(saved.has_value()) << code_of(saved.error());
  // The view writes the revision as a string, unlike the stored profile, where it is a number.
  EXPECT_EQ(json::compact(saved->to_json()),
            std::string(R"({"configured":true,"revision":"1","organization_id":"org_1","workspace_id":"ws-2","tunnel_id":")") +
                kTunnelId + R"(","credential_present":true,"recovery_required":false})");
  EXPECT_FALSE(pending());
  EXPECT_EQ(item(first), "key-1");

  const Profile second = new_profile("org_2");
  // The expected revision 1 matches the active profile, so the new one is stored as revision 2.
  auto again = save(second, 1, "key-2");
  ASSERT_TRUE(again.has_value()) << code_of(error_of(again));
  EXPECT_EQ(again->revision, 2u);
  EXPECT_EQ(active()->profile, second);
  EXPECT_FALSE(has_item(first)) << "the old key goes once the change is complete";
  EXPECT_EQ(item(second), "key-2");
  EXPECT_FALSE(pending());
}

// The exact bytes of the two files a save writes, for fixed profiles: the
// pending record (compact, "version", "old", "next", no line feed) and the
// active profile it names as "next".
TEST_F(SetupTest, RecordAndActiveProfileBytes) {
  // Taken from the code under test, so only the service name is not pinned by the literal text
  // below.
  const std::string service = KeychainReference::service_name();
  // Builds the stored form of a profile by hand and not with the serializer, so a change in field
  // order, spacing or number format shows up as a difference.
  auto stored_text = [&](const char* revision, const char* id, const char* org) {
    return std::string(R"({"schema_version":1,"revision":)") + revision + R"(,"profile":{"profile_id":")" + id +
           R"(","organization_id":")" + org + R"(","workspace_id":"ws-2","tunnel_id":")" + kTunnelId +
           R"(","keychain":{"service":")" + service + R"(","account":"profile:)" + id + R"("}}})";
  };
  const char* first_id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
  const char* second_id = "ffeeddcc-bbaa-4998-b877-665544332211";
  const Profile first = Profile::create(first_id, "org_1", "ws-2", kTunnelId).value();
  const Profile second = Profile::create(second_id, "Org-2_b", "ws-2", kTunnelId).value();

  // A first save names no old profile; the interrupted save is undone.
  {
    CrashAt crash(setup::FaultPoint::record_written);
    EXPECT_THROW((void)save(second, std::nullopt), Crash);
  }
  EXPECT_EQ(testing::read_file(file(kPendingSetupFile)),
            R"({"version":1,"old":null,"next":)" + stored_text("1", second_id, "Org-2_b") + "}");
  ASSERT_TRUE(recover().has_value());

  ASSERT_TRUE(save(first, std::nullopt).has_value());
  EXPECT_EQ(testing::read_file(file(kActiveProfileFile)), stored_text("1", first_id, "org_1"));
  {
    CrashAt crash(setup::FaultPoint::item_written);
    // Stopping one step later than above leaves the same kind of record: the key is written, but
    // the record still names both sides, with next at revision 2, one above old.
    EXPECT_THROW((void)save(second, 1), Crash);
  }
  EXPECT_EQ(testing::read_file(file(kPendingSetupFile)),
            R"({"version":1,"old":)" + stored_text("1", first_id, "org_1") + R"(,"next":)" +
                stored_text("2", second_id, "Org-2_b") + "}");
  ASSERT_TRUE(recover().has_value());
  EXPECT_FALSE(pending());
  // Undoing the save leaves the active file byte for byte as the first save wrote it.
  EXPECT_EQ(testing::read_file(file(kActiveProfileFile)), stored_text("1", first_id, "org_1"));
}

TEST_F(SetupTest, RefusalsWriteNothing) {
  // No profile yet: an expected revision conflicts.
  EXPECT_EQ(code_of(error_of(save(new_profile(), 1))), "profile_revision_conflict");
  const Profile first = new_profile();
  ASSERT_TRUE(save(first, std::nullopt).has_value());
  // Taken after the one good save, so that any keyring write by a refused save shows in the count
  // at the end.
  const int writes = backend.calls(Op::write);

  // The active revision is 1, so both "no profile yet" and 2 are out of date.
  EXPECT_EQ(code_of(error_of(save(new_profile(), std::nullopt))), "profile_revision_conflict");
  EXPECT_EQ(code_of(error_of(save(new_profile(), 2))), "profile_revision_conflict");
  // The active profile's own id, and a slot that already holds a key.
  Profile same = first;
  // The revision is right this time, so the refusal comes from the key slot: reusing the active id
  // would overwrite the key still in use.
  EXPECT_EQ(code_of(error_of(save(same, 1))), "setup_credential_reference_collision");
  const Profile taken = new_profile();
  // This direct write is the one extra write that the final count allows for.
  ASSERT_TRUE(keychain.write(taken.keychain, key("foreign")).has_value());
  EXPECT_EQ(code_of(error_of(save(taken, 1))), "setup_credential_reference_collision");
  EXPECT_EQ(item(taken), "foreign");
  // A quit that began before the record.
  quitting = true;
  // The id is new and the revision correct, so only the quit flag can refuse this save.
  EXPECT_EQ(code_of(error_of(save(new_profile(), 1))), "connect_app_shutting_down");
  quitting = false;

  EXPECT_EQ(backend.calls(Op::write), writes + 1) << "only the test's own item";
  EXPECT_EQ(active()->revision, 1u);
  EXPECT_FALSE(pending());
}

TEST_F(SetupTest, PhaseTwoFailuresAreUndone) {
  const Profile first = new_profile();
  ASSERT_TRUE(save(first, std::nullopt, "key-1").has_value());

  const Profile denied = new_profile();
  // The record is already on disk when the key write fails, so save has to undo its own work
  // before it returns the keyring's code.
  backend.fail_next(Op::write, KeychainError::keychain_access_denied);
  EXPECT_EQ(code_of(error_of(save(denied, 1))), "keychain_access_denied");
  EXPECT_FALSE(has_item(denied));

  const Profile garbled = new_profile();
  // The write succeeds, but the key reads back as other text. Save compares the two, reports the
  // keyring as unavailable and deletes the item it has just written.
  backend.corrupt_reads("something-else");
  auto differs = save(garbled, 1);
  // Reads must be honest again before the checks below, because item() goes through the same
  // backend.
  backend.corrupt_reads(std::nullopt);
  EXPECT_EQ(code_of(error_of(differs)), "keychain_unavailable");
  EXPECT_FALSE(has_item(garbled));

  EXPECT_EQ(active()->profile, first);
  EXPECT_EQ(item(first), "key-1");
  EXPECT_FALSE(pending());
}

TEST_F(SetupTest, PendingRecordBlocksAndShowsInTheView) {
  const Profile first = new_profile();
  ASSERT_TRUE(save(first, std::nullopt).has_value());
  {
    CrashAt crash(setup::FaultPoint::record_written);
    EXPECT_THROW((void)save(new_profile(), 1), Crash);
  }
  const std::string record = testing::read_file(file(kPendingSetupFile));
  // The revision is correct, so the pending record alone blocks this save. Its bytes must not
  // change, since recovery needs them to know both sides.
  EXPECT_EQ(code_of(error_of(save(new_profile(), 1))), "setup_recovery_required");
  EXPECT_EQ(testing::read_file(file(kPendingSetupFile)), record);
  EXPECT_EQ(code(error_of(store.load())), "profile_setup_recovery_required");

  auto shown = view();
  ASSERT_TRUE(shown.has_value());
  // While a change is pending the view still shows the active profile but gives credential_present
  // as null, neither true nor false, until recovery has settled the matter.
  EXPECT_EQ(json::compact(shown->to_json()),
            std::string(R"({"configured":true,"revision":"1","organization_id":"org_1","workspace_id":"ws-2","tunnel_id":")") +
                kTunnelId + R"(","credential_present":null,"recovery_required":true})");
  ASSERT_TRUE(recover().has_value());
  EXPECT_FALSE(view()->recovery_required);
  EXPECT_TRUE(recover().has_value()) << "nothing pending is success";
}

// What a crash at each point leaves, and what the next recovery makes of it.
struct CrashCase {
  setup::FaultPoint point;
  bool second;          // a second save (an old profile exists)
  bool active_is_next;  // right after the crash
  bool completes;       // recovery ends at the new profile
};

class SetupCrashTest : public SetupTest, public ::testing::WithParamInterface<CrashCase> {};

// Each case crashes a save at one point, checks what is on disk, recovers, and then expects the
// old or the new state in full: profile, key and record together, never a mix of the two.
TEST_P(SetupCrashTest, RecoveryEndsAtOneSide) {
  const CrashCase c = GetParam();
  std::optional<Profile> old;
  if (c.second) {
    old = new_profile("org_old");
    ASSERT_TRUE(save(*old, std::nullopt, "old-key").has_value());
  }
  const Profile next = new_profile("org_new");
  const std::optional<std::uint64_t> expected = c.second ? std::optional<std::uint64_t>(1) : std::nullopt;
  {
    CrashAt crash(c.point);
    EXPECT_THROW((void)save(next, expected, "new-key"), Crash);
  }
  EXPECT_EQ(active().has_value() && active()->profile == next, c.active_is_next);
  // record_removed is the one point that lies after the record is gone. The recovery that follows
  // then finds nothing pending and just succeeds.
  const bool record_left = c.point != setup::FaultPoint::record_removed;
  EXPECT_EQ(pending(), record_left);

  ASSERT_TRUE(recover().has_value());
  EXPECT_FALSE(pending());
  if (c.completes) {
    EXPECT_EQ(active()->profile, next);
    EXPECT_EQ(item(next), "new-key");
    if (old) {
      EXPECT_FALSE(has_item(*old));
    }
  } else {
    // An undone save must leave no key behind, whether or not the crash came after the key was
    // written.
    EXPECT_FALSE(has_item(next));
    if (old) {
      EXPECT_EQ(active()->profile, *old);
      EXPECT_EQ(item(*old), "old-key");
    } else {
      EXPECT_FALSE(active().has_value());
    }
  }
  auto shown = view();
  ASSERT_TRUE(shown.has_value());
  // A key is present if the new profile won or an old one was restored. Only an undone first save
  // ends without one.
  EXPECT_EQ(shown->credential_present, std::optional<bool>(c.completes || c.second));
  // A save goes through afterwards.
  const auto revision = active() ? std::optional<std::uint64_t>(active()->revision) : std::nullopt;
  // A further save with the current revision shows that recovery left nothing that blocks later
  // work.
  EXPECT_TRUE(save(new_profile(), revision).has_value());
}

using P = setup::FaultPoint;
// The profile_saved step decides the outcome: a crash before it is undone, and a crash from there
// on is completed. old_item_deleted has no first-save case, because a first save has no old key to
// delete.
INSTANTIATE_TEST_SUITE_P(EveryPoint, SetupCrashTest,
                         ::testing::Values(CrashCase{P::record_written, false, false, false},
                                           CrashCase{P::record_written, true, false, false},
                                           CrashCase{P::item_written, false, false, false},
                                           CrashCase{P::item_written, true, false, false},
                                           CrashCase{P::profile_saved, false, true, true},
                                           CrashCase{P::profile_saved, true, true, true},
                                           CrashCase{P::old_item_deleted, true, true, true},
                                           CrashCase{P::record_removed, false, true, true},
                                           CrashCase{P::record_removed, true, true, true}));

TEST_F(SetupTest, CrashDuringUndoAndFailingStepsKeepTheRecord) {
  const Profile old = new_profile();
  ASSERT_TRUE(save(old, std::nullopt, "old-key").has_value());

  // Phase two fails (the read-back is refused), and the undo that follows
  // stops after deleting the new item: the next recovery undoes again.
  const Profile next = new_profile();
  // This failure is what sends the save into its undo, and new_item_deleted is reached there. The
  // crash thus interrupts the undo and not the save's forward steps.
  backend.fail_next(Op::read, KeychainError::keychain_unavailable, 1, 1);
  {
    CrashAt crash(P::new_item_deleted);
    EXPECT_THROW((void)save(next, 1), Crash);
  }
  EXPECT_TRUE(pending());
  EXPECT_FALSE(has_item(next));
  // The new key is already gone, so recovery has to accept a missing item as deleted for the
  // second undo to finish.
  ASSERT_TRUE(recover().has_value());
  EXPECT_EQ(active()->profile, old);
  EXPECT_FALSE(pending());

  // Completion whose old-item delete fails: the record stays, the answer is
  // the credential store's code, and the next recovery completes.
  const Profile third = new_profile();
  {
    CrashAt crash(P::profile_saved);
    EXPECT_THROW((void)save(third, 1), Crash);
  }
  // The injected failure is used up by one delete. The first recovery therefore reports it and
  // keeps the record, and the second gets through.
  backend.fail_next(Op::remove, KeychainError::keychain_access_denied);
  EXPECT_EQ(code_of(error_of(recover())), "keychain_access_denied");
  EXPECT_TRUE(pending());
  ASSERT_TRUE(recover().has_value());
  EXPECT_FALSE(has_item(old));
  EXPECT_EQ(active()->profile, third);

  // Completion with the new item gone: the record stays.
  const Profile fourth = new_profile();
  {
    CrashAt crash(P::profile_saved);
    // The expected revision is 2 because the completed change to `third` raised it from 1.
    EXPECT_THROW((void)save(fourth, 2), Crash);
  }
  // The new profile is already active, but its key is now missing. Recovery checks for that key
  // before it calls the change complete, and otherwise keeps the record.
  ASSERT_TRUE(keychain.remove(fourth.keychain).has_value());
  EXPECT_EQ(code_of(error_of(recover())), "keychain_credential_missing");
  EXPECT_TRUE(pending());
}

TEST_F(SetupTest, RecordRules) {
  const Profile a = new_profile();
  const Profile b = new_profile();
  auto stored = [](const Profile& p, std::uint64_t revision) {
    return connect_profile::to_text(StoredProfile{1, revision, p});
  };
  // Accepted: no old with revision 1 (object, absent old, array form).
  const std::string fresh = R"({"version":1,"old":null,"next":)" + stored(b, 1) + "}";
  EXPECT_TRUE(setup::parse_pending(fresh).has_value());
  EXPECT_TRUE(setup::parse_pending(R"({"version":1,"next":)" + stored(b, 1) + "}").has_value());
  // The array form gives version, old and next by position; 4 and 5 meet the rule that next is one
  // above old.
  EXPECT_TRUE(setup::parse_pending("[1," + stored(a, 4) + "," + stored(b, 5) + "]").has_value());

  setup::Pending pending{1, StoredProfile{1, 4, a}, StoredProfile{1, 5, b}};
  EXPECT_EQ(setup::parse_pending(setup::to_text(pending)).value(), pending);

  std::string wrong_reference = stored(b, 1);
  // The search text has its colon directly after the word, so it skips the "profile" and
  // "profile_id" field names and first matches in the keychain account. The 8 is the length of
  // "profile:".
  wrong_reference.replace(wrong_reference.find("profile:"), 8, "sdk-api-key:");
  // Each text breaks a rule of the record. The less obvious ones are the keychain account that
  // does not belong to the profile id, the old revision at the largest 64-bit value, which has no
  // successor, and the stray character after a complete record.
  for (const std::string& bad : {
           R"({"version":1,"old":)" + stored(a, 4) + R"(,"next":)" + stored(b, 6) + "}",  // not old + 1
           R"({"version":1,"old":)" + stored(a, 4) + R"(,"next":)" + stored(a, 5) + "}",  // same ids
           R"({"version":1,"old":null,"next":)" + stored(b, 2) + "}",                     // not 1 without old
           R"({"version":2,"old":null,"next":)" + stored(b, 1) + "}",
           R"({"version":1,"old":null,"next":)" + stored(b, 1) + R"(,"extra":1})",
           std::string(R"({"version":1,"old":null})"),
           R"({"version":1,"old":null,"next":)" + wrong_reference + "}",
           R"({"version":1,"old":)" + connect_profile::to_text(StoredProfile{1, 18446744073709551615ull, a}) +
               R"(,"next":)" + stored(b, 1) + "}",
           fresh + "x",
       }) {
    auto parsed = setup::parse_pending(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(code_of(error_of(parsed)), "setup_recovery_identity_unconfirmed") << bad;
  }

  // On disk: view, save and recover all refuse, and the record stays.
  const std::string bad = R"({"version":1,"old":null,"next":)" + stored(b, 2) + "}";
  // Well-formed JSON that breaks only the revision rule: without an old profile, next must be 1.
  // The identical bytes at the end show that no call repairs or drops a record it cannot confirm.
  write_record(bad);
  EXPECT_EQ(code_of(error_of(view())), "setup_recovery_identity_unconfirmed");
  EXPECT_EQ(code_of(error_of(save(new_profile(), std::nullopt))), "setup_recovery_identity_unconfirmed");
  EXPECT_EQ(code_of(error_of(recover())), "setup_recovery_identity_unconfirmed");
  EXPECT_EQ(testing::read_file(file(kPendingSetupFile)), bad);
}

TEST_F(SetupTest, RecoveryDecisions) {
  // No active profile and no old: the new item, if any, is deleted.
  const Profile next = new_profile();
  // Places the key directly, giving the state of a first save that stopped before its profile
  // became active.
  ASSERT_TRUE(keychain.write(next.keychain, key("k")).has_value());
  write_record(setup::to_text(setup::Pending{1, std::nullopt, StoredProfile{1, 1, next}}));
  ASSERT_TRUE(recover().has_value());
  EXPECT_FALSE(has_item(next));
  EXPECT_FALSE(pending());

  // An active profile that matches neither side.
  const Profile active_profile = new_profile();
  ASSERT_TRUE(save(active_profile, std::nullopt).has_value());
  const Profile other = new_profile();
  // The active profile is at revision 1 under another id, so it is neither the old side at 7 nor
  // the next side at 8. Recovery then has no side to choose and refuses, leaving the record in
  // place.
  write_record(setup::to_text(setup::Pending{1, StoredProfile{1, 7, other}, StoredProfile{1, 8, next}}));
  EXPECT_EQ(code_of(error_of(recover())), "setup_recovery_identity_unconfirmed");
  EXPECT_TRUE(pending());
}

TEST(SetupValid, StoredProfileRules) {
  const Profile p = Profile::create("0123abcd-0123-4abc-8abc-0123456789ab", "o", "w", kTunnelId).value();
  EXPECT_TRUE(setup::valid(StoredProfile{1, 1, p}));
  // Each refusal changes one thing from the accepted profile: the schema version, then the
  // revision, which starts at 1 and so cannot be 0.
  EXPECT_FALSE(setup::valid(StoredProfile{2, 1, p}));
  EXPECT_FALSE(setup::valid(StoredProfile{1, 0, p}));
  Profile moved = p;
  // Differs from the profile's own id only in the last character, so the account has to match the
  // whole id and not just have the right shape.
  moved.keychain.account = "profile:0123abcd-0123-4abc-8abc-0123456789ac";
  EXPECT_FALSE(setup::valid(StoredProfile{1, 1, moved}));
}

}  // namespace
}  // namespace pavo
