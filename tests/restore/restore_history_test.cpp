// Terminal restore events and the restore history over a real ledger, state
// store and journal.

#include <gmock/gmock.h>

#include "ledger/vellum_store.h"
#include "restore/vellum_restore_history.h"
#include "restore_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::restore_test {
namespace {

namespace rh = vellum_restore_history;
using json::Json;

// Runs terminal restore records through the real journal, ledger and state store, then reads them
// back as history entries. record_at brings a journal record to a chosen status, and
// rh::ensure_terminal_event turns it into a ledger event linked to its states, with the event's
// hash kept in the journal. For histories that need many events or unusual ones, ingest writes
// hand-made events straight to the ledger, with evidence and undoes supplying their parts, and
// listed reads the outcome. The tests share one project id, so the order in which a test stores
// its events decides which is newest.
class RestoreHistoryTest : public RestoreFixture {
 protected:
  // A SUBSET record of the project at `status`, its states stored.
  RestoreTransactionRecord record_at(Status status, std::optional<std::string> undoes = std::nullopt) {
    put("a.txt", "old");
    // Both paths are selected but b.txt has the same bytes on both sides, so the plan holds one
    // operation, the replacement of a.txt. The expected counts in the tests (operation_count 1,
    // replace_count 1) rest on this.
    auto record = prepared({{"a.txt", "old"}, {"b.txt", "b"}}, {{"a.txt", "new"}, {"b.txt", "b"}}, Status::PREVIEWED,
                           RestoreScope::SUBSET, {"a.txt", "b.txt"});
    if (undoes) {
      auto marked = vr::mark_restore_as_undo(kProject, record.restore_id, *undoes);
      EXPECT_TRUE(marked.has_value());
    }
    auto moved = vr::persist_progress(kProject, record.plan.plan_hash, 1, 1, status, std::nullopt);
    EXPECT_TRUE(moved.has_value());
    return moved ? *moved : record;
  }

  // Answers the newest event first, so callers take at(0) as the one just written. The limit of
  // 512 is the same number of events that the history reads. A failed read gives an empty list
  // after the failure is noted, and at(0) then throws instead of reading out of range.
  std::vector<RestoreTruthEvent> events() {
    auto read = vellum_store::recent_restore_events(kProject, 512);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::vector<RestoreTruthEvent>{};
  }

  // A restore event made by hand, for shapes the writer never makes.
  void ingest(const std::string& producer_event_id, const std::string& action, const Json& evidence,
              const std::vector<Json>& relations = {}, const std::string& occurred_at = "1000") {
    CanonicalEventInput in;
    in.event_id = "pavo-restore:" + producer_event_id;
    in.project_id = kProject;
    in.occurred_at = occurred_at;
    in.recorded_at = "1";
    in.action = action;
    in.result = "success";
    if (!evidence.is_null()) in.evidence_refs = {evidence};
    in.relations = relations;
    in.sensitivity = "internal";
    in.identity = {"PAVO_RESTORE", kProject, producer_event_id};
    in.producer = Json{{"id", kProject}, {"kind", "PAVO_RESTORE"}, {"version", "1"}};
    in.actor = Json{{"kind", "local_user"}};
    auto stored = vellum_store::ingest(in);
    ASSERT_TRUE(stored.has_value()) << code(stored.error());
  }

  // Evidence of a terminal restore as the writer makes it.
  static Json evidence(const std::string& restore_id, const std::string& before_root, const std::string& scope = "FULL",
                       const std::vector<std::string>& paths = {}) {
    return Json{{"kind", "restore_transaction"},
                {"restore_id", restore_id},
                {"undoes_restore_id", nullptr},
                {"plan_hash", hex64('9')},
                {"scope", scope},
                {"selected_paths", paths},
                {"operation_count", 3},
                {"create_count", 1},
                {"replace_count", 1},
                {"delete_count", 1},
                {"mode_update_count", 0},
                {"before_restore_state_root", before_root},
                {"target_state_root", hex64('7')},
                {"resulting_state_root", hex64('8')},
                {"verification_status", "VERIFIED"}};
  }

  // The relation by which an undo event names the restore it undid; the history joins the two
  // through this ref.
  static Json undoes(const std::string& restore_id) { return Json{{"kind", "undoes_restore"}, {"ref", restore_id}}; }

  // Without a current record, no running or unsettled restore holds back undo_available, so the
  // entries show what the ledger and the state store alone allow.
  std::vector<RestoreHistoryEntry> listed(const std::optional<RestoreTransactionRecord>& current = std::nullopt) {
    auto entries = rh::history(kProject, current);
    EXPECT_TRUE(entries.has_value()) << code_of(entries);
    return entries ? *entries : std::vector<RestoreHistoryEntry>{};
  }
};

TEST_F(RestoreHistoryTest, TheTerminalEventOfEachStatus) {
  struct Case {
    Status status;
    bool undo;
    std::string action;
    std::string result;
    bool with_root;
  };
  // An undo has two actions here where a plain restore has four: PARTIAL, FAILED and UNKNOWN all
  // become restore.undo.failed. The result still tells an unknown undo ("unknown") from the other
  // two ("failed"). COMPLETED is given a resulting root in both forms, since it is refused without
  // one.
  const std::vector<Case> cases = {
      {Status::COMPLETED, false, "restore.completed", "success", true},
      {Status::PARTIAL, false, "restore.partial", "failed", true},
      {Status::FAILED, false, "restore.failed", "failed", false},
      {Status::UNKNOWN, false, "restore.unknown", "unknown", false},
      {Status::COMPLETED, true, "restore.undo.completed", "success", true},
      {Status::PARTIAL, true, "restore.undo.failed", "failed", false},
      {Status::FAILED, true, "restore.undo.failed", "failed", false},
      {Status::UNKNOWN, true, "restore.undo.failed", "unknown", false},
  };
  const std::string undone = hex64('5');
  for (const Case& c : cases) {
    // The action alone would not identify the case, because three of them share
    // restore.undo.failed.
    SCOPED_TRACE(c.action + " " + std::string(restore_status_text(c.status)));
    auto record = record_at(c.status, c.undo ? std::optional(undone) : std::nullopt);
    // The file "c" holds text that differs from case to case, so each resulting state has a root
    // of its own. The exact check of its links further down depends on that.
    const std::string resulting =
        store_files({{"a.txt", "new"}, {"b.txt", "b"}, {"c", c.action + std::string(restore_status_text(c.status))}});
    // The clock is fixed only around this call. The record was stamped earlier by another clock,
    // which lets the checks tell recorded_at (this clock) from occurred_at (the record's
    // updated_at_unix_ms).
    auto ensured = testing::run_with(testing::with_clock(testing::fixed_clock(1'700'000'000'123)), [&] {
      return rh::ensure_terminal_event(record, c.with_root ? std::optional<std::string_view>(resulting) : std::nullopt);
    });
    ASSERT_TRUE(ensured.has_value()) << code_of(ensured);
    ASSERT_TRUE(ensured->terminal_event_hash.has_value());
    EXPECT_EQ(ensured->terminal_event_recorded_at_unix_ms, 1'700'000'000'123);
    // The answer must be what the journal now holds, hash and recording time included, not just an
    // updated copy in memory.
    EXPECT_EQ(journal_record(), ensured);

    auto newest = events().at(0);
    EXPECT_EQ(newest.event_hash, *ensured->terminal_event_hash);
    const std::string producer_event_id = record.restore_id + ":" + c.action;
    // The order counts, since JSON arrays compare element by element: before, target, then the
    // resulting state. Without a resulting root the array has two elements, while the evidence
    // keeps its resulting_state_root field with null.
    Json state_refs =
        Json::array({Json{{"kind", "before_restore_state"}, {"ref", record.plan.before_restore_state_root}},
                     Json{{"kind", "target_restore_state"}, {"ref", record.plan.target_state_root}}});
    if (c.with_root) state_refs.push_back(Json{{"kind", "resulting_restore_state"}, {"ref", resulting}});
    Json expected_evidence = {{"kind", "restore_transaction"},
                              {"restore_id", record.restore_id},
                              {"undoes_restore_id", c.undo ? Json(undone) : Json(nullptr)},
                              {"plan_hash", record.plan.plan_hash},
                              {"scope", "SUBSET"},
                              {"selected_paths", {"a.txt", "b.txt"}},
                              {"operation_count", 1},
                              {"create_count", 0},
                              {"replace_count", 1},
                              {"delete_count", 0},
                              {"mode_update_count", 0},
                              {"before_restore_state_root", record.plan.before_restore_state_root},
                              {"target_state_root", record.plan.target_state_root},
                              {"resulting_state_root", c.with_root ? Json(resulting) : Json(nullptr)},
                              {"verification_status", c.status == Status::COMPLETED ? "VERIFIED" : "NOT_VERIFIED"}};
    const Json& truth = newest.truth;
    EXPECT_EQ(truth.at("event_id"), "pavo-restore:" + producer_event_id);
    EXPECT_EQ(truth.at("project_id"), kProject);
    // The event's time is when the restore reached its status, not when the event was written, so
    // a late retry does not move the restore in time.
    EXPECT_EQ(truth.at("occurred_at"), std::to_string(record.updated_at_unix_ms));
    EXPECT_EQ(truth.at("recorded_at"), "1700000000123");
    EXPECT_EQ(truth.at("action"), c.action);
    EXPECT_EQ(truth.at("result"), c.result);
    // The targets are the selected paths, not the changed ones: b.txt is listed although no
    // operation touches it.
    EXPECT_EQ(truth.at("target_refs"), Json::array({Json{{"kind", "workspace_path"}, {"ref", "a.txt"}},
                                                    Json{{"kind", "workspace_path"}, {"ref", "b.txt"}}}));
    EXPECT_EQ(truth.at("state_refs"), state_refs);
    EXPECT_EQ(truth.at("evidence_refs"), Json::array({expected_evidence}));
    EXPECT_EQ(truth.at("artifact_refs"), Json::array());
    EXPECT_EQ(truth.at("relations"),
              c.undo ? Json::array({Json{{"kind", "undoes_restore"}, {"ref", undone}}}) : Json::array());
    EXPECT_EQ(truth.at("sensitivity"), "internal");
    EXPECT_EQ(truth.at("producer"), (Json{{"id", kProject}, {"kind", "PAVO_RESTORE"}, {"version", "1"}}));
    EXPECT_EQ(truth.at("actor"), (Json{{"kind", "local_user"}}));
    auto identity = vellum_store::event_truth_for_producer_identity("PAVO_RESTORE", kProject, producer_event_id);
    // The outer value says that the lookup worked, the inner one that an event was found under
    // this identity.
    ASSERT_TRUE(identity.has_value() && identity->has_value());

    // Each state is linked to the event.
    EXPECT_THAT(links_of(record.plan.before_restore_state_root), ::testing::Contains(newest.event_hash));
    EXPECT_THAT(links_of(record.plan.target_state_root), ::testing::Contains(newest.event_hash));
    if (c.with_root) {
      EXPECT_EQ(links_of(resulting), std::vector<std::string>{newest.event_hash});
    }
  }
}

TEST_F(RestoreHistoryTest, ARepeatAddsNoEventAndRefusalsWriteNothing) {
  auto record = record_at(Status::FAILED);
  auto first = rh::ensure_terminal_event(record, std::nullopt);
  ASSERT_TRUE(first.has_value()) << code_of(first);
  // Taken after the first event is stored; the later comparisons with it show that neither a
  // repeat nor a refusal adds to the ledger.
  const std::size_t count = ledger_actions().size();
  const std::string journal = testing::read_file(journal_path());

  // Settled: answered as it is, nothing written.
  auto again = rh::ensure_terminal_event(*first, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // Stopped before the journal took the hash (the record as it was before):
  // the ledger answers the stored event and the journal takes the same hash.
  auto replayed = rh::ensure_terminal_event(record, std::nullopt);
  ASSERT_TRUE(replayed.has_value()) << code_of(replayed);
  EXPECT_EQ(replayed->terminal_event_hash, first->terminal_event_hash);
  EXPECT_EQ(ledger_actions().size(), count);
  // Linking the same event to the same state a second time leaves one link, so a replay is free to
  // repeat that step.
  EXPECT_EQ(links_of(record.plan.before_restore_state_root).size(), 1U);

  // Only the status in a copy is changed; the journal still holds the FAILED record. Both refusals
  // must come from the record passed in.
  auto running = record;
  running.status = Status::MUTATING;
  EXPECT_EQ(code_of(rh::ensure_terminal_event(running, std::nullopt)), "vellum_restore_not_terminal");
  auto completed = record;
  completed.status = Status::COMPLETED;
  // A completed restore must say which state it produced. The FAILED record above was accepted
  // with no root, so the demand depends on the status.
  EXPECT_EQ(code_of(rh::ensure_terminal_event(completed, std::nullopt)), "vellum_restore_result_state_missing");
  EXPECT_EQ(ledger_actions().size(), count);
  // A state that the store does not hold cannot be linked: the state
  // store's code, and the journal keeps its record.
  auto partial = record_at(Status::PARTIAL);
  auto unlinked = rh::ensure_terminal_event(partial, hex64('e'));
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_TRUE(error_of(unlinked).starts_with("vellum_state_")) << error_of(unlinked);
  // The hash must not reach the journal when linking fails. With the field still empty, a later
  // attempt does not take the record for settled.
  EXPECT_EQ(journal_record()->terminal_event_hash, std::nullopt);
}

// The event reached the ledger but the journal could not take its hash. The
// next attempt may know another resulting state (the folder moved on) or
// none (a status read of a stopped restore): it binds the event already
// stored instead of meeting the ledger's refusal of a second one forever.
TEST_F(RestoreHistoryTest, ARetryBindsTheEventAlreadyStoredWhateverRootItIsGiven) {
  struct Case {
    Status status;
    // Only whether this is set matters: the text is never read, and a set value makes the retry
    // pass later_root.
    std::optional<std::string> retry_root;  // "later" for another stored state
  };
  const std::vector<Case> cases = {{Status::COMPLETED, "later"}, {Status::PARTIAL, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(restore_status_text(c.status)));
    const auto record = record_at(c.status);
    // The file "s" holds the status text, so the two cases have different roots. Otherwise the
    // links left by the first case would spoil the exact and the empty link checks of the second.
    const std::string first_root = store_files({{"a.txt", "first"}, {"s", std::string(restore_status_text(c.status))}});
    const std::string later_root = store_files({{"a.txt", "later"}, {"s", std::string(restore_status_text(c.status))}});
    // A journal that cannot be read: the event is stored, the record keeps none.
    ASSERT_EQ(::chmod(journal_path().c_str(), 0644), 0);
    auto first = rh::ensure_terminal_event(record, first_root);
    ASSERT_EQ(::chmod(journal_path().c_str(), 0600), 0);
    EXPECT_EQ(code_of(first), "vellum_restore_store_failed");
    const auto stored = events();
    ASSERT_FALSE(stored.empty());
    // The event id is built from the restore id and the outcome's action, with no root in it. That
    // is why a retry with another root still leads to the same event.
    EXPECT_EQ(stored.at(0).truth.at("event_id"),
              "pavo-restore:" + record.restore_id + ":" + rh::terminal_outcome(record)->action);
    EXPECT_EQ(journal_record()->terminal_event_hash, std::nullopt);

    // COMPLETED retries with a different root and PARTIAL with none; `record` is the one from
    // before the first attempt and has no hash.
    auto retried = rh::ensure_terminal_event(
        record, c.retry_root ? std::optional<std::string_view>(later_root) : std::nullopt);
    ASSERT_TRUE(retried.has_value()) << code_of(retried);
    EXPECT_EQ(events().size(), stored.size());
    auto newest = events().at(0);
    EXPECT_EQ(retried->terminal_event_hash, newest.event_hash);
    EXPECT_EQ(journal_record(), retried);
    // The stored event is not rewritten: it keeps the root of the first attempt, and the link goes
    // to that state. Linking later_root would tie a state to an event that does not mention it.
    EXPECT_EQ(newest.truth.at("evidence_refs").at(0).at("resulting_state_root"), first_root);
    EXPECT_EQ(links_of(first_root), std::vector<std::string>{newest.event_hash});
    EXPECT_TRUE(links_of(later_root).empty());
  }
}

TEST_F(RestoreHistoryTest, EntriesNewestFirstAtMostTwenty) {
  // A project without events has an empty history, not an error.
  EXPECT_TRUE(listed().empty());
  const std::string before = store_files({{"x", "x"}});
  // The events run from id0 at 1000 to id24 at 1024. The newest 20 are id24 down to id5, which
  // leaves out id0 to id4.
  for (int i = 0; i < 25; ++i) {
    ingest("r" + std::to_string(i), "restore.failed", evidence("id" + std::to_string(i), before), {},
           std::to_string(1000 + i));
  }
  auto entries = listed();
  ASSERT_EQ(entries.size(), 20U);
  EXPECT_EQ(entries.front().restore_id, "id24");
  EXPECT_EQ(entries.front().occurred_at_unix_ms, 1024);
  EXPECT_EQ(entries.back().restore_id, "id5");
  EXPECT_EQ(entries.front().status, "FAILED");
  // The before state is in the store, so it is the FAILED status that rules out an undo here.
  EXPECT_FALSE(entries.front().undo_available);
  auto found = rh::find_history_entry(kProject, "id7", std::nullopt);
  ASSERT_TRUE(found.has_value()) << code_of(found);
  EXPECT_EQ(found->occurred_at_unix_ms, 1007);
  // Older than the listed entries: not found.
  EXPECT_EQ(code_of(rh::find_history_entry(kProject, "id4", std::nullopt)), "vellum_restore_history_missing");
}

TEST_F(RestoreHistoryTest, UndoProjectionAndAvailability) {
  const std::string before = store_files({{"x", "x"}});
  const std::string a = hex64('a'), b = hex64('b'), c = hex64('c'), d = hex64('d');
  ingest("a:restore.completed", "restore.completed", evidence(a, before), {}, "1000");
  ingest("b:restore.completed", "restore.completed", evidence(b, before), {}, "1001");
  ingest("c:restore.completed", "restore.completed", evidence(c, before), {}, "1002");
  ingest("d:restore.completed", "restore.completed", evidence(d, hex64('0')), {}, "1003");
  // a: refused, then undone, then refused again; b: undone, then refused;
  // c: refused only; d's before state was never stored.
  ingest("ua1:restore.undo.blocked", "restore.undo.blocked", nullptr, {undoes(a)}, "2000");
  ingest("ua2:restore.undo.completed", "restore.undo.completed", nullptr, {undoes(a)}, "2001");
  ingest("ua3:restore.undo.blocked", "restore.undo.blocked", nullptr, {undoes(a)}, "2002");
  ingest("ub1:restore.undo.completed", "restore.undo.completed", nullptr, {undoes(b)}, "2003");
  ingest("ub2:restore.undo.blocked", "restore.undo.blocked", nullptr, {undoes(b)}, "2004");
  // The first relation has an empty ref, which must not make the history fail. This attempt is
  // also older than uc2, so its outcome is not the one shown for c.
  ingest("uc1:restore.undo.failed", "restore.undo.failed", nullptr,
         {Json{{"kind", "undoes_restore"}, {"ref", ""}}, undoes(c)}, "2005");
  ingest("uc2:restore.undo.blocked", "restore.undo.blocked", nullptr, {undoes(c)}, "2006");

  auto entries = listed();
  ASSERT_EQ(entries.size(), 4U);
  std::map<std::string, RestoreHistoryEntry> by_id;
  for (const auto& e : entries) by_id[e.restore_id] = e;
  // Finds the hash the ledger gave to an event by its producer event id. An unknown id gives an
  // empty string, which makes the comparison fail.
  const auto hash_of = [&](const std::string& action_id) {
    for (const auto& e : events()) {
      if (e.truth.at("event_id") == "pavo-restore:" + action_id) return e.event_hash;
    }
    return std::string();
  };
  // A completed undo outweighs refusals on either side of it: a was refused at 2000 and 2002
  // around its undo at 2001, and b was refused at 2004 after its undo at 2003. A plain "latest
  // attempt wins" would show both as BLOCKED.
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(by_id[id].status, "UNDONE");
    EXPECT_EQ(by_id[id].undo_status, "COMPLETED");
    EXPECT_FALSE(by_id[id].undo_available);
  }
  // The time and the hash come from the completing event, not from the later refusal at 2002.
  EXPECT_EQ(by_id[a].undo_completed_at_unix_ms, 2001);
  EXPECT_EQ(by_id[a].undo_event_hash, hash_of("ua2:restore.undo.completed"));
  EXPECT_EQ(by_id[b].undo_completed_at_unix_ms, 2003);
  EXPECT_EQ(by_id[c].status, "COMPLETED");
  // With no completed undo the latest attempt decides, so the refusal at 2006 replaces the failure
  // at 2005. The restore keeps its own status and can still be undone, and no completion time is
  // set.
  EXPECT_EQ(by_id[c].undo_status, "BLOCKED");
  EXPECT_EQ(by_id[c].undo_event_hash, hash_of("uc2:restore.undo.blocked"));
  EXPECT_EQ(by_id[c].undo_completed_at_unix_ms, std::nullopt);
  EXPECT_TRUE(by_id[c].undo_available);
  EXPECT_EQ(by_id[d].undo_status, std::nullopt);
  EXPECT_FALSE(by_id[d].undo_available);  // its before state is not restorable

  // The project's current record decides whether anything is undoable now.
  for (Status status :
       {Status::PREVIEWED, Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED, Status::MUTATING, Status::RECONCILING,
        Status::VERIFIED, Status::COMPLETED, Status::PARTIAL, Status::FAILED, Status::UNKNOWN}) {
    RestoreTransactionRecord current;
    current.status = status;
    // A restore still under way must not be crossed by an undo, and PARTIAL and UNKNOWN block it
    // too. Where the status allows it, c alone qualifies: a and b are already undone, and d has no
    // stored before state.
    const bool allows = status == Status::VERIFIED || status == Status::COMPLETED || status == Status::FAILED;
    for (const auto& e : listed(current)) {
      EXPECT_EQ(e.undo_available, allows && e.restore_id == c) << restore_status_text(status) << " " << e.restore_id;
    }
  }

  // The JSON form keeps the field order.
  const auto text = json::compact(rh::to_json(by_id[c]));
  // Compares the start and the end of the text itself, since parsing it would lose the order.
  // Absent values are written as null, not left out, as undo_completed_at_unix_ms shows.
  EXPECT_TRUE(text.starts_with("{\"restore_id\":\"" + c +
                               "\",\"occurred_at_unix_ms\":1002,\"status\":\"COMPLETED\","
                               "\"scope\":\"FULL\",\"selected_paths\":[],\"operation_count\":3,"))
      << text;
  EXPECT_TRUE(text.ends_with("\"undo_completed_at_unix_ms\":null,\"restore_event_hash\":\"" +
                             hash_of("c:restore.completed") + "\",\"undo_event_hash\":\"" +
                             hash_of("uc2:restore.undo.blocked") + "\"}"))
      << text;
}

TEST_F(RestoreHistoryTest, AFailedRestoreWithoutResultAndUndoOnlyHistories) {
  // Only undo events: nothing listed.
  ingest("u:restore.undo.completed", "restore.undo.completed", nullptr, {undoes(hex64('a'))}, "5");
  EXPECT_TRUE(listed().empty());
  auto record = record_at(Status::FAILED);
  ASSERT_TRUE(rh::ensure_terminal_event(record, std::nullopt).has_value());
  auto entries = listed();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].status, "FAILED");
  EXPECT_EQ(entries[0].scope, "SUBSET");
  EXPECT_EQ(entries[0].selected_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  // The writer stores null for a missing root and the history reads it as absent. An empty string
  // in the same field is refused as malformed.
  EXPECT_EQ(entries[0].resulting_state_root, std::nullopt);
  EXPECT_EQ(entries[0].verification_status, "NOT_VERIFIED");
  // Taken from the record, not from the moment ensure_terminal_event ran.
  EXPECT_EQ(entries[0].occurred_at_unix_ms, record.updated_at_unix_ms);
  EXPECT_EQ(entries[0].restore_id, record.restore_id);
  EXPECT_EQ(entries[0].operation_count, 1U);
  EXPECT_EQ(entries[0].replace_count, 1U);
}

TEST_F(RestoreHistoryTest, MalformedEventsFailTheWholeHistory) {
  const std::string before = hex64('1');
  struct Case {
    std::string name;
    std::string action;
    Json evidence;
    std::vector<Json> relations;
    std::string occurred_at;
  };
  // Changes one key of otherwise well-formed evidence (scope FULL, no paths), so that a refusal
  // can be put down to that key.
  auto with = [&](const std::string& key, const Json& value) {
    Json e = evidence(hex64('a'), before);
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = value;
    }
    return e;
  };
  // A marker for "remove the key". Null would not do, because it is a value that a field can
  // really hold, as resulting_state_root does.
  const Json drop = Json(Json::value_t::discarded);
  // Each case breaks one rule. FULL takes no paths; SUBSET needs at least one, all of them
  // non-empty strings without repeats. In {"b", "a", "b"} the equal paths are not neighbours, so
  // comparing adjacent ones would not find the repeat. Counts must be present, whole and not
  // negative. The last two cases have a date where the history needs milliseconds, for a terminal
  // and for an undo event.
  const std::vector<Case> cases = {
      {"full with a path", "restore.failed", with("selected_paths", Json::array({"a"})), {}, "10"},
      {"subset without", "restore.failed", evidence(hex64('a'), before, "SUBSET", {}), {}, "10"},
      {"path twice", "restore.failed", evidence(hex64('a'), before, "SUBSET", {"b", "a", "b"}), {}, "10"},
      {"empty path", "restore.failed", evidence(hex64('a'), before, "SUBSET", {""}), {}, "10"},
      {"number path", "restore.failed", with("selected_paths", Json::array({1})), {}, "10"},
      {"scope lower case", "restore.failed", with("scope", "full"), {}, "10"},
      {"no evidence", "restore.failed", nullptr, {}, "10"},
      {"empty restore id", "restore.failed", with("restore_id", ""), {}, "10"},
      {"missing count", "restore.failed", with("delete_count", drop), {}, "10"},
      {"negative count", "restore.failed", with("delete_count", -1), {}, "10"},
      {"fraction count", "restore.failed", with("delete_count", 1.5), {}, "10"},
      {"empty resulting root", "restore.failed", with("resulting_state_root", ""), {}, "10"},
      {"no verification", "restore.failed", with("verification_status", drop), {}, "10"},
      {"terminal at a date", "restore.failed", evidence(hex64('a'), before), {}, "2024-01-01T00:00:00Z"},
      {"undo at a date", "restore.undo.failed", nullptr, {undoes(hex64('a'))}, "2024-01-01T00:00:00Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A project for each case keeps a malformed event from failing the cases after it.
    const std::string project = "bad" + std::to_string(n++);
    CanonicalEventInput in;
    in.event_id = "pavo-restore:" + project;
    in.project_id = project;
    in.occurred_at = c.occurred_at;
    in.recorded_at = "1";
    in.action = c.action;
    in.result = "failed";
    if (!c.evidence.is_null()) in.evidence_refs = {c.evidence};
    in.relations = c.relations;
    in.sensitivity = "internal";
    in.identity = {"PAVO_RESTORE", project, project};
    in.producer = Json{{"kind", "PAVO_RESTORE"}};
    in.actor = Json{{"kind", "local_user"}};
    // The ledger takes all of these events, so the refusal below comes from the history's own
    // reading.
    ASSERT_TRUE(vellum_store::ingest(in).has_value());
    EXPECT_EQ(code_of(rh::history(project, std::nullopt)), "vellum_restore_history_invalid");
  }
  // Times the ledger itself refuses are refused here as well.
  for (const char* bad : {"0", "-5", "+0", "", "+", "1.5", " 7"}) {
    EXPECT_EQ(code_of(rh::occurred_at_ms(Json{{"occurred_at", bad}})), "vellum_restore_history_invalid") << bad;
  }
  // A leading plus is allowed before a positive number, although "+" alone and "+0" are refused.
  EXPECT_EQ(rh::occurred_at_ms(Json{{"occurred_at", "+42"}}), 42);
  // 2^63 is one more than a signed 64-bit value holds and must be refused, not wrapped to a
  // negative time; the largest value that fits is accepted below.
  EXPECT_EQ(code_of(rh::occurred_at_ms(Json{{"occurred_at", "9223372036854775808"}})),
            "vellum_restore_history_invalid");
  EXPECT_EQ(rh::occurred_at_ms(Json{{"occurred_at", "9223372036854775807"}}), INT64_MAX);
  // The time must be text: the JSON number 42 is refused, while "+42" passes.
  EXPECT_EQ(code_of(rh::occurred_at_ms(Json{{"occurred_at", 42}})), "vellum_restore_history_invalid");
  EXPECT_EQ(code_of(rh::text_field(Json{{"k", ""}}, "k")), "vellum_restore_history_invalid");
}

TEST_F(RestoreHistoryTest, OnlyTheNewest512EventsAndTheNewest20EntriesAreRead) {
  const std::string before = store_files({{"x", "x"}});
  // The oldest events: a malformed undo event and a malformed terminal one.
  ingest("old-undo:restore.undo.blocked", "restore.undo.blocked", nullptr, {undoes(hex64('a'))},
         "2024-01-01T00:00:00Z");
  // This one has no evidence. It is among the 512 events read, so the history succeeds only if
  // entries past the twentieth are not parsed.
  ingest("old-terminal:restore.failed", "restore.failed", nullptr, {}, "1");
  // The number is exact: 2 + 511 makes 513 events, one over the limit. With 510 the malformed undo
  // event would be read and the history would fail.
  for (int i = 0; i < 511; ++i) {
    ingest("r" + std::to_string(i), "restore.failed", evidence("id" + std::to_string(i), before), {},
           std::to_string(100 + i));
  }
  // 513 events: the malformed undo event is the one not read, and the
  // malformed terminal one lies beyond the 20 entries.
  auto entries = listed();
  ASSERT_EQ(entries.size(), 20U);
  EXPECT_EQ(entries.front().restore_id, "id510");
}

}  // namespace
}  // namespace pavo::restore_test
