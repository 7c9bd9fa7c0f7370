// Producer spools and producer reconciliation: the read and run spools that
// outside producers append to, their cursors and limits, the tool
// observations of a live connector, and the health that the chronicle shows.
#include "ledger/vellum_producers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "ledger_fixture.h"

namespace pavo::ledger_test {
namespace {

namespace fs = std::filesystem;
namespace vp = vellum_producers;

// The project that the line builders and spool() use by default. A test that reconciles another
// project must also overwrite project_id in its lines, because a line naming a different project
// is refused.
constexpr std::string_view kProject = "project-1";

// Builds a line that read_event accepts as it stands, so that a test can break or extend one
// member at a time. The sequence also goes into the audit id, which gives lines distinct events:
// sequence 2 has audit id "audit-2" and ends up as event "pavo-read:audit-2".
Json read_line(std::uint64_t sequence) {
  return Json{{"schema_version", "z88_vellum_read_spool_v1"},
              {"producer_type", "KNOWLEDGE_READ"},
              {"project_id", std::string(kProject)},
              {"local_sequence", sequence},
              {"producer_instance_id", "reader-1"},
              {"audit_event_id", "audit-" + std::to_string(sequence)},
              {"operation", "knowledge.read_file"},
              {"timestamp", "1700000000000"},
              {"result", "success"},
              {"path", "src/a.txt"}};
}

// The run counterpart of read_line, keyed by terminal_event_id: sequence 1 becomes event
// "pavo-run:term-1". The optional completed_at and output_hash are left out, so the event takes
// its time from started_at unless a test adds a completion.
Json run_line(std::uint64_t sequence) {
  return Json{{"schema_version", "z88_vellum_run_spool_v1"},
              {"producer_type", "CONTROLLED_RUN"},
              {"project_id", std::string(kProject)},
              {"local_sequence", sequence},
              {"runner_instance_id", "runner-1"},
              {"terminal_event_id", "term-" + std::to_string(sequence)},
              {"run_id", "run-" + std::to_string(sequence)},
              {"lifecycle", "completed"},
              {"logical_action", "test"},
              {"started_at", "2024-01-01T00:00:00Z"},
              {"result", "success"},
              {"run_path", "."},
              {"spawn_argv", {"cargo", "test"}},
              {"spawn_argv_hash", std::string(64, 'a')}};
}

// Ends the last line with a line feed too. The tests rely on that, since a spool whose last line
// is unfinished fails its pass.
std::string lines_text(const std::vector<Json>& lines) {
  std::string out;
  for (const auto& line : lines) out += line.dump() + "\n";
  return out;
}

// A temporary home with the default state folder, and the environment
// variable that moves it cleared for the test.
class Producers : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ stays empty when the variable was not set, which lets TearDown tell "unset" from "set
    // to an empty text" and put back exactly what it found.
    if (const char* v = std::getenv("PAVO_CONNECT_STATE_DIR")) saved_ = v;
    ::unsetenv("PAVO_CONNECT_STATE_DIR");
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("PAVO_CONNECT_STATE_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("PAVO_CONNECT_STATE_DIR");
    }
    // The source is shared by the whole process and outlives the fixture. Left in place, it would
    // answer for a later test that calls reconcile_project without a source of its own.
    vp::set_tool_observation_source(nullptr);
  }

  fs::path state_root() const { return home.path() / ".corvana" / "pavo-connect" / "state"; }
  // Creates the folder as well as naming it, so a test that needs the folder to be missing must
  // not call this. The root argument replaces the default state folder for the test of the
  // environment variable.
  fs::path spool(std::string_view kind, std::string_view project = kProject,
                 std::optional<fs::path> root = std::nullopt) const {
    const fs::path dir = root.value_or(state_root()) / "vellum-producers" / std::string(project) / std::string(kind);
    fs::create_directories(dir);
    return dir;
  }
  void put_lines(const fs::path& dir, const std::vector<Json>& lines) {
    testing::write_file(dir / "events.jsonl", lines_text(lines));
  }
  // Returns the raw text with its line feed, so comparisons such as "3\n" also pin the form in
  // which the cursor is written.
  std::string cursor(const fs::path& dir) const { return testing::read_file(dir / "consumer.cursor"); }

  std::int64_t rows(std::string_view producer_type) {
    // RawDb opens an existing file here and throws when there is none, so a ledger that was not
    // created yet has to be counted as zero rows first.
    if (!fs::exists(ledger_path(home.path()))) return 0;
    RawDb db(home.path());
    return db.count("SELECT COUNT(*) FROM vellum_events WHERE producer_type=" + sql_text(producer_type));
  }
  // Throws when no event has this id, because one() needs a row. Text that cannot be parsed is
  // recorded as a test failure and comes back as a null value, so the checks that follow still
  // run.
  Json truth_of(std::string_view event_id) {
    RawDb db(home.path());
    auto value = json::read_strict(db.one("SELECT truth_json FROM vellum_events WHERE event_id=" + sql_text(event_id)));
    EXPECT_TRUE(value.has_value());
    return value.value_or(Json());
  }

  static SpoolPass pass(std::uint64_t n, SpoolPassOutcome outcome) { return SpoolPass{n, outcome}; }

  testing::TempHome home;
  std::optional<std::string> saved_;
};

using Outcome = SpoolPassOutcome;

TEST_F(Producers, SpoolFoldersWithoutLinesAnswerByTheirHealthMarker) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    SpoolPass expected;
  };
  // Without events.jsonl the marker decides: present means Incomplete, absent means Unavailable.
  // With a readable spool the marker turns Healthy into Incomplete. A folder named health.json
  // counts as a marker, while a link that leads nowhere does not.
  const std::vector<Case> cases = {
      {"no folder", nullptr, pass(0, Outcome::Unavailable)},
      {"health marker only", [](const fs::path& d) { testing::write_file(d / "health.json", "{}"); },
       pass(0, Outcome::Incomplete)},
      {"health marker as a folder", [](const fs::path& d) { fs::create_directory(d / "health.json"); },
       pass(0, Outcome::Incomplete)},
      {"dangling health link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "health.json"); },
       pass(0, Outcome::Unavailable)},
      {"empty spool", [](const fs::path& d) { testing::write_file(d / "events.jsonl", ""); },
       pass(0, Outcome::Healthy)},
      {"empty spool and marker",
       [](const fs::path& d) {
         testing::write_file(d / "events.jsonl", "");
         testing::write_file(d / "health.json", "");
       },
       pass(0, Outcome::Incomplete)},
      {"spool is a folder", [](const fs::path& d) { fs::create_directory(d / "events.jsonl"); },
       pass(0, Outcome::Failed)},
      {"spool over 8 MiB",
       [](const fs::path& d) {
         testing::write_file(d / "events.jsonl", "");
         // 8 MiB is 8 * 1024 * 1024 = 8388608 bytes, so this file is one byte over the limit.
         // Resizing gives it the length without writing the content out.
         fs::resize_file(d / "events.jsonl", 8388609);
       },
       pass(0, Outcome::Failed)},
      {"spool through a link", [](const fs::path& d) {
         testing::write_file(d / "real.jsonl", "");
         fs::create_symlink(d / "real.jsonl", d / "events.jsonl");
       },
       pass(0, Outcome::Healthy)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A project per case keeps the files that one case leaves behind away from the next one.
    const std::string project = "case-" + std::to_string(n++);
    // The case without a prepare function must skip spool() altogether, since that call would
    // create the folder whose absence is being tested.
    if (c.prepare) c.prepare(spool("read", project));
    EXPECT_EQ(vp::reconcile_kind(project, SpoolKind::read), c.expected) << c.name;
  }

  // The project name becomes a folder name, so empty names, separators, dot names and control
  // characters are refused. The answer is Failed, unlike the Unavailable that a well-formed name
  // without a folder gets.
  for (std::string_view bad : {"", "a/b", "a\\b", "..", ".", "tab\there", "del\x7f"}) {
    EXPECT_EQ(vp::reconcile_kind(bad, SpoolKind::run), pass(0, Outcome::Failed)) << bad;
  }
}

TEST_F(Producers, ReadLinesBecomeKnowledgeReadEventsOnce) {
  // The fixed clock supplies recorded_at while the line's own timestamp supplies occurred_at. The
  // two differ by 5000 ms, so a mix-up of the two would show.
  env::Scoped fixed(testing::with_clock(testing::fixed_clock(1700000005000)));
  const fs::path dir = spool("read");
  Json ranged = read_line(2);
  ranged["range"] = Json{{"start", 1}, {"end", 9}};
  ranged["consumer_label"] = "assistant";
  Json denied = read_line(3);
  // A denied read may not carry a path; with one the line would be refused and the pass would
  // fail. That is why the resulting event has no target refs.
  denied.erase("path");
  denied["result"] = "denied";
  // An empty label counts as no label, so the actor becomes unknown instead of a consumer with an
  // empty id.
  denied["consumer_label"] = "";
  put_lines(dir, {read_line(1), ranged, denied});

  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(3, Outcome::Healthy));
  // The cursor holds the sequence of the last line taken, and the next pass starts at the one
  // after it.
  EXPECT_EQ(cursor(dir), "3\n");
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 3);

  // The event id is a fixed prefix plus the audit id from the line. Reading the same line again
  // therefore gives the same id, which is what lets a replay be recognised.
  const Json truth = truth_of("pavo-read:audit-2");
  EXPECT_EQ(truth["project_id"], kProject);
  EXPECT_EQ(truth["occurred_at"], "1700000000000");
  EXPECT_EQ(truth["recorded_at"], "1700000005000");
  EXPECT_EQ(truth["action"], "knowledge.read_file");
  EXPECT_EQ(truth["result"], "success");
  // The range is carried inside the target ref next to the path, not as a ref of its own.
  EXPECT_EQ(truth["target_refs"],
            Json::array({{{"kind", "workspace_path"}, {"ref", "src/a.txt"}, {"range", {{"end", 9}, {"start", 1}}}}}));
  EXPECT_EQ(truth["evidence_refs"], Json::array({{{"kind", "knowledge_read_audit"}, {"ref", "audit-2"}}}));
  EXPECT_EQ(truth["producer"], (Json{{"kind", "KNOWLEDGE_READ"}, {"id", "reader-1"}, {"version", "1"}}));
  EXPECT_EQ(truth["actor"], (Json{{"kind", "consumer"}, {"id", "assistant"}}));
  EXPECT_EQ(truth["sensitivity"], "internal");
  for (const char* key : {"state_refs", "artifact_refs", "relations"}) EXPECT_EQ(truth[key], Json::array()) << key;

  const Json blocked = truth_of("pavo-read:audit-3");
  // Results are translated on the way in: "denied" in the spool is "blocked" in the ledger.
  EXPECT_EQ(blocked["result"], "blocked");
  EXPECT_EQ(blocked["target_refs"], Json::array());
  EXPECT_EQ(blocked["actor"], (Json{{"kind", "unknown"}}));

  // A second pass finds nothing new.
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(0, Outcome::Healthy));
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 3);
}

TEST_F(Producers, RunLinesBecomeControlledRunEvents) {
  const fs::path dir = spool("run");
  Json with_output = run_line(1);
  // A completion time takes precedence over started_at as the time of the event. An empty one
  // counts as missing, so the second line falls back to its start, which is stored in the RFC 3339
  // form it came in.
  with_output["completed_at"] = "1700000000500";
  with_output["output_hash"] = std::string(64, 'b');
  with_output["output_size"] = 42;
  Json empty_completion = run_line(2);
  empty_completion["completed_at"] = "";
  empty_completion["output_hash"] = 7;  // not a string: ignored
  put_lines(dir, {with_output, empty_completion});
  // The marker lowers the outcome to Incomplete but does not hold lines back: both are still
  // ingested and counted.
  testing::write_file(dir / "health.json", "");

  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::run), pass(2, Outcome::Incomplete));
  const Json first = truth_of("pavo-run:term-1");
  // The action is put together from the line's logical_action and lifecycle: "test" and
  // "completed" give "run.test.completed".
  EXPECT_EQ(first["action"], "run.test.completed");
  EXPECT_EQ(first["occurred_at"], "1700000000500");
  EXPECT_EQ(first["result"], "success");
  EXPECT_EQ(first["target_refs"], Json::array({{{"kind", "run_path"}, {"ref", "."}}}));
  EXPECT_EQ(first["state_refs"],
            Json::array({{{"kind", "combined_output_sha256"}, {"hash", std::string(64, 'b')}, {"size", 42}}}));
  // The evidence names the run and the hash of its arguments; the arguments themselves do not
  // appear in these refs.
  EXPECT_EQ(first["evidence_refs"], Json::array({{{"kind", "controlled_run"}, {"ref", "run-1"}},
                                                 {{"kind", "spawn_argv_sha256"}, {"hash", std::string(64, 'a')}}}));
  EXPECT_EQ(first["producer"],
            (Json{{"kind", "CONTROLLED_RUN"}, {"id", "runner-1"}, {"version", "1"}, {"lifecycle", "completed"}}));
  EXPECT_EQ(first["actor"], (Json{{"kind", "unknown"}}));

  const Json second = truth_of("pavo-run:term-2");
  EXPECT_EQ(second["occurred_at"], "2024-01-01T00:00:00Z");
  // Without a usable output hash there is no state ref at all. The number 7 was ignored, where a
  // malformed text would have had the whole line refused.
  EXPECT_EQ(second["state_refs"], Json::array());
}

// Calls the two line converters directly, with no spool, cursor or ledger involved, so no fixture
// is needed.
TEST(ProducerLines, LinesThatBreakTheirKindsRulesAreRefused) {
  using Change = std::function<void(Json&)>;
  struct Case {
    const char* name;
    bool run;
    Change change;
    bool accepted;
  };
  // The "as built" cases show that a refusal comes from the change and not from the builder. An
  // optional member of the wrong type is treated as absent, as with a path of 5 or a null
  // output_hash, but a text with a bad value refuses the line. Times may be milliseconds as text
  // or RFC 3339.
  const std::vector<Case> cases = {
      {"read as built", false, [](Json&) {}, true},
      {"read: other schema", false, [](Json& l) { l["schema_version"] = "z88_vellum_read_spool_v2"; }, false},
      {"read: other producer type", false, [](Json& l) { l["producer_type"] = "CONTROLLED_RUN"; }, false},
      {"read: other project", false, [](Json& l) { l["project_id"] = "project-2"; }, false},
      {"read: empty audit id", false, [](Json& l) { l["audit_event_id"] = ""; }, false},
      {"read: numeric operation", false, [](Json& l) { l["operation"] = 5; }, false},
      {"read: path with denied", false, [](Json& l) { l["result"] = "denied"; }, false},
      {"read: empty path", false, [](Json& l) { l["path"] = ""; }, false},
      {"read: path not a string", false, [](Json& l) { l["path"] = 5; }, true},
      {"read: range without path", false,
       [](Json& l) {
         l.erase("path");
         // Even a null range counts as present: what refuses the line is the member being there
         // without a path, whatever its value.
         l["range"] = nullptr;
       },
       false},
      {"read: unknown result", false, [](Json& l) { l["result"] = "ok"; }, false},
      {"read: result missing", false, [](Json& l) { l.erase("result"); }, false},
      {"read: RFC 3339 time", false, [](Json& l) { l["timestamp"] = "2024-01-01T01:00:00+01:00"; }, true},
      {"read: time that is no time", false, [](Json& l) { l["timestamp"] = "yesterday"; }, false},
      {"read: zero time", false, [](Json& l) { l["timestamp"] = "0"; }, false},
      {"read: unknown fields ignored", false, [](Json& l) { l["extra"] = {1, 2}; }, true},
      {"run as built", true, [](Json&) {}, true},
      {"run: upper-case argv hash", true, [](Json& l) { l["spawn_argv_hash"] = std::string(63, 'a').append("A"); }, false},
      {"run: empty argv", true, [](Json& l) { l["spawn_argv"] = Json::array(); }, false},
      {"run: argv with a number", true, [](Json& l) { l["spawn_argv"] = {"cargo", 1}; }, false},
      {"run: argv not an array", true, [](Json& l) { l["spawn_argv"] = "cargo test"; }, false},
      {"run: result outside the list", true, [](Json& l) { l["result"] = "blocked"; }, false},
      {"run: output hash malformed", true, [](Json& l) { l["output_hash"] = "abc"; }, false},
      {"run: output hash not a string", true, [](Json& l) { l["output_hash"] = nullptr; }, true},
      {"run: missing run path", true, [](Json& l) { l.erase("run_path"); }, false},
      {"run: start that is no time", true, [](Json& l) { l["started_at"] = "2024-13-01T00:00:00Z"; }, false},
      {"run: completion that is no time", true, [](Json& l) { l["completed_at"] = "soon"; }, false},
      {"run: zero sequence", true, [](Json& l) { l["local_sequence"] = 0; }, false},
  };
  for (const auto& c : cases) {
    Json line = c.run ? run_line(1) : read_line(1);
    c.change(line);
    auto event = c.run ? vp::run_event(line, kProject) : vp::read_event(line, kProject);
    EXPECT_EQ(event.has_value(), c.accepted) << c.name;
  }

  struct Mapping {
    Json result;
    std::optional<std::string> mapped;
  };
  // The match is exact and case-sensitive. Three spool results, "error", "invalid" and
  // "not_available", fall together into "failed"; an unknown text, an empty one or a number maps
  // to nothing, which makes read_event refuse the line.
  for (const auto& m : {Mapping{"success", "success"}, Mapping{"error", "failed"}, Mapping{"invalid", "failed"},
                        Mapping{"not_available", "failed"}, Mapping{"denied", "blocked"}, Mapping{"Success", {}},
                        Mapping{"", {}}, Mapping{1, {}}}) {
    EXPECT_EQ(vp::result_for_read(Json{{"result", m.result}}), m.mapped) << m.result.dump();
  }
}

TEST_F(Producers, CursorFormsAreReadStrictly) {
  struct Case {
    const char* name;
    std::string cursor;
    SpoolPass expected;
  };
  // The spool holds sequences 1 to 8, so a cursor of 7 leaves one line, 0 leaves eight and 8
  // leaves none. The overflow case is 2^64, one more than 64 bits can hold. A cursor that cannot
  // be read fails the pass instead of restarting it from the beginning.
  const std::vector<Case> cases = {
      {"plus seven", "+7\n", pass(1, Outcome::Healthy)},
      {"seven with spaces", "  7 \n", pass(1, Outcome::Healthy)},
      {"zero", "0", pass(8, Outcome::Healthy)},
      {"at the end", "8\n", pass(0, Outcome::Healthy)},
      {"minus one", "-1\n", pass(0, Outcome::Failed)},
      {"empty", "", pass(0, Outcome::Failed)},
      {"sign alone", "+", pass(0, Outcome::Failed)},
      {"seven and a letter", "7a\n", pass(0, Outcome::Failed)},
      {"overflow", "18446744073709551616", pass(0, Outcome::Failed)},
  };
  std::vector<Json> lines;
  for (std::uint64_t s = 1; s <= 8; ++s) lines.push_back(read_line(s));
  int n = 0;
  for (const auto& c : cases) {
    const std::string project = "cursor-" + std::to_string(n++);
    const fs::path dir = spool("read", project);
    std::vector<Json> own = lines;
    for (auto& l : own) {
      l["project_id"] = project;
      // The cases share one ledger and event ids come from audit ids, so the ids need the project
      // in front to stay distinct: the first case has "cursor-0audit-1".
      l["audit_event_id"] = project + l["audit_event_id"].get<std::string>();
    }
    put_lines(dir, own);
    testing::write_file(dir / "consumer.cursor", c.cursor);
    EXPECT_EQ(vp::reconcile_kind(project, SpoolKind::read), c.expected) << c.name;
  }
}

// After sequence 2 the pass expects 3 and finds 4. The lines before the gap stay ingested and the
// cursor moves past them, yet a failed pass reports a count of 0, so the count alone does not tell
// how much was stored.
TEST_F(Producers, AGapStopsThePassAfterTheLinesBeforeIt) {
  const fs::path dir = spool("read");
  put_lines(dir, {read_line(1), read_line(2), read_line(4)});
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(0, Outcome::Failed));
  EXPECT_EQ(cursor(dir), "2\n");
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 2);
}

TEST_F(Producers, LinesBelowTheCursorAreNotLookedAt) {
  const fs::path dir = spool("read");
  // This line has sequence 1 and the cursor is already 1, so it is passed over before its schema
  // is checked. Otherwise the pass would fail on it.
  Json broken = read_line(1);
  broken["schema_version"] = "something else";
  put_lines(dir, {broken, read_line(2)});
  testing::write_file(dir / "consumer.cursor", "1\n");
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(1, Outcome::Healthy));

  // A line that breaks its kind's rules above the cursor fails the pass, and
  // nothing of it reaches the ledger.
  Json bad_time = read_line(3);
  bad_time["timestamp"] = "not a time";
  put_lines(dir, {broken, read_line(2), bad_time, read_line(4)});
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(0, Outcome::Failed));
  EXPECT_EQ(cursor(dir), "2\n");
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 1);
}

TEST_F(Producers, LineLengthAndTheLastLineFeed) {
  const fs::path dir = spool("read");
  // A line of exactly 32,768 bytes with its line feed.
  Json padded = read_line(1);
  padded["pad"] = "";
  // The size with an empty pad, plus one for the line feed. A 'p' needs no escaping, so each one
  // adds exactly one byte and 32768 - base of them fill the line up to the limit.
  const std::size_t base = padded.dump().size() + 1;
  padded["pad"] = std::string(32768 - base, 'p');
  ASSERT_EQ(padded.dump().size() + 1, 32768u);
  Json too_long = read_line(2);
  // Sequences 1 and 2 are both one digit, so the second line has the same base length, and one
  // more 'p' makes it 32,769 bytes with its line feed.
  too_long["pad"] = std::string(32768 - base + 1, 'p');
  put_lines(dir, {padded, too_long});
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(0, Outcome::Failed));
  EXPECT_EQ(cursor(dir), "1\n");

  // A producer caught in the middle of a line: the complete lines are taken,
  // the rest on the pass after the line is finished.
  const fs::path other = spool("read", "project-2");
  std::vector<Json> lines;
  for (std::uint64_t s = 1; s <= 3; ++s) {
    Json l = read_line(s);
    l["project_id"] = "project-2";
    l["audit_event_id"] = "p2-" + std::to_string(s);
    lines.push_back(l);
  }
  const std::string whole = lines_text(lines);
  testing::write_file(other / "events.jsonl", whole.substr(0, whole.size() - 10));
  EXPECT_EQ(vp::reconcile_kind("project-2", SpoolKind::read), pass(0, Outcome::Failed));
  EXPECT_EQ(cursor(other), "2\n");
  testing::write_file(other / "events.jsonl", whole);
  EXPECT_EQ(vp::reconcile_kind("project-2", SpoolKind::read), pass(1, Outcome::Healthy));
}

TEST_F(Producers, ACrashBeforeTheCursorWriteReplaysWithoutDuplicates) {
  const fs::path dir = spool("read");
  put_lines(dir, {read_line(1), read_line(2), read_line(3)});
  ASSERT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(3, Outcome::Healthy));
  // Kept to show that the replay neither adds events nor rewrites the stored ones: the joined
  // hashes must be the same afterwards.
  const std::string stored = RawDb(home.path()).one("SELECT group_concat(event_hash) FROM vellum_events");

  // As if the process had died after ingesting 2 and 3 but before their
  // cursor writes, leaving a half-written temporary cursor behind.
  testing::write_file(dir / "consumer.cursor", "1\n");
  // The leftover must neither be taken for the cursor nor keep a new one from being written.
  testing::write_file(dir / "consumer.cursor.tmp", "99999");
  // Replayed lines count as ingested even when the ledger already holds their events, so the count
  // is of lines taken and not of new rows.
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(2, Outcome::Healthy));
  EXPECT_EQ(cursor(dir), "3\n");
  EXPECT_EQ(RawDb(home.path()).one("SELECT group_concat(event_hash) FROM vellum_events"), stored);
  EXPECT_EQ(check_all_hashes(home.path()), 3u);
}

// The cursor is created as any plain new file of the process would be: 0666
// less the umask.
TEST_F(Producers, TheCursorTakesThePermissionsOfTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // umask returns the old value while setting a new one, and it applies to the whole process, so
  // the old value is kept and put back at the end.
  const mode_t saved = ::umask(022);
  int n = 0;
  // For example, 0666 without the bits of 077 is 0600, and without those of 002 it is 0664.
  for (const Case& c : {Case{022, 0644}, Case{077, 0600}, Case{002, 0664}}) {
    const std::string project = "umask-" + std::to_string(n++);
    Json line = read_line(1);
    line["project_id"] = project;
    line["audit_event_id"] = project;
    const fs::path dir = spool("read", project);
    // The spool is written before the umask of the case is set, and the mask goes back to 022
    // right after the pass, so it affects just the files that the pass creates.
    put_lines(dir, {line});
    ::umask(c.umask);
    EXPECT_EQ(vp::reconcile_kind(project, SpoolKind::read), pass(1, Outcome::Healthy)) << project;
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "consumer.cursor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "umask 0" << std::oct << c.umask;
  }
  ::umask(saved);
}

// A read line whose `range` nests 510 arrays is itself readable, but the
// event would nest beyond what every reader of stored events accepts: the
// line is malformed, and the project's history stays readable.
TEST_F(Producers, ALineWhoseEventNestsTooDeepIsMalformed) {
  const fs::path dir = spool("read");
  std::string range;
  for (int i = 0; i < 510; ++i) range += "[";
  for (int i = 0; i < 510; ++i) range += "]";
  std::string deep = read_line(2).dump();
  // The range is spliced in as text just before the closing brace. In the line it sits directly in
  // the object, 511 levels in all. In the event it lies under the event object, the target_refs
  // array and the ref object, which makes 513.
  deep.insert(deep.size() - 1, ",\"range\":" + range);
  testing::write_file(dir / "events.jsonl", read_line(1).dump() + "\n" + deep + "\n" + read_line(3).dump() + "\n");

  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), pass(0, Outcome::Failed));
  EXPECT_EQ(cursor(dir), "1\n");
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 1);
  // Both ways of verifying have to read the stored events back, so an event that nests too deep
  // would show up here rather than in the pass that stored it.
  for (auto verified : {vellum_store::verify_project_full(kProject), vellum_store::verify_project_quick(kProject)}) {
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("-");
  }
  EXPECT_TRUE(vellum_store::ensure_query_projection(kProject));
}

TEST_F(Producers, PassesOverOneSpoolTakeTurns) {
  const fs::path dir = spool("read");
  std::vector<Json> lines;
  for (std::uint64_t s = 1; s <= 6; ++s) lines.push_back(read_line(s));
  put_lines(dir, lines);

  SpoolPass a, b;
  std::thread other([&] { a = vp::reconcile_kind(kProject, SpoolKind::read); });
  // Runs while the other thread may be in its own pass. The join has to come before a is read,
  // because that thread writes it.
  b = vp::reconcile_kind(kProject, SpoolKind::read);
  other.join();
  EXPECT_EQ(a.outcome, Outcome::Healthy);
  EXPECT_EQ(b.outcome, Outcome::Healthy);
  // How the six lines split between the passes is open: one may take them all and the other find
  // nothing, which is still Healthy. Since replayed lines are counted too, two passes working from
  // the same cursor would add up to more than 6.
  EXPECT_EQ(a.ingested + b.ingested, 6u) << "each line is taken by one pass";
  EXPECT_EQ(cursor(dir), "6\n");
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 6);
}

// Processes do not share the in-process turn: three of them passing over
// one spool once raced on one temporary cursor file and failed most passes.
TEST_F(Producers, PassesOfSeveralProcessesOverOneSpoolAllSucceed) {
  const fs::path dir = spool("read");
  // More than two full passes of 256: a single process would need three, taking 256, 256 and 88
  // lines, so the processes have room to overlap.
  constexpr std::uint64_t kLines = 600;
  std::vector<Json> lines;
  for (std::uint64_t s = 1; s <= kLines; ++s) lines.push_back(read_line(s));
  put_lines(dir, lines);

  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    // The fork comes before this test touches the ledger, as an SQLite connection must not be
    // carried from one process into another.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return into the test runner. It ends with _exit, which skips the
    // fixture's teardown and the exit handlers, so it cannot clean up what the parent and the
    // other children still use.
    if (pid == 0) {
      // Passes until one ends with the whole spool taken; any failed pass
      // fails the child.
      int status = 2;
      // The bound keeps a child from looping forever if the cursor never reaches the end. Its exit
      // status tells the cases apart: 0 for the whole spool taken, 1 for a failed pass, 2 for
      // passes used up.
      for (int n = 0; n < 50; ++n) {
        if (vp::reconcile_kind(kProject, SpoolKind::read).outcome != Outcome::Healthy) {
          status = 1;
          break;
        }
        if (cursor(dir) == std::to_string(kLines) + "\n") {
          status = 0;
          break;
        }
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that was killed by a signal fails here as well, since it has no exit status to look
    // at.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(cursor(dir), std::to_string(kLines) + "\n");
  EXPECT_EQ(rows("KNOWLEDGE_READ"), static_cast<std::int64_t>(kLines));
  // Matches by the start of the name, so a temporary cursor with something added to its name is
  // found as well.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("consumer.cursor.tmp")) << entry.path();
  }
}

TEST_F(Producers, APassTakesAtMost256Events) {
  const fs::path dir = spool("run");
  std::vector<Json> lines;
  for (std::uint64_t s = 1; s <= 260; ++s) lines.push_back(run_line(s));
  put_lines(dir, lines);
  // A pass cut short by the limit is still Healthy, so that outcome does not mean the spool has
  // been read to its end. The remaining 260 - 256 = 4 lines come with the next pass.
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::run), pass(256, Outcome::Healthy));
  EXPECT_EQ(cursor(dir), "256\n");
  EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::run), pass(4, Outcome::Healthy));
  EXPECT_EQ(rows("CONTROLLED_RUN"), 260);
}

TEST_F(Producers, TheStateFolderVariable) {
  testing::TempDir elsewhere;
  put_lines(spool("read", kProject, elsewhere.path()), {read_line(1)});
  Json home_line = read_line(1);
  // Both spools hold a line with sequence 1, so a distinct audit id is needed to tell which folder
  // a line came from and to get two events in the ledger.
  home_line["audit_event_id"] = "from-home";
  put_lines(spool("read"), {home_line});

  struct Case {
    const char* name;
    std::optional<std::string> value;
    SpoolPass expected;
    std::string cursor_root;  // where the cursor then is: "home" or "elsewhere"
  };
  // White space around the value is trimmed. Nothing left means the default folder under the home,
  // and a relative path is refused instead of being resolved against the working directory. An
  // empty cursor_root skips the cursor check.
  const std::vector<Case> cases = {
      {"three spaces fall back to the home", "   ", pass(1, Outcome::Healthy), "home"},
      {"relative folder", "state", pass(0, Outcome::Failed), ""},
      {"absolute folder with white space", "  " + elsewhere.path().string() + "\t", pass(1, Outcome::Healthy),
       "elsewhere"},
  };
  for (const auto& c : cases) {
    ::setenv("PAVO_CONNECT_STATE_DIR", c.value->c_str(), 1);
    EXPECT_EQ(vp::reconcile_kind(kProject, SpoolKind::read), c.expected) << c.name;
    if (c.cursor_root == "home") {
      EXPECT_EQ(cursor(spool("read")), "1\n") << c.name;
    }
    if (c.cursor_root == "elsewhere") {
      EXPECT_EQ(cursor(spool("read", kProject, elsewhere.path())), "1\n") << c.name;
    }
  }
  EXPECT_EQ(truth_of("pavo-read:from-home")["project_id"], kProject);
  // One event from each folder: the two roots keep separate cursors but feed the same ledger.
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 2);
}

// ---- producer reconciliation ------------------------------------------------------------

Json observation(std::uint64_t at, std::string tool = "pavo.map", std::string action = "READ_MAP") {
  // A well-formed observation without a target. The time is part of the hashed key, so
  // observations that should be stored separately need different times when their other members
  // agree.
  return Json{{"project_id", std::string(kProject)},
              {"outcome", "CALL_SUCCESS"},
              {"tool_name", std::move(tool)},
              {"action", std::move(action)},
              {"result", "READ"},
              {"observed_at_ms", at},
              {"client_id", "ChatGPT"},
              {"agent_id", "agent-1"}};
}

// Makes a source that gives the same answer on every call. An answer takes one of three forms: an
// error, nothing when no chain is live, or the observations as JSON.
vp::ToolObservationSource answering(vp::ToolObservations answer) {
  return [answer] { return answer; };
}

// An empty list still becomes a JSON array. It stands for a live chain with nothing observed,
// which is judged differently from having no chain.
vp::ToolObservationSource observations(std::vector<Json> list) { return answering(std::optional<Json>(Json(list))); }

ProducerState st(const char* status, std::uint64_t n) { return ProducerState{status, n}; }

TEST_F(Producers, HealthWithoutChainOrSpools) {
  const ProducerHealth health = vp::reconcile_project(kProject);
  EXPECT_EQ(health.read, st("unavailable", 0));
  EXPECT_EQ(health.run, st("unavailable", 0));
  // Compares the exact text, so the order of the members is pinned along with their values.
  EXPECT_EQ(json::compact(vp::to_json(health)),
            R"({"read":{"status":"unavailable","reconciled":0},"run":{"status":"unavailable","reconciled":0}})");
}

TEST_F(Producers, TheReadStateFollowsTheConnectorAnswerAndTheReadPass) {
  // The states in which a case leaves its read spool: three good lines, the same with a health
  // marker, no folder at all, or three lines with a gap before the last.
  enum class Spool { healthy3, incomplete3, unavailable, failed };
  struct Case {
    const char* name;
    vp::ToolObservationSource source;
    Spool spool;
    ProducerState expected;
  };
  // Without a live chain the state of the spool is passed on, except that a failed pass shows as
  // incomplete. With a live chain the best answer is incomplete, and the count adds observations
  // to lines, 1 + 3 = 4. A connector error or a failed pass reports 0, whatever else was found.
  const std::vector<Case> cases = {
      {"connector error", answering(std::unexpected(3)), Spool::healthy3, st("incomplete", 0)},
      {"no chain, healthy", answering(vp::no_live_chain()), Spool::healthy3, st("healthy", 3)},
      {"no chain, incomplete", answering(vp::no_live_chain()), Spool::incomplete3, st("incomplete", 3)},
      {"no chain, unavailable", answering(vp::no_live_chain()), Spool::unavailable, st("unavailable", 0)},
      {"no chain, failed", answering(vp::no_live_chain()), Spool::failed, st("incomplete", 0)},
      {"null observations", answering(std::optional<Json>(Json(nullptr))), Spool::healthy3, st("incomplete", 0)},
      {"observations not an array", answering(std::optional<Json>(Json::object())), Spool::healthy3,
       st("incomplete", 0)},
      {"empty array, healthy", observations({}), Spool::healthy3, st("incomplete", 3)},
      {"empty array, incomplete", observations({}), Spool::incomplete3, st("incomplete", 3)},
      {"one observation, unavailable", observations({observation(1700000000001)}), Spool::unavailable,
       st("incomplete", 1)},
      {"one observation, failed", observations({observation(1700000000001)}), Spool::failed, st("incomplete", 0)},
      {"one observation, healthy", observations({observation(1700000000001)}), Spool::healthy3,
       st("incomplete", 4)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string project = "health-" + std::to_string(n++);
    if (c.spool != Spool::unavailable) {
      const fs::path dir = spool("read", project);
      std::vector<Json> lines;
      for (std::uint64_t s = 1; s <= 3; ++s) {
        Json l = read_line(s);
        l["project_id"] = project;
        l["audit_event_id"] = project + "-" + std::to_string(s);
        lines.push_back(l);
      }
      // Sequence 9 after 2 is a gap, so the pass fails once it has taken the first two lines.
      if (c.spool == Spool::failed) lines.back()["local_sequence"] = 9;
      put_lines(dir, lines);
      if (c.spool == Spool::incomplete3) testing::write_file(dir / "health.json", "");
    }
    // The observations name the project of their case.
    vp::ToolObservationSource source = c.source;
    auto renamed = [source, project]() -> vp::ToolObservations {
      auto answer = source();
      if (answer && answer->has_value() && (*answer)->is_array()) {
        // Observations of another project are skipped, so without the new name the cases with one
        // observation would count none. Errors, missing chains and answers that are not arrays go
        // through unchanged.
        for (auto& o : **answer) o["project_id"] = project;
      }
      return answer;
    };
    const ProducerHealth health = vp::reconcile_project(project, renamed);
    EXPECT_EQ(health.read, c.expected) << c.name;
    EXPECT_EQ(health.run, st("unavailable", 0)) << c.name;
  }
}

TEST_F(Producers, ObservationsOfThisProjectBecomeReadEvents) {
  Json with_target = observation(1700000000002, "pavo.vellum", "READ_STATE_COMPARE");
  with_target["target"] = "src/lib.rs";
  Json other_project = observation(1700000000003);
  other_project["project_id"] = "project-2";
  Json failed_call = observation(1700000000004);
  failed_call["outcome"] = "CALL_FAILED";
  Json empty_target = observation(1700000000005, "pavo.source", "READ_CONTENT");
  empty_target["target"] = "";
  // Three of the six count: the plain one, the one with a target and the one with an empty target.
  // Another project, a failed call and an unknown tool are skipped, and the walk goes on past them
  // to the observations behind.
  const auto source = observations({observation(1700000000001), other_project, failed_call,
                                     observation(1700000000006, "pavo.unknown", "ANYTHING"), with_target,
                                     empty_target});

  EXPECT_EQ(vp::reconcile_project(kProject, source).read, st("incomplete", 3));
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 3);

  // The key is the hash of the seven identifying members.
  const std::string key = sha256_hex(
      R"({"action":"READ_STATE_COMPARE","agent_id":"agent-1","client_id":"ChatGPT","observed_at_ms":1700000000002,)"
      R"("project_id":"project-1","target":"src/lib.rs","tool_name":"pavo.vellum"})");
  const Json truth = truth_of("pavo-read-observed:" + key);
  // The action joins the tool name and the observed action without its READ_ prefix, in lower
  // case: READ_STATE_COMPARE of pavo.vellum becomes pavo.vellum.state_compare.
  EXPECT_EQ(truth["action"], "pavo.vellum.state_compare");
  EXPECT_EQ(truth["occurred_at"], "1700000000002");
  EXPECT_EQ(truth["result"], "success");
  EXPECT_EQ(truth["target_refs"], Json::array({{{"kind", "read_target"}, {"ref", "src/lib.rs"}}}));
  EXPECT_EQ(truth["evidence_refs"], Json::array({{{"kind", "pavo_connect_tool_observation"}, {"ref", key}}}));
  EXPECT_EQ(truth["producer"], (Json{{"kind", "KNOWLEDGE_READ"},
                                     {"id", "active-connector-observation"},
                                     {"version", "1"},
                                     {"delivery", "compatibility"}}));
  EXPECT_EQ(truth["actor"], (Json{{"kind", "client"}, {"id", "ChatGPT"}, {"agent_id", "agent-1"}}));

  // An empty target is hashed as null and gives no target ref. The hashed text is compact JSON
  // with its member names in alphabetical order; another order or spacing would give other keys,
  // and observations already stored would no longer be recognised.
  const std::string no_target_key = sha256_hex(
      R"({"action":"READ_CONTENT","agent_id":"agent-1","client_id":"ChatGPT","observed_at_ms":1700000000005,)"
      R"("project_id":"project-1","target":null,"tool_name":"pavo.source"})");
  EXPECT_EQ(truth_of("pavo-read-observed:" + no_target_key)["target_refs"], Json::array());

  // Seen again, the same observations are counted again and stored once.
  EXPECT_EQ(vp::reconcile_project(kProject, source).read, st("incomplete", 3));
  EXPECT_EQ(rows("KNOWLEDGE_READ"), 3);
}

TEST_F(Producers, AMalformedObservationEndsTheWalk) {
  using Change = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Change change;
  };
  // These end the walk, unlike the observations of the test above that are passed over. The
  // difference can be small: an unknown tool is skipped, but a known tool with an action that
  // belongs to another one is malformed.
  const std::vector<Case> cases = {
      {"action of another tool", [](Json& o) { o["tool_name"] = "pavo.vellum"; }},
      {"result not READ", [](Json& o) { o["result"] = "WRITE"; }},
      {"time zero", [](Json& o) { o["observed_at_ms"] = 0; }},
      {"time as text", [](Json& o) { o["observed_at_ms"] = "1700000000000"; }},
      {"time as fraction", [](Json& o) { o["observed_at_ms"] = 1.5; }},
      {"other client", [](Json& o) { o["client_id"] = "Claude"; }},
      {"no agent", [](Json& o) { o.erase("agent_id"); }},
      {"absolute target", [](Json& o) { o["target"] = "/etc/passwd"; }},
      {"target of 4097 bytes", [](Json& o) { o["target"] = std::string(4097, 't'); }},
      {"target with a control character", [](Json& o) { o["target"] = "a\x01"; }},
      {"target not a string", [](Json& o) { o["target"] = 5; }},
      {"no project", [](Json& o) { o.erase("project_id"); }},
      {"empty tool name", [](Json& o) { o["tool_name"] = ""; }},
      {"not an object", [](Json& o) { o = Json::array(); }},
  };
  // The run spool is looked at whatever the observations hold.
  put_lines(spool("run"), {run_line(1)});

  // Runs on across the cases, so each observation has its own time and with it its own key. With
  // repeated times the good observation of a later case would already be stored, and the row count
  // below would fall short.
  std::uint64_t at = 1700000000000;
  for (const auto& c : cases) {
    const Json good = observation(++at);
    Json bad = observation(++at);
    c.change(bad);
    const Json after = observation(++at);
    // The malformed observation stands in the middle, so the row count below can show that the one
    // before it was stored and the one after it was not reached.
    const ProducerHealth health = vp::reconcile_project(kProject, observations({good, bad, after}));
    EXPECT_EQ(health.read, st("incomplete", 0)) << c.name;
    // Just the status is compared, because the count changes: the first case takes the one run
    // line and the later ones find nothing new.
    EXPECT_EQ(health.run.status, "healthy") << c.name;
  }
  // Of each array, the observation before the malformed one stays ingested.
  EXPECT_EQ(rows("KNOWLEDGE_READ"), static_cast<std::int64_t>(cases.size()));
  EXPECT_EQ(rows("CONTROLLED_RUN"), 1);

  // More than 128 observations: none is looked at.
  std::vector<Json> many;
  // 129 is one over the limit. The times lie beyond those used above, so any of these observations
  // that was ingested would add a row.
  for (int i = 0; i < 129; ++i) many.push_back(observation(1800000000000 + i));
  EXPECT_EQ(vp::reconcile_project(kProject, observations(many)).read, st("incomplete", 0));
  EXPECT_EQ(rows("KNOWLEDGE_READ"), static_cast<std::int64_t>(cases.size()));
}

TEST_F(Producers, TheApplicationWiresTheObservationSource) {
  // Used when reconcile_project is called without a source. Clearing it gives the same result as
  // having no live chain, here unavailable because there is no spool folder either.
  vp::set_tool_observation_source(observations({observation(1700000000001)}));
  EXPECT_EQ(vp::reconcile_project(kProject).read, st("incomplete", 1));
  vp::set_tool_observation_source(nullptr);
  EXPECT_EQ(vp::reconcile_project(kProject).read, st("unavailable", 0));

  // An exception from the source does not reach the caller; it is treated like an error reported
  // by the connector.
  vp::set_tool_observation_source([]() -> vp::ToolObservations { throw std::runtime_error("scan failed"); });
  EXPECT_EQ(vp::reconcile_project(kProject).read, st("incomplete", 0));
}

}  // namespace
}  // namespace pavo::ledger_test
