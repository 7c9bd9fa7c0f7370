#include "workspace/vellum_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/diag.h"
#include "core/files.h"
#include "core/folder_walk.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/json.h"
#include "core/parallel.h"
#include "core/mutex.h"
#include "core/text.h"
#include "stores/profile_layout.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::size_t kMaxProjectIdBytes = 256;
constexpr std::size_t kMaxFolderNameBytes = 255;
constexpr std::size_t kMaxWatcherIdBytes = 256;
constexpr std::size_t kMaxEventKindBytes = 256;

// ---- small helpers -----------------------------------------------------------

std::optional<std::uint64_t> now_ms() {
  const auto now = clock::now_unix_ms();
  if (!now || *now < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*now);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// Each maximal ill-formed subsequence becomes one U+FFFD, the common
// convention for showing file names as text.
std::string lossy_utf8(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char cc = at(i + k);
      const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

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

namespace {

// Valid UTF-8, checked byte by byte only beyond plain ASCII (paths and
// hashes nearly always are ASCII, and checkpoints hold thousands of them).
bool utf8_text(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::valid_utf8(text);
  }
  return true;
}

// Whether `text` stands in JSON as itself: printable ASCII without a quote
// or a backslash, which no escape touches and which is valid UTF-8. Tested
// eight bytes at a time, since checkpoints hold tens of thousands of paths
// and hashes and nearly all of them are such text.
bool json_plain(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // A byte of `v` is zero (exact as to whether any is, for every word).
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    // No byte from 0x80 up; then none below 0x20 (exact for such words),
    // no quote and no backslash.
    if ((w & kHigh) != 0 || ((w - 0x20 * kOnes) & ~w & kHigh) != 0 || has_zero(w ^ ('"' * kOnes)) ||
        has_zero(w ^ ('\\' * kOnes)))
      return false;
    p += 8;
    left -= 8;
  }
  for (; left > 0; ++p, --left) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appends `text` as a JSON string with the canonical escapes; false (with
// the text still appended) when it is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text) {
  if (json_plain(text)) {
    out += '"';
    out.append(text);
    out += '"';
    return true;
  }
  json::append_escaped_string(out, text);
  return utf8_text(text);
}

// Writes JSON text by hand so that member order, `null` for absent members
// and the escapes are exactly what the files need. A string that is not
// valid UTF-8 cannot be written and marks the whole text as failed.
class TextWriter {
 public:
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  void raw(std::string_view text) { out_.append(text); }
  void string(std::string_view text) {
    if (!append_json_string(out_, text)) ok_ = false;
  }
  void key(std::string_view name) {
    string(name);
    out_ += ':';
  }
  void number(std::uint64_t value) { out_ += std::to_string(value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void opt_string(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      out_ += "null";
    }
  }
  void opt_number(const std::optional<std::uint64_t>& value) {
    if (value) {
      number(*value);
    } else {
      out_ += "null";
    }
  }
  std::optional<std::string> finish() {
    if (!ok_) return std::nullopt;
    return std::move(out_);
  }

 private:
  std::string out_;
  bool ok_ = true;
};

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

std::optional<std::string> checkpoint_text(const WorkspaceCheckpoint& checkpoint) {
  TextWriter w;
  // The text is sized up front: grown step by step, a large checkpoint's
  // text would be copied again and again into memory fresh from the system,
  // each page of which costs a fault.
  std::size_t bytes = 256 + checkpoint.schema_version.size() + checkpoint.checkpoint_id.size() +
                      checkpoint.project_id.size() + checkpoint.root_identity.size() +
                      checkpoint.coverage_policy_version.size();
  for (const auto& [path, hash] : checkpoint.entries) bytes += path.size() + hash.size() + 6;
  w.reserve(bytes);
  w.raw("{");
  w.key("schema_version");
  w.string(checkpoint.schema_version);
  w.raw(",");
  w.key("checkpoint_id");
  w.string(checkpoint.checkpoint_id);
  w.raw(",");
  w.key("project_id");
  w.string(checkpoint.project_id);
  w.raw(",");
  w.key("root_identity");
  w.string(checkpoint.root_identity);
  w.raw(",");
  w.key("created_at_unix_ms");
  w.number(checkpoint.created_at_unix_ms);
  w.raw(",");
  w.key("coverage_policy_version");
  w.string(checkpoint.coverage_policy_version);
  w.raw(",");
  w.key("entries");
  w.raw("{");
  bool first = true;
  for (const auto& [path, hash] : checkpoint.entries) {
    if (!first) w.raw(",");
    first = false;
    w.key(path);
    w.string(hash);
  }
  w.raw("}}\n");
  return w.finish();
}

// The journal line without its line feed.
std::optional<std::string> observation_text(const WorkspaceObservation& o) {
  TextWriter w;
  w.raw("{");
  w.key("schema_version");
  w.string(o.schema_version);
  w.raw(",");
  w.key("project_id");
  w.string(o.project_id);
  w.raw(",");
  w.key("watcher_instance_id");
  w.string(o.watcher_instance_id);
  w.raw(",");
  w.key("local_sequence");
  w.number(o.local_sequence);
  w.raw(",");
  w.key("observed_at_unix_ms");
  w.number(o.observed_at_unix_ms);
  w.raw(",");
  w.key("event_kind");
  w.string(o.event_kind);
  w.raw(",");
  w.key("relative_paths");
  w.raw("[");
  bool first = true;
  for (const auto& path : o.relative_paths) {
    if (!first) w.raw(",");
    first = false;
    w.string(path);
  }
  w.raw("],");
  w.key("needs_rescan");
  w.boolean(o.needs_rescan);
  w.raw("}");
  return w.finish();
}

// Reads a whole file by path, following links (the observation files are
// read that way), without a size limit.
Result<std::string> read_whole(const fs::path& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(Failure{});
  files::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Failure{});
  auto bytes = read_open_file(fd.get(), st);
  if (!bytes) return std::unexpected(Failure{});
  return std::move(*bytes);
}

bool status_readable(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

std::optional<fs::path> file_in_workspace(std::string_view project_id, std::string_view name) {
  auto dir = workspace_dir(project_id);
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

// The process-wide lock that serialises journal appends with the locked read
// and the trim; it guards the count of trim holds.
PoisonableMutex<int>& io_lock() {
  static PoisonableMutex<int> lock;
  return lock;
}

bool valid_watcher_instance_id(std::string_view id) { return text::valid_text(id, kMaxWatcherIdBytes); }

}  // namespace

// ---- observation folder and files -----------------------------------------

bool valid_project_id(std::string_view project_id) {
  if (!text::valid_text(project_id, kMaxProjectIdBytes)) return false;
  if (project_id == "." || project_id == "..") return false;
  return project_id.find('/') == std::string_view::npos && project_id.find('\\') == std::string_view::npos;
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
  if (::fchmod(fd->get(), 0700) != 0) return std::nullopt;
  return dir;
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes) {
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
  if (!files::atomic_write_at(dir->get(), name, temp_name, bytes, 0600)) return std::unexpected(Failure{});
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

namespace {

// The identity of a file as read: a checkpoint is always replaced by a
// rename, never rewritten in place, so a file that keeps its identity keeps
// its bytes (and an edit in place would change its change time).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev,          st.st_ino,          st.st_size,         st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec,  st.st_ctim.tv_nsec};
}

// The last checkpoint text parsed or written per project, with its record.
// Reading a checkpoint of a large project costs far more than reading its
// text, and a capture reads the same checkpoint several times; the record is
// a pure function of project id and text, so an identical text may take the
// remembered record, and so may a file with the identity that the text was
// last read from.
//
// Every record here was made by this memo's callers as a record of its own
// (never a const object), so that one which nobody else holds can be handed
// over for change instead of copied.
class CheckpointMemo {
 public:
  using Shared = std::shared_ptr<const WorkspaceCheckpoint>;
  using Owned = std::shared_ptr<WorkspaceCheckpoint>;

  Shared find(std::string_view project_id, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.project_id == project_id && entry.text == text) return entry.checkpoint;
    }
    return nullptr;
  }
  Shared find(std::string_view project_id, const FileIdentity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.project_id == project_id && entry.identity == identity) return entry.checkpoint;
    }
    return nullptr;
  }
  // Notes that the remembered text of the project was read from a file of
  // this identity.
  void read_from(std::string_view project_id, std::string_view text, const FileIdentity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.project_id == project_id && entry.text == text) entry.identity = identity;
    }
  }
  // The record `held` (taken from here) as the caller's own: moved out when
  // nothing but the caller and the memo hold it, and forgotten here, so the
  // next load reads the file again; nothing (copy it) otherwise.
  std::optional<WorkspaceCheckpoint> take(std::string_view project_id, Shared& held) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->project_id != project_id || it->checkpoint.get() != held.get()) continue;
      // Copies are handed out only under this lock, so the count cannot grow
      // behind this check; the fence orders the other holders' last reads
      // before the change.
      if (held.use_count() != 2) return std::nullopt;
      std::atomic_thread_fence(std::memory_order_acquire);
      Owned owned = std::move(it->checkpoint);
      entries_.erase(it);
      held.reset();
      return std::move(*owned);
    }
    return std::nullopt;
  }
  void remember(std::string_view project_id, std::string text, Owned checkpoint,
                std::optional<FileIdentity> identity = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.project_id == project_id; });
    if (entries_.size() >= kProjects) entries_.erase(entries_.begin());
    entries_.push_back(Entry{std::string(project_id), std::move(text), identity, std::move(checkpoint)});
  }

 private:
  static constexpr std::size_t kProjects = 8;
  struct Entry {
    std::string project_id;
    std::string text;
    std::optional<FileIdentity> identity;
    Owned checkpoint;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

CheckpointMemo& checkpoint_memo() {
  static CheckpointMemo memo;
  return memo;
}

}  // namespace

namespace {

// Writes the checkpoint's text; `share` gives the record to keep as the
// file's parsed form (called only when it will be kept).
template <class Share>
Result<void> write_checkpoint_file(const fs::path& path, const WorkspaceCheckpoint& checkpoint, Share&& share) {
  auto text = checkpoint_text(checkpoint);
  if (!text) return std::unexpected(Failure{});
  if (!atomic_write(path, *text)) return std::unexpected(Failure{});
  // Only a record that reads back as itself is remembered: what reading
  // checks besides the text's own form is checked here.
  if (checkpoint.schema_version == kCheckpointSchemaVersion &&
      checkpoint.coverage_policy_version == kCoveragePolicyVersion && valid_project_id(checkpoint.project_id)) {
    try {
      // `share` may move the record: its project id is taken first.
      std::string project_id = checkpoint.project_id;
      checkpoint_memo().remember(project_id, std::move(*text), share());
    } catch (const std::exception&) {
      // Remembering is an optimisation only.
    }
  }
  return {};
}

}  // namespace

Result<void> write_json(const fs::path& path, const WorkspaceCheckpoint& checkpoint) {
  return write_checkpoint_file(path, checkpoint, [&] { return std::make_shared<WorkspaceCheckpoint>(checkpoint); });
}

Result<void> write_json(const fs::path& path, WorkspaceCheckpoint&& checkpoint) {
  return write_checkpoint_file(path, checkpoint,
                               [&] { return std::make_shared<WorkspaceCheckpoint>(std::move(checkpoint)); });
}

WorkspaceCheckpoint take_checkpoint_record(std::string_view project_id,
                                           std::shared_ptr<const WorkspaceCheckpoint> held) {
  if (auto taken = checkpoint_memo().take(project_id, held)) return std::move(*taken);
  return *held;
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

// ---- observation recording ---------------------------------------------------

std::string_view code(ObservationError error) {
  switch (error) {
    case ObservationError::invalid: return "workspace_observation_invalid";
    case ObservationError::serialize_failed: return "workspace_observation_serialize_failed";
    case ObservationError::too_large: return "workspace_observation_too_large";
    case ObservationError::lock_failed: return "workspace_observation_lock_failed";
    case ObservationError::dir_failed: return "workspace_observation_dir_failed";
    case ObservationError::capacity_exceeded: return "workspace_observation_capacity_exceeded";
    case ObservationError::open_failed: return "workspace_observation_open_failed";
    case ObservationError::write_failed: return "workspace_observation_write_failed";
    case ObservationError::sync_failed: return "workspace_observation_sync_failed";
    case ObservationError::state_path_failed: return "workspace_state_path_failed";
    case ObservationError::state_read_failed: return "workspace_state_read_failed";
    case ObservationError::state_write_failed: return "workspace_state_write_failed";
  }
  return "workspace_observation_invalid";
}

std::string_view code(WorkspaceCheckError error) {
  switch (error) {
    case WorkspaceCheckError::project_invalid: return "vellum_state_project_invalid";
    case WorkspaceCheckError::workspace_unverified: return "vellum_state_workspace_unverified";
  }
  return "vellum_state_workspace_unverified";
}

bool valid_observation_path(std::string_view relative_path) {
  if (relative_path.empty() || relative_path.size() > kMaxRelativePathBytes) return false;
  if (relative_path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative_path.find('/', start);
    const std::string_view part = relative_path.substr(start, end == std::string_view::npos ? end : end - start);
    // Empty and "." components name nothing; ".." would leave the folder.
    if (part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool observable_name(std::string_view raw_name) {
  // A state refuses control characters in a path: a name holding one would
  // fail every capture of its folder.
  for (const char ch : raw_name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return raw_name.find('\\') == std::string_view::npos && text::valid_text(raw_name, raw_name.size());
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

std::string escaped_path(std::string_view raw) {
  if (utf8_text(raw)) return diag::escape(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += diag::escape(std::string_view(&ch, 1));
    }
  }
  return out;
}

bool covered_relative_path(std::string_view relative_path) {
  if (!valid_observation_path(relative_path) || !observable_name(relative_path)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative_path.find('/', start);
    const std::string_view part = relative_path.substr(start, end == std::string_view::npos ? end : end - start);
    if (profile_layout::excluded_folder_name(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<void, ObservationError> record_observation(std::string_view project_id,
                                                         std::string_view watcher_instance_id,
                                                         std::uint64_t local_sequence,
                                                         std::uint64_t observed_at_unix_ms,
                                                         std::string_view event_kind,
                                                         std::span<const std::string> relative_paths,
                                                         bool needs_rescan) {
  // An invalid project id has no folder, so there is no marker to write.
  if (!valid_project_id(project_id)) return std::unexpected(ObservationError::invalid);
  try {
    WorkspaceObservation record;
    record.project_id = std::string(project_id);
    record.watcher_instance_id = std::string(watcher_instance_id);
    record.local_sequence = local_sequence;
    record.observed_at_unix_ms = observed_at_unix_ms;
    record.event_kind = std::string(event_kind);
    record.relative_paths.assign(relative_paths.begin(), relative_paths.end());
    record.needs_rescan = needs_rescan;
    return record_observations(project_id, std::span<const WorkspaceObservation>(&record, 1)).front();
  } catch (const std::exception&) {
    return std::unexpected(ObservationError::write_failed);
  }
}

std::vector<std::expected<void, ObservationError>> record_observations(
    std::string_view project_id, std::span<const WorkspaceObservation> observations) {
  using Outcome = std::expected<void, ObservationError>;
  std::vector<Outcome> outcomes(observations.size());
  if (observations.empty()) return outcomes;
  // An invalid project id has no folder, so there is no marker to write.
  if (!valid_project_id(project_id)) {
    std::fill(outcomes.begin(), outcomes.end(), std::unexpected(ObservationError::invalid));
    return outcomes;
  }
  // Whatever ends the batch early fails every line that was still to go.
  auto fail_rest = [&](std::size_t from, ObservationError error) {
    for (std::size_t i = from; i < outcomes.size(); ++i) {
      if (outcomes[i]) outcomes[i] = std::unexpected(error);
    }
  };
  try {
    // The lines that passed the checks before the lock, by index.
    std::vector<std::pair<std::size_t, std::string>> lines;
    lines.reserve(observations.size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
      const WorkspaceObservation& o = observations[i];
      bool valid = o.schema_version == kObservationSchemaVersion && o.project_id == project_id &&
                   valid_watcher_instance_id(o.watcher_instance_id) && !o.event_kind.empty() &&
                   o.event_kind.size() <= kMaxEventKindBytes && o.local_sequence >= 1 && o.observed_at_unix_ms >= 1;
      for (const auto& path : o.relative_paths) valid = valid && valid_observation_path(path);
      if (!valid) {
        mark_capture_incomplete(project_id, code(ObservationError::invalid));
        outcomes[i] = std::unexpected(ObservationError::invalid);
        continue;
      }
      auto text = observation_text(o);
      if (!text) {
        outcomes[i] = std::unexpected(ObservationError::serialize_failed);
        continue;
      }
      if (text->size() > kMaxObservationLineBytes) {
        mark_capture_incomplete(project_id, code(ObservationError::too_large));
        outcomes[i] = std::unexpected(ObservationError::too_large);
        continue;
      }
      *text += '\n';
      lines.emplace_back(i, std::move(*text));
    }
    if (lines.empty()) return outcomes;

    const bool locked = io_lock().with_unpoisoned(
        [&](int&) {
          auto dir = ensure_workspace_dir(project_id);
          if (!dir) {
            fail_rest(0, ObservationError::dir_failed);
            return true;
          }
          const fs::path journal = *dir / std::string(kJournalFile);
          struct stat st {};
          std::uint64_t size = status_readable(journal, st) ? static_cast<std::uint64_t>(st.st_size) : 0;
          // Each line is taken or refused as it would be on its own: a line
          // that does not fit is refused, a later one that fits is taken.
          std::string appended;
          std::vector<std::size_t> taken;
          bool rescan = false;
          for (const auto& [i, line] : lines) {
            if (saturating_add(size, line.size()) > kMaxJournalBytes) {
              mark_capture_incomplete(project_id, code(ObservationError::capacity_exceeded));
              outcomes[i] = std::unexpected(ObservationError::capacity_exceeded);
              continue;
            }
            size += line.size();
            appended += line;
            taken.push_back(i);
            rescan = rescan || observations[i].needs_rescan;
          }
          if (taken.empty()) return true;
          auto fail_taken = [&](ObservationError error) {
            for (const std::size_t i : taken) outcomes[i] = std::unexpected(error);
          };
          auto dir_fd = files::open_dir(*dir);
          if (!dir_fd) {
            fail_taken(ObservationError::open_failed);
            return true;
          }
          auto fd = files::open_at(dir_fd->get(), kJournalFile, O_WRONLY | O_APPEND | O_CREAT, 0600);
          struct stat before {};
          if (!fd || ::fstat(fd->get(), &before) != 0) {
            fail_taken(ObservationError::open_failed);
            return true;
          }
          if (files::write_all(fd->get(), appended) != 0) {
            // A half line would merge with the next append into one unreadable
            // line; cut the journal back to where this append began.
            while (::ftruncate(fd->get(), before.st_size) != 0 && errno == EINTR) {
            }
            fail_taken(ObservationError::write_failed);
            return true;
          }
          // One flush for the whole batch: a burst of changes reaches the
          // journal as fast as the disk takes one write, not one per line.
          if (files::full_flush(fd->get()) != 0) {
            fail_taken(ObservationError::sync_failed);
            return true;
          }
          if (!rescan) return true;
          // The lines stay appended when the observer state cannot be
          // updated; the lines that asked for the rescan report it.
          std::optional<ObservationError> state_error;
          auto path = state_path(project_id);
          if (!path) {
            state_error = ObservationError::state_path_failed;
          } else if (auto state = read_json(*path); !state) {
            state_error = ObservationError::state_read_failed;
          } else {
            WorkspacePersistentState updated = state->value_or(WorkspacePersistentState{});
            updated.history_incomplete = true;
            if (!write_json(*path, updated)) state_error = ObservationError::state_write_failed;
          }
          if (state_error) {
            for (const std::size_t i : taken) {
              if (observations[i].needs_rescan) outcomes[i] = std::unexpected(*state_error);
            }
          }
          return true;
        },
        [] { return false; });
    if (!locked) fail_rest(0, ObservationError::lock_failed);
  } catch (const std::exception&) {
    fail_rest(0, ObservationError::write_failed);
  }
  return outcomes;
}

std::optional<WorkspaceObservation> parse_observation_line(std::string_view project_id, std::string_view line) {
  if (line.size() > kMaxObservationLineBytes) return std::nullopt;
  auto value = json::read_strict(line);
  if (!value) return std::nullopt;
  json::ObjectReader r(*value);
  WorkspaceObservation o;
  o.schema_version = r.string("schema_version");
  o.project_id = r.string("project_id");
  o.watcher_instance_id = r.string("watcher_instance_id");
  o.local_sequence = r.u64("local_sequence");
  o.observed_at_unix_ms = r.u64("observed_at_unix_ms");
  o.event_kind = r.string("event_kind");
  o.relative_paths = r.string_list("relative_paths");
  o.needs_rescan = r.boolean("needs_rescan");
  if (!r.finish()) return std::nullopt;
  if (o.schema_version != kObservationSchemaVersion || o.project_id != project_id) return std::nullopt;
  if (!valid_watcher_instance_id(o.watcher_instance_id)) return std::nullopt;
  if (o.local_sequence < 1 || o.observed_at_unix_ms < 1 || o.event_kind.empty()) return std::nullopt;
  for (const auto& path : o.relative_paths) {
    if (!valid_observation_path(path)) return std::nullopt;
  }
  return o;
}

PendingObservations parse_pending(std::string_view project_id, std::string_view journal,
                                  const ConsumerCursor& cursor) {
  PendingObservations pending;
  pending.next_cursor = cursor;
  std::size_t pos = 0;
  while (pos < journal.size()) {
    const std::size_t end = journal.find('\n', pos);
    if (end == std::string_view::npos) {
      // A last line still being written, or trailing bytes.
      pending.incomplete = true;
      break;
    }
    const std::string_view line = journal.substr(pos, end - pos);
    pos = end + 1;
    auto observation = parse_observation_line(project_id, line);
    if (!observation) {
      pending.incomplete = true;
      continue;
    }
    std::uint64_t& taken = pending.next_cursor[observation->watcher_instance_id];
    if (observation->local_sequence <= taken) continue;  // taken by an earlier pass
    if (observation->local_sequence != taken + 1) pending.incomplete = true;  // lines were lost
    taken = observation->local_sequence;
    pending.needs_rescan = pending.needs_rescan || observation->needs_rescan;
    if (!pending.latest_observed_at_unix_ms || observation->observed_at_unix_ms > *pending.latest_observed_at_unix_ms)
      pending.latest_observed_at_unix_ms = observation->observed_at_unix_ms;
    pending.observations.push_back(std::move(*observation));
    if (pending.observations.size() >= kMaxPendingObservations) {
      pending.incomplete = true;
      break;
    }
  }
  return pending;
}

Result<std::string> read_observation_bytes(std::string_view project_id) {
  try {
    return io_lock().with_unpoisoned(
        [&](int&) -> Result<std::string> {
          auto dir = workspace_dir(project_id);
          if (!dir) return std::unexpected(Failure{});
          const fs::path journal = *dir / std::string(kJournalFile);
          struct stat st {};
          if (!status_readable(journal, st)) return std::string();
          if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
            return std::unexpected(Failure{});
          auto bytes = read_whole(journal);
          if (!bytes || bytes->size() > kMaxJournalBytes) return std::unexpected(Failure{});
          return bytes;
        },
        []() -> Result<std::string> { return std::unexpected(Failure{}); });
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

JournalTrimHold::JournalTrimHold() {
  held_ = io_lock().with_unpoisoned(
      [](int& holds) {
        ++holds;
        return true;
      },
      [] { return false; });
}

JournalTrimHold::~JournalTrimHold() {
  if (!held_) return;
  io_lock().with_unpoisoned(
      [](int& holds) {
        --holds;
        return true;
      },
      [] { return false; });
}

Result<void> trim_observations(std::string_view project_id, const ConsumerCursor& cursor) {
  try {
    return io_lock().with_unpoisoned(
        [&](int& holds) -> Result<void> {
          // A reader is comparing reads of the journal; the lines stay for a
          // later pass to drop.
          if (holds > 0) return {};
          auto dir = workspace_dir(project_id);
          if (!dir) return std::unexpected(Failure{});
          const fs::path journal = *dir / std::string(kJournalFile);
          struct stat st {};
          if (!status_readable(journal, st)) return {};
          if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
            return std::unexpected(Failure{});
          auto bytes = read_whole(journal);
          if (!bytes) return std::unexpected(Failure{});
          std::string kept;
          kept.reserve(bytes->size());
          bool dropped = false;
          std::size_t pos = 0;
          while (pos < bytes->size()) {
            std::size_t end = bytes->find('\n', pos);
            const bool whole = end != std::string::npos;
            if (!whole) end = bytes->size();
            const std::string_view line = std::string_view(*bytes).substr(pos, end - pos);
            bool covered = false;
            if (whole) {
              if (auto o = parse_observation_line(project_id, line)) {
                auto it = cursor.find(o->watcher_instance_id);
                covered = it != cursor.end() && o->local_sequence <= it->second;
              }
            }
            if (covered) {
              dropped = true;
            } else {
              kept.append(line);
              if (whole) kept += '\n';
            }
            pos = end + 1;
          }
          if (!dropped) return {};
          return atomic_write(journal, kept);
        },
        []() -> Result<void> { return std::unexpected(Failure{}); });
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

Result<std::string> read_observation_bytes_for_restore(std::string_view project_id) {
  auto dir = workspace_dir(project_id);
  if (!dir) return std::unexpected(Failure{});
  const fs::path journal = *dir / std::string(kJournalFile);
  struct stat st {};
  if (!status_readable(journal, st)) return std::string();
  // Without the lock an append may be under way: take only a size that ends
  // in a line feed, and try again a few times otherwise.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!status_readable(journal, st)) return std::unexpected(Failure{});
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
      return std::unexpected(Failure{});
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return std::string();
    int raw = -1;
    do {
      raw = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(Failure{});
    files::UniqueFd fd(raw);
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd.get(), bytes.data() + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Failure{});
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == size && bytes.back() == '\n') return bytes;
  }
  return std::unexpected(Failure{});
}

std::expected<std::string, WorkspaceCheckError> workspace_observation_fingerprint(std::string_view project_id) {
  if (!valid_project_id(project_id)) return std::unexpected(WorkspaceCheckError::project_invalid);
  auto bytes = read_observation_bytes(project_id);
  if (!bytes) return std::unexpected(WorkspaceCheckError::workspace_unverified);
  try {
    return hash::sha256_hex(*bytes);
  } catch (const std::exception&) {
    return std::unexpected(WorkspaceCheckError::workspace_unverified);
  }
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

std::optional<std::vector<std::string>> incremental_pending_paths(const PendingObservations& pending) {
  if (pending.incomplete || pending.needs_rescan) return std::nullopt;
  std::set<std::string> paths;
  for (const auto& observation : pending.observations) {
    if (observation.relative_paths.empty() || observation.needs_rescan) return std::nullopt;
    for (const auto& path : observation.relative_paths) {
      if (!covered_relative_path(path)) return std::nullopt;
      paths.insert(path);
    }
  }
  return std::vector<std::string>(paths.begin(), paths.end());
}

const WorkspaceObservation* latest_observation_for_path(std::span<const WorkspaceObservation> observations,
                                                        std::string_view relative_path) {
  const WorkspaceObservation* latest = nullptr;
  for (const auto& observation : observations) {
    bool names = false;
    for (const auto& path : observation.relative_paths) {
      if (path == relative_path) {
        names = true;
        break;
      }
    }
    if (!names) continue;
    if (latest == nullptr || observation.observed_at_unix_ms >= latest->observed_at_unix_ms) latest = &observation;
  }
  return latest;
}

bool write_echo_matches(std::span<const WrittenEvent> written, std::string_view project_id,
                        std::string_view relative_path, std::optional<std::string_view> after_hash,
                        std::uint64_t observed_at_unix_ms) {
  for (const auto& event : written) {
    if (event.project_id != project_id || event.relative_path != relative_path) continue;
    const std::uint64_t distance = event.timestamp_ms > observed_at_unix_ms
                                       ? event.timestamp_ms - observed_at_unix_ms
                                       : observed_at_unix_ms - event.timestamp_ms;
    if (distance > kWriteEchoWindowMs) continue;
    if (after_hash) {
      if (event.actual_after_hash && *event.actual_after_hash == *after_hash) return true;
    } else {
      if (event.operation == "delete_file" && !event.actual_after_hash) return true;
    }
  }
  return false;
}

// ---- folder scan and checkpoints -------------------------------------------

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

std::string root_identity(const fs::path& root) { return hash::sha256_hex(lossy_utf8(root.native())); }

std::optional<std::string> checkpoint_id_for(std::string_view project_id, std::string_view root_identity,
                                             const ScanEntries& entries) {
  // The canonical JSON of {coverage_policy_version, entries, project_id,
  // root_identity}, written straight into the digest: the members are named
  // here in their sorted order and the entries' map is already in bytewise
  // key order, so the text equals what the canonical writer would produce
  // without building a JSON value of every entry first.
  try {
    hash::Sha256 sha;
    std::string chunk;
    chunk.reserve(8192);
    bool valid = true;
    auto string = [&](std::string_view text) {
      if (!append_json_string(chunk, text)) valid = false;
    };
    auto flush_if_large = [&] {
      if (chunk.size() >= 4096) {
        sha.update(chunk);
        chunk.clear();
      }
    };
    chunk += "{\"coverage_policy_version\":";
    string(kCoveragePolicyVersion);
    chunk += ",\"entries\":{";
    bool first = true;
    for (const auto& [path, hash] : entries) {
      if (!first) chunk += ',';
      first = false;
      string(path);
      chunk += ':';
      string(hash);
      flush_if_large();
    }
    chunk += "},\"project_id\":";
    string(project_id);
    chunk += ",\"root_identity\":";
    string(root_identity);
    chunk += '}';
    if (!valid) return std::nullopt;  // the canonical writer refuses such text too
    sha.update(chunk);
    return sha.finish_hex();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<WorkspaceCheckpoint> checkpoint_for(std::string_view project_id, const fs::path& root,
                                                  const ScanEntries& entries) {
  return checkpoint_for(project_id, root, ScanEntries(entries));
}

std::optional<WorkspaceCheckpoint> checkpoint_for(std::string_view project_id, const fs::path& root,
                                                  ScanEntries&& entries) {
  const auto created = now_ms();
  if (!created) return std::nullopt;
  WorkspaceCheckpoint checkpoint;
  checkpoint.project_id = std::string(project_id);
  checkpoint.root_identity = root_identity(root);
  auto id = checkpoint_id_for(project_id, checkpoint.root_identity, entries);
  if (!id) return std::nullopt;
  checkpoint.checkpoint_id = std::move(*id);
  checkpoint.created_at_unix_ms = *created;
  checkpoint.entries = std::move(entries);
  return checkpoint;
}

Result<std::optional<std::string>> read_checkpoint_text(std::string_view project_id) {
  auto path = checkpoint_path(project_id);
  if (!path) return std::unexpected(Failure{});
  struct stat st {};
  if (!status_readable(*path, st)) return std::optional<std::string>{};
  auto bytes = read_whole(*path);
  if (!bytes) return std::unexpected(Failure{});
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// Reads `checkpoint.json` straight into the record from the parser's
// events, with the rules of the system's strict reader and of its typed
// records: an object of exactly the record's members, each once and of its
// type (the time an integer of 0 to 2^64-1), entries an object of strings
// with no name twice. A checkpoint holds an entry per file, and a document
// of them built first would cost a second copy of every path and hash.
class CheckpointReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit CheckpointReader(WorkspaceCheckpoint& out) : out_(out) {}

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t v) { return v >= 0 && number_unsigned(static_cast<number_unsigned_t>(v)); }
  bool number_unsigned(number_unsigned_t v) {
    if (depth_ != 1 || member_ != Member::created_at_unix_ms) return false;
    out_.created_at_unix_ms = v;
    return true;
  }
  bool number_float(number_float_t, const string_t&) { return false; }
  bool binary(binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }

  bool string(string_t& v) {
    if (depth_ == 2) {
      const auto size = out_.entries.size();
      out_.entries.emplace_hint(out_.entries.end(), std::move(entry_), std::move(v));
      // The same name twice is refused, as the strict reader refuses it.
      return out_.entries.size() != size;
    }
    if (depth_ != 1) return false;
    switch (member_) {
      case Member::schema_version: out_.schema_version = std::move(v); return true;
      case Member::checkpoint_id: out_.checkpoint_id = std::move(v); return true;
      case Member::project_id: out_.project_id = std::move(v); return true;
      case Member::root_identity: out_.root_identity = std::move(v); return true;
      case Member::coverage_policy_version: out_.coverage_policy_version = std::move(v); return true;
      default: return false;
    }
  }

  bool start_object(std::size_t) {
    if (depth_ == 1 && member_ != Member::entries) return false;
    if (depth_ > 1) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 2) {
      entry_ = std::move(k);
      return true;
    }
    static constexpr std::string_view kMembers[] = {"schema_version",     "checkpoint_id",
                                                     "project_id",         "root_identity",
                                                     "created_at_unix_ms", "coverage_policy_version",
                                                     "entries"};
    for (std::size_t i = 0; i < std::size(kMembers); ++i) {
      if (k != kMembers[i]) continue;
      if (seen_ & (1u << i)) return false;
      seen_ |= 1u << i;
      member_ = static_cast<Member>(i);
      return true;
    }
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Every member was read.
  bool complete() const { return seen_ == (1u << 7) - 1; }

 private:
  enum class Member { schema_version, checkpoint_id, project_id, root_identity, created_at_unix_ms,
                      coverage_policy_version, entries };
  WorkspaceCheckpoint& out_;
  int depth_ = 0;  // 1 inside the record, 2 inside its entries
  Member member_ = Member::schema_version;
  unsigned seen_ = 0;
  std::string entry_;
};

// The checkpoint of the text, parsed with every check (not remembered).
Result<WorkspaceCheckpoint> parse_checkpoint_text(std::string_view project_id, std::string_view text) {
  // What the strict reader refuses before it parses: a byte order mark, and
  // a NUL byte, which the parser would take for the end of the input.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
    return std::unexpected(Failure{});
  WorkspaceCheckpoint checkpoint;
  CheckpointReader reader(checkpoint);
  if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false) ||
      !reader.complete())
    return std::unexpected(Failure{});
  if (checkpoint.schema_version != kCheckpointSchemaVersion || checkpoint.project_id != project_id ||
      checkpoint.coverage_policy_version != kCoveragePolicyVersion)
    return std::unexpected(Failure{});
  return checkpoint;
}

}  // namespace

Result<WorkspaceCheckpoint> parse_checkpoint(std::string_view project_id, std::string_view text) {
  try {
    if (auto known = checkpoint_memo().find(project_id, text)) return *known;
    auto checkpoint = parse_checkpoint_text(project_id, text);
    if (!checkpoint) return std::unexpected(Failure{});
    checkpoint_memo().remember(project_id, std::string(text), std::make_shared<WorkspaceCheckpoint>(*checkpoint));
    return checkpoint;
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

Result<std::shared_ptr<const WorkspaceCheckpoint>> load_checkpoint_shared(std::string_view project_id) {
  using Shared = std::shared_ptr<const WorkspaceCheckpoint>;
  try {
    auto path = checkpoint_path(project_id);
    if (!path) return std::unexpected(Failure{});
    struct stat st {};
    if (!status_readable(*path, st)) return Shared{};
    int raw = -1;
    do {
      raw = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(Failure{});
    files::UniqueFd fd(raw);
    // The identity of the file actually opened, not of whatever the path
    // names a moment later.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Failure{});
    const FileIdentity identity = identity_of(st);
    if (auto known = checkpoint_memo().find(project_id, identity)) return known;
    auto text = read_open_file(fd.get(), st);
    if (!text) return std::unexpected(Failure{});
    if (auto known = checkpoint_memo().find(project_id, *text)) {
      checkpoint_memo().read_from(project_id, *text, identity);
      return known;
    }
    auto parsed = parse_checkpoint_text(project_id, *text);
    if (!parsed) return std::unexpected(Failure{});
    auto shared = std::make_shared<WorkspaceCheckpoint>(std::move(*parsed));
    checkpoint_memo().remember(project_id, std::move(*text), shared, identity);
    return Shared(std::move(shared));
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

Result<std::optional<WorkspaceCheckpoint>> load_checkpoint(std::string_view project_id) {
  auto shared = load_checkpoint_shared(project_id);
  if (!shared) return std::unexpected(Failure{});
  if (!*shared) return std::optional<WorkspaceCheckpoint>{};
  try {
    return std::optional<WorkspaceCheckpoint>(**shared);
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

std::expected<bool, WorkspaceCheckError> checkpoint_is_current(std::string_view project_id,
                                                               std::string_view checkpoint_id) {
  if (!valid_project_id(project_id) || !text::valid_text(checkpoint_id, 256))
    return std::unexpected(WorkspaceCheckError::project_invalid);
  auto stored = load_checkpoint_shared(project_id);
  if (!stored) return std::unexpected(WorkspaceCheckError::workspace_unverified);
  if (!*stored) return false;
  return (*stored)->checkpoint_id == checkpoint_id;
}

// ---- ledger events ----------------------------------------------------------

namespace {

// What caused an event: the observation's watcher, sequence and time.
std::string origin_of(const WorkspaceObservation& observation) {
  return observation.watcher_instance_id + ":" + std::to_string(observation.local_sequence) + ":" +
         std::to_string(observation.observed_at_unix_ms);
}

Json producer_object(const std::string& instance) {
  Json producer = Json::object();
  producer["kind"] = std::string(kProducerType);
  producer["id"] = instance;
  producer["version"] = "0";
  producer["coverage_policy_version"] = std::string(kCoveragePolicyVersion);
  return producer;
}

Json ref_object(std::string_view kind, std::string_view member, std::string_view value) {
  Json ref = Json::object();
  ref["kind"] = std::string(kind);
  ref[std::string(member)] = std::string(value);
  return ref;
}

Json kind_object(std::string_view kind) {
  Json object = Json::object();
  object["kind"] = std::string(kind);
  return object;
}

}  // namespace

std::optional<CanonicalEventInput> mutation_event(std::string_view project_id, std::string_view relative_path,
                                                  std::optional<std::string_view> before_hash,
                                                  std::optional<std::string_view> after_hash,
                                                  const WorkspaceObservation* observation,
                                                  std::string_view checkpoint_id, bool write_ledger_readable,
                                                  std::optional<std::uint64_t> stored_checkpoint_created_at_unix_ms) {
  std::string_view action;
  if (before_hash && after_hash) {
    action = "workspace.file_content_changed";
  } else if (before_hash) {
    action = "workspace.file_removed";
  } else if (after_hash) {
    action = "workspace.file_created";
  } else {
    return std::nullopt;
  }
  try {
    const auto built_at = now_ms();
    if (!built_at) return std::nullopt;
    const std::string occurred_at = std::to_string(observation ? observation->observed_at_unix_ms : *built_at);
    std::string origin = observation ? origin_of(*observation) : std::string(kReconcilerInstance);
    if (!observation && stored_checkpoint_created_at_unix_ms) {
      origin += ":" + std::to_string(*stored_checkpoint_created_at_unix_ms);
    }
    const std::string instance =
        observation ? observation->watcher_instance_id : std::string(kReconcilerInstance);

    std::string identity_text;
    identity_text.append(project_id).append("\n");
    identity_text.append(relative_path).append("\n");
    identity_text.append(before_hash ? *before_hash : "-").append("\n");
    identity_text.append(after_hash ? *after_hash : "-").append("\n");
    identity_text.append(checkpoint_id).append("\n");
    identity_text.append(origin);
    const std::string producer_event_id = hash::sha256_hex(identity_text);

    const auto recorded = now_ms();
    if (!recorded) return std::nullopt;

    CanonicalEventInput event;
    event.event_id = "pavo-workspace:" + producer_event_id;
    event.project_id = std::string(project_id);
    event.occurred_at = occurred_at;
    event.recorded_at = std::to_string(*recorded);
    event.identity = ProducerIdentity{std::string(kProducerType), instance, producer_event_id};
    event.producer = producer_object(instance);
    event.actor = kind_object(write_ledger_readable ? "unknown_external" : "unknown");
    event.action = write_ledger_readable ? std::string(action) : std::string("workspace.change_origin_unknown");
    event.result = "success";
    event.target_refs.push_back(ref_object("workspace_path", "ref", relative_path));
    if (before_hash) event.state_refs.push_back(ref_object("before_sha256", "hash", *before_hash));
    if (after_hash) event.state_refs.push_back(ref_object("after_sha256", "hash", *after_hash));
    event.evidence_refs.push_back(ref_object("workspace_checkpoint", "ref", checkpoint_id));
    event.sensitivity = "internal";
    return event;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<CanonicalEventInput> reconciliation_event(std::string_view project_id,
                                                        const WorkspaceCheckpoint& checkpoint,
                                                        const WorkspaceObservation* observation) {
  try {
    const std::string origin = observation ? origin_of(*observation)
                                           : std::string(kReconcilerInstance) + ":" +
                                                 std::to_string(checkpoint.created_at_unix_ms);
    const std::string instance =
        observation ? observation->watcher_instance_id : std::string(kReconcilerInstance);

    std::string identity_text = "reconcile\n";
    identity_text.append(project_id).append("\n");
    identity_text.append(checkpoint.checkpoint_id).append("\n");
    identity_text.append(origin);
    const std::string producer_event_id = hash::sha256_hex(identity_text);

    const std::uint64_t occurred = observation ? observation->observed_at_unix_ms : checkpoint.created_at_unix_ms;
    const auto recorded = now_ms();
    if (!recorded) return std::nullopt;

    CanonicalEventInput event;
    event.event_id = "pavo-workspace-reconcile:" + producer_event_id;
    event.project_id = std::string(project_id);
    event.occurred_at = std::to_string(occurred);
    event.recorded_at = std::to_string(*recorded);
    event.identity = ProducerIdentity{std::string(kProducerType), instance, producer_event_id};
    event.producer = producer_object(instance);
    event.actor = kind_object("system");
    event.action = "workspace.reconciled";
    event.result = "success";
    event.state_refs.push_back(ref_object("workspace_checkpoint", "ref", checkpoint.checkpoint_id));
    event.evidence_refs.push_back(kind_object("workspace_rescan_gap"));
    event.sensitivity = "internal";
    return event;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pavo::vellum_workspace
