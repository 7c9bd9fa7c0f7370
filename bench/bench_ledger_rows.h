// What the benchmarks that need a long ledger history share: the events go
// in as a history import inserts rows (verbatim, in one transaction, past
// ingestion's per-event work), chained as the store chains them, so that a
// history of 100,000 events is set up in seconds rather than minutes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ledger/vellum_store.h"

namespace pavo::bench {

// Appends the events `event(first)` .. `event(first + count - 1)` to their
// project's chain after `predecessor` at `position`, both carried forward.
// The ledger must exist (any ledger operation creates it). Exits on failure.
inline void append_rows(const std::function<CanonicalEventInput(long)>& event, long first, long count,
                        std::string& predecessor, long& position) {
  namespace vs = vellum_store;
  auto db = vs::open_existing_connection();
  if (!db) {
    std::fprintf(stderr, "cannot open the ledger\n");
    std::exit(1);
  }
  auto tx = vs::ImportTransaction::begin(**db);
  auto inserter = vs::EventRowInserter::prepare(**db);
  if (!tx || !inserter) std::exit(1);
  for (long n = first; n < first + count; ++n) {
    const CanonicalEventInput in = event(n);
    EventRow row;
    row.event_id = in.event_id;
    row.project_id = in.project_id;
    row.occurred_at = in.occurred_at;
    row.recorded_at = in.recorded_at;
    row.producer_type = in.identity.producer_type;
    row.producer_instance_id = in.identity.producer_instance_id;
    row.producer_event_id = in.identity.producer_event_id;
    row.truth_json = *vs::canonical_json(vs::truth_value(in));
    row.canonical_immutable_json = *vs::canonical_json(vs::immutable_value(in, predecessor));
    row.chain_position = ++position;
    row.predecessor_hash = predecessor;
    row.event_hash = vs::event_hash(predecessor, row.canonical_immutable_json);
    if (auto inserted = inserter->insert(row); !inserted) {
      std::fprintf(stderr, "insert failed: %s\n", std::string(code(inserted.error())).c_str());
      std::exit(1);
    }
    predecessor = row.event_hash;
  }
  if (!tx->commit()) {
    std::fprintf(stderr, "commit failed\n");
    std::exit(1);
  }
}

}  // namespace pavo::bench
