// The one check that every reader of stored events can read a truth back:
// what ingestion stores always passes, and each rule of the projection and
// the chronicle refuses on its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace pavo::ledger_test {
namespace {

namespace vs = vellum_store;

// Two tests check truth_readable, which takes a project id and the JSON text of a truth, from
// opposite ends. The first stores events through ingest and reads the raw rows back with RawDb
// from the fixture's temporary home. The second needs no stored events: it starts from a
// hand-built truth that is accepted and changes one thing at a time until it is refused.
class Readable : public ::testing::Test {
 protected:
  testing::TempHome home_;
};

TEST_F(Readable, EveryEventIngestionStoresIsReadable) {
  std::vector<CanonicalEventInput> inputs;
  inputs.push_back(make_event("p1", "plain"));
  CanonicalEventInput odd = make_event("p1", "odd");
  odd.actor = nullptr;
  // Blanks around a kind are fine as long as something else is left; the other test refuses a kind
  // made of blanks only.
  odd.producer = Json{{"kind", "  run  "}, {"extra", Json::array({1, 2})}};
  odd.occurred_at = "2024-02-29T23:59:59.999Z";
  odd.target_refs = {};
  // List elements are not held to one shape: an object and a bare string stand side by side here.
  odd.artifact_refs = {Json{{"kind", "workspace_path"}, {"ref", "a"}}, Json("loose")};
  odd.relations = {Json{{"to", "x"}}};
  odd.result = "blocked";
  inputs.push_back(odd);
  for (const CanonicalEventInput& in : inputs) ASSERT_TRUE(vs::ingest(in).has_value()) << in.event_id;

  RawDb db(home_.path());
  for (const auto& row : db.rows("SELECT project_id, truth_json FROM vellum_events")) {
    EXPECT_TRUE(vs::truth_readable(row[0], row[1])) << row[1];
  }
}

TEST_F(Readable, EachRuleRefusesOnItsOwn) {
  // Must be accepted as it stands, or the refusals below would prove nothing.
  const Json good = Json{{"event_id", "e1"},
                         {"project_id", "p1"},
                         {"occurred_at", "1700000000000"},
                         {"recorded_at", "1700000000001"},
                         {"producer", Json{{"kind", "WORKSPACE_WATCHER"}}},
                         {"actor", nullptr},
                         {"action", "a"},
                         {"result", "success"},
                         {"state_refs", Json::array()},
                         {"evidence_refs", Json::array()},
                         {"artifact_refs", Json::array()},
                         {"relations", Json::array()},
                         {"sensitivity", "internal"}};
  ASSERT_TRUE(vs::truth_readable("p1", good.dump()));
  // The same text is refused for another project: the id passed in has to match the one inside the
  // truth.
  EXPECT_FALSE(vs::truth_readable("p2", good.dump()));
  EXPECT_FALSE(vs::truth_readable("p1", "{\"event_id\":\"e1\",\"project_id\":\"p1\"}"));
  EXPECT_FALSE(vs::truth_readable("p1", "[1]"));
  EXPECT_FALSE(vs::truth_readable("p1", "{"));

  struct Change {
    const char* key;
    Json value;  // a discarded value removes the key
  };
  // Absent and null are different cases. The actor may be null, as in good, but not missing;
  // target_refs may be missing, as in good, but not null.
  const std::vector<Change> changes = {
      {"producer", Json{{"kind", " \t"}}},  {"producer", "WORKSPACE_WATCHER"}, {"action", 1},
      {"result", nullptr},                  {"event_id", Json::value_t::discarded},
      {"occurred_at", "yesterday"},         {"recorded_at", 5},
      {"sensitivity", Json::value_t::discarded}, {"actor", Json::value_t::discarded},
      {"producer", Json::value_t::discarded},    {"artifact_refs", Json::object()},
      {"target_refs", nullptr},             {"state_refs", Json::value_t::discarded},
      {"evidence_refs", "none"},            {"relations", Json::object()},
  };
  for (const Change& c : changes) {
    Json truth = good;
    // Null cannot mark a removal, because null is itself one of the tried values, for result and
    // target_refs.
    if (c.value.is_discarded()) {
      truth.erase(c.key);
    } else {
      truth[c.key] = c.value;
    }
    EXPECT_FALSE(vs::truth_readable("p1", truth.dump())) << truth.dump();
  }
  // A list of target references, even an empty one, is fine.
  Json with_targets = good;
  with_targets["target_refs"] = Json::array();
  EXPECT_TRUE(vs::truth_readable("p1", with_targets.dump()));
}

}  // namespace
}  // namespace pavo::ledger_test
