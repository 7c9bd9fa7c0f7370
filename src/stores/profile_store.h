// The per-user profile store: the private folder `profiles` below
// `.corvana/pavo-connect` in the home of the password database, its single
// non-blocking store lock, bounded private reads and atomic, fully flushed
// replacements. Every file access goes through the descriptor of `profiles`
// with names relative to it and without following links.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/file_lock.h"
#include "core/files.h"

namespace pavo {

// The eleven store codes, in their fixed order (the value is the one-byte
// form; `code` gives the text handed to callers and the page).
enum class ProfileError : std::uint8_t {
  profile_home_unavailable = 0,
  profile_directory_invalid = 1,
  profile_permissions_invalid = 2,
  profile_read_failed = 3,
  profile_invalid = 4,
  profile_version_unsupported = 5,
  profile_revision_conflict = 6,
  profile_store_busy = 7,
  profile_write_failed = 8,
  profile_commit_durability_unknown = 9,
  profile_setup_recovery_required = 10,
};

std::string_view code(ProfileError error);

// The connector profile records (stores/connect_profile.h) that the profile
// reads answer; include that header to call `read`, `load` or `save`.
struct Profile;
struct StoredProfile;

// Store files, all directly inside `profiles`, with the byte limit that
// every reader and writer of the file passes.
inline constexpr std::string_view kActiveProfileFile = "active-profile.v1.json";
inline constexpr std::size_t kActiveProfileLimit = 16384;
inline constexpr std::string_view kPendingSetupFile = "pending-setup.v1.json";
inline constexpr std::size_t kPendingSetupLimit = 16384;
inline constexpr std::string_view kSdkAccessFile = "sdk-access.v1.json";
inline constexpr std::size_t kSdkAccessLimit = 16384;
inline constexpr std::string_view kWriteAuthorizationsFile = "write-authorizations.v1.json";
inline constexpr std::size_t kWriteAuthorizationsLimit = 262144;
inline constexpr std::string_view kWriteLedgerFile = "write-ledger.v1.json";
inline constexpr std::size_t kWriteLedgerLimit = 20971520;
inline constexpr std::string_view kWriteLedgerBlockedFile = "write-ledger-blocked.v1";
inline constexpr std::size_t kWriteLedgerBlockedLimit = 16;
inline constexpr std::string_view kSessionRoomAuthorityFile = "session-room-authority.v1.json";
inline constexpr std::size_t kSessionRoomAuthorityLimit = 1048576;
inline constexpr std::string_view kRestoreJournalFile = "vellum-restore.v0.json";
inline constexpr std::size_t kRestoreJournalLimit = 4194304;
inline constexpr std::string_view kProfileLockFile = ".profile.lock";

class LockedProfiles;

// One open descriptor of `profiles` (read-only, close-on-exec), made per
// operation; nothing is cached between operations.
class ProfileStore {
 public:
  // Resolves the home, checks it, creates and checks `.corvana`,
  // `pavo-connect` and `profiles`.
  static std::expected<ProfileStore, ProfileError> for_current_user();

  ProfileStore(ProfileStore&&) noexcept = default;
  ProfileStore& operator=(ProfileStore&&) noexcept = default;

  int fd() const { return dir_.get(); }

  // Takes the store lock without waiting: `profile_store_busy` when anyone
  // else holds it, this process included. The lock is released (unlock,
  // then close) when the returned object goes away.
  std::expected<files::FileLock, ProfileError> lock() const;

  // Takes the lock, runs `operation(LockedProfiles&)` and answers its result
  // unchanged. The result is a std::expected whose error type can be built
  // from a ProfileError; a failed lock is answered that way and the
  // operation does not run. The lock is released on every path, also when
  // an exception leaves the operation (the exception then propagates).
  template <class Operation>
  auto transaction(Operation&& operation) const
      -> std::invoke_result_t<Operation&, LockedProfiles&>;

  // `lock` and `transaction` for work that must not fail because a page
  // poll or a grant check holds the lock for a moment: a busy lock is tried
  // again until `deadline`, then answered `profile_store_busy` as before.
  std::expected<files::FileLock, ProfileError> lock_waiting(
      std::chrono::steady_clock::time_point deadline) const;
  template <class Operation>
  auto transaction_waiting(std::chrono::steady_clock::time_point deadline, Operation&& operation) const
      -> std::invoke_result_t<Operation&, LockedProfiles&>;

  // A bounded read of a private store file: nothing when it does not exist.
  std::expected<std::optional<std::string>, ProfileError> read_fixed(std::string_view name,
                                                                     std::size_t limit) const;
  // The same read, keeping the file open and telling which file was read,
  // for a caller that later asks whether the name still holds that file.
  struct HeldRead {
    std::optional<std::string> bytes;  // nothing: no file of that name
    files::UniqueFd file;              // the file read (none when missing)
    // The file's identity from its descriptor, the same before and after the
    // read; nothing when the file changed in between (or was missing).
    std::optional<files::FileIdentity> identity;
  };
  std::expected<HeldRead, ProfileError> read_fixed_held(std::string_view name, std::size_t limit) const;
  // Atomic replacement: temporary file, flush, rename, folder flush.
  std::expected<void, ProfileError> write_bytes_with_limit(std::string_view name,
                                                           std::string_view bytes,
                                                           std::size_t limit) const;
  // The pending connector setup, as bytes (the connector parses them).
  std::expected<std::optional<std::string>, ProfileError> pending_bytes() const;

  // The path of a database file in `profiles`. A missing file is created
  // here first (exclusive, 0600, no link followed) and flushed with its
  // folder, so the database engine only ever opens an existing private file.
  std::expected<std::filesystem::path, ProfileError> database_path(std::string_view name) const;

  // The active profile without taking the lock (callers hold it).
  std::expected<std::optional<StoredProfile>, ProfileError> read() const;
  // The active profile under the lock, refused while a setup is pending.
  std::expected<std::optional<StoredProfile>, ProfileError> load() const;

 private:
  explicit ProfileStore(files::UniqueFd dir) : dir_(std::move(dir)) {}

  files::UniqueFd dir_;
};

// The store while its lock is held: the argument of every transaction.
// Besides the store's reads and writes it carries connector setup's
// repository operations on the active profile.
class LockedProfiles {
 public:
  explicit LockedProfiles(const ProfileStore& store) : store_(store) {}
  LockedProfiles(const LockedProfiles&) = delete;
  LockedProfiles& operator=(const LockedProfiles&) = delete;

  const ProfileStore& store() const { return store_; }
  int fd() const { return store_.fd(); }

  std::expected<std::optional<std::string>, ProfileError> read_fixed(std::string_view name,
                                                                     std::size_t limit) const {
    return store_.read_fixed(name, limit);
  }
  std::expected<void, ProfileError> write_bytes_with_limit(std::string_view name,
                                                           std::string_view bytes,
                                                           std::size_t limit) const {
    return store_.write_bytes_with_limit(name, bytes, limit);
  }
  std::expected<std::optional<std::string>, ProfileError> pending_bytes() const {
    return store_.pending_bytes();
  }
  std::expected<std::optional<StoredProfile>, ProfileError> read() const;

  // Writes `profile` as the active profile when `expected_revision` matches
  // the stored one (absent when there is none); answers what was written.
  std::expected<StoredProfile, ProfileError> save(const Profile& profile,
                                                  std::optional<std::uint64_t> expected_revision) const;
  // Removes the pending setup record; a missing record counts as removed.
  std::expected<void, ProfileError> clear_pending() const;
  // Flushes the `profiles` folder.
  std::expected<void, ProfileError> sync() const;

 private:
  const ProfileStore& store_;
};

namespace profile_store {

// How long work that waits for a busy store lock waits at most.
inline constexpr std::chrono::milliseconds kBusyLockWait{2000};

// Runs `attempt` again while `is_busy(result)` holds, until `deadline`, with
// short growing pauses. The one busy-retry loop of the store's callers.
template <class Attempt, class IsBusy>
auto retry_while_busy(std::chrono::steady_clock::time_point deadline, Attempt&& attempt, IsBusy&& is_busy)
    -> decltype(attempt()) {
  using Clock = std::chrono::steady_clock;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto result = attempt();
    if (result || !is_busy(result) || Clock::now() >= deadline) return result;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The effective user's home from the password database (HOME is ignored).
std::optional<std::filesystem::path> native_home();

// openat relative to `dir_fd` with no-follow and close-on-exec added, 0600
// when created. Answers the descriptor or the errno value (EINVAL for a
// name with a NUL byte).
std::expected<files::UniqueFd, int> open_at(int dir_fd, std::string_view name, int flags);

// Creates (0700, when missing) and opens one folder below `parent_fd`, then
// checks owner, type and mode (no group or other bits when `private_dir`,
// no group or other write bits otherwise). A folder created now has its
// parent flushed.
std::expected<files::UniqueFd, ProfileError> child_directory(int parent_fd, std::string_view name,
                                                             bool private_dir);

// The next value the temporary-name counter will hand out.
std::uint64_t current_sequence();

// The temporary name an atomic replacement uses for a counter value.
std::string temporary_name(std::uint64_t sequence);

}  // namespace profile_store

template <class Operation>
auto ProfileStore::transaction(Operation&& operation) const
    -> std::invoke_result_t<Operation&, LockedProfiles&> {
  using Result = std::invoke_result_t<Operation&, LockedProfiles&>;
  using Error = typename Result::error_type;
  static_assert(std::is_constructible_v<Error, ProfileError>,
                "a transaction's error type must be constructible from ProfileError");

  auto held = lock();
  if (!held) return Result(std::unexpect, Error(held.error()));
  // `held` unlocks and closes when it leaves scope, also while unwinding.
  LockedProfiles locked(*this);
  return operation(locked);
}

template <class Operation>
auto ProfileStore::transaction_waiting(std::chrono::steady_clock::time_point deadline,
                                       Operation&& operation) const
    -> std::invoke_result_t<Operation&, LockedProfiles&> {
  using Result = std::invoke_result_t<Operation&, LockedProfiles&>;
  using Error = typename Result::error_type;
  static_assert(std::is_constructible_v<Error, ProfileError>,
                "a transaction's error type must be constructible from ProfileError");

  auto held = lock_waiting(deadline);
  if (!held) return Result(std::unexpect, Error(held.error()));
  LockedProfiles locked(*this);
  return operation(locked);
}

}  // namespace pavo
