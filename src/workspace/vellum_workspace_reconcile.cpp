#include "workspace/vellum_workspace_reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/diag.h"
#include "core/mutex.h"
#include "stores/pavo_project_runtime_projection.h"
#include "writes/write_ledger.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;

// ---- completeness -------------------------------------------------------------

WorkspaceCompleteness completeness(std::string_view status, std::string_view state_completeness,
                                   std::string_view event_completeness, std::uint64_t reconciled,
                                   std::uint64_t correlated_write_echoes,
                                   std::optional<std::string> last_checkpoint_id, bool watcher_active) {
  WorkspaceCompleteness c;
  c.status = std::string(status);
  c.state_completeness = std::string(state_completeness);
  c.event_completeness = std::string(event_completeness);
  c.coverage_policy_version = std::string(kCoveragePolicyVersion);
  c.reconciled = reconciled;
  c.correlated_write_echoes = correlated_write_echoes;
  c.last_checkpoint_id = std::move(last_checkpoint_id);
  c.watcher_active = watcher_active;
  return c;
}

json::OrderedJson WorkspaceCompleteness::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = status;
  out["state_completeness"] = state_completeness;
  out["event_completeness"] = event_completeness;
  out["coverage_policy_version"] = coverage_policy_version;
  out["reconciled"] = reconciled;
  out["correlated_write_echoes"] = correlated_write_echoes;
  out["last_checkpoint_id"] = last_checkpoint_id ? json::OrderedJson(*last_checkpoint_id) : json::OrderedJson(nullptr);
  out["watcher_active"] = watcher_active;
  return out;
}

std::string WorkspaceCompleteness::to_bytes() const { return json::compact(to_json()); }

// ---- watchers that feed a journal ------------------------------------------

namespace {

std::mutex& writers_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<const JournalWriter>>& writers_list() {
  static std::vector<std::weak_ptr<const JournalWriter>> list;
  return list;
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& hook_slot() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void hook(std::string_view point) {
  std::function<void(std::string_view)> copy;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    copy = hook_slot();
  }
  if (copy) copy(point);
}

}  // namespace

void register_journal_writer(std::weak_ptr<const JournalWriter> writer) {
  std::lock_guard<std::mutex> lock(writers_mutex());
  auto& list = writers_list();
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(std::move(writer));
}

std::vector<std::shared_ptr<const JournalWriter>> journal_writers(std::string_view project_id) {
  std::vector<std::weak_ptr<const JournalWriter>> all;
  {
    std::lock_guard<std::mutex> lock(writers_mutex());
    all = writers_list();
  }
  // Outside the lock: a watcher whose last owner let go meanwhile is
  // destroyed (and its thread joined) right here.
  std::vector<std::shared_ptr<const JournalWriter>> out;
  for (const auto& weak : all) {
    if (auto writer = weak.lock(); writer && writer->project_id() == project_id) out.push_back(std::move(writer));
  }
  return out;
}

namespace {

std::mutex& progress_mutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& progress_signal() {
  static std::condition_variable signal;
  return signal;
}

}  // namespace

void journal_writer_progressed() {
  // Taken and released before the signal: a waiter that found a watcher not
  // drained is then already waiting, so the signal cannot fall between its
  // look and its wait.
  { const std::lock_guard<std::mutex> lock(progress_mutex()); }
  progress_signal().notify_all();
}

bool wait_for_drained_journal(std::string_view project_id, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Taken outside the lock: dropping the last hold on a stopped watcher
    // joins its thread, which may itself be about to signal.
    const auto writers = journal_writers(project_id);
    {
      std::unique_lock<std::mutex> lock(progress_mutex());
      const bool drained =
          std::all_of(writers.begin(), writers.end(), [](const auto& writer) { return writer->drained(); });
      if (drained) return true;
      if (progress_signal().wait_until(lock, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return std::all_of(writers.begin(), writers.end(), [](const auto& writer) { return writer->drained(); });
      }
    }
  }
}

void set_reconcile_hook_for_testing(std::function<void(std::string_view point)> h) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(h);
}

// ---- shared steps ---------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

using clock::ms_since;

constexpr std::string_view kWatcherStoppedStatus = "unavailable";

bool health_exists(std::string_view project_id) {
  auto path = health_path(project_id);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

void remove_health(std::string_view project_id) {
  if (auto path = health_path(project_id)) ::unlink(path->c_str());
}

// The write ledger's WRITTEN entries in the shape the echo test reads; nothing
// when the write ledger cannot be read (it writes its own diagnostic line).
std::optional<std::vector<WrittenEvent>> read_written_events() {
  try {
    auto events = write_ledger::written_events();
    if (!events) return std::nullopt;
    std::vector<WrittenEvent> out;
    out.reserve(events->size());
    for (auto& e : *events) {
      out.push_back(WrittenEvent{std::move(e.project_id), std::move(e.relative_path), std::move(e.operation),
                                 std::move(e.actual_after_hash), e.timestamp_ms});
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Components of a relative path that name something (empty and "." do not).
std::vector<std::string_view> named_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out.append(part);
  }
  return out;
}

// A path exactly as the folder scan writes its keys: no empty or "."
// components, so that an entry set from it matches the next scan's key.
bool in_scan_form(std::string_view path) {
  const auto parts = named_components(path);
  return !parts.empty() && joined(parts) == path;
}

// A path text that holds U+FFFD may stand for a name that is not valid
// UTF-8: opened by its text it is not found even while the file exists, so
// "not found" proves nothing for it.
bool may_name_unreadable_bytes(std::string_view path) { return path.find("\xEF\xBF\xBD") != std::string_view::npos; }

// Whether the entries hold some path below `folder` ("folder/...").
bool has_entries_below(const ScanEntries& entries, const std::string& folder) {
  const std::string prefix = folder + "/";
  auto it = entries.lower_bound(prefix);
  return it != entries.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Whether every entry below `folder` ("folder/...") is among the verified
// paths and was found absent.
bool all_entries_below_seen_absent(const ScanEntries& entries, std::string_view folder,
                                   const std::map<std::string, std::optional<std::string>>& seen) {
  std::string prefix(folder);
  prefix += '/';
  auto verified = seen.lower_bound(prefix);
  for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix); ++it) {
    // Both maps are in the same order, so the walk through `seen` only moves on.
    while (verified != seen.end() && verified->first < it->first) ++verified;
    if (verified == seen.end() || verified->first != it->first || verified->second.has_value()) return false;
  }
  return true;
}

enum class JournalChange { unchanged, rewritten, appended };

JournalChange compare_journal(const std::string& before, const std::string& after) {
  if (after.size() == before.size() && after == before) return JournalChange::unchanged;
  if (after.size() < before.size() || after.compare(0, before.size(), before) != 0) return JournalChange::rewritten;
  return JournalChange::appended;
}

// The observation that asked for the rescan: the latest with `needs_rescan`,
// the later one in the journal on a tie.
const WorkspaceObservation* latest_rescan_observation(const std::vector<WorkspaceObservation>& observations) {
  const WorkspaceObservation* latest = nullptr;
  for (const auto& o : observations) {
    if (!o.needs_rescan) continue;
    if (latest == nullptr || o.observed_at_unix_ms >= latest->observed_at_unix_ms) latest = &o;
  }
  return latest;
}

struct EventCounts {
  std::uint64_t reconciled = 0;
  std::uint64_t echoes = 0;
};

// Records the differences of the changed paths, in the order given (bytewise):
// own writes are counted, the rest become file events. False when an event
// cannot be built or ingested.
bool record_differences(std::string_view project_id, const std::vector<std::string>& changed,
                        const WorkspaceCheckpoint* stored, const ScanEntries& after, const PendingObservations& pending,
                        const WorkspaceCheckpoint& checkpoint, const std::optional<std::vector<WrittenEvent>>& written,
                        EventCounts& counts) {
  static const ScanEntries kNoEntries;
  const ScanEntries& before = stored != nullptr ? stored->entries : kNoEntries;
  std::optional<std::uint64_t> stored_at;
  if (stored != nullptr) stored_at = stored->created_at_unix_ms;
  // The events go to the ledger together, over one connection and in one
  // transaction, as they would one by one.
  std::vector<CanonicalEventInput> events;
  // The latest observation naming each path (the later one in the journal
  // on a tie), as `latest_observation_for_path` finds it, gathered in one
  // pass instead of one pass over every observation per changed path.
  std::unordered_map<std::string_view, const WorkspaceObservation*> latest;
  for (const auto& observation : pending.observations) {
    for (const auto& path : observation.relative_paths) {
      auto [it, inserted] = latest.try_emplace(path, &observation);
      if (!inserted && observation.observed_at_unix_ms >= it->second->observed_at_unix_ms) it->second = &observation;
    }
  }
  auto flush = [&] {
    std::span<CanonicalEventInput> rest(events);
    vellum_store::IngestBatch batch = vellum_store::ingest_all(rest);
    counts.reconciled += batch.stored.size();
    if (batch.error == StoreError::vellum_integrity_conflict) {
      // A change seen without an observation occurs at the time it is found.
      // A pass that recorded such events and then stopped before storing its
      // checkpoint left them under the identities this pass builds again,
      // with that pass's time: they are the same events, taken at the time
      // they were first recorded.
      rest = rest.subspan(batch.stored.size());
      for (CanonicalEventInput& event : rest) {
        if (event.identity.producer_instance_id != kReconcilerInstance) continue;
        auto stored = vellum_store::event_truth_for_producer_identity(
            event.identity.producer_type, event.identity.producer_instance_id, event.identity.producer_event_id);
        if (!stored || !*stored) continue;
        if (auto at = vellum_store::json_object_text(**stored, "occurred_at")) event.occurred_at = std::move(*at);
      }
      batch = vellum_store::ingest_all(rest);
      counts.reconciled += batch.stored.size();
    }
    return !batch.error.has_value();
  };
  for (const auto& path : changed) {
    auto b = before.find(path);
    auto a = after.find(path);
    std::optional<std::string_view> before_hash;
    std::optional<std::string_view> after_hash;
    if (b != before.end()) before_hash = b->second;
    if (a != after.end()) after_hash = a->second;
    const auto named = latest.find(path);
    const WorkspaceObservation* observation = named != latest.end() ? named->second : nullptr;
    const std::uint64_t echo_time = observation ? observation->observed_at_unix_ms
                                                : pending.latest_observed_at_unix_ms.value_or(checkpoint.created_at_unix_ms);
    if (written && write_echo_matches(*written, project_id, path, after_hash, echo_time)) {
      ++counts.echoes;
      continue;
    }
    auto event = mutation_event(project_id, path, before_hash, after_hash, observation, checkpoint.checkpoint_id,
                                written.has_value(), stored_at);
    if (!event) {
      flush();
      return false;
    }
    events.push_back(std::move(*event));
  }
  return flush();
}

// Passes of one project may overlap (a capture, a chronicle read, a
// restore's check). Their stores of the checkpoint are taken one at a time,
// and a pass stores its own only if no other store came since it began: one
// that another pass overtook would otherwise put an older view of the
// folder, and a cursor behind lines that pass has already dropped from the
// journal, over the newer ones.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The number of stores of each project's checkpoint in this process; under
// `store_mutex`.
std::map<std::string, std::uint64_t, std::less<>>& stores_made() {
  static std::map<std::string, std::uint64_t, std::less<>> made;
  return made;
}

// Called with `store_mutex` held.
std::uint64_t stores_of(std::string_view project_id) {
  auto it = stores_made().find(project_id);
  return it == stores_made().end() ? 0 : it->second;
}

// Read before a pass reads the checkpoint and the cursor it builds on.
std::uint64_t stores_so_far(std::string_view project_id) {
  const std::lock_guard<std::mutex> lock(store_mutex());
  return stores_of(project_id);
}

// Called with `store_mutex` held, for each store.
void count_store(std::string_view project_id) {
  auto it = stores_made().find(project_id);
  if (it == stores_made().end()) it = stores_made().emplace(std::string(project_id), 0).first;
  ++it->second;
}

// The last checkpoint that a pass of this process stored for each project,
// with the watchers of this process that saw everything from before that
// pass looked at the folder: while those watchers run, seeing everything,
// any change after the checkpoint is in their journal. Under `store_mutex`.
struct WatchedStore {
  std::string checkpoint_id;
  std::vector<std::string> watcher_ids;
};

std::map<std::string, WatchedStore, std::less<>>& watched_stores() {
  static std::map<std::string, WatchedStore, std::less<>> stores;
  return stores;
}

// Read before a pass looks at the folder.
std::vector<std::string> watching_now(std::string_view project_id) {
  std::vector<std::string> ids;
  for (const auto& writer : journal_writers(project_id)) {
    if (writer->sees_everything()) ids.push_back(writer->watcher_instance_id());
  }
  return ids;
}

// Called with `store_mutex` held, around a store of the checkpoint: forgets
// the project's record before the write, and notes the new one once the
// checkpoint is written.
void forget_watched_store(std::string_view project_id) {
  if (auto it = watched_stores().find(project_id); it != watched_stores().end()) watched_stores().erase(it);
}
void note_watched_store(std::string_view project_id, std::string checkpoint_id, std::vector<std::string> watched) {
  if (watched.empty()) return;
  watched_stores().insert_or_assign(std::string(project_id), WatchedStore{std::move(checkpoint_id), std::move(watched)});
}

enum class Persisted { stored, overtaken, failed };

// Writes checkpoint, cursor and observer state, in this order, then drops the
// journal lines that the stored cursor covers (best effort: lines left behind
// are skipped by their sequence and dropped by the next pass). Nothing is
// written when another store came after the first `stores_before`.
Persisted persist(std::string_view project_id, WorkspaceCheckpoint&& checkpoint, const ConsumerCursor& cursor,
                  WorkspacePersistentState state, std::uint64_t stores_before, bool flag_first,
                  std::vector<std::string> watched) {
  const std::lock_guard<std::mutex> lock(store_mutex());
  if (stores_of(project_id) != stores_before) return Persisted::overtaken;
  count_store(project_id);
  forget_watched_store(project_id);
  if (flag_first) {
    // What showed the loss (the missing checkpoint, the lines taken) is gone
    // once the checkpoint and the cursor are stored: the flag is stored
    // first, or a process ending between the files would lose it.
    auto st = state_path(project_id);
    if (!st || !write_json(*st, state)) return Persisted::failed;
  }
  state.last_checkpoint_id = checkpoint.checkpoint_id;
  state.last_complete_at_unix_ms = checkpoint.created_at_unix_ms;
  auto cp = checkpoint_path(project_id);
  std::string checkpoint_id = checkpoint.checkpoint_id;
  // The written record is kept as the file's parsed form, not copied.
  if (!cp || !write_json(*cp, std::move(checkpoint))) return Persisted::failed;
  note_watched_store(project_id, std::move(checkpoint_id), std::move(watched));
  hook("persist:checkpoint");
  auto cu = cursor_path(project_id);
  if (!cu || !write_json(*cu, cursor)) return Persisted::failed;
  hook("persist:cursor");
  auto st = state_path(project_id);
  if (!st || !write_json(*st, state)) return Persisted::failed;
  hook("persist:state");
  (void)trim_observations(project_id, cursor);
  return Persisted::stored;
}

// The paths whose entries differ between two entry maps (present on one
// side only counts as different), in byte order: one walk over both, which
// are in that order already.
std::vector<std::string> changed_paths(const ScanEntries& before, const ScanEntries& after) {
  std::vector<std::string> changed;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      changed.push_back((b++)->first);
    } else if (b == before.end() || a->first < b->first) {
      changed.push_back((a++)->first);
    } else {
      if (b->second != a->second) changed.push_back(b->first);
      ++b;
      ++a;
    }
  }
  return changed;
}

// The last component of an observed path is exactly ".DS_Store": a file the
// desktop keeps beside a folder's contents, cheap to re-hash on its own.
bool names_ds_store(std::string_view path) {
  const auto parts = named_components(path);
  return !parts.empty() && parts.back() == ".DS_Store";
}

}  // namespace

// ---- full reconciliation ------------------------------------------------------------

namespace {

// One full pass; nothing when another pass stored its checkpoint first.
std::optional<WorkspaceCompleteness> full_pass(std::string_view project_id, bool watcher_active) {
  auto incomplete = [&] {
    return completeness("incomplete", "INCOMPLETE", "INCOMPLETE", 0, 0, std::nullopt, watcher_active);
  };
  try {
    if (!valid_project_id(project_id) || !workspace_dir(project_id)) return incomplete();
    const std::uint64_t stores_before = stores_so_far(project_id);

    auto state_file = state_path(project_id);
    if (!state_file) return incomplete();
    auto stored_state = read_json(*state_file);
    if (!stored_state) return incomplete();
    WorkspacePersistentState state = stored_state->value_or(WorkspacePersistentState{});
    bool history_incomplete = state.history_incomplete;
    // Set when this pass finds something that it must write down, as opposed
    // to an incompleteness that was recorded before.
    bool found_incomplete = false;
    auto switch_on = [&] {
      history_incomplete = true;
      found_incomplete = true;
    };

    std::shared_ptr<const WorkspaceCheckpoint> checkpoint;
    if (auto loaded = load_checkpoint_shared(project_id)) {
      checkpoint = std::move(*loaded);
    } else {
      switch_on();
    }
    auto stored_id = [&]() -> std::optional<std::string> {
      if (checkpoint) return checkpoint->checkpoint_id;
      return std::nullopt;
    };
    auto unknown_or_incomplete = [&] { return history_incomplete ? "INCOMPLETE" : "UNKNOWN"; };

    if (!watcher_active) {
      return completeness(kWatcherStoppedStatus, checkpoint ? "DEGRADED" : "INCOMPLETE", unknown_or_incomplete(), 0, 0,
                          stored_id(), false);
    }

    auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
    if (!root) return incomplete();
    auto cursor = read_cursor(project_id);
    if (!cursor) return incomplete();

    // What the watchers had lost and recovered from before this pass looks
    // at the folder: a stored checkpoint of this pass makes that good.
    std::vector<std::pair<std::weak_ptr<const JournalWriter>, std::uint64_t>> recoveries;
    for (const auto& writer : journal_writers(project_id)) recoveries.emplace_back(writer, writer->recoveries());
    std::vector<std::string> watched = watching_now(project_id);
    auto covered = [&] {
      for (const auto& [weak, count] : recoveries) {
        if (auto writer = weak.lock()) writer->full_pass_stored(count);
      }
    };

    std::string journal;
    if (auto bytes = read_observation_bytes(project_id)) {
      journal = std::move(*bytes);
    } else {
      switch_on();
    }
    auto apply_pending_rules = [&](const PendingObservations& p) {
      if (p.incomplete || p.needs_rescan) switch_on();
      if (!checkpoint && !p.observations.empty()) switch_on();
      if (health_exists(project_id)) switch_on();
    };
    // Kept while the journal stays as read: the pending observations of the
    // same bytes against the same cursor are the same.
    std::optional<PendingObservations> read_pending = parse_pending(project_id, journal, *cursor);
    apply_pending_rules(*read_pending);

    auto scan = scan_tree(*root);
    if (!scan) return incomplete();
    hook("full:after_scan");

    // Settle: the scan counts only when the journal did not change around it.
    bool settled = false;
    for (int cycle = 1; cycle <= 3 && !settled; ++cycle) {
      auto again = read_observation_bytes(project_id);
      if (!again) return incomplete();
      const JournalChange change = compare_journal(journal, *again);
      if (change == JournalChange::unchanged) {
        settled = true;
        break;
      }
      bool rescan = change == JournalChange::rewritten;
      if (change == JournalChange::appended) {
        std::set<std::string> ds_store_paths;
        const std::string_view appended = std::string_view(*again).substr(journal.size());
        std::size_t pos = 0;
        while (pos < appended.size()) {
          const std::size_t end = appended.find('\n', pos);
          if (end == std::string_view::npos) return incomplete();  // a line still being written
          if (end - pos + 1 > kMaxObservationLineBytes + 1) return incomplete();
          auto observation = parse_observation_line(project_id, appended.substr(pos, end - pos));
          if (!observation) return incomplete();
          if (observation->needs_rescan) rescan = true;
          for (const auto& path : observation->relative_paths) {
            if (!names_ds_store(path)) {
              rescan = true;
            } else if (covered_relative_path(path)) {
              ds_store_paths.insert(joined(named_components(path)));
            }
          }
          pos = end + 1;
        }
        if (!rescan) {
          for (const auto& path : ds_store_paths) {
            auto hashed = verified_hash_at(*root, path);
            if (!hashed) return incomplete();
            if (*hashed) {
              (*scan)[path] = **hashed;
            } else {
              scan->erase(path);
            }
          }
        }
      }
      if (rescan) {
        scan = scan_tree(*root);
        if (!scan) return incomplete();
        hook("full:after_scan");
      }
      journal = std::move(*again);
      read_pending.reset();
      if (cycle == 3) {
        return completeness("reconciling", "RECONCILING", unknown_or_incomplete(), 0, 0, stored_id(), true);
      }
    }

    const PendingObservations pending =
        read_pending ? std::move(*read_pending) : parse_pending(project_id, journal, *cursor);
    read_pending.reset();
    apply_pending_rules(pending);

    // Unchanged: the stored checkpoint still describes the folder and nothing
    // waits to be taken, so nothing is written. An incompleteness recorded by
    // an earlier pass stays in the answer but needs no new write.
    if (checkpoint && checkpoint->root_identity == root_identity(*root) && checkpoint->entries == *scan &&
        pending.observations.empty() && !pending.needs_rescan && !found_incomplete) {
      covered();
      {
        // The scan proved the stored checkpoint while these watchers ran.
        const std::lock_guard<std::mutex> lock(store_mutex());
        if (stores_of(project_id) == stores_before) note_watched_store(project_id, checkpoint->checkpoint_id, watched);
      }
      return completeness("healthy", "VERIFIED", history_incomplete ? "INCOMPLETE" : "COMPLETE", 0, 0,
                          checkpoint->checkpoint_id, true);
    }

    auto fresh = checkpoint_for(project_id, *root, std::move(*scan));
    if (!fresh) return incomplete();

    std::vector<std::string> changed;
    if (checkpoint) changed = changed_paths(checkpoint->entries, fresh->entries);

    const auto written = read_written_events();
    EventCounts counts;
    if (!record_differences(project_id, changed, checkpoint.get(), fresh->entries, pending, *fresh,
                            written, counts))
      return incomplete();

    if (pending.needs_rescan) {
      auto event = reconciliation_event(project_id, *fresh, latest_rescan_observation(pending.observations));
      if (!event || !vellum_store::ingest(*event)) return incomplete();
      ++counts.reconciled;
    }

    const bool flag_first = history_incomplete && !state.history_incomplete;
    state.history_incomplete = history_incomplete;
    std::string fresh_id = fresh->checkpoint_id;
    switch (persist(project_id, std::move(*fresh), pending.next_cursor, state, stores_before, flag_first,
                    std::move(watched))) {
      case Persisted::stored:
        break;
      case Persisted::overtaken:
        return std::nullopt;
      case Persisted::failed:
        return incomplete();
    }
    remove_health(project_id);
    covered();

    return completeness("healthy", "VERIFIED", written && !history_incomplete ? "COMPLETE" : "INCOMPLETE",
                        counts.reconciled, counts.echoes, std::move(fresh_id), true);
  } catch (const std::exception&) {
    return incomplete();
  }
}

}  // namespace

WorkspaceCompleteness reconcile_project(std::string_view project_id, bool watcher_active) {
  // A pass overtaken by another begins again from what that one stored.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (auto answer = full_pass(project_id, watcher_active)) return std::move(*answer);
  }
  return completeness("reconciling", "RECONCILING", "UNKNOWN", 0, 0, std::nullopt, watcher_active);
}

// ---- incremental reconciliation for a capture ---------------------------------------

namespace {

struct IncrementalVerificationCandidate {
  std::string checkpoint_id;
  std::vector<std::string> paths;
  std::size_t observation_length = 0;
  // The watchers whose lines the candidate relies on; held weakly so that a
  // reconciliation never keeps a stopped watcher alive.
  std::vector<std::weak_ptr<const JournalWriter>> writers;
};

// The eligibility probe: nothing (fall back quietly) unless the watcher's
// record since the checkpoint is complete, names only files in the scan's
// form, and comes from watchers of this process that see everything.
std::optional<IncrementalVerificationCandidate> probe(std::string_view project_id) {
  // Loaded as a shared record: a large checkpoint is neither parsed again
  // nor copied while the file stays what was last read or written.
  auto checkpoint = load_checkpoint_shared(project_id);
  if (!checkpoint || !*checkpoint) return std::nullopt;
  if (health_exists(project_id)) return std::nullopt;
  auto cursor = read_cursor(project_id);
  if (!cursor) return std::nullopt;
  auto journal = read_observation_bytes(project_id);
  if (!journal) return std::nullopt;
  const PendingObservations pending = parse_pending(project_id, *journal, *cursor);
  auto paths = incremental_pending_paths(pending);
  if (!paths) return std::nullopt;
  for (const auto& path : *paths) {
    if (!in_scan_form(path)) return std::nullopt;
  }

  IncrementalVerificationCandidate candidate;
  const auto writers = journal_writers(project_id);
  std::set<const JournalWriter*> used;
  for (const auto& observation : pending.observations) {
    auto it = std::find_if(writers.begin(), writers.end(), [&](const auto& w) {
      return w->watcher_instance_id() == observation.watcher_instance_id;
    });
    // Lines of a watcher that no longer runs, or that may have missed a
    // change, do not prove that nothing else changed.
    if (it == writers.end() || !(*it)->sees_everything()) return std::nullopt;
    used.insert(it->get());
  }
  for (const auto& writer : writers) {
    if (used.contains(writer.get())) candidate.writers.push_back(writer);
  }
  candidate.checkpoint_id = (*checkpoint)->checkpoint_id;
  candidate.paths = std::move(*paths);
  candidate.observation_length = journal->size();
  return candidate;
}

// The stored checkpoint, when it loads, exists and still has the
// candidate's id.
std::shared_ptr<const WorkspaceCheckpoint> current_checkpoint(std::string_view project_id,
                                                              const IncrementalVerificationCandidate& candidate) {
  auto now = load_checkpoint_shared(project_id);
  if (!now || !*now || (*now)->checkpoint_id != candidate.checkpoint_id) return nullptr;
  return std::move(*now);
}

// The incremental attempt; nothing when it must be abandoned.
std::optional<WorkspaceCompleteness> try_reconcile_incremental_for_state_capture(
    std::string_view project_id, IncrementalVerificationCandidate& candidate) {
  const auto started = Clock::now();
  const std::uint64_t stores_before = stores_so_far(project_id);
  std::vector<std::string> watched = watching_now(project_id);

  auto state_file = state_path(project_id);
  if (!state_file) return std::nullopt;
  auto stored_state = read_json(*state_file);
  if (!stored_state) return std::nullopt;
  const WorkspacePersistentState state = stored_state->value_or(WorkspacePersistentState{});

  std::shared_ptr<const WorkspaceCheckpoint> stored = current_checkpoint(project_id, candidate);
  if (!stored) return std::nullopt;
  const WorkspaceCheckpoint& checkpoint = *stored;  // valid until `stored` is handed over below

  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root || root_identity(*root) != checkpoint.root_identity) return std::nullopt;
  // A journal recorded for another folder says nothing about this one.
  for (const auto& weak : candidate.writers) {
    auto writer = weak.lock();
    if (!writer || writer->root() != *root || !writer->sees_everything()) return std::nullopt;
  }

  auto cursor = read_cursor(project_id);
  if (!cursor) return std::nullopt;
  auto journal = read_observation_bytes(project_id);
  if (!journal || journal->size() != candidate.observation_length) return std::nullopt;
  const PendingObservations pending = parse_pending(project_id, *journal, *cursor);
  auto paths = incremental_pending_paths(pending);
  if (!paths || paths->empty() || *paths != candidate.paths) return std::nullopt;
  if (health_exists(project_id)) return std::nullopt;

  const auto verify_started = Clock::now();
  std::map<std::string, std::optional<std::string>> seen;
  // Paths that the checkpoint holds files below, and that are now gone or a
  // file: folders removed, moved away or replaced as a whole.
  std::vector<std::string_view> former_folders;
  for (const auto& path : candidate.paths) {
    auto hashed = verified_hash_at(*root, path);
    if (!hashed) return std::nullopt;
    if (!*hashed && may_name_unreadable_bytes(path)) return std::nullopt;
    if (has_entries_below(checkpoint.entries, path)) former_folders.push_back(path);
    seen.emplace(path, std::move(*hashed));
  }
  // A folder removed with its files (rm -rf) has each file journalled and
  // verified absent here; a folder moved away has only its own name
  // journalled, and only a scan can tell what left with it.
  for (const auto& folder : former_folders) {
    if (!all_entries_below_seen_absent(checkpoint.entries, folder, seen)) return std::nullopt;
  }
  hook("between_passes");
  for (const auto& path : candidate.paths) {
    auto hashed = verified_hash_at(*root, path);
    if (!hashed || *hashed != seen[path]) return std::nullopt;
  }
  const std::uint64_t verify_ms = ms_since(verify_started);

  // Everything the watchers were told of up to now is in the journal, so an
  // unchanged journal means no change happened beside the verified paths.
  for (const auto& weak : candidate.writers) {
    auto writer = weak.lock();
    if (!writer || !writer->sees_everything()) return std::nullopt;
  }
  for (const auto& writer : journal_writers(project_id)) {
    if (!writer->drained()) return std::nullopt;
  }
  auto again = read_observation_bytes(project_id);
  if (!again || *again != *journal) return std::nullopt;
  if (!current_checkpoint(project_id, candidate)) return std::nullopt;

  // What the stored checkpoint said of the verified paths, for the events.
  WorkspaceCheckpoint before;
  before.created_at_unix_ms = checkpoint.created_at_unix_ms;
  for (const auto& path : candidate.paths) {
    if (auto it = checkpoint.entries.find(path); it != checkpoint.entries.end()) before.entries.insert(*it);
  }
  // The new entries: the stored ones, updated path by path. The stored
  // record is taken over rather than copied where nothing else holds it.
  ScanEntries entries = take_checkpoint_record(project_id, std::move(stored)).entries;
  for (auto& [path, hash] : seen) {
    if (hash) {
      entries.insert_or_assign(path, std::move(*hash));
    } else {
      entries.erase(path);
    }
  }

  auto fresh = checkpoint_for(project_id, *root, std::move(entries));
  if (!fresh) return std::nullopt;
  std::vector<std::string> changed;
  for (const auto& path : candidate.paths) {
    auto was = before.entries.find(path);
    auto now = fresh->entries.find(path);
    const bool had = was != before.entries.end();
    const bool has = now != fresh->entries.end();
    if (had != has || (had && was->second != now->second)) changed.push_back(path);
  }
  const auto written = read_written_events();
  EventCounts counts;
  if (!record_differences(project_id, changed, &before, fresh->entries, pending, *fresh, written, counts))
    return std::nullopt;
  std::string fresh_id = fresh->checkpoint_id;
  if (persist(project_id, std::move(*fresh), pending.next_cursor, state, stores_before, false, std::move(watched)) !=
      Persisted::stored)
    return std::nullopt;

  diag::line(fmt::format(
      "S7_STATE_INCREMENTAL_RECONCILE_TIMING project={} paths={} changed_events={} selected_verify_ms={} total_ms={} "
      "full_scan=false",
      diag::escape(project_id), candidate.paths.size(), counts.reconciled, verify_ms, ms_since(started)));
  return completeness("healthy", "VERIFIED", written && !state.history_incomplete ? "COMPLETE" : "INCOMPLETE",
                      counts.reconciled, counts.echoes, std::move(fresh_id), true);
}

}  // namespace

WorkspaceCompleteness reconcile_project_for_state_capture(std::string_view project_id, bool watcher_active) {
  if (!watcher_active || !valid_project_id(project_id)) return reconcile_project(project_id, watcher_active);
  std::optional<IncrementalVerificationCandidate> candidate;
  try {
    candidate = probe(project_id);
  } catch (const std::exception&) {
    candidate.reset();
  }
  if (!candidate || candidate->paths.empty()) return reconcile_project(project_id, watcher_active);
  hook("after_probe");
  std::optional<WorkspaceCompleteness> answer;
  try {
    answer = try_reconcile_incremental_for_state_capture(project_id, *candidate);
  } catch (const std::exception&) {
    answer.reset();
  }
  if (answer) return std::move(*answer);
  diag::line(fmt::format("S7_STATE_INCREMENTAL_RECONCILE_FALLBACK project={} reason=eligibility_or_race",
                         diag::escape(project_id)));
  return reconcile_project(project_id, watcher_active);
}

// ---- nothing to reconcile ---------------------------------------------------------------

std::optional<WorkspaceCompleteness> reconcile_without_scan(std::string_view project_id, bool watcher_active) {
  try {
    if (!watcher_active || !valid_project_id(project_id) || health_exists(project_id)) return std::nullopt;
    auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
    if (!root) return std::nullopt;
    // Every change the kernel has told the watchers of is journalled before
    // the journal is read, and the watchers can be trusted to have been told
    // of every change.
    const auto writers = journal_writers(project_id);
    if (writers.empty()) return std::nullopt;
    for (const auto& writer : writers) {
      if (writer->root() != *root || !writer->sees_everything() || !writer->drained()) return std::nullopt;
    }
    auto checkpoint = load_checkpoint_shared(project_id);
    if (!checkpoint || !*checkpoint || (*checkpoint)->root_identity != root_identity(*root)) return std::nullopt;
    {
      // The checkpoint must come from a pass of this process that these very
      // watchers saw through: no journal line says nothing changed before
      // a watcher began.
      const std::lock_guard<std::mutex> lock(store_mutex());
      auto it = watched_stores().find(project_id);
      if (it == watched_stores().end() || it->second.checkpoint_id != (*checkpoint)->checkpoint_id) return std::nullopt;
      for (const auto& writer : writers) {
        const auto& ids = it->second.watcher_ids;
        if (std::find(ids.begin(), ids.end(), writer->watcher_instance_id()) == ids.end()) return std::nullopt;
      }
    }
    auto state_file = state_path(project_id);
    if (!state_file) return std::nullopt;
    auto state = read_json(*state_file);
    if (!state) return std::nullopt;
    auto cursor = read_cursor(project_id);
    if (!cursor) return std::nullopt;
    auto journal = read_observation_bytes(project_id);
    if (!journal) return std::nullopt;
    const PendingObservations pending = parse_pending(project_id, *journal, *cursor);
    if (!pending.observations.empty() || pending.incomplete || pending.needs_rescan) return std::nullopt;
    // Nothing arrived while this looked.
    for (const auto& writer : writers) {
      if (!writer->sees_everything() || !writer->drained()) return std::nullopt;
    }
    auto again = read_observation_bytes(project_id);
    if (!again || *again != *journal) return std::nullopt;
    const bool history_incomplete = state->has_value() && (*state)->history_incomplete;
    return completeness("healthy", "VERIFIED", history_incomplete ? "INCOMPLETE" : "COMPLETE", 0, 0,
                        (*checkpoint)->checkpoint_id, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- reconciliation after a restore -----------------------------------------------

namespace {

using E = VerifiedReadError;

VerifiedResult<fs::path> restore_root(std::string_view project_id) {
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return std::unexpected(E::workspace_unavailable);
  return std::move(*root);
}

// Observations that arrive while a restore reconciles are most often the
// echoes of its own writes, which the watchers journal a moment later; on a
// busy machine that moment outlasts a scan of a small folder. An attempt
// that saw the journal grow waits before the next, so that the next does
// not meet the same echoes still arriving and the restore end as changed.
void pause_before_next_attempt(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 1 ? 25 : 100));
}

}  // namespace

VerifiedResult<std::string> reconcile_full_restore(std::string_view project_id, bool watcher_active) {
  try {
    if (!watcher_active || !valid_project_id(project_id)) return std::unexpected(E::workspace_unverified);
    auto root = restore_root(project_id);
    if (!root) return std::unexpected(root.error());
    const JournalTrimHold hold;
    std::vector<std::string> watched = watching_now(project_id);
    std::optional<ScanEntries> scan;
    int attempt = 1;
    for (;; ++attempt) {
      auto before = read_observation_bytes_for_restore(project_id);
      if (!before) return std::unexpected(E::workspace_unverified);
      auto scanned = scan_tree(*root);
      if (!scanned) return std::unexpected(E::workspace_scan_failed);
      hook("restore:after_scan");
      auto after = read_observation_bytes_for_restore(project_id);
      if (!after) return std::unexpected(E::workspace_unverified);
      const JournalChange change = compare_journal(*before, *after);
      if (change == JournalChange::unchanged) {
        scan = std::move(*scanned);
        break;
      }
      if (change == JournalChange::rewritten) return std::unexpected(E::workspace_changed);
      diag::line(fmt::format("S8_RESTORE_FULL_RECONCILE_RETRY project={} attempt={} reason=observation_append",
                             diag::escape(project_id), attempt));
      if (attempt == 3) return std::unexpected(E::workspace_changed);
      pause_before_next_attempt(attempt);
    }
    auto fresh = checkpoint_for(project_id, *root, std::move(*scan));
    if (!fresh) return std::unexpected(E::workspace_unverified);
    auto path = checkpoint_path(project_id);
    {
      const std::lock_guard<std::mutex> lock(store_mutex());
      count_store(project_id);
      forget_watched_store(project_id);
      if (!path || !write_json(*path, *fresh)) return std::unexpected(E::workspace_unverified);
      note_watched_store(project_id, fresh->checkpoint_id, std::move(watched));
    }
    diag::line(fmt::format("S8_RESTORE_FULL_RECONCILE project={} attempt={} checkpoint_id={} full_scan=true",
                           diag::escape(project_id), attempt, fresh->checkpoint_id));
    return fresh->checkpoint_id;
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_unverified);
  }
}

namespace {

// A restore of selected files creates the folders above them and removes
// the ones it leaves empty. Such a folder holds no checkpoint entry of its
// own: a folder that arrives with files reports each file by its own path,
// and only an empty folder can be removed, so these changes touch nothing
// outside the selection. A folder renamed into place is a rename, not this.
bool restore_made_or_removed_folder(const WorkspaceObservation& observation, const std::string& path,
                                    const std::set<std::string>& selected) {
  if (observation.event_kind != "Create(Folder)" && observation.event_kind != "Remove(Folder)") return false;
  const std::string prefix = path + "/";
  auto next = selected.lower_bound(prefix);
  return next != selected.end() && next->starts_with(prefix);
}

}  // namespace

VerifiedResult<std::string> reconcile_subset_paths(std::string_view project_id, bool watcher_active,
                                                   std::span<const std::string> selected_paths) {
  const auto started = Clock::now();
  try {
    if (!watcher_active || selected_paths.empty() || !valid_project_id(project_id))
      return std::unexpected(E::workspace_unverified);
    std::set<std::string> selected;
    for (const auto& path : selected_paths) {
      // The scan's own form keeps the rewritten entries comparable with the
      // next scan.
      if (!covered_relative_path(path) || !in_scan_form(path)) return std::unexpected(E::workspace_unverified);
      if (!selected.insert(path).second) return std::unexpected(E::workspace_unverified);
    }
    auto root = restore_root(project_id);
    if (!root) return std::unexpected(root.error());
    const JournalTrimHold hold;
    std::vector<std::string> watched = watching_now(project_id);

    std::optional<WorkspaceCheckpoint> base;
    ScanEntries entries;
    std::uint64_t verify_ms = 0;
    int attempt = 1;
    for (;; ++attempt) {
      auto loaded = load_checkpoint(project_id);
      if (!loaded || !loaded->has_value()) return std::unexpected(E::workspace_unverified);
      base = std::move(**loaded);
      if (base->root_identity != root_identity(*root)) return std::unexpected(E::workspace_changed);

      auto cursor = read_cursor(project_id);
      if (!cursor) return std::unexpected(E::workspace_unverified);
      auto journal = read_observation_bytes_for_restore(project_id);
      if (!journal) return std::unexpected(E::workspace_unverified);
      const PendingObservations pending = parse_pending(project_id, *journal, *cursor);
      if (pending.incomplete || pending.needs_rescan || health_exists(project_id))
        return std::unexpected(E::workspace_unverified);
      for (const auto& observation : pending.observations) {
        for (const auto& path : observation.relative_paths) {
          if (!selected.contains(path) && !restore_made_or_removed_folder(observation, path, selected))
            return std::unexpected(E::workspace_changed);
        }
      }

      const auto verify_started = Clock::now();
      entries = base->entries;
      std::map<std::string, std::optional<std::string>> seen;
      for (const auto& path : selected) {
        auto hashed = verified_hash_at(*root, path);
        if (!hashed) return std::unexpected(hashed.error());
        if (*hashed) {
          entries[path] = **hashed;
        } else {
          if (may_name_unreadable_bytes(path)) return std::unexpected(E::workspace_changed);
          entries.erase(path);
        }
        seen.emplace(path, std::move(*hashed));
      }
      verify_ms = ms_since(verify_started);
      for (const auto& path : selected) {
        auto hashed = verified_hash_at(*root, path);
        if (!hashed) return std::unexpected(hashed.error());
        if (*hashed != seen[path]) return std::unexpected(E::workspace_changed);
      }

      auto after = read_observation_bytes_for_restore(project_id);
      if (!after) return std::unexpected(E::workspace_unverified);
      const JournalChange change = compare_journal(*journal, *after);
      if (change == JournalChange::unchanged) break;
      if (change == JournalChange::rewritten) return std::unexpected(E::workspace_changed);
      diag::line(fmt::format("S8_RESTORE_SUBSET_RECONCILE_RETRY project={} attempt={} reason=observation_append",
                             diag::escape(project_id), attempt));
      if (attempt == 3) return std::unexpected(E::workspace_changed);
      pause_before_next_attempt(attempt);
    }

    auto fresh = checkpoint_for(project_id, *root, entries);
    if (!fresh) return std::unexpected(E::workspace_unverified);
    const auto persist_started = Clock::now();
    {
      const std::lock_guard<std::mutex> lock(store_mutex());
      auto reloaded = load_checkpoint_shared(project_id);
      if (!reloaded || !*reloaded) return std::unexpected(E::workspace_unverified);
      if ((*reloaded)->checkpoint_id != base->checkpoint_id) return std::unexpected(E::workspace_changed);
      auto path = checkpoint_path(project_id);
      count_store(project_id);
      forget_watched_store(project_id);
      if (!path || !write_json(*path, *fresh)) return std::unexpected(E::workspace_unverified);
      note_watched_store(project_id, fresh->checkpoint_id, std::move(watched));
    }
    const std::uint64_t persist_ms = ms_since(persist_started);
    diag::line(fmt::format(
        "S8_RESTORE_SUBSET_RECONCILE_TIMING project={} selected_paths={} attempt={} selected_verify_ms={} "
        "persist_ms={} total_ms={} full_scan=false cursor_advanced=false global_state_mutated=false",
        diag::escape(project_id), selected.size(), attempt, verify_ms, persist_ms, ms_since(started)));
    return fresh->checkpoint_id;
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_unverified);
  }
}

}  // namespace pavo::vellum_workspace
