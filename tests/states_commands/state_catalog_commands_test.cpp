// The catalogue, comparison and naming commands over states that real
// captures stored.
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "state_commands_fixture.h"

namespace pavo::state_commands_test {
namespace {

class CatalogTest : public StateCommandsTest {
 protected:
  platform::Runtime& runtime() { return app_.host.runtime(); }

  std::vector<StateListItem> list(std::optional<bool> verify = std::nullopt) {
    auto listed = sc::pavo_vellum_list_states(runtime(), kProject, verify);
    EXPECT_TRUE(listed.has_value()) << error_of(listed);
    return listed ? *listed : std::vector<StateListItem>{};
  }

  sc::CommandOutcome<ComparisonFileEvidence> read(const std::string& source, std::optional<std::string> target,
                                                  const std::string& path,
                                                  std::optional<std::string> expected = std::nullopt) {
    return sc::pavo_vellum_read_comparison_file(runtime(), kProject, source, std::move(target), path,
                                                std::move(expected));
  }
};

TEST_F(CatalogTest, ListsWithAvailabilityRenamesAndHides) {
  put("a.txt", "one");
  const std::string first = captured().state_root;
  put("a.txt", "two");
  settle();
  const std::string second = captured().state_root;

  // Newest first; a capture records its state as verified.
  std::vector<StateListItem> items = list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].state_root, second);
  EXPECT_EQ(items[1].state_root, first);
  EXPECT_EQ(items[0].availability, "RESTORABLE");
  EXPECT_EQ(items[0].file_count, 1u);
  EXPECT_TRUE(items[0].catalog_visible);
  EXPECT_EQ(json::compact(sc::to_json(items[1])),
            R"({"project_id":"p1","state_root":")" + first + R"(","coverage_policy_version":")" +
                std::string(vellum_workspace::kCoveragePolicyVersion) + R"(","file_count":1,"total_bytes":3,)" +
                R"("created_at_unix_ms":)" + std::to_string(items[1].created_at_unix_ms) +
                R"(,"availability":"RESTORABLE","display_name":")" + items[1].display_name +
                R"(","catalog_visible":true})");

  // Without a recorded verification a plain list hashes nothing and says so;
  // a list with `verify` verifies afresh and records it.
  execute("vellum-states.v1.sqlite3", "DELETE FROM vellum_state_verifications");
  EXPECT_EQ(list(false)[1].availability, "UNVERIFIED");
  EXPECT_EQ(list(true)[1].availability, "RESTORABLE");
  EXPECT_EQ(list()[1].availability, "RESTORABLE");

  ASSERT_TRUE(sc::pavo_vellum_rename_state(kProject, first, "Before the edit").has_value());
  ASSERT_TRUE(sc::pavo_vellum_delete_state_reference(kProject, second).has_value());
  items = list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].catalog_visible);
  EXPECT_EQ(items[1].display_name, "Before the edit");
  // Only visible names change.
  EXPECT_EQ(error_of(sc::pavo_vellum_rename_state(kProject, second, "x")), "vellum_state_invalid");
  EXPECT_EQ(error_of(sc::pavo_vellum_delete_state_reference(kProject, second)), "vellum_state_invalid");
  EXPECT_EQ(error_of(sc::pavo_vellum_rename_state(kProject, std::string(64, 'e'), "x")), "vellum_state_invalid");
}

TEST_F(CatalogTest, ComparesStatesAndAStateWithTheFolderNow) {
  put("keep.txt", "same");
  put("change.txt", "before");
  put("drop.txt", "gone soon");
  const std::string first = captured().state_root;
  put("change.txt", "after");
  remove("drop.txt");
  put("add.txt", "new");
  settle();
  const std::string second = captured().state_root;

  auto compared = sc::pavo_vellum_compare_states(runtime(), kProject, first, second);
  ASSERT_TRUE(compared.has_value()) << error_of(compared);
  EXPECT_EQ(compared->target_root, second);
  EXPECT_EQ((std::vector<std::uint64_t>{compared->added, compared->removed, compared->changed, compared->unchanged}),
            (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_EQ(error_of(sc::pavo_vellum_compare_states(runtime(), kProject, first, std::string(64, 'e'))),
            "vellum_state_invalid");

  // The folder moves on without a capture; compare to now sees it.
  put("keep.txt", "touched");
  settle();
  diag_.clear();
  auto now = sc::pavo_vellum_compare_state_to_now(app_.host, watchers_, checked_id(), second);
  ASSERT_TRUE(now.has_value()) << error_of(now);
  EXPECT_EQ(now->source_root, second);
  EXPECT_EQ(now->target_root, std::nullopt);
  EXPECT_EQ(now->changed, 1u);
  EXPECT_EQ(now->unchanged, 2u);
  ASSERT_EQ(now->changes.size(), 3u);
  EXPECT_EQ(now->changes[2].relative_path, "keep.txt");
  EXPECT_EQ(now->changes[2].target_hash, hash::sha256_hex(std::string_view("touched")));

  const std::vector<std::string> phases = diag_lines("S8_COMPARE_TO_NOW_PHASE ");
  const std::vector<std::string> expected_heads = {
      "S8_COMPARE_TO_NOW_PHASE phase=resolve_project_root status=start project=p1",
      "S8_COMPARE_TO_NOW_PHASE phase=resolve_project_root status=done project=p1",
      "S8_COMPARE_TO_NOW_PHASE phase=ensure_watcher status=start project=p1",
      "S8_COMPARE_TO_NOW_PHASE phase=ensure_watcher status=done project=p1",
      "S8_COMPARE_TO_NOW_PHASE phase=reconcile status=start project=p1",
      "S8_COMPARE_TO_NOW_PHASE phase=reconcile status=done project=p1 elapsed_ms=",
      "S8_COMPARE_TO_NOW_PHASE phase=checkpoint_load status=start project=p1",
      "S8_COMPARE_TO_NOW_PHASE phase=checkpoint_load status=done project=p1 elapsed_ms=",
      "S8_COMPARE_TO_NOW_PHASE phase=compare status=start project=p1 files=3",
      "S8_COMPARE_TO_NOW_PHASE phase=compare status=done project=p1 elapsed_ms=",
  };
  ASSERT_EQ(phases.size(), expected_heads.size()) << diag_;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    EXPECT_TRUE(phases[i].starts_with(expected_heads[i])) << phases[i];
    if (expected_heads[i].ends_with("=")) {
      EXPECT_EQ(phases[i].find_first_not_of("0123456789", expected_heads[i].size()), std::string::npos) << phases[i];
    } else {
      EXPECT_EQ(phases[i], expected_heads[i]);
    }
  }
  const std::vector<std::string> timing = diag_lines("S8_COMPARE_TO_NOW_TIMING ");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_TRUE(timing[0].starts_with("S8_COMPARE_TO_NOW_TIMING project=p1 files=3 reconcile_ms=")) << timing[0];
  EXPECT_TRUE(timing[0].ends_with(" full_scan=false")) << timing[0];

  // A folder whose reconciliation is not VERIFIED: the reconcile lines, no timing.
  diag_.clear();
  watchers_.stop_all();
  fs::remove_all(root_);
  EXPECT_EQ(error_of(sc::compare_state_to_now_job(checked_id(), second, false)), "vellum_state_workspace_unverified");
  EXPECT_EQ(diag_lines("S8_COMPARE_TO_NOW_PHASE ").size(), 2u) << diag_;
  EXPECT_TRUE(diag_lines("S8_COMPARE_TO_NOW_TIMING ").empty());
  EXPECT_EQ(error_of(sc::pavo_vellum_compare_state_to_now(app_.host, watchers_, checked_id(), second)),
            "vellum_state_workspace_unavailable");
}

TEST_F(CatalogTest, ReadsOneFileFromBothSides) {
  const std::string exact(sc::kComparisonTextLimit, 'x');
  const std::string longer(sc::kComparisonTextLimit + 1, 'y');
  const std::string not_utf8("\xff\xfe\x00\x01", 4);
  put("exact.txt", exact);
  put("long.txt", longer);
  put("empty.txt", "");
  put("bin.dat", not_utf8);
  put("tool.sh", "#!/bin/sh\n", true);
  put("changed.txt", "version 1");
  const std::string first = captured().state_root;
  put("changed.txt", "version 2");
  settle();
  const std::string second = captured().state_root;
  put("changed.txt", "version 3");
  // Outside the project, reachable only through a link inside it.
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.txt", "outside");
  fs::create_symlink(outside.path() / "secret.txt", root_ / "link.txt");
  const std::string v3 = hash::sha256_hex(std::string_view("version 3"));

  struct Case {
    const char* name;
    std::optional<std::string> target;
    std::string path;
    std::optional<std::string> expected_hash;
    ComparisonFileSide source;
    ComparisonFileSide target_side;
  };
  const auto text_side = [](const std::string& bytes, bool executable = false) {
    return ComparisonFileSide{true, false, false, bytes, bytes.size(), executable, hash::sha256_hex(bytes)};
  };
  const ComparisonFileSide absent{};
  const Case cases[] = {
      {"two states", second, "changed.txt", std::nullopt, text_side("version 1"), text_side("version 2")},
      {"expected hash ignored with a target state", second, "changed.txt", std::string(64, '0'),
       text_side("version 1"), text_side("version 2")},
      {"the folder now", std::nullopt, "changed.txt", std::nullopt, text_side("version 1"), text_side("version 3")},
      {"the folder now as expected", std::nullopt, "changed.txt", v3, text_side("version 1"),
       text_side("version 3")},
      {"text up to the limit", second, "exact.txt", std::nullopt, text_side(exact), text_side(exact)},
      {"one byte more is too large", std::nullopt, "long.txt", std::nullopt,
       {true, false, true, std::nullopt, longer.size(), false, hash::sha256_hex(longer)},
       {true, false, true, std::nullopt, longer.size(), false, hash::sha256_hex(longer)}},
      {"empty", std::nullopt, "empty.txt", std::nullopt, text_side(""), text_side("")},
      {"not UTF-8", second, "bin.dat", std::nullopt,
       {true, true, false, std::nullopt, 4, false, hash::sha256_hex(not_utf8)},
       {true, true, false, std::nullopt, 4, false, hash::sha256_hex(not_utf8)}},
      {"executable", std::nullopt, "tool.sh", std::nullopt, text_side("#!/bin/sh\n", true),
       text_side("#!/bin/sh\n", true)},
      {"on neither side", std::nullopt, "nowhere.txt", std::nullopt, absent, absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto evidence = read(first, c.target, c.path, c.expected_hash);
    ASSERT_TRUE(evidence.has_value()) << error_of(evidence);
    EXPECT_EQ(evidence->project_id, kProject);
    EXPECT_EQ(evidence->relative_path, c.path);
    EXPECT_EQ(evidence->source_root, first);
    EXPECT_EQ(evidence->target_root, c.target);
    EXPECT_EQ(evidence->source, c.source);
    EXPECT_EQ(evidence->target, c.target_side);
  }

  EXPECT_EQ(error_of(read(first, std::nullopt, "changed.txt", hash::sha256_hex(std::string_view("version 2")))),
            "vellum_state_workspace_changed");
  // A link is never followed to what it points at.
  EXPECT_EQ(error_of(read(first, std::nullopt, "link.txt")), "vellum_state_workspace_changed");
  EXPECT_EQ(error_of(read(first, std::nullopt, "../outside.txt")), "vellum_state_invalid");
  EXPECT_EQ(error_of(read(std::string(64, 'e'), second, "changed.txt")), "vellum_state_invalid");

  const auto answer = read(first, std::nullopt, "nowhere.txt");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::compact(sc::to_json(*answer)),
            R"({"project_id":"p1","relative_path":"nowhere.txt","source_root":")" + first +
                R"(","target_root":null,"source":{"present":false,"binary":false,"too_large":false,"text":null,)"
                R"("byte_len":0,"executable":false,"hash":null},"target":{"present":false,"binary":false,)"
                R"("too_large":false,"text":null,"byte_len":0,"executable":false,"hash":null}})");
}

// One line of /proc/self/status in kibibytes ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view key) {
  std::istringstream in(testing::read_file("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(key) + ":")) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// The answer shows at most 512 KiB of text per side; a 900 MB file once
// held both whole sides in memory, 1.7 GB for a 520-byte answer.
TEST_F(CatalogTest, LargeSidesAreHashedWithoutBeingHeldInMemory) {
  constexpr std::size_t kBytes = 48u << 20;
  std::string big(kBytes, 'a');
  big.back() = 'b';
  put("big.bin", big);
  const std::string first = captured().state_root;
  const std::string big_hash = hash::sha256_hex(big);
  big.back() = 'c';
  put("big.bin", big);
  const std::string now_hash = hash::sha256_hex(big);
  std::string().swap(big);

  // The peak resident size starts again from the current one.
  testing::write_file("/proc/self/clear_refs", "5");
  const std::uint64_t before = status_kib("VmRSS");
  auto evidence = read(first, std::nullopt, "big.bin", now_hash);
  const std::uint64_t peak = status_kib("VmHWM");
  ASSERT_TRUE(evidence.has_value()) << error_of(evidence);
  const ComparisonFileSide source{true, false, true, std::nullopt, kBytes, false, big_hash};
  const ComparisonFileSide target{true, false, true, std::nullopt, kBytes, false, now_hash};
  EXPECT_EQ(evidence->source, source);
  EXPECT_EQ(evidence->target, target);
  ASSERT_GT(before, 0u);
  EXPECT_LT(peak - before, (kBytes / 1024) / 4) << "kibibytes above the resident size before the call";
}

}  // namespace
}  // namespace pavo::state_commands_test
