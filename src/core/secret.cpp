#include "core/secret.h"

#include <openssl/crypto.h>

namespace pavo {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept {
  // Moving a short std::string copies its bytes and leaves them behind in
  // the source's inline buffer; wiping the source's whole capacity clears them.
  bytes_ = std::move(other.bytes_);
  other.wipe();
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void SecretBuffer::assign(std::string_view bytes) {
  wipe();
  bytes_.assign(bytes);
}

void SecretBuffer::wipe() {
  // Cover the whole capacity: bytes of an earlier, longer value may remain
  // past the current size.
  bytes_.resize(bytes_.capacity());
  secure_wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace pavo
