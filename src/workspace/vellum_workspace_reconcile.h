// Reconciliation: bringing the ledger and the stored workspace checkpoint up
// to date with a project folder.
//
// - `reconcile_project` scans the whole folder, records every difference from
//   the last checkpoint as a file event in the ledger and stores the scan as
//   the new checkpoint. The chronicle, restore, switch and merge rely on it.
// - `reconcile_project_for_state_capture` re-verifies only the paths that the
//   watcher reported since the last checkpoint, when the watcher's record is
//   complete and trustworthy, and falls back to `reconcile_project` otherwise.
// - `reconcile_full_restore` and `reconcile_subset_paths` rewrite the
//   checkpoint after a restore changed the folder itself, without events.
//
// They run synchronously on the caller's thread and take no lock of their
// own; the watcher may append to the journal meanwhile, which is why every
// pass compares the journal before and after it looks at the folder.
// Part of workspace observation (namespace vellum_workspace).
//
// Sources: vellum_workspace_reconcile.cpp (the full pass and the
// completeness answer), vellum_workspace_reconcile_capture.cpp (the
// incremental pass), vellum_workspace_reconcile_restore.cpp (after a
// restore), vellum_workspace_reconcile_steps.cpp (the steps they share, and
// the order in which a pass stores its files) and
// vellum_workspace_journal_writers.cpp (the watchers that feed a journal).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_verified.h"

namespace pavo::vellum_workspace {

// The outcome of one reconciliation: how far the ledger and the checkpoint
// can be trusted. Capture, compare-to-now, restore, switch and merge go on
// only when `state_completeness` is "VERIFIED".
struct WorkspaceCompleteness {
  std::string status;              // "healthy", "incomplete", "unavailable", "reconciling"
  std::string state_completeness;  // "VERIFIED", "DEGRADED", "INCOMPLETE", "RECONCILING"
  std::string event_completeness;  // "COMPLETE", "INCOMPLETE", "UNKNOWN"
  std::string coverage_policy_version;
  std::uint64_t reconciled = 0;               // ledger events ingested by this pass
  std::uint64_t correlated_write_echoes = 0;  // differences recognised as own writes
  std::optional<std::string> last_checkpoint_id;
  bool watcher_active = false;

  bool operator==(const WorkspaceCompleteness&) const = default;

  // The eight members in field order; the absent id is null.
  json::OrderedJson to_json() const;
  // Compact JSON of `to_json`.
  std::string to_bytes() const;
};

// The one constructor: fills in the coverage policy version.
WorkspaceCompleteness completeness(std::string_view status, std::string_view state_completeness,
                                   std::string_view event_completeness, std::uint64_t reconciled,
                                   std::uint64_t correlated_write_echoes,
                                   std::optional<std::string> last_checkpoint_id, bool watcher_active);

// Full reconciliation of a project folder. Never fails: every failure is one
// of the answers of `WorkspaceCompleteness`.
WorkspaceCompleteness reconcile_project(std::string_view project_id, bool watcher_active);

// Incremental reconciliation for a capture where the watcher's record allows
// it, else exactly `reconcile_project`.
WorkspaceCompleteness reconcile_project_for_state_capture(std::string_view project_id, bool watcher_active);

// What a full reconciliation would answer when it finds the folder as the
// stored checkpoint has it and nothing to take, given without a scan when
// the watchers' record proves it: every watcher of the project in this
// process watches its root, sees everything and has journalled all that the
// kernel told it, and no observation waits after the cursor. Nothing when
// any of that cannot be shown; the caller then reconciles.
std::optional<WorkspaceCompleteness> reconcile_without_scan(std::string_view project_id, bool watcher_active);

// After a FULL restore: rescans the folder and stores the scan as the new
// checkpoint. The new checkpoint id, or an error code.
VerifiedResult<std::string> reconcile_full_restore(std::string_view project_id, bool watcher_active);

// After a SUBSET restore: re-verifies the selected paths and rewrites only
// their entries in the stored checkpoint. The new checkpoint id, or an error
// code (including those of `verified_file`).
VerifiedResult<std::string> reconcile_subset_paths(std::string_view project_id, bool watcher_active,
                                                   std::span<const std::string> selected_paths);

// ---- watchers that feed a journal ------------------------------------------

// A watcher of this process as the incremental reconciliation must know it:
// the journal lines of a watcher instance are trusted to name every change
// only while that watcher runs, watches the project's current root, has
// missed nothing it could not report, and has journalled everything the
// kernel has told it so far.
class JournalWriter {
 public:
  virtual ~JournalWriter() = default;
  virtual const std::string& project_id() const = 0;
  virtual const std::string& watcher_instance_id() const = 0;
  // The canonical folder it watches.
  virtual const std::filesystem::path& root() const = 0;
  // False once a change may have escaped it (a folder it could not watch,
  // the root moved away): from then on only a full scan can be trusted. Also
  // false from a loss it has recovered from (see `recoveries`) until a full
  // pass has covered it.
  virtual bool sees_everything() const = 0;
  // True when every change reported to it so far is in the journal (always,
  // once its thread has ended).
  virtual bool drained() const = 0;
  // How many times it lost changes that a full pass can make good (a queue
  // overflow after which it watches its tree anew, a change it could not
  // journal). A full pass notes the count before it scans and, once its
  // checkpoint is stored, hands it back to `full_pass_stored`.
  virtual std::uint64_t recoveries() const { return 0; }
  virtual void full_pass_stored(std::uint64_t /*recoveries_before_scan*/) const {}
};

// A running watcher announces itself; the entry lapses when the watcher is
// destroyed.
void register_journal_writer(std::weak_ptr<const JournalWriter> writer);
// The running watchers of a project.
std::vector<std::shared_ptr<const JournalWriter>> journal_writers(std::string_view project_id);

// A watcher calls this whenever it may have become drained (a batch
// journalled, its thread ended), so that a waiter looks again.
void journal_writer_progressed();

// Waits until every running watcher of the project is drained: the journal
// has stopped growing and holds every change the kernel has reported so far,
// none held back in a batch. True when so; false when `deadline` came first.
// A condition wait: the watchers wake it, nothing polls.
bool wait_for_drained_journal(std::string_view project_id, std::chrono::steady_clock::time_point deadline);

// Observation points: the Env's fault points are shown
// "reconcile:after_probe" and "reconcile:between_passes" in the incremental
// attempt, "reconcile:full:after_scan" after each scan of a full pass,
// "reconcile:restore:after_scan" after each scan of a full restore, and
// "reconcile:persist:<file>" after each file a pass stores. Their answer is
// ignored: a test acts there (changes the folder, appends to the ledger).

}  // namespace pavo::vellum_workspace
