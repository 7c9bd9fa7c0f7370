// What the state store's source files share, and nothing for its callers:
// failures that travel as exceptions to each public function, the small
// checks and column readers, and the connections that read beside the
// caller's. Each group names the file that defines it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/guard.h"
#include "core/sqlite.h"
#include "states/vellum_state_store.h"

namespace pavo::vellum_state_store {

// ---- failures and small checks (vellum_state_store.cpp) ------------------------------

using Error = StateStoreError;

// Failures travel as exceptions to the public boundary (`guarded`); anything
// else thrown below means the store failed.
using Fail = guard::Failure<Error>;

[[noreturn]] void fail(Error kind);

template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  return guard::guarded(Error::store_failed, std::forward<Body>(body));
}

inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

void require_text(std::string_view value);
void require_hash(std::string_view value);
// A project id and a state root, as every operation on one state takes them.
void validate_state_ref(std::string_view project_id, std::string_view root);

// Strict column reads: another storage class fails the operation as a store failure.
using sqlite::int_column;
using sqlite::text_column;

// A non-negative count from a signed column; a negative one fails the read
// with `negative_kind`.
std::uint64_t count_column(SQLite::Statement& stmt, int index, Error negative_kind);

std::int64_t to_i64(std::uint64_t value);
std::int64_t clock_now();
std::unique_ptr<SQLite::Database> open_or_fail();

// Whether `normalize_relative_path` takes the path (as it is: a path it
// takes is its own normal form), without copying it.
bool relative_path_ok(std::string_view path);

// ---- connections beside the caller's (vellum_state_store.cpp) ------------------------

// One read transaction around many reads of one connection: each read on
// its own would begin and end a transaction, taking and releasing the
// log's shared locks (system calls under a process-wide lock) every time.
class ReadTransaction {
 public:
  explicit ReadTransaction(SQLite::Database& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  SQLite::Database& db_;
};

// The connection of a helper thread that reads beside the caller's, opened
// by that thread on its first use, in a read transaction. Rows and blobs are
// read once each, so the page cache is kept small: a full one per helper
// would only raise a capture's peak memory.
class HelperConnection {
 public:
  SQLite::Database& get();

 private:
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<ReadTransaction> snapshot_;  // ends before its connection closes
};

}  // namespace pavo::vellum_state_store
