// Verification of stored states: every blob of a state read and proven
// against its entry's length and SHA-256, several at a time on connections
// of their own, and the answers recorded (`vellum_verified_blobs`,
// `vellum_state_verifications`) in one immediate transaction, so that a
// later verification answers from the record and reads only the blobs never
// verified. A manifest that fails its checks is an answer, not an error.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/parallel.h"
#include "core/sqlite.h"
#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo {

std::string_view availability_text(StateAvailability availability) {
  switch (availability) {
    case StateAvailability::restorable: return "RESTORABLE";
    case StateAvailability::not_restorable: return "NOT_RESTORABLE";
    case StateAvailability::integrity_issue: return "INTEGRITY_ISSUE";
  }
  return "INTEGRITY_ISSUE";
}

namespace vellum_state_store {
namespace {

// Loads the manifest for a verification: a manifest that fails its checks is
// an answer (INTEGRITY_ISSUE), every other failure an error.
std::optional<CanonicalManifest> manifest_for_verification(SQLite::Database& db, std::string_view project_id,
                                                           std::string_view root) {
  try {
    return read_manifest(db, project_id, root);
  } catch (const Fail& f) {
    if (f.kind == Error::integrity_failed) return std::nullopt;
    throw;
  }
}

StateVerification issue(std::string_view root, std::uint64_t checked, StateAvailability availability,
                        std::optional<std::string> problem = std::nullopt) {
  return {std::string(root), std::move(problem), checked, availability};
}

// The blobs a walk read and found sound, each hash once with its length,
// ascending by hash.
using ReadBlobRecords = std::vector<std::pair<const std::string*, std::uint64_t>>;

// Walks the entries; blobs recorded as verified with the entry's length are
// taken as they are (when `verified` is given), every other blob is read and
// proven. When every entry passes, the blobs that were read land in
// `read_ok`. The blobs are read ahead of the walk, several at once, in
// ascending order of hash: the blob table's index is then walked in its own
// order rather than at random. The walk then takes their answers in entry
// order, so the first failing entry decides as if they had been read one by
// one in that order.
std::optional<StateVerification> walk_entries(SQLite::Database& db, std::string_view root,
                                              const std::vector<StateManifestEntry>& entries,
                                              const std::map<std::string, std::uint64_t>* verified,
                                              ReadBlobRecords& read_ok,
                                              const std::set<std::string>* proven = nullptr) {
  struct Check {
    const StateManifestEntry* entry = nullptr;
    bool hash_it = true;
    bool done = false;
    BlobCheck result = BlobCheck::missing;
    std::exception_ptr error;
  };
  // One check per distinct (hash, length), ascending by hash, owned by the
  // first entry that names it: entries grouped by sorting their positions,
  // by the hash's first eight characters as one number first (the same
  // order as the text's), the whole hash and the length only where those
  // agree.
  constexpr std::uint32_t kNoCheck = std::numeric_limits<std::uint32_t>::max();
  if (entries.size() >= kNoCheck) fail(Error::store_failed);
  std::vector<std::uint32_t> first_of(entries.size(), kNoCheck);
  std::vector<std::uint32_t> owners;  // the first entry of each check, ascending by hash
  {
    struct Key {
      std::uint64_t prefix = 0;
      std::uint32_t index = 0;
    };
    std::vector<Key> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& hash = entries[i].blob_hash;
      if (verified != nullptr && verified->contains(hash)) continue;
      order.push_back(Key{hash_prefix(hash), static_cast<std::uint32_t>(i)});
    }
    std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const auto& x = entries[a.index];
      const auto& y = entries[b.index];
      if (x.blob_hash != y.blob_hash) return x.blob_hash < y.blob_hash;
      if (x.byte_len != y.byte_len) return x.byte_len < y.byte_len;
      return a.index < b.index;
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::uint32_t i = order[k].index;
      const std::uint32_t before = k > 0 ? order[k - 1].index : kNoCheck;
      const bool same = before != kNoCheck && entries[i].blob_hash == entries[before].blob_hash &&
                        entries[i].byte_len == entries[before].byte_len;
      first_of[i] = same ? first_of[before] : i;
      if (!same) owners.push_back(i);
    }
  }
  std::vector<Check> checks;
  std::vector<std::uint32_t> check_index(entries.size(), kNoCheck);
  std::uint64_t hash_bytes = 0;
  checks.reserve(owners.size());
  for (const std::uint32_t i : owners) {
    const auto& entry = entries[i];
    Check check;
    check.entry = &entry;
    check.hash_it = proven == nullptr || !proven->contains(entry.blob_hash);
    if (check.hash_it) hash_bytes += entry.byte_len;
    check_index[i] = static_cast<std::uint32_t>(checks.size());
    checks.push_back(std::move(check));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (first_of[i] != kNoCheck && first_of[i] != i) check_index[i] = check_index[first_of[i]];
  }
  first_of = decltype(first_of)();

  auto run_check = [](BlobReader& reader, Check& check) {
    try {
      const auto& entry = *check.entry;
      check.result = check.hash_it ? reader.check(entry.blob_hash, entry.byte_len)
                                   : reader.check_length(entry.blob_hash, entry.byte_len);
    } catch (...) {
      check.error = std::current_exception();
    }
    check.done = true;
    return !check.error && check.result == BlobCheck::good;
  };
  ReadTransaction snapshot(db);
  BlobReader reader(db, true);
  const std::size_t workers = hash_bytes < kParallelCheckBytes ? 1 : parallel::worker_count();
  if (workers > 1) {
    // Each helper's own connection and reader, opened by the helper itself.
    struct Helper {
      HelperConnection connection;
      std::unique_ptr<BlobReader> reader;  // ends before its connection
    };
    std::vector<Helper> helpers(workers);
    parallel::for_each_index(checks.size(), workers, [&](std::size_t worker, std::size_t i) {
      if (worker == 0) return run_check(reader, checks[i]);
      Helper& helper = helpers[worker];
      if (!helper.reader) helper.reader = std::make_unique<BlobReader>(helper.connection.get(), true);
      return run_check(*helper.reader, checks[i]);
    });
  }

  std::uint64_t passed = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (check_index[i] == kNoCheck) {
      if (verified->at(entry.blob_hash) != entry.byte_len) return issue(root, passed, StateAvailability::integrity_issue);
      ++passed;
      continue;
    }
    Check& check = checks[check_index[i]];
    // Not read ahead (the readers stopped at an earlier failure): read here.
    // A blob shared by several entries is read once; its answer holds for
    // each of them.
    if (!check.done) run_check(reader, check);
    if (check.error) std::rethrow_exception(check.error);
    switch (check.result) {
      case BlobCheck::missing:
        return issue(root, passed, StateAvailability::not_restorable, entry.blob_hash);
      case BlobCheck::wrong_length:
      case BlobCheck::wrong_hash:
        return issue(root, passed, StateAvailability::integrity_issue);
      case BlobCheck::good:
        break;
    }
    ++passed;
  }
  // Every check passed; a hash has one stored length, so each hash has one
  // check here.
  read_ok.clear();
  read_ok.reserve(owners.size());
  for (const std::uint32_t i : owners) {
    if (!read_ok.empty() && *read_ok.back().first == entries[i].blob_hash) continue;
    read_ok.emplace_back(&entries[i].blob_hash, entries[i].byte_len);
  }
  return std::nullopt;
}

void record_verification(SQLite::Database& db, std::string_view project_id, std::string_view root,
                         const ReadBlobRecords& blobs, std::uint64_t checked_files) {
  const std::int64_t now = clock_now();
  sqlite::ImmediateTransaction tx(db);
  {
    VerifiedBlobWriter writer(db, now);
    for (const auto& [blob_hash, length] : blobs) writer.write(*blob_hash, length);
  }
  SQLite::Statement state(db,
                          "INSERT OR REPLACE INTO vellum_state_verifications (project_id, state_root, checked_files, "
                          "verified_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
  state.bind(1, std::string(project_id));
  state.bind(2, std::string(root));
  state.bind(3, to_i64(checked_files));
  state.bind(4, now);
  state.exec();
  tx.commit();
}

std::optional<StateVerification> cached(std::string_view project_id, std::string_view root) {
  auto db = open_or_fail();
  SQLite::Statement select(*db, "SELECT checked_files FROM vellum_state_verifications WHERE project_id = ?1 AND state_root = ?2");
  select.bind(1, std::string(project_id));
  select.bind(2, std::string(root));
  if (!select.executeStep()) return std::nullopt;
  return issue(root, count_column(select, 0, Error::integrity_failed), StateAvailability::restorable);
}

}  // namespace

// ---- what the store's other files share (vellum_state_store_internal.h) -----------------

VerifiedBlobWriter::VerifiedBlobWriter(SQLite::Database& db, std::int64_t now)
    : update_(db, "UPDATE vellum_verified_blobs SET byte_len = ?2, verified_at_unix_ms = ?3 WHERE blob_hash = ?1"),
      insert_(db, "INSERT INTO vellum_verified_blobs (blob_hash, byte_len, verified_at_unix_ms) VALUES (?1, ?2, ?3)") {
  update_.bind(3, now);
  insert_.bind(3, now);
}

void VerifiedBlobWriter::write(const std::string& blob_hash, std::uint64_t length) {
  // Most blobs of a state were verified before: their rows are updated by
  // key, and only a blob without one is inserted (the upsert this amounts to
  // would first try, and fail, the insert of every row).
  update_.bindNoCopy(1, blob_hash);
  update_.bind(2, to_i64(length));
  const int updated = update_.exec();
  update_.reset();
  if (updated != 0) return;
  insert_.bindNoCopy(1, blob_hash);
  insert_.bind(2, to_i64(length));
  insert_.exec();
  insert_.reset();
}

// ==== Verification =========================================================================

StateResult<std::optional<StateVerification>> cached_state_verification(std::string_view project_id,
                                                                        std::string_view root) {
  return guarded([&]() -> StateResult<std::optional<StateVerification>> {
    validate_state_ref(project_id, root);
    return cached(project_id, root);
  });
}

StateResult<StateVerification> verify_state_fresh(std::string_view project_id, std::string_view root) {
  return verify_state_fresh(project_id, root, {});
}

StateResult<StateVerification> verify_state_fresh(std::string_view project_id, std::string_view root,
                                                  const std::set<std::string>& proven_blobs) {
  return guarded([&]() -> StateResult<StateVerification> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    auto manifest = manifest_for_verification(*db, project_id, root);
    if (!manifest) return issue(root, 0, StateAvailability::integrity_issue);
    ReadBlobRecords read_ok;
    if (auto failed = walk_entries(*db, root, manifest->entries, nullptr, read_ok, &proven_blobs)) return *failed;
    record_verification(*db, project_id, root, read_ok, manifest->entries.size());
    return issue(root, manifest->entries.size(), StateAvailability::restorable);
  });
}

StateResult<StateVerification> verify_state(std::string_view project_id, std::string_view root) {
  return guarded([&]() -> StateResult<StateVerification> {
    validate_state_ref(project_id, root);
    if (auto recorded = cached(project_id, root)) return *recorded;
    auto db = open_or_fail();
    auto manifest = manifest_for_verification(*db, project_id, root);
    if (!manifest) return issue(root, 0, StateAvailability::integrity_issue);
    std::set<std::string> distinct;
    for (const auto& entry : manifest->entries) distinct.insert(entry.blob_hash);
    const auto verified = lookup_lengths(*db, "vellum_verified_blobs", distinct);
    ReadBlobRecords read_ok;
    if (auto failed = walk_entries(*db, root, manifest->entries, &verified, read_ok)) return *failed;
    record_verification(*db, project_id, root, read_ok, manifest->entries.size());
    return issue(root, manifest->entries.size(), StateAvailability::restorable);
  });
}

}  // namespace vellum_state_store
}  // namespace pavo
