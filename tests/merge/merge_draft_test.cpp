/*
 * Checks the JSON form of a merge draft, the rules a draft must meet, and the lookup of one file's
 * bytes in a stored state. The draft tests start from the fixture's sample draft and spoil one
 * thing at a time, in the written text, in the parsed tree or in the struct itself. Reading and
 * validating are separate steps here: read_draft judges keys and types, validate_draft judges the
 * values, so a draft may read and still be refused. The last test needs no draft and works on a
 * state built by the fixture.
 */
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "draft_fixture.h"

namespace pavo::merge_test {
namespace {

using json::OrderedJson;

// A failed EXPECT does not end the test, so a draft that cannot be written yields an empty string
// here and the result is not dereferenced.
std::string text_of(const MergeDraftV0& draft) {
  auto text = mc::draft_text(draft);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Changes the first occurrence only. A needle that is not in the text fails the test, because the
// text would otherwise come back unchanged and the case would no longer test what its name says.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MergeDraftJson, RoundTripsByteForByteWithKeysInFieldOrder) {
  const MergeDraftV0 draft = sample_draft();
  const std::string text = text_of(draft);
  auto read = mc::read_draft(text);
  ASSERT_TRUE(read.has_value());
  // Equal structs would not show a change in key order or spacing, so the draft is also written
  // again and compared as text.
  EXPECT_EQ(*read, draft);
  EXPECT_EQ(text_of(*read), text);

  const std::string m(64, 'd');
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind("{\"schema_version\":\"z88_vellum_merge_draft_v0\",\"merge_id\":\"" + m, 0), 0u);
  // The fragments run across several keys, so a moved key, added white space or a left-out null
  // breaks the match. They are looked up one by one, and their order among themselves is not
  // tested. The list must hold one type, hence the std::string around the fragments made of
  // literals alone. The byte_len of 14 counts UTF-8 bytes before JSON escaping: x and its line
  // break 2, the quoted word 8, the space 1, the accented letter 2, the last line break 1.
  for (const std::string& fragment : {
           "\",\"project_id\":\"project-a\",\"base_state_root\":\"" + std::string(64, 'b') +
               "\",\"ours_timeline_id\":\"main\",\"ours_state_root\":\"" + std::string(64, 'a') +
               "\",\"theirs_timeline_id\":\"feature\",\"theirs_state_root\":\"" + std::string(64, 'c') +
               "\",\"plan_path_count\":4,\"paths\":[{\"relative_path\":\"a\",\"decision\":\"OURS\",\"base\":null,",
           "{\"conflict_id\":\"" + std::string(64, '2') + "\",\"merge_id\":\"" + m +
               "\",\"conflict_type\":\"DIRECTORY_FILE\",\"relative_path\":\"a\",\"related_paths\":[\"a/b\"],"
               "\"base\":null,\"ours\":null,\"theirs\":null,\"resolution_state\":\"OPEN\",\"resolution\":null}",
           std::string("\"resolution_state\":\"RESOLVED\",\"resolution\":{\"kind\":\"OURS\",\"result\":null,"
                       "\"manual_utf8\":null,\"path_results\":[{\"relative_path\":\"r\",\"result\":null},"),
           "\"auto_resolutions\":[{\"relative_path\":\"merged.txt\",\"result\":{\"blob_hash\":\"" +
               sha256_hex("x\n\"quoted\" \xc3\xa9\n") +
               "\",\"byte_len\":14,\"executable\":false},\"merged_utf8\":\"x\\n\\\"quoted\\\" \xc3\xa9\\n\"}",
           std::string("],\"unresolved_required_conflicts\":1,\"created_at_unix_ms\":1700000000000,"
                       "\"updated_at_unix_ms\":1700000000500}"),
       }) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\nin " << text;
  }
}

TEST(MergeDraftJson, ReaderIsStrict) {
  const std::string good = text_of(sample_draft());
  // Parses the good text afresh on each call, so a case never sees the change made by another one.
  const auto ordered = [&](const std::function<void(OrderedJson&)>& change) {
    auto value = json::read_strict_ordered(good);
    EXPECT_TRUE(value.has_value());
    change(*value);
    return json::compact(*value);
  };
  // The flag tells whether read_draft accepts the text, not whether the draft is valid.
  struct Case {
    std::string name, text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"white space after the value", good + " \n", true},
      {"text after the value", good + "x", false},
      {"extra key", replaced(good, "{\"schema_version\"", "{\"extra\":1,\"schema_version\""), false},
      {"duplicated key", replaced(good, "{\"schema_version\"", "{\"merge_id\":\"x\",\"schema_version\""), false},
      {"missing auto_resolutions", ordered([](OrderedJson& j) { j.erase("auto_resolutions"); }), false},
      {"missing created time", ordered([](OrderedJson& j) { j.erase("created_at_unix_ms"); }), false},
      {"state in lower case", replaced(good, "\"OPEN\"", "\"open\""), false},
      {"type in lower case", replaced(good, "\"DIRECTORY_FILE\"", "\"directory_file\""), false},
      {"type not one of the nine", replaced(good, "\"DIRECTORY_FILE\"", "\"CONFLICT\""), false},
      {"type as a one-key object", replaced(good, "\"DIRECTORY_FILE\"", "{\"DIRECTORY_FILE\":null}"), false},
      {"kind in lower case", replaced(good, "\"kind\":\"OURS\"", "\"kind\":\"ours\""), false},
      {"draft as an array of its values", ordered([](OrderedJson& j) {
         // The array keeps the values in their order and loses only the keys, so its refusal shows
         // that fields are not matched by position.
         OrderedJson values = OrderedJson::array();
         for (auto& [key, value] : j.items()) values.push_back(value);
         // Assigned after the loop, because the loop still walks the members of the old value.
         j = values;
       }),
       false},
      {"conflict as an array of its values", ordered([](OrderedJson& j) {
         // Here the outer object stays whole, so the refusal has to come from the nested conflict.
         OrderedJson values = OrderedJson::array();
         for (auto& [key, value] : j["conflicts"][1].items()) values.push_back(value);
         j["conflicts"][1] = values;
       }),
       false},
      {"negative count", ordered([](OrderedJson& j) { j["plan_path_count"] = -4; }), false},
      {"count as a fraction", ordered([](OrderedJson& j) { j["unresolved_required_conflicts"] = 1.0; }), false},
      {"negative times read (validation refuses them)", ordered([](OrderedJson& j) {
         // Both numbers fit a signed 64-bit field, the second being its lowest value. The reader
         // does not compare them with zero or with each other.
         j["created_at_unix_ms"] = -5;
         j["updated_at_unix_ms"] = std::numeric_limits<std::int64_t>::min();
       }),
       true},
      {"missing related_paths", ordered([](OrderedJson& j) { j["conflicts"][0].erase("related_paths"); }), false},
      {"missing resolution_state", ordered([](OrderedJson& j) { j["conflicts"][0].erase("resolution_state"); }), false},
      {"missing optional identities and resolution", ordered([](OrderedJson& j) {
         // These fields are optional in the struct, so a missing key is accepted where the writer
         // puts null. A missing related_paths or resolution_state is refused in the cases above.
         for (auto key : {"base", "ours", "theirs", "resolution"}) j["conflicts"][1].erase(key);
         j["paths"][0].erase("base");
         j["conflicts"][2]["resolution"]["path_results"][0].erase("result");
       }),
       true},
      {"resolution without path_results",
       ordered([](OrderedJson& j) { j["conflicts"][0]["resolution"].erase("path_results"); }), false},
      {"auto-resolution without result", ordered([](OrderedJson& j) { j["auto_resolutions"][0]["result"] = nullptr; }),
       false},
      {"auto-resolution without merged text",
       ordered([](OrderedJson& j) { j["auto_resolutions"][0].erase("merged_utf8"); }), false},
      {"extra key in a resolved path",
       ordered([](OrderedJson& j) { j["conflicts"][2]["resolution"]["path_results"][0]["x"] = 1; }), false},
      {"related path that is not text", ordered([](OrderedJson& j) { j["conflicts"][1]["related_paths"][0] = 1; }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mc::read_draft(c.text).has_value(), c.reads);
  }

  // Resolution keys `result` and `manual_utf8` may be missing: both absent.
  auto bare =
      mc::read_draft(replaced(good, "\"kind\":\"OURS\",\"result\":null,\"manual_utf8\":null,", "\"kind\":\"OURS\","));
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(bare->conflicts[2].resolution.has_value());
  EXPECT_FALSE(bare->conflicts[2].resolution->result.has_value());
  EXPECT_FALSE(bare->conflicts[2].resolution->manual_utf8.has_value());
  // Equality with the sample, whose text has null for both keys, shows that a missing key and a
  // null read as the same value.
  EXPECT_EQ(*bare, sample_draft());
}

TEST(MergeDraftJson, TextThatWouldNotReadBackIsNotWritten) {
  MergeDraftV0 draft = sample_draft();
  // The byte 0xFF cannot occur in UTF-8, and JSON text has to be UTF-8, so the writer must answer
  // with an error.
  draft.auto_resolutions[0].merged_utf8 = "bad \xff byte";
  EXPECT_EQ(error_of(mc::draft_text(draft)), MergeConflictError::invalid);
}

TEST(MergeDraftValidation, TestsInTheirOrder) {
  using E = MergeConflictError;
  // An empty error means that the changed draft passes validation.
  struct Case {
    std::string name;
    std::function<void(MergeDraftV0&)> change;
    std::optional<E> error;
  };
  const std::vector<Case> cases = {
      {"sample", [](MergeDraftV0&) {}, std::nullopt},
      {"empty draft with equal times",
       [](MergeDraftV0& d) {
         // The two counts have to follow the lists, so they are set to zero together with them.
         // Equal times pass, since the update time may not be lower than the creation time but
         // need not be higher.
         d.paths.clear();
         d.plan_path_count = 0;
         d.auto_resolutions.clear();
         d.conflicts.clear();
         d.unresolved_required_conflicts = 0;
         d.updated_at_unix_ms = d.created_at_unix_ms;
       },
       std::nullopt},
      {"schema tag", [](MergeDraftV0& d) { d.schema_version = "z88_vellum_merge_draft_v1"; }, E::invalid},
      {"merge id of 63", [](MergeDraftV0& d) { d.merge_id.pop_back(); }, E::invalid},
      {"merge id of 65", [](MergeDraftV0& d) { d.merge_id += "d"; }, E::invalid},
      {"merge id of 64 non-hex characters passes",
       [](MergeDraftV0& d) {
         // Only the length of the id is tested. The conflicts repeat the id and must match it, so
         // they change too; otherwise the outcome would be integrity_failed.
         d.merge_id = std::string(64, 'z');
         for (auto& c : d.conflicts) c.merge_id = d.merge_id;
       },
       std::nullopt},
      {"empty project", [](MergeDraftV0& d) { d.project_id.clear(); }, E::invalid},
      {"short base root", [](MergeDraftV0& d) { d.base_state_root.pop_back(); }, E::invalid},
      {"long theirs root", [](MergeDraftV0& d) { d.theirs_state_root += "c"; }, E::invalid},
      {"timeline ids are not tested",
       [](MergeDraftV0& d) {
         d.ours_timeline_id.clear();
         d.theirs_timeline_id = "\n";
       },
       std::nullopt},
      {"created at 0", [](MergeDraftV0& d) { d.created_at_unix_ms = 0; }, E::invalid},
      {"created before the epoch", [](MergeDraftV0& d) { d.created_at_unix_ms = -1; }, E::invalid},
      {"updated one before created", [](MergeDraftV0& d) { d.updated_at_unix_ms = d.created_at_unix_ms - 1; },
       E::invalid},
      {"path count", [](MergeDraftV0& d) { d.plan_path_count = 5; }, E::invalid},
      {"auto-resolutions a, a/b",
       [](MergeDraftV0& d) {
         // A path sorts before the longer path that it begins.
         d.auto_resolutions[0].relative_path = "a";
         d.auto_resolutions[1].relative_path = "a/b";
       },
       std::nullopt},
      {"auto-resolutions a/b, a-b",
       [](MergeDraftV0& d) {
         // Order goes by bytes: '-' is 0x2D and '/' is 0x2F, so a-b belongs before a/b. An order
         // by path components would put a/b first and accept this list. The next case refuses
         // equal neighbours as well, so the paths must rise strictly.
         d.auto_resolutions[0].relative_path = "a/b";
         d.auto_resolutions[1].relative_path = "a-b";
       },
       E::invalid},
      {"auto-resolutions twice one path",
       [](MergeDraftV0& d) { d.auto_resolutions[1].relative_path = d.auto_resolutions[0].relative_path; }, E::invalid},
      {"two open, count one", [](MergeDraftV0& d) { d.conflicts[0].resolution_state = MergeResolutionState::open; },
       E::invalid},
      {"all resolved, count zero",
       [](MergeDraftV0& d) {
         // This is the sample's one open conflict. Its resolution stays null, so validation
         // compares the count with the states and does not ask a resolved conflict for its
         // resolution.
         d.conflicts[1].resolution_state = MergeResolutionState::resolved;
         d.unresolved_required_conflicts = 0;
       },
       std::nullopt},
      {"conflict of another merge (letter case)",
       [](MergeDraftV0& d) { d.conflicts[2].merge_id = std::string(64, 'D'); }, E::integrity_failed},
      {"conflict merge id too short", [](MergeDraftV0& d) { d.conflicts[0].merge_id.pop_back(); }, E::integrity_failed},
      {"wrong schema tag comes first",
       [](MergeDraftV0& d) {
         // The foreign conflict alone gives integrity_failed, as two cases above show. With both
         // faults the outcome is invalid, so the schema tag is tested before the conflicts.
         d.conflicts[2].merge_id = std::string(64, 'D');
         d.schema_version = "other";
       },
       E::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own fresh sample.
    MergeDraftV0 draft = sample_draft();
    c.change(draft);
    EXPECT_EQ(outcome_of(mc::validate_draft(draft)), c.error);
  }
}

// Adds nothing to the fixture and only gives these tests their own suite name.
class MaterializedBytesTest : public MergeTest {};

TEST_F(MaterializedBytesTest, AnswersTheBytesNothingOrTheKindOfFailure) {
  const std::string root = state(Files{{"a.txt", {"alpha"}}, {"dir/b", {"beta", true}}});
  auto found = mc::materialized_bytes(kProject, root, "dir/b");
  ASSERT_TRUE(found.has_value());
  // The outer value tells whether the lookup worked, the inner one whether the state has that
  // path. A missing file is therefore a success without bytes, not an error.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(std::string((*found)->begin(), (*found)->end()), "beta");
  auto missing = mc::materialized_bytes(kProject, root, "missing.txt");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // An unknown root, a path that climbs out of the tree and an empty project all count as an
  // unavailable state, not as a missing file.
  EXPECT_EQ(error_of(mc::materialized_bytes(kProject, std::string(64, 'e'), "a.txt")),
            MergeConflictError::state_unavailable);
  EXPECT_EQ(error_of(mc::materialized_bytes(kProject, root, "../a.txt")), MergeConflictError::state_unavailable);
  EXPECT_EQ(error_of(mc::materialized_bytes("", root, "a.txt")), MergeConflictError::state_unavailable);
  // The blob is named by its content. The state itself still reads, so the failure belongs to
  // dir/b alone, and a.txt with its other content is not affected.
  damage_blob("beta");
  EXPECT_EQ(error_of(mc::materialized_bytes(kProject, root, "dir/b")), MergeConflictError::integrity_failed);
  // Another file of the same state still reads.
  EXPECT_TRUE(mc::materialized_bytes(kProject, root, "a.txt").has_value());
}

}  // namespace
}  // namespace pavo::merge_test
