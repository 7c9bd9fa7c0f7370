// The package format: JSONL texts both ways, the written package bytes, and
// the form-only readers with their refusals.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portability_fixture.h"

namespace pavo::portability_test {
namespace {

// The SHA-256 of zero bytes. EmptyFullPackageBytes expects it for both payload texts when a
// package holds no events and no checkpoints.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(PortableJsonl, WritesOneCompactLinePerRowAndReadsItBack) {
  // No rows give the empty string, not a lone line feed, which is why an empty package has
  // kEmptyDigest for its payload digests.
  EXPECT_EQ(vp::jsonl(std::vector<PortableEventRow>{}).value(), "");
  const auto rows = make_chain("p", 3);
  const std::string text = vp::jsonl(rows).value();
  // Members in declaration order, no white space, a line feed after each.
  const std::string first = text.substr(0, text.find('\n'));
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test: 0 on a match, npos otherwise. The time is quoted text, whereas chain_position below is a
  // bare integer.
  EXPECT_EQ(first.rfind(R"({"event_id":"p/e1","project_id":"p","occurred_at":"1700000000000",)", 0), 0u) << first;
  EXPECT_NE(first.find(R"(,"chain_position":1,"predecessor_hash":")" + kGenesis + R"(","event_hash":")"),
            std::string::npos);
  // Three rows must give exactly three raw line feeds. A line feed from a row's truth that got
  // through unescaped would raise the count and split the row for a line reader.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The truth's quotes, backslash and line feed travel escaped and come back.
  EXPECT_NE(rows[0].truth_json.find(R"(\n\"quoted\"\\)"), std::string::npos);
  // truth_json is itself JSON text, so its line feed is already a backslash and an n. Writing the
  // row escapes that backslash once more, and reading must undo only this outer layer for the rows
  // to compare equal.
  EXPECT_EQ(vp::parse_jsonl<PortableEventRow>(text).value(), rows);

  const auto checkpoints = make_checkpoints(rows, {2});
  const std::string checkpoint_text = vp::jsonl(checkpoints).value();
  // A checkpoint line is the compact form of checkpoint_to_json plus a line feed, so any change to
  // that function's members or their order also changes the package format.
  EXPECT_EQ(checkpoint_text, json::compact(vs::checkpoint_to_json(checkpoints[0])) + "\n");
  EXPECT_EQ(vp::parse_jsonl<IntegrityCheckpoint>(checkpoint_text).value(), checkpoints);
}

TEST(PortableJsonl, LineEndingsAndBlankLinesReadTheSameRows) {
  const auto rows = make_chain("p", 2);
  const std::string l1 = vp::jsonl(std::vector{rows[0]}).value();
  const std::string l2 = vp::jsonl(std::vector{rows[1]}).value();
  // Cuts the final line feed off each row, so that the variants below supply all their own
  // separators.
  const std::string a = l1.substr(0, l1.size() - 1), b = l2.substr(0, l2.size() - 1);
  // In turn: CRLF endings; blank lines before and between rows with no ending after the last; a
  // lone carriage return at the very end; spaces and a tab around a row. Each must read as the
  // same two rows.
  for (const std::string& text : {a + "\r\n" + b + "\r\n", "\n" + a + "\n\n\r\n" + b, a + "\n" + b + "\r",
                                  "  " + a + " \t\n" + b + "\n\n"}) {
    auto read = vp::parse_jsonl<PortableEventRow>(text);
    // Stops the test here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, rows);
  }
  // Text made only of line ends is a valid list of no rows. Blank here means an empty line: one
  // that holds just spaces or a tab is refused in the next test.
  for (const char* empty : {"", "\n", "\n\n\n", "\r\n\r\n"}) {
    EXPECT_EQ(vp::parse_jsonl<PortableEventRow>(empty).value().size(), 0u) << empty;
  }
}

TEST(PortableJsonl, RefusesAnyLineThatIsNotOneWholeRow) {
  const auto rows = make_chain("p", 1);
  const Json row = value_of(vp::jsonl(rows).value());
  const std::string good = json::compact(row);
  // Works on a copy, so each case differs from the good row in one member. Assigning to a key the
  // row lacks adds it, which is how "sequence" becomes a thirteenth member beside the row's
  // twelve.
  auto with = [&](const char* key, Json value) {
    Json changed = row;
    changed[key] = std::move(value);
    return json::compact(changed);
  };
  Json missing = row;
  missing.erase("recorded_at");
  const json::OrderedJson ordered = json::read_strict_ordered(good).value();
  Json as_array = Json::array();
  for (const auto& [key, value] : ordered.items()) as_array.push_back(Json(value));
  // The repeated member is made by cutting the closing brace and appending text, since a Json
  // object cannot hold one key twice. 1.0 is refused although it equals 1, because the number must
  // be written as an integer. 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a line of spaces between rows", good + "\n   \n" + good + "\n"},
      {"a line of a tab", "\t\n"},
      {"a thirteenth member", with("sequence", 7)},
      {"a missing member", json::compact(missing)},
      {"a repeated member", good.substr(0, good.size() - 1) + R"(,"event_id":"x"})"},
      {"chain_position 1.0", with("chain_position", 1.0)},
      {"chain_position as text", with("chain_position", "1")},
      {"chain_position beyond i64", with("chain_position", 9223372036854775808u)},
      {"a member of another type", with("truth_json", Json::object())},
      {"null for a text", with("event_hash", nullptr)},
      {"the array form", json::compact(as_array)},
      {"two documents on a line", good + good},
      {"text after the row", good + " x"},
      {"a byte order mark", "\xEF\xBB\xBF" + good},
      {"not JSON", "{"},
  };
  // The bad text always follows a good line, so one bad line must fail the whole read instead of
  // returning the rows before it. The byte order mark therefore stands at the start of the second
  // line, not of the text.
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(outcome(vp::parse_jsonl<PortableEventRow>(good + "\n" + text)), "vellum_invalid") << name;
  }
}

// Checkpoint lines are looser than event rows, where an unknown member is refused. The unknown key
// is dropped on reading, so reading and rewriting such a line does not give back its original
// bytes.
TEST(PortableJsonl, CheckpointLinesSkipUnknownKeysButNeedObjects) {
  const auto checkpoints = make_checkpoints(make_chain("p", 2), {2});
  Json line = vs::checkpoint_to_json(checkpoints[0]);
  line["extra"] = "lost";
  auto read = vp::parse_jsonl<IntegrityCheckpoint>(json::compact(line));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, checkpoints);
  // And writing it again drops the key.
  EXPECT_EQ(vp::jsonl(*read).value().find("extra"), std::string::npos);

  const json::OrderedJson ordered = vs::checkpoint_to_json(checkpoints[0]);
  Json as_array = Json::array();
  for (const auto& [key, value] : ordered.items()) as_array.push_back(Json(value));
  Json missing = vs::checkpoint_to_json(checkpoints[0]);
  missing.erase("created_at_unix_ms");
  Json fractional = vs::checkpoint_to_json(checkpoints[0]);
  fractional["checkpoint_sequence"] = 1.0;
  // Tolerance ends at unknown keys: a list of bare values, an absent member and an integer written
  // as 1.0 are each refused.
  for (const Json& bad : {as_array, missing, fractional}) {
    EXPECT_EQ(outcome(vp::parse_jsonl<IntegrityCheckpoint>(json::compact(bad))), "vellum_invalid") << bad;
  }
}

TEST(PortableEventRowEquality, EveryMemberCounts) {
  const auto rows = make_chain("p", 1);
  PortableEventRow other = rows[0];
  EXPECT_EQ(other, rows[0]);
  other.occurred_at = "1700000000002";
  EXPECT_NE(other, rows[0]);
  // Starts again from an equal row, so that the second inequality can come only from
  // chain_position.
  other = rows[0];
  other.chain_position = 2;
  EXPECT_NE(other, rows[0]);
}

TEST(HistoryPackageText, EmptyFullPackageBytes) {
  HistoryPackage p = full_package("p1", {}, {});
  EXPECT_EQ(p.manifest.event_payload_file_sha256, kEmptyDigest);
  EXPECT_EQ(p.manifest.checkpoint_file_sha256, kEmptyDigest);
  // Fixes the written layout: two spaces per level, a set member order, absent values written as
  // null and no line feed after the last brace. The manifest hash is spliced in from the package
  // itself, so this checks its place, not its value; PackageHashes.FixedValues checks the value
  // for the same package.
  const std::string expected = "{\n"
                               "  \"manifest\": {\n"
                               "    \"export_schema_version\": \"z88_vellum_history_export_v1\",\n"
                               "    \"project_id\": \"p1\",\n"
                               "    \"canonical_event_schema_versions\": [\n"
                               "      \"z88_vellum_event_v0\"\n"
                               "    ],\n"
                               "    \"event_count\": 0,\n"
                               "    \"first_chain_position\": null,\n"
                               "    \"last_chain_position\": null,\n"
                               "    \"chain_head_hash\": null,\n"
                               "    \"checkpoint_count\": 0,\n"
                               "    \"latest_checkpoint_hash\": null,\n"
                               "    \"event_payload_file_sha256\": \"" + kEmptyDigest + "\",\n"
                               "    \"checkpoint_file_sha256\": \"" + kEmptyDigest + "\",\n"
                               "    \"exported_at_unix_ms\": 1700000000000,\n"
                               "    \"integrity_status_at_export\": \"VERIFIED\",\n"
                               "    \"manifest_hash\": \"" + p.manifest.manifest_hash + "\"\n"
                               "  },\n"
                               "  \"events_jsonl\": \"\",\n"
                               "  \"checkpoints_jsonl\": \"\"\n"
                               "}";
  EXPECT_EQ(text_of(p), expected);
  EXPECT_EQ(vp::read_package(expected).value(), p);
}

TEST(HistoryPackageText, SliceWithAnchorNestsThePrettyCheckpoint) {
  const auto rows = make_chain("p", 3);
  const auto checkpoints = make_checkpoints(rows, {1});
  // The second argument is the number of rows skipped. Skipping 1 of 3 leaves positions 2 and 3,
  // and the anchor is the checkpoint that ends at position 1, just before the slice.
  HistorySlicePackage p = slice_package(rows, 1, checkpoints[0], "SINCE_LATEST_CHECKPOINT");
  const std::string text = text_of(p);
  EXPECT_NE(text.find("    \"anchor_checkpoint\": {\n      \"checkpoint_id\": \"checkpoint:"), std::string::npos)
      << text;
  // The hash is the anchor's last member, and the comma after the brace shows that more manifest
  // members follow the anchor.
  EXPECT_NE(text.find("      \"checkpoint_hash\": \"" + checkpoints[0].checkpoint_hash + "\"\n    },\n"),
            std::string::npos);
  // JSONL line feeds are escaped inside the one-line string.
  EXPECT_NE(text.find("\\n\"\n}"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(vp::read_slice_package(text).value(), p);

  // A slice from position 1 has the genesis predecessor and no anchor.
  HistorySlicePackage from_start = slice_package(rows, 0);
  EXPECT_EQ(from_start.manifest.range_predecessor_hash, kGenesis);
  EXPECT_NE(text_of(from_start).find("\"anchor_checkpoint\": null,"), std::string::npos);
}

TEST(HistoryPackageText, SameValueReadsTheSameWhateverItsLayout) {
  const auto rows = make_chain("p", 2);
  const HistoryPackage p = full_package("p", rows, make_checkpoints(rows, {1}));
  const std::string text = text_of(p);
  // Members reordered at every level, compact, with a final line feed.
  Json reordered = value_of(text);  // sorted keys
  // Only the outer JSON is laid out anew. The two JSONL texts are string values inside it, so
  // their own bytes come back unchanged. White space after the object is allowed, while other
  // trailing text is refused in RefusesWhatDoesNotReadAsARecord.
  for (const std::string& variant : {text + "\n", text + " \r\n\t", json::compact(reordered), reordered.dump(7)}) {
    EXPECT_EQ(vp::read_package(variant).value(), p) << variant.substr(0, 80);
  }

  // The four null fields may be left out altogether.
  const HistoryPackage empty = full_package("p", {}, {});
  Json without = value_of(text_of(empty));
  // Absent and null read alike for these fields only. A count such as event_count must be present
  // and must not be null.
  for (const char* key : {"first_chain_position", "last_chain_position", "chain_head_hash", "latest_checkpoint_hash"}) {
    without["manifest"].erase(key);
  }
  EXPECT_EQ(vp::read_package(json::compact(without)).value(), empty);
}

TEST(HistoryPackageText, WriterRefusesTextThatIsNotUtf8) {
  HistoryPackage p = full_package("p", {}, {});
  // The byte 0xFF never occurs in UTF-8. Below, 0xC3 opens a two-byte sequence that has no second
  // byte. Both writers must return an error for such text, not replace the bytes.
  p.manifest.project_id = "\xff";
  EXPECT_EQ(outcome(vp::package_text(p)), "vellum_invalid");
  auto rows = make_chain("p", 1);
  rows[0].occurred_at = "\xc3";
  EXPECT_EQ(outcome(vp::jsonl(rows)), "vellum_invalid");
}

TEST(HistoryPackageRead, RefusesWhatDoesNotReadAsARecord) {
  const auto rows = make_chain("p", 2);
  const std::string full = text_of(full_package("p", rows, make_checkpoints(rows, {2})));
  const std::string slice = text_of(slice_package(rows, 1));
  // Parsing and dumping loses the original member order, but the test above shows that order does
  // not matter to the reader, so a refusal comes from the edit itself.
  auto changed = [](const std::string& text, auto&& change) {
    Json v = value_of(text);
    change(v);
    return v.dump(2);
  };
  // Edits the text directly, because a parsed object would merge the repeated key. The member goes
  // in right after the first occurrence of the given text, which must be present, and it ends in a
  // comma because other members follow it.
  auto repeated = [](const std::string& text, const std::string& after, const std::string& member) {
    std::string out = text;
    out.insert(out.find(after) + after.size(), member);
    return out;
  };
  // The slice flag chooses which pair of readers gets the text, since full and slice packages are
  // different records.
  struct Case {
    const char* name;
    std::string text;
    bool slice;
  };
  // Some values are refused in one kind only: a null first position is valid in a full package
  // without events but not in a slice, and checkpoints_jsonl is required in a full package but
  // unknown in a slice. 1.7e12 equals the usual export time, yet it is held as a double and so is
  // written in floating-point form, which is not accepted as an integer.
  const std::vector<Case> cases = {
      {"byte order mark", "\xEF\xBB\xBF" + full, false},
      {"text after the object", full + "x", false},
      {"second object", full + "{}", false},
      {"not an object", "[]", false},
      {"extra package key", changed(full, [](Json& v) { v["extra"] = 1; }), false},
      {"extra manifest key", changed(full, [](Json& v) { v["manifest"]["extra"] = nullptr; }), false},
      {"repeated manifest key", repeated(full, "\"manifest\": {", "\"event_count\": 2,"), false},
      {"repeated package key", repeated(full, "{", "\"events_jsonl\": \"\","), false},
      {"event_count -1", changed(full, [](Json& v) { v["manifest"]["event_count"] = -1; }), false},
      {"event_count 1.0", changed(full, [](Json& v) { v["manifest"]["event_count"] = 1.0; }), false},
      {"event_count text", changed(full, [](Json& v) { v["manifest"]["event_count"] = "1"; }), false},
      {"event_count missing", changed(full, [](Json& v) { v["manifest"].erase("event_count"); }), false},
      {"event_count null", changed(full, [](Json& v) { v["manifest"]["event_count"] = nullptr; }), false},
      {"position beyond i64",
       changed(full, [](Json& v) { v["manifest"]["first_chain_position"] = 9223372036854775808u; }), false},
      {"time with an exponent", changed(full, [](Json& v) { v["manifest"]["exported_at_unix_ms"] = 1.7e12; }),
       false},
      {"versions not a list",
       changed(full, [](Json& v) { v["manifest"]["canonical_event_schema_versions"] = "z88_vellum_event_v0"; }),
       false},
      {"checkpoints missing", changed(full, [](Json& v) { v.erase("checkpoints_jsonl"); }), false},
      {"manifest not an object", changed(full, [](Json& v) { v["manifest"] = Json::array(); }), false},
      {"checkpoints_jsonl in a slice", changed(slice, [](Json& v) { v["checkpoints_jsonl"] = ""; }), true},
      {"slice without events", changed(slice, [](Json& v) { v.erase("events_jsonl"); }), true},
      {"slice position null", changed(slice, [](Json& v) { v["manifest"]["first_chain_position"] = nullptr; }),
       true},
      {"slice count -1", changed(slice, [](Json& v) { v["manifest"]["event_count"] = -1; }), true},
      {"anchor as an array", changed(slice, [](Json& v) { v["manifest"]["anchor_checkpoint"] = Json::array(); }),
       true},
      {"anchor as text", changed(slice, [](Json& v) { v["manifest"]["anchor_checkpoint"] = "none"; }), true},
      {"anchor missing a field",
       changed(slice,
               [](Json& v) {
                 // Only two of a checkpoint's members are given. An anchor must be null or
                 // complete; a partial one is not read as no anchor.
                 v["manifest"]["anchor_checkpoint"] = Json{{"checkpoint_id", "c"}, {"project_id", "p"}};
               }),
       true},
  };
  // The edits leave the old manifest_hash in place. The verifying parsers must still answer
  // vellum_invalid, the same code as the form-only readers, so a malformed package is reported as
  // such and not as a failed hash.
  for (const auto& c : cases) {
    if (c.slice) {
      EXPECT_EQ(outcome(vp::read_slice_package(c.text)), "vellum_invalid") << c.name;
      EXPECT_EQ(outcome(vp::parse_verified_slice_package(c.text)), "vellum_invalid") << c.name;
    } else {
      EXPECT_EQ(outcome(vp::read_package(c.text)), "vellum_invalid") << c.name;
      EXPECT_EQ(outcome(vp::parse_verified_package(c.text)), "vellum_invalid") << c.name;
    }
  }
}

TEST(HistoryPackageRead, AnchorReadsWithExtraKeysAndNullMeansNone) {
  const auto rows = make_chain("p", 3);
  const auto checkpoints = make_checkpoints(rows, {1});
  const HistorySlicePackage p = slice_package(rows, 1, checkpoints[0]);
  Json v = value_of(text_of(p));
  // The anchor follows the looser rule of checkpoint lines: an unknown key inside it is dropped,
  // and the result equals the package without that key.
  v["manifest"]["anchor_checkpoint"]["extra"] = true;
  EXPECT_EQ(vp::read_slice_package(v.dump()).value(), p);

  const HistorySlicePackage none = slice_package(rows, 1);
  Json absent = value_of(text_of(none));
  // The writer puts null when there is no anchor. Leaving the member out must read as the same
  // record.
  absent["manifest"].erase("anchor_checkpoint");
  EXPECT_EQ(vp::read_slice_package(absent.dump()).value(), none);
}

TEST(HistoryExportScope, ParsesExactWordsOnly) {
  const std::pair<const char*, HistoryExportScope::Value> words[] = {
      {"FULL_PROJECT", HistoryExportScope::full_project},
      {"LAST_100", HistoryExportScope::last_100},
      {"LAST_200", HistoryExportScope::last_200},
      {"LAST_300", HistoryExportScope::last_300},
      {"LAST_500", HistoryExportScope::last_500},
      {"LAST_1000", HistoryExportScope::last_1000},
      {"LAST_2000", HistoryExportScope::last_2000},
      {"SINCE_LATEST_CHECKPOINT", HistoryExportScope::since_latest_checkpoint},
  };
  for (const auto& [word, value] : words) {
    auto scope = HistoryExportScope::parse(word);
    ASSERT_TRUE(scope.has_value()) << word;
    EXPECT_EQ(scope->value(), value);
    EXPECT_EQ(scope->word(), word);
    // Everything but FULL_PROJECT is a slice, SINCE_LATEST_CHECKPOINT included.
    EXPECT_EQ(scope->is_slice(), value != HistoryExportScope::full_project);
  }
  // No case folding and no trimming, not even of a final line feed. LAST_50 shows that the counts
  // are a fixed set and not a number parsed from the word.
  for (const char* word : {"last_100", " LAST_100", "LAST_100 ", "LAST_50", "", "FULL_PROJECT\n"}) {
    EXPECT_FALSE(HistoryExportScope::parse(word).has_value()) << word;
  }
}

TEST(HistoryPortabilityErrorCodes, OneCodePerKind) {
  EXPECT_EQ(code(E::vellum_invalid), "vellum_invalid");
  EXPECT_EQ(code(E::vellum_version_unsupported), "vellum_version_unsupported");
  EXPECT_EQ(code(E::vellum_integrity_conflict), "vellum_integrity_conflict");
  EXPECT_EQ(code(E::vellum_store_failed), "vellum_store_failed");
  EXPECT_EQ(code(E::vellum_integrity_failed), "vellum_integrity_failed");
  EXPECT_EQ(code(E::vellum_partial_import_missing_anchor), "vellum_partial_import_missing_anchor");
  EXPECT_EQ(code(E::vellum_partial_import_conflict), "vellum_partial_import_conflict");
  EXPECT_EQ(code(E::vellum_export_too_large), "vellum_export_too_large");
  for (auto e : {StoreError::vellum_invalid, StoreError::vellum_version_unsupported,
                 StoreError::vellum_integrity_conflict, StoreError::vellum_store_failed,
                 StoreError::vellum_integrity_failed}) {
    // Converting a store error must keep its code text, so a caller sees the same word whether the
    // failure is reported by the store or through portability.
    EXPECT_EQ(code(vp::from_store(e)), pavo::code(e));
  }
}

}  // namespace
}  // namespace pavo::portability_test
