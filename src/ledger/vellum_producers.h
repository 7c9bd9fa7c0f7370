// Producers outside the page: the controlled-run and knowledge-read spools
// that outside producers append to, and the tool observations of a live
// connector chain. Each pass takes what was not taken yet into the ledger
// through `vellum_store::ingest` and reports how complete the producer is.
//
// Spools live in `vellum-producers/<project>/<read|run>` below the state
// folder (`PAVO_CONNECT_STATE_DIR`, else `.corvana/pavo-connect/state` in
// the home of the password database). A pass only ever writes the cursor
// file `consumer.cursor` (through `consumer.cursor.tmp`) of its spool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "ledger/vellum_store.h"

namespace pavo {

enum class SpoolKind : std::uint8_t { read = 0, run = 1 };

enum class SpoolPassOutcome : std::uint8_t { Healthy = 0, Incomplete = 1, Unavailable = 2, Failed = 3 };

// One pass over one spool: the events ingested (always 0 with Unavailable
// and Failed) and the outcome.
struct SpoolPass {
  std::uint64_t ingested = 0;
  SpoolPassOutcome outcome = SpoolPassOutcome::Failed;

  bool operator==(const SpoolPass&) const = default;
};

// The state of one producer after a reconciliation.
struct ProducerState {
  std::string status;           // "healthy", "incomplete" or "unavailable"
  std::uint64_t reconciled = 0;  // events ingested for this producer in this call

  bool operator==(const ProducerState&) const = default;
};

struct ProducerHealth {
  ProducerState read;  // the knowledge-read producer, observations included
  ProducerState run;   // the controlled-run producer

  bool operator==(const ProducerHealth&) const = default;
};

namespace vellum_producers {

inline constexpr std::string_view kStateDirVariable = "PAVO_CONNECT_STATE_DIR";
inline constexpr std::string_view kProducersDir = "vellum-producers";
inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kHealthFile = "health.json";
inline constexpr std::string_view kCursorFile = "consumer.cursor";
// The cursor's temporary files: this name, then ".<pid>.<count>" of the writer.
inline constexpr std::string_view kCursorTempFile = "consumer.cursor.tmp";
inline constexpr std::size_t kMaxSpoolBytes = 8388608;
inline constexpr std::size_t kMaxLineBytes = 32768;  // with its line feed
inline constexpr std::uint64_t kMaxEventsPerPass = 256;
inline constexpr std::size_t kMaxObservations = 128;
inline constexpr std::string_view kReadSchema = "z88_vellum_read_spool_v1";
inline constexpr std::string_view kRunSchema = "z88_vellum_run_spool_v1";
inline constexpr std::string_view kObservationInstance = "active-connector-observation";

// The connector's answer about its live tool observations: an error code
// (the process scan or the readiness probe failed), nothing (no live chain
// or no diagnostics), or the `tool_observations` value of the chain's
// diagnostics document (null when the document has none).
using ToolObservations = std::expected<std::optional<json::Json>, int>;
using ToolObservationSource = std::function<ToolObservations()>;

// The answer while no connector chain can be looked at.
ToolObservations no_live_chain();

// The source that `reconcile_project(project_id)` asks. The connector lives
// above the ledger, so the application wires its implementation in at
// start-up; until then (or after an empty function) it is `no_live_chain`.
void set_tool_observation_source(ToolObservationSource source);

// One pass over the read or run spool of a project. Never fails: problems
// are the outcome Failed (what was ingested before them stays ingested).
SpoolPass reconcile_kind(std::string_view project_id, SpoolKind kind);

// The ledger event of one spool line, or nothing when the line breaks a rule
// of its kind (including time fields that are no time).
std::optional<CanonicalEventInput> read_event(const json::Json& line, std::string_view project_id);
std::optional<CanonicalEventInput> run_event(const json::Json& line, std::string_view project_id);
// "success", "failed" or "blocked" for the line's `result`, or nothing.
std::optional<std::string> result_for_read(const json::Json& line);
// Now, as decimal milliseconds since the epoch; nothing before the epoch.
std::optional<std::string> recorded_at();
// The member `key` when it is a non-empty string.
std::optional<std::string> text(const json::Json& line, std::string_view key);

// The idempotency key of one tool observation: SHA-256 over the canonical
// JSON of its seven identifying members.
std::expected<std::string, StoreError> observation_key(std::string_view action, std::string_view agent_id,
                                                       std::string_view client_id, std::uint64_t observed_at_ms,
                                                       std::string_view project_id,
                                                       std::optional<std::string_view> target,
                                                       std::string_view tool_name);

// The read pass, the connector's observations and the run pass of one
// project, with the health of both producers. Never fails.
ProducerHealth reconcile_project(std::string_view project_id);
ProducerHealth reconcile_project(std::string_view project_id, const ToolObservationSource& source);

// {"read":{"status":..,"reconciled":..},"run":{..}} in this order.
json::OrderedJson to_json(const ProducerHealth& health);

}  // namespace vellum_producers
}  // namespace pavo
