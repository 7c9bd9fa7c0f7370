// Canonical JSON, event texts and hashes, the small shared checks, and the
// replay identity comparison: pure functions, no database.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "ledger_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::ledger_test {
namespace {

namespace vs = vellum_store;

// Feeds fixed inputs to the store's text, hash, clock and identity functions and compares the
// outcomes with literal expectations. JSON literals enter through this strict reader, which throws
// on a bad literal, so a typing error in a test ends that test with the offending text instead of
// passing for a refusal by the code under test. The event tests follow the path from event input
// to JSON value, to canonical text, to hash; the identity tests start from parsed JSON and decide
// whether two event bodies count as the same. The tests keep no state between them and can run in
// any order.
Json parse(std::string_view text) {
  auto v = json::read_strict(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *v;
}

TEST(VellumCanonicalJson, WritesTheCanonicalForm) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Keys are ordered by byte value at each depth: "Z" (0x5A) comes before "a", a prefix such as
  // "a" before "aa", and "a_b" before "ab" because "_" (0x5F) is below "b" (0x62). Array order
  // carries meaning and stays, as [3,1] shows. The two long numbers are the largest unsigned and
  // the smallest signed 64-bit integers; a detour through double would lose their last digits.
  const std::vector<Case> cases = {
      {R"({"b": 1, "a": [3, 1]})", R"({"a":[3,1],"b":1})"},
      {R"({"ab":1,"a_b":2,"a":3,"Z":4})", R"({"Z":4,"a":3,"a_b":2,"ab":1})"},
      {R"({"b": 1, "a": [true, null], "B": "x"})", R"({"B":"x","a":[true,null],"b":1})"},
      {R"({"aa":1,"b":2,"a":3,"B":4})", R"({"B":4,"a":3,"aa":1,"b":2})"},
      {"10", "10"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"({"x":{"d":[],"c":{}}})", R"({"x":{"c":{},"d":[]}})"},
      // Line feed, tab, quote, backslash, U+0001 escaped; é, U+007F and the
      // solidus raw.
      {"\"a\\nb\\tc\\\"d\\\\e\\u0001f\\u00e9g\\u007fh/i\\u001f\"", "\"a\\nb\\tc\\\"d\\\\e\\u0001f\xC3\xA9g\x7Fh/i\\u001f\""},
      {"\"\\b\\f\\r\"", "\"\\b\\f\\r\""},
  };
  for (const auto& c : cases) {
    auto text = vs::canonical_json(parse(c.input));
    ASSERT_TRUE(text) << c.input;
    EXPECT_EQ(*text, c.expected) << c.input;
  }
}

TEST(VellumCanonicalJson, NonIntegersKeepOneShortestForm) {
  // Whatever notation is chosen, it must read back to itself.
  for (const char* input : {"0.1", "1.5e300", "-2.25", "1e-7", "10.0"}) {
    auto first = vs::canonical_json(parse(input));
    ASSERT_TRUE(first) << input;
    // The canonical text goes through a second round, so the test fixes no particular notation,
    // only that writing is stable. Without that, the same value read back and written again would
    // give another text and so another hash.
    auto again = vs::canonical_json(parse(*first));
    ASSERT_TRUE(again) << input;
    EXPECT_EQ(*first, *again) << input;
    // Stability alone would also hold for a writer that rounds, so the value is compared as well.
    // Reading both sides as double leaves open whether the number is held as an integer or a
    // float.
    EXPECT_EQ(parse(*first).get<double>(), parse(input).get<double>()) << input;
  }
}

TEST(VellumCanonicalJson, RefusesTextThatIsNotUtf8) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The value is built in memory and not
  // parsed from text, so the refusal can only come from canonical_json.
  Json bad = Json{{"k", std::string("\xFF\xFE")}};
  auto text = vs::canonical_json(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(error_of(text), StoreError::vellum_invalid);
}

TEST(VellumChecks, ValidText) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The limit of 128 counts bytes, not characters: 126 letters plus the two-byte é fit exactly,
  // 127 plus é make 129 and fail. Empty text, control characters up to U+009F and invalid UTF-8
  // are refused, while U+00A0, the first code point after that range, passes. The literals are
  // split after the hex escapes because a following "b" would be read as another hex digit.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"a\tb", false},
      {"a\x1F" "b", false},
      {"a\x7F" "b", false},
      {"a\xC2\x85" "b", false},   // U+0085
      {"a\xC2\x9F" "b", false},   // U+009F
      {"a\xC2\xA0" "b", true},    // U+00A0
      {"caf\xC3\xA9", true},
      {"\xFF", false},
      {std::string(126, 'x') + "\xC3\xA9", true},   // 128 bytes
      {std::string(127, 'x') + "\xC3\xA9", false},  // 129 bytes
  };
  // The failure message gives the byte length, as the text itself may hold control characters or
  // broken UTF-8.
  for (const auto& c : cases) EXPECT_EQ(vs::valid_text(c.text, 128), c.valid) << c.text.size();
}

TEST(VellumChecks, ObjectTextAndClock) {
  // Only a string member of an object yields a value. A number, a null, a missing key and a root
  // that is not an object all give the same nullopt, so a caller cannot tell them apart.
  const Json v = Json{{"s", "x"}, {"n", 1}, {"z", nullptr}};
  EXPECT_EQ(vs::json_object_text(v, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(vs::json_object_text(v, "n"), std::nullopt);
  EXPECT_EQ(vs::json_object_text(v, "z"), std::nullopt);
  EXPECT_EQ(vs::json_object_text(v, "missing"), std::nullopt);
  EXPECT_EQ(vs::json_object_text(Json::array({"s"}), "s"), std::nullopt);

  EXPECT_EQ(testing::run_with(testing::with_clock(testing::fixed_clock(1234)), [] { return vs::now_unix_ms(); }), 1234);
  // A fixed clock without a value makes now_unix_ms return an error, and that error is
  // vellum_store_failed, not the vellum_invalid used for bad input.
  auto before_epoch =
      testing::run_with(testing::with_clock(testing::fixed_clock(std::nullopt)), [] { return vs::now_unix_ms(); });
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(error_of(before_epoch), StoreError::vellum_store_failed);
  auto now = vs::now_unix_ms();
  ASSERT_TRUE(now);
  // The lower bound also checks the unit: a clock read in seconds would be about a thousand times
  // too small and fail here.
  EXPECT_GT(*now, 1700000000000);
}

TEST(VellumEventTexts, TruthHasFifteenMembersInCanonicalOrder) {
  CanonicalEventInput in = make_event("p", "e1");
  const Json truth = vs::truth_value(in);
  // The size check together with the fifteen names below rules out both a missing and an
  // additional member.
  EXPECT_EQ(truth.size(), 15u);
  auto text = vs::canonical_json(truth);
  ASSERT_TRUE(text);
  const std::vector<std::string> order = {"action",     "actor",         "artifact_refs",  "event_id",
                                          "evidence_refs", "occurred_at", "producer",       "project_id",
                                          "recorded_at", "relations",     "result",         "schema_version",
                                          "sensitivity", "state_refs",    "target_refs"};
  // Each search starts where the previous key was found, so a key that is written too early is not
  // found and the assertion names it.
  std::size_t at = 0;
  for (const auto& key : order) {
    const auto pos = text->find("\"" + key + "\":", at);
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  EXPECT_EQ(truth["schema_version"], "z88_vellum_event_v0");
  // The producer identity is not part of the truth.
  EXPECT_FALSE(truth.contains("producer_type"));
  EXPECT_FALSE(truth.contains("identity"));

  // The predecessor hash has 64 characters, the length of a SHA-256 digest in hex.
  const std::string genesis(64, '0');
  auto immutable = vs::canonical_json(vs::immutable_value(in, genesis));
  ASSERT_TRUE(immutable);
  // The immutable value adds an "integrity" object that holds the predecessor hash. Sorting places
  // it between "evidence_refs" and "occurred_at", and the expected fragment pins both neighbours,
  // so a change of name or position shows up.
  const std::string binding = "\"evidence_refs\":[],\"integrity\":{\"predecessor_hash\":\"" + genesis +
                              "\"},\"occurred_at\":";
  EXPECT_NE(immutable->find(binding), std::string::npos) << *immutable;
}

TEST(VellumEventTexts, EventHashIsPlainSha256OfTheHashInput) {
  CanonicalEventInput in = make_event("p", "e1");
  const std::string genesis(64, '0');
  auto immutable = vs::canonical_json(vs::immutable_value(in, genesis));
  ASSERT_TRUE(immutable);
  // The hash input is the schema version, the predecessor hash and the immutable text, joined by
  // single newlines with none at the end. The predecessor counts twice, once on its own line and
  // once inside the immutable text. Changing any of these bytes changes every event hash.
  const std::string expected = sha256_hex("z88_vellum_event_v0\n" + genesis + "\n" + *immutable);
  EXPECT_EQ(vs::event_hash(genesis, *immutable), expected);
  // This is the well-known digest of "abc". It ties the hex helper to a fixed value, where the
  // check above only compares two computed ones.
  EXPECT_EQ(vs::sha256hex_bytes(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VellumIdentity, IdentityValue) {
  for (const char* not_object : {"[1]", "\"text\"", "null", "3"}) {
    auto v = vs::identity_truth_value(parse(not_object));
    ASSERT_FALSE(v) << not_object;
    EXPECT_EQ(error_of(v), StoreError::vellum_invalid);
  }
  // With target_refs absent, targets are derived from artifact_refs: only entries of kind
  // workspace_path with a string ref count, and only kind and ref are copied. Of the three
  // artifacts here, a.txt gives a target without its hash, while the blob and the ref 7 give none.
  // The artifacts themselves stay unchanged, and recorded_at is dropped.
  auto derived = vs::identity_truth_value(parse(
      R"({"recorded_at":"1","artifact_refs":[{"kind":"workspace_path","ref":"a.txt","hash":null},{"kind":"blob","ref":"x"},{"kind":"workspace_path","ref":7}]})"));
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, parse(R"({"artifact_refs":[{"kind":"workspace_path","ref":"a.txt","hash":null},{"kind":"blob","ref":"x"},{"kind":"workspace_path","ref":7}],"target_refs":[{"kind":"workspace_path","ref":"a.txt"}]})"));
  // A target_refs that is present wins even if it is not an array; derivation replaces only a
  // missing member.
  auto kept = vs::identity_truth_value(parse(R"({"target_refs":"odd","artifact_refs":[{"kind":"workspace_path","ref":"a"}]})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["target_refs"], "odd");
  auto none = vs::identity_truth_value(parse(R"({"a":1})"));
  ASSERT_TRUE(none);
  // With nothing to derive from, the member is still added, as an empty array.
  EXPECT_EQ((*none)["target_refs"], Json::array());
}

TEST(VellumIdentity, MatchesReplaysAndRefusesChanges) {
  const std::string base =
      R"({"producer":{"kind":"K"},"recorded_at":"1","occurred_at":"5","action":"a","target_refs":[{"kind":"workspace_path","ref":"a.txt"}],"evidence_refs":[]})";
  // This pair differs in recorded_at, in the room_lease_id on the target and in the additional
  // room_lease evidence entry. Both lease marks have to be disregarded for the two to match.
  const std::string write_stored =
      R"({"producer":{"kind":"PAVO_WRITE"},"recorded_at":"1","target_refs":[{"kind":"workspace_path","ref":"a.txt"}],"evidence_refs":[{"kind":"write","ref":"w"}]})";
  const std::string write_with_lease =
      R"({"producer":{"kind":"PAVO_WRITE"},"recorded_at":"2","target_refs":[{"kind":"workspace_path","ref":"a.txt","room_lease_id":"L1"}],"evidence_refs":[{"kind":"write","ref":"w"},{"kind":"room_lease","ref":"L1"}]})";
  struct Case {
    const char* name;
    std::string stored;
    std::string incoming;
    bool match;
  };
  // The comparison has a direction: a PAVO_WRITE stored without a lease accepts a replay that
  // carries one, but a stored lease may not vanish from the replay. Setting the lease aside hides
  // nothing else, so a.txt against b.txt is still a mismatch. Other producers get no such
  // allowance.
  const std::vector<Case> cases = {
      {"recorded_at differs", base,
       R"({"producer":{"kind":"K"},"recorded_at":"99","occurred_at":"5","action":"a","target_refs":[{"kind":"workspace_path","ref":"a.txt"}],"evidence_refs":[]})",
       true},
      {"key order and spacing differ", base,
       R"({ "evidence_refs":[], "target_refs":[{"ref":"a.txt","kind":"workspace_path"}], "action":"a","occurred_at":"5","producer":{"kind":"K"}})",
       true},
      {"occurred_at differs", base,
       R"({"producer":{"kind":"K"},"recorded_at":"1","occurred_at":"6","action":"a","target_refs":[{"kind":"workspace_path","ref":"a.txt"}],"evidence_refs":[]})",
       false},
      {"action differs", base,
       R"({"producer":{"kind":"K"},"recorded_at":"1","occurred_at":"5","action":"b","target_refs":[{"kind":"workspace_path","ref":"a.txt"}],"evidence_refs":[]})",
       false},
      {"stored without target_refs, workspace artifacts derived",
       R"({"producer":{"kind":"K"},"artifact_refs":[{"kind":"workspace_path","ref":"a.txt","hash":null}]})",
       R"({"producer":{"kind":"K"},"artifact_refs":[{"kind":"workspace_path","ref":"a.txt","hash":null}],"target_refs":[{"kind":"workspace_path","ref":"a.txt"}]})",
       true},
      {"derived targets do not carry a lease for other producers",
       R"({"producer":{"kind":"K"},"artifact_refs":[{"kind":"workspace_path","ref":"a.txt","hash":null}]})",
       R"({"producer":{"kind":"K"},"artifact_refs":[{"kind":"workspace_path","ref":"a.txt","hash":null}],"target_refs":[{"kind":"workspace_path","ref":"a.txt","room_lease_id":"L1"}]})",
       false},
      {"write stored without lease, replayed with lease", write_stored, write_with_lease, true},
      {"write stored with lease, replayed without", write_with_lease, write_stored, false},
      {"lease rule only for PAVO_WRITE",
       R"({"producer":{"kind":"OTHER"},"target_refs":[{"kind":"workspace_path","ref":"a.txt"}],"evidence_refs":[]})",
       R"({"producer":{"kind":"OTHER"},"target_refs":[{"kind":"workspace_path","ref":"a.txt","room_lease_id":"L1"}],"evidence_refs":[{"kind":"room_lease","ref":"L1"}]})",
       false},
      {"write with lease but another change", write_stored,
       R"({"producer":{"kind":"PAVO_WRITE"},"target_refs":[{"kind":"workspace_path","ref":"b.txt","room_lease_id":"L1"}],"evidence_refs":[{"kind":"write","ref":"w"},{"kind":"room_lease","ref":"L1"}]})",
       false},
  };
  for (const auto& c : cases) {
    auto m = vs::identity_truth_matches(parse(c.stored), parse(c.incoming));
    // The result can be an error or a bool, so success is asserted first; a mismatch is a
    // successful false, whereas a body that is not an object is an error.
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(*m, c.match) << c.name;
  }
  auto bad = vs::identity_truth_matches(parse("[]"), parse("{}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_of(bad), StoreError::vellum_invalid);
}

TEST(VellumIdentity, LeaseProvenanceMarksAndStripping) {
  struct Case {
    const char* value;
    bool has;
    const char* stripped;
  };
  // Two things count as lease marks: a non-null room_lease_id on a workspace_path target, and an
  // evidence entry of kind room_lease. A null room_lease_id does not count as a mark, yet
  // stripping removes the key all the same. Targets of other kinds, members that are not arrays
  // and roots that are not objects stay as they are.
  const std::vector<Case> cases = {
      {R"({"target_refs":[{"kind":"workspace_path","ref":"a","room_lease_id":"L"}]})", true,
       R"({"target_refs":[{"kind":"workspace_path","ref":"a"}]})"},
      {R"({"target_refs":[{"kind":"workspace_path","ref":"a","room_lease_id":null}]})", false,
       R"({"target_refs":[{"kind":"workspace_path","ref":"a"}]})"},
      {R"({"target_refs":[{"kind":"other","ref":"a","room_lease_id":"L"}]})", false,
       R"({"target_refs":[{"kind":"other","ref":"a","room_lease_id":"L"}]})"},
      {R"({"evidence_refs":[{"kind":"x"},{"kind":"room_lease","ref":"L"},{"kind":"y"}]})", true,
       R"({"evidence_refs":[{"kind":"x"},{"kind":"y"}]})"},
      {R"({"evidence_refs":"room_lease"})", false, R"({"evidence_refs":"room_lease"})"},
      {R"([{"kind":"room_lease"}])", false, R"([{"kind":"room_lease"}])"},
  };
  for (const auto& c : cases) {
    Json v = parse(c.value);
    // This check has to come before the stripping, which changes the value in place.
    EXPECT_EQ(vs::has_pavo_write_room_lease_provenance(v), c.has) << c.value;
    vs::strip_pavo_write_room_lease_provenance(v);
    EXPECT_EQ(v, parse(c.stripped)) << c.value;
  }
}

}  // namespace
}  // namespace pavo::ledger_test
