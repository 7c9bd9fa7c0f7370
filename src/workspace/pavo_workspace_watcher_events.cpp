// The running watcher's watches and its translation of folder events:
// one watch per folder of the tree outside the excluded ones, brought in step
// as folders appear, move and leave (and rebuilt after an overflow), and
// each event of a read turned into a change to journal, in order, with a
// rename's two halves joined and a run of writes to one file noted once.
#include "workspace/pavo_workspace_watcher_running.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "core/folder_walk.h"
#include "stores/profile_layout.h"
#include "workspace/vellum_workspace.h"

namespace pavo::pavo_workspace_watcher {

namespace {

constexpr int kWalkAttempts = 3;

std::string path_text(std::string_view raw) { return vellum_workspace::lossy_utf8(raw); }

bool data_kind(std::string_view kind) {
  return kind == "Modify(Data(Content))" || kind == "Access(Close(Write))" || kind == "Modify(Metadata(Any))";
}

}  // namespace

// ---- watches ------------------------------------------------------------------

// Watches `top` (a folder at `relative`, "" for the root) and every folder
// below it outside the excluded ones. A folder that cannot be watched is
// noted in `errors`; for the root that ends the walk with false.
bool RunningWatcher::watch_tree(files::UniqueFd top, const std::string& relative, std::vector<Change>& errors,
                                bool root) {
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
    // Through the descriptor the walk opened: it was reached without
    // following links, so the watch lands on exactly that folder.
    const auto wd = events_->watch_folder(dir_fd, rel.empty() ? root_ : root_ / rel);
    if (!wd) {
      note(rel, wd.error());
      return folder_walk::kLeaveOut;
    }
    watches_[*wd] = rel;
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

RunningWatcher::Change RunningWatcher::unwatched(const std::string& relative, int err) {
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
void RunningWatcher::watch_new_folder(const std::string& relative, std::vector<Change>& errors) {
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
void RunningWatcher::rewatch_tree(std::vector<Change>& changes) {
  std::map<int, std::string> before;
  before.swap(watches_);
  auto root_fd = files::open_dir(root_);
  if (!root_fd || !watch_tree(std::move(*root_fd), std::string(), changes, /*root=*/true)) {
    sees_everything_.store(false);
    changes.push_back(Change{"WATCHER_ERROR", {}, true, "the watched folder cannot be walked again"});
  }
  for (const auto& [wd, relative] : before) {
    if (!watches_.contains(wd)) events_->unwatch_folder(wd);
  }
}

// Drops the watches of a folder that left (moved away or removed) and of
// everything below it, so that no later event is reported under its old
// place.
void RunningWatcher::unwatch_folder(const std::string& relative) {
  const std::string prefix = relative + "/";
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second == relative || it->second.compare(0, prefix.size(), prefix) == 0) {
      events_->unwatch_folder(it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- events -------------------------------------------------------------------

// The events of one read, added to the batch's changes: watches are
// brought in step with the tree first, then the changes are noted in
// order.
void RunningWatcher::handle(const std::vector<platform::FolderEvent>& events, std::vector<Change>& changes) {
  pending_move_cookie_ = 0;
  for (const auto& event : events) take(event, changes);
}

void RunningWatcher::take(const platform::FolderEvent& ev, std::vector<Change>& changes) {
  using platform::FolderChange;
  const std::string& name = ev.name;
  if (ev.has(FolderChange::overflowed)) {
    // Events were lost, among them perhaps the creation, move or removal of
    // folders: the watches are built anew from the tree as it is now, and
    // only a rescan can tell what changed meanwhile. Until a full pass has
    // made that rescan, this watcher's lines are not the whole story.
    rewatch_tree(changes);
    recoveries_.fetch_add(1);
    changes.push_back(Change{"Other(Rescan)", {}, true, std::nullopt});
    return;
  }
  if (ev.has(FolderChange::watch_ended)) {
    watches_.erase(ev.watch);
    return;
  }
  auto it = watches_.find(ev.watch);
  if (it == watches_.end()) return;  // a folder no longer watched
  const std::string folder = it->second;
  const bool is_dir = ev.has(FolderChange::folder);
  const std::string raw = name.empty() ? folder : folder.empty() ? name : folder + "/" + name;
  const std::string text = raw.empty() ? std::string(".") : path_text(raw);

  if (ev.has(FolderChange::unmounted)) {
    if (folder.empty()) {
      sees_everything_.store(false);
      changes.push_back(Change{"WATCHER_ERROR", {}, true, "the watched file system was unmounted"});
    }
    return;
  }
  if (ev.has(FolderChange::self_removed) || ev.has(FolderChange::self_moved)) {
    // A subfolder's own removal or move is reported by its parent; the
    // root's is not, and after it nothing more can be seen.
    if (folder.empty()) {
      sees_everything_.store(false);
      changes.push_back(
          Change{ev.has(FolderChange::self_removed) ? "Remove(Folder)" : "Modify(Name(From))", {"."}, true,
                 std::nullopt});
    }
    return;
  }

  if (is_dir && (ev.has(FolderChange::moved_from) || ev.has(FolderChange::removed))) unwatch_folder(raw);
  if (is_dir && (ev.has(FolderChange::created) || ev.has(FolderChange::moved_to))) watch_new_folder(raw, changes);

  std::string kind;
  if (ev.has(FolderChange::created)) {
    kind = is_dir ? "Create(Folder)" : "Create(File)";
  } else if (ev.has(FolderChange::removed)) {
    kind = is_dir ? "Remove(Folder)" : "Remove(File)";
  } else if (ev.has(FolderChange::moved_from)) {
    kind = "Modify(Name(From))";
  } else if (ev.has(FolderChange::moved_to)) {
    kind = "Modify(Name(To))";
  } else if (ev.has(FolderChange::modified)) {
    kind = "Modify(Data(Content))";
  } else if (ev.has(FolderChange::closed_after_write)) {
    kind = "Access(Close(Write))";
  } else if (ev.has(FolderChange::metadata)) {
    kind = "Modify(Metadata(Any))";
  } else {
    return;
  }
  // Judged on the raw bytes: a name that is not observable stays out of the
  // record, as it stays out of the scan.
  const bool covered = vellum_workspace::covered_relative_path(raw.empty() ? std::string(".") : raw);

  // A rename inside the tree arrives as a "from" directly followed by a "to"
  // with the same cookie: one change naming both paths.
  if (ev.has(FolderChange::moved_to) && !changes.empty() && pending_move_cookie_ == ev.cookie && ev.cookie != 0 &&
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
  if (ev.has(FolderChange::moved_from)) {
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

}  // namespace pavo::pavo_workspace_watcher
