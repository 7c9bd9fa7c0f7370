// Secure random bytes (getrandom), with a seam for tests that need fixed ids.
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

// Test seam: replaces the source of random bytes for the whole process.
// Pass an empty function to restore the real one.
void set_source_for_testing(std::function<bool(void*, std::size_t)> source);

}  // namespace pavo::random
