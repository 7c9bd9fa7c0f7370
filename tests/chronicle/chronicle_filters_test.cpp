// The chronicle's input side, without a database: filter normalisation, the
// search language, LIKE patterns, rows to events and the store codes.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chronicle/vellum_commands.h"
#include "core/json.h"
#include "ledger/vellum_query.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

using json::Json;
namespace vc = vellum_commands;
using Strings = std::optional<std::vector<std::string>>;
using Text = std::optional<std::string>;
using Ms = std::optional<std::int64_t>;

// Exercises the steps around the database query as plain function calls. On the way in, raw filter
// texts are trimmed, bounded and gathered into a query, whose search text is split into terms and
// whose prefixes become LIKE patterns. On the way out, a stored row and its JSON truth become an
// event, and store errors become text codes. Refused filters share the code below, while
// unreadable truths have their own.
constexpr const char* kInvalid = "vellum_query_invalid";

// Every filter absent but the ones a case sets.
struct Filters {
  // The empty initialisers let a case name just the members it sets. Designated initialisers have
  // to follow declaration order, so moving a member here can stop the cases below from compiling.
  Strings families{};
  Text actor{}, thread{}, timeline{}, result{};
  Ms after{}, before{};
  Text path{}, search{};

  // The arguments are passed by position, and neighbours share a type: swapping after with before,
  // or actor with thread, would still compile.
  vc::CommandResult<ChronicleQuery> run() const {
    return vc::normalized_query(families, actor, thread, timeline, result, after, before, path, search);
  }
};

TEST(ChronicleFilters, OptionalTextTrimsBlanksAndRefusesLongOrControlText) {
  EXPECT_EQ(vc::optional_text(std::nullopt, 5).value(), std::nullopt);
  EXPECT_EQ(vc::optional_text(" \t\u3000 ", 5).value(), std::nullopt) << "blank sets no condition";
  // The input is 10 bytes, since U+00A0 takes two, yet 5 remain after trimming and that just fits.
  EXPECT_EQ(vc::optional_text("\u00a0 abcde \n", 5).value(), "abcde") << "the limit counts the trimmed bytes";
  EXPECT_EQ(error_of(vc::optional_text("abcdef", 5)), kInvalid);
  // Three characters of two bytes each make 6 bytes, one over the limit of 5.
  EXPECT_EQ(error_of(vc::optional_text("\xc3\xa9\xc3\xa9\xc3\xa9", 5)), kInvalid) << "bytes, not characters";
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // read as a single escape.
  EXPECT_EQ(error_of(vc::optional_text("a\x01" "b", 5)), kInvalid);
  EXPECT_EQ(error_of(vc::optional_text("a\xc2\x85" "b", 5)), kInvalid) << "U+0085 inside is a control character";
  EXPECT_EQ(error_of(vc::optional_text("a\x7f", 5)), kInvalid);
}

TEST(ChronicleFilters, NormalisationStoresFamiliesSortedAndUniqueAndTrimsTexts) {
  Filters f;
  // Trimming gives b, a, a, B. Sorting by byte value puts the capital first and the second "a" is
  // dropped, leaving B, a, b.
  f.families = std::vector<std::string>{" b", "a", "a ", "B"};
  f.result = " failed ";
  f.actor = "  ";  // blank: no actor filter
  f.thread = " run_id:1 ";
  f.after = 5;
  f.before = 5;  // equal bounds are one millisecond
  f.search = "  actor:x   event:ab:cd ";
  auto q = f.run();
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_EQ(q->families, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(q->result, "failed");
  EXPECT_EQ(q->actor_key, std::nullopt);
  EXPECT_EQ(q->thread_key, "run_id:1");
  EXPECT_EQ(q->search, "actor:x   event:ab:cd") << "the text is stored; the terms are parsed again later";

  // With no filter given, the result equals a default query, so absent filters add no condition.
  EXPECT_EQ(Filters{}.run().value(), ChronicleQuery{});
}

// Makes a search long as a whole while its single terms stay short, so the total length is what
// gets tested. A term "hash:a " is 7 bytes, and the last blank is trimmed: 586 repeats give 4101
// bytes, 585 give 4094.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ChronicleFilters, NormalisationRefusals) {
  const std::string long_text(513, 'k');
  // Most sizes here are one past a limit that the check after the loop accepts. Nine equal
  // families are refused although they would collapse to one, so the count is taken before
  // duplicates are removed.
  const std::vector<std::pair<const char*, Filters>> cases = {
      {"nine families, repeated", {.families = std::vector<std::string>(9, "a")}},
      {"a blank family", {.families = std::vector<std::string>{"a", "  "}}},
      {"a family of 129 bytes", {.families = std::vector<std::string>{std::string(129, 'f')}}},
      {"a family with a control character", {.families = std::vector<std::string>{"a\tb"}}},
      {"result in another case", {.result = "Failed"}},
      {"result not a word", {.result = "fail"}},
      {"after 0", {.after = 0}},
      {"before negative", {.before = -1}},
      {"before below after", {.after = 10, .before = 9}},
      {"actor of 513 bytes", {.actor = long_text}},
      {"thread of 513 bytes", {.thread = long_text}},
      {"timeline of 193 bytes", {.timeline = std::string(193, 't')}},
      {"path of 4097 bytes", {.path = std::string(4097, 'p')}},
      {"search of 4101 bytes in short terms", {.search = repeat("hash:a ", 586)}},
      {"search piece without colon", {.search = "actor:a hash"}},
      {"search with an empty value", {.search = "hash:"}},
      {"search key in capitals", {.search = "Hash:ab"}},
      {"search with an unknown key", {.search = "file:a"}},
      {"search value of 513 bytes", {.search = "actor:" + long_text}},
  };
  for (const auto& [name, filters] : cases) {
    auto q = filters.run();
    ASSERT_FALSE(q.has_value()) << name;
    EXPECT_EQ(error_of(q), kInvalid) << name;
  }
  // The limits themselves pass.
  EXPECT_TRUE((Filters{.families = std::vector<std::string>(8, "a"), .actor = std::string(512, 'k'),
                       .timeline = std::string(192, 't'), .path = std::string(4096, 'p'),
                       .search = repeat("hash:a ", 585)})
                  .run()
                  .has_value());
}

TEST(ChronicleFilters, SearchTermsSplitAtUnicodeWhiteSpaceAndKeepTheirOrder) {
  // A run of mixed white space is one separator, and a term is cut at its first colon, so
  // "event:ab:cd" has the value "ab:cd". Case, order and the repeated term survive.
  auto terms = vc::parse_search("path:src/a.txt\u2003actor:Agent \u00a0event:ab:cd actor:Agent");
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(*terms, (std::vector<SearchTerm>{{"path", "src/a.txt"},
                                             {"actor", "Agent"},
                                             {"event", "ab:cd"},
                                             {"actor", "Agent"}}));
  // An absent search is an empty list of terms, not a refusal.
  EXPECT_TRUE(vc::parse_search(std::nullopt)->empty());
  // "result" values are checked only when the query runs.
  EXPECT_TRUE(vc::parse_search("result:maybe").has_value());
}

TEST(ChronicleFilters, LikePrefixEscapesTheWildcardsAndTheEscape) {
  // In the pattern itself this reads 50\%%: an escaped, literal percent sign followed by the
  // wildcard that makes it a prefix match.
  EXPECT_EQ(vellum_query::like_prefix("50%"), "50\\%%");
  EXPECT_EQ(vellum_query::like_prefix("a_b\\c"), "a\\_b\\\\c%");
  // An empty prefix leaves the bare wildcard, which matches any text.
  EXPECT_EQ(vellum_query::like_prefix(""), "%");
}

// A complete truth that parses; tests change a copy of it one member at a time. The lists are
// built with Json::array because a braced list of key and value pairs would become an object.
Json truth() {
  return Json{{"event_id", "e1"},
              {"project_id", "p"},
              {"occurred_at", "1"},
              {"recorded_at", "2"},
              {"producer", {{"kind", "K"}}},
              {"actor", nullptr},
              {"action", "a"},
              {"result", "success"},
              {"target_refs", Json::array({{{"kind", "workspace_path"}, {"ref", "x"}}})},
              {"state_refs", Json::array()},
              {"evidence_refs", Json::array()},
              {"artifact_refs", Json::array()},
              {"relations", Json::array()},
              {"sensitivity", "internal"},
              {"extra", "not carried over"}};
}

vc::CommandResult<ChronicleEvent> parse(const Json& t) {
  // The row supplies sequence 7, chain position 3 and the two hashes, none of which the truth
  // contains. The truth travels as text, as it does in the table.
  return vc::parse_event(vc::ChronicleRow{7, 3, std::string(64, '0'), std::string(64, 'a'), t.dump()});
}

TEST(ChronicleFilters, ParseEventCopiesTheTruthAndTheRow) {
  auto e = parse(truth());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->event_id, "e1");
  EXPECT_EQ(e->actor, nullptr) << "any JSON value, null included";
  EXPECT_EQ(e->target_refs.size(), 1u);
  EXPECT_EQ(e->sequence, 7);
  EXPECT_EQ(e->chain_position, 3);
  EXPECT_EQ(e->integrity.event_hash, std::string(64, 'a'));
  // Field order, and truth values with sorted keys.
  EXPECT_EQ(json::compact(vc::to_json(*e)),
            R"({"event_id":"e1","project_id":"p","occurred_at":"1","recorded_at":"2","producer":{"kind":"K"},)"
            R"("actor":null,"action":"a","result":"success","target_refs":[{"kind":"workspace_path","ref":"x"}],)"
            R"("state_refs":[],"evidence_refs":[],"artifact_refs":[],"relations":[],"sensitivity":"internal",)"
            R"("integrity":{"predecessor_hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("event_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},"sequence":7,)"
            R"("chain_position":3})");
}

TEST(ChronicleFilters, ParseEventDerivesTargetsFromWorkspaceArtifactsWhenTargetsAreAbsent) {
  Json t = truth();
  // The member has to be missing for the fallback to apply; a null in its place is refused, as a
  // later test shows.
  t.erase("target_refs");
  // Two of the five entries qualify: an entry needs the kind workspace_path and a text ref. The
  // number, the other kind and the loose string are passed over without failing the event.
  t["artifact_refs"] = Json::array({{{"kind", "workspace_path"}, {"ref", " a.txt"}, {"hash", "h"}},
                                    {{"kind", "workspace_path"}, {"ref", 5}},
                                    {{"kind", "timeline"}, {"ref", "t"}},
                                    "loose",
                                    {{"ref", "b"}, {"kind", "workspace_path"}}});
  auto e = parse(t);
  ASSERT_TRUE(e.has_value());
  // Derived targets hold kind and ref alone, so the hash is gone, while the leading blank of the
  // ref is kept.
  EXPECT_EQ(Json(e->target_refs), Json::array({{{"kind", "workspace_path"}, {"ref", " a.txt"}},
                                                {{"kind", "workspace_path"}, {"ref", "b"}}}));
  EXPECT_EQ(e->artifact_refs.size(), 5u) << "the artifacts themselves stay whole";
}

TEST(ChronicleFilters, ParseEventRefusesTruthsThatLackOrMistypeAMember) {
  std::vector<std::pair<std::string, Json>> cases;
  // target_refs is left out of this list because its absence is allowed. actor is in it: null is a
  // valid actor, but a missing one is not.
  for (const char* key : {"artifact_refs", "event_id", "project_id", "occurred_at", "recorded_at", "producer",
                          "actor", "action", "result", "state_refs", "evidence_refs", "relations", "sensitivity"}) {
    Json t = truth();
    t.erase(key);
    cases.emplace_back(std::string("without ") + key, t);
  }
  for (const char* key : {"target_refs", "artifact_refs", "state_refs", "evidence_refs", "relations"}) {
    Json t = truth();
    t[key] = nullptr;
    cases.emplace_back(std::string(key) + " null", t);
  }
  for (const char* key : {"event_id", "action", "result", "sensitivity"}) {
    Json t = truth();
    t[key] = 1;
    cases.emplace_back(std::string(key) + " a number", t);
  }
  cases.emplace_back("an array", Json::array());
  for (const auto& [name, t] : cases) {
    auto e = parse(t);
    ASSERT_FALSE(e.has_value()) << name;
    EXPECT_EQ(error_of(e), "vellum_event_invalid") << name;
  }
  // Text that is cut off and is not JSON gives the same code as a truth of the wrong shape.
  auto broken = vc::parse_event(vc::ChronicleRow{1, 1, "", "", "{\"event_id\":"});
  EXPECT_EQ(error_of(broken), "vellum_event_invalid");
}

TEST(ChronicleFilters, StoreErrorTable) {
  // The texts equal the enumerator names. They are spelled out so that a changed mapping fails
  // here.
  EXPECT_EQ(vc::store_error(StoreError::vellum_invalid), "vellum_invalid");
  EXPECT_EQ(vc::store_error(StoreError::vellum_version_unsupported), "vellum_version_unsupported");
  EXPECT_EQ(vc::store_error(StoreError::vellum_integrity_conflict), "vellum_integrity_conflict");
  EXPECT_EQ(vc::store_error(StoreError::vellum_store_failed), "vellum_store_failed");
  EXPECT_EQ(vc::store_error(StoreError::vellum_integrity_failed), "vellum_integrity_failed");
}

}  // namespace
}  // namespace pavo
