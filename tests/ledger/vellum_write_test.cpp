// Written-event reconciliation: the ledger event of an executed write, its
// recording from the write ledger once each and in order, the failures of a
// pass, and the write ledger dropping only writes the ledger already holds.
#include "ledger/vellum_write.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/diag.h"
#include "ledger_fixture.h"
#include "stores/profile_store.h"
#include "test_support.h"
#include "writes/write_ledger.h"

using pavo::testing::error_of;

namespace pavo::ledger_test {
namespace {

namespace fs = std::filesystem;
namespace wl = write_ledger;

// Write events built by hand go through the write ledger, and the tests check what vellum_write
// makes of them, first as the plain conversion in normalized, then as rows of vellum_events read
// back with RawDb. record fills the write ledger, and reconcile_written carries its written events
// over. is_recorded closes the circle: installed as the write ledger's recorded check, it decides
// which written events begin may drop once the limit is reached. Ids and hashes are one character
// repeated 64 times, so a single character tells them apart.
std::string hex64(char c) { return std::string(64, c); }

// The event starts PENDING and without an after hash; done turns it into an executed write. The id
// character feeds both event_id and operation_id, so events of one test need different characters.
LedgerEvent write_event(char id, std::string path, std::string operation = "create_file") {
  LedgerEvent e;
  e.event_id = hex64(id);
  e.operation_id = std::string("op-") + id;
  // Shared by every event built here, so the order of recorded events cannot come from their
  // times.
  e.timestamp_ms = 1700000000000ULL;
  e.connection_id = hex64('c');
  e.project_id = "project-1";
  e.relative_path = std::move(path);
  e.operation = std::move(operation);
  e.registry_version = 2;
  e.grant_transaction_hash = hex64('9');
  e.intended_operation = "{}";
  e.status = LedgerStatus::PENDING;
  return e;
}

// Works on its own copy, so the caller's event keeps its status. A delete passes nullopt, since no
// content is left to hash.
LedgerEvent done(LedgerEvent e, std::optional<std::string> after = hex64('f')) {
  e.status = LedgerStatus::WRITTEN;
  e.actual_after_hash = std::move(after);
  return e;
}

// Records the write in the write ledger as the pipeline does: begin, then
// the outcome.
void record(const LedgerEvent& written) {
  // begin gets the event as it looked before the write, so the status and the after hash are taken
  // back first. A PENDING event stops after begin. A failed ASSERT leaves only this helper, and
  // the calling test runs on.
  LedgerEvent pending = written;
  pending.status = LedgerStatus::PENDING;
  pending.actual_after_hash.reset();
  ASSERT_TRUE(wl::begin(pending).has_value());
  if (written.status == LedgerStatus::WRITTEN) {
    ASSERT_TRUE(wl::update(written).has_value());
  }
}

// A text that does not parse marks the test as failed without stopping it, and the caller gets a
// null value.
Json parse_json(const std::string& text) {
  auto value = json::read_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

TEST(VellumWriteNormalized, EachWriteBecomesOneEventOfTheWriteProducer) {
  // Differs from the event's own 1700000000000, so a mix-up of recorded_at, taken from the clock,
  // and occurred_at, taken from the event, would show.
  env::Scoped fixed(testing::with_clock(testing::fixed_clock(1700000009999)));

  struct Case {
    const char* name;
    LedgerEvent event;
    Json state_refs;
    Json target_lease;
    Json evidence_tail;  // references after the write ledger and the grant
    Json artifact_hash;
  };
  LedgerEvent edit = done(write_event('b', "src/lib.rs", "code_edit"));
  edit.expected_before_hash = hex64('1');
  edit.room_lease_id = hex64('7');
  // State references follow the hashes an event has, before ahead of after: the create has only an
  // after hash and gives one, the edit has both and gives two, the delete has neither and gives an
  // empty list.
  const std::vector<Case> cases = {
      {"create without lease", done(write_event('a', "src/new.txt")),
       Json::array({{{"kind", "after_sha256"}, {"id", hex64('f')}, {"hash", hex64('f')}}}), nullptr, Json::array(),
       hex64('f')},
      {"edit under a lease", edit,
       Json::array({{{"kind", "before_sha256"}, {"id", hex64('1')}, {"hash", hex64('1')}},
                    {{"kind", "after_sha256"}, {"id", hex64('f')}, {"hash", hex64('f')}}}),
       hex64('7'), Json::array({{{"kind", "room_lease"}, {"ref", hex64('7')}}}), hex64('f')},
      {"delete", done(write_event('d', "old.txt", "delete_file"), std::nullopt), Json::array(), nullptr,
       Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    auto in = vellum_write::normalized(c.event);
    ASSERT_TRUE(in.has_value()) << c.name;
    EXPECT_EQ(in->event_id, "pavo-write:" + c.event.event_id) << c.name;
    EXPECT_EQ(in->project_id, "project-1") << c.name;
    EXPECT_EQ(in->occurred_at, "1700000000000") << c.name;
    EXPECT_EQ(in->recorded_at, "1700000009999") << c.name;
    EXPECT_EQ(in->identity.producer_type, "PAVO_WRITE") << c.name;
    EXPECT_EQ(in->identity.producer_instance_id, hex64('c')) << c.name;
    EXPECT_EQ(in->identity.producer_event_id, c.event.event_id) << c.name;
    EXPECT_EQ(in->producer, (Json{{"kind", "PAVO_WRITE"}, {"id", hex64('c')}, {"version", "1"}})) << c.name;
    EXPECT_EQ(in->actor, (Json{{"kind", "connection"}, {"id", hex64('c')}})) << c.name;
    EXPECT_EQ(in->action, "write." + c.event.operation) << c.name;
    EXPECT_EQ(in->result, "success") << c.name;
    // Without a lease the room_lease_id key stays and holds null; the artifact hash of a delete is
    // treated the same way.
    EXPECT_EQ(Json(in->target_refs),
              Json::array({{{"kind", "workspace_path"}, {"ref", c.event.relative_path}, {"room_lease_id", c.target_lease}}}))
        << c.name;
    EXPECT_EQ(Json(in->state_refs), c.state_refs) << c.name;
    Json evidence = Json::array({{{"kind", "write_ledger"}, {"ref", c.event.event_id}},
                                 {{"kind", "grant_transaction"}, {"ref", hex64('9')}}});
    for (const auto& ref : c.evidence_tail) evidence.push_back(ref);
    EXPECT_EQ(Json(in->evidence_refs), evidence) << c.name;
    EXPECT_EQ(Json(in->artifact_refs),
              Json::array({{{"kind", "workspace_path"}, {"ref", c.event.relative_path}, {"hash", c.artifact_hash}}}))
        << c.name;
    EXPECT_TRUE(in->relations.empty()) << c.name;
    EXPECT_EQ(in->sensitivity, "internal") << c.name;
  }
  // Checks the leased edit on the truth built in memory, with nothing stored.
  EXPECT_TRUE(vellum_store::has_pavo_write_room_lease_provenance(vellum_store::truth_value(*vellum_write::normalized(edit))));

  // Only WRITTEN events are recorded; a clock before the epoch records nothing.
  EXPECT_EQ(error_of(vellum_write::normalized(write_event('a', "x"))), StoreError::vellum_invalid);
  // The event below is WRITTEN, so the clock is all that can fail, and it gives a different error
  // from the wrong status above.
  env::Scoped failing(testing::with_clock(testing::fixed_clock(std::nullopt)));
  EXPECT_EQ(error_of(vellum_write::normalized(done(write_event('a', "x")))), StoreError::vellum_store_failed);
}

class VellumWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProfileStore::for_current_user().has_value());
    env_.change([this](env::Env& e) { e.diag_sink = &diag_; });
  }
  // The check is set through a free function and not held by the fixture, so without this reset a
  // test that installs is_recorded would leave it to the next one.
  void TearDown() override { wl::set_recorded_check(nullptr); }
  // Lower write ledger limits for the rest of the test.
  void lower_limits(std::size_t max_events, std::size_t max_bytes) {
    env_.change([&](env::Env& e) { e.write_ledger_limits = env::WriteLedgerLimits{max_events, max_bytes}; });
  }
  std::int64_t write_rows() {
    RawDb db(home.path());
    return db.count("SELECT COUNT(*) FROM vellum_events WHERE producer_type='PAVO_WRITE'");
  }
  // Producer event ids of the recorded writes, in ledger order.
  std::vector<std::string> recorded_ids() {
    RawDb db(home.path());
    std::vector<std::string> ids;
    for (const auto& row : db.rows("SELECT producer_event_id FROM vellum_events ORDER BY sequence")) ids.push_back(row[0]);
    return ids;
  }

  testing::TempHome home;
  // Declared before env_, which gets its address in SetUp: members are destroyed in reverse order,
  // so the sink outlives its user.
  std::string diag_;
  testing::FixtureEnv env_;
};

TEST_F(VellumWrite, EveryWrittenEventIsRecordedOnceInFileOrder) {
  auto empty = vellum_write::reconcile_written();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);

  // The ids go in as 3, 1, 2, 4, so the expected order 3, 2, 4 is the order of recording and not
  // that of the ids.
  record(done(write_event('3', "c.txt")));
  record(write_event('1', "a.txt"));  // still PENDING: never recorded
  record(done(write_event('2', "b.txt")));
  LedgerEvent leased = done(write_event('4', "d.txt", "code_edit"));
  leased.room_lease_id = hex64('7');
  leased.expected_before_hash = hex64('1');
  record(leased);

  auto first = vellum_write::reconcile_written();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 3u);
  EXPECT_EQ(recorded_ids(), (std::vector<std::string>{hex64('3'), hex64('2'), hex64('4')}));
  EXPECT_EQ(check_all_hashes(home.path()), 3u);

  // The stored truth of the leased edit, member by member.
  RawDb db(home.path());
  const Json truth = parse_json(db.one("SELECT truth_json FROM vellum_events WHERE producer_event_id=" + sql_text(hex64('4'))));
  EXPECT_EQ(truth["event_id"], "pavo-write:" + hex64('4'));
  EXPECT_EQ(truth["action"], "write.code_edit");
  EXPECT_EQ(truth["occurred_at"], "1700000000000");
  EXPECT_EQ(truth["target_refs"], Json::array({{{"kind", "workspace_path"}, {"ref", "d.txt"}, {"room_lease_id", hex64('7')}}}));
  EXPECT_EQ(truth["evidence_refs"].back(), (Json{{"kind", "room_lease"}, {"ref", hex64('7')}}));
  EXPECT_EQ(truth["state_refs"].size(), 2u);

  // A second pass counts the same events and stores nothing.
  auto second = vellum_write::reconcile_written();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 3u);
  EXPECT_EQ(write_rows(), 3);

  // The pipeline's direct hand-over and a later pass meet in one event.
  LedgerEvent fresh = done(write_event('5', "e.txt"));
  record(fresh);
  // Stored before the pass runs. The pass still counts it, giving 4, but adds no second row.
  auto direct = vellum_write::ingest_written(fresh);
  ASSERT_TRUE(direct.has_value());
  auto third = vellum_write::reconcile_written();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, 4u);
  EXPECT_EQ(write_rows(), 4);
  // Handing the same write over again yields the event already stored, with its old sequence.
  EXPECT_EQ(vellum_write::ingest_written(fresh)->sequence, direct->sequence);
  EXPECT_TRUE(diag_.empty());
}

TEST_F(VellumWrite, APassStopsAtTheFirstEventItCannotRecord) {
  record(done(write_event('1', "a.txt")));
  // "write." and 256 bytes exceed the ledger's action limit.
  record(done(write_event('2', "b.txt", std::string(256, 'o'))));
  record(done(write_event('3', "c.txt")));

  auto pass = vellum_write::reconcile_written();
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(error_of(pass), WrittenReconcileError::IngestFailed);
  EXPECT_EQ(code(error_of(pass)), "vellum_reconciliation_failed");
  // A failed pass is not undone: the first write stays recorded. The third would be valid by
  // itself but is not reached.
  EXPECT_EQ(recorded_ids(), std::vector<std::string>{hex64('1')});
}

TEST_F(VellumWrite, ABlockedWriteLedgerIsUnavailable) {
  // Recorded before the marker exists, so a written event is waiting that the pass has to leave
  // alone.
  record(done(write_event('1', "a.txt")));
  const fs::path marker = home.path() / ".corvana/pavo-connect/profiles/write-ledger-blocked.v1";
  testing::write_file(marker, "blocked\n");
  ASSERT_EQ(::chmod(marker.c_str(), 0600), 0);

  auto pass = vellum_write::reconcile_written();
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(error_of(pass), WrittenReconcileError::LedgerUnavailable);
  EXPECT_EQ(code(error_of(pass)), "vellum_write_ledger_unavailable");
  EXPECT_EQ(diag_, "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=blocked_marker\n");
  // The pass gives up before the project ledger's file is even created.
  EXPECT_FALSE(fs::exists(ledger_path(home.path()))) << "nothing was recorded";
}

TEST_F(VellumWrite, AFullWriteLedgerDropsOnlyWritesTheLedgerHolds) {
  wl::set_recorded_check(vellum_write::is_recorded);
  // Only the count is lowered. The four events below fill it, and the PENDING one takes a place
  // like the others.
  lower_limits(4, kWriteLedgerLimit);
  record(done(write_event('1', "a.txt")));
  record(done(write_event('2', "b.txt")));
  record(write_event('3', "c.txt"));
  record(done(write_event('4', "d.txt")));

  // Nothing recorded yet: the full write ledger takes no new write.
  EXPECT_EQ(wl::begin(write_event('5', "e.txt")), std::unexpected(LedgerError::conflict));

  // Once a pass has recorded the written events, the oldest makes room.
  ASSERT_EQ(vellum_write::reconcile_written(), 3u);
  // Write 1 goes and 5 comes in, leaving 2, 3, 4 and 5. Of these only 2 and 4 are written, as 3
  // and 5 are still PENDING.
  ASSERT_TRUE(wl::begin(write_event('5', "e.txt")).has_value());
  auto remaining = wl::written_events();
  ASSERT_TRUE(remaining.has_value());
  ASSERT_EQ(remaining->size(), 2u);
  EXPECT_EQ((*remaining)[0].event_id, hex64('2'));
  EXPECT_EQ((*remaining)[1].event_id, hex64('4'));
  // The dropped write stays in the project ledger.
  EXPECT_EQ(write_rows(), 3);
  // The pass counts what the write ledger still holds, so it returns 2 while the project ledger
  // keeps 3 rows.
  EXPECT_EQ(vellum_write::reconcile_written(), 2u);
}

TEST_F(VellumWrite, AWriteWhoseLedgerEventSaysSomethingElseIsNotDropped) {
  wl::set_recorded_check(vellum_write::is_recorded);
  lower_limits(2, kWriteLedgerLimit);
  record(done(write_event('1', "a.txt")));
  record(done(write_event('2', "b.txt")));
  ASSERT_EQ(vellum_write::reconcile_written(), 2u);
  {
    // The project ledger's copy of the first write no longer says what it did.
    RawDb db(home.path());
    // Only the text of the truth changes; producer_event_id still matches. A check that looked for
    // the id alone would take the write as recorded.
    db.exec("UPDATE vellum_events SET truth_json = replace(truth_json, 'a.txt', 'z.txt') WHERE producer_event_id = '" +
            hex64('1') + "'");
  }

  ASSERT_TRUE(wl::begin(write_event('3', "c.txt")).has_value());
  auto remaining = wl::written_events();
  ASSERT_TRUE(remaining.has_value());
  // With room for two, begin has to drop one. Write 1 is the oldest but no longer matches its
  // ledger event, so it stays and write 2 goes.
  ASSERT_EQ(remaining->size(), 1u);
  EXPECT_EQ((*remaining)[0].event_id, hex64('1'));
  EXPECT_EQ((*remaining)[0].relative_path, "a.txt");
}

}  // namespace
}  // namespace pavo::ledger_test
