// The ledger commands as the page reaches them: pavo-ipc-driver runs the real
// application in a private home whose ledger the test seeded beforehand, one
// call a line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "ledger/vellum_store.h"
#include "driver_calls.h"
#include "test_support.h"

namespace pavo {
namespace {

using json::Json;

// The answers of the calls, in order; `raw` gets each answer line as written.
std::vector<Json> drive_replies(const std::filesystem::path& home, const std::vector<std::string>& calls,
                                const std::vector<std::string>& env = {}, std::vector<std::string>* raw = nullptr) {
  const testing::DriverAnswers run = testing::drive(home, calls, env);
  // EXPECT and not ASSERT, since the ASSERT macros cannot be used in a function that returns a
  // value. Callers check the size again with ASSERT before they index.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<Json> out = testing::replies(run, raw);
  EXPECT_EQ(out.size(), calls.size()) << run.err;
  return out;
}

// The arguments are pasted in as raw JSON, so a test can also send values of the wrong type. They
// must hold no line break, since the driver takes one call a line.
std::string chronicle_call(const std::string& command, const std::string& args) {
  return R"({"cmd": ")" + command + R"(", "args": )" + args + "}";
}
std::string chronicle(const std::string& args) { return chronicle_call("pavo_vellum_chronicle", args); }

std::string chronicle_error_of(const Json& line) {
  return line.contains("error") ? line["error"].get<std::string>() : "<no error: " + line.dump() + ">";
}

// Event ids of a page answer, without the project prefix.
std::vector<std::string> ids(const Json& line) {
  std::vector<std::string> out;
  // An error becomes one odd id, so it can neither pass for an empty page nor stay hidden in a
  // comparison.
  if (!line.contains("ok")) return {"<error: " + line.dump() + ">"};
  for (const Json& e : line["ok"]["events"]) {
    const std::string id = e["event_id"];
    // "big/b100" gives "b100". Without a "/" find answers npos, and npos + 1 wraps to 0, which
    // keeps the whole id.
    out.push_back(id.substr(id.find('/') + 1));
  }
  return out;
}

// The times are the same for every event, so the tests tell newer from older by the sequence the
// ledger gives out. The id carries the project in front and is used again in the identity, where
// it sets apart events of one family and instance.
CanonicalEventInput event(const std::string& project, const std::string& id, const Json& actor,
                          const std::vector<std::string>& paths, const std::string& family = "WORKSPACE_WATCHER",
                          const std::string& result = "success") {
  CanonicalEventInput in;
  in.event_id = project + "/" + id;
  in.project_id = project;
  in.occurred_at = "1700000000000";
  in.recorded_at = "1700000000001";
  in.identity = {family, "instance-1", in.event_id};
  in.producer = Json{{"kind", family}, {"instance", "instance-1"}};
  in.actor = actor;
  in.action = "workspace.file_created";
  in.result = result;
  for (const std::string& p : paths) in.target_refs.push_back(Json{{"kind", "workspace_path"}, {"ref", p}});
  in.sensitivity = "internal";
  return in;
}

std::int64_t seed_event(const CanonicalEventInput& in) {
  auto stored = vellum_store::ingest(in);
  EXPECT_TRUE(stored.has_value()) << in.event_id;
  return stored ? stored->sequence : 0;
}

// One driver run answers all calls, and the checks find an answer by its position in the list; a
// call put in the middle moves every index after it.
TEST(ChronicleCommands, PagesLimitsFiltersAndFacetsThroughTheDriver) {
  testing::TempHome home;
  // "big": 101 events, each naming a path of its own; the last few differ.
  std::vector<std::int64_t> seqs;
  // 101 is one more than both the largest page and the longest file facet, so both limits are seen
  // to cut. The sequence of event b7 is seqs[7], and so on.
  for (int i = 0; i < 101; ++i)
    seqs.push_back(seed_event(
        event("big", "b" + std::to_string(i), Json{{"kind", "user"}, {"id", "local"}}, {"p" + std::to_string(i)})));
  // The first two actor kinds differ only in case. The third, "axb", is what "a_b" would find if
  // '_' stood for any one character, as in SQL LIKE. The first and third share a path, which gives
  // the result filter something to separate.
  seed_event(event("mixed", "m1", Json{{"kind", "agent"}, {"id", "one"}}, {"src/a.txt"}));
  seed_event(event("mixed", "m2", Json{{"kind", "Agent"}, {"id", "two"}}, {"src/b.txt"}, "RUN", "failed"));
  seed_event(event("mixed", "m3", Json{{"kind", "axb"}}, {"src/a.txt"}, "PAVO_WRITE", "blocked"));
  // "hundred": exactly 100 paths.
  for (int i = 0; i < 100; ++i)
    seed_event(event("hundred", "h" + std::to_string(i), Json{{"kind", "user"}}, {"q" + std::to_string(i)}));

  const auto out = drive_replies(home.path(), {
      chronicle(R"({"projectId": "big"})"),
      chronicle(R"({"projectId": "big", "limit": 0})"),
      chronicle(R"({"projectId": "big", "limit": 1000})"),
      chronicle(R"({"projectId": "big", "limit": 1000, "beforeSequence": )" + std::to_string(seqs[100]) + "}"),
      chronicle(R"({"projectId": "hundred", "limit": 1})"),
      chronicle(R"({"projectId": " mixed ", "families": ["RUN", "PAVO_WRITE", "RUN"]})"),
      chronicle(R"({"projectId": "mixed", "search": "actor:Agent"})"),
      chronicle(R"({"projectId": "mixed", "search": "actor:a_b"})"),
      chronicle(R"({"projectId": "mixed", "actorKey": "Agent:two", "beforeSequence": null})"),
      chronicle(R"({"projectId": "mixed", "targetPath": "src/a.txt", "result": " blocked "})"),
      chronicle(R"({"projectId": "mixed", "search": "path:src/a.txt path:src/b.txt"})"),
      chronicle(R"({"projectId": "mixed", "beforeSequence": 0})"),
      chronicle(R"({"projectId": "mixed", "families": ["a","b","c","d","e","f","g","h","a"]})"),
      chronicle(R"({"projectId": "mixed", "search": "Hash:ab"})"),
      chronicle(R"({"projectId": ")" + std::string(257, 'p') + R"("})"),
      chronicle(R"({"projectId": "mixed", "limit": -1})"),
      chronicle(R"({"projectId": "mixed", "limit": 1.5})"),
      chronicle(R"({"limit": 1})"),
  });
  ASSERT_EQ(out.size(), 18u);

  // Absent limit: pages of 50, the cursor the last kept sequence.
  EXPECT_EQ(out[0]["ok"]["events"].size(), 50u);
  // Newest first, b100 down to b51 are 50 events, and the cursor is the last one shown. The cursor
  // itself is excluded from the next page, which would start at b50.
  EXPECT_EQ(out[0]["ok"]["next_before_sequence"], seqs[51]);
  // A limit of 0 is raised to 1, and 1000 is lowered to 100 below.
  EXPECT_EQ(ids(out[1]), (std::vector<std::string>{"b100"}));
  EXPECT_EQ(out[1]["ok"]["next_before_sequence"], seqs[100]);
  EXPECT_EQ(out[2]["ok"]["events"].size(), 100u);
  EXPECT_EQ(out[2]["ok"]["next_before_sequence"], seqs[1]);
  EXPECT_EQ(out[3]["ok"]["events"].size(), 100u) << "the rest after the newest";
  // b99 down to b0 fill the page exactly, yet nothing older is left, so there is no cursor: a full
  // page alone does not mean that more follows.
  EXPECT_EQ(out[3]["ok"]["next_before_sequence"], nullptr);

  // Facets: 101 paths are cut to 100, exactly 100 are not.
  EXPECT_EQ(out[0]["ok"]["facets"]["files"].size(), 100u);
  EXPECT_EQ(out[0]["ok"]["facets"]["facets_truncated"], true);
  // Facets cover the events beyond the page too: this page holds one event and still lists 100
  // paths.
  EXPECT_EQ(out[4]["ok"]["facets"]["files"].size(), 100u);
  EXPECT_EQ(out[4]["ok"]["facets"]["facets_truncated"], false);
  // The most recent path comes first; q99 belongs to the newest event, the only one on this page.
  EXPECT_EQ(out[4]["ok"]["facets"]["files"][0],
            (Json{{"key", "q99"}, {"event_count", 1}, {"latest_sequence", out[4]["ok"]["events"][0]["sequence"]}}));

  // Spaces around the project id are dropped, a repeated family changes nothing, and an event of
  // either family is kept.
  EXPECT_EQ(ids(out[5]), (std::vector<std::string>{"m3", "m2"}));
  EXPECT_EQ(ids(out[6]), (std::vector<std::string>{"m2", "m1"})) << "ASCII case ignored";
  EXPECT_TRUE(ids(out[7]).empty()) << "'_' is no wildcard";
  // The actor key is kind and id joined by a colon, and a null cursor counts as none.
  EXPECT_EQ(ids(out[8]), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(ids(out[9]), (std::vector<std::string>{"m3"}));
  // These arguments have the right types, and the command itself refuses them: two path terms, a
  // cursor of 0, nine families, a "Hash:" term and a project id of 257 characters.
  for (int i = 10; i <= 14; ++i) EXPECT_EQ(chronicle_error_of(out[i]), "vellum_query_invalid") << i;
  // These do not fit the argument types: a negative limit, a fractional limit and a missing
  // project id.
  for (int i = 15; i <= 17; ++i) {
    EXPECT_NE(chronicle_error_of(out[i]).find("pavo_vellum_chronicle"), std::string::npos)
        << "the framework's argument error";
  }

  // The page's answer in field order, events with their fields in order.
  const Json& page = out[9]["ok"];
  EXPECT_EQ(page["write_reconciliation_status"], "VERIFIED");
  EXPECT_EQ(page["workspace_completeness"]["watcher_active"], false);
  EXPECT_EQ(page["producer_health"]["read"]["status"].is_string(), true);
}

TEST(ChronicleCommands, AnUnreadableWriteLedgerGivesADegradedPage) {
  testing::TempHome home;
  seed_event(event("demo", "e1", Json{{"kind", "user"}}, {"a"}));
  const auto marker = home.path() / ".corvana/pavo-connect/profiles/write-ledger-blocked.v1";
  testing::write_file(marker, "blocked\n");
  std::filesystem::permissions(marker, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto out = drive_replies(home.path(), {chronicle(R"({"projectId": "demo"})")});
  ASSERT_EQ(out.size(), 1u);
  // The blocked write ledger is reported inside an ok answer, not as an error; the event ledger is
  // still read, so e1 comes back.
  ASSERT_TRUE(out[0].contains("ok")) << out[0].dump();
  EXPECT_EQ(out[0]["ok"]["write_reconciliation_status"], "DEGRADED");
  EXPECT_EQ(out[0]["ok"]["write_reconciliation_error"], "vellum_write_ledger_unavailable");
  EXPECT_EQ(out[0]["ok"]["reconciled_write_events"], 0);
  EXPECT_EQ(ids(out[0]), (std::vector<std::string>{"e1"}));
}

std::string verify(const std::string& project, const std::string& mode) {
  return chronicle_call("pavo_vellum_verify", R"({"projectId": ")" + project + R"(", "mode": )" + mode + "}");
}

TEST(VerifyCommand, QuickAndFullThroughTheDriverWithTheSwitchesFromTheEnvironment) {
  testing::TempHome home;
  seed_event(event("demo", "e1", Json{{"kind", "user"}}, {"a"}));
  seed_event(event("demo", "e2", Json{{"kind", "user"}}, {"b"}));
  // Made after both events, so the quick check has 0 events left to look at, while the full one
  // counts 2. An event seeded after this line would change the quick count.
  ASSERT_TRUE(vellum_store::create_integrity_checkpoint("demo").has_value());

  const std::vector<std::string> calls = {verify("demo", R"(" Full ")"), verify("demo", R"("quick")"),
                                          verify("demo", R"("fast")"), verify("demo", "1")};
  // The raw lines are kept because the order of the keys is checked too, and that needs the
  // ordered reader below.
  std::vector<std::string> raw;
  const auto plain = drive_replies(home.path(), calls, {}, &raw);
  ASSERT_EQ(plain.size(), 4u);
  ASSERT_TRUE(plain[0].contains("ok")) << plain[0].dump();
  // The driver prints the answer as the command gave it, keys in field order.
  std::vector<std::string> order;
  auto ordered = json::read_strict_ordered(raw[0]);
  for (const auto& [key, value] : (*ordered)["ok"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"status", "mode", "project_id", "checked_event_count", "chain_head_hash",
                                             "latest_checkpoint_hash", "first_failure_position", "error_code",
                                             "elapsed_ms"}));
  EXPECT_EQ(plain[0]["ok"]["mode"], "FULL");
  EXPECT_EQ(plain[0]["ok"]["checked_event_count"], 2);
  EXPECT_EQ(plain[0]["ok"]["latest_checkpoint_hash"], nullptr);
  EXPECT_EQ(plain[1]["ok"]["mode"], "QUICK");
  EXPECT_EQ(plain[1]["ok"]["checked_event_count"], 0);
  EXPECT_TRUE(plain[1]["ok"]["latest_checkpoint_hash"].is_string());
  // "fast" is a string and reaches the command, which knows no such mode; the number 1 in the next
  // call already fails as an argument.
  EXPECT_EQ(chronicle_error_of(plain[2]), "vellum_verify_invalid");
  EXPECT_NE(chronicle_error_of(plain[3]).find("mode"), std::string::npos)
      << "a number is the framework's argument error";

  // The full check of this same ledger succeeded above. With these settings given to the driver it
  // is refused, while the quick check still answers.
  const auto switched = drive_replies(home.path(), {verify("demo", R"("full")"), verify("demo", R"("quick")")},
                                      {"PAVO_S3_PREVIEW=1", "PAVO_S6_A4_ACCEPTANCE=1"});
  ASSERT_EQ(switched.size(), 2u);
  EXPECT_EQ(chronicle_error_of(switched[0]), "vellum_invalid");
  EXPECT_EQ(switched[1]["ok"]["status"], "VERIFIED");
}

}  // namespace
}  // namespace pavo
