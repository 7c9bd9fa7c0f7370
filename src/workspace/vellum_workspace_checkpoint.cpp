// Checkpoints: the verified picture of a project folder, stored as
// `checkpoint.json` in its observation folder.
//
// The file is compact JSON in record order and one line feed:
// {"schema_version", "checkpoint_id", "project_id", "root_identity",
// "created_at_unix_ms", "coverage_policy_version", "entries": {"<relative
// path>": "<SHA-256>", ...}}, the entries in bytewise path order. The id is
// the SHA-256 of the canonical JSON of {coverage_policy_version, entries,
// project_id, root_identity}. The file is only ever replaced whole (atomic
// write: temporary file, flush, rename, folder flush), never edited in
// place, so the last text read or written per project is kept in memory
// with its parsed record and the identity of its file, and a load of an
// unchanged file parses nothing.
#include "workspace/vellum_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "workspace/vellum_workspace_internal.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;
using json::Json;
using detail::append_json_string;
using detail::now_ms;
using detail::read_whole;
using detail::status_readable;
using detail::TextWriter;

namespace {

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

}  // namespace

namespace {

// A checkpoint is always replaced by a rename, never rewritten in place, so
// a file that keeps its identity keeps its bytes.
using files::FileIdentity;
using files::identity_of;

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
                std::optional<FileIdentity> identity = std::nullopt, bool id_proved = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.project_id == project_id; });
    if (entries_.size() >= kProjects) entries_.erase(entries_.begin());
    entries_.push_back(Entry{std::string(project_id), std::move(text), identity, std::move(checkpoint), id_proved});
  }
  // Whether the id of the record `held` (taken from here) was proved, and
  // noting that it was.
  bool id_proved(std::string_view project_id, const Shared& held) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.project_id == project_id && entry.checkpoint.get() == held.get()) return entry.id_proved;
    }
    return false;
  }
  void prove_id(std::string_view project_id, const Shared& held) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.project_id == project_id && entry.checkpoint.get() == held.get()) entry.id_proved = true;
    }
  }

 private:
  static constexpr std::size_t kProjects = 8;
  struct Entry {
    std::string project_id;
    std::string text;
    std::optional<FileIdentity> identity;
    Owned checkpoint;
    bool id_proved = false;  // its id is the one its fields give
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
// file's parsed form (called only when it will be kept), remembered with the
// identity of the file written, so that the next load need not read it.
template <class Share>
Result<void> write_checkpoint_file(const fs::path& path, const WorkspaceCheckpoint& checkpoint, Share&& share,
                                   bool id_proved = false) {
  auto text = checkpoint_text(checkpoint);
  if (!text) return std::unexpected(Failure{});
  std::optional<FileIdentity> written;
  if (!atomic_write(path, *text, &written)) return std::unexpected(Failure{});
  // Only a record that reads back as itself is remembered: what reading
  // checks besides the text's own form is checked here.
  if (checkpoint.schema_version == kCheckpointSchemaVersion &&
      checkpoint.coverage_policy_version == kCoveragePolicyVersion && valid_project_id(checkpoint.project_id)) {
    try {
      // `share` may move the record: its project id is taken first.
      std::string project_id = checkpoint.project_id;
      checkpoint_memo().remember(project_id, std::move(*text), share(), written, id_proved);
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

Result<void> write_built_checkpoint(const fs::path& path, WorkspaceCheckpoint&& checkpoint) {
  return write_checkpoint_file(
      path, checkpoint, [&] { return std::make_shared<WorkspaceCheckpoint>(std::move(checkpoint)); }, true);
}

bool checkpoint_id_proved(std::string_view project_id, const std::shared_ptr<const WorkspaceCheckpoint>& held) {
  return checkpoint_memo().id_proved(project_id, held);
}

void note_checkpoint_id_proved(std::string_view project_id, const std::shared_ptr<const WorkspaceCheckpoint>& held) {
  checkpoint_memo().prove_id(project_id, held);
}

WorkspaceCheckpoint take_checkpoint_record(std::string_view project_id,
                                           std::shared_ptr<const WorkspaceCheckpoint> held) {
  if (auto taken = checkpoint_memo().take(project_id, held)) return std::move(*taken);
  return *held;
}

std::string root_identity(const fs::path& root) { return hash::sha256_hex(text::lossy_utf8(root.native())); }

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
    auto opened = detail::open_for_reading(*path);
    if (!opened) return std::unexpected(Failure{});
    const files::UniqueFd fd = std::move(*opened);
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

}  // namespace pavo::vellum_workspace
