/*
 * Counts freed heap blocks that still contain a chosen byte string, by searching each block in a
 * sanitizer free hook. The constructor stores the string and arms the hook, and the destructor
 * disarms it. The state is global because the hooks are plain functions with no object to reach,
 * which is why two watches must not overlap.
 */
#include "freed_secret_watch.h"

#include <atomic>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(PAVO_SANITIZER_RUNTIME)
#define PAVO_FREED_SECRET_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// This test is nested because a compiler without __has_feature could not parse the call in the
// #elif itself.
#define PAVO_FREED_SECRET_WATCH 1
#endif
#endif

#ifdef PAVO_FREED_SECRET_WATCH
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace pavo::testing {
namespace {

// The needle lives in static storage, so the watch never frees a copy of it.
constexpr std::size_t kMaxSecret = 256;
char g_needle[kMaxSecret];
std::atomic<std::size_t> g_length{0};
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_count{0};

#ifdef PAVO_FREED_SECRET_WATCH
void on_malloc(const volatile void*, std::size_t) {}

void on_free(const volatile void* block) {
  if (!g_armed.load(std::memory_order_acquire)) return;
  const std::size_t size = __sanitizer_get_allocated_size(block);
  const std::size_t length = g_length.load(std::memory_order_relaxed);
  // An empty needle would match every block, so length 0 means nothing is counted.
  if (size < length || length == 0) return;
  const auto* bytes = const_cast<const char*>(static_cast<const volatile char*>(block));
  // A block counts once, however many copies it holds. Nothing here may allocate or free, since
  // this runs inside free.
  if (::memmem(bytes, size, g_needle, length) != nullptr) g_count.fetch_add(1);
}

void install_once() {
  static std::once_flag once;
  // Hooks stay installed after a watch ends; a second pair would count each block twice.
  std::call_once(once, [] { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); });
}
#endif

}  // namespace

FreedSecretWatch::FreedSecretWatch(std::string_view secret) {
  // A secret over 256 bytes gets length 0, so its count stays 0.
  const std::size_t length = secret.size() <= kMaxSecret ? secret.size() : 0;
  std::memcpy(g_needle, secret.data(), length);
  g_length.store(length);
  g_count.store(0);
#ifdef PAVO_FREED_SECRET_WATCH
  install_once();
#endif
  // Armed last: the release store pairs with the hook's acquire load, making the needle and length
  // visible first.
  g_armed.store(true, std::memory_order_release);
}

FreedSecretWatch::~FreedSecretWatch() {
  g_armed.store(false, std::memory_order_release);
  g_length.store(0);
}

bool FreedSecretWatch::available() {
#ifdef PAVO_FREED_SECRET_WATCH
  return true;
#else
  return false;
#endif
}

std::size_t FreedSecretWatch::freed_with_secret() const { return g_count.load(); }

}  // namespace pavo::testing
