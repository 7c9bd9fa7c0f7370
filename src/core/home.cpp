#include "core/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace pavo::home {
namespace {

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path>& seam() {
  static std::optional<std::filesystem::path> p;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> native_home() {
  {
    std::lock_guard<std::mutex> lock(seam_mutex());
    if (seam()) return seam();
  }
  std::vector<char> buffer(65536, 0);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc;
  do {
    rc = ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &result);
  } while (rc == EINTR);
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  std::filesystem::path dir(pw.pw_dir);
  if (dir.empty() || !dir.is_absolute()) return std::nullopt;
  return dir;
}

void set_home_for_testing(std::optional<std::filesystem::path> home) {
  std::lock_guard<std::mutex> lock(seam_mutex());
  seam() = std::move(home);
}

}  // namespace pavo::home
