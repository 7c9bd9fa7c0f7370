// Chain verification without a database: the event walk from position 1,
// the slice walk from a given predecessor, and the checkpoint chain.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portability_fixture.h"

namespace pavo::portability_test {
namespace {

using Rows = std::vector<PortableEventRow>;

// A row whose truth is `truth_text` exactly, hashed consistently, so only
// the truth's own form can make it fail.
PortableEventRow row_with_truth_text(const std::string& truth_text, const std::string& immutable_text) {
  // Starting from a valid one-row chain keeps the event id, position and predecessor right; just
  // the two texts and the hash over them are replaced below.
  PortableEventRow row = make_chain("p", 1)[0];
  row.truth_json = truth_text;
  row.canonical_immutable_json = immutable_text;
  // This has to come after the immutable text is set, because the hash covers the predecessor and
  // that text. A hash left over from the original row would fail the walk for a different reason.
  row.event_hash = vs::event_hash(row.predecessor_hash, row.canonical_immutable_json);
  return row;
}

// Yields the bare member `"integrity":{"predecessor_hash":"<genesis>"}` without outer braces, so
// callers can splice it between other members or wrap it to form a whole object.
std::string binding() { return R"("integrity":{"predecessor_hash":")" + kGenesis + R"("})"; }

TEST(VerifyEvents, AcceptsChainsFromPositionOne) {
  // No rows is a success that holds no hash, not an error. With rows, the value is the event hash
  // of the last one.
  EXPECT_EQ(vp::verify_events("p", Rows{}).value(), std::nullopt);
  const Rows rows = make_chain("p", 4);
  EXPECT_EQ(vp::verify_events("p", Rows{rows[0]}).value(), rows[0].event_hash);
  EXPECT_EQ(vp::verify_events("p", rows).value(), rows[3].event_hash);

  // A truth that already holds `integrity` verifies when the immutable text
  // holds the replaced member.
  Json truth = truth_of("p", 1);
  // Neither value agrees with the row's real predecessor, kGenesis. The walk must therefore not
  // take the link from an `integrity` member that the truth brings along.
  truth["integrity"] = Json{{"predecessor_hash", "something else"}, {"x", 1}};
  const PortableEventRow with_integrity = row_for_truth(truth, 1, kGenesis);
  EXPECT_EQ(vp::verify_events("p", Rows{with_integrity}).value(), with_integrity.event_hash);

  // Occurred-at and producer members take no part.
  PortableEventRow loose = rows[0];
  // The event hash is not recomputed after these edits, so passing shows that these members are
  // neither hashed nor compared with the truth.
  loose.occurred_at = "whenever";
  loose.recorded_at = "";
  loose.producer_type = "X";
  loose.producer_instance_id = "";
  loose.producer_event_id = "other";
  EXPECT_TRUE(vp::verify_events("p", Rows{loose}).has_value());
}

// Each case either damages a copy of a valid three-row chain or swaps it for one handmade row.
// Cases about a single row cut the chain to that row first, so no later row adds a failure of its
// own.
TEST(VerifyEvents, EachCheckFailsTheWalk) {
  const Rows rows = make_chain("p", 3);
  const std::string t = R"({"event_id":"p/e1","project_id":"p"})";
  // The same members as `t` with the predecessor binding added. `integrity` sorts between
  // `event_id` and `project_id`, so it must be spliced in there for the text to stay canonical.
  const std::string i = R"({"event_id":"p/e1",)" + binding() + R"(,"project_id":"p"})";
  using Change = std::function<void(Rows&)>;
  // The callbacks capture `t` and `i` by reference, so both strings must outlive the loop that
  // runs them.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"other project", [](Rows& r) { r.resize(1); r[0].project_id = "q"; }},
      {"first at position 0", [](Rows& r) { r.resize(1); r[0].chain_position = 0; }},
      {"first at position 2", [](Rows& r) { r.resize(1); r[0].chain_position = 2; }},
      {"same position twice", [](Rows& r) { r[1].chain_position = 1; }},
      {"a gap", [](Rows& r) { r.erase(r.begin() + 1); }},
      {"predecessor not the previous hash", [](Rows& r) { r[1].predecessor_hash = r[0].predecessor_hash; }},
      {"upper-case event hash",
       [](Rows& r) {
         // With the second row kept, its predecessor would no longer equal this changed hash, and
         // the broken link could hide whether letter case is checked.
         r.resize(1);
         for (char& c : r[0].event_hash) c = static_cast<char>(std::toupper(c));
       }},
      {"event hash not recomputed", [](Rows& r) { r[2].event_hash[5] = r[2].event_hash[5] == '0' ? '1' : '0'; }},
      {"immutable text of another predecessor",
       [](Rows& r) { r[1].canonical_immutable_json = r[2].canonical_immutable_json; }},
      {"event id differs from the truth's", [](Rows& r) { r[0].event_id = "p/e9"; }},
      {"truth not JSON", [&](Rows& r) { r = Rows{row_with_truth_text("{", i)}; }},
      {"truth empty object", [&](Rows& r) { r = Rows{row_with_truth_text("{}", "{" + binding() + "}")}; }},
      {"truth an array", [&](Rows& r) { r = Rows{row_with_truth_text("[]", i)}; }},
      {"truth project id a number",
       [&](Rows& r) { r = Rows{row_with_truth_text(R"({"event_id":"p/e1","project_id":1})", i)}; }},
      {"space after a colon",
       [&](Rows& r) { r = Rows{row_with_truth_text(R"({"event_id": "p/e1","project_id":"p"})", i)}; }},
      {"members in another order",
       [&](Rows& r) { r = Rows{row_with_truth_text(R"({"project_id":"p","event_id":"p/e1"})", i)}; }},
      {"repeated member",
       [&](Rows& r) { r = Rows{row_with_truth_text(R"({"event_id":"p/e1","event_id":"p/e1","project_id":"p"})", i)}; }},
      {"trailing zero in a fraction",
       [&](Rows& r) { r = Rows{row_with_truth_text(R"({"a":1.50,"event_id":"p/e1","project_id":"p"})", i)}; }},
      {"upper-case exponent",
       [&](Rows& r) { r = Rows{row_with_truth_text(R"({"a":1E+300,"event_id":"p/e1","project_id":"p"})", i)}; }},
      {"integer beyond 64 bits",
       [&](Rows& r) {
         // This is 2^64, one more than 18446744073709551615, the largest unsigned 64-bit integer.
         r = Rows{row_with_truth_text(R"({"a":18446744073709551616,"event_id":"p/e1","project_id":"p"})", i)};
       }},
      {"immutable text not canonical",
       [&](Rows& r) {
         // The helper hashes whatever text it is given, so the event hash still matches here; it
         // is the member order, with `project_id` first, that is not canonical.
         r = Rows{row_with_truth_text(t, R"({"project_id":"p","event_id":"p/e1",)" + binding() + "}")};
       }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    Rows changed = rows;
    change(changed);
    EXPECT_EQ(outcome(vp::verify_events("p", changed)), "vellum_integrity_failed") << name;
  }
  // The well-formed variant of the same truth passes, so the failures above
  // come from the form alone.
  EXPECT_EQ(outcome(vp::verify_events("p", Rows{row_with_truth_text(t, i)})), "ok");
}

TEST(VerifyEvents, PredecessorOfTheFirstRowMustBeGenesisText) {
  // A first row whose predecessor is not the genesis text fails, whatever
  // its own hash says.
  Rows rows = make_chain("p", 1);
  // The predecessor has the right length and the row sits at position 1, so neither of those
  // explains the failure.
  rows[0] = row_for_truth(truth_of("p", 1), 1, std::string(64, 'A'));
  EXPECT_EQ(outcome(vp::verify_events("p", rows)), "vellum_integrity_failed");
}

TEST(VerifyEventSlice, StartsFromTheGivenPredecessor) {
  const Rows rows = make_chain("p", 5);
  // Holds positions 3, 4 and 5, so the matching predecessor is the hash of position 2, which is
  // `rows[1]`.
  const Rows tail(rows.begin() + 2, rows.end());
  EXPECT_EQ(vp::verify_event_slice("p", 3, rows[1].event_hash, tail).value(), rows[4].event_hash);
  // From position 1 after the genesis predecessor, like a full chain.
  EXPECT_EQ(vp::verify_event_slice("p", 1, kGenesis, rows).value(), rows[4].event_hash);

  std::string upper = rows[1].event_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Unusable arguments answer `vellum_invalid`: an upper-case or short predecessor, a start below
  // 1, or no rows. An empty slice is refused here, whereas `verify_events` accepts an empty chain.
  EXPECT_EQ(outcome(vp::verify_event_slice("p", 3, upper, tail)), "vellum_invalid");
  EXPECT_EQ(outcome(vp::verify_event_slice("p", 0, rows[1].event_hash, tail)), "vellum_invalid");
  EXPECT_EQ(outcome(vp::verify_event_slice("p", 3, rows[1].event_hash, Rows{})), "vellum_invalid");
  EXPECT_EQ(outcome(vp::verify_event_slice("p", 3, "abc", tail)), "vellum_invalid");

  // From here the arguments are well formed but the rows contradict them, which is an integrity
  // failure: the slice begins at 3 rather than 2, links to position 2 rather than 1, and belongs
  // to another project.
  EXPECT_EQ(outcome(vp::verify_event_slice("p", 2, rows[1].event_hash, tail)), "vellum_integrity_failed");
  EXPECT_EQ(outcome(vp::verify_event_slice("p", 3, rows[0].event_hash, tail)), "vellum_integrity_failed");
  EXPECT_EQ(outcome(vp::verify_event_slice("q", 3, rows[1].event_hash, tail)), "vellum_integrity_failed");
}

TEST(VerifyEventSlice, ARowAtTheLargestPositionFails) {
  // No position can follow this one: adding one to it would overflow a signed 64-bit integer,
  // which is undefined behaviour in C++.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Any 64 lower-case hex digits serve as a predecessor here, since the slice does not start at
  // position 1.
  const std::string predecessor(64, 'a');
  const PortableEventRow before = row_for_truth(truth_of("p", 1), kMax - 1, predecessor);
  const PortableEventRow last = row_for_truth(truth_of("p", 2), kMax, before.event_hash);
  EXPECT_EQ(vp::verify_event_slice("p", kMax - 1, predecessor, Rows{before}).value(), before.event_hash);
  // The largest position fails both when the walk reaches it from the row before and, below, when
  // it is the start itself. The second case blames the row, not the argument, hence the integrity
  // code.
  EXPECT_EQ(outcome(vp::verify_event_slice("p", kMax - 1, predecessor, Rows{before, last})),
            "vellum_integrity_failed");
  EXPECT_EQ(outcome(vp::verify_event_slice("p", kMax, before.event_hash, Rows{last})), "vellum_integrity_failed");
}

TEST(VerifyCheckpoints, ChecksTheChainOverTheRows) {
  const Rows rows = make_chain("p", 6);
  // The checkpoints end at positions 2 and 5, so they cover rows 1 to 2 and 3 to 5, with counts of
  // 2 and 3. The cases below depart from these numbers.
  const auto checkpoints = make_checkpoints(rows, {2, 5});
  EXPECT_TRUE(vp::verify_checkpoints("p", rows, {}).has_value());
  EXPECT_TRUE(vp::verify_checkpoints("p", rows, checkpoints).has_value());  // row 6 after the last is fine

  using Checkpoints = std::vector<IntegrityCheckpoint>;
  // Each change is resealed, so only the named check can fail.
  auto resealed = [](Checkpoints c, std::size_t at, std::function<void(IntegrityCheckpoint&)> change) {
    change(c[at]);
    // The hash is taken after the change, since it covers the changed fields. `c` is passed by
    // value, so the shared valid checkpoints stay as they were for the next case.
    c[at].checkpoint_hash = vs::checkpoint_hash(c[at]).value();
    return c;
  };
  const std::vector<std::pair<const char*, Checkpoints>> cases = {
      {"other project", resealed(checkpoints, 0, [](auto& c) { c.project_id = "q"; })},
      {"schema version", resealed(checkpoints, 0, [](auto& c) { c.schema_version = "z88_vellum_checkpoint_v2"; })},
      {"sequence", resealed(checkpoints, 0, [](auto& c) { c.checkpoint_sequence = 2; })},
      {"second after genesis", resealed(checkpoints, 1, [](auto& c) { c.previous_checkpoint_hash = kGenesis; })},
      {"end equals the previous end",
       resealed(checkpoints, 1,
                [](auto& c) {
                  c.chain_position_end = 2;
                  // The count follows the new end, 2 - 2 = 0, so it still agrees with the segment;
                  // the fault is that the end does not advance.
                  c.event_count_in_segment = 0;
                })},
      {"count of the segment", resealed(checkpoints, 1, [](auto& c) { c.event_count_in_segment = 2; })},
      {"end beyond the last row",
       resealed(checkpoints, 1,
                [](auto& c) {
                  c.chain_position_end = 7;
                  // Again the count fits the end, 7 - 2 = 5, while the rows stop at position 6.
                  c.event_count_in_segment = 5;
                })},
      {"first event hash", resealed(checkpoints, 1, [&](auto& c) { c.first_event_hash = rows[3].event_hash; })},
      {"last event hash", resealed(checkpoints, 1, [&](auto& c) { c.last_event_hash = rows[5].event_hash; })},
      {"hash not recomputed",
       [&] {
         Checkpoints c = checkpoints;
         // Changed without resealing, so the stored hash no longer matches; the creation time is
         // part of what a checkpoint hash covers.
         c[0].created_at_unix_ms += 1;
         return c;
       }()},
      {"out of order", Checkpoints{checkpoints[1], checkpoints[0]}},
  };
  for (const auto& [name, changed] : cases) {
    // The expected code is the same for every case, so the name is what tells which one failed.
    EXPECT_EQ(outcome(vp::verify_checkpoints("p", rows, changed)), "vellum_integrity_failed") << name;
  }
}

}  // namespace
}  // namespace pavo::portability_test
