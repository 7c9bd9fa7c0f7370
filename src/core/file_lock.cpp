/*
 * Opens lock files and takes an exclusive flock on them, with both opening functions ending in
 * `lock_fd`.
 */
#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace pavo::files {

FileLock::~FileLock() {
  // Unlocking explicitly frees the lock even if a duplicate of the descriptor, such as one
  // inherited through fork, is still open.
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

std::expected<FileLock, LockError> lock_fd(UniqueFd fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockError::busy);
    return std::unexpected(LockError::open_failed);
  }
  return FileLock(std::move(fd));
}

std::expected<FileLock, LockError> try_lock_at(int dir_fd, const char* name) {
  // Must come before `open_at`, whose `string_view` parameter cannot be built from a null pointer.
  if (name == nullptr) return std::unexpected(LockError::open_failed);
  auto fd = open_at(dir_fd, name, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(LockError::open_failed);
  return lock_fd(std::move(*fd));
}

std::expected<FileLock, LockError> try_lock(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return lock_fd(UniqueFd(fd));
    if (errno != EINTR) return std::unexpected(LockError::open_failed);
  }
}

}  // namespace pavo::files
