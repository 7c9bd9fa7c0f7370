/*
 * Checks how a prepared merge is kept: the JSON text of its record, the validation of its fields,
 * and the SQLite table that guards each row with a revision. sample_result() gives a valid record
 * without making a merge, its ids being runs of one letter. Database tests write through
 * persist_with_connection, passing no revision for a first insert or else the revision they expect
 * to replace. They then alter or lock rows through other connections to see what loads and writes
 * do.
 */
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <tuple>
#include <string>
#include <vector>

#include "core/json.h"
#include "result_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::merge_test {
namespace {

using E = MergeResultError;
using json::OrderedJson;
// SQLite integers are signed 64-bit, so a revision stored at this value can't rise further.
constexpr std::int64_t kMaxValue = std::numeric_limits<std::int64_t>::max();

// Writes the merge id and project into both the record and its provenance, so the links between
// them hold for whatever arguments a test passes. The letter r is no hexadecimal digit, which is
// fine because validation looks at lengths.
MergePreparedResultV0 sample_result(const std::string& merge_id = std::string(64, 'd'),
                                    const std::string& project = kProject) {
  MergePreparedResultV0 r;
  r.schema_version = "z88_vellum_merge_result_v0";
  r.merge_id = merge_id;
  r.project_id = project;
  r.result_state_root = std::string(64, 'r');
  r.pre_merge_state_root = std::string(64, 'a');
  r.coverage_policy_version = "policy-v1";
  r.file_count = 3;
  // The largest unsigned 64-bit value; a detour through a signed integer or a double would change
  // it.
  r.total_bytes = 18'446'744'073'709'551'615ull;
  r.status = MergePreparedStatus::prepared;
  // Filled by position: base is b, ours is a, theirs is c, the result is r, and the pre-merge root
  // is a again. The last two must equal the record's own roots.
  r.provenance = {merge_id,
                  project,
                  std::string(64, 'b'),
                  "main",
                  std::string(64, 'a'),
                  "feature",
                  std::string(64, 'c'),
                  std::string(64, 'r'),
                  std::string(64, 'a'),
                  "merge.completed",
                  mr::relation_kinds()};
  r.created_at_unix_ms = 1'700'000'000'000;
  r.updated_at_unix_ms = 1'700'000'000'000;
  return r;
}

// A record that can't be written fails the test here and yields an empty text.
std::string result_text(const MergePreparedResultV0& result) {
  auto text = mr::result_text(result);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Changes the first occurrence only. A pattern that isn't found fails the test, so a case can't go
// on with unchanged text. For example, the result root appears at the top level and again in the
// provenance, and replacing it changes the top-level one.
std::string replaced_in(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MergeResultJson, RoundTripsWithKeysInFieldOrder) {
  const MergePreparedResultV0 result = sample_result();
  const std::string text = result_text(result);
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), r(64, 'r');
  // Comparing the whole text fixes the key order, the absence of spaces and the full digits of
  // total_bytes, which is written as a number and not as a string.
  EXPECT_EQ(text, "{\"schema_version\":\"z88_vellum_merge_result_v0\",\"merge_id\":\"" + d +
                      "\",\"project_id\":\"project-a\",\"result_state_root\":\"" + r + "\",\"pre_merge_state_root\":\"" +
                      a +
                      "\",\"coverage_policy_version\":\"policy-v1\",\"file_count\":3,"
                      "\"total_bytes\":18446744073709551615,\"status\":\"PREPARED\",\"provenance\":{\"merge_id\":\"" +
                      d + "\",\"project_id\":\"project-a\",\"base_state_root\":\"" + b +
                      "\",\"ours_timeline_id\":\"main\",\"ours_state_root\":\"" + a +
                      "\",\"theirs_timeline_id\":\"feature\",\"theirs_state_root\":\"" + c +
                      "\",\"result_state_root\":\"" + r + "\",\"pre_merge_state_root\":\"" + a +
                      "\",\"canonical_action_after_materialization\":\"merge.completed\",\"relation_kinds\":["
                      "\"merge_base\",\"merge_ours\",\"merge_theirs\",\"merge_result\",\"pre_merge_state\"]},"
                      "\"created_at_unix_ms\":1700000000000,\"updated_at_unix_ms\":1700000000000}");
  EXPECT_EQ(mr::read_result(text), result);

  MergePreparedResultV0 completed = result;
  completed.status = MergePreparedStatus::completed;
  completed.updated_at_unix_ms = -1;  // the reader takes any signed time
  // Reading and validating are separate steps: validate_prepared would refuse this record, since
  // -1 lies before its creation time.
  EXPECT_EQ(mr::read_result(result_text(completed)), completed);
}

TEST(MergeResultJson, ReaderIsStrict) {
  const std::string good = result_text(sample_result());
  // Parses into an ordered value, so the other keys keep their places and the change is the only
  // difference from the good text.
  const auto without = [&](const std::function<void(OrderedJson&)>& change) {
    auto value = json::read_strict_ordered(good);
    change(*value);
    return json::compact(*value);
  };
  // Each text has one defect. The value 3.0 equals 3 but has the wrong form, and a repeated key is
  // refused even though both values agree. The pattern {"merge_id" matches the provenance object,
  // because the outer object starts with schema_version.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"extra key", replaced_in(good, "{\"schema_version\"", "{\"x\":1,\"schema_version\"")},
      {"extra provenance key", replaced_in(good, "{\"merge_id\"", "{\"x\":1,\"merge_id\"")},
      {"repeated key", replaced_in(good, "{\"schema_version\"", "{\"status\":\"PREPARED\",\"schema_version\"")},
      {"missing relation_kinds", without([](OrderedJson& j) { j["provenance"].erase("relation_kinds"); })},
      {"missing updated time", without([](OrderedJson& j) { j.erase("updated_at_unix_ms"); })},
      {"status in lower case", replaced_in(good, "\"PREPARED\"", "\"prepared\"")},
      {"status unknown", replaced_in(good, "\"PREPARED\"", "\"DONE\"")},
      {"negative file count", replaced_in(good, "\"file_count\":3", "\"file_count\":-3")},
      {"fractional file count", replaced_in(good, "\"file_count\":3", "\"file_count\":3.0")},
      {"time as text", replaced_in(good, "\"created_at_unix_ms\":1700000000000", "\"created_at_unix_ms\":\"1\"")},
      {"null provenance", without([](OrderedJson& j) { j["provenance"] = nullptr; })},
      {"array of the values", without([](OrderedJson& j) {
         // Holds the same values in field order, so a reader that filled fields by position would
         // accept it.
         OrderedJson values = OrderedJson::array();
         for (auto& [key, value] : j.items()) values.push_back(value);
         j = values;
       })},
      {"not JSON", "result"},
  };
  for (const auto& [name, text] : refused) EXPECT_EQ(mr::read_result(text), std::nullopt) << name;
}

TEST(MergeResultValidation, LengthsLinksAndTimesOnly) {
  // Where a length is at fault, the record and its provenance are changed together. Otherwise the
  // two would differ and the link check could cause the refusal instead.
  const std::vector<std::pair<std::string, std::function<void(MergePreparedResultV0&)>>> invalid = {
      {"schema tag", [](auto& r) { r.schema_version = "z88_vellum_merge_result_v1"; }},
      {"merge id of 63 bytes", [](auto& r) { r.merge_id.pop_back(); r.provenance.merge_id.pop_back(); }},
      {"empty project", [](auto& r) { r.project_id.clear(); r.provenance.project_id.clear(); }},
      {"short result root", [](auto& r) { r.result_state_root.pop_back(); r.provenance.result_state_root.pop_back(); }},
      {"long pre-merge root",
       [](auto& r) { r.pre_merge_state_root += "a"; r.provenance.pre_merge_state_root += "a"; }},
      {"empty coverage policy", [](auto& r) { r.coverage_policy_version.clear(); }},
      {"provenance of another merge", [](auto& r) { r.provenance.merge_id = std::string(64, 'e'); }},
      {"provenance of another project", [](auto& r) { r.provenance.project_id = "project-b"; }},
      {"provenance of another result", [](auto& r) { r.provenance.result_state_root = std::string(64, 's'); }},
      {"provenance of another pre-merge state",
       [](auto& r) { r.provenance.pre_merge_state_root = std::string(64, 's'); }},
      {"created at 0", [](auto& r) { r.created_at_unix_ms = 0; r.updated_at_unix_ms = 0; }},
      {"updated before created", [](auto& r) { r.updated_at_unix_ms = r.created_at_unix_ms - 1; }},
  };
  for (const auto& [name, change] : invalid) {
    MergePreparedResultV0 r = sample_result();
    change(r);
    EXPECT_EQ(error_of(mr::validate_prepared(r)), E::invalid) << name;
  }
  // Characters, the status and the other provenance fields are not checked.
  MergePreparedResultV0 r = sample_result(std::string(64, 'Z'));
  r.status = MergePreparedStatus::aborted;
  r.provenance.relation_kinds.clear();
  r.provenance.ours_timeline_id.clear();
  // Success therefore doesn't mean that an id is hexadecimal or that a status is the right one for
  // the moment.
  EXPECT_TRUE(mr::validate_prepared(r).has_value());
}

// Keeps the inherited paths and helpers but builds no merge, so base_, ours_ and theirs_ stay
// empty in these tests.
class ResultsDatabaseTest : public MergeResultTest {
 protected:
  void SetUp() override {}  // no states or timelines needed

  // Returns null after recording the failure, so callers assert on the pointer before they use it.
  mr::Connection connect() {
    auto db = mr::open_connection();
    EXPECT_TRUE(db.has_value()) << (db ? "" : code(db.error()));
    return db ? std::move(*db) : nullptr;
  }

  // project_id, result_json, revision, updated_at_unix_ms of the merge's row.
  std::vector<std::string> row(const std::string& merge_id = std::string(64, 'd')) {
    // A second, read-only connection sees committed data alone, so a write still inside a
    // transaction wouldn't show up here.
    SQLite::Database db(results_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT project_id, result_json, revision, updated_at_unix_ms "
                             "FROM vellum_merge_results WHERE merge_id = ?1");
    st.bind(1, merge_id);
    // An absent row gives an empty vector, which tests use to show that nothing was inserted.
    if (!st.executeStep()) return {};
    std::vector<std::string> out;
    for (int c = 0; c < 4; ++c) out.push_back(st.getColumn(c).getString());
    return out;
  }
};

TEST_F(ResultsDatabaseTest, OpenCreatesAPrivateFileWithTheResultsSchema) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(results_db().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so 0600 means read and
  // write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // In WAL mode readers go on while another connection holds the write lock; the last test depends
  // on this.
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  std::vector<std::string> columns;
  {
    // Column 1 of table_info is the column's name. The block finishes the statement before the
    // next query runs.
    SQLite::Statement info(*db, "PRAGMA table_info(vellum_merge_results)");
    while (info.executeStep()) columns.push_back(info.getColumn(1).getString());
  }
  EXPECT_EQ(columns,
            (std::vector<std::string>{"merge_id", "project_id", "result_json", "revision", "updated_at_unix_ms"}));
  // tbl_name is the table the index belongs to, so this checks both that the index exists and
  // where it sits.
  EXPECT_EQ(db->execAndGet("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_s10_merge_result_project_updated'")
                .getString(),
            "vellum_merge_results");
}

TEST_F(ResultsDatabaseTest, RevisionsRiseByOneAndEveryRefusalChangesNothing) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  MergePreparedResultV0 result = sample_result();
  const std::string first = result_text(result);

  // Expecting revision 1 where no row exists is a conflict; it doesn't create the row.
  EXPECT_EQ(error_of(mr::persist_with_connection(*db, result, 1)), E::conflict);
  EXPECT_TRUE(row().empty());
  EXPECT_EQ(mr::persist_with_connection(*db, result, std::nullopt), 1);
  // Without a revision the call can only insert, so even the identical record is refused once the
  // row is there.
  EXPECT_EQ(error_of(mr::persist_with_connection(*db, result, std::nullopt)), E::conflict);
  EXPECT_EQ(row(), (std::vector<std::string>{kProject, first, "1", "1700000000000"}));

  result.status = MergePreparedStatus::completed;
  result.updated_at_unix_ms += 700;
  // The revision passed is the one being replaced and the one returned is its successor. The time
  // column follows the record: 1700000000000 + 700.
  EXPECT_EQ(mr::persist_with_connection(*db, result, 1), 2);
  EXPECT_EQ(row(), (std::vector<std::string>{kProject, result_text(result), "2", "1700000000700"}));
  // The row is at 2 by now, so a writer still holding 1 is refused and can't overwrite the newer
  // record.
  EXPECT_EQ(error_of(mr::persist_with_connection(*db, result, 1)), E::conflict);

  // Two layers: the outer value reports failures, the inner one whether a record was found.
  auto loaded = mr::load_with_connection(*db, kProject, result.merge_id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (StoredMergeResult{result, 2}));
  // A merge asked for under another project counts as not found, not as an error.
  auto elsewhere = mr::load_with_connection(*db, "project-b", result.merge_id);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->has_value());

  // Set by SQL, because no test could get there one write at a time.
  execute(results_db(), "UPDATE vellum_merge_results SET revision = 9223372036854775807");
  // The expected revision matches, so this is no conflict; adding 1 would overflow, and the row
  // keeps its value.
  EXPECT_EQ(error_of(mr::persist_with_connection(*db, result, kMaxValue)), E::integrity_failed);
  EXPECT_EQ(row().at(2), "9223372036854775807");
}

TEST_F(ResultsDatabaseTest, StoredRowsAreReadStrictlyAndValidated) {
  const std::string good = result_text(sample_result());
  // Text that can't be read, or that belongs to another merge or project than its row, gives
  // integrity_failed. Text that reads well but breaks a rule of validate_prepared gives invalid.
  const std::vector<std::tuple<std::string, std::string, E>> cases = {
      {"extra key", "{\"x\":1," + good.substr(1), E::integrity_failed},
      {"not JSON", "result", E::integrity_failed},
      {"status in lower case", replaced_in(good, "\"PREPARED\"", "\"prepared\""), E::integrity_failed},
      {"wrong schema tag", replaced_in(good, "z88_vellum_merge_result_v0", "z88_vellum_merge_result_v9"), E::invalid},
      {"provenance of another result",
       replaced_in(good, "\"result_state_root\":\"rrrr", "\"result_state_root\":\"srrr"), E::invalid},
      {"result of another merge", result_text(sample_result(std::string(64, 'e'))), E::integrity_failed},
      {"result of another project", result_text(sample_result(std::string(64, 'd'), "project-b")),
       E::integrity_failed},
  };
  for (const auto& [name, text, error] : cases) {
    SCOPED_TRACE(name);
    auto db = connect();
    ASSERT_NE(db, nullptr);
    // Clears the row of the previous case; otherwise the insert without a revision would be a
    // conflict.
    db->exec("DELETE FROM vellum_merge_results");
    ASSERT_EQ(mr::persist_with_connection(*db, sample_result(), std::nullopt), 1);
    // Changes the JSON and leaves the key columns alone, so the row is still found and its text
    // has to be compared with them.
    execute(results_db(), "UPDATE vellum_merge_results SET result_json = ?1", {text});
    EXPECT_EQ(error_of(mr::load_with_connection(*db, kProject, std::string(64, 'd'))), error);
  }
}

TEST_F(ResultsDatabaseTest, InvalidRecordsAreRefusedBeforeTheLockAndABusyWriterFailsWhileLoadsGoOn) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  const MergePreparedResultV0 committed = sample_result();
  ASSERT_EQ(mr::persist_with_connection(*db, committed, std::nullopt), 1);

  auto holder = connect();
  ASSERT_NE(holder, nullptr);
  // Takes the write lock at once, before any change is made.
  holder->exec("BEGIN IMMEDIATE");
  // Never committed. A load that returned revision 7 would have read another connection's open
  // transaction.
  holder->exec("UPDATE vellum_merge_results SET revision = 7");
  // Refused at once: neither write reaches BEGIN IMMEDIATE.
  MergePreparedResultV0 bad = committed;
  bad.provenance.result_state_root = std::string(64, 's');
  EXPECT_EQ(error_of(mr::persist_with_connection(*db, bad, 1)), E::invalid);
  MergePreparedResultV0 unwritable = committed;
  // The byte 0xff can't occur in UTF-8, so the record can't be written as JSON. Getting invalid
  // and not store_failed shows that the lock wasn't reached.
  unwritable.coverage_policy_version = "\xff";
  EXPECT_EQ(error_of(mr::persist_with_connection(*db, unwritable, 1)), E::invalid);
  // A valid write waits out the busy timeout.
  MergePreparedResultV0 next = committed;
  next.updated_at_unix_ms += 1;
  EXPECT_EQ(error_of(mr::persist_with_connection(*db, next, 1)), E::store_failed);
  // Runs while the lock is still held and must see the last committed row, revision 1.
  auto loaded = mr::load_prepared_merge_result(kProject, committed.merge_id);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (StoredMergeResult{committed, 1}));

  holder->exec("ROLLBACK");
  // The rollback dropped revision 7, so 1 still matches. The timed-out attempt also left db with
  // no transaction open, and the same connection can write again.
  EXPECT_EQ(mr::persist_with_connection(*db, next, 1), 2);
}

}  // namespace
}  // namespace pavo::merge_test
