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

// The index takes its files this many at a time, in checkpoint order.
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

// Why the root would not open as a folder: nothing there (no error), a link
// or a file in its place ("changed"), or a failed read.
std::optional<E> root_open_failure(int error) {
  if (error == ENOENT) return std::nullopt;
  if (error == ELOOP || error == ENOTDIR) return E::workspace_changed;
  return E::workspace_read_failed;
}

// Why `name` in `parent` would not open as a folder, told without following
// it: nothing there (no error), a link ("changed"), or a failed read.
std::optional<E> folder_open_failure(int parent, std::string_view name) {
  const std::string text(name);
  struct stat st {};
  if (::fstatat(parent, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::nullopt : std::optional<E>(E::workspace_read_failed);
  if (S_ISLNK(st.st_mode)) return E::workspace_changed;
  return E::workspace_read_failed;
}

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
  auto folder = files::open_dir(root);
  if (!folder) {
    if (auto error = root_open_failure(folder.error())) return std::unexpected(*error);
    return std::optional<files::UniqueFd>{};
  }
  // The root itself is a folder, never a file of the checkpoint.
  if (parts.empty()) return std::unexpected(E::workspace_changed);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = files::open_at(folder->get(), parts[i], O_RDONLY | O_DIRECTORY);
    if (!next) {
      if (auto error = folder_open_failure(folder->get(), parts[i])) return std::unexpected(*error);
      return std::optional<files::UniqueFd>{};
    }
    folder = std::move(next);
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

// The folders open on one thread's way through the checkpoint: the root,
// and those from it to the last file's folder, stay open, so that the next
// file costs only the opens where its folder's path differs. What it gives
// for a file is what `open_folder_of` gives.
class FolderChain {
 public:
  explicit FolderChain(const fs::path& root) : root_(&root) {}

  // The open folder that holds the last of `parts`, or -1 when a folder on
  // the way does not exist.
  VerifiedResult<int> folder_of(std::span<const std::string_view> parts) {
    if (!root_fd_.valid()) {
      auto opened = files::open_dir(*root_);
      if (!opened) {
        if (auto error = root_open_failure(opened.error())) return std::unexpected(*error);
        return -1;
      }
      root_fd_ = std::move(*opened);
    }
    // The root itself is a folder, never a file of the checkpoint.
    if (parts.empty()) return std::unexpected(E::workspace_changed);
    const std::size_t depth = parts.size() - 1;
    std::size_t kept = 0;
    while (kept < depth && kept < names_.size() && names_[kept] == parts[kept]) ++kept;
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(kept), names_.end());
    folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(kept), folders_.end());
    for (std::size_t i = kept; i < depth; ++i) {
      const int parent = i == 0 ? root_fd_.get() : folders_.back().get();
      auto next = files::open_at(parent, parts[i], O_RDONLY | O_DIRECTORY);
      if (!next) {
        if (auto error = folder_open_failure(parent, parts[i])) return std::unexpected(*error);
        return -1;
      }
      names_.emplace_back(parts[i]);
      folders_.push_back(std::move(*next));
    }
    return depth == 0 ? root_fd_.get() : folders_.back().get();
  }

 private:
  const fs::path* root_;
  files::UniqueFd root_fd_;
  std::vector<std::string> names_;       // the open folders' names, outermost first
  std::vector<files::UniqueFd> folders_;  // and the folders
};

// What the index found for one file, in one byte.
enum class IndexOutcome : std::uint8_t { regular, executable, changed, read_failed };

IndexOutcome outcome_of(E error) {
  return error == E::workspace_changed ? IndexOutcome::changed : IndexOutcome::read_failed;
}

std::optional<E> error_of(IndexOutcome outcome) {
  switch (outcome) {
    case IndexOutcome::regular:
    case IndexOutcome::executable: return std::nullopt;
    case IndexOutcome::changed: return E::workspace_changed;
    case IndexOutcome::read_failed: return E::workspace_read_failed;
  }
  return E::workspace_read_failed;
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

VerifiedResult<VerifiedWorkspaceIndex> verified_checkpoint_index_into(std::string_view project_id,
                                                                      VerifiedIndexSink& sink) {
  if (!valid_project_id(project_id)) return std::unexpected(E::project_invalid);
  auto stored = stored_checkpoint(project_id);
  if (!stored) return std::unexpected(stored.error());
  const std::shared_ptr<const WorkspaceCheckpoint>& checkpoint = *stored;
  auto root = resolve_root(project_id);
  if (!root) return std::unexpected(root.error());
  if (root_identity(*root) != checkpoint->root_identity) return std::unexpected(E::workspace_changed);

  VerifiedWorkspaceIndex index;
  try {
    // The id is recomputed on one worker, and the sink started on another,
    // while the others look the files up: a wrong id still decides before
    // any file, as if it had been checked first, and looking files up
    // changes nothing. A record whose id was proved before (built from its
    // fields by a pass, or recomputed by an earlier read) needs no second
    // proof: a record is never changed. The files are looked up a run at a
    // time; the first failing entry in checkpoint order decides, as if they
    // had been looked up one by one (every entry before a failing one has
    // been looked up). Only once all passed are they handed to the sink, a
    // run at a time as well. Each file costs one status call.
    using Entry = ScanEntries::const_iterator;
    const std::size_t count = checkpoint->entries.size();
    const std::size_t runs = (count + kIndexRunFiles - 1) / kIndexRunFiles;
    std::vector<Entry> run_starts;
    run_starts.reserve(runs);
    {
      Entry it = checkpoint->entries.begin();
      for (std::size_t i = 0; i < count; ++i, ++it) {
        if (i % kIndexRunFiles == 0) run_starts.push_back(it);
      }
    }
    // Each file's size and what its status showed, written once by the
    // worker that looked it up: left uninitialised here, so that the
    // workers, not this thread alone, touch the new memory.
    auto sizes = std::make_unique_for_overwrite<std::uint64_t[]>(count);
    auto outcomes = std::make_unique_for_overwrite<IndexOutcome[]>(count);
    const bool proved = checkpoint_id_proved(project_id, checkpoint);
    std::optional<std::string> recomputed;
    if (proved) recomputed = checkpoint->checkpoint_id;
    const std::size_t workers = parallel::worker_count_for(count, 256);
    std::vector<FolderChain> chains;
    chains.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) chains.emplace_back(*root);
    auto look_up_run = [&](std::size_t worker, std::size_t r) {
      const std::size_t begin = r * kIndexRunFiles;
      const std::size_t end = std::min(count, begin + kIndexRunFiles);
      FolderChain& chain = chains[worker];
      bool passed = true;
      std::size_t i = begin;
      try {
        std::vector<std::string_view> parts;
        std::string name;
        // The folder found for the file before, and that file's path up to
        // its last slash, when its last part was a plain name.
        std::optional<VerifiedResult<int>> folder;
        std::optional<std::string_view> folder_text;
        Entry it = run_starts[r];
        for (; i < end; ++i, ++it) {
          const std::string_view path = it->first;
          const std::size_t slash = path.rfind('/');
          const std::string_view text = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
          const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
          const bool plain = !last.empty() && last != ".";
          if (plain && folder && folder_text == text) {
            // The same folder, written the same way: found already.
            name.assign(last);
          } else {
            components_into(path, parts);
            folder = chain.folder_of(parts);
            if (!parts.empty()) name.assign(parts.back());
            folder_text = plain ? std::optional<std::string_view>(text) : std::nullopt;
          }
          IndexOutcome outcome = IndexOutcome::regular;
          struct stat st {};
          if (!*folder) {
            outcome = outcome_of(folder->error());
          } else if (**folder < 0) {
            outcome = IndexOutcome::read_failed;
          } else {
            auto found = status_in(**folder, name, st);
            if (!found) {
              outcome = outcome_of(found.error());
            } else if (!*found) {
              outcome = IndexOutcome::read_failed;
            } else if (is_executable(st)) {
              outcome = IndexOutcome::executable;
            }
          }
          sizes[i] = outcome == IndexOutcome::regular || outcome == IndexOutcome::executable
                         ? static_cast<std::uint64_t>(st.st_size)
                         : 0;
          outcomes[i] = outcome;
          passed = passed && (outcome == IndexOutcome::regular || outcome == IndexOutcome::executable);
        }
      } catch (const std::exception&) {
        for (; i < end; ++i) {
          sizes[i] = 0;
          outcomes[i] = IndexOutcome::read_failed;
        }
        passed = false;
      }
      return passed;
    };
    constexpr std::size_t kFirstRun = 2;
    parallel::for_each_index(runs + kFirstRun, workers, [&](std::size_t worker, std::size_t item) {
      if (item >= kFirstRun) return look_up_run(worker, item - kFirstRun);
      if (item == 1) {
        sink.start(count);
        return true;
      }
      if (proved) return true;
      recomputed = checkpoint_id_for(project_id, checkpoint->root_identity, checkpoint->entries);
      return recomputed && *recomputed == checkpoint->checkpoint_id;
    });
    if (!recomputed || *recomputed != checkpoint->checkpoint_id) return std::unexpected(E::workspace_unverified);
    if (!proved) note_checkpoint_id_proved(project_id, checkpoint);
    chains = decltype(chains)();
    // Runs are handed out in order and stop only after a failing one, so
    // every run before the first failure was looked up: the first failure in
    // checkpoint order is met before any position left unwritten.
    for (std::size_t i = 0; i < count; ++i) {
      if (auto error = error_of(outcomes[i])) return std::unexpected(*error);
    }
    parallel::for_each_index(runs, workers, [&](std::size_t, std::size_t r) {
      const std::size_t begin = r * kIndexRunFiles;
      const std::size_t end = std::min(count, begin + kIndexRunFiles);
      Entry it = run_starts[r];
      for (std::size_t i = begin; i < end; ++i, ++it) {
        sink.file(i, it->first, it->second, sizes[i], outcomes[i] == IndexOutcome::executable);
      }
      return true;
    });
  } catch (const std::exception&) {
    return std::unexpected(E::workspace_read_failed);
  }
  index.coverage_policy_version = checkpoint->coverage_policy_version;
  index.checkpoint_id = checkpoint->checkpoint_id;
  return index;
}

VerifiedResult<VerifiedWorkspaceIndex> verified_checkpoint_index(std::string_view project_id) {
  // The index's own list, filled in place.
  class IndexFiles final : public VerifiedIndexSink {
   public:
    explicit IndexFiles(std::vector<VerifiedWorkspaceIndexFile>& files) : files_(files) {}
    void start(std::size_t count) override { files_.resize(count); }
    void file(std::size_t position, const std::string& relative_path, const std::string& sha256, std::uint64_t size,
              bool executable) override {
      files_[position] = VerifiedWorkspaceIndexFile{relative_path, sha256, size, executable};
    }

   private:
    std::vector<VerifiedWorkspaceIndexFile>& files_;
  };
  std::vector<VerifiedWorkspaceIndexFile> files;
  IndexFiles sink(files);
  auto index = verified_checkpoint_index_into(project_id, sink);
  if (!index) return index;
  index->files = std::move(files);
  return index;
}

}  // namespace pavo::vellum_workspace
