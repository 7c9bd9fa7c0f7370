// One running watcher, as the watcher's operations (pavo_workspace_watcher.cpp)
// start, find and stop it. Its lifecycle, thread and journal appends are in
// pavo_workspace_watcher_running.cpp; its watches and the translation of
// folder events into changes in pavo_workspace_watcher_events.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files.h"
#include "platform/folder_events.h"
#include "platform/host.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo::pavo_workspace_watcher {

// Milliseconds since the epoch; 0 when the clock fails.
std::uint64_t now_or_zero();

// A folder watch set with one watch per folder, and a thread that turns its
// events into observations and page events; waking the watch set makes the
// thread stop or take injected events.
class RunningWatcher final : public vellum_workspace::JournalWriter {
 public:
  RunningWatcher(std::string project_id, std::string instance_id, std::filesystem::path root, platform::Host& host);
  ~RunningWatcher() override;

  // Opens the watch set, watches the tree, records the start observation
  // and starts the thread.
  WatcherResult<void> start();
  // Stops the thread; idempotent. After it the watcher no longer counts as
  // seeing anything.
  void stop();
  // Hands events to the thread as if one read had brought them.
  void inject(std::vector<platform::FolderEvent> events);

  // ---- JournalWriter ----------------------------------------------------------

  const std::string& project_id() const override { return project_id_; }
  const std::string& watcher_instance_id() const override { return instance_id_; }
  const std::filesystem::path& root() const override { return root_; }
  bool sees_everything() const override;
  std::uint64_t recoveries() const override { return recoveries_.load(); }
  void full_pass_stored(std::uint64_t recoveries_before_scan) const override;
  bool drained() const override;

  // Whether the folder at the root's path is still the one watched as the
  // root.
  bool root_still_watched() const;

 private:
  // One thing to journal from a batch of folder events.
  struct Change {
    std::string kind;
    std::vector<std::string> paths;
    bool needs_rescan = false;
    std::optional<std::string> error;  // set: a watcher error, journalled without a page event
  };

  // The system's text of an errno value.
  static std::string error_text(int err);

  // ---- watches (pavo_workspace_watcher_events.cpp) ----------------------------

  bool watch_tree(files::UniqueFd top, const std::string& relative, std::vector<Change>& errors, bool root = false);
  Change unwatched(const std::string& relative, int err);
  void watch_new_folder(const std::string& relative, std::vector<Change>& errors);
  void rewatch_tree(std::vector<Change>& changes);
  void unwatch_folder(const std::string& relative);

  // ---- events (pavo_workspace_watcher_events.cpp) -----------------------------

  void handle(const std::vector<platform::FolderEvent>& events, std::vector<Change>& changes);
  void take(const platform::FolderEvent& ev, std::vector<Change>& changes);

  // ---- the thread and the journal (pavo_workspace_watcher_running.cpp) --------

  void run_guarded() noexcept;
  void fail_thread(std::string_view what) noexcept;
  void run();
  Change error_change(std::string text);
  void report_error(std::string text);
  void emit(const std::vector<Change>& changes);

  const std::string project_id_;
  const std::string instance_id_;
  const std::filesystem::path root_;
  // The folder watched as the root. A folder above it moved away takes it
  // along unannounced (only the root's own move or removal is reported), and
  // another folder may then stand at its path, which no watch covers.
  dev_t root_device_ = 0;
  ino_t root_inode_ = 0;
  platform::Host& host_;

  std::unique_ptr<platform::FolderWatchSet> events_;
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
  std::deque<std::vector<platform::FolderEvent>> injected_;

  // Owned by the thread once it runs (by `start` before).
  std::map<int, std::string> watches_;  // watch descriptor -> raw relative path of the folder
  std::uint32_t pending_move_cookie_ = 0;
  std::size_t pending_move_index_ = 0;
};

}  // namespace pavo::pavo_workspace_watcher
