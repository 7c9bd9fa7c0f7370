// The session-room registry file: revisions, its exact form, the strict
// reader, its size limit, the store lock, exhausted revisions, carried
// values, fresh ids, and the dropping of old released leases.
#include <cstring>
#include <functional>
#include <limits>

#include "agent_workspace_fixture.h"
#include "core/random.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::room_test {
namespace {

// Checks the registry file through the room functions: a test writes or inspects the raw JSON,
// calls an operation, then compares the answer, the error and the saved text. Two builders make
// leases and whole registries without checking them, so the same helpers serve valid and malformed
// input. Each saved change moves the registry revision forward, and a lease records the revision
// at which it last changed. Later tests fill the file up to its limit to check that old released
// leases are dropped, leave a digest behind and stay released.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fills in the twelve keys in the order of the saved file and checks nothing, so a caller can make
// leases that break the rules. Isolated leases share the timeline tl-1 and the workspace ws-1, so
// two of them in one project clash unless a test changes that.
Json lease(const std::string& project, const std::string& principal, const std::string& kind,
           const std::string& status, std::uint64_t revision, std::string lease_id = "") {
  Json out = Json::object();
  out["project_id"] = project;
  out["session_principal_id"] = principal;
  out["room_kind"] = kind;
  out["timeline_id"] = kind == "isolated" ? Json("tl-1") : Json(nullptr);
  out["workspace_id"] = kind == "isolated" ? Json("ws-1") : Json(nullptr);
  // Derived from project and session, so the same pair gives the same 64 digits again. A test that
  // needs two leases of one pair with different ids passes its own.
  out["lease_id"] = lease_id.empty() ? hash::sha256_hex("lease " + project + principal) : lease_id;
  out["last_renewed_at_unix_ms"] = nullptr;
  out["pending_state_root"] = nullptr;
  out["pending_expected_state_root"] = nullptr;
  out["pending_operation_id"] = nullptr;
  out["status"] = status;
  out["revision"] = revision;
  return out;
}

// The revision is not derived from the leases. For a registry that should load, the caller passes
// one at least as high as the highest lease revision. The list of released pairs is left out,
// which the reader accepts.
Json registry(std::uint64_t revision, std::vector<Json> leases) {
  Json out = Json::object();
  out["schema_version"] = 1;
  out["revision"] = revision;
  out["leases"] = leases;
  return out;
}

class RegistryTest : public RoomTest {};

TEST_F(RegistryTest, RevisionsFollowEveryChangeAndTheFileIsCompactInFieldOrder) {
  auto first = aw::status(kProject, session(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "PROJECT_BOUND_UNASSIGNED");
  // A registry without a file reads as revision 1, which is why the first bind below answers 2.
  EXPECT_EQ(first->registry_revision, 1u);
  EXPECT_FALSE(has_registry()) << "a read never creates the file";

  auto bound = aw::bind_canonical(kProject, session(1));
  ASSERT_TRUE(bound) << code(bound.error());
  EXPECT_EQ(bound->state, "CANONICAL_ACTIVE");
  EXPECT_EQ(bound->registry_revision, 2u);
  EXPECT_EQ(bound->room_kind, RoomKind::canonical);
  EXPECT_EQ(bound->timeline_id, std::nullopt);
  EXPECT_EQ(bound->workspace_id, std::nullopt);
  ASSERT_TRUE(bound->lease_id);
  // Compares the whole text, so key order, explicit nulls and the lack of white space are all part
  // of the format here. A new field in a lease needs a change in this string.
  EXPECT_EQ(registry_text(),
            R"({"schema_version":1,"revision":2,"leases":[{"project_id":"project-a","session_principal_id":")" +
                session(1) + R"(","room_kind":"canonical","timeline_id":null,"workspace_id":null,"lease_id":")" +
                *bound->lease_id +
                R"(","last_renewed_at_unix_ms":null,"pending_state_root":null,"pending_expected_state_root":null,)"
                R"("pending_operation_id":null,"status":"active","revision":2}]})");
  EXPECT_EQ(mode_of(registry_path()), 0600u);

  // The same bind again: the same answer, and the file is not rewritten.
  const std::string before = registry_text();
  // Equal text alone would not tell a skipped save from one that put the same bytes in a new file,
  // so the inode is compared as well.
  const ino_t inode = registry_inode();
  auto again = aw::bind_canonical(kProject, session(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bound);
  EXPECT_EQ(registry_text(), before);
  EXPECT_EQ(registry_inode(), inode);

  // A second session takes the project's canonical room: the first lease is
  // released at R+1, the new one gets R+2.
  auto second = aw::bind_canonical(kProject, session(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->registry_revision, 4u);
  EXPECT_EQ(lease_of(kProject, session(1))["status"], "released_final");
  EXPECT_EQ(lease_of(kProject, session(1))["revision"], 3);
  EXPECT_EQ(lease_of(kProject, session(2))["revision"], 4);
  EXPECT_EQ(registry_json()["revision"], 4);

  auto displaced = aw::status(kProject, session(1));
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->state, "RELEASED_FINAL");
  EXPECT_EQ(displaced->lease_id, bound->lease_id) << "a released lease keeps its old values";
  // Binding does not revive a released lease and is not an error either: the session gets its
  // released room back. The equal answer includes revision 4, so nothing was saved.
  auto rebind = aw::bind_canonical(kProject, session(1));
  ASSERT_TRUE(rebind);
  EXPECT_EQ(*rebind, *displaced);
  EXPECT_EQ(error_of(aw::write_authority(kProject, session(1), "/srv/project")), RoomAuthorityError::write_denied);
}

TEST_F(RegistryTest, LeasesAreKeptInProjectThenSessionByteOrder) {
  // "B" sorts before "a", and a longer id after its prefix.
  const std::vector<std::string> projects = {"b", "a", "B", "aa"};
  for (std::size_t n = 0; n < projects.size(); ++n) {
    // The projects are bound in an order that is not sorted, so the order in the file can't come
    // from the order of the calls. Releasing them shows that released leases are sorted too.
    ASSERT_TRUE(aw::bind_canonical(projects[n], session(static_cast<int>(n))));
    ASSERT_TRUE(aw::release(projects[n], session(static_cast<int>(n))));
  }
  std::vector<std::string> order;
  // Kept in a variable so that the leases outlive the loop that walks them.
  const Json saved = registry_json();
  for (const auto& l : saved["leases"]) order.push_back(l["project_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "aa", "b"}));
}

TEST_F(RegistryTest, StrictReaderRefusesEveryMalformedRegistry) {
  const std::string s1 = session(1), s2 = session(2);
  const auto valid = [&] {
    // The second lease has the registry's own revision 5, the highest value allowed. The cases
    // rely on these positions: index 0 is the canonical lease of session 1, index 1 the isolated
    // lease of session 2.
    return registry(5, {lease(kProject, s1, "canonical", "active", 2), lease(kOtherProject, s2, "isolated", "active", 5)});
  };
  struct Case {
    const char* name;
    std::function<std::string()> text;
  };
  // Answers a closure that builds a fresh valid registry, makes one change and dumps it, so
  // changes do not add up from case to case. It copies what it captures, because the closure runs
  // after this call has returned.
  const auto mutated = [&](std::function<void(Json&)> change) {
    return [=] {
      Json j = valid();
      change(j);
      return j.dump();
    };
  };
  // Each case breaks one rule, so a refusal can be put down to it. Some values look valid after a
  // careless conversion: 4294967297 is 2^32 + 1 and would become schema version 1 if cut to 32
  // bits, and 5.0 equals 5 but is not written as an integer.
  const std::vector<Case> cases = {
      {"schema version 2", mutated([](Json& j) { j["schema_version"] = 2; })},
      {"schema version above u32", mutated([](Json& j) { j["schema_version"] = 4294967297ull; })},
      {"registry revision 0", mutated([](Json& j) { j["revision"] = 0; })},
      {"negative revision", mutated([](Json& j) { j["revision"] = -5; })},
      {"fractional revision", mutated([](Json& j) { j["revision"] = 5.0; })},
      {"extra registry key", mutated([](Json& j) { j["extra"] = 1; })},
      {"leases missing", mutated([](Json& j) { j.erase("leases"); })},
      {"extra lease key", mutated([](Json& j) { j["leases"][0]["note"] = "x"; })},
      {"status missing", mutated([](Json& j) { j["leases"][0].erase("status"); })},
      {"unknown status", mutated([](Json& j) { j["leases"][0]["status"] = "expired"; })},
      {"status in upper case", mutated([](Json& j) { j["leases"][0]["status"] = "ACTIVE"; })},
      {"unknown kind", mutated([](Json& j) { j["leases"][0]["room_kind"] = "shared"; })},
      {"kind object with a value", mutated([](Json& j) { j["leases"][0]["room_kind"] = Json{{"canonical", 1}}; })},
      {"project id empty", mutated([](Json& j) { j["leases"][0]["project_id"] = ""; })},
      {"project id with a C1 control", mutated([](Json& j) { j["leases"][0]["project_id"] = "p\xc2\x85"; })},
      {"project id 257 bytes", mutated([](Json& j) { j["leases"][0]["project_id"] = std::string(257, 'p'); })},
      {"session id upper case", mutated([&](Json& j) {
         std::string id = s1;
         id[0] = 'A';
         j["leases"][0]["session_principal_id"] = id;
       })},
      {"lease id upper case", mutated([](Json& j) { j["leases"][0]["lease_id"] = std::string(64, 'F'); })},
      {"lease id 63 digits", mutated([](Json& j) { j["leases"][0]["lease_id"] = std::string(63, 'f'); })},
      {"lease revision above registry", mutated([](Json& j) { j["leases"][0]["revision"] = 6; })},
      {"lease revision 0", mutated([](Json& j) { j["leases"][0]["revision"] = 0; })},
      {"revision as text", mutated([](Json& j) { j["leases"][0]["revision"] = "2"; })},
      {"two leases of one pair", mutated([&](Json& j) {
         // Released and with its own lease id, so neither the rules for live leases nor a repeated
         // id can be the cause; the pair alone is the clash.
         j["leases"].push_back(lease(kProject, s1, "canonical", "released_final", 1, std::string(64, 'c')));
       })},
      {"two live leases of one session", mutated([&](Json& j) {
         // Another project, so just the session repeats: it may hold one live lease across the
         // whole registry.
         j["leases"].push_back(lease("project-c", s1, "canonical", "active", 3));
       })},
      {"two canonical live leases of a project", mutated([&](Json& j) {
         // A lease that needs recovery still counts as live and goes on occupying the project's
         // canonical room.
         j["leases"].push_back(lease(kProject, session(3), "canonical", "recovery_required", 3));
       })},
      {"two isolated live leases of a timeline", mutated([&](Json& j) {
         // The builder gives this lease the timeline tl-1, which session 2 already holds in the
         // same project.
         j["leases"].push_back(lease(kOtherProject, session(3), "isolated", "active", 3));
       })},
      {"canonical lease with a timeline", mutated([](Json& j) { j["leases"][0]["timeline_id"] = "tl-1"; })},
      {"canonical lease pending", mutated([](Json& j) {
         // The three pending values are all filled in, so the lease is refused for its kind: a
         // capture can be pending on an isolated lease but not on a canonical one.
         j["leases"][0]["status"] = "captured_head_pending";
         j["leases"][0]["pending_state_root"] = std::string(64, 'a');
         j["leases"][0]["pending_expected_state_root"] = std::string(64, 'b');
         j["leases"][0]["pending_operation_id"] = "op-1";
       })},
      {"isolated lease without workspace", mutated([](Json& j) { j["leases"][1]["workspace_id"] = nullptr; })},
      {"isolated lease with a slash in its timeline", mutated([](Json& j) { j["leases"][1]["timeline_id"] = "a/b"; })},
      {"pending lease without operation id", mutated([](Json& j) {
         // Both roots are set and the operation id stays null; the three pending values must be
         // present together.
         j["leases"][1]["status"] = "captured_head_pending";
         j["leases"][1]["pending_state_root"] = std::string(64, 'a');
         j["leases"][1]["pending_expected_state_root"] = std::string(64, 'b');
       })},
      {"active lease with a pending value", mutated([](Json& j) { j["leases"][1]["pending_operation_id"] = "op"; })},
      {"lease array too short", mutated([](Json& j) { j["leases"][0] = Json::array({"p", "s"}); })},
      {"not an object", [] { return std::string("[]"); }},
      {"empty file", [] { return std::string(); }},
      {"duplicated key", [] { return std::string(R"({"schema_version":1,"schema_version":1,"revision":1,"leases":[]})"); }},
      {"trailing text", [&] { return valid().dump() + " x"; }},
      {"second document", [&] { return valid().dump() + valid().dump(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(c.text());
    const std::string before = registry_text();
    EXPECT_EQ(error_of(aw::status(kProject, s1)), RoomAuthorityError::invalid);
    // Neither the project nor the session occurs in the file. One bad lease makes the whole
    // registry unusable, and is not skipped to serve the others.
    EXPECT_EQ(error_of(aw::bind_canonical("project-z", session(9))), RoomAuthorityError::invalid);
    EXPECT_EQ(error_of(aw::release(kProject, s1)), RoomAuthorityError::invalid);
    EXPECT_EQ(error_of(aw::write_authority(kProject, s1, "/srv/p")), RoomAuthorityError::invalid);
    EXPECT_EQ(error_of(aw::validate_write_lease(kProject, s1, std::string(64, 'a'))), RoomAuthorityError::invalid);
    EXPECT_EQ(registry_text(), before) << "nothing repairs a bad file";
  }
}

TEST_F(RegistryTest, ReaderTakesEveryWrittenFormTheFormatAllows) {
  const std::string s1 = session(1), s2 = session(2);
  struct Case {
    const char* name;
    std::string text;
    std::string state;
  };
  // The six keys erased below may be absent and then read as null. The other six are required, as
  // the case with a missing status shows in the strict test.
  Json optional_keys_missing = registry(2, {lease(kProject, s1, "canonical", "active", 2)});
  for (const char* key : {"timeline_id", "workspace_id", "last_renewed_at_unix_ms", "pending_state_root",
                          "pending_expected_state_root", "pending_operation_id"}) {
    optional_keys_missing["leases"][0].erase(key);
  }
  Json words_as_objects = registry(2, {lease(kProject, s1, "canonical", "active", 2)});
  // A word may also be written as an object with that word as its one key and null as its value.
  // The strict test refuses the same shape with the value 1.
  words_as_objects["leases"][0]["room_kind"] = Json{{"canonical", nullptr}};
  words_as_objects["leases"][0]["status"] = Json{{"active", nullptr}};
  // Records may be arrays with their values in field order: the registry as version, revision and
  // leases, the lease as its twelve values with the renewal time 12 in seventh place.
  const Json as_array = Json::array(
      {1, 2,
       Json::array({Json::array({kProject, s1, "canonical", nullptr, nullptr, std::string(64, 'e'), 12, nullptr,
                                 nullptr, nullptr, "active", 2})})});
  // One session may hold released leases in several projects.
  const Json released_twice = registry(
      3, {lease(kProject, s1, "canonical", "released_final", 2), lease(kOtherProject, s1, "isolated", "released_final", 3)});
  const std::vector<Case> cases = {
      {"optional keys missing", optional_keys_missing.dump(), "CANONICAL_ACTIVE"},
      {"words as one-key objects", words_as_objects.dump(), "CANONICAL_ACTIVE"},
      {"records as arrays", as_array.dump(), "CANONICAL_ACTIVE"},
      {"white space around", "\n\t " + optional_keys_missing.dump(2) + " \r\n", "CANONICAL_ACTIVE"},
      {"released leases of one session", released_twice.dump(), "RELEASED_FINAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole file, so the bind to project-z from the round before is gone.
    write_registry(c.text);
    auto room = aw::status(kProject, s1);
    ASSERT_TRUE(room) << code(room.error());
    EXPECT_EQ(room->state, c.state);
    // A change rewrites the file in its one compact form.
    ASSERT_TRUE(aw::bind_canonical("project-z", s2));
    // Parsing the saved text and serialising it again must give the same bytes, whichever of the
    // accepted forms was read first.
    auto saved = aw::parse_registry(registry_text());
    ASSERT_TRUE(saved);
    EXPECT_EQ(registry_text(), aw::serialize_registry(*saved));
    // No value in these registries contains a space or a newline, so finding one would mean white
    // space between the tokens.
    EXPECT_EQ(registry_text().find_first_of(" \n"), std::string::npos);
  }
}

TEST_F(RegistryTest, FileOverTheLimitIsAnUnavailableStoreNotAnInvalidOne) {
  const std::string text = registry(1, {}).dump();
  // White space after the document is allowed, so padding with spaces changes the size of the file
  // and nothing else about it.
  write_registry(text + std::string(kSessionRoomAuthorityLimit - text.size(), ' '));
  auto at_limit = aw::status(kProject, session(1));
  ASSERT_TRUE(at_limit) << "exactly the limit still loads";

  // One byte more than the accepted file. The JSON is still valid, so the error has to come from
  // the size.
  write_registry(text + std::string(kSessionRoomAuthorityLimit + 1 - text.size(), ' '));
  EXPECT_EQ(error_of(aw::status(kProject, session(1))), RoomAuthorityError::store_unavailable);
  EXPECT_EQ(error_of(aw::bind_canonical(kProject, session(1))), RoomAuthorityError::store_unavailable);
}

TEST_F(RegistryTest, ExhaustedRevisionStillLoadsButRefusesEveryChange) {
  const std::string s1 = session(1);
  // The lease is at the registry's revision, which the reader allows even at the largest value.
  write_registry(registry(kMax, {lease(kProject, s1, "canonical", "active", kMax)}).dump());
  const std::string before = registry_text();
  auto room = aw::status(kProject, s1);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->registry_revision, kMax);
  // A change needs the next revision. Adding one to the largest value would wrap round to 0, which
  // the reader refuses, so the change has to be refused instead of saved.
  EXPECT_EQ(error_of(aw::bind_canonical(kOtherProject, session(2))), RoomAuthorityError::conflict);
  EXPECT_EQ(error_of(aw::bind_canonical(kProject, session(2))), RoomAuthorityError::conflict) << "displacement";
  EXPECT_EQ(error_of(aw::release(kProject, s1)), RoomAuthorityError::conflict);
  EXPECT_EQ(error_of(locked([&](const LockedProfiles& l) {
              return aw::bind_isolated_locked(l, kProject, s1, "tl-1", "ws-1");
            })),
            RoomAuthorityError::conflict);
  // Answers that change nothing still work.
  auto same = aw::bind_canonical(kProject, s1);
  // Binding the room that the session already holds needs no new revision, so it works where the
  // calls above fail.
  ASSERT_TRUE(same);
  EXPECT_EQ(same->state, "CANONICAL_ACTIVE");
  EXPECT_EQ(registry_text(), before);
}

TEST_F(RegistryTest, LastRenewedValueIsCarriedUntilItsLeaseIsConvertedReleasedOrDisplaced) {
  const std::string s1 = session(1), s2 = session(2);
  Json canonical = lease(kProject, s1, "canonical", "active", 1);
  // The values 555 and 777 differ so that a renewal time carried to the wrong lease would show.
  canonical["last_renewed_at_unix_ms"] = 555;
  Json isolated = lease(kOtherProject, s2, "isolated", "active", 2);
  isolated["last_renewed_at_unix_ms"] = 777;
  write_registry(registry(2, {canonical, isolated}).dump());

  // A bind in an unrelated project forces a save of the whole file. The leases it doesn't touch
  // must keep their values, and the new lease starts without one.
  ASSERT_TRUE(aw::bind_canonical("project-c", session(3)));
  EXPECT_EQ(lease_of(kProject, s1)["last_renewed_at_unix_ms"], 555);
  EXPECT_EQ(lease_of(kOtherProject, s2)["last_renewed_at_unix_ms"], 777);
  EXPECT_EQ(lease_of("project-c", session(3))["last_renewed_at_unix_ms"], nullptr);

  const std::string root(64, 'a'), expected(64, 'b');
  // Marking a capture as pending and clearing it again both rewrite the lease, but it stays the
  // same lease, so 777 survives the two steps.
  ASSERT_TRUE(locked([&](const LockedProfiles& l) {
    return aw::set_capture_pending_locked(l, kOtherProject, s2, root, expected, "op-1");
  }));
  EXPECT_EQ(lease_of(kOtherProject, s2)["status"], "captured_head_pending");
  EXPECT_EQ(lease_of(kOtherProject, s2)["last_renewed_at_unix_ms"], 777);
  // Clearing names the same root that was set as pending.
  ASSERT_TRUE(locked([&](const LockedProfiles& l) { return aw::clear_capture_pending_locked(l, kOtherProject, s2, root); }));
  EXPECT_EQ(lease_of(kOtherProject, s2)["last_renewed_at_unix_ms"], 777);
  EXPECT_EQ(lease_of(kOtherProject, s2)["pending_state_root"], nullptr);

  // Session 4 takes the canonical room of the project, which releases the lease of session 1 as a
  // side effect.
  ASSERT_TRUE(aw::bind_canonical(kProject, session(4)));
  EXPECT_EQ(lease_of(kProject, s1)["status"], "released_final");
  EXPECT_EQ(lease_of(kProject, s1)["last_renewed_at_unix_ms"], nullptr) << "displaced";

  ASSERT_TRUE(locked([&](const LockedProfiles& l) { return aw::release_locked(l, kOtherProject, s2); }));
  EXPECT_EQ(lease_of(kOtherProject, s2)["last_renewed_at_unix_ms"], nullptr) << "released";

  Json convertible = lease("project-d", session(5), "canonical", "active", 1);
  convertible["last_renewed_at_unix_ms"] = 9;
  // Replaces the file with a new registry at revision 1, so nothing from the steps above has a
  // part in the conversion.
  write_registry(registry(1, {convertible}).dump());
  ASSERT_TRUE(locked([&](const LockedProfiles& l) {
    return aw::bind_isolated_locked(l, "project-d", session(5), "tl-1", "ws-1");
  }));
  EXPECT_EQ(lease_of("project-d", session(5))["last_renewed_at_unix_ms"], nullptr) << "converted";
}

TEST_F(RegistryTest, HeldStoreLockFailsEveryRoomOperationAtOnce) {
  auto store = ProfileStore::for_current_user();
  ASSERT_TRUE(store);
  // The lock is held in this scope to the end of the test, so each operation below meets it taken.
  auto held = store->lock();
  ASSERT_TRUE(held);
  const std::string s = session(1), root(64, 'a');
  // The session has no lease and the timeline does not exist, so without the lock several of these
  // calls would answer something else. The same error from each shows that the lock is taken
  // before anything is looked at.
  const std::vector<std::pair<const char*, std::function<std::optional<RoomAuthorityError>()>>> operations = {
      {"status", [&] { return error_of(aw::status(kProject, s)); }},
      {"bind", [&] { return error_of(aw::bind_canonical(kProject, s)); }},
      {"release", [&] { return error_of(aw::release(kProject, s)); }},
      {"write authority", [&] { return error_of(aw::write_authority(kProject, s, "/srv/p")); }},
      {"lease check", [&] { return error_of(aw::validate_write_lease(kProject, s, root)); }},
      {"capture", [&] { return error_of(aw::capture_isolated(kProject, s, "tl-1", "op-1", root)); }},
      {"acknowledge", [&] { return error_of(aw::acknowledge_capture(kProject, s, root)); }},
      {"timeline", [&] {
         return error_of(aw::create_timeline_for_unassigned_session(kProject, s, "op-1", std::nullopt, root, "x"));
       }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // The calls have to fail here and not wait: the lock is held by this same test, so a waiting
    // call would not return.
    EXPECT_EQ(operation(), RoomAuthorityError::store_unavailable);
    EXPECT_EQ(code(*operation()), "room_authority_store_unavailable");
  }
  EXPECT_FALSE(has_registry());
}

// Random bytes below 16 still give two digits each.
TEST_F(RegistryTest, FreshIdsHaveTwoDigitsPerRandomByteAndARandomFailureWritesNothing) {
  // Held in an optional so that the fixed source can be ended in the middle of the test by a
  // reset.
  std::optional<env::Scoped> fixed(std::in_place, testing::with_random([](void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    // The bytes run from 0 to 15 and start again, so each one needs a leading zero. Printed
    // without padding, 10 would give "a" instead of "0a" and the id would be too short.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i % 16);
    return true;
  }));
  // 32 bytes give 64 digits, the sixteen values twice over.
  const std::string expected = "000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f";
  auto lease_id = aw::new_lease_id();
  auto workspace_id = aw::new_workspace_id();
  auto bound = aw::bind_canonical(kProject, session(1));
  fixed.reset();
  ASSERT_TRUE(lease_id && workspace_id && bound);
  EXPECT_EQ(*lease_id, expected);
  EXPECT_EQ(*workspace_id, "ws-" + expected);
  EXPECT_EQ(workspace_id->size(), 67u);
  // The bind draws its lease id from the same source and in the same form as the function called
  // directly.
  EXPECT_EQ(bound->lease_id, expected);

  // A displacement made in memory is dropped with the failed bind.
  const std::string before = registry_text();
  std::optional<env::Scoped> failing(std::in_place, testing::with_random([](void*, std::size_t) { return false; }));
  // Session 1 holds the canonical room, so this bind would have to release that lease and then
  // create one with a new id.
  auto failed = aw::bind_canonical(kProject, session(2));
  auto failed_id = aw::new_workspace_id();
  failing.reset();
  EXPECT_EQ(error_of(failed), RoomAuthorityError::store_unavailable);
  EXPECT_EQ(error_of(failed_id), RoomAuthorityError::store_unavailable);
  // Equal text means that session 1 still has its active lease and that the revision did not move.
  EXPECT_EQ(registry_text(), before);
}

TEST_F(RegistryTest, CodesFollowTheBrokersFixedTable) {
  // The position in the list is the numeric value of the error, as the cast in the loop shows.
  // Moving an enumerator changes the code that callers see, and a new one needs its text here at
  // the same position.
  const std::vector<std::string_view> codes = {
      "room_authority_store_unavailable", "room_authority_invalid", "room_authority_conflict", "room_write_denied",
      "vellum_invalid", "vellum_version_unsupported", "vellum_integrity_conflict", "vellum_store_failed",
      "vellum_integrity_failed", "profile_home_unavailable", "profile_directory_invalid",
      "profile_permissions_invalid", "profile_read_failed", "profile_invalid", "profile_version_unsupported",
      "profile_revision_conflict", "profile_store_busy", "profile_write_failed",
      "profile_commit_durability_unknown", "profile_setup_recovery_required"};
  for (std::size_t kind = 0; kind < codes.size(); ++kind) {
    EXPECT_EQ(code(static_cast<RoomAuthorityError>(kind)), codes[kind]) << kind;
  }
}

// Without dropping released leases the file reached its byte limit after
// about 2,500 sessions of one project and every bind failed from then on.
TEST_F(RegistryTest, BindingKeepsWorkingPastTheOldSizeLimit) {
  // A file just under the limit, as years of sessions would leave it.
  std::vector<Json> old;
  std::vector<std::string> old_sessions;
  std::uint64_t revision = 0;
  // Starts at 200 as an allowance for the record around the leases. Each lease then adds its own
  // text and one byte for the comma, and the loop stops about 2,000 bytes below the limit.
  std::size_t bytes = 200;
  for (int n = 0; bytes < kSessionRoomAuthorityLimit - 2000; ++n) {
    old_sessions.push_back(hash::sha256_hex("old " + std::to_string(n)));
    // Each lease gets the next revision, so the order of release is clear and the newest ones are
    // at the end of the list.
    old.push_back(lease(kProject, old_sessions.back(), "canonical", "released_final", ++revision));
    bytes += old.back().dump().size() + 1;
  }
  old.push_back(lease(kOtherProject, session(900), "canonical", "released_final", ++revision));
  write_registry(registry(revision, old).dump());
  // Makes sure that the estimate came close to the limit; a file much smaller than that would not
  // test it.
  ASSERT_GT(registry_text().size(), kSessionRoomAuthorityLimit - 4000);
  ASSERT_GT(old_sessions.size(), 2000u);

  constexpr int kSessions = 8;
  for (int n = 0; n < kSessions; ++n) {
    SCOPED_TRACE(n);
    // These session ids are hashed from a different prefix than the old ones, so none of them is
    // already released in the project.
    auto bound = aw::bind_canonical(kProject, session(n));
    ASSERT_TRUE(bound) << code(bound.error());
    ASSERT_EQ(bound->state, "CANONICAL_ACTIVE");
    auto released = aw::release(kProject, session(n));
    ASSERT_TRUE(released) << code(released.error());
    ASSERT_EQ(released->state, "RELEASED_FINAL");
  }
  // Each round is two changes, a bind and a release, so eight rounds add 16. Dropping old leases
  // happens within those saves and takes no revision of its own.
  EXPECT_EQ(registry_json()["revision"], revision + 2 * kSessions);

  // The project keeps its newest released leases (by the revision of their
  // release); the other project's lease stays.
  std::vector<std::string> kept;
  const Json saved = registry_json();
  for (const auto& l : saved["leases"]) {
    if (l["project_id"] == kProject) kept.push_back(l["session_principal_id"]);
  }
  // The eight new releases take eight of the places kept for the project, and the rest go to the
  // last of the old ones. With 20 places, for example, that would be the last 12 old sessions and
  // the 8 new.
  std::vector<std::string> newest(old_sessions.end() - (aw::kKeptReleasedLeasesPerProject - kSessions),
                                  old_sessions.end());
  for (int n = 0; n < kSessions; ++n) newest.push_back(session(n));
  // The file is ordered by session id and this list by revision, so both are sorted before they
  // are compared.
  std::sort(kept.begin(), kept.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
  // Older than the eight new releases, yet still there: the number of kept leases is counted for
  // each project on its own.
  EXPECT_EQ(lease_of(kOtherProject, session(900))["status"], "released_final");
  // Each dropped lease leaves only the digest of its pair.
  EXPECT_EQ(saved["released_pairs"].size(), old_sessions.size() + kSessions - aw::kKeptReleasedLeasesPerProject);
  EXPECT_LT(registry_text().size(), kSessionRoomAuthorityLimit / 4);
}

// A release lengthens the registry ("active" becomes "released_final", the
// revisions grow). However full a bind leaves the file, the session it bound
// must still be able to release its room, or it keeps its write authority.
TEST_F(RegistryTest, ASessionBoundIntoTheFullestRegistryCanRelease) {
  // Pairs of sessions long gone fill the file; one released lease of another
  // project, whose id can be lengthened byte by byte, fills the rest.
  auto text = [](std::size_t pairs, std::size_t pad) {
    // The padding lengthens the project id one byte at a time, so the size of the file can be set
    // exactly.
    Json out = registry(1, {lease("pad-" + std::string(pad, 'x'), session(800), "canonical", "released_final", 1)});
    std::vector<std::string> digests;
    for (std::size_t n = 0; n < pairs; ++n) digests.push_back(hash::sha256_hex("gone " + std::to_string(n)));
    std::sort(digests.begin(), digests.end());
    out["released_pairs"] = digests;
    return out.dump();
  };
  // A small registry is bound first to measure what the file takes with the new lease in it.
  write_registry(text(100, 1));
  ASSERT_TRUE(aw::bind_canonical(kProject, session(1)));
  // Another digest costs 67 bytes: 64 digits, two quotes and a comma. Filling up to 128 bytes
  // below the limit leaves 128 to 194 bytes free, because the division drops a remainder of up to
  // 66.
  const std::size_t pairs = 100 + (kSessionRoomAuthorityLimit - 128 - registry_text().size()) / 67;
  std::size_t low = 1;
  // With the four bytes of "pad-" this gives a project id of 256 bytes; one of 257 is refused. The
  // 251 bytes between the two ends are more than the 194 that can be free, so the search can reach
  // the point where the file is full.
  std::size_t high = 252;
  // Searches for the longest padding with which the bind still succeeds. It relies on a longer id
  // never making room for a bind that a shorter one refused.
  while (low < high) {
    // Rounds up so that the search ends. With low 5 and high 6 it tries 6; rounding down would try
    // 5 again and leave low where it was.
    const std::size_t mid = (low + high + 1) / 2;
    // Written anew for each try, because a bind that succeeded has changed the file.
    write_registry(text(pairs, mid));
    auto bound = aw::bind_canonical(kProject, session(1));
    if (bound) {
      low = mid;
    } else {
      // A bind that would not fit must fail as a store error, the same one that a file over the
      // limit gives on reading.
      EXPECT_EQ(error_of(bound), RoomAuthorityError::store_unavailable);
      high = mid - 1;
    }
  }
  // The last try may have been a different length or a refused one, so the fullest case is set up
  // again before the release is tested.
  write_registry(text(pairs, low));
  ASSERT_TRUE(aw::bind_canonical(kProject, session(1)));
  auto released = aw::release(kProject, session(1));
  ASSERT_TRUE(released) << code(released.error());
  EXPECT_EQ(released->state, "RELEASED_FINAL");
  // The release may use the room that the bind left free, but the file must still be one that the
  // reader accepts.
  EXPECT_LE(registry_text().size(), kSessionRoomAuthorityLimit);
}

// Dropping old released leases must not undo them: a dropped session that
// came back would bind again and displace whoever holds the room. And a
// released isolated lease is the only record of a workspace folder that its
// release could not remove yet.
TEST_F(RegistryTest, DroppedReleasedLeasesStayReleasedAndFoldersKeepTheirLease) {
  std::vector<Json> leases;
  std::uint64_t revision = 0;
  // The oldest: a released isolated lease whose folder is still there.
  const std::string stranded = session(500);
  // Has the lowest revision, so by age alone it would be the first lease to go.
  leases.push_back(lease(kProject, stranded, "isolated", "released_final", ++revision));
  // The builder puts ws-1 in every isolated lease, so the folder made here is the one that this
  // lease names.
  auto folder = aw::isolated_workspace_root(kProject, "ws-1");
  ASSERT_TRUE(folder);
  fs::create_directories(*folder);
  std::vector<std::string> old_sessions;
  // Four more than a project keeps, so the next save has to drop the first four of them.
  for (std::size_t n = 0; n < aw::kKeptReleasedLeasesPerProject + 4; ++n) {
    old_sessions.push_back(session(1000 + static_cast<int>(n)));
    leases.push_back(lease(kProject, old_sessions.back(), "canonical", "released_final", ++revision));
  }
  const std::string holder = session(1);
  // The active lease has the highest revision, which is also the revision that the registry below
  // is written with.
  leases.push_back(lease(kProject, holder, "canonical", "active", ++revision));
  write_registry(registry(revision, leases).dump());

  // Any change saves, and drops the oldest released leases.
  ASSERT_TRUE(aw::bind_canonical(kOtherProject, session(2)));
  for (std::size_t n = 0; n < 4; ++n) ASSERT_TRUE(lease_of(kProject, old_sessions[n]).is_null()) << n;
  EXPECT_EQ(lease_of(kProject, stranded)["status"], "released_final") << "its folder is still there";

  // A dropped session stays released: no bind, no displacement.
  const std::uint64_t before = registry_json()["revision"];
  // The canonical room is held by another session. If the dropped session counted as new, this
  // call would displace the holder.
  auto again = aw::bind_canonical(kProject, old_sessions[0]);
  ASSERT_TRUE(again) << code(again.error());
  EXPECT_EQ(again->state, "RELEASED_FINAL");
  // The lease and its id are gone; the digest of the pair just tells that this session was
  // released in this project.
  EXPECT_FALSE(again->lease_id.has_value());
  EXPECT_EQ(again->registry_revision, before);
  EXPECT_EQ(aw::status(kProject, old_sessions[0])->state, "RELEASED_FINAL");
  EXPECT_EQ(aw::release(kProject, old_sessions[0])->state, "RELEASED_FINAL");
  // Asking for an isolated room is refused with an error, while the canonical bind above answers
  // the released state.
  EXPECT_EQ(error_of(locked([&](const LockedProfiles& l) {
              return aw::bind_isolated_locked(l, kProject, old_sessions[0], "tl-9", "ws-9");
            })),
            RoomAuthorityError::conflict);
  EXPECT_EQ(lease_of(kProject, holder)["status"], "active");
  EXPECT_EQ(aw::status(kProject, holder)->state, "CANONICAL_ACTIVE");
  // Neither the answers nor the refusal above saved anything.
  EXPECT_EQ(registry_json()["revision"], before);

  // Once its release removes the folder, the stranded lease may go too.
  auto released = aw::release(kProject, stranded);
  ASSERT_TRUE(released) << code(released.error());
  EXPECT_FALSE(fs::exists(*folder));
  // Dropping happens when a change is saved, so another bind is needed before the lease can go.
  ASSERT_TRUE(aw::bind_canonical(kOtherProject, session(3)));
  EXPECT_TRUE(lease_of(kProject, stranded).is_null());
  // With the lease gone the answer comes from the digest, so the session is still released and not
  // unassigned.
  EXPECT_EQ(aw::status(kProject, stranded)->state, "RELEASED_FINAL");
}

}  // namespace
}  // namespace pavo::room_test
