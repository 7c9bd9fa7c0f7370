#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "state_test_support.h"
#include "sqlite_open_trace.h"
#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::state_test {
namespace {

// The filter drops SQLite's own objects, such as the automatic indexes behind primary keys, so the
// result holds just what the schema names. A set makes the order of creation irrelevant.
std::set<std::string> schema_names(SQLite::Database& db, const char* type) {
  std::set<std::string> names;
  SQLite::Statement select(db, "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  select.bind(1, type);
  while (select.executeStep()) names.insert(select.getColumn(0).getString());
  return names;
}

// Compared for equality, so a table added to the schema fails these tests until it is listed here
// as well.
const std::set<std::string> kTables = {
    "vellum_state_blobs",       "vellum_state_manifest_chunks", "vellum_state_manifests",
    "vellum_state_entries",     "vellum_named_states",          "vellum_event_state_links",
    "vellum_verified_blobs",    "vellum_state_verifications",
};
const std::set<std::string> kIndexes = {
    "idx_s7_named_state_project_visible", "idx_s7_event_state_link_state", "idx_s7_event_state_link_event",
    "idx_s7_state_project_created",       "idx_s7_state_blob_ref",         "idx_s7_state_verification_project",
    "idx_s7_state_blob_length",
};

using StateDatabaseTest = StateStoreTest;

TEST_F(StateDatabaseTest, FirstOpenCreatesPrivateFileWithWholeSchemaAndReopenChangesNothing) {
  // Without this the test could pass on a file that an earlier step had made.
  ASSERT_FALSE(std::filesystem::exists(db_path()));
  {
    auto conn = db();
    ASSERT_TRUE(conn);
    EXPECT_EQ(schema_names(*conn, "table"), kTables);
    EXPECT_EQ(schema_names(*conn, "index"), kIndexes);
    EXPECT_EQ(conn->execAndGet("PRAGMA journal_mode").getString(), "wal");
    // foreign_keys belongs to the connection and is not kept in the file, so this reads what the
    // open itself has set.
    EXPECT_EQ(conn->execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(conn->execAndGet("PRAGMA user_version").getInt(), 0);
  }
  struct stat st {};
  // lstat does not follow links, so the regular-file check also rules out a link at this path.
  ASSERT_EQ(::lstat(db_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One row is stored before the reopen; the count of 1 below shows that opening again neither
  // rebuilds nor empties the tables.
  stored("p", {file("a.txt", "abc")});
  auto again = db();
  ASSERT_TRUE(again);
  EXPECT_EQ(schema_names(*again, "table"), kTables);
  EXPECT_EQ(again->execAndGet("SELECT COUNT(*) FROM vellum_state_manifests").getInt(), 1);
}

TEST_F(StateDatabaseTest, ConnectionsOpenWithoutMutexAndSetTheirPragmasInOrder) {
  // The opener is passed as a callable, so the connection opens inside the helper's call and not
  // before it.
  testing::expect_store_connection_settings([] { return store::open_connection(); });
}

TEST_F(StateDatabaseTest, DatabaseWithOnlyTheBlobsTableGainsTheRestAndKeepsItsBlobs) {
  // SQLite creates a missing file but not a missing folder, so the profile's folder has to be
  // there before the raw open.
  ASSERT_TRUE(ProfileStore::for_current_user().has_value());
  {
    SQLite::Database raw(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE vellum_state_blobs (blob_hash TEXT PRIMARY KEY, byte_len INTEGER NOT NULL, content BLOB NOT NULL)");
    // Hash, length 3 and content agree, so the row is a usable blob and can back the state stored
    // by identity further down.
    raw.exec("INSERT INTO vellum_state_blobs VALUES ('" + sha256_hex("old") + "', 3, CAST('old' AS BLOB))");
  }
  // This open has to add the other seven tables and all seven indexes around the table that is
  // already there.
  auto conn = db();
  ASSERT_TRUE(conn);
  EXPECT_EQ(schema_names(*conn, "table"), kTables);
  EXPECT_EQ(schema_names(*conn, "index"), kIndexes);
  EXPECT_EQ(conn->execAndGet("SELECT COUNT(*) FROM vellum_state_blobs").getInt(), 1);
  // The old blob serves a new state stored by identity.
  auto result = store::store_state_from_identities("p", kPolicy, {identity("old.txt", "old")}, {});
  EXPECT_TRUE(result.has_value());
}

TEST_F(StateDatabaseTest, UnusablePerUserFolderFailsTheStore) {
  ASSERT_TRUE(ProfileStore::for_current_user().has_value());
  // perms::all is 0777, which lets group and others write to the folder. The open must refuse it
  // before it creates a file, as the last check shows.
  std::filesystem::permissions(home_.path() / ".corvana" / "pavo-connect", std::filesystem::perms::all);
  auto opened = store::open_connection();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(code(error_of(opened)), "vellum_state_store_failed");
  auto result = store::store_state("p", kPolicy, {file("a", "x")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_of(result), StateStoreError::store_failed);
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST(StateTextCheck, AcceptsAndRefuses) {
  const std::string two_byte = "\u00e9";
  std::string exactly_256;
  // U+00E9 takes two bytes in UTF-8, so 128 of them make 256 bytes. The limit counts bytes: one
  // more "a" makes 257 and is refused, though that is just 129 characters.
  for (int i = 0; i < 128; ++i) exactly_256 += two_byte;
  // U+0085 is the control character NEL and is refused, while U+00A0, the first code point after
  // that control range, passes. "\x7f" is split from "b" because a hex escape would take the b as
  // a further digit.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {exactly_256, true},
      {exactly_256 + "a", false},
      {"", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f" "b", false},
      {"a\u0085b", false},
      {"a\u00a0b", true},
      {"Projekt \u00fc \u65e5\u672c", true},
      {"bad \xff utf8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::valid_text(c.text), c.valid) << c.text;
}

TEST(StatePathCheck, AcceptsOnlyNormalForm) {
  // Dots matter as whole segments: "..a" and "a/.b" pass, "../a" and "a/./b" do not. The length
  // limit lies between 4096 and 4097 bytes.
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"src/main.rs", true}, {".env", true},     {"..a", true},       {"a/.b", true},
      {"", false},           {"/etc/passwd", false}, {"a\\b", false},  {"a//b", false},
      {"a/", false},         {"./a", false},     {"a/./b", false},    {"../a", false},
      {"a/..", false},       {".", false},       {"a\tb", false},     {"a\u0085b", false},
      {std::string(4096, 'x'), true},            {std::string(4097, 'x'), false},
  };
  for (const auto& c : cases) {
    auto result = store::normalize_relative_path(c.path);
    // Cut to 40 characters so that a failing 4096-byte path does not flood the message.
    EXPECT_EQ(result.has_value(), c.valid) << c.path.substr(0, 40);
    if (result) {
      // An accepted path comes back unchanged: a path that is not in normal form is refused, not
      // repaired.
      EXPECT_EQ(*result, c.path);
    }
  }
}

TEST_F(StateDatabaseTest, ClockBeforeTheEpochIsInvalid) {
  set_clock(std::nullopt);
  auto now = store::now_ms();
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(code(error_of(now)), "vellum_state_invalid");
  // The clock's error passes through as invalid; it is not turned into store_failed.
  auto result = store::store_state("p", kPolicy, {file("a", "x")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_of(result), StateStoreError::invalid);
}

TEST_F(StateDatabaseTest, WriterBlockedBeyondTheBusyTimeoutFailsAndLeavesNothing) {
  auto holder = db();
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes the write lock at once, and SQLite allows one writer at a time, so the
  // store's own connection waits until its busy timeout runs out.
  holder->exec("BEGIN IMMEDIATE");
  auto result = store::store_state("p", kPolicy, {file("a.txt", "abc")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_of(result), StateStoreError::store_failed);
  holder->exec("ROLLBACK");
  EXPECT_EQ(rows("vellum_state_manifests"), 0);
  EXPECT_EQ(rows("vellum_state_blobs"), 0);
}


// A staging state database is a file of the same shape anywhere; the
// profile's is not touched.
TEST_F(StateDatabaseTest, AStateDatabaseAtAnyPathOpensAndServesItsReads) {
  testing::TempDir staging;
  const std::filesystem::path path = staging.path() / "states.sqlite3";
  const std::string blob = sha256_hex("abc");
  {
    auto opened = store::open_connection(path);
    ASSERT_TRUE(opened.has_value());
    // The first dereference takes the value out of the result, the second reaches the connection
    // it owns.
    auto& conn = **opened;
    EXPECT_EQ(schema_names(conn, "table"), kTables);
    EXPECT_EQ(schema_names(conn, "index"), kIndexes);
    EXPECT_EQ(conn.execAndGet("PRAGMA user_version").getInt(), 0);
    EXPECT_EQ(conn.execAndGet("PRAGMA journal_mode").getString(), "wal");
    SQLite::Statement insert(conn, "INSERT INTO vellum_state_blobs VALUES (?1, 3, CAST('abc' AS BLOB))");
    insert.bind(1, blob);
    insert.exec();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Starts after the schema was made, so the trace covers just the reopening and the reads that
  // follow.
  const testing::SqliteOpenTrace trace;
  auto opened = store::open_connection(path);
  ASSERT_TRUE(opened.has_value());
  auto lengths = store::existing_blob_lengths(**opened, {blob, sha256_hex("other")});
  ASSERT_TRUE(lengths.has_value());
  // The unknown hash is left out of the map; it does not appear with length 0.
  EXPECT_EQ(*lengths, (std::map<std::string, std::uint64_t>{{blob, 3}}));
  EXPECT_TRUE(store::ensure_named_state_rows(**opened, "p").has_value());
  EXPECT_EQ(error_of(store::load_manifest(**opened, "p", sha256_hex("no state"))), StateStoreError::invalid);
  EXPECT_EQ(trace.ddl(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  // The parent folder does not exist, and the open fails instead of creating it.
  auto nowhere = store::open_connection(staging.path() / "missing" / "states.sqlite3");
  EXPECT_EQ(error_of(nowhere), StateStoreError::store_failed);
}

TEST_F(StateDatabaseTest, OperationsOnAnUpToDateDatabaseRunNoDdl) {
  // Stored before the trace starts, so creating the schema does not count as DDL of the later
  // operations.
  const StoredState first = stored("p", {file("a.txt", "abc")});
  const testing::SqliteOpenTrace trace;
  const StoredState second = stored("p", {file("a.txt", "abcd"), file("b.txt", "abc")});
  ASSERT_TRUE(store::get_stored_state("p", first.state_root).has_value());
  ASSERT_TRUE(store::list_named_states("p").has_value());
  ASSERT_TRUE(store::rename_named_state("p", second.state_root, "Second").has_value());
  // Four operations ran under the trace. Seeing at least four connections proves it was recording,
  // without which the empty DDL list would mean nothing.
  EXPECT_GE(trace.connections().size(), 4u);
  EXPECT_EQ(trace.ddl(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pavo::state_test
