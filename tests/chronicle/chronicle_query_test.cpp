// The chronicle query and the facets on a real ledger in a temporary home.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chronicle_fixture.h"
#include "core/sqlite.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
namespace vc = vellum_commands;
using chronicle_test::ids;
using chronicle_test::keys;
using chronicle_test::seed;
using chronicle_test::Spec;
using json::Json;

// Runs the chronicle query and the facet counts against a real SQLite ledger that each test fills
// itself. A query first brings the ledger's projection up to date and then reads events newest
// first, one more than the limit so that the caller can tell whether another page follows. Tables
// of filters are compared with expected events, and further tests damage or move the ledger file
// to fix which failures are errors and which read as empty. The facet tests reuse this fixture but
// open their own connection after asking for the projection.
class ChronicleQuery_ : public ::testing::Test {
 protected:
  testing::TempHome home;

  // The filters come first so that most calls can leave out the rest. They go straight to the
  // query without normalisation, so the checks seen here are the query's own.
  vc::CommandResult<std::vector<ChronicleEvent>> run(const ChronicleQuery& q, std::uint32_t limit = 100,
                                                     std::optional<std::int64_t> before = std::nullopt,
                                                     const std::string& project = "demo") {
    // The result may hold limit + 1 events, and cutting it down is left to the caller.
    return vc::query(project, before, limit, q);
  }

  // Events of several shapes, oldest first: e1 .. e6.
  void seed_mixed() {
    // The shapes are chosen in near-miss pairs: e1 and e2 differ in the case of their actor kind,
    // while e3 and e4 have names that an unescaped LIKE wildcard would confuse. e3 and e4 also
    // share one time, so their order has to come from the sequence.
    seed("demo", {.id = "e1", .actor = Json{{"kind", "agent"}, {"id", "claude"}}, .action = "write.create",
                  .occurred_ms = 1000, .paths = {"src/a.txt"}, .timeline = "tl-1", .run = "r1"});
    seed("demo", {.id = "e2", .family = "PAVO_WRITE", .actor = Json{{"kind", "Agent"}, {"id", "Other"}},
                  .action = "write.edit", .result = "failed", .occurred_ms = 2000, .paths = {"src/b.txt"}});
    seed("demo", {.id = "e3", .actor = Json{{"kind", "axb"}}, .action = "50%_done", .result = "blocked",
                  .occurred_ms = 3000, .paths = {"src/a.txt", "src/c.txt"}, .timeline = "tl-2", .run = "r2"});
    seed("demo", {.id = "e4", .family = "RUN", .actor = Json{{"kind", "a_b"}}, .action = "50x_done",
                  .result = "unknown", .occurred_ms = 3000});
    // Belongs to another project but names the same path as e1, so a query that forgot its project
    // condition would return it.
    seed("other", {.id = "o1", .paths = {"src/a.txt"}});
    seed("demo", {.id = "e5", .occurred_ms = 5000, .paths = {"src/a.txt"}, .timeline = "tl-1"});
  }
};

TEST_F(ChronicleQuery_, EveryFilterAndSearchKeySelectsItsEvents) {
  seed_mixed();
  // A hash is known only once the event has been stored, so it is read back through an unfiltered
  // query.
  auto hash_of = [&](const std::string& id) {
    auto all = run({});
    for (const ChronicleEvent& e : *all)
      if (e.event_id == "demo/" + id) return e.integrity.event_hash;
    return std::string();
  };
  const std::string e3_hash = hash_of("e3");
  // Both time bounds are inclusive, and separate conditions all have to hold. A result filter that
  // contradicts a result term therefore selects nothing, which is not an error, whereas
  // contradicting paths are refused in a later test.
  const std::vector<std::pair<ChronicleQuery, std::vector<std::string>>> cases = {
      {{}, {"e5", "e4", "e3", "e2", "e1"}},
      {{.families = {"PAVO_WRITE", "RUN"}}, {"e4", "e2"}},
      {{.actor_key = "agent:claude"}, {"e1"}},
      {{.actor_key = "Agent"}, {}},  // "=" is exact
      {{.thread_key = "run_id:r2"}, {"e3"}},
      {{.timeline_id = "tl-1"}, {"e5", "e1"}},
      {{.result = "failed"}, {"e2"}},
      {{.occurred_after_ms = 3000}, {"e5", "e4", "e3"}},
      {{.occurred_before_ms = 2000}, {"e2", "e1"}},
      {{.occurred_after_ms = 3000, .occurred_before_ms = 3000}, {"e4", "e3"}},
      {{.target_path = "src/a.txt"}, {"e5", "e3", "e1"}},
      {{.target_path = "src/a"}, {}},  // exact, no prefix
      {{.timeline_id = "tl-1", .target_path = "src/a.txt"}, {"e5", "e1"}},
      {{.search = "path:src/c.txt"}, {"e3"}},
      {{.target_path = "src/a.txt", .search = "path:src/a.txt"}, {"e5", "e3", "e1"}},
      {{.search = "actor:Agent"}, {"e2", "e1"}},  // ASCII case ignored by LIKE
      {{.search = "actor:a_b"}, {"e4"}},          // "_" is literal: "axb" stays out
      {{.search = "action:50%"}, {"e3"}},         // "%" is literal
      {{.search = "action:write. result:failed"}, {"e2"}},
      {{.search = "action:write. action:write.c"}, {"e1"}},  // terms of one key all hold
      {{.search = "thread:RUN_ID:"}, {"e3", "e1"}},
      {{.search = "event:demo/e"}, {"e5", "e4", "e3", "e2", "e1"}},
      {{.search = "event:demo/e4"}, {"e4"}},
      {{.search = "hash:" + e3_hash.substr(0, 12)}, {"e3"}},
      {{.result = "success", .search = "result:blocked"}, {}},
  };
  for (const auto& [q, expected] : cases) {
    auto got = run(q);
    ASSERT_TRUE(got.has_value()) << got.error() << " for " << q.search.value_or("-");
    EXPECT_EQ(ids(*got), expected) << "search " << q.search.value_or("-") << " path "
                                   << q.target_path.value_or("-");
  }
}

// A fixed history of two interleaved projects, paged with a small limit
// through every kind of filter and a few mixes of them: each walk of the
// pages gives exactly the events that the filters name, newest first, with
// each page's cursor where the next page begins; the times run out of step
// with the sequence, as they do when events arrive late.
TEST_F(ChronicleQuery_, EveryWalkOfThePagesGivesExactlyTheNamedEvents) {
  // Keeps the index that generated an event, so that the expected answer can be computed by
  // arithmetic instead of by another query. The sequence stays 0 until the batch has been stored.
  struct Seeded {
    int n;
    std::int64_t sequence;
    Spec spec;
  };
  static const char* kFamilies[] = {"WORKSPACE_WATCHER", "PAVO_WRITE", "RUN"};
  static const char* kResults[] = {"success", "failed", "blocked", "unknown"};
  std::vector<CanonicalEventInput> inputs;
  std::vector<Seeded> demo;
  for (int n = 0; n < 240; ++n) {
    // Members repeat with periods 3, 4, 2 and 6, so filters overlap in many combinations. 37
    // shares no factor with 240, which gives all the events different times out of step with their
    // order: e1 gets 1370, e7 gets 1190.
    Spec spec{.id = "e" + std::to_string(n),
              .family = kFamilies[n % 3],
              .actor = Json{{"kind", "agent"}, {"id", "A" + std::to_string(n % 4)}},
              .action = n % 2 ? "write.edit" : "workspace.file_changed",
              .result = kResults[n % 4],
              .occurred_ms = 1000 + (n * 37 % 240) * 10,
              .paths = {"src/f" + std::to_string(n % 6)}};
    // Every fourth event names a second path, for example e8 with src/f2 and src/g3. Such an event
    // must be found by either path and still appear once.
    if (n % 4 == 0) spec.paths.push_back("src/g" + std::to_string(n % 5));
    if (n % 3 == 0) spec.timeline = "tl-" + std::to_string(n % 2);
    // Events at multiples of 5 get no run and so no thread key, which lets the thread filters meet
    // rows without one.
    if (n % 5 != 0) spec.run = "r" + std::to_string(n % 3);
    inputs.push_back(chronicle_test::event_input("demo", spec));
    demo.push_back({n, 0, spec});
    // Adds 48 events of another project in between, all naming src/f0, a path that one of the
    // cases below filters by.
    if (n % 5 == 0) inputs.push_back(chronicle_test::event_input("other", {.id = "o" + std::to_string(n), .paths = {"src/f0"}}));
  }
  const vellum_store::IngestBatch batch = vellum_store::ingest_all(inputs);
  ASSERT_FALSE(batch.error);
  ASSERT_EQ(batch.stored.size(), inputs.size());
  auto next = demo.begin();
  // demo holds its events in the order they were added to the inputs, so stepping through it at
  // each demo input pairs an event with its own stored sequence.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].project_id == "demo") (next++)->sequence = batch.stored[i].sequence;
  for (const Seeded& e : demo) ASSERT_GT(e.sequence, 0) << e.n;

  const auto has = [](const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  using Named = std::function<bool(const Seeded&)>;
  // The right-hand side restates the filter as a rule on the generated data. Since it never
  // touches the ledger, an error in the SQL cannot hide in the expected values.
  const std::vector<std::pair<ChronicleQuery, Named>> cases = {
      {{}, [](auto&) { return true; }},
      {{.families = {"PAVO_WRITE", "RUN"}}, [](auto& e) { return e.n % 3 != 0; }},
      {{.actor_key = "agent:A1"}, [](auto& e) { return e.n % 4 == 1; }},
      {{.thread_key = "run_id:r2"}, [](auto& e) { return e.n % 5 != 0 && e.n % 3 == 2; }},
      {{.result = "blocked"}, [](auto& e) { return e.n % 4 == 2; }},
      {{.occurred_after_ms = 1500, .occurred_before_ms = 2200},
       [](auto& e) { return e.spec.occurred_ms >= 1500 && e.spec.occurred_ms <= 2200; }},
      {{.occurred_after_ms = 3000}, [](auto& e) { return e.spec.occurred_ms >= 3000; }},
      {{.target_path = "src/f2"}, [&](auto& e) { return has(e.spec.paths, "src/f2"); }},
      {{.target_path = "src/g3"}, [&](auto& e) { return has(e.spec.paths, "src/g3"); }},
      {{.timeline_id = "tl-1"}, [](auto& e) { return e.spec.timeline == "tl-1"; }},
      {{.timeline_id = "tl-0", .target_path = "src/f0"},
       [&](auto& e) { return e.spec.timeline == "tl-0" && has(e.spec.paths, "src/f0"); }},
      {{.families = {"RUN"}, .result = "failed", .target_path = "src/f5"},
       [&](auto& e) { return e.n % 3 == 2 && e.n % 4 == 1 && has(e.spec.paths, "src/f5"); }},
      {{.actor_key = "agent:A0", .occurred_before_ms = 1800, .target_path = "src/g0"},
       [&](auto& e) { return e.n % 4 == 0 && e.spec.occurred_ms <= 1800 && has(e.spec.paths, "src/g0"); }},
      {{.search = "path:src/f1 action:WRITE."}, [&](auto& e) { return has(e.spec.paths, "src/f1") && e.n % 2 == 1; }},
      {{.search = "actor:agent:a3 result:unknown"}, [](auto& e) { return e.n % 4 == 3; }},
      {{.search = "thread:run_id:r"}, [](auto& e) { return e.n % 5 != 0; }},
      {{.search = "event:demo/e1"},
       [](auto& e) { return e.spec.id.rfind("e1", 0) == 0; }},
      {{.search = "action:WRITE."}, [](auto& e) { return e.n % 2 == 1; }},
      {{.occurred_after_ms = 1500, .occurred_before_ms = 2200, .search = "event:DEMO/E1 action:WORK"},
       [](auto& e) {
         // The search is in capitals and the ids are in small letters, so this case also needs
         // ASCII case to be ignored. The prefix e1 covers e1, e10 to e19 and e100 to e199 before
         // the other conditions narrow it.
         return e.spec.occurred_ms >= 1500 && e.spec.occurred_ms <= 2200 && e.spec.id.rfind("e1", 0) == 0 &&
                e.n % 2 == 0;
       }},
      {{.timeline_id = "tl-0", .search = "event:demo/e2 action:work"},
       [](auto& e) { return e.spec.timeline == "tl-0" && e.spec.id.rfind("e2", 0) == 0 && e.n % 2 == 0; }},
      {{.actor_key = "agent:nobody"}, [](auto&) { return false; }},
  };
  for (const auto& [q, named] : cases) {
    const std::string label = "case " + std::to_string(&q - &cases.front().first) + " search " +
                              q.search.value_or("-") + " path " + q.target_path.value_or("-");
    std::vector<std::int64_t> expected;
    // Events were added oldest first, so walking backwards gives the newest-first order of the
    // pages.
    for (auto it = demo.rbegin(); it != demo.rend(); ++it)
      if (named(*it)) expected.push_back(it->sequence);
    std::vector<std::int64_t> walked;
    std::optional<std::int64_t> before;
    // A bound against a cursor that does not advance. The longest walk, all 240 events at 7 a
    // page, takes 35 pages.
    for (int page = 0; page < 100; ++page) {
      auto got = run(q, 7, before);
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      // One event more than the page when more follow.
      const std::size_t left = expected.size() - walked.size();
      // With a limit of 7, 8 events come back while more than 7 are left. The subtraction above
      // cannot wrap, because walked grows only by events already matched with expected.
      ASSERT_EQ(got->size(), std::min<std::size_t>(left, 8)) << label;
      for (std::size_t i = 0; i < got->size(); ++i) {
        // The eighth event is checked as well, although it belongs to the next page and will be
        // read again there.
        ASSERT_EQ((*got)[i].sequence, expected[walked.size() + i]) << label << " page " << page;
      }
      // No extra event means this is the last page. A remainder of exactly 7 ends here too,
      // without a further empty page.
      if (got->size() <= 7) {
        for (const ChronicleEvent& e : *got) walked.push_back(e.sequence);
        break;
      }
      for (std::size_t i = 0; i < 7; ++i) walked.push_back((*got)[i].sequence);
      // The cursor is the last event kept, not the extra one. As it is exclusive, taking the
      // eighth would skip that event altogether.
      before = walked.back();
    }
    EXPECT_EQ(walked, expected) << label;
  }

  // A few answers pinned as they stand.
  EXPECT_EQ(ids(run({.target_path = "src/g3"}, 4)), (std::vector<std::string>{"e228", "e208", "e188", "e168", "e148"}));
  // The four times 1500 to 1530 come from remainders 50 to 53. Since 37 * 13 is 1 modulo 240,
  // index 13 * 50 % 240 = 170 has time 1500 and each later time adds 13, up to e209.
  EXPECT_EQ(ids(run({.occurred_after_ms = 1500, .occurred_before_ms = 1530}, 10)),
            (std::vector<std::string>{"e209", "e196", "e183", "e170"}));
  EXPECT_EQ(ids(run({.timeline_id = "tl-1", .search = "hash:" + std::string(64, 'f')}, 10)),
            (std::vector<std::string>{}));
}

TEST_F(ChronicleQuery_, PathTermsThatDisagreeAndUnknownResultWordsAreRefused) {
  seed_mixed();
  // Two different paths are refused whether they come from filter and term or from two terms,
  // while naming the same path twice is accepted above. Result words are compared with their case.
  for (const ChronicleQuery& q : {ChronicleQuery{.target_path = "src/b.txt", .search = "path:src/a.txt"},
                                  ChronicleQuery{.search = "path:src/a.txt path:src/b.txt"},
                                  ChronicleQuery{.search = "result:Failed"}}) {
    auto got = run(q);
    ASSERT_FALSE(got.has_value()) << q.search.value_or("-");
    EXPECT_EQ(error_of(got), "vellum_query_invalid");
  }
}

TEST_F(ChronicleQuery_, PagesReadOneEventMoreThanTheLimitNewestFirst) {
  std::vector<std::int64_t> seqs;
  for (int i = 1; i <= 5; ++i) seqs.push_back(seed("demo", {.id = "e" + std::to_string(i)}));
  auto page = run({}, 3);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(ids(page), (std::vector<std::string>{"e5", "e4", "e3", "e2"}));
  // seqs[2] is e3, which is itself excluded. Two events for a limit of 3 show that nothing
  // follows.
  auto rest = run({}, 3, seqs[2]);
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ(ids(run({}, 0)), (std::vector<std::string>{"e5", "e4"})) << "0 is taken as 1";
  EXPECT_TRUE(run({}, 3, 1).value().empty());
  // A project without events reads as empty, unlike the id with a control character below, which
  // is an error.
  EXPECT_TRUE(run({}, 3, std::nullopt, "nobody").value().empty());
  EXPECT_EQ(error_of(run({}, 3, std::nullopt, "a\x01")), "vellum_query_invalid") << "the projection refuses it";
}

TEST_F(ChronicleQuery_, ALimitAboveOneHundredIsCut) {
  // 102 events are needed: the cut limit of 100 plus the extra event gives 101, which differs from
  // simply returning everything.
  for (int i = 0; i < 102; ++i) seed("demo", {.id = "e" + std::to_string(i)});
  EXPECT_EQ(run({}, 1000).value().size(), 101u);
}

TEST_F(ChronicleQuery_, AnUnreadableTruthEndsTheQueryWithoutAPartialPage) {
  seed("demo", {.id = "e1"});
  seed("demo", {.id = "e2"});
  seed("demo", {.id = "e3"});
  ASSERT_TRUE(run({}).has_value());  // projected
  // The new truth is valid JSON but lacks the other required members. The query above has to run
  // first, so that the projection is built from the intact row.
  chronicle_test::raw_exec(home.path(),
                           "UPDATE vellum_events SET truth_json='{\"event_id\":\"demo/e1\"}' "
                           "WHERE event_id='demo/e1'");
  auto got = run({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(error_of(got), "vellum_event_invalid");
  // A limit of 1 reads e3 and the extra e2 and stops before the damaged e1, so the failure depends
  // on which rows a page touches.
  EXPECT_EQ(ids(run({}, 1)), (std::vector<std::string>{"e3", "e2"})) << "a page without the row reads";
}

TEST_F(ChronicleQuery_, ANewerSchemaIsRefusedByTheProjection) {
  seed("demo", {.id = "e1"});
  // The version number is stored in the database file, so it is still there when the query opens
  // its own connection.
  chronicle_test::raw_exec(home.path(), "PRAGMA user_version=4");
  auto got = run({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(error_of(got), "vellum_version_unsupported");
}

// Between the projection and the page read, the file's metadata cannot be
// read, and not because it is missing: the database path has become a link
// that points at itself. The chronicle reads that as "no events" instead of
// failing, as it does for a missing file.
fs::path g_db;
void swap_in_a_link_loop(SQLite::Database&) {
  // A second call must do nothing: renaming again would put the link in place of the database that
  // was moved away.
  if (fs::is_symlink(g_db)) return;
  fs::rename(g_db, g_db.string() + ".away");
  // The target is a bare file name, resolved in the link's own directory, so the link leads back
  // to itself.
  fs::create_symlink(g_db.filename(), g_db);
}

TEST_F(ChronicleQuery_, AMetadataFailureOtherThanAbsenceReadsAsNoEvents) {
  seed("demo", {.id = "e1"});
  g_db = chronicle_test::ledger_path(home.path());
  auto got = testing::run_with(testing::with_ledger_connection(swap_in_a_link_loop), [&] { return run({}); });
  struct stat st {};
  // Proves that the swap took place and that the path fails with a loop error. Without this, an
  // ordinary missing file could produce the same empty answer.
  ASSERT_NE(::stat(g_db.c_str(), &st), 0);
  EXPECT_EQ(errno, ELOOP);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->empty());
  // Removing a symbolic link leaves its target alone. Once the database is back under its name the
  // event is found again, so the empty answer came from the link and not from lost data.
  fs::remove(g_db);
  fs::rename(g_db.string() + ".away", g_db);
  EXPECT_EQ(run({}).value().size(), 1u);
}

class ChronicleFacets_ : public ChronicleQuery_ {
 protected:
  std::unique_ptr<SQLite::Database> read_only() {
    // The facet functions read through the connection they are given, and this one cannot write,
    // so the projection has to be brought up to date before it is opened.
    vellum_store::ensure_query_projection("demo");
    sqlite::OpenOptions options;
    options.read_only = true;
    return sqlite::open(chronicle_test::ledger_path(home.path()), options);
  }
};

TEST_F(ChronicleFacets_, FacetsCountTheWholeProjectNewestFirst) {
  seed_mixed();
  auto db = read_only();
  auto actors = vc::facet_rows(*db, "demo", "actor_key");
  ASSERT_TRUE(actors.has_value());
  // Ordered by each actor's latest event, e5 down to e1. An actor without an id has its kind alone
  // as the key, as in "a_b".
  EXPECT_EQ(keys(actors->facets), (std::vector<std::string>{"user:local", "a_b", "axb", "Agent:Other", "agent:claude"}));
  EXPECT_FALSE(actors->truncated);
  auto threads = vc::facet_rows(*db, "demo", "thread_key");
  EXPECT_EQ(keys(threads->facets), (std::vector<std::string>{"run_id:r2", "run_id:r1"})) << "NULL keys not counted";
  auto files = vc::file_rows(*db, "demo");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->facets.size(), 3u);
  EXPECT_EQ(files->facets[0].key, "src/a.txt");
  EXPECT_EQ(files->facets[0].event_count, 3) << "the other project's event is not counted";
  // Newest naming event first: e5, e3, e2.
  EXPECT_EQ(keys(files->facets), (std::vector<std::string>{"src/a.txt", "src/c.txt", "src/b.txt"}));
  // Column names are checked against the accepted facet keys as whole words: a real event member
  // such as action is refused, and so is a valid name with a character added.
  EXPECT_EQ(error_of(vc::facet_rows(*db, "demo", "action")), "vellum_query_invalid");
  EXPECT_EQ(error_of(vc::facet_rows(*db, "demo", "actor_key;")), "vellum_query_invalid");
}

TEST_F(ChronicleFacets_, FilesCutAtOneHundredAndTiesGoByPath) {
  // One event names two paths last: they tie and go in path order.
  seed("demo", {.id = "tie", .paths = {"z.txt", "y.txt"}});
  // 98 paths and the 2 of the first event make exactly 100, which fits without being marked as
  // truncated.
  for (int i = 0; i < 98; ++i) seed("demo", {.id = "p" + std::to_string(i), .paths = {"f" + std::to_string(i)}});
  {
    // The inner block closes this connection before the next event is written.
    auto db = read_only();
    auto files = vc::file_rows(*db, "demo");
    ASSERT_EQ(files->facets.size(), 100u);
    EXPECT_FALSE(files->truncated);
    // The event named z.txt first, so this order comes from comparing paths, not from their place
    // in the event.
    EXPECT_EQ(files->facets[98].key, "y.txt");
    EXPECT_EQ(files->facets[99].key, "z.txt");
    EXPECT_EQ(files->facets[98].latest_sequence, files->facets[99].latest_sequence);
  }
  // The 101st path is the newest and goes to the front, which pushes z.txt, last among the tied
  // pair, off the end.
  seed("demo", {.id = "one-more", .paths = {"g"}});
  auto db = read_only();
  auto files = vc::file_rows(*db, "demo");
  ASSERT_EQ(files->facets.size(), 100u);
  EXPECT_TRUE(files->truncated);
  EXPECT_EQ(files->facets.front().key, "g");
  EXPECT_EQ(files->facets.back().key, "y.txt") << "the oldest entry is the one cut";
}

}  // namespace
}  // namespace pavo
