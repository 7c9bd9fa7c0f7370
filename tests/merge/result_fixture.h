// A merge made through the real stores up to a complete draft: main (ours,
// the target) and feature (theirs, the source) with a text the line merge
// settles, a content conflict resolved with a manual text, a file each side
// added, an unchanged file and a file theirs deleted.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "draft_fixture.h"
#include "merge/vellum_merge_commands.h"
#include "merge/vellum_merge_result.h"

namespace pavo::merge_test {

namespace mr = pavo::vellum_merge_result;
namespace mcmd = pavo::vellum_merge_commands;

inline const std::string kAutoMerged = "ONE\n2\n3\n4\nFIVE\n";
inline const std::string kManual = "manual \xc3\xa9\n";

class MergeResultTest : public MergeTest {
 protected:
  void SetUp() override {
    base_ = state(Files{{"auto.txt", {"1\n2\n3\n4\n5\n"}},
                        {"conflict.txt", {"x\n"}},
                        {"keep.txt", {"k\n"}},
                        {"deleted.txt", {"d\n"}}});
    ours_ = state(Files{{"auto.txt", {"ONE\n2\n3\n4\n5\n"}},
                        {"conflict.txt", {"ours\n"}},
                        {"keep.txt", {"k\n"}},
                        {"deleted.txt", {"d\n"}},
                        {"ours-only.txt", {"o\n"}}});
    theirs_ = state(Files{{"auto.txt", {"1\n2\n3\n4\nFIVE\n"}},
                          {"conflict.txt", {"theirs\n"}},
                          {"keep.txt", {"k\n"}},
                          {"theirs-only.sh", {"t\n", true}}});
    create("main", base_, std::nullopt, 1000);
    move_head("main", ours_, 2000);
    create("feature", base_, "main", 1500);
    move_head("feature", theirs_, 2500);
  }

  fs::path results_db() const { return profiles() / "vellum-merge-results.v0.sqlite3"; }
  fs::path ledger_db() const { return profiles() / "vellum.v1.sqlite3"; }

  // The files the prepared merge holds.
  static Files expected_files() {
    return Files{{"auto.txt", {kAutoMerged}},
                 {"conflict.txt", {kManual}},
                 {"keep.txt", {"k\n"}},
                 {"ours-only.txt", {"o\n"}},
                 {"theirs-only.sh", {"t\n", true}}};
  }

  // The stored draft with its one conflict resolved as a manual text.
  MergeDraftV0 complete_draft() {
    auto preview = mcmd::preview_job({kProject, "feature", "main"});
    EXPECT_TRUE(preview.has_value()) << (preview ? "" : preview.error());
    if (!preview) return {};
    EXPECT_EQ(preview->draft.auto_resolutions.size(), 1u);
    EXPECT_EQ(preview->draft.conflicts.size(), 1u);
    if (preview->draft.conflicts.empty()) return preview->draft;
    auto resolved = mcmd::resolve_job({kProject, preview->draft.merge_id, preview->draft.conflicts[0].conflict_id,
                                       preview->revision, "MANUAL_UTF8", kManual, false});
    EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error());
    return resolved ? resolved->draft : MergeDraftV0{};
  }

  StoredMergeResult prepared(const MergeDraftV0& draft) {
    auto result = mr::prepare_merge_result(draft);
    EXPECT_TRUE(result.has_value()) << (result ? "" : code(result.error()));
    return result.value_or(StoredMergeResult{});
  }

  // The stored record of the merge, or nothing.
  std::optional<StoredMergeResult> stored_result(const std::string& merge_id) {
    auto loaded = mr::load_prepared_merge_result(kProject, merge_id);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : code(loaded.error()));
    return loaded.value_or(std::nullopt);
  }

  // Every file of a stored state with its content.
  Files files_of(const std::string& root, const std::string& project = kProject) {
    Files out;
    auto done = vellum_state_store::materialize_state(project, root, [&](MaterializedStateFile& file) {
      out[file.relative_path] = {std::string(file.bytes.begin(), file.bytes.end()), file.executable};
      return true;
    });
    EXPECT_TRUE(done.has_value());
    return out;
  }

  std::int64_t count(const fs::path& db_path, const std::string& sql) {
    if (!fs::exists(db_path)) return 0;
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt64();
  }

  std::int64_t stored_states() { return count(state_db(), "SELECT count(*) FROM vellum_state_manifests"); }
  std::int64_t result_rows() { return count(results_db(), "SELECT count(*) FROM vellum_merge_results"); }
  std::int64_t merge_events() {
    return count(ledger_db(), "SELECT count(*) FROM vellum_events WHERE producer_type = 'PAVO_MERGE'");
  }

  std::string base_, ours_, theirs_;
};

inline bool operator==(const FileSpec& a, const FileSpec& b) {
  return a.content == b.content && a.executable == b.executable;
}

}  // namespace pavo::merge_test
