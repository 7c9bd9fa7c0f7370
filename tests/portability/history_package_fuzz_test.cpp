// The fuzz entry's check over a seed corpus and a bounded number of
// deterministic mutations, so every sanitizer run covers it. Byte mutations
// mostly stop at the reader or the seal; value mutations are sealed again,
// so they reach the chain and checkpoint checks.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_mutations.h"
#include "history_package_fuzz.h"
#include "portability_fixture.h"
#include "test_support.h"

// Declared by hand because libFuzzer's entry point is a fixed symbol name without a header of this
// project. The test calls it directly, with no fuzzing engine.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pavo::portability_test {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<PortableEventRow>;

// The seeds are an empty project, a chain of four with checkpoints ending at 1 and 3, the whole
// chain as a slice, and a slice of position 4 alone. The last is anchored at checkpoints[1], which
// ends at position 3, right before it.
std::vector<std::string> generated_seeds() {
  const Rows rows = make_chain("p", 4);
  const auto checkpoints = make_checkpoints(rows, {1, 3});
  return {
      text_of(full_package("p1", {}, {})),
      text_of(full_package("p", rows, checkpoints)),
      text_of(slice_package(rows, 0)),
      text_of(slice_package(rows, 3, checkpoints[1], "SINCE_LATEST_CHECKPOINT")),
  };
}

std::vector<std::string> committed_seeds() { return pavo::testing::corpus_seeds(PAVO_PORTABILITY_CORPUS_DIR); }

class Mutator : public pavo::testing::ByteMutator {
 public:
  // The tokens aim at reader edge cases: 18446744073709551616 is one more than an unsigned 64-bit
  // integer holds, 9223372036854775807 is the largest signed one, ef bb bf is a byte order mark,
  // and 64 zeros equal the predecessor hash of a chain's first row.
  explicit Mutator(std::uint64_t seed)
      : ByteMutator(seed,
                    {"null", "-1", "1.0", "1e2", "\"", "\\", "{", "}", "[", "]", ",", ":", "\\n", "\\r\\n",
                     "\\u0000", "18446744073709551616", "9223372036854775807", "\xEF\xBB\xBF", "\xff",
                     std::string(64, '0')},
                    64) {}

  // One change of a JSONL text: a byte, a line swapped, dropped or doubled,
  // a blank line or a carriage return, a value inside a row.
  std::string lines(std::string text) {
    std::vector<std::string> ls;
    // A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      ls.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    // With no line to pick from, the text becomes a blank line or an empty object, which keeps the
    // index choice below off an empty list.
    if (ls.empty()) return below(2) ? "\n" : "{}\n";
    const std::size_t i = below(ls.size());
    // Draws 5 and 6 both reach the default, so a value inside a row changes in two of seven cases.
    switch (below(7)) {
      case 0:
        // The new byte can be a newline, which splits the row in two.
        if (!ls[i].empty()) ls[i][below(ls[i].size())] = static_cast<char>(below(128));
        break;
      case 1:
        std::swap(ls[i], ls[below(ls.size())]);
        break;
      case 2:
        ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      case 3:
        ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(i), ls[i]);
        break;
      case 4:
        // The join below adds "\n", so the "\r" becomes a line holding only a carriage return.
        ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(i), below(2) ? "" : "\r");
        break;
      default: {
        auto row = json::read_strict(ls[i]);
        if (!row || !row->is_object() || row->empty()) break;
        auto it = row->begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(row->size())));
        static const Json kValues[] = {Json(0), Json(1), Json(-1), Json(2), Json(1.5), Json(""), Json("p"),
                                       Json(nullptr), Json(kGenesis)};
        // Half the strings get one printable character replaced and half the integers move by one.
        // The other half, and values of other types, are replaced from the table, possibly by a
        // value of another type.
        if (it->is_string() && below(2)) {
          std::string s = it->get<std::string>();
          if (!s.empty()) s[below(s.size())] = static_cast<char>(' ' + below(95));
          *it = s;
        } else if (it->is_number_integer() && below(2)) {
          *it = it->get<std::int64_t>() + (below(2) ? 1 : -1);
        } else {
          *it = kValues[below(std::size(kValues))];
        }
        ls[i] = json::compact(*row);
      }
    }
    std::string out;
    // Every line gets a newline, so a text that lacked the final one gains it.
    for (const auto& l : ls) out += l + "\n";
    return out;
  }

  // A value change made to fit the digests and the seal again.
  std::string sealed(const std::string& seed) {
    // The full reader is tried first, then the slice reader. A seed that neither reads is returned
    // unchanged.
    if (auto full = vp::read_package(seed)) {
      switch (below(4)) {
        case 0:
        case 1:
          full->events_jsonl = lines(full->events_jsonl);
          break;
        case 2:
          full->checkpoints_jsonl = lines(full->checkpoints_jsonl);
          break;
        default:
          // The two draws shift the count by -2 to 2, so it sometimes stays correct.
          full->manifest.event_count += below(3);
          full->manifest.event_count -= below(3);
          if (below(2)) full->manifest.first_chain_position = static_cast<std::int64_t>(below(3));
          if (below(2)) full->manifest.chain_head_hash.reset();
      }
      // Sealing comes last because the digests cover the changed texts and the seal covers the
      // manifest with those digests. Row and checkpoint hashes are not recomputed, which leaves
      // their mismatches for the chain checks to find.
      seal(*full);
      return vp::package_text(*full).value_or(seed);
    }
    if (auto slice = vp::read_slice_package(seed)) {
      HistorySliceManifest& m = slice->manifest;
      switch (below(4)) {
        case 0:
        case 1:
          slice->events_jsonl = lines(slice->events_jsonl);
          break;
        case 2:
          // The two ends move independently by -1, 0 or 1, so the range may no longer match the
          // event count.
          m.first_chain_position += static_cast<std::int64_t>(below(3)) - 1;
          m.last_chain_position += static_cast<std::int64_t>(below(3)) - 1;
          break;
        default:
          if (m.anchor_checkpoint && below(2)) {
            // The anchor keeps its old checkpoint hash although its end may have moved.
            m.anchor_checkpoint->chain_position_end += static_cast<std::int64_t>(below(3)) - 1;
          } else {
            m.range_predecessor_hash = below(2) ? kGenesis : m.source_chain_head_hash;
          }
      }
      seal(*slice);
      return vp::slice_package_text(*slice).value_or(seed);
    }
    return seed;
  }
};

TEST(HistoryPackageFuzz, SeedCorpusIsAccepted) {
  const auto committed = committed_seeds();
  EXPECT_FALSE(committed.empty());
  for (const auto& seed : committed) {
    const auto outcome = portability_fuzz::check_input(seed);
    EXPECT_TRUE(outcome.accepted) << seed.substr(0, 200);
    EXPECT_EQ(outcome.problem, std::nullopt);
  }
  for (const auto& seed : generated_seeds()) {
    EXPECT_TRUE(portability_fuzz::check_input(seed).accepted);
    // The entry aborts on a problem, so returning 0 also shows that each generated seed is sound.
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), 0);
  }
}

TEST(HistoryPackageFuzz, BoundedMutationsNeverAcceptAnUnsoundPackage) {
  std::vector<std::string> seeds = generated_seeds();
  for (auto& s : committed_seeds()) seeds.push_back(std::move(s));
  // The fixed seed makes each run draw the same mutations, so a failure can be repeated.
  Mutator mutate(0x5eed'2026);
  const auto tally = pavo::testing::run_bounded_mutations(
      mutate, seeds, 700, portability_fuzz::check_input, [&](const std::string& seed) { return mutate.sealed(seed); });
  // A fatal assertion inside the helper returns only from the helper, so the test has to stop
  // itself before judging the tally.
  if (HasFatalFailure()) return;
  // The harness reaches both outcomes; a mutator that only produced
  // unreadable text would prove nothing about the chain checks.
  EXPECT_GT(tally.accepted, 0u);
  EXPECT_GT(tally.refused, 0u);
}

// Rewrites the committed seed corpus from the generated seeds:
// pavo_portability_tests --gtest_also_run_disabled_tests --gtest_filter=*WriteSeedCorpus
TEST(HistoryPackageFuzz, DISABLED_WriteSeedCorpus) {
  // The files are named by index, seed-0.json to seed-3.json, so changing the order of the
  // generated seeds changes which file holds which package.
  const auto seeds = generated_seeds();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    pavo::testing::write_file(fs::path(PAVO_PORTABILITY_CORPUS_DIR) / ("seed-" + std::to_string(i) + ".json"),
                              seeds[i]);
  }
}

}  // namespace
}  // namespace pavo::portability_test
