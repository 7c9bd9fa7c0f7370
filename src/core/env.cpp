#include "core/env.h"

#include <atomic>

namespace pavo::env {
namespace {

std::atomic<std::shared_ptr<const Env>>& slot() {
  static std::atomic<std::shared_ptr<const Env>> s{std::make_shared<const Env>()};
  return s;
}

// Whether the Env in force has an I/O fault: the storage layer asks before
// every write and sync, and in the application the answer is always no, so
// that answer costs one load rather than a copy of the shared pointer.
std::atomic<bool> g_io_fault_set{false};

}  // namespace

std::shared_ptr<const Env> current() { return slot().load(std::memory_order_acquire); }

std::optional<std::string> fault_at(std::string_view point) {
  const auto env = current();
  if (!env->fault) return std::nullopt;
  return env->fault(point);
}

int io_fault_at(std::string_view call) {
  if (!g_io_fault_set.load(std::memory_order_acquire)) return 0;
  const auto env = current();
  if (!env->io_fault) return 0;
  return env->io_fault(call);
}

Scoped::Scoped(Env env) {
  const bool io_fault = static_cast<bool>(env.io_fault);
  previous_ = slot().exchange(std::make_shared<const Env>(std::move(env)), std::memory_order_acq_rel);
  g_io_fault_set.store(io_fault, std::memory_order_release);
}

Scoped::~Scoped() {
  const bool io_fault = static_cast<bool>(previous_->io_fault);
  slot().store(std::move(previous_), std::memory_order_release);
  g_io_fault_set.store(io_fault, std::memory_order_release);
}

}  // namespace pavo::env
