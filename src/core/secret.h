// Secrets in memory: a buffer that is overwritten with zeros when it goes
// away. Never log, format or copy its contents into an ordinary string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pavo {

void secure_wipe(void* data, std::size_t size);

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes) : bytes_(bytes) {}
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { wipe(); }

  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void assign(std::string_view bytes);
  void wipe();

 private:
  std::string bytes_;
};

}  // namespace pavo
