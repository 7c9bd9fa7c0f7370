// Storing captured states: the blobs the store lacks, each proven against
// its hash and length on its way in, then the chunks and the manifest row,
// all in one immediate transaction, so that a state is stored whole or not
// at all. A state comes either from full contents or from identities (path,
// hash, length) whose missing contents the caller supplies; storing from
// identities also records the contents it proved as verified blobs, and the
// state as verified when every one of its blobs is.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hash.h"
#include "core/json.h"
#include "core/parallel.h"
#include "core/sqlite.h"
#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo::vellum_state_store {
namespace {

// A transaction that writes this many bytes of contents runs with a larger
// page cache (see `size_cache_for_write`).
constexpr std::uint64_t kLargeWriteBytes = 64ull << 20;
constexpr const char* kLargeWriteCache = "PRAGMA cache_size=-16384";  // KiB

// A large write spills pages from the cache to the log as it goes. With the
// default cache the blob table's inner pages, changed again whenever a leaf
// splits, are spilled between their changes as well; a page rewritten in
// the log within its transaction makes SQLite re-checksum every frame after
// it at the commit, reading and rewriting hundreds of MiB once more. A
// cache large enough to keep those pages through the write costs its size
// only for writes this large, and only for the one connection.
SQLite::Database& size_cache_for_write(SQLite::Database& db, std::uint64_t content_bytes) {
  if (content_bytes >= kLargeWriteBytes) db.exec(kLargeWriteCache);
  return db;
}

}  // namespace

// A large list's memory is first written by several threads at once: the
// first write to each page costs a fault, and where faults are dear (in a
// virtual machine above all) taking them one after the other on one thread
// is a good part of a large capture's lookup.
void touch_in_parallel(void* memory, std::size_t bytes) {
  constexpr std::size_t kSlice = std::size_t{256} << 10;
  if (bytes < 4 * kSlice) return;
  const std::size_t slices = (bytes + kSlice - 1) / kSlice;
  auto* base = static_cast<unsigned char*>(memory);
  parallel::for_each_index(slices, parallel::worker_count_for(slices, 4), [&](std::size_t, std::size_t k) {
    const std::size_t begin = k * kSlice;
    std::memset(base + begin, 0, std::min(kSlice, bytes - begin));
    return true;
  });
}

// Hands out memory touched as `touch_in_parallel` does, for the lists of a
// lookup that hold an entry per file.
template <class T>
struct TouchedAllocator {
  using value_type = T;
  TouchedAllocator() = default;
  template <class U>
  explicit TouchedAllocator(const TouchedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    T* memory = std::allocator<T>().allocate(n);
    try {
      touch_in_parallel(memory, n * sizeof(T));
    } catch (...) {
      std::allocator<T>().deallocate(memory, n);
      throw;
    }
    return memory;
  }
  void deallocate(T* memory, std::size_t n) { std::allocator<T>().deallocate(memory, n); }
  friend bool operator==(const TouchedAllocator&, const TouchedAllocator&) { return true; }
};

template <class T>
using TouchedVector = std::vector<T, TouchedAllocator<T>>;

namespace {

// Chunks and the manifest row, each written with INSERT OR IGNORE and read
// back: a shared chunk written by anyone must be exactly ours.
class ChunkWriter {
 public:
  explicit ChunkWriter(SQLite::Database& db)
      : insert_(db, "INSERT OR IGNORE INTO vellum_state_manifest_chunks (chunk_hash, chunk_json, entry_count) VALUES (?1, ?2, ?3)"),
        select_(db, "SELECT chunk_json, entry_count FROM vellum_state_manifest_chunks WHERE chunk_hash = ?1") {}

  void write(const std::string& chunk_hash, const std::string& chunk_json, std::uint64_t entry_count) {
    const std::int64_t count = to_i64(entry_count);
    insert_.reset();
    insert_.bindNoCopy(1, chunk_hash);
    insert_.bindNoCopy(2, chunk_json);
    insert_.bind(3, count);
    insert_.exec();
    select_.reset();
    select_.bindNoCopy(1, chunk_hash);
    if (!select_.executeStep()) fail(Error::integrity_failed);
    const auto stored_count = select_.getColumn(1);
    if (select_.getColumn(0).getType() != SQLITE_TEXT || sqlite::text_view_column(select_, 0) != chunk_json ||
        stored_count.getType() != SQLITE_INTEGER || stored_count.getInt64() != count) {
      fail(Error::integrity_failed);
    }
    select_.reset();
  }

 private:
  SQLite::Statement insert_;
  SQLite::Statement select_;
};

void write_chunks(SQLite::Database& db, const std::vector<ManifestChunk>& chunks) {
  ChunkWriter writer(db);
  for (const auto& chunk : chunks) writer.write(chunk.chunk_hash, chunk.chunk_json, chunk.entry_count);
}

void write_manifest(SQLite::Database& db, std::string_view project_id, const std::string& root,
                    std::string_view policy, const std::string& manifest_json, std::uint64_t file_count,
                    std::uint64_t total_bytes, std::int64_t created_at) {
  const std::int64_t total = to_i64(total_bytes);
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO vellum_state_manifests (project_id, state_root, schema_version, "
                           "coverage_policy_version, manifest_json, file_count, total_bytes, created_at_unix_ms) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bind(1, std::string(project_id));
  insert.bind(2, root);
  insert.bind(3, std::string(kStateSchemaVersion));
  insert.bind(4, std::string(policy));
  insert.bind(5, manifest_json);
  insert.bind(6, to_i64(file_count));
  insert.bind(7, total);
  insert.bind(8, created_at);
  insert.exec();
  SQLite::Statement select(db, "SELECT manifest_json FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
  select.bind(1, std::string(project_id));
  select.bind(2, root);
  if (!select.executeStep()) fail(Error::store_failed);
  if (text_column(select, 0) != manifest_json) fail(Error::conflict);
}

// Looks up the rows of `count` hashes (`hash_at(i)`, in ascending order) in
// `table`, handing each row's hash and length to `on_row`. A negative
// length is an integrity failure.
template <class HashAt, class OnRow>
void lookup_rows(SQLite::Database& db, std::string_view table, std::size_t count, HashAt&& hash_at, OnRow&& on_row) {
  // One statement for every full batch, prepared once; the last, shorter
  // batch has its own.
  auto statement = [&](std::size_t batch) {
    std::string sql = "SELECT blob_hash, byte_len FROM ";
    sql += table;
    // Left to itself the planner takes the unique index of the hash and then
    // reads each blob's row for its length.
    if (table == "vellum_state_blobs") sql += " INDEXED BY idx_s7_state_blob_length";
    sql += " WHERE blob_hash IN (";
    for (std::size_t i = 0; i < batch; ++i) {
      if (i > 0) sql += ',';
      sql += '?';
    }
    sql += ')';
    return std::make_unique<SQLite::Statement>(db, sql);
  };
  std::unique_ptr<SQLite::Statement> full;
  std::size_t next = 0;
  while (next < count) {
    const std::size_t batch = std::min(kBlobLookupBatch, count - next);
    std::unique_ptr<SQLite::Statement> partial;
    if (batch == kBlobLookupBatch && !full) full = statement(batch);
    if (batch < kBlobLookupBatch) partial = statement(batch);
    SQLite::Statement& select = batch == kBlobLookupBatch ? *full : *partial;
    select.reset();
    for (std::size_t i = 0; i < batch; ++i, ++next) {
      const std::string& hash = hash_at(next);
      select.bindNoCopy(static_cast<int>(i + 1), hash);
    }
    while (select.executeStep()) {
      const std::string_view blob_hash = sqlite::text_view_column(select, 0);
      const std::uint64_t length = count_column(select, 1, Error::integrity_failed);
      on_row(blob_hash, length);
    }
  }
}

}  // namespace

// One distinct content named by a list of identities: its hash (the
// identity's own text), the length of the first identity naming it, and
// what the store's lookups found for it.
struct DistinctBlob {
  const std::string* hash = nullptr;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> stored_length;
  std::optional<std::uint64_t> verified_length;
};
using DistinctBlobs = TouchedVector<DistinctBlob>;

struct CheckedIdentities {
  std::vector<const StateIdentityInput*> by_path;  // path order (only when storing)
  DistinctBlobs distinct;                          // ascending by hash
  bool in_path_order = false;                      // the identities were given in path order
  // Only where a lookup plans for the store: whether the store's checks,
  // beyond the lookup's, pass as well (no repeated path, the total fits).
  bool storable = false;
  // Where a total was asked for: whether the lengths add up without passing
  // the largest length (the total is then theirs).
  bool total_fits = false;
};

// What a capture's lookup worked out for the store that follows it (see
// the header): the identities checked and ordered, with the list they were
// checked in, and, when the coverage policy can be written, the state's
// chunk hashes and manifest text.
struct IdentityPlan {
  const StateIdentityInput* identities = nullptr;
  std::size_t count = 0;
  std::string coverage_policy_version;
  CheckedIdentities checked;
  std::uint64_t total = 0;
  std::vector<std::string> chunk_hashes;
  std::optional<std::string> manifest_json;

  bool made_from(const std::vector<StateIdentityInput>& list, std::string_view policy) const {
    return identities == list.data() && count == list.size() && coverage_policy_version == policy;
  }
};

namespace {

// From this many identities on, sorting by hash deals them out to buckets
// first.
constexpr std::size_t kBucketedSort = 8192;

// What an identities check examines: the lookup's checks, the store's, or
// the lookup's while everything the store needs is worked out beside them.
enum class CheckFor { lookup, storing, planning };

// The distinct blob of a hash, or none.
DistinctBlob* find_blob(std::span<DistinctBlob> distinct, std::string_view hash) {
  auto it = std::lower_bound(distinct.begin(), distinct.end(), hash,
                             [](const DistinctBlob& blob, std::string_view h) { return *blob.hash < h; });
  return it != distinct.end() && *it->hash == hash ? &*it : nullptr;
}

// Looks up the stored (or verified) length of every distinct blob; a hash
// found twice is an integrity failure. Rows come back in ascending order of
// the hash as a rule, so each is looked for just after the last one found.
void lookup_distinct(SQLite::Database& db, std::string_view table, std::span<DistinctBlob> distinct,
                     std::optional<std::uint64_t> DistinctBlob::*found) {
  std::size_t next = 0;
  lookup_rows(
      db, table, distinct.size(), [&](std::size_t i) -> const std::string& { return *distinct[i].hash; },
      [&](std::string_view blob_hash, std::uint64_t length) {
        DistinctBlob* blob = nullptr;
        for (std::size_t i = next; i < distinct.size() && i < next + 4; ++i) {
          if (*distinct[i].hash == blob_hash) {
            blob = &distinct[i];
            break;
          }
        }
        if (blob == nullptr) blob = find_blob(distinct, blob_hash);
        if (blob == nullptr) return;
        next = static_cast<std::size_t>(blob - distinct.data()) + 1;
        if ((blob->*found).has_value()) fail(Error::integrity_failed);
        blob->*found = length;
      });
}

// From this many distinct hashes on, a lookup is spread over several
// connections: every row found costs a page read of its own (rows hold the
// content), a system call each; for fewer, opening the helpers' connections
// would cost about what they save.
constexpr std::size_t kSpreadLookupHashes = 4 * kBlobLookupBatch;

// `lookup_distinct` with the hashes cut into shares of whole batches, looked
// up several shares at a time: the caller's thread on `db` as it stands, each
// helper thread on a connection of its own, in a read transaction, opened by
// the helper itself. A share runs exactly the statements that one connection
// walking all batches would run for those hashes, and each hash lies in one
// share, so the rows found are the same. A failure belongs to its share (a
// helper's connection that cannot be opened or read fails the share it was
// taken for), and the earliest failing share decides, as the batches taken
// one by one would: shares are handed out in ascending order, so every share
// before a failing one runs to its end.
// Helpers see the last commit, so `db` must see exactly that as well:
// outside a transaction, in a read transaction, or in a write transaction
// that has written nothing yet.
void lookup_distinct_spread(SQLite::Database& db, std::string_view table, DistinctBlobs& distinct,
                            std::optional<std::uint64_t> DistinctBlob::*found) {
  const std::size_t batches = (distinct.size() + kBlobLookupBatch - 1) / kBlobLookupBatch;
  const std::size_t workers = distinct.size() < kSpreadLookupHashes ? 1 : parallel::worker_count_for(batches, 2);
  if (workers <= 1) {
    lookup_distinct(db, table, distinct, found);
    return;
  }
  // A few shares per thread, so that the caller's thread, whose connection
  // is open already, takes more of them while the helpers open theirs.
  const std::size_t shares = std::min(batches, workers * 4);
  auto share = [&](std::size_t k) {
    const std::size_t begin = k * batches / shares * kBlobLookupBatch;
    const std::size_t end = std::min(distinct.size(), (k + 1) * batches / shares * kBlobLookupBatch);
    return std::span<DistinctBlob>(distinct).subspan(begin, end - begin);
  };
  std::vector<HelperConnection> helpers(workers);
  std::vector<std::exception_ptr> errors(shares);
  parallel::for_each_index(shares, workers, [&](std::size_t worker, std::size_t k) {
    try {
      SQLite::Database& conn = worker == 0 ? db : helpers[worker].get();
      lookup_distinct(conn, table, share(k), found);
      return true;
    } catch (...) {
      errors[k] = std::current_exception();
      return false;
    }
  });
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// The per-identity checks shared by storing from identities and the
// missing-blob lookup (the repeat check and the total only when storing).
// Identities are checked one after the other and the first failing one
// decides, each in this order: its path, its hash, a path seen before, a hash
// seen before with another length, the total. The records built are views
// into `identities`. Planning fails as the lookup does, and notes whether the
// store's own checks pass: a capture checks its identities once for both.
CheckedIdentities check_identities(const std::vector<StateIdentityInput>& identities, CheckFor purpose,
                                   std::uint64_t* total) {
  const bool for_storing = purpose != CheckFor::lookup;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t count = identities.size();
  // Every identity before the first malformed one has a usable path and
  // hash; what fails later than that one never decides.
  std::size_t malformed = kNone;
  std::size_t overflow = kNone;
  bool in_path_order = true;
  std::uint64_t sum = 0;
  // Each identity by the hash's first eight characters as one number (the
  // same order as the text's) and its length: sorted and compared by these,
  // the texts are read again only where the numbers agree.
  // Left uninitialised: the blocks below write each one they use, so that
  // its memory is first touched on several threads.
  struct ByHash {
    std::uint64_t prefix;
    std::uint64_t length;
    const StateIdentityInput* identity;
  };
  auto by_hash = std::make_unique_for_overwrite<ByHash[]>(count);
  {
    // Paths and hashes are checked, and the order of each path after the
    // one before, a block at a time on several threads (a large folder has a
    // great many, each text read from memory of its own); the first
    // malformed one in the given order is the one that counts.
    constexpr std::size_t kBlock = 4096;
    const std::size_t blocks = (count + kBlock - 1) / kBlock;
    std::vector<std::size_t> first_malformed(blocks, kNone);
    std::vector<std::size_t> first_unordered(blocks, kNone);
    // Each block's lengths added up (up to its first malformed identity),
    // the sum held at the maximum once it would pass it.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> block_sum(blocks, 0);
    parallel::for_each_index(blocks, parallel::worker_count_for(count, 4 * kBlock), [&](std::size_t, std::size_t b) {
      const std::size_t end = std::min(count, (b + 1) * kBlock);
      std::uint64_t lengths = 0;
      for (std::size_t i = b * kBlock; i < end; ++i) {
        const StateIdentityInput& identity = identities[i];
        if (!relative_path_ok(identity.relative_path) || !hash::valid_hash_text(identity.blob_hash)) {
          first_malformed[b] = i;
          break;
        }
        if (i > 0 && first_unordered[b] == kNone && !(identities[i - 1].relative_path < identity.relative_path)) {
          first_unordered[b] = i;
        }
        lengths = identity.byte_len > kMax - lengths ? kMax : lengths + identity.byte_len;
        by_hash[i] = ByHash{hash_prefix(identity.blob_hash), identity.byte_len, &identity};
      }
      block_sum[b] = lengths;
      return true;
    });
    for (const std::size_t i : first_malformed) malformed = std::min(malformed, i);
    // Only the order of identities before the first malformed one counts.
    for (const std::size_t i : first_unordered) in_path_order = in_path_order && i >= malformed;
    // The total, and the first identity that would take it past the
    // maximum, sought one by one only in the block where that happens.
    for (std::size_t b = 0; total != nullptr && b < blocks && b * kBlock < malformed; ++b) {
      if (block_sum[b] < kMax - sum) {
        sum += block_sum[b];
        continue;
      }
      const std::size_t end = std::min({count, (b + 1) * kBlock, malformed});
      for (std::size_t i = b * kBlock; i < end; ++i) {
        if (identities[i].byte_len > kMax - sum) {
          overflow = i;
          break;
        }
        sum += identities[i].byte_len;
      }
      if (overflow != kNone) break;
    }
  }
  const std::size_t usable = malformed == kNone ? count : malformed;
  std::vector<const StateIdentityInput*> order(usable);
  for (std::size_t i = 0; i < usable; ++i) order[i] = &identities[i];
  auto index_of = [&](const StateIdentityInput* identity) { return static_cast<std::size_t>(identity - identities.data()); };

  // A repeated path: the earliest identity whose path an earlier one has.
  std::size_t repeated = kNone;
  if (for_storing && !in_path_order) {
    std::stable_sort(order.begin(), order.end(),
                     [](const StateIdentityInput* a, const StateIdentityInput* b) { return a->relative_path < b->relative_path; });
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (order[i - 1]->relative_path == order[i]->relative_path) repeated = std::min(repeated, index_of(order[i]));
    }
  }

  // Distinct hashes; a conflict is the earliest identity whose hash an
  // earlier one has with another length.
  auto by_hash_less = [](const ByHash& a, const ByHash& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.identity->blob_hash != b.identity->blob_hash) return a.identity->blob_hash < b.identity->blob_hash;
    return a.identity < b.identity;
  };
  if (usable < kBucketedSort) {
    std::sort(by_hash.get(), by_hash.get() + usable, by_hash_less);
  } else {
    // Many identities are first dealt out by their hash's first three
    // digits (hashes spread evenly over them), each bucket then sorted alone.
    auto bucket_of = [](std::uint64_t prefix) {
      std::size_t bucket = 0;
      for (int k = 0; k < 3; ++k) {
        const auto c = static_cast<char>(prefix >> (56 - 8 * k));
        bucket = bucket << 4 | static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      }
      return bucket;
    };
    const std::span<const ByHash> unsorted(by_hash.get(), usable);
    std::vector<std::size_t> starts(4096 + 1, 0);
    for (const ByHash& item : unsorted) ++starts[bucket_of(item.prefix) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    auto dealt = std::make_unique_for_overwrite<ByHash[]>(usable);
    touch_in_parallel(dealt.get(), usable * sizeof(ByHash));
    for (const ByHash& item : unsorted) dealt[next[bucket_of(item.prefix)]++] = item;
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
      std::sort(dealt.get() + starts[b], dealt.get() + starts[b + 1], by_hash_less);
    }
    by_hash.swap(dealt);
  }
  CheckedIdentities checked;
  checked.distinct.reserve(usable);
  std::size_t conflict = kNone;
  std::uint64_t last_prefix = 0;
  for (const ByHash& item : std::span<const ByHash>(by_hash.get(), usable)) {
    if (!checked.distinct.empty() && last_prefix == item.prefix &&
        *checked.distinct.back().hash == item.identity->blob_hash) {
      if (item.length != checked.distinct.back().length) conflict = std::min(conflict, index_of(item.identity));
      continue;
    }
    checked.distinct.push_back(DistinctBlob{&item.identity->blob_hash, item.length, std::nullopt, std::nullopt});
    last_prefix = item.prefix;
  }
  by_hash.reset();

  const std::size_t first = purpose == CheckFor::storing ? std::min({malformed, repeated, conflict, overflow})
                                                         : std::min(malformed, conflict);
  if (first != kNone) {
    if (first == malformed || first == repeated) fail(Error::invalid);
    if (first == conflict) fail(Error::integrity_failed);
    fail(Error::invalid);
  }
  checked.in_path_order = in_path_order;
  checked.storable = repeated == kNone && overflow == kNone;
  checked.total_fits = overflow == kNone;
  if (total != nullptr) *total = sum;
  if (for_storing) {
    if (in_path_order) {
      // The given order, already the path order.
      for (std::size_t i = 0; i < count; ++i) order[i] = &identities[i];
    }
    checked.by_path = std::move(order);
  }
  return checked;
}

// ---- storing from identities ------------------------------------------------------------

// A content supplied for a blob the store lacks.
struct Supplied {
  const std::string* blob_hash = nullptr;
  ContentRef content;
};

// A supplied content and what proving it found.
struct Proof {
  const Supplied* supplied = nullptr;
  std::uint64_t length = 0;
  std::optional<Error> error;
  std::exception_ptr thrown;
};

// Proves the supplied contents that `selected` takes, several at a time;
// the first failing one in hash order decides, as one by one.
template <class Selected>
void prove(std::vector<Proof>& proofs, Selected&& selected) {
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  for (auto& proof : proofs) {
    if (!selected(proof)) continue;
    proof.error.reset();
    proof.thrown = nullptr;
    bytes += proof.length;
    ++count;
  }
  if (count == 0) return;
  const std::size_t workers = bytes < kParallelCheckBytes ? 1 : parallel::worker_count_for(count, 16);
  std::vector<std::vector<std::uint8_t>> buffers(workers);
  parallel::for_each_index(proofs.size(), workers, [&](std::size_t worker, std::size_t i) {
    Proof& proof = proofs[i];
    if (!selected(proof)) return true;
    try {
      const ContentRef& content = proof.supplied->content;
      // Wrong length: refused without hashing.
      if (content.bytes != nullptr && content.bytes->size() != proof.length) {
        proof.error = Error::integrity_failed;
        return false;
      }
      const Digest digest = digest_content(content, buffers[worker]);
      if (digest.length != proof.length || digest.hex != *proof.supplied->blob_hash) proof.error = Error::integrity_failed;
    } catch (...) {
      proof.thrown = std::current_exception();
    }
    return !proof.error && !proof.thrown;
  });
  buffers = decltype(buffers)();
  for (const auto& proof : proofs) {
    if (proof.thrown) std::rethrow_exception(proof.thrown);
    if (proof.error) fail(*proof.error);
  }
}

// The manifest of a state from identities: its chunks' hashes, its text and
// root, and its creation time.
struct PlannedManifest {
  std::vector<std::string> chunk_hashes;
  std::string manifest_json;
  std::string root;
  std::int64_t created_at = 0;
};

// The hash of each chunk of `entries`, in order. Chunks are independent of
// each other, so a large manifest's are built and hashed several at a time.
template <class Entries>
std::vector<std::string> chunk_hashes_of(const Entries& entries) {
  const std::size_t chunks = (entries.size() + kManifestChunkEntries - 1) / kManifestChunkEntries;
  std::vector<std::string> hashes(chunks);
  const std::size_t workers = parallel::worker_count_for(chunks, 64);
  std::vector<std::string> texts(workers);
  parallel::for_each_index(chunks, workers, [&](std::size_t worker, std::size_t k) {
    const std::size_t offset = k * kManifestChunkEntries;
    chunk_text(entries, offset, std::min(kManifestChunkEntries, entries.size() - offset), texts[worker]);
    hashes[k] = manifest_chunk_hash(texts[worker]);
    return true;
  });
  return hashes;
}

// The manifest text of a state of `file_count` entries and `total` bytes
// whose chunks hash to `chunk_hashes`, in order.
std::string manifest_of_chunks(std::string_view coverage_policy_version, std::size_t file_count, std::uint64_t total,
                               const std::vector<std::string>& chunk_hashes) {
  std::string hashes;
  hashes.reserve(chunk_hashes.size() * 67);
  for (const auto& chunk_hash : chunk_hashes) {
    if (!hashes.empty()) hashes += ',';
    json::append_escaped_string(hashes, chunk_hash);
  }
  return manifest_text(coverage_policy_version, file_count, total, hashes);
}

// The blobs that lookup did not find, in hash order; a blob stored at
// another length than an entry gives it fails the store's integrity.
std::set<std::string> missing_of(const DistinctBlobs& distinct) {
  std::set<std::string> missing;
  for (const auto& blob : distinct) {
    if (blob.stored_length) {
      if (*blob.stored_length != blob.length) fail(Error::integrity_failed);
      continue;
    }
    missing.insert(missing.end(), *blob.hash);
  }
  return missing;
}

// The manifest of the entries; from the plan of the lookup before, when it
// holds one (the same entries, so the same chunks), else worked out here.
PlannedManifest plan_manifest(std::string_view coverage_policy_version,
                              const std::vector<const StateIdentityInput*>& entries, std::uint64_t total,
                              const IdentityPlan* plan) {
  // The chunks' texts are built twice, for their hashes now and again as
  // they are written, rather than all held at once. The entries' paths and
  // hashes were checked with the identities (valid text, hexadecimal).
  if (!text::valid_utf8(coverage_policy_version)) fail(Error::invalid);
  PlannedManifest planned;
  if (plan != nullptr && plan->manifest_json) {
    planned.chunk_hashes = plan->chunk_hashes;
    planned.manifest_json = *plan->manifest_json;
  } else {
    planned.chunk_hashes = chunk_hashes_of(entries);
    planned.manifest_json = manifest_of_chunks(coverage_policy_version, entries.size(), total, planned.chunk_hashes);
  }
  planned.root = state_root(planned.manifest_json);
  planned.created_at = clock_now();
  return planned;
}

// Which distinct blobs still need looking up: those named in a chunk that
// the parent does not have, and nowhere in the parent. The others are
// stored and verified at their length (for a blob of a shared chunk, the
// entry's; for another, the one the parent gives, which fails the store
// when it differs, as a looked-up length would), and are given it. A blob
// looked up that a shared chunk names as well is simply found.
template <class Entries>
std::vector<bool> settle_known_blobs(const Entries& entries, const std::vector<std::string>& chunk_hashes,
                                     const Parent& parent, DistinctBlobs& distinct) {
  std::vector<bool> wanted(distinct.size(), false);
  TouchedVector<std::optional<std::uint64_t>> parent_length(distinct.size());
  for (std::size_t k = 0; k < chunk_hashes.size(); ++k) {
    if (parent.chunks.contains(chunk_hashes[k])) continue;
    const std::size_t end = std::min(entries.size(), (k + 1) * kManifestChunkEntries);
    for (std::size_t i = k * kManifestChunkEntries; i < end; ++i) {
      const auto& entry = fields_of(entries[i]);
      DistinctBlob* blob = find_blob(distinct, entry.blob_hash);
      if (blob == nullptr) continue;
      const auto d = static_cast<std::size_t>(blob - distinct.data());
      if (wanted[d] || parent_length[d]) continue;
      parent_length[d] = parent.length_of(entry.blob_hash);
      if (!parent_length[d]) wanted[d] = true;
    }
  }
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    if (wanted[d]) continue;
    const std::uint64_t length = parent_length[d].value_or(distinct[d].length);
    distinct[d].stored_length = length;
    distinct[d].verified_length = length;
  }
  return wanted;
}

// `lookup_distinct_spread` (or, with `spread` false, `lookup_distinct`) of
// the wanted blobs alone.
void lookup_wanted(SQLite::Database& db, std::string_view table, DistinctBlobs& distinct,
                   const std::vector<bool>& wanted, std::optional<std::uint64_t> DistinctBlob::*found, bool spread) {
  if (std::all_of(wanted.begin(), wanted.end(), [](bool w) { return w; })) {
    if (spread) {
      lookup_distinct_spread(db, table, distinct, found);
    } else {
      lookup_distinct(db, table, distinct, found);
    }
    return;
  }
  DistinctBlobs some;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (!wanted[i]) continue;
    some.push_back(DistinctBlob{distinct[i].hash, distinct[i].length, std::nullopt, std::nullopt});
    at.push_back(i);
  }
  if (spread) {
    lookup_distinct_spread(db, table, some, found);
  } else {
    lookup_distinct(db, table, some, found);
  }
  for (std::size_t j = 0; j < some.size(); ++j) distinct[at[j]].*found = some[j].*found;
}

// The write transaction of a store from identities, on a connection of its
// own, with each distinct blob's stored length looked up while nothing is
// written yet: the write lock keeps every other writer out, so readers on
// other connections see what this transaction sees.
class StoreWrite {
 public:
  StoreWrite(std::string_view project_id, const std::vector<const StateIdentityInput*>& entries,
             const PlannedManifest& planned, DistinctBlobs& distinct, std::uint64_t content_bytes)
      : db_(open_or_fail()), tx_(size_cache_for_write(*db_, content_bytes)) {
    parent_ = verified_parent(*db_, project_id, planned.chunk_hashes, planned.root);
    wanted_ = settle_known_blobs(entries, planned.chunk_hashes, parent_, distinct);
    parent_.blobs = decltype(parent_.blobs)();
    parent_.texts = decltype(parent_.texts)();
    lookup_wanted(*db_, "vellum_state_blobs", distinct, wanted_, &DistinctBlob::stored_length, true);
  }
  SQLite::Database& db() { return *db_; }
  sqlite::ImmediateTransaction& tx() { return tx_; }
  // Chunks of the verified parent, stored already (see `Parent`).
  const std::set<std::string>& known_chunks() const { return parent_.chunks; }
  // The distinct blobs that are looked up rather than known.
  const std::vector<bool>& wanted() const { return wanted_; }

 private:
  std::unique_ptr<SQLite::Database> db_;
  sqlite::ImmediateTransaction tx_;
  Parent parent_;
  std::vector<bool> wanted_;
};

// What a store from identities writes after the blobs: chunks, manifest,
// the proven blobs as verified, and the state as verified when all of its
// blobs are; then the commit.
StoredState finish_store(StoreWrite& store, std::string_view project_id, std::string_view coverage_policy_version,
                         const std::vector<const StateIdentityInput*>& entries, std::uint64_t total,
                         DistinctBlobs& distinct, const std::vector<Proof>& proofs,
                         const PlannedManifest& planned) {
  SQLite::Database& db = store.db();
  {
    // A chunk of the verified parent is stored already, exactly so (its
    // hash names its text).
    ChunkWriter writer(db);
    std::string text;
    for (std::size_t k = 0; k < planned.chunk_hashes.size(); ++k) {
      if (store.known_chunks().contains(planned.chunk_hashes[k])) continue;
      const std::size_t offset = k * kManifestChunkEntries;
      const std::size_t n = std::min(kManifestChunkEntries, entries.size() - offset);
      chunk_text(entries, offset, n, text);
      writer.write(planned.chunk_hashes[k], text, n);
    }
  }
  write_manifest(db, project_id, planned.root, coverage_policy_version, planned.manifest_json, entries.size(), total,
                 planned.created_at);

  const std::int64_t verified_at = clock_now();
  {
    VerifiedBlobWriter writer(db, verified_at);
    for (const auto& proof : proofs) writer.write(*proof.supplied->blob_hash, proof.length);
  }
  lookup_wanted(db, "vellum_verified_blobs", distinct, store.wanted(), &DistinctBlob::verified_length, false);
  const bool all_verified = std::all_of(distinct.begin(), distinct.end(), [](const DistinctBlob& blob) {
    return blob.verified_length == blob.length;
  });
  if (all_verified) {
    SQLite::Statement state(db,
                            "INSERT OR REPLACE INTO vellum_state_verifications (project_id, state_root, checked_files, "
                            "verified_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
    state.bind(1, std::string(project_id));
    state.bind(2, planned.root);
    state.bind(3, to_i64(entries.size()));
    state.bind(4, verified_at);
    state.exec();
  }
  StoredState stored{std::string(project_id), planned.root, std::string(coverage_policy_version), entries.size(),
                     total, planned.created_at};
  store.tx().commit();
  return stored;
}

const Supplied* supplied_for(const std::vector<Supplied>& supplied, const std::string& blob_hash) {
  auto it = std::lower_bound(supplied.begin(), supplied.end(), blob_hash,
                             [](const Supplied& item, const std::string& h) { return *item.blob_hash < h; });
  return it != supplied.end() && *it->blob_hash == blob_hash ? &*it : nullptr;
}

// Writes, in hash order, the blobs the store lacks from the supplied
// contents (bytes in memory proven already, files proven as they are read to
// be written). With `prove_stored_files`, a file supplied for a blob the store
// has is proven too, without being written. The first disagreement in hash
// order fails the store, after what comes before it, as one by one.
void write_blobs(SQLite::Database& db, const DistinctBlobs& distinct, const std::vector<Supplied>& supplied,
                 bool prove_stored_files) {
  BlobWriter writer(db, false);
  FileWindow window(writer);
  std::vector<std::uint8_t> buffer;
  auto disagree = [&] {
    window.flush();
    fail(Error::integrity_failed);
  };
  for (const auto& blob : distinct) {
    if (blob.stored_length && *blob.stored_length != blob.length) disagree();
    const bool write = !blob.stored_length;
    if (!write && !prove_stored_files) continue;
    const Supplied* content = supplied_for(supplied, *blob.hash);
    if (content == nullptr) {
      if (write) disagree();
      continue;
    }
    if (FileWindow::takes(content->content, blob.length)) {
      window.add(*blob.hash, blob.length, content->content, write);
      continue;
    }
    window.flush();
    if (content->content.bytes != nullptr) {
      if (write) writer.insert_proven(*blob.hash, *content->content.bytes);
    } else if (write) {
      writer.insert(*blob.hash, blob.length, content->content, buffer);
    } else {
      const Digest digest = digest_content(content->content, buffer);
      if (digest.length != blob.length || digest.hex != *blob.hash) fail(Error::integrity_failed);
    }
  }
  window.flush();
}

// The way of storing when all goes well: each supplied file is read once,
// proven as it is read to be written (or only proven, where the store has
// its blob already). Nothing when anything fails or does not agree: the
// transaction is rolled back, and the careful way below, which proves every
// content before it writes, decides which failure is answered.
std::optional<StoredState> store_proving_files_as_written(std::string_view project_id,
                                                          std::string_view coverage_policy_version,
                                                          CheckedIdentities& checked, std::uint64_t total,
                                                          const std::vector<Supplied>& supplied,
                                                          std::vector<Proof>& proofs, std::uint64_t proof_bytes,
                                                          const IdentityPlan* plan) {
  try {
    prove(proofs, [](const Proof& proof) { return proof.supplied->content.bytes != nullptr; });
    const PlannedManifest planned = plan_manifest(coverage_policy_version, checked.by_path, total, plan);
    StoreWrite store(project_id, checked.by_path, planned, checked.distinct, proof_bytes);
    write_blobs(store.db(), checked.distinct, supplied, true);
    return finish_store(store, project_id, coverage_policy_version, checked.by_path, total, checked.distinct, proofs,
                        planned);
  } catch (...) {
    return std::nullopt;
  }
}

// Storing from identities, with the supplied contents ascending by hash,
// each hash once.
StoredState store_from_identities(std::string_view project_id, std::string_view coverage_policy_version,
                                  const std::vector<StateIdentityInput>& identities,
                                  const std::vector<Supplied>& supplied, IdentityPlan* plan) {
  require_text(project_id);
  require_text(coverage_policy_version);
  std::uint64_t total = 0;
  CheckedIdentities checked;
  // A plan of these very identities has checked them as this store would.
  if (plan != nullptr && plan->made_from(identities, coverage_policy_version) && plan->checked.storable) {
    checked = std::move(plan->checked);
    total = plan->total;
  } else {
    plan = nullptr;
    checked = check_identities(identities, CheckFor::storing, &total);
  }
  const std::vector<const StateIdentityInput*>& entries = checked.by_path;

  std::vector<Proof> proofs;
  proofs.reserve(supplied.size());
  std::uint64_t proof_bytes = 0;
  for (const auto& item : supplied) {
    const DistinctBlob* named =
        hash::valid_hash_text(*item.blob_hash) ? find_blob(checked.distinct, *item.blob_hash) : nullptr;
    if (named == nullptr) {
      // Supplied contents are judged in hash order: one before this that
      // does not prove its hash decides first.
      prove(proofs, [](const Proof&) { return true; });
      fail(Error::invalid);
    }
    proofs.push_back(Proof{&item, named->length, std::nullopt, nullptr});
    proof_bytes += named->length;
  }
  if (auto stored = store_proving_files_as_written(project_id, coverage_policy_version, checked, total, supplied,
                                                   proofs, proof_bytes, plan)) {
    return std::move(*stored);
  }

  // What the attempt looked up is looked up afresh.
  for (auto& blob : checked.distinct) {
    blob.stored_length.reset();
    blob.verified_length.reset();
  }
  // Every supplied content is proven before the database is touched.
  prove(proofs, [](const Proof&) { return true; });
  const PlannedManifest planned = plan_manifest(coverage_policy_version, entries, total, plan);
  StoreWrite store(project_id, entries, planned, checked.distinct, proof_bytes);
  write_blobs(store.db(), checked.distinct, supplied, false);
  return finish_store(store, project_id, coverage_policy_version, entries, total, checked.distinct, proofs, planned);
}

}  // namespace

// ---- what the store's other files share (vellum_state_store_internal.h) -----------------

std::map<std::string, std::uint64_t> lookup_lengths(SQLite::Database& db, std::string_view table,
                                                    const std::set<std::string>& hashes) {
  std::map<std::string, std::uint64_t> found;
  auto it = hashes.begin();
  lookup_rows(
      db, table, hashes.size(), [&](std::size_t) -> const std::string& { return *it++; },
      [&](std::string_view blob_hash, std::uint64_t length) {
        if (!found.emplace(std::string(blob_hash), length).second) fail(Error::integrity_failed);
      });
  return found;
}

std::uint64_t hash_prefix(std::string_view hash) {
  std::uint64_t prefix = 0;
  for (std::size_t k = 0; k < 8; ++k) prefix = prefix << 8 | (k < hash.size() ? static_cast<unsigned char>(hash[k]) : 0);
  return prefix;
}

// ==== Storing =============================================================================

StateResult<StoredState> store_state(std::string_view project_id, std::string_view coverage_policy_version,
                                     const std::vector<StateFileInput>& files) {
  return guarded([&]() -> StateResult<StoredState> {
    require_text(project_id);
    require_text(coverage_policy_version);

    struct Item {
      StateManifestEntry entry;
      const StateContent* content;
    };
    std::vector<Item> items;
    items.reserve(files.size());
    for (const auto& file : files) {
      auto path = normalize_relative_path(file.relative_path);
      if (!path) fail(Error::invalid);
      items.push_back({{std::move(*path), {}, 0, file.executable}, &file.content});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.entry.relative_path < b.entry.relative_path; });
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (items[i - 1].entry.relative_path == items[i].entry.relative_path) fail(Error::invalid);
    }

    // Cheap checks first; then every content is hashed once, streaming.
    std::vector<std::uint8_t> buffer;
    std::uint64_t total = 0;
    for (auto& item : items) {
      Digest digest = digest_content(content_ref(*item.content), buffer);
      item.entry.blob_hash = std::move(digest.hex);
      item.entry.byte_len = digest.length;
      if (digest.length > std::numeric_limits<std::uint64_t>::max() - total) fail(Error::invalid);
      total += digest.length;
    }

    std::vector<StateManifestEntry> entries;
    entries.reserve(items.size());
    for (const auto& item : items) entries.push_back(item.entry);
    auto parts = manifest_parts(coverage_policy_version, entries, total);
    if (!parts) fail(parts.error());
    const std::string root = state_root(parts->manifest_json);
    const std::int64_t created_at = clock_now();

    auto db = open_or_fail();
    size_cache_for_write(*db, total);
    sqlite::ImmediateTransaction tx(*db);
    {
      BlobWriter writer(*db, true);
      BlobReader reader(*db);
      // Entries sharing one content are settled once: within this
      // transaction the row cannot change after its read-back.
      std::set<std::string> settled;
      for (const auto& item : items) {
        const auto& entry = item.entry;
        if (settled.contains(entry.blob_hash)) continue;
        writer.insert(entry.blob_hash, entry.byte_len, content_ref(*item.content), buffer);
        // Read back what is stored under the hash, whoever wrote it: a
        // corrupt earlier blob must not be taken for these bytes.
        if (reader.check(entry.blob_hash, entry.byte_len) != BlobCheck::good) fail(Error::integrity_failed);
        settled.insert(entry.blob_hash);
      }
    }
    write_chunks(*db, parts->chunks);
    write_manifest(*db, project_id, root, coverage_policy_version, parts->manifest_json, entries.size(), total,
                   created_at);
    tx.commit();
    return StoredState{std::string(project_id), root, std::string(coverage_policy_version), entries.size(), total,
                       created_at};
  });
}

StateResult<StoredState> store_state_from_identities(std::string_view project_id,
                                                     std::string_view coverage_policy_version,
                                                     const std::vector<StateIdentityInput>& identities,
                                                     const MissingBlobs& missing_blobs) {
  return guarded([&]() -> StateResult<StoredState> {
    std::vector<Supplied> supplied;
    supplied.reserve(missing_blobs.size());
    for (const auto& [blob_hash, content] : missing_blobs) supplied.push_back(Supplied{&blob_hash, content_ref(content)});
    return store_from_identities(project_id, coverage_policy_version, identities, supplied, nullptr);
  });
}

StateResult<StoredState> store_state_from_identities(std::string_view project_id,
                                                     std::string_view coverage_policy_version,
                                                     const std::vector<StateIdentityInput>& identities,
                                                     const std::filesystem::path& root,
                                                     std::span<const MissingBlobInput> missing_blobs,
                                                     std::shared_ptr<IdentityPlan> plan) {
  return guarded([&]() -> StateResult<StoredState> {
    std::vector<Supplied> supplied;
    supplied.reserve(missing_blobs.size());
    for (const auto& missing : missing_blobs) {
      if (missing.identity == nullptr) fail(Error::invalid);
      const std::string& blob_hash = missing.identity->blob_hash;
      if (!supplied.empty() && !(*supplied.back().blob_hash < blob_hash)) fail(Error::invalid);
      supplied.push_back(Supplied{&blob_hash, missing.bytes ? ContentRef{&*missing.bytes, nullptr, {}}
                                                            : ContentRef{nullptr, &root, missing.identity->relative_path}});
    }
    return store_from_identities(project_id, coverage_policy_version, identities, supplied, plan.get());
  });
}

StateResult<std::set<std::string>> missing_state_blob_hashes(const std::vector<StateIdentityInput>& identities) {
  return guarded([&]() -> StateResult<std::set<std::string>> {
    CheckedIdentities checked = check_identities(identities, CheckFor::lookup, nullptr);
    auto db = open_or_fail();
    {
      ReadTransaction snapshot(*db);
      lookup_distinct_spread(*db, "vellum_state_blobs", checked.distinct, &DistinctBlob::stored_length);
    }
    return missing_of(checked.distinct);
  });
}

StateResult<std::set<std::string>> missing_state_blob_hashes(std::string_view project_id,
                                                             std::string_view coverage_policy_version,
                                                             const std::vector<StateIdentityInput>& identities,
                                                             std::shared_ptr<IdentityPlan>* plan) {
  if (plan != nullptr) plan->reset();
  return guarded([&]() -> StateResult<std::set<std::string>> {
    std::uint64_t total = 0;
    CheckedIdentities checked =
        check_identities(identities, plan != nullptr ? CheckFor::planning : CheckFor::lookup, &total);
    require_text(project_id);
    // The store's chunks and manifest are worked out here when they are to
    // be handed on, from the entries in path order as the store takes them.
    const bool planning = plan != nullptr && checked.storable;
    std::vector<std::string> chunk_hashes;
    std::optional<std::string> manifest_json;
    if (planning) {
      chunk_hashes = chunk_hashes_of(checked.by_path);
      if (text::valid_utf8(coverage_policy_version)) {
        manifest_json = manifest_of_chunks(coverage_policy_version, identities.size(), total, chunk_hashes);
      }
    }
    auto db = open_or_fail();
    {
      ReadTransaction snapshot(*db);
      std::vector<bool> wanted(checked.distinct.size(), true);
      // Chunks are cut from the entries in path order; identities in another
      // order share no chunk with any state and are all looked up.
      if (checked.in_path_order && has_verified_state(*db, project_id)) {
        if (!planning) {
          // The root the identities would have, when it can be worked out: a
          // folder captured again as it was is its own parent.
          chunk_hashes = chunk_hashes_of(identities);
          if (checked.total_fits && text::valid_utf8(coverage_policy_version)) {
            manifest_json = manifest_of_chunks(coverage_policy_version, identities.size(), total, chunk_hashes);
          }
        }
        std::optional<std::string> root;
        if (manifest_json) root = state_root(*manifest_json);
        const Parent parent = verified_parent(*db, project_id, chunk_hashes, root);
        if (!parent.chunks.empty()) wanted = settle_known_blobs(identities, chunk_hashes, parent, checked.distinct);
      }
      lookup_wanted(*db, "vellum_state_blobs", checked.distinct, wanted, &DistinctBlob::stored_length, true);
    }
    std::set<std::string> missing = missing_of(checked.distinct);
    if (planning) {
      // The store looks every length up afresh, under its write lock.
      for (auto& blob : checked.distinct) {
        blob.stored_length.reset();
        blob.verified_length.reset();
      }
      auto made = std::make_shared<IdentityPlan>();
      made->identities = identities.data();
      made->count = identities.size();
      made->coverage_policy_version = std::string(coverage_policy_version);
      made->checked = std::move(checked);
      made->total = total;
      made->chunk_hashes = std::move(chunk_hashes);
      made->manifest_json = std::move(manifest_json);
      *plan = std::move(made);
    }
    return missing;
  });
}

StateResult<std::map<std::string, std::uint64_t>> existing_blob_lengths(SQLite::Database& db,
                                                                       const std::set<std::string>& hashes) {
  return guarded([&]() -> StateResult<std::map<std::string, std::uint64_t>> {
    return lookup_lengths(db, "vellum_state_blobs", hashes);
  });
}

StateResult<std::map<std::string, std::uint64_t>> existing_verified_blob_lengths(SQLite::Database& db,
                                                                                const std::set<std::string>& hashes) {
  return guarded([&]() -> StateResult<std::map<std::string, std::uint64_t>> {
    return lookup_lengths(db, "vellum_verified_blobs", hashes);
  });
}

}  // namespace pavo::vellum_state_store
