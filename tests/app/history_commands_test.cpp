// The history export and import commands as the page reaches them: the built
// pavo-ipc-driver in a private home whose ledger the test seeded, with
// scripted save and open panels. A save answer ending in "/" keeps the
// suggested name, so the answered path shows the name the panel offered.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "driver_calls.h"
#include "ledger/vellum_store.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::call;
using testing::error_text;

// The answers of the command lines, in order (scripts handed to the page
// are left out).
std::vector<Json> run(const fs::path& home, const std::vector<std::string>& input) {
  // A bad exit status is reported without stopping, and the answers still come back. Callers
  // therefore assert the number of answers before they index into them.
  const testing::DriverAnswers answers = testing::drive(home, input);
  EXPECT_EQ(answers.status, 0) << answers.err;
  return testing::replies(answers);
}

// These lines script the panel and get no answer of their own. Each stays queued until a command
// opens a panel, so it has to be sent ahead of the command meant to use it.
std::string save(const fs::path& target) { return Json{{"dialog", {{"save", target.string()}}}}.dump(); }
std::string open_file(const fs::path& file) { return Json{{"dialog", {{"file", file.string()}}}}.dump(); }
const std::string kCancel = R"({"dialog": "cancel"})";

std::string export_call(const Json& args) { return call("pavo_vellum_export_history", args); }
const std::string kImport = call("pavo_vellum_import_history", Json::object());

// Returns a reference into the given line, so the line must outlive the result. The static null
// value gives the failing path something to refer to after the call ends.
const Json& ok_of(const Json& line) {
  static const Json none;
  EXPECT_TRUE(line.contains("ok")) << line.dump();
  return line.contains("ok") ? line["ok"] : none;
}

// Ingests one event in the test's own process, without the driver. It takes no home, so the ledger
// it writes to is that of the home in force, and a TempHome must be alive. For example, seed("p1",
// 4, {"tl-é"}) stores event "p1/e4" at time 1700000000004 with two target references: the path
// src/4 and the timeline.
void seed(const std::string& project, int n, const std::vector<std::string>& timelines = {}) {
  CanonicalEventInput in;
  in.event_id = project + "/e" + std::to_string(n);
  in.project_id = project;
  in.occurred_at = std::to_string(1700000000000 + n);
  in.recorded_at = in.occurred_at;
  // The event id is reused in the identity, so every project and number pair gives a distinct one.
  // Seeding the same pair twice in one ledger would not describe a new event.
  in.identity = {"WORKSPACE_WATCHER", "instance-1", in.event_id};
  in.producer = Json{{"kind", "WORKSPACE_WATCHER"}, {"instance", "instance-1"}};
  in.actor = Json{{"kind", "user"}, {"id", "local"}};
  in.action = "workspace.file_created";
  in.result = "success";
  in.target_refs.push_back(Json{{"kind", "workspace_path"}, {"ref", "src/" + std::to_string(n)}});
  // An event belongs to a timeline only through such a reference. The forensic export selects by
  // it, and an event seeded without timelines appears only in project exports.
  for (const std::string& t : timelines) in.target_refs.push_back(Json{{"kind", "timeline"}, {"ref", t}});
  in.sensitivity = "internal";
  ASSERT_TRUE(vellum_store::ingest(in).has_value()) << in.event_id;
}

// Directory order is unspecified, so the names are sorted before they are compared. Subfolders are
// listed by name and not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Seeds one ledger, sends all exports through a single driver run, then checks each answer against
// the file it names. The order of the exports matters: a full export appends a checkpoint, so the
// slice since the latest checkpoint has to be taken before it to hold two events.
TEST(HistoryCommands, ExportsEveryScopeAndTheForensicDocumentUnderTheirSuggestedNames) {
  testing::TempHome home;
  testing::TempDir out_dir;
  const fs::path dir = out_dir.path();
  // Five events, a checkpoint after the third; two timelines on some events.
  for (int i = 1; i <= 3; ++i) seed("p1", i, {"tl 7/a"});
  // Placed between events 3 and 4, the checkpoint leaves events 4 and 5 for the
  // SINCE_LATEST_CHECKPOINT slice.
  ASSERT_TRUE(vellum_store::create_integrity_checkpoint("p1").has_value());
  seed("p1", 4, {"tl-é"});
  seed("p1", 5, {"tl 7/a"});
  // The head is read before any export. Every export below must report this same hash, so it also
  // shows that exporting leaves the head of the event chain alone.
  const auto head = vellum_store::verify_project_full("p1");
  ASSERT_TRUE(head.has_value() && head->chain_head_hash);
  // A stale file under the name the LAST_100 export will suggest. It is not JSON, so the strict
  // read further down would fail if the export had left it in place.
  testing::write_file(dir / "PAVO_VELLUM_p1_LAST_100.json", "old contents");

  const std::vector<std::string> slices = {"SINCE_LATEST_CHECKPOINT", "LAST_100", "LAST_200", "LAST_300",
                                           "LAST_500", "LAST_1000", "LAST_2000"};
  std::vector<std::string> input;
  for (const std::string& scope : slices) {
    input.push_back(save(dir.string() + "/"));
    input.push_back(export_call({{"projectId", "p1"}, {"scope", scope}}));
  }
  const std::string folder = dir.string() + "/";
  // The numbers beside these lines are answer indexes. The seven slices take 0 to 6, and panel
  // lines are not counted.
  input.insert(input.end(), {
      save(folder), export_call({{"projectId", "  p1  "}}),                                          // 7
      save(folder), export_call({{"projectId", "p1"}, {"scope", nullptr}, {"timelineId", "tl 7/a"}}),  // 8
      save(folder), export_call({{"projectId", "p1"}, {"timelineId", " tl-é "}}),                      // 9
      save(dir / "spaces.json"), export_call({{"projectId", "p1"}, {"timelineId", "   "}}),          // 10
      kCancel, export_call({{"projectId", "p1"}, {"scope", "LAST_100"}}),                           // 11
      kCancel, export_call({{"projectId", "p1"}, {"timelineId", "tl 7/a"}}),                        // 12
  });
  const auto answers = run(home.path(), input);
  // Seven slices and six further exports make 13 answers.
  ASSERT_EQ(answers.size(), 13u);

  for (std::size_t i = 0; i < slices.size(); ++i) {
    const Json& r = ok_of(answers[i]);
    EXPECT_EQ(r["status"], "EXPORTED") << slices[i];
    EXPECT_EQ(r["path"], (dir / ("PAVO_VELLUM_p1_" + slices[i] + ".json")).string());
    // The LAST_ scopes are upper limits: with five events in the ledger, even LAST_100 yields
    // five.
    EXPECT_EQ(r["event_count"], slices[i] == "SINCE_LATEST_CHECKPOINT" ? 2 : 5);
    // Each slice runs up to the newest event, so all of them share the project's head whatever
    // their starting point.
    EXPECT_EQ(r["chain_head_hash"], *head->chain_head_hash);
    EXPECT_EQ(r["inserted_event_count"], 0);
    EXPECT_EQ(r["error_code"], nullptr);
    // What was written is the package itself: a slice of its scope.
    auto file = json::read_strict(testing::read_file(r["path"].get<std::string>()));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ((*file)["manifest"]["export_scope"], slices[i]);
  }
  // The answer keeps its fields in their order.
  const auto ordered =
      testing::drive(home.path(), {kCancel, export_call({{"projectId", "p1"}, {"timelineId", "tl 7/a"}})});
  EXPECT_EQ(ordered.raw.at(0),
            R"({"ok":{"status":"CANCELLED","project_id":"p1","path":null,"event_count":0,)"
            R"("inserted_event_count":0,"chain_head_hash":null,"error_code":null}})");

  const Json& full = ok_of(answers[7]);
  // The padded id "  p1  " comes back trimmed, in the answer as well as in the file name. With
  // neither scope nor timeline given, the export covers the full project.
  EXPECT_EQ(full["project_id"], "p1");
  EXPECT_EQ(full["path"], (dir / "PAVO_VELLUM_p1_FULL_PROJECT.json").string());
  EXPECT_EQ(full["event_count"], 5);
  EXPECT_EQ(full["chain_head_hash"], *head->chain_head_hash);

  const Json& forensic = ok_of(answers[8]);
  EXPECT_EQ(forensic["path"], (dir / "PAVO_VELLUM_p1_TIMELINE_tl_7_a.json").string());
  // Events 1, 2, 3 and 5 carry "tl 7/a"; event 4 belongs to the other timeline.
  EXPECT_EQ(forensic["event_count"], 4);
  EXPECT_EQ(forensic["chain_head_hash"], *head->chain_head_hash);
  const std::string forensic_text = testing::read_file(dir / "PAVO_VELLUM_p1_TIMELINE_tl_7_a.json");
  auto document = json::read_strict(forensic_text);
  ASSERT_TRUE(document.has_value());
  // Pretty JSON with every object's keys sorted: writing the parsed value
  // again with sorted keys gives the same bytes.
  EXPECT_EQ(json::pretty(*document).value_or(""), forensic_text);
  const Json& manifest = (*document)["manifest"];
  EXPECT_EQ(manifest["export_schema_version"], "z88_vellum_timeline_forensic_export_v1");
  EXPECT_EQ(manifest["importable"], false);
  EXPECT_EQ(manifest["event_count"], 4);
  // Positions count along the project's chain, not within the export: four events span 1 to 5,
  // with a gap at 4. The checkpoint after the third event takes up no position, or the last would
  // be 6.
  EXPECT_EQ(manifest["first_chain_position"], 1);
  EXPECT_EQ(manifest["last_chain_position"], 5);
  EXPECT_EQ(manifest["project_id"], "p1");
  EXPECT_EQ(manifest["timeline_id"], "tl 7/a");
  // The head is that of the whole project chain, not a hash over the four selected events.
  EXPECT_EQ(manifest["source_chain_head_hash"], *head->chain_head_hash);
  EXPECT_EQ(manifest["integrity_status_at_export"], "VERIFIED");
  EXPECT_EQ(manifest["event_payload_sha256"].get<std::string>().size(), 64u);
  ASSERT_EQ((*document)["events"].size(), 4u);
  EXPECT_EQ((*document)["events"][0]["event_id"], "p1/e5") << "newest first";
  EXPECT_EQ((*document)["events"][3]["event_id"], "p1/e1");

  const Json& accented = ok_of(answers[9]);
  // Characters unfit for a file name become underscores: "tl 7/a" gives tl_7_a, and "é", two bytes
  // in UTF-8, gives a single one. Only the name is altered.
  EXPECT_EQ(accented["path"], (dir / "PAVO_VELLUM_p1_TIMELINE_tl-_.json").string()) << "one _ per character";
  EXPECT_EQ(accented["event_count"], 1);
  auto accented_doc = json::read_strict(testing::read_file(accented["path"].get<std::string>()));
  ASSERT_TRUE(accented_doc.has_value());
  EXPECT_EQ((*accented_doc)["manifest"]["timeline_id"], "tl-é") << "the trimmed id, unsanitised";

  // A blank timeline id is no timeline: a full package to the chosen path.
  EXPECT_EQ(ok_of(answers[10])["path"], (dir / "spaces.json").string());
  auto spaces = json::read_strict(testing::read_file(dir / "spaces.json"));
  ASSERT_TRUE(spaces.has_value());
  EXPECT_EQ((*spaces)["manifest"]["export_schema_version"], "z88_vellum_history_export_v1");

  // A cancelled panel is a normal answer, not an error. It still names the project, because the
  // caller supplied it, and reports no events even though the ledger holds some.
  for (std::size_t i : {11u, 12u}) {
    EXPECT_EQ(ok_of(answers[i]),
              (Json{{"status", "CANCELLED"}, {"project_id", "p1"}, {"path", nullptr}, {"event_count", 0},
                    {"inserted_event_count", 0}, {"chain_head_hash", nullptr}, {"error_code", nullptr}}));
  }

  // The existing file was replaced, and no temporary file stayed behind.
  std::vector<std::string> expected = {"PAVO_VELLUM_p1_FULL_PROJECT.json", "PAVO_VELLUM_p1_TIMELINE_tl-_.json",
                                       "PAVO_VELLUM_p1_TIMELINE_tl_7_a.json", "spaces.json"};
  // Four named files and seven slices: eleven in all. The cancelled exports must add nothing, and
  // any leftover temporary file would show up here as an extra name.
  for (const std::string& scope : slices) expected.push_back("PAVO_VELLUM_p1_" + scope + ".json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "spaces.json").c_str(), &st), 0);
  // The exported file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Separates refusals that come before the panel from those that follow it. An unused panel answer
// stays queued, so a check that moved to the wrong side of the panel would shift the later answers
// and show up here.
TEST(HistoryCommands, ExportRefusesBadArgumentsBeforeThePanelAndBadTargetsAfterIt) {
  testing::TempHome home;
  testing::TempDir out_dir;
  // One event and no checkpoint, which is why the SINCE_LATEST_CHECKPOINT case below has nowhere
  // to start and is refused.
  seed("p1", 1, {"tl"});
  const std::string folder = out_dir.path().string() + "/";
  // Scope names must match exactly: unlike ids they are not trimmed, and case counts. A bad scope
  // is refused even beside a valid timeline. The 193-byte timeline id is one byte over the length
  // that still passes further down.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"projectId", "p1"}, {"scope", " LAST_100"}}, "vellum_export_scope_invalid"},
      {{{"projectId", "p1"}, {"scope", "last_100"}}, "vellum_export_scope_invalid"},
      {{{"projectId", "p1"}, {"scope", "LAST_7"}, {"timelineId", "tl"}}, "vellum_export_scope_invalid"},
      {{{"projectId", " \t "}}, "vellum_export_invalid"},
      {{{"projectId", std::string(257, 'p')}}, "vellum_export_invalid"},
      {{{"projectId", "p1"}, {"timelineId", std::string(193, 't')}}, "vellum_export_invalid"},
      {{{"projectId", "p1"}, {"timelineId", "t\tl"}}, "vellum_export_invalid"},
      {{{"projectId", "p1"}, {"timelineId", "nobody"}}, "vellum_export_timeline_empty"},
      {{{"projectId", "p1"}, {"scope", "SINCE_LATEST_CHECKPOINT"}}, "vellum_invalid"},
  };
  std::vector<std::string> input;
  for (const auto& [args, code] : refused) input.push_back(export_call(args));
  // None of those showed a panel: this answer is still queued for the next.
  input.push_back(save(out_dir.path() / ".."));
  // At exactly 192 bytes the id passes the length check and fails only because no event carries
  // it. That too happens before the panel, so the queued ".." answer goes to the export after this
  // one. Had this call used it up, the next would report a cancel and not an invalid path.
  input.push_back(export_call({{"projectId", "p1"}, {"timelineId", std::string(192, 't')}}));
  input.push_back(export_call({{"projectId", "p1"}}));
  // The parent folder does not exist, and the export does not create it: the write fails as a
  // storage error.
  input.push_back(save(out_dir.path() / "missing" / "x.json"));
  input.push_back(export_call({{"projectId", "p1"}}));
  // A folder at the chosen path: the temporary file is written, then cannot
  // replace it, and is removed.
  fs::create_directory(out_dir.path() / "taken.json");
  input.push_back(save(out_dir.path() / "taken.json"));
  input.push_back(export_call({{"projectId", "p1"}}));
  // The last two calls fail while their arguments are decoded, so no panel answer is queued for
  // them.
  input.push_back(export_call(Json::object()));
  input.push_back(export_call({{"projectId", "p1"}, {"scope", 100}}));

  const auto answers = run(home.path(), input);
  // Nine refusals and six later exports: 15 answers, with the later ones starting at index 9.
  ASSERT_EQ(answers.size(), refused.size() + 6);
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(error_text(answers[i]), refused[i].second) << refused[i].first.dump();
  std::size_t i = refused.size();
  EXPECT_EQ(error_text(answers[i]), "vellum_export_timeline_empty") << "192 bytes pass the check";
  EXPECT_EQ(error_text(answers[i + 1]), "vellum_export_path_invalid");
  EXPECT_EQ(error_text(answers[i + 2]), "vellum_export_storage_failed");
  EXPECT_EQ(error_text(answers[i + 3]), "vellum_export_storage_failed");
  // These messages also name the command and the argument, so only the telling part is searched
  // for.
  EXPECT_NE(error_text(answers[i + 4]).find("missing required key projectId"), std::string::npos);
  EXPECT_NE(error_text(answers[i + 5]).find("invalid type"), std::string::npos);
  // Only the folder made by the test may remain: none of the failed exports leaves a partial or
  // temporary file beside it.
  EXPECT_EQ(names_in(out_dir.path()), (std::vector<std::string>{"taken.json"}));
  EXPECT_TRUE(fs::is_empty(out_dir.path() / "taken.json"));
}

// Exports packages from one home and imports them into another. Each import meets the ledger as
// the earlier ones left it, so the order of the calls decides the outcomes.
TEST(HistoryCommands, ImportsFullAndSlicePackagesOfEachOutcome) {
  // Declared outside the source block, so the packages outlive the home they came from.
  testing::TempDir out_dir;
  const fs::path dir = out_dir.path();
  std::string head3;
  std::string head5;
  {
    // The source ledger: a full package of three events, then two more and
    // the slice since the checkpoint that the full export appended.
    testing::TempHome source;
    // The full export must run between events 3 and 4. The checkpoint it appends is where the
    // later slice starts, which leaves that slice events 4 and 5 and makes event 3 the one it
    // attaches to.
    for (int i = 1; i <= 3; ++i) seed("src", i, {"tl"});
    auto first = run(source.path(), {save(dir / "full.json"), export_call({{"projectId", "src"}})});
    ASSERT_EQ(first.size(), 1u);
    // head3 and head5 are the source's heads after three and five events. The target has to arrive
    // at the same hashes.
    head3 = ok_of(first[0])["chain_head_hash"].get<std::string>();
    seed("src", 4);
    seed("src", 5);
    auto second = run(source.path(), {save(dir / "slice.json"),
                                      export_call({{"projectId", "src"}, {"scope", "SINCE_LATEST_CHECKPOINT"}}),
                                      save(dir / "forensic.json"),
                                      export_call({{"projectId", "src"}, {"timelineId", "tl"}})});
    ASSERT_EQ(second.size(), 2u);
    head5 = ok_of(second[0])["chain_head_hash"].get<std::string>();
    ASSERT_TRUE(second[1].contains("ok")) << second[1].dump();
  }

  // Created after the source home is gone, so the imports start from an empty ledger.
  testing::TempHome target;
  // Traced through: the slice finds no event 3 to attach to; the full package brings events 1 to
  // 3; its repeat adds none; the slice now fits and adds 4 and 5; its repeat adds none; the
  // three-event package then conflicts with a ledger of five. The forensic file and the two
  // cancels change nothing.
  const auto answers = run(target.path(), {
      open_file(dir / "slice.json"), kImport,     // 0: nothing to attach to
      open_file(dir / "full.json"), kImport,      // 1
      open_file(dir / "full.json"), kImport,      // 2: again
      open_file(dir / "slice.json"), kImport,     // 3
      open_file(dir / "slice.json"), kImport,     // 4: again
      open_file(dir / "full.json"), kImport,      // 5: the ledger is now longer
      open_file(dir / "forensic.json"), kImport,  // 6
      kCancel, kImport,                           // 7
      kImport,                                    // 8: no answer queued is a cancel too
  });
  ASSERT_EQ(answers.size(), 9u);
  EXPECT_EQ(error_text(answers[0]), "vellum_partial_import_missing_anchor");
  EXPECT_EQ(ok_of(answers[1]), (Json{{"status", "IMPORTED"}, {"project_id", "src"},
                                     {"path", (dir / "full.json").string()}, {"event_count", 3},
                                     {"inserted_event_count", 3}, {"chain_head_hash", head3},
                                     {"error_code", nullptr}}));
  // A repeated full package still reports IMPORTED with nothing inserted, whereas a repeated slice
  // reports ALREADY_PRESENT. Callers that want to know whether anything changed must look at the
  // inserted count.
  EXPECT_EQ(ok_of(answers[2])["status"], "IMPORTED");
  EXPECT_EQ(ok_of(answers[2])["inserted_event_count"], 0);
  EXPECT_EQ(ok_of(answers[2])["chain_head_hash"], head3);
  EXPECT_EQ(ok_of(answers[3]), (Json{{"status", "IMPORTED_PARTIAL"}, {"project_id", "src"},
                                     {"path", (dir / "slice.json").string()}, {"event_count", 2},
                                     {"inserted_event_count", 2}, {"chain_head_hash", head5},
                                     {"error_code", nullptr}}));
  EXPECT_EQ(ok_of(answers[4])["status"], "ALREADY_PRESENT");
  EXPECT_EQ(ok_of(answers[4])["inserted_event_count"], 0);
  EXPECT_EQ(ok_of(answers[4])["chain_head_hash"], head5);
  // The package's three events are all in the ledger, yet it is refused: the full package ends at
  // head3, while the ledger has moved on to head5.
  EXPECT_EQ(error_text(answers[5]), "vellum_integrity_conflict");
  EXPECT_EQ(error_text(answers[6]), "vellum_version_unsupported") << "a forensic export is not importable";
  // Unlike a cancelled export, this answer has no project id: an import learns the project from
  // the package, and none was chosen.
  for (std::size_t i : {7u, 8u}) {
    EXPECT_EQ(ok_of(answers[i]),
              (Json{{"status", "CANCELLED"}, {"project_id", nullptr}, {"path", nullptr}, {"event_count", 0},
                    {"inserted_event_count", 0}, {"chain_head_hash", nullptr}, {"error_code", nullptr}}));
  }
  // Checked in the test's own process, against the target's ledger. Five events and head5 show
  // that the two packages together rebuilt the source's chain and that the refused imports left no
  // trace.
  const auto verified = vellum_store::verify_project_full("src");
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->checked_event_count, 5u);
  EXPECT_EQ(verified->chain_head_hash, head5);
}

// Tells apart three kinds of refusal: the file cannot be read as text, it is too large, or it
// reads well but is no supported package. The driver must answer each case and go on to the next,
// so one blocked read would stall the whole run.
TEST(HistoryCommands, ImportRefusesFilesThatAreNotPackagesAndNeverWaitsOnOne) {
  testing::TempHome home;
  testing::TempDir files_dir;
  const fs::path dir = files_dir.path();
  // The lone byte e9 is not valid UTF-8, so this counts as a failed read and not as bad JSON.
  testing::write_file(dir / "latin1.json", "{\"a\": \"\xe9\"}");
  testing::write_file(dir / "text.json", "not json");
  testing::write_file(dir / "empty-object.json", "{}");
  testing::write_file(dir / "list.json", "[]");
  // A tag that is not a string makes the package malformed. Only a string naming another version,
  // as in v2.json, is reported as an unsupported version.
  testing::write_file(dir / "number-tag.json", R"({"manifest": {"export_schema_version": 1}})");
  testing::write_file(dir / "list-manifest.json", R"({"manifest": []})");
  testing::write_file(dir / "v2.json", R"({"manifest": {"export_schema_version": "z88_vellum_history_export_v2"}})");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  // Sparse files: one byte over the package limit is refused by its size
  // before a byte is read; exactly the limit is read (and is no JSON).
  for (const auto& [name, size] : {std::pair{"over.json", 268435457}, std::pair{"limit.json", 268435456}}) {
    // resize_file needs an existing file, so an empty one is created first. Growing it then writes
    // no data: the limit, 268435456 bytes, is 256 MiB, and the extended part reads as zeros.
    std::ofstream(dir / name).close();
    fs::resize_file(dir / name, static_cast<std::uintmax_t>(size));
  }
  // The link is followed: it gives the same error as list.json itself, not a failed read.
  fs::create_symlink(dir / "list.json", dir / "link.json");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"latin1.json", "vellum_import_read_failed"},   {"text.json", "vellum_invalid"},
      {"empty-object.json", "vellum_invalid"},        {"list.json", "vellum_invalid"},
      {"number-tag.json", "vellum_invalid"},          {"list-manifest.json", "vellum_invalid"},
      {"v2.json", "vellum_version_unsupported"},      {"fifo.json", "vellum_import_read_failed"},
      {"folder.json", "vellum_import_read_failed"},   {"missing.json", "vellum_import_read_failed"},
      {"over.json", "vellum_import_too_large"},       {"limit.json", "vellum_invalid"},
      {"link.json", "vellum_invalid"},
  };
  std::vector<std::string> input;
  for (const auto& [name, code] : cases) {
    input.push_back(open_file(dir / name));
    input.push_back(kImport);
  }
  // This device supplies bytes without end and reports no useful size, so neither the size limit
  // nor reading to the end could settle the case.
  input.push_back(open_file("/dev/zero"));
  input.push_back(kImport);
  const auto answers = run(home.path(), input);
  // Thirteen table cases and the device make 14 answers; the device's is the last.
  ASSERT_EQ(answers.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_text(answers[i]), cases[i].second) << cases[i].first;
  EXPECT_EQ(error_text(answers.back()), "vellum_import_read_failed") << "a device is never read";
}

}  // namespace
}  // namespace pavo
