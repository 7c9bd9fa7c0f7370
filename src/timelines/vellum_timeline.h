// Timelines of a project: named lines of captured states with a head, kept
// for every project of the user in one SQLite database together with the
// operation rows that publish every change, the active timeline of each
// project and the switch in progress of each project.
//
// Every change is published in two phases: its row is stored "PENDING" and
// committed, the ledger event is ingested and the state linked to it, and
// only then is the row marked "PUBLISHED" with the event's hash in the same
// transaction that makes the change visible. Readers see published rows only,
// so the timeline database never shows a change that the ledger lacks, and a
// call interrupted anywhere is completed by repeating it with the same values.
//
// Every operation opens its own connections and drops them before it
// returns; nothing is shared in memory, so any thread may call anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ledger/vellum_store.h"
#include "stores/project_run_mark.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace pavo {

// The single error of every timeline operation, one byte; `code` gives its text.
enum class TimelineError : std::uint8_t {
  invalid = 0,                 // a value breaks its rules or names nothing
  conflict = 1,                // the request disagrees with what is stored
  store_failed = 2,            // the database file or SQLite failed
  integrity_failed = 3,        // the store contradicts itself after a write
  state_unavailable = 4,       // the state is not stored for the project or not restorable
  active_archive_refused = 5,  // the project's active timeline is not archived; switch away first
};

// "vellum_timeline_invalid", "vellum_timeline_conflict",
// "vellum_timeline_store_failed", "vellum_timeline_integrity_failed",
// "vellum_timeline_state_unavailable", "vellum_timeline_active_archive_refused".
std::string_view code(TimelineError error);

template <class T>
using TimelineOutcome = std::expected<T, TimelineError>;

enum class TimelineStatus { active, archived };
// "ACTIVE", "ARCHIVED".
std::string_view status_text(TimelineStatus status);

// One published timeline.
struct TimelineV0 {
  std::string timeline_id;
  std::string project_id;
  std::optional<std::string> parent_timeline_id;  // absent for a root timeline
  std::string fork_state_root;
  std::string fork_event_id;  // "timeline.created:" + timeline id
  std::int64_t created_at_unix_ms = 0;
  std::string label;
  TimelineStatus status = TimelineStatus::active;
  std::string current_state_root;  // the head

  bool operator==(const TimelineV0&) const = default;
};

// The active timeline of a project, one row of `vellum_active_timeline`.
struct ActiveTimelineRef {
  std::string project_id;
  std::string timeline_id;
  std::string state_root;
  std::int64_t switched_at_unix_ms = 0;
  std::string switch_event_hash;

  bool operator==(const ActiveTimelineRef&) const = default;
};

// One published head move of a timeline.
struct TimelineHeadHistoryPoint {
  std::string operation_id;
  std::string state_root;
  std::int64_t occurred_at_unix_ms = 0;

  bool operator==(const TimelineHeadHistoryPoint&) const = default;
};

struct CreateTimelineInput {
  std::string timeline_id;
  std::string project_id;
  std::string fork_state_root;
  std::string label;
  std::optional<std::string> parent_timeline_id;
  std::int64_t created_at_unix_ms = 0;
};

struct CompareAndSetTimelineHeadInput {
  std::string operation_id;
  std::string project_id;
  std::string timeline_id;
  std::string expected_state_root;
  std::string new_state_root;
  std::int64_t occurred_at_unix_ms = 0;
};

enum class SwitchIntentStatus { prepared, restore_completed };
// "PREPARED", "RESTORE_COMPLETED".
std::string_view status_text(SwitchIntentStatus status);

// The switch in progress of a project.
struct SwitchIntentV0 {
  std::string operation_id;
  std::string project_id;
  std::string source_timeline_id;
  std::string source_state_root;
  std::string target_timeline_id;
  std::string target_state_root;
  std::string restore_id;
  std::string restore_plan_hash;
  SwitchIntentStatus status = SwitchIntentStatus::prepared;
  std::int64_t created_at_unix_ms = 0;

  bool operator==(const SwitchIntentV0&) const = default;
};

struct PrepareSwitchIntentInput {
  std::string operation_id;
  std::string project_id;
  std::string source_timeline_id;
  std::string source_state_root;
  std::string target_timeline_id;
  std::string target_state_root;
  std::string restore_id;
  std::string restore_plan_hash;
  std::int64_t created_at_unix_ms = 0;
};

namespace vellum_timeline {

inline constexpr std::string_view kDatabaseFile = "vellum-timelines.v0.sqlite3";
inline constexpr std::string_view kScopedIdTag = "pavo-vellum-project-scoped-id-v1";
inline constexpr std::size_t kMaxIdentifierBytes = 192;
inline constexpr std::size_t kMaxLabelBytes = 120;

using Connection = std::unique_ptr<SQLite::Database>;

// ---- database, texts and reads -------------------------------------------------

// A ready connection: the per-user folders made sure of, the file
// pre-created 0600 and flushed, busy timeout 2 s, foreign keys, WAL,
// synchronous FULL, schema in place (the schema batch runs only while one of
// its tables or indexes is missing).
TimelineOutcome<Connection> open_connection();
// The same on a timeline database at another place (a staging database);
// its folder must exist, a missing file is created 0600.
TimelineOutcome<Connection> open_connection(const std::filesystem::path& path);
TimelineOutcome<void> initialize_schema(SQLite::Database& db);

// 1 to 192 bytes, each an ASCII letter or digit or one of "-", ".", ":", "_".
bool valid_identifier(std::string_view id);
// The label without Unicode white space at both ends.
std::string_view trim_label(std::string_view label);

// The published timeline, or nothing.
TimelineOutcome<std::optional<TimelineV0>> get_timeline(std::string_view project_id, std::string_view timeline_id);
// The timeline row whatever its publication, on the caller's connection; checks nothing.
TimelineOutcome<std::optional<TimelineV0>> get_any_timeline(SQLite::Database& db, std::string_view project_id,
                                                           std::string_view timeline_id);
// Every published timeline of the project, by creation time, then id.
TimelineOutcome<std::vector<TimelineV0>> list_timelines(std::string_view project_id);
// One row of the timeline column list (timeline_id, project_id,
// parent_timeline_id, fork_state_root, fork_event_id, created_at_unix_ms,
// status, label, current_state_root).
TimelineOutcome<TimelineV0> row_to_timeline(SQLite::Statement& row);

// prefix + "-" + SHA-256 hex of tag NUL prefix NUL project NUL local id.
TimelineOutcome<std::string> derived_project_scoped_id(std::string_view prefix, std::string_view project_id,
                                                      std::string_view local_id);
TimelineOutcome<std::string> project_scoped_timeline_id(std::string_view project_id, std::string_view local_id);
TimelineOutcome<std::string> project_scoped_operation_id(std::string_view project_id, std::string_view local_id);

// ---- operations and head publication ----------------------------------------------

// The ledger event of a timeline change; no clock is read, so a repeated
// call builds the same event.
CanonicalEventInput event_input(std::string_view event_id, std::string_view project_id, std::string_view action,
                                std::string_view timeline_id, std::string_view state_root,
                                std::optional<std::string_view> parent_timeline_id, std::int64_t occurred_at_unix_ms,
                                std::string_view producer_event_id);

// Phase one of an operation: stores its "PENDING" row, or recognises the
// stored row as the same operation. Answers the ledger event id.
TimelineOutcome<std::string> prepare_operation(std::string_view operation_id, std::string_view project_id,
                                              std::string_view timeline_id, std::string_view kind,
                                              std::string_view target_state_root, std::int64_t occurred_at_unix_ms);
TimelineOutcome<TimelineV0> compare_and_set_timeline_head(const CompareAndSetTimelineHeadInput& input);
// Moves the head from wherever it is now (read first) to the new root.
TimelineOutcome<TimelineV0> update_timeline_head(std::string_view operation_id, std::string_view project_id,
                                                std::string_view timeline_id, std::string_view new_state_root,
                                                std::int64_t occurred_at_unix_ms);
// The occurrence time of the head move recorded under `operation_id`,
// pending or published, when it moves this project's timeline to this root;
// nothing otherwise. A head move stopped after its first phase is completed
// only by a repetition at that time.
TimelineOutcome<std::optional<std::int64_t>> recorded_head_move_time(std::string_view operation_id,
                                                                    std::string_view project_id,
                                                                    std::string_view timeline_id,
                                                                    std::string_view new_state_root);
// The same for the switch recorded under `operation_id` to this timeline at
// this root: a finish stopped after its first phase left it.
TimelineOutcome<std::optional<std::int64_t>> recorded_switch_time(std::string_view operation_id,
                                                                 std::string_view project_id,
                                                                 std::string_view timeline_id,
                                                                 std::string_view state_root);
// The root is a state stored for the project that verifies as restorable
// (every blob read and hashed again).
TimelineOutcome<void> ensure_restorable_state(std::string_view project_id, std::string_view state_root);

// ---- creation and archiving ---------------------------------------------------------

TimelineOutcome<TimelineV0> create_timeline(const CreateTimelineInput& input);
// Refuses the project's active timeline (`active_archive_refused`): every
// capture moves the active head, which an archived timeline could never move
// again. The refusal comes before anything is recorded; only a switch to the
// timeline committed while the archive ran is met at its commit, and the
// archive's recorded event then waits for a repetition once the project has
// switched away.
TimelineOutcome<TimelineV0> archive_timeline(std::string_view operation_id, std::string_view project_id,
                                            std::string_view timeline_id, std::int64_t occurred_at_unix_ms);

// ---- active timeline and head history -------------------------------------------------

TimelineOutcome<std::optional<ActiveTimelineRef>> active_timeline(std::string_view project_id);
// Moves the active head to a freshly captured state once the state verifies
// afresh. `proven_blobs`: the blobs that this capture read from the folder,
// proved and stored itself; only they are not hashed again.
// `read_under_timeline`: the timeline that was active when the capture began
// to read the folder; when another one is active by now, a switch brought
// the folder to it in between, and no head moves (conflict).
TimelineOutcome<ActiveTimelineRef> advance_captured_state(
    std::string_view project_id, std::string_view captured_state_root, std::int64_t occurred_at_unix_ms,
    const std::set<std::string>& proven_blobs = {},
    std::optional<std::string_view> read_under_timeline = std::nullopt);
TimelineOutcome<ActiveTimelineRef> commit_verified_switch(std::string_view operation_id, std::string_view project_id,
                                                         std::string_view timeline_id, std::string_view state_root,
                                                         std::int64_t occurred_at_unix_ms);
TimelineOutcome<ActiveTimelineRef> reconcile_active_timeline(std::string_view operation_id,
                                                            std::string_view project_id,
                                                            std::string_view observed_state_root,
                                                            std::int64_t occurred_at_unix_ms);
TimelineOutcome<std::vector<TimelineHeadHistoryPoint>> list_timeline_head_history(std::string_view project_id,
                                                                                 std::string_view timeline_id);

// ---- switch intent --------------------------------------------------------------------

TimelineOutcome<std::optional<SwitchIntentV0>> switch_intent(std::string_view project_id);
TimelineOutcome<SwitchIntentV0> prepare_switch_intent(const PrepareSwitchIntentInput& input);
TimelineOutcome<SwitchIntentV0> mark_switch_restore_completed(std::string_view project_id,
                                                             std::string_view restore_id,
                                                             std::string_view restore_plan_hash);
// `occurred_at_unix_ms` is the switch's time unless an earlier finish of the
// same intent already recorded its switch operation; that one keeps its time.
TimelineOutcome<ActiveTimelineRef> finish_switch_intent(std::string_view project_id, std::string_view operation_id,
                                                       std::int64_t occurred_at_unix_ms);
// True when the intent was deleted, false when the project has none.
TimelineOutcome<bool> cancel_prepared_switch_intent(std::string_view project_id, std::string_view operation_id,
                                                   std::string_view restore_id,
                                                   std::string_view restore_plan_hash);
// The intent of a switch that is still running is never stale: while
// someone holds the project's switch claim (stores/project_run_mark.h) the
// call answers `conflict` and changes nothing. The switch itself, which holds
// the claim while it settles an earlier switch's intent, passes its claim.
TimelineOutcome<bool> discard_stale_switch_intent_at_source(std::string_view project_id,
                                                           std::string_view observed_state_root);
TimelineOutcome<bool> discard_stale_switch_intent_at_source(std::string_view project_id,
                                                           std::string_view observed_state_root,
                                                           const ProjectRunMark& held_switch_claim);
// The operation id of the head move with which a discard brings the source
// timeline to the folder's root: "recover-" + the intent's operation id, or,
// when that would pass the identifier limit, a derived id of the same prefix.
std::string recovery_operation_id(std::string_view project_id, std::string_view intent_operation_id);
// The operation id with which a switch reconciles the active timeline first:
// "reconcile:" + the switch's operation id, or, when that would pass the
// identifier limit, a derived id of the same prefix.
std::string switch_reconcile_operation_id(std::string_view project_id, std::string_view switch_operation_id);

// ---- JSON forms (keys in field order, absent values null) -------------------------------

json::OrderedJson to_json(const TimelineV0& timeline);
json::OrderedJson to_json(const ActiveTimelineRef& active);
json::OrderedJson to_json(const std::optional<ActiveTimelineRef>& active);
json::OrderedJson to_json(const TimelineHeadHistoryPoint& point);

// ---- fault points ------------------------------------------------------------------------

// The Env's fault points are asked between the phases of a publication
// ("timeline:<op>:after_pending", "timeline:<op>:after_ingest",
// "timeline:<op>:after_link", "timeline:<op>:before_commit" with <op> one of
// create, archive, head, switch; and "timeline:finish:after_commit",
// "timeline:discard:after_recover"). An answer fails the call there with the
// error whose code it names (store_failed for any other text), as a crash at
// that point would leave the stores.

}  // namespace vellum_timeline
}  // namespace pavo
