// The workspace watcher: while the application runs, a project folder can be
// watched through the platform's folder watches (platform/folder_events.h,
// inotify on Linux). Every change is recorded as an observation in the
// project's journal (for reconciliation to read) and announced to the page as
// the DOM event "corvana:pavo-workspace-event". The changes of one batch
// (what the reads of the watch set's queue bring at once, up to 20 ms of them)
// are journalled with one append and one flush, so that a burst of changes
// is in the journal soon after its last change, not one flush per change
// later.
//
// A watch covers one folder, so a watcher keeps one watch per folder of the
// project (outside ".git", ".next", "target" and "node_modules", whose
// changes are never observed), adds watches for folders as they appear and
// drops them as they leave, all before the change that brought them is
// journalled. Whatever the watcher cannot follow (a queue
// overflow, a folder it cannot watch, the root going away) is journalled as
// an observation that asks for a rescan of the whole folder; after an
// overflow it also watches its whole tree anew, since the creation of
// folders may have been among the lost events. Files and folders whose names
// a checkpoint cannot hold (not UTF-8, or with a backslash) are not observed.
//
// Watchers start only through the operations below; none is started at
// launch and none survives the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/mutex.h"
#include "core/text.h"
#include "platform/folder_events.h"
#include "platform/host.h"

namespace pavo {

namespace pavo_workspace_watcher {
class RunningWatcher;
}

// The registry of running watchers, one per application (a managed state of
// the host). Removing an entry stops that watcher; so does dropping the
// registry.
class WorkspaceWatcherState {
 public:
  WorkspaceWatcherState() = default;
  ~WorkspaceWatcherState();
  WorkspaceWatcherState(const WorkspaceWatcherState&) = delete;
  WorkspaceWatcherState& operator=(const WorkspaceWatcherState&) = delete;

  // Whether the project (id already trimmed) is watched; false when the
  // registry's lock is poisoned.
  bool is_active(std::string_view project_id) const;

  // Stops every watcher. The application calls it when its event loop has
  // ended, so that no watcher thread reaches into a host that is going away.
  void stop_all();

  using Map = std::unordered_map<std::string, std::shared_ptr<pavo_workspace_watcher::RunningWatcher>>;

 private:
  friend struct WorkspaceWatcherStateAccess;
  mutable PoisonableMutex<Map> watchers_;
  // Starts of watchers run one at a time, so two starts of one project
  // cannot both create a watcher.
  std::mutex start_mutex_;
};

namespace pavo_workspace_watcher {

inline constexpr std::string_view kEventName = "corvana:pavo-workspace-event";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kInstancePrefix = "workspace-watcher:";
// Watcher instance ids are at most this many bytes.
inline constexpr std::size_t kMaxInstanceIdBytes = 256;

enum class WatcherError {
  project_id_invalid,       // empty after trimming
  source_path_invalid,      // empty, not a folder, a link, or its canonical form is not a folder
  source_path_unavailable,  // its status cannot be read or it cannot be made canonical
  state_poisoned,           // the registry's lock is poisoned
  webview_missing,          // no web view window "main"
  create_failed,            // the folder watch set cannot be opened
  start_failed,             // the root cannot be watched
  start_evidence_failed,    // the start observation cannot be recorded
};
std::string_view code(WatcherError error);

template <typename T>
using WatcherResult = std::expected<T, WatcherError>;

// The page command: starts watching `source_path` for the project. True when
// it started a watcher, false when the project was already watched.
WatcherResult<bool> start_pavo_workspace_watcher(std::string_view project_id, std::string_view source_path,
                                                 platform::Host& app, WorkspaceWatcherState& state);

// The page command: stops the project's watcher. True when one ran.
WatcherResult<bool> stop_pavo_workspace_watcher(std::string_view project_id, WorkspaceWatcherState& state);

// For captures, restore and merge: makes sure the project is watched at
// `root` (the root they resolved from the runtime projection). False when it
// already was; a watcher of another folder is replaced by one of this folder
// (true).
WatcherResult<bool> ensure_pavo_workspace_watcher(std::string_view project_id, const std::filesystem::path& root,
                                                  platform::Host& app, WorkspaceWatcherState& state);
// The same for an id checked already, which is the registry's key as it stands.
WatcherResult<bool> ensure_pavo_workspace_watcher(const text::ProjectId& project_id,
                                                  const std::filesystem::path& root, platform::Host& app,
                                                  WorkspaceWatcherState& state);

// The id trimmed of white space; empty is `project_id_invalid`.
WatcherResult<std::string> normalized_project_id(std::string_view project_id);

// The path trimmed of white space, checked to be a folder (not a link to
// one) and made canonical.
WatcherResult<std::filesystem::path> canonical_workspace_path(std::string_view source_path);

// Starts a watcher of the canonical `root` under the trimmed id. False when
// the project is already watched.
WatcherResult<bool> start_workspace_watcher(const std::string& project_id, const std::filesystem::path& root,
                                            platform::Host& app, WorkspaceWatcherState& state);

// "workspace-watcher:<project id>:<ms>"; when that would exceed the limit,
// the project id part is its SHA-256 in lowercase hex.
std::string watcher_instance_id(std::string_view project_id, std::uint64_t started_at_unix_ms);

// The script that dispatches the page event with this payload.
std::string workspace_event_script(const json::OrderedJson& payload);

// Test seam: hands events to the running watcher of the project as if one
// read of its watch set had brought them (an overflow, for instance). False
// when the project is not watched.
bool inject_events_for_testing(WorkspaceWatcherState& state, std::string_view project_id,
                               std::vector<platform::FolderEvent> events);

}  // namespace pavo_workspace_watcher
}  // namespace pavo
