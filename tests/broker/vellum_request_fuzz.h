// The ledger socket's request reader under arbitrary input: one check per
// input, shared by the libFuzzer entry and the test that runs a seed corpus
// with bounded mutations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavo::broker_fuzz {

struct Outcome {
  bool accepted = false;
  // What went wrong: an accepted request that does not hold up on its own.
  std::optional<std::string> problem;
};

// Reads `input` as a frame body and checks what the reader accepts.
Outcome check_input(std::string_view input);

}  // namespace pavo::broker_fuzz
