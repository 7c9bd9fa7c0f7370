/*
 * Answers the home folder held by the current Env, or else the one in the effective user's
 * password entry.
 */
#include "core/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/env.h"

namespace pavo::home {

std::optional<std::filesystem::path> native_home() {
  if (auto env = env::current(); env->home) return env->home;
  std::vector<char> buffer(65536, 0);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc;
  do {
    rc = ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result);
  } while (rc == EINTR);
  // An absent user is reported as rc 0 with a null result, so both are checked.
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  std::filesystem::path dir(pw.pw_dir);
  if (dir.empty() || !dir.is_absolute()) return std::nullopt;
  return dir;
}

}  // namespace pavo::home
