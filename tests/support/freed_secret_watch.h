// Watches the heap for a planted secret: while a watch is alive, every block
// that is freed still holding the secret's bytes is counted. A secret that is
// wiped before its memory goes back leaves nothing to count; one that was
// copied into a temporary and dropped does.
//
// It needs the sanitizer's allocator (free hooks that see a block before it
// is released); without it `available()` is false and nothing is counted.
#pragma once

#include <cstddef>
#include <string_view>

namespace pavo::testing {

class FreedSecretWatch {
 public:
  // Arms the watch for `secret` (1 to 256 bytes). One watch at a time.
  explicit FreedSecretWatch(std::string_view secret);
  ~FreedSecretWatch();
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

  static bool available();
  // Blocks freed since the watch was armed that held the secret.
  std::size_t freed_with_secret() const;
};

}  // namespace pavo::testing
