/*
 * Checks the SQLite store of merge drafts on real database files: opening, writes guarded by a
 * revision, strict loads, and two connections competing for the write lock. A write names the
 * revision it expects to replace, or none for a new row, and answers with the new revision. The
 * tests write and load through one connection, then inspect or damage the same file through
 * another, so they see what was really committed. The last test runs the same row store with a
 * different table description.
 */
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/json.h"
#include "draft_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::merge_test {
namespace {

using DraftE = MergeConflictError;
// SQLite integers are signed 64-bit, so this is the highest revision a row can hold.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class DraftsDatabaseTest : public MergeTest {
 protected:
  // Gives null after a failed open, so callers have to assert on the result before using it.
  mc::Connection connect() {
    auto db = mc::open_connection();
    EXPECT_TRUE(db.has_value()) << (db ? "" : code(db.error()));
    return db ? std::move(*db) : nullptr;
  }

  // merge_id, project_id, draft_json, revision, updated_at_unix_ms of every row.
  std::vector<std::vector<std::string>> rows() {
    // Uses its own read-only connection, which sees committed rows only, whatever the connection
    // under test has pending.
    SQLite::Database db(drafts_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT merge_id, project_id, draft_json, revision, updated_at_unix_ms "
                             "FROM vellum_merge_drafts ORDER BY merge_id");
    std::vector<std::vector<std::string>> out;
    while (st.executeStep()) {
      std::vector<std::string> row;
      // Integers come back as decimal text, so a revision is compared as "1".
      for (int c = 0; c < 5; ++c) row.push_back(st.getColumn(c).getString());
      out.push_back(std::move(row));
    }
    return out;
  }

  // No value stands for a row that was not found. A failed load gives the same answer but has
  // already failed the test.
  std::optional<std::int64_t> load_revision(SQLite::Database& db, const std::string& project,
                                            const std::string& merge_id) {
    auto loaded = mc::load_draft_with_connection(db, project, merge_id);
    EXPECT_TRUE(loaded.has_value());
    if (!loaded || !*loaded) return std::nullopt;
    return (*loaded)->revision;
  }
};

TEST_F(DraftsDatabaseTest, OpenCreatesAPrivateFileWithItsSchemaAndKeepsItAfterwards) {
  // The folder does not exist yet, so opening has to create it along with the file.
  ASSERT_FALSE(fs::exists(profiles()));
  auto db = connect();
  ASSERT_NE(db, nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(drafts_db().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits beside the permissions, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // WAL mode is recorded in the database file, while the three settings below belong to a
  // connection and have to be asked of the one just opened.
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db->execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
  EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), 0);
  EXPECT_EQ(db->execAndGet("PRAGMA busy_timeout").getInt(), 2000);

  std::vector<std::string> columns;
  {
    SQLite::Statement info(*db, "PRAGMA table_info(vellum_merge_drafts)");
    while (info.executeStep()) {
      // The columns of table_info used here are name, type, NOT NULL flag and position in the
      // primary key. The merge_id shows 0 for NOT NULL because SQLite does not imply it for a text
      // primary key.
      columns.push_back(info.getColumn(1).getString() + " " + info.getColumn(2).getString() + " " +
                        info.getColumn(3).getString() + " " + info.getColumn(5).getString());
    }
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"merge_id TEXT 0 1", "project_id TEXT 1 0", "draft_json TEXT 1 0",
                                               "revision INTEGER 1 0", "updated_at_unix_ms INTEGER 1 0"}));
  std::vector<std::string> index;
  {
    // Unlike index_info, index_xinfo reports the sort direction. It also lists the rowid that
    // SQLite appends to the index, which the test on the key flag leaves out.
    SQLite::Statement xinfo(*db, "PRAGMA index_xinfo(idx_s10_merge_draft_project_updated)");
    while (xinfo.executeStep()) {
      if (xinfo.getColumn(5).getInt() == 1) {  // key columns only
        index.push_back(xinfo.getColumn(2).getString() + (xinfo.getColumn(3).getInt() ? " DESC" : " ASC"));
      }
    }
  }
  EXPECT_EQ(index, (std::vector<std::string>{"project_id ASC", "updated_at_unix_ms DESC"}));
  EXPECT_EQ(db->execAndGet("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_s10_merge_draft_project_updated'")
                .getString(),
            "vellum_merge_drafts");

  ASSERT_EQ(mc::persist_draft_with_connection(*db, sample_draft(), std::nullopt), 1);
  // Closes the first connection, so the second open meets an existing file. Finding revision 1
  // afterwards shows that the table was not made anew.
  db.reset();
  auto again = connect();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(load_revision(*again, kProject, std::string(64, 'd')), 1);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DraftsDatabaseTest, UnusableFolderOrFileIsStoreFailed) {
  // Profiles open to others.
  ASSERT_NE(connect(), nullptr);
  // Only the mode of the folder changes between the failing open and the successful ones around
  // it, so the refusal comes from the group bits.
  fs::permissions(profiles(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_EQ(error_of(mc::open_connection()), DraftE::store_failed);
  fs::permissions(profiles(), fs::perms::group_all, fs::perm_options::remove);
  ASSERT_NE(connect(), nullptr);

  // A file that is no database.
  fs::remove(drafts_db());
  // SQLite finds these two files by the name of the database, so leftovers would be taken for part
  // of the new file. Removing a file that is already gone is no error here.
  fs::remove(profiles() / "vellum-merge-drafts.v0.sqlite3-wal");
  fs::remove(profiles() / "vellum-merge-drafts.v0.sqlite3-shm");
  // The file needs content, since SQLite accepts an empty file as a new database.
  testing::write_file(drafts_db(), std::string(4096, 'x'));
  EXPECT_EQ(error_of(mc::open_connection()), DraftE::store_failed);

  // A link in place of the file is not followed.
  fs::remove(drafts_db());
  // The target is empty and would open as a new database, so the failure has to come from the
  // link.
  testing::write_file(home_.path() / "elsewhere", "");
  fs::create_symlink(home_.path() / "elsewhere", drafts_db());
  EXPECT_EQ(error_of(mc::open_connection()), DraftE::store_failed);
}

TEST_F(DraftsDatabaseTest, RevisionsRiseByOneAndStaleWritesChangeNothing) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  const std::string m(64, 'd');
  MergeDraftV0 draft = sample_draft();
  const std::string first = *mc::draft_text(draft);

  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, draft, 5)), DraftE::revision_conflict);
  EXPECT_TRUE(rows().empty());  // no row made by a write that named a revision

  // Without an expected revision the write means a new row. It gives 1 the first time and a
  // conflict once the row exists, and the stored text stays the first one.
  EXPECT_EQ(mc::persist_draft_with_connection(*db, draft, std::nullopt), 1);
  draft.updated_at_unix_ms += 1000;
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, draft, std::nullopt)), DraftE::revision_conflict);
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{m, kProject, first, "1", "1700000000500"}}));

  draft.conflicts[1].resolution_state = MergeResolutionState::resolved;
  // The count has to fall with the last open conflict, or validation would refuse the draft before
  // the revision is looked at.
  draft.unresolved_required_conflicts = 0;
  const std::string second = *mc::draft_text(draft);
  EXPECT_EQ(mc::persist_draft_with_connection(*db, draft, 1), 2);
  // The time column follows the draft: 1700000000500 plus the 1000 added above is 1700000001500.
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{m, kProject, second, "2", "1700000001500"}}));
  // The row is now at revision 2, so both the older 1 and the 3 that does not exist yet are
  // refused.
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, draft, 1)), DraftE::revision_conflict);
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, draft, 3)), DraftE::revision_conflict);

  auto loaded = mc::load_draft_with_connection(*db, kProject, m);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->draft, draft);
  EXPECT_EQ((*loaded)->revision, 2);

  // The revision cannot pass the largest signed 64-bit value.
  execute(drafts_db(), "UPDATE vellum_merge_drafts SET revision = 9223372036854775807");
  draft.updated_at_unix_ms += 1000;
  // The named revision matches the row but has no successor, so the write fails and text and
  // revision stay as they were.
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, draft, kMax)), DraftE::integrity_failed);
  EXPECT_EQ(rows().at(0).at(2), second);
  EXPECT_EQ(rows().at(0).at(3), "9223372036854775807");
  // Here the named revision is one below the stored one, which is an ordinary conflict.
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, draft, kMax - 1)), DraftE::revision_conflict);
  execute(drafts_db(), "UPDATE vellum_merge_drafts SET revision = 9223372036854775806");
  // The limit itself can still be reached, by a write on the row one below it.
  EXPECT_EQ(mc::persist_draft_with_connection(*db, draft, kMax - 1), kMax);
}

TEST_F(DraftsDatabaseTest, WritesLookAtTheMergeIdAloneAndLoadsAtTheProjectToo) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  const std::string m(64, 'd');
  ASSERT_EQ(mc::persist_draft_with_connection(*db, sample_draft(), std::nullopt), 1);
  ASSERT_EQ(mc::persist_draft_with_connection(*db, sample_draft(std::string(64, 'e')), std::nullopt), 1);

  EXPECT_EQ(load_revision(*db, kProject, m), 1);
  // A row of another project gives the same answer as a merge id that is not stored: an empty
  // result, not an error.
  EXPECT_EQ(load_revision(*db, "project-b", m), std::nullopt);
  EXPECT_EQ(load_revision(*db, kProject, std::string(64, 'f')), std::nullopt);

  // The same merge id under another project is the same row.
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, sample_draft(m, "project-b"), std::nullopt)),
            DraftE::revision_conflict);
  // With the right revision the write goes through and moves the row to project-b, so the old
  // project no longer finds it. The count of two rows below shows that none was added.
  EXPECT_EQ(mc::persist_draft_with_connection(*db, sample_draft(m, "project-b"), 1), 2);
  EXPECT_EQ(load_revision(*db, kProject, m), std::nullopt);
  EXPECT_EQ(load_revision(*db, "project-b", m), 2);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(DraftsDatabaseTest, StoredRowsAreReadStrictlyAndValidated) {
  const std::string m(64, 'd');
  const std::string good = *mc::draft_text(sample_draft());
  struct Case {
    std::string name;
    std::string sql;  // run on the row after the good draft is stored
    std::vector<std::string> params;
    DraftE error;
  };
  // The needle runs on into conflict_type, so it skips the draft's own merge_id, which is followed
  // by project_id, and changes the first conflict only.
  const std::string conflict_of_other = [&] {
    std::string text = good;
    const std::string needle = "\"merge_id\":\"" + m + "\",\"conflict_type\"";
    text.replace(text.find(needle), needle.size(), "\"merge_id\":\"" + std::string(64, 'D') + "\",\"conflict_type\"");
    return text;
  }();
  // The error tells which step refused the row. Text that does not read as a draft gives
  // integrity_failed, and so does a draft that disagrees with the row's merge or project. A draft
  // that reads but breaks a validation rule keeps the error of that rule. A column of the wrong
  // storage type gives store_failed; SQLite lets such values in, because a blob stays a blob in a
  // TEXT column and 'one' cannot become an integer.
  const std::vector<Case> cases = {
      {"extra key", "UPDATE vellum_merge_drafts SET draft_json = ?1", {"{\"x\":1," + good.substr(1)},
       DraftE::integrity_failed},
      {"count of the wrong type", "UPDATE vellum_merge_drafts SET draft_json = replace(draft_json, ?1, ?2)",
       {"\"plan_path_count\":4", "\"plan_path_count\":\"4\""}, DraftE::integrity_failed},
      {"not JSON", "UPDATE vellum_merge_drafts SET draft_json = ?1", {"draft"}, DraftE::integrity_failed},
      {"wrong schema tag", "UPDATE vellum_merge_drafts SET draft_json = replace(draft_json, ?1, ?2)",
       {"z88_vellum_merge_draft_v0", "z88_vellum_merge_draft_v9"}, DraftE::invalid},
      {"count that does not match", "UPDATE vellum_merge_drafts SET draft_json = replace(draft_json, ?1, ?2)",
       {"\"unresolved_required_conflicts\":1", "\"unresolved_required_conflicts\":2"}, DraftE::invalid},
      {"conflict of another merge", "UPDATE vellum_merge_drafts SET draft_json = ?1", {conflict_of_other},
       DraftE::integrity_failed},
      {"draft of another merge", "UPDATE vellum_merge_drafts SET draft_json = ?1",
       {*mc::draft_text(sample_draft(std::string(64, 'e')))}, DraftE::integrity_failed},
      {"draft of another project", "UPDATE vellum_merge_drafts SET draft_json = ?1",
       {*mc::draft_text(sample_draft(m, "project-b"))}, DraftE::integrity_failed},
      {"text stored as a blob", "UPDATE vellum_merge_drafts SET draft_json = CAST(draft_json AS BLOB)", {},
       DraftE::store_failed},
      {"revision that is not an integer", "UPDATE vellum_merge_drafts SET revision = 'one'", {}, DraftE::store_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = connect();
      ASSERT_NE(db, nullptr);
      // The damaged row of the case before is still there and would turn the insert into a
      // revision conflict.
      db->exec("DELETE FROM vellum_merge_drafts");
      ASSERT_EQ(mc::persist_draft_with_connection(*db, sample_draft(), std::nullopt), 1);
    }
    // The connection that wrote the row is closed by now, and the load below uses a fresh one.
    execute(drafts_db(), c.sql, c.params);
    auto db = connect();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(error_of(mc::load_draft_with_connection(*db, kProject, m)), c.error);
  }
}

TEST_F(DraftsDatabaseTest, InvalidDraftIsRefusedBeforeTheDatabaseIsTouched) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(mc::persist_draft_with_connection(*db, sample_draft(), std::nullopt), 1);

  // Another connection holds the write lock: a write that got as far as
  // BEGIN IMMEDIATE would wait for it.
  SQLite::Database holder(drafts_db().string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  MergeDraftV0 bad = sample_draft();
  bad.updated_at_unix_ms = bad.created_at_unix_ms - 1;
  // The named revision is the stored one, so only the draft can be the cause. A write that waited
  // for the lock would end in store_failed, as the next test shows.
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, bad, 1)), DraftE::invalid);
  MergeDraftV0 unwritable = sample_draft();
  // The id is not empty, but 0xFF is not UTF-8, so the draft has no JSON text to store.
  unwritable.project_id = "\xff";
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, unwritable, 1)), DraftE::invalid);
  holder.exec("ROLLBACK");
  EXPECT_EQ(load_revision(*db, kProject, std::string(64, 'd')), 1);
}

TEST_F(DraftsDatabaseTest, WriterHeldOffPastTheBusyTimeoutFailsWhileLoadsGoOn) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  const std::string m(64, 'd');
  const MergeDraftV0 committed = sample_draft();
  ASSERT_EQ(mc::persist_draft_with_connection(*db, committed, std::nullopt), 1);

  // Opened before the lock is taken, so that opening does not have to wait for it.
  auto holder = connect();
  ASSERT_NE(holder, nullptr);
  holder->exec("BEGIN IMMEDIATE");
  holder->exec("UPDATE vellum_merge_drafts SET revision = 7");  // not committed
  MergeDraftV0 next = committed;
  next.updated_at_unix_ms += 1;
  // This call waits for the busy timeout of 2000 ms before it gives up, so the test takes about
  // two seconds.
  EXPECT_EQ(error_of(mc::persist_draft_with_connection(*db, next, 1)), DraftE::store_failed);

  // In WAL mode a reader is not held up by a writer and sees the last committed state, hence
  // revision 1 and not the pending 7.
  auto loaded = mc::load_draft_with_connection(*db, kProject, m);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->revision, 1);
  EXPECT_EQ((*loaded)->draft, committed);

  // Drops the pending 7, so the row is at revision 1 again and the repeated write finds the
  // revision it names.
  holder->exec("ROLLBACK");
  // The failed write left no transaction open on its connection.
  EXPECT_EQ(mc::persist_draft_with_connection(*db, next, 1), 2);
  EXPECT_EQ(rows().at(0).at(4), std::to_string(next.updated_at_unix_ms));
}

TEST_F(DraftsDatabaseTest, RowStoreServesAnyTableOfTheSameShape) {
  // The prepared-results database keeps its records the same way.
  const merge_row_store::RowTable results{"vellum-merge-results.v0.sqlite3", "vellum_merge_results", "result_json",
                                          "idx_s10_merge_result_project_updated"};
  auto db = merge_row_store::open_connection(results);
  ASSERT_TRUE(db.has_value());
  const std::string m(64, 'r');
  // The store takes the text as it is: this JSON is no draft, and the draft rules are not applied
  // at this level.
  EXPECT_EQ(merge_row_store::persist(**db, results, {m, kProject, "{\"any\":1}", 42}, std::nullopt), 1);
  auto row = merge_row_store::load(**db, results, kProject, m);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->json, "{\"any\":1}");
  EXPECT_EQ((*row)->revision, 1);
  // The row is at revision 1, so naming 2 is a conflict here just as it is for drafts.
  EXPECT_EQ(error_of(merge_row_store::persist(**db, results, {m, kProject, "{}", 43}, 2)),
            RowStoreError::revision_conflict);
  EXPECT_TRUE(fs::exists(profiles() / "vellum-merge-results.v0.sqlite3"));
  // The table description also names the database file, so opening the results leaves the drafts
  // file uncreated.
  EXPECT_FALSE(fs::exists(drafts_db()));
  EXPECT_EQ((*db)->execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'idx_s10_merge_result_project_updated'")
                .getInt(),
            1);
}

}  // namespace
}  // namespace pavo::merge_test
