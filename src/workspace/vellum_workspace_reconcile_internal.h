// The steps that the reconciliation passes share (full, incremental for a
// capture, after a restore), and nothing else uses.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_internal.h"

namespace pavo::vellum_workspace::detail {

// Shows the Env's fault points "reconcile:" + `point`; they only observe
// here, and their answer is ignored.
void hook(std::string_view point);

// Whether the health marker exists; removes it.
bool health_exists(std::string_view project_id);
void remove_health(std::string_view project_id);

// The write ledger's WRITTEN entries in the shape the echo test reads; nothing
// when the write ledger cannot be read (it writes its own diagnostic line).
std::optional<std::vector<WrittenEvent>> read_written_events();

// Components of a relative path that name something (empty and "." do not),
// and components joined by "/".
std::vector<std::string_view> named_components(std::string_view path);
std::string joined(const std::vector<std::string_view>& parts);

// A path exactly as the folder scan writes its keys: no empty or "."
// components, so that an entry set from it matches the next scan's key.
bool in_scan_form(std::string_view path);

// A path text that holds U+FFFD may stand for a name that is not valid
// UTF-8: opened by its text it is not found even while the file exists, so
// "not found" proves nothing for it.
bool may_name_unreadable_bytes(std::string_view path);

// How the journal changed between two reads: not at all, only by lines
// appended, or otherwise (trimmed or replaced).
enum class JournalChange { unchanged, rewritten, appended };
JournalChange compare_journal(const std::string& before, const std::string& after);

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
                        EventCounts& counts);

// Passes of one project may overlap (a capture, a chronicle read, a
// restore's check). Their stores of the checkpoint are taken one at a time,
// and a pass stores its own only if no other store came since it began: one
// that another pass overtook would otherwise put an older view of the
// folder, and a cursor behind lines that pass has already dropped from the
// journal, over the newer ones.
std::mutex& store_mutex();

// Read before a pass reads the checkpoint and the cursor it builds on.
std::uint64_t stores_so_far(std::string_view project_id);

// Called with `store_mutex` held, for each store.
void count_store(std::string_view project_id);

// The watchers of this process that see everything, by instance id. A pass
// reads them before it looks at the folder: while those watchers run,
// seeing everything, any change after the checkpoint it stores is in their
// journal.
std::vector<std::string> watching_now(std::string_view project_id);

// The last checkpoint a pass of this process stored or proved for each
// project, with the watchers read before that pass (see
// `reconcile_without_scan`). Called with `store_mutex` held, around a store
// of the checkpoint: `forget_watched_store` before the write,
// `note_watched_store` once the checkpoint is written.
void forget_watched_store(std::string_view project_id);
void note_watched_store(std::string_view project_id, std::string checkpoint_id, std::vector<std::string> watched);
// A pass that proved the stored checkpoint without storing it notes it, when
// no store came after the first `stores_before`. Takes `store_mutex`.
void note_proved_checkpoint(std::string_view project_id, std::string checkpoint_id, std::vector<std::string> watched,
                            std::uint64_t stores_before);
// Whether the stored checkpoint `checkpoint_id` was noted with every one of
// `watcher_ids` among its watchers. Takes `store_mutex`.
bool watched_through(std::string_view project_id, std::string_view checkpoint_id,
                     const std::vector<std::string>& watcher_ids);

// A journal as a pass read it, against the cursor it read, with the
// observations pending in it: a full pass that finds the same bytes and
// cursor takes the observations from here instead of parsing them again.
struct ReadJournal {
  std::string bytes;
  ConsumerCursor cursor;
  PendingObservations pending;
  JournalLines lines;  // what the parse learned of the lines, for the trim

  // Whether its parse stands for `journal` read against `against`.
  bool stands_for(std::string_view journal, const ConsumerCursor& against) const {
    return cursor == against && bytes == journal;
  }
};

// The full pass of `reconcile_project`; `read` is what the caller read just
// before, if anything.
WorkspaceCompleteness reconcile_fully(std::string_view project_id, bool watcher_active,
                                      std::optional<ReadJournal> read);

enum class Persisted { stored, overtaken, failed };

// Writes checkpoint (as `checkpoint_for` built it), cursor and observer
// state, in this order, then drops the journal lines that the stored cursor
// covers (best effort: lines left behind are skipped by their sequence and
// dropped by the next pass). Nothing is
// written when another store came after the first `stores_before`. `watched`
// is the pass's `watching_now`; `journal` and `lines` are the journal the
// pass took the cursor from and what its parse learned of the lines.
Persisted persist(std::string_view project_id, WorkspaceCheckpoint&& checkpoint, const ConsumerCursor& cursor,
                  std::string_view journal, const JournalLines& lines, WorkspacePersistentState state,
                  std::uint64_t stores_before, bool flag_first, std::vector<std::string> watched);

}  // namespace pavo::vellum_workspace::detail
