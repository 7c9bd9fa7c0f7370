// Exclusive non-blocking file locks (flock). A taken lock is never waited for.
#pragma once

#include <expected>
#include <filesystem>

#include "core/files.h"

namespace pavo::files {

enum class LockError { open_failed, busy };

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock();  // unlocks, then closes

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Opens (creating 0600, no links followed) `name` in `dir_fd` and takes an
// exclusive non-blocking flock on it.
std::expected<FileLock, LockError> try_lock_at(int dir_fd, const char* name);
std::expected<FileLock, LockError> try_lock(const std::filesystem::path& path);
// Takes the lock on a descriptor the caller opened (and prepared) itself.
std::expected<FileLock, LockError> lock_fd(UniqueFd fd);

}  // namespace pavo::files
