// The fuzz entry's check over a seed corpus and a bounded number of
// deterministic mutations, so every sanitizer run covers the request reader.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "fuzz_mutations.h"
#include "test_support.h"
#include "vellum_request_fuzz.h"

// The fuzzer's entry point is in no header, so it is declared here. The C linkage has to match the
// definition, or the link fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pavo::broker_test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The reader's check demands 64 lowercase hexadecimal characters; any other principal would have
// every seed refused.
const std::string kFuzzPrincipal(64, 'a');

// Each seed has to be accepted as it stands, or mutations would start from text already refused.
// The chronicle request sets many optional members and goes to the edges: the largest 32-bit
// limit, the largest signed 64-bit time, a negative sequence, a null key and quotes that need
// escaping.
std::vector<std::string> generated_seeds() {
  auto wrap = [](const Json& request) {
    return Json{{"session_principal_id", kFuzzPrincipal}, {"request", request}}.dump();
  };
  return {
      wrap({{"operation", "git"}, {"project_id", "p"}}),
      wrap({{"operation", "overview"}, {"project_id", "p1"}}),
      wrap({{"operation", "chronicle"},
            {"project_id", "p1"},
            {"before_sequence", -5},
            {"limit", 4294967295U},
            {"families", Json::array({"WORKSPACE", ""})},
            {"actor_key", "a"},
            {"thread_key", nullptr},
            {"timeline_id", "t"},
            {"result", "success"},
            {"occurred_after_ms", 0},
            {"occurred_before_ms", 9223372036854775807LL},
            {"target_path", "a/b"},
            {"search", "x \"y\""}}),
      wrap({{"operation", "integrity"}, {"project_id", "p1"}, {"mode", "full"}}),
      wrap({{"operation", "states"}, {"project_id", "p1"}, {"verify", true}}),
      wrap({{"operation", "state_compare"}, {"project_id", "p1"}, {"source_root", "a"}, {"target_root", "b"}}),
      wrap({{"operation", "state_rename"},
            {"project_id", "p1"},
            {"operation_id", "op-1"},
            {"state_root", "r"},
            {"display_name", "n"}}),
      wrap({{"operation", "timeline_create"},
            {"project_id", "p1"},
            {"operation_id", "op"},
            {"parent_timeline_id", nullptr},
            {"fork_state_root", "f"},
            {"label", " l "}}),
      wrap({{"operation", "timeline_switch"},
            {"project_id", "p1"},
            {"operation_id", "op"},
            {"target_timeline_id", "t"},
            {"confirmed", false}}),
  };
}

std::vector<std::string> committed_seeds() { return pavo::testing::corpus_seeds(PAVO_BROKER_CORPUS_DIR); }

class Mutator : public pavo::testing::ByteMutator {
 public:
  // The fragments aim at what the reader decides on: punctuation, numbers of the wrong kind,
  // repeated members, a byte that is not UTF-8 and a name in the wrong case. 4294967296 and
  // 9223372036854775808 are one above the edges used in the chronicle seed.
  explicit Mutator(std::uint64_t seed)
      : ByteMutator(seed,
                    {"null", "-1", "2.5", "1e2", "\"", "\\", "{", "}", "[", "]", ",", ":", "\\u0000", "true",
                     "\"20\"", "4294967296", "9223372036854775808", "\"operation\":\"git\",",
                     "\"project_id\":\"p\",", "\xff", "\"Git\""},
                    48) {}

  // One change of a member of the request value: dropped, retyped, added
  // from another operation, or the operation renamed.
  std::string members(const std::string& seed) {
    auto value = json::read_strict(seed);
    // A seed that cannot be read, or has no request, comes back unchanged, so this step needs no
    // failure path.
    if (!value || !value->is_object() || !value->contains("request")) return seed;
    Json& request = (*value)["request"];
    static const Json kValues[] = {Json(nullptr), Json(0), Json(-1), Json(4294967296ULL), Json(2.5), Json(""),
                                   Json("20"), Json(true), Json::array(), Json::array({1}), Json::object()};
    static const char* const kKeys[] = {"operation", "project_id", "mode", "verify", "limit", "families",
                                        "operation_id", "confirmed", "label", "timeline_id", "session_principal_id"};
    static const char* const kNames[] = {"git", "overview", "chronicle", "states", "timeline_switch",
                                         "session_room_bind", "timeline_create", "state_capture", "Git", ""};
    switch (below(4)) {
      case 0:
        // An empty request has no member to pick, so it is left as it is.
        if (!request.empty()) {
          auto it = request.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(below(request.size())));
          request.erase(it);
        }
        break;
      case 1:
        // A key that is present gets a new value, often of the wrong type; one that is absent is
        // added. The key session_principal_id belongs one level up, so inside the request it is a
        // stray member.
        request[kKeys[below(std::size(kKeys))]] = kValues[below(std::size(kValues))];
        break;
      case 2:
        // The other members stay, so the new operation usually meets members that belong to the
        // old one. "Git" and the empty name are not operations.
        request["operation"] = kNames[below(std::size(kNames))];
        break;
      default:
        // This case leaves the request alone and breaks the object around it, with a third member
        // or a bad principal: 64 characters in upper case, or 63 in lower case.
        if (below(2)) {
          (*value)["extra"] = 1;
        } else {
          (*value)["session_principal_id"] = below(2) ? std::string(64, 'A') : std::string(63, 'a');
        }
    }
    return value->dump();
  }
};

TEST(VellumRequestFuzz, SeedCorpusIsAccepted) {
  const auto committed = committed_seeds();
  // Without this check an empty or misplaced corpus directory would make the loop pass without
  // testing anything.
  EXPECT_FALSE(committed.empty());
  for (const auto& seed : committed) {
    const auto outcome = broker_fuzz::check_input(seed);
    EXPECT_TRUE(outcome.accepted) << seed;
    EXPECT_EQ(outcome.problem, std::nullopt);
  }
  for (const auto& seed : generated_seeds()) {
    EXPECT_TRUE(broker_fuzz::check_input(seed).accepted) << seed;
    // The fuzzer's own entry aborts the process when a check finds a problem, so getting 0 back
    // also shows that the seed raised none.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), 0);
  }
}

TEST(VellumRequestFuzz, BoundedMutationsNeverAcceptAnUnsoundRequest) {
  std::vector<std::string> seeds = generated_seeds();
  for (auto& s : committed_seeds()) seeds.push_back(std::move(s));
  // The fixed seed makes each run produce the same mutations, so a failure can be repeated.
  Mutator mutate(0x5eed'0035);
  const auto tally = pavo::testing::run_bounded_mutations(
      mutate, seeds, 1500, broker_fuzz::check_input, [&](const std::string& seed) { return mutate.members(seed); });
  // A fatal failure inside the helper ends only the helper, so the test has to stop itself before
  // it reads a tally that may be incomplete.
  if (HasFatalFailure()) return;
  // Both outcomes are reached: a mutator that only made unreadable text
  // would prove nothing about the member checks.
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_GT(tally.refused, 0u);
}

// Rewrites the committed seed corpus from the generated seeds:
// pavo_broker_tests --gtest_also_run_disabled_tests --gtest_filter=*WriteSeedCorpus
TEST(VellumRequestFuzz, DISABLED_WriteSeedCorpus) {
  // Files are named by position, from seed-0.json to seed-8.json. A seed inserted in the middle
  // renames those after it, and a shorter list leaves the old surplus files in the directory.
  const auto seeds = generated_seeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    pavo::testing::write_file(fs::path(PAVO_BROKER_CORPUS_DIR) / ("seed-" + std::to_string(i) + ".json"), seeds[i]);
  }
}

}  // namespace
}  // namespace pavo::broker_test
