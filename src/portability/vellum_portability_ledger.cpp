// The history export and the two imports, on the user's ledger. The export
// reads a project's verified rows (a full export seals them with a
// checkpoint first) and writes a package that it reads back before handing
// it out. An import inserts a verified package's new rows verbatim in one
// immediate transaction, walks the chain they leave, commits, and then
// brings the projection up to date.
#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "core/guard.h"
#include "core/text.h"
#include "portability/vellum_portability_internal.h"

namespace pavo::vellum_portability {

namespace {

// Runs a body that touches the database; whatever the engine or a library
// throws becomes vellum_store_failed at this boundary.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  return guard::guarded(Error::vellum_store_failed, std::forward<F>(body));
}

// Commits the import; a fault leaves the transaction open, and its owner
// rolls it back.
std::expected<void, Error> commit(vellum_store::ImportTransaction& tx) {
  auto done = tx.commit();
  if (!done) return fail(from_store(done.error()));
  return {};
}

// The ledger's row reads, under this module's error.
std::expected<std::vector<PortableEventRow>, Error> events_on(SQLite::Database& db, std::string_view project_id) {
  auto rows = vellum_store::event_rows(db, project_id);
  if (!rows) return fail(from_store(rows.error()));
  return std::move(*rows);
}

std::expected<std::vector<IntegrityCheckpoint>, Error> checkpoints_on(SQLite::Database& db,
                                                                      std::string_view project_id) {
  auto rows = vellum_store::checkpoint_rows(db, project_id);
  if (!rows) return fail(from_store(rows.error()));
  return std::move(*rows);
}

// The ledger's full walk, which must end VERIFIED (else `not_verified`).
std::expected<IntegrityVerification, Error> verified_walk(std::string_view project_id, Error not_verified) {
  auto walk = vellum_store::verify_project_full(project_id);
  if (!walk) return fail(from_store(walk.error()));
  if (walk->status != "VERIFIED") return fail(not_verified);
  return std::move(*walk);
}

std::uint64_t saturating_increment(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

// The import's verbatim inserts: a taken event id or producer identity is
// `taken` (the importer's conflict kind).
std::expected<void, Error> insert_event(vellum_store::EventRowInserter& inserter, const PortableEventRow& row,
                                        Error taken) {
  auto inserted = inserter.insert(row);
  if (inserted) return {};
  if (inserted.error() == StoreError::vellum_integrity_conflict) return fail(taken);
  return fail(from_store(inserted.error()));
}

// The ledger's own walk over the rows as this transaction now holds them:
// what commits must verify in the ledger exactly as it will be read.
std::expected<void, Error> ledger_walk_in_transaction(SQLite::Database& db, std::string_view project_id,
                                                      const std::optional<std::string>& head) {
  auto walk = vellum_store::verify_project_full(db, project_id);
  if (!walk) return fail(from_store(walk.error()));
  if (walk->status != "VERIFIED" || walk->chain_head_hash != head) return fail(Error::vellum_integrity_failed);
  return {};
}

// The `event_hash` of the project's event at `position`, if there is one.
std::expected<std::optional<std::string>, Error> event_hash_at(std::string_view project_id, std::uint64_t position) {
  auto db = vellum_store::open_existing_connection();
  if (!db) return fail(from_store(db.error()));
  auto hash = vellum_store::event_hash_at(**db, project_id, static_cast<std::int64_t>(position));
  if (!hash) return fail(from_store(hash.error()));
  return std::move(*hash);
}

// Whether the ledger holds `events` from chain position `first` on, and
// `checkpoints` as the project's first checkpoints, read on a connection of
// its own. A commit that answered a failure may have landed all the same: a
// flush that fails after the log took the whole transaction leaves it for
// the next reader to find committed.
std::expected<bool, Error> rows_stand(std::string_view project_id, std::uint64_t first,
                                      std::span<const PortableEventRow> events,
                                      std::span<const IntegrityCheckpoint> checkpoints) {
  auto db = vellum_store::open_existing_connection();
  if (!db) return fail(from_store(db.error()));
  auto local_events = events_on(**db, project_id);
  if (!local_events) return fail(local_events.error());
  auto local_checkpoints = checkpoints_on(**db, project_id);
  if (!local_checkpoints) return fail(local_checkpoints.error());
  // Positions start at 1, so `first` - 1 events stand before the rows.
  const std::size_t before = static_cast<std::size_t>(first - 1);
  if (local_events->size() < before || local_events->size() - before < events.size()) return false;
  if (local_checkpoints->size() < checkpoints.size()) return false;
  return std::ranges::equal(events, std::span(*local_events).subspan(before, events.size())) &&
         std::ranges::equal(checkpoints, std::span(*local_checkpoints).first(checkpoints.size()));
}

// What a failed commit left: success when the rows stand after all, else the
// commit's own failure (also when the ledger cannot be read to tell).
std::expected<void, Error> settle_failed_commit(Error failure, std::string_view project_id, std::uint64_t first,
                                                std::span<const PortableEventRow> events,
                                                std::span<const IntegrityCheckpoint> checkpoints) {
  auto landed = rows_stand(project_id, first, events, checkpoints);
  if (!landed || !*landed) return fail(failure);
  return {};
}

// After the commit: the projection, then the chain walked once more, which
// must run through `head`, the last of the `count` events committed. Other
// producers may append to the project as soon as the commit is done, so the
// walk may find events beyond it.
std::expected<void, Error> after_commit(std::string_view project_id, const std::optional<std::string>& head,
                                        std::uint64_t count) {
  if (auto projected = vellum_store::ensure_query_projection(project_id); !projected) {
    return fail(from_store(projected.error()));
  }
  auto walk = vellum_store::verify_project_full(project_id);
  if (!walk) return fail(from_store(walk.error()));
  if (walk->status != "VERIFIED") return fail(Error::vellum_integrity_failed);
  if (walk->chain_head_hash == head) return {};
  if (walk->checked_event_count <= count) return fail(Error::vellum_integrity_failed);
  if (count == 0) return {};
  auto at = event_hash_at(project_id, count);
  if (!at) return fail(at.error());
  if (*at != head) return fail(Error::vellum_integrity_failed);
  return {};
}

// A full export's event lines, counted against the package limit while
// they are read, so that a history too long for one package stops the read
// at the row that passes it. `rest` is at most what the rest of the package
// takes.
struct PackageBudget {
  std::size_t limit = kMaxPackageBytes;
  std::size_t rest = 0;
  std::size_t event_bytes = 0;
};

std::expected<std::vector<PortableEventRow>, Error> read_events(SQLite::Database& db, std::string_view project_id,
                                                                PackageBudget* budget) {
  if (budget == nullptr) return events_on(db, project_id);
  budget->event_bytes = 0;
  std::vector<PortableEventRow> rows;
  bool too_large = false;
  auto read = vellum_store::read_event_rows(db, project_id, [&](PortableEventRow&& row) {
    budget->event_bytes += package_line_bytes(row);
    if (budget->event_bytes > budget->limit - std::min(budget->limit, budget->rest)) {
      too_large = true;
      return false;
    }
    rows.push_back(std::move(row));
    return true;
  });
  if (!read) return fail(from_store(read.error()));
  if (too_large) return fail(Error::vellum_export_too_large);
  return rows;
}

std::expected<HistorySnapshot, Error> snapshot_of(std::string_view project_id, PackageBudget* budget) {
  if (!text::valid_text(project_id, 256)) return fail(Error::vellum_invalid);
  auto walk = verified_walk(project_id, Error::vellum_integrity_failed);
  if (!walk) return fail(walk.error());
  HistorySnapshot snapshot;
  snapshot.project_id = std::string(project_id);
  {
    auto db = vellum_store::open_existing_connection();
    if (!db) return fail(from_store(db.error()));
    auto events = read_events(**db, project_id, budget);
    if (!events) return fail(events.error());
    auto checkpoints = checkpoints_on(**db, project_id);
    if (!checkpoints) return fail(checkpoints.error());
    snapshot.events = std::move(*events);
    snapshot.checkpoints = std::move(*checkpoints);
  }
  auto head = verify_events(project_id, snapshot.events);
  if (!head) return fail(head.error());
  if (auto ok = verify_checkpoints(project_id, snapshot.events, snapshot.checkpoints); !ok) return fail(ok.error());
  if (*head != walk->chain_head_hash) return fail(Error::vellum_integrity_failed);
  snapshot.chain_head_hash = std::move(*head);
  return snapshot;
}

// Every row held to the rule that an import holds the rows it inserts to,
// so that no package is handed out that an import would refuse.
std::expected<void, Error> all_readable(std::span<const PortableEventRow> rows) {
  for (const PortableEventRow& row : rows) {
    if (!vellum_store::truth_readable(row.project_id, row.truth_json)) return fail(Error::vellum_invalid);
  }
  return {};
}

// A full package's manifest over these rows, its digests and seal left
// empty.
HistoryManifest full_manifest(std::string_view project_id, std::span<const PortableEventRow> events,
                              std::span<const IntegrityCheckpoint> checkpoints,
                              const std::optional<std::string>& head, std::int64_t now) {
  HistoryManifest m;
  m.export_schema_version = std::string(kExportSchemaVersion);
  m.project_id = std::string(project_id);
  m.canonical_event_schema_versions = {std::string(vellum_store::kEventSchemaVersion)};
  m.event_count = events.size();
  if (!events.empty()) {
    m.first_chain_position = events.front().chain_position;
    m.last_chain_position = events.back().chain_position;
  }
  m.chain_head_hash = head;
  m.checkpoint_count = checkpoints.size();
  if (!checkpoints.empty()) m.latest_checkpoint_hash = checkpoints.back().checkpoint_hash;
  m.exported_at_unix_ms = now;
  m.integrity_status_at_export = std::string(kIntegrityStatusVerified);
  return m;
}

// The checkpoint that sealing the snapshot's events appends, as long as it
// will be written: its id and its own hash are hash text, its time is now.
IntegrityCheckpoint next_checkpoint(const HistorySnapshot& snapshot, std::int64_t now) {
  const std::int64_t previous_end = snapshot.checkpoints.empty() ? 0 : snapshot.checkpoints.back().chain_position_end;
  IntegrityCheckpoint c;
  c.checkpoint_id = "checkpoint:" + std::string(kGenesis);
  c.project_id = snapshot.project_id;
  c.checkpoint_sequence = static_cast<std::int64_t>(snapshot.checkpoints.size()) + 1;
  c.chain_position_end = snapshot.events.back().chain_position;
  c.event_count_in_segment = c.chain_position_end - previous_end;
  c.first_event_hash = snapshot.events[static_cast<std::size_t>(previous_end)].event_hash;
  c.last_event_hash = snapshot.events.back().event_hash;
  c.previous_checkpoint_hash =
      snapshot.checkpoints.empty() ? std::string(kGenesis) : snapshot.checkpoints.back().checkpoint_hash;
  c.created_at_unix_ms = now;
  c.schema_version = std::string(vellum_store::kCheckpointSchemaVersion);
  c.checkpoint_hash = std::string(kGenesis);
  return c;
}

std::expected<VerifiedExport, Error> full_export(std::string_view project_id, std::size_t limit) {
  // Until the rows are read, the rest of the package is counted at its
  // least: a manifest over no rows.
  auto least = full_package_bytes(full_manifest(project_id, {}, {}, std::nullopt, 0), 0, {});
  if (!least) return fail(least.error());
  PackageBudget budget{.limit = limit, .rest = *least};
  auto snapshot = snapshot_of(project_id, &budget);
  if (!snapshot) return fail(snapshot.error());
  if (auto ok = all_readable(snapshot->events); !ok) return fail(ok.error());
  const std::size_t n = snapshot->events.size();
  const bool seal_first = n > 0 && (snapshot->checkpoints.empty() ||
                                    snapshot->checkpoints.back().chain_position_end < static_cast<std::int64_t>(n));
  {
    // The whole package, the checkpoint that sealing appends included,
    // before anything is recorded.
    auto now = now_unix_ms();
    if (!now) return fail(now.error());
    std::vector<IntegrityCheckpoint> checkpoints = snapshot->checkpoints;
    if (seal_first) checkpoints.push_back(next_checkpoint(*snapshot, *now));
    auto length = full_package_bytes(
        full_manifest(project_id, snapshot->events, checkpoints, snapshot->chain_head_hash, *now),
        budget.event_bytes, checkpoints);
    if (!length) return fail(length.error());
    if (*length > limit) return fail(Error::vellum_export_too_large);
  }
  if (seal_first) {
    auto created = vellum_store::create_integrity_checkpoint(project_id);
    if (!created && created.error() != StoreError::vellum_integrity_conflict) return fail(from_store(created.error()));
    snapshot = snapshot_of(project_id, &budget);
    if (!snapshot) return fail(snapshot.error());
    // Only events appended since the first read are new to the rule.
    const std::span<const PortableEventRow> events(snapshot->events);
    if (auto ok = all_readable(events.subspan(std::min(n, events.size()))); !ok) return fail(ok.error());
  }
  const std::vector<PortableEventRow>& events = snapshot->events;
  const std::vector<IntegrityCheckpoint>& checkpoints = snapshot->checkpoints;

  HistoryPackage package;
  auto events_text = jsonl(events);
  if (!events_text) return fail(events_text.error());
  package.events_jsonl = std::move(*events_text);
  auto checkpoints_text = jsonl(checkpoints);
  if (!checkpoints_text) return fail(Error::vellum_invalid);
  package.checkpoints_jsonl = std::move(*checkpoints_text);

  auto now = now_unix_ms();
  if (!now) return fail(now.error());
  HistoryManifest& m = package.manifest;
  m = full_manifest(project_id, events, checkpoints, snapshot->chain_head_hash, *now);
  m.event_payload_file_sha256 = sha256_hex(package.events_jsonl);
  m.checkpoint_file_sha256 = sha256_hex(package.checkpoints_jsonl);
  auto seal = manifest_hash(m);
  if (!seal) return fail(seal.error());
  m.manifest_hash = std::move(*seal);

  auto bytes = package_text(package);
  if (!bytes) return fail(bytes.error());
  // Counted before, unless the ledger grew since.
  if (bytes->size() > limit) return fail(Error::vellum_export_too_large);
  auto reread = parse_verified_package(*bytes);
  if (!reread) return fail(reread.error());
  VerifiedExport out;
  out.scope = std::string(HistoryExportScope(HistoryExportScope::full_project).word());
  out.chain_head_hash = std::move(reread->chain_head_hash);
  out.event_count = reread->events.size();
  out.package_bytes = std::move(*bytes);
  return out;
}

std::size_t last_n_size(HistoryExportScope scope) {
  switch (scope.value()) {
    case HistoryExportScope::last_100: return 100;
    case HistoryExportScope::last_200: return 200;
    case HistoryExportScope::last_300: return 300;
    case HistoryExportScope::last_500: return 500;
    case HistoryExportScope::last_1000: return 1000;
    case HistoryExportScope::last_2000: return 2000;
    default: return 0;
  }
}

std::expected<VerifiedExport, Error> slice_export(std::string_view project_id, HistoryExportScope scope,
                                                  std::size_t limit) {
  auto snapshot = snapshot_of(project_id, nullptr);
  if (!snapshot) return fail(snapshot.error());
  const std::vector<PortableEventRow>& events = snapshot->events;
  const std::size_t n = events.size();
  if (n == 0) return fail(Error::vellum_invalid);
  std::size_t start = 0;
  if (scope.value() == HistoryExportScope::since_latest_checkpoint) {
    if (snapshot->checkpoints.empty()) return fail(Error::vellum_invalid);
    // Verified checkpoints end inside the chain, at position 1 or later.
    start = static_cast<std::size_t>(snapshot->checkpoints.back().chain_position_end);
  } else {
    const std::size_t size = last_n_size(scope);
    start = n >= size ? n - size : 0;
  }
  if (start >= n) return fail(Error::vellum_invalid);
  const std::span<const PortableEventRow> slice(events.begin() + static_cast<std::ptrdiff_t>(start), events.end());

  HistorySlicePackage package;
  HistorySliceManifest& m = package.manifest;
  m.range_predecessor_hash = slice.front().predecessor_hash;
  for (auto it = snapshot->checkpoints.rbegin(); it != snapshot->checkpoints.rend(); ++it) {
    // Chain positions start at 1, so the one before the slice exists.
    if (it->chain_position_end == slice.front().chain_position - 1) {
      m.anchor_checkpoint = *it;
      break;
    }
  }
  auto head = verify_event_slice(project_id, slice.front().chain_position, m.range_predecessor_hash, slice);
  if (!head) return fail(head.error());
  if (*head != snapshot->chain_head_hash) return fail(Error::vellum_integrity_failed);
  if (auto ok = all_readable(slice); !ok) return fail(ok.error());

  m.export_schema_version = std::string(kSliceSchemaVersion);
  m.project_id = snapshot->project_id;
  m.export_scope = std::string(scope.word());
  m.source_chain_head_hash = *snapshot->chain_head_hash;
  m.event_count = slice.size();
  m.first_chain_position = slice.front().chain_position;
  m.last_chain_position = slice.back().chain_position;
  auto now = now_unix_ms();
  if (!now) return fail(now.error());
  m.exported_at_unix_ms = *now;
  m.integrity_status_at_export = std::string(kIntegrityStatusVerified);
  {
    std::size_t event_bytes = 0;
    for (const PortableEventRow& row : slice) event_bytes += package_line_bytes(row);
    auto length = slice_package_bytes(m, event_bytes);
    if (!length) return fail(length.error());
    if (*length > limit) return fail(Error::vellum_export_too_large);
  }

  auto events_text = jsonl(slice);
  if (!events_text) return fail(events_text.error());
  package.events_jsonl = std::move(*events_text);
  m.event_payload_file_sha256 = sha256_hex(package.events_jsonl);
  auto seal = slice_manifest_hash(m);
  if (!seal) return fail(seal.error());
  m.manifest_hash = std::move(*seal);

  auto bytes = slice_package_text(package);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > limit) return fail(Error::vellum_export_too_large);
  auto reread = parse_verified_slice_package(*bytes);
  if (!reread) return fail(reread.error());
  VerifiedExport out;
  out.scope = std::move(reread->manifest.export_scope);
  out.chain_head_hash = std::move(reread->manifest.source_chain_head_hash);
  out.event_count = reread->manifest.event_count;
  out.package_bytes = std::move(*bytes);
  return out;
}

// A slice import never answers the full import's conflict: every conflict
// it meets is a conflict of the partial import.
Error as_slice_error(Error e) {
  return e == Error::vellum_integrity_conflict ? Error::vellum_partial_import_conflict : e;
}

}  // namespace

std::expected<HistorySnapshot, Error> export_snapshot(std::string_view project_id) {
  return snapshot_of(project_id, nullptr);
}

std::expected<VerifiedExport, Error> build_verified_export(std::string_view project_id, HistoryExportScope scope,
                                                           std::size_t limit) {
  return scope.is_slice() ? slice_export(project_id, scope, limit) : full_export(project_id, limit);
}

std::expected<ImportOutcome, Error> import_verified_package(std::string_view text) {
  auto package = parse_verified_package(text);
  if (!package) return fail(package.error());
  const std::string& project_id = package->project_id;
  if (auto walk = verified_walk(project_id, Error::vellum_integrity_conflict); !walk) return fail(walk.error());

  auto db = vellum_store::open_existing_connection();
  if (!db) return fail(from_store(db.error()));
  ImportOutcome outcome;
  bool committing = false;
  auto inserted = guarded([&]() -> std::expected<void, Error> {
    auto tx = vellum_store::ImportTransaction::begin(**db);
    if (!tx) return fail(from_store(tx.error()));
    auto local_events = events_on(**db, project_id);
    if (!local_events) return fail(local_events.error());
    if (local_events->size() > package->events.size()) return fail(Error::vellum_integrity_conflict);
    for (std::size_t i = 0; i < local_events->size(); ++i) {
      if ((*local_events)[i] != package->events[i]) return fail(Error::vellum_integrity_conflict);
    }
    auto local_checkpoints = checkpoints_on(**db, project_id);
    if (!local_checkpoints) return fail(local_checkpoints.error());
    if (local_checkpoints->size() > package->checkpoints.size()) return fail(Error::vellum_integrity_conflict);
    for (std::size_t i = 0; i < local_checkpoints->size(); ++i) {
      if ((*local_checkpoints)[i] != package->checkpoints[i]) return fail(Error::vellum_integrity_conflict);
    }
    {
      auto inserter = vellum_store::EventRowInserter::prepare(**db);
      if (!inserter) return fail(from_store(inserter.error()));
      for (std::size_t i = local_events->size(); i < package->events.size(); ++i) {
        if (auto ok = insert_event(*inserter, package->events[i], Error::vellum_integrity_conflict); !ok) {
          return fail(ok.error());
        }
        outcome.inserted_event_count = saturating_increment(outcome.inserted_event_count);
      }
    }
    for (std::size_t i = local_checkpoints->size(); i < package->checkpoints.size(); ++i) {
      if (auto ok = vellum_store::insert_checkpoint_row(**db, package->checkpoints[i]); !ok) {
        return fail(from_store(ok.error()));
      }
    }

    auto events = events_on(**db, project_id);
    if (!events) return fail(events.error());
    auto checkpoints = checkpoints_on(**db, project_id);
    if (!checkpoints) return fail(checkpoints.error());
    if (*events != package->events || *checkpoints != package->checkpoints) {
      return fail(Error::vellum_integrity_failed);
    }
    auto head = verify_events(project_id, *events);
    if (!head) return fail(head.error());
    if (*head != package->chain_head_hash) return fail(Error::vellum_integrity_failed);
    if (auto ok = verify_checkpoints(project_id, *events, *checkpoints); !ok) return fail(ok.error());
    if (auto ok = ledger_walk_in_transaction(**db, project_id, *head); !ok) return fail(ok.error());
    committing = true;
    return commit(*tx);
  });
  // Closed first: the look after a failed commit must read the ledger as a
  // new connection finds it.
  db->reset();
  if (!inserted) {
    if (!committing) return fail(inserted.error());
    if (auto settled = settle_failed_commit(inserted.error(), project_id, 1, package->events, package->checkpoints);
        !settled) {
      return fail(settled.error());
    }
  }
  if (auto ok = after_commit(project_id, package->chain_head_hash, package->events.size()); !ok) {
    return fail(ok.error());
  }
  outcome.chain_head_hash = package->chain_head_hash;
  outcome.event_count = package->events.size();
  return outcome;
}

std::expected<ImportOutcome, Error> import_verified_slice(std::string_view text) {
  auto run = [&]() -> std::expected<ImportOutcome, Error> {
    auto package = parse_verified_slice_package(text);
    if (!package) return fail(package.error());
    auto rows = parse_jsonl<PortableEventRow>(package->events_jsonl);
    if (!rows) return fail(rows.error());
    const HistorySliceManifest& m = package->manifest;
    const std::string& project_id = m.project_id;
    const std::size_t s = rows->size();
    // The reader accepted the slice's walk, so its start is position 1 or
    // later.
    const std::uint64_t first = static_cast<std::uint64_t>(m.first_chain_position);
    if (auto walk = verified_walk(project_id, Error::vellum_partial_import_conflict); !walk) {
      return fail(walk.error());
    }

    auto db = vellum_store::open_existing_connection();
    if (!db) return fail(from_store(db.error()));
    ImportOutcome outcome;
    bool wrote = false;
    auto imported = guarded([&]() -> std::expected<void, Error> {
      auto tx = vellum_store::ImportTransaction::begin(**db);
      if (!tx) return fail(from_store(tx.error()));
      auto local = events_on(**db, project_id);
      if (!local) return fail(local.error());
      const std::uint64_t n = local->size();
      if (n < first - 1) return fail(Error::vellum_partial_import_missing_anchor);
      if (first == 1) {
        if (m.range_predecessor_hash != kGenesis) return fail(Error::vellum_partial_import_missing_anchor);
      } else if ((*local)[first - 2].event_hash != m.range_predecessor_hash) {
        return fail(Error::vellum_partial_import_conflict);
      }
      const std::uint64_t k = n >= first ? n - first + 1 : 0;
      const std::uint64_t shared = std::min<std::uint64_t>(k, s);
      for (std::uint64_t i = 0; i < shared; ++i) {
        if ((*local)[first - 1 + i] != (*rows)[i]) return fail(Error::vellum_partial_import_conflict);
      }
      if (s <= k) {
        // Every row is here already: nothing to write, the transaction is
        // rolled back as it goes.
        outcome.chain_head_hash = local->back().event_hash;
        outcome.event_count = n;
        return {};
      }
      {
        auto inserter = vellum_store::EventRowInserter::prepare(**db);
        if (!inserter) return fail(from_store(inserter.error()));
        for (std::size_t i = shared; i < s; ++i) {
          if (auto ok = insert_event(*inserter, (*rows)[i], Error::vellum_partial_import_conflict); !ok) {
            return fail(ok.error());
          }
          outcome.inserted_event_count = saturating_increment(outcome.inserted_event_count);
        }
      }
      auto events = events_on(**db, project_id);
      if (!events) return fail(events.error());
      auto head = verify_events(project_id, *events);
      if (!head) return fail(head.error());
      if (auto ok = ledger_walk_in_transaction(**db, project_id, *head); !ok) return fail(ok.error());
      outcome.chain_head_hash = std::move(*head);
      outcome.event_count = events->size();
      wrote = true;
      return commit(*tx);
    });
    db->reset();
    if (!imported) {
      if (!wrote) return fail(imported.error());
      if (auto settled = settle_failed_commit(imported.error(), project_id, first, *rows, {}); !settled) {
        return fail(settled.error());
      }
    }
    if (wrote) {
      if (auto ok = after_commit(project_id, outcome.chain_head_hash, outcome.event_count); !ok) {
        return fail(ok.error());
      }
    }
    return outcome;
  };
  auto result = run();
  if (!result) return fail(as_slice_error(result.error()));
  return result;
}

}  // namespace pavo::vellum_portability
