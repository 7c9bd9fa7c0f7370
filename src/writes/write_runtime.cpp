#include "writes/write_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <utility>

#include "core/folder_walk.h"
#include "core/hash.h"
#include "core/mutex.h"
#include "core/parallel.h"
#include "core/text.h"
#include "stores/source_exclusions.h"

namespace pavo {

namespace {

constexpr std::array<std::string_view, kWriteErrorCount> kWriteErrorCodes = {
    "write_authorization_denied",
    "write_request_invalid",
    "write_operation_too_large",
    "write_path_denied",
    "write_sensitive_target_denied",
    "write_target_busy",
    "write_target_missing",
    "write_target_exists",
    "write_target_type_denied",
    "write_link_denied",
    "write_version_conflict",
    "write_patch_conflict",
    "write_delete_right_required",
    "write_io_failed",
    "write_ledger_conflict",
    "write_ledger_capacity_exceeded",
    "write_ledger_write_failed",
    "write_pending_unresolved",
    "write_target_changed_during_operation",
};

}  // namespace

std::string_view code(WriteError error) { return kWriteErrorCodes[static_cast<std::size_t>(error)]; }

WriteError from_ledger_error(LedgerError error) {
  switch (error) {
    case LedgerError::invalid:
    case LedgerError::conflict:
      return WriteError::ledger_conflict;
    case LedgerError::capacity_exceeded:
      return WriteError::ledger_capacity_exceeded;
    case LedgerError::write_failed:
      return WriteError::ledger_write_failed;
  }
  return WriteError::ledger_write_failed;
}

namespace write_runtime {

using json::Json;
using json::OrderedJson;

WriteRight required_right(const WriteOperation& operation) { return static_cast<WriteRight>(operation.index()); }

std::string_view kind_text(const WriteOperation& operation) { return write_right_text(required_right(operation)); }

// --- Reading requests -----------------------------------------------------

namespace {

// Requests, operations and hunks are each an object with exactly their keys
// or an array of their values in declaration order; an operation's array
// starts with its kind.
constexpr auto kRecordForm = json::ObjectReader::Form::object_or_array;

std::optional<TextHunk> hunk_from_json(const Json& value) {
  json::ObjectReader r(value, kRecordForm);
  TextHunk hunk;
  hunk.start = r.u64("start");
  hunk.end = r.u64("end");
  hunk.remove = r.string("remove");
  hunk.add = r.string("add");
  if (!r.finish()) return std::nullopt;
  return hunk;
}

std::optional<std::vector<TextHunk>> hunks_from_json(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<TextHunk> hunks;
  hunks.reserve(value->size());
  for (const Json& element : *value) {
    auto hunk = hunk_from_json(element);
    if (!hunk) return std::nullopt;
    hunks.push_back(std::move(*hunk));
  }
  return hunks;
}

// An object tagged by `kind`, which may stand anywhere among the fields, or
// an array led by the kind.
std::optional<WriteOperation> operation_from_json(const Json& value) {
  json::ObjectReader r(value, kRecordForm);
  const std::string kind = r.string("kind");
  if (!r.ok()) return std::nullopt;
  const auto right = parse_write_right(kind);
  if (!right) return std::nullopt;
  switch (*right) {
    case WriteRight::code_edit: {
      CodeEdit edit;
      edit.expected_hash = r.string("expected_hash");
      auto hunks = hunks_from_json(r.array("hunks"));
      if (!r.finish() || !hunks) return std::nullopt;
      edit.hunks = std::move(*hunks);
      return edit;
    }
    case WriteRight::create_file: {
      CreateFile create;
      create.content = r.string("content");
      if (!r.finish()) return std::nullopt;
      return create;
    }
    case WriteRight::delete_file: {
      DeleteFile remove;
      remove.expected_hash = r.string("expected_hash");
      if (!r.finish()) return std::nullopt;
      return remove;
    }
    case WriteRight::mkdir:
      // A folder creation carries no fields; whatever stands beside `kind`
      // in the object is read and dropped. Its array holds the kind alone.
      if (!r.finish(json::ObjectReader::Unknown::skip)) return std::nullopt;
      return Mkdir{};
  }
  return std::nullopt;
}

std::optional<WriteRequest> request_from_json(const Json& value) {
  json::ObjectReader r(value, kRecordForm);
  WriteRequest request;
  request.operation_id = r.string("operation_id");
  request.project_id = r.string("project_id");
  request.relative_path = r.string("relative_path");
  const Json* operation = r.member("operation");
  if (!r.finish()) return std::nullopt;
  auto parsed = operation_from_json(*operation);
  if (!parsed) return std::nullopt;
  request.operation = std::move(*parsed);
  return request;
}

}  // namespace

std::expected<WriteRequest, WriteError> write_request_from_json(const Json& value) {
  try {
    auto request = request_from_json(value);
    if (!request) return std::unexpected(WriteError::request_invalid);
    return std::move(*request);
  } catch (const std::exception&) {
    return std::unexpected(WriteError::request_invalid);
  }
}

std::expected<WriteRequest, WriteError> read_write_request(std::string_view json_text) {
  try {
    auto value = json::read_strict(json_text);
    if (!value) return std::unexpected(WriteError::request_invalid);
    return write_request_from_json(*value);
  } catch (const std::exception&) {
    return std::unexpected(WriteError::request_invalid);
  }
}

std::expected<void, WriteError> check_operation_values(const WriteOperation& operation) {
  if (const auto* edit = std::get_if<CodeEdit>(&operation)) {
    if (!hash::valid_hash_text(edit->expected_hash)) return std::unexpected(WriteError::request_invalid);
  } else if (const auto* create = std::get_if<CreateFile>(&operation)) {
    if (create->content.size() > kMaxTextBytes) return std::unexpected(WriteError::request_invalid);
  } else if (const auto* remove = std::get_if<DeleteFile>(&operation)) {
    if (!hash::valid_hash_text(remove->expected_hash)) return std::unexpected(WriteError::request_invalid);
  }
  return {};
}

// --- Writing records ------------------------------------------------------

std::string typed_json(const WriteOperation& operation) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = std::string(kind_text(operation));
  if (const auto* edit = std::get_if<CodeEdit>(&operation)) {
    out["expected_hash"] = edit->expected_hash;
    OrderedJson hunks = OrderedJson::array();
    for (const TextHunk& h : edit->hunks) {
      OrderedJson hunk = OrderedJson::object();
      hunk["start"] = h.start;
      hunk["end"] = h.end;
      hunk["remove"] = h.remove;
      hunk["add"] = h.add;
      hunks.push_back(std::move(hunk));
    }
    out["hunks"] = std::move(hunks);
  } else if (const auto* create = std::get_if<CreateFile>(&operation)) {
    out["content"] = create->content;
  } else if (const auto* remove = std::get_if<DeleteFile>(&operation)) {
    out["expected_hash"] = remove->expected_hash;
  }
  return json::compact(out);
}

Json value_json(const WriteOperation& operation) {
  Json out = Json::object();
  out["kind"] = std::string(kind_text(operation));
  if (const auto* edit = std::get_if<CodeEdit>(&operation)) {
    out["expected_hash"] = edit->expected_hash;
    Json hunks = Json::array();
    for (const TextHunk& h : edit->hunks)
      hunks.push_back(Json{{"add", h.add}, {"end", h.end}, {"remove", h.remove}, {"start", h.start}});
    out["hunks"] = std::move(hunks);
  } else if (const auto* create = std::get_if<CreateFile>(&operation)) {
    out["content"] = create->content;
  } else if (const auto* remove = std::get_if<DeleteFile>(&operation)) {
    out["expected_hash"] = remove->expected_hash;
  }
  return out;
}

std::string result_json(const WriteResult& result) {
  OrderedJson out = OrderedJson::object();
  out["status"] = result.status;
  out["ledger_id"] = result.ledger_id;
  out["project_id"] = result.project_id;
  out["relative_path"] = result.relative_path;
  out["operation"] = result.operation;
  out["registry_version"] = result.registry_version;
  out["after_hash"] = result.after_hash ? OrderedJson(*result.after_hash) : OrderedJson(nullptr);
  return json::compact(out);
}

// --- Safe file primitives -------------------------------------------------

namespace {

// One name inside a folder: no separator, no NUL, not "." or "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string_view> split_slash(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// fstatat without following a link. 0 or the errno value.
int stat_at(int dir_fd, std::string_view name, struct stat& st) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return EINVAL;
  const std::string c_name(name);
  return ::fstatat(dir_fd, c_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool single_link_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// A folder step's name was checked by open_parent; these calls take the same
// plain names.
int unlink_at(int dir_fd, std::string_view name, int flags) {
  const std::string c_name(name);
  return files::unlink_at(dir_fd, c_name.c_str(), flags);
}

int mkdir_at(int dir_fd, std::string_view name, mode_t mode) {
  const std::string c_name(name);
  return files::mkdir_at(dir_fd, c_name.c_str(), mode);
}

// The permission bits a file's executable flag gives it. 0 or the errno value.
int set_bits(int fd, bool executable) { return files::change_mode(fd, executable ? 0700 : 0600); }

constexpr std::array<std::string_view, 3> kProtectedFileSuffixes = {
    "write-authorizations.v1.json", "write-ledger.v1.json", "active-profile.v1.json"};

}  // namespace

std::expected<std::string, WriteError> normalized_relative(std::string_view relative_path) {
  if (relative_path.empty() || relative_path.size() > kMaxRelativePathBytes || relative_path.front() == '/' ||
      relative_path.find('\0') != std::string_view::npos || relative_path.find('\\') != std::string_view::npos ||
      !text::valid_utf8(relative_path))
    return std::unexpected(WriteError::path_denied);
  std::string out;
  const auto parts = split_slash(relative_path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) continue;
    if (part == ".") {
      if (i == 0) return std::unexpected(WriteError::path_denied);
      continue;
    }
    if (part == "..") return std::unexpected(WriteError::path_denied);
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::unexpected(WriteError::path_denied);
  return out;
}

std::expected<bool, WriteError> protected_target(std::string_view relative_path, bool is_file) {
  if (!text::valid_utf8(relative_path)) return std::unexpected(WriteError::path_denied);
  std::string path(relative_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  // The system's state folder is refused at any depth: a project folder that
  // contains a home folder holds it below the top.
  for (std::string_view part : split_slash(path)) {
    if (part == ".corvana") return true;
  }
  for (std::string_view suffix : kProtectedFileSuffixes) {
    if (path.ends_with(suffix)) return true;
  }
  const auto exclusions = source_exclusions::load_universal_source_exclusions();
  if (!exclusions) return std::unexpected(WriteError::sensitive_target_denied);
  return source_exclusions::is_universally_excluded(path, is_file, *exclusions);
}

std::expected<ParentHandle, WriteError> open_parent(const std::filesystem::path& root,
                                                    std::string_view normalized_path) {
  const std::size_t slash = normalized_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? normalized_path : normalized_path.substr(slash + 1);
  if (!plain_name(name)) return std::unexpected(WriteError::path_denied);
  if (root.native().find('\0') != std::string::npos) return std::unexpected(WriteError::path_denied);
  auto dir = files::open_dir(root);
  if (!dir) return std::unexpected(WriteError::path_denied);
  if (slash != std::string_view::npos) {
    for (std::string_view part : split_slash(normalized_path.substr(0, slash))) {
      if (!plain_name(part)) return std::unexpected(WriteError::path_denied);
      auto next = files::open_at(dir->get(), part, O_RDONLY | O_DIRECTORY);
      if (!next) return std::unexpected(WriteError::path_denied);
      *dir = std::move(*next);
    }
  }
  return ParentHandle{std::move(*dir), std::string(name)};
}

std::expected<bool, WriteError> entry_exists(const ParentHandle& parent, std::string_view name) {
  struct stat st {};
  const int err = stat_at(parent.dir.get(), name, st);
  if (err == 0) return true;
  if (err == ENOENT) return false;
  return std::unexpected(WriteError::io_failed);
}

std::expected<struct stat, WriteError> existing_directory(const ParentHandle& parent, std::string_view name) {
  struct stat st {};
  const int err = stat_at(parent.dir.get(), name, st);
  if (err == ENOENT) return std::unexpected(WriteError::target_missing);
  if (err != 0) return std::unexpected(WriteError::io_failed);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(WriteError::target_type_denied);
  return st;
}

std::expected<files::UniqueFd, WriteError> open_existing(const ParentHandle& parent, std::string_view name,
                                                         OpenMode mode) {
  // O_NONBLOCK so that a FIFO (or a device) in place of the file cannot hold
  // the caller in open; O_NOCTTY so that a terminal never becomes ours. The
  // status check below refuses such entries before anything is read.
  const int access = mode == OpenMode::read_write ? O_RDWR : O_RDONLY;
  auto fd = files::open_at(parent.dir.get(), name, access | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error() == ELOOP) return std::unexpected(WriteError::link_denied);
    if (fd.error() == ENOENT) return std::unexpected(WriteError::target_missing);
    // A folder opened for writing (EISDIR) or a socket (ENXIO) fails in open
    // itself; it is refused as the non-regular entry it is.
    struct stat st {};
    if (stat_at(parent.dir.get(), name, st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(WriteError::link_denied);
    return std::unexpected(WriteError::io_failed);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(WriteError::io_failed);
  if (!single_link_regular(st)) return std::unexpected(WriteError::link_denied);
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(WriteError::io_failed);
  return std::move(*fd);
}

namespace {

// The status checks both readers share, then the content from the start.
std::expected<std::string, WriteError> read_from_start(int fd, std::optional<std::size_t> limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(WriteError::io_failed);
  if (!single_link_regular(st)) return std::unexpected(WriteError::link_denied);
  if (st.st_size < 0 || (limit && static_cast<std::uint64_t>(st.st_size) > *limit))
    return std::unexpected(WriteError::target_type_denied);
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(WriteError::io_failed);
  auto bytes = files::read_up_to(fd, limit.value_or(SIZE_MAX));
  if (!bytes) return std::unexpected(WriteError::io_failed);
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, WriteError> read_regular(int fd) {
  // Bounded by limit + 1 bytes so that a file growing under us is caught.
  auto text = read_from_start(fd, kMaxTextBytes);
  if (!text) return text;
  if (text->size() > kMaxTextBytes || !text::valid_utf8(*text)) return std::unexpected(WriteError::target_type_denied);
  return text;
}

std::expected<std::string, WriteError> read_regular_bytes(int fd) { return read_from_start(fd, std::nullopt); }

bool same_entry(const ParentHandle& parent, std::string_view name, dev_t device, ino_t inode) {
  struct stat st {};
  if (stat_at(parent.dir.get(), name, st) != 0) return false;
  return single_link_regular(st) && st.st_dev == device && st.st_ino == inode;
}

std::string hash_bytes(std::string_view bytes) { return hash::sha256_hex(bytes); }

namespace {

bool char_boundary(std::string_view text, std::uint64_t offset) {
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

std::expected<std::string, WriteError> apply_hunks(std::string_view text, const std::vector<TextHunk>& hunks) {
  const auto conflict = std::unexpected(WriteError::patch_conflict);
  if (hunks.empty() || hunks.size() > kMaxHunks) return conflict;
  std::string out;
  out.reserve(text.size());
  std::uint64_t cursor = 0;
  for (const TextHunk& hunk : hunks) {
    if (out.size() > kMaxTextBytes) return conflict;
    if (hunk.start < cursor) return conflict;
    if (hunk.end < hunk.start || hunk.end > text.size()) return conflict;
    if (!char_boundary(text, hunk.start) || !char_boundary(text, hunk.end)) return conflict;
    if (text.substr(hunk.start, hunk.end - hunk.start) != hunk.remove) return conflict;
    out.append(text.substr(cursor, hunk.start - cursor));
    out.append(hunk.add);
    cursor = hunk.end;
  }
  if (out.size() > kMaxTextBytes) return conflict;
  out.append(text.substr(cursor));
  if (out.size() > kMaxTextBytes) return conflict;
  return out;
}

std::expected<void, WriteError> apply_executable(int fd, bool executable) {
  if (set_bits(fd, executable) != 0 || files::full_flush(fd) != 0) return std::unexpected(WriteError::io_failed);
  return {};
}

std::string target_key(const std::filesystem::path& root, std::string_view record_path) {
  std::string key = root.native();
  key += ':';
  key += record_path;
  return key;
}

namespace {

// The process-wide set of claimed target keys. Never destroyed, so that a
// guard released by a thread still running at exit finds it.
PoisonableMutex<std::set<std::string>>& active_targets() {
  static auto* active = new PoisonableMutex<std::set<std::string>>();
  return *active;
}

}  // namespace

std::expected<TargetGuard, WriteError> TargetGuard::acquire(std::string key) {
  bool inserted = false;
  try {
    inserted = active_targets().with_unpoisoned([&](std::set<std::string>& set) { return set.insert(key).second; },
                                                [] { return false; });
  } catch (const std::exception&) {
    // The set is poisoned now; every later claim is refused as busy too.
    return std::unexpected(WriteError::target_busy);
  }
  if (!inserted) return std::unexpected(WriteError::target_busy);
  return TargetGuard(std::move(key));
}

TargetGuard::TargetGuard(TargetGuard&& other) noexcept
    : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}

TargetGuard::~TargetGuard() {
  if (!held_) return;
  try {
    active_targets().with([&](std::set<std::string>& set) { set.erase(key_); });
  } catch (...) {
    // Locking failed: the key stays claimed, which refuses later claims of
    // this target instead of letting two changes meet.
  }
}

// --- Restore file steps ---------------------------------------------------

RestoreFsOperation RestoreFsOperation::remove_directory() {
  return {RestoreOperationKind::REMOVE_DIRECTORY, {}, {}, false};
}
RestoreFsOperation RestoreFsOperation::delete_file(std::string expected_hash) {
  return {RestoreOperationKind::DELETE, std::move(expected_hash), {}, false};
}
RestoreFsOperation RestoreFsOperation::ensure_directory() {
  return {RestoreOperationKind::ENSURE_DIRECTORY, {}, {}, false};
}
RestoreFsOperation RestoreFsOperation::create(std::string content, bool executable) {
  return {RestoreOperationKind::CREATE, {}, std::move(content), executable};
}
RestoreFsOperation RestoreFsOperation::replace(std::string expected_hash, std::string content, bool executable) {
  return {RestoreOperationKind::REPLACE, std::move(expected_hash), std::move(content), executable};
}
RestoreFsOperation RestoreFsOperation::mode_update(std::string expected_hash, bool executable) {
  return {RestoreOperationKind::MODE_UPDATE, std::move(expected_hash), {}, executable};
}

bool RestoreFsOperation::directory_step() const {
  return kind == RestoreOperationKind::REMOVE_DIRECTORY || kind == RestoreOperationKind::ENSURE_DIRECTORY;
}

std::expected<void, WriteError> preflight_restore_fs_target(std::string_view relative_path,
                                                            const RestoreFsOperation& operation) {
  auto normalized = normalized_relative(relative_path);
  if (!normalized) return std::unexpected(normalized.error());
  auto is_protected = protected_target(*normalized, !operation.directory_step());
  if (!is_protected) return std::unexpected(is_protected.error());
  if (*is_protected) return std::unexpected(WriteError::sensitive_target_denied);
  return {};
}

namespace {

using StepResult = RestoreFsResult;
using Change = RestoreFsChange;

// The hook, the flush and the batch a step was given.
struct StepCalls {
  const FileStepHook& hook;
  const FlushCall& flush;
  RestoreFlushBatch* batch = nullptr;

  void notify(FileStepPoint point) const {
    if (hook) hook(point);
  }
  // 0 or the errno value.
  int full_flush(int fd) const { return flush ? flush(fd) : files::full_flush(fd); }
  // The flush that ends a change: now, or the batch's later. 0 or an errno
  // value (the batch answers a failure of its early flush as EIO).
  int settle(int fd, bool folder) const {
    if (batch == nullptr) return full_flush(fd);
    const auto held = folder ? batch->hold_folder(fd) : batch->hold_file(fd);
    return held ? 0 : EIO;
  }
};

std::unexpected<RestoreFsFailure> step_failure(WriteError error, Change change) {
  return std::unexpected(RestoreFsFailure(error, change));
}

// The folder flush that ends a step whose change is made: a failure leaves
// the change in place, unflushed.
StepResult folder_flushed(const ParentHandle& parent, const StepCalls& calls, std::optional<std::string> answer) {
  if (calls.settle(parent.dir.get(), true) != 0) return step_failure(WriteError::io_failed, Change::whole);
  return answer;
}

// `apply_executable` for a file whose content the step has set: bits that
// cannot be set leave the change at `unset`, a failed flush leaves it whole.
std::expected<void, RestoreFsFailure> bits_flushed(int fd, bool executable, Change unset, const StepCalls& calls) {
  if (set_bits(fd, executable) != 0) return step_failure(WriteError::io_failed, unset);
  if (calls.settle(fd, false) != 0) return step_failure(WriteError::io_failed, Change::whole);
  return {};
}

// A file that was verified against the plan and is still the entry it was
// opened as, right before the change.
struct VerifiedFile {
  files::UniqueFd fd;
  struct stat status {};
};

std::expected<VerifiedFile, WriteError> open_verified(const ParentHandle& parent, OpenMode mode,
                                                      std::string_view expected_hash, const StepCalls& calls) {
  VerifiedFile file;
  auto fd = open_existing(parent, parent.name, mode);
  if (!fd) return std::unexpected(fd.error());
  file.fd = std::move(*fd);
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(WriteError::io_failed);
  auto bytes = read_regular_bytes(file.fd.get());
  if (!bytes) return std::unexpected(bytes.error());
  if (hash_bytes(*bytes) != expected_hash) return std::unexpected(WriteError::version_conflict);
  calls.notify(FileStepPoint::before_change);
  if (!same_entry(parent, parent.name, file.status.st_dev, file.status.st_ino))
    return std::unexpected(WriteError::target_changed_during_operation);
  return file;
}

// The identity check after a file's change: the change went to the file
// opened, which is no longer the entry at the name, so it is not whole.
StepResult still_same(const ParentHandle& parent, const VerifiedFile& file, const StepCalls& calls,
                      std::string answer) {
  calls.notify(FileStepPoint::after_change);
  if (!same_entry(parent, parent.name, file.status.st_dev, file.status.st_ino))
    return step_failure(WriteError::target_changed_during_operation, Change::partial);
  return answer;
}

StepResult remove_directory_step(const ParentHandle& parent, const StepCalls& calls) {
  auto dir = existing_directory(parent, parent.name);
  if (!dir) return std::unexpected(dir.error());
  if (unlink_at(parent.dir.get(), parent.name, AT_REMOVEDIR) != 0) return std::unexpected(WriteError::io_failed);
  return folder_flushed(parent, calls, std::nullopt);
}

StepResult ensure_directory_step(const ParentHandle& parent, const StepCalls& calls) {
  auto exists = entry_exists(parent, parent.name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto dir = existing_directory(parent, parent.name);
    if (!dir) return std::unexpected(dir.error());
    return std::nullopt;
  }
  if (mkdir_at(parent.dir.get(), parent.name, 0700) != 0) return std::unexpected(WriteError::io_failed);
  return folder_flushed(parent, calls, std::nullopt);
}

// Removes the entry in place when it is a real folder whose whole tree
// holds only folders, bottom-up. A first walk only looks, so a tree holding
// anything else (or one that cannot be read to its end) is left whole and
// answers target_exists; rmdir never takes a folder that is not empty, so a
// file put there meanwhile stays and the step fails. Once a folder is gone
// the change has begun.
std::expected<void, RestoreFsFailure> remove_folder_of_folders(const ParentHandle& parent, const StepCalls& calls) {
  // No link is followed, and anything but a folder is refused here.
  auto dir = files::open_at(parent.dir.get(), parent.name, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(WriteError::target_exists);
  const auto folders_only = [](const folder_walk::Entry& entry) {
    return entry.kind == folder_walk::Kind::folder ? 0 : EEXIST;
  };
  if (folder_walk::walk(dir->get(), parent.name, folders_only) != 0) return std::unexpected(WriteError::target_exists);
  bool removed_any = false;
  folder_walk::Hooks hooks;
  hooks.left = [&removed_any](const folder_walk::Entry& entry) {
    const int removed = unlink_at(entry.dir_fd, entry.name, AT_REMOVEDIR);
    removed_any = removed_any || removed == 0;
    return removed;
  };
  const int walked = folder_walk::walk(dir->get(), parent.name, folders_only, hooks);
  const Change begun = removed_any ? Change::partial : Change::none;
  if (walked == EEXIST || walked == ENOTEMPTY) return step_failure(WriteError::target_exists, begun);
  if (walked != 0) return step_failure(WriteError::io_failed, begun);
  const int removed = unlink_at(parent.dir.get(), parent.name, AT_REMOVEDIR);
  if (removed == EEXIST || removed == ENOTEMPTY || removed == ENOTDIR)
    return step_failure(WriteError::target_exists, begun);
  if (removed != 0 && removed != ENOENT) return step_failure(WriteError::io_failed, begun);
  if (calls.full_flush(parent.dir.get()) != 0) return step_failure(WriteError::io_failed, Change::partial);
  return {};
}

StepResult create_step(const ParentHandle& parent, const RestoreFsOperation& operation, const StepCalls& calls) {
  auto exists = entry_exists(parent, parent.name);
  if (!exists) return std::unexpected(exists.error());
  Change begun = Change::none;
  if (*exists) {
    // The plan knows files only: a restore that deleted a folder's last file
    // left the emptied folder, and a later state may hold a file in its
    // place. Such a folder gives way; any other entry is kept and refused.
    if (auto removed = remove_folder_of_folders(parent, calls); !removed) return std::unexpected(removed.error());
    begun = Change::partial;
  }
  auto fd = files::open_at(parent.dir.get(), parent.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return step_failure(WriteError::io_failed, begun);
  if (files::write_all(fd->get(), operation.content) != 0)
    return step_failure(WriteError::io_failed, Change::partial);
  if (auto done = bits_flushed(fd->get(), operation.executable, Change::partial, calls); !done)
    return std::unexpected(done.error());
  return folder_flushed(parent, calls, hash_bytes(operation.content));
}

StepResult delete_step(const ParentHandle& parent, const RestoreFsOperation& operation, const StepCalls& calls) {
  auto file = open_verified(parent, OpenMode::read_only, operation.expected_hash, calls);
  if (!file) return std::unexpected(file.error());
  if (unlink_at(parent.dir.get(), parent.name, 0) != 0) return std::unexpected(WriteError::io_failed);
  return folder_flushed(parent, calls, std::nullopt);
}

StepResult replace_step(const ParentHandle& parent, const RestoreFsOperation& operation, const StepCalls& calls) {
  auto file = open_verified(parent, OpenMode::read_write, operation.expected_hash, calls);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd.get();
  // Cut to nothing, then written: a step that fails part-way leaves the
  // file holding the start of its new content. Written over the old content
  // and cut afterwards, a failed cut would leave the new bytes followed by
  // the old file's tail, which is neither.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(WriteError::io_failed);
  if (files::truncate_to(fd, 0) != 0) return step_failure(WriteError::io_failed, Change::partial);
  if (files::write_all(fd, operation.content) != 0) return step_failure(WriteError::io_failed, Change::partial);
  if (auto done = bits_flushed(fd, operation.executable, Change::partial, calls); !done)
    return std::unexpected(done.error());
  return still_same(parent, *file, calls, hash_bytes(operation.content));
}

StepResult mode_update_step(const ParentHandle& parent, const RestoreFsOperation& operation,
                            const StepCalls& calls) {
  auto file = open_verified(parent, OpenMode::read_write, operation.expected_hash, calls);
  if (!file) return std::unexpected(file.error());
  if (auto done = bits_flushed(file->fd.get(), operation.executable, Change::none, calls); !done)
    return std::unexpected(done.error());
  // The content was not touched: it is still the one the plan expected.
  return still_same(parent, *file, calls, operation.expected_hash);
}

}  // namespace

namespace {
// Past this many held descriptors a batch flushes what it holds early, so a
// batch never keeps more descriptors open than a process can spare.
constexpr std::size_t kMaxHeldDescriptors = 128;
}  // namespace

std::expected<void, WriteError> RestoreFlushBatch::hold_file(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(WriteError::io_failed);
  files_.emplace_back(copy);
  return flush_if_full();
}

std::expected<void, WriteError> RestoreFlushBatch::hold_folder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(WriteError::io_failed);
  if (!folder_ids_.emplace(st.st_dev, st.st_ino).second) return {};
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(WriteError::io_failed);
  folders_.emplace_back(copy);
  return flush_if_full();
}

std::expected<void, WriteError> RestoreFlushBatch::flush_if_full() {
  if (files_.size() + folders_.size() < kMaxHeldDescriptors) return {};
  return flush();
}

std::expected<void, WriteError> RestoreFlushBatch::flush() {
  // Contents before the names that point at them. The flushes of a group
  // run side by side: the file system then commits them together, where one
  // after the other each would wait for a commit of its own.
  std::atomic<bool> failed{false};
  for (const auto* group : {&files_, &folders_}) {
    parallel::for_each_index(group->size(), parallel::worker_count_for(group->size(), 4),
                             [&](std::size_t, std::size_t i) {
                               const int fd = (*group)[i].get();
                               if ((flush_call_ ? flush_call_(fd) : files::full_flush(fd)) != 0) failed = true;
                               return true;
                             });
  }
  files_.clear();
  folders_.clear();
  folder_ids_.clear();
  if (failed) return std::unexpected(WriteError::io_failed);
  return {};
}

StepResult execute_restore_fs(const std::filesystem::path& root, std::string_view relative_path,
                              const RestoreFsOperation& operation, const FileStepHook& hook,
                              const FlushCall& flush, RestoreFlushBatch* batch) {
  if (auto checked = preflight_restore_fs_target(relative_path, operation); !checked)
    return std::unexpected(checked.error());
  // A normalised path holds no backslash, so it is the record path too.
  auto normalized = normalized_relative(relative_path);
  if (!normalized) return std::unexpected(normalized.error());
  auto guard = TargetGuard::acquire(target_key(root, *normalized));
  if (!guard) return std::unexpected(guard.error());
  auto parent = open_parent(root, *normalized);
  if (!parent) return std::unexpected(parent.error());

  switch (operation.kind) {
    case RestoreOperationKind::DELETE:
    case RestoreOperationKind::REPLACE:
    case RestoreOperationKind::MODE_UPDATE:
      if (!hash::valid_hash_text(operation.expected_hash)) return std::unexpected(WriteError::request_invalid);
      break;
    default:
      break;
  }

  const StepCalls calls{hook, flush, batch};
  switch (operation.kind) {
    case RestoreOperationKind::REMOVE_DIRECTORY:
      return remove_directory_step(*parent, calls);
    case RestoreOperationKind::ENSURE_DIRECTORY:
      return ensure_directory_step(*parent, calls);
    case RestoreOperationKind::CREATE:
      return create_step(*parent, operation, calls);
    case RestoreOperationKind::DELETE:
      return delete_step(*parent, operation, calls);
    case RestoreOperationKind::REPLACE:
      return replace_step(*parent, operation, calls);
    case RestoreOperationKind::MODE_UPDATE:
      return mode_update_step(*parent, operation, calls);
  }
  return std::unexpected(WriteError::request_invalid);
}

}  // namespace write_runtime
}  // namespace pavo
