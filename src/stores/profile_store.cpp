/*
 * Works on the files of the per-user `profiles` folder through an open descriptor of that folder.
 * for_current_user walks down from the home, creates missing folders, checks owner and mode at
 * each step and keeps only the last descriptor. Reads check the opened file and its size; writes
 * go through a temporary name and a rename. Neither takes the lock, so a caller whose read and
 * write belong together must hold the result of lock or lock_waiting around both.
 */
#include "stores/profile_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/home.h"
#include "core/text.h"
#include "stores/profile_layout.h"

namespace pavo {

namespace {

// Hands out the numbers of temporary names; shared by every store handle
// of the process so two writers never pick the same name.
std::atomic<std::uint64_t> SEQUENCE{0};

std::unexpected<ProfileError> fail(ProfileError error) { return std::unexpected(error); }

// A folder that neither group nor others may write to, owned by us.
bool is_unwritable_dir(const struct stat& st) {
  // One masked comparison tests the folder type and both write bits. Mode 0755 leaves only S_IFDIR
  // and passes; 0775 leaves the group bit as well and fails. Others may still read the folder.
  return st.st_uid == geteuid() && (st.st_mode & (S_IFMT | S_IWGRP | S_IWOTH)) == S_IFDIR;
}

}  // namespace

std::string_view code(ProfileError error) {
  switch (error) {
    case ProfileError::profile_home_unavailable: return "profile_home_unavailable";
    case ProfileError::profile_directory_invalid: return "profile_directory_invalid";
    case ProfileError::profile_permissions_invalid: return "profile_permissions_invalid";
    case ProfileError::profile_read_failed: return "profile_read_failed";
    case ProfileError::profile_invalid: return "profile_invalid";
    case ProfileError::profile_version_unsupported: return "profile_version_unsupported";
    case ProfileError::profile_revision_conflict: return "profile_revision_conflict";
    case ProfileError::profile_store_busy: return "profile_store_busy";
    case ProfileError::profile_write_failed: return "profile_write_failed";
    case ProfileError::profile_commit_durability_unknown: return "profile_commit_durability_unknown";
    case ProfileError::profile_setup_recovery_required: return "profile_setup_recovery_required";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new error lacks its text.
  return "profile_invalid";
}

namespace profile_store {

std::optional<std::filesystem::path> native_home() { return home::native_home(); }

// The mode 0600 takes effect only when the flags include O_CREAT.
std::expected<files::UniqueFd, int> open_at(int dir_fd, std::string_view name, int flags) {
  return files::open_at(dir_fd, name, flags, 0600);
}

// Opens one folder level, creating it when missing. `private_dir` picks the check:
// files::is_private_dir, or merely owned by us and not writable by others.
std::expected<files::UniqueFd, ProfileError> child_directory(int parent_fd, std::string_view name,
                                                             bool private_dir) {
  // mkdir takes a C string and would stop at the zero byte, creating a folder with a shorter name
  // than the one asked for.
  if (name.find('\0') != std::string_view::npos) return fail(ProfileError::profile_directory_invalid);
  const std::string path(name);

  // Opened first: the folders exist on every call but the first, and the
  // open refuses a link or a file at the name as before.
  bool created = false;
  auto dir = open_at(parent_fd, name, O_RDONLY | O_DIRECTORY);
  if (!dir && dir.error() == ENOENT) {
    if (const int made = files::mkdir_at(parent_fd, path.c_str(), 0700); made == 0) {
      created = true;
    } else if (made != EEXIST) {
      // EEXIST means another process made the folder after the first open failed. That is no
      // error: the second open picks it up, and `created` stays false.
      return fail(ProfileError::profile_directory_invalid);
    }
    dir = open_at(parent_fd, name, O_RDONLY | O_DIRECTORY);
  }
  if (!dir) return fail(ProfileError::profile_directory_invalid);

  struct stat st {};
  // Checks the open descriptor and not the name, so the folder judged is the one handed back even
  // if the name changes meanwhile.
  if (::fstat(dir->get(), &st) != 0) return fail(ProfileError::profile_permissions_invalid);
  const bool ok = private_dir ? files::is_private_dir(st) : is_unwritable_dir(st);
  if (!ok) return fail(ProfileError::profile_permissions_invalid);

  // The new entry is only durable once its parent folder is flushed.
  if (created && files::full_flush(parent_fd) != 0) {
    return fail(ProfileError::profile_commit_durability_unknown);
  }
  return std::move(*dir);
}

// The number the next write would take, without taking it; another thread may get there first.
std::uint64_t current_sequence() { return SEQUENCE.load(); }

// Process 412 with sequence 7 gives ".profile-412-7.tmp". The process id separates processes, the
// sequence separates writes within one.
std::string temporary_name(std::uint64_t sequence) {
  return ".profile-" + std::to_string(::getpid()) + "-" + std::to_string(sequence) + ".tmp";
}

}  // namespace profile_store

std::expected<ProfileStore, ProfileError> ProfileStore::for_current_user() {
  const auto home = profile_store::native_home();
  if (!home) return fail(ProfileError::profile_home_unavailable);

  std::error_code ec;
  // Resolves links and fails when the home does not exist. Unlike the folders below it, the home
  // is never created.
  const auto canonical = std::filesystem::canonical(*home, ec);
  if (ec) return fail(ProfileError::profile_home_unavailable);

  auto home_fd = files::open_dir(canonical);
  if (!home_fd) return fail(ProfileError::profile_home_unavailable);

  struct stat st {};
  if (::fstat(home_fd->get(), &st) != 0) return fail(ProfileError::profile_permissions_invalid);
  // Write access to the home would let another user rename `.corvana`, whatever mode that folder
  // has itself.
  if (!is_unwritable_dir(st)) return fail(ProfileError::profile_permissions_invalid);

  auto corvana = profile_store::child_directory(home_fd->get(), profile_layout::kCorvanaDir, false);
  if (!corvana) return fail(corvana.error());
  auto connect = profile_store::child_directory(corvana->get(), profile_layout::kPavoConnectDir, false);
  if (!connect) return fail(connect.error());
  // Only this innermost folder has to pass the private check; the two above may be readable by
  // others.
  auto profiles = profile_store::child_directory(connect->get(), profile_layout::kProfilesDir, true);
  if (!profiles) return fail(profiles.error());

  // The home, `.corvana` and `pavo-connect` descriptors close here.
  return ProfileStore(std::move(*profiles));
}

// The lock file is created on first use and left in place. flock belongs to the opened file, not
// to its name, so deleting the file while it is held would let a second caller lock a fresh one.
std::expected<files::FileLock, ProfileError> ProfileStore::lock() const {
  auto file = profile_store::open_at(fd(), kProfileLockFile, O_RDWR | O_CREAT | O_NONBLOCK);
  if (!file) return fail(ProfileError::profile_permissions_invalid);

  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !files::is_private_file(st)) {
    return fail(ProfileError::profile_permissions_invalid);
  }
  // Never wait: whoever holds it (another process, or another handle of
  // this one) makes this call answer busy at once.
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return fail(ProfileError::profile_store_busy);
  // The descriptor moves into the result, and the lock lasts as long as it stays open.
  return files::FileLock(std::move(*file));
}

std::expected<files::FileLock, ProfileError> ProfileStore::lock_waiting(
    std::chrono::steady_clock::time_point deadline) const {
  // Only profile_store_busy counts as a reason to try again. Each attempt runs lock from the start
  // and opens the lock file anew.
  return profile_store::retry_while_busy(
      deadline, [&] { return lock(); },
      [](const auto& held) { return held.error() == ProfileError::profile_store_busy; });
}

// Drops the descriptor and the identity. No value means the file is missing; an empty string means
// it exists and is empty.
std::expected<std::optional<std::string>, ProfileError> ProfileStore::read_fixed(
    std::string_view name, std::size_t limit) const {
  auto held = read_fixed_held(name, limit);
  if (!held) return fail(held.error());
  return std::move(held->bytes);
}

std::expected<ProfileStore::HeldRead, ProfileError> ProfileStore::read_fixed_held(std::string_view name,
                                                                                  std::size_t limit) const {
  // Store files are single names inside `profiles`; anything else would
  // leave the folder.
  if (!text::safe_as_file_name(name)) return fail(ProfileError::profile_read_failed);

  // O_NONBLOCK keeps the open from waiting for a writer if the name is a pipe; the check below
  // then judges what was opened.
  auto file = profile_store::open_at(fd(), name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error() == ENOENT) return HeldRead{};
    return fail(ProfileError::profile_read_failed);
  }

  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !files::is_private_file(st)) {
    return fail(ProfileError::profile_permissions_invalid);
  }

  auto bytes = files::read_up_to(file->get(), limit);
  if (!bytes) return fail(ProfileError::profile_read_failed);
  // An oversized file is refused, not cut: with a limit of 100, 100 bytes pass and 101 fail.
  if (bytes->size() > limit) return fail(ProfileError::profile_invalid);

  // Writers replace store files by rename, but a file edited in place while
  // it was read must not be vouched for by the identity it had before.
  HeldRead out{std::move(*bytes), std::move(*file), std::nullopt};
  // The bytes are returned either way. If the file changed or the second fstat fails, only
  // `identity` stays empty.
  struct stat after {};
  if (::fstat(out.file.get(), &after) == 0 && files::identity_of(after) == files::identity_of(st)) {
    out.identity = files::identity_of(st);
  }
  return out;
}

std::expected<void, ProfileError> ProfileStore::write_bytes_with_limit(std::string_view name,
                                                                       std::string_view bytes,
                                                                       std::size_t limit) const {
  if (bytes.size() > limit) return fail(ProfileError::profile_invalid);
  if (!text::safe_as_file_name(name)) return fail(ProfileError::profile_write_failed);

  // fetch_add hands each write its own number, and a failed write uses one up too.
  const std::string temp = profile_store::temporary_name(SEQUENCE.fetch_add(1));
  auto written = files::atomic_write_at(fd(), name, temp, bytes, 0600);
  if (written) return {};
  switch (written.error()) {
    case files::AtomicWriteError::create_failed:
    case files::AtomicWriteError::write_failed:
    case files::AtomicWriteError::sync_failed:
    case files::AtomicWriteError::rename_failed:
      return fail(ProfileError::profile_write_failed);
    // Kept apart from the failures up to the rename, because here callers cannot assume that the
    // old content still stands.
    case files::AtomicWriteError::durability_unknown:
      return fail(ProfileError::profile_commit_durability_unknown);
  }
  return fail(ProfileError::profile_write_failed);
}

std::expected<std::optional<std::string>, ProfileError> ProfileStore::pending_bytes() const {
  return read_fixed(kPendingSetupFile, kPendingSetupLimit);
}

// Makes sure the file exists with mode 0600 before anyone opens it by path. O_EXCL tells a new
// file from an existing one, which is left untouched and needs no flush.
std::expected<std::filesystem::path, ProfileError> ProfileStore::database_path(std::string_view name) const {
  if (!text::safe_as_file_name(name)) return fail(ProfileError::profile_write_failed);
  const auto home = home::native_home();
  if (!home) return fail(ProfileError::profile_home_unavailable);
  auto created = files::open_at(dir_.get(), name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (created) {
    if (files::full_flush(created->get()) != 0) return fail(ProfileError::profile_write_failed);
    created->reset();
    // The new name must survive a crash as well as the file.
    if (files::full_flush(dir_.get()) != 0) return fail(ProfileError::profile_commit_durability_unknown);
  } else if (created.error() != EEXIST) {
    return fail(ProfileError::profile_write_failed);
  }
  return profile_layout::profiles_dir(*home) / std::string(name);
}

// Folds every failure into no value, for callers that do not need the reason.
std::optional<std::filesystem::path> ProfileStore::user_database_path(std::string_view name) {
  auto store = for_current_user();
  if (!store) return std::nullopt;
  auto path = store->database_path(name);
  if (!path) return std::nullopt;
  return std::move(*path);
}

}  // namespace pavo
