// The seven journal transactions on a real profile store in a temporary home.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "restore_test_support.h"
#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace {

namespace fs = std::filesystem;
using namespace pavo::restore_test;
using pavo::RestoreError;
using pavo::RestoreJournal;
using pavo::RestorePlanV0;
using pavo::RestoreTransactionRecord;

// Milliseconds since the Unix epoch, at which the fixture stops the clock. Tests add small offsets
// such as kNow + 5, so a record stamped by one call can be told from a record stamped earlier.
constexpr std::int64_t kNow = 1700000000000;

// GoogleTest builds a new fixture for each test, so each test has its own temporary home, stopped
// clock and id counter. The helpers go around the journal module: they plant bytes or records
// directly and read the raw file back, so a test can compare what a transaction returns with what
// reached the disk.
class RestoreJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.stop_clock(kNow);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can take it that a
    // store opens for this home.
    ASSERT_TRUE(pavo::ProfileStore::for_current_user().has_value());
  }

  // A fixed process and clock whose nanoseconds count up from 1.
  vr::RestoreIdReader counting_ids() {
    // The lambda captures this, so the reader must not outlive the fixture. The count is a member,
    // not a part of the reader: two readers made one after the other in a test go on with the same
    // count and yield 1, then 2.
    return [this]() -> std::optional<vr::RestoreIdSource> {
      return vr::RestoreIdSource{77, 1700000000, next_nanos_++};
    };
  }

  // The path is spelled out by hand instead of being asked of the store, so a change of the
  // directory or file name fails the tests that read the file.
  fs::path journal_path() const {
    return home_.path() / ".corvana" / "pavo-connect" / "profiles" / "vellum-restore.v0.json";
  }
  std::string file_text() const { return pavo::testing::read_file(journal_path()); }
  // Replacing the file through a temporary one gives it a new inode, so comparing inodes shows
  // whether a write took place even when the bytes come out equal. EXPECT is used because ASSERT
  // returns without a value and cannot stand in a function that returns one.
  ino_t file_inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(journal_path().c_str(), &st), 0);
    return st.st_ino;
  }

  // Puts bytes in place as the store's private file, bypassing the module.
  void store_bytes(std::string_view bytes) {
    // The limit passed is the size of the bytes themselves, so a test can plant a file larger than
    // the journal module accepts. A fatal assertion in this helper returns only from the helper;
    // the test body that called it carries on.
    auto store = pavo::ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->write_bytes_with_limit(pavo::kRestoreJournalFile, bytes, bytes.size()).has_value());
  }
  // The records go to the file in the order given, with no regard to whether they make sense
  // together. Tests rely on this to plant an unsorted journal or a record in a state that normal
  // calls would not reach.
  void store_journal(const std::vector<RestoreTransactionRecord>& records) {
    auto text = vr::write_journal({"z88_vellum_restore_journal_v1", records});
    ASSERT_TRUE(text.has_value());
    store_bytes(*text);
  }

  // Nothing here checks that status and counters agree, so odd pairs such as PREVIEWED with one
  // completed operation can be made. The restore id is fixed at hex64('1'): tests pass that value
  // to match the record and hex64('9') to miss it. The update time is 1, far from kNow, so a new
  // stamp is plain to see.
  static RestoreTransactionRecord record_in(const RestorePlanV0& plan, Status status, std::uint64_t next = 0,
                                            std::uint64_t completed = 0, bool terminal_event = false) {
    RestoreTransactionRecord record;
    record.schema_version = "z88_vellum_restore_journal_v1";
    record.restore_id = hex64('1');
    record.plan = plan;
    record.status = status;
    record.next_operation_index = next;
    record.completed_operations = completed;
    // Hash and time of the closing event are set together. Leaving both empty matters for PARTIAL
    // and UNKNOWN, which the next begin may replace only when the event is recorded.
    if (terminal_event) {
      record.terminal_event_hash = hex64('e');
      record.terminal_event_recorded_at_unix_ms = 5;
    }
    record.updated_at_unix_ms = 1;
    return record;
  }

  pavo::testing::TempHome home_;
  pavo::testing::FixtureEnv env_;
  std::uint32_t next_nanos_ = 1;
};

// The transition test pairs this list with itself, 10 by 10, for 100 moves. A status left out of
// the list would have none of its moves tested.
const std::vector<Status> kAllStatuses = {Status::PREVIEWED, Status::AUTHORIZED,  Status::BEFORE_STATE_CAPTURED,
                                          Status::MUTATING,  Status::RECONCILING, Status::VERIFIED,
                                          Status::COMPLETED, Status::PARTIAL,     Status::FAILED,
                                          Status::UNKNOWN};

// ---- load -------------------------------------------------------------------------------

TEST_F(RestoreJournalTest, LoadCreatesAnEmptyJournalAndWritesOnlyWhenTheFormDiffers) {
  // A project without a record is a success that holds an empty optional, not an error. The same
  // call also writes the empty journal, which is why the file can be read right after it.
  auto none = vr::load_restore_transaction("proj");
  ASSERT_TRUE(none.has_value()) << pavo::code(none.error());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(file_text(), "{\"schema_version\":\"z88_vellum_restore_journal_v1\",\"records\":[]}");
  struct stat st {};
  ASSERT_EQ(::stat(journal_path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A v0 file is rewritten once in normal form; a second load does not write.
  const RestorePlanV0 plan = small_plan("proj");
  auto v1 = vr::write_journal({"z88_vellum_restore_journal_v1", {record_in(plan, Status::PREVIEWED)}});
  ASSERT_TRUE(v1.has_value());
  // The old form is made from the new one by editing text. The schema name stands once on the
  // journal and once on its record, so two passes are needed; after the first pass, find no longer
  // matches the changed name and lands on the second. Both names have 10 characters.
  std::string v0 = *v1;
  for (int i = 0; i < 2; ++i) v0.replace(v0.find("journal_v1"), 10, "journal_v0");
  v0.replace(v0.find(hex64('1')), 64, "");
  store_bytes(v0);
  const ino_t before = file_inode();

  auto loaded = vr::load_restore_transaction("proj");
  ASSERT_TRUE(loaded.has_value()) << pavo::code(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  // The upgraded id is worked out from the plan alone, without clock or process id, so the test
  // can compute the same value on its own.
  EXPECT_EQ((*loaded)->restore_id, vr::legacy_restore_id(plan));
  const std::string upgraded = file_text();
  // The expected text is written from the record that load returned, so this shows that the caller
  // and the file got the same upgraded record.
  EXPECT_EQ(upgraded, *vr::write_journal({"z88_vellum_restore_journal_v1", {**loaded}}));
  const ino_t rewritten = file_inode();
  EXPECT_NE(rewritten, before);

  auto again = vr::load_restore_transaction("proj");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *loaded);
  // Equal text alone would not prove this, since a rewrite in normal form yields the same bytes.
  // The unchanged inode does.
  EXPECT_EQ(file_inode(), rewritten) << "bytes in normal form are not rewritten";
  EXPECT_EQ(file_text(), upgraded);

  // Other spacing is not the normal form either.
  store_bytes(" " + upgraded + "\n");
  // The added space and newline leave the JSON valid, so the load succeeds, and the comparison
  // with the normal form is what causes the rewrite.
  ASSERT_TRUE(vr::load_restore_transaction("proj").has_value());
  EXPECT_EQ(file_text(), upgraded);
}

TEST_F(RestoreJournalTest, AnUnreadableJournalBlocksEveryTransactionAndStaysAsItIs) {
  const RestorePlanV0 plan = small_plan("proj");
  // Each record is well formed by itself; the fault is that both belong to one project, while a
  // journal holds at most one record for a project. The writer lets this through, so the refusals
  // below come from the reading side.
  auto text = vr::write_journal(
      {"z88_vellum_restore_journal_v1", {record_in(plan, Status::PREVIEWED), record_in(plan, Status::PREVIEWED)}});
  ASSERT_TRUE(text.has_value());
  store_bytes(*text);
  const auto integrity = RestoreError::integrity_failed;
  EXPECT_EQ(error_of(vr::load_restore_transaction("proj")), integrity);
  // The project asked for is not the duplicated one. It is refused all the same, because the
  // journal is checked as a whole before a record is looked up.
  EXPECT_EQ(error_of(vr::load_restore_transaction("other")), integrity);
  EXPECT_EQ(error_of(vr::begin_restore_transaction(small_plan("other"))), integrity);
  EXPECT_EQ(error_of(vr::transition_restore_transaction("proj", plan.plan_hash, Status::AUTHORIZED)), integrity);
  EXPECT_EQ(error_of(vr::persist_progress("proj", plan.plan_hash, 1, 1, Status::MUTATING, std::nullopt)), integrity);
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("proj", hex64('1'), hex64('2'))), integrity);
  EXPECT_EQ(error_of(vr::record_terminal_event("proj", hex64('1'), hex64('e'), 9)), integrity);
  EXPECT_EQ(error_of(vr::discard_restore_preview("proj")), integrity);
  EXPECT_EQ(file_text(), *text);
}

TEST_F(RestoreJournalTest, StoreFailuresLeaveTheFileAsItWas) {
  const RestorePlanV0 plan = small_plan("proj");
  store_journal({record_in(plan, Status::MUTATING)});
  const std::string before = file_text();
  const fs::path profiles = journal_path().parent_path();

  // The replacement cannot create its temporary file.
  const std::string squatted = pavo::profile_store::temporary_name(pavo::profile_store::current_sequence());
  // The temporary name follows from the store's current sequence, so it can be worked out and
  // occupied before the write that will want it. No other store write may come between reading the
  // sequence and the call below, or the squatted name would no longer be the one used.
  pavo::testing::write_file(profiles / squatted, "squatter");
  EXPECT_EQ(error_of(vr::persist_progress("proj", plan.plan_hash, 1, 1, Status::MUTATING, std::nullopt)),
            RestoreError::store_failed);
  EXPECT_EQ(file_text(), before);
  fs::remove(profiles / squatted);

  // The clock fails when the change is stamped.
  env_.stop_clock(std::nullopt);
  // MUTATING to RECONCILING is an allowed move and the plan hash matches, so the stopped clock is
  // the only cause left for the failure. The same call succeeds at the end of the test.
  EXPECT_EQ(error_of(vr::transition_restore_transaction("proj", plan.plan_hash, Status::RECONCILING)),
            RestoreError::store_failed);
  EXPECT_EQ(file_text(), before);
  env_.stop_clock(kNow);

  // A journal that others may read is not the store's private file.
  ASSERT_EQ(::chmod(journal_path().c_str(), 0644), 0);
  EXPECT_EQ(error_of(vr::load_restore_transaction("proj")), RestoreError::store_failed);
  EXPECT_EQ(file_text(), before);
  ASSERT_EQ(::chmod(journal_path().c_str(), 0600), 0);
  // The move that failed on the clock now goes through, which shows that none of the failures
  // above left behind a lock or a file that blocks later writes.
  EXPECT_TRUE(vr::transition_restore_transaction("proj", plan.plan_hash, Status::RECONCILING).has_value());
}

TEST_F(RestoreJournalTest, TheFourMebibyteBoundHoldsOnReadAndOnWrite) {
  // A file over the bound is refused before it is read, and left alone.
  const std::string big(pavo::kRestoreJournalLimit + 1, ' ');
  store_bytes(big);
  // Blanks alone would not parse as a journal either. The code store_failed instead of
  // integrity_failed shows that the size check comes first, at one byte over the limit.
  EXPECT_EQ(error_of(vr::load_restore_transaction("proj")), RestoreError::store_failed);
  EXPECT_EQ(error_of(vr::discard_restore_preview("proj")), RestoreError::store_failed);
  EXPECT_EQ(fs::file_size(journal_path()), big.size());
  fs::remove(journal_path());

  // A large plan keeps its operations in a plan file: the journal holds the
  // rest of the record, and a second project's record still fits.
  // Long paths reach the bound with few operations.
  std::vector<pavo::MaterializedStateFile> targets;
  // Each path has 1 + 6 + 4000 = 4007 bytes, so 1200 of them make about 4.8 million bytes, over
  // the bound of 4194304. Counting from 100000 keeps the names at equal width, so their text order
  // is also their number order.
  for (std::size_t i = 0; i < 1200; ++i) {
    const std::string name = std::to_string(100000 + i);
    targets.push_back(target("f" + name + std::string(4000, 'f'), name));
  }
  auto many = build({}, targets, pavo::RestoreScope::FULL, {}, std::nullopt, "big");
  ASSERT_TRUE(many.has_value());
  // This proves the premise: written inline, the record would pass the bound. The begin that
  // follows can therefore succeed only by keeping the operations out of the journal.
  ASSERT_GT(vr::write_journal({"z88_vellum_restore_journal_v1", {record_in(*many, Status::PREVIEWED)}})->size(),
            pavo::kRestoreJournalLimit);
  auto begun = vr::begin_restore_transaction(*many);
  ASSERT_TRUE(begun.has_value()) << pavo::code(begun.error());
  // The caller gets the plan with its operations in place, although the journal itself stays under
  // 4096 bytes.
  EXPECT_EQ(begun->plan, *many);
  EXPECT_LT(file_text().size(), 4096u);
  EXPECT_TRUE(vr::begin_restore_transaction(small_plan("small")).has_value());
  auto loaded = vr::load_restore_transaction("big");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // Load has to join the journal record with its plan file again; equality with the built plan
  // covers the operations as well as the totals.
  EXPECT_EQ((*loaded)->plan, *many);

  // What the journal holds itself stays bounded: a selection whose paths
  // alone pass the bound is refused, and nothing is written.
  std::vector<pavo::MaterializedStateFile> selected_targets;
  std::vector<std::string> selected;
  // Again 4007 bytes a path, so 1100 selected paths make about 4.4 million bytes. Unlike
  // operations, selected paths are not moved to the plan file, so they count in full against the
  // journal's bound.
  for (std::size_t i = 0; i < 1100; ++i) {
    selected.push_back("s" + std::string(4000, 'p') + std::to_string(100000 + i));
    selected_targets.push_back(target(selected.back(), "x"));
  }
  auto wide = build({}, selected_targets, pavo::RestoreScope::SUBSET, selected, std::nullopt, "wide");
  ASSERT_TRUE(wide.has_value());
  const std::string full = file_text();
  EXPECT_EQ(error_of(vr::begin_restore_transaction(*wide)), RestoreError::store_failed);
  EXPECT_EQ(file_text(), full);
  // The refused begin must not harm its neighbours: the record of the other project still loads.
  EXPECT_TRUE(vr::load_restore_transaction("big").has_value());
}

// The stored form, byte for byte: a record whose plan is kept in its plan
// file (an undo link, a stopped run, its closing event) beside an inline
// SUBSET record, and the plan file itself. Pinned apart from the writer, so
// that any change of the writer that moves a byte shows here.
TEST_F(RestoreJournalTest, TheStoredJournalAndPlanFileKeepTheirExactBytes) {
  std::vector<pavo::MaterializedStateFile> targets;
  // An operation takes about 200 bytes in the stored form, so 700 of them come to some 140 KB, far
  // below the journal's bound. They are still kept apart, so the plan file is not just a way out
  // for journals that would be too large.
  for (std::size_t i = 0; i < 700; ++i) targets.push_back(target("f" + std::to_string(100000 + i), "x"));
  auto apart = build({}, targets, pavo::RestoreScope::FULL, {}, std::nullopt, "a");
  ASSERT_TRUE(apart.has_value());
  // The file "keep" is missing from the target but lies outside the selection, so it yields no
  // operation. The selection is given as old, new and is stored sorted as new, old, while the
  // operations put the DELETE before the CREATE.
  auto inline_plan = build({current("s/old", "o"), current("keep", "k", true)}, {target("s/new", "n", true)},
                           pavo::RestoreScope::SUBSET, {"s/old", "s/new"}, std::nullopt, "b");
  ASSERT_TRUE(inline_plan.has_value());

  // Project b is begun first, yet the expected text below has a first, because records are stored
  // in project order and not in order of arrival.
  ASSERT_TRUE(vr::begin_restore_transaction_with_undo(*inline_plan, hex64('3'), std::nullopt).has_value());
  ASSERT_TRUE(vr::begin_restore_transaction_with_undo(*apart, hex64('1'), hex64('2')).has_value());
  for (Status next : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED, Status::MUTATING}) {
    ASSERT_TRUE(vr::transition_restore_transaction("a", apart->plan_hash, next).has_value());
  }
  // The counters differ on purpose, 3 for the next index and 2 completed, so swapping the two
  // fields in the writer would change the expected bytes.
  ASSERT_TRUE(vr::persist_progress("a", apart->plan_hash, 3, 2, Status::PARTIAL, "vellum_restore_conflict"));
  ASSERT_TRUE(vr::record_terminal_event("a", hex64('1'), hex64('e'), kNow + 5));

  // These fields are the same in both plans, so they are written once here and used in both
  // records below.
  const std::string head = "\"target_state_root\":\"" + kTargetRoot +
                           "\",\"target_coverage_policy_version\":\"policy-v1\",\"current_checkpoint_id\":\"" +
                           kCheckpoint + "\",\"before_restore_state_root\":\"" + kBeforeRoot + "\",";
  // With the operations stored as null, the totals in the record still describe them: 700 files of
  // one byte each give a create_count of 700 and a target_write_bytes of 700. Field order, null
  // for absent values and the lack of spaces are all part of the pinned form.
  const std::string expected_journal =
      "{\"schema_version\":\"z88_vellum_restore_journal_v1\",\"records\":["
      "{\"schema_version\":\"z88_vellum_restore_journal_v1\",\"restore_id\":\"" + hex64('1') +
      "\",\"undoes_restore_id\":\"" + hex64('2') +
      "\",\"plan\":{\"schema_version\":\"z88_vellum_restore_plan_v0\",\"project_id\":\"a\"," + head +
      "\"scope\":\"FULL\",\"selected_paths\":[],\"operations\":null,\"create_count\":700,\"replace_count\":0,"
      "\"delete_count\":0,\"remove_directory_count\":0,\"ensure_directory_count\":0,\"mode_update_count\":0,"
      "\"target_write_bytes\":700,\"plan_hash\":\"" + apart->plan_hash +
      "\",\"created_at_unix_ms\":1700000000000},\"status\":\"PARTIAL\",\"next_operation_index\":3,"
      "\"completed_operations\":2,\"last_error\":\"vellum_restore_conflict\",\"terminal_event_hash\":\"" +
      hex64('e') + "\",\"terminal_event_recorded_at_unix_ms\":1700000000005,\"updated_at_unix_ms\":1700000000000},"
      "{\"schema_version\":\"z88_vellum_restore_journal_v1\",\"restore_id\":\"" + hex64('3') +
      "\",\"undoes_restore_id\":null,"
      "\"plan\":{\"schema_version\":\"z88_vellum_restore_plan_v0\",\"project_id\":\"b\"," + head +
      "\"scope\":\"SUBSET\",\"selected_paths\":[\"s/new\",\"s/old\"],\"operations\":["
      "{\"relative_path\":\"s/old\",\"kind\":\"DELETE\",\"expected_current_hash\":\"" + sha256_hex("o") +
      "\",\"target_blob_hash\":null,\"target_byte_len\":null,\"target_executable\":null},"
      "{\"relative_path\":\"s/new\",\"kind\":\"CREATE\",\"expected_current_hash\":null,\"target_blob_hash\":\"" +
      sha256_hex("n") + "\",\"target_byte_len\":1,\"target_executable\":true}],"
      "\"create_count\":1,\"replace_count\":0,\"delete_count\":1,\"remove_directory_count\":0,"
      "\"ensure_directory_count\":0,\"mode_update_count\":0,\"target_write_bytes\":1,\"plan_hash\":\"" +
      inline_plan->plan_hash +
      "\",\"created_at_unix_ms\":1700000000000},\"status\":\"PREVIEWED\",\"next_operation_index\":0,"
      "\"completed_operations\":0,\"last_error\":null,\"terminal_event_hash\":null,"
      "\"terminal_event_recorded_at_unix_ms\":null,\"updated_at_unix_ms\":1700000000000}]}";
  EXPECT_EQ(file_text(), expected_journal);

  // The plan file is a bare array of operations, with no schema field around it and no newline at
  // its end.
  std::string expected_plan_file = "[";
  for (std::size_t i = 0; i < 700; ++i) {
    if (i > 0) expected_plan_file += ',';
    expected_plan_file += "{\"relative_path\":\"f" + std::to_string(100000 + i) +
                          "\",\"kind\":\"CREATE\",\"expected_current_hash\":null,\"target_blob_hash\":\"" +
                          sha256_hex("x") + "\",\"target_byte_len\":1,\"target_executable\":false}";
  }
  expected_plan_file += "]";
  // The plan hash is part of the file name, which ties the file to the journal record that holds
  // the same hash.
  EXPECT_EQ(pavo::testing::read_file(journal_path().parent_path() /
                                     ("vellum-restore-plan." + apart->plan_hash + ".json")),
            expected_plan_file);
}

// A record grows while its restore runs: a longer status, its counters, an
// error code, its closing event. The largest plan that begin takes must still
// be carried to its end, or the restore stops half done with the folder
// changed and its record never closed.
TEST_F(RestoreJournalTest, TheLargestRecordBeginTakesCanRunToItsEnd) {
  // The operations go to a plan file; the selection stays in the journal, so
  // long selected paths fill it, and the last one moves it byte for byte.
  const std::size_t kPathLength = 4000;
  // Builds a plan with the given number of selected paths of exactly 4000 bytes, plus one last
  // path of 1 + pad bytes. Its leading "t" sorts it after the "s" paths. One more byte of pad
  // makes the journal one byte longer, which gives the test control of the size to the byte. A
  // failed build is reported and yields an empty plan, since the lambda must return a value.
  auto plan_of = [&](std::size_t paths, std::size_t pad) {
    std::vector<pavo::MaterializedStateFile> targets;
    std::vector<std::string> selected;
    for (std::size_t i = 0; i < paths; ++i) {
      const std::string name = std::to_string(100000 + i);
      selected.push_back("s" + name + std::string(kPathLength - 1 - name.size(), 'p'));
      targets.push_back(target(selected.back(), "x"));
    }
    selected.push_back("t" + std::string(pad, 'p'));
    targets.push_back(target(selected.back(), "x"));
    auto plan = build({}, targets, pavo::RestoreScope::SUBSET, selected, std::nullopt, "big");
    EXPECT_TRUE(plan.has_value());
    return plan ? *plan : RestorePlanV0{};
  };
  // The record at its largest: the longest status, counters at the end, an
  // error code, an undo link, its closing event, and the largest times.
  auto grown_size = [](const RestorePlanV0& plan) {
    const std::uint64_t count = plan.operations.size();
    RestoreTransactionRecord record = record_in(plan, Status::BEFORE_STATE_CAPTURED, count, count, true);
    // Sixty-four bytes leave room beyond the codes used in this test; the longest,
    // vellum_restore_before_state_unverified, has 38. The sizes checked below match only if begin
    // reserves the same room for the error as this line does.
    record.last_error = std::string(64, 'e');
    record.undoes_restore_id = hex64('0');
    // The largest signed 64-bit value has 19 digits, while the present time has 13, so a time of
    // any later date still fits the space counted here.
    record.terminal_event_recorded_at_unix_ms = std::numeric_limits<std::int64_t>::max();
    record.updated_at_unix_ms = std::numeric_limits<std::int64_t>::max();
    record.plan.operations.clear();  // kept apart: the journal holds null in their place
    auto text = vr::write_journal({"z88_vellum_restore_journal_v1", {record}});
    EXPECT_TRUE(text.has_value());
    // The cleared vector is written as "[]", but a record whose operations are kept apart holds
    // "null". Swapping the one length for the other adds the two bytes that the real journal will
    // have.
    return text ? text->size() - std::string_view("[]").size() + std::string_view("null").size() : 0;
  };
  // Worked out from small plans, then checked once on the large one.
  const std::size_t empty = grown_size(plan_of(0, 1));
  // The difference between a plan with one long path and one with none is the price of a path:
  // 4000 bytes, two quotes and a comma, 4003 in all. Dividing the free space by it gives the
  // number of paths, a little over a thousand, without building large plans in a search.
  std::size_t paths = (pavo::kRestoreJournalLimit - empty) / (grown_size(plan_of(1, 1)) - empty);
  std::size_t full = grown_size(plan_of(paths, 1));
  // The price was measured with one-digit counters. Past a thousand operations the two progress
  // counters, create_count and target_write_bytes have four digits each, 12 bytes more in total,
  // which can push the estimate over the limit. Giving up one path makes up for that.
  if (full > pavo::kRestoreJournalLimit) full = grown_size(plan_of(--paths, 1));  // longer counters
  ASSERT_LE(full, pavo::kRestoreJournalLimit);
  // The size was measured with a pad of 1, so the bytes still free are added to that 1. If 500
  // bytes were free, the pad would be 501.
  const std::size_t pad = 1 + pavo::kRestoreJournalLimit - full;
  // A pad as long as a full path would mean that the number of paths was estimated too low, and
  // would make the last path longer than the others.
  ASSERT_LT(pad, kPathLength);
  const RestorePlanV0 plan = plan_of(paths, pad);
  ASSERT_EQ(grown_size(plan), pavo::kRestoreJournalLimit);

  // One byte more could not reach its end, and is refused before anything is written.
  EXPECT_EQ(error_of(vr::begin_restore_transaction(plan_of(paths, pad + 1))), RestoreError::store_failed);
  // An empty result shows that the refused begin left no record for the project. It also means
  // that the begin below starts fresh and replaces nothing.
  auto none = vr::load_restore_transaction("big");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto begun = vr::begin_restore_transaction(plan);
  ASSERT_TRUE(begun.has_value()) << pavo::code(begun.error());
  const std::string hash = plan.plan_hash;
  for (Status next : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED, Status::MUTATING}) {
    auto moved = vr::transition_restore_transaction("big", hash, next);
    ASSERT_TRUE(moved.has_value()) << pavo::code(moved.error());
  }
  const std::uint64_t count = plan.operations.size();
  // The run stops one operation short of the end, with a real error code, so the record takes on
  // its longer fields step by step as it would in use.
  auto stopped = vr::persist_progress("big", hash, count - 1, count - 1, Status::PARTIAL,
                                      "vellum_restore_before_state_unverified");
  ASSERT_TRUE(stopped.has_value()) << pavo::code(stopped.error());
  auto closed = vr::record_terminal_event("big", stopped->restore_id, hex64('e'), kNow);
  ASSERT_TRUE(closed.has_value()) << pavo::code(closed.error());
  // The file may stay below the limit, because begin reserves for the largest values while this
  // run has 13-digit times, a shorter error code and no undo link.
  EXPECT_LE(file_text().size(), pavo::kRestoreJournalLimit);
}

// ---- begin ----------------------------------------------------------------------------

TEST_F(RestoreJournalTest, BeginRecordsAFreshPreviewWithANewRestoreId) {
  const RestorePlanV0 plan = small_plan("proj");
  // The clock is moved on from kNow, the creation time in the plan, so the check of updated_at
  // below shows that begin reads the clock and does not take over the plan's time.
  env_.stop_clock(kNow + 10);
  auto first = vr::begin_restore_transaction(plan, counting_ids());
  ASSERT_TRUE(first.has_value()) << pavo::code(first.error());
  EXPECT_EQ(first->schema_version, "z88_vellum_restore_journal_v1");
  // The id depends only on the plan and the source values, so it can be computed again here from
  // the first count that the reader gave out.
  EXPECT_EQ(first->restore_id, vr::new_restore_id(plan, {77, 1700000000, 1}));
  EXPECT_EQ(first->plan, plan);
  EXPECT_EQ(first->status, Status::PREVIEWED);
  EXPECT_EQ(first->next_operation_index, 0u);
  EXPECT_EQ(first->completed_operations, 0u);
  EXPECT_FALSE(first->undoes_restore_id || first->last_error || first->terminal_event_hash ||
               first->terminal_event_recorded_at_unix_ms);
  EXPECT_EQ(first->updated_at_unix_ms, kNow + 10);
  EXPECT_EQ(file_text(), *vr::write_journal({"z88_vellum_restore_journal_v1", {*first}}));

  // The same plan again: a new id, and the unstarted preview is replaced.
  auto second = vr::begin_restore_transaction(plan, counting_ids());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->restore_id, vr::new_restore_id(plan, {77, 1700000000, 2}));
  auto loaded = vr::load_restore_transaction("proj");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, *second);

  // With the real process id and clock, two begins differ as well.
  auto a = vr::begin_restore_transaction(plan);
  auto b = vr::begin_restore_transaction(plan);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->restore_id, b->restore_id);

  // No time for the id: nothing is written.
  const std::string before = file_text();
  EXPECT_EQ(error_of(vr::begin_restore_transaction(plan, [] { return std::optional<vr::RestoreIdSource>(); })),
            RestoreError::store_failed);
  EXPECT_EQ(file_text(), before);

  // An invalid plan is refused with its own code and writes nothing.
  RestorePlanV0 tampered = plan;
  // The total no longer matches the plan, which is a matter of integrity. The plan is then copied
  // afresh, so that the next case has only its own change: a project id of 257 characters, one
  // over the longest accepted, which is invalid.
  tampered.create_count = 7;
  EXPECT_EQ(error_of(vr::begin_restore_transaction(tampered)), RestoreError::integrity_failed);
  tampered = plan;
  tampered.project_id = std::string(257, 'p');
  EXPECT_EQ(error_of(vr::begin_restore_transaction(tampered)), RestoreError::invalid);
  EXPECT_EQ(file_text(), before);
}

TEST_F(RestoreJournalTest, BeginKeepsRecordsInBytewiseProjectOrder) {
  // The projects arrive unsorted. In bytewise order "B" precedes "a", because capitals have lower
  // codes, and "a" precedes "ab", because a prefix comes first; an order that ignored case would
  // fail here.
  for (const char* project : {"b", "ab", "B", "a"}) {
    ASSERT_TRUE(vr::begin_restore_transaction(small_plan(project)).has_value()) << project;
  }
  const std::string text = file_text();
  std::vector<std::size_t> at;
  for (const char* project : {"B", "a", "ab", "b"}) {
    at.push_back(text.find("\"project_id\":\"" + std::string(project) + "\""));
  }
  // Absence is ruled out before the order is checked. npos is the largest value of its type, so a
  // missing last project would still look sorted.
  for (const auto position : at) ASSERT_NE(position, std::string::npos);
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  // A journal found out of order is sorted by the next begin.
  store_journal({record_in(small_plan("z"), Status::COMPLETED), record_in(small_plan("c"), Status::COMPLETED)});
  ASSERT_TRUE(vr::begin_restore_transaction(small_plan("m")).has_value());
  const std::string sorted = file_text();
  EXPECT_LT(sorted.find("\"project_id\":\"c\""), sorted.find("\"project_id\":\"m\""));
  EXPECT_LT(sorted.find("\"project_id\":\"m\""), sorted.find("\"project_id\":\"z\""));
}

TEST_F(RestoreJournalTest, BeginReplacesOnlyFinishedOrUnstartedRecords) {
  const RestorePlanV0 old_plan = small_plan("proj", "old");
  const RestorePlanV0 new_plan = small_plan("proj", "new");
  struct Case {
    RestoreTransactionRecord existing;
    bool replaced;
  };
  // The table varies one thing at a time. COMPLETED and FAILED give way as they are; PARTIAL and
  // UNKNOWN give way only with their closing event; the three early statuses give way only while
  // both counters are zero, so the last two rows raise one counter each. MUTATING, RECONCILING and
  // VERIFIED hold their place.
  std::vector<Case> cases = {
      {record_in(old_plan, Status::COMPLETED), true},
      {record_in(old_plan, Status::FAILED), true},
      {record_in(old_plan, Status::PARTIAL, 2, 2, true), true},
      {record_in(old_plan, Status::UNKNOWN, 1, 1, true), true},
      {record_in(old_plan, Status::PREVIEWED), true},
      {record_in(old_plan, Status::AUTHORIZED), true},
      {record_in(old_plan, Status::BEFORE_STATE_CAPTURED), true},
      {record_in(old_plan, Status::PARTIAL, 2, 2), false},
      {record_in(old_plan, Status::UNKNOWN), false},
      {record_in(old_plan, Status::MUTATING), false},
      {record_in(old_plan, Status::RECONCILING), false},
      {record_in(old_plan, Status::VERIFIED), false},
      {record_in(old_plan, Status::PREVIEWED, 1, 0), false},
      {record_in(old_plan, Status::AUTHORIZED, 0, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(pavo::restore_status_text(c.existing.status)) + " " +
                 std::to_string(c.existing.next_operation_index) + "/" +
                 std::to_string(c.existing.completed_operations));
    // The neighbour is in MUTATING, which would block a begin for its own project. It must neither
    // block this one nor be changed, and it sorts before "proj", so the new record is expected at
    // index 1.
    store_journal({record_in(small_plan("other"), Status::MUTATING), c.existing});
    const std::string before = file_text();
    auto begun = vr::begin_restore_transaction(new_plan);
    if (c.replaced) {
      ASSERT_TRUE(begun.has_value()) << pavo::code(begun.error());
      auto journal = vr::parse_journal(file_text());
      ASSERT_TRUE(journal.has_value());
      ASSERT_EQ(journal->records.size(), 2u);
      EXPECT_EQ(journal->records[1], *begun);
      EXPECT_EQ(journal->records[0].plan.project_id, "other");
    } else {
      EXPECT_EQ(error_of(begun), RestoreError::conflict);
      EXPECT_EQ(file_text(), before);
    }
  }
}

// ---- transition and progress -------------------------------------------------------------

TEST_F(RestoreJournalTest, TransitionsFollowTheTableAndNothingElse) {
  const RestorePlanV0 plan = small_plan("proj");
  // Twelve of the 100 pairs are allowed. COMPLETED, PARTIAL, FAILED and UNKNOWN have no way out,
  // and a move from a status to itself is refused like the other pairs not listed.
  const std::set<std::pair<Status, Status>> allowed = {
      {Status::PREVIEWED, Status::AUTHORIZED},       {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED},
      {Status::BEFORE_STATE_CAPTURED, Status::MUTATING}, {Status::MUTATING, Status::RECONCILING},
      {Status::MUTATING, Status::PARTIAL},           {Status::MUTATING, Status::FAILED},
      {Status::MUTATING, Status::UNKNOWN},           {Status::RECONCILING, Status::VERIFIED},
      {Status::RECONCILING, Status::PARTIAL},        {Status::RECONCILING, Status::FAILED},
      {Status::RECONCILING, Status::UNKNOWN},        {Status::VERIFIED, Status::COMPLETED},
  };
  for (const Status from : kAllStatuses) {
    for (const Status to : kAllStatuses) {
      SCOPED_TRACE(std::string(pavo::restore_status_text(from)) + " -> " +
                   std::string(pavo::restore_status_text(to)));
      // The counters are not zero, so a transition that reset them would fail the comparison. The
      // journal is planted again for each pair, because an allowed move changes it.
      RestoreTransactionRecord existing = record_in(plan, from, 3, 2);
      store_journal({existing});
      const std::string before = file_text();
      env_.stop_clock(kNow + 99);
      auto moved = vr::transition_restore_transaction("proj", plan.plan_hash, to);
      if (allowed.contains({from, to})) {
        ASSERT_TRUE(moved.has_value()) << pavo::code(moved.error());
        RestoreTransactionRecord expected = existing;
        expected.status = to;
        expected.updated_at_unix_ms = kNow + 99;
        EXPECT_EQ(*moved, expected) << "only the status and the time change";
        EXPECT_EQ(file_text(), *vr::write_journal({"z88_vellum_restore_journal_v1", {expected}}));
      } else {
        EXPECT_EQ(error_of(moved), RestoreError::conflict);
        EXPECT_EQ(file_text(), before);
      }
    }
  }
}

TEST_F(RestoreJournalTest, TransitionAndProgressNeedTheRecordOfThisPlan) {
  const RestorePlanV0 plan = small_plan("proj", "one");
  const RestorePlanV0 other = small_plan("proj", "two");
  store_journal({record_in(plan, Status::MUTATING)});
  // Three cases are told apart here: a record that exists but belongs to another plan is a
  // conflict, a project with no record is invalid, and so is a hash of 63 digits, which is
  // malformed before it is compared.
  EXPECT_EQ(error_of(vr::transition_restore_transaction("proj", other.plan_hash, Status::RECONCILING)),
            RestoreError::conflict);
  EXPECT_EQ(error_of(vr::persist_progress("proj", other.plan_hash, 1, 1, Status::MUTATING, std::nullopt)),
            RestoreError::conflict);
  EXPECT_EQ(error_of(vr::transition_restore_transaction("none", plan.plan_hash, Status::RECONCILING)),
            RestoreError::invalid);
  EXPECT_EQ(error_of(vr::persist_progress("none", plan.plan_hash, 1, 1, Status::MUTATING, std::nullopt)),
            RestoreError::invalid);
  EXPECT_EQ(error_of(vr::transition_restore_transaction("proj", plan.plan_hash.substr(1), Status::RECONCILING)),
            RestoreError::invalid);
}

TEST_F(RestoreJournalTest, ProgressSetsCountersStatusAndLastErrorWithoutTheMoveTable) {
  const RestorePlanV0 plan = small_plan("proj");
  store_journal({record_in(plan, Status::MUTATING)});
  env_.stop_clock(kNow + 1);
  auto failed = vr::persist_progress("proj", plan.plan_hash, 1, 1, Status::PARTIAL, "write_target_changed");
  ASSERT_TRUE(failed.has_value()) << pavo::code(failed.error());
  EXPECT_EQ(failed->status, Status::PARTIAL);
  EXPECT_EQ(failed->last_error, "write_target_changed");
  EXPECT_EQ(failed->updated_at_unix_ms, kNow + 1);

  // No check of moves here, and an absent error clears the stored one.
  env_.stop_clock(kNow + 2);
  // PARTIAL to RECONCILING is not in the move table, so a transition would refuse it; progress
  // writes it as given. The caller is the one who must pass a status that makes sense.
  auto done = vr::persist_progress("proj", plan.plan_hash, 4, 3, Status::RECONCILING, std::nullopt);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->next_operation_index, 4u);
  EXPECT_EQ(done->completed_operations, 3u);
  EXPECT_EQ(done->status, Status::RECONCILING);
  EXPECT_FALSE(done->last_error);
  EXPECT_EQ(done->updated_at_unix_ms, kNow + 2);
  auto loaded = vr::load_restore_transaction("proj");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, *done);
}

// ---- undo, terminal event, discard ------------------------------------------------------------

TEST_F(RestoreJournalTest, MarkAsUndoTiesOnlyAFreshPreview) {
  const RestorePlanV0 plan = small_plan("proj");
  auto begun = vr::begin_restore_transaction(plan);
  ASSERT_TRUE(begun.has_value());
  const std::string id = begun->restore_id;
  // The project has a fresh preview, but under another id, so the caller's view is out of date and
  // the answer is conflict. The letter G in the last call is not a hexadecimal digit, which makes
  // that hash invalid.
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("proj", hex64('9'), hex64('2'))), RestoreError::conflict);
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("none", id, hex64('2'))), RestoreError::invalid);
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("proj", id, hex64('G'))), RestoreError::invalid);

  env_.stop_clock(kNow + 5);
  auto marked = vr::mark_restore_as_undo("proj", id, hex64('2'));
  ASSERT_TRUE(marked.has_value()) << pavo::code(marked.error());
  EXPECT_EQ(marked->undoes_restore_id, hex64('2'));
  EXPECT_EQ(marked->updated_at_unix_ms, kNow + 5);
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("proj", id, hex64('3'))), RestoreError::conflict) << "already marked";

  // The planted record carries id hex64('1') and the call names it, so the refusal comes from the
  // status here, and from the completed counter in the case after it.
  store_journal({record_in(plan, Status::AUTHORIZED)});
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("proj", hex64('1'), hex64('2'))), RestoreError::conflict);
  store_journal({record_in(plan, Status::PREVIEWED, 0, 1)});
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("proj", hex64('1'), hex64('2'))), RestoreError::conflict);

  // begin with an undone restore records it directly.
  store_journal({});
  // The journal was emptied first, because the record planted above has a completed operation and
  // would block the begin. Here id and undo link come from the caller and are stored in one step,
  // with no separate marking.
  auto undo = vr::begin_restore_transaction_with_undo(plan, hex64('4'), hex64('5'));
  ASSERT_TRUE(undo.has_value());
  EXPECT_EQ(undo->restore_id, hex64('4'));
  EXPECT_EQ(undo->undoes_restore_id, hex64('5'));
}

TEST_F(RestoreJournalTest, TheTerminalEventIsRecordedOnceAndRepeatsAreIdempotent) {
  const RestorePlanV0 plan = small_plan("proj");
  store_journal({record_in(plan, Status::PARTIAL, 2, 2)});
  EXPECT_EQ(error_of(vr::record_terminal_event("proj", hex64('9'), hex64('e'), 10)), RestoreError::conflict);
  EXPECT_EQ(error_of(vr::record_terminal_event("none", hex64('1'), hex64('e'), 10)), RestoreError::invalid);
  // The event time must be above zero, and the hash in the next call is refused for its capital
  // letters: only lower-case digits are accepted.
  EXPECT_EQ(error_of(vr::record_terminal_event("proj", hex64('1'), hex64('e'), 0)), RestoreError::invalid);
  EXPECT_EQ(error_of(vr::record_terminal_event("proj", hex64('1'), hex64('E'), 10)), RestoreError::invalid);

  env_.stop_clock(kNow + 7);
  auto first = vr::record_terminal_event("proj", hex64('1'), hex64('e'), 10);
  ASSERT_TRUE(first.has_value()) << pavo::code(first.error());
  EXPECT_EQ(first->terminal_event_hash, hex64('e'));
  EXPECT_EQ(first->terminal_event_recorded_at_unix_ms, 10);
  EXPECT_EQ(first->updated_at_unix_ms, kNow + 7);
  EXPECT_EQ(first->status, Status::PARTIAL) << "the status is not looked at";

  env_.stop_clock(kNow + 8);
  // The repeat names the same hash but another time, 20. The stored record keeps time 10 and its
  // stamp of kNow + 7, so the hash alone decides what counts as a repeat and the first call wins.
  auto repeat = vr::record_terminal_event("proj", hex64('1'), hex64('e'), 20);
  ASSERT_TRUE(repeat.has_value()) << pavo::code(repeat.error());
  EXPECT_EQ(*repeat, *first);
  EXPECT_EQ(error_of(vr::record_terminal_event("proj", hex64('1'), hex64('f'), 10)), RestoreError::conflict);

  // A terminal record with its event may be replaced by the next preview.
  EXPECT_TRUE(vr::begin_restore_transaction(small_plan("proj", "next")).has_value());
}

TEST_F(RestoreJournalTest, DiscardRemovesOnlyUnstartedRecords) {
  // With nothing to discard the call succeeds and returns false; true is kept for a record that
  // was removed.
  auto none = vr::discard_restore_preview("proj");
  ASSERT_TRUE(none.has_value()) << pavo::code(none.error());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::exists(journal_path())) << "the journal is written even without a record";

  const RestorePlanV0 plan = small_plan("proj");
  const RestorePlanV0 kept = small_plan("kept");
  // BEFORE_STATE_CAPTURED still counts as unstarted, since mutation begins with the next status.
  // The second project shows that only the named one loses its record.
  store_journal({record_in(kept, Status::PREVIEWED), record_in(plan, Status::BEFORE_STATE_CAPTURED)});
  auto removed = vr::discard_restore_preview("proj");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  auto journal = vr::parse_journal(file_text());
  ASSERT_TRUE(journal.has_value());
  ASSERT_EQ(journal->records.size(), 1u);
  EXPECT_EQ(journal->records[0].plan.project_id, "kept");

  // A COMPLETED record is refused here although a begin would replace it: discard is for previews
  // and does not clear away the result of a finished restore.
  for (const auto& started : {record_in(plan, Status::MUTATING), record_in(plan, Status::PREVIEWED, 0, 1),
                              record_in(plan, Status::COMPLETED)}) {
    store_journal({started});
    const std::string before = file_text();
    EXPECT_EQ(error_of(vr::discard_restore_preview("proj")), RestoreError::conflict);
    EXPECT_EQ(file_text(), before);
  }
}

TEST_F(RestoreJournalTest, MalformedProjectIdsAreRefusedBeforeTheStoreIsTouched) {
  const std::string h = hex64('1');
  // The last id is valid UTF-8: the two bytes form U+009F, a control character above the ASCII
  // range, so a check for low byte values alone would miss it. The trace prints the size, as
  // control characters would not show up well in the output.
  for (const std::string& id : {std::string(), std::string(257, 'p'), std::string("a\tb"), std::string("a\xC2\x9F")}) {
    SCOPED_TRACE(id.size());
    EXPECT_EQ(error_of(vr::load_restore_transaction(id)), RestoreError::invalid);
    EXPECT_EQ(error_of(vr::transition_restore_transaction(id, h, Status::AUTHORIZED)), RestoreError::invalid);
    EXPECT_EQ(error_of(vr::mark_restore_as_undo(id, h, h)), RestoreError::invalid);
    EXPECT_EQ(error_of(vr::record_terminal_event(id, h, h, 1)), RestoreError::invalid);
    EXPECT_EQ(error_of(vr::discard_restore_preview(id)), RestoreError::invalid);
  }
  // This is the other side of the limit: 256 characters are accepted, 257 are not.
  EXPECT_TRUE(vr::load_restore_transaction(std::string(256, 'p')).has_value());
}

// ---- the store lock ----------------------------------------------------------------------------

TEST_F(RestoreJournalTest, PageTransactionsFailAtOnceWhileExecutionWaitsOutABriefLock) {
  const RestorePlanV0 plan = small_plan("proj");
  store_journal({record_in(plan, Status::MUTATING)});
  auto store = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  // The lock is taken through the test's own store object on this same thread. A transaction that
  // waited without end for it would hang the test, because nobody else could release it.
  auto held = store->lock();
  ASSERT_TRUE(held.has_value());

  const auto busy = RestoreError::store_failed;
  EXPECT_EQ(error_of(vr::load_restore_transaction("proj")), busy);
  EXPECT_EQ(error_of(vr::begin_restore_transaction(small_plan("other"))), busy);
  EXPECT_EQ(error_of(vr::mark_restore_as_undo("proj", hex64('1'), hex64('2'))), busy);
  EXPECT_EQ(error_of(vr::discard_restore_preview("other")), busy);

  // Released a moment after the progress write began: it waits and lands.
  std::promise<void> calling;
  // The lock moves into the thread, which becomes its only owner. The lambda is mutable so that
  // the lock can be moved on into a local, whose end of scope releases it after the sleep.
  std::thread releaser([lock = std::move(*held), began = calling.get_future()]() mutable {
    began.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pavo::files::FileLock released = std::move(lock);
  });
  // The signal is given right before the write, so the 200 milliseconds cannot run out while the
  // main thread is still getting there.
  calling.set_value();
  auto progressed = vr::persist_progress("proj", plan.plan_hash, 1, 1, Status::MUTATING, std::nullopt);
  // The join comes before the fatal assertion. A failed assertion returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  releaser.join();
  ASSERT_TRUE(progressed.has_value()) << pavo::code(progressed.error());
  EXPECT_EQ(progressed->completed_operations, 1u);
}

TEST_F(RestoreJournalTest, ALockHeldLongerThanTheWaitFailsExecutionTransactions) {
  const RestorePlanV0 plan = small_plan("proj");
  store_journal({record_in(plan, Status::MUTATING)});
  const std::string before = file_text();
  auto store = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  // The lock sits in an optional outside the block, so it outlives the result it was moved from
  // and can be released at a chosen point.
  std::optional<pavo::files::FileLock> held;
  {
    auto taken = store->lock();
    ASSERT_TRUE(taken.has_value());
    held.emplace(std::move(*taken));
  }
  // Held until the write has given up waiting.
  auto progressed = vr::persist_progress("proj", plan.plan_hash, 1, 1, Status::MUTATING, std::nullopt);
  // The call above returned while this thread still held the lock, so its wait has a limit.
  // Releasing here, before the checks, lets the last transition take the lock and show that the
  // timeout left the store usable.
  held.reset();
  EXPECT_EQ(error_of(progressed), RestoreError::store_failed);
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(vr::transition_restore_transaction("proj", plan.plan_hash, Status::RECONCILING).has_value());
}

}  // namespace
