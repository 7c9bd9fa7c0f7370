// The folder scan: every regular file of a project folder outside the
// excluded folders, hashed, without following a link, as the entries of a
// checkpoint.
#include "workspace/vellum_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/diag.h"
#include "core/files.h"
#include "core/folder_walk.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "stores/profile_layout.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;

namespace {

// One walk of a project folder. Folders are opened relative to their parent
// and files relative to their folder, never following a link, so a link
// placed anywhere below the root can neither be read nor lead outside it.
// The shared folder walk lists the folders in order on one thread and holds
// only the folder it reads open, so a deep tree cannot run out of
// descriptors; the files it finds are hashed in batches on several threads,
// each file still opened relative to its own folder (a descriptor of which
// the batch keeps, for at most kBatchFolders folders at a time).
class TreeScan {
 public:
  bool run(const fs::path& root) {
    auto root_fd = files::open_dir(root);
    if (!root_fd) return false;
    folder_walk::Hooks hooks;
    // A folder entered, or gone back to, is another folder than the one the
    // batch holds a descriptor of.
    hooks.entered = [this](int, const std::string&) {
      held_.reset();
      return 0;
    };
    hooks.left = [this](const folder_walk::Entry&) {
      held_.reset();
      return 0;
    };
    const int walked = folder_walk::walk(root_fd->get(), std::string(), [this](const folder_walk::Entry& entry) {
      return visit(entry);
    }, hooks);
    moved_ = walked == ESTALE;
    if (walked != 0) return false;
    return hash_pending();
  }

  // The walk ended because a folder moved while it was below it.
  bool moved() const { return moved_; }
  ScanEntries take_entries() { return std::move(entries_); }
  std::uint64_t bytes_hashed() const { return bytes_; }

 private:
  static constexpr std::size_t kBatchFiles = 4096;
  static constexpr std::size_t kBatchFolders = 64;

  // 0 goes on, kLeaveOut passes the entry over, an errno value fails the scan.
  int visit(const folder_walk::Entry& entry) {
    // Links, pipes, sockets and devices are not covered.
    if (entry.kind == folder_walk::Kind::other) return folder_walk::kLeaveOut;
    if (!observable_name(entry.name)) {
      // Left out like an excluded folder, and said so once per scan.
      diag::line("VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=" + escaped_path(entry.relative));
      return folder_walk::kLeaveOut;
    }
    if (entry.kind == folder_walk::Kind::folder)
      return profile_layout::excluded_folder_name(entry.name) ? folder_walk::kLeaveOut : 0;
    // Every component is an observable name, so the raw path is the text.
    if (!valid_observation_path(entry.relative)) return EINVAL;
    if (!held_) {
      // A descriptor of the folder for the batch, which outlives the walk's
      // own.
      const int copy = ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return errno;
      held_ = std::make_shared<files::UniqueFd>(copy);
      ++held_folders_;
    }
    const std::size_t name_offset = entry.relative.size() - entry.name.size();
    pending_.push_back(Pending{held_, entry.relative, name_offset, std::nullopt, 0});
    if (pending_.size() >= kBatchFiles || held_folders_ >= kBatchFolders) {
      held_.reset();
      if (!hash_pending()) return EIO;
    }
    return 0;
  }

  struct Pending {
    std::shared_ptr<files::UniqueFd> folder;
    std::string relative;
    std::size_t name_offset = 0;  // where the file's own name begins in `relative`
    std::optional<std::string> hash;
    std::uint64_t bytes = 0;
  };

  // Hashes the pending files, several at a time, and takes their entries in
  // the order the walk found them; false when any of them fails.
  bool hash_pending() {
    const std::size_t workers = parallel::worker_count_for(pending_.size(), 64);
    // Each worker keeps its buffer and its digest from file to file: a
    // digest ends ready for the next file, and making one costs about as
    // much as hashing a small file.
    std::vector<std::unique_ptr<char[]>> buffers(workers);
    std::vector<std::unique_ptr<hash::Sha256>> digests(workers);
    const bool all = parallel::for_each_index(pending_.size(), workers, [&](std::size_t worker, std::size_t i) {
      if (!buffers[worker]) buffers[worker].reset(new char[kScanBufferBytes]);
      if (!digests[worker]) digests[worker] = std::make_unique<hash::Sha256>();
      // A failed file fails the scan, so no digest is reused after one.
      return hash_file(pending_[i], buffers[worker].get(), *digests[worker]);
    });
    if (!all) return false;
    for (auto& file : pending_) {
      bytes_ = saturating_add(bytes_, file.bytes);
      entries_.insert_or_assign(std::move(file.relative), std::move(*file.hash));
    }
    pending_.clear();
    held_folders_ = 0;
    return true;
  }

  static bool hash_file(Pending& file, char* buffer, hash::Sha256& sha) {
    const std::string_view name = std::string_view(file.relative).substr(file.name_offset);
    // O_NONBLOCK: should the entry have turned into a pipe since it was
    // listed, the open must not wait for a writer.
    auto fd = files::open_at(file.folder->get(), name, O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (;;) {
      const ssize_t n = ::read(fd->get(), buffer, kScanBufferBytes);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      sha.update(buffer, static_cast<std::size_t>(n));
      file.bytes = saturating_add(file.bytes, static_cast<std::uint64_t>(n));
      // Read up to the size the file had when it was opened, no read more
      // to find its end there: on a tree of small files that read would be
      // a fifth of the scan's system calls. A file that grew meanwhile is
      // read on to its end; one that changes while it is read yields the
      // hash of the bytes read either way.
      if (st.st_size > 0 && file.bytes == static_cast<std::uint64_t>(st.st_size)) break;
    }
    file.hash = sha.finish_hex();
    return true;
  }

  std::vector<Pending> pending_;
  std::shared_ptr<files::UniqueFd> held_;  // the folder being walked, for the pending batch
  bool moved_ = false;
  std::size_t held_folders_ = 0;
  ScanEntries entries_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

Result<ScanEntries> scan_tree(const fs::path& root) {
  const auto started = std::chrono::steady_clock::now();
  try {
    // A folder moved while the walk was below it ends the walk; the tree is
    // walked again as it stands then, a few times at most.
    for (int attempt = 1;; ++attempt) {
      TreeScan scan;
      if (!scan.run(root)) {
        if (scan.moved() && attempt < 3) continue;
        return std::unexpected(Failure{});
      }
      ScanEntries entries = scan.take_entries();
      diag::line(fmt::format("VELLUM_WORKSPACE_SCAN_TIMING files_hashed={} bytes_hashed={} scan_ms={}",
                             entries.size(), scan.bytes_hashed(), clock::ms_since(started)));
      return entries;
    }
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

}  // namespace pavo::vellum_workspace
