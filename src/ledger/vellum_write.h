// Written-event reconciliation: every file write that the write pipeline
// executed is recorded once in the project's ledger. The pipeline hands each
// write over right after marking it WRITTEN (`ingest_written`); the chronicle
// catches up on any it missed from the write ledger (`reconcile_written`).
// The producer identity comes from the write-ledger event, so recording the
// same write twice is a replay that stores nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ledger/vellum_store.h"
#include "writes/write_ledger.h"

namespace pavo {

enum class WrittenReconcileError : std::uint8_t {
  LedgerUnavailable = 0,  // the write ledger could not be read
  IngestFailed = 1,       // one written event failed to convert or to be ingested
};

// The chronicle's codes for the two kinds.
std::string_view code(WrittenReconcileError error);

namespace vellum_write {

inline constexpr std::string_view kProducerType = "PAVO_WRITE";

// The ledger event of one WRITTEN write-ledger event; `vellum_invalid` for
// any other status, `vellum_store_failed` when the clock stands before the
// epoch. Reads no file and opens no database.
std::expected<CanonicalEventInput, StoreError> normalized(const LedgerEvent& event);

std::expected<StoredEvent, StoreError> ingest_written(const LedgerEvent& event);

// Records every WRITTEN event of the write ledger, in file order, stopping at
// the first failure; answers how many there are (replays included).
std::expected<std::uint64_t, WrittenReconcileError> reconcile_written();

// Whether the ledger already holds the write (its producer identity is
// stored). The application installs it as the write ledger's recorded check
// (write_ledger::set_recorded_check), so that a full write ledger only drops
// writes that are safely recorded here. A failed lookup answers false.
bool is_recorded(const LedgerEvent& event);

}  // namespace vellum_write
}  // namespace pavo
