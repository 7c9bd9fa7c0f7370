// Verified reads of a project folder: what they promise, and how every path
// is opened, is said in vellum_workspace_verified.h.
#include "workspace/vellum_workspace_verified.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/diag.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "stores/pavo_project_runtime_projection.h"
#include "workspace/vellum_workspace.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;
using E = VerifiedReadError;

std::string_view code(VerifiedReadError error) {
  switch (error) {
    case E::project_invalid: return "vellum_state_project_invalid";
    case E::workspace_unavailable: return "vellum_state_workspace_unavailable";
    case E::workspace_unverified: return "vellum_state_workspace_unverified";
    case E::workspace_changed: return "vellum_state_workspace_changed";
    case E::workspace_read_failed: return "vellum_state_workspace_read_failed";
    case E::workspace_scan_failed: return "vellum_state_workspace_scan_failed";
  }
  return "vellum_state_workspace_unverified";
}

namespace {

using Clock = std::chrono::steady_clock;

using clock::ms_since;


bool is_executable(const struct stat& st) { return (st.st_mode & 0111) != 0; }

// The index takes its files this many at a time, in checkpoint order; the
// files of one folder among them share one walk to it.
constexpr std::size_t kIndexRunFiles = 64;

// The named components of a relative path, into `parts`: empty and "."
// components name nothing (the path rule has already refused "..").
void components_into(std::string_view relative_path, std::vector<std::string_view>& parts) {
  parts.clear();
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    std::size_t end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    const std::string_view part = relative_path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
}

std::vector<std::string_view> components_of(std::string_view relative_path) {
  std::vector<std::string_view> parts;
  components_into(relative_path, parts);
  return parts;
}

// Where a path of the project leads, found without following links.
struct Located {
  files::UniqueFd folder;  // the folder that holds the final component
  std::string name;        // the final component
  struct stat st {};       // its status, not following a link
};

// Walks from the root to the folder of the last component, opening each
// folder relative to the one before with O_NOFOLLOW. Nothing when some
// component does not exist. A component that is a link, or a final object
// that is not a regular file, is "changed": it is not a file the folder scan
// could have seen. A component that exists but cannot be opened or examined
// is a read failure, as is a file where a folder should be.
//
// The walk to the folder and the status of the final component are two
// steps, so that a caller looking up many files of one folder can walk to it
// once: `open_folder_of` then `status_in` give exactly what `locate` gives.
VerifiedResult<std::optional<files::UniqueFd>> open_folder_of(const fs::path& root,
                                                              std::span<const std::string_view> parts) {
  using Answer = VerifiedResult<std::optional<files::UniqueFd>>;
  auto folder = files::open_dir(root);
  if (!folder) {
    if (folder.error() == ENOENT) return std::optional<files::UniqueFd>{};
    if (folder.error() == ELOOP || folder.error() == ENOTDIR) return std::unexpected(E::workspace_changed);
    return std::unexpected(E::workspace_read_failed);
  }
  // The root itself is a folder, never a file of the checkpoint.
  if (parts.empty()) return std::unexpected(E::workspace_changed);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = files::open_at(folder->get(), parts[i], O_RDONLY | O_DIRECTORY);
    if (next) {
      folder = std::move(next);
      continue;
    }
    // Tell apart what the component is, again without following it.
    const std::string name(parts[i]);
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Answer(std::optional<files::UniqueFd>{}) : std::unexpected(E::workspace_read_failed);
    if (S_ISLNK(st.st_mode)) return std::unexpected(E::workspace_changed);
    return std::unexpected(E::workspace_read_failed);
  }
  return std::optional<files::UniqueFd>(std::move(*folder));
}

// The status of `name` in the open folder, not following a link: nothing
// when it does not exist; a regular file or "changed".
VerifiedResult<bool> status_in(int folder, const std::string& name, struct stat& st) {
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? VerifiedResult<bool>(false) : std::unexpected(E::workspace_read_failed);
  if (!S_ISREG(st.st_mode)) return std::unexpected(E::workspace_changed);
  return true;
}

VerifiedResult<std::optional<Located>> locate(const fs::path& root, std::string_view relative_path) {
  const auto parts = components_of(relative_path);
  auto folder = open_folder_of(root, parts);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::optional<Located>{};
  Located located;
  located.name = std::string(parts.back());
  auto found = status_in((*folder)->get(), located.name, located.st);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Located>{};
  located.folder = std::move(**folder);
  return std::optional<Located>(std::move(located));
}

// Opens the located regular file for reading. O_NONBLOCK: should the entry
// have been swapped for a pipe since its status was taken, the open must not
// wait for a writer; the descriptor's own status decides what was opened.
VerifiedResult<files::UniqueFd> open_located(Located& located, struct stat& st) {
  auto fd = files::open_at(located.folder.get(), located.name, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error() == ELOOP ? E::workspace_changed : E::workspace_read_failed);
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(E::workspace_read_failed);
  if (!S_ISREG(st.st_mode)) return std::unexpected(E::workspace_changed);
  return std::move(*fd);
}

// The whole file, read straight into one buffer sized from its status.
VerifiedResult<std::string> read_all(int fd, const struct stat& st) {
  auto bytes = read_open_file(fd, st);
  if (!bytes) return std::unexpected(E::workspace_read_failed);
  return std::move(*bytes);
}

VerifiedResult<std::filesystem::path> resolve_root(std::string_view project_id) {
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return std::unexpected(E::workspace_unavailable);
  return std::move(*root);
}

// The root of a project whose file at `relative_path` is to be read.
VerifiedResult<std::filesystem::path> root_for_file(std::string_view project_id, std::string_view relative_path) {
  if (!valid_project_id(project_id) || !valid_observation_path(relative_path))
    return std::unexpected(E::project_invalid);
  return resolve_root(project_id);
}

// Reads the open file to its end, handing each piece read to `piece`
// (bytes, count). False when a read fails.
template <class Piece>
bool read_in_pieces(int fd, Piece&& piece) {
  std::unique_ptr<char[]> buffer(new char[kScanBufferBytes]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kScanBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    piece(buffer.get(), static_cast<std::size_t>(n));
  }
}

VerifiedResult<std::shared_ptr<const WorkspaceCheckpoint>> stored_checkpoint(std::string_view project_id) {
  auto loaded = load_checkpoint_shared(project_id);
  if (!loaded || !*loaded) return std::unexpected(E::workspace_unverified);
  return std::move(*loaded);
}

}  // namespace

VerifiedResult<std::optional<VerifiedWorkspaceFile>> verified_file_at(const fs::path& root,
                                                                      std::string_view relative_path,
                                                                      std::optional<std::string_view> expected_hash) {
  try {
    auto located = locate(root, relative_path);
    if (!located) return std::unexpected(located.error());
    if (!located->has_value()) {
      if (expected_hash) return std::unexpected(E::workspace_changed);
      return std::optional<VerifiedWorkspaceFile>{};
    }
    struct stat st {};
    auto fd = open_located(**located, st);
    if (!fd) return std::unexpected(fd.error());
    auto bytes = read_all(fd->get(), st);
    if (!bytes) return std::unexpected(bytes.error());
    if (expected_hash && hash::sha256_hex(*bytes) != *expected_hash) return std::unexpected(E::workspace_changed);
    return std::optional<VerifiedWorkspaceFile>(
        VerifiedWorkspaceFile{std::string(relative_path), std::move(*bytes), is_executable(st)});
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_read_failed);
  }
}

VerifiedResult<std::optional<std::string>> verified_hash_at(const fs::path& root, std::string_view relative_path) {
  try {
    auto located = locate(root, relative_path);
    if (!located) return std::unexpected(located.error());
    if (!located->has_value()) return std::optional<std::string>{};
    struct stat st {};
    auto fd = open_located(**located, st);
    if (!fd) return std::unexpected(fd.error());
    hash::Sha256 sha;
    if (!read_in_pieces(fd->get(), [&](const char* bytes, std::size_t n) { sha.update(bytes, n); }))
      return std::unexpected(E::workspace_read_failed);
    return std::optional<std::string>(sha.finish_hex());
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_read_failed);
  }
}

VerifiedResult<std::optional<VerifiedWorkspaceFile>> verified_file(std::string_view project_id,
                                                                   std::string_view relative_path,
                                                                   std::optional<std::string_view> expected_hash) {
  auto root = root_for_file(project_id, relative_path);
  if (!root) return std::unexpected(root.error());
  return verified_file_at(*root, relative_path, expected_hash);
}

VerifiedResult<std::optional<VerifiedFileDigest>> verified_file_digest(std::string_view project_id,
                                                                       std::string_view relative_path,
                                                                       std::optional<std::string_view> expected_hash,
                                                                       std::size_t keep_limit) {
  auto root = root_for_file(project_id, relative_path);
  if (!root) return std::unexpected(root.error());
  try {
    auto located = locate(*root, relative_path);
    if (!located) return std::unexpected(located.error());
    if (!located->has_value()) {
      if (expected_hash) return std::unexpected(E::workspace_changed);
      return std::optional<VerifiedFileDigest>{};
    }
    struct stat st {};
    auto fd = open_located(**located, st);
    if (!fd) return std::unexpected(fd.error());
    VerifiedFileDigest digest;
    digest.executable = is_executable(st);
    std::string kept;
    bool keeping = true;
    hash::Sha256 sha;
    const bool read = read_in_pieces(fd->get(), [&](const char* bytes, std::size_t got) {
      sha.update(bytes, got);
      digest.byte_len += got;
      if (keeping && digest.byte_len <= keep_limit) {
        kept.append(bytes, got);
      } else if (keeping) {
        keeping = false;
        std::string().swap(kept);
      }
    });
    if (!read) return std::unexpected(E::workspace_read_failed);
    digest.sha256 = sha.finish_hex();
    if (expected_hash && digest.sha256 != *expected_hash) return std::unexpected(E::workspace_changed);
    if (keeping) digest.bytes = std::move(kept);
    return std::optional<VerifiedFileDigest>(std::move(digest));
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_read_failed);
  }
}

VerifiedResult<VerifiedWorkspaceSnapshot> verified_snapshot(std::string_view project_id) {
  const auto started = Clock::now();
  if (!valid_project_id(project_id)) return std::unexpected(E::project_invalid);
  auto stored = stored_checkpoint(project_id);
  if (!stored) return std::unexpected(stored.error());
  const std::shared_ptr<const WorkspaceCheckpoint>& checkpoint = *stored;
  auto root = resolve_root(project_id);
  if (!root) return std::unexpected(root.error());

  const auto first_scan_started = Clock::now();
  auto first = scan_tree(*root);
  if (!first) return std::unexpected(E::workspace_scan_failed);
  if (*first != checkpoint->entries) return std::unexpected(E::workspace_changed);
  const std::uint64_t initial_scan_ms = ms_since(first_scan_started);

  const auto verify_started = Clock::now();
  VerifiedWorkspaceSnapshot snapshot;
  std::uint64_t verified_bytes = 0;
  try {
    snapshot.files.reserve(checkpoint->entries.size());
    for (const auto& [path, expected] : checkpoint->entries) {
      auto located = locate(*root, path);
      if (!located) return std::unexpected(located.error());
      // Every listed file was just seen by the scan: its absence now is a
      // failure to read it, not a mere difference.
      if (!located->has_value()) return std::unexpected(E::workspace_read_failed);
      struct stat st {};
      auto fd = open_located(**located, st);
      if (!fd) return std::unexpected(fd.error());
      auto bytes = read_all(fd->get(), st);
      if (!bytes) return std::unexpected(bytes.error());
      if (hash::sha256_hex(*bytes) != expected) return std::unexpected(E::workspace_changed);
      verified_bytes = saturating_add(verified_bytes, bytes->size());
      snapshot.files.push_back(VerifiedWorkspaceFile{path, std::move(*bytes), is_executable(st)});
    }
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_read_failed);
  }
  const std::uint64_t byte_verify_ms = ms_since(verify_started);

  const auto final_scan_started = Clock::now();
  auto second = scan_tree(*root);
  if (!second) return std::unexpected(E::workspace_scan_failed);
  if (*second != checkpoint->entries) return std::unexpected(E::workspace_changed);
  const std::uint64_t final_scan_ms = ms_since(final_scan_started);

  diag::line(fmt::format(
      "S7_VERIFIED_SNAPSHOT_TIMING project={} files={} initial_scan_ms={} byte_verify_ms={} verified_bytes={} "
      "final_scan_ms={} total_ms={}",
      diag::escape(project_id), snapshot.files.size(), initial_scan_ms, byte_verify_ms, verified_bytes,
      final_scan_ms, ms_since(started)));
  snapshot.coverage_policy_version = checkpoint->coverage_policy_version;
  snapshot.checkpoint_id = checkpoint->checkpoint_id;
  return snapshot;
}

VerifiedResult<VerifiedWorkspaceIndex> verified_checkpoint_index(std::string_view project_id) {
  if (!valid_project_id(project_id)) return std::unexpected(E::project_invalid);
  auto stored = stored_checkpoint(project_id);
  if (!stored) return std::unexpected(stored.error());
  const std::shared_ptr<const WorkspaceCheckpoint>& checkpoint = *stored;
  auto root = resolve_root(project_id);
  if (!root) return std::unexpected(root.error());
  if (root_identity(*root) != checkpoint->root_identity) return std::unexpected(E::workspace_changed);

  VerifiedWorkspaceIndex index;
  try {
    // The id is recomputed on one worker while the others look the files up:
    // a wrong id still decides before any file, as if it had been checked
    // first, and looking files up changes nothing. A record whose id was
    // proved before (built from its fields by a pass, or recomputed by an
    // earlier read) needs no second proof: a record is never changed. The files are looked up
    // several at a time; the first failing entry in checkpoint order decides,
    // as if they had been looked up one by one (every entry before a failing
    // one has been looked up). Within a run of files taken together, those
    // of one folder (told apart by their named components, as the walk takes
    // them) share one walk to it, and each file costs one status call.
    std::vector<const ScanEntries::value_type*> entries;
    entries.reserve(checkpoint->entries.size());
    for (const auto& entry : checkpoint->entries) entries.push_back(&entry);
    const std::size_t runs = (entries.size() + kIndexRunFiles - 1) / kIndexRunFiles;
    index.files.resize(entries.size());
    std::vector<std::optional<E>> errors(entries.size());
    const bool proved = checkpoint_id_proved(project_id, checkpoint);
    std::optional<std::string> recomputed;
    if (proved) recomputed = checkpoint->checkpoint_id;
    auto look_up_run = [&](std::size_t r) {
      const std::size_t begin = r * kIndexRunFiles;
      const std::size_t end = std::min(entries.size(), begin + kIndexRunFiles);
      try {
        std::vector<std::string_view> folder_parts;  // of the file that opened `folder`
        std::vector<std::string_view> parts;
        std::optional<VerifiedResult<std::optional<files::UniqueFd>>> folder;
        std::string name;
        for (std::size_t i = begin; i < end; ++i) {
          const auto& [path, sha256] = *entries[i];
          components_into(path, parts);
          const bool same_folder = folder && !folder_parts.empty() && folder_parts.size() == parts.size() &&
                                   std::equal(parts.begin(), parts.end() - 1, folder_parts.begin());
          if (!same_folder) {
            folder = open_folder_of(*root, parts);
            folder_parts.swap(parts);
          }
          const auto& opened = *folder;
          if (!opened) {
            errors[i] = opened.error();
            continue;
          }
          if (!*opened) {
            errors[i] = E::workspace_read_failed;
            continue;
          }
          name.assign(same_folder ? parts.back() : folder_parts.back());
          struct stat st {};
          auto found = status_in((*opened)->get(), name, st);
          if (!found) {
            errors[i] = found.error();
          } else if (!*found) {
            errors[i] = E::workspace_read_failed;
          } else {
            index.files[i] =
                VerifiedWorkspaceIndexFile{path, sha256, static_cast<std::uint64_t>(st.st_size), is_executable(st)};
          }
        }
      } catch (const std::exception&) {
        for (std::size_t i = begin; i < end; ++i) {
          if (!errors[i]) errors[i] = E::workspace_read_failed;
        }
      }
      for (std::size_t i = begin; i < end; ++i) {
        if (errors[i]) return false;
      }
      return true;
    };
    parallel::for_each_index(runs + 1, parallel::worker_count_for(entries.size(), 256),
                             [&](std::size_t, std::size_t item) {
                               if (item > 0) return look_up_run(item - 1);
                               if (proved) return true;
                               recomputed = checkpoint_id_for(project_id, checkpoint->root_identity,
                                                              checkpoint->entries);
                               return recomputed && *recomputed == checkpoint->checkpoint_id;
                             });
    if (!recomputed || *recomputed != checkpoint->checkpoint_id) return std::unexpected(E::workspace_unverified);
    if (!proved) note_checkpoint_id_proved(project_id, checkpoint);
    for (const auto& error : errors) {
      if (error) return std::unexpected(*error);
    }
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_read_failed);
  }
  index.coverage_policy_version = checkpoint->coverage_policy_version;
  index.checkpoint_id = checkpoint->checkpoint_id;
  return index;
}

}  // namespace pavo::vellum_workspace
