#include "core/env.h"

#include <atomic>

namespace pavo::env {
namespace {

std::atomic<std::shared_ptr<const Env>>& slot() {
  static std::atomic<std::shared_ptr<const Env>> s{std::make_shared<const Env>()};
  return s;
}

}  // namespace

std::shared_ptr<const Env> current() { return slot().load(std::memory_order_acquire); }

std::optional<std::string> fault_at(std::string_view point) {
  const auto env = current();
  if (!env->fault) return std::nullopt;
  return env->fault(point);
}

int io_fault_at(std::string_view call) {
  const auto env = current();
  if (!env->io_fault) return 0;
  return env->io_fault(call);
}

Scoped::Scoped(Env env)
    : previous_(slot().exchange(std::make_shared<const Env>(std::move(env)), std::memory_order_acq_rel)) {}

Scoped::~Scoped() { slot().store(std::move(previous_), std::memory_order_release); }

}  // namespace pavo::env
