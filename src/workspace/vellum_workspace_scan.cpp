// The folder scan: every regular file of a project folder outside the
// excluded folders, hashed, without following a link, as the entries of a
// checkpoint.
#include "workspace/vellum_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
// descriptors. The files it finds are handed on in small batches to hashing
// threads while the walk goes on, each file still opened relative to its own
// folder: a descriptor of which is kept until the folder's files are hashed,
// for at most kHeldFolders folders at a time. When that many are held, or
// too many batches wait, the walk hashes a waiting batch itself.
class TreeScan {
 public:
  TreeScan() = default;
  TreeScan(const TreeScan&) = delete;
  TreeScan& operator=(const TreeScan&) = delete;
  ~TreeScan() {
    // Whatever ended the scan, no thread may outlive what it works on.
    stop_workers();
    held_.reset();
    current_.reset();
    batches_.clear();
  }

  bool run(const fs::path& root) {
    auto root_fd = files::open_dir(root);
    if (!root_fd) return false;
    folder_walk::Hooks hooks;
    // A folder entered, or gone back to, is another folder than the one the
    // batches hold a descriptor of.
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
    held_.reset();
    moved_ = walked == ESTALE;
    if (walked != 0) return false;
    if (current_ && !current_->files.empty()) push_current();
    // The walk is done: it hashes along until every batch is.
    while (hash_one_waiting()) {
    }
    wait_all_hashed();
    stop_workers();
    if (error_) std::rethrow_exception(error_);
    if (failed_.load()) return false;
    take_hashed();
    batches_.clear();
    return true;
  }

  // The walk ended because a folder moved while it was below it.
  bool moved() const { return moved_; }
  ScanEntries take_entries() { return std::move(entries_); }
  std::uint64_t bytes_hashed() const { return bytes_; }

 private:
  static constexpr std::size_t kBatchFiles = 64;
  static constexpr std::size_t kHeldFolders = 64;

  // A descriptor of a walked folder for the hashing of its files, which
  // outlives the walk's own; the scan counts how many are open.
  class HeldFolder {
   public:
    HeldFolder(TreeScan& scan, files::UniqueFd fd) : scan_(scan), fd_(std::move(fd)) { scan_.folder_held(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() {
      fd_.reset();
      scan_.folder_released();
    }
    int get() const { return fd_.get(); }

   private:
    TreeScan& scan_;
    files::UniqueFd fd_;
  };

  struct Pending {
    std::shared_ptr<HeldFolder> folder;
    std::string relative;
    std::size_t name_offset = 0;  // where the file's own name begins in `relative`
    std::string hash;
    std::uint64_t bytes = 0;
  };

  struct Batch {
    std::vector<Pending> files;
    bool hashed = false;  // guarded by mutex_
  };

  // Each hashing thread keeps its buffer and its digest from file to file: a
  // digest ends ready for the next file, and making one costs about as much
  // as hashing a small file.
  struct Hasher {
    std::unique_ptr<char[]> buffer{new char[kScanBufferBytes]};
    hash::Sha256 sha;
  };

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
    if (failed_.load(std::memory_order_relaxed)) return EIO;
    if (!held_) {
      if (!make_room_for_a_folder()) return EIO;
      const int copy = ::fcntl(entry.dir_fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return errno;
      files::UniqueFd folder(copy);
      held_ = std::make_shared<HeldFolder>(*this, std::move(folder));
    }
    // Making room for a folder may have handed the batch on.
    if (!current_) current_ = std::make_unique<Batch>();
    const std::size_t name_offset = entry.relative.size() - entry.name.size();
    current_->files.push_back(Pending{held_, entry.relative, name_offset, std::string(), 0});
    if (current_->files.size() >= kBatchFiles) push_current();
    return 0;
  }

  // Until fewer than kHeldFolders folders are held: the batch being filled
  // is handed on, so that every held folder waits in a batch being hashed,
  // and waiting batches are hashed here meanwhile. False once a file failed.
  bool make_room_for_a_folder() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (held_folders_ < kHeldFolders) return true;
      }
      if (current_ && !current_->files.empty()) push_current();
      if (hash_one_waiting()) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      progress_.wait(lock, [&] { return held_folders_ < kHeldFolders; });
      if (failed_.load()) return false;
    }
  }

  // Takes the entries of the batches hashed so far, in the order the walk
  // found them, up to the first batch not yet hashed.
  void take_hashed() {
    while (taken_ < batches_.size()) {
      Batch& batch = *batches_[taken_];
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!batch.hashed) return;
      }
      for (auto& file : batch.files) {
        bytes_ = saturating_add(bytes_, file.bytes);
        entries_.insert_or_assign(std::move(file.relative), std::move(file.hash));
      }
      // Its memory goes back while the walk goes on.
      batch.files = std::vector<Pending>();
      ++taken_;
    }
  }

  void push_current() {
    Batch* batch = current_.get();
    batches_.push_back(std::move(current_));
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(batch);
      full = waiting_.size() > kWaitingPerThread * (workers_.size() + 1);
    }
    work_waits_.notify_one();
    start_a_worker();
    // The entries of the batches hashed meanwhile are taken while the
    // threads hash on, not all after the walk.
    if (!failed_.load(std::memory_order_relaxed)) take_hashed();
    // A walk faster than the hashing must not queue the whole tree.
    while (full && hash_one_waiting()) {
      std::lock_guard<std::mutex> lock(mutex_);
      full = waiting_.size() > kWaitingPerThread * (workers_.size() + 1);
    }
  }

  static constexpr std::size_t kWaitingPerThread = 4;

  void start_a_worker() {
    if (workers_.size() >= parallel::worker_count()) return;
    try {
      workers_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer threads: the walk hashes what they leave.
    }
  }

  void work() {
    std::unique_ptr<Hasher> hasher;
    try {
      hasher = std::make_unique<Hasher>();
    } catch (...) {
      // This thread takes no batch; the others and the walk hash them.
      return;
    }
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_waits_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        batch = waiting_.front();
        waiting_.pop_front();
      }
      hash_batch(*batch, *hasher);
    }
  }

  // Takes a waiting batch and hashes it on this thread; false when none waits.
  bool hash_one_waiting() {
    if (!walker_hasher_) walker_hasher_ = std::make_unique<Hasher>();
    Batch* batch = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) return false;
      batch = waiting_.front();
      waiting_.pop_front();
    }
    hash_batch(*batch, *walker_hasher_);
    return true;
  }

  void hash_batch(Batch& batch, Hasher& hasher) {
    try {
      for (auto& file : batch.files) {
        // A failed file fails the scan, so no digest is reused after one,
        // and nothing more is read.
        if (!failed_.load(std::memory_order_relaxed) && !hash_file(file, hasher)) failed_.store(true);
        file.folder.reset();
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_.store(true);
    }
    // Its folders are let go even when a file failed.
    for (auto& file : batch.files) file.folder.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.hashed = true;
    }
    progress_.notify_one();
  }

  void folder_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++held_folders_;
  }

  void folder_released() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --held_folders_;
    }
    progress_.notify_one();
  }

  void wait_all_hashed() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const auto& batch : batches_) progress_.wait(lock, [&] { return batch->hashed; });
  }

  void stop_workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // Batches not yet taken are given up: the scan has ended.
      waiting_.clear();
    }
    work_waits_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

  static bool hash_file(Pending& file, Hasher& hasher) {
    const std::string_view name = std::string_view(file.relative).substr(file.name_offset);
    // O_NONBLOCK: should the entry have turned into a pipe since it was
    // listed, the open must not wait for a writer.
    auto fd = files::open_at(file.folder->get(), name, O_RDONLY | O_NONBLOCK);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char* buffer = hasher.buffer.get();
    for (;;) {
      const ssize_t n = ::read(fd->get(), buffer, kScanBufferBytes);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      hasher.sha.update(buffer, static_cast<std::size_t>(n));
      file.bytes = saturating_add(file.bytes, static_cast<std::uint64_t>(n));
      // Read up to the size the file had when it was opened, no read more
      // to find its end there: on a tree of small files that read would be
      // a fifth of the scan's system calls. A file that grew meanwhile is
      // read on to its end; one that changes while it is read yields the
      // hash of the bytes read either way.
      if (st.st_size > 0 && file.bytes == static_cast<std::uint64_t>(st.st_size)) break;
    }
    file.hash = hasher.sha.finish_hex();
    return true;
  }

  // Shared between the walk and the hashing threads, and outliving every
  // held folder.
  std::mutex mutex_;
  std::condition_variable work_waits_;  // a batch waits, or the scan ends: for the hashing threads
  std::condition_variable progress_;    // a batch hashed or a folder let go: for the walk
  std::deque<Batch*> waiting_;
  std::size_t held_folders_ = 0;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;

  // The walk's own.
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Batch>> batches_;  // in the order the walk found them
  std::unique_ptr<Batch> current_;
  std::size_t taken_ = 0;  // batches whose entries are in entries_
  std::shared_ptr<HeldFolder> held_;  // the folder being walked, for the batches
  std::unique_ptr<Hasher> walker_hasher_;
  bool moved_ = false;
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
