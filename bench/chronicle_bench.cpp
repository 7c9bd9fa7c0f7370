// Chronicle figures on a project of 100,000 events, ingested in batches as
// reconciliations hand them over: the first whole page call after that
// ingestion, then one page of 50 events through the query (projection check
// included) without and with each kind of filter, the three facet lists, and
// whole page calls with their reconciliations. Goals: every page call within
// 100 ms; a page filtered by path, by search text or by time range within
// 50 ms. Runs in a temporary home, with the ledger kept warm as the
// application keeps it; prints the median and the slowest of each figure
// beside its goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "chronicle/vellum_commands.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "ledger/vellum_store.h"
#include "test_support.h"

namespace {

using pavo::CanonicalEventInput;
using pavo::ChronicleQuery;
using pavo::json::Json;
namespace vs = pavo::vellum_store;
namespace vc = pavo::vellum_commands;
using Clock = std::chrono::steady_clock;

constexpr long kEvents = 100000;
constexpr long kBatch = 1000;
constexpr int kRounds = 30;
constexpr std::int64_t kFirstMs = 1700000000000;
const std::string kProject = "bench-project";

// A varied history: three producer families, 20 actors, 50 runs, 500 paths
// that 200 events each name, one path that only four events name, every
// 7th event on a timeline, results spread over the four words; one event a
// second.
CanonicalEventInput event(long n) {
  static const char* families[] = {"WORKSPACE_WATCHER", "PAVO_WRITE", "PAVO_RUN"};
  static const char* results[] = {"success", "success", "success", "failed", "blocked", "unknown"};
  CanonicalEventInput in;
  in.event_id = "evt-" + std::to_string(n);
  in.project_id = kProject;
  in.occurred_at = std::to_string(kFirstMs + n * 1000);
  in.recorded_at = in.occurred_at;
  const std::string family = families[n % 3];
  in.identity = {family, "bench-instance", in.event_id};
  in.producer = Json{{"kind", family}, {"instance", "bench-instance"}};
  in.actor = Json{{"kind", "agent"}, {"id", "agent-" + std::to_string(n % 20)}};
  in.action = n % 2 ? "workspace.file_content_changed" : "write.code_edit";
  in.result = results[n % 6];
  in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", "src/module_" + std::to_string(n % 500) + "/file.rs"}}};
  if (n % 25000 == 1) in.target_refs.push_back(Json{{"kind", "workspace_path"}, {"ref", "docs/rare.md"}});
  if (n % 7 == 0) in.target_refs.push_back(Json{{"kind", "timeline"}, {"ref", "tl-" + std::to_string(n % 3)}});
  in.evidence_refs = {Json{{"kind", "run_id"}, {"ref", "run-" + std::to_string(n % 50)}}};
  in.sensitivity = "internal";
  return in;
}

// The events go in through ingestion, a batch at a time; answers the event
// hash of event `keep`.
std::string seed(long keep) {
  std::string kept;
  for (long first = 0; first < kEvents; first += kBatch) {
    std::vector<CanonicalEventInput> batch;
    for (long n = first; n < std::min(kEvents, first + kBatch); ++n) batch.push_back(event(n));
    const vs::IngestBatch stored = vs::ingest_all(batch);
    if (stored.error || stored.stored.size() != batch.size()) {
      std::fprintf(stderr, "ingestion failed\n");
      std::exit(1);
    }
    if (keep >= first && keep < first + kBatch) kept = stored.stored[static_cast<std::size_t>(keep - first)].event_hash;
  }
  return kept;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int g_missed = 0;

void line(const char* label, double median, double slowest, double goal) {
  const bool missed = slowest > goal;
  if (missed) ++g_missed;
  std::printf("%-52s median %7.2f ms  slowest %7.2f ms  goal %3.0f ms%s\n", label, median, slowest, goal,
              missed ? "  MISSED" : "");
}

void report(const char* label, double goal, const std::function<bool()>& run) {
  std::vector<double> ms;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "%s failed\n", label);
      std::exit(1);
    }
    ms.push_back(ms_since(start));
  }
  std::sort(ms.begin(), ms.end());
  line(label, ms[ms.size() / 2], ms.back(), goal);
}

void page(const char* label, double goal, const ChronicleQuery& filters, std::size_t expect) {
  report(label, goal, [&] {
    auto events = vc::query(kProject, std::nullopt, 50, filters);
    return events && events->size() == expect;
  });
}

std::int64_t at_ms(long n) { return kFirstMs + n * 1000; }

}  // namespace

int main() {
  // As the application does (see its main).
  pavo::sqlite::keep_databases_warm(true);
  pavo::testing::TempHome home;
  const auto setup = Clock::now();
  const std::string old_hash = seed(1234);
  std::printf("(setup: %ld events ingested in batches of %ld in %.1f s)\n", kEvents, kBatch, ms_since(setup) / 1000);

  {
    const auto start = Clock::now();
    if (!vc::chronicle_page_runtime(false, kProject, std::nullopt, 50, {})) return 1;
    const double ms = ms_since(start);
    line("first whole page call after the ingestion", ms, ms, 100);
  }

  constexpr double kPage = 100;
  constexpr double kNarrowed = 50;
  page("page of 50, no filter", kPage, {}, 51);
  page("page of 50, one family", kPage, {.families = {"PAVO_WRITE"}}, 51);
  page("page of 50, two families", kPage, {.families = {"PAVO_RUN", "PAVO_WRITE"}}, 51);
  page("page of 50, actor", kPage, {.actor_key = "agent:agent-7"}, 51);
  page("page of 50, thread", kPage, {.thread_key = "run_id:run-7"}, 51);
  page("page of 50, result", kPage, {.result = "blocked"}, 51);
  page("page of 50, timeline", kPage, {.timeline_id = "tl-1"}, 51);
  page("page of 50, time range (recent)", kNarrowed, {.occurred_after_ms = at_ms(60000), .occurred_before_ms = at_ms(90000)},
       51);
  page("page of 50, time range (old, 101 events)", kNarrowed,
       {.occurred_after_ms = at_ms(5000), .occurred_before_ms = at_ms(5100)}, 51);
  page("page of 50, time range (from an old time on)", kNarrowed, {.occurred_after_ms = at_ms(5000)}, 51);
  page("page of 50, target path (200 events)", kNarrowed, {.target_path = "src/module_42/file.rs"}, 51);
  page("page of 50, target path (4 events, 1 in 25,000)", kNarrowed, {.target_path = "docs/rare.md"}, 4);
  page("page of 50, search path:", kNarrowed, {.search = "path:src/module_42/file.rs"}, 51);
  page("page of 50, search actor: and action: prefixes", kNarrowed, {.search = "actor:AGENT:AGENT-1 action:write."},
       51);
  page("page of 50, search thread: prefix", kNarrowed, {.search = "thread:run_id:run-4"}, 51);
  page("page of 50, search result:", kNarrowed, {.search = "result:failed"}, 51);
  page("page of 50, search event: prefix (11 events, old)", kNarrowed, {.search = "event:evt-1234"}, 11);
  page("page of 50, search hash: prefix (one old event)", kNarrowed, {.search = "hash:" + old_hash.substr(0, 16)}, 1);
  page("page of 50, family + actor + path", kNarrowed,
       {.families = {"PAVO_WRITE"}, .actor_key = "agent:agent-2", .target_path = "src/module_2/file.rs"}, 51);
  page("page of 50, timeline + path", kNarrowed, {.timeline_id = "tl-1", .target_path = "src/module_7/file.rs"}, 10);
  page("page of 50, path + search + time range", kNarrowed,
       {.occurred_after_ms = at_ms(20000), .target_path = "src/module_42/file.rs", .search = "action:write."}, 51);
  page("page of 50, rare filter (no match)", kPage, {.actor_key = "agent:nobody"}, 0);
  page("page of 50, search with no match", kNarrowed, {.search = "action:nothing"}, 0);

  const auto path = vc::db_path();
  if (!path) return 1;
  auto db = pavo::vellum_query::open_reader(*path, vc::kReadBusyTimeoutMs);
  if (!db) return 1;
  report("facets: actors", kPage, [&] { return vc::facet_rows(**db, kProject, "actor_key").has_value(); });
  report("facets: threads", kPage, [&] { return vc::facet_rows(**db, kProject, "thread_key").has_value(); });
  report("facets: files", kPage, [&] { return vc::file_rows(**db, kProject).has_value(); });
  report("whole page call (reconciliations, query, facets)", kPage, [&] {
    return vc::chronicle_page_runtime(false, kProject, std::nullopt, 50, {}).has_value();
  });
  report("whole page call, filtered by path", kPage, [&] {
    return vc::chronicle_page_runtime(false, kProject, std::nullopt, 50, {.target_path = "docs/rare.md"}).has_value();
  });
  report("whole page call, second page by its cursor", kPage, [&] {
    return vc::chronicle_page_runtime(false, kProject, kEvents - 50, 50, {}).has_value();
  });
  if (g_missed > 0) std::printf("%d figures missed their goal\n", g_missed);
  return 0;
}
