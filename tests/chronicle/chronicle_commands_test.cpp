// The two command bodies as the ledger broker calls them, without IPC: the
// chronicle page over a host's runtime and the verification with its
// environment switches read through a reader the test hands in.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chronicle_fixture.h"
#include "platform/fake/headless_host.h"
#include "platform/runtime.h"
#include "test_support.h"
#include "workspace/pavo_workspace_watcher.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace vc = vellum_commands;
using chronicle_test::ids;
using chronicle_test::keys;
using chronicle_test::seed;
using json::Json;

// Calls the chronicle page and the ledger verification directly and checks their answers, refusals
// and JSON layout. Tests first seed events through the real store, which is given no path, so the
// temporary home has to exist before the first seed. The page tests go through a headless host and
// a default watcher state, the verification tests through a bare runtime and a map that plays the
// environment. Refusals come back as error codes in the result, and shutting the runtime down
// first makes both commands answer that they are unavailable.
class ChronicleCommands : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the host and the watcher state go away while the
  // home still exists.
  testing::TempHome home;
  platform::HeadlessHost host;
  WorkspaceWatcherState watchers;

  vc::CommandResult<ChroniclePage> page(const std::string& project, const ChronicleFilters& filters = {}) {
    return vc::pavo_vellum_chronicle(host, watchers, project, filters);
  }
};

TEST_F(ChronicleCommands, APageCarriesItsCursorReconciliationsAndWholeProjectFacets) {
  // Zero-based, while the event names count from 1, so seqs[1] belongs to e2.
  std::vector<std::int64_t> seqs;
  for (int i = 1; i <= 4; ++i)
    seqs.push_back(seed("demo", {.id = "e" + std::to_string(i),
                                 .actor = Json{{"kind", "agent"}, {"id", "a" + std::to_string(i)}},
                                 .paths = {"f" + std::to_string(i)}}));

  // The blanks around the project are trimmed before the lookup. With four events and a limit of
  // 3, the page keeps e4, e3 and e2 and leaves e1 for the next one.
  auto first = page("  demo \t", {.limit = 3});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(ids(first->events), (std::vector<std::string>{"e4", "e3", "e2"}));
  EXPECT_EQ(first->next_before_sequence, seqs[1]) << "the sequence of the last event kept";
  EXPECT_EQ(first->write_reconciliation_status, "VERIFIED");
  EXPECT_EQ(first->write_reconciliation_error, std::nullopt);
  EXPECT_FALSE(first->workspace_completeness.watcher_active);
  // Four actors although the page shows three events: facets are counted over the project, not
  // over the page.
  EXPECT_EQ(first->facets.actors.size(), 4u);

  // The cursor is exclusive. Passing e2's sequence gives e1 alone, without repeating e2, and the
  // missing cursor in the answer marks the end.
  auto second = page("demo", {.before_sequence = first->next_before_sequence, .limit = 3});
  EXPECT_EQ(ids(second->events), (std::vector<std::string>{"e1"}));
  EXPECT_EQ(second->next_before_sequence, std::nullopt);

  auto exact = page("demo", {.limit = 4});
  EXPECT_EQ(exact->events.size(), 4u);
  EXPECT_EQ(exact->next_before_sequence, std::nullopt) << "exactly a page: no further page";

  // A filter that matches nothing leaves the facets whole.
  auto none = page("demo", {.actor_key = "agent:nobody"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(keys(none->facets.actors), (std::vector<std::string>{"agent:a4", "agent:a3", "agent:a2", "agent:a1"}));
  EXPECT_EQ(none->facets.files.size(), 4u);
  EXPECT_FALSE(none->facets.facets_truncated);

  // Field order of the page.
  const json::OrderedJson j = vc::to_json(*first);
  std::vector<std::string> order;
  for (const auto& [key, value] : j.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"events", "next_before_sequence", "reconciled_write_events",
                                             "write_reconciliation_status", "write_reconciliation_error",
                                             "producer_health", "workspace_completeness", "facets"}));
  std::vector<std::string> facet_order;
  for (const auto& [key, value] : j["facets"].items()) facet_order.push_back(key);
  EXPECT_EQ(facet_order, (std::vector<std::string>{"actors", "threads", "files", "facets_truncated"}));
}

// Nothing is seeded here, so the project has no history at all. That is a successful empty page,
// not an error.
TEST_F(ChronicleCommands, APageBeforeAnyLedgerHasNoEventsAndEmptyFacets) {
  auto got = page("fresh");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->events.empty());
  EXPECT_TRUE(got->facets.actors.empty() && got->facets.threads.empty() && got->facets.files.empty());
}

TEST_F(ChronicleCommands, AnUnreadableWriteLedgerDegradesThePageWithoutFailingIt) {
  seed("demo", {.id = "e1"});
  const auto marker = home.path() / ".corvana/pavo-connect/profiles/write-ledger-blocked.v1";
  testing::write_file(marker, "blocked\n");
  // Replaces the file's whole mode, leaving read and write for the owner whatever the umask gave
  // it at creation.
  std::filesystem::permissions(marker, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto got = page("demo");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The reconciliation failure travels inside a successful page: status and error code are filled
  // in, the count stays 0, and e1 is still listed.
  EXPECT_EQ(got->write_reconciliation_status, "DEGRADED");
  EXPECT_EQ(got->write_reconciliation_error, "vellum_write_ledger_unavailable");
  EXPECT_EQ(got->reconciled_write_events, 0u);
  EXPECT_EQ(got->events.size(), 1u);
}

TEST_F(ChronicleCommands, TheBodyRefusesBadIdsAndCursorsBeforeAnyWork) {
  // Covers a blank project, one of 257 bytes, cursors below 1, nine families, and a search piece
  // without a colon. All of them share one error code.
  const std::vector<std::pair<std::string, ChronicleFilters>> cases = {
      {"   ", {}},
      {std::string(257, 'p'), {}},
      {"demo", {.before_sequence = 0}},
      {"demo", {.before_sequence = -5}},
      {"demo", {.families = std::vector<std::string>(9, "x")}},
      {"demo", {.search = "hash"}},
  };
  for (const auto& [project, filters] : cases) {
    auto got = page(project, filters);
    ASSERT_FALSE(got.has_value()) << project;
    EXPECT_EQ(error_of(got), "vellum_query_invalid");
  }
  // No event is seeded in this test, so a ledger file here could only come from one of the refused
  // calls. The check has to stay ahead of the accepted call below.
  EXPECT_FALSE(std::filesystem::exists(chronicle_test::ledger_path(home.path()))) << "nothing ran";
  // The argument is 258 bytes long, but 256 remain after trimming, so the limit applies to the
  // trimmed id.
  EXPECT_TRUE(page(" " + std::string(256, 'p') + " ").has_value());
}

TEST_F(ChronicleCommands, ABlockingPoolThatRefusesTheJobAnswersUnavailable) {
  // The arguments of the next call are valid, so the refusal comes from the stopped runtime and
  // carries a different code from bad input.
  host.runtime().shutdown();
  EXPECT_EQ(error_of(page("demo")), "vellum_query_unavailable");
}

// Needs a runtime but no host. Tests fill the map to set switches, which leaves the real process
// environment untouched.
class VerifyCommand : public ::testing::Test {
 protected:
  testing::TempHome home;
  platform::Runtime runtime;
  std::map<std::string, std::string> env;

  vc::CommandResult<IntegrityCommandResult> verify(std::string_view project, std::string_view mode) {
    // The map is searched when the command asks for a name, so a test may change it between two
    // calls. An unset name gives nullopt, which differs from a name set to an empty text.
    return vc::pavo_vellum_verify(runtime, project, mode, [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(VerifyCommand, QuickAndFullAnswerTheVerificationInFieldOrder) {
  seed("demo", {.id = "e1"});
  seed("demo", {.id = "e2"});
  // Its place between e2 and e3 decides the counts below: a full run checks all 3 events, a quick
  // run starts after the checkpoint and checks 1.
  ASSERT_TRUE(vellum_store::create_integrity_checkpoint("demo").has_value());
  seed("demo", {.id = "e3"});

  auto full = verify(" demo ", "  FULL\t");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->mode, "FULL");
  EXPECT_EQ(full->status, "VERIFIED");
  EXPECT_EQ(full->project_id, "demo");
  EXPECT_EQ(full->checked_event_count, 3u);
  // Empty even though a checkpoint exists: a full run does not report one, a quick run does. Both
  // still end at the same chain head.
  EXPECT_EQ(full->latest_checkpoint_hash, std::nullopt);
  auto quick = verify("demo", "Quick");
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->mode, "QUICK");
  EXPECT_EQ(quick->checked_event_count, 1u) << "only the events after the checkpoint";
  EXPECT_TRUE(quick->latest_checkpoint_hash.has_value());
  EXPECT_EQ(quick->chain_head_hash, full->chain_head_hash);

  // A hand-built result with a fixed elapsed time makes the whole text comparable. Empty optionals
  // are written as null rather than left out.
  const std::string text = json::compact(vc::to_json(IntegrityCommandResult{
      "VERIFIED", "QUICK", "demo", 1, std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(text, R"({"status":"VERIFIED","mode":"QUICK","project_id":"demo","checked_event_count":1,)"
                  R"("chain_head_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
                  R"("latest_checkpoint_hash":null,"first_failure_position":null,"error_code":null,"elapsed_ms":0})");
}

TEST_F(VerifyCommand, ABrokenChainIsAnAnswer) {
  seed("demo", {.id = "e1"});
  seed("demo", {.id = "e2"});
  seed("demo", {.id = "e3"});
  // Written past the store, on a row whose stored id carries the project prefix. The second event
  // now names a predecessor that does not match the first, so the failure position is 2, counted
  // from 1.
  chronicle_test::raw_exec(home.path(), "UPDATE vellum_events SET predecessor_hash='" + std::string(64, 'f') +
                                            "' WHERE event_id='demo/e2'");
  auto full = verify("demo", "full");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->status, "INTEGRITY_ISSUE");
  EXPECT_EQ(full->first_failure_position, 2);
  EXPECT_TRUE(full->error_code.has_value());
}

TEST_F(VerifyCommand, BadArgumentsAndStoreRefusals) {
  EXPECT_EQ(error_of(verify("demo", "fast")), "vellum_verify_invalid");
  EXPECT_EQ(error_of(verify("demo", " ")), "vellum_verify_invalid");
  EXPECT_EQ(error_of(verify("demo", "ｆull")), "vellum_verify_invalid") << "only ASCII letters fold";
  EXPECT_EQ(error_of(verify("  ", "full")), "vellum_verify_invalid");
  EXPECT_EQ(error_of(verify(std::string(257, 'p'), "full")), "vellum_verify_invalid");
  // Neither blank nor too long, so it passes the command's own checks and is refused further down,
  // which is why the code differs from the lines above.
  EXPECT_EQ(error_of(verify("de\x01mo", "full")), "vellum_invalid") << "the verification refuses it";
  EXPECT_TRUE(verify(std::string(256, 'p'), "quick").has_value());
}

TEST_F(VerifyCommand, ABlockingPoolThatRefusesTheJobAnswersUnavailable) {
  runtime.shutdown();
  EXPECT_EQ(error_of(verify("demo", "full")), "vellum_verify_unavailable");
}

TEST_F(VerifyCommand, BothAcceptanceSwitchesStopOnlyAFullRun) {
  seed("demo", {.id = "e1"});
  // Both switches set to exactly "1" stop the full run, while the quick run under the same
  // environment still verifies.
  env = {{"PAVO_S3_PREVIEW", "1"}, {"PAVO_S6_A4_ACCEPTANCE", "1"}};
  EXPECT_EQ(error_of(verify("demo", "full")), "vellum_invalid");
  EXPECT_EQ(verify("demo", "quick")->status, "VERIFIED");
  // Each set misses the condition by one detail: a switch absent, "true" instead of "1", or a
  // trailing blank that is not trimmed away.
  for (const auto& other : std::vector<std::map<std::string, std::string>>{
           {{"PAVO_S6_A4_ACCEPTANCE", "1"}},
           {{"PAVO_S3_PREVIEW", "true"}, {"PAVO_S6_A4_ACCEPTANCE", "1"}},
           {{"PAVO_S3_PREVIEW", "1"}, {"PAVO_S6_A4_ACCEPTANCE", "1 "}},
       }) {
    env = other;
    auto got = verify("demo", "full");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, "VERIFIED");
  }
}

}  // namespace
}  // namespace pavo
