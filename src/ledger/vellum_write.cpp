/*
 * Turns finished writes of the write ledger into canonical events and stores them in the project's
 * ledger. `normalized` builds the event, `ingest_written` stores one, and `reconcile_written` does
 * so for the whole write ledger. `is_recorded` goes the other way: it looks up the stored truth
 * and compares it with a freshly built one. Both directions depend on the same identity: producer
 * type, connection id and write event id.
 */
#include "ledger/vellum_write.h"

#include <string>
#include <utility>

#include "core/clock.h"
#include "core/json.h"

namespace pavo {

std::string_view code(WrittenReconcileError error) {
  switch (error) {
    case WrittenReconcileError::LedgerUnavailable: return "vellum_write_ledger_unavailable";
    case WrittenReconcileError::IngestFailed: return "vellum_reconciliation_failed";
  }
  // Reached only by a value outside the enumerators, which then reads as the general failure.
  return "vellum_reconciliation_failed";
}

namespace vellum_write {
namespace {

using json::Json;

// Keeps the key in the record with a JSON null when the value is absent.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json hash_ref(std::string_view kind, const std::string& hash) {
  return Json{{"kind", std::string(kind)}, {"id", hash}, {"hash", hash}};
}

}  // namespace

std::expected<CanonicalEventInput, StoreError> normalized(const LedgerEvent& event) {
  if (event.status != LedgerStatus::WRITTEN) return std::unexpected(StoreError::vellum_invalid);

  // Holds none, one or two entries, before ahead of after; a missing hash adds no entry.
  JsonList state_refs;
  if (event.expected_before_hash) state_refs.push_back(hash_ref("before_sha256", *event.expected_before_hash));
  if (event.actual_after_hash) state_refs.push_back(hash_ref("after_sha256", *event.actual_after_hash));

  const auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(StoreError::vellum_store_failed);

  CanonicalEventInput in;
  // The prefix marks only the ledger's own id: write event `e1` becomes `pavo-write:e1`, while the
  // identity below keeps `e1`.
  in.event_id = "pavo-write:" + event.event_id;
  in.project_id = event.project_id;
  in.occurred_at = std::to_string(event.timestamp_ms);
  // The one field that is not fixed by the event and constants: normalizing the same write twice
  // can give two different values here.
  in.recorded_at = std::to_string(*now);
  // `is_recorded` looks events up by these three values, so a change here must be made there too.
  in.identity = {std::string(kProducerType), event.connection_id, event.event_id};
  in.producer = Json{{"kind", std::string(kProducerType)}, {"id", event.connection_id}, {"version", "1"}};
  in.actor = Json{{"kind", "connection"}, {"id", event.connection_id}};
  in.action = "write." + event.operation;
  in.result = "success";
  in.target_refs = {Json{{"kind", "workspace_path"},
                         {"ref", event.relative_path},
                         {"room_lease_id", text_or_null(event.room_lease_id)}}};
  in.state_refs = std::move(state_refs);
  in.evidence_refs = {Json{{"kind", "write_ledger"}, {"ref", event.event_id}},
                      Json{{"kind", "grant_transaction"}, {"ref", event.grant_transaction_hash}}};
  // Without a lease this entry is left out, whereas the target above keeps its `room_lease_id` as
  // null.
  if (event.room_lease_id) in.evidence_refs.push_back(Json{{"kind", "room_lease"}, {"ref", *event.room_lease_id}});
  in.artifact_refs = {Json{{"kind", "workspace_path"},
                           {"ref", event.relative_path},
                           {"hash", text_or_null(event.actual_after_hash)}}};
  in.relations = {};
  in.sensitivity = "internal";
  return in;
}

std::expected<StoredEvent, StoreError> ingest_written(const LedgerEvent& event) {
  // Texts that are not UTF-8 cannot become JSON; the ledger refuses them.
  try {
    // The `try` spans both the conversion and the ingest, so an exception from either becomes
    // `vellum_invalid`.
    auto input = normalized(event);
    if (!input) return std::unexpected(input.error());
    return vellum_store::ingest(*input);
  } catch (const std::exception&) {
    return std::unexpected(StoreError::vellum_invalid);
  }
}

std::expected<std::uint64_t, WrittenReconcileError> reconcile_written() {
  auto events = write_ledger::written_events();
  if (!events) return std::unexpected(WrittenReconcileError::LedgerUnavailable);
  for (const LedgerEvent& event : *events) {
    // The store's own error is dropped here; the caller learns only that an ingest failed.
    if (!ingest_written(event)) return std::unexpected(WrittenReconcileError::IngestFailed);
  }
  return static_cast<std::uint64_t>(events->size());
}

bool is_recorded(const LedgerEvent& event) {
  auto truth = vellum_store::event_truth_for_producer_identity(kProducerType, event.connection_id, event.event_id);
  if (!truth || !truth->has_value()) return false;
  // Only a stored event that says what this write says holds it: under a
  // stored event that says otherwise, the write ledger keeps the one true copy.
  auto input = normalized(event);
  // A write that is not WRITTEN ends here as not recorded, even if its identity is stored.
  if (!input) return false;
  auto same = vellum_store::identity_truth_matches(**truth, vellum_store::truth_value(*input));
  // A comparison that fails counts as not recorded, like one that finds a difference.
  return same && *same;
}

}  // namespace vellum_write
}  // namespace pavo
