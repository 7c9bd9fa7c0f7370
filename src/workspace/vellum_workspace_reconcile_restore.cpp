// Reconciliation after a restore changed the folder itself: a FULL restore
// rescans the folder, a SUBSET restore re-verifies its selected paths, and
// either rewrites `checkpoint.json` (replaced whole) without events and
// without moving the cursor. Both hold the journal's trim off while they
// compare reads of it made without its lock.
#include "workspace/vellum_workspace_reconcile.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/diag.h"
#include "stores/pavo_project_runtime_projection.h"
#include "workspace/vellum_workspace_reconcile_internal.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;
using detail::compare_journal;
using detail::count_store;
using detail::health_exists;
using detail::hook;
using detail::in_scan_form;
using detail::JournalChange;
using detail::may_name_unreadable_bytes;
using detail::store_mutex;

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
    std::vector<std::string> watched = detail::watching_now(project_id);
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
      detail::forget_watched_store(project_id);
      if (!path || !write_json(*path, *fresh)) return std::unexpected(E::workspace_unverified);
      detail::note_watched_store(project_id, fresh->checkpoint_id, std::move(watched));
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
  const auto started = std::chrono::steady_clock::now();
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
    std::vector<std::string> watched = detail::watching_now(project_id);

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

      const auto verify_started = std::chrono::steady_clock::now();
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
      verify_ms = clock::ms_since(verify_started);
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
    const auto persist_started = std::chrono::steady_clock::now();
    {
      const std::lock_guard<std::mutex> lock(store_mutex());
      auto reloaded = load_checkpoint_shared(project_id);
      if (!reloaded || !*reloaded) return std::unexpected(E::workspace_unverified);
      if ((*reloaded)->checkpoint_id != base->checkpoint_id) return std::unexpected(E::workspace_changed);
      auto path = checkpoint_path(project_id);
      count_store(project_id);
      detail::forget_watched_store(project_id);
      if (!path || !write_json(*path, *fresh)) return std::unexpected(E::workspace_unverified);
      detail::note_watched_store(project_id, fresh->checkpoint_id, std::move(watched));
    }
    const std::uint64_t persist_ms = clock::ms_since(persist_started);
    diag::line(fmt::format(
        "S8_RESTORE_SUBSET_RECONCILE_TIMING project={} selected_paths={} attempt={} selected_verify_ms={} "
        "persist_ms={} total_ms={} full_scan=false cursor_advanced=false global_state_mutated=false",
        diag::escape(project_id), selected.size(), attempt, verify_ms, persist_ms, clock::ms_since(started)));
    return fresh->checkpoint_id;
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_unverified);
  }
}

}  // namespace pavo::vellum_workspace
