// The page's ledger commands: the chronicle, one page of a project's history
// with filters, a small search language and facets; and the verification of
// a project's hash chain, quick or full; and the export and import of a
// project's verified history through the native save and open panels.
//
// Both command bodies are plain functions, so that the page (through the
// command table) and the ledger broker (from its own thread) call the same
// code. Each hands its work to the blocking pool of the host's runtime and
// waits for it; a job that does not complete answers
// "vellum_query_unavailable" or "vellum_verify_unavailable".
//
// A chronicle call first brings the ledger up to date from every source, in
// this order: the write ledger's written files, the producer spools, the
// project folder. Then the query brings the projection up to date (the one
// write on its path) and reads one page through a read-only connection of
// its own; the facets read the whole project on a second one. The ledger's
// query module (ledger/vellum_query.h) owns those statements; this module
// validates the filters and turns them into its typed query.
//
// Failures are code strings, answered to the page as they stand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/json.h"
#include "ledger/vellum_producers.h"
#include "ledger/vellum_query.h"
#include "ledger/vellum_store.h"
#include "platform/dialogs.h"
#include "platform/host.h"
#include "portability/vellum_portability.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo {

class WorkspaceWatcherState;

// The normalised filters of a chronicle page. An empty list or an absent
// value sets no condition.
struct ChronicleQuery {
  std::vector<std::string> families{};  // sorted bytewise, unique, at most 8
  std::optional<std::string> actor_key{};
  std::optional<std::string> thread_key{};
  std::optional<std::string> timeline_id{};
  std::optional<std::string> result{};  // "success", "failed", "blocked" or "unknown"
  std::optional<std::int64_t> occurred_after_ms{};
  std::optional<std::int64_t> occurred_before_ms{};
  std::optional<std::string> target_path{};
  std::optional<std::string> search{};  // the trimmed text; `query` parses it again

  bool operator==(const ChronicleQuery&) const = default;
};

// One "key:value" term of the search text.
struct SearchTerm {
  std::string key;  // path, actor, thread, action, result, event or hash
  std::string value;

  bool operator==(const SearchTerm&) const = default;
};

struct ChronicleIntegrity {
  std::string predecessor_hash;
  std::string event_hash;

  bool operator==(const ChronicleIntegrity&) const = default;
};

// One event as the chronicle shows it. Field order is the JSON key order;
// values copied from the truth keep their keys sorted.
struct ChronicleEvent {
  std::string event_id;
  std::string project_id;
  std::string occurred_at;
  std::string recorded_at;
  json::Json producer;
  json::Json actor;
  std::string action;
  std::string result;
  JsonList target_refs;
  JsonList state_refs;
  JsonList evidence_refs;
  JsonList artifact_refs;
  JsonList relations;
  std::string sensitivity;
  ChronicleIntegrity integrity;
  std::int64_t sequence = 0;
  std::int64_t chain_position = 0;

  bool operator==(const ChronicleEvent&) const = default;
};

// One facet: a key, its event count and its newest sequence.
using ChronicleFacet = vellum_query::Facet;

// A facet query's answer: at most 100 facets, newest latest sequence first,
// and whether a 101st existed.
using FacetRows = vellum_query::FacetRows;

struct ChronicleFacets {
  std::vector<ChronicleFacet> actors;
  std::vector<ChronicleFacet> threads;
  std::vector<ChronicleFacet> files;
  bool facets_truncated = false;
};

struct ChroniclePage {
  std::vector<ChronicleEvent> events;
  std::optional<std::int64_t> next_before_sequence;
  std::uint64_t reconciled_write_events = 0;
  std::string write_reconciliation_status;  // "VERIFIED" or "DEGRADED"
  std::optional<std::string> write_reconciliation_error;
  ProducerHealth producer_health;
  vellum_workspace::WorkspaceCompleteness workspace_completeness;
  ChronicleFacets facets;
};

// The chronicle's arguments beside the project id, as the page or the broker
// received them; the command body validates and normalises them.
struct ChronicleFilters {
  std::optional<std::int64_t> before_sequence{};
  std::optional<std::uint32_t> limit{};
  std::optional<std::vector<std::string>> families{};
  std::optional<std::string> actor_key{};
  std::optional<std::string> thread_key{};
  std::optional<std::string> timeline_id{};
  std::optional<std::string> result{};
  std::optional<std::int64_t> occurred_after_ms{};
  std::optional<std::int64_t> occurred_before_ms{};
  std::optional<std::string> target_path{};
  std::optional<std::string> search{};
};

// The answer of a verification. Field order is the JSON key order.
struct IntegrityCommandResult {
  std::string status;  // "VERIFIED" or "INTEGRITY_ISSUE"
  std::string mode;    // "FULL" or "QUICK"
  std::string project_id;
  std::uint64_t checked_event_count = 0;
  std::optional<std::string> chain_head_hash;
  std::optional<std::string> latest_checkpoint_hash;
  std::optional<std::int64_t> first_failure_position;
  std::optional<std::string> error_code;
  std::uint64_t elapsed_ms = 0;

  bool operator==(const IntegrityCommandResult&) const = default;
};

// The answer of a history export or import. Field order is the JSON key
// order; failures are answered as codes, so `error_code` stays null.
struct HistoryTransferResult {
  std::string status;  // "EXPORTED", "IMPORTED", "IMPORTED_PARTIAL", "ALREADY_PRESENT" or "CANCELLED"
  std::optional<std::string> project_id;
  std::optional<std::string> path;  // the chosen path as text, ill-formed bytes as U+FFFD
  std::uint64_t event_count = 0;
  std::uint64_t inserted_event_count = 0;
  std::optional<std::string> chain_head_hash;
  std::optional<std::string> error_code;

  bool operator==(const HistoryTransferResult&) const = default;
};

namespace vellum_commands {

template <typename T>
using CommandResult = std::expected<T, std::string>;

inline constexpr std::size_t kMaxProjectIdBytes = 256;
inline constexpr std::uint32_t kDefaultPageSize = 50;
inline constexpr std::uint32_t kMaxPageSize = 100;
inline constexpr std::size_t kMaxFamilies = 8;
// A reader waits this long for a writer that holds the ledger.
inline constexpr int kReadBusyTimeoutMs = 5000;

// ---- chronicle query --------------------------------------------------------

// Absent for an absent or blank value; the trimmed text; or
// "vellum_query_invalid" when it is longer than `max_bytes` or holds a
// control character.
CommandResult<std::optional<std::string>> optional_text(const std::optional<std::string>& value,
                                                        std::size_t max_bytes);

// Validates the filters in a fixed order; the first failure is
// "vellum_query_invalid".
CommandResult<ChronicleQuery> normalized_query(const std::optional<std::vector<std::string>>& families,
                                               const std::optional<std::string>& actor_key,
                                               const std::optional<std::string>& thread_key,
                                               const std::optional<std::string>& timeline_id,
                                               const std::optional<std::string>& result,
                                               std::optional<std::int64_t> occurred_after_ms,
                                               std::optional<std::int64_t> occurred_before_ms,
                                               const std::optional<std::string>& target_path,
                                               const std::optional<std::string>& search);

// The terms of the search text in text order (empty for none).
CommandResult<std::vector<SearchTerm>> parse_search(const std::optional<std::string>& search);

// The ledger database of the current user, once the per-user folders are
// made sure of; else the profile store's code.
CommandResult<std::filesystem::path> db_path();

// One page of the project's events, newest first: at most the effective
// limit plus one, so that the caller sees whether another page follows.
// Brings the projection up to date first.
CommandResult<std::vector<ChronicleEvent>> query(std::string_view project_id, std::optional<std::int64_t> before,
                                                 std::uint32_t limit, const ChronicleQuery& filters);

// One selected row of a page.
using ChronicleRow = vellum_query::PageRow;

// The event of a row, or "vellum_event_invalid".
CommandResult<ChronicleEvent> parse_event(const ChronicleRow& row);

// The workspace-path references among `artifact_refs` (a JSON list), each
// reduced to its "kind" and "ref".
JsonList target_refs(const json::Json& artifact_refs);

// Facets over the whole projected project, whatever a page filters, on a
// connection from `vellum_query::open_reader`. `column` is "actor_key" or
// "thread_key" (else "vellum_query_invalid").
CommandResult<FacetRows> facet_rows(SQLite::Database& db, std::string_view project_id, std::string_view column);
CommandResult<FacetRows> file_rows(SQLite::Database& db, std::string_view project_id);

// ---- chronicle page -----------------------------------------------------------

// Reconciles, queries and reads the facets. Runs on the blocking pool.
CommandResult<ChroniclePage> chronicle_page_runtime(bool watcher_active, const std::string& project_id,
                                                    std::optional<std::int64_t> before_sequence,
                                                    std::uint32_t page_size, const ChronicleQuery& filters);

// The command body of the page and the ledger broker.
CommandResult<ChroniclePage> pavo_vellum_chronicle(platform::Host& app, const WorkspaceWatcherState& watcher_state,
                                                   std::string_view project_id, const ChronicleFilters& filters);

// ---- verify -------------------------------------------------------------------

// The code of a ledger store failure, as every ledger command answers it.
std::string store_error(StoreError error);

// Reads one variable of the environment; nothing when it is unset. Tests
// hand their own in place of the process's.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

// Runs the verification of the mode ("quick" or "full", already normalised)
// and times it. Runs on the blocking pool.
CommandResult<IntegrityCommandResult> verification_task(const std::string& project_id, const std::string& mode,
                                                        const EnvironmentReader& environment);

// The command body of the page and the ledger broker.
CommandResult<IntegrityCommandResult> pavo_vellum_verify(platform::Runtime& runtime, std::string_view project_id,
                                                         std::string_view mode,
                                                         EnvironmentReader environment = process_environment);

// ---- history export and import ---------------------------------------------------
//
// Both run on the main thread, where their panels run, and do their ledger
// work there too. An export builds and verifies the whole document before
// the save panel is shown, writes it through an exclusive temporary file
// beside the chosen path (".<name>.<pid>.<ns>.tmp"), moves it into place and
// reads it back to compare. An import opens only a regular file (a FIFO, a
// device or a folder is refused before any byte is read, so no panel answer
// can block the main thread) and reads at most one byte beyond the package
// limit, whatever the file's metadata claimed.

inline constexpr std::string_view kHistoryFilterName = "PAVO Vellum History";
inline constexpr std::size_t kMaxTimelineIdBytes = 192;
inline constexpr std::string_view kForensicSchemaVersion = "z88_vellum_timeline_forensic_export_v1";

// Each character (not byte) that is an ASCII letter, digit or "-" is kept,
// every other one becomes "_".
std::string sanitized_timeline_id(std::string_view timeline_id);

// A forensic document: the bytes to write and what the answer reports.
struct ForensicExport {
  std::string bytes;  // pretty JSON, keys sorted
  std::uint64_t event_count = 0;
  std::string chain_head_hash;  // of the full verification before the events were read
};

// The chronicle events of a timeline, newest first, with a manifest that
// says the document is not importable. Expects validated ids.
CommandResult<ForensicExport> build_timeline_forensic_export(const std::string& project_id,
                                                             const std::string& timeline_id);

// Builds the document, asks for the target and writes it. Expects a
// validated project id and timeline id (none for a history package).
CommandResult<HistoryTransferResult> export_history(platform::Dialogs& dialogs, const std::string& project_id,
                                                    HistoryExportScope scope,
                                                    const std::optional<std::string>& timeline_id);

// The command body: validates the arguments as the page gave them.
CommandResult<HistoryTransferResult> pavo_vellum_export_history(platform::Dialogs& dialogs,
                                                                std::string_view project_id,
                                                                const std::optional<std::string>& scope,
                                                                const std::optional<std::string>& timeline_id);

// The text of a package file: "vellum_import_read_failed" for a path that
// does not open, is not a regular file (links are followed), cannot be read
// or is not UTF-8; "vellum_import_too_large" for more than the package
// limit, by its metadata or by what was read.
CommandResult<std::string> read_import_file(const std::filesystem::path& path);

// The command body: the open panel, the file, then the full or slice import
// by the manifest's schema tag.
CommandResult<HistoryTransferResult> pavo_vellum_import_history(platform::Dialogs& dialogs);

// ---- JSON forms (keys in field order) -------------------------------------------

json::OrderedJson to_json(const ChronicleEvent& event);
json::OrderedJson to_json(const ChronicleFacet& facet);
json::OrderedJson to_json(const ChronicleFacets& facets);
json::OrderedJson to_json(const ChroniclePage& page);
json::OrderedJson to_json(const IntegrityCommandResult& result);
json::OrderedJson to_json(const HistoryTransferResult& result);

}  // namespace vellum_commands
}  // namespace pavo
