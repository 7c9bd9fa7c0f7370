// The export and import command bodies in process: what the panels are
// asked, the sanitised timeline id, and the forensic document's paging over
// a real ledger in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chronicle/vellum_commands.h"
#include "chronicle_fixture.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/json.h"
#include "platform/dialogs.h"
#include "portability/vellum_portability.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using chronicle_test::seed;
using chronicle_test::Spec;
using json::Json;
using vellum_commands::build_timeline_forensic_export;
using vellum_commands::pavo_vellum_export_history;
using vellum_commands::pavo_vellum_import_history;
using vellum_commands::sanitized_timeline_id;

// Panels that answer one path (or cancel) and keep what they were asked.
class RecordingDialogs final : public platform::Dialogs {
 public:
  // Read anew on every call, so a test can change it between two commands; with nothing in it each
  // panel answers as if the user had cancelled.
  std::optional<fs::path> answer;
  struct Request {
    std::string kind;
    std::string title;
    std::string suggested_name;
    std::vector<platform::FileFilter> filters;
  };
  // In call order, so index 0 is the first panel shown. An empty list proves that no path panel
  // was opened.
  std::vector<Request> requests;

  bool on_main_thread() const override { return true; }
  std::optional<fs::path> pick_folder(const std::string& title) override { return record("folder", title, "", {}); }
  std::optional<fs::path> pick_file_or_folder(const std::string& title) override {
    return record("file_or_folder", title, "", {});
  }
  std::optional<fs::path> open_file(const std::string& title,
                                    const std::vector<platform::FileFilter>& filters) override {
    return record("open", title, "", filters);
  }
  std::optional<fs::path> save_file(const std::string& title, const std::string& suggested_name,
                                    const std::vector<platform::FileFilter>& filters) override {
    return record("save", title, suggested_name, filters);
  }
  // Answers a default value and is not recorded, so `requests` says nothing about secret alerts.
  platform::SecretAlertAnswer secret_alert(const platform::SecretAlert&) override { return {}; }

 private:
  // The four path panels all end here. `kind` is what tells them apart afterwards, and panels that
  // take no suggested name or filters are recorded with empty ones.
  std::optional<fs::path> record(std::string kind, const std::string& title, const std::string& suggested,
                                 const std::vector<platform::FileFilter>& filters) {
    requests.push_back({std::move(kind), title, suggested, filters});
    // A copy goes out, so the same answer serves the next panel too until the test resets it.
    return answer;
  }
};

// Replacement goes by character and not by byte: the two UTF-8 bytes of "é" and the four of the
// emoji each become a single "_", and a stray byte that is not UTF-8 also becomes one. ASCII
// letters, digits, "-" and "_" stay as they are.
TEST(HistoryTransfer, SanitisesTheTimelineIdOneCharacterAtATime) {
  // The 0xFF literal is split in two because a hex escape takes every hex digit that follows it,
  // and "a" is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tl 7/a", "tl_7_a"}, {"tl-é", "tl-_"},     {"A_b-9", "A_b-9"},
      {"\xF0\x9F\x98\x80x", "_x"}, {"a.b", "a_b"}, {"\xFF" "a", "_a"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(sanitized_timeline_id(id), expected) << id;
}

TEST(HistoryTransfer, PanelsAreAskedWithTheHistoryFilterAndNoTitle) {
  testing::TempHome home;
  testing::TempDir out;
  // One event gives the export something to write, as the assertion below needs it to succeed.
  seed("p1", Spec{.id = "e1", .timeline = "tl"});
  RecordingDialogs dialogs;
  dialogs.answer = out.path() / "chosen.json";
  // The id is passed with spaces around it, while the suggested file name checked below holds
  // plain "p1": the name is built from the trimmed id.
  auto exported = pavo_vellum_export_history(dialogs, " p1 ", "LAST_100", std::nullopt);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  // With no answer the next panel counts as cancelled. That is a successful result with its own
  // status, not an error, hence the has_value check before the status.
  dialogs.answer.reset();
  auto cancelled = pavo_vellum_import_history(dialogs);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->status, "CANCELLED");

  // One panel for each command, export first; the indexes used below rest on this order.
  ASSERT_EQ(dialogs.requests.size(), 2u);
  for (const auto& request : dialogs.requests) {
    EXPECT_EQ(request.title, "");
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "PAVO Vellum History");
    EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"json"}));
  }
  EXPECT_EQ(dialogs.requests[0].kind, "save");
  EXPECT_EQ(dialogs.requests[0].suggested_name, "PAVO_VELLUM_p1_LAST_100.json");
  EXPECT_EQ(dialogs.requests[1].kind, "open");
}

TEST(HistoryTransfer, ForensicExportPagesThroughEveryEventOfTheTimeline) {
  testing::TempHome home;
  // Chain positions run through the whole project and not through one timeline. These 100 events
  // take 1 to 100, "other" takes 101, and the 250 of "many" take 102 to 351, which is what the
  // manifest is checked against.
  for (int i = 0; i < 100; ++i) seed("p1", Spec{.id = "h" + std::to_string(i), .timeline = "hundred"});
  seed("p1", Spec{.id = "other", .timeline = "elsewhere"});
  for (int i = 0; i < 250; ++i) seed("p1", Spec{.id = "m" + std::to_string(i), .timeline = "many"});

  auto hundred = build_timeline_forensic_export("p1", "hundred");
  ASSERT_TRUE(hundred.has_value()) << hundred.error();
  EXPECT_EQ(hundred->event_count, 100u);
  auto many = build_timeline_forensic_export("p1", "many");
  ASSERT_TRUE(many.has_value()) << many.error();
  EXPECT_EQ(many->event_count, 250u);
  auto document = json::read_strict(many->bytes);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ((*document)["events"].size(), 250u);
  EXPECT_EQ((*document)["manifest"]["first_chain_position"], 102);
  EXPECT_EQ((*document)["manifest"]["last_chain_position"], 351);
  // Events are listed newest first, so the last one seeded, m249, is at index 0 and m0 is at index
  // 249.
  EXPECT_EQ((*document)["events"][0]["event_id"], "p1/m249");
  EXPECT_EQ((*document)["events"][249]["event_id"], "p1/m0");
  // The head is the newest event's hash, which the newest-first order puts at index 0.
  EXPECT_EQ(many->chain_head_hash, (*document)["events"][0]["integrity"]["event_hash"]);
  // The payload digest covers the compact list with each event's fields in
  // their declared order, not the sorted, indented list of the file.
  json::OrderedJson declared = json::OrderedJson::array();
  // The parsed document no longer has the declared order, so each event is rebuilt key by key. The
  // order of insertion decides the bytes that are hashed: moving a key in this list, or one of the
  // assignments after it, changes the digest.
  for (const Json& event : (*document)["events"]) {
    json::OrderedJson e = json::OrderedJson::object();
    for (const char* key : {"event_id", "project_id", "occurred_at", "recorded_at", "producer", "actor", "action",
                            "result", "target_refs", "state_refs", "evidence_refs", "artifact_refs", "relations",
                            "sensitivity"}) {
      e[key] = json::OrderedJson(event.at(key));
    }
    // "integrity" comes after "sensitivity" and before "sequence", with the predecessor's hash
    // ahead of the event's own.
    e["integrity"]["predecessor_hash"] = event.at("integrity").at("predecessor_hash");
    e["integrity"]["event_hash"] = event.at("integrity").at("event_hash");
    e["sequence"] = event.at("sequence");
    e["chain_position"] = event.at("chain_position");
    declared.push_back(std::move(e));
  }
  EXPECT_EQ((*document)["manifest"]["event_payload_sha256"], hash::sha256_hex(json::compact(declared)));

  // The export time comes from the clock; a clock before the epoch stops it.
  auto no_clock = testing::run_with(testing::with_clock(testing::fixed_clock(std::nullopt)),
                                    [] { return build_timeline_forensic_export("p1", "many"); });
  // The same timeline exported without trouble above, so the clock is the only thing that can have
  // caused this failure.
  ASSERT_FALSE(no_clock.has_value());
  EXPECT_EQ(error_of(no_clock), "vellum_export_storage_failed");
}

// The document lists each event one level deeper than the ledger holds its
// truth; an event as deeply nested as the ledger takes still exports.
TEST(HistoryTransfer, ForensicExportTakesTheDeepestEventTheLedgerTakes) {
  testing::TempHome home;
  // nested(1) is [] and nested(3) is [[[]]]: the loop wraps the array depth - 1 times. The array
  // sits inside the actor object, so the whole truth is deeper than `depth` by its outer levels.
  const auto nested = [](int depth) {
    Json deep = Json::array();
    for (int i = 1; i < depth; ++i) deep = Json::array({std::move(deep)});
    return Json{{"kind", "user"}, {"id", "local"}, {"deep", std::move(deep)}};
  };
  // The limit is searched for from above instead of being written down here: the first depth that
  // the ledger accepts is the deepest it takes, up to this starting value.
  int depth = 600;
  for (; depth > 0; --depth) {
    // Every attempt uses the same event id, and the loop stops at the first success, so the
    // timeline ends up with exactly one event.
    if (vellum_store::ingest(chronicle_test::event_input("p1", Spec{.id = "deep", .actor = nested(depth),
                                                                     .timeline = "tl"}))) {
      break;
    }
  }
  // Had every depth been refused, `depth` would have reached 0 and the test would stop here. The
  // bound also keeps the test from passing on a shallow event that proves nothing.
  ASSERT_GT(depth, 400) << "the ledger takes deeply nested truths";

  auto forensic = build_timeline_forensic_export("p1", "tl");
  ASSERT_TRUE(forensic.has_value()) << forensic.error();
  EXPECT_EQ(forensic->event_count, 1u);
}

// Rewrites the project's newest event so that its chain still verifies but
// its truth is one the chronicle's reader refuses ("target_refs" null), as
// neither ingestion nor an import would store it.
void make_newest_event_unreadable(const std::string& project) {
  // The helper returns void because gtest's ASSERT macros leave the function with a bare return.
  auto db = vellum_store::open_existing_connection();
  ASSERT_TRUE(db.has_value());
  // The rows come oldest first, so back() is the newest. It has to be that one: a later event
  // would still hold the old hash as its predecessor, and the chain would break there.
  const PortableEventRow newest = vellum_store::event_rows(**db, project).value().back();
  Json truth = json::read_strict(newest.truth_json).value();
  // The key stays in place with a null value; it is not removed.
  truth["target_refs"] = nullptr;
  // Built from the changed truth but the old predecessor hash, so the link to the event before
  // still holds. The new event hash is then taken over this text, and all three columns are
  // written in one update to agree with each other.
  const std::string immutable =
      vellum_store::canonical_json(vellum_store::immutable_value(truth, newest.predecessor_hash)).value();
  SQLite::Statement update(**db,
                           "UPDATE vellum_events SET truth_json=?1, canonical_immutable_json=?2, event_hash=?3 "
                           "WHERE event_id=?4");
  update.bind(1, vellum_store::canonical_json(truth).value());
  update.bind(2, immutable);
  update.bind(3, vellum_store::event_hash(newest.predecessor_hash, immutable));
  update.bind(4, newest.event_id);
  // exec answers the number of rows changed; anything but 1 means that the event was not
  // rewritten.
  ASSERT_EQ(update.exec(), 1);
}

// A package that the import would refuse is never handed out: the export
// answers before the save panel, with no checkpoint added and no file.
TEST(HistoryTransfer, AnExportThatTheImportWouldRefuseIsNotWritten) {
  testing::TempHome home;
  testing::TempDir out;
  seed("p1", Spec{.id = "e1"});
  seed("p1", Spec{.id = "e2"});
  make_newest_event_unreadable("p1");
  // Shows that the chain itself passes, so the refusals below come from the unreadable event and
  // not from a broken hash.
  auto walk = vellum_store::verify_project_full("p1");
  ASSERT_TRUE(walk.has_value());
  ASSERT_EQ(walk->status, "VERIFIED");

  RecordingDialogs dialogs;
  // A usable path is set on purpose: if a panel did open, the export would have somewhere to
  // write, and the empty folder checked below would no longer be empty.
  dialogs.answer = out.path() / "chosen.json";
  // With two events in the project the newest falls within both scopes, so both must refuse.
  for (const char* scope : {"FULL_PROJECT", "LAST_100"}) {
    auto exported = pavo_vellum_export_history(dialogs, "p1", scope, std::nullopt);
    ASSERT_FALSE(exported.has_value()) << scope;
    EXPECT_EQ(error_of(exported), "vellum_invalid") << scope;
  }
  EXPECT_TRUE(dialogs.requests.empty());
  EXPECT_TRUE(fs::is_empty(out.path()));
  auto db = vellum_store::open_existing_connection();
  ASSERT_TRUE(db.has_value());
  // Checked in the ledger itself, because a checkpoint added before the refusal would leave no
  // trace in the panels or the folder.
  EXPECT_TRUE(vellum_store::checkpoint_rows(**db, "p1").value().empty());
}

}  // namespace
}  // namespace pavo
