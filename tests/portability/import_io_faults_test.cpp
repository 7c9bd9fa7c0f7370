// History imports (a full package over a local prefix, and a slice that
// attaches at its predecessor) with each of their file-system and database
// calls failed in turn (and, in a second pass, with every call after it
// failed too, as a crash there would leave the files): the project holds
// either its old history or the whole package, never part of it, another
// project's history is untouched, nothing half-written stays in the
// stores, both verify in full, and the next import succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io_fault_enumeration.h"
#include "portability_fixture.h"
#include "test_support.h"

namespace pavo::portability_test {
namespace {

struct ImportCase {
  const char* name;
  bool crash;
  bool slice;
};

class ImportIoFaultTest : public ::testing::TestWithParam<ImportCase> {
 protected:
  // The verification of a project's whole history: its event count and head.
  static std::pair<std::uint64_t, std::string> verified(std::string_view project) {
    auto result = vs::verify_project_full(project);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    EXPECT_EQ(result->status, "VERIFIED") << result->error_code.value_or("");
    return {result->checked_event_count, result->chain_head_hash.value_or("")};
  }

  testing::TempHome home_;
};

TEST_P(ImportIoFaultTest, EveryFailedCallLeavesTheOldHistoryOrTheWholePackage) {
  const ImportCase c = GetParam();
  const auto chain = readable_chain("p1", 8);
  const std::vector<PortableEventRow> local(chain.begin(), chain.begin() + 4);
  const auto other = readable_chain("other", 2);
  const std::string package = c.slice ? text_of(slice_package(chain, 2))
                                      : text_of(full_package("p1", chain, make_checkpoints(chain, {2, 6})));
  const auto import = [&] { return c.slice ? vp::import_verified_slice(package) : vp::import_verified_package(package); };
  const std::pair<std::uint64_t, std::string> before{4, local.back().event_hash};
  const std::pair<std::uint64_t, std::string> after{8, chain.back().event_hash};

  std::optional<std::expected<ImportOutcome, HistoryPortabilityError>> outcome;
  const auto runs = testing::enumerate_io_faults(
      {.folders = {home_.path()}, .crash = c.crash},
      [&] {
        for (const auto* text : {&local, &other}) {
          const auto& rows = *text;
          const auto checkpoints = rows.size() == 4 ? make_checkpoints(rows, {2}) : std::vector<IntegrityCheckpoint>{};
          auto seeded = vp::import_verified_package(text_of(full_package(rows.front().project_id, rows, checkpoints)));
          ASSERT_TRUE(seeded.has_value()) << code(seeded.error());
        }
      },
      [&] { outcome = import(); },
      [&](const testing::IoFault&) {
        const auto now = verified("p1");
        EXPECT_TRUE(now == before || now == after) << now.first << " events";
        if (outcome->has_value()) {
          EXPECT_EQ(now, after);
          EXPECT_EQ((*outcome)->inserted_event_count, 4U);
        }
        EXPECT_EQ(verified("other"), std::make_pair(std::uint64_t{2}, other.back().event_hash));
        EXPECT_EQ(testing::leftover_temporaries(home_.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::damaged_databases(home_.path()), std::vector<std::string>{});

        auto again = import();
        ASSERT_TRUE(again.has_value()) << code(again.error());
        EXPECT_EQ(again->chain_head_hash, chain.back().event_hash);
        EXPECT_EQ(again->event_count, 8U);
        EXPECT_EQ(verified("p1"), after);
      });
  EXPECT_GT(runs.runs, 0U);
}

INSTANTIATE_TEST_SUITE_P(Imports, ImportIoFaultTest,
                         ::testing::Values(ImportCase{"FullPackage", false, false},
                                           ImportCase{"FullPackageCrashed", true, false},
                                           ImportCase{"Slice", false, true}, ImportCase{"SliceCrashed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pavo::portability_test
