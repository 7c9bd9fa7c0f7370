// Export from and import into real ledger files in temporary homes: full
// and slice packages, the prefix and anchor rules, refusals that leave the
// ledger as it was, rows that no reader of the ledger could read, the
// package limit, and a commit whose flush fails.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chronicle/vellum_commands.h"
#include "core/clock.h"
#include "core/home.h"
#include "failing_log_sync.h"
#include "portability_fixture.h"
#include "test_support.h"

namespace pavo::portability_test {
namespace {

using testing::TempHome;

// A second temporary home for the rest of a scope; the test's own home comes
// back afterwards, never the real one.
using OtherHome = TempHome;

// An event as the workspace producer sends it.
CanonicalEventInput event_input(std::string_view project, int n, std::string_view note = "") {
  CanonicalEventInput in;
  in.event_id = std::string(project) + "/e" + std::to_string(n);
  in.project_id = std::string(project);
  in.occurred_at = std::to_string(1700000000000 + n);
  in.recorded_at = "1700000000001";
  in.identity = {"WORKSPACE_WATCHER", "instance-1", in.event_id};
  in.producer = Json{{"kind", "WORKSPACE_WATCHER"}};
  in.actor = note.empty() ? Json{{"kind", "user"}, {"id", "local"}} : Json{{"kind", "user"}, {"note", note}};
  in.action = "workspace.file_created";
  in.result = "success";
  in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", "src/" + std::to_string(n) + ".txt"}}};
  in.sensitivity = "internal";
  return in;
}

// Both bounds are inclusive, so (1, 3) ingests three events and (4, 4) one. The assertion sits in
// a helper, so a failed ingest leaves this function only and the calling test runs on; the
// streamed n tells which event it was.
void ingest_events(std::string_view project, int from, int to) {
  for (int n = from; n <= to; ++n) ASSERT_TRUE(vs::ingest(event_input(project, n)).has_value()) << n;
}

// The first n rows of a chain are a chain themselves, because a row's hash depends on the rows
// before it and on none after. That lets the tests seed a ledger with a shorter version of the
// same history. n must not exceed rows.size(), as the end iterator is not checked.
std::vector<PortableEventRow> first_rows(const std::vector<PortableEventRow>& rows, std::size_t n) {
  return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The project's rows as the ledger holds them.
struct LedgerRows {
  std::vector<PortableEventRow> events;
  std::vector<IntegrityCheckpoint> checkpoints;
  bool operator==(const LedgerRows&) const = default;
};

// Opens its own connection for each call and closes it on return, so the result is what has been
// committed by then. It needs a ledger file that exists: in a home without one the expectation
// fails and empty rows come back. A failed read of either table throws from value().
LedgerRows ledger_rows(std::string_view project) {
  auto db = vs::open_existing_connection();
  EXPECT_TRUE(db.has_value());
  if (!db) return {};
  return {vs::event_rows(**db, project).value(), vs::checkpoint_rows(**db, project).value()};
}

// Every row of the ledger file, all projects, sequence included.
std::vector<std::string> all_rows_of_ledger() {
  // A snapshot for comparing the file before and after a call. Each table is read in a fixed
  // order, so two snapshots of an unchanged ledger are equal as vectors. The query table is
  // included, so a refused import that touched only that table would still show.
  auto db = vs::open_existing_connection();
  EXPECT_TRUE(db.has_value());
  std::vector<std::string> out;
  for (const char* sql : {"SELECT * FROM vellum_events ORDER BY sequence",
                          "SELECT * FROM vellum_integrity_checkpoints ORDER BY checkpoint_id",
                          "SELECT * FROM vellum_query_events ORDER BY sequence"}) {
    SQLite::Statement st(**db, sql);
    while (st.executeStep()) {
      std::string line;
      for (int i = 0; i < st.getColumnCount(); ++i) line += st.getColumn(i).getString() + "|";
      out.push_back(line);
    }
  }
  return out;
}

// Writes a row into the ledger as it stands, past every check of ingestion
// and import.
void insert_raw(const PortableEventRow& row) {
  // The caller has to supply a fitting position, predecessor and hash, since nothing here computes
  // or compares them. Only the three assertions of the database itself, such as column
  // constraints, could still stop the row.
  auto db = vs::open_existing_connection();
  ASSERT_TRUE(db.has_value());
  SQLite::Statement st(**db,
                       "INSERT INTO vellum_events (event_id, project_id, occurred_at, recorded_at, producer_type, "
                       "producer_instance_id, producer_event_id, truth_json, canonical_immutable_json, chain_position, "
                       "predecessor_hash, event_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  int i = 0;
  for (const std::string* text : {&row.event_id, &row.project_id, &row.occurred_at, &row.recorded_at,
                                  &row.producer_type, &row.producer_instance_id, &row.producer_event_id,
                                  &row.truth_json, &row.canonical_immutable_json}) {
    // SQLite numbers parameters from 1, hence the increment before use. The nine texts take ?1 to
    // ?9 in the order of the list, which must stay the order of the columns in the statement; the
    // last three are bound by number below.
    st.bind(++i, *text);
  }
  st.bind(10, row.chain_position);
  st.bind(11, row.predecessor_hash);
  st.bind(12, row.event_hash);
  st.exec();
}

// Seeds the ledger with rows through the import itself.
void seed(std::string_view project, const std::vector<PortableEventRow>& rows,
          const std::vector<IntegrityCheckpoint>& checkpoints = {}) {
  // Since this is a real full import, the rows must form a valid chain from position 1, and the
  // project must be empty or hold a prefix of them. It also creates the ledger in a new home. As
  // in ingest_events, a failed assertion does not stop the calling test.
  auto outcome = vp::import_verified_package(text_of(full_package(project, rows, checkpoints)));
  ASSERT_TRUE(outcome.has_value()) << code(outcome.error());
}

// The home is a member, so it is in place before a test body starts and is removed after it ends.
// Each test therefore begins without a ledger file, and a home opened inside the body nests within
// this one.
class LedgerPortability : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(LedgerPortability, FullExportRoundTripsIntoAFreshLedgerByteForByte) {
  ingest_events("p1", 1, 3);
  ASSERT_TRUE(vs::create_integrity_checkpoint("p1").has_value());
  ingest_events("p1", 4, 5);
  ingest_events("other", 1, 2);

  // The newest checkpoint ends at 3 of 5: the export seals the rest first.
  auto exported = vp::build_verified_export("p1", HistoryExportScope::full_project);
  ASSERT_TRUE(exported.has_value()) << code(exported.error());
  // Read after the export, so that it includes the checkpoint that the export added for events 4
  // and 5. The rows then serve as the reference for the package, the second export and the
  // imported ledger.
  const LedgerRows source = ledger_rows("p1");
  ASSERT_EQ(source.checkpoints.size(), 2u);
  EXPECT_EQ(source.checkpoints.back().chain_position_end, 5);
  EXPECT_EQ(exported->scope, "FULL_PROJECT");
  EXPECT_EQ(exported->event_count, 5u);
  EXPECT_EQ(exported->chain_head_hash, source.events.back().event_hash);
  auto snapshot = vp::parse_verified_package(exported->package_bytes);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->events, source.events);
  EXPECT_EQ(snapshot->checkpoints, source.checkpoints);

  // Covered now: a second export adds no checkpoint and carries the same rows.
  auto again = vp::build_verified_export("p1", HistoryExportScope::full_project);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ledger_rows("p1"), source);
  // The row texts are compared and not the whole packages, because the manifest carries the time
  // of the export and may differ from one export to the next even when the history has not
  // changed.
  EXPECT_EQ(vp::read_package(again->package_bytes)->events_jsonl,
            vp::read_package(exported->package_bytes)->events_jsonl);
  EXPECT_EQ(vp::read_package(again->package_bytes)->checkpoints_jsonl,
            vp::read_package(exported->package_bytes)->checkpoints_jsonl);

  // From here on the calls work on the second home. The package and source live in memory, so the
  // comparison below is between two separate ledger files.
  OtherHome fresh;
  auto imported = vp::import_verified_package(exported->package_bytes);
  ASSERT_TRUE(imported.has_value()) << code(imported.error());
  EXPECT_EQ(imported->inserted_event_count, 5u);
  EXPECT_EQ(imported->event_count, 5u);
  EXPECT_EQ(imported->chain_head_hash, source.events.back().event_hash);
  EXPECT_EQ(ledger_rows("p1"), source);
  EXPECT_TRUE(ledger_rows("other").events.empty());
  // The imported history reads like any other: projected, walked, paged.
  auto page = vellum_commands::query("p1", std::nullopt, 10, {});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->size(), 5u);

  const auto before = all_rows_of_ledger();
  auto reimport = vp::import_verified_package(exported->package_bytes);
  ASSERT_TRUE(reimport.has_value());
  // The two counts mean different things: inserted_event_count is what this import added,
  // event_count the length of the local history afterwards. A repeated import therefore answers 0
  // and 5.
  EXPECT_EQ(reimport->inserted_event_count, 0u);
  EXPECT_EQ(reimport->event_count, 5u);
  EXPECT_EQ(reimport->chain_head_hash, source.events.back().event_hash);
  EXPECT_EQ(all_rows_of_ledger(), before);
}

TEST_F(LedgerPortability, FullExportOfAnEmptyProjectHasNoHeadAndCreatesNoCheckpoint) {
  // The event of another project brings the ledger file into being, which the opener needs; p1
  // still has no rows in it.
  ingest_events("other", 1, 1);
  auto exported = vp::build_verified_export("p1", HistoryExportScope::full_project);
  ASSERT_TRUE(exported.has_value()) << code(exported.error());
  EXPECT_EQ(exported->event_count, 0u);
  EXPECT_FALSE(exported->chain_head_hash.has_value());
  const HistoryPackage package = vp::read_package(exported->package_bytes).value();
  EXPECT_EQ(package.manifest.checkpoint_count, 0u);
  EXPECT_FALSE(package.manifest.first_chain_position.has_value());
  EXPECT_TRUE(package.events_jsonl.empty());
  EXPECT_TRUE(package.checkpoints_jsonl.empty());
  EXPECT_TRUE(ledger_rows("p1").checkpoints.empty());

  // Every slice of nothing is refused.
  for (int s = HistoryExportScope::last_100; s <= HistoryExportScope::since_latest_checkpoint; ++s) {
    // The loop counts through the enumerators as integers and casts back, so it reaches each slice
    // scope only while they stay adjacent in the enum and full_project lies outside their range.
    auto slice = vp::build_verified_export("p1", HistoryExportScope(static_cast<HistoryExportScope::Value>(s)));
    EXPECT_EQ(outcome(slice), "vellum_invalid") << s;
  }
}

TEST_F(LedgerPortability, EachSliceScopeExportsTheNewestEventsWithTheirAnchor) {
  // Built in three steps so that checkpoints end at 150 and at 240.
  const auto chain = readable_chain("p1", 250);
  // Events 1 to 150 go in first and get their checkpoint. The slice that follows carries 151 to
  // 240 and the last one 241 to 250. An import adds rows without sealing them, so the two explicit
  // calls decide where the checkpoints end.
  seed("p1", first_rows(chain, 150));
  const IntegrityCheckpoint at_150 = vs::create_integrity_checkpoint("p1").value();
  ASSERT_TRUE(vp::import_verified_slice(text_of(slice_package(first_rows(chain, 240), 150))).has_value());
  const IntegrityCheckpoint at_240 = vs::create_integrity_checkpoint("p1").value();
  ASSERT_TRUE(vp::import_verified_slice(text_of(slice_package(chain, 240))).has_value());
  const LedgerRows rows = ledger_rows("p1");
  ASSERT_EQ(rows.events, chain);

  // first is the position of the oldest event the scope should export. The anchor is a checkpoint
  // that ends exactly one position before it, and is absent when no checkpoint ends there.
  struct Case {
    HistoryExportScope::Value scope;
    std::int64_t first;
    std::optional<IntegrityCheckpoint> anchor;
  };
  // With 250 events, the last 100 begin at 250 - 100 + 1 = 151, right after the checkpoint ending
  // at 150. The last 200 begin at 51, and no checkpoint ends at 50. Larger scopes exceed the
  // history and start at 1. The newest checkpoint ends at 240, so the range since then starts at
  // 241.
  const std::vector<Case> cases = {
      {HistoryExportScope::last_100, 151, at_150},     {HistoryExportScope::last_200, 51, std::nullopt},
      {HistoryExportScope::last_300, 1, std::nullopt}, {HistoryExportScope::last_500, 1, std::nullopt},
      {HistoryExportScope::last_1000, 1, std::nullopt}, {HistoryExportScope::last_2000, 1, std::nullopt},
      {HistoryExportScope::since_latest_checkpoint, 241, at_240},
  };
  for (const Case& c : cases) {
    const HistoryExportScope scope(c.scope);
    auto exported = vp::build_verified_export("p1", scope);
    ASSERT_TRUE(exported.has_value()) << scope.word() << ": " << code(exported.error());
    EXPECT_EQ(exported->scope, scope.word());
    EXPECT_EQ(exported->chain_head_hash, rows.events.back().event_hash);
    EXPECT_EQ(exported->event_count, static_cast<std::uint64_t>(250 - c.first + 1)) << scope.word();
    const HistorySlicePackage package = vp::parse_verified_slice_package(exported->package_bytes).value();
    EXPECT_EQ(package.manifest.first_chain_position, c.first) << scope.word();
    EXPECT_EQ(package.manifest.last_chain_position, 250);
    // Positions start at 1 and indexes at 0, so the event before position first sits at index
    // first - 2: for 151 that is index 149, event 150. Position 1 has no event before it and takes
    // the genesis hash, which also keeps the index from going negative.
    EXPECT_EQ(package.manifest.range_predecessor_hash,
              c.first == 1 ? kGenesis : rows.events[static_cast<std::size_t>(c.first - 2)].event_hash);
    EXPECT_EQ(package.manifest.anchor_checkpoint, c.anchor) << scope.word();
  }
  // A slice export never adds a checkpoint.
  EXPECT_EQ(ledger_rows("p1").checkpoints.size(), 2u);

  // Nothing after the newest checkpoint: nothing to export.
  ASSERT_TRUE(vs::create_integrity_checkpoint("p1").has_value());
  EXPECT_EQ(outcome(vp::build_verified_export("p1", HistoryExportScope::since_latest_checkpoint)), "vellum_invalid");
}

TEST_F(LedgerPortability, SinceLatestCheckpointWithoutACheckpointIsRefused) {
  ingest_events("p1", 1, 3);
  EXPECT_EQ(outcome(vp::build_verified_export("p1", HistoryExportScope::since_latest_checkpoint)), "vellum_invalid");
  // The same three events export under another scope, which shows that the refusal above comes
  // from the missing checkpoint and not from the history or the ledger. Fewer than 100 events are
  // no obstacle to LAST_100.
  EXPECT_EQ(outcome(vp::build_verified_export("p1", HistoryExportScope::last_100)), "ok");
}

TEST_F(LedgerPortability, BadProjectIdsAreRefusedBeforeTheLedgerIsOpened) {
  for (const std::string& id : {std::string(), std::string(257, 'p'), std::string("p\x01"), std::string("p\x7f"),
                                std::string("p\xc2\x85")}) {
    // The ids are empty, 257 bytes long, or hold a control character: 0x01, 0x7f, and U+0085 in
    // its two UTF-8 bytes. The code itself shows the order of the checks: this home has no ledger,
    // so opening it first would have answered vellum_store_failed.
    EXPECT_EQ(outcome(vp::export_snapshot(id)), "vellum_invalid");
    EXPECT_EQ(outcome(vp::build_verified_export(id, HistoryExportScope::full_project)), "vellum_invalid");
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvana" / "pavo-connect" / "profiles" / "vellum.v1.sqlite3"));
  // The opener never creates the database either.
  EXPECT_EQ(outcome(vs::open_existing_connection()), "vellum_store_failed");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvana" / "pavo-connect" / "profiles" / "vellum.v1.sqlite3"));
}

// An event appended between the export's chain walk and its read: the heads
// differ and the export fails rather than hand out a package of neither.
int append_on_second_open(sqlite3*, char**, const sqlite3_api_routines*);
// SQLite takes a plain function pointer, which cannot capture anything, so the count and the flag
// are globals. The test resets both before it registers the function.
int g_opens = 0;
bool g_appended = false;

// SQLite runs this for each connection opened while it is registered. The first open belongs to
// the chain walk, and the event is added as the second begins. Connections opened by the ingest
// itself come back here with a higher count and pass through. Any result other than SQLITE_OK
// would make the open fail.
int append_on_second_open(sqlite3*, char**, const sqlite3_api_routines*) {
  if (++g_opens == 2 && !g_appended) {
    g_appended = true;
    EXPECT_TRUE(vs::ingest(event_input("p1", 99)).has_value());
  }
  return SQLITE_OK;
}

TEST_F(LedgerPortability, AnEventAppendedDuringTheExportFailsIt) {
  ingest_events("p1", 1, 3);
  g_opens = 0;
  g_appended = false;
  // The registration holds for the whole process, so it is cancelled straight after the export;
  // otherwise later opens, in this test and in others, would be counted as well. The cast is
  // needed because the function is declared to SQLite as one without arguments, though it is
  // called with three.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&append_on_second_open));
  auto exported = vp::build_verified_export("p1", HistoryExportScope::last_100);
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&append_on_second_open));
  // Without this the test could pass for another reason: an export that failed before its second
  // open would never have met the appended event.
  ASSERT_TRUE(g_appended);
  EXPECT_EQ(outcome(exported), "vellum_integrity_failed");
  EXPECT_EQ(ledger_rows("p1").events.size(), 4u);
}

// A producer appends to the project as soon as an import has committed,
// before the import walks the chain again: the import did all it was asked,
// and the chain runs through the package's head.
bool g_append_armed = false;

// Only sets the flag. Returning nullopt injects no fault, so the import goes on to commit.
// Appending right here would be too early, as the import's transaction is still open.
std::optional<std::string> arm_append_at_commit(std::string_view point) {
  if (point == "ledger:import:before_commit") g_append_armed = true;
  return std::nullopt;
}

void append_when_armed(SQLite::Database&) {
  // The flag is cleared before the ingest starts. The ingest needs a ledger connection too, and if
  // this hook found the flag still set on that one, it would append again from within itself.
  if (std::exchange(g_append_armed, false)) {
    EXPECT_TRUE(vs::ingest(event_input("p1", 99)).has_value());
  }
}

TEST_F(LedgerPortability, AnEventAppendedRightAfterAnImportCommitsLeavesItsSuccess) {
  const auto chain = readable_chain("p1", 600);
  struct Case {
    const char* name;
    std::vector<PortableEventRow> local;
    std::function<std::expected<ImportOutcome, E>()> import;
  };
  // The full package brings 4 events into an empty project. The slice carries 501 to 600 and meets
  // a local history of 550. After the extra event the ledgers should hold 5 and 601 rows.
  const std::string full = text_of(full_package("p1", first_rows(chain, 4), {}));
  const std::string slice_501 = text_of(slice_package(chain, 500));
  const std::vector<Case> cases = {
      {"full", {}, [&] { return vp::import_verified_package(full); }},
      {"slice", first_rows(chain, 550), [&] { return vp::import_verified_slice(slice_501); }},
  };
  for (const Case& c : cases) {
    OtherHome ledger;
    if (!c.local.empty()) seed("p1", c.local);
    // Declared outside the block so that the hooks are gone before the ledger is read for the
    // checks, while the result is still at hand. A default std::expected holds a value, so it is
    // the assignment from import() that makes the later has_value() meaningful.
    std::expected<ImportOutcome, E> imported;
    {
      env::Env armed = testing::with_fault(&arm_append_at_commit);
      armed.ledger_connection = &append_when_armed;
      env::Scoped hooks(std::move(armed));
      imported = c.import();
    }
    // A flag that is still set would mean that no ledger connection was opened after the commit
    // point, and so that nothing was appended. The checks below would then say nothing about the
    // case.
    ASSERT_FALSE(g_append_armed) << c.name;
    ASSERT_TRUE(imported.has_value()) << c.name << ": " << code(imported.error());
    const std::vector<PortableEventRow> events = ledger_rows("p1").events;
    ASSERT_EQ(events.size(), imported->event_count + 1) << c.name;
    // The outcome describes the history as the package left it, not with the later event. In the
    // full case event_count is 4 while the ledger holds 5 rows, so the head is events[3], and the
    // fifth row names it as its predecessor.
    EXPECT_EQ(imported->chain_head_hash, events[imported->event_count - 1].event_hash) << c.name;
    EXPECT_EQ(events.back().predecessor_hash, *imported->chain_head_hash) << c.name;
  }
}

TEST_F(LedgerPortability, FullImportExtendsOnlyAnExactLocalPrefix) {
  const auto chain = readable_chain("p1", 6);
  const auto checkpoints = make_checkpoints(chain, {2, 4});
  const std::string package = text_of(full_package("p1", chain, checkpoints));

  // The ledger starts with events 1 to 3 and the checkpoint ending at 2, both equal to the
  // package's own. What is left to add is events 4 to 6 and the checkpoint ending at 4. The match
  // depends on make_checkpoints giving the same checkpoint for the same rows.
  seed("p1", first_rows(chain, 3), make_checkpoints(first_rows(chain, 3), {2}));
  auto extended = vp::import_verified_package(package);
  ASSERT_TRUE(extended.has_value()) << code(extended.error());
  EXPECT_EQ(extended->inserted_event_count, 3u);
  EXPECT_EQ(extended->event_count, 6u);
  EXPECT_EQ(ledger_rows("p1"), (LedgerRows{chain, checkpoints}));

  // The same events with one checkpoint fewer: only the checkpoint goes in.
  {
    OtherHome other;
    seed("p1", chain, make_checkpoints(chain, {2}));
    auto outcome_ = vp::import_verified_package(package);
    ASSERT_TRUE(outcome_.has_value()) << code(outcome_.error());
    EXPECT_EQ(outcome_->inserted_event_count, 0u);
    EXPECT_EQ(ledger_rows("p1"), (LedgerRows{chain, checkpoints}));
  }

  struct Refusal {
    const char* name;
    std::vector<PortableEventRow> local;
    std::vector<IntegrityCheckpoint> local_checkpoints;
  };
  const auto longer = readable_chain("p1", 7);
  // The third argument picks the event that differs, here event 2. Since each hash covers the one
  // before it, event 3 has another hash too, although event 1 still matches.
  const auto differing = readable_chain("p1", 3, 2);
  // In the last case the five events are a true prefix of the package's six, but the ledger also
  // has a checkpoint ending at 5, which the package does not carry. Checkpoints must be a prefix
  // just as events must.
  const std::vector<Refusal> refusals = {
      {"local history longer", longer, {}},
      {"local history differs", differing, {}},
      {"local checkpoint the package lacks", first_rows(chain, 5), make_checkpoints(first_rows(chain, 5), {2, 4, 5})},
  };
  for (const Refusal& r : refusals) {
    OtherHome other;
    seed("p1", r.local, r.local_checkpoints);
    const auto before = all_rows_of_ledger();
    EXPECT_EQ(outcome(vp::import_verified_package(package)), "vellum_integrity_conflict") << r.name;
    EXPECT_EQ(all_rows_of_ledger(), before) << r.name;
  }
}

TEST_F(LedgerPortability, AnEventIdTakenByAnotherProjectRefusesEitherImport) {
  const auto chain = readable_chain("p1", 3);
  // Project p2 holds an event whose id (and producer identity) p1's third
  // event also uses.
  Json truth = readable_truth("p2", 1);
  truth["event_id"] = chain[2].event_id;
  // The row is built after the id is replaced, so its hashes cover the borrowed id and it seeds p2
  // as a valid first event.
  PortableEventRow taken = row_for_truth(truth, 1, kGenesis);
  seed("p2", {taken});
  const auto before = all_rows_of_ledger();

  // p1 has no local rows, so either package would attach at the start of the chain. Only the id
  // held by p2 is in the way, and the two kinds of import report it with different codes.
  EXPECT_EQ(outcome(vp::import_verified_package(text_of(full_package("p1", chain, {})))), "vellum_integrity_conflict");
  EXPECT_EQ(all_rows_of_ledger(), before);
  EXPECT_EQ(outcome(vp::import_verified_slice(text_of(slice_package(chain, 0)))), "vellum_partial_import_conflict");
  EXPECT_EQ(all_rows_of_ledger(), before);
}

TEST_F(LedgerPortability, SliceImportAttachesAtItsAnchor) {
  const auto chain = readable_chain("p1", 600);
  const std::string slice_501 = text_of(slice_package(chain, 500));

  struct Case {
    const char* name;
    std::vector<PortableEventRow> local;
    std::string expected;
    std::uint64_t inserted;
    std::uint64_t count;
  };
  // The slice holds events 501 to 600 and its anchor is event 500. With 550 local events, 501 to
  // 550 are compared and 50 go in. With 400 the anchor is absent, which has its own code. A
  // differing event 500, or one in the overlap such as 520, is a conflict instead.
  const std::vector<Case> cases = {
      {"550 matching events", first_rows(chain, 550), "ok", 50, 600},
      {"500 matching events", first_rows(chain, 500), "ok", 100, 600},
      {"400 events", first_rows(chain, 400), "vellum_partial_import_missing_anchor", 0, 0},
      {"event 500 differs", readable_chain("p1", 500, 500), "vellum_partial_import_conflict", 0, 0},
      {"an overlapping event differs", readable_chain("p1", 550, 520), "vellum_partial_import_conflict", 0, 0},
      {"every row already there", chain, "ok", 0, 600},
  };
  for (const Case& c : cases) {
    OtherHome ledger;
    seed("p1", c.local);
    const auto before = all_rows_of_ledger();
    auto imported = vp::import_verified_slice(slice_501);
    ASSERT_EQ(outcome(imported), c.expected) << c.name;
    if (!imported) {
      EXPECT_EQ(all_rows_of_ledger(), before) << c.name;
      continue;
    }
    EXPECT_EQ(imported->inserted_event_count, c.inserted) << c.name;
    EXPECT_EQ(imported->event_count, c.count) << c.name;
    EXPECT_EQ(imported->chain_head_hash, chain.back().event_hash) << c.name;
    EXPECT_EQ(ledger_rows("p1").events, chain) << c.name;
    // With no event to insert, the import must not write anything else either, so the whole file
    // is compared and not just the project's events.
    if (c.inserted == 0) {
      EXPECT_EQ(all_rows_of_ledger(), before) << c.name;
    }
  }
}

TEST_F(LedgerPortability, SliceAlreadyPresentInALedgerThatMovedOnAnswersTheLocalHead) {
  const auto chain = readable_chain("p1", 12);
  seed("p1", chain);
  const auto before = all_rows_of_ledger();
  // The slice carries events 5 to 10 and the ledger already runs to 12. The outcome gives the
  // local count and head, event 12, and not the package's last event, 10.
  auto imported = vp::import_verified_slice(text_of(slice_package(first_rows(chain, 10), 4)));
  ASSERT_TRUE(imported.has_value()) << code(imported.error());
  EXPECT_EQ(imported->inserted_event_count, 0u);
  EXPECT_EQ(imported->event_count, 12u);
  EXPECT_EQ(imported->chain_head_hash, chain.back().event_hash);
  EXPECT_EQ(all_rows_of_ledger(), before);
}

TEST_F(LedgerPortability, GenesisSliceIntoAnEmptyProjectInsertsEveryRow) {
  ingest_events("other", 1, 2);
  const auto chain = readable_chain("p1", 5);
  // A slice that starts after position 0 names the genesis hash as its predecessor, so it needs no
  // local event to attach to. The events of the other project do not count: each project has its
  // own chain.
  auto imported = vp::import_verified_slice(text_of(slice_package(chain, 0)));
  ASSERT_TRUE(imported.has_value()) << code(imported.error());
  EXPECT_EQ(imported->inserted_event_count, 5u);
  EXPECT_EQ(imported->event_count, 5u);
  EXPECT_EQ(ledger_rows("p1").events, chain);
  EXPECT_TRUE(ledger_rows("p1").checkpoints.empty());
}

TEST_F(LedgerPortability, ExportedSliceImportsIntoALedgerHoldingItsPrefix) {
  seed("p1", readable_chain("p1", 120));
  const LedgerRows source = ledger_rows("p1");
  auto slice = vp::build_verified_export("p1", HistoryExportScope::last_100);
  ASSERT_TRUE(slice.has_value());

  OtherHome fresh;
  // Of 120 events the last 100 are 21 to 120. The second ledger holds 1 to 30, so 21 to 30 overlap
  // and are compared, and 31 to 120 are inserted, 90 rows.
  seed("p1", first_rows(source.events, 30));
  auto imported = vp::import_verified_slice(slice->package_bytes);
  ASSERT_TRUE(imported.has_value()) << code(imported.error());
  EXPECT_EQ(imported->inserted_event_count, 90u);
  EXPECT_EQ(ledger_rows("p1").events, source.events);
}

TEST_F(LedgerPortability, ALocalChainThatDoesNotVerifyIsNeitherExportedNorExtended) {
  const auto chain = readable_chain("p1", 4);
  seed("p1", first_rows(chain, 3));
  {
    // The block closes this connection before the exports and imports open theirs. The update
    // changes the canonical text of event 2 and leaves its stored hash, so recomputing the hash no
    // longer gives the stored value.
    auto db = vs::open_existing_connection();
    ASSERT_TRUE(db.has_value());
    (*db)->exec("UPDATE vellum_events SET canonical_immutable_json='{}' WHERE project_id='p1' AND chain_position=2");
  }
  const auto before = all_rows_of_ledger();
  EXPECT_EQ(outcome(vp::build_verified_export("p1", HistoryExportScope::full_project)), "vellum_integrity_failed");
  EXPECT_EQ(outcome(vp::build_verified_export("p1", HistoryExportScope::last_100)), "vellum_integrity_failed");
  EXPECT_EQ(outcome(vp::import_verified_package(text_of(full_package("p1", chain, {})))), "vellum_integrity_conflict");
  // The slice attaches at event 3, which was not touched, so comparing the anchor alone would find
  // no difference. The refusal shows that the local chain is verified further back than the
  // anchor.
  EXPECT_EQ(outcome(vp::import_verified_slice(text_of(slice_package(chain, 3)))), "vellum_partial_import_conflict");
  EXPECT_EQ(all_rows_of_ledger(), before);
}

// A returned code makes the import fail at the named point with that code; other points pass with
// nullopt. The same point serves both the full and the slice import.
std::optional<std::string> fail_import_commit(std::string_view point) {
  if (point == "ledger:import:before_commit") return std::string(code(StoreError::vellum_store_failed));
  return std::nullopt;
}

TEST_F(LedgerPortability, AFailureBeforeTheCommitLeavesTheLedgerUnchanged) {
  const auto chain = readable_chain("p1", 8);
  seed("p1", first_rows(chain, 3));
  const auto before = all_rows_of_ledger();
  {
    env::Scoped hook(testing::with_fault(&fail_import_commit));
    EXPECT_EQ(outcome(vp::import_verified_package(text_of(full_package("p1", chain, make_checkpoints(chain, {4}))))),
              "vellum_store_failed");
    EXPECT_EQ(all_rows_of_ledger(), before);
    EXPECT_EQ(outcome(vp::import_verified_slice(text_of(slice_package(chain, 3)))), "vellum_store_failed");
    EXPECT_EQ(all_rows_of_ledger(), before);
  }
  // Nothing was left half done: the same import now goes through.
  auto imported = vp::import_verified_slice(text_of(slice_package(chain, 3)));
  ASSERT_TRUE(imported.has_value()) << code(imported.error());
  EXPECT_EQ(imported->inserted_event_count, 5u);
}

// The commit's flush fails after the log took the whole transaction: the
// rows stand and verify, so the import answers by what the ledger holds.
FailingLogSync* g_failing_flush = nullptr;

std::optional<std::string> fail_the_import_commit_flush(std::string_view point) {
  // Armed just before the commit and not when the import starts, so that earlier flushes succeed
  // and the failure falls on the commit. nullopt lets the commit itself go ahead.
  if (point == "ledger:import:before_commit") g_failing_flush->arm();
  return std::nullopt;
}

TEST_F(LedgerPortability, AnImportWhoseCommitFlushFailsAnswersByWhatTheLedgerHolds) {
  const auto chain = readable_chain("p1", 400);
  const auto checkpoints = make_checkpoints(chain, {100});
  struct Case {
    const char* name;
    std::vector<PortableEventRow> local;
    std::function<std::expected<ImportOutcome, E>()> import;
    std::size_t events_after;
    std::size_t checkpoints_after;
  };
  // Both cases insert 200 events. The full package puts 1 to 200 and one checkpoint into an empty
  // project; the slice puts 201 to 400 after a local history of 200 and brings no checkpoint.
  const std::string full = text_of(full_package("p1", first_rows(chain, 200), checkpoints));
  const std::string slice = text_of(slice_package(chain, 200));
  const std::vector<Case> cases = {
      {"full", {}, [&] { return vp::import_verified_package(full); }, 200, 1},
      {"slice", first_rows(chain, 200), [&] { return vp::import_verified_slice(slice); }, 400, 0},
  };
  for (const Case& c : cases) {
    OtherHome ledger;
    if (!c.local.empty()) seed("p1", c.local);
    std::expected<ImportOutcome, E> imported;
    {
      // The order matters: the hook is declared after flush and so is removed before it, which
      // means the global pointer is never used once flush is gone. Leaving the block also ends the
      // failing flushes before the ledger is read.
      FailingLogSync flush;
      g_failing_flush = &flush;
      env::Scoped hook(testing::with_fault(&fail_the_import_commit_flush));
      imported = c.import();
      ASSERT_TRUE(flush.fired()) << c.name;
    }
    ASSERT_TRUE(imported.has_value()) << c.name << ": " << code(imported.error());
    EXPECT_EQ(imported->inserted_event_count, 200u) << c.name;
    EXPECT_EQ(imported->event_count, c.events_after) << c.name;
    EXPECT_EQ(imported->chain_head_hash, chain[c.events_after - 1].event_hash) << c.name;
    const LedgerRows rows = ledger_rows("p1");
    EXPECT_EQ(rows.events, first_rows(chain, c.events_after)) << c.name;
    EXPECT_EQ(rows.checkpoints.size(), c.checkpoints_after) << c.name;
    auto walk = vs::verify_project_full("p1");
    ASSERT_TRUE(walk.has_value()) << c.name;
    EXPECT_EQ(walk->status, "VERIFIED") << c.name;
    // The steps after the commit ran: the chronicle reads the new rows.
    auto page = vellum_commands::query("p1", std::nullopt, 1, {});
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error();
    ASSERT_FALSE(page->empty()) << c.name;
    // A page of one event holds the newest, so its position must equal the length of the history:
    // 200 in the full case and 400 in the slice case.
    EXPECT_EQ(page->front().chain_position, static_cast<std::int64_t>(c.events_after)) << c.name;
  }
}

// Whatever an import would refuse is never exported: a row whose chain
// verifies but whose truth the chronicle cannot read fails the export
// before a checkpoint is added; a slice without it goes out.
TEST_F(LedgerPortability, AnExportRefusesARowThatAnImportWouldRefuse) {
  ingest_events("p1", 1, 2);
  Json unreadable = readable_truth("p1", 3);
  unreadable["target_refs"] = nullptr;
  // Goes in past the import, which would refuse it. Position and predecessor continue the two
  // ingested events, so the chain verifies and the unreadable truth is the only thing wrong.
  insert_raw(row_for_truth(unreadable, 3, ledger_rows("p1").events.back().event_hash));
  ASSERT_EQ(vs::verify_project_full("p1")->status, "VERIFIED");
  // Ends at event 3, so the range since the latest checkpoint is event 4 alone and leaves out the
  // unreadable row. Event 4 is still unsealed, and a full export that added its checkpoint before
  // reading the rows would change the ledger.
  ASSERT_TRUE(vs::create_integrity_checkpoint("p1").has_value());
  ingest_events("p1", 4, 4);
  const auto before = all_rows_of_ledger();

  EXPECT_EQ(outcome(vp::build_verified_export("p1", HistoryExportScope::full_project)), "vellum_invalid");
  EXPECT_EQ(outcome(vp::build_verified_export("p1", HistoryExportScope::last_100)), "vellum_invalid");
  EXPECT_EQ(all_rows_of_ledger(), before);

  auto after_it = vp::build_verified_export("p1", HistoryExportScope::since_latest_checkpoint);
  ASSERT_TRUE(after_it.has_value()) << code(after_it.error());
  EXPECT_EQ(after_it->event_count, 1u);
}

// The package's length is known before it is written, to the byte: one
// byte under it refuses the export with its own code and records nothing,
// the length itself exports the same bytes. The rows carry every kind of
// character that the two escapings of a package treat apart.
class FixedClock {
 public:
  // Checkpoints and manifests carry the time they were made. With the clock held still, two homes
  // that receive the same calls end up with the same bytes, which the comparison of packages and
  // lengths needs. The override lasts as long as the object.
  FixedClock() : scoped_(testing::with_clock(testing::fixed_clock(1700000000123))) {}

 private:
  env::Scoped scoped_;
};

// Quotes and backslashes in the project id reach the manifest and the
// checkpoint lines too.
constexpr std::string_view kAwkward = "p\"\\1";

// Leaves six events and one checkpoint: three ingested, one written raw, a checkpoint ending at 4,
// then two more. Events 5 and 6 stay unsealed on purpose, so a full export has to add a second
// checkpoint.
void build_awkward_history() {
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(vs::ingest(event_input(kAwkward, n, "q\"b\\s\x01\x1f\t\n\b\f\r \xc3\xa9 \xf0\x9f\x98\x80")).has_value());
  }
  PortableEventRow raw = row_for_truth(readable_truth(kAwkward, 4), 4, ledger_rows(kAwkward).events.back().event_hash);
  // Members outside the hashes are stored as given, control bytes and all.
  raw.producer_event_id = "raw\x01\x1f\b\t\n\f\r\"\\";
  raw.recorded_at = "\x7f\xc2\x85";
  insert_raw(raw);
  ASSERT_TRUE(vs::create_integrity_checkpoint(kAwkward).has_value());
  ingest_events(kAwkward, 5, 6);
}

TEST_F(LedgerPortability, AnExportLongerThanTheLimitIsRefusedBeforeAnythingIsRecorded) {
  FixedClock clock;
  std::string full_bytes;
  std::string slice_bytes;
  {
    OtherHome first;
    build_awkward_history();
    // The full export runs first and adds its checkpoint to this home. Its length therefore
    // includes a checkpoint line that the second home does not have yet.
    auto full = vp::build_verified_export(kAwkward, HistoryExportScope::full_project);
    ASSERT_TRUE(full.has_value()) << code(full.error());
    ASSERT_EQ(ledger_rows(kAwkward).checkpoints.size(), 2u);
    full_bytes = std::move(full->package_bytes);
    auto slice = vp::build_verified_export(kAwkward, HistoryExportScope::last_100);
    ASSERT_TRUE(slice.has_value()) << code(slice.error());
    slice_bytes = std::move(slice->package_bytes);
  }
  // The same history again, where the full export has yet to seal it.
  OtherHome second;
  build_awkward_history();
  const auto before = all_rows_of_ledger();
  // The limits are far too small, the length of the slice, and one byte short. In each case the
  // length has to include the checkpoint that is still to be made, yet a refusal must not leave
  // that checkpoint behind.
  for (const std::size_t limit : {std::size_t{1}, slice_bytes.size(), full_bytes.size() - 1}) {
    EXPECT_EQ(outcome(vp::build_verified_export(kAwkward, HistoryExportScope::full_project, limit)),
              "vellum_export_too_large")
        << limit;
  }
  EXPECT_EQ(outcome(vp::build_verified_export(kAwkward, HistoryExportScope::last_100, slice_bytes.size() - 1)),
            "vellum_export_too_large");
  EXPECT_EQ(all_rows_of_ledger(), before);

  auto slice = vp::build_verified_export(kAwkward, HistoryExportScope::last_100, slice_bytes.size());
  ASSERT_TRUE(slice.has_value()) << code(slice.error());
  // This slice is taken before the history is sealed, the one in the first home after it. They are
  // equal because six events fit into LAST_100: the slice starts at event 1 and has no anchor that
  // a newer checkpoint could change.
  EXPECT_EQ(slice->package_bytes, slice_bytes);
  auto full = vp::build_verified_export(kAwkward, HistoryExportScope::full_project, full_bytes.size());
  ASSERT_TRUE(full.has_value()) << code(full.error());
  EXPECT_EQ(full->package_bytes, full_bytes);
}

TEST_F(LedgerPortability, ARowThatNoReaderCouldReadRefusesTheWholePackage) {
  ingest_events("p1", 1, 2);
  const LedgerRows local = ledger_rows("p1");
  // Chains and verifies, but neither the projection nor the chronicle could
  // read it.
  std::vector<PortableEventRow> chain = local.events;
  chain.push_back(row_for_truth(Json{{"event_id", "e1"}, {"project_id", "p1"}}, 3, chain.back().event_hash));
  // A readable event follows the unreadable one, so the bad row is neither the first nor the last
  // of the package.
  chain.push_back(row_for_truth(readable_truth("p1", 4), 4, chain.back().event_hash));
  // Shows that the chain itself is in order. The refusals below must then come from the check that
  // a row can be read, which also explains vellum_invalid where a broken chain would give another
  // code.
  ASSERT_TRUE(vp::verify_events("p1", chain).has_value());
  const auto before = all_rows_of_ledger();

  EXPECT_EQ(outcome(vp::import_verified_package(text_of(full_package("p1", chain, {})))), "vellum_invalid");
  EXPECT_EQ(all_rows_of_ledger(), before);
  // The slice holds events 2 to 4 and attaches to the local event 1. Event 2 is already there and
  // event 4 could be read, but neither import takes the good rows and skips the bad one.
  EXPECT_EQ(outcome(vp::import_verified_slice(text_of(slice_package(chain, 1)))), "vellum_invalid");
  EXPECT_EQ(all_rows_of_ledger(), before);

  auto page = vellum_commands::query("p1", std::nullopt, 10, {});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->size(), 2u);
}

}  // namespace
}  // namespace pavo::portability_test
