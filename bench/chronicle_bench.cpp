// Chronicle figures on a project of 100,000 events: one page of 50 events
// through the query (projection check included) without and with each kind of
// filter, the three facet lists, and a whole page call with its
// reconciliations. The goal for a page is under 20 ms. Runs in a temporary
// home; prints the median and the slowest of each figure.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_ledger_rows.h"
#include "chronicle/vellum_commands.h"
#include "core/json.h"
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
constexpr int kRounds = 30;
const std::string kProject = "bench-project";

// A varied history: a few producer families, 20 actors, 50 runs, 500 paths,
// every 7th event on a timeline, results spread over the four words.
CanonicalEventInput event(long n) {
  static const char* families[] = {"WORKSPACE_WATCHER", "PAVO_WRITE", "PAVO_RUN"};
  static const char* results[] = {"success", "success", "success", "failed", "blocked", "unknown"};
  CanonicalEventInput in;
  in.event_id = "evt-" + std::to_string(n);
  in.project_id = kProject;
  in.occurred_at = std::to_string(1700000000000 + n * 1000);
  in.recorded_at = in.occurred_at;
  const std::string family = families[n % 3];
  in.identity = {family, "bench-instance", in.event_id};
  in.producer = Json{{"kind", family}, {"instance", "bench-instance"}};
  in.actor = Json{{"kind", "agent"}, {"id", "agent-" + std::to_string(n % 20)}};
  in.action = n % 2 ? "workspace.file_content_changed" : "write.code_edit";
  in.result = results[n % 6];
  in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", "src/module_" + std::to_string(n % 500) + "/file.rs"}}};
  if (n % 7 == 0) in.target_refs.push_back(Json{{"kind", "timeline"}, {"ref", "tl-" + std::to_string(n % 3)}});
  in.evidence_refs = {Json{{"kind", "run_id"}, {"ref", "run-" + std::to_string(n % 50)}}};
  in.sensitivity = "internal";
  return in;
}

// The events go in as a history import inserts rows, in one transaction,
// chained as the store chains them, so that the setup takes seconds rather
// than minutes.
void seed() {
  if (!vs::open_connection()) {
    std::fprintf(stderr, "cannot open the ledger\n");
    std::exit(1);
  }
  std::string predecessor(vs::kGenesisPredecessor);
  long position = 0;
  pavo::bench::append_rows(event, 0, kEvents, predecessor, position);
  if (!vs::ensure_query_projection(kProject)) {
    std::fprintf(stderr, "projection failed\n");
    std::exit(1);
  }
}

void report(const char* label, const std::function<bool()>& run) {
  std::vector<double> ms;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "%s failed\n", label);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-48s median %7.2f ms  slowest %7.2f ms\n", label, ms[ms.size() / 2], ms.back());
}

void page(const char* label, const ChronicleQuery& filters, std::size_t expect_at_least) {
  report(label, [&] {
    auto events = vc::query(kProject, std::nullopt, 50, filters);
    return events && events->size() >= expect_at_least;
  });
}

}  // namespace

int main() {
  pavo::testing::TempHome home;
  const auto setup = Clock::now();
  seed();
  std::printf("(setup: %ld events in %.1f s)\n", kEvents,
              std::chrono::duration<double>(Clock::now() - setup).count());

  // The ledger keeps no planner statistics; the second pass shows what they
  // would change for the filtered pages.
  for (bool analyzed : {false, true}) {
    if (analyzed) {
      sqlite3* raw = nullptr;
      sqlite3_open((home.path() / ".corvana/pavo-connect/profiles/vellum.v1.sqlite3").c_str(), &raw);
      sqlite3_exec(raw, "ANALYZE", nullptr, nullptr, nullptr);
      sqlite3_close(raw);
      std::printf("-- after ANALYZE --\n");
    }
    page("page of 50, no filter", {}, 51);
    page("page of 50, one family", {.families = {"PAVO_WRITE"}}, 51);
    page("page of 50, actor", {.actor_key = "agent:agent-7"}, 51);
    page("page of 50, thread", {.thread_key = "run_id:run-7"}, 51);
    page("page of 50, result", {.result = "blocked"}, 51);
    page("page of 50, time range", {.occurred_after_ms = 1700000000000 + 20000000LL,
                                  .occurred_before_ms = 1700000000000 + 60000000LL}, 51);
    page("page of 50, target path", {.target_path = "src/module_42/file.rs"}, 51);
    page("page of 50, timeline", {.timeline_id = "tl-1"}, 51);
    page("page of 50, search actor: and action: prefixes", {.search = "actor:AGENT:AGENT-1 action:write."}, 51);
    page("page of 50, search event: prefix", {.search = "event:evt-9999"}, 11);
    page("page of 50, family + actor + path", {.families = {"PAVO_WRITE"}, .actor_key = "agent:agent-2",
                                             .target_path = "src/module_2/file.rs"}, 51);
    page("page of 50, rare filter (no match)", {.actor_key = "agent:nobody"}, 0);

  }

  const auto path = vc::db_path();
  if (!path) return 1;
  auto db = pavo::vellum_query::open_reader(*path, vc::kReadBusyTimeoutMs);
  if (!db) return 1;
  report("facets: actors", [&] { return vc::facet_rows(**db, kProject, "actor_key").has_value(); });
  report("facets: threads", [&] { return vc::facet_rows(**db, kProject, "thread_key").has_value(); });
  report("facets: files", [&] { return vc::file_rows(**db, kProject).has_value(); });
  report("whole page call (reconciliations, query, facets)", [&] {
    return vc::chronicle_page_runtime(false, kProject, std::nullopt, 50, {}).has_value();
  });
  return 0;
}
