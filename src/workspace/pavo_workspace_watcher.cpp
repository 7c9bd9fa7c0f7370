#include "workspace/pavo_workspace_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/diag.h"
#include "core/files.h"
#include "core/folder_walk.h"
#include "core/hash.h"
#include "core/text.h"
#include "stores/pavo_project_runtime_projection.h"
#include "stores/profile_layout.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo {

namespace fs = std::filesystem;

struct WorkspaceWatcherStateAccess {
  static PoisonableMutex<WorkspaceWatcherState::Map>& watchers(WorkspaceWatcherState& s) { return s.watchers_; }
  static std::mutex& start_mutex(WorkspaceWatcherState& s) { return s.start_mutex_; }
};

namespace pavo_workspace_watcher {

namespace {

using E = WatcherError;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::size_t kReadBufferBytes = 65536;
constexpr int kWalkAttempts = 3;
// Events that keep arriving are journalled at least this often: a batch
// takes what the reads bring until the queue is empty or this much time has
// passed since its first read.
constexpr std::chrono::milliseconds kMaxBatchSpan{20};

std::uint64_t now_or_zero() {
  const auto now = clock::now_unix_ms();
  return now && *now > 0 ? static_cast<std::uint64_t>(*now) : 0;
}

std::string path_text(std::string_view raw) { return vellum_workspace::lossy_utf8(raw); }

// One thing to journal from a batch of kernel events.
struct Change {
  std::string kind;
  std::vector<std::string> paths;
  bool needs_rescan = false;
  std::optional<std::string> error;  // set: a watcher error, journalled without a page event
};

bool data_kind(std::string_view kind) {
  return kind == "Modify(Data(Content))" || kind == "Access(Close(Write))" || kind == "Modify(Metadata(Any))";
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

// One running watcher: an inotify instance with one watch per folder, a
// thread that turns kernel events into observations and page events, and an
// event descriptor that wakes the thread to stop or to take injected events.
class RunningWatcher final : public vellum_workspace::JournalWriter {
 public:
  RunningWatcher(std::string project_id, std::string instance_id, fs::path root, platform::Host& host)
      : project_id_(std::move(project_id)),
        instance_id_(std::move(instance_id)),
        root_(std::move(root)),
        host_(host) {}

  ~RunningWatcher() override {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      // The thread would go on in a destroyed watcher.
      diag::line("PAVO programming error: workspace watcher destroyed on its own thread");
      std::abort();
    }
    stop();
  }

  // Creates the inotify instance, watches the tree, records the start
  // observation and starts the thread.
  WatcherResult<void> start() {
    const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return std::unexpected(E::create_failed);
    inotify_.reset(ifd);
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) return std::unexpected(E::create_failed);
    wake_.reset(efd);

    std::vector<Change> start_errors;
    auto root_fd = files::open_dir(root_);
    if (!root_fd) return std::unexpected(E::start_failed);
    struct stat root_status {};
    if (::fstat(root_fd->get(), &root_status) != 0) return std::unexpected(E::start_failed);
    root_device_ = root_status.st_dev;
    root_inode_ = root_status.st_ino;
    if (!watch_tree(std::move(*root_fd), std::string(), start_errors, /*root=*/true))
      return std::unexpected(E::start_failed);

    const std::vector<std::string> no_paths;
    auto recorded = vellum_workspace::record_observation(project_id_, instance_id_, 1, now_or_zero(),
                                                         "WATCHER_STARTED", no_paths, true);
    if (!recorded) {
      diag::line("PAVO workspace watcher startup evidence failed: " +
                 std::string(vellum_workspace::code(recorded.error())));
      return std::unexpected(E::start_evidence_failed);
    }
    // Folders that could not be watched at start are journalled right after
    // the start, each asking for a rescan.
    emit(start_errors);
    thread_ = std::thread([this] { run_guarded(); });
    ::pthread_setname_np(thread_.native_handle(), "pavo-ws-watch");
    return {};
  }

  // Stops the thread; idempotent. After it the watcher no longer counts as
  // seeing anything.
  void stop() {
    std::lock_guard<std::mutex> guard(stop_mutex_);
    stopping_.store(true);
    if (wake_.valid()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
    // Called on the watcher's own thread, the loop ends when that call
    // returns; the join is left to a later stop from another thread (the
    // destructor at the latest).
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  void inject(std::string bytes) {
    {
      std::lock_guard<std::mutex> lock(injected_mutex_);
      injected_.push_back(std::move(bytes));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  // ---- JournalWriter ----------------------------------------------------------

  const std::string& project_id() const override { return project_id_; }
  const std::string& watcher_instance_id() const override { return instance_id_; }
  const fs::path& root() const override { return root_; }
  bool sees_everything() const override {
    return !stopping_.load() && sees_everything_.load() && covered_recoveries_.load() >= recoveries_.load() &&
           root_still_watched();
  }
  std::uint64_t recoveries() const override { return recoveries_.load(); }
  bool root_still_watched() const {
    struct stat st {};
    return ::stat(root_.c_str(), &st) == 0 && st.st_dev == root_device_ && st.st_ino == root_inode_;
  }
  void full_pass_stored(std::uint64_t recoveries_before_scan) const override {
    std::uint64_t current = covered_recoveries_.load();
    while (current < recoveries_before_scan &&
           !covered_recoveries_.compare_exchange_weak(current, recoveries_before_scan)) {
    }
  }

  // No batch in flight and nothing queued: every change the kernel reported
  // before this call has been journalled. `done` is read before the queue and
  // `started` after it, so a batch taken from the queue in between shows as
  // started and not done.
  bool drained() const override {
    // A thread that has ended journals nothing more, whatever is queued.
    if (finished_.load()) return true;
    const std::uint64_t done = batches_done_.load();
    int queued = 0;
    if (::ioctl(inotify_.get(), FIONREAD, &queued) != 0 || queued != 0) return false;
    {
      std::lock_guard<std::mutex> lock(injected_mutex_);
      if (!injected_.empty()) return false;
    }
    return batches_started_.load() == done;
  }

 private:
  // ---- watches ------------------------------------------------------------

  // Watches a folder through its descriptor: the descriptor was reached
  // without following links, so the watch lands on exactly that folder.
  int add_watch(int dir_fd, const std::string& relative) {
    const std::string proc = "/proc/self/fd/" + std::to_string(dir_fd);
    int wd = ::inotify_add_watch(inotify_.get(), proc.c_str(), kWatchMask);
    if (wd < 0 && errno == ENOENT) {
      // Without /proc: by path, at least not following a final link.
      const fs::path path = relative.empty() ? root_ : root_ / relative;
      wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kWatchMask | IN_DONT_FOLLOW);
    }
    return wd;
  }

  // Watches `top` (a folder at `relative`, "" for the root) and every folder
  // below it outside the excluded ones. A folder that cannot be watched is
  // noted in `errors`; for the root that ends the walk with false.
  bool watch_tree(files::UniqueFd top, const std::string& relative, std::vector<Change>& errors, bool root = false) {
    // One error per walk is enough to ask for a rescan; a tree beyond the
    // watch limit would otherwise journal one line per folder.
    bool noted = false;
    auto note = [&](const std::string& rel, int err) {
      if (noted) {
        sees_everything_.store(false);
        return;
      }
      noted = true;
      errors.push_back(unwatched(rel, err));
    };
    bool top_watched = false;
    folder_walk::Hooks hooks;
    // The watch goes on the folder the walk opened, before it is listed, so
    // nothing created in it after the listing goes unseen.
    hooks.entered = [&](int dir_fd, const std::string& rel) {
      const int wd = add_watch(dir_fd, rel);
      if (wd < 0) {
        note(rel, errno);
        return folder_walk::kLeaveOut;
      }
      watches_[wd] = rel;
      if (rel == relative) top_watched = true;
      return 0;
    };
    hooks.failed = [&](const std::string& rel, int err) {
      // Gone or replaced since the listing: its own event says so.
      if (err != ENOENT && err != ENOTDIR && err != ELOOP) note(rel, err);
      return 0;
    };
    const auto visit = [](const folder_walk::Entry& entry) {
      const bool followed = entry.kind == folder_walk::Kind::folder &&
                            !profile_layout::excluded_folder_name(entry.name) &&
                            vellum_workspace::observable_name(entry.name);
      return followed ? 0 : folder_walk::kLeaveOut;
    };
    // A folder moved while the walk was below it ends the walk; the tree is
    // walked again (folders watched already keep their watches), a few times
    // at most before it is noted like any folder that cannot be watched.
    int walked = ESTALE;
    for (int attempt = 0; attempt < kWalkAttempts && walked == ESTALE; ++attempt) {
      walked = folder_walk::walk(top.get(), relative, visit, hooks);
    }
    if (walked != 0) note(relative, walked);
    return top_watched || !root;
  }

  Change unwatched(const std::string& relative, int err) {
    sees_everything_.store(false);
    Change c;
    c.kind = "WATCHER_ERROR";
    c.needs_rescan = true;
    c.error = "cannot watch folder " + (relative.empty() ? std::string(".") : path_text(relative)) + ": " +
              error_text(err);
    return c;
  }

  // A folder that appeared at `relative`: opened from the root component by
  // component without following links, then watched with everything below.
  void watch_new_folder(const std::string& relative, std::vector<Change>& errors) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
      std::size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      parts.push_back(std::string_view(relative).substr(start, end - start));
      start = end + 1;
    }
    for (const auto& part : parts) {
      if (profile_layout::excluded_folder_name(part) || !vellum_workspace::observable_name(part)) return;
    }
    auto fd = files::open_dir(root_);
    if (!fd) return;
    for (const auto& part : parts) {
      auto next = files::open_at(fd->get(), part, O_RDONLY | O_DIRECTORY);
      if (!next) return;  // gone again, or no longer a folder: its own event follows
      fd = std::move(next);
    }
    watch_tree(std::move(*fd), relative, errors);
  }

  // Watches the whole tree anew: folders that no watch covers are watched,
  // watches find the folders where they are now, and watches of folders no
  // longer in the tree are dropped.
  void rewatch_tree(std::vector<Change>& changes) {
    std::map<int, std::string> before;
    before.swap(watches_);
    auto root_fd = files::open_dir(root_);
    if (!root_fd || !watch_tree(std::move(*root_fd), std::string(), changes, /*root=*/true)) {
      sees_everything_.store(false);
      changes.push_back(Change{"WATCHER_ERROR", {}, true, "the watched folder cannot be walked again"});
    }
    for (const auto& [wd, relative] : before) {
      if (!watches_.contains(wd)) ::inotify_rm_watch(inotify_.get(), wd);
    }
  }

  // Drops the watches of a folder that left (moved away or removed) and of
  // everything below it, so that no later event is reported under its old
  // place.
  void unwatch_folder(const std::string& relative) {
    const std::string prefix = relative + "/";
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second == relative || it->second.compare(0, prefix.size(), prefix) == 0) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- events ---------------------------------------------------------------

  // The thread's entry: a stray exception ends the watching, never the
  // process. It is journalled like any other watcher error, so the watcher
  // no longer counts as seeing everything and the next pass rescans.
  void run_guarded() noexcept {
    try {
      run();
    } catch (const std::exception& e) {
      fail_thread(e.what());
    } catch (...) {
      fail_thread("an exception of unknown type");
    }
    finished_.store(true);
    vellum_workspace::journal_writer_progressed();
  }

  void fail_thread(std::string_view what) noexcept {
    sees_everything_.store(false);
    batches_done_.store(batches_started_.load());  // the failed batch is over
    try {
      report_error("watcher thread failed: " + std::string(what));
    } catch (...) {
      diag::line("PAVO workspace watcher thread failed: " + diag::escape(what));
    }
  }

  void run() {
    std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!stopping_.load()) {
      fds[0].revents = fds[1].revents = 0;
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        report_error("poll failed: " + error_text(errno));
        return;
      }
      if (stopping_.load()) return;
      batches_started_.fetch_add(1);
      std::uint64_t drain = 0;
      [[maybe_unused]] auto n = ::read(wake_.get(), &drain, sizeof drain);
      std::deque<std::string> injected;
      {
        std::lock_guard<std::mutex> lock(injected_mutex_);
        injected.swap(injected_);
      }
      // One batch: journalled with one append and one flush, so that a burst
      // of changes is in the journal soon after the last of them.
      std::vector<Change> changes;
      for (const auto& bytes : injected) handle(bytes.data(), bytes.size(), changes);
      const auto batch_began = std::chrono::steady_clock::now();
      for (;;) {
        const ssize_t got = ::read(inotify_.get(), buffer.get(), kReadBufferBytes);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) changes.push_back(error_change("reading events failed: " + error_text(errno)));
          break;
        }
        if (got == 0) break;
        handle(buffer.get(), static_cast<std::size_t>(got), changes);
        // What is still queued makes the next batch; the poll finds it at once.
        if (std::chrono::steady_clock::now() - batch_began >= kMaxBatchSpan) break;
      }
      emit(changes);
      batches_done_.fetch_add(1);
      vellum_workspace::journal_writer_progressed();
    }
  }

  // A watcher error, journalled (asking for a rescan) without a page event.
  Change error_change(std::string text) {
    sees_everything_.store(false);
    Change c;
    c.kind = "WATCHER_ERROR";
    c.needs_rescan = true;
    c.error = std::move(text);
    return c;
  }

  void report_error(std::string text) { emit({error_change(std::move(text))}); }

  // One buffer of kernel event records, added to the batch's changes:
  // watches are brought in step with the tree first, then the changes are
  // noted in order.
  void handle(const char* data, std::size_t size, std::vector<Change>& changes) {
    pending_move_cookie_ = 0;
    std::size_t pos = 0;
    while (pos + sizeof(inotify_event) <= size) {
      inotify_event header;
      std::memcpy(&header, data + pos, sizeof header);
      const std::size_t record = sizeof(inotify_event) + header.len;
      if (pos + record > size) break;
      std::string name(data + pos + sizeof(inotify_event), header.len);
      name.resize(std::strlen(name.c_str()));
      pos += record;
      take(header, name, changes);
    }
  }

  void take(const inotify_event& ev, const std::string& name, std::vector<Change>& changes) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost, among them perhaps the creation, move or removal of
      // folders: the watches are built anew from the tree as it is now, and
      // only a rescan can tell what changed meanwhile. Until a full pass has
      // made that rescan, this watcher's lines are not the whole story.
      rewatch_tree(changes);
      recoveries_.fetch_add(1);
      changes.push_back(Change{"Other(Rescan)", {}, true, std::nullopt});
      return;
    }
    if (ev.mask & IN_IGNORED) {
      watches_.erase(ev.wd);
      return;
    }
    auto it = watches_.find(ev.wd);
    if (it == watches_.end()) return;  // a folder no longer watched
    const std::string folder = it->second;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    const std::string raw = name.empty() ? folder : folder.empty() ? name : folder + "/" + name;
    const std::string text = raw.empty() ? std::string(".") : path_text(raw);

    if (ev.mask & IN_UNMOUNT) {
      if (folder.empty()) {
        sees_everything_.store(false);
        changes.push_back(Change{"WATCHER_ERROR", {}, true, "the watched file system was unmounted"});
      }
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A subfolder's own removal or move is reported by its parent; the
      // root's is not, and after it nothing more can be seen.
      if (folder.empty()) {
        sees_everything_.store(false);
        changes.push_back(
            Change{(ev.mask & IN_DELETE_SELF) ? "Remove(Folder)" : "Modify(Name(From))", {"."}, true, std::nullopt});
      }
      return;
    }

    if (is_dir && (ev.mask & (IN_MOVED_FROM | IN_DELETE))) unwatch_folder(raw);
    if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) watch_new_folder(raw, changes);

    std::string kind;
    if (ev.mask & IN_CREATE) {
      kind = is_dir ? "Create(Folder)" : "Create(File)";
    } else if (ev.mask & IN_DELETE) {
      kind = is_dir ? "Remove(Folder)" : "Remove(File)";
    } else if (ev.mask & IN_MOVED_FROM) {
      kind = "Modify(Name(From))";
    } else if (ev.mask & IN_MOVED_TO) {
      kind = "Modify(Name(To))";
    } else if (ev.mask & IN_MODIFY) {
      kind = "Modify(Data(Content))";
    } else if (ev.mask & IN_CLOSE_WRITE) {
      kind = "Access(Close(Write))";
    } else if (ev.mask & IN_ATTRIB) {
      kind = "Modify(Metadata(Any))";
    } else {
      return;
    }
    // Judged on the raw bytes: a name that is not observable stays out of the
    // record, as it stays out of the scan.
    const bool covered = vellum_workspace::covered_relative_path(raw.empty() ? std::string(".") : raw);

    // A rename inside the tree arrives as a "from" directly followed by a "to"
    // with the same cookie: one change naming both paths.
    if ((ev.mask & IN_MOVED_TO) && !changes.empty() && pending_move_cookie_ == ev.cookie && ev.cookie != 0 &&
        changes.back().kind == "Modify(Name(From))" && pending_move_index_ == changes.size() - 1) {
      Change& from = changes.back();
      from.kind = "Modify(Name(Both))";
      if (covered) from.paths.push_back(text);
      pending_move_cookie_ = 0;
      return;
    }
    pending_move_cookie_ = 0;

    Change change{kind, {}, false, std::nullopt};
    if (covered) change.paths.push_back(text);
    if (ev.mask & IN_MOVED_FROM) {
      // Kept even when not covered, so that its "to" half can join it.
      pending_move_cookie_ = ev.cookie;
      pending_move_index_ = changes.size();
      changes.push_back(std::move(change));
      return;
    }
    if (change.paths.empty()) return;
    // Writes arrive as many events for one file; one observation per run
    // of them is enough to name the file.
    if (!changes.empty()) {
      const Change& last = changes.back();
      if (!last.error && !last.needs_rescan && last.paths == change.paths &&
          (last.kind == change.kind || (data_kind(last.kind) && data_kind(change.kind))))
        return;
    }
    changes.push_back(std::move(change));
  }

  // Journals the changes in order, in one append, and then tells the page
  // about each.
  void emit(const std::vector<Change>& changes) {
    if (stopping_.load()) return;
    std::vector<const Change*> sources;
    std::vector<vellum_workspace::WorkspaceObservation> batch;
    for (const auto& change : changes) {
      if (change.paths.empty() && !change.needs_rescan) continue;  // a move of uncovered paths
      vellum_workspace::WorkspaceObservation o;
      o.project_id = project_id_;
      o.watcher_instance_id = instance_id_;
      o.local_sequence = sequence_.fetch_add(1) + 1;
      o.observed_at_unix_ms = now_or_zero();
      o.event_kind = change.kind;
      o.relative_paths = change.paths;
      o.needs_rescan = change.needs_rescan;
      sources.push_back(&change);
      batch.push_back(std::move(o));
    }
    if (batch.empty()) return;
    const auto recorded = vellum_workspace::record_observations(project_id_, batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Change& change = *sources[i];
      const auto& o = batch[i];
      if (change.error) {
        // A watcher error that cannot be journalled is dropped: the watcher
        // no longer counts as seeing everything anyway.
        diag::line("PAVO workspace watcher event failed: " + diag::escape(*change.error));
        continue;
      }
      if (!recorded[i]) {
        // The journal misses this change: until a full pass, it is not the
        // whole story.
        recoveries_.fetch_add(1);
        diag::line("PAVO workspace observation persistence failed: " +
                   std::string(vellum_workspace::code(recorded[i].error())));
      }
      json::OrderedJson payload = json::OrderedJson::object();
      payload["event_kind"] = o.event_kind;
      payload["needs_rescan"] = o.needs_rescan;
      payload["observed_at_unix_ms"] = o.observed_at_unix_ms;
      payload["producer_sequence"] = o.local_sequence;
      payload["project_id"] = project_id_;
      payload["relative_paths"] = o.relative_paths;
      payload["watcher_instance_id"] = instance_id_;
      auto evaluated = host_.eval(kWindowLabel, workspace_event_script(payload));
      if (!evaluated) diag::line("PAVO workspace watcher bridge eval failed: " + diag::escape(evaluated.error()));
    }
  }

  const std::string project_id_;
  const std::string instance_id_;
  const fs::path root_;
  // The folder watched as the root. A folder above it moved away takes it
  // along unannounced (only the root's own move or removal is reported), and
  // another folder may then stand at its path, which no watch covers.
  dev_t root_device_ = 0;
  ino_t root_inode_ = 0;
  platform::Host& host_;

  files::UniqueFd inotify_;
  files::UniqueFd wake_;
  std::thread thread_;
  std::mutex stop_mutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sees_everything_{true};
  std::atomic<std::uint64_t> recoveries_{0};
  mutable std::atomic<std::uint64_t> covered_recoveries_{0};
  std::atomic<std::uint64_t> sequence_{1};
  std::atomic<std::uint64_t> batches_started_{0};
  std::atomic<std::uint64_t> batches_done_{0};
  std::atomic<bool> finished_{false};  // the thread has ended
  mutable std::mutex injected_mutex_;
  std::deque<std::string> injected_;

  // Owned by the thread once it runs (by `start` before).
  std::map<int, std::string> watches_;  // watch descriptor -> raw relative path of the folder
  std::uint32_t pending_move_cookie_ = 0;
  std::size_t pending_move_index_ = 0;
};

// ---- operations ----------------------------------------------------------------

std::string_view code(WatcherError error) {
  switch (error) {
    case E::project_id_invalid: return "pavo_workspace_watcher_project_id_invalid";
    case E::source_path_invalid: return "pavo_workspace_watcher_source_path_invalid";
    case E::source_path_unavailable: return "pavo_workspace_watcher_source_path_unavailable";
    case E::state_poisoned: return "pavo_workspace_watcher_state_poisoned";
    case E::webview_missing: return "pavo_workspace_watcher_webview_missing";
    case E::create_failed: return "pavo_workspace_watcher_create_failed";
    case E::start_failed: return "pavo_workspace_watcher_start_failed";
    case E::start_evidence_failed: return "pavo_workspace_watcher_start_evidence_failed";
  }
  return "pavo_workspace_watcher_start_failed";
}

std::string watcher_instance_id(std::string_view project_id, std::uint64_t started_at_unix_ms) {
  const std::string suffix = ":" + std::to_string(started_at_unix_ms);
  std::string id = std::string(kInstancePrefix) + std::string(project_id) + suffix;
  if (id.size() <= kMaxInstanceIdBytes) return id;
  // A long id stays unique and within the limit as its hash.
  return std::string(kInstancePrefix) + hash::sha256_hex(project_id) + suffix;
}

std::string workspace_event_script(const json::OrderedJson& payload) {
  return "window.dispatchEvent(new CustomEvent('" + std::string(kEventName) + "', { detail: " +
         json::compact(payload) + " }));";
}

WatcherResult<std::string> normalized_project_id(std::string_view project_id) {
  const std::string_view trimmed = pavo_project_runtime_projection::trim_white_space(project_id);
  if (trimmed.empty()) return std::unexpected(E::project_id_invalid);
  return std::string(trimmed);
}

WatcherResult<fs::path> canonical_workspace_path(std::string_view source_path) {
  const std::string_view trimmed = pavo_project_runtime_projection::trim_white_space(source_path);
  if (trimmed.empty()) return std::unexpected(E::source_path_invalid);
  // A NUL would cut the path short at the system call.
  if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(E::source_path_unavailable);
  const std::string path(trimmed);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(E::source_path_unavailable);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(E::source_path_invalid);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(E::source_path_unavailable);
  if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(E::source_path_invalid);
  return fs::path(real.get());
}

namespace {

// The running watcher of a project, or nothing.
WatcherResult<std::shared_ptr<RunningWatcher>> registered(WorkspaceWatcherState& state, const std::string& id) {
  return WorkspaceWatcherStateAccess::watchers(state).with_unpoisoned(
      [&](WorkspaceWatcherState::Map& map) -> WatcherResult<std::shared_ptr<RunningWatcher>> {
        auto it = map.find(id);
        if (it == map.end()) return std::shared_ptr<RunningWatcher>();
        return it->second;
      },
      []() -> WatcherResult<std::shared_ptr<RunningWatcher>> { return std::unexpected(E::state_poisoned); });
}

bool has_main_webview(platform::Host& app) {
  if (app.on_main_thread()) return app.has_webview_window(kWindowLabel);
  auto answer = platform::run_on_main(app, [&app] { return app.has_webview_window(kWindowLabel); });
  return answer.value_or(false);
}

// Whether a running watcher makes a start unnecessary: any watcher of the
// project, or with `replace_other` only one of the same folder (the folder
// that stands at its path now, not one moved away with a folder above it).
WatcherResult<bool> already_watched(WorkspaceWatcherState& state, const std::string& project_id, const fs::path& root,
                                    bool replace_other) {
  auto existing = registered(state, project_id);
  if (!existing) return std::unexpected(existing.error());
  return *existing && (!replace_other || ((*existing)->root() == root && (*existing)->root_still_watched()));
}

// Starts a watcher unless one is running (see `already_watched`). Starts run
// one at a time; the window is looked up before that, because from a worker
// the lookup waits for the main thread, which may itself be waiting to start
// a watcher.
WatcherResult<bool> start_serialised(const std::string& project_id, const fs::path& root, platform::Host& app,
                                     WorkspaceWatcherState& state, bool replace_other) {
  auto watched = already_watched(state, project_id, root, replace_other);
  if (!watched) return std::unexpected(watched.error());
  if (*watched) return false;
  if (!has_main_webview(app)) return std::unexpected(E::webview_missing);

  std::lock_guard<std::mutex> serial(WorkspaceWatcherStateAccess::start_mutex(state));
  watched = already_watched(state, project_id, root, replace_other);
  if (!watched) return std::unexpected(watched.error());
  if (*watched) return false;

  auto watcher = std::make_shared<RunningWatcher>(project_id, watcher_instance_id(project_id, now_or_zero()), root, app);
  if (auto started = watcher->start(); !started) return std::unexpected(started.error());
  vellum_workspace::register_journal_writer(watcher);

  std::shared_ptr<RunningWatcher> replaced;
  const bool inserted = WorkspaceWatcherStateAccess::watchers(state).with_unpoisoned(
      [&](WorkspaceWatcherState::Map& map) {
        auto& slot = map[project_id];
        replaced = std::move(slot);
        slot = watcher;
        return true;
      },
      [] { return false; });
  if (!inserted) {
    watcher->stop();
    return std::unexpected(E::state_poisoned);
  }
  if (replaced) replaced->stop();  // outside the registry's lock
  return true;
}

}  // namespace

WatcherResult<bool> start_workspace_watcher(const std::string& project_id, const fs::path& root, platform::Host& app,
                                            WorkspaceWatcherState& state) {
  try {
    return start_serialised(project_id, root, app, state, false);
  } catch (const std::exception&) {
    return std::unexpected(E::create_failed);
  }
}

WatcherResult<bool> start_pavo_workspace_watcher(std::string_view project_id, std::string_view source_path,
                                                 platform::Host& app, WorkspaceWatcherState& state) {
  auto id = normalized_project_id(project_id);
  if (!id) return std::unexpected(id.error());
  auto root = canonical_workspace_path(source_path);
  if (!root) return std::unexpected(root.error());
  return start_workspace_watcher(*id, *root, app, state);
}

WatcherResult<bool> stop_pavo_workspace_watcher(std::string_view project_id, WorkspaceWatcherState& state) {
  auto id = normalized_project_id(project_id);
  if (!id) return std::unexpected(id.error());
  std::shared_ptr<RunningWatcher> removed;
  const bool locked = WorkspaceWatcherStateAccess::watchers(state).with_unpoisoned(
      [&](WorkspaceWatcherState::Map& map) {
        auto it = map.find(*id);
        if (it != map.end()) {
          removed = std::move(it->second);
          map.erase(it);
        }
        return true;
      },
      [] { return false; });
  if (!locked) return std::unexpected(E::state_poisoned);
  if (!removed) return false;
  removed->stop();  // outside the registry's lock
  return true;
}

WatcherResult<bool> ensure_pavo_workspace_watcher(std::string_view project_id, const fs::path& root,
                                                  platform::Host& app, WorkspaceWatcherState& state) {
  auto id = normalized_project_id(project_id);
  if (!id) return std::unexpected(id.error());
  try {
    const fs::path given(vellum_workspace::lossy_utf8(root.native()));
    auto watched = already_watched(state, *id, given, true);
    if (!watched) return std::unexpected(watched.error());
    if (*watched) return false;
    auto canonical = canonical_workspace_path(given.native());
    if (!canonical) return std::unexpected(canonical.error());
    // The project's folder may have moved since its watcher started: then
    // the watcher of the old folder makes way for one of the new.
    return start_serialised(*id, *canonical, app, state, true);
  } catch (const std::exception&) {
    return std::unexpected(E::create_failed);
  }
}

bool inject_events_for_testing(WorkspaceWatcherState& state, std::string_view project_id, std::string bytes) {
  auto watcher = registered(state, std::string(project_id));
  if (!watcher || !*watcher) return false;
  (*watcher)->inject(std::move(bytes));
  return true;
}

}  // namespace pavo_workspace_watcher

// ---- the registry ----------------------------------------------------------------

bool WorkspaceWatcherState::is_active(std::string_view project_id) const {
  return watchers_.with_unpoisoned(
      [&](Map& map) { return map.contains(std::string(project_id)); }, [] { return false; });
}

void WorkspaceWatcherState::stop_all() {
  Map all;
  watchers_.with_unpoisoned(
      [&](Map& map) {
        all.swap(map);
        return true;
      },
      [] { return false; });
  for (auto& [id, watcher] : all) {
    if (watcher) watcher->stop();
  }
}

WorkspaceWatcherState::~WorkspaceWatcherState() { stop_all(); }

}  // namespace pavo
