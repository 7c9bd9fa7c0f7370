// Workspace observation: what PAVO knows about a project folder.
//
// Each observed project has a folder of its own below the per-user home
// (`.corvana/pavo-connect/state/vellum-producers/<project>/workspace`) with
// five files: the journal `events.jsonl` that the watcher appends to (and
// that reconciliation trims of the lines its stored cursor covers),
// the last verified picture of the folder `checkpoint.json`, the consumer
// cursor `consumer.cursor.json`, the observer state `state.json` and the
// health marker `health.json`. This module names that folder, reads and
// writes those files, appends and parses journal lines, scans a project
// folder into a checkpoint, and turns differences between checkpoints into
// ledger events.
//
// Each section below names the source that holds it; a source that owns a
// file says at its top what the file holds and in which order it is written.
//
// Failures here carry no reason: callers map them to their own codes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "ledger/vellum_store.h"
#include "stores/profile_layout.h"

namespace pavo::vellum_workspace {

// A failed operation of this module; deliberately without detail.
struct Failure {};
template <typename T>
using Result = std::expected<T, Failure>;

inline constexpr std::string_view kCoveragePolicyVersion = profile_layout::kCoveragePolicyVersion;
inline constexpr std::string_view kStateSchemaVersion = "z88_vellum_workspace_state_v0";
inline constexpr std::string_view kObservationSchemaVersion = "z88_vellum_workspace_observation_v0";
inline constexpr std::string_view kCheckpointSchemaVersion = "z88_vellum_workspace_checkpoint_v0";

inline constexpr std::string_view kJournalFile = "events.jsonl";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kCursorFile = "consumer.cursor.json";
inline constexpr std::string_view kHealthFile = "health.json";
inline constexpr std::string_view kCheckpointFile = "checkpoint.json";

// A journal line holds at most this many bytes before its line feed.
inline constexpr std::size_t kMaxObservationLineBytes = 32767;
// The journal never grows beyond this many bytes.
inline constexpr std::uint64_t kMaxJournalBytes = 8388608;
// One reconciliation pass takes at most this many observations.
inline constexpr std::size_t kMaxPendingObservations = 4096;
// Relative paths (observed and scanned) are 1 to this many bytes.
inline constexpr std::size_t kMaxRelativePathBytes = 4096;
// Files are hashed through one buffer of this size.
inline constexpr std::size_t kScanBufferBytes = 65536;
// An own write is recognised within this many milliseconds of its record.
inline constexpr std::uint64_t kWriteEchoWindowMs = 5000;

// ---- observed paths and names (vellum_workspace_paths.cpp) ------------------

// 1 to 4096 bytes; not absolute; empty and inner "." components count as
// nothing, a leading "." is allowed, ".." is not.
bool valid_observation_path(std::string_view relative_path);
// A valid observation path of observable names none of which is ".git",
// ".next", "target" or "node_modules": a path the folder scan can see.
bool covered_relative_path(std::string_view relative_path);

// Whether a file or folder name (its raw bytes) can stand in a checkpoint, a
// journal line and a state: valid UTF-8 without a backslash or a control
// character (below U+0020, or U+007F to U+009F). Files and
// folders of other names are left out of the scan, the watcher's record and
// hence the state, as files in excluded folders are.
bool observable_name(std::string_view raw_name);
// A raw path for a diagnostic line: escaped as `diag::escape` does, and every
// byte of a path that is not valid UTF-8 from 0x80 up as \xNN.
std::string escaped_path(std::string_view raw);


// ---- observation folder and files (vellum_workspace.cpp) -------------------

// 1 to 256 bytes of UTF-8 without "/", "\" or control characters, and not
// "." or "..": such an id can name a folder and nothing but its own.
bool valid_project_id(std::string_view project_id);

// The observation folder of a project (nothing for an invalid id or when
// there is no home): named by the id, or by the id's SHA-256 in lowercase
// hex when the id is longer than a folder name may be. Touches no file.
std::optional<std::filesystem::path> workspace_dir(std::string_view project_id);
std::optional<std::filesystem::path> state_path(std::string_view project_id);
std::optional<std::filesystem::path> cursor_path(std::string_view project_id);
std::optional<std::filesystem::path> health_path(std::string_view project_id);
std::optional<std::filesystem::path> checkpoint_path(std::string_view project_id);

// Creates the folder and its missing parents (0777 less the umask) and sets
// the observation folder itself to 0700, on every call.
std::optional<std::filesystem::path> ensure_workspace_dir(std::string_view project_id);

// Replaces the whole file: missing parents created, an exclusive 0600
// temporary file ".<name>.tmp.<pid>.<unix ms>" beside it, written, flushed,
// renamed over the target, folder flushed. A temporary file that this call
// did not create is never removed by it. A failed folder flush is a failure
// even though the target already holds the new bytes. With `written`, the
// identity of the file written, while the path still leads to it.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                          std::optional<files::FileIdentity>* written = nullptr);

// The whole of an open file, read into one buffer sized from `st`, the
// status taken on the same descriptor; a file that grew or shrank since is
// read as far as it goes. A large file read in growing steps would be
// copied again and again into memory fresh from the system. Nothing (with
// errno set) when a read fails.
std::optional<std::string> read_open_file(int fd, const struct stat& st);

// `state.json`: the observer state of a project.
struct WorkspacePersistentState {
  std::string schema_version{kStateSchemaVersion};  // kept as read, not compared
  bool history_incomplete = false;                  // once true, stays true
  std::optional<std::string> last_checkpoint_id;
  std::optional<std::uint64_t> last_complete_at_unix_ms;

  bool operator==(const WorkspacePersistentState&) const = default;
};

// `consumer.cursor.json`: per watcher instance, the last local sequence that
// reconciliation has taken. Keys are ordered bytewise.
using ConsumerCursor = std::map<std::string, std::uint64_t>;

// Scan entries: relative path to lowercase hex SHA-256, ordered bytewise.
using ScanEntries = std::map<std::string, std::string>;

// `checkpoint.json`: the verified picture of a project folder.
struct WorkspaceCheckpoint {
  std::string schema_version{kCheckpointSchemaVersion};
  std::string checkpoint_id;
  std::string project_id;
  std::string root_identity;
  std::uint64_t created_at_unix_ms = 0;
  std::string coverage_policy_version{kCoveragePolicyVersion};
  ScanEntries entries;

  bool operator==(const WorkspaceCheckpoint&) const = default;
};

// Compact JSON in record order plus one line feed, through `atomic_write`.
// A text that is not valid UTF-8 cannot be written and fails.
Result<void> write_json(const std::filesystem::path& path, const WorkspacePersistentState& state);
Result<void> write_json(const std::filesystem::path& path, const ConsumerCursor& cursor);
Result<void> write_json(const std::filesystem::path& path, const WorkspaceCheckpoint& checkpoint);
// The same write; the record itself (not a copy) is kept as the file's
// parsed form for later loads.
Result<void> write_json(const std::filesystem::path& path, WorkspaceCheckpoint&& checkpoint);
// The same for a record as `checkpoint_for` built it, its id worked out from
// its own fields: while the file stays the one written, a verified read
// takes the id as proved instead of working it out again.
Result<void> write_built_checkpoint(const std::filesystem::path& path, WorkspaceCheckpoint&& checkpoint);

// Reads `state.json`: nothing when its status cannot be read, a failure when
// it cannot be read or parsed, else the record.
Result<std::optional<WorkspacePersistentState>> read_json(const std::filesystem::path& path);

// The consumer cursor of a project: the empty map when the file is absent;
// a failure without a folder or for anything but an object of unsigned
// integers.
Result<ConsumerCursor> read_cursor(std::string_view project_id);

// ---- observation recording (vellum_workspace_journal.cpp) -------------------

// One journal line.
struct WorkspaceObservation {
  std::string schema_version{kObservationSchemaVersion};
  std::string project_id;
  std::string watcher_instance_id;
  std::uint64_t local_sequence = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::string event_kind;
  std::vector<std::string> relative_paths;
  bool needs_rescan = false;

  bool operator==(const WorkspaceObservation&) const = default;
};

// What one pass may take from the journal.
struct PendingObservations {
  std::vector<WorkspaceObservation> observations;  // journal order, at most 4096
  ConsumerCursor next_cursor;
  std::optional<std::uint64_t> latest_observed_at_unix_ms;
  bool incomplete = false;
  bool needs_rescan = false;
};

enum class ObservationError {
  invalid,
  serialize_failed,
  too_large,
  lock_failed,
  dir_failed,
  capacity_exceeded,
  open_failed,
  write_failed,
  sync_failed,
  state_path_failed,
  state_read_failed,
  state_write_failed,
};
std::string_view code(ObservationError error);

// Errors of the two checks that captured states and restore ask for.
enum class WorkspaceCheckError {
  project_invalid,       // "vellum_state_project_invalid"
  workspace_unverified,  // "vellum_state_workspace_unverified"
};
std::string_view code(WorkspaceCheckError error);

// One WRITTEN entry of the write ledger, as far as the own-write echo test
// reads it. The write ledger's entries are handed over in this shape.
struct WrittenEvent {
  std::string project_id;
  std::string relative_path;
  std::string operation;  // "create_file", "code_edit", "delete_file", "mkdir"
  std::optional<std::string> actual_after_hash;
  std::uint64_t timestamp_ms = 0;
};

// Validates and appends one observation, flushed, to the project's journal.
// Runs on the watcher's thread; serialised with every other append and with
// the locked journal read of this process.
std::expected<void, ObservationError> record_observation(std::string_view project_id,
                                                         std::string_view watcher_instance_id,
                                                         std::uint64_t local_sequence,
                                                         std::uint64_t observed_at_unix_ms,
                                                         std::string_view event_kind,
                                                         std::span<const std::string> relative_paths,
                                                         bool needs_rescan);

// The same for a batch of observations of `project_id` (each record's
// `project_id` must be it, and its `schema_version` the observation one):
// each line is checked and taken or refused exactly as `record_observation`
// would, and the lines taken are appended in order with one write and one
// flush under the journal lock. The outcome of each observation, in order.
std::vector<std::expected<void, ObservationError>> record_observations(
    std::string_view project_id, std::span<const WorkspaceObservation> observations);

// One journal line (without its line feed) read as an observation of
// `project_id` and checked against the record's rules; nothing otherwise.
std::optional<WorkspaceObservation> parse_observation_line(std::string_view project_id, std::string_view line);

// The observations after the cursor, with the rules for gaps, limits and
// unreadable lines. Pure; never fails.
PendingObservations parse_pending(std::string_view project_id, std::string_view journal,
                                  const ConsumerCursor& cursor);

// The whole journal, read under the journal lock (absent reads as empty).
Result<std::string> read_observation_bytes(std::string_view project_id);
// Drops from the journal, under the journal lock, the lines that `cursor`
// covers (readable observations of the project whose sequence is at most the
// cursor of their watcher instance) and rewrites the rest atomically, in
// order. A reconciliation calls it once its checkpoint and cursor are
// stored: those lines are never taken again, and a journal that only grew
// would end up refusing every change. A failure leaves the journal as it was.
Result<void> trim_observations(std::string_view project_id, const ConsumerCursor& cursor);
// Held by a reader that compares two reads of the journal made without the
// lock (the reconciliations after a restore), which take a shorter journal
// for a rewritten one. While any is held, `trim_observations` leaves the
// journal as it is; taking one waits for a trim under way to end.
class JournalTrimHold {
 public:
  JournalTrimHold();
  ~JournalTrimHold();
  JournalTrimHold(const JournalTrimHold&) = delete;
  JournalTrimHold& operator=(const JournalTrimHold&) = delete;

 private:
  bool held_ = false;
};
// A prefix of the journal that ends at a line boundary, read without the lock.
Result<std::string> read_observation_bytes_for_restore(std::string_view project_id);
// Lowercase hex SHA-256 of the whole journal (of nothing when absent).
std::expected<std::string, WorkspaceCheckError> workspace_observation_fingerprint(
    std::string_view project_id);

// Writes the health marker with `reason`; any failure is ignored.
void mark_capture_incomplete(std::string_view project_id, std::string_view reason);

// The paths to re-verify, ordered bytewise without duplicates, or nothing
// when the pending observations do not allow an incremental pass.
std::optional<std::vector<std::string>> incremental_pending_paths(const PendingObservations& pending);

// The observation naming `relative_path` with the greatest observed time
// (the later one in the list on a tie), or nullptr. Points into the span.
const WorkspaceObservation* latest_observation_for_path(std::span<const WorkspaceObservation> observations,
                                                        std::string_view relative_path);

// Whether a change is the system's own write: a written event of the same
// project and path within the echo window, with the same after hash, or, for
// a path that no longer exists (no after hash), a "delete_file" without one.
bool write_echo_matches(std::span<const WrittenEvent> written, std::string_view project_id,
                        std::string_view relative_path, std::optional<std::string_view> after_hash,
                        std::uint64_t observed_at_unix_ms);

// ---- folder scan and checkpoints (vellum_workspace_scan.cpp, _checkpoint.cpp) -

// Every regular file below `root` outside folders named ".git", ".next",
// "target" and "node_modules", hashed, without following any link. Files and
// folders whose names are not observable are left out, each named in one
// line "VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=<escaped relative path>".
// Any unreadable folder or file, or a relative path that breaks the path
// rule, fails the whole scan. Writes one timing line on success.
Result<ScanEntries> scan_tree(const std::filesystem::path& root);

// Lowercase hex SHA-256 of bytes (file contents in verified reads).
using hash::sha256_hex;

// Lowercase hex SHA-256 of the root path as given (invalid UTF-8 replaced).
std::string root_identity(const std::filesystem::path& root);

// a + b, or the largest value when the sum does not fit: byte counts of
// scans and journals.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The id of a checkpoint: SHA-256 of the canonical JSON of its policy
// version, entries, project id and root identity. Nothing when a text is not
// valid UTF-8.
std::optional<std::string> checkpoint_id_for(std::string_view project_id, std::string_view root_identity,
                                             const ScanEntries& entries);

// A new checkpoint stamped with the current time, or nothing when the clock
// or the id fails.
std::optional<WorkspaceCheckpoint> checkpoint_for(std::string_view project_id,
                                                  const std::filesystem::path& root,
                                                  const ScanEntries& entries);
// The same, taking the entries over instead of copying them.
std::optional<WorkspaceCheckpoint> checkpoint_for(std::string_view project_id,
                                                  const std::filesystem::path& root, ScanEntries&& entries);

// The stored checkpoint: nothing when there is none; a failure without a
// folder, for an unreadable file, or one of another schema, project or
// coverage policy.
Result<std::optional<WorkspaceCheckpoint>> load_checkpoint(std::string_view project_id);
// The same, shared rather than copied (null when there is none). The last
// checkpoint read or written per project is kept in memory together with
// the identity of its file (device, inode, size, modification and change
// times); while the file keeps that identity it is not read again.
Result<std::shared_ptr<const WorkspaceCheckpoint>> load_checkpoint_shared(std::string_view project_id);
// A loaded record as a value of the caller's own, for a new checkpoint made
// from it: taken over without a copy when nothing else holds it (the next
// load then reads the file again), copied otherwise.
WorkspaceCheckpoint take_checkpoint_record(std::string_view project_id,
                                           std::shared_ptr<const WorkspaceCheckpoint> held);
// Whether the id of a loaded record is known to be the one its fields give
// (built so, or worked out once already), and noting that it is. A record is
// never changed, so what was proved of it stays true.
bool checkpoint_id_proved(std::string_view project_id, const std::shared_ptr<const WorkspaceCheckpoint>& held);
void note_checkpoint_id_proved(std::string_view project_id, const std::shared_ptr<const WorkspaceCheckpoint>& held);

// The raw text of `checkpoint.json` (nothing when there is none; a failure
// without a folder or when it cannot be read), and that text read as the
// checkpoint of `project_id` with the checks of `load_checkpoint`. A caller
// that holds a parsed checkpoint can tell by the text alone that the file
// has not changed since.
Result<std::optional<std::string>> read_checkpoint_text(std::string_view project_id);
Result<WorkspaceCheckpoint> parse_checkpoint(std::string_view project_id, std::string_view text);

// Whether `checkpoint_id` is the stored checkpoint's id.
std::expected<bool, WorkspaceCheckError> checkpoint_is_current(std::string_view project_id,
                                                               std::string_view checkpoint_id);

// ---- ledger events (vellum_workspace_events.cpp) ----------------------------

inline constexpr std::string_view kProducerType = "WORKSPACE_WATCHER";
inline constexpr std::string_view kReconcilerInstance = "workspace-reconciler";

// The file event of one path that differs between the stored checkpoint
// (`before_hash`) and the new one (`after_hash`). Nothing when both hashes
// are absent or the clock fails.
//
// Without an observation the origin is "workspace-reconciler", followed by
// ":" and `stored_checkpoint_created_at_unix_ms` when that is given. A
// folder whose content goes back and forth (one, two, one, two) with no
// observation of the path (the change happened while no watcher ran) would
// otherwise build the same identity for the second "one to two" as for the
// first, with another time, which the ledger refuses; the stored
// checkpoint's creation time tells the two apart and stays the same when a
// failed pass is repeated.
std::optional<CanonicalEventInput> mutation_event(std::string_view project_id, std::string_view relative_path,
                                                  std::optional<std::string_view> before_hash,
                                                  std::optional<std::string_view> after_hash,
                                                  const WorkspaceObservation* observation,
                                                  std::string_view checkpoint_id, bool write_ledger_readable,
                                                  std::optional<std::uint64_t> stored_checkpoint_created_at_unix_ms =
                                                      std::nullopt);

// The event of a pass that had to rescan the folder. Nothing when the clock
// fails.
std::optional<CanonicalEventInput> reconciliation_event(std::string_view project_id,
                                                        const WorkspaceCheckpoint& checkpoint,
                                                        const WorkspaceObservation* observation);

}  // namespace pavo::vellum_workspace
