#include "core/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace pavo::sqlite
