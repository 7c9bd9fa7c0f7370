#include "core/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sqlite_open_trace.h"
#include "test_support.h"

namespace pavo::sqlite {
namespace {

namespace fs = std::filesystem;
using pavo::testing::TempDir;

std::int64_t count_rows(SQLite::Database& db) {
  return db.execAndGet("SELECT COUNT(*) FROM t").getInt64();
}

TEST(Sqlite, OpenAppliesTheConnectionSettings) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  for (bool fk : {true, false}) {
    auto db = open(path, OpenOptions{.foreign_keys = fk, .read_only = false, .busy_timeout_ms = 1234});
    EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db->execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
    EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), fk ? 1 : 0);
    EXPECT_EQ(db->execAndGet("PRAGMA busy_timeout").getInt(), 1234);
  }
  // The default enforces foreign keys.
  auto db = open(path);
  db->exec("CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p INTEGER REFERENCES parent(id))");
  EXPECT_THROW(db->exec("INSERT INTO child VALUES (7)"), SQLite::Exception);
  auto loose = open(path, OpenOptions{.foreign_keys = false});
  EXPECT_NO_THROW(loose->exec("INSERT INTO child VALUES (7)"));
}

TEST(Sqlite, WithoutCreateAMissingFileIsAnError) {
  TempDir dir;
  EXPECT_THROW(open(dir.path() / "missing.sqlite", OpenOptions{.create = false}), SQLite::Exception);
  EXPECT_FALSE(fs::exists(dir.path() / "missing.sqlite"));
  open(dir.path() / "present.sqlite")->exec("CREATE TABLE t(x)");
  auto db = open(dir.path() / "present.sqlite", OpenOptions{.create = false});
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(sqlite3_db_mutex(db->getHandle()), nullptr);
}

TEST(Sqlite, ReadOnlyNeitherCreatesNorWrites) {
  TempDir dir;
  EXPECT_THROW(open(dir.path() / "missing.sqlite", OpenOptions{.read_only = true}), SQLite::Exception);
  EXPECT_FALSE(fs::exists(dir.path() / "missing.sqlite"));

  const fs::path path = dir.path() / "db.sqlite";
  open(path)->exec("CREATE TABLE t(x)");
  auto ro = open(path, OpenOptions{.read_only = true});
  EXPECT_EQ(ro->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_THROW(ro->exec("INSERT INTO t VALUES (1)"), SQLite::Exception);
}

TEST(Sqlite, WithoutCreateAnEmptyFileMadeBeforehandBecomesADatabase) {
  TempDir dir;
  const OpenOptions no_create{.create = false};
  const fs::path path = dir.path() / "made.sqlite";
  pavo::testing::write_file(path, "");
  auto db = open(path, no_create);
  db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  EXPECT_EQ(count_rows(*db), 1);
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(Sqlite, DoesNotFollowALinkedDatabaseFile) {
  TempDir dir;
  open(dir.path() / "real.sqlite")->exec("CREATE TABLE t(x)");
  fs::create_symlink(dir.path() / "real.sqlite", dir.path() / "link.sqlite");
  EXPECT_THROW(open(dir.path() / "link.sqlite"), SQLite::Exception);
}

// A commit that leaves a long log returns before the log is copied into the
// database; the copy follows on its own and empties the log, and nothing
// committed is lost on the way.
TEST(Sqlite, ALongLogIsFoldedAfterItsCommitReturns) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  const fs::path log = dir.path() / "db.sqlite-wal";
  auto db = open(path);
  db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  constexpr int kRows = 72;  // 72 MiB: longer than a log folded in place
  {
    ImmediateTransaction tx(*db);
    SQLite::Statement insert(*db, "INSERT INTO t (body) VALUES (randomblob(1048576))");
    for (int i = 0; i < kRows; ++i) {
      insert.exec();
      insert.reset();
    }
    tx.commit();
  }
  // A row written beside the fold is kept too.
  db->exec("INSERT INTO t (body) VALUES (x'01')");
  // Should that write have kept the fold from emptying the log, a later
  // commit's fold does it: one is made every second until the log is short.
  const auto start = std::chrono::steady_clock::now();
  auto nudged = start;
  constexpr std::uintmax_t kShort = 1u << 20;
  while (fs::file_size(log) >= kShort && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() - nudged > std::chrono::seconds(1)) {
      db->exec("UPDATE t SET body = x'01' WHERE id = " + std::to_string(kRows + 1));
      nudged = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LT(fs::file_size(log), kShort);
  db.reset();
  auto again = open(path);
  EXPECT_EQ(count_rows(*again), kRows + 1);
  EXPECT_EQ(again->execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST(ImmediateTransaction, CommitKeepsAndDestructionRollsBack) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  auto db = open(path);
  db->exec("CREATE TABLE t(x)");
  {
    ImmediateTransaction tx(*db);
    db->exec("INSERT INTO t VALUES (1)");
    tx.commit();
  }
  {
    ImmediateTransaction tx(*db);
    db->exec("INSERT INTO t VALUES (2)");
  }
  EXPECT_EQ(count_rows(*db), 1);
  // Seen the same way by a fresh connection.
  EXPECT_EQ(count_rows(*open(path)), 1);

  // An exception leaving the guarded code rolls back as well.
  try {
    ImmediateTransaction tx(*db);
    db->exec("INSERT INTO t VALUES (3)");
    db->exec("INSERT INTO no_such_table VALUES (3)");
    tx.commit();
  } catch (const SQLite::Exception&) {
  }
  EXPECT_EQ(count_rows(*db), 1);
  EXPECT_EQ(sqlite3_get_autocommit(db->getHandle()), 1);
}

TEST(ImmediateTransaction, TransactionEndedBySqliteIsLeftAlone) {
  TempDir dir;
  auto db = open(dir.path() / "db.sqlite");
  db->exec("CREATE TABLE t(x)");
  {
    ImmediateTransaction tx(*db);
    db->exec("INSERT INTO t VALUES (1)");
    db->exec("ROLLBACK");  // as SQLite does itself after some errors
    db->exec("INSERT INTO t VALUES (2)");  // autocommit: stays
  }
  EXPECT_EQ(count_rows(*db), 1);
}

TEST(ImmediateTransaction, SecondWriterIsBusy) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  auto first = open(path);
  first->exec("CREATE TABLE t(x)");
  auto second = open(path, OpenOptions{.busy_timeout_ms = 10});
  ImmediateTransaction tx(*first);
  try {
    ImmediateTransaction other(*second);
    FAIL() << "second writer got the lock";
  } catch (const SQLite::Exception& e) {
    EXPECT_TRUE(is_busy(e)) << e.what();
  }
  // Readers are not blocked by the writer.
  EXPECT_EQ(count_rows(*second), 0);
  // A plain error is not a busy one.
  try {
    second->exec("SELECT * FROM nowhere");
  } catch (const SQLite::Exception& e) {
    EXPECT_FALSE(is_busy(e));
  }
}


// ---- store files ---------------------------------------------------------------

constexpr const char* kStoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS items (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_items_name
  ON items (name);
CREATE TABLE IF NOT EXISTS notes (note TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS idx_notes_note ON notes (note)
)sql";


TEST(SqliteStoreFile, SchemaRunsOnlyWhileItIsNotInPlace) {
  for (const std::int64_t version : {std::int64_t{0}, std::int64_t{5}}) {
    TempDir dir;
    const fs::path path = dir.path() / "store.sqlite3";
    const StoreFile store{.schema = kStoreSchema, .user_version = version};
    create_private_file(path);
    {
      const testing::SqliteOpenTrace trace;
      auto db = open_store(path, store);
      EXPECT_EQ(trace.ddl().size(), 4u) << version;
      EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt64(), version);
      db->exec("INSERT INTO items (name) VALUES ('kept')");
    }
    {
      const testing::SqliteOpenTrace trace;
      auto db = open_store(path, store);
      EXPECT_TRUE(trace.ddl().empty()) << version;
      EXPECT_EQ(db->execAndGet("SELECT name FROM items").getString(), "kept");
    }
    // A file that lacks a part: without a version the missing index is
    // noticed, with one the lower version is.
    {
      auto db = open(path);
      db->exec(version > 0 ? "DROP INDEX idx_items_name" : "DROP INDEX idx_notes_note");
      if (version > 0) db->exec("PRAGMA user_version = 4");
    }
    {
      const testing::SqliteOpenTrace trace;
      auto db = open_store(path, store);
      EXPECT_EQ(trace.ddl().size(), 4u) << version;
      EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'").getInt(), 2);
      EXPECT_EQ(db->execAndGet("PRAGMA user_version").getInt64(), version);
      EXPECT_EQ(db->execAndGet("SELECT name FROM items").getString(), "kept");
    }
  }
}

// A batch in which no table or index can be told by name is never taken as
// in place: it runs on every open, as all batches did before.
TEST(SqliteStoreFile, ABatchThatNamesNothingRunsOnEveryOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "store.sqlite3";
  create_private_file(path);
  const StoreFile store{.schema = "CREATE TEMP TABLE IF NOT EXISTS scratch (x)"};
  for (int round = 0; round < 2; ++round) {
    const testing::SqliteOpenTrace trace;
    open_store(path, store);
    EXPECT_EQ(trace.ddl().size(), 1u) << round;
  }
}

TEST(SqliteStoreFile, UnknownVersionIsRefusedAndLeftAlone) {
  for (const char* version : {"6", "-1"}) {
    TempDir dir;
    const fs::path path = dir.path() / "store.sqlite3";
    open(path)->exec(std::string("PRAGMA user_version = ") + version);
    EXPECT_THROW(open_store(path, StoreFile{.schema = kStoreSchema, .user_version = 5}), UnknownSchemaVersion);
    auto db = open(path);
    EXPECT_EQ(db->execAndGet("PRAGMA user_version").getString(), version);
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM sqlite_master").getInt(), 0);
  }
}

TEST(SqliteStoreFile, PrivateFileIsCreatedOnceAndNeverThroughALink) {
  TempDir dir;
  const fs::path path = dir.path() / "store.sqlite3";
  create_private_file(path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // An existing file is kept as it is.
  open_store(path, StoreFile{.schema = kStoreSchema})->exec("INSERT INTO notes VALUES ('x')");
  create_private_file(path);
  EXPECT_EQ(open_store(path, StoreFile{.schema = kStoreSchema})->execAndGet("SELECT note FROM notes").getString(),
            "x");

  testing::write_file(dir.path() / "target", "");
  fs::create_symlink(dir.path() / "target", dir.path() / "link.sqlite3");
  // A link under the name is a name taken: nothing is created through it,
  // and SQLite refuses to open it.
  create_private_file(dir.path() / "link.sqlite3");
  EXPECT_THROW(open_store(dir.path() / "link.sqlite3", StoreFile{.schema = kStoreSchema}), SQLite::Exception);
  EXPECT_EQ(fs::file_size(dir.path() / "target"), 0u);
  EXPECT_THROW(create_private_file(dir.path() / "no-folder" / "store.sqlite3"), std::system_error);
  EXPECT_FALSE(fs::exists(dir.path() / "no-folder"));
}

TEST(SqliteColumns, EachReaderTakesOnlyItsStorageClass) {
  TempDir dir;
  auto db = open(dir.path() / "db.sqlite");
  SQLite::Statement row(*db, "SELECT 7, 'text', NULL, 1.5, x'00ff', ''");
  ASSERT_TRUE(row.executeStep());
  enum Column { integer, text, null, real, blob, empty_text };

  EXPECT_EQ(int_column(row, integer), 7);
  EXPECT_EQ(text_column(row, text), "text");
  EXPECT_EQ(text_view_column(row, text), "text");
  EXPECT_EQ(text_column(row, empty_text), "");
  EXPECT_EQ(optional_text_column(row, text), std::optional<std::string>("text"));
  EXPECT_EQ(optional_text_column(row, null), std::nullopt);
  EXPECT_TRUE(null_column(row, null));
  EXPECT_FALSE(null_column(row, empty_text));

  for (int other : {text, null, real, blob}) EXPECT_THROW(int_column(row, other), ColumnTypeError) << other;
  for (int other : {integer, null, real, blob}) {
    EXPECT_THROW(text_column(row, other), ColumnTypeError) << other;
    EXPECT_THROW(text_view_column(row, other), ColumnTypeError) << other;
  }
  for (int other : {integer, real, blob}) EXPECT_THROW(optional_text_column(row, other), ColumnTypeError) << other;
  // An engine error to the boundaries that catch those.
  EXPECT_THROW(int_column(row, text), SQLite::Exception);
}

// The log's writes are gathered per transaction: a transaction larger than
// the page cache, whose pages go to the log and are read back before it
// commits, and one rolled back after that, leave exactly the committed rows
// for other connections and for a process killed right after its commit.
TEST(SqliteLog, TransactionsThatSpillToTheLogReadBackAndCommitWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  open(path)->exec("CREATE TABLE t(x)");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 1;
    try {
      auto db = open(path);
      db->exec("PRAGMA cache_size=8");
      const std::string row = "INSERT INTO t VALUES (randomblob(3000))";
      for (int round = 0; round < 2; ++round) {
        ImmediateTransaction tx(*db);
        for (int i = 0; i < 400; ++i) db->exec(row);
        // Reads the spilled pages back from the log.
        if (db->execAndGet("SELECT COUNT(*) FROM t WHERE length(x)=3000").getInt() != 400) ::_exit(3);
        if (round == 0) continue;  // rolled back
        tx.commit();
      }
      db->exec("INSERT INTO t VALUES (randomblob(10))");
      status = count_rows(*db) == 401 ? 0 : 2;
    } catch (...) {
    }
    if (status == 0) ::kill(::getpid(), SIGKILL);
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
  auto db = open(path);
  EXPECT_EQ(count_rows(*db), 401);
  EXPECT_EQ(db->execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// Commits leave the log in place, and a long log is folded into the
// database and emptied by the commit that finds it long; a database kept
// warm, whose index is not rebuilt per operation, lets it grow longer.
TEST(SqliteLog, ALongLogIsFoldedByACommit) {
  struct Case {
    OpenOptions options;
    std::uintmax_t folded_at;  // frames
  };
  constexpr std::uintmax_t kFrameBytes = 24 + 4096;
  for (const Case& c : {Case{OpenOptions{}, 128}, Case{OpenOptions{.keep_warm = true}, 1024}}) {
    keep_databases_warm(c.options.keep_warm);
    TempDir dir;
    const fs::path path = dir.path() / "db.sqlite";
    open(path)->exec("CREATE TABLE t(x)");
    auto db = open(path, c.options);
    std::uintmax_t longest = 0;
    // One page per commit.
    for (std::uintmax_t i = 0; i < c.folded_at + 8; ++i) {
      db->exec("INSERT INTO t VALUES (1)");
      longest = std::max(longest, fs::file_size(dir.path() / "db.sqlite-wal"));
    }
    EXPECT_GE(longest, (c.folded_at - 1) * kFrameBytes) << c.folded_at;
    EXPECT_LT(longest, c.folded_at * kFrameBytes + 32) << c.folded_at;
    EXPECT_LT(fs::file_size(dir.path() / "db.sqlite-wal"), 16 * kFrameBytes) << c.folded_at;
    EXPECT_EQ(count_rows(*db), static_cast<std::int64_t>(c.folded_at + 8));
  }
  keep_databases_warm(false);
}

// A large batch's commit may leave its fold to a thread of its own, only
// while databases are kept warm; turning that off waits for the fold. Either
// way the batch is whole and the log ends empty.
TEST(SqliteLog, ALargeBatchMayBeFoldedAfterItsCommitReturns) {
  for (const bool warm : {false, true}) {
    keep_databases_warm(warm);
    TempDir dir;
    const fs::path path = dir.path() / "db.sqlite";
    const fs::path log = dir.path() / "db.sqlite-wal";
    open(path)->exec("CREATE TABLE t(x)");
    auto db = open(path, OpenOptions{.keep_warm = true});
    fold_after_commit_in_background(*db);
    constexpr int kRows = 2000;  // about a page each: past a kept log's fold
    {
      ImmediateTransaction tx(*db);
      SQLite::Statement insert(*db, "INSERT INTO t VALUES (randomblob(3000))");
      for (int i = 0; i < kRows; ++i) {
        insert.exec();
        insert.reset();
      }
      tx.commit();
    }
    // Without warm databases the commit folded the log itself.
    if (!warm) {
      EXPECT_EQ(fs::file_size(log), 0u);
    }
    keep_databases_warm(false);
    EXPECT_EQ(fs::file_size(log), 0u) << warm;
    db.reset();
    auto again = open(path);
    EXPECT_EQ(count_rows(*again), kRows) << warm;
    EXPECT_EQ(again->execAndGet("PRAGMA integrity_check").getString(), "ok") << warm;
  }
}

// ---- an idle connection kept between operations ----------------------------

const OpenOptions kWarm{.keep_warm = true};

// The process keeps databases warm while the fixture runs, as the
// application does.
class SqliteKeptWarm : public ::testing::Test {
 protected:
  void SetUp() override { keep_databases_warm(true); }
  void TearDown() override { keep_databases_warm(false); }
};

// How many descriptors of this process name `path`; with `removed`, only
// those whose file is no longer there.
int descriptors_of(const fs::path& path, bool removed = false) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    const bool gone = target.ends_with(" (deleted)");
    if (gone) target.resize(target.size() - 10);
    if (target == path.string() && (gone || !removed)) ++count;
  }
  return count;
}

// Two operations, each on its own connection: the second keeps the files.
void two_operations(const fs::path& path, int rows) {
  open(path, kWarm)->exec("CREATE TABLE IF NOT EXISTS t(x)");
  auto db = open(path, kWarm);
  for (int i = 0; i < rows; ++i) db->exec("INSERT INTO t VALUES (1)");
}

TEST_F(SqliteKeptWarm, TheIndexOutlivesTheOperationWithoutHoldingATransaction) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  two_operations(path, 3);
  // The operation's connection is gone; the process still has the index.
  EXPECT_EQ(descriptors_of(dir.path() / "db.sqlite-shm"), 1);
  // Nobody reads: a checkpoint copies and empties the whole log.
  auto db = open(path);
  SQLite::Statement checkpoint(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.executeStep());
  EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0);  // not busy
  EXPECT_EQ(fs::file_size(dir.path() / "db.sqlite-wal"), 0u);
  EXPECT_EQ(count_rows(*db), 3);
  // Read-only connections and the next operation see everything.
  EXPECT_EQ(count_rows(*open(path, OpenOptions{.read_only = true})), 3);
  open(path, kWarm)->exec("INSERT INTO t VALUES (2)");
  EXPECT_EQ(count_rows(*open(path)), 4);
}

// Files removed or swapped between operations are never read through the
// index of the old ones, and the old files' descriptors go.
TEST_F(SqliteKeptWarm, FilesRemovedOrReplacedAtThePathDropTheKeptConnection) {
  struct Case {
    const char* name;
    // Changes the files at `path` (kept warm, with 5 rows in the log) and
    // answers the rows the next operation must see.
    std::int64_t (*change)(const fs::path& path);
  };
  const Case cases[] = {
      {"all three removed",
       [](const fs::path& path) -> std::int64_t {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
         open(path)->exec("CREATE TABLE t(x)");
         return 0;
       }},
      {"database renamed over, log and index removed",
       [](const fs::path& path) -> std::int64_t {
         const fs::path other = path.string() + ".other";
         {
           auto db = open(other);
           db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (7); INSERT INTO t VALUES (8)");
           db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
         }
         fs::remove(other.string() + "-wal");
         fs::remove(other.string() + "-shm");
         fs::rename(other, path);
         fs::remove(path.string() + "-wal");
         fs::remove(path.string() + "-shm");
         return 2;
       }},
      {"database rewritten in place, log and index removed",
       [](const fs::path& path) -> std::int64_t {
         // The bytes of the database with 5 rows folded in, written back
         // after 2 more rows went to the log.
         open(path)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
         const std::string folded = pavo::testing::read_file(path);
         two_operations(path, 2);
         pavo::testing::write_file(path, folded);
         fs::remove(path.string() + "-wal");
         fs::remove(path.string() + "-shm");
         return 5;
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "db.sqlite";
    two_operations(path, 5);
    ASSERT_EQ(descriptors_of(dir.path() / "db.sqlite-shm"), 1) << c.name;
    const std::int64_t rows = c.change(path);
    auto db = open(path, kWarm);
    EXPECT_EQ(count_rows(*db), rows) << c.name;
    db->exec("INSERT INTO t VALUES (3)");
    db.reset();
    EXPECT_EQ(count_rows(*open(path, kWarm)), rows + 1) << c.name;
    // Only the current index is open: the old files' descriptors went.
    EXPECT_EQ(descriptors_of(dir.path() / "db.sqlite-shm"), 1) << c.name;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(descriptors_of(path.string() + suffix, true), 0) << c.name << suffix;
    }
  }
}

// The process holding a lock on byte `start` of the file at `path`, or 0.
// Asked on this process's own descriptor of the file (closing another one
// would drop the process's locks), through a lock of the open file itself,
// which conflicts with this process's own locks too; with `others`, asked
// as this process, which skips its own. The kernel's list of all locks is
// no help: it is read in pages, and locks that other processes take and
// drop meanwhile show some twice.
pid_t lock_holder(const fs::path& path, long start, bool others = false) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != path) continue;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = 1;
    const int fd = std::stoi(entry.path().filename().string());
    if (::fcntl(fd, others ? F_GETLK : F_OFD_GETLK, &probe) != 0) return -1;
    return probe.l_type == F_UNLCK ? 0 : probe.l_pid;
  }
  return -1;
}

// A child after fork() holds none of its parent's locks: it must not use the
// parent's kept connection, and takes its own lock on the index, which tells
// other processes the index is in use.
TEST_F(SqliteKeptWarm, AForkedChildOpensTheIndexForItself) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  const fs::path index = dir.path() / "db.sqlite-shm";
  two_operations(path, 1);
  constexpr long kInUse = 128;  // SQLite's byte of the -shm for "in use"
  ASSERT_EQ(lock_holder(index, kInUse), ::getpid());
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 1;
    try {
      auto db = open(path, kWarm);
      db->exec("INSERT INTO t VALUES (2)");
      status = count_rows(*db) == 2 ? 0 : 1;
    } catch (...) {
    }
    // Connections closed; the child's own kept one holds the index.
    char byte = 0;
    (void)!::write(to_parent[1], &byte, 1);
    (void)!::read(to_child[0], &byte, 1);
    ::_exit(status);
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  EXPECT_EQ(lock_holder(index, kInUse, /*others=*/true), pid);
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  // The parent's kept connection still serves, and sees the child's row.
  EXPECT_EQ(lock_holder(index, kInUse), ::getpid());
  EXPECT_EQ(lock_holder(index, kInUse, /*others=*/true), 0);
  EXPECT_EQ(count_rows(*open(path, kWarm)), 2);
}

}  // namespace
}  // namespace pavo::sqlite
