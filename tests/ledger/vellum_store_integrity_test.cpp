// Integrity checkpoints and chain verification: tampering found at the right
// position with the right code by the full walk, the quick walk's trust in
// checkpointed segments and its checks at their ends, and the checkpoint
// chain with its exact hash input.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "ledger_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::ledger_test {
namespace {

namespace vs = vellum_store;

// Sixty-four zeros stand where the first checkpoint has no predecessor to name.
const std::string kGenesis(64, '0');

// Selects one row of project "p". The leading space lets it be appended straight to an UPDATE,
// DELETE or SELECT text.
std::string where(int position) { return " WHERE project_id='p' AND chain_position=" + std::to_string(position); }

// Each test gets its own temporary home, so tampering in one cannot reach another. Events go in
// through the store's own ingest, are damaged with raw SQL behind its back, and are then judged by
// the two verifiers.
class VellumIntegrity : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Holds the events as ingest returned them, so their hashes stay the reference after a test
  // rewrites the rows.
  std::vector<StoredEvent> events;  // of project "p", by chain position - 1

  // An ASSERT in here leaves only this helper, not the calling test, so a failed ingest shows up
  // later as a missing entry in events.
  void add(int count, const std::string& project = "p") {
    for (int i = 0; i < count; ++i) {
      const std::string id = "e" + std::to_string(events.size() + 1);
      auto stored = vs::ingest(make_event(project, id));
      ASSERT_TRUE(stored);
      // Other projects are kept out, otherwise index + 1 would stop being the chain position in
      // "p".
      if (project == "p") events.push_back(*stored);
    }
  }
  // Positions start at 1. Because at() is used, position 0 or one past the end throws instead of
  // reading stray memory.
  const std::string& hash_at(int position) { return events.at(static_cast<std::size_t>(position - 1)).event_hash; }
  // The connection lives only for this one statement and is closed before the verifier runs.
  void sql(const std::string& statement) {
    RawDb raw(home.path());
    raw.exec(statement);
  }

  // A damaged chain is still a successful call whose value describes the issue; only a store or
  // argument error fails the EXPECT. The default value then lets the test go on to its comparison.
  IntegrityVerification full() {
    auto v = vs::verify_project_full("p");
    EXPECT_TRUE(v);
    return v ? *v : IntegrityVerification{};
  }
  IntegrityVerification quick() {
    auto v = vs::verify_project_quick("p");
    EXPECT_TRUE(v);
    return v ? *v : IntegrityVerification{};
  }
  IntegrityCheckpoint checkpoint() {
    auto c = vs::create_integrity_checkpoint("p");
    // The error is read only when there is no value, so the message prints the store's code on
    // failure and nothing otherwise.
    EXPECT_TRUE(c) << (c ? "" : code(c.error()));
    return c ? *c : IntegrityCheckpoint{};
  }
};

using V = IntegrityVerification;

TEST_F(VellumIntegrity, AProjectWithoutEventsVerifies) {
  // An empty chain is verified, with count 0 and neither a head hash nor a checkpoint hash.
  EXPECT_EQ(full(), V::verified("FULL", 0, std::nullopt, std::nullopt));
  EXPECT_EQ(quick(), V::verified("QUICK", 0, std::nullopt, std::nullopt));
  // An empty id, one of 257 characters and one with a control character are rejected as bad
  // arguments, which is different from a project that simply has no events.
  for (auto result : {vs::verify_project_full(""), vs::verify_project_quick(std::string(257, 'p')),
                      vs::verify_project_full("p\x01")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), StoreError::vellum_invalid);
  }
}

// Every case damages one row of a five-event chain and expects the walk to stop at the first event
// that fails, with the code of the check that caught it.
TEST_F(VellumIntegrity, FullVerificationFindsEachKindOfTamperingAtItsPosition) {
  struct Case {
    const char* name;
    // Built when the case runs, not when the table is made.
    std::function<std::string()> tamper;  // SQL
    const char* code;
    // The chain position stored in the row that failed, which is not always the row that was
    // changed.
    int position;
    // Rows read up to and including the failing one. With row 3 deleted the walk reads 1, 2 and 4,
    // so the count is 3 while the position is 4.
    std::uint64_t count;
    int head;  // chain position of the expected chain head, 0 for none
  };
  const std::vector<Case> cases = {
      {"a space added to the truth",
       [] { return "UPDATE vellum_events SET truth_json=truth_json || ' '" + where(3); },
       "truth_canonicalization_mismatch", 3, 3, 2},
      {"one byte of the truth changed in place",
       [] {
         // The result is still well-formed canonical JSON, so the canonical form check passes and
         // only the comparison with the stored immutable text can catch it.
         return "UPDATE vellum_events SET truth_json=replace(truth_json, 'file_created', 'file_crEated')" + where(3);
       },
       "immutable_payload_mismatch", 3, 3, 2},
      {"truth keys out of order",
       [] {
         // The text also lacks most of the truth's fields, yet the expected code is the canonical
         // form one, so that check has to come before the payload comparison.
         return "UPDATE vellum_events SET truth_json='{\"project_id\":\"p\",\"event_id\":\"p/e3\"}'" + where(3);
       },
       "truth_canonicalization_mismatch", 3, 3, 2},
      {"one byte of the immutable text changed",
       [] {
         // The truth stays intact here; the stored immutable column is what no longer agrees with
         // it.
         return "UPDATE vellum_events SET canonical_immutable_json=replace(canonical_immutable_json, 'src/', 'srd/')" +
                where(3);
       },
       "immutable_payload_mismatch", 3, 3, 2},
      {"truth and immutable text changed alike",
       [] {
         // Both columns still agree with each other, so the event hash is the only thing left to
         // expose the change.
         return "UPDATE vellum_events SET truth_json=replace(truth_json, 'src/', 'srd/'), "
                "canonical_immutable_json=replace(canonical_immutable_json, 'src/', 'srd/')" +
                where(3);
       },
       "event_hash_mismatch", 3, 3, 2},
      {"event hash replaced by another hash",
       [] { return "UPDATE vellum_events SET event_hash='" + std::string(64, 'e') + "'" + where(3); },
       "event_hash_mismatch", 3, 3, 2},
      {"event hash in upper case",
       [] { return "UPDATE vellum_events SET event_hash=upper(event_hash)" + where(2); },
       "event_hash_invalid", 2, 2, 1},
      {"predecessor hash changed",
       [] { return "UPDATE vellum_events SET predecessor_hash='" + std::string(64, 'a') + "'" + where(4); },
       "predecessor_hash_mismatch", 4, 4, 3},
      {"genesis predecessor in upper case hex form",
       [] { return "UPDATE vellum_events SET predecessor_hash='" + std::string(64, 'A') + "'" + where(1); },
       "predecessor_hash_mismatch", 1, 1, 0},
      {"row deleted", [] { return "DELETE FROM vellum_events" + where(3); }, "chain_position_mismatch", 4,
       3, 2},
      {"position moved", [] { return "UPDATE vellum_events SET chain_position=9" + where(3); },
       "chain_position_mismatch", 4, 3, 2},
      {"truth not JSON", [] { return "UPDATE vellum_events SET truth_json='{\"a\":'" + where(5); },
       "truth_json_invalid", 5, 5, 4},
      {"truth with a duplicate key",
       [] {
         // Many JSON parsers accept a repeated key and keep one value. The expected code shows
         // that the store's reader treats it as invalid JSON.
         return "UPDATE vellum_events SET truth_json=replace(truth_json, '{\"action\"', '{\"action\":1,\"action\"')" +
                where(5);
       },
       "truth_json_invalid", 5, 5, 4},
      {"truth an array", [] { return "UPDATE vellum_events SET truth_json='[]'" + where(1); },
       "truth_json_invalid", 1, 1, 0},
      {"truth of another project",
       [] {
         // The truth stays valid and canonical but names project "q" while the row belongs to "p".
         // The event id case below makes the same mismatch from the column's side.
         return "UPDATE vellum_events SET truth_json=replace(truth_json, '\"project_id\":\"p\"', "
                "'\"project_id\":\"q\"')" +
                where(2);
       },
       "truth_identity_mismatch", 2, 2, 1},
      {"event id column changed", [] { return "UPDATE vellum_events SET event_id='x'" + where(2); },
       "truth_identity_mismatch", 2, 2, 1},
  };
  // Five events leave intact rows behind most of the damaged ones, so a walk that ran on past the
  // first failure would report a different count.
  add(5);
  // Tamper a copy of the file for each case: start from the same chain.
  const auto db = ledger_path(home.path());
  {
    // Moves everything from the write-ahead log into the main file, so reading that one file
    // captures all five events. The block closes the connection before the read.
    RawDb raw(home.path());
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string checkpointed = testing::read_file(db);
  for (const auto& c : cases) {
    // Undoes the previous case's tampering, so the cases do not add up and their order does not
    // matter.
    testing::write_file(db, checkpointed);
    // A log left from the previous case belongs to the old file contents, and SQLite could replay
    // it over the restored file.
    std::filesystem::remove(db.string() + "-wal");
    std::filesystem::remove(db.string() + "-shm");
    sql(c.tamper());
    // The head is the last event that passed, so damage at position 1 leaves none. The checkpoint
    // hash is empty because the full walk does not rest on checkpoints.
    const V expected = V::integrity_issue("FULL", c.count,
                                          c.head ? std::optional<std::string>(hash_at(c.head)) : std::nullopt,
                                          std::nullopt, c.position, c.code);
    EXPECT_EQ(full(), expected) << c.name;
  }
}

TEST_F(VellumIntegrity, AColumnOfAnotherTypeIsAStoreFailure) {
  add(3);
  // The text cannot be read as a number, so SQLite keeps it as text in the position column. Both
  // verifiers must report a store failure, not an integrity issue at some position.
  sql("UPDATE vellum_events SET chain_position='x3'" + where(3));
  for (auto result : {vs::verify_project_full("p"), vs::verify_project_quick("p")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(error_of(result), StoreError::vellum_store_failed);
  }
}

TEST_F(VellumIntegrity, FullVerificationOfAnIntactChain) {
  add(6);
  // Events of a second project must not enter the count or the head of "p".
  add(3, "other");
  EXPECT_EQ(full(), V::verified("FULL", 6, hash_at(6), std::nullopt));
  // The last rows removed: the shorter chain still verifies.
  sql("DELETE FROM vellum_events WHERE project_id='p' AND chain_position>4");
  // Rows 1 to 4 still link correctly, and nothing inside the chain says how long it ought to be.
  // Noticing a cut tail takes a checkpoint that lies beyond it.
  EXPECT_EQ(full(), V::verified("FULL", 4, hash_at(4), std::nullopt));
}

// The checkpoint hash recomputed by hand from its stated input.
std::string hand_checkpoint_hash(const IntegrityCheckpoint& c) {
  // Compact JSON with the keys in alphabetical order and without checkpoint_hash. The values are
  // pasted in unescaped, which works because the ids and hashes used here hold no quotes or
  // backslashes.
  const std::string body = "{\"chain_position_end\":" + std::to_string(c.chain_position_end) +
                           ",\"checkpoint_id\":\"" + c.checkpoint_id +
                           "\",\"checkpoint_sequence\":" + std::to_string(c.checkpoint_sequence) +
                           ",\"created_at_unix_ms\":" + std::to_string(c.created_at_unix_ms) +
                           ",\"event_count_in_segment\":" + std::to_string(c.event_count_in_segment) +
                           ",\"first_event_hash\":\"" + c.first_event_hash + "\",\"last_event_hash\":\"" +
                           c.last_event_hash + "\",\"previous_checkpoint_hash\":\"" + c.previous_checkpoint_hash +
                           "\",\"project_id\":\"" + c.project_id + "\",\"schema_version\":\"" + c.schema_version +
                           "\"}";
  // The previous checkpoint's hash goes in twice, once on its own line and once inside the body.
  // There is no newline after the body.
  return sha256_hex("z88_vellum_checkpoint_v1\n" + c.previous_checkpoint_hash + "\n" + body);
}

TEST_F(VellumIntegrity, CheckpointsChainSegmentsOfTheEventChain) {
  // With no events there is nothing to seal, and the code is the same as for a bad project id.
  // Having no new events since a checkpoint is a conflict instead, as shown further down.
  auto none = vs::create_integrity_checkpoint("p");
  ASSERT_FALSE(none);
  EXPECT_EQ(error_of(none), StoreError::vellum_invalid);
  auto bad = vs::create_integrity_checkpoint("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_of(bad), StoreError::vellum_invalid);

  add(5);
  // The time goes into both the checkpoint id and the checkpoint hash, so it has to be fixed for
  // the id to be predictable.
  const IntegrityCheckpoint first =
      testing::run_with(testing::with_clock(testing::fixed_clock(1700000000123)), [&] { return checkpoint(); });
  EXPECT_EQ(first.project_id, "p");
  EXPECT_EQ(first.checkpoint_sequence, 1);
  EXPECT_EQ(first.chain_position_end, 5);
  EXPECT_EQ(first.event_count_in_segment, 5);
  EXPECT_EQ(first.first_event_hash, hash_at(1));
  EXPECT_EQ(first.last_event_hash, hash_at(5));
  EXPECT_EQ(first.previous_checkpoint_hash, kGenesis);
  EXPECT_EQ(first.created_at_unix_ms, 1700000000123);
  EXPECT_EQ(first.schema_version, "z88_vellum_checkpoint_v1");
  // The id hashes project, sequence, end position, last event hash and creation time, one per line
  // with no final newline.
  EXPECT_EQ(first.checkpoint_id,
            "checkpoint:" + sha256_hex("p\n1\n5\n" + hash_at(5) + "\n1700000000123"));
  EXPECT_EQ(first.checkpoint_hash, hand_checkpoint_hash(first));
  EXPECT_EQ(vs::checkpoint_hash(first), first.checkpoint_hash);

  // Position 5 is already sealed and no event followed, so an empty segment is refused.
  auto again = vs::create_integrity_checkpoint("p");
  ASSERT_FALSE(again);
  EXPECT_EQ(error_of(again), StoreError::vellum_integrity_conflict);

  add(3);
  const IntegrityCheckpoint second = checkpoint();
  EXPECT_EQ(second.checkpoint_sequence, 2);
  EXPECT_EQ(second.chain_position_end, 8);
  // The second segment runs from position 6 to 8: the new end 8 minus the previous end 5 gives 3
  // events.
  EXPECT_EQ(second.event_count_in_segment, 3);
  EXPECT_EQ(second.first_event_hash, hash_at(6));
  EXPECT_EQ(second.last_event_hash, hash_at(8));
  EXPECT_EQ(second.previous_checkpoint_hash, first.checkpoint_hash);
  EXPECT_EQ(second.checkpoint_hash, hand_checkpoint_hash(second));
  EXPECT_NE(second.checkpoint_id, first.checkpoint_id);

  // What was returned is what was stored.
  RawDb raw(home.path());
  // The columns are named in the order of the expected list below, and each value is compared as
  // text, integers included.
  const auto rows = raw.rows(
      "SELECT checkpoint_id, project_id, checkpoint_sequence, chain_position_end, event_count_in_segment, "
      "first_event_hash, last_event_hash, previous_checkpoint_hash, created_at_unix_ms, schema_version, "
      "checkpoint_hash FROM vellum_integrity_checkpoints ORDER BY checkpoint_sequence");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{second.checkpoint_id, "p", "2", "8", "3", second.first_event_hash,
                                               second.last_event_hash, second.previous_checkpoint_hash,
                                               std::to_string(second.created_at_unix_ms), second.schema_version,
                                               second.checkpoint_hash}));
}

TEST_F(VellumIntegrity, CheckpointHashCoversEveryFieldButItself) {
  add(2);
  const IntegrityCheckpoint c = checkpoint();
  using Change = std::function<void(IntegrityCheckpoint&)>;
  // Ten changes, one for each field except checkpoint_hash. The failure message counts them from 1
  // in this order.
  const std::vector<Change> changes = {
      [](auto& x) { x.checkpoint_id += "0"; },        [](auto& x) { x.project_id = "q"; },
      [](auto& x) { x.checkpoint_sequence++; },       [](auto& x) { x.chain_position_end++; },
      [](auto& x) { x.event_count_in_segment++; },    [](auto& x) { x.first_event_hash[0] = 'f'; },
      [](auto& x) { x.last_event_hash[0] = 'f'; },    [](auto& x) { x.previous_checkpoint_hash[0] = 'f'; },
      [](auto& x) { x.created_at_unix_ms++; },        [](auto& x) { x.schema_version += "x"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    IntegrityCheckpoint changed = c;
    changes[i](changed);
    EXPECT_NE(vs::checkpoint_hash(changed), c.checkpoint_hash) << "field " << i + 1;
  }
  // The stored hash must not feed its own computation, or it could never be recomputed from the
  // finished checkpoint.
  IntegrityCheckpoint own = c;
  own.checkpoint_hash = std::string(64, 'f');
  EXPECT_EQ(vs::checkpoint_hash(own), c.checkpoint_hash);
}

TEST_F(VellumIntegrity, CheckpointCreationRefusesDamagedHistory) {
  add(4);
  // The extra space breaks the truth's canonical form at position 3, so sealing this segment would
  // vouch for a damaged event.
  sql("UPDATE vellum_events SET truth_json=truth_json || ' '" + where(3));
  auto refused = vs::create_integrity_checkpoint("p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_integrity_failed);
  RawDb raw(home.path());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_integrity_checkpoints"), 0);
}

TEST_F(VellumIntegrity, CheckpointCreationRefusesABrokenCheckpointChain) {
  add(3);
  checkpoint();
  add(2);
  // The creation time is covered by the checkpoint hash, so one millisecond makes the stored hash
  // stale. The two new events are intact, yet creation is refused because it would build on a
  // broken predecessor.
  sql("UPDATE vellum_integrity_checkpoints SET created_at_unix_ms=created_at_unix_ms+1");
  auto refused = vs::create_integrity_checkpoint("p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_integrity_failed);
  RawDb raw(home.path());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_integrity_checkpoints"), 1);
}

TEST_F(VellumIntegrity, CheckpointBeyondTheLastEventIsAConflict) {
  add(5);
  checkpoint();
  sql("DELETE FROM vellum_events WHERE project_id='p' AND chain_position>3");
  // The full walk accepts the shortened chain even though a checkpoint at position 5 exists,
  // because it looks at events only.
  EXPECT_EQ(full(), V::verified("FULL", 3, hash_at(3), std::nullopt));
  auto refused = vs::create_integrity_checkpoint("p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_integrity_conflict);
  const V q = quick();
  RawDb raw(home.path());
  const std::string cp_hash = raw.one("SELECT checkpoint_hash FROM vellum_integrity_checkpoints");
  // The checkpoint itself is sound, so its hash is reported. No event is left at its end position
  // 5, so there is no head.
  EXPECT_EQ(q, V::integrity_issue("QUICK", 0, std::nullopt, cp_hash, 5, "checkpoint_endpoint_mismatch"));
}

// Fails only at the named point just before the commit and lets every other point pass by
// returning nothing.
std::optional<std::string> refuse_checkpoint_commit(std::string_view point) {
  if (point == "ledger:checkpoint:before_commit") return std::string(code(StoreError::vellum_store_failed));
  return std::nullopt;
}

TEST_F(VellumIntegrity, AFailedCheckpointCommitLeavesNoRow) {
  add(2);
  auto failed = testing::run_with(testing::with_fault(&refuse_checkpoint_commit),
                                  [] { return vs::create_integrity_checkpoint("p"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_of(failed), StoreError::vellum_store_failed);
  RawDb raw(home.path());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_integrity_checkpoints"), 0);
  // The failed attempt used up no sequence number, so the next checkpoint is still the first.
  EXPECT_EQ(checkpoint().checkpoint_sequence, 1);
}

TEST_F(VellumIntegrity, QuickVerificationTrustsCheckpointedSegments) {
  add(5);
  const IntegrityCheckpoint c1 = checkpoint();
  add(3);
  // Quick counts only the events after the newest checkpoint: 8 - 5 = 3.
  EXPECT_EQ(quick(), V::verified("QUICK", 3, hash_at(8), c1.checkpoint_hash));
  const IntegrityCheckpoint c2 = checkpoint();
  // With nothing after the checkpoint the count is 0, but the head is still the event at its end.
  EXPECT_EQ(quick(), V::verified("QUICK", 0, hash_at(8), c2.checkpoint_hash));
  add(2);
  EXPECT_EQ(quick(), V::verified("QUICK", 2, hash_at(10), c2.checkpoint_hash));

  // Inside a sealed segment: quick trusts it, full finds it.
  sql("UPDATE vellum_events SET truth_json=truth_json || ' '" + where(3));
  EXPECT_EQ(quick(), V::verified("QUICK", 2, hash_at(10), c2.checkpoint_hash));
  // The same damage at position 3 stops the full walk there, since it reads every event from the
  // start and gives sealed ones no credit.
  EXPECT_EQ(full(), V::integrity_issue("FULL", 3, hash_at(2), std::nullopt, 3, "truth_canonicalization_mismatch"));
}

TEST_F(VellumIntegrity, QuickVerificationFindsTamperingAfterTheNewestCheckpoint) {
  add(5);
  const IntegrityCheckpoint c1 = checkpoint();
  add(4);
  sql("UPDATE vellum_events SET canonical_immutable_json=replace(canonical_immutable_json, 'src/', 'srd/')" +
      where(8));
  // Events 6, 7 and 8 are read, so quick counts 3 where full counts 8. Both stop at the same
  // position with the same head.
  EXPECT_EQ(quick(), V::integrity_issue("QUICK", 3, hash_at(7), c1.checkpoint_hash, 8, "immutable_payload_mismatch"));
  EXPECT_EQ(full(), V::integrity_issue("FULL", 8, hash_at(7), std::nullopt, 8, "immutable_payload_mismatch"));
}

// Only an event's stored hash is rewritten, at the first or last position of a sealed segment,
// where the checkpoint keeps its own copy to compare with.
TEST_F(VellumIntegrity, QuickVerificationChecksSegmentEnds) {
  struct Case {
    const char* name;
    int position;  // the event whose stored hash is rewritten
    // A wrong first event is also reported at the segment's end: damage at position 6 gives 8, and
    // damage at 1 gives 5.
    int failure;   // the checkpoint end reported
    bool head_is_changed_hash;
    int checkpoint;  // 1 or 2: the checkpoint the issue rests on
  };
  const std::vector<Case> cases = {
      {"last event of the first segment", 5, 5, true, 1},
      {"first event of the second segment", 6, 8, false, 2},
      {"last event of the second segment", 8, 8, true, 2},
      {"first event of the first segment", 1, 5, false, 1},
  };
  add(5);
  const IntegrityCheckpoint c1 = checkpoint();
  add(3);
  const IntegrityCheckpoint c2 = checkpoint();
  add(1);
  const std::string changed(64, 'b');
  for (const auto& c : cases) {
    RawDb raw(home.path());
    const std::string original = raw.one("SELECT event_hash FROM vellum_events" + where(c.position));
    raw.exec("UPDATE vellum_events SET event_hash='" + changed + "'" + where(c.position));
    const IntegrityCheckpoint& rests_on = c.checkpoint == 1 ? c1 : c2;
    // The reported head is the hash now stored at the segment's end. It is the rewritten one only
    // when that end event itself was changed.
    const std::string head = c.head_is_changed_hash ? changed : hash_at(c.failure);
    EXPECT_EQ(quick(), V::integrity_issue("QUICK", 0, head, rests_on.checkpoint_hash, c.failure,
                                          "checkpoint_endpoint_mismatch"))
        << c.name;
    // Puts the row back, so the next case and the final check start from an intact chain.
    raw.exec("UPDATE vellum_events SET event_hash='" + original + "'" + where(c.position));
  }
  EXPECT_EQ(quick(), V::verified("QUICK", 1, hash_at(9), c2.checkpoint_hash));
}

TEST_F(VellumIntegrity, QuickVerificationRefusesABrokenCheckpointChain) {
  add(5);
  const IntegrityCheckpoint c1 = checkpoint();
  add(3);
  const IntegrityCheckpoint c2 = checkpoint();
  struct Case {
    const char* name;
    std::string tamper;  // applied to the second checkpoint row
  };
  // Apart from the two that rewrite checkpoint_hash, every change touches a field the hash covers
  // and so makes it stale as well. All of them are expected to give the same code.
  const std::vector<Case> cases = {
      {"sequence skips a number", "checkpoint_sequence=3"},
      {"stored hash in upper case", "checkpoint_hash=upper(checkpoint_hash)"},
      {"previous hash not the first checkpoint's", "previous_checkpoint_hash='" + std::string(64, '1') + "'"},
      {"a covered field changed", "created_at_unix_ms=created_at_unix_ms+1"},
      {"segment count wrong", "event_count_in_segment=4"},
      {"end not after the previous end", "chain_position_end=5, event_count_in_segment=0"},
      {"another schema", "schema_version='z88_vellum_checkpoint_v2'"},
      {"hash replaced", "checkpoint_hash='" + std::string(64, 'c') + "'"},
  };
  for (const auto& c : cases) {
    RawDb raw(home.path());
    raw.exec("UPDATE vellum_integrity_checkpoints SET " + c.tamper + " WHERE checkpoint_id='" + c2.checkpoint_id + "'");
    // Read back after the tampering because one case moves the end to 5; in the others it is still
    // 8.
    const std::int64_t end = raw.count("SELECT chain_position_end FROM vellum_integrity_checkpoints "
                                       "WHERE checkpoint_id='" + c2.checkpoint_id + "'");
    // The first checkpoint still holds, so the head and checkpoint hash come from it, while the
    // position is that of the broken second one.
    EXPECT_EQ(quick(), V::integrity_issue("QUICK", 0, c1.last_event_hash, c1.checkpoint_hash, end,
                                          "checkpoint_integrity_mismatch"))
        << c.name;
    // Replacing the whole row undoes any of the cases, whichever columns it changed. None of them
    // touches checkpoint_id, so the row can still be found.
    raw.exec("DELETE FROM vellum_integrity_checkpoints WHERE checkpoint_id='" + c2.checkpoint_id + "'");
    const IntegrityCheckpoint& k = c2;
    // No columns are named, so the values have to follow the table's own column order.
    raw.exec("INSERT INTO vellum_integrity_checkpoints VALUES ('" + k.checkpoint_id + "','p'," +
             std::to_string(k.checkpoint_sequence) + "," + std::to_string(k.chain_position_end) + "," +
             std::to_string(k.event_count_in_segment) + ",'" + k.first_event_hash + "','" + k.last_event_hash +
             "','" + k.previous_checkpoint_hash + "'," + std::to_string(k.created_at_unix_ms) + ",'" +
             k.schema_version + "','" + k.checkpoint_hash + "')");
  }
  EXPECT_EQ(quick(), V::verified("QUICK", 0, hash_at(8), c2.checkpoint_hash));

  // A broken first checkpoint: nothing verified yet, so no head and no hash.
  sql("UPDATE vellum_integrity_checkpoints SET checkpoint_hash=upper(checkpoint_hash) WHERE checkpoint_id='" +
      c1.checkpoint_id + "'");
  // The second checkpoint is intact, but the chain is checked from the first one, whose end is
  // position 5.
  EXPECT_EQ(quick(), V::integrity_issue("QUICK", 0, std::nullopt, std::nullopt, 5, "checkpoint_integrity_mismatch"));
}

TEST(VellumCheckpointJson, WritesAndReadsTheElevenFields) {
  IntegrityCheckpoint c;
  c.checkpoint_id = "checkpoint:" + std::string(64, 'a');
  c.project_id = "p";
  c.checkpoint_sequence = 2;
  c.chain_position_end = 9;
  c.event_count_in_segment = 4;
  c.first_event_hash = std::string(64, '1');
  c.last_event_hash = std::string(64, '2');
  c.previous_checkpoint_hash = std::string(64, '3');
  c.created_at_unix_ms = 1700000000000;
  c.schema_version = "z88_vellum_checkpoint_v1";
  c.checkpoint_hash = std::string(64, '4');

  const std::string compact = json::compact(vs::checkpoint_to_json(c));
  // The JSON form has a fixed field order that differs from the alphabetical one used for hashing,
  // and it includes checkpoint_hash.
  EXPECT_EQ(compact, "{\"checkpoint_id\":\"" + c.checkpoint_id +
                         "\",\"project_id\":\"p\",\"checkpoint_sequence\":2,\"chain_position_end\":9,"
                         "\"event_count_in_segment\":4,\"first_event_hash\":\"" + c.first_event_hash +
                         "\",\"last_event_hash\":\"" + c.last_event_hash + "\",\"previous_checkpoint_hash\":\"" +
                         c.previous_checkpoint_hash +
                         "\",\"created_at_unix_ms\":1700000000000,\"schema_version\":\"z88_vellum_checkpoint_v1\","
                         "\"checkpoint_hash\":\"" + c.checkpoint_hash + "\"}");
  Json value = *json::read_strict(compact);
  EXPECT_EQ(vs::checkpoint_from_json(value), c);

  // Unknown keys are tolerated when reading and dropped, so writing the checkpoint again gives the
  // original text.
  Json extra = value;
  extra["note"] = "ignored";
  auto with_extra = vs::checkpoint_from_json(extra);
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(json::compact(vs::checkpoint_to_json(*with_extra)), compact);

  // A plain array is read as well, with the values in the same order as the object's fields.
  const Json as_array = Json::array({c.checkpoint_id, c.project_id, c.checkpoint_sequence, c.chain_position_end,
                                     c.event_count_in_segment, c.first_event_hash, c.last_event_hash,
                                     c.previous_checkpoint_hash, c.created_at_unix_ms, c.schema_version,
                                     c.checkpoint_hash});
  EXPECT_EQ(vs::checkpoint_from_json(as_array), c);

  struct Bad {
    const char* name;
    std::function<void(Json&)> change;
  };
  // Types are strict: 9.0 is refused although it is a whole number, and 9223372036854775808 is one
  // more than a signed 64-bit integer can hold.
  const std::vector<Bad> bad = {
      {"missing created_at_unix_ms", [](Json& v) { v.erase("created_at_unix_ms"); }},
      {"integer as a float", [](Json& v) { v["chain_position_end"] = 9.0; }},
      {"integer beyond the signed range", [](Json& v) { v["checkpoint_sequence"] = 9223372036854775808ull; }},
      {"integer as text", [](Json& v) { v["checkpoint_sequence"] = "2"; }},
      {"text as null", [](Json& v) { v["project_id"] = nullptr; }},
      {"not an object", [](Json& v) { v = "checkpoint"; }},
      {"array of ten", [&](Json& v) {
         v = as_array;
         // Removes the last element, checkpoint_hash, leaving ten values where eleven are needed.
         v.erase(10);
       }},
  };
  for (const auto& b : bad) {
    // Each case changes a fresh copy, so the defects do not pile up.
    Json v = value;
    b.change(v);
    auto read = vs::checkpoint_from_json(v);
    ASSERT_FALSE(read) << b.name;
    EXPECT_EQ(error_of(read), StoreError::vellum_invalid) << b.name;
  }
  // JSON null is a successful read of "no checkpoint": the outer result holds a value and the
  // optional inside it is empty.
  auto absent = vs::optional_checkpoint_from_json(Json(nullptr));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto present = vs::optional_checkpoint_from_json(value);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, c);
}

}  // namespace
}  // namespace pavo::ledger_test
