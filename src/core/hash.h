// SHA-256 and the hexadecimal text forms used everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pavo::hash {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 over OpenSSL EVP (uses the CPU's SHA instructions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Two lowercase hex digits per byte, high nibble first.
std::string lower_hex(std::span<const std::uint8_t> bytes);
std::string lower_hex(std::string_view bytes);

// 64 lowercase hexadecimal characters.
bool valid_hash_text(std::string_view text);
// Lowercase hex of any even length (0 allowed when min_len is 0).
bool valid_lower_hex(std::string_view text, std::size_t min_len, std::size_t max_len);

constexpr std::string_view kGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace pavo::hash
