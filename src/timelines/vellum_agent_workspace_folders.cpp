// Isolated workspace folders: their ids and paths, private folders, the
// materialisation of a state through a staging folder, the opening of an
// isolated room, the scan of a workspace for a capture, and the removal of
// a released workspace. Every step works on descriptors and follows no link.
#include "timelines/vellum_agent_workspace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "core/files.h"
#include "core/folder_walk.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/random.h"
#include "core/text.h"
#include "states/state_folder_writer.h"
#include "stores/profile_layout.h"
#include "timelines/vellum_agent_workspace_internal.h"

namespace pavo::vellum_agent_workspace {
namespace {

// ---- folders ------------------------------------------------------------------------------------

// Removes `name` in `parent_fd` with everything below it. Every step works
// on descriptors and never follows a link: a link met anywhere is removed
// itself, never what it points at.
bool remove_tree_at(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT;
  auto dir = files::open_at(parent_fd, name, O_RDONLY | O_DIRECTORY);
  if (!dir) return false;
  const auto unlink = [](int at, const std::string& entry, int flags) {
    return ::unlinkat(at, entry.c_str(), flags) == 0 || errno == ENOENT ? 0 : errno;
  };
  folder_walk::Hooks hooks;
  // A folder is left once everything in it is gone.
  hooks.left = [&](const folder_walk::Entry& entry) { return unlink(entry.dir_fd, entry.name, AT_REMOVEDIR); };
  const int walked = folder_walk::walk(
      dir->get(), "",
      [&](const folder_walk::Entry& entry) {
        return entry.kind == folder_walk::Kind::folder ? 0 : unlink(entry.dir_fd, entry.name, 0);
      },
      hooks);
  dir->reset();
  if (walked != 0) return false;
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The private-folder check, answering the folder opened without following
// a link so that later steps work on exactly the folder that was checked.
RoomResult<files::UniqueFd> private_directory(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Another materialisation may create it at the same moment.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error::store_unavailable);
  }
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::store_unavailable);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::write_denied);
  auto dir = files::open_dir(path);
  if (!dir) {
    return fail(dir.error() == ELOOP || dir.error() == ENOTDIR ? Error::write_denied : Error::store_unavailable);
  }
  struct stat opened {};
  if (::fstat(dir->get(), &opened) != 0) return fail(Error::store_unavailable);
  // Replaced between the lookup and the opening.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || opened.st_uid != ::geteuid()) {
    return fail(Error::write_denied);
  }
  if (::fchmod(dir->get(), 0700) != 0) return fail(Error::store_unavailable);
  return std::move(*dir);
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t slash = path.find('/', begin);
    parts.emplace_back(path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return parts;
}

// Writes the state below the staging folder: a file that cannot be written
// is a failed store, bytes that contradict their hash a conflict.
RoomResult<void> write_state_files(std::string_view project_id, std::string_view state_root, int staging_fd) {
  auto written = state_folder_writer::write_state(project_id, state_root, staging_fd);
  if (!written) {
    return fail(written.error() == state_folder_writer::WriteError::content_mismatch ? Error::conflict
                                                                                      : Error::store_unavailable);
  }
  return {};
}

// ---- scanning ----------------------------------------------------------------------------------

// The relative path of a file from its on-disk path below the workspace.
RoomResult<std::string> scanned_relative_path(const std::string& on_disk) {
  if (on_disk.empty() || !text::valid_utf8(on_disk)) return fail(Error::invalid);
  std::string path = on_disk;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() == '/') return fail(Error::invalid);
  for (const auto& part : split_path(path)) {
    if (part.empty() || part == "." || part == "..") return fail(Error::invalid);
  }
  return path;
}

// The workspace's regular files into `out`. Folders excluded from captures
// are not entered; a link or special file anywhere, or a file of another
// user, refuses the whole scan.
RoomResult<void> scan_files(int dir_fd, const fs::path& root, std::vector<StateFileInput>& out) {
  std::optional<Error> refused;
  const auto refuse = [&](Error error) {
    refused = error;
    return ECANCELED;
  };
  const int walked = folder_walk::walk(dir_fd, "", [&](const folder_walk::Entry& entry) -> int {
    if (entry.kind == folder_walk::Kind::other) return refuse(Error::write_denied);
    if (entry.kind == folder_walk::Kind::folder) {
      const bool excluded = text::valid_utf8(entry.name) && profile_layout::excluded_folder_name(entry.name);
      return excluded ? folder_walk::kLeaveOut : 0;
    }
    struct stat st {};
    if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return refuse(Error::store_unavailable);
    }
    // Replaced since the listing, or not the user's own.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return refuse(Error::write_denied);
    auto relative = scanned_relative_path(entry.relative);
    if (!relative) return refuse(relative.error());
    StateFileInput input;
    input.executable = (st.st_mode & 0111) != 0;
    if (*relative == entry.relative) {
      input.content = StateFileSource{root, *relative};
    } else {
      auto file = files::open_at(entry.dir_fd, entry.name, O_RDONLY);
      if (!file) return refuse(Error::store_unavailable);
      auto bytes = files::read_up_to(file->get(), SIZE_MAX);
      if (!bytes) return refuse(Error::store_unavailable);
      input.content = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
    input.relative_path = std::move(*relative);
    out.push_back(std::move(input));
    return 0;
  });
  if (refused) return fail(*refused);
  if (walked != 0) return fail(Error::store_unavailable);
  return {};
}

}  // namespace

bool remove_tree(const fs::path& path) {
  auto parent = files::open_dir(path.parent_path());
  if (!parent) return false;
  return remove_tree_at(parent->get(), path.filename().string());
}

RoomResult<void> remove_workspace_folder(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::store_unavailable);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::write_denied);
  if (!remove_tree(path)) return fail(Error::store_unavailable);
  return {};
}

std::shared_mutex& rooms_in_use() {
  static std::shared_mutex gate;
  return gate;
}

// ==== workspace identifiers and folders =======================================================

RoomResult<std::string> new_workspace_id() {
  auto digits = random::random_id_hex();
  if (!digits) return fail(Error::store_unavailable);
  return std::string(kWorkspaceIdPrefix) + *digits;
}

RoomResult<fs::path> isolated_workspace_root(std::string_view project_id, std::string_view workspace_id) {
  return guarded([&]() -> RoomResult<fs::path> {
    // The id becomes one folder name below the project's folder: "." or
    // ".." (id characters both) would name the project folder or its parent,
    // and the write path and the release must never get those.
    if (!valid_room_id(workspace_id) || workspace_id == "." || workspace_id == "..") return fail(Error::invalid);
    auto home = home::native_home();
    if (!home) return fail(Error::store_unavailable);
    return profile_layout::agent_workspaces_dir(*home) / hash::sha256_hex(project_id) / std::string(workspace_id);
  });
}

RoomResult<void> ensure_private_directory(const fs::path& path) {
  return guarded([&]() -> RoomResult<void> {
    auto dir = private_directory(path);
    if (!dir) return fail(dir.error());
    return {};
  });
}

// ==== isolated workspaces =====================================================================

RoomResult<fs::path> materialize_isolated_workspace(std::string_view project_id, std::string_view state_root,
                                                    std::string_view workspace_id) {
  return guarded([&]() -> RoomResult<fs::path> {
    if (auto verified = verify_restorable(project_id, state_root); !verified) return fail(verified.error());
    auto root = isolated_workspace_root(project_id, workspace_id);
    if (!root) return fail(root.error());
    const fs::path project_dir = root->parent_path();
    if (auto workspaces = private_directory(project_dir.parent_path()); !workspaces) return fail(workspaces.error());
    auto project_fd = private_directory(project_dir);
    if (!project_fd) return fail(project_fd.error());
    const int parent = project_fd->get();
    const std::string name(workspace_id);
    const std::string staging = "." + name + ".staging";

    // A workspace folder is never reused or overwritten (a link at its name
    // included).
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(Error::conflict);
    if (errno != ENOENT) return fail(Error::store_unavailable);
    // A staging folder left by an interrupted materialisation of this id.
    if (!remove_tree_at(parent, staging)) return fail(Error::store_unavailable);
    if (::mkdirat(parent, staging.c_str(), 0777) != 0) return fail(Error::store_unavailable);
    auto staging_fd = files::open_at(parent, staging, O_RDONLY | O_DIRECTORY);
    if (!staging_fd || ::fchmod(staging_fd->get(), 0700) != 0) return fail(Error::store_unavailable);

    auto written = write_state_files(project_id, state_root, staging_fd->get());
    staging_fd->reset();
    if (written && ::renameat2(parent, staging.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
      written = fail(errno == EEXIST ? Error::conflict : Error::store_unavailable);
    }
    if (!written) {
      remove_tree_at(parent, staging);
      return fail(written.error());
    }
    return std::move(*root);
  });
}

RoomResult<std::optional<RoomAssignment>> isolated_open_precheck_locked(const LockedProfiles& locked,
                                                                        std::string_view project_id,
                                                                        std::string_view session_principal_id,
                                                                        std::string_view timeline_id) {
  return guarded([&]() -> RoomResult<std::optional<RoomAssignment>> {
    auto registry = load_registry(locked);
    if (!registry) return fail(registry.error());
    if (released_and_dropped(*registry, project_id, session_principal_id)) return fail(Error::conflict);
    if (const RoomLease* own = find_lease(*registry, project_id, session_principal_id)) {
      if (own->status != RoomLeaseStatus::active) return fail(Error::conflict);
      if (own->room_kind == RoomKind::canonical) return std::optional<RoomAssignment>();
      if (own->timeline_id == timeline_id) {
        return std::optional<RoomAssignment>(assignment_for(project_id, registry->revision, own));
      }
      return fail(Error::conflict);
    }
    if (holds_live_lease(*registry, session_principal_id)) return fail(Error::conflict);
    for (const auto& lease : registry->leases) {
      if (live(lease) && lease.room_kind == RoomKind::isolated && lease.project_id == project_id &&
          lease.timeline_id == timeline_id) {
        return fail(Error::conflict);
      }
    }
    return std::optional<RoomAssignment>();
  });
}

std::shared_lock<std::shared_mutex> hold_rooms_for_write() { return std::shared_lock(rooms_in_use()); }

RoomResult<RoomAssignment> open_isolated(std::string_view project_id, std::string_view session_principal_id,
                                         std::string_view timeline_id, std::string_view expected_state_root) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_room_id(timeline_id) ||
        !valid_hex64(expected_state_root)) {
      return fail(Error::invalid);
    }
    auto timeline = vellum_timeline::get_timeline(project_id, timeline_id);
    if (!timeline) return fail(Error::store_unavailable);
    if (!*timeline || (*timeline)->status != TimelineStatus::active ||
        (*timeline)->current_state_root != expected_state_root) {
      return fail(Error::conflict);
    }
    auto store = open_store();
    if (!store) return fail(store.error());
    auto held = in_room(*store, [&](const LockedProfiles& locked) {
      return isolated_open_precheck_locked(locked, project_id, session_principal_id, timeline_id);
    });
    if (!held) return fail(held.error());
    if (*held) return std::move(**held);

    auto workspace_id = new_workspace_id();
    if (!workspace_id) return fail(workspace_id.error());
    auto folder = materialize_isolated_workspace(project_id, expected_state_root, *workspace_id);
    if (!folder) return fail(folder.error());
    // A canonical room given up for this one must not be written after.
    std::unique_lock no_write_in_flight(rooms_in_use());
    auto bound = in_room(*store, [&](const LockedProfiles& locked) {
      return bind_isolated_locked(locked, project_id, session_principal_id, timeline_id, *workspace_id);
    });
    no_write_in_flight.unlock();
    if (!bound) {
      remove_tree(*folder);
      return fail(bound.error());
    }
    return bound;
  });
}

RoomResult<std::vector<StateFileInput>> scan_isolated_workspace(const fs::path& workspace_root) {
  return guarded([&]() -> RoomResult<std::vector<StateFileInput>> {
    struct stat st {};
    if (::lstat(workspace_root.c_str(), &st) != 0) return fail(Error::store_unavailable);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::write_denied);
    auto root = files::open_dir(workspace_root);
    if (!root) return fail(root.error() == ELOOP ? Error::write_denied : Error::store_unavailable);
    std::vector<StateFileInput> files;
    if (auto scanned = scan_files(root->get(), workspace_root, files); !scanned) return fail(scanned.error());
    std::stable_sort(files.begin(), files.end(), [](const StateFileInput& a, const StateFileInput& b) {
      return a.relative_path < b.relative_path;
    });
    return files;
  });
}

}  // namespace pavo::vellum_agent_workspace
