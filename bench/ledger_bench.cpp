// Ledger figures: ingestion as producers call it (one event per call) beside
// a bare SQLite reference and in batches, full
// and quick chain verification of a long project, and one projection run
// over a long backlog. Runs in a temporary home; prints one line per figure.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_ledger_rows.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "ledger/vellum_store.h"
#include "test_support.h"

namespace {

using pavo::CanonicalEventInput;
using pavo::json::Json;
namespace vs = pavo::vellum_store;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: on a busy machine the wall clock also counts
// the time other processes held the core.
double thread_cpu_seconds() {
  // Only the difference of two readings on the same thread has a meaning, and work done by other
  // threads is not in it.
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An event of the size and shape a workspace reconciliation writes.
CanonicalEventInput event(const std::string& project, long n) {
  // The result depends only on the project and n, so repeated runs feed the ledger the same
  // events.
  CanonicalEventInput in;
  const std::string id = std::to_string(n);
  // The project is part of the id, so the same n in two projects still gives two different ids.
  in.event_id = "evt-" + project + "-" + id;
  in.project_id = project;
  in.occurred_at = std::to_string(1700000000000 + n);
  in.recorded_at = in.occurred_at;
  in.identity = {"WORKSPACE_WATCHER", "bench-instance", in.event_id};
  in.producer = Json{{"kind", "WORKSPACE_WATCHER"}, {"instance", "bench-instance"}};
  in.actor = Json{{"kind", "user"}, {"id", "local"}};
  in.action = "workspace.file_content_changed";
  in.result = "success";
  // Paths repeat after 97 events: n = 0 and n = 97 both name src/module_0/file.rs.
  in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", "src/module_" + std::to_string(n % 97) + "/file.rs"}}};
  // Fifty consecutive numbers share one checkpoint: n = 0 to 49 hash "checkpoint-0", n = 50 starts
  // "checkpoint-1". The content hash below differs for each n.
  in.state_refs = {Json{{"kind", "workspace_checkpoint"},
                        {"ref", vs::sha256hex_bytes(std::string_view("checkpoint-" + std::to_string(n / 50)))}}};
  in.evidence_refs = {Json{{"kind", "content_hash"}, {"ref", vs::sha256hex_bytes(std::string_view(id))}}};
  in.artifact_refs = {};
  in.relations = {};
  in.sensitivity = "internal";
  return in;
}

// Sorts a copy of the latencies and picks by index, so at least one latency is needed. The rate
// uses the total handed in, not the sum of the latencies, and the caller decides what that total
// covers.
void report_ingest(const char* label, const std::vector<double>& latencies, double total, double cpu) {
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  const double median_ms = sorted[sorted.size() / 2] * 1000.0;
  // With 10,000 latencies this is index 9,900, which leaves 99 slower calls above it; the median
  // is index 5,000.
  const double p99_ms = sorted[sorted.size() * 99 / 100] * 1000.0;
  std::printf("%-44s %8zu events %9.0f events/s  median %.3f ms  p99 %.3f ms  CPU %.3f ms/event\n", label,
              latencies.size(), static_cast<double>(latencies.size()) / total, median_ms, p99_ms,
              cpu * 1000.0 / static_cast<double>(latencies.size()));
}

// Times each ingest call by itself for the median and p99, and the whole loop for the rate and the
// CPU figure. A temporary home for each call gives every variant an empty ledger to start from.
void bench_ingest(int projects, long events) {
  pavo::testing::TempHome home;
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(events));
  const double cpu_start = thread_cpu_seconds();
  const auto start = Clock::now();
  for (long n = 0; n < events; ++n) {
    // Projects take turns: with 100 projects, events 0, 100 and 200 go to project-0, and
    // neighbouring calls extend different chains.
    const std::string project = "project-" + std::to_string(n % projects);
    const CanonicalEventInput in = event(project, n);
    // The event is built before this point, so its cost is missing from the latency but present in
    // the total.
    const auto t0 = Clock::now();
    auto stored = vs::ingest(in);
    latencies.push_back(seconds_since(t0));
    if (!stored) {
      std::fprintf(stderr, "ingest failed: %s\n", std::string(pavo::code(stored.error())).c_str());
      std::exit(1);
    }
  }
  const double total = seconds_since(start);
  const std::string label = "ingest into " + std::to_string(projects) + (projects == 1 ? " project" : " projects");
  report_ingest(label.c_str(), latencies, total, thread_cpu_seconds() - cpu_start);
}

// The bare SQLite reference beside ingestion: one row per call, each on a
// new connection with SQLite's defaults but for WAL and synchronous FULL.
void bench_reference(long rows) {
  pavo::testing::TempHome home;
  const std::string path = (home.path() / "reference.sqlite3").string();
  // Exits on an error, so the statements run through it below need no check of their own.
  auto exec = [](sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "reference failed: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  };
  {
    // Creates the table on a connection of its own and closes it, so the timed loop starts with an
    // existing database. WAL mode is stored in the file and outlives this connection.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    sqlite3_close(db);
  }
  // Each row stores the same text, the truth JSON of one ingested event, so the row size is
  // realistic and building it is not timed.
  const std::string body = *vs::canonical_json(vs::truth_value(event("reference", 0)));
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(rows));
  const double cpu_start = thread_cpu_seconds();
  const auto start = Clock::now();
  for (long n = 0; n < rows; ++n) {
    // The span runs from the open to the close. When the last connection to a WAL database closes,
    // SQLite also checkpoints the log, and that work is then part of the figure.
    const auto t0 = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 2000);
    exec(db, "PRAGMA journal_mode=WAL");
    // Unlike the journal mode, this setting belongs to the connection and has to be set again
    // after each open.
    exec(db, "PRAGMA synchronous=FULL");
    // Takes the write lock at once, so any waiting happens here under the busy timeout rather than
    // at the insert.
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows (body) VALUES (?1)", -1, &st, nullptr);
    // SQLITE_STATIC means SQLite keeps the pointer instead of copying the text; body lives until
    // the function ends, well past the statement.
    sqlite3_bind_text(st, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) std::exit(1);
    // The statement has to be finalized before the close, because sqlite3_close refuses with
    // SQLITE_BUSY while one is still open.
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    sqlite3_close(db);
    latencies.push_back(seconds_since(t0));
  }
  report_ingest("SQLite reference, new connection per row", latencies, seconds_since(start),
                thread_cpu_seconds() - cpu_start);
}

// Events of one reconciliation handed over together. Only the calls are
// timed, not the building of the events.
void bench_ingest_batches(long events, long per_batch) {
  pavo::testing::TempHome home;
  std::vector<double> latencies;
  for (long first = 0; first < events; first += per_batch) {
    std::vector<CanonicalEventInput> batch;
    // The last batch takes what is left: 12,000 events at 5,000 per batch give batches of 5,000,
    // 5,000 and 2,000.
    for (long n = first; n < std::min(events, first + per_batch); ++n) batch.push_back(event("project-0", n));
    const auto t0 = Clock::now();
    const vs::IngestBatch stored = vs::ingest_all(batch);
    latencies.push_back(seconds_since(t0));
    // Success needs both no error and as many stored events as were sent, so a batch stored only
    // in part ends the run.
    if (stored.error || stored.stored.size() != batch.size()) {
      std::fprintf(stderr, "batch ingest failed\n");
      std::exit(1);
    }
  }
  // The sum of the calls alone, so this rate leaves out the building of events, which the total in
  // bench_ingest includes.
  double total = 0;
  for (double s : latencies) total += s;
  std::printf("%-44s %8ld events %9.0f events/s  (%ld per batch)\n", "ingest in batches into 1 project", events,
              static_cast<double>(events) / total, per_batch);
}

// A file event as a workspace reconciliation writes it: one per created,
// removed or changed file, naming the new workspace checkpoint.
CanonicalEventInput file_event(const std::string& project, const std::string& checkpoint, long n) {
  CanonicalEventInput in;
  // Each n gives a path of its own, a hundred to a folder: n = 250 gives added/dir_2/new_250.c.
  const std::string path = "added/dir_" + std::to_string(n / 100) + "/new_" + std::to_string(n) + ".c";
  // No file exists; the hash of the path stands in for the hash of its content.
  const std::string content = vs::sha256hex_bytes(std::string_view(path));
  // The id covers project, path, content, checkpoint and n, so a change in one of them gives a new
  // event rather than a repeat.
  const std::string id = vs::sha256hex_bytes(std::string_view(project + "\n" + path + "\n-\n" + content + "\n" +
                                                              checkpoint + "\nwatcher-1:" + std::to_string(n)));
  in.event_id = "pavo-workspace:" + id;
  in.project_id = project;
  in.occurred_at = std::to_string(1700000000000 + n);
  in.recorded_at = std::to_string(1700000000500 + n);
  in.identity = {"WORKSPACE_WATCHER", "watcher-1", id};
  in.producer = Json{{"kind", "WORKSPACE_WATCHER"},
                     {"id", "watcher-1"},
                     {"version", "0"},
                     {"coverage_policy_version", "workspace_v0_regular_files_no_symlink_excludes_vcs_deps_build_cache"}};
  in.actor = Json{{"kind", "unknown_external"}};
  in.action = "workspace.file_created";
  in.result = "success";
  in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", path}}};
  in.state_refs = {Json{{"kind", "after_sha256"}, {"hash", content}}};
  // The checkpoint is named here in the evidence, whereas `event` names it among the state
  // references. bench_workspace_batches counts on the lookup finding the events by this value.
  in.evidence_refs = {Json{{"kind", "workspace_checkpoint"}, {"ref", checkpoint}}};
  in.sensitivity = "internal";
  return in;
}

// What a capture after a burst of file changes asks of the ledger, on a
// project with `history` earlier file events: the reconciliation's events
// of the new checkpoint in one batch, then the lookup of that checkpoint's
// events. Several rounds, each with a checkpoint of its own.
void bench_workspace_batches(long history, long per_batch, int rounds) {
  pavo::testing::TempHome home;
  const std::string project = "project-0";
  // Runs on through the history and all rounds, so no path or event id comes twice: after a
  // history of 10,000 the first round starts at n = 10,000.
  long next = 0;
  auto batch_of = [&](const std::string& checkpoint, long count) {
    std::vector<CanonicalEventInput> batch;
    batch.reserve(static_cast<std::size_t>(count));
    for (long n = 0; n < count; ++n) batch.push_back(file_event(project, checkpoint, next++));
    return batch;
  };
  // The history goes in as batches of at most 5,000, each under its own checkpoint, so none of it
  // matches a checkpoint of the rounds below.
  for (long done = 0; done < history; done += 5000) {
    const std::string checkpoint = vs::sha256hex_bytes(std::string_view("history-" + std::to_string(done)));
    const auto batch = batch_of(checkpoint, std::min(5000L, history - done));
    if (vs::ingest_all(batch).error) std::exit(1);
  }
  // Events the lookup has read before, as in a running application; the
  // first lookup reads them all.
  const auto cold = Clock::now();
  // No batch uses the checkpoint hashed from "none", so only the success of the call is checked
  // and not the number of hashes.
  if (!vs::event_hashes_for_workspace_checkpoint(project, vs::sha256hex_bytes(std::string_view("none")))) std::exit(1);
  std::printf("%-44s %8ld events %9.0f events/s\n", "first lookup of a checkpoint's events", history,
              static_cast<double>(history) / seconds_since(cold));
  for (int round = 0; round < rounds; ++round) {
    const std::string checkpoint = vs::sha256hex_bytes(std::string_view("round-" + std::to_string(round)));
    // Built before both clocks are read, so neither figure includes it. Each round also finds the
    // history longer by the batches of the rounds before.
    const auto batch = batch_of(checkpoint, per_batch);
    const double cpu0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    const vs::IngestBatch stored = vs::ingest_all(batch);
    const double ingest_s = seconds_since(t0);
    const double ingest_cpu = thread_cpu_seconds() - cpu0;
    if (stored.error || stored.stored.size() != batch.size()) std::exit(1);
    const auto t1 = Clock::now();
    auto hashes = vs::event_hashes_for_workspace_checkpoint(project, checkpoint);
    const double lookup_s = seconds_since(t1);
    // The checkpoint belongs to this round alone, so the lookup must return exactly as many hashes
    // as the batch has events; another number means lost or foreign events.
    if (!hashes || hashes->size() != batch.size()) std::exit(1);
    std::printf("%-44s %8ld events %9.0f events/s  CPU %.1f us/event  lookup of the checkpoint's events %.1f ms\n",
                "file events of one reconciliation", per_batch, static_cast<double>(per_batch) / ingest_s,
                ingest_cpu * 1e6 / static_cast<double>(per_batch), lookup_s * 1000.0);
  }
}

// Appends `count` chained events to one project, as a history import would,
// so the long chains are quick to set up.
void append_rows(const std::string& project, long first, long count, std::string& predecessor, long& position) {
  // Binds the project into the event builder. The shared helper updates predecessor and position,
  // so the next call continues the same chain.
  pavo::bench::append_rows([&](long n) { return event(project, n); }, first, count, predecessor, position);
}

// Builds one long chain with regular checkpoints, then times full verification, quick verification
// and two projection runs on it, in that order. The quick figures are given as a share of the full
// ones, so the full run has to come first.
void bench_integrity(long events, long checkpoint_every) {
  pavo::testing::TempHome home;
  // Opening creates the ledger, which append_rows needs because it opens only an existing one.
  if (!vs::open_connection()) {
    std::fprintf(stderr, "cannot open the ledger\n");
    std::exit(1);
  }

  const std::string project = "long-project";
  // An empty chain starts from the genesis predecessor at position 0, so the first row gets
  // position 1.
  std::string predecessor(vs::kGenesisPredecessor);
  long position = 0;
  const auto setup = Clock::now();
  // Each checkpoint is made right after its rows are committed. With 100,000 events and one every
  // 10,000 this makes 10 checkpoints.
  for (long first = 0; first < events; first += checkpoint_every) {
    append_rows(project, first, std::min(checkpoint_every, events - first), predecessor, position);
    if (!vs::create_integrity_checkpoint(project)) {
      std::fprintf(stderr, "checkpoint failed\n");
      std::exit(1);
    }
  }
  // A few events after the newest checkpoint, as a live project has.
  append_rows(project, events, 100, predecessor, position);
  // position also counts the 100 events after the last checkpoint, so the usual run prints
  // 100,100.
  std::printf("(setup: %ld events, %ld checkpoints in %.1f s)\n", position, events / checkpoint_every,
              seconds_since(setup));

  const auto full_start = Clock::now();
  const double full_cpu_start = thread_cpu_seconds();
  auto full = vs::verify_project_full(project);
  const double full_s = seconds_since(full_start);
  const double full_cpu = thread_cpu_seconds() - full_cpu_start;
  // A call that succeeds can still report a chain that does not verify, so the status is checked
  // as well as the result.
  if (!full || full->status != "VERIFIED") {
    std::fprintf(stderr, "full verification failed\n");
    std::exit(1);
  }
  // The rate rests on the number of events the verification says it checked, not on the number
  // appended.
  const auto checked = static_cast<double>(full->checked_event_count);
  std::printf("%-44s %8lu events %9.0f events/s  %.3f s  (CPU %.3f s: %.0f events/s)\n", "full verification",
              static_cast<unsigned long>(full->checked_event_count), checked / full_s, full_s, full_cpu,
              checked / full_cpu);

  const auto quick_start = Clock::now();
  const double quick_cpu_start = thread_cpu_seconds();
  auto quick = vs::verify_project_quick(project);
  const double quick_s = seconds_since(quick_start);
  const double quick_cpu = thread_cpu_seconds() - quick_cpu_start;
  if (!quick || quick->status != "VERIFIED") {
    std::fprintf(stderr, "quick verification failed\n");
    std::exit(1);
  }
  // The 10,000 in the label is fixed text that matches the spacing main passes; change the two
  // together.
  std::printf("%-44s %8lu events walked  %.4f s  (%.2f%% of full; CPU %.2f%% of full)\n",
              "quick verification (checkpoint / 10,000)", static_cast<unsigned long>(quick->checked_event_count),
              quick_s, 100.0 * quick_s / full_s, 100.0 * quick_cpu / full_cpu);

  // The rows came in through append_rows and not through ingestion, and this function has not
  // asked for a projection before, so this run is timed with the backlog still to do.
  const auto projection_start = Clock::now();
  if (!vs::ensure_query_projection(project)) {
    std::fprintf(stderr, "projection failed\n");
    std::exit(1);
  }
  const double projection_s = seconds_since(projection_start);
  std::printf("%-44s %8ld events %9.0f events/s  %.3f s\n", "projection run over the pending backlog", position,
              static_cast<double>(position) / projection_s, projection_s);
  // Nothing was appended since the run above, so this is the price of finding that there is no
  // work.
  const auto caught_up_start = Clock::now();
  if (!vs::ensure_query_projection(project)) std::exit(1);
  std::printf("%-44s %.3f ms\n", "projection run, caught up", seconds_since(caught_up_start) * 1000.0);
}

// Full verification alone, repeated, for profiling.
void bench_full_only(long events, int rounds) {
  pavo::testing::TempHome home;
  if (!vs::open_connection()) std::exit(1);
  std::string predecessor(vs::kGenesisPredecessor);
  long position = 0;
  // All rows go in as one transaction and no integrity checkpoint is made, unlike in
  // bench_integrity.
  append_rows("p", 0, events, predecessor, position);
  // Goes to stderr, so stdout carries only the figures.
  std::fprintf(stderr, "setup done\n");
  // Each round verifies the same unchanged chain, so the rounds can be compared directly.
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    auto full = vs::verify_project_full("p");
    const double s = seconds_since(start);
    const double cpu = thread_cpu_seconds() - cpu_start;
    if (!full || full->status != "VERIFIED") std::exit(1);
    std::printf("%-44s %8ld events %9.0f events/s  (CPU: %.0f events/s)\n", "full verification", events,
                static_cast<double>(events) / s, static_cast<double>(events) / cpu);
  }
}

}  // namespace

// The first argument picks a group by its exact name and the second sets the number of events.
// Without arguments the ingest and integrity groups run; a name that matches nothing prints no
// figures and still returns 0.
int main(int argc, char** argv) {
  // As the application does (see its main).
  pavo::sqlite::keep_databases_warm(true);
  const std::string only = argc > 1 ? argv[1] : "";
  const long events = argc > 2 ? std::atol(argv[2]) : 10000;
  if (only.empty() || only == "ingest") {
    bench_reference(events);
    bench_ingest(1, events);
    bench_ingest(100, events);
    bench_ingest_batches(events, 1000);
    // Skipped for runs too short to fill one batch of 5,000.
    if (events >= 5000) bench_ingest_batches(events, 5000);
  }
  // The sizes are fixed here, so the second argument has no effect on this group.
  if (only.empty() || only == "integrity") bench_integrity(100000, 10000);
  // One figure alone, for profiling.
  if (only == "ingest-one") bench_ingest(1, events);
  if (only == "reference") bench_reference(events);
  if (only == "batch") {
    bench_ingest_batches(events, 1000);
    bench_ingest_batches(events, 5000);
  }
  // A capture's ledger work after 5,000 files added or deleted, on a
  // project with earlier history: `workspace [history]`.
  if (only == "workspace") bench_workspace_batches(argc > 2 ? events : 10000, 5000, 3);
  // Falls back to 100,000 events instead of the general 10,000, so that each of the five rounds
  // runs over a long chain.
  if (only == "full") bench_full_only(argc > 2 ? events : 100000, 5);
  return 0;
}
