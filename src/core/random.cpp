/*
 * Turns random bytes into hex ids and UUIDs. Both makers draw through fill, so a source set on the
 * current Env governs both and the kernel is not asked.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "core/env.h"
#include "core/hash.h"

namespace pavo::random {
namespace {

bool kernel_fill(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so each pass resumes at p + done; size zero
  // succeeds without a call.
  while (done < size) {
    const ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool fill(void* out, std::size_t size) {
  if (auto env = env::current(); env->random) return env->random(out, size);
  return kernel_fill(out, size);
}

std::expected<std::string, int> random_id_hex() {
  std::uint8_t bytes[32];
  // An Env source can return false with errno at zero; EIO keeps the error non-zero.
  if (!fill(bytes, sizeof bytes)) return std::unexpected(errno != 0 ? errno : EIO);
  return hash::lower_hex(std::span<const std::uint8_t>(bytes));
}

std::expected<std::string, int> random_uuid() {
  std::uint8_t b[16];
  if (!fill(b, sizeof b)) return std::unexpected(errno != 0 ? errno : EIO);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hash::lower_hex(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace pavo::random
