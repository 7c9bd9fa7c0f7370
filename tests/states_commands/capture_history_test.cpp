// What a run of captures leaves behind for one folder history: the roots
// answered, the manifests, chunks and blobs stored, the verification
// records, the ledger events and their links, and the head moves. Each
// figure is written out as text without the clock's values and pinned, so
// that a change in how a capture stores or looks things up cannot change
// what it stores or answers.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/hash.h"
#include "ledger/vellum_store.h"
#include "state_commands_fixture.h"

namespace pavo::state_commands_test {
namespace {

class CaptureHistoryTest : public StateCommandsTest {
 protected:
  // One row per line, columns separated by tabs.
  std::string rows_text(const std::string& database, const std::string& sql) const {
    std::string out;
    for (const auto& row : query(database, sql)) {
      for (std::size_t c = 0; c < row.size(); ++c) out += (c > 0 ? "\t" : "") + row[c];
      out += '\n';
    }
    return out;
  }

  // The state database without its clock columns.
  std::string states_text() const {
    const std::string db = "vellum-states.v1.sqlite3";
    return "manifests\n" +
           rows_text(db,
                     "SELECT project_id, state_root, schema_version, coverage_policy_version, manifest_json, "
                     "file_count, total_bytes FROM vellum_state_manifests ORDER BY project_id, state_root") +
           "chunks\n" +
           rows_text(db, "SELECT chunk_hash, entry_count, chunk_json FROM vellum_state_manifest_chunks ORDER BY chunk_hash") +
           "blobs\n" +
           rows_text(db, "SELECT blob_hash, byte_len, length(content) FROM vellum_state_blobs ORDER BY blob_hash") +
           "verified blobs\n" +
           rows_text(db, "SELECT blob_hash, byte_len FROM vellum_verified_blobs ORDER BY blob_hash") +
           "verified states\n" +
           rows_text(db,
                     "SELECT project_id, state_root, checked_files FROM vellum_state_verifications ORDER BY "
                     "project_id, state_root") +
           "links per state\n" +
           rows_text(db,
                     "SELECT state_root, count(*) FROM vellum_event_state_links GROUP BY project_id, state_root "
                     "ORDER BY project_id, state_root") +
           "names\n" +
           rows_text(db,
                     "SELECT state_root, sequence, display_name, visible FROM vellum_named_states ORDER BY "
                     "project_id, sequence");
  }

  // The project's events in chain order: what each asserts about the
  // folder, the timeline or the state, without times, ids or hashes that
  // the clock and the chain make.
  std::string events_text() const {
    return rows_text("vellum.v1.sqlite3",
                     "SELECT json_extract(truth_json, '$.action'), json_extract(truth_json, '$.result'), "
                     "json_extract(truth_json, '$.target_refs'), "
                     "(SELECT group_concat(value, ' ') FROM json_each(truth_json, '$.state_refs') "
                     " WHERE json_extract(value, '$.kind') <> 'workspace_checkpoint') "
                     "FROM vellum_events WHERE project_id = 'p1' ORDER BY chain_position");
  }

  // The last verification time of a state, or -1.
  std::int64_t verified_at(const std::string& root) const {
    auto rows = query("vellum-states.v1.sqlite3",
                      "SELECT verified_at_unix_ms FROM vellum_state_verifications WHERE project_id = 'p1' AND "
                      "state_root = ?1",
                      {root});
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
};

std::string bulk_name(int i) {
  const std::string number = std::to_string(i);
  return "bulk/d" + std::to_string(i / 50) + "/f" + std::string(3 - number.size(), '0') + number + ".txt";
}

TEST_F(CaptureHistoryTest, AFolderHistoryLeavesTheSameRowsEventsAndHeadMoves) {
  put("a.txt", "alpha\n");
  put("b.txt", "bravo\n");
  put("src/x.c", "int x;\n");
  put("tool.sh", "#!/bin/sh\nexit 0\n", true);
  put("same/one.txt", "twin\n");
  put("same/two.txt", "twin\n");
  for (int i = 0; i < 300; ++i) put(bulk_name(i), "bulk " + std::to_string(i % 40) + "\n");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"first", [] {}},
      {"create and modify",
       [&] {
         put("new.txt", "november\n");
         put("a.txt", "alpha two\n");
       }},
      {"delete", [&] { remove("b.txt"); }},
      {"rename", [&] { fs::rename(root_ / "src/x.c", root_ / "src/y.c"); }},
      {"unchanged", [] {}},
      {"renamed back", [&] { fs::rename(root_ / "src/y.c", root_ / "src/x.c"); }},
      {"many deleted",
       [&] {
         for (int i = 0; i < 300; i += 2) remove(bulk_name(i));
       }},
      {"unchanged after deleting", [] {}},
  };
  std::vector<StateCaptureResult> results;
  std::string answers;
  for (const auto& step : steps) {
    step.change();
    settle();
    auto result = capture();
    ASSERT_TRUE(result.has_value()) << step.what << ": " << error_of(result) << "\n" << diag_;
    if (results.empty()) create_root_timeline("tl-main", result->state_root);
    // Every event of the checkpoint is linked to the state (a state captured
    // again keeps the links of its earlier captures).
    auto events = vellum_store::event_hashes_for_workspace_checkpoint(kProject, result->checkpoint_id);
    ASSERT_TRUE(events.has_value());
    std::sort(events->begin(), events->end());
    const std::vector<std::string> links = links_of(result->state_root);
    EXPECT_TRUE(std::includes(links.begin(), links.end(), events->begin(), events->end())) << step.what;
    // The state is recorded as verified no earlier than it was captured.
    EXPECT_GE(verified_at(result->state_root), result->created_at_unix_ms) << step.what;
    if (!results.empty()) {
      EXPECT_GE(result->created_at_unix_ms, results.back().created_at_unix_ms) << step.what;
    }
    EXPECT_EQ(result->availability, "RESTORABLE");
    answers += std::string(step.what) + "\t" + result->state_root + "\t" + std::to_string(result->file_count) +
               "\t" + std::to_string(result->total_bytes) + "\t" + result->coverage_policy_version + "\n";
    results.push_back(std::move(*result));
  }

  // The roots, as worked out by today's store for these contents.
  EXPECT_EQ(results[4].state_root, results[3].state_root);
  EXPECT_EQ(results[5].state_root, results[2].state_root);
  EXPECT_EQ(results[7].state_root, results[6].state_root);
  EXPECT_EQ(hash::sha256_hex(answers), "ddf38b53d1a9de82161bef349499d9bedd25b8f6dbf35e8c46f624b6253deed7") << answers;

  std::string heads;
  auto history = tl::list_timeline_head_history(kProject, "tl-main");
  ASSERT_TRUE(history.has_value());
  for (const auto& point : *history) heads += point.state_root + "\n";
  EXPECT_EQ(active()->state_root, results.back().state_root);
  EXPECT_EQ(hash::sha256_hex(heads), "e22df0e83eed4eca994be176a0379ced4cf2d57013628539c5f555eead3bff2b") << heads;

  const std::string states = states_text();
  EXPECT_EQ(hash::sha256_hex(states), "b35fe477a55df60e2a444f0e3ac1dbb3328c22a439374c2084ccf83c67b3f83d") << states;
  const std::string events = events_text();
  EXPECT_EQ(hash::sha256_hex(events), "c8caea13b7288ed683178540b5ba641841a68a37f22e84a9baac0d9d0d6c0761") << events;
}

}  // namespace
}  // namespace pavo::state_commands_test
