// Writes inside a project folder: the records of one assistant write and its
// outcome, the small descriptor-relative file primitives every change of a
// project folder goes through, and the file steps of a restore.
//
// Every change is made in place below a root the caller was granted: the
// path is opened folder by folder from the root without following a link,
// only regular files with one link are read or changed, content is proven by
// SHA-256 to be what the requester saw, and the entry's device and inode are
// checked again right before and after the change. There is no temporary
// file and no rename: a new file is created exclusively under its final name
// (0600), a new folder with 0700 (reduced by the umask), and file and folder
// are flushed to stable storage before a step answers.
//
// Every function may run on any thread. The only shared state is the set of
// claimed target keys, which keeps a write and a restore step of this
// process off the same file; other processes are caught by the hash and
// identity checks. Every failure is one `WriteError`, whose code is all a
// requester ever sees.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "stores/restore_operation.h"
#include "writes/write_ledger.h"
#include "writes/write_right.h"

namespace pavo {

// Why a write or a restore file step did not happen. Carries no detail; the
// order is fixed and `code` maps each kind to its text by position.
enum class WriteError : std::uint8_t {
  authorization_denied = 0,
  request_invalid = 1,
  operation_too_large = 2,
  path_denied = 3,
  sensitive_target_denied = 4,
  target_busy = 5,
  target_missing = 6,
  target_exists = 7,
  target_type_denied = 8,
  link_denied = 9,
  version_conflict = 10,
  patch_conflict = 11,
  delete_right_required = 12,
  io_failed = 13,
  ledger_conflict = 14,
  ledger_capacity_exceeded = 15,
  ledger_write_failed = 16,
  pending_unresolved = 17,
  target_changed_during_operation = 18,
};

inline constexpr std::size_t kWriteErrorCount = 19;

std::string_view code(WriteError error);

// How the write ledger's own failures read as write failures.
WriteError from_ledger_error(LedgerError error);

// One replacement inside the current text of a file. Offsets count bytes of
// the UTF-8 text and must fall on character boundaries; `end` is exclusive.
struct TextHunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string remove;  // exactly the text between start and end now
  std::string add;     // what takes its place

  bool operator==(const TextHunk&) const = default;
};

struct CodeEdit {
  std::string expected_hash;
  std::vector<TextHunk> hunks;
  bool operator==(const CodeEdit&) const = default;
};
struct CreateFile {
  std::string content;
  bool operator==(const CreateFile&) const = default;
};
struct DeleteFile {
  std::string expected_hash;
  bool operator==(const DeleteFile&) const = default;
};
struct Mkdir {
  bool operator==(const Mkdir&) const = default;
};

// The alternatives stand in `WriteRight` order: the index of the held
// alternative is the right a grant must give.
using WriteOperation = std::variant<CodeEdit, CreateFile, DeleteFile, Mkdir>;
static_assert(std::variant_size_v<WriteOperation> == kWriteRightTexts.size());

struct WriteRequest {
  std::string operation_id;
  std::string project_id;
  std::string relative_path;
  WriteOperation operation;

  bool operator==(const WriteRequest&) const = default;
};

struct WriteResult {
  std::string status = "WRITTEN";
  std::string ledger_id;
  std::string project_id;
  std::string relative_path;  // the record path
  std::string operation;      // the kind performed
  std::uint64_t registry_version = 0;
  std::optional<std::string> after_hash;  // none when no file remains or none is involved

  bool operator==(const WriteResult&) const = default;
};

namespace write_runtime {

inline constexpr std::size_t kMaxTextBytes = 8388608;  // 8 MiB: texts read, hunk results, created content
inline constexpr std::size_t kMaxHunks = 1024;
inline constexpr std::size_t kMaxRelativePathBytes = 4096;

WriteRight required_right(const WriteOperation& operation);
// "code_edit", "create_file", "delete_file" or "mkdir".
std::string_view kind_text(const WriteOperation& operation);

// A request from its JSON: an object with exactly its keys (the operation an
// object tagged by `kind`; `mkdir` alone ignores keys besides `kind`), or an
// array of its field values in order (the operation an array led by its
// kind). Unknown, repeated, missing or ill-typed keys make it unreadable,
// answered as `request_invalid`.
std::expected<WriteRequest, WriteError> read_write_request(std::string_view json_text);
std::expected<WriteRequest, WriteError> write_request_from_json(const json::Json& value);

// The values a readable request must still meet: an expected hash of 64
// lowercase hexadecimal characters and content of at most 8 MiB. The hunk
// count is checked when the hunks are applied.
std::expected<void, WriteError> check_operation_values(const WriteOperation& operation);

// Compact: `kind` first, then the kind's fields in order.
std::string typed_json(const WriteOperation& operation);
// Keys sorted bytewise, hunks included.
json::Json value_json(const WriteOperation& operation);
// Compact, the seven keys in field order, `after_hash` null when absent.
std::string result_json(const WriteResult& result);

// --- Safe file primitives -------------------------------------------------

// The path rebuilt from its plain components joined by "/": repeated and
// trailing "/" fold away and a "." after the first component is dropped.
// Refused (`path_denied`): empty, over 4,096 bytes, absolute, a NUL byte,
// not UTF-8, a first component ".", any "..", or a backslash anywhere (a
// backslash would make the file written and the name recorded differ).
std::expected<std::string, WriteError> normalized_relative(std::string_view relative_path);

// Whether a target may never be written: the system's own state (a
// ".corvana" component anywhere, or a name ending in one of the system's
// file names) or a universally excluded source path. Exclusions that cannot
// be loaded answer `sensitive_target_denied`; `is_file` selects whether
// file-only rules apply.
std::expected<bool, WriteError> protected_target(std::string_view relative_path, bool is_file);

// The folder that holds a target, opened step by step from the root, and the
// target's final name.
struct ParentHandle {
  files::UniqueFd dir;
  std::string name;
};

std::expected<ParentHandle, WriteError> open_parent(const std::filesystem::path& root,
                                                    std::string_view normalized_path);

std::expected<bool, WriteError> entry_exists(const ParentHandle& parent, std::string_view name);
// The status of an entry that must be a directory.
std::expected<struct stat, WriteError> existing_directory(const ParentHandle& parent, std::string_view name);

enum class OpenMode { read_only, read_write };

// Opens a regular file with one link. Never blocks: a FIFO, socket or device
// is refused like a link, a folder or a second hard link (`link_denied`).
std::expected<files::UniqueFd, WriteError> open_existing(const ParentHandle& parent, std::string_view name,
                                                         OpenMode mode);

// The whole content as UTF-8 text of at most 8 MiB.
std::expected<std::string, WriteError> read_regular(int fd);
// The whole content, any bytes, any size.
std::expected<std::string, WriteError> read_regular_bytes(int fd);

// Whether the name still is the regular single-link file with this device
// and inode. Every failure is false.
bool same_entry(const ParentHandle& parent, std::string_view name, dev_t device, ino_t inode);

std::string hash_bytes(std::string_view bytes);

// The text with the hunks applied in order; hunks must ascend and not
// overlap. Every refusal is `patch_conflict`.
std::expected<std::string, WriteError> apply_hunks(std::string_view text, const std::vector<TextHunk>& hunks);

// Sets the bits to 0700 or 0600 and flushes the file.
std::expected<void, WriteError> apply_executable(int fd, bool executable);

// The claim key of a target: the root as the caller holds it (not resolved
// again), a colon and the record path.
std::string target_key(const std::filesystem::path& root, std::string_view record_path);

// The claim of one target key in the process-wide set, released when the
// guard goes away. A held key is refused at once, never waited for.
class TargetGuard {
 public:
  static std::expected<TargetGuard, WriteError> acquire(std::string key);

  TargetGuard(TargetGuard&& other) noexcept;
  TargetGuard& operator=(TargetGuard&&) = delete;
  TargetGuard(const TargetGuard&) = delete;
  TargetGuard& operator=(const TargetGuard&) = delete;
  ~TargetGuard();

  const std::string& key() const { return key_; }

 private:
  explicit TargetGuard(std::string key) : key_(std::move(key)), held_(true) {}
  std::string key_;
  bool held_ = false;
};

// --- Restore file steps ---------------------------------------------------

// One file step of a restore. Which fields count depends on the kind:
// DELETE carries the expected hash; CREATE content and the executable flag;
// REPLACE all three; MODE_UPDATE the hash and the flag; the two folder steps
// nothing.
struct RestoreFsOperation {
  RestoreOperationKind kind = RestoreOperationKind::CREATE;
  std::string expected_hash;  // of the current content, as the plan saw it
  std::string content;        // the target state's bytes
  bool executable = false;    // 0700 when set, 0600 when not

  static RestoreFsOperation remove_directory();
  static RestoreFsOperation delete_file(std::string expected_hash);
  static RestoreFsOperation ensure_directory();
  static RestoreFsOperation create(std::string content, bool executable);
  static RestoreFsOperation replace(std::string expected_hash, std::string content, bool executable);
  static RestoreFsOperation mode_update(std::string expected_hash, bool executable);

  bool directory_step() const;
};

// The points of a file step at which the folder may have been changed by
// someone else: after the content was checked and before the identity check
// that precedes the change, and after the change before the identity is
// checked again. The write pipeline also stops once a write is recorded as
// pending, before its lease is checked again. Tests pass a hook to act there;
// production passes none.
enum class FileStepPoint { before_change, after_change, recorded };
using FileStepHook = std::function<void(FileStepPoint)>;

// How much of its change a failed restore step had made. A step stops at
// its first failing call and undoes nothing, so the folder may hold part of
// the change (a file created or truncated and not wholly written, bits not
// set, emptied folders removed for a file not created, a change made to a
// file that is no longer the entry at its name) or all of it, when only the
// flush to stable storage failed.
enum class RestoreFsChange : std::uint8_t {
  none = 0,     // the folder is as it was
  partial = 1,  // the folder changed, the step's change is not whole
  whole = 2,    // the step's change is in place
};

// A failed restore step: its code, and what it had changed. Built from a
// bare code, it is a failure before any change.
struct RestoreFsFailure {
  WriteError error = WriteError::io_failed;
  RestoreFsChange change = RestoreFsChange::none;

  // Implicit, so that every failure before a change is its bare code.
  RestoreFsFailure(WriteError failed) : error(failed) {}
  RestoreFsFailure(WriteError failed, RestoreFsChange made) : error(failed), change(made) {}
  bool operator==(const RestoreFsFailure&) const = default;
};

// The content hash after CREATE, REPLACE and MODE_UPDATE, none after the
// others; or the failure.
using RestoreFsResult = std::expected<std::optional<std::string>, RestoreFsFailure>;

// The full flush of a file or folder that a restore step calls, 0 or the
// errno value. Production passes none and gets files::full_flush; a test
// passes one that fails.
using FlushCall = std::function<int(int fd)>;

// Checks a planned target before anything of a restore changes: the path
// normalises and is not protected.
std::expected<void, WriteError> preflight_restore_fs_target(std::string_view relative_path,
                                                            const RestoreFsOperation& operation);

// The flushes of several restore file steps, made together: a step run with
// a batch leaves the flushes of its file (content and bits) and of its folder
// to the batch, and `flush` makes all of them durable at once, side by side.
// The caller flushes before it records the steps as done. A folder that
// several steps touched is flushed once. Descriptors are held only up to a
// bound; past it the batch flushes what it holds early.
class RestoreFlushBatch {
 public:
  // `flush_call` as for a step: production passes none.
  explicit RestoreFlushBatch(FlushCall flush_call = {}) : flush_call_(std::move(flush_call)) {}
  RestoreFlushBatch(const RestoreFlushBatch&) = delete;
  RestoreFlushBatch& operator=(const RestoreFlushBatch&) = delete;

  // Flushes every file, then every folder, held; they are let go either
  // way. `io_failed` when any flush failed.
  std::expected<void, WriteError> flush();

  // For the file steps: keep a copy of the descriptor to flush later.
  std::expected<void, WriteError> hold_file(int fd);
  std::expected<void, WriteError> hold_folder(int fd);

 private:
  std::expected<void, WriteError> flush_if_full();

  FlushCall flush_call_;
  std::vector<files::UniqueFd> files_;
  std::vector<files::UniqueFd> folders_;
  std::set<std::pair<dev_t, ino_t>> folder_ids_;
};

// Carries out one planned step. A failure after the change began leaves
// what was done and says how much that was; the caller's journal decides
// what it means. With a batch, the step's flushes are the batch's.
RestoreFsResult execute_restore_fs(const std::filesystem::path& root, std::string_view relative_path,
                                   const RestoreFsOperation& operation, const FileStepHook& hook = {},
                                   const FlushCall& flush = {}, RestoreFlushBatch* batch = nullptr);

}  // namespace write_runtime
}  // namespace pavo
