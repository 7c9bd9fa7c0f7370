// The store commands as the page reaches them: through the command table of
// the real application, driven by pavo-ipc-driver in a private home, with
// scripted pickers.
#include <sys/file.h>
#include "core/build_values.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "stores/pavo_ignore.h"
#include "stores/pavo_project_runtime_projection.h"
#include "driver_calls.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using nlohmann::json;
namespace pi = pavo::pavo_ignore;

namespace {

// Each test gets a fresh fixture, so nothing stored by one test reaches another. Within a test,
// every call of drive starts from the same home and sees what earlier runs wrote there. The static
// helpers build input lines for the driver and the expected policies.
class StoresCommandsTest : public ::testing::Test {
 protected:
  // Handed to the driver as XDG_DATA_HOME, and it lies inside the private home, so the semantic
  // store does not touch the real data folder of whoever runs the tests.
  fs::path data_home() const { return home_.path() / "xdg-data"; }
  fs::path policies() const { return home_.path() / ".corvana" / "pavo-connect" / "policies"; }
  fs::path runtime() const { return home_.path() / ".corvana" / "pavo-connect" / "runtime"; }

  // Runs the driver over `lines` and answers its replies to calls, in order.
  std::vector<json> drive(const std::vector<json>& lines) {
    // Dialog lines only queue an answer for a picker and give no reply. Indexes into the result
    // therefore count calls, not input lines.
    return pavo::testing::drive_replies(home_.path(), lines, {"XDG_DATA_HOME=" + data_home().string()});
  }

  static json call(const std::string& cmd, json args = json::object()) {
    return {{"cmd", cmd}, {"args", std::move(args)}};
  }
  // Queues the path for a coming picker, so it has to stand before the call that opens the picker.
  // The kinds used here are "file" and "folder", while the commands themselves say FILE and
  // DIRECTORY.
  static json pick(const std::string& kind, const fs::path& path) { return {{"dialog", {{kind, path.string()}}}}; }
  static json cancel() { return {{"dialog", "cancel"}}; }
  static json input(json record) { return {{"input", std::move(record)}}; }

  // Builds the expected policy through the store's own serializer. The entries are compared in the
  // order given, so callers must list them in the order the store answers.
  static json policy(std::uint64_t revision, const std::vector<pavo::PavoIgnoreEntry>& entries) {
    return json(pi::to_json(pavo::PavoIgnorePolicy{"pavo_ignore_v1", revision, entries}));
  }
  // The id is computed from the kind and the path alone, so a test knows the id of an entry before
  // it has been added.
  static pavo::PavoIgnoreEntry entry(pavo::PavoIgnoreKind kind, const fs::path& path) {
    return {pi::stable_entry_id(kind, path.string()), kind, path.string()};
  }

  // Two separate folders: the stores live under the home, and the files offered to the pickers lie
  // outside it.
  pavo::testing::TempDir home_;
  pavo::testing::TempDir work_;
};

// Each accepted edit raises the revision by one: adding notes gives 1, adding keep gives 2,
// replacing notes with other gives 3, removing keep gives 4. Refused and cancelled calls leave it
// alone, and the next call in the script depends on that.
TEST_F(StoresCommandsTest, ProtectedPathsAreEditedThroughPickersUnderTheRevision) {
  using K = pavo::PavoIgnoreKind;
  const fs::path w = work_.path();
  fs::create_directories(w / "keep");
  pavo::testing::write_file(w / "notes.txt", "n");
  pavo::testing::write_file(w / "other.txt", "o");
  // Points at a regular file that would be accepted by itself. Picking the link answers an invalid
  // path, so the link is neither followed nor stored.
  fs::create_symlink(w / "notes.txt", w / "notes-link");
  const auto notes = entry(K::File, w / "notes.txt");
  const auto keep = entry(K::Directory, w / "keep");
  const auto other = entry(K::File, w / "other.txt");

  const auto replies = drive({
      call("pavo_ignore_list"),
      pick("file", w / "notes.txt"),
      call("pavo_ignore_add", input({{"expectedRevision", 0}, {"kind", "FILE"}})),
      // A cancel answers null before the (stale) revision is looked at.
      cancel(),
      call("pavo_ignore_add", input({{"expectedRevision", 0}, {"kind", "DIRECTORY"}})),
      pick("folder", w / "keep"),
      call("pavo_ignore_add", input({{"expectedRevision", 0}, {"kind", "DIRECTORY"}})),
      pick("folder", w / "keep"),
      call("pavo_ignore_add", input({{"expectedRevision", 1}, {"kind", "DIRECTORY"}})),
      // A blank id opens no picker: with none queued a picker would cancel.
      call("pavo_ignore_replace", input({{"expectedRevision", 2}, {"entryId", " \t"}, {"kind", "FILE"}})),
      pick("file", w / "other.txt"),
      call("pavo_ignore_replace", input(json::array({2, "  " + notes.id + " ", "FILE"}))),
      // Refused by the table before any picker: an unknown key, a negative
      // revision, a kind in lower case, no input at all.
      call("pavo_ignore_add", input({{"expectedRevision", 3}, {"kind", "FILE"}, {"path", "/etc/passwd"}})),
      call("pavo_ignore_add", input({{"expectedRevision", -1}, {"kind", "FILE"}})),
      call("pavo_ignore_add", input({{"expectedRevision", 3}, {"kind", "file"}})),
      call("pavo_ignore_remove"),
      pick("file", w / "notes-link"),
      call("pavo_ignore_add", input({{"expectedRevision", 3}, {"kind", "FILE"}})),
      call("pavo_ignore_remove", input({{"expectedRevision", 3}, {"entryId", notes.id}})),
      call("pavo_ignore_remove", input({{"expectedRevision", 3}, {"entryId", " " + keep.id}})),
      call("pavo_ignore_remove", input({{"expectedRevision", 2}, {"entryId", other.id}})),
      call("pavo_ignore_list"),
  });

  // The script has 22 lines, of which 6 are dialog answers, which leaves 16 replies.
  ASSERT_EQ(replies.size(), 16u);
  EXPECT_EQ(replies[0], json({{"ok", policy(0, {})}}));
  EXPECT_EQ(replies[1], json({{"ok", policy(1, {notes})}}));
  EXPECT_EQ(replies[2], json({{"ok", nullptr}}));
  // The policy is at revision 1 by now and the call still said 0. The same pick succeeds in the
  // next call, which names revision 1.
  EXPECT_EQ(replies[3], json({{"error", "pavo_ignore_revision_conflict"}}));
  // The folder comes before the file although it was added later, so the answer is not in order of
  // insertion.
  EXPECT_EQ(replies[4], json({{"ok", policy(2, {keep, notes})}}));
  EXPECT_EQ(replies[5], json({{"error", "pavo_ignore_entry_missing"}}));
  // This input was an array instead of an object, read by position as revision, id and kind. The
  // spaces around the id were trimmed before the lookup.
  EXPECT_EQ(replies[6], json({{"ok", policy(3, {keep, other})}}));
  // These four are refused while the arguments are read, so the text must mention the input and
  // must not start with a code of the store.
  for (int i = 7; i <= 10; ++i) {
    ASSERT_TRUE(replies[i].contains("error")) << replies[i];
    const std::string text = replies[i]["error"];
    EXPECT_TRUE(text.find("pavo_ignore_") != 0 && text.find("input") != std::string::npos) << text;
  }
  EXPECT_EQ(replies[11], json({{"error", "pavo_ignore_invalid_path"}}));
  // The replace took the notes entry out, so its id is gone even though the revision is right.
  EXPECT_EQ(replies[12], json({{"error", "pavo_ignore_entry_missing"}}));
  EXPECT_EQ(replies[13], json({{"ok", policy(4, {other})}}));
  // The entry exists but the revision is one from before, so the conflict is answered and the
  // entry stays, as the last list shows.
  EXPECT_EQ(replies[14], json({{"error", "pavo_ignore_revision_conflict"}}));
  EXPECT_EQ(replies[15], json({{"ok", policy(4, {other})}}));

  // The file the page never sees: the same policy, private.
  auto stored = pi::parse_policy(pavo::testing::read_file(policies() / "pavo-ignore.v1.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->revision, 4u);
  EXPECT_EQ(stored->entries, std::vector<pavo::PavoIgnoreEntry>{other});
}

TEST_F(StoresCommandsTest, PolicyLockHeldByAnotherProcessAnswersUnavailable) {
  // This first run leaves the lock file behind, and the open below depends on it, since it does
  // not pass O_CREAT.
  ASSERT_EQ(drive({call("pavo_ignore_list")})[0]["ok"]["revision"], 0);
  const fs::path lock_path = policies() / ".pavo-ignore.lock";
  // O_CLOEXEC closes the descriptor when the driver is executed. An inherited one would share this
  // lock and keep it alive in the other process.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock stays with this process until the descriptor is closed. LOCK_NB makes the test fail
  // at once instead of hanging if something else holds it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  pavo::testing::write_file(work_.path() / "f", "x");
  // A file is queued for the add, so its failure comes from the lock; a cancelled picker would
  // have answered null. Reading the list needs the lock as well.
  const auto busy = drive({
      call("pavo_ignore_list"),
      pick("file", work_.path() / "f"),
      call("pavo_ignore_add", input({{"expectedRevision", 0}, {"kind", "FILE"}})),
  });
  ::close(fd);
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_EQ(busy[0], json({{"error", "pavo_protection_policy_unavailable"}}));
  EXPECT_EQ(busy[1], json({{"error", "pavo_protection_policy_unavailable"}}));
  // Neither call may leave a policy file behind when the lock could not be taken.
  EXPECT_FALSE(fs::exists(policies() / "pavo-ignore.v1.json"));
}

TEST_F(StoresCommandsTest, ProjectionsAreWrittenAndResolveProjectFolders) {
  const fs::path folder = work_.path() / "alpha";
  fs::create_directories(folder);
  // The project id carries spaces on purpose. The stored document must show it as "alpha", the
  // spelling the lookup further down uses.
  const json runtime_input = {
      {"projects", json::array({{{"project_id", " alpha "}, {"display_name", "Alpha"}, {"source_type", "local"},
                                 {"source_path", folder.string()}}})},
      {"current_file_snapshots", {{"alpha", {{"project_id", "alpha"}, {"files", json::array()}}}}},
  };
  const json bundle = {
      {"project", {{"project_id", "alpha"}, {"display_name", "Alpha"}, {"source_type", "local"},
                   {"source_path", folder.string()}}},
      {"snapshot", {{"project_id", "alpha"}, {"files", json::array()}}},
      {"materialization", {{"project_id", "alpha"}, {"indexed", 1}, {"failed", 0}, {"pending", 0}, {"exported", 0},
                           {"entries", json::array()}}},
  };
  // Two good writes come first, then three refused ones: an input that is not an object, a project
  // that is not a record, and no input at all.
  const auto replies = drive({
      call("pavo_project_runtime_projection_write", input(runtime_input)),
      call("pavo_project_materialization_projection_write", input({{"projects", {{"alpha", bundle}}}})),
      call("pavo_project_runtime_projection_write", input("not an object")),
      call("pavo_project_materialization_projection_write", input({{"projects", {{"alpha", {{"project", 1}}}}}})),
      call("pavo_project_runtime_projection_write"),
  });
  ASSERT_EQ(replies.size(), 5u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(replies[i].contains("ok")) << replies[i];
    EXPECT_EQ(replies[i]["ok"]["status"], "STORED");
  }
  EXPECT_EQ(replies[0]["ok"]["schema_version"], "pavo_project_runtime_projection_v1");
  EXPECT_EQ(replies[1]["ok"]["schema_version"], "pavo_project_materialization_projection_v1");
  EXPECT_EQ(replies[2], json({{"error", "pavo_project_runtime_projection_input_invalid"}}));
  EXPECT_EQ(replies[3], json({{"error", "pavo_project_materialization_projection_project_invalid"}}));
  ASSERT_TRUE(replies[4].contains("error"));
  EXPECT_NE(replies[4]["error"].get<std::string>().find("missing required key input"), std::string::npos);

  // Re-read from disk where the page's home put them, and resolved.
  const json runtime_doc = json::parse(pavo::testing::read_file(runtime() / "project_runtime_projection_v1.json"));
  // The files are read after the refused writes, so an equal generation also shows that those
  // writes did not replace the stored projections.
  EXPECT_EQ(runtime_doc["generation"], replies[0]["ok"]["generation"]);
  EXPECT_EQ(runtime_doc["projects"][0]["project_id"], "alpha");
  const json materialization_doc =
      json::parse(pavo::testing::read_file(runtime() / "project_materialization_projection_v1.json"));
  EXPECT_EQ(materialization_doc["generation"], replies[1]["ok"]["generation"]);
  EXPECT_EQ(materialization_doc["projects"]["alpha"]["materialization"], bundle["materialization"]);

  const char* old_home = std::getenv("HOME");
  // The value is copied into a string because the pointer from getenv may become invalid once
  // setenv runs. The empty optional keeps "not set" apart from "set to an empty value".
  const std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", home_.path().c_str(), 1);
  // The resolver runs in the test process, not in the driver, so HOME has to point at the private
  // home while it is called.
  auto root = pavo::pavo_project_runtime_projection::resolve_project_root("alpha");
  auto missing = pavo::pavo_project_runtime_projection::resolve_project_root("beta");
  // Restored before the ASSERT below, which would return early and leave later tests with the
  // wrong home.
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(*root, folder);
  EXPECT_EQ(error_of(missing), "pavo_write_project_mapping_missing");
}

// An entry is found by three fields: content hash, index family and revision. Everything else in
// it, such as the summary, is payload that comes back as it was stored.
TEST_F(StoresCommandsTest, SemanticEntriesAreStoredAndLookedUp) {
  const json key = {{"content_hash", std::string(64, 'a')}, {"index_family", "rust"}, {"pavo_semantic_revision", "r/1"}};
  json entry = key;
  entry["summary"] = "a function";
  // The extra field must not take part in the lookup. The answer carries the stored "a function",
  // not the text sent here.
  json lookup_with_extra = key;
  lookup_with_extra["summary"] = "ignored";
  json upper = key;
  upper["content_hash"] = std::string(64, 'A');
  // The first lookup runs before anything is stored, so the same key answers NOT_FOUND here and
  // FOUND after the upsert.
  const auto replies = drive({
      call("pavo_global_semantic_lookup", input(key)),
      call("pavo_global_semantic_upsert", input({{"entry", entry}})),
      call("pavo_global_semantic_lookup", input(lookup_with_extra)),
      call("pavo_global_semantic_lookup", input(upper)),
      call("pavo_global_semantic_upsert", input({{"entry", "text"}})),
      call("pavo_global_semantic_upsert", input(json::object())),
  });
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0], json({{"ok", {{"status", "NOT_FOUND"}}}}));
  EXPECT_EQ(replies[1], json({{"ok", {{"entry", entry}, {"status", "STORED"}}}}));
  EXPECT_EQ(replies[2], json({{"ok", {{"entry", entry}, {"status", "FOUND"}}}}));
  // An upper-case hash is refused as invalid. It is neither folded to lower case nor answered as
  // not found.
  EXPECT_EQ(replies[3], json({{"error", "pavo_global_semantic_content_hash_invalid"}}));
  // An entry that is present but is not an object is invalid, while an input without the key is
  // missing; the two have their own codes.
  EXPECT_EQ(replies[4], json({{"error", "pavo_global_semantic_entry_invalid"}}));
  EXPECT_EQ(replies[5], json({{"error", "pavo_global_semantic_entry_missing"}}));

  // The revision becomes a folder name as the hex of its bytes: in "r/1", r is 72, the slash is 2f
  // and 1 is 31, giving 722f31. The slash therefore cannot add a level to the path.
  const fs::path file = data_home() / PAVO_APP_IDENTIFIER / "global-semantic" / "v1" / "rust" / std::string(64, 'a') /
                        "revision" / "722f31" / "entry.json";
  EXPECT_EQ(json::parse(pavo::testing::read_file(file)), entry);
}

}  // namespace
