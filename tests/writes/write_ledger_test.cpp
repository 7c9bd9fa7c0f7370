/*
 * Checks the write ledger, a JSON file of write events in the user's profile store, first through
 * its pure functions and then on real files in a temporary home. The rule tests call validation,
 * identity comparison, serialising and parsing directly. The fixture tests go through begin,
 * update and the reading calls, then read the raw file back to see what was kept. An event enters
 * as PENDING through begin, and update settles it as WRITTEN or FAILED. Settled events can make
 * room at the limits, while a marker file beside the ledger stops all of these calls. The recorded
 * check is state outside the fixture, so it is cleared after each test.
 */
#include "core/hash.h"
#include "writes/write_ledger.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/json.h"
#include "stores/profile_store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using pavo::LedgerError;
using pavo::LedgerEvent;
using pavo::LedgerFile;
using pavo::LedgerStatus;
namespace wl = pavo::write_ledger;

using pavo::testing::outcome_of;

namespace {

// Gives 64 copies of one character without checking it, so it serves both for well-formed hashes
// (hex64('c')) and for malformed ones (hex64('A')).
std::string hex64(char c) { return std::string(64, c); }

// Event ids that differ by the number, so tests can name events.
std::string id_for(int n) {
  // The number is padded on the left with 'a' to 64 characters, so id_for(12) is 62 times 'a' and
  // then "12". Digits and 'a' are lower-case hex, so the id keeps the form rule as long as n is
  // not negative.
  std::string id = std::to_string(n);
  return std::string(64 - id.size(), 'a') + id;
}

// Builds a valid PENDING event with the optional fields left unset. The same arguments give an
// equal event, and tests rely on this when they compare a stored event with a newly built one. Two
// events with the default path aim at the same target, so pass different paths when both must be
// open together.
LedgerEvent make_event(int n, std::string path = "src/a.txt") {
  LedgerEvent e;
  e.event_id = id_for(n);
  e.operation_id = "op-" + std::to_string(n);
  e.timestamp_ms = 1700000000000ULL + static_cast<std::uint64_t>(n);
  e.connection_id = hex64('c');
  e.project_id = "project-1";
  e.relative_path = std::move(path);
  e.operation = "create_file";
  e.registry_version = 3;
  e.grant_transaction_hash = hex64('9');
  e.intended_operation = R"({"kind":"create_file","content":"x"})";
  e.status = LedgerStatus::PENDING;
  return e;
}

// Takes a copy, so the caller keeps the PENDING event. The identity fields stay as they are, which
// is what lets update match the result to the stored event.
LedgerEvent written(LedgerEvent e) {
  e.status = LedgerStatus::WRITTEN;
  e.actual_after_hash = hex64('f');
  return e;
}

// The counterpart of written() for a write that was turned down: it sets an error and leaves the
// after hash unset.
LedgerEvent refused(LedgerEvent e) {
  e.status = LedgerStatus::FAILED;
  e.error = "write_path_denied";
  return e;
}

// Gives each test its own temporary home and collects the diagnostics in a string, so exact output
// can be compared. Files are placed and read directly on disk, past the ledger's own calls, to
// show what is really stored.
class WriteLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a usable
    // profile store.
    ASSERT_TRUE(pavo::ProfileStore::for_current_user().has_value());
    env_.change([this](pavo::env::Env& e) { e.diag_sink = &diag_; });
  }
  // A test's check may hold references to locals of the test body. Those are gone once the body
  // ends, so the check must not stay installed.
  void TearDown() override { wl::set_recorded_check(nullptr); }

  // Lower limits for the rest of the test.
  void lower_limits(std::size_t max_events, std::size_t max_bytes) {
    // The order is events first, then bytes. Both limits are always replaced, so a test that
    // lowers one passes the usual value for the other.
    env_.change([&](pavo::env::Env& e) { e.write_ledger_limits = pavo::env::WriteLedgerLimits{max_events, max_bytes}; });
  }

  fs::path profiles() const { return home_.path() / ".corvana" / "pavo-connect" / "profiles"; }
  fs::path ledger_path() const { return profiles() / "write-ledger.v1.json"; }
  fs::path marker_path() const { return profiles() / "write-ledger-blocked.v1"; }

  // The chmod after writing sets the exact mode whatever the umask. The default is 0600 because
  // the store refuses a ledger that its group may read. A failed assertion ends only this helper,
  // not the calling test.
  void put(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    pavo::testing::write_file(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Serialising checks the byte limit but not the number of events, so this can also place a
  // ledger with too many events for the reader to refuse.
  void put_file(const LedgerFile& file) {
    auto bytes = wl::serialize_for_store(file);
    ASSERT_TRUE(bytes.has_value());
    put(ledger_path(), *bytes);
  }
  std::string ledger_bytes() const { return pavo::testing::read_file(ledger_path()); }
  // Parses the raw bytes instead of asking the ledger, so it works without the lock or the marker.
  // A fatal assertion cannot be used in a function that returns a value, so a parse failure is
  // recorded and an empty ledger returned.
  LedgerFile stored() const {
    auto file = wl::parse(ledger_bytes());
    EXPECT_TRUE(file.has_value());
    return file.value_or(LedgerFile{});
  }
  // Keeps the file order, which the tests on dropping old events depend on.
  std::vector<std::string> stored_ids() const {
    std::vector<std::string> ids;
    // The loop binds to a member of the temporary, and this keeps the whole LedgerFile alive until
    // the loop ends.
    for (const auto& e : stored().events) ids.push_back(e.event_id);
    return ids;
  }

  pavo::testing::TempHome home_;
  // Must be declared before env_: members are destroyed in reverse order, so the string outlives
  // the environment that points to it.
  std::string diag_;
  pavo::testing::FixtureEnv env_;
};

// Each case changes one field of a valid event, so a refusal can only come from that field.
TEST(WriteLedgerRules, FieldRulesOfAnEvent) {
  struct Case {
    const char* name;
    std::function<void(LedgerEvent&)> change;
    bool valid;
  };
  // The length limits are tested on both sides, such as 256 and 257 bytes for the operation id, or
  // 512 and 513 for the error. Empty text is refused for the operation id, the path and the
  // operation, but accepted for the intended operation, the error and the recovery ref. Control
  // characters are refused beyond ASCII too: the bytes c2 85 are U+0085 in UTF-8.
  const std::vector<Case> cases = {
      {"as built", [](LedgerEvent&) {}, true},
      {"upper-case event id", [](LedgerEvent& e) { e.event_id = hex64('A'); }, false},
      {"63-character event id", [](LedgerEvent& e) { e.event_id = std::string(63, 'a'); }, false},
      {"empty operation id", [](LedgerEvent& e) { e.operation_id = ""; }, false},
      {"256-byte operation id", [](LedgerEvent& e) { e.operation_id = std::string(256, 'o'); }, true},
      {"257-byte operation id", [](LedgerEvent& e) { e.operation_id = std::string(257, 'o'); }, false},
      {"operation id with DEL", [](LedgerEvent& e) { e.operation_id = "a\x7f"; }, false},
      {"operation id with U+0085", [](LedgerEvent& e) { e.operation_id = "a\xc2\x85"; }, false},
      {"timestamp zero", [](LedgerEvent& e) { e.timestamp_ms = 0; }, false},
      {"connection id of 65", [](LedgerEvent& e) { e.connection_id = std::string(65, 'c'); }, false},
      {"project id with tab", [](LedgerEvent& e) { e.project_id = "p\t1"; }, false},
      {"room lease upper case", [](LedgerEvent& e) { e.room_lease_id = hex64('B'); }, false},
      {"room lease valid", [](LedgerEvent& e) { e.room_lease_id = hex64('b'); }, true},
      {"empty relative path", [](LedgerEvent& e) { e.relative_path = ""; }, false},
      {"4096-byte path", [](LedgerEvent& e) { e.relative_path = std::string(4096, 'p'); }, true},
      {"4097-byte path", [](LedgerEvent& e) { e.relative_path = std::string(4097, 'p'); }, false},
      {"empty operation", [](LedgerEvent& e) { e.operation = ""; }, false},
      {"registry version zero", [](LedgerEvent& e) { e.registry_version = 0; }, false},
      {"grant hash upper", [](LedgerEvent& e) { e.grant_transaction_hash = hex64('E'); }, false},
      {"intended 1 MiB", [](LedgerEvent& e) { e.intended_operation = std::string(1048576, 'i'); }, true},
      {"intended 1 MiB + 1", [](LedgerEvent& e) { e.intended_operation = std::string(1048577, 'i'); }, false},
      {"empty intended", [](LedgerEvent& e) { e.intended_operation = ""; }, true},
      {"before hash short", [](LedgerEvent& e) { e.expected_before_hash = "abc"; }, false},
      {"after hash upper", [](LedgerEvent& e) { e.actual_after_hash = hex64('F'); }, false},
      {"empty error", [](LedgerEvent& e) { e.error = ""; }, true},
      {"512-byte error", [](LedgerEvent& e) { e.error = std::string(512, 'e'); }, true},
      {"513-byte error", [](LedgerEvent& e) { e.error = std::string(513, 'e'); }, false},
      {"error with line feed", [](LedgerEvent& e) { e.error = "a\nb"; }, false},
      {"empty recovery ref", [](LedgerEvent& e) { e.recovery_ref = ""; }, true},
      {"513-byte recovery ref", [](LedgerEvent& e) { e.recovery_ref = std::string(513, 'r'); }, false},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so no change carries over into the next case.
    LedgerEvent e = make_event(1);
    c.change(e);
    auto result = wl::validate_event(e);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    // The error is looked at only when there is one. A case that passes wrongly has already been
    // reported by the line above.
    if (!c.valid && !result) {
      EXPECT_EQ(outcome_of(result), LedgerError::invalid) << c.name;
    }
  }

  // Generated ids must have the form that the event rules ask for, and two calls in a row must not
  // give the same id.
  auto a = wl::new_event_id();
  auto b = wl::new_event_id();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(pavo::hash::valid_hash_text(*a));
  EXPECT_NE(*a, *b);
}

// Identity decides whether a second event with a known id is the same write. begin answers a
// conflict when it is not, so a field moved in or out of the comparison changes which repeats are
// accepted.
TEST(WriteLedgerRules, IdentityIgnoresOnlyTheChangeableFields) {
  const LedgerEvent base = make_event(1);
  // Differs from base in status, after hash, timestamp, error and recovery ref, all at once, and
  // still counts as the same write.
  LedgerEvent changed = written(base);
  changed.timestamp_ms += 5;
  changed.error = "write_target_busy";
  changed.recovery_ref = "r";
  EXPECT_TRUE(wl::same_identity(base, changed));

  // Each entry changes a single identity field. The index printed on failure is the position in
  // this list, so 0 is the operation id and 9 the expected before hash.
  const std::vector<std::function<void(LedgerEvent&)>> identity_changes = {
      [](LedgerEvent& e) { e.operation_id = "other"; },
      [](LedgerEvent& e) { e.connection_id = hex64('d'); },
      [](LedgerEvent& e) { e.project_id = "other"; },
      [](LedgerEvent& e) { e.room_lease_id = hex64('b'); },
      [](LedgerEvent& e) { e.relative_path = "other"; },
      [](LedgerEvent& e) { e.operation = "code_edit"; },
      [](LedgerEvent& e) { e.registry_version = 4; },
      [](LedgerEvent& e) { e.grant_transaction_hash = hex64('8'); },
      [](LedgerEvent& e) { e.intended_operation = "{}"; },
      [](LedgerEvent& e) { e.expected_before_hash = hex64('1'); },
  };
  for (std::size_t i = 0; i < identity_changes.size(); ++i) {
    LedgerEvent other = base;
    identity_changes[i](other);
    EXPECT_FALSE(wl::same_identity(base, other)) << i;
  }
}

// Compares the stored text byte for byte, so a change in key order, spacing or the writing of
// unset fields as null shows up here.
TEST(WriteLedgerRules, FileFormIsCompactWithEveryKeyInOrder) {
  LedgerFile file;
  LedgerEvent e = make_event(7);
  // The value is itself JSON with an escaped quote, {"a":"\""}. Storing it as a JSON string
  // escapes it once more: each quote gets a backslash and the backslash is doubled, so the inner
  // \" becomes \\\" in the file.
  e.intended_operation = "{\"a\":\"\\\"\"}";
  e.status = LedgerStatus::WRITTEN;
  e.actual_after_hash = hex64('f');
  file.events.push_back(e);
  auto bytes = wl::serialize_for_store(file);
  ASSERT_TRUE(bytes.has_value());
  const std::string expected =
      R"({"schema_version":1,"events":[{"event_id":")" + id_for(7) +
      R"(","operation_id":"op-7","timestamp_ms":1700000000007,"connection_id":")" + hex64('c') +
      R"(","project_id":"project-1","room_lease_id":null,"relative_path":"src/a.txt","operation":"create_file",)"
      R"("registry_version":3,"grant_transaction_hash":")" + hex64('9') +
      R"(","intended_operation":"{\"a\":\"\\\"\"}","expected_before_hash":null,"status":"WRITTEN",)"
      R"("actual_after_hash":")" + hex64('f') + R"(","error":null,"recovery_ref":null}]})";
  EXPECT_EQ(*bytes, expected);

  // Reading the text back must give an equal ledger, so the nulls return as unset fields and the
  // double escaping is undone.
  auto back = wl::parse(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, file);

  // A missing file is an empty ledger.
  auto missing = wl::parse(std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->schema_version, 1u);
  EXPECT_TRUE(missing->events.empty());

  // A path that is not UTF-8 cannot be encoded.
  file.events[0].relative_path = "bad\xff";
  EXPECT_EQ(outcome_of(wl::serialize_for_store(file)), LedgerError::invalid);
}

// The reader accepts only what the ledger's own form allows, so a file that was damaged or edited
// is refused as a whole and not read in part.
TEST(WriteLedgerRules, ReadingIsStrict) {
  const std::string id = id_for(1);
  // Writes an event without its optional keys. The extra text is placed after the status value and
  // before the closing brace, so it must begin with a comma when it is not empty.
  auto event_text = [&](std::string_view extra, std::string_view id_text, std::string_view status) {
    return R"({"event_id":")" + std::string(id_text) + R"(","operation_id":"o","timestamp_ms":5,"connection_id":")" +
           hex64('c') + R"(","project_id":"p","relative_path":"a","operation":"mkdir","registry_version":1,)"
           R"("grant_transaction_hash":")" + hex64('9') + R"(","intended_operation":"","status":")" +
           std::string(status) + "\"" + std::string(extra) + "}";
  };
  auto file_text = [](const std::string& events) {
    return R"({"schema_version":1,"events":[)" + events + "]}";
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // An optional key may be missing or null, with the same result. Unknown and repeated keys are
  // refused, even when the repeat has the same value. Two events with one id are refused although
  // their statuses differ, because an id names one stored event. The field rules of validate_event
  // apply on reading as well, as the upper-case id shows.
  const std::vector<Case> cases = {
      {"optional keys missing", file_text(event_text("", id, "PENDING")), true},
      {"optional keys null", file_text(event_text(R"(,"error":null,"room_lease_id":null)", id, "PENDING")), true},
      {"white space after", file_text(event_text("", id, "PENDING")) + " \n", true},
      {"empty file", "", false},
      {"text after the object", file_text(event_text("", id, "PENDING")) + "x", false},
      {"unknown event key", file_text(event_text(R"(,"note":"x")", id, "PENDING")), false},
      {"repeated event key", file_text(event_text(R"(,"status":"PENDING")", id, "PENDING")), false},
      {"unknown file key", R"({"schema_version":1,"events":[],"x":1})", false},
      {"missing events", R"({"schema_version":1})", false},
      {"schema version 2", R"({"schema_version":2,"events":[]})", false},
      {"failed status", file_text(event_text(R"(,"error":"write_path_denied")", id, "FAILED")), true},
      {"unknown status", file_text(event_text("", id, "DONE")), false},
      {"lower-case status", file_text(event_text("", id, "failed")), false},
      {"repeated event id", file_text(event_text("", id, "PENDING") + "," + event_text("", id, "WRITTEN")), false},
      {"event breaking a rule", file_text(event_text("", hex64('A'), "PENDING")), false},
      {"error of wrong type", file_text(event_text(R"(,"error":5)", id, "PENDING")), false},
  };
  for (const auto& c : cases) {
    // An empty text is a file with nothing in it and is refused. This differs from no text at all,
    // which stands for a missing file and gives an empty ledger.
    auto parsed = wl::parse(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    if (!c.valid && !parsed) {
      EXPECT_EQ(outcome_of(parsed), LedgerError::invalid) << c.name;
    }
  }
}

TEST_F(WriteLedgerTest, AMissingFileIsAnEmptyLedgerAndTheFirstBeginCreatesIt) {
  // The reading calls answer from an empty ledger and must not create the file, which is checked
  // before the first begin.
  auto none = wl::written_events();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The result is compared with a plain bool, so an error in place of an answer fails here as
  // well.
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-1", hex64('b'), "src/a.txt"), false);
  EXPECT_FALSE(fs::exists(ledger_path()));

  ASSERT_TRUE(wl::begin(make_event(1)).has_value());
  const LedgerFile file = stored();
  EXPECT_EQ(file.schema_version, 1u);
  ASSERT_EQ(file.events.size(), 1u);
  // All fields must come back as given, the unset optional ones included.
  EXPECT_EQ(file.events[0], make_event(1));
  struct stat st {};
  ASSERT_EQ(::stat(ledger_path().c_str(), &st), 0);
  // The mode matters beyond privacy: the store would refuse to read its own file again if the
  // group had access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(diag_.empty());
}

// Follows one event from begin to WRITTEN and tries the steps that are not allowed on the way.
TEST_F(WriteLedgerTest, BeginAndUpdateFollowTheLifecycleOfAWrite) {
  LedgerEvent first = make_event(1);
  ASSERT_TRUE(wl::begin(first).has_value());

  // The same PENDING event again: one event, the second copy.
  LedgerEvent again = first;
  // The timestamp is not part of the identity, so this is the same write again and replaces the
  // stored copy.
  again.timestamp_ms += 10;
  ASSERT_TRUE(wl::begin(again).has_value());
  ASSERT_EQ(stored().events.size(), 1u);
  EXPECT_EQ(stored().events[0].timestamp_ms, again.timestamp_ms);

  // Refusals that leave the file as it is.
  const std::string before = ledger_bytes();
  // begin takes PENDING events only. Another status is a malformed request and gives invalid,
  // whereas a clash with a stored event gives conflict.
  EXPECT_EQ(outcome_of(wl::begin(written(make_event(2)))), LedgerError::invalid);
  LedgerEvent other_identity = first;
  // The event id is known but the operation differs, so this is a different write under a used id.
  other_identity.operation = "code_edit";
  EXPECT_EQ(outcome_of(wl::begin(other_identity)), LedgerError::conflict);
  EXPECT_EQ(outcome_of(wl::begin(make_event(3))), LedgerError::conflict) << "same target, no room";
  // The path differs from the open one, so the refusal comes from the unknown id: update changes
  // stored events and does not add any.
  EXPECT_EQ(outcome_of(wl::update(make_event(4, "other"))), LedgerError::conflict) << "not stored";
  EXPECT_EQ(ledger_bytes(), before);

  // A failed execution stays PENDING with its error; success makes it WRITTEN.
  LedgerEvent failed_try = first;
  // The status stays PENDING, so the target remains open and a later update can still settle the
  // event.
  failed_try.error = "write_target_busy";
  ASSERT_TRUE(wl::update(failed_try).has_value());
  EXPECT_EQ(stored().events[0].error, "write_target_busy");
  ASSERT_TRUE(wl::update(written(first)).has_value());
  EXPECT_EQ(outcome_of(wl::update(first)), LedgerError::conflict) << "WRITTEN never goes back";
  EXPECT_EQ(outcome_of(wl::begin(first)), LedgerError::conflict);
  ASSERT_TRUE(wl::update(written(first)).has_value()) << "WRITTEN stored again as WRITTEN";

  // A new event id with the same operation id is a second event.
  LedgerEvent repeat = make_event(5);
  repeat.operation_id = first.operation_id;
  ASSERT_TRUE(wl::begin(repeat).has_value());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{id_for(1), id_for(5)}));
}

// FAILED is a final state like WRITTEN, but it means that nothing was changed on disk. It frees
// the target and is left out of the written events.
TEST_F(WriteLedgerTest, AWriteRefusedBeforeItsChangeIsSettledAsFailedForGood) {
  const std::string room = hex64('a');
  LedgerEvent first = make_event(1);
  first.room_lease_id = room;
  ASSERT_TRUE(wl::begin(first).has_value());
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-1", room, "src/a.txt"), true);

  ASSERT_TRUE(wl::update(refused(first)).has_value());
  // The refused event takes the place of the pending one, so the ledger still holds a single
  // event.
  EXPECT_EQ(stored().events, std::vector<LedgerEvent>{refused(first)});
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-1", room, "src/a.txt"), false);
  const std::string stored_text = ledger_bytes();
  EXPECT_NE(stored_text.find(R"("status":"FAILED","actual_after_hash":null,"error":"write_path_denied")"),
            std::string::npos);

  // Settled: it is neither pending again nor written, nor begun anew; stored
  // again as it is, it stays.
  EXPECT_EQ(outcome_of(wl::update(first)), LedgerError::conflict);
  EXPECT_EQ(outcome_of(wl::update(written(first))), LedgerError::conflict);
  EXPECT_EQ(outcome_of(wl::begin(first)), LedgerError::conflict);
  // Gives invalid and not conflict, because the status is already wrong for begin whatever the
  // ledger holds.
  EXPECT_EQ(outcome_of(wl::begin(refused(first))), LedgerError::invalid);
  EXPECT_EQ(ledger_bytes(), stored_text);
  // Storing the same final state twice is accepted, so a caller that repeats its last update gets
  // no error.
  ASSERT_TRUE(wl::update(refused(first)).has_value());

  // A written write never becomes a failed one.
  LedgerEvent second = make_event(2);
  second.room_lease_id = room;
  ASSERT_TRUE(wl::begin(second).has_value()) << "the target is open again in this room";
  ASSERT_TRUE(wl::update(written(second)).has_value());
  // The change has been made, so the history must not turn it into a refusal later.
  EXPECT_EQ(outcome_of(wl::update(refused(second))), LedgerError::conflict);

  // Only the written one is read back for the project's history.
  auto events = wl::written_events();
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, std::vector<LedgerEvent>{written(second)});
}

// A target is the project, the room and the path together. An open event stops only another event
// for the same three.
TEST_F(WriteLedgerTest, OpenTargetsAreTrackedPerRoom) {
  const std::string room_a = hex64('a');
  const std::string room_b = hex64('b');
  LedgerEvent in_a = make_event(1);
  in_a.room_lease_id = room_a;
  ASSERT_TRUE(wl::begin(in_a).has_value());

  LedgerEvent second_in_a = make_event(2);
  second_in_a.room_lease_id = room_a;
  EXPECT_EQ(outcome_of(wl::begin(second_in_a)), LedgerError::conflict);
  // The project and path match the open event; the room alone makes it another target.
  LedgerEvent in_b = make_event(3);
  in_b.room_lease_id = room_b;
  EXPECT_TRUE(wl::begin(in_b).has_value());
  EXPECT_TRUE(wl::begin(make_event(4)).has_value()) << "no room is a target of its own";

  // Each of the next queries changes one part of the target, the path, the project or the room,
  // and each must answer false.
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-1", room_a, "src/a.txt"), true);
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-1", room_a, "src/b.txt"), false);
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-2", room_a, "src/a.txt"), false);
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-1", hex64('e'), "src/a.txt"), false);
  // A room id that is not a 64-character lower-case hash gives an error and not false, so a
  // malformed question cannot pass for a free target.
  EXPECT_EQ(outcome_of(wl::target_has_unresolved_in_room("project-1", hex64('A'), "src/a.txt")),
            LedgerError::invalid);
  EXPECT_EQ(outcome_of(wl::target_has_unresolved_in_room("project-1", std::string(63, 'a'), "x")),
            LedgerError::invalid);

  // Once written, the target is free in that room again.
  LedgerEvent done = written(in_a);
  ASSERT_TRUE(wl::update(done).has_value());
  EXPECT_EQ(wl::target_has_unresolved_in_room("project-1", room_a, "src/a.txt"), false);
  // This is the event that was refused above. The refusal stored nothing, so its id is still
  // unused.
  EXPECT_TRUE(wl::begin(second_in_a).has_value());
}

TEST_F(WriteLedgerTest, WrittenEventsAreTheWrittenOnesInFileOrder) {
  for (int n : {1, 2, 3, 4}) ASSERT_TRUE(wl::begin(make_event(n, "f" + std::to_string(n))).has_value());
  // Event 3 is settled before event 1, yet the result lists 1 first: update keeps an event at its
  // place in the file.
  ASSERT_TRUE(wl::update(written(make_event(3, "f3"))).has_value());
  ASSERT_TRUE(wl::update(written(make_event(1, "f1"))).has_value());
  auto events = wl::written_events();
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], written(make_event(1, "f1")));
  EXPECT_EQ((*events)[1], written(make_event(3, "f3")));
  EXPECT_TRUE(diag_.empty());
}

// A ledger that cannot be read is refused, not treated as empty. Otherwise the next begin would
// write over the events in it.
TEST_F(WriteLedgerTest, BrokenFilesRefuseEveryReadingOperation) {
  put(ledger_path(), "");
  EXPECT_EQ(outcome_of(wl::begin(make_event(1))), LedgerError::invalid);
  EXPECT_EQ(outcome_of(wl::target_has_unresolved_in_room("p", hex64('a'), "a")), LedgerError::invalid);
  EXPECT_EQ(outcome_of(wl::written_events()), LedgerError::invalid);
  // Three calls failed but there is one line. It comes from written_events, as the calls on their
  // own further down show.
  EXPECT_EQ(diag_, "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=parse error=write_ledger_invalid\n");
  EXPECT_FALSE(fs::exists(marker_path())) << "a broken file does not block the ledger";

  // With the limit at 8, a file of nine events that are each valid is still refused on reading.
  lower_limits(8, pavo::kWriteLedgerLimit);
  LedgerFile too_many;
  for (int n = 1; n <= 9; ++n) too_many.events.push_back(make_event(n, "f" + std::to_string(n)));
  put_file(too_many);
  diag_.clear();
  EXPECT_EQ(outcome_of(wl::written_events()), LedgerError::invalid);
  EXPECT_EQ(diag_, "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=parse error=write_ledger_invalid\n");

  // A file the store refuses to read (group may read it) is a load failure.
  put(ledger_path(), R"({"schema_version":1,"events":[]})", 0640);
  diag_.clear();
  EXPECT_EQ(outcome_of(wl::written_events()), LedgerError::write_failed);
  EXPECT_EQ(diag_, "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=load error=profile_permissions_invalid\n");
}

// The marker's presence alone counts. The calls below would be in order without it, such as a new
// target for begin and a stored event for update.
TEST_F(WriteLedgerTest, TheMarkerBlocksEveryOperation) {
  ASSERT_TRUE(wl::begin(make_event(1)).has_value());
  put(marker_path(), "");  // any content, even none
  EXPECT_EQ(wl::blocked(), true);
  EXPECT_EQ(outcome_of(wl::begin(make_event(2, "b"))), LedgerError::write_failed);
  EXPECT_EQ(outcome_of(wl::update(written(make_event(1)))), LedgerError::write_failed);
  EXPECT_EQ(outcome_of(wl::target_has_unresolved_in_room("project-1", hex64('a'), "a")), LedgerError::write_failed);
  EXPECT_EQ(outcome_of(wl::written_events()), LedgerError::write_failed);
  EXPECT_EQ(diag_, "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=blocked_marker\n");

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  // A marker that cannot be read leaves it open whether the ledger is blocked. That is answered
  // with an error and treated like a block, so a damaged marker does not free the ledger.
  for (const Case& c : {Case{"longer than 16 bytes", std::string(17, 'x'), 0600},
                        Case{"readable by the group", "blocked\n", 0640}}) {
    put(marker_path(), c.content, c.mode);
    diag_.clear();
    EXPECT_EQ(outcome_of(wl::blocked()), LedgerError::write_failed) << c.name;
    EXPECT_EQ(outcome_of(wl::written_events()), LedgerError::write_failed) << c.name;
    EXPECT_EQ(diag_, "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=blocked_check error=write_ledger_write_failed\n")
        << c.name;
  }
}

TEST_F(WriteLedgerTest, TwoRealStoreFailuresBlockTheLedger) {
  ASSERT_TRUE(wl::begin(make_event(1)).has_value());
  const std::string content = ledger_bytes();
  // The store refuses a ledger file that others may read: a real failure.
  ASSERT_EQ(::chmod(ledger_path().c_str(), 0644), 0);

  EXPECT_EQ(outcome_of(wl::update(written(make_event(1)))), LedgerError::write_failed);
  ASSERT_TRUE(fs::exists(marker_path()));
  // The text is 8 bytes long and so within the 16 that a readable marker may have.
  EXPECT_EQ(pavo::testing::read_file(marker_path()), "blocked\n");
  EXPECT_EQ(ledger_bytes(), content);

  // Even with the file repaired, the marker keeps the ledger blocked.
  ASSERT_EQ(::chmod(ledger_path().c_str(), 0600), 0);
  // The ledger is readable again and the target is new, so the marker is all that stands in the
  // way. Nothing in the ledger's calls here removes it.
  EXPECT_EQ(outcome_of(wl::begin(make_event(2, "b"))), LedgerError::write_failed);
  EXPECT_TRUE(diag_.empty()) << "begin and update print nothing";
}

// A busy lock is passing trouble and must be told apart from a store failure, which leaves the
// marker.
TEST_F(WriteLedgerTest, ALockHeldBrieflyByAnotherTransactionDoesNotBlockTheLedger) {
  auto store = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  auto held = store->lock();
  ASSERT_TRUE(held.has_value());

  // Without waiting, the lock is simply busy.
  EXPECT_EQ(outcome_of(wl::blocked()), LedgerError::write_failed);
  EXPECT_EQ(outcome_of(wl::written_events()), LedgerError::write_failed);
  EXPECT_TRUE(diag_.find("phase=blocked_check") != std::string::npos);

  // The thread takes over the lock and lets it go when the local variable ends, after 150 ms. The
  // lambda must be mutable because moving out of a capture changes it.
  std::thread releaser([lock = std::move(*held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pavo::files::FileLock released = std::move(lock);
  });
  // Starts while the lock is still held, so it can only succeed by trying until the thread lets
  // go.
  auto begun = wl::begin(make_event(1));
  // Joined before the assertion, because leaving the test with a joinable thread would end the
  // whole process.
  releaser.join();
  ASSERT_TRUE(begun.has_value()) << pavo::code(begun.error());
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{id_for(1)});
}

TEST_F(WriteLedgerTest, ALockHeldLongerThanTheWindowFailsWithoutBlocking) {
  ASSERT_TRUE(wl::begin(make_event(1)).has_value());
  {
    auto store = pavo::ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    auto held = store->lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(outcome_of(wl::update(written(make_event(1)))), LedgerError::write_failed);
  }
  EXPECT_FALSE(fs::exists(marker_path())) << "busy answers alone never block the ledger";
  // The same update goes through once the lock is free, so the failed try left neither a block nor
  // a half-stored change.
  EXPECT_TRUE(wl::update(written(make_event(1))).has_value());
}

TEST(WriteLedgerRules, TheFileHoldsAtMost4096EventsAnd20MiB) {
  LedgerFile file;
  for (int n = 1; n <= 4096; ++n) file.events.push_back(make_event(n, "f" + std::to_string(n)));
  auto full = wl::serialize_for_store(file);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(wl::parse(*full).has_value());
  file.events.push_back(make_event(4097, "f4097"));
  // The count is checked by parse and not by serialising, so 4097 events can be turned into bytes
  // but not read back.
  auto over = wl::serialize_for_store(file);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(outcome_of(wl::parse(*over)), LedgerError::invalid);

  // A file of exactly 20,971,520 bytes may be stored; one byte more may not.
  // The operation texts are plain letters, so each added byte adds one byte
  // to the file.
  LedgerFile big;
  // Twenty events are needed because one intended operation may hold at most 1 MiB, and 20 times
  // 1,048,576 is exactly the limit of 20,971,520 bytes.
  for (int n = 1; n <= 20; ++n) big.events.push_back(make_event(n, "f" + std::to_string(n)));
  const std::size_t room = pavo::kWriteLedgerLimit - wl::serialize_for_store(big).value().size();
  // The division rounds down, and the last event takes the remainder. With 47 bytes left, each
  // event would get 2 and the last one 7 more.
  for (auto& e : big.events) e.intended_operation.append(room / 20, 'x');
  big.events.back().intended_operation.append(room % 20, 'x');
  EXPECT_EQ(wl::serialize_for_store(big).value().size(), pavo::kWriteLedgerLimit);
  big.events.back().intended_operation += 'x';
  EXPECT_EQ(outcome_of(wl::serialize_for_store(big)), LedgerError::capacity_exceeded);
}

// A ledger at its event limit (8 here), of which the three oldest are WRITTEN.
LedgerFile full_ledger() {
  LedgerFile file;
  for (int n = 1; n <= 8; ++n) {
    // Each event has its own path, so no two of the PENDING ones hold the same target.
    LedgerEvent e = make_event(n, "f" + std::to_string(n));
    file.events.push_back(n <= 3 ? written(e) : e);
  }
  return file;
}

TEST_F(WriteLedgerTest, AFullLedgerMakesRoomOnlyFromRecordedWrittenEvents) {
  lower_limits(8, pavo::kWriteLedgerLimit);
  put_file(full_ledger());

  // Nothing known to be recorded: a new event is refused and nothing changes.
  const std::string before = ledger_bytes();
  // The full event count is answered with conflict, unlike the byte limit, which gives
  // capacity_exceeded.
  EXPECT_EQ(outcome_of(wl::begin(make_event(50, "new"))), LedgerError::conflict);
  EXPECT_EQ(ledger_bytes(), before);
  // Updates of stored events still go through.
  ASSERT_TRUE(wl::update(written(make_event(7, "f7"))).has_value());
  EXPECT_EQ(stored().events.size(), 8u);

  // Event 1 is WRITTEN but not yet in the project ledger; 2, 3 and 7 are,
  // and 4 is PENDING whatever the check says.
  std::set<std::string> recorded = {id_for(2), id_for(3), id_for(4), id_for(7)};
  std::vector<std::string> asked;
  // The check stands in for the question whether the project ledger already has the event. It also
  // notes whom it was asked about, to show how far the search went.
  wl::set_recorded_check([&](const LedgerEvent& e) {
    asked.push_back(e.event_id);
    return recorded.count(e.event_id) > 0;
  });

  // Event 1 is asked about and kept, event 2 is recorded and dropped. One place is enough, so
  // event 3 is not looked at.
  ASSERT_TRUE(wl::begin(make_event(50, "new")).has_value());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{id_for(1), id_for(3), id_for(4), id_for(5), id_for(6),
                                                    id_for(7), id_for(8), id_for(50)}));
  EXPECT_EQ(asked, (std::vector<std::string>{id_for(1), id_for(2)})) << "only WRITTEN events, only as needed";

  ASSERT_TRUE(wl::begin(make_event(51, "newer")).has_value());
  ASSERT_TRUE(wl::begin(make_event(52, "newest")).has_value());
  // Event 51 took the place of 3, and 52 that of 7. Event 4 stays although the check would say
  // yes, because it is still PENDING.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{id_for(1), id_for(4), id_for(5), id_for(6), id_for(8),
                                                    id_for(50), id_for(51), id_for(52)}));

  // Nothing recorded is left: the limit holds again.
  EXPECT_EQ(outcome_of(wl::begin(make_event(53, "last"))), LedgerError::conflict);
  EXPECT_EQ(stored().events.size(), 8u);
}

TEST_F(WriteLedgerTest, AFullLedgerDropsFailedEventsWithoutAsking) {
  lower_limits(8, pavo::kWriteLedgerLimit);
  // Events 1 to 3 WRITTEN, 4 to 8 PENDING; 5 and 7 settled as failed.
  LedgerFile file = full_ledger();
  // The index is one below the event number, so events[4] is event 5 and events[6] is event 7.
  file.events[4] = refused(file.events[4]);
  file.events[6] = refused(file.events[6]);
  put_file(file);

  // No recorded check: only the failed ones may go, oldest first.
  ASSERT_TRUE(wl::begin(make_event(50, "new")).has_value());
  ASSERT_TRUE(wl::begin(make_event(51, "newer")).has_value());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{id_for(1), id_for(2), id_for(3), id_for(4), id_for(6),
                                                    id_for(8), id_for(50), id_for(51)}));
  // Events 1 to 3 are WRITTEN, but with no check installed nothing says they are recorded, so they
  // stay and the ledger is full.
  EXPECT_EQ(outcome_of(wl::begin(make_event(52, "newest"))), LedgerError::conflict);
}

TEST_F(WriteLedgerTest, TheByteLimitIsKeptByDroppingRecordedEvents) {
  const std::size_t limit = 8192;
  // The event limit keeps its usual value, so only the byte limit can refuse anything here.
  lower_limits(pavo::write_ledger::kMaxEvents, limit);
  // Five events of about 1 KiB; the two oldest are WRITTEN. The last one is
  // sized so that the file ends 100 bytes below the limit.
  LedgerFile file;
  for (int n = 1; n <= 5; ++n) {
    LedgerEvent e = make_event(n, "big" + std::to_string(n));
    e.intended_operation = std::string(1000, 'x');
    file.events.push_back(n <= 2 ? written(e) : e);
  }
  // The last text is emptied to measure the rest of the file. Each plain letter then adds one
  // byte, so filling it with limit - 100 - base letters gives 8092 bytes.
  file.events.back().intended_operation.clear();
  const std::size_t base = wl::serialize_for_store(file).value().size();
  // The sizes are unsigned: if the base were larger, the subtraction below would wrap round to a
  // huge length.
  ASSERT_LT(base, limit - 100);
  file.events.back().intended_operation = std::string(limit - 100 - base, 'x');
  put_file(file);
  ASSERT_EQ(ledger_bytes().size(), limit - 100);

  // An update that grows the file past the limit is refused and stores nothing.
  LedgerEvent grown = file.events.back();
  // The field grows from null, 4 bytes, to 200 letters in quotes, 202 bytes. That makes 8092 + 198
  // = 8290, which is 98 over the limit.
  grown.error = std::string(200, 'e');
  const std::string before = ledger_bytes();
  EXPECT_EQ(outcome_of(wl::update(grown)), LedgerError::capacity_exceeded);
  EXPECT_EQ(ledger_bytes(), before);
  // The same for a new event.
  LedgerEvent big = make_event(100, "new");
  big.intended_operation = std::string(1000, 'y');
  EXPECT_EQ(outcome_of(wl::begin(big)), LedgerError::capacity_exceeded);
  EXPECT_EQ(ledger_bytes(), before);

  // Once recorded, WRITTEN events go, oldest first and only as many as needed.
  wl::set_recorded_check([](const LedgerEvent&) { return true; });
  ASSERT_TRUE(wl::update(grown).has_value());
  // Event 1 alone frees more than 1000 bytes, enough for the 98 too many, so event 2 stays until
  // the next begin needs its space.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{id_for(2), id_for(3), id_for(4), id_for(5)}));
  ASSERT_TRUE(wl::begin(big).has_value());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{id_for(3), id_for(4), id_for(5), id_for(100)}));
  EXPECT_LE(ledger_bytes().size(), limit);

  // Only PENDING events are left: the limit holds.
  LedgerEvent another = make_event(101, "another");
  another.intended_operation = std::string(2000, 'z');
  // The check still says yes to everything, so the refusal shows that PENDING events are not
  // offered up for space.
  EXPECT_EQ(outcome_of(wl::begin(another)), LedgerError::capacity_exceeded);
}

}  // namespace
