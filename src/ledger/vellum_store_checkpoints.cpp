// Integrity checkpoints: each seals a segment of a project's chain, after a
// full verification, under a hash that also covers the checkpoint before
// it, so that quick verification can trust the sealed segments and check
// only their ends. The checkpoint's hash, its row and JSON forms, the check
// of a project's checkpoint chain, and the creation of the next checkpoint
// in one immediate transaction.
#include <limits>

#include "core/hash.h"
#include "ledger/vellum_store_internal.h"

namespace pavo::vellum_store {

// Covers ten fields; `checkpoint_hash` itself is left out, as it is the result. All ten must be
// set before the call. Adding, dropping or renaming a member changes the hash of every checkpoint,
// and `check_checkpoint_chain` would then report the stored ones as mismatched.
std::expected<std::string, StoreError> checkpoint_hash(const IntegrityCheckpoint& c) {
  Json body = Json::object();
  body["checkpoint_id"] = c.checkpoint_id;
  body["project_id"] = c.project_id;
  body["checkpoint_sequence"] = c.checkpoint_sequence;
  body["chain_position_end"] = c.chain_position_end;
  body["event_count_in_segment"] = c.event_count_in_segment;
  body["first_event_hash"] = c.first_event_hash;
  body["last_event_hash"] = c.last_event_hash;
  body["previous_checkpoint_hash"] = c.previous_checkpoint_hash;
  body["created_at_unix_ms"] = c.created_at_unix_ms;
  body["schema_version"] = c.schema_version;
  auto text = canonical_json(body);
  if (!text) return fail(text.error());
  hash::Sha256 h;
  h.update(kCheckpointSchemaVersion);
  h.update("\n", 1);
  // The predecessor's hash goes in ahead of the body that also holds it, the same layout as in
  // `event_hash_on`.
  h.update(c.previous_checkpoint_hash);
  h.update("\n", 1);
  h.update(*text);
  return h.finish_hex();
}

// Reads by column number, so the query must select `kCheckpointColumns` in this order, and the
// statement must stand on a row.
IntegrityCheckpoint row_to_checkpoint(SQLite::Statement& row) {
  IntegrityCheckpoint c;
  c.checkpoint_id = std::string(text_column(row, 0));
  c.project_id = std::string(text_column(row, 1));
  c.checkpoint_sequence = int_column(row, 2);
  c.chain_position_end = int_column(row, 3);
  c.event_count_in_segment = int_column(row, 4);
  c.first_event_hash = std::string(text_column(row, 5));
  c.last_event_hash = std::string(text_column(row, 6));
  c.previous_checkpoint_hash = std::string(text_column(row, 7));
  c.created_at_unix_ms = int_column(row, 8);
  c.schema_version = std::string(text_column(row, 9));
  c.checkpoint_hash = std::string(text_column(row, 10));
  return c;
}

// The ordered type keeps members as inserted, so this order is the one that shows in the output.
// It includes the hash, unlike the body hashed above.
json::OrderedJson checkpoint_to_json(const IntegrityCheckpoint& c) {
  json::OrderedJson j = json::OrderedJson::object();
  j["checkpoint_id"] = c.checkpoint_id;
  j["project_id"] = c.project_id;
  j["checkpoint_sequence"] = c.checkpoint_sequence;
  j["chain_position_end"] = c.chain_position_end;
  j["event_count_in_segment"] = c.event_count_in_segment;
  j["first_event_hash"] = c.first_event_hash;
  j["last_event_hash"] = c.last_event_hash;
  j["previous_checkpoint_hash"] = c.previous_checkpoint_hash;
  j["created_at_unix_ms"] = c.created_at_unix_ms;
  j["schema_version"] = c.schema_version;
  j["checkpoint_hash"] = c.checkpoint_hash;
  return j;
}

// All eleven fields, from an object (keys that are not among them are
// skipped) or from an array of the eleven values in declaration order.
std::expected<IntegrityCheckpoint, StoreError> checkpoint_from_json(const Json& value) {
  // Keep these reads in the order of the array form's values. The fields count only once `finish`
  // succeeds. Just the shape is judged here: no hash is recomputed.
  json::ObjectReader r(value, json::ObjectReader::Form::object_or_array);
  IntegrityCheckpoint c;
  c.checkpoint_id = r.string("checkpoint_id");
  c.project_id = r.string("project_id");
  c.checkpoint_sequence = r.i64("checkpoint_sequence");
  c.chain_position_end = r.i64("chain_position_end");
  c.event_count_in_segment = r.i64("event_count_in_segment");
  c.first_event_hash = r.string("first_event_hash");
  c.last_event_hash = r.string("last_event_hash");
  c.previous_checkpoint_hash = r.string("previous_checkpoint_hash");
  c.created_at_unix_ms = r.i64("created_at_unix_ms");
  c.schema_version = r.string("schema_version");
  c.checkpoint_hash = r.string("checkpoint_hash");
  if (!r.finish(json::ObjectReader::Unknown::skip)) return fail(Error::vellum_invalid);
  return c;
}

std::expected<std::optional<IntegrityCheckpoint>, StoreError> optional_checkpoint_from_json(const Json& value) {
  // Null is a valid absence and gives an empty optional, while a malformed checkpoint is an error.
  if (value.is_null()) return std::optional<IntegrityCheckpoint>();
  auto c = checkpoint_from_json(value);
  if (!c) return fail(c.error());
  return std::optional<IntegrityCheckpoint>(std::move(*c));
}

std::expected<CheckpointChain, StoreError> check_checkpoint_chain(SQLite::Database& db, std::string_view project_id) {
  // A chain that does not hold is reported in `issue` with a successful return; an error means the
  // check itself could not be done. `verified` counts the checkpoints that passed before the
  // issue.
  CheckpointChain chain;
  {
    auto rows = checkpoint_rows(db, project_id);
    if (!rows) return fail(rows.error());
    chain.checkpoints = std::move(*rows);
  }
  std::int64_t expected_sequence = 1;
  std::string expected_previous(kGenesisPredecessor);
  std::int64_t previous_end = 0;
  // Points into `chain.checkpoints`, which must not change while the loop runs.
  const IntegrityCheckpoint* last = nullptr;
  for (const IntegrityCheckpoint& c : chain.checkpoints) {
    // Sequences run from 1 without gaps, and each segment starts right after the one before. With
    // checkpoints ending at 10 and 25, the second must have sequence 2, a count of 15 and the
    // first one's hash as its previous hash.
    bool ok = c.project_id == project_id && c.schema_version == kCheckpointSchemaVersion &&
              c.checkpoint_sequence == expected_sequence && c.previous_checkpoint_hash == expected_previous &&
              c.chain_position_end > previous_end &&
              c.event_count_in_segment == c.chain_position_end - previous_end && lower_hex_64(c.first_event_hash) &&
              lower_hex_64(c.last_event_hash) && lower_hex_64(c.previous_checkpoint_hash) &&
              lower_hex_64(c.checkpoint_hash);
    if (ok) {
      auto recomputed = checkpoint_hash(c);
      if (!recomputed) return fail(recomputed.error());
      ok = *recomputed == c.checkpoint_hash;
    }
    if (!ok) {
      // The checkpoint at fault vouches for nothing, so the issue names the last good one, or none
      // if the first fails, along with the position where the faulty one ends.
      chain.issue = IntegrityVerification::integrity_issue(
          "QUICK", 0, last ? std::optional<std::string>(last->last_event_hash) : std::nullopt,
          last ? std::optional<std::string>(last->checkpoint_hash) : std::nullopt, c.chain_position_end,
          "checkpoint_integrity_mismatch");
      return chain;
    }
    // Only the two end events of a segment are looked up, not those between. For the segment 11 to
    // 25 these are positions 11 and 25; an event that is gone gives an empty result and counts as
    // a mismatch.
    auto first = event_hash_at(db, project_id, previous_end + 1);
    if (!first) return fail(first.error());
    auto end = event_hash_at(db, project_id, c.chain_position_end);
    if (!end) return fail(end.error());
    if (!*first || !*end || **first != c.first_event_hash || **end != c.last_event_hash) {
      // Here the checkpoint's own hash held, so it is named itself, with the event hash found at
      // its end, if there is one.
      chain.issue = IntegrityVerification::integrity_issue("QUICK", 0, *end, c.checkpoint_hash, c.chain_position_end,
                                                           "checkpoint_endpoint_mismatch");
      return chain;
    }
    // Moved on only after both checks, so the next checkpoint is always measured against a
    // verified one.
    ++expected_sequence;
    expected_previous = c.checkpoint_hash;
    previous_end = c.chain_position_end;
    last = &c;
    ++chain.verified;
  }
  return chain;
}

std::expected<IntegrityCheckpoint, StoreError> create_integrity_checkpoint(std::string_view project_id) {
  if (!valid_text(project_id, 256)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<IntegrityCheckpoint, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    // An immediate transaction takes SQLite's write lock at once, so no other connection can add
    // events or a checkpoint between the verification and the insert. Each early return below
    // leaves before the commit.
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());

    // The whole chain is walked from position 1, not just the part after the newest checkpoint.
    auto walk = verify_event_rows(**db, project_id, 1, kGenesisPredecessor, "FULL", std::nullopt);
    if (!walk) return fail(walk.error());
    if (walk->status != "VERIFIED") return fail(Error::vellum_integrity_failed);
    // No head hash means the project has no events, so there is nothing to seal.
    if (!walk->chain_head_hash) return fail(Error::vellum_invalid);

    IntegrityCheckpoint c;
    c.project_id = std::string(project_id);
    c.last_event_hash = *walk->chain_head_hash;
    {
      SQLite::Statement st(**db, "SELECT MAX(chain_position) FROM vellum_events WHERE project_id=?1");
      bind_text(st, 1, project_id);
      // MAX over no rows still yields a row, holding NULL, hence the second test.
      if (!st.executeStep() || st.isColumnNull(0)) return fail(Error::vellum_invalid);
      c.chain_position_end = int_column(st, 0);
    }
    // These three values serve for a project's first checkpoint and are replaced below if one
    // exists.
    std::int64_t previous_end = 0;
    c.checkpoint_sequence = 1;
    c.previous_checkpoint_hash = std::string(kGenesisPredecessor);
    {
      SQLite::Statement st(**db, std::string("SELECT ") + kCheckpointColumns +
                                     " FROM vellum_integrity_checkpoints WHERE project_id=?1 "
                                     "ORDER BY checkpoint_sequence DESC LIMIT 1");
      bind_text(st, 1, project_id);
      if (st.executeStep()) {
        const IntegrityCheckpoint newest = row_to_checkpoint(st);
        // A stored sequence at the largest 64-bit value has no successor; the call fails instead
        // of wrapping round.
        if (__builtin_add_overflow(newest.checkpoint_sequence, std::int64_t{1}, &c.checkpoint_sequence)) {
          return fail(Error::vellum_integrity_failed);
        }
        previous_end = newest.chain_position_end;
        c.previous_checkpoint_hash = newest.checkpoint_hash;
      }
    }
    // A segment needs at least one new event. If the newest checkpoint ends at 25 and the chain
    // does too, this is a conflict; if the chain ends at 40, the new segment runs from 26 to 40
    // and counts 15.
    if (c.chain_position_end <= previous_end) return fail(Error::vellum_integrity_conflict);
    // A new checkpoint seals its predecessor too: never extend a checkpoint
    // chain that no longer verifies.
    {
      auto chain = check_checkpoint_chain(**db, project_id);
      if (!chain) return fail(chain.error());
      if (chain->issue) return fail(Error::vellum_integrity_failed);
    }
    c.event_count_in_segment = c.chain_position_end - previous_end;
    {
      auto first = event_hash_at(**db, project_id, previous_end + 1);
      if (!first) return fail(first.error());
      if (!*first) return fail(Error::vellum_store_failed);
      c.first_event_hash = std::move(**first);
    }
    auto now = now_unix_ms();
    if (!now) return fail(now.error());
    c.created_at_unix_ms = *now;
    // The id is derived from the project, sequence, end, last event and time, so all of these must
    // be set first.
    c.checkpoint_id = "checkpoint:" + sha256hex_bytes(c.project_id + "\n" + std::to_string(c.checkpoint_sequence) +
                                                      "\n" + std::to_string(c.chain_position_end) + "\n" +
                                                      c.last_event_hash + "\n" + std::to_string(c.created_at_unix_ms));
    c.schema_version = std::string(kCheckpointSchemaVersion);
    // Last of the fields, because it covers the id and the schema version set just above.
    auto h = checkpoint_hash(c);
    if (!h) return fail(h.error());
    c.checkpoint_hash = std::move(*h);

    if (auto inserted = insert_checkpoint_row(**db, c); !inserted) return fail(inserted.error());
    // The checkpoint is handed out only once committed, so a caller never holds one that was not
    // stored.
    if (auto done = commit(**tx, "checkpoint:before_commit"); !done) return fail(done.error());
    return c;
  });
}

}  // namespace pavo::vellum_store
