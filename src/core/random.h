// Secure random bytes (getrandom); the Env's `random` stands in for the
// kernel when set, for tests that need fixed ids.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace pavo::random {

// Fills `out` with secure random bytes. Fails only when the kernel's source
// fails; callers map that to their own code.
bool fill(void* out, std::size_t size);
// 32 random bytes as 64 lowercase hex characters, or nothing on failure.
std::expected<std::string, int> random_id_hex();
// A lowercase UUID (version 4 layout), or nothing on failure.
std::expected<std::string, int> random_uuid();

}  // namespace pavo::random
