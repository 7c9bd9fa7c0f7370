/*
 * Loads seed files and applies one random byte-level change per call, with every choice drawn
 * through below() from the mutator's own generator.
 */
#include "fuzz_mutations.h"

#include "test_support.h"

namespace pavo::testing {

std::vector<std::string> corpus_seeds(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) out.push_back(read_file(entry.path()));
  }
  return out;
}

std::string ByteMutator::bytes(std::string text, const std::vector<std::string>& others) {
  // The position may equal the size, so inserts can append and an erase there removes nothing; the
  // bit flip wraps it to byte 0.
  const std::size_t at = below(text.size() + 1);
  switch (below(6)) {
    case 0:
      if (!text.empty()) text[at % text.size()] ^= static_cast<char>(1u << below(8));
      break;
    case 1:
      text.insert(at, 1, static_cast<char>(below(256)));
      break;
    case 2:
      text.erase(at, below(16) + 1);
      break;
    case 3:
      // The token list must not be empty: below(0) gives 0, which would index past its end. The
      // same holds for others.
      text.insert(at, tokens_[below(tokens_.size())]);
      break;
    case 4: {
      const std::size_t from = below(text.size() + 1);
      text.insert(at, text.substr(from, below(max_copy_)));
      break;
    }
    default: {
      const std::string& other = others[below(others.size())];
      const std::size_t from = below(other.size() + 1);
      text = text.substr(0, at) + other.substr(from);
      break;
    }
  }
  return text;
}

}  // namespace pavo::testing
