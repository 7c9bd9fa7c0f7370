// The observation folder of a project and its small files.
//
// The folder is `.corvana/pavo-connect/state/vellum-producers/<project>/
// workspace` in the home (the project id's SHA-256 in place of a too long
// id), 0700 from `.corvana` down. Its small files, each compact JSON in
// record order and one line feed:
// - `state.json`: {"schema_version", "history_incomplete",
//   "last_checkpoint_id", "last_complete_at_unix_ms"}, the absent ones null;
// - `consumer.cursor.json`: {"<watcher instance>": <last sequence taken>, ...}
//   in bytewise key order;
// - `health.json`: {"reason", "recorded_at_unix_ms", "schema_version"}, the
//   marker that a capture cannot be complete (best effort).
// Every file of the folder is replaced whole: an exclusive temporary file
// beside it is written and flushed, renamed over it, and the folder flushed,
// so a crash leaves the old file or the new one, never a mix. The journal
// and the checkpoint have sources of their own (vellum_workspace_journal.cpp,
// vellum_workspace_checkpoint.cpp).
#include "workspace/vellum_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/files.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/json.h"
#include "core/text.h"
#include "stores/profile_layout.h"
#include "workspace/vellum_workspace_internal.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;
using detail::now_ms;
using detail::read_whole;
using detail::status_readable;
using detail::TextWriter;

namespace {

constexpr std::size_t kMaxFolderNameBytes = 255;

std::optional<std::string> state_text(const WorkspacePersistentState& state) {
  TextWriter w;
  w.raw("{");
  w.key("schema_version");
  w.string(state.schema_version);
  w.raw(",");
  w.key("history_incomplete");
  w.boolean(state.history_incomplete);
  w.raw(",");
  w.key("last_checkpoint_id");
  w.opt_string(state.last_checkpoint_id);
  w.raw(",");
  w.key("last_complete_at_unix_ms");
  w.opt_number(state.last_complete_at_unix_ms);
  w.raw("}\n");
  return w.finish();
}

std::optional<std::string> cursor_text(const ConsumerCursor& cursor) {
  TextWriter w;
  w.raw("{");
  bool first = true;
  for (const auto& [instance, sequence] : cursor) {
    if (!first) w.raw(",");
    first = false;
    w.key(instance);
    w.number(sequence);
  }
  w.raw("}\n");
  return w.finish();
}

std::optional<fs::path> file_in_workspace(std::string_view project_id, std::string_view name) {
  auto dir = workspace_dir(project_id);
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

}  // namespace

std::optional<std::string> read_open_file(int fd, const struct stat& st) {
  std::string bytes;
  try {
    bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  } catch (const std::exception&) {
    errno = ENOMEM;  // more than memory holds
    return std::nullopt;
  }
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // Most files end where their status said: the end is probed with a
      // small read rather than by growing the buffer.
      char probe[4096];
      const ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      try {
        bytes.append(probe, static_cast<std::size_t>(n));
      } catch (const std::exception&) {
        errno = ENOMEM;
        return std::nullopt;
      }
      got += static_cast<std::size_t>(n);
      continue;
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// ---- observation folder and files -----------------------------------------

bool valid_project_id(std::string_view project_id) {
  // It names a folder, so it must also be usable as a file name.
  return text::valid_project_id(project_id) && text::safe_as_file_name(project_id) &&
         project_id.find('\\') == std::string_view::npos;
}

std::optional<fs::path> workspace_dir(std::string_view project_id) {
  if (!valid_project_id(project_id)) return std::nullopt;
  auto home = home::native_home();
  if (!home) return std::nullopt;
  // A folder name holds at most 255 bytes; a longer id is named by its hash.
  const std::string folder = project_id.size() > kMaxFolderNameBytes ? hash::sha256_hex(project_id)
                                                                      : std::string(project_id);
  return profile_layout::producers_dir(*home) / folder / "workspace";
}

std::optional<fs::path> state_path(std::string_view project_id) { return file_in_workspace(project_id, kStateFile); }
std::optional<fs::path> cursor_path(std::string_view project_id) {
  return file_in_workspace(project_id, kCursorFile);
}
std::optional<fs::path> health_path(std::string_view project_id) {
  return file_in_workspace(project_id, kHealthFile);
}
std::optional<fs::path> checkpoint_path(std::string_view project_id) {
  return file_in_workspace(project_id, kCheckpointFile);
}

std::optional<fs::path> ensure_workspace_dir(std::string_view project_id) {
  auto dir = workspace_dir(project_id);
  if (!dir) return std::nullopt;
  // 0700 from `.corvana` down: the upper folders are shared with the profile
  // store, which refuses them once they are group-writable.
  if (files::create_directories(*dir, 0700) != 0) return std::nullopt;
  // Through a descriptor opened without following a link, so the mode change
  // can only reach the observation folder itself.
  auto fd = files::open_dir(*dir);
  if (!fd) return std::nullopt;
  if (files::change_mode(fd->get(), 0700) != 0) return std::nullopt;
  return dir;
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes, std::optional<files::FileIdentity>* written) {
  if (written != nullptr) written->reset();
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(Failure{});
  if (files::create_directories(parent, 0700) != 0) return std::unexpected(Failure{});
  const auto ms = now_ms();
  if (!ms) return std::unexpected(Failure{});
  const std::string name = path.filename().native();
  if (name.empty() || !text::valid_utf8(name)) return std::unexpected(Failure{});
  const std::string temp_name = "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(*ms);
  auto dir = files::open_dir(parent);
  if (!dir) return std::unexpected(Failure{});
  // The core write removes its temporary file on every failure after it
  // created it, and never one whose exclusive creation failed.
  if (!files::atomic_write_at(dir->get(), name, temp_name, bytes, 0600, written)) return std::unexpected(Failure{});
  return {};
}

Result<void> write_json(const fs::path& path, const WorkspacePersistentState& state) {
  auto text = state_text(state);
  if (!text) return std::unexpected(Failure{});
  return atomic_write(path, *text);
}

Result<void> write_json(const fs::path& path, const ConsumerCursor& cursor) {
  auto text = cursor_text(cursor);
  if (!text) return std::unexpected(Failure{});
  return atomic_write(path, *text);
}

Result<std::optional<WorkspacePersistentState>> read_json(const fs::path& path) {
  struct stat st {};
  if (!status_readable(path, st)) return std::optional<WorkspacePersistentState>{};
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(Failure{});
  auto value = json::read_strict(*bytes);
  if (!value) return std::unexpected(Failure{});
  json::ObjectReader r(*value);
  WorkspacePersistentState state;
  state.schema_version = r.string("schema_version");
  state.history_incomplete = r.boolean("history_incomplete");
  state.last_checkpoint_id = r.opt_string("last_checkpoint_id");
  state.last_complete_at_unix_ms = r.opt_u64("last_complete_at_unix_ms");
  if (!r.finish()) return std::unexpected(Failure{});
  return std::optional<WorkspacePersistentState>(std::move(state));
}

Result<ConsumerCursor> read_cursor(std::string_view project_id) {
  auto path = cursor_path(project_id);
  if (!path) return std::unexpected(Failure{});
  struct stat st {};
  if (!status_readable(*path, st)) return ConsumerCursor{};
  auto bytes = read_whole(*path);
  if (!bytes) return std::unexpected(Failure{});
  auto value = json::read_strict(*bytes);
  if (!value || !value->is_object()) return std::unexpected(Failure{});
  ConsumerCursor cursor;
  for (const auto& [instance, sequence] : value->items()) {
    if (sequence.is_number_unsigned()) {
      cursor.emplace(instance, sequence.get<std::uint64_t>());
    } else if (sequence.is_number_integer() && sequence.get<std::int64_t>() >= 0) {
      cursor.emplace(instance, static_cast<std::uint64_t>(sequence.get<std::int64_t>()));
    } else {
      return std::unexpected(Failure{});
    }
  }
  return cursor;
}

void mark_capture_incomplete(std::string_view project_id, std::string_view reason) {
  try {
    auto dir = ensure_workspace_dir(project_id);
    if (!dir) return;
    // Members in bytewise key order.
    TextWriter w;
    w.raw("{");
    w.key("reason");
    w.string(reason);
    w.raw(",");
    w.key("recorded_at_unix_ms");
    w.opt_number(now_ms());
    w.raw(",");
    w.key("schema_version");
    w.string(kStateSchemaVersion);
    w.raw("}\n");
    auto text = w.finish();
    if (!text) return;
    (void)atomic_write(*dir / std::string(kHealthFile), *text);
  } catch (const std::exception&) {
    // The marker is best effort by design.
  }
}

}  // namespace pavo::vellum_workspace
