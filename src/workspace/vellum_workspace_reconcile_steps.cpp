// The steps that the reconciliation passes share: the health marker, the
// write ledger's entries, path forms, the comparison of two journal reads,
// the events of differences, and the store of a pass's result.
//
// A pass stores its result in this order: `state.json` first when the pass
// newly finds the history incomplete (what showed the loss is gone once the
// checkpoint and the cursor are stored), then `checkpoint.json`,
// `consumer.cursor.json` and `state.json`, each replaced whole; last the
// journal is trimmed of the lines the stored cursor covers, best effort
// (lines left behind are skipped by their sequence and dropped by the next
// pass). Stores of one project's checkpoint are taken one at a time, and a
// pass that another overtook stores nothing.
#include "workspace/vellum_workspace_reconcile_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/env.h"
#include "ledger/vellum_store.h"
#include "workspace/vellum_workspace_reconcile.h"
#include "writes/write_ledger.h"

namespace pavo::vellum_workspace {

namespace detail {

namespace {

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

}  // namespace

void hook(std::string_view point) {
  const auto env = env::current();
  if (env->fault) (void)env->fault(std::string("reconcile:").append(point));
}

bool health_exists(std::string_view project_id) {
  auto path = health_path(project_id);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

void remove_health(std::string_view project_id) {
  if (auto path = health_path(project_id)) ::unlink(path->c_str());
}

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

bool in_scan_form(std::string_view path) {
  const auto parts = named_components(path);
  return !parts.empty() && joined(parts) == path;
}

bool may_name_unreadable_bytes(std::string_view path) { return path.find("\xEF\xBF\xBD") != std::string_view::npos; }

JournalChange compare_journal(const std::string& before, const std::string& after) {
  if (after.size() == before.size() && after == before) return JournalChange::unchanged;
  if (after.size() < before.size() || after.compare(0, before.size(), before) != 0) return JournalChange::rewritten;
  return JournalChange::appended;
}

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
  events.reserve(changed.size());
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

std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::uint64_t stores_so_far(std::string_view project_id) {
  const std::lock_guard<std::mutex> lock(store_mutex());
  return stores_of(project_id);
}

void count_store(std::string_view project_id) {
  auto it = stores_made().find(project_id);
  if (it == stores_made().end()) it = stores_made().emplace(std::string(project_id), 0).first;
  ++it->second;
}

namespace {

struct WatchedStore {
  std::string checkpoint_id;
  std::vector<std::string> watcher_ids;
};

// Under `store_mutex`.
std::map<std::string, WatchedStore, std::less<>>& watched_stores() {
  static std::map<std::string, WatchedStore, std::less<>> stores;
  return stores;
}

}  // namespace

std::vector<std::string> watching_now(std::string_view project_id) {
  std::vector<std::string> ids;
  for (const auto& writer : journal_writers(project_id)) {
    if (writer->sees_everything()) ids.push_back(writer->watcher_instance_id());
  }
  return ids;
}

void forget_watched_store(std::string_view project_id) {
  if (auto it = watched_stores().find(project_id); it != watched_stores().end()) watched_stores().erase(it);
}

void note_watched_store(std::string_view project_id, std::string checkpoint_id, std::vector<std::string> watched) {
  if (watched.empty()) return;
  watched_stores().insert_or_assign(std::string(project_id),
                                    WatchedStore{std::move(checkpoint_id), std::move(watched)});
}

void note_proved_checkpoint(std::string_view project_id, std::string checkpoint_id, std::vector<std::string> watched,
                            std::uint64_t stores_before) {
  const std::lock_guard<std::mutex> lock(store_mutex());
  if (stores_of(project_id) != stores_before) return;
  note_watched_store(project_id, std::move(checkpoint_id), std::move(watched));
}

bool watched_through(std::string_view project_id, std::string_view checkpoint_id,
                     const std::vector<std::string>& watcher_ids) {
  const std::lock_guard<std::mutex> lock(store_mutex());
  auto it = watched_stores().find(project_id);
  if (it == watched_stores().end() || it->second.checkpoint_id != checkpoint_id) return false;
  for (const auto& id : watcher_ids) {
    if (std::find(it->second.watcher_ids.begin(), it->second.watcher_ids.end(), id) == it->second.watcher_ids.end()) {
      return false;
    }
  }
  return true;
}

Persisted persist(std::string_view project_id, WorkspaceCheckpoint&& checkpoint, const ConsumerCursor& cursor,
                  std::string_view journal, const JournalLines& lines, WorkspacePersistentState state,
                  std::uint64_t stores_before, bool flag_first, std::vector<std::string> watched) {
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
  // The written record is kept as the file's parsed form, not copied; every
  // pass stores a record as `checkpoint_for` built it.
  if (!cp || !write_built_checkpoint(*cp, std::move(checkpoint))) return Persisted::failed;
  note_watched_store(project_id, std::move(checkpoint_id), std::move(watched));
  hook("persist:checkpoint");
  auto cu = cursor_path(project_id);
  if (!cu || !write_json(*cu, cursor)) return Persisted::failed;
  hook("persist:cursor");
  auto st = state_path(project_id);
  if (!st || !write_json(*st, state)) return Persisted::failed;
  hook("persist:state");
  (void)trim_observations(project_id, cursor, journal, lines);
  return Persisted::stored;
}

}  // namespace detail

}  // namespace pavo::vellum_workspace
