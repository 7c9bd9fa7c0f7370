// The package readers under arbitrary input: one check per input, shared by
// the libFuzzer entry and the test that runs a seed corpus with bounded
// mutations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavo::portability_fuzz {

struct Outcome {
  bool accepted = false;  // by one of the two readers
  // What went wrong: an accepted package whose content does not verify
  // again on its own (chain, seal, digests, counts).
  std::optional<std::string> problem;
};

// Runs both verified readers over `input` and checks what they accept.
Outcome check_input(std::string_view input);

}  // namespace pavo::portability_fuzz
