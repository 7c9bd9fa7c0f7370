// Event query keys and the query projection: what each projected column
// receives, the all-or-nothing run, events that cannot be projected (and
// cannot be ingested), a caught-up run that does no per-event work, and the
// chunks that ingestion projects as it goes.
#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::ledger_test {
namespace {

namespace vs = vellum_store;

// The parse result is dereferenced unchecked, so a case text has to be valid JSON for the strict
// reader.
Json parse_projection(std::string_view text) { return *json::read_strict(text); }

// Digits alone are taken as milliseconds and must lie between 1 and the largest 64-bit value, so
// "0" and one past that maximum give nothing. The calendar form has no such floor: the epoch
// itself gives 0 and the second before it gives -1000.
TEST(VellumQueryKeys, OccurredAtInBothForms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // An offset is subtracted to reach UTC: midnight at -00:30 is half an hour later in UTC,
  // 1704067200000 + 1800000 = 1704069000000. Fraction digits past the third are cut off, so .1234
  // counts as 123 ms, while .9 means 900 ms and a bare dot means 0. Separators, the seconds field
  // and a zone are required, but fields may have fewer digits than usual.
  const std::vector<Case> cases = {
      {"1700000000000", 1700000000000},
      {"0001700000000000", 1700000000000},
      {"1", 1},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", std::nullopt},
      {"+1700000000000", std::nullopt},
      {"2024-01-01T00:00:00Z", 1704067200000},
      {"2024-01-01T01:00:00+01:00", 1704067200000},
      {"2024-01-01T00:00:00-00:30", 1704069000000},
      {"2024-01-01T00:00:00.1234Z", 1704067200123},
      {"2024-01-01T00:00:00.9Z", 1704067200900},
      {"2024-01-01T00:00:00.Z", 1704067200000},
      {"2024-01-01T00:00:00.05+00:00", 1704067200050},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:60Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-32T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00z", std::nullopt},
      {"2024-01-01t00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+01:60", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00.1x2Z", std::nullopt},
      {"2024-01-01T00:00Z", std::nullopt},
      {"2024-01-01-05T00:00:00Z", std::nullopt},
      {"2023-02-31T00:00:00Z", 1677801600000},  // runs on to 2023-03-03
      {"2023-03-03T00:00:00Z", 1677801600000},
      {"2024-1-1T0:0:0Z", 1704067200000},
      {"1969-12-31T23:59:59Z", -1000},
      {"1970-01-01T00:00:00Z", 0},
      {"0000-03-01T00:00:00Z", -62162035200000},
      {"99999999999-01-01T00:00:00Z", std::nullopt},
  };
  // The text is printed on failure because the cases share one assertion and could not be told
  // apart otherwise.
  for (const auto& c : cases) EXPECT_EQ(vs::occurred_at_unix_ms(c.text), c.ms) << c.text;
}

// The day is checked only against 1 to 31 and not against the month's length, so 30 February 2024
// runs on to 1 March. That leniency is what lets the timestamp 2023-02-31 convert. Years at the
// ends of the 64-bit range give no value instead of overflowing.
TEST(VellumQueryKeys, DaysFromCivil) {
  EXPECT_EQ(vs::days_from_civil(1970, 1, 1), 0);
  // 30 years of 365 days are 10950, the leap days of 1972 to 1996 add 7, and January and February
  // 2000 add 60: 11017.
  EXPECT_EQ(vs::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(vs::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(vs::days_from_civil(2024, 2, 30), vs::days_from_civil(2024, 3, 1));
  // Year 0 exists in this count and begins at day -719528; year -1 has 365 days, which gives
  // -719893.
  EXPECT_EQ(vs::days_from_civil(-1, 1, 1), -719893);
  EXPECT_EQ(vs::days_from_civil(2024, 0, 1), std::nullopt);
  EXPECT_EQ(vs::days_from_civil(2024, 13, 1), std::nullopt);
  EXPECT_EQ(vs::days_from_civil(2024, 1, 0), std::nullopt);
  EXPECT_EQ(vs::days_from_civil(2024, 1, 32), std::nullopt);
  EXPECT_EQ(vs::days_from_civil(std::numeric_limits<std::int64_t>::max(), 1, 1), std::nullopt);
  EXPECT_EQ(vs::days_from_civil(std::numeric_limits<std::int64_t>::min(), 3, 1), std::nullopt);
}

// The two keys read the same truth by different rules. An actor key needs a kind that is not blank
// and takes the first usable string among its identifying fields, or stands as the kind alone. A
// thread key needs one of a fixed set of kinds, and a relation is preferred to the actor.
TEST(VellumQueryKeys, ActorAndThreadKeys) {
  struct Case {
    const char* truth;
    std::optional<std::string> actor;
    std::optional<std::string> thread;
  };
  // Values are trimmed, U+3000 included, and a number is passed over, so id 7 falls through to the
  // name. The thread rules are stricter: an actor kind of " session" gives the actor key session:x
  // but no thread, because the untrimmed kind does not match. An empty ref is not replaced by the
  // id beside it, though an absent ref is. A consumer counts as a thread in evidence, but not as
  // an actor.
  const std::vector<Case> cases = {
      {R"({"actor":{"kind":" user ","id":"  "}})", "user", std::nullopt},
      {R"({"actor":{"kind":"user","id":7,"name":"ops-bot"}})", "user:ops-bot", std::nullopt},
      {R"({"actor":{"kind":"user","client_id":" c ","name":"n"}})", "user:c", std::nullopt},
      {R"({"actor":{"kind":"user","ref":"r"}})", "user:r", std::nullopt},
      {R"({"actor":{"id":"x"}})", std::nullopt, std::nullopt},
      {R"({"actor":{"kind":"\u3000"}})", std::nullopt, std::nullopt},
      {R"({"actor":"user"})", std::nullopt, std::nullopt},
      {R"({"actor":{"kind":"connection","id":"c1"}})", "connection:c1", "connection:c1"},
      {R"({"actor":{"kind":"session","ref":" s "}})", "session:s", "session:s"},
      {R"({"actor":{"kind":"consumer","id":5,"ref":"r"}})", "consumer:r", std::nullopt},
      {R"({"actor":{"kind":" session","id":"x"}})", "session:x", std::nullopt},
      {R"({"actor":{"kind":"user","id":"u"},"evidence_refs":[{"kind":"session_ref","ref":" s1 "}]})", "user:u",
       "session_ref:s1"},
      {R"({"evidence_refs":[{"kind":"run_id","ref":"","id":"r1"},{"kind":"consumer","id":"k"}]})", std::nullopt,
       "consumer:k"},
      {R"({"evidence_refs":[{"kind":"run_id","ref":"","id":"r1"}]})", std::nullopt, std::nullopt},
      {R"({"evidence_refs":[{"kind":"other","ref":"x"}],"relations":[{"kind":"controlled_run","ref":"cr"}]})",
       std::nullopt, "controlled_run:cr"},
      {R"({"evidence_refs":"x","relations":[{"kind":"connection","id":" c "}],"actor":{"kind":"session","id":"s"}})",
       "session:s", "connection:c"},
      {R"({"relations":[{"kind":"Run_id","ref":"x"}]})", std::nullopt, std::nullopt},
  };
  // Both keys are checked on every truth, so a rule of one that leaks into the other shows up
  // here.
  for (const auto& c : cases) {
    const Json truth = parse_projection(c.truth);
    EXPECT_EQ(vs::actor_key(truth), c.actor) << c.truth;
    EXPECT_EQ(vs::thread_key(truth), c.thread) << c.truth;
  }
  // A null in place of a reference object yields no reference.
  EXPECT_EQ(vs::explicit_ref(nullptr), std::nullopt);
}

// Any target_refs list, even an empty one, is used in preference to artifact_refs; only a missing
// or non-list value falls back to the artifacts. Entries that are not objects, or that lack a
// usable string ref, are dropped.
TEST(VellumQueryKeys, ProjectedTargetReferences) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* truth;
    Pairs refs;
  };
  // Two entries that become equal after trimming are both returned. Duplicates are removed later,
  // when the rows are written, as ProjectsEachPendingEventOnce shows.
  const std::vector<Case> cases = {
      {R"({"target_refs":[],"artifact_refs":[{"kind":"workspace_path","ref":"a"}]})", {}},
      {R"({"artifact_refs":[{"kind":"workspace_path","ref":"a"},{"kind":"workspace_path","ref":"   "}]})",
       {{"workspace_path", "a"}}},
      {R"({"target_refs":"x","artifact_refs":[{"kind":"k","ref":"r"}]})", {{"k", "r"}}},
      {R"({"target_refs":[{"kind":" workspace_path ","ref":" a.txt "},{"kind":"workspace_path","ref":"a.txt"},7,{"kind":"k"},{"kind":"k","ref":1}]})",
       {{"workspace_path", "a.txt"}, {"workspace_path", "a.txt"}}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vs::projection_target_refs(parse_projection(c.truth)), c.refs) << c.truth;
}

// Events go in through the store, or through insert_raw when the store would refuse them, and
// results are read back with plain SQL, so the store's own readers are not relied on for the
// checks.
class VellumProjection : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test starts from its own home. The counts
  // over whole tables further down depend on that.
  testing::TempHome home;

  // A failed ingestion is recorded as a non-fatal failure and an empty event is returned, so the
  // calling test goes on. The stored event id joins both arguments: "p" and "e2" become "p/e2".
  StoredEvent add(const std::string& project, const std::string& id) {
    auto stored = vs::ingest(make_event(project, id));
    EXPECT_TRUE(stored);
    return stored ? *stored : StoredEvent{};
  }
  // A connection is opened for each call and closed on return. Values come back as text, with SQL
  // NULL as "<null>".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    RawDb raw(home.path());
    return raw.rows(sql);
  }
  // Leaves the events as a ledger written before ingestion projected any:
  // every one pending.
  void forget_projection() {
    // Both tables are emptied for every project, since references left behind would belong to
    // events that count as pending again. The meta table is not touched.
    RawDb raw(home.path());
    raw.exec("DELETE FROM vellum_query_events");
    raw.exec("DELETE FROM vellum_query_refs");
  }
  // Counts the projected rows themselves, because ingestion adds such rows without writing the
  // meta row.
  std::int64_t projected(const std::string& project) {
    RawDb raw(home.path());
    return raw.count("SELECT COUNT(*) FROM vellum_query_events WHERE project_id=" + sql_text(project));
  }
  // Tests index these columns by position: 3 is the actor key, 8 the event id and 10 the joined
  // references. Keep the order when adding a column.
  std::vector<std::vector<std::string>> projection_rows() {
    return rows("SELECT q.sequence, q.project_id, producer_family, actor_key, thread_key, action, result, "
                "occurred_at_unix_ms, q.event_id, q.event_hash, "
                "(SELECT group_concat(ref_kind || '=' || ref_value, ',') FROM vellum_query_refs r "
                " WHERE r.sequence=q.sequence) FROM vellum_query_events q ORDER BY q.sequence");
  }
  // The result is empty when the project has no meta row, so index it only after a run has
  // succeeded. Index 1 is the canonical count, 2 the projected count and 3 the newest sequence.
  std::vector<std::string> meta(const std::string& project) {
    auto r = rows("SELECT schema_version, canonical_count, projected_count, max_sequence FROM vellum_query_meta "
                  "WHERE project_id=" + sql_text(project));
    return r.empty() ? std::vector<std::string>{} : r[0];
  }
  // Inserts an event row as a history import would, bypassing ingestion;
  // answers its hash.
  std::string insert_raw(const std::string& project, int position, const std::string& predecessor,
                         const Json& truth) {
    RawDb raw(home.path());
    return insert_raw(raw, project, position, predecessor, truth);
  }
  // Builds a row that links into the hash chain: the predecessor's hash goes into the immutable
  // JSON and is also hashed together with that text. Callers pass the hash of the event at the
  // position before, or 64 zeros for position 1. Taking an open connection lets a caller insert
  // many rows in one transaction.
  static std::string insert_raw(RawDb& raw, const std::string& project, int position, const std::string& predecessor,
                                const Json& truth) {
    const std::string truth_text = *vs::canonical_json(truth);
    Json immutable = truth;
    immutable["integrity"] = Json{{"predecessor_hash", predecessor}};
    const std::string immutable_text = *vs::canonical_json(immutable);
    const std::string hash = vs::event_hash(predecessor, immutable_text);
    // The time column is '1' whatever the truth says. That value converts, so when a test stores a
    // bad time, the refusal has to come from the JSON.
    raw.exec("INSERT INTO vellum_events (event_id, project_id, occurred_at, recorded_at, producer_type, "
             "producer_instance_id, producer_event_id, truth_json, canonical_immutable_json, chain_position, "
             "predecessor_hash, event_hash) VALUES (" +
             sql_text(truth["event_id"].get<std::string>()) + "," + sql_text(project) + ",'1','1','IMPORT','i'," +
             sql_text(truth["event_id"].get<std::string>()) + "," + sql_text(truth_text) + "," +
             sql_text(immutable_text) + "," + std::to_string(position) + "," + sql_text(predecessor) + "," +
             sql_text(hash) + ")");
    return hash;
  }
};

// A run over no events still succeeds and writes a meta row, with zero counts and a NULL newest
// sequence. An empty project id or one with a control character is refused as invalid input, not
// as an integrity failure.
TEST_F(VellumProjection, AProjectWithoutEvents) {
  ASSERT_TRUE(vs::ensure_query_projection("nothing"));
  EXPECT_EQ(meta("nothing"), (std::vector<std::string>{"s5_query_projection_v1", "0", "0", "<null>"}));
  for (const char* bad : {"", "p\x7F"}) {
    auto r = vs::ensure_query_projection(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r), StoreError::vellum_invalid);
  }
}

TEST_F(VellumProjection, ProjectsEachPendingEventOnce) {
  const StoredEvent first = add("p", "e1");
  // Projecting e1 on its own first means the later run meets one finished row and three pending
  // ones.
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  EXPECT_EQ(meta("p"), (std::vector<std::string>{"s5_query_projection_v1", "1", "1", std::to_string(first.sequence)}));

  CanonicalEventInput rich = make_event("p", "e2");
  // Stray blanks around the producer kind, the actor id and the references check that the
  // projected columns hold trimmed values.
  rich.producer = Json{{"kind", "  PAVO_WRITE\t"}};
  rich.actor = Json{{"kind", "connection"}, {"id", " c1 "}};
  rich.occurred_at = "2024-01-01T01:00:00+01:00";
  rich.result = "blocked";
  rich.action = "write.file";
  // The first two references are equal once trimmed and must end up as one row.
  rich.target_refs = {Json{{"kind", " workspace_path"}, {"ref", "a.txt "}}, Json{{"kind", "workspace_path"}, {"ref", "a.txt"}},
                      Json{{"kind", "timeline"}, {"ref", "t1"}}};
  const StoredEvent second = *vs::ingest(rich);
  CanonicalEventInput no_targets = make_event("p", "e3");
  no_targets.target_refs = {};
  no_targets.artifact_refs = {Json{{"kind", "workspace_path"}, {"ref", "b.txt"}}};
  const StoredEvent third = *vs::ingest(no_targets);
  // Sequences are shared by all projects, so this event takes a number between e3 and e4 and
  // leaves a gap in those of p.
  const StoredEvent elsewhere = add("q", "e1");
  const StoredEvent fourth = add("p", "e4");

  ASSERT_TRUE(vs::ensure_query_projection("p"));
  const auto projected = rows(
      "SELECT sequence, project_id, producer_family, actor_key, thread_key, action, result, occurred_at_unix_ms, "
      "event_id, event_hash FROM vellum_query_events WHERE project_id='p' ORDER BY sequence");
  ASSERT_EQ(projected.size(), 4u);
  // 01:00 at offset +01:00 is midnight UTC, hence 1704067200000. The connection actor supplies the
  // thread key as well.
  EXPECT_EQ(projected[1],
            (std::vector<std::string>{std::to_string(second.sequence), "p", "PAVO_WRITE", "connection:c1",
                                      "connection:c1", "write.file", "blocked", "1704067200000", "p/e2",
                                      second.event_hash}));
  EXPECT_EQ(projected[0][3], "user:local");
  EXPECT_EQ(projected[0][4], "<null>");
  EXPECT_EQ(projected[2][0], std::to_string(third.sequence));
  EXPECT_EQ(projected[3][0], std::to_string(fourth.sequence));
  EXPECT_EQ(rows("SELECT ref_kind, ref_value FROM vellum_query_refs WHERE sequence=" + std::to_string(second.sequence) +
                 " ORDER BY ref_kind"),
            (std::vector<std::vector<std::string>>{{"timeline", "t1"}, {"workspace_path", "a.txt"}}));
  // An empty `target_refs` list is chosen over the artifacts: no references.
  EXPECT_TRUE(rows("SELECT 1 FROM vellum_query_refs WHERE sequence=" + std::to_string(third.sequence)).empty());
  // The newest sequence is that of e4 and can exceed the count of 4, because q's event used a
  // number too.
  EXPECT_EQ(meta("p"), (std::vector<std::string>{"s5_query_projection_v1", "4", "4", std::to_string(fourth.sequence)}));

  // The other project's event stays pending until that project is asked for.
  EXPECT_TRUE(rows("SELECT 1 FROM vellum_query_events WHERE project_id='q'").empty());
  EXPECT_TRUE(meta("q").empty());
  ASSERT_TRUE(vs::ensure_query_projection("q"));
  EXPECT_EQ(rows("SELECT sequence FROM vellum_query_events WHERE project_id='q'")[0][0],
            std::to_string(elsewhere.sequence));
}

// Four events are stored: e1 already projected, e2 sound but pending, e3 impossible to project,
// and e4 after it. The run works in one transaction, so the failure at e3 also takes back e2.
TEST_F(VellumProjection, AnEventThatCannotBeProjectedBlocksTheWholeRun) {
  const StoredEvent first = add("p", "e1");
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  const StoredEvent second = add("p", "e2");
  // A row that did not come through ingestion, with a blank producer kind.
  Json truth = vs::truth_value(make_event("p", "e3"));
  truth["producer"] = Json{{"kind", "   "}};
  insert_raw("p", 3, second.event_hash, truth);
  add("p", "e4");

  auto refused = vs::ensure_query_projection("p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_integrity_failed);
  // Not even the event before it was projected; the earlier run's rows stay.
  EXPECT_EQ(rows("SELECT sequence FROM vellum_query_events"),
            (std::vector<std::vector<std::string>>{{std::to_string(first.sequence)}}));
  // The canonical count still reads 1 although four events are stored: a refused run leaves the
  // meta row as the last successful run wrote it.
  EXPECT_EQ(meta("p")[1], "1");
}

// Projected rows are never rewritten, so a run sees a deleted event only in
// the counts; a deleted newest event also moves the newest sequence.
TEST_F(VellumProjection, ADeletedEventRowFailsTheCountCheck) {
  for (const char* project : {"p", "q"}) {
    add(project, "e1");
    add(project, "e2");
    add(project, "e3");
    ASSERT_TRUE(vs::ensure_query_projection(project));
  }
  {
    RawDb raw(home.path());
    // In p the middle event goes, so the newest sequence is unchanged and only the counts, 2
    // events against 3 projected rows, reveal it. In q the newest goes, which changes both.
    raw.exec("DELETE FROM vellum_events WHERE project_id='p' AND chain_position=2");
    raw.exec("DELETE FROM vellum_events WHERE project_id='q' AND chain_position=3");
  }
  for (const char* project : {"p", "q"}) {
    auto refused = vs::ensure_query_projection(project);
    ASSERT_FALSE(refused) << project;
    EXPECT_EQ(error_of(refused), StoreError::vellum_integrity_failed) << project;
  }
  // The check is made per project, so damage in p and q does not stop another project from being
  // projected.
  add("other", "e1");
  EXPECT_TRUE(vs::ensure_query_projection("other"));
}

// Ties the two sides together: whatever the projection refuses, ingestion has to refuse first. If
// ingestion let one such event through, it would block every later run of its project.
TEST_F(VellumProjection, EventsTheProjectionCouldNotConvertAreNotIngested) {
  struct Case {
    const char* name;
    std::function<void(CanonicalEventInput&)> change;
  };
  const std::vector<Case> cases = {
      {"blank producer kind", [](auto& e) { e.producer = Json{{"kind", " \t "}}; }},
      {"producer kind missing", [](auto& e) { e.producer = Json{{"name", "x"}}; }},
      {"producer not an object", [](auto& e) { e.producer = nullptr; }},
      {"time in neither form", [](auto& e) { e.occurred_at = "2024-01-01"; }},
      {"time zero", [](auto& e) { e.occurred_at = "0"; }},
      {"time beyond the range", [](auto& e) { e.occurred_at = "99999999999999999999"; }},
  };
  add("p", "e1");
  int n = 0;
  for (const auto& c : cases) {
    CanonicalEventInput in = make_event("p", "bad" + std::to_string(n));
    c.change(in);
    // Stored behind ingestion's back, the projection refuses it ...
    const std::string probe = "probe-" + std::to_string(n++);
    Json truth = vs::truth_value(in);
    truth["project_id"] = probe;
    truth["event_id"] = probe;
    insert_raw(probe, 1, std::string(64, '0'), truth);
    auto projected = vs::ensure_query_projection(probe);
    ASSERT_FALSE(projected) << c.name;
    EXPECT_EQ(error_of(projected), StoreError::vellum_integrity_failed) << c.name;
    // ... so ingestion refuses it before it enters the ledger.
    auto stored = vs::ingest(in);
    ASSERT_FALSE(stored) << c.name;
    // The same defect has two codes: an integrity failure when found in a stored row, invalid
    // input when it is offered for ingestion.
    EXPECT_EQ(error_of(stored), StoreError::vellum_invalid) << c.name;
  }
  // Every stored event stays projectable.
  add("p", "e2");
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  // Only e1 and e2 are counted, so none of the refused inputs left a row.
  EXPECT_EQ(meta("p")[2], "2");
}

// Ingestion projects the pending events when it appends a project's every
// 64th event, in its own transaction, whether one event comes per call or
// many; the rows are those a projection run writes.
TEST_F(VellumProjection, IngestionProjectsThePendingEventsAtEverySixtyFourthEvent) {
  CanonicalEventInput varied = make_event("p", "e1");
  varied.actor = Json{{"kind", "connection"}, {"id", " c1 "}};
  varied.target_refs = {Json{{"kind", "timeline"}, {"ref", "t1"}}, Json{{"kind", "workspace_path"}, {"ref", "a.txt"}}};
  ASSERT_TRUE(vs::ingest(varied));
  // Together with the varied event this makes 63 in p, one short of the trigger. The event added
  // to q must not count towards it.
  for (int i = 2; i < 64; ++i) add("p", "e" + std::to_string(i));
  add("q", "e1");
  EXPECT_EQ(projected("p"), 0);
  add("p", "e64");
  EXPECT_EQ(projected("p"), 64);
  EXPECT_EQ(projected("q"), 0) << "another project's events wait for their own";
  EXPECT_TRUE(meta("p").empty()) << "the meta row is the run's record";

  std::vector<CanonicalEventInput> batch;
  for (int i = 65; i <= 200; ++i) batch.push_back(make_event("p", "e" + std::to_string(i)));
  ASSERT_EQ(vs::ingest_all(batch).stored.size(), batch.size());
  // The batch takes p from 64 to 200 events, passing 128 and 192. All 200 are projected, not just
  // those up to 192.
  EXPECT_EQ(projected("p"), 200) << "a batch that passes a 64th event projects all it appended";
  add("p", "e201");
  EXPECT_EQ(projected("p"), 200);

  // This copy has to be taken before the tables are cleared, as it is what the runs' rows are
  // compared with.
  const auto by_ingestion = projection_rows();
  forget_projection();
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  ASSERT_TRUE(vs::ensure_query_projection("q"));
  auto by_runs = projection_rows();
  // The rows ingestion wrote, and the run's for the two it left pending.
  ASSERT_EQ(by_runs.size(), by_ingestion.size() + 2);
  EXPECT_EQ(by_runs[0][3], "connection:c1");
  EXPECT_EQ(by_runs[0][10], "timeline=t1,workspace_path=a.txt");
  // Removes p/e201 and q/e1, which ingestion had left pending, so that the remaining rows must
  // match in every column.
  std::erase_if(by_runs, [](const auto& row) { return row[8] == "p/e201" || row[8] == "q/e1"; });
  EXPECT_EQ(by_runs, by_ingestion);
}

// What ingestion cannot project stays pending for the run to report, and
// the ingestion itself goes on.
TEST_F(VellumProjection, IngestionLeavesWhatItCannotProjectToTheRun) {
  add("p", "e1");
  Json truth = vs::truth_value(make_event("p", "e2"));
  truth["producer"] = Json{{"kind", "   "}};
  // Only e1 is stored at this moment, so the first row of the query is the predecessor of position
  // 2.
  insert_raw("p", 2, rows("SELECT event_hash FROM vellum_events")[0][0], truth);
  for (int i = 3; i <= 64; ++i) {
    ASSERT_TRUE(vs::ingest(make_event("p", "e" + std::to_string(i)))) << i;
  }
  // The 64th event set off a projection that met the blank producer kind. Nothing was kept from
  // it, not even e1, yet the event itself was stored.
  EXPECT_EQ(projected("p"), 0);
  auto refused = vs::ensure_query_projection("p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_integrity_failed);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM vellum_events")[0][0], "64");
}

// The chunk that ingestion projects is capped at 1024 events. From 1101 to 1152 only 1152 = 18 ×
// 64 is a multiple of 64, so exactly one chunk is projected, and the run then takes the remaining
// 128.
TEST_F(VellumProjection, ABacklogFromBeforeDrainsAChunkAtATimeOldestFirst) {
  std::vector<CanonicalEventInput> backlog;
  for (int i = 1; i <= 1100; ++i) backlog.push_back(make_event("r", "b" + std::to_string(i)));
  ASSERT_EQ(vs::ingest_all(backlog).stored.size(), backlog.size());
  forget_projection();
  RawDb raw(home.path());
  for (int i = 1101; i <= 1152; ++i) ASSERT_TRUE(vs::ingest(make_event("r", "b" + std::to_string(i))));
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_query_events"), 1024);
  // The newest projected row is the event at position 1024, which shows that the chunk began with
  // the oldest events and not with those just ingested.
  EXPECT_EQ(raw.one("SELECT MAX(sequence) FROM vellum_query_events"),
            raw.one("SELECT sequence FROM vellum_events WHERE chain_position=1024"));
  ASSERT_TRUE(vs::ensure_query_projection("r"));
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_query_events"), 1152);
}

// Fault hook: an error code makes the named point fail, and nullopt lets every other point pass.
std::optional<std::string> refuse_ingest_commit(std::string_view point) {
  if (point == "ledger:ingest:before_commit") return std::string(code(StoreError::vellum_store_failed));
  return std::nullopt;
}

// Projection rows go with the ingestion that wrote them.
TEST_F(VellumProjection, AnIngestionThatDoesNotCommitLeavesNoProjectionRows) {
  for (int i = 1; i < 64; ++i) add("p", "e" + std::to_string(i));
  // The 64th event is tried once alone and once as a batch, because both paths project before they
  // commit.
  auto failed = testing::run_with(testing::with_fault(&refuse_ingest_commit),
                                  [] { return vs::ingest(make_event("p", "e64")); });
  const vs::IngestBatch failed_batch = testing::run_with(
      testing::with_fault(&refuse_ingest_commit), [] { return vs::ingest_all(std::vector{make_event("p", "e64")}); });
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed_batch.error);
  EXPECT_EQ(projected("p"), 0);
  // The same event can be added again and is still the 64th, so the failed attempts left neither
  // the event nor its rows.
  add("p", "e64");
  EXPECT_EQ(projected("p"), 64);
}

// Fails the commit of a projection run, a different point from that of ingestion.
std::optional<std::string> refuse_projection_commit(std::string_view point) {
  if (point == "ledger:projection:before_commit") return std::string(code(StoreError::vellum_store_failed));
  return std::nullopt;
}

// The rows and the meta row are written before the commit, so a failure there must undo them and
// leave both events pending for the next run.
TEST_F(VellumProjection, AFailedCommitProjectsNothing) {
  add("p", "e1");
  add("p", "e2");
  auto failed = testing::run_with(testing::with_fault(&refuse_projection_commit),
                                  [] { return vs::ensure_query_projection("p"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_of(failed), StoreError::vellum_store_failed);
  EXPECT_TRUE(rows("SELECT 1 FROM vellum_query_events").empty());
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  EXPECT_EQ(meta("p")[2], "2");
}

// One thread ingests while the other keeps running the projection. The total is 31 events, below
// the 64 at which ingestion projects by itself, so every projected row comes from a run.
TEST_F(VellumProjection, ProjectingWhileEventsArriveMissesNone) {
  add("p", "seed");
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 30; ++i) {
      CanonicalEventInput in = make_event("p", "live" + std::to_string(i));
      for (;;) {
        auto stored = vs::ingest(in);
        // A store failure is tried again with the same input, as the two threads compete for one
        // ledger. Any other error ends the loop and fails the expectation, so the thread cannot
        // spin forever.
        if (stored || stored.error() != StoreError::vellum_store_failed) {
          EXPECT_TRUE(stored);
          break;
        }
      }
    }
    done = true;
  });
  int runs = 0;
  while (!done.load()) {
    auto r = vs::ensure_query_projection("p");
    EXPECT_TRUE(r || error_of(r) == StoreError::vellum_store_failed);
    ++runs;
  }
  producer.join();
  // Events may have arrived after the last run in the loop, so one more is needed once the
  // producer has finished.
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  EXPECT_GT(runs, 0);
  EXPECT_EQ(meta("p")[1], "31");
  EXPECT_EQ(meta("p")[2], "31");
  RawDb raw(home.path());
  // Joining on sequence and hash shows that each row belongs to its event; the plain count after
  // it rules out extra rows.
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_events e JOIN vellum_query_events q ON q.sequence=e.sequence "
                      "AND q.event_hash=e.event_hash WHERE e.project_id='p'"),
            31);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_query_events"), 31);
}

// Counts the virtual machine instructions SQLite runs on the store's
// connections: the work of a run, independent of timing.
std::atomic<std::uint64_t> g_vm_steps{0};

// SQLite interrupts the running statement when a progress handler returns anything but zero.
int count_step(void*) {
  g_vm_steps.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// An interval of 1 asks for a callback at each instruction, the finest count SQLite offers.
void instrument(SQLite::Database& db) { sqlite3_progress_handler(db.getHandle(), 1, &count_step, nullptr); }

// Compares the instruction counts of two runs that have nothing to project, one over 10 events and
// one over 160.
TEST_F(VellumProjection, ACaughtUpRunOnlyCounts) {
  for (int i = 0; i < 10; ++i) add("p", "a" + std::to_string(i));
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  // Reset just before the measured run, so that the count covers that run alone.
  g_vm_steps = 0;
  ASSERT_TRUE(testing::run_with(testing::with_ledger_connection(&instrument),
                                [] { return vs::ensure_query_projection("p"); }));
  const std::uint64_t small = g_vm_steps.load();

  {
    // Many more events, imported in one transaction to keep the test quick.
    RawDb raw(home.path());
    std::string head = raw.one("SELECT event_hash FROM vellum_events WHERE chain_position=10");
    raw.exec("BEGIN");
    for (int i = 11; i <= 160; ++i) {
      // Each returned hash becomes the next row's predecessor, which keeps the imported chain
      // linked. These rows bypass ingestion, so all 150 are pending for the next run.
      head = insert_raw(raw, "p", i, head, vs::truth_value(make_event("p", "b" + std::to_string(i))));
    }
    raw.exec("COMMIT");
  }
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  EXPECT_EQ(meta("p")[2], "160");

  // A projected row is never rewritten from its event: a caught-up run does
  // not even read the events it projected before.
  {
    RawDb raw(home.path());
    // Makes the truth of the 150 oldest events unreadable, so a run that parsed them again would
    // fail.
    raw.exec("UPDATE vellum_events SET truth_json='not json' WHERE project_id='p' AND chain_position<=150");
  }
  g_vm_steps = 0;
  ASSERT_TRUE(testing::run_with(testing::with_ledger_connection(&instrument),
                                [] { return vs::ensure_query_projection("p"); }));
  const std::uint64_t large = g_vm_steps.load();
  EXPECT_GT(small, 0u);
  // Sixteen times the history: only the two counts grow with it, a few
  // index steps per event, never the per-event projection work.
  ASSERT_GE(large, small);
  // Allows 16 instructions for each of the 150 added events, 2400 in all. The check before it
  // matters because the subtraction is unsigned and would wrap if the second count were smaller.
  EXPECT_LE(large - small, 150u * 16u);
  EXPECT_EQ(meta("p")[1], "160");
}

}  // namespace
}  // namespace pavo::ledger_test
