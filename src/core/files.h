// File primitives shared by every store: descriptors, full flushes, atomic
// whole-file replacement and private (owner-only, link-free) files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pavo::files {

// Owns one file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Every call below that changes a file or folder first asks the I/O fault
// of the current Env (env::io_fault_at) with the call's name ("open",
// "write", "fsync", "rename", "unlink", "mkdir", "chmod", "truncate") and
// fails with its answer, as the system call would; reads, and opens for
// reading alone, are not asked.
// Code that changes the stores or the user's folder by a system call of
// its own goes through these, so that a test can fail any one of them.

// fsync on a file or folder descriptor, repeated while interrupted.
// Returns 0 or the errno value.
int full_flush(int fd);

// unlinkat, mkdirat, renameat2 (flags as renameat2 takes them), fchmod and
// ftruncate, each retried while interrupted where Linux can interrupt it.
// 0 or the errno value.
int unlink_at(int dir_fd, const char* name, int flags = 0);
int mkdir_at(int dir_fd, const char* name, mode_t mode);
int rename_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to, unsigned int flags = 0);
int change_mode(int fd, mode_t mode);
int truncate_to(int fd, off_t size);

// openat with O_NOFOLLOW | O_CLOEXEC added, mode 0600 when created.
// Returns the descriptor or the errno value. A name with a NUL byte is EINVAL.
std::expected<UniqueFd, int> open_at(int dir_fd, std::string_view name, int flags, mode_t mode = 0600);

// Opens a path for reading as a folder without following a link at its end.
std::expected<UniqueFd, int> open_dir(const std::filesystem::path& path);

// Creates `path` and every missing folder above it with `mode` (0700 unless
// asked otherwise), whatever the umask says; folders that exist keep their
// mode. The per-user folders are shared by stores that refuse a folder
// others may write, so none of them may be born group-writable. 0 or errno.
int create_directories(const std::filesystem::path& path, mode_t mode = 0700);

// Writes all bytes, retrying short writes and EINTR. 0 or errno.
int write_all(int fd, std::string_view bytes);
// Reads to the end, at most `limit + 1` bytes (so a caller can tell "over
// the limit" from "exactly the limit"). errno on failure.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit);

enum class AtomicWriteError {
  create_failed,      // the temporary file could not be created
  write_failed,       // writing or closing the temporary file failed; the old file is intact
  sync_failed,        // flushing the temporary file failed; the old file is intact
  rename_failed,      // the rename over the target failed; the old file is intact
  durability_unknown, // the new file is in place but the folder flush failed
};

// What tells one file apart from its replacement or its own later version:
// device and inode, size, and the modification and change times to the
// nanosecond. A file replaced by a rename gets another inode, as long as the
// old inode cannot be reused (a descriptor held open keeps it); an edit in
// place moves the change time, which no caller can set back, though only as
// finely as the file system's clock ticks.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st);

// Whole-file replacement inside one folder: an exclusive temporary file
// `temp_name` beside the target, all bytes written, file flushed, renamed
// over `name`, folder flushed. The temporary file is removed on failure
// before the rename (but never when its exclusive creation failed: it may
// belong to another writer).
// With `written`, the identity of the file in place once the write is done,
// when the name still leads to the file this call wrote (nothing otherwise).
std::expected<void, AtomicWriteError> atomic_write_at(int dir_fd, std::string_view name,
                                                      std::string_view temp_name,
                                                      std::string_view bytes, mode_t mode = 0600,
                                                      std::optional<FileIdentity>* written = nullptr);

// The same for a path: the folder is opened without following a link at its
// end and the temporary name is ".<name>.<pid>.<counter>.tmp".
std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode = 0600);

// Checks of a private folder or file by its status: owned by the effective
// user, of the expected type, no group or other permission bits (mode & 077
// is 0), and for files exactly one link.
bool is_private_dir(const struct stat& st);
bool is_private_file(const struct stat& st);

}  // namespace pavo::files
