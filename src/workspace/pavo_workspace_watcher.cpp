// The watcher's operations and its registry: the page commands that start
// and stop a project's watcher, the start that captures, restore and merge
// ask for, and the registry of running watchers (one per project) that the
// application holds. The running watcher itself is in
// pavo_workspace_watcher_running.cpp.
#include "workspace/pavo_workspace_watcher.h"

#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "stores/pavo_project_runtime_projection.h"
#include "workspace/pavo_workspace_watcher_running.h"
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

}  // namespace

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

namespace {

// `ensure_pavo_workspace_watcher` once the id is the registry's key.
WatcherResult<bool> ensure_watched(const std::string& id, const fs::path& root, platform::Host& app,
                                   WorkspaceWatcherState& state) {
  try {
    const fs::path given(text::lossy_utf8(root.native()));
    auto watched = already_watched(state, id, given, true);
    if (!watched) return std::unexpected(watched.error());
    if (*watched) return false;
    auto canonical = canonical_workspace_path(given.native());
    if (!canonical) return std::unexpected(canonical.error());
    // The project's folder may have moved since its watcher started: then
    // the watcher of the old folder makes way for one of the new.
    return start_serialised(id, *canonical, app, state, true);
  } catch (const std::exception&) {
    return std::unexpected(E::create_failed);
  }
}

}  // namespace

WatcherResult<bool> ensure_pavo_workspace_watcher(std::string_view project_id, const fs::path& root,
                                                  platform::Host& app, WorkspaceWatcherState& state) {
  auto id = normalized_project_id(project_id);
  if (!id) return std::unexpected(id.error());
  return ensure_watched(*id, root, app, state);
}

WatcherResult<bool> ensure_pavo_workspace_watcher(const text::ProjectId& project_id, const fs::path& root,
                                                  platform::Host& app, WorkspaceWatcherState& state) {
  return ensure_watched(project_id.str(), root, app, state);
}

bool inject_events_for_testing(WorkspaceWatcherState& state, std::string_view project_id,
                               std::vector<platform::FolderEvent> events) {
  auto watcher = registered(state, std::string(project_id));
  if (!watcher || !*watcher) return false;
  (*watcher)->inject(std::move(events));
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
