/*
 * Exercises the path of workspace observations: recording appends a JSON line to the project's
 * journal, reading returns the journal's bytes, parsing turns them into pending observations plus
 * a next cursor, and trimming drops the lines a cursor covers. A refusal can also leave its reason
 * in health.json, and a rescan observation marks state.json incomplete. Later tests need no files
 * and check the pure helpers for paths, for the latest observation and for recognising the
 * workspace's own writes. The last two run a writer thread against readers, where the order of
 * file change, journal append and completion flag carries the proof.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "test_support.h"
#include "workspace/vellum_workspace_internal.h"
#include "workspace_fixture.h"

using pavo::testing::error_of;

namespace pavo::vellum_workspace::test {
namespace {

using Paths = std::vector<std::string>;

// Gives the reason text of a health marker. A file that does not parse or has no reason yields a
// fixed text instead, so the caller's comparison fails with a readable message.
std::string health_reason(const fs::path& health) {
  auto value = json::read_strict(testing::read_file(health));
  if (!value || !value->is_object() || !value->contains("reason")) return "<unreadable>";
  return (*value)["reason"].get<std::string>();
}

TEST_F(WorkspaceTest, RecordedObservationIsOneFlushedLineThatParsesBack) {
  ASSERT_TRUE(record_observation("proj", "w-1", 1, 1700000000001, "create", Paths{"src/a.txt", "./b", "a//c"},
                                 false));
  ASSERT_TRUE(record_observation("proj", "w-1", 2, 1700000000002, "watch_started", Paths{}, false));
  const std::string bytes = testing::read_file(journal("proj"));
  // The whole journal is compared byte for byte, so member order, spacing and the line feed after
  // each record are part of the contract, and paths such as "./b" must be written without
  // normalising them.
  EXPECT_EQ(bytes, journal_line("proj", "w-1", 1, 1700000000001, {"src/a.txt", "./b", "a//c"}, false, "create") +
                       journal_line("proj", "w-1", 2, 1700000000002, {}, false, "watch_started"));
  EXPECT_EQ(mode_of(journal("proj")), 0600u);
  EXPECT_EQ(mode_of(observation_dir("proj")), 0700u);
  EXPECT_FALSE(fs::exists(observation_dir("proj") / "state.json"));  // only a rescan touches it

  auto read = read_observation_bytes("proj");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
  const PendingObservations pending = parse_pending("proj", *read, {});
  ASSERT_EQ(pending.observations.size(), 2u);
  EXPECT_EQ(pending.observations[0].relative_paths, (Paths{"src/a.txt", "./b", "a//c"}));  // unchanged
  EXPECT_EQ(pending.observations[1].relative_paths, Paths{});
  // A cursor maps each watcher to the last sequence taken from it. Sequences 1 and 2 follow on
  // from an empty cursor, so w-1 ends at 2 and nothing counts as lost.
  EXPECT_EQ(pending.next_cursor, (ConsumerCursor{{"w-1", 2}}));
  EXPECT_EQ(pending.latest_observed_at_unix_ms, 1700000000002u);
  EXPECT_FALSE(pending.incomplete);
  EXPECT_FALSE(pending.needs_rescan);
  // A path list that is empty cannot be reconciled incrementally.
  EXPECT_FALSE(incremental_pending_paths(pending));
}

TEST_F(WorkspaceTest, InvalidObservationsWriteTheHealthMarkerAndRecordNothing) {
  // Each row breaks one rule and keeps the other values acceptable, so a refusal can be put down
  // to that rule. The length rows lie one past the limit: 257 bytes for ids and kinds, 4097 for a
  // path.
  struct Case {
    std::string name;
    std::string watcher;
    std::uint64_t sequence;
    std::uint64_t observed_at;
    std::string kind;
    Paths paths;
  };
  const std::vector<Case> cases = {
      {"empty watcher", "", 1, 1, "k", {}},
      {"long watcher", std::string(257, 'w'), 1, 1, "k", {}},
      {"watcher with tab", "w\t1", 1, 1, "k", {}},
      {"sequence zero", "w", 0, 1, "k", {}},
      {"time zero", "w", 1, 0, "k", {}},
      {"empty kind", "w", 1, 1, "", {}},
      {"long kind", "w", 1, 1, std::string(257, 'k'), {}},
      {"parent component", "w", 1, 1, "k", {"a/../b"}},
      {"absolute", "w", 1, 1, "k", {"ok", "/a"}},
      {"only parent", "w", 1, 1, "k", {".."}},
      {"empty path", "w", 1, 1, "k", {""}},
      {"path too long", "w", 1, 1, "k", {std::string(4097, 'p')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without the directory proves that the marker found below was written by this case
    // and that the refused call created no journal.
    fs::remove_all(observation_dir("proj"));
    auto result = record_observation("proj", c.watcher, c.sequence, c.observed_at, c.kind, c.paths, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(code(error_of(result)), "workspace_observation_invalid");
    EXPECT_FALSE(fs::exists(journal("proj")));
    ASSERT_TRUE(fs::exists(observation_dir("proj") / "health.json"));
    EXPECT_EQ(health_reason(observation_dir("proj") / "health.json"), "workspace_observation_invalid");
  }
  // The marker's exact form: compact, keys in bytewise order, one line feed.
  EXPECT_EQ(testing::read_file(observation_dir("proj") / "health.json"),
            "{\"reason\":\"workspace_observation_invalid\",\"recorded_at_unix_ms\":1700000000000,"
            "\"schema_version\":\"z88_vellum_workspace_state_v0\"}\n");
  // A later marker replaces it; one that cannot be written is given up.
  clock_ms_ = *clock_ms_ + 1;
  // The clock has moved on by one millisecond and the reason differs, so reading back the new
  // reason shows that an existing marker is overwritten and not kept.
  mark_capture_incomplete("proj", "some_reason");
  EXPECT_EQ(health_reason(observation_dir("proj") / "health.json"), "some_reason");
  // With no time available a marker cannot be stamped. The call has no result to report this, and
  // the marker already there must survive, so the reason stays "some_reason".
  clock_ms_ = std::nullopt;
  mark_capture_incomplete("proj", "lost_reason");
  EXPECT_EQ(health_reason(observation_dir("proj") / "health.json"), "some_reason");
}

TEST_F(WorkspaceTest, TextThatCannotBeWrittenAsJsonIsRefusedWithoutMarker) {
  // The byte 0xFF cannot occur in UTF-8, so this kind has no JSON form, although its length is
  // within the limit.
  auto result = record_observation("proj", "w", 1, 1, "kind\xFF", Paths{}, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(code(error_of(result)), "workspace_observation_serialize_failed");
  // C0 80 is an overlong encoding of the zero character, which UTF-8 forbids. Paths must therefore
  // pass the same encoding check as the kind.
  const auto bad_path = record_observation("proj", "w", 1, 1, "k", Paths{"bad\xC0\x80"}, false);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(code(error_of(bad_path)), "workspace_observation_serialize_failed");
  // Unlike a refusal for invalid values, which creates the directory to hold health.json, this
  // failure must leave nothing on disk.
  EXPECT_FALSE(fs::exists(observation_dir("proj")));
}

TEST_F(WorkspaceTest, LineSizeLimitIsExactly32767BytesBeforeTheLineFeed) {
  // A probe line of a project id of the same length gives the fixed part.
  ASSERT_TRUE(record_observation("prob", "w", 1, 1, "k", Paths{}, false));
  // Taking off the line feed leaves the size of a record with an empty path list. This holds for
  // "proj" as well because both ids have four bytes and the other values are the same length.
  const std::size_t base = testing::read_file(journal("prob")).size() - 1;
  // Each path adds its length, two quotation marks and a comma between paths.
  auto paths_for = [&](std::size_t total) {
    Paths paths;
    std::size_t left = total - base;  // bytes the path list must add
    while (left > 0) {
      // The first path costs its two quotation marks. Each later one costs a comma as well, so a
      // full path of 4000 bytes uses 4002 bytes of the line when first and 4003 afterwards.
      const std::size_t overhead = paths.empty() ? 2 : 3;
      // The cap of 4000 keeps each path under the path length limit, so the oversized line is
      // refused for its total size and not as an invalid path.
      const std::size_t take = std::min<std::size_t>(4000, left - overhead);
      paths.push_back(std::string(take, 'p'));
      left -= take + overhead;
    }
    return paths;
  };
  ASSERT_TRUE(record_observation("proj", "w", 1, 1, "k", paths_for(32767), false));
  // 32767 bytes of JSON plus the line feed make 32768 in the file. One more byte of JSON is
  // refused below, and the file must keep this size.
  EXPECT_EQ(testing::read_file(journal("proj")).size(), 32768u);

  auto result = record_observation("proj", "w", 2, 1, "k", paths_for(32768), false);
  ASSERT_FALSE(result);
  EXPECT_EQ(code(error_of(result)), "workspace_observation_too_large");
  EXPECT_EQ(testing::read_file(journal("proj")).size(), 32768u);
  EXPECT_EQ(health_reason(observation_dir("proj") / "health.json"), "workspace_observation_too_large");
}

TEST_F(WorkspaceTest, FullJournalRefusesFurtherLinesAndKeepsItsBytes) {
  ASSERT_TRUE(ensure_workspace_dir("proj"));
  const std::string line = journal_line("proj", "w", 1, 1);
  // Filled to the last byte that still takes this line.
  testing::write_file(journal("proj"), "");
  // Growing an empty file fills it with zero bytes, which are no valid records. Appending goes by
  // the file's size alone, so the content does not matter here; the line then ends exactly at the
  // limit.
  fs::resize_file(journal("proj"), kMaxJournalBytes - line.size());
  ASSERT_TRUE(record_observation("proj", "w", 1, 1, "modify", Paths{"a.txt"}, false));
  EXPECT_EQ(fs::file_size(journal("proj")), kMaxJournalBytes);
  EXPECT_FALSE(fs::exists(observation_dir("proj") / "health.json"));

  // This leaves some room, but less than a line whose path alone takes 700 bytes. The refusal must
  // come before any write, so the size afterwards is still 8388000 and no partial line is left.
  fs::resize_file(journal("proj"), 8388000);
  const Paths long_paths = {std::string(700, 'x')};
  auto result = record_observation("proj", "w", 2, 1, "modify", long_paths, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(code(error_of(result)), "workspace_observation_capacity_exceeded");
  EXPECT_EQ(fs::file_size(journal("proj")), 8388000u);
  EXPECT_EQ(health_reason(observation_dir("proj") / "health.json"), "workspace_observation_capacity_exceeded");
}

// A batch is appended with one write, but each of its lines is taken or
// refused exactly as on its own: the refused ones leave the rest in order.
TEST_F(WorkspaceTest, ABatchTakesOrRefusesEachLineAsOnItsOwn) {
  // Builds a record whose time equals its sequence, so the expected journal lines can be written
  // with the same number twice, as in sequence 5 at time 5.
  auto observation = [](std::string project, std::uint64_t sequence, Paths paths, bool rescan = false) {
    WorkspaceObservation o;
    o.project_id = std::move(project);
    o.watcher_instance_id = "w";
    o.local_sequence = sequence;
    o.observed_at_unix_ms = sequence;
    o.event_kind = "modify";
    o.relative_paths = std::move(paths);
    o.needs_rescan = rescan;
    return o;
  };
  // The second record climbs out with "..", the third names another project than the call, and the
  // fourth holds ten paths of 4000 bytes, each allowed alone but together over the line limit. The
  // first and last are good, so acceptance must resume after refusals.
  const std::vector<WorkspaceObservation> batch = {
      observation("proj", 1, {"a.txt"}),
      observation("proj", 2, {"../out"}),
      observation("other", 3, {"a.txt"}),
      observation("proj", 4, Paths(10, std::string(4000, 'x'))),
      observation("proj", 5, {"b.txt"}, true),
  };
  // There is one outcome per record, in the order of the input, which is what lets a caller match
  // each failure to its observation.
  const auto outcomes = record_observations("proj", batch);
  ASSERT_EQ(outcomes.size(), batch.size());
  EXPECT_TRUE(outcomes[0]);
  for (const std::size_t i : {1, 2}) {
    ASSERT_FALSE(outcomes[i]) << i;
    EXPECT_EQ(code(error_of(outcomes[i])), "workspace_observation_invalid") << i;
  }
  ASSERT_FALSE(outcomes[3]);
  EXPECT_EQ(code(error_of(outcomes[3])), "workspace_observation_too_large");
  EXPECT_TRUE(outcomes[4]);
  EXPECT_EQ(testing::read_file(journal("proj")),
            journal_line("proj", "w", 1, 1, {"a.txt"}) + journal_line("proj", "w", 5, 5, {"b.txt"}, true));
  // There is one marker per project and a later reason replaces an earlier one, so the oversized
  // fourth record hides the two invalid ones before it.
  EXPECT_EQ(health_reason(observation_dir("proj") / "health.json"), "workspace_observation_too_large");
  // The accepted fifth record asks for a rescan. The batch path must carry that into the state
  // file just as a single recording does.
  auto state = read_json(*state_path("proj"));
  ASSERT_TRUE(state && state->has_value());
  EXPECT_TRUE((*state)->history_incomplete);

  // Near the size limit a line that does not fit is refused and a later,
  // shorter one that fits is still taken.
  const std::string short_line = journal_line("proj", "w", 7, 7, {"c.txt"});
  // The room left now equals the size of the short line, so the line with the 700-byte path cannot
  // fit. If the refused line were counted towards the space used, the short one would be refused
  // too.
  fs::resize_file(journal("proj"), kMaxJournalBytes - short_line.size());
  // The marker of the first batch must go, or the reason checked below could be a leftover.
  fs::remove(observation_dir("proj") / "health.json");
  const auto near_full =
      record_observations("proj", std::vector<WorkspaceObservation>{observation("proj", 6, {std::string(700, 'y')}),
                                                                    observation("proj", 7, {"c.txt"})});
  ASSERT_EQ(near_full.size(), 2u);
  ASSERT_FALSE(near_full[0]);
  EXPECT_EQ(code(error_of(near_full[0])), "workspace_observation_capacity_exceeded");
  EXPECT_TRUE(near_full[1]);
  EXPECT_EQ(fs::file_size(journal("proj")), kMaxJournalBytes);
  EXPECT_TRUE(testing::read_file(journal("proj")).ends_with(short_line));
  EXPECT_EQ(health_reason(observation_dir("proj") / "health.json"), "workspace_observation_capacity_exceeded");
}

TEST_F(WorkspaceTest, RescanObservationMarksTheHistoryIncompleteForGood) {
  WorkspacePersistentState stored;
  stored.last_checkpoint_id = "c1";
  stored.last_complete_at_unix_ms = 5;
  // The stored record has values in other fields, so that an update which rebuilt the state from
  // defaults would be noticed.
  ASSERT_TRUE(write_json(*state_path("proj"), stored));
  ASSERT_TRUE(record_observation("proj", "w", 1, 1, "overflow", Paths{}, true));
  auto state = read_json(*state_path("proj"));
  ASSERT_TRUE(state && state->has_value());
  // The flag is set on the expected copy and the whole record compared, which proves that the
  // checkpoint id and the completion time came through unchanged.
  stored.history_incomplete = true;
  EXPECT_EQ(**state, stored);

  // Without a state file the default record is the starting point.
  ASSERT_TRUE(record_observation("fresh", "w", 1, 1, "overflow", Paths{}, true));
  state = read_json(*state_path("fresh"));
  ASSERT_TRUE(state && state->has_value());
  WorkspacePersistentState expected;
  expected.history_incomplete = true;
  EXPECT_EQ(**state, expected);

  // An unreadable state file fails the call, but the line stays appended.
  testing::write_file(*state_path("proj"), "not json");
  auto result = record_observation("proj", "w", 2, 2, "overflow", Paths{}, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(code(error_of(result)), "workspace_state_read_failed");
  // The append comes before the state update, so the failed call still leaves its line. Both
  // rescan lines are read back, and the request for a rescan survives in the journal although the
  // state file could not be updated.
  const PendingObservations pending = parse_pending("proj", testing::read_file(journal("proj")), {});
  EXPECT_EQ(pending.observations.size(), 2u);
  EXPECT_TRUE(pending.needs_rescan);
}

TEST_F(WorkspaceTest, JournalThatCannotBeOpenedForAppendingIsReported) {
  ASSERT_TRUE(ensure_workspace_dir("proj"));
  // A directory at the journal's path makes opening it for writing fail whatever the permissions
  // are, so the test also holds for a privileged user.
  fs::create_directory(journal("proj"));
  auto result = record_observation("proj", "w", 1, 1, "k", Paths{}, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(code(error_of(result)), "workspace_observation_open_failed");
  // The readers refuse a journal that is not a regular file.
  EXPECT_FALSE(read_observation_bytes("proj"));
  EXPECT_FALSE(read_observation_bytes_for_restore("proj"));
  auto fingerprint = workspace_observation_fingerprint("proj");
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(code(error_of(fingerprint)), "vellum_state_workspace_unverified");
}

// One journal text and starting cursor with what a parse must make of them. The rescan flag has a
// default so that most rows can leave it out.
struct PendingCase {
  std::string name;
  std::string journal;
  ConsumerCursor cursor;
  std::vector<std::uint64_t> accepted;  // local sequences, in order
  ConsumerCursor next_cursor;
  // True when the pass cannot vouch for a full history, be it a sequence gap, an unusable line or
  // a cut-off end. Accepted observations are still returned in that case.
  bool incomplete;
  bool needs_rescan = false;
};

TEST(ParsePending, AppliesSequenceCursorAndLineRules) {
  // The time is 1000 plus the sequence, so the latest accepted time can be worked out from the
  // accepted sequences: 1, 2 and 4 give 1004.
  auto line = [](std::uint64_t seq, std::string_view watcher = "w", bool rescan = false) {
    return journal_line("proj", watcher, seq, 1000 + seq, {"a.txt"}, rescan);
  };
  // One byte past the line limit before the line feed. Such a line is passed over and the next one
  // still parsed, so the row that uses it accepts 1 and 2 but is incomplete.
  const std::string too_long = std::string(kMaxObservationLineBytes + 1, ' ') + "\n";
  const std::vector<PendingCase> cases = {
      {"empty", "", {{"w", 7}}, {}, {{"w", 7}}, false},
      {"in order", line(1) + line(2) + line(3), {}, {1, 2, 3}, {{"w", 3}}, false},
      {"gap", line(1) + line(2) + line(4), {}, {1, 2, 4}, {{"w", 4}}, true},
      {"gap after cursor", line(1) + line(2) + line(4), {{"w", 2}}, {4}, {{"w", 4}}, true},
      {"all taken before", line(1) + line(2), {{"w", 2}}, {}, {{"w", 2}}, false},
      {"cut off last line", line(1) + line(2) + line(3).substr(0, 20), {}, {1, 2}, {{"w", 2}}, true},
      {"other project", line(1) + journal_line("other", "w", 2, 1) + line(2), {}, {1, 2}, {{"w", 2}}, true},
      {"unreadable line", line(1) + "{nope}\n" + line(2), {}, {1, 2}, {{"w", 2}}, true},
      {"unknown member", line(1) + line(2).substr(0, line(2).size() - 2) + ",\"x\":1}\n", {}, {1}, {{"w", 1}}, true},
      {"too long line", line(1) + too_long + line(2), {}, {1, 2}, {{"w", 2}}, true},
      {"bad path", line(1) + journal_line("proj", "w", 2, 5, {"../x"}), {}, {1}, {{"w", 1}}, true},
      {"two watchers", line(1, "a") + line(1, "b") + line(2, "a"), {{"b", 0}}, {1, 1, 2}, {{"a", 2}, {"b", 1}},
       false},
      {"new instance starts at one", line(9, "old") + line(1, "new"), {{"old", 9}}, {1}, {{"new", 1}, {"old", 9}},
       false},
      {"rescan", line(1) + line(2, "w", true), {}, {1, 2}, {{"w", 2}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PendingObservations pending = parse_pending("proj", c.journal, c.cursor);
    std::vector<std::uint64_t> accepted;
    for (const auto& o : pending.observations) accepted.push_back(o.local_sequence);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(pending.next_cursor, c.next_cursor);
    EXPECT_EQ(pending.incomplete, c.incomplete);
    EXPECT_EQ(pending.needs_rescan, c.needs_rescan);
    // With nothing accepted there is no latest time at all, rather than a zero, even if the
    // journal holds lines the cursor already covers.
    if (accepted.empty()) {
      EXPECT_FALSE(pending.latest_observed_at_unix_ms);
    } else {
      EXPECT_EQ(pending.latest_observed_at_unix_ms, 1000 + *std::max_element(accepted.begin(), accepted.end()));
    }
  }
}

// Lines as the writer gives them and any other strict JSON text of the
// record read alike; near misses of the written form are refused as before.
TEST(ParseObservationLine, ReadsTheWrittenFormAndOtherStrictFormsAlike) {
  // The parser takes a line without its line feed, so it is removed here before the variants are
  // made.
  std::string written = journal_line("proj", "w", 5, 1000, {"a.txt", "b/c"});
  written.pop_back();
  // Replaces the first occurrence of a text in the written line. The text must be present, since
  // replacing at the position returned for "not found" throws, which exposes a row that no longer
  // matches the written form.
  auto changed = [&](std::string_view from, std::string_view to) {
    std::string line = written;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  WorkspaceObservation record;
  record.project_id = "proj";
  record.watcher_instance_id = "w";
  record.local_sequence = 5;
  record.observed_at_unix_ms = 1000;
  record.event_kind = "modify";
  record.relative_paths = {"a.txt", "b/c"};
  auto with = [&](auto change) {
    WorkspaceObservation o = record;
    change(o);
    return std::optional<WorkspaceObservation>(o);
  };
  // An empty optional stands for a line that must not be read as a record.
  const std::optional<WorkspaceObservation> refused;
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::vector<std::tuple<std::string, std::string, std::optional<WorkspaceObservation>>> cases = {
      {"as written", written, record},
      {"rescan", changed("false}", "true}"), with([](auto& o) { o.needs_rescan = true; })},
      {"no paths", changed(R"(["a.txt","b/c"])", "[]"), with([](auto& o) { o.relative_paths.clear(); })},
      {"largest sequence", changed(":5,", ":" + max + ","),
       with([](auto& o) { o.local_sequence = std::numeric_limits<std::uint64_t>::max(); })},
      {"escaped path", changed("a.txt", R"(a\u002etxt)"), record},
      {"non-ASCII path", changed("a.txt", "\xc3\xa9.txt"), with([](auto& o) { o.relative_paths[0] = "\xc3\xa9.txt"; })},
      {"white space", changed(R"("local_sequence":)", R"("local_sequence": )"), record},
      {"trailing white space", written + " ", record},
      {"members reordered",
       changed(R"("local_sequence":5,"observed_at_unix_ms":1000)", R"("observed_at_unix_ms":1000,"local_sequence":5)"),
       record},
      {"leading zero", changed(":5,", ":05,"), refused},
      {"negative", changed(":5,", ":-5,"), refused},
      {"sequence beyond range", changed(":5,", ":18446744073709551616,"), refused},
      {"trailing bytes", written + "x", refused},
      {"tab in a path", changed("a.txt", "a\t.txt"), refused},
      {"null flag", changed("false}", "null}"), refused},
      {"missing member", changed(R"(,"needs_rescan":false)", ""), refused},
      {"unterminated path list", changed(R"("b/c"])", R"("b/c")"), refused},
  };
  for (const auto& [name, line, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_observation_line("proj", line), expected);
  }
}

TEST(ParsePending, TakesAtMost4096ObservationsPerPass) {
  std::string bytes;
  // Four lines more than a pass takes. The sequences have no gap, so the incomplete flag of the
  // first pass can come only from the limit.
  for (std::uint64_t seq = 1; seq <= 4100; ++seq) bytes += journal_line("proj", "w", seq, seq);
  const PendingObservations first = parse_pending("proj", bytes, {});
  EXPECT_EQ(first.observations.size(), 4096u);
  EXPECT_TRUE(first.incomplete);
  EXPECT_EQ(first.next_cursor, (ConsumerCursor{{"w", 4096}}));
  EXPECT_EQ(first.observations.back().local_sequence, 4096u);

  // The same bytes are parsed again from the returned cursor. The 4096 covered lines must not
  // count towards the limit, or this pass would never reach sequences 4097 to 4100.
  const PendingObservations second = parse_pending("proj", bytes, first.next_cursor);
  EXPECT_EQ(second.observations.size(), 4u);
  EXPECT_EQ(second.observations.front().local_sequence, 4097u);
  EXPECT_FALSE(second.incomplete);
  EXPECT_EQ(second.next_cursor, (ConsumerCursor{{"w", 4100}}));
}

TEST(IncrementalPaths, NeedAFullAndCoveredRecord) {
  auto obs = [](Paths paths, bool rescan = false) {
    WorkspaceObservation o;
    o.project_id = "proj";
    o.watcher_instance_id = "w";
    o.local_sequence = 1;
    o.observed_at_unix_ms = 1;
    o.event_kind = "k";
    o.relative_paths = std::move(paths);
    o.needs_rescan = rescan;
    return o;
  };
  // An absent result means that the changed paths cannot be relied on, while an empty list means
  // that there is nothing to do. The two must stay distinct, as the first row shows.
  struct Case {
    std::string name;
    std::vector<WorkspaceObservation> observations;
    bool incomplete;
    bool needs_rescan;
    std::optional<Paths> expected;
  };
  // The union drops the repeated "a" and sorts by byte value, so "B" (0x42) comes before "a"
  // (0x61). One uncovered path, one empty path list or one rescan flag, on the pass or on a single
  // observation, is enough to lose the whole result.
  const std::vector<Case> cases = {
      {"nothing pending", {}, false, false, Paths{}},
      {"union in byte order", {obs({"b", "a"}), obs({"a", "B"})}, false, false, Paths{"B", "a", "b"}},
      {"incomplete", {obs({"a"})}, true, false, std::nullopt},
      {"pending rescan", {obs({"a"})}, false, true, std::nullopt},
      {"observation rescan", {obs({"a"}, true)}, false, false, std::nullopt},
      {"empty path list", {obs({"a"}), obs({})}, false, false, std::nullopt},
      {"not covered", {obs({"a", "node_modules/x"})}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingObservations pending;
    pending.observations = c.observations;
    pending.incomplete = c.incomplete;
    pending.needs_rescan = c.needs_rescan;
    EXPECT_EQ(incremental_pending_paths(pending), c.expected);
  }
}

TEST(CoveredPath, MatchesWhatTheScanCanSee) {
  // Excluded names count as whole components, at any depth and with exact case: "targets/x",
  // "Target/x" and ".GIT/x" are covered, "src/target/x" is not. "." and empty components inside a
  // path are accepted, ".." and a leading slash are not. C2 85 is the control character U+0085 in
  // UTF-8, and the length limit lies between 4096 and 4097 bytes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.txt", true},
      {"targets/x", true},
      {".GIT/x", true},
      {"Target/x", true},
      {"./a", true},
      {"a//b", true},
      {"a/./b", true},
      {"\xFF/x", false},  // the scan leaves out names that are not UTF-8
      {"back\\slash.txt", false},  // or hold a backslash
      {"new\nline", false},        // or a control character
      {"a/\x7F", false},
      {"nel\xC2\x85/x", false},
      {"caf\xC3\xA9/x", true},
      {std::string(4096, 'a'), true},
      {"src/target/x", false},
      {"node_modules", false},
      {"a/.git/config", false},
      {"x/.next", false},
      {"../a", false},
      {"a/..", false},
      {"/a", false},
      {"", false},
      {std::string(4097, 'a'), false},
  };
  for (const auto& [path, covered] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(covered_relative_path(path), covered);
  }
}

TEST(LatestObservation, PrefersTheGreatestTimeThenTheLaterEntry) {
  auto obs = [](std::uint64_t seq, std::uint64_t at, Paths paths) {
    WorkspaceObservation o;
    o.watcher_instance_id = "w";
    o.local_sequence = seq;
    o.observed_at_unix_ms = at;
    o.relative_paths = std::move(paths);
    return o;
  };
  const std::vector<WorkspaceObservation> list = {obs(1, 50, {"a", "b"}), obs(2, 90, {"a"}), obs(3, 90, {"a"}),
                                                  obs(4, 70, {"a", "./b"})};
  // Observations 2 and 3 share the greatest time, 90, so the later entry wins. Observation 4 comes
  // last in the list but its time is 70, so position decides only between equal times.
  const WorkspaceObservation* a = latest_observation_for_path(list, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->local_sequence, 3u);
  const WorkspaceObservation* b = latest_observation_for_path(list, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->local_sequence, 1u);  // "./b" is another text
  EXPECT_EQ(latest_observation_for_path(list, "c"), nullptr);
}

TEST(WriteEcho, MatchesOwnWritesWithinFiveSeconds) {
  const std::string hash_a(64, 'a');
  const std::string hash_b(64, 'b');
  // Each entry gives project, path, event kind, hash after the write and time. The last two are
  // deliberate mismatches for removals: a delete that carries a hash, and an edit that carries
  // none.
  const std::vector<WrittenEvent> written = {
      {"proj", "src/a.txt", "code_edit", hash_a, 100000},
      {"proj", "gone.txt", "delete_file", std::nullopt, 100000},
      {"proj", "odd.txt", "delete_file", hash_b, 100000},
      {"proj", "kept.txt", "code_edit", std::nullopt, 100000},
  };
  struct Case {
    std::string name;
    std::string project;
    std::string path;
    std::optional<std::string> after;
    std::uint64_t observed_at;
    bool matches;
  };
  // The window is inclusive on both sides: 100000 against 105000 or 95000 matches, one millisecond
  // further does not. An observed removal has no hash and matches only a delete_file entry that
  // also has none, so neither "odd.txt" nor "kept.txt" qualifies. Paths are compared as text, so
  // "./src/a.txt" differs from "src/a.txt".
  const std::vector<Case> cases = {
      {"same hash and time", "proj", "src/a.txt", hash_a, 100000, true},
      {"written 5000 ms before", "proj", "src/a.txt", hash_a, 105000, true},
      {"written 5001 ms before", "proj", "src/a.txt", hash_a, 105001, false},
      {"written 5000 ms after", "proj", "src/a.txt", hash_a, 95000, true},
      {"written 5001 ms after", "proj", "src/a.txt", hash_a, 94999, false},
      {"other hash", "proj", "src/a.txt", hash_b, 100000, false},
      {"other project", "other", "src/a.txt", hash_a, 100000, false},
      {"other path text", "proj", "./src/a.txt", hash_a, 100000, false},
      {"removal by delete", "proj", "gone.txt", std::nullopt, 100000, true},
      {"removal against a present file", "proj", "gone.txt", hash_a, 100000, false},
      {"removal by a delete with a hash", "proj", "odd.txt", std::nullopt, 100000, false},
      {"removal by an edit", "proj", "kept.txt", std::nullopt, 100000, false},
      {"time zero against a late write", "proj", "src/a.txt", hash_a, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view refers to the string held by the table row, which outlives the call. An absent hash
    // stays absent and is not turned into an empty text.
    std::optional<std::string_view> after;
    if (c.after) after = *c.after;
    EXPECT_EQ(write_echo_matches(written, c.project, c.path, after, c.observed_at), c.matches);
  }
}

// A trim keeps exactly the lines no cursor covers: unreadable ones, those
// beyond their watcher's cursor, a last line still being written. What a
// pass's parse learned of the journal stands in for reading its lines again
// only where the journal still begins with the bytes parsed and the cursor
// reaches the parse's; otherwise the lines are read as they stand.
TEST_F(WorkspaceTest, TrimKeepsTheUncoveredLinesWithOrWithoutThePassesParse) {
  const std::string a = journal_line("proj", "w-1", 1, 1);
  const std::string junk = "not json\n";
  const std::string c = journal_line("proj", "w-2", 1, 1);
  const std::string b = journal_line("proj", "w-1", 2, 2);
  // An id whose written form ends in an escape.
  const std::string escaped = journal_line("proj", "w\\", 1, 3);
  // A valid record for w-1 with sequence 3 whose members are not in the written order. It must
  // still be recognised as covered, though a search for the usual layout would miss it.
  const std::string reordered =
      R"({"local_sequence":3,"schema_version":"z88_vellum_workspace_observation_v0","project_id":"proj",)"
      R"("watcher_instance_id":"w-1","observed_at_unix_ms":4,"event_kind":"modify","relative_paths":["a.txt"],)"
      R"("needs_rescan":false})"
      "\n";
  std::string spaced = journal_line("proj", "w-2", 2, 5);
  // The space after the opening brace is valid JSON but differs from the written form, so this
  // line too needs a full reading.
  spaced.insert(1, " ");
  const std::string head = a + junk + c + b + escaped + reordered + spaced;

  // Appended after the parse.
  const std::string taken_again = journal_line("proj", "w-1", 2, 6);
  const std::string escaped_again = journal_line("proj", "w\\", 1, 6);
  std::string leading_zero = journal_line("proj", "w-1", 2, 7);
  // The 18 bytes replaced are the quoted name, the colon and the digit. A number with a leading
  // zero is not valid JSON, so the line counts as unreadable and is kept, although 2 would be
  // covered.
  leading_zero.replace(leading_zero.find("\"local_sequence\":2"), 18, "\"local_sequence\":02");
  std::string too_large = journal_line("proj", "w-1", 2, 8);
  // This number does not fit in 64 bits. It must be kept as unreadable; wrapping it round to a
  // small value could make it look covered.
  too_large.replace(too_large.find("\"local_sequence\":2"), 18, "\"local_sequence\":99999999999999999999");
  const std::string beyond = journal_line("proj", "w-1", 4, 9);
  const std::string unknown_watcher = journal_line("proj", "w-3", 1, 9);
  // Its watcher and sequence would be covered by the cursor of "proj", but the line names another
  // project, so that cursor has no say over it.
  const std::string other_project = journal_line("other", "w-1", 1, 9);
  // Forty bytes without a line feed stand for a line still being written. Dropping them would ruin
  // the record once its remainder arrives.
  const std::string partial = journal_line("proj", "w-2", 1, 9).substr(0, 40);
  const std::string tail =
      taken_again + escaped_again + leading_zero + too_large + beyond + unknown_watcher + other_project + partial;
  // The tail without its first two lines, which are the ones the cursor covers.
  const std::string tail_kept = leading_zero + too_large + beyond + unknown_watcher + other_project + partial;

  detail::JournalLines head_lines;
  const ConsumerCursor cursor = detail::parse_pending("proj", head, {}, head_lines).next_cursor;
  ASSERT_EQ(cursor, (ConsumerCursor{{"w-1", 3}, {"w-2", 2}, {"w\\", 1}}));
  // Only w-1 lags behind the parse, at 1 instead of 3. Its lines with sequences 2 and 3 must then
  // be kept, though the parse had accepted them.
  const ConsumerCursor older{{"w-1", 1}, {"w-2", 2}, {"w\\", 1}};

  // The new name has the same 14 bytes of length, so the journal's size does not give the change
  // away. It falls in the first line, which becomes unreadable and must now be kept.
  std::string corrupted = head;
  corrupted.replace(corrupted.find("schema_version"), 14, "schema_versiom");
  const std::string completed = head + taken_again;
  // This parse saw only the first 30 bytes of the last line. By the time of the trim the line is
  // complete and covered, so treating it as the unfinished end it was would keep it wrongly.
  detail::JournalLines cut_lines;
  (void)detail::parse_pending("proj", head + taken_again.substr(0, 30), {}, cut_lines);

  // "file" is the journal on disk when the trim starts, "parsed" the bytes the pass had read, and
  // "lines" what the parse noted about them. The last two must come from the same parse, and the
  // notes must outlive the table, which holds a pointer to them.
  struct Case {
    std::string name;
    std::string file;
    std::string parsed;
    const detail::JournalLines* lines;
    ConsumerCursor cursor;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"journal as parsed", head, head, &head_lines, cursor, junk},
      {"lines appended since", head + tail, head, &head_lines, cursor, junk + tail_kept},
      {"a cursor short of the parse's", head + tail, head, &head_lines, older,
       junk + b + reordered + taken_again + leading_zero + too_large + beyond + unknown_watcher + other_project +
           partial},
      {"a line changed since", corrupted + tail, head, &head_lines, cursor,
       corrupted.substr(0, a.size()) + junk + tail_kept},
      {"trimmed by another pass since", tail, head, &head_lines, cursor, tail_kept},
      {"the last line completed since", completed, head + taken_again.substr(0, 30), &cut_lines, cursor, junk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ensure_workspace_dir("proj"));
    // The shortcut through the parse and the plain reading of each line must leave the same bytes,
    // so both are checked against one expected text.
    for (const bool with_parse : {true, false}) {
      SCOPED_TRACE(with_parse ? "with the parse" : "reading every line");
      // A trim rewrites the journal, so the second round needs the starting text again.
      testing::write_file(journal("proj"), c.file);
      if (with_parse) {
        ASSERT_TRUE(detail::trim_observations("proj", c.cursor, c.parsed, *c.lines));
      } else {
        ASSERT_TRUE(trim_observations("proj", c.cursor));
      }
      EXPECT_EQ(testing::read_file(journal("proj")), c.kept);
    }
  }
}

// A parse that stops at the limit of pending observations has classified
// only the lines before it; the rest are kept or dropped by their own
// sequence.
TEST_F(WorkspaceTest, TrimAfterAParseCutShortByTheLimitKeepsWhatFollowsIt) {
  std::string journal_bytes;
  for (std::uint64_t i = 1; i <= kMaxPendingObservations; ++i) journal_bytes += journal_line("proj", "w", i, i);
  // These two lines lie past the point where the parse stops. Their sequences are beyond the
  // returned cursor, so they are still to be delivered and must survive the trim.
  const std::string after_limit = journal_line("proj", "w", kMaxPendingObservations + 1, 1) +
                                  journal_line("proj", "w", kMaxPendingObservations + 2, 1);
  // Sequence 7 is already covered by the cursor, but this copy also lies past the stopping point.
  // It must go by its own sequence, not be kept merely because the parse did not classify it.
  const std::string repeated = journal_line("proj", "w", 7, 1);
  journal_bytes += after_limit + repeated;
  detail::JournalLines lines;
  const PendingObservations pending = detail::parse_pending("proj", journal_bytes, {}, lines);
  ASSERT_TRUE(pending.incomplete);
  ASSERT_EQ(pending.next_cursor, (ConsumerCursor{{"w", kMaxPendingObservations}}));
  ASSERT_TRUE(ensure_workspace_dir("proj"));
  testing::write_file(journal("proj"), journal_bytes);
  ASSERT_TRUE(detail::trim_observations("proj", pending.next_cursor, journal_bytes, lines));
  EXPECT_EQ(testing::read_file(journal("proj")), after_limit);
}

TEST_F(WorkspaceTest, ReadersOfAnAbsentJournalSeeAnEmptyOne) {
  auto locked = read_observation_bytes("proj");
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, "");
  auto restore = read_observation_bytes_for_restore("proj");
  ASSERT_TRUE(restore);
  EXPECT_EQ(*restore, "");
  auto fingerprint = workspace_observation_fingerprint("proj");
  ASSERT_TRUE(fingerprint);
  // This is the SHA-256 digest of no bytes, so an absent journal has the same fingerprint as an
  // empty one.
  EXPECT_EQ(*fingerprint, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An id with a slash is not a valid project id. It has to fail and not pass for a project
  // without a journal.
  fingerprint = workspace_observation_fingerprint("a/b");
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(code(error_of(fingerprint)), "vellum_state_project_invalid");
  EXPECT_FALSE(read_observation_bytes("a/b"));
  EXPECT_FALSE(read_observation_bytes_for_restore("a/b"));
}

TEST_F(WorkspaceTest, RestoreReadNeedsALineBoundaryAndAJournalWithinTheLimit) {
  ASSERT_TRUE(record_observation("proj", "w", 1, 1, "k", Paths{"a"}, false));
  const std::string whole = testing::read_file(journal("proj"));
  auto read = read_observation_bytes_for_restore("proj");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, whole);
  auto fingerprint = workspace_observation_fingerprint("proj");
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, hash::sha256_hex(whole));

  // A line that never gets its line feed: three attempts, then failure.
  testing::write_file(journal("proj"), whole + "{\"half");
  EXPECT_FALSE(read_observation_bytes_for_restore("proj"));
  // The plain read hands over the unfinished end as it stands. Only the restore read insists on a
  // line boundary.
  auto locked = read_observation_bytes("proj");
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, whole + "{\"half");

  // One byte over the limit is refused by both readers, whatever the content is.
  fs::resize_file(journal("proj"), kMaxJournalBytes + 1);
  EXPECT_FALSE(read_observation_bytes_for_restore("proj"));
  EXPECT_FALSE(read_observation_bytes("proj"));
}

// A watcher thread appends while a reader reads: every locked read sees whole
// lines only, every read extends the one before, and the restore read always
// ends at a line boundary.
TEST_F(WorkspaceTest, JournalSurvivesConcurrentAppendsAndReads) {
  // Well under the number of observations one parse takes, so an incomplete result in this test
  // points to a damaged read and not to that limit.
  constexpr std::uint64_t kLines = 120;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    for (std::uint64_t seq = 1; seq <= kLines; ++seq) {
      const Paths paths = {"dir/file-" + std::to_string(seq % 7)};
      EXPECT_TRUE(record_observation("proj", "watcher-a", seq, 1000 + seq, "modify", paths, false));
    }
    // Set after the last append, so a reader that sees it knows that the journal will not grow any
    // further.
    done = true;
  });
  // A second writer on another project runs at the same time. The final counts show that neither
  // journal lost lines or took in those of the other.
  std::thread other_project([&] {
    for (std::uint64_t seq = 1; seq <= kLines / 2; ++seq)
      EXPECT_TRUE(record_observation("other", "watcher-b", seq, 1000 + seq, "modify", Paths{"x"}, false));
  });

  std::string previous;
  std::size_t reads = 0;
  // At least three reads take place even if the watcher finishes before the loop starts, so the
  // check that each read extends the one before is used.
  while (!done || reads < 3) {
    auto locked = read_observation_bytes("proj");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->compare(0, previous.size(), previous), 0) << "a read must extend the one before";
    const PendingObservations pending = parse_pending("proj", *locked, {});
    EXPECT_FALSE(pending.incomplete) << "a locked read saw a partial line";
    if (!pending.observations.empty()) {
      // The watcher numbers its lines from 1 without gaps, so with 50 lines read the cursor must
      // stand at 50.
      EXPECT_EQ(pending.next_cursor.at("watcher-a"), pending.observations.size());
    }
    // This read may fail while lines are being appended, so a failure is accepted here. If it
    // succeeds, the bytes must be empty or end in a line feed.
    auto restore = read_observation_bytes_for_restore("proj");
    if (restore) {
      EXPECT_TRUE(restore->empty() || restore->back() == '\n');
      EXPECT_FALSE(parse_pending("proj", *restore, {}).incomplete);
    }
    // Moving the bytes out is the last use of this read; the checks above need them intact.
    previous = std::move(*locked);
    ++reads;
  }
  watcher.join();
  other_project.join();

  const PendingObservations all = parse_pending("proj", *read_observation_bytes("proj"), {});
  EXPECT_EQ(all.observations.size(), kLines);
  EXPECT_FALSE(all.incomplete);
  const PendingObservations other = parse_pending("other", *read_observation_bytes("other"), {});
  EXPECT_EQ(other.observations.size(), kLines / 2);
}

// The reader's rule for trusting a scan: only when the journal is the same
// before and after it. The watcher changes the file first and records the
// change after, so a trusted scan shows at least every recorded version and
// at most the one change not yet recorded.
TEST_F(WorkspaceTest, ScanIsTrustedOnlyWhenTheJournalDidNotMoveAroundIt) {
  constexpr int kVersions = 60;
  const fs::path file = root_.path() / "project" / "counter.txt";
  // New versions are prepared outside the scanned directory, so a scan cannot come across a
  // half-written temporary file.
  const fs::path staging = root_.path() / "staging";
  fs::create_directories(file.parent_path());
  fs::create_directories(staging);
  testing::write_file(file, "0");
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    for (int version = 1; version <= kVersions; ++version) {
      const fs::path temp = staging / std::to_string(version);
      testing::write_file(temp, std::to_string(version));
      // The rename replaces the file in one step, so a scan finds a whole version. It must stay
      // ahead of the recording: the other way round, the journal could name version 12 while the
      // file still shows 11.
      fs::rename(temp, file);
      EXPECT_TRUE(record_observation("proj", "w", static_cast<std::uint64_t>(version), 1, "modify",
                                     Paths{"counter.txt"}, false));
    }
    done = true;
  });
  // The position in this list is the version number, with 0 for the content before the watcher
  // starts. That turns the hash found by a scan back into a version.
  std::vector<std::string> version_hashes;
  for (int version = 0; version <= kVersions; ++version)
    version_hashes.push_back(hash::sha256_hex(std::to_string(version)));
  int trusted = 0;
  // The loop goes on until one scan has been trusted. This is sure to end, since after the
  // watcher's last append the journal stays the same around a scan.
  while (!done || trusted == 0) {
    auto before = read_observation_bytes("proj");
    ASSERT_TRUE(before);
    auto scan = scan_tree(file.parent_path());
    ASSERT_TRUE(scan);
    auto after = read_observation_bytes("proj");
    ASSERT_TRUE(after);
    if (*before != *after) continue;  // not trusted: scan again
    ++trusted;
    // One line is recorded per version from 1 on, so the number of lines is the latest recorded
    // version.
    const std::size_t recorded = parse_pending("proj", *before, {}).observations.size();
    const auto seen = std::find(version_hashes.begin(), version_hashes.end(), scan->at("counter.txt"));
    ASSERT_NE(seen, version_hashes.end());
    const auto version = static_cast<std::size_t>(seen - version_hashes.begin());
    // With 12 lines before and after the scan, the file must show 12 or 13: version 12 was in
    // place before its line was written, and 14 cannot appear until the line for 13 has been
    // appended, which would have changed the journal.
    EXPECT_GE(version, recorded);
    EXPECT_LE(version, recorded + 1);
  }
  watcher.join();
}

}  // namespace
}  // namespace pavo::vellum_workspace::test
