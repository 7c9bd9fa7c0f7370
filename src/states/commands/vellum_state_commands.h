// The state commands of the page: capture a project folder as a state, list
// the captured states, compare two of them or one with the folder now, read
// one file of a comparison from both sides, rename a state and hide it.
//
// The capture is the one command that crosses subsystems: it reconciles the
// folder (workspace observation), reads only the contents the state store
// lacks through the verified, link-free reads, stores the state from the
// checkpoint's file identities, links it to the ledger events of that
// checkpoint and moves the active timeline's head. Throughout, it checks that
// the folder did not change under it, and answers
// "vellum_state_workspace_changed" rather than store a state that no
// checkpoint describes. A capture often follows a burst of changes at once
// (a page captures after an assistant's turn): before it reconciles, it
// waits, at most 10 s, until the watcher has journalled every change it was
// told of, and a reconciliation that found the journal still growing is
// made again after such a wait rather than answered as unverified.
//
// Task commands have an async part (resolving the folder, making sure it is
// watched) and a body that runs on the runtime's blocking pool; a body that
// does not complete answers "vellum_state_task_failed". Rename and delete
// are plain calls that the command table runs on the main thread. The ledger
// request broker drives the same functions with its own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "platform/host.h"
#include "states/vellum_state_store.h"

namespace pavo {

class WorkspaceWatcherState;

// The answer of a capture. Keys of its JSON form in field order.
struct StateCaptureResult {
  std::string project_id;
  std::string checkpoint_id;
  std::string state_root;
  std::string coverage_policy_version;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::int64_t created_at_unix_ms = 0;  // the time of this capture's storing call
  std::string availability;             // always "RESTORABLE"

  bool operator==(const StateCaptureResult&) const = default;
};

// One state of the catalogue with its availability.
struct StateListItem {
  std::string project_id;
  std::string state_root;
  std::string coverage_policy_version;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::int64_t created_at_unix_ms = 0;
  std::string availability;  // "RESTORABLE", "NOT_RESTORABLE", "INTEGRITY_ISSUE" or "UNVERIFIED"
  std::string display_name;
  bool catalog_visible = true;

  bool operator==(const StateListItem&) const = default;
};

// One side of a file comparison.
struct ComparisonFileSide {
  bool present = false;
  bool binary = false;     // not valid UTF-8 (never set with too_large)
  bool too_large = false;  // longer than kComparisonTextLimit: no text, bytes not examined
  std::optional<std::string> text;
  std::uint64_t byte_len = 0;
  bool executable = false;
  std::optional<std::string> hash;

  bool operator==(const ComparisonFileSide&) const = default;
};

// One file of a comparison from both sides; the arguments echoed as passed.
struct ComparisonFileEvidence {
  std::string project_id;
  std::string relative_path;
  std::string source_root;
  std::optional<std::string> target_root;  // absent: the target is the folder now
  ComparisonFileSide source;
  ComparisonFileSide target;

  bool operator==(const ComparisonFileEvidence&) const = default;
};

namespace vellum_state_commands {

inline constexpr std::string_view kTaskFailed = "vellum_state_task_failed";
inline constexpr std::string_view kWorkspaceUnavailable = "vellum_state_workspace_unavailable";
inline constexpr std::string_view kWorkspaceUnverified = "vellum_state_workspace_unverified";
inline constexpr std::string_view kWorkspaceChanged = "vellum_state_workspace_changed";
inline constexpr std::string_view kSwitchRecoveryRequired = "vellum_timeline_switch_recovery_required";
inline constexpr std::string_view kRestorable = "RESTORABLE";
inline constexpr std::string_view kUnverified = "UNVERIFIED";
// Longest side whose bytes are examined and sent as text.
inline constexpr std::uint64_t kComparisonTextLimit = 524288;

// A value, or the error code that rejects the call.
template <class T>
using CommandOutcome = std::expected<T, std::string>;

// The code of a store failure met while storing `files`, identities taken
// from the folder's checkpoint index: an integrity failure that a file
// changed since the checkpoint explains is "vellum_state_workspace_changed";
// anything else keeps the store's own code.
std::string integrity_failure_code(std::string_view project_id, const std::vector<StateIdentityInput>& files,
                                   StateStoreError error);

// ---- capture ---------------------------------------------------------------

// The blocking body of a capture. Writes the line "S7_STATE_CAPTURE_TIMING"
// when it succeeds.
CommandOutcome<StateCaptureResult> capture_state_job(const text::ProjectId& project_id, bool watcher_active);

// The command: resolves the folder, makes sure it is watched, and runs the
// body on the blocking pool. The id is the one the call's arguments gave,
// checked as they were read; an id that broke the rule has no folder
// ("vellum_state_workspace_unavailable").
CommandOutcome<StateCaptureResult> pavo_vellum_capture_state(platform::Host& app, WorkspaceWatcherState& watchers,
                                                             const std::optional<text::ProjectId>& project_id);

// ---- catalogue and comparison ----------------------------------------------

CommandOutcome<std::vector<StateListItem>> list_states_job(std::string_view project_id, bool verify);
CommandOutcome<std::vector<StateListItem>> pavo_vellum_list_states(platform::Runtime& runtime, std::string project_id,
                                                                   std::optional<bool> verify);

CommandOutcome<StateComparison> pavo_vellum_compare_states(platform::Runtime& runtime, std::string project_id,
                                                           std::string source_root, std::string target_root);

// Compares a stored state with the folder's current checkpoint without
// reading file contents. Writes the "S8_COMPARE_TO_NOW_PHASE" lines and, on
// success, "S8_COMPARE_TO_NOW_TIMING".
CommandOutcome<StateComparison> compare_state_to_now_job(const text::ProjectId& project_id,
                                                         std::string_view source_root, bool watcher_active);
// The id as for the capture.
CommandOutcome<StateComparison> pavo_vellum_compare_state_to_now(platform::Host& app, WorkspaceWatcherState& watchers,
                                                                 const std::optional<text::ProjectId>& project_id,
                                                                 std::string source_root);

CommandOutcome<ComparisonFileEvidence> read_comparison_file_job(std::string_view project_id,
                                                                std::string_view source_root,
                                                                std::optional<std::string_view> target_root,
                                                                std::string_view relative_path,
                                                                std::optional<std::string_view> expected_target_hash);
CommandOutcome<ComparisonFileEvidence> pavo_vellum_read_comparison_file(
    platform::Runtime& runtime, std::string project_id, std::string source_root,
    std::optional<std::string> target_root, std::string relative_path, std::optional<std::string> expected_target_hash);

// One side built from a file's bytes, executable flag and hash.
ComparisonFileSide comparison_side(std::string_view bytes, bool executable, std::string hash);

// ---- naming (main thread) ------------------------------------------------------

CommandOutcome<void> pavo_vellum_rename_state(std::string_view project_id, std::string_view state_root,
                                              std::string_view display_name);
CommandOutcome<void> pavo_vellum_delete_state_reference(std::string_view project_id, std::string_view state_root);

// ---- JSON forms for the page: keys in field order, absent values null ---------

json::OrderedJson to_json(const StateCaptureResult& result);
json::OrderedJson to_json(const StateListItem& item);
json::OrderedJson to_json(const std::vector<StateListItem>& items);
json::OrderedJson to_json(const ComparisonFileSide& side);
json::OrderedJson to_json(const ComparisonFileEvidence& evidence);

// ---- observation points ----------------------------------------------------------

// The capture body shows the Env's fault points "capture:before_blob_read"
// (after the missing blobs were looked up), "capture:before_store" (the
// folder checked, the state not yet stored) and "capture:after_store"
// (before the folder is checked again). Their answer is ignored: a test acts
// there (changes the folder, takes a lock).

}  // namespace vellum_state_commands
}  // namespace pavo
