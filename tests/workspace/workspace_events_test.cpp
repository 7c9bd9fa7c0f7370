/*
 * Pins the exact content of the events that mutation_event and reconciliation_event build, then
 * passes such events to vellum_store::ingest. The expected producer event ids are recomputed here
 * as SHA-256 over newline-separated text, so a builder that changes the order, a separator or the
 * marker for an absent hash fails. The last line of that text is the origin: watcher, sequence and
 * time of an observation, or the reconciler with or without a checkpoint time. The tests move the
 * fixture's clock, or take it away, to separate what comes from the time of building from what
 * must not depend on it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "ledger/vellum_store.h"
#include "workspace_fixture.h"

namespace pavo::vellum_workspace::test {
namespace {

using json::Json;

// Each has the length of a hex SHA-256 and a letter of its own, so a hash that lands in the wrong
// field or the wrong line of the identity text fails the comparison.
const std::string kBefore(64, 'b');
const std::string kAfter(64, 'a');
const std::string kCheckpoint(64, 'c');

// Sequence and time are parameters because both enter the origin: observation(12, 1699999999000)
// gives "watcher-7:12:1699999999000". Some tests build events for a path other than src/a.txt,
// since mutation_event takes the event's path as its own argument.
WorkspaceObservation observation(std::uint64_t sequence, std::uint64_t observed_at) {
  WorkspaceObservation o;
  o.project_id = "proj";
  o.watcher_instance_id = "watcher-7";
  o.local_sequence = sequence;
  o.observed_at_unix_ms = observed_at;
  o.event_kind = "modify";
  o.relative_paths = {"src/a.txt"};
  return o;
}

// The kind stays WORKSPACE_WATCHER even when the id is "workspace-reconciler"; only the id tells
// the two origins apart.
Json producer(std::string_view id) {
  return Json{{"kind", "WORKSPACE_WATCHER"},
              {"id", id},
              {"version", "0"},
              {"coverage_policy_version", "workspace_v0_regular_files_no_symlink_excludes_vcs_deps_build_cache"}};
}

// The whole event, field by field, as one JSON value so that a difference
// shows at once.
Json as_json(const CanonicalEventInput& e) {
  // The three identity fields are laid flat beside the others. A field that is not listed here is
  // not compared, so a new event field needs a line here and in both expected values.
  return Json{{"event_id", e.event_id},
              {"project_id", e.project_id},
              {"occurred_at", e.occurred_at},
              {"recorded_at", e.recorded_at},
              {"producer_type", e.identity.producer_type},
              {"producer_instance_id", e.identity.producer_instance_id},
              {"producer_event_id", e.identity.producer_event_id},
              {"producer", e.producer},
              {"actor", e.actor},
              {"action", e.action},
              {"result", e.result},
              {"target_refs", e.target_refs},
              {"state_refs", e.state_refs},
              {"evidence_refs", e.evidence_refs},
              {"artifact_refs", e.artifact_refs},
              {"relations", e.relations},
              {"sensitivity", e.sensitivity}};
}

TEST_F(WorkspaceTest, FileEventOfAnObservedChangeHasExactlyItsFields) {
  const WorkspaceObservation o = observation(12, 1699999999000);
  // The hashes are given as before and after, the observation supplies the origin, and the last
  // argument says that the write ledger could be read.
  auto event = mutation_event("proj", "src/a.txt", kBefore, kAfter, &o, kCheckpoint, true);
  ASSERT_TRUE(event);
  // Six lines are hashed: project, path, before, after, checkpoint and origin. No line feed
  // follows the last one.
  const std::string id = hash::sha256_hex("proj\nsrc/a.txt\n" + kBefore + "\n" + kAfter + "\n" + kCheckpoint +
                                          "\nwatcher-7:12:1699999999000");
  // The two times differ on purpose: occurred_at is the observation's 1699999999000, recorded_at
  // the clock's 1700000000000. Both are decimal strings, not numbers.
  const Json expected = {
      {"event_id", "pavo-workspace:" + id},
      {"project_id", "proj"},
      {"occurred_at", "1699999999000"},
      {"recorded_at", "1700000000000"},
      {"producer_type", "WORKSPACE_WATCHER"},
      {"producer_instance_id", "watcher-7"},
      {"producer_event_id", id},
      {"producer", producer("watcher-7")},
      {"actor", {{"kind", "unknown_external"}}},
      {"action", "workspace.file_content_changed"},
      {"result", "success"},
      {"target_refs", Json::array({{{"kind", "workspace_path"}, {"ref", "src/a.txt"}}})},
      {"state_refs", Json::array({{{"kind", "before_sha256"}, {"hash", kBefore}},
                                  {{"kind", "after_sha256"}, {"hash", kAfter}}})},
      {"evidence_refs", Json::array({{{"kind", "workspace_checkpoint"}, {"ref", kCheckpoint}}})},
      {"artifact_refs", Json::array()},
      {"relations", Json::array()},
      {"sensitivity", "internal"},
  };
  EXPECT_EQ(as_json(*event), expected);
}

// An unreadable ledger changes the action and the actor but not the identity text, and a change
// with neither hash builds no event.
TEST_F(WorkspaceTest, FileEventActionActorAndHashesFollowTheChange) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::optional<std::string> after;
    bool ledger_readable;
    std::optional<std::string> action;  // nothing: the builder fails
    std::string actor;
    std::vector<std::string> state_kinds;
    std::string id_lines;  // lines 3 and 4 of the identity text
  };
  // An absent hash is written as "-" on its own line, so a creation ("-" then after) and a removal
  // (before then "-") keep their positions and cannot share an id.
  const std::vector<Case> cases = {
      {"created", std::nullopt, kAfter, true, "workspace.file_created", "unknown_external", {"after_sha256"},
       "-\n" + kAfter},
      {"removed", kBefore, std::nullopt, true, "workspace.file_removed", "unknown_external", {"before_sha256"},
       kBefore + "\n-"},
      {"changed", kBefore, kAfter, true, "workspace.file_content_changed", "unknown_external",
       {"before_sha256", "after_sha256"}, kBefore + "\n" + kAfter},
      {"created, ledger unreadable", std::nullopt, kAfter, false, "workspace.change_origin_unknown", "unknown",
       {"after_sha256"}, "-\n" + kAfter},
      {"removed, ledger unreadable", kBefore, std::nullopt, false, "workspace.change_origin_unknown", "unknown",
       {"before_sha256"}, kBefore + "\n-"},
      {"neither", std::nullopt, std::nullopt, true, std::nullopt, "", {}, ""},
      {"neither, ledger unreadable", std::nullopt, std::nullopt, false, std::nullopt, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The views point into the strings of cases, which outlive the event. An absent hash stays
    // nullopt and does not become an empty view.
    std::optional<std::string_view> before;
    std::optional<std::string_view> after;
    if (c.before) before = *c.before;
    if (c.after) after = *c.after;
    // Without an observation or a checkpoint time the origin is plain "workspace-reconciler", as
    // the id below expects.
    auto event = mutation_event("proj", "f.txt", before, after, nullptr, kCheckpoint, c.ledger_readable);
    if (!c.action) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->action, *c.action);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(event->actor, (Json{{"kind", c.actor}}));
    // Kinds are collected in order, so a change must list its before hash ahead of its after hash.
    std::vector<std::string> kinds;
    for (const auto& ref : event->state_refs) kinds.push_back(ref.at("kind").get<std::string>());
    EXPECT_EQ(kinds, c.state_kinds);
    const std::string id =
        hash::sha256_hex("proj\nf.txt\n" + c.id_lines + "\n" + kCheckpoint + "\nworkspace-reconciler");
    EXPECT_EQ(event->identity.producer_event_id, id);
    EXPECT_EQ(event->identity.producer_instance_id, "workspace-reconciler");
    EXPECT_EQ(event->producer, producer("workspace-reconciler"));
  }
}

TEST_F(WorkspaceTest, EventIdentityDoesNotDependOnTheTimeOfBuilding) {
  const WorkspaceObservation o = observation(3, 1600000000000);
  auto with_first = mutation_event("proj", "a", kBefore, kAfter, &o, kCheckpoint, true);
  auto bare_first = mutation_event("proj", "a", std::nullopt, kAfter, nullptr, kCheckpoint, true);
  // One minute passes between the builds, so any use of the build time in an id would show.
  clock_ms_ = *clock_ms_ + 60000;
  auto with_second = mutation_event("proj", "a", kBefore, kAfter, &o, kCheckpoint, true);
  // This build differs from bare_first in the clock and in the readable ledger; neither may reach
  // the id.
  auto bare_second = mutation_event("proj", "a", std::nullopt, kAfter, nullptr, kCheckpoint, false);
  ASSERT_TRUE(with_first && with_second && bare_first && bare_second);

  EXPECT_EQ(with_first->event_id, with_second->event_id);
  EXPECT_EQ(with_first->identity.producer_event_id, with_second->identity.producer_event_id);
  EXPECT_EQ(with_first->occurred_at, with_second->occurred_at);
  EXPECT_NE(with_first->recorded_at, with_second->recorded_at);

  // Without an observation the build time is the occurrence; the identity
  // still holds, even when the second build could not read the write ledger.
  EXPECT_EQ(bare_first->event_id, bare_second->event_id);
  EXPECT_EQ(bare_first->occurred_at, "1700000000000");
  // 1700000000000 plus the 60000 added above.
  EXPECT_EQ(bare_second->occurred_at, "1700000060000");
  EXPECT_EQ(bare_second->action, "workspace.change_origin_unknown");

  // Another observation of the same change is another origin.
  const WorkspaceObservation later = observation(4, 1600000000000);
  // Only the sequence differs, 4 against 3, and that alone must give a new id.
  EXPECT_NE(mutation_event("proj", "a", kBefore, kAfter, &later, kCheckpoint, true)->event_id,
            with_first->event_id);

  // A change found without an observation since a stored checkpoint has that
  // checkpoint's creation time in its origin, so the same change found again
  // after another checkpoint is another event.
  auto since_stored = mutation_event("proj", "a", std::nullopt, kAfter, nullptr, kCheckpoint, true, 1690000000000);
  ASSERT_TRUE(since_stored);
  EXPECT_EQ(since_stored->identity.producer_event_id,
            hash::sha256_hex("proj\na\n-\n" + kAfter + "\n" + kCheckpoint + "\nworkspace-reconciler:1690000000000"));
  EXPECT_EQ(since_stored->identity.producer_instance_id, "workspace-reconciler");
  EXPECT_EQ(since_stored->event_id, "pavo-workspace:" + since_stored->identity.producer_event_id);

  clock_ms_ = std::nullopt;
  // The observation still supplies the occurrence time, but recorded_at comes from the clock, so
  // without one no event is built.
  EXPECT_FALSE(mutation_event("proj", "a", kBefore, kAfter, &o, kCheckpoint, true));
}

TEST_F(WorkspaceTest, ReconciliationEventHasExactlyItsFields) {
  WorkspaceCheckpoint checkpoint;
  checkpoint.checkpoint_id = kCheckpoint;
  checkpoint.project_id = "proj";
  // Kept well apart from the clock so that occurred_at shows which of the two it was taken from.
  checkpoint.created_at_unix_ms = 1690000000000;
  clock_ms_ = 1700000000500;

  auto bare = reconciliation_event("proj", checkpoint, nullptr);
  ASSERT_TRUE(bare);
  // The leading "reconcile" line sets this text apart from that of a file event. With no
  // observation the origin carries the checkpoint's creation time.
  const std::string bare_id = hash::sha256_hex("reconcile\nproj\n" + kCheckpoint + "\nworkspace-reconciler:1690000000000");
  // Here the checkpoint is the state reference, while a file event names it as evidence. The
  // rescan gap is evidence with a kind alone and no ref.
  const Json expected = {
      {"event_id", "pavo-workspace-reconcile:" + bare_id},
      {"project_id", "proj"},
      {"occurred_at", "1690000000000"},
      {"recorded_at", "1700000000500"},
      {"producer_type", "WORKSPACE_WATCHER"},
      {"producer_instance_id", "workspace-reconciler"},
      {"producer_event_id", bare_id},
      {"producer", producer("workspace-reconciler")},
      {"actor", {{"kind", "system"}}},
      {"action", "workspace.reconciled"},
      {"result", "success"},
      {"target_refs", Json::array()},
      {"state_refs", Json::array({{{"kind", "workspace_checkpoint"}, {"ref", kCheckpoint}}})},
      {"evidence_refs", Json::array({{{"kind", "workspace_rescan_gap"}}})},
      {"artifact_refs", Json::array()},
      {"relations", Json::array()},
      {"sensitivity", "internal"},
  };
  EXPECT_EQ(as_json(*bare), expected);

  // An observation replaces the whole origin: its time becomes occurred_at, and the checkpoint's
  // creation time leaves the identity text.
  const WorkspaceObservation o = observation(9, 1695000000000);
  auto observed = reconciliation_event("proj", checkpoint, &o);
  ASSERT_TRUE(observed);
  const std::string observed_id =
      hash::sha256_hex("reconcile\nproj\n" + kCheckpoint + "\nwatcher-7:9:1695000000000");
  EXPECT_EQ(observed->event_id, "pavo-workspace-reconcile:" + observed_id);
  EXPECT_EQ(observed->identity.producer_instance_id, "watcher-7");
  EXPECT_EQ(observed->producer, producer("watcher-7"));
  EXPECT_EQ(observed->occurred_at, "1695000000000");

  clock_ms_ = std::nullopt;
  EXPECT_FALSE(reconciliation_event("proj", checkpoint, nullptr));
}

// The events go into the real ledger as they are, and a rebuilt event of the
// same change is recognised as the one already stored.
TEST_F(WorkspaceTest, LedgerTakesWorkspaceEventsAndRecognisesARebuild) {
  const fs::path r = root_.path() / "project";
  fs::create_directories(r);
  testing::write_file(r / "a.txt", "one");
  auto scan = scan_tree(r);
  ASSERT_TRUE(scan);
  auto checkpoint = checkpoint_for("proj", r, *scan);
  ASSERT_TRUE(checkpoint);
  const WorkspaceObservation o = observation(1, 1699999999999);

  // The after hash is taken from the scan, so event and checkpoint agree on the content of a.txt.
  auto created = mutation_event("proj", "a.txt", std::nullopt, scan->at("a.txt"), &o, checkpoint->checkpoint_id,
                                true);
  auto rescan = reconciliation_event("proj", *checkpoint, nullptr);
  ASSERT_TRUE(created && rescan);
  // The order of the two ingest calls matters: it fixes the chain positions 1 and 2 and the order
  // of the hashes expected at the end.
  auto stored_created = vellum_store::ingest(*created);
  ASSERT_TRUE(stored_created) << code(stored_created.error());
  auto stored_rescan = vellum_store::ingest(*rescan);
  ASSERT_TRUE(stored_rescan) << code(stored_rescan.error());
  EXPECT_EQ(stored_created->chain_position, 1);
  EXPECT_EQ(stored_rescan->chain_position, 2);

  // The rebuilt event now has a later recorded_at but the same identity.
  clock_ms_ = *clock_ms_ + 5000;
  auto rebuilt = mutation_event("proj", "a.txt", std::nullopt, scan->at("a.txt"), &o, checkpoint->checkpoint_id,
                                true);
  ASSERT_TRUE(rebuilt);
  auto replay = vellum_store::ingest(*rebuilt);
  ASSERT_TRUE(replay) << code(replay.error());
  // The replay must return the first receipt, position 1 included, and not append a third entry.
  EXPECT_EQ(*replay, *stored_created);

  auto hashes = vellum_store::event_hashes_for_workspace_checkpoint("proj", checkpoint->checkpoint_id);
  ASSERT_TRUE(hashes) << code(hashes.error());
  // Both events are found by checkpoint, though one names it in evidence_refs and the other in
  // state_refs. Two hashes also show that the replay added none.
  EXPECT_EQ(*hashes, (std::vector<std::string>{stored_created->event_hash, stored_rescan->event_hash}));
}

}  // namespace
}  // namespace pavo::vellum_workspace::test
