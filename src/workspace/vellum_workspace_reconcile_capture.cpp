// Incremental reconciliation for a capture: when the watchers' record since
// the stored checkpoint is complete and trustworthy, only the paths it names
// are verified (twice, around a check that nothing else moved) and
// rewritten in the checkpoint; otherwise the full pass runs. The result is
// stored as a full pass stores it (see vellum_workspace_reconcile_steps.cpp).
#include "workspace/vellum_workspace_reconcile.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/diag.h"
#include "stores/pavo_project_runtime_projection.h"
#include "workspace/vellum_workspace_reconcile_internal.h"

namespace pavo::vellum_workspace {

using detail::EventCounts;
using detail::health_exists;
using detail::hook;
using detail::in_scan_form;
using detail::may_name_unreadable_bytes;
using detail::persist;
using detail::Persisted;
using detail::read_written_events;
using detail::record_differences;
using detail::stores_so_far;

namespace {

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
// form, and comes from watchers of this process that see everything. The
// journal it read is left in `read` for a full pass to start from.
std::optional<IncrementalVerificationCandidate> probe(std::string_view project_id,
                                                      std::optional<detail::ReadJournal>& read) {
  // Loaded as a shared record: a large checkpoint is neither parsed again
  // nor copied while the file stays what was last read or written.
  auto checkpoint = load_checkpoint_shared(project_id);
  if (!checkpoint || !*checkpoint) return std::nullopt;
  if (health_exists(project_id)) return std::nullopt;
  auto cursor = read_cursor(project_id);
  if (!cursor) return std::nullopt;
  auto journal = read_observation_bytes(project_id);
  if (!journal) return std::nullopt;
  read.emplace(detail::ReadJournal{std::move(*journal), std::move(*cursor), {}, {}});
  read->pending = detail::parse_pending(project_id, read->bytes, read->cursor, read->lines);
  const PendingObservations& pending = read->pending;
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
  candidate.observation_length = read->bytes.size();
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
    std::string_view project_id, IncrementalVerificationCandidate& candidate, const detail::ReadJournal* read) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t stores_before = stores_so_far(project_id);
  std::vector<std::string> watched = detail::watching_now(project_id);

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
  // The probe's parse stands while the journal and cursor are as it read them.
  std::optional<PendingObservations> parsed;
  detail::JournalLines parsed_lines;
  const bool as_probed = read != nullptr && read->stands_for(*journal, *cursor);
  if (!as_probed) parsed = detail::parse_pending(project_id, *journal, *cursor, parsed_lines);
  const PendingObservations& pending = as_probed ? read->pending : *parsed;
  const detail::JournalLines& lines = as_probed ? read->lines : parsed_lines;
  auto paths = incremental_pending_paths(pending);
  if (!paths || paths->empty() || *paths != candidate.paths) return std::nullopt;
  if (health_exists(project_id)) return std::nullopt;

  const auto verify_started = std::chrono::steady_clock::now();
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
  const std::uint64_t verify_ms = clock::ms_since(verify_started);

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
  if (persist(project_id, std::move(*fresh), pending.next_cursor, *journal, lines, state, stores_before, false,
              std::move(watched)) != Persisted::stored)
    return std::nullopt;

  diag::line(fmt::format(
      "S7_STATE_INCREMENTAL_RECONCILE_TIMING project={} paths={} changed_events={} selected_verify_ms={} total_ms={} "
      "full_scan=false",
      diag::escape(project_id), candidate.paths.size(), counts.reconciled, verify_ms, clock::ms_since(started)));
  return completeness("healthy", "VERIFIED", written && !state.history_incomplete ? "COMPLETE" : "INCOMPLETE",
                      counts.reconciled, counts.echoes, std::move(fresh_id), true);
}

}  // namespace

WorkspaceCompleteness reconcile_project_for_state_capture(std::string_view project_id, bool watcher_active) {
  if (!watcher_active || !valid_project_id(project_id)) return reconcile_project(project_id, watcher_active);
  std::optional<IncrementalVerificationCandidate> candidate;
  std::optional<detail::ReadJournal> read;
  try {
    candidate = probe(project_id, read);
  } catch (const std::exception&) {
    candidate.reset();
    read.reset();
  }
  if (!candidate || candidate->paths.empty()) return detail::reconcile_fully(project_id, watcher_active, std::move(read));
  hook("after_probe");
  std::optional<WorkspaceCompleteness> answer;
  try {
    answer = try_reconcile_incremental_for_state_capture(project_id, *candidate, read ? &*read : nullptr);
  } catch (const std::exception&) {
    answer.reset();
  }
  if (answer) return std::move(*answer);
  diag::line(fmt::format("S7_STATE_INCREMENTAL_RECONCILE_FALLBACK project={} reason=eligibility_or_race",
                         diag::escape(project_id)));
  return detail::reconcile_fully(project_id, watcher_active, std::move(read));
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
    std::vector<std::string> ids;
    for (const auto& writer : writers) {
      if (writer->root() != *root || !writer->sees_everything() || !writer->drained()) return std::nullopt;
      ids.push_back(writer->watcher_instance_id());
    }
    auto checkpoint = load_checkpoint_shared(project_id);
    if (!checkpoint || !*checkpoint || (*checkpoint)->root_identity != root_identity(*root)) return std::nullopt;
    // The checkpoint must come from a pass of this process that these very
    // watchers saw through: no journal line says that nothing changed
    // before a watcher began.
    if (!detail::watched_through(project_id, (*checkpoint)->checkpoint_id, ids)) return std::nullopt;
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

}  // namespace pavo::vellum_workspace
