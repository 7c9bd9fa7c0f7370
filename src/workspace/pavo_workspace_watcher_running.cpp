// The running watcher's lifecycle and thread: it opens its watch set and
// watches the tree before it journals its start, then waits for events (or
// a wake-up to stop or to take injected ones) and journals what one batch of
// reads brought (until the queue is empty or 20 ms have passed) with one
// append and one flush to the project's journal, before the page hears of
// any of it. What it could not follow is journalled as a watcher error that
// asks for a rescan.
#include "workspace/pavo_workspace_watcher_running.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "core/clock.h"
#include "core/diag.h"
#include "core/json.h"
#include "workspace/vellum_workspace.h"

namespace pavo::pavo_workspace_watcher {

namespace fs = std::filesystem;

namespace {

// Events that keep arriving are journalled at least this often: a batch
// takes what the reads bring until the queue is empty or this much time has
// passed since its first read.
constexpr std::chrono::milliseconds kMaxBatchSpan{20};

}  // namespace

std::uint64_t now_or_zero() {
  const auto now = clock::now_unix_ms();
  return now && *now > 0 ? static_cast<std::uint64_t>(*now) : 0;
}

std::string RunningWatcher::error_text(int err) { return std::strerror(err); }

RunningWatcher::RunningWatcher(std::string project_id, std::string instance_id, fs::path root, platform::Host& host)
    : project_id_(std::move(project_id)), instance_id_(std::move(instance_id)), root_(std::move(root)), host_(host) {}

RunningWatcher::~RunningWatcher() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // The thread would go on in a destroyed watcher.
    diag::line("PAVO programming error: workspace watcher destroyed on its own thread");
    std::abort();
  }
  stop();
}

WatcherResult<void> RunningWatcher::start() {
  auto opened = platform::open_folder_watch_set();
  if (!opened) return std::unexpected(WatcherError::create_failed);
  events_ = std::move(*opened);

  std::vector<Change> start_errors;
  auto root_fd = files::open_dir(root_);
  if (!root_fd) return std::unexpected(WatcherError::start_failed);
  struct stat root_status {};
  if (::fstat(root_fd->get(), &root_status) != 0) return std::unexpected(WatcherError::start_failed);
  root_device_ = root_status.st_dev;
  root_inode_ = root_status.st_ino;
  if (!watch_tree(std::move(*root_fd), std::string(), start_errors, /*root=*/true))
    return std::unexpected(WatcherError::start_failed);

  const std::vector<std::string> no_paths;
  auto recorded = vellum_workspace::record_observation(project_id_, instance_id_, 1, now_or_zero(),
                                                       "WATCHER_STARTED", no_paths, true);
  if (!recorded) {
    diag::line("PAVO workspace watcher startup evidence failed: " +
               std::string(vellum_workspace::code(recorded.error())));
    return std::unexpected(WatcherError::start_evidence_failed);
  }
  // Folders that could not be watched at start are journalled right after
  // the start, each asking for a rescan.
  emit(start_errors);
  thread_ = std::thread([this] { run_guarded(); });
  ::pthread_setname_np(thread_.native_handle(), "pavo-ws-watch");
  return {};
}

void RunningWatcher::stop() {
  std::lock_guard<std::mutex> guard(stop_mutex_);
  stopping_.store(true);
  if (events_) events_->wake();
  // Called on the watcher's own thread, the loop ends when that call
  // returns; the join is left to a later stop from another thread (the
  // destructor at the latest).
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RunningWatcher::inject(std::vector<platform::FolderEvent> events) {
  {
    std::lock_guard<std::mutex> lock(injected_mutex_);
    injected_.push_back(std::move(events));
  }
  events_->wake();
}

// ---- JournalWriter ----------------------------------------------------------

bool RunningWatcher::sees_everything() const {
  return !stopping_.load() && sees_everything_.load() && covered_recoveries_.load() >= recoveries_.load() &&
         root_still_watched();
}

bool RunningWatcher::root_still_watched() const {
  struct stat st {};
  return ::stat(root_.c_str(), &st) == 0 && st.st_dev == root_device_ && st.st_ino == root_inode_;
}

void RunningWatcher::full_pass_stored(std::uint64_t recoveries_before_scan) const {
  std::uint64_t current = covered_recoveries_.load();
  while (current < recoveries_before_scan &&
         !covered_recoveries_.compare_exchange_weak(current, recoveries_before_scan)) {
  }
}

// No batch in flight and nothing queued: every change the kernel reported
// before this call has been journalled. `done` is read before the queue and
// `started` after it, so a batch taken from the queue in between shows as
// started and not done.
bool RunningWatcher::drained() const {
  // A thread that has ended journals nothing more, whatever is queued.
  if (finished_.load()) return true;
  const std::uint64_t done = batches_done_.load();
  if (!events_ || !events_->nothing_queued()) return false;
  {
    std::lock_guard<std::mutex> lock(injected_mutex_);
    if (!injected_.empty()) return false;
  }
  return batches_started_.load() == done;
}

// ---- the thread and the journal ------------------------------------------------

// The thread's entry: a stray exception ends the watching, never the
// process. It is journalled like any other watcher error, so the watcher
// no longer counts as seeing everything and the next pass rescans.
void RunningWatcher::run_guarded() noexcept {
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

void RunningWatcher::fail_thread(std::string_view what) noexcept {
  sees_everything_.store(false);
  batches_done_.store(batches_started_.load());  // the failed batch is over
  try {
    report_error("watcher thread failed: " + std::string(what));
  } catch (...) {
    diag::line("PAVO workspace watcher thread failed: " + diag::escape(what));
  }
}

void RunningWatcher::run() {
  while (!stopping_.load()) {
    // Events queued, or woken to stop or to take injected events.
    if (auto waited = events_->wait(); !waited) {
      report_error("poll failed: " + error_text(waited.error()));
      return;
    }
    if (stopping_.load()) return;
    batches_started_.fetch_add(1);
    std::deque<std::vector<platform::FolderEvent>> injected;
    {
      std::lock_guard<std::mutex> lock(injected_mutex_);
      injected.swap(injected_);
    }
    // One batch: journalled with one append and one flush, so that a burst
    // of changes is in the journal soon after the last of them.
    std::vector<Change> changes;
    for (const auto& events : injected) handle(events, changes);
    const auto batch_began = std::chrono::steady_clock::now();
    for (;;) {
      auto got = events_->read();
      if (!got) {
        changes.push_back(error_change("reading events failed: " + error_text(got.error())));
        break;
      }
      if (got->empty()) break;
      handle(*got, changes);
      // What is still queued makes the next batch; the wait finds it at once.
      if (std::chrono::steady_clock::now() - batch_began >= kMaxBatchSpan) break;
    }
    emit(changes);
    batches_done_.fetch_add(1);
    vellum_workspace::journal_writer_progressed();
  }
}

// A watcher error, journalled (asking for a rescan) without a page event.
RunningWatcher::Change RunningWatcher::error_change(std::string text) {
  sees_everything_.store(false);
  Change c;
  c.kind = "WATCHER_ERROR";
  c.needs_rescan = true;
  c.error = std::move(text);
  return c;
}

void RunningWatcher::report_error(std::string text) { emit({error_change(std::move(text))}); }

// Journals the changes in order, in one append, and then tells the page
// about each.
void RunningWatcher::emit(const std::vector<Change>& changes) {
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

}  // namespace pavo::pavo_workspace_watcher
