// A module may let a failure travel as an exception to its public boundary,
// where it becomes a value again; any other exception there (SQLite, a
// library, memory) means the module's store failed.
#pragma once

#include <exception>
#include <expected>
#include <utility>

namespace pavo::guard {

template <class E>
struct Failure {
  E kind;
};

template <class E>
[[noreturn]] void fail(E kind) {
  throw Failure<E>{kind};
}

template <class E, class Body>
auto guarded(E store_failed, Body&& body) -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (const Failure<E>& f) {
    return std::unexpected(f.kind);
  } catch (const std::exception&) {
    return std::unexpected(store_failed);
  }
}

// A module's boundary as one object, so that each module names its code once:
// `constexpr guard::Boundary guarded{Error::store_failed};` then
// `guarded(body)` runs `guard::guarded(Error::store_failed, body)`.
template <class E>
struct Boundary {
  E store_failed;

  template <class Body>
  auto operator()(Body&& body) const -> decltype(body()) {
    return guard::guarded(store_failed, std::forward<Body>(body));
  }
};

}  // namespace pavo::guard
