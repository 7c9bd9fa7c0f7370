/*
 * Wraps the POSIX file calls so that failures come back as errno values, and builds atomic file
 * replacement on top of them. The wrappers that change something ask `env::io_fault_at` first and
 * return an injected errno without making the call. `atomic_write` opens the parent folder and
 * chooses a temporary name, then `atomic_write_at` does all its work relative to that folder's
 * descriptor.
 */
#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <cerrno>

#include "core/env.h"

namespace pavo::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `release` empties the source before the old descriptor is closed, so the number never has two
  // owners.
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Passing the number already held keeps it open; closing it first would leave `fd_` naming a
// closed descriptor.
void UniqueFd::reset(int fd) {
  // close is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// Serves folders as well as files: `atomic_write_at` calls it on the folder to make a rename
// durable.
int full_flush(int fd) {
  if (const int injected = env::io_fault_at("fsync"); injected != 0) return injected;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int unlink_at(int dir_fd, const char* name, int flags) {
  if (const int injected = env::io_fault_at("unlink"); injected != 0) return injected;
  return ::unlinkat(dir_fd, name, flags) == 0 ? 0 : errno;
}

int mkdir_at(int dir_fd, const char* name, mode_t mode) {
  if (const int injected = env::io_fault_at("mkdir"); injected != 0) return injected;
  return ::mkdirat(dir_fd, name, mode) == 0 ? 0 : errno;
}

// With flags 0 an existing target is replaced; RENAME_NOREPLACE makes that case EEXIST.
int rename_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to, unsigned int flags) {
  if (const int injected = env::io_fault_at("rename"); injected != 0) return injected;
  return ::renameat2(from_dir_fd, from, to_dir_fd, to, flags) == 0 ? 0 : errno;
}

int change_mode(int fd, mode_t mode) {
  if (const int injected = env::io_fault_at("chmod"); injected != 0) return injected;
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int truncate_to(int fd, off_t size) {
  if (const int injected = env::io_fault_at("truncate"); injected != 0) return injected;
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::expected<UniqueFd, int> open_at(int dir_fd, std::string_view name, int flags, mode_t mode) {
  // A NUL inside the name would cut the C string short and open a different file.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const std::string c_name(name);
  // An open for reading alone is a read, which the I/O fault is not asked.
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) {
    if (const int injected = env::io_fault_at("open"); injected != 0) return std::unexpected(injected);
  }
  for (;;) {
    // O_NOFOLLOW refuses a link only in the last component of the name.
    const int fd = ::openat(dir_fd, c_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<UniqueFd, int> open_dir(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Builds the path one part at a time: "/a/b" checks "/a", then "/a/b". Folders that already exist
// keep their mode, and those made before a failure stay.
int create_directories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : path.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // The folders exist on nearly every call: looked at first, they cost
    // one call each and change nothing.
    struct stat st {};
    // `stat` follows links, so a link to a folder counts as a folder.
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      continue;
    }
    if (errno != ENOENT) return errno;
    const int made = mkdir_at(AT_FDCWD, partial.c_str(), mode);
    if (made == 0) {
      // mkdir applies the umask; the mode asked for holds. Through a
      // descriptor opened without following a link, so only the new folder
      // itself can be changed.
      auto fd = open_dir(partial);
      if (!fd) return fd.error();
      if (const int changed = change_mode(fd->get(), mode); changed != 0) return changed;
      continue;
    }
    if (made != EEXIST) return made;
    // Made by another meanwhile.
    if (::stat(partial.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

// The fault is asked once per call, not per chunk. A real failure can leave part of the bytes
// written.
int write_all(int fd, std::string_view bytes) {
  if (const int injected = env::io_fault_at("write"); injected != 0) return injected;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads one byte past the limit so that the caller can detect excess: with a limit of 100, a file
// of 500 bytes gives 101. At SIZE_MAX the extra byte would wrap the cap to 0 and nothing would be
// read.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit) {
  const std::size_t cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// One name inside the folder: no separators, no NUL, not "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Until the rename succeeds, a failure leaves the target as it was and discards the temporary
// file. `durability_unknown` is different: the new content is already in place, but may not
// survive a crash, so callers must not take it for "unchanged".
std::expected<void, AtomicWriteError> atomic_write_at(int dir_fd, std::string_view name, std::string_view temp_name,
                                                      std::string_view bytes, mode_t mode,
                                                      std::optional<FileIdentity>* written) {
  // Cleared first so that no early return leaves an old identity with the caller.
  if (written != nullptr) written->reset();
  if (!plain_name(name) || !plain_name(temp_name) || name == temp_name)
    return std::unexpected(AtomicWriteError::create_failed);
  // O_EXCL makes an existing temporary file an error, and that file is not removed, since this
  // call did not create it.
  auto temp = open_at(dir_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!temp) return std::unexpected(AtomicWriteError::create_failed);
  const std::string c_temp(temp_name);
  const std::string c_name(name);

  // The clean-up after a failure is not one of the calls a test fails: it
  // changes nothing that was there before.
  auto discard = [&] { ::unlinkat(dir_fd, c_temp.c_str(), 0); };

  // The umask must not change the mode the caller asked for.
  if (change_mode(temp->get(), mode) != 0 || write_all(temp->get(), bytes) != 0) {
    temp->reset();
    discard();
    return std::unexpected(AtomicWriteError::write_failed);
  }
  // The content must be on disk before the rename, or a crash could leave the final name pointing
  // at incomplete data.
  if (full_flush(temp->get()) != 0) {
    temp->reset();
    discard();
    return std::unexpected(AtomicWriteError::sync_failed);
  }
  // The file this call wrote, told apart from any other by device and inode.
  struct stat own {};
  const bool own_known = written != nullptr && ::fstat(temp->get(), &own) == 0;
  // Released first so that the destructor cannot close the number again. The result counts because
  // some file systems report write errors only on close.
  if (::close(temp->release()) != 0) {
    discard();
    return std::unexpected(AtomicWriteError::write_failed);
  }
  if (rename_at(dir_fd, c_temp.c_str(), dir_fd, c_name.c_str()) != 0) {
    discard();
    return std::unexpected(AtomicWriteError::rename_failed);
  }
  if (full_flush(dir_fd) != 0) return std::unexpected(AtomicWriteError::durability_unknown);
  // Taken after the rename, which changes the file's change time.
  struct stat placed {};
  // If another writer has replaced the name since the rename, device or inode differ and `written`
  // stays empty, though the call still succeeds.
  if (own_known && ::fstatat(dir_fd, c_name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
      placed.st_dev == own.st_dev && placed.st_ino == own.st_ino) {
    *written = identity_of(placed);
  }
  return {};
}

std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                                   mode_t mode) {
  // With the process id, the counter keeps concurrent writers apart: process 4242 writing "a.json"
  // first uses ".a.json.4242.0.tmp". Only uniqueness matters, so relaxed order is enough.
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = path.filename().string();
  if (!plain_name(name)) return std::unexpected(AtomicWriteError::create_failed);
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, which cannot be opened as a folder.
  if (parent.empty()) parent = ".";
  auto dir = open_dir(parent);
  if (!dir) return std::unexpected(AtomicWriteError::create_failed);
  const std::string temp_name = "." + name + "." + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
  return atomic_write_at(dir->get(), name, temp_name, bytes, mode);
}

// The mask 077 covers group and others: 0700 passes, while 0750 leaves 050 and fails.
bool is_private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A link count of 1 also rules out a second hard link, through which the same content could be
// reached under another name.
bool is_private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

// Device and inode tell which file it is; the size and the two times help to show that the same
// file has changed.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev,          st.st_ino,          st.st_size,        st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace pavo::files
