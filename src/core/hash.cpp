/*
 * Computes SHA-256 through an OpenSSL context and converts bytes to lowercase hex or checks such
 * text. A Sha256 object gathers input over one or more updates until finish closes the message;
 * the free functions wrap one such object around a single input, and the hex variants pass the
 * digest on to lower_hex.
 */
#include "core/hash.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace pavo::hash {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr char kHex[] = "0123456789abcdef";

// Fetched once: initialising with EVP_sha256() looks the implementation up
// again on every message, which dominates the cost of hashing small inputs.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when threads race to it, and the digest
  // method then serves the whole process. When the fetch yields null, EVP_sha256() takes its
  // place.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_of(ctx_), sha256_md(), nullptr) != 1) {
    // A destructor does not run for an object whose constructor threw, so the context is freed
    // here.
    EVP_MD_CTX_free(ctx_of(ctx_));
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty view may carry a null pointer; returning here keeps it from OpenSSL and leaves the
  // hash unchanged.
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_of(ctx_), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_of(ctx_), d.data(), &len) != 1 || len != d.size())
    throw std::runtime_error("SHA-256 final failed");
  // Ready for another message.
  EVP_DigestInit_ex(ctx_of(ctx_), sha256_md(), nullptr);
  return d;
}

std::string Sha256::finish_hex() {
  const Digest d = finish();
  return lower_hex(std::span<const std::uint8_t>(d));
}

Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  const Digest d = sha256(bytes);
  return lower_hex(std::span<const std::uint8_t>(d));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish_hex();
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For byte 0xAF, the shift gives 10, hence 'a', and the mask gives 15, hence 'f'.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string lower_hex(std::string_view bytes) {
  return lower_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool valid_lower_hex(std::string_view text, std::size_t min_len, std::size_t max_len) {
  if (text.size() < min_len || text.size() > max_len || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_hash_text(std::string_view text) { return text.size() == 64 && valid_lower_hex(text, 64, 64); }

}  // namespace pavo::hash
