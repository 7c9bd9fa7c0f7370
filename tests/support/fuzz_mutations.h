// The bounded fuzz runs of the test binaries: a fuzz entry's check over its
// seeds with a fixed number of deterministic mutations, so every sanitizer
// run covers the reader behind it (a clang build runs the same entry under
// libFuzzer for longer). The byte mutations and the run are shared; each
// entry adds the value mutations that know its format.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pavo::testing {

// The files of a committed seed corpus folder.
std::vector<std::string> corpus_seeds(const std::filesystem::path& folder);

// Mutations drawn from one seeded generator, so a run is the same every time.
class ByteMutator {
 public:
  // `tokens` are spliced in whole; a copied stretch of the text is shorter
  // than `max_copy` bytes.
  ByteMutator(std::uint64_t seed, std::vector<std::string> tokens, std::size_t max_copy)
      : rng_(seed), tokens_(std::move(tokens)), max_copy_(max_copy) {}

  // A number in [0, n), 0 for n == 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // One change at the byte level: a bit flipped, a byte inserted, bytes
  // erased, a token spliced in, a stretch of the text copied, or the rest
  // of the text taken from one of `others`.
  std::string bytes(std::string text, const std::vector<std::string>& others);

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> tokens_;
  std::size_t max_copy_;
};

struct MutationTally {
  std::size_t accepted = 0;
  std::size_t refused = 0;
};

// `count` inputs that are seeds with one to three byte mutations, then
// `count` that `mutate_values` makes from a seed, each given to `check`,
// whose outcome has `accepted` and `problem`: a problem fails the test and
// ends the run. Both outcomes should show in the tally: a mutator that only
// made unreadable input would prove nothing about the checks behind the
// reader.
template <class Check, class MutateValues>
MutationTally run_bounded_mutations(ByteMutator& mutate, const std::vector<std::string>& seeds, int count,
                                    Check&& check, MutateValues&& mutate_values) {
  MutationTally tally;
  auto run = [&](const std::string& input) {
    const auto outcome = check(input);
    ASSERT_EQ(outcome.problem, std::nullopt) << input;
    (outcome.accepted ? tally.accepted : tally.refused) += 1;
  };
  for (int i = 0; i < count; ++i) {
    std::string input = seeds[mutate.below(seeds.size())];
    const std::size_t rounds = 1 + mutate.below(3);
    for (std::size_t r = 0; r < rounds; ++r) input = mutate.bytes(std::move(input), seeds);
    run(input);
    if (::testing::Test::HasFatalFailure()) return tally;
  }
  for (int i = 0; i < count; ++i) {
    run(mutate_values(seeds[mutate.below(seeds.size())]));
    if (::testing::Test::HasFatalFailure()) return tally;
  }
  return tally;
}

}  // namespace pavo::testing
