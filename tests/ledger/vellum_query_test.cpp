// The chronicle's page statement on a real ledger: a page led by the
// references of its path or timeline, or by an index of its filter, does
// work in proportion to what it selects, not to the history it passes over.
// The work is counted in SQLite's virtual machine steps, independent of
// timing.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger/vellum_query.h"
#include "ledger_fixture.h"
#include "test_support.h"

namespace pavo::ledger_test {
namespace {

namespace vs = vellum_store;
namespace vq = vellum_query;

std::atomic<std::uint64_t> g_page_steps{0};

int count_page_step(void*) {
  g_page_steps.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

constexpr int kHistory = 3000;

class VellumQueryPage : public ::testing::Test {
 protected:
  testing::TempHome home;

  void SetUp() override {
    // The two oldest events alone name the rare path and the rare
    // timeline, have the rare actor and their action; every other event
    // names common ones. The three oldest occurred long before the rest.
    // Another project's events lie in between.
    std::vector<CanonicalEventInput> events;
    for (int n = 0; n < kHistory; ++n) {
      CanonicalEventInput in = make_event("p", "e" + std::to_string(n));
      in.occurred_at = std::to_string(n < 3 ? kOldMs + n : kRecentMs + n);
      if (n >= 2) in.action = "common.action";
      in.actor = Json{{"kind", "agent"}, {"id", n < 2 ? "rare" : "common"}};
      in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", n < 2 ? "rare.txt" : "common.txt"}},
                        Json{{"kind", "timeline"}, {"ref", n < 2 ? "tl-rare" : "tl-common"}}};
      events.push_back(std::move(in));
      if (n % 3 == 0) events.push_back(make_event("q", "e" + std::to_string(n)));
    }
    const vs::IngestBatch batch = vs::ingest_all(events);
    ASSERT_FALSE(batch.error);
    ASSERT_EQ(batch.stored.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].project_id == "p") sequences_.push_back(batch.stored[i].sequence);
    }
    oldest_hash_ = batch.stored.front().event_hash;
    ASSERT_TRUE(vs::ensure_query_projection("p"));
  }

  static constexpr std::int64_t kOldMs = 1600000000000;
  static constexpr std::int64_t kRecentMs = 1700000000000;
  std::vector<std::int64_t> sequences_;
  std::string oldest_hash_;

  // The rows of one page and the steps it took.
  std::pair<std::size_t, std::uint64_t> page(const vq::PageQuery& query) {
    auto path = vs::database_location();
    EXPECT_TRUE(path);
    auto db = vq::open_reader(*path, 5000);
    EXPECT_TRUE(db);
    if (!db) return {0, 0};
    sqlite3_progress_handler((*db)->getHandle(), 1, &count_page_step, nullptr);
    g_page_steps = 0;
    auto rows = vq::event_page(**db, "p", query);
    EXPECT_TRUE(rows);
    return {rows ? rows->size() : 0, g_page_steps.load()};
  }
};

vq::PageQuery page_query(std::int64_t limit, const std::function<void(vq::PageQuery&)>& filters) {
  vq::PageQuery query;
  query.row_limit = limit;
  filters(query);
  return query;
}

TEST_F(VellumQueryPage, ANarrowPageDoesNotPassOverTheHistory) {
  struct Case {
    const char* name;
    std::function<void(vq::PageQuery&)> filters;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"path", [](auto& q) { q.target_path = "rare.txt"; }, 2},
      {"timeline", [](auto& q) { q.timeline_id = "tl-rare"; }, 2},
      {"path and timeline",
       [](auto& q) {
         q.target_path = "rare.txt";
         q.timeline_id = "tl-rare";
       },
       2},
      {"path with another timeline",
       [](auto& q) {
         q.target_path = "rare.txt";
         q.timeline_id = "tl-common";
       },
       0},
      {"actor", [](auto& q) { q.actor_key = "agent:rare"; }, 2},
      {"path with a search",
       [](auto& q) {
         q.target_path = "rare.txt";
         q.search = {{vq::SearchCondition::Kind::action_prefix, "WORK"}};
       },
       2},
      // A search prefix or a time range that few events pass leads by its
      // own index; the prefix ignores ASCII case, as the index does.
      {"event id prefix", [](auto& q) { q.search = {{vq::SearchCondition::Kind::event_id_prefix, "P/E0"}}; }, 1},
      {"hash prefix",
       [&](auto& q) {
         q.search = {{vq::SearchCondition::Kind::event_hash_prefix, oldest_hash_.substr(0, 12)}};
       },
       1},
      {"action prefix", [](auto& q) { q.search = {{vq::SearchCondition::Kind::action_prefix, "Workspace."}}; }, 2},
      {"action prefix that nothing has",
       [](auto& q) { q.search = {{vq::SearchCondition::Kind::action_prefix, "none"}}; }, 0},
      {"old time range",
       [](auto& q) {
         q.occurred_after_ms = kOldMs;
         q.occurred_before_ms = kOldMs + 1;
       },
       2},
      {"events before an old time", [](auto& q) { q.occurred_before_ms = kOldMs + 5; }, 3},
  };
  for (const Case& c : cases) {
    const auto [rows, steps] = page(page_query(51, c.filters));
    EXPECT_EQ(rows, c.rows) << c.name;
    // A pass over the history costs several steps per event passed.
    EXPECT_LT(steps, 500u) << c.name;
  }
  // What a pass costs: a search that only the two oldest events match, on a
  // column no index holds without case.
  const auto [rows, steps] = page(page_query(51, [](auto& q) {
    q.search = {{vq::SearchCondition::Kind::actor_prefix, "agent:rare"}};
  }));
  EXPECT_EQ(rows, 2u);
  EXPECT_GT(steps, static_cast<std::uint64_t>(kHistory));
}

// A page led by an index of its filter answers what the pass answers, also
// when a selected projection row has lost its event row: the pass fills the
// page from further rows, and so does the led page.
TEST_F(VellumQueryPage, APageLedByAFilterIndexAnswersAsThePass) {
  auto path = vs::database_location();
  ASSERT_TRUE(path);
  const vq::PageQuery old_events = page_query(2, [](auto& q) { q.occurred_before_ms = kOldMs + 5; });
  const vq::PageQuery common_prefix = page_query(2, [](auto& q) {
    q.search = {{vq::SearchCondition::Kind::event_id_prefix, "p/e"}};
  });
  const auto sequences_of = [&](const vq::PageQuery& query) {
    auto db = vq::open_reader(*path, 5000);
    EXPECT_TRUE(db);
    std::vector<std::int64_t> sequences;
    if (!db) return sequences;
    auto rows = vq::event_page(**db, "p", query);
    EXPECT_TRUE(rows);
    if (rows) {
      for (const vq::PageRow& row : *rows) sequences.push_back(row.sequence);
    }
    return sequences;
  };
  // The three old events are e0, e1 and e2; the newest of all is the last.
  const std::int64_t e0 = sequences_[0];
  const std::int64_t e1 = sequences_[1];
  const std::int64_t e2 = sequences_[2];
  EXPECT_EQ(sequences_of(old_events), (std::vector<std::int64_t>{e2, e1}));
  const std::int64_t newest = sequences_.back();
  EXPECT_EQ(sequences_of(common_prefix), (std::vector<std::int64_t>{newest, sequences_[sequences_.size() - 2]}));
  {
    RawDb raw(home.path());
    raw.exec("DELETE FROM vellum_events WHERE sequence=" + std::to_string(e2));
  }
  EXPECT_EQ(sequences_of(old_events), (std::vector<std::int64_t>{e1, e0}));
}

// A page led by the path's references comes back newest first and stops at
// its limit, as a page led by the projection rows does.
TEST_F(VellumQueryPage, APageLedByReferencesIsNewestFirstAndStopsAtItsLimit) {
  auto path = vs::database_location();
  ASSERT_TRUE(path);
  auto db = vq::open_reader(*path, 5000);
  ASSERT_TRUE(db);
  for (const vq::PageQuery& query : {page_query(5, [](auto& q) { q.target_path = "common.txt"; }),
                                     page_query(5, [](auto& q) { q.timeline_id = "tl-common"; }),
                                     page_query(5, [](auto&) {})}) {
    auto rows = vq::event_page(**db, "p", query);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5u);
    for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_GT((*rows)[i - 1].sequence, (*rows)[i].sequence);
    vq::PageQuery next = query;
    next.before_sequence = rows->back().sequence;
    auto more = vq::event_page(**db, "p", next);
    ASSERT_TRUE(more);
    ASSERT_FALSE(more->empty());
    EXPECT_LT(more->front().sequence, rows->back().sequence);
  }
}

}  // namespace
}  // namespace pavo::ledger_test
