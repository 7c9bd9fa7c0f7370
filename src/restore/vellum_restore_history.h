// Restore history and terminal restore events.
//
// A finished restore (journal status COMPLETED, PARTIAL, FAILED or UNKNOWN)
// is closed by one ledger event, "restore.completed", "restore.partial",
// "restore.failed" or "restore.unknown" ("restore.undo.completed" or
// "restore.undo.failed" when the restore undid another). The event carries
// one `restore_transaction` evidence object with the plan's scope, paths,
// counts and states, and is linked to those states in the state store; its
// hash is then bound to the journal record. The three steps take no lock
// across them (ledger, then state database, then profile store, the system's
// lock order) and each may be repeated: the event's truth depends only on
// the record, so the ledger answers a repeat with the stored event, and
// links are kept once.
//
// The history is rebuilt from the ledger on every call: the newest 512
// restore events of the project, of which the terminal ones become entries
// (at most 20, newest first), with a projection of the undo events onto the
// restores they undid. The journal contributes only its current record's
// status, to say whether anything may be undone now. The writer and the
// reader share one evidence format, and one malformed event fails the whole
// history rather than hide a restore.
//
// Every function runs on the caller's thread and keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ledger/vellum_store.h"
#include "restore/vellum_restore.h"

namespace pavo {

// One finished restore as the page lists it. Field order is the key order
// of its JSON form.
struct RestoreHistoryEntry {
  std::string restore_id;
  std::int64_t occurred_at_unix_ms = 0;
  std::string status;  // "COMPLETED", "PARTIAL", "FAILED", "UNKNOWN" or "UNDONE"
  std::string scope;   // "FULL" or "SUBSET"
  std::vector<std::string> selected_paths;
  std::uint64_t operation_count = 0;
  std::uint64_t create_count = 0;
  std::uint64_t replace_count = 0;
  std::uint64_t delete_count = 0;
  std::uint64_t mode_update_count = 0;
  std::string before_restore_state_root;
  std::string target_state_root;
  std::optional<std::string> resulting_state_root;
  std::string verification_status;
  std::optional<std::string> undo_status;  // "BLOCKED", "COMPLETED", "FAILED" or "UNKNOWN"
  bool undo_available = false;
  std::optional<std::int64_t> undo_completed_at_unix_ms;
  std::string restore_event_hash;
  std::optional<std::string> undo_event_hash;

  bool operator==(const RestoreHistoryEntry&) const = default;
};

namespace vellum_restore_history {

inline constexpr std::string_view kInvalid = "vellum_restore_history_invalid";
inline constexpr std::string_view kMissing = "vellum_restore_history_missing";
inline constexpr std::string_view kTimeFailed = "vellum_restore_history_time_failed";
inline constexpr std::string_view kNotTerminal = "vellum_restore_not_terminal";
inline constexpr std::string_view kResultStateMissing = "vellum_restore_result_state_missing";
inline constexpr std::string_view kProducerType = "PAVO_RESTORE";
inline constexpr std::string_view kEventIdPrefix = "pavo-restore:";
inline constexpr std::uint64_t kEventsRead = 512;
inline constexpr std::size_t kMaxEntries = 20;

// A value, or the code that answers the call.
template <class T>
using HistoryOutcome = std::expected<T, std::string>;

// Milliseconds since the epoch; `kTimeFailed` before the epoch or out of range.
HistoryOutcome<std::int64_t> now_ms();

// The non-empty text under `key` of an object; else `kInvalid`.
HistoryOutcome<std::string> text_field(const json::Json& object, std::string_view key);

// An event's `occurred_at`: a decimal text with an optional sign, in the
// signed 64-bit range and above zero; else `kInvalid`.
HistoryOutcome<std::int64_t> occurred_at_ms(const json::Json& truth);

// The `selected_paths` array of an evidence object: non-empty texts; else
// `kInvalid`.
HistoryOutcome<std::vector<std::string>> selected_paths(const json::Json& evidence);

// The `ref` of the first `relations` element of kind "undoes_restore" with a
// non-empty text ref.
std::optional<std::string> undo_relation(const json::Json& truth);

// The action and result that close a record of this status, or
// `kNotTerminal`.
struct TerminalOutcome {
  std::string action;
  std::string result;
};
HistoryOutcome<TerminalOutcome> terminal_outcome(const RestoreTransactionRecord& record);

// The terminal event of the record, recorded at `recorded_at_unix_ms`.
// `kNotTerminal` for a record still running, `kResultStateMissing` for a
// completed one without resulting state.
HistoryOutcome<CanonicalEventInput> terminal_event(const RestoreTransactionRecord& record,
                                                   std::optional<std::string_view> resulting_state_root,
                                                   std::int64_t recorded_at_unix_ms);

// Whether every terminal event a restore of this plan can close with (any
// outcome, as an undo or not) fits the ledger's size limit. A plan whose
// event would not fit could change the folder and then never be closed.
bool terminal_events_fit(const RestorePlanV0& plan);

// Records the record's terminal event once: ingests it, links the before,
// target and (when given) resulting states to it and binds its hash to the
// journal record. A record that already has its event is answered as it is
// and nothing is written. Answers the updated record, or the code of the
// first failing step (ledger, state store or journal codes unchanged).
HistoryOutcome<RestoreTransactionRecord> ensure_terminal_event(const RestoreTransactionRecord& record,
                                                               std::optional<std::string_view> resulting_state_root);

// The project's finished restores, newest first, at most 20. `current` is
// the project's journal record, which decides whether anything is undoable.
HistoryOutcome<std::vector<RestoreHistoryEntry>> history(std::string_view project_id,
                                                         const std::optional<RestoreTransactionRecord>& current);

// The listed entry of this restore id; `kMissing` when it is not listed.
HistoryOutcome<RestoreHistoryEntry> find_history_entry(std::string_view project_id, std::string_view restore_id,
                                                       const std::optional<RestoreTransactionRecord>& current);

// One restore's closing event as the ledger holds it: its action and what
// its restore evidence names.
struct RestoreClosingEvent {
  std::string action;  // "restore.completed", "restore.unknown", "restore.undo.failed", ...
  std::string restore_id;
  std::string scope;  // "FULL" or "SUBSET"
  std::string before_restore_state_root;
  std::string target_state_root;

  bool operator==(const RestoreClosingEvent&) const = default;
};

// The closing events among the project's newest restore events (as many as
// the history reads), newest first; events without restore evidence (undo
// refusals) are left out. One malformed closing event fails the call.
HistoryOutcome<std::vector<RestoreClosingEvent>> recent_closing_events(std::string_view project_id);

// JSON forms: keys in field order, absent values null.
json::OrderedJson to_json(const RestoreHistoryEntry& entry);
json::OrderedJson to_json(const std::vector<RestoreHistoryEntry>& entries);

}  // namespace vellum_restore_history
}  // namespace pavo
