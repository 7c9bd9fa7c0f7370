// The journal's file form: the strict reader with its v0 upgrade, the exact
// compact writer and the restore ids.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore_test_support.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace {

using namespace pavo::restore_test;
using pavo::RestoreError;
using pavo::RestoreJournal;
using pavo::RestorePlanV0;
using pavo::RestoreTransactionRecord;

// Holds the clock at 1700000000000 before each test body, so a plan built inside it gets a known
// creation time. The writer test compares whole texts and expects exactly that number in
// `created_at_unix_ms`.
class RestoreJournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.stop_clock(1700000000000); }
  pavo::testing::FixtureEnv env_;
};

// Sets only what has no usable default. The status and counters stay as the record type starts
// them, which the writer test shows as PREVIEWED, 0 and 0. Each record gets the same restore id,
// so a journal of two such records repeats it, and the reader accepts that as long as the projects
// differ.
RestoreTransactionRecord record_for(const RestorePlanV0& plan) {
  RestoreTransactionRecord record;
  record.schema_version = "z88_vellum_restore_journal_v1";
  record.restore_id = hex64('1');
  record.plan = plan;
  record.updated_at_unix_ms = 1700000000500;
  return record;
}

// A failed write is reported as a test failure and gives an empty string, so the caller carries on
// without reading the value of an error.
std::string text_of(const RestoreJournal& journal) {
  auto text = vr::write_journal(journal);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The pattern must be present: an edit that matched nothing would leave the text as it was, and
  // the test would then check the wrong input. The guard after the expectation is needed because
  // `replace` at `npos` throws.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(RestoreJournalFileTest, TheWriterProducesTheExactCompactForm) {
  // `old` exists only on the current side and `n` only on the target side, so the plan holds one
  // DELETE and one CREATE, in that order, and `target_write_bytes` is 3, the length of "abc".
  auto built = build({current("old", "x")}, {target("n", "abc", true)});
  ASSERT_TRUE(built.has_value());
  RestoreTransactionRecord record = record_for(*built);
  record.last_error = std::string("e\x01\t\"\\\xC3\xA9", 7);
  const RestoreJournal journal{"z88_vellum_restore_journal_v1", {record}};

  // Keys stand in a fixed order, not sorted, and fields without a value are written as null
  // instead of being left out. The hashes come from the file contents, so only the layout is
  // spelled out here.
  const std::string plan_text =
      "{\"schema_version\":\"z88_vellum_restore_plan_v0\",\"project_id\":\"proj\",\"target_state_root\":\"" +
      kTargetRoot + "\",\"target_coverage_policy_version\":\"policy-v1\",\"current_checkpoint_id\":\"" + kCheckpoint +
      "\",\"before_restore_state_root\":\"" + kBeforeRoot +
      "\",\"scope\":\"FULL\",\"selected_paths\":[],\"operations\":["
      "{\"relative_path\":\"old\",\"kind\":\"DELETE\",\"expected_current_hash\":\"" +
      sha256_hex("x") +
      "\",\"target_blob_hash\":null,\"target_byte_len\":null,\"target_executable\":null},"
      "{\"relative_path\":\"n\",\"kind\":\"CREATE\",\"expected_current_hash\":null,\"target_blob_hash\":\"" +
      sha256_hex("abc") +
      "\",\"target_byte_len\":3,\"target_executable\":true}],\"create_count\":1,\"replace_count\":0,"
      "\"delete_count\":1,\"remove_directory_count\":0,\"ensure_directory_count\":0,\"mode_update_count\":0,"
      "\"target_write_bytes\":3,\"plan_hash\":\"" +
      built->plan_hash + "\",\"created_at_unix_ms\":1700000000000}";
  // The inner `std::string` is needed because two string literals cannot be joined with `+`.
  const std::string expected = "{\"schema_version\":\"z88_vellum_restore_journal_v1\",\"records\":[" +
                               std::string("{\"schema_version\":\"z88_vellum_restore_journal_v1\",\"restore_id\":\"") +
                               hex64('1') + "\",\"undoes_restore_id\":null,\"plan\":" + plan_text +
                               ",\"status\":\"PREVIEWED\",\"next_operation_index\":0,\"completed_operations\":0,"
                               "\"last_error\":\"e\\u0001\\t\\\"\\\\\xC3\xA9\",\"terminal_event_hash\":null,"
                               "\"terminal_event_recorded_at_unix_ms\":null,\"updated_at_unix_ms\":1700000000500}]}";
  EXPECT_EQ(text_of(journal), expected);
  auto one = vr::write_record(record);
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(expected.find(*one), std::string::npos) << "a record answers in its journal form";

  // What was written reads back as the same journal.
  auto back = vr::parse_journal(expected);
  ASSERT_TRUE(back.has_value()) << pavo::code(back.error());
  EXPECT_EQ(*back, journal);

  // A text that is not UTF-8 cannot be written.
  RestoreJournal broken = journal;
  // The byte 0xFF occurs nowhere in valid UTF-8. The writer answers `invalid`, while the reader
  // answers `integrity_failed` for damaged text.
  broken.records[0].last_error = std::string("\xFF");
  EXPECT_EQ(error_of(vr::write_journal(broken)), RestoreError::invalid);
}

TEST_F(RestoreJournalFileTest, AMissingFileIsAnEmptyVersionOneJournal) {
  auto empty = vr::parse_journal(std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->schema_version, "z88_vellum_restore_journal_v1");
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(text_of(*empty), "{\"schema_version\":\"z88_vellum_restore_journal_v1\",\"records\":[]}");
}

TEST_F(RestoreJournalFileTest, VersionZeroRecordsUpgradeWithStableLegacyIds) {
  const RestorePlanV0 plan = small_plan("proj1");
  // The tag `_journal_v1` occurs twice in this text, in the journal and in its single record.
  // `replaced` changes only the first match, so it is called twice: the second call finds the
  // record's tag because the journal's already reads v0.
  const std::string v1 = text_of({"z88_vellum_restore_journal_v1", {record_for(plan)}});
  std::string v0 = replaced(v1, "_journal_v1", "_journal_v0");
  v0 = replaced(v0, "_journal_v1", "_journal_v0");
  const std::string without_id = replaced(v0, "\"restore_id\":\"" + hex64('1') + "\",", "");
  const std::string empty_id = replaced(v0, hex64('1'), "");

  // An absent id and an empty one are treated alike: both get the id computed from the plan, and
  // the journal and its record both come out marked as version one.
  for (const auto& text : {without_id, empty_id}) {
    auto first = vr::parse_journal(text);
    ASSERT_TRUE(first.has_value()) << pavo::code(first.error());
    EXPECT_EQ(first->schema_version, "z88_vellum_restore_journal_v1");
    ASSERT_EQ(first->records.size(), 1u);
    EXPECT_EQ(first->records[0].schema_version, "z88_vellum_restore_journal_v1");
    EXPECT_EQ(first->records[0].restore_id, vr::legacy_restore_id(plan));
    EXPECT_EQ(vr::parse_journal(text), first) << "the same id on every read";
  }

  // Missing optional keys read as null.
  std::string sparse = replaced(v1, "\"undoes_restore_id\":null,", "");
  // The comma before the first key goes with the two keys, so the text stays valid JSON up to
  // `updated_at_unix_ms`. Writing the parsed journal again must restore each removed null, byte
  // for byte.
  sparse = replaced(sparse, ",\"terminal_event_hash\":null,\"terminal_event_recorded_at_unix_ms\":null", "");
  sparse = replaced(sparse, "\"expected_current_hash\":null,", "");
  auto read = vr::parse_journal(sparse);
  ASSERT_TRUE(read.has_value()) << pavo::code(read.error());
  EXPECT_EQ(text_of(*read), v1);
}

TEST_F(RestoreJournalFileTest, ReadingRulesRefuseTheWholeJournal) {
  const RestorePlanV0 plan_a = small_plan("a");
  const RestorePlanV0 plan_b = small_plan("b");
  // The first record carries a terminal hash together with its time, the pair that the terminal
  // cases below break one half at a time.
  RestoreTransactionRecord terminal = record_for(plan_a);
  terminal.terminal_event_hash = hex64('e');
  terminal.terminal_event_recorded_at_unix_ms = 5;
  const std::string good = text_of({"z88_vellum_restore_journal_v1", {terminal, record_for(plan_b)}});
  // The unedited text must be accepted, or the cases below would be refused for a reason other
  // than their edit.
  ASSERT_TRUE(vr::parse_journal(good).has_value());

  const auto integrity = RestoreError::integrity_failed;
  const std::string b_id = "\"project_id\":\"b\"";
  // Each case makes one edit to the accepted text, at the first match, so longer patterns such as
  // `journal_v1","records` pick out the journal's own tag from a record's. A plan with an unknown
  // schema answers `invalid`, while one whose `create_count` of 2 disagrees with its single CREATE
  // answers `integrity_failed`.
  const std::vector<std::tuple<const char*, std::string, RestoreError>> cases = {
      {"not JSON", "{", integrity},
      {"text after the object", good + "x", integrity},
      {"unknown journal schema", replaced(good, "journal_v1\",\"records", "journal_v2\",\"records"), integrity},
      {"unknown record schema", replaced(good, "journal_v1\",\"restore_id", "journal_vX\",\"restore_id"), integrity},
      {"unknown key in the journal", replaced(good, "{\"schema_version\"", "{\"extra\":1,\"schema_version\""),
       integrity},
      {"unknown key in a record", replaced(good, "\"last_error\"", "\"note\":null,\"last_error\""), integrity},
      {"unknown key in a plan", replaced(good, "\"plan_hash\"", "\"comment\":\"x\",\"plan_hash\""), integrity},
      {"unknown key in an operation", replaced(good, "\"kind\"", "\"mode\":1,\"kind\""), integrity},
      {"repeated key", replaced(good, "\"status\"", "\"status\":\"PREVIEWED\",\"status\""), integrity},
      {"missing required key", replaced(good, "\"next_operation_index\":0,", ""), integrity},
      {"null for a required key", replaced(good, "\"updated_at_unix_ms\":1700000000500",
                                           "\"updated_at_unix_ms\":null"),
       integrity},
      {"unknown status", replaced(good, "\"PREVIEWED\"", "\"previewed\""), integrity},
      {"unknown operation kind", replaced(good, "\"CREATE\"", "\"COPY\""), integrity},
      {"negative counter", replaced(good, "\"completed_operations\":0", "\"completed_operations\":-1"), integrity},
      {"fractional counter", replaced(good, "\"completed_operations\":0", "\"completed_operations\":0.5"), integrity},
      {"duplicate project", replaced(good, b_id, "\"project_id\":\"a\""), integrity},
      {"upper-case restore id", replaced(good, hex64('1'), hex64('A')), integrity},
      {"upper-case undone id",
       replaced(good, "\"undoes_restore_id\":null", "\"undoes_restore_id\":\"" + hex64('F') + "\""), integrity},
      {"terminal hash without time", replaced(good, "\"terminal_event_recorded_at_unix_ms\":5",
                                              "\"terminal_event_recorded_at_unix_ms\":null"),
       integrity},
      {"terminal time zero", replaced(good, "\"terminal_event_recorded_at_unix_ms\":5",
                                      "\"terminal_event_recorded_at_unix_ms\":0"),
       integrity},
      {"terminal time without hash", replaced(good, "\"terminal_event_hash\":\"" + hex64('e') + "\"",
                                              "\"terminal_event_hash\":null"),
       integrity},
      {"upper-case terminal hash", replaced(good, hex64('e'), hex64('E')), integrity},
      {"malformed stored plan", replaced(good, "restore_plan_v0", "restore_plan_v9"), RestoreError::invalid},
      {"stored plan with a changed count", replaced(good, "\"create_count\":1", "\"create_count\":2"), integrity},
  };
  for (const auto& [name, text, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(vr::parse_journal(text)), expected);
  }
}

TEST_F(RestoreJournalFileTest, RecordsOutOfOrderAreAcceptedAsTheyStand) {
  // Project b is written before a and must come back that way: the reader neither sorts the
  // records nor refuses their order.
  const std::string text =
      text_of({"z88_vellum_restore_journal_v1", {record_for(small_plan("b")), record_for(small_plan("a"))}});
  auto read = vr::parse_journal(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->records[0].plan.project_id, "b");
  EXPECT_EQ(read->records[1].plan.project_id, "a");
}

TEST_F(RestoreJournalFileTest, TheValueFormSortsKeysAndWritesAbsentAsNull) {
  EXPECT_TRUE(vr::record_value(std::nullopt).is_null());
  RestoreTransactionRecord record = record_for(small_plan("p"));
  record.status = Status::MUTATING;
  const auto value = vr::record_value(record);
  EXPECT_EQ(value.at("status"), "MUTATING");
  EXPECT_TRUE(value.at("last_error").is_null());
  EXPECT_EQ(value.at("plan").at("operations").at(0).at("kind"), "CREATE");
  EXPECT_TRUE(value.at("plan").at("operations").at(0).at("expected_current_hash").is_null());
  EXPECT_EQ(value.at("plan").at("scope"), "FULL");
  // Here the first key is the alphabetically first one, whereas the file form begins with
  // `schema_version`.
  EXPECT_EQ(value.begin().key(), "completed_operations");
}

TEST(RestoreIds, LegacyAndNewIdsAreHashesOfTheirLines) {
  RestorePlanV0 plan;
  plan.project_id = "proj1";
  plan.plan_hash = hex64('d');
  plan.created_at_unix_ms = 1700000000000;
  // A literal digest pins the legacy id. If the hashed lines changed, old records would get a
  // different id when read.
  EXPECT_EQ(vr::legacy_restore_id(plan), "c08b4cca441e6db95cf113eeb88039c9f427dc28484f2f28433b1f01611329bd");

  const std::string head = "z88_vellum_restore_id_v1\nnew\nproj1\n" + hex64('d') + "\n1700000000000\n";
  // The last line is the seconds times 10^9 plus the nanoseconds, as one decimal number without a
  // newline after it: 1700000000 and 5 give 1700000000000000005.
  EXPECT_EQ(vr::new_restore_id(plan, {4242, 1700000000, 5}), sha256_hex(head + "4242\n1700000000000000005"));
  // Whole seconds times 10^9 does not overflow: computed in 128 bits.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(vr::new_restore_id(plan, {1, max, 999999999}),
            sha256_hex(head + "1\n18446744073709551615999999999"));
  // Zero seconds leave just "7", so the nanoseconds are added as a number and not appended as nine
  // padded digits.
  EXPECT_EQ(vr::new_restore_id(plan, {1, 0, 7}), sha256_hex(head + "1\n7"));

  // The creation time is signed, and a negative one enters the hashed text with its minus sign.
  plan.created_at_unix_ms = -5;
  EXPECT_EQ(vr::legacy_restore_id(plan),
            sha256_hex("z88_vellum_restore_id_v1\nlegacy\nproj1\n" + hex64('d') + "\n-5"));
}

}  // namespace
