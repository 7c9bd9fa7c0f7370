// The ledger socket: `vellum.sock` in the connector's run directory, through
// which the tool server reads the ledger, takes session rooms and runs
// replayable, audited actions.
//
// The connector starts one per run, right after the write socket, and stops
// it first when the run ends. One thread accepts and serves one connection
// at a time on the shared local-socket layer; each connection carries one
// request and gets one answer. Before anything is read the peer must be the
// tool server (same user, inside the tunnel client's group and session, not
// the tunnel client, running the expected interpreter); a refused peer gets
// {"ok":false,"error":"vellum_peer_unverified"}. Then one frame (8-byte
// big-endian length, 1 to 65,536 bytes of JSON) carries
// {"session_principal_id", "request"}. The request is read first as a room
// request and then as a ledger request, both strictly: an unknown member, a
// repeated one, a missing one or a value of another JSON type refuses the
// whole request as "vellum_request_invalid", and the reader's reason never
// leaves the process. Reads call the page's own command bodies and answer
// their result inside a read envelope; every object inside `result` has its
// keys sorted. The answer is {"ok":true,"result":R} or
// {"ok":false,"error":C}, compact, without a length, at most 1 MiB.
//
// Seven operations change lasting state (capture and rename a state; create
// a timeline, open, capture and release an isolated workspace; switch the
// active timeline). Each carries the caller's `operation_id` and runs as a
// persistent action: a run under a known (project, operation, operation_id)
// is answered from the receipt of the first run instead of running again;
// every run that comes to an outcome leaves that receipt as an event of the
// project's ledger; the answer is an action envelope saying whether it was
// replayed and whether the receipt was recorded. A failure that would pass
// with time (a busy store, the application handle not yet published) is
// recorded like any other: the tool server tries again under a new id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chronicle/vellum_commands.h"
#include "connector/supervisor_error.h"
#include "core/json.h"
#include "ledger/vellum_store.h"
#include "platform/host.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "states/commands/vellum_state_commands.h"
#include "states/vellum_state_store.h"

namespace pavo {

namespace vellum_broker {

inline constexpr std::string_view kSocketName = "vellum.sock";
inline constexpr std::string_view kThreadName = "pavo-vellum-broker";
inline constexpr std::uint64_t kMaxFrameBytes = 65536;
inline constexpr std::size_t kMaxResponseBytes = 1048576;
inline constexpr std::chrono::seconds kIoTimeout{3};
// The most change entries a comparison read answers.
inline constexpr std::size_t kMaxComparisonChanges = 100;

inline constexpr std::string_view kPeerUnverified = "vellum_peer_unverified";
inline constexpr std::string_view kRequestInvalid = "vellum_request_invalid";
inline constexpr std::string_view kResponseTooLarge = "vellum_response_too_large";
inline constexpr std::string_view kDispatchPanicked = "vellum_broker_dispatch_panicked";
inline constexpr std::string_view kAppContextUnavailable = "vellum_app_context_unavailable";
inline constexpr std::string_view kResponseInvalid = "vellum_response_invalid";
inline constexpr std::string_view kActionReplayConflict = "vellum_action_replay_conflict";
inline constexpr std::string_view kActionReplayInvalid = "vellum_action_replay_invalid";
inline constexpr std::string_view kActionPartialPending = "vellum_action_partial_pending";
inline constexpr std::string_view kActionAuditFailed = "vellum_action_audit_failed";
inline constexpr std::string_view kRoomAuthorityConflict = "room_authority_conflict";
inline constexpr std::string_view kRoomWriteDenied = "room_write_denied";
inline constexpr std::string_view kRoomAuthorityStoreUnavailable = "room_authority_store_unavailable";
inline constexpr std::string_view kRoomAuthorityStoreFailed = "room_authority_store_failed";

// A JSON value, or the error code that answers the request.
using Outcome = std::expected<json::Json, std::string>;

// ---- The application handle -------------------------------------------------

// The process-wide slot of the application handle, through which the reads
// that need it reach the watcher registry and the project folders. The shell
// fills it once in its setup step; nothing clears it, and it is read without
// a lock.
class AppContextSlot {
 public:
  // False when the slot was already filled (the first handle stays).
  bool set(platform::Host& host);
  platform::Host* get() const { return host_.load(std::memory_order_acquire); }

 private:
  std::atomic<platform::Host*> host_{nullptr};
};

extern AppContextSlot APP_CONTEXT;

// The handle, or "vellum_app_context_unavailable" while the slot is empty.
std::expected<platform::Host*, std::string> app_context();

// ---- Requests -----------------------------------------------------------------

// The ledger operations, in their fixed order.
enum class Operation {
  overview,
  chronicle,
  integrity,
  git,
  states,
  state_compare,
  timelines,
  active_timeline,
  restore_status,
  restore_history,
  state_capture,
  state_rename,
};
std::string_view operation_name(Operation operation);

// One ledger request: the operation and exactly its fields; a field that the
// operation does not have stays empty.
struct VellumRequest {
  Operation operation = Operation::overview;
  std::string project_id;
  ChronicleFilters chronicle;                // chronicle
  std::string mode;                          // integrity
  std::optional<bool> verify;                // states
  std::string source_root, target_root;      // state_compare
  std::string operation_id;                  // state_capture, state_rename
  std::string state_root, display_name;      // state_rename

  bool operator==(const VellumRequest& other) const;
};

// The session-room operations, in their fixed order.
enum class RoomOperation {
  session_room_bind,
  session_room_release,
  session_room_status,
  timeline_create,
  timeline_workspace_open,
  timeline_workspace_status,
  timeline_workspace_capture,
  timeline_workspace_release,
  timeline_switch,
};
std::string_view room_operation_name(RoomOperation operation);

// One room request: the operation and exactly its members.
struct InternalRoomRequest {
  RoomOperation operation = RoomOperation::session_room_bind;
  std::string project_id;
  std::string operation_id;                    // 3, 4, 6, 7, 8
  std::optional<std::string> parent_timeline_id;  // 3; absent or null: none
  std::string fork_state_root, label;          // 3
  std::string timeline_id;                     // 4, 5, 6, 7
  std::string expected_state_root;             // 4
  std::string expected_current_state_root;     // 6
  std::string target_timeline_id;              // 8
  bool confirmed = false;                      // 8

  bool operator==(const InternalRoomRequest&) const = default;
};

using BrokerPayload = std::variant<InternalRoomRequest, VellumRequest>;

struct BrokerRequest {
  std::string session_principal_id;
  BrokerPayload request;
};

// The strict readers. Each answers nothing on any failure; why is not kept.
std::optional<InternalRoomRequest> read_room_request(const json::Json& value);
std::optional<VellumRequest> read_vellum_request(const json::Json& value);
// A room request first; a ledger request only when that reading fails.
std::optional<BrokerPayload> read_broker_payload(const json::Json& value);
// The frame body: exactly the two members, only white space after the
// object, and a principal of 64 lowercase hexadecimal characters.
std::optional<BrokerRequest> read_broker_request(std::string_view body);

// ---- Dispatch -------------------------------------------------------------------

// Routes one payload: room requests go to their room operation with the
// session principal; a ledger request whose project id is not 1 to 256
// bytes is refused before any owner runs; reads go to `dispatch_operation`,
// the state capture and rename to their persistent actions. `runtime`
// drives the owner bodies while the application handle is not published;
// once it is, the handle's runtime does.
Outcome dispatch_broker_payload(std::string_view session_principal_id, const BrokerPayload& payload,
                                platform::Runtime& runtime);

// One ledger read, answered with its read envelope.
Outcome dispatch_operation(const VellumRequest& request, platform::Runtime& runtime);

// An owner's record as a generic value, whose objects then write their keys
// sorted; a record that cannot be carried (text that is not UTF-8) is
// "vellum_response_invalid", refused before it could reach the answer.
Outcome record_value(const json::OrderedJson& record);

// The read envelope around an owner's result.
json::Json envelope(std::string_view operation, std::string_view operation_class, std::string_view project_id,
                    std::string_view truth_domain, std::string_view owner, json::Json owner_result);

// The overview's entry of one sub-read.
json::Json domain_result(const Outcome& outcome);

// The comparison summary: at most 100 changed entries, UNCHANGED skipped.
json::Json comparison_summary(const StateComparison& comparison);

// ---- Persistent actions ------------------------------------------------------------

inline constexpr std::string_view kActionProducerType = "PAVO_VELLUM_ACTION";
inline constexpr std::string_view kActionEventIdPrefix = "pavo-vellum-action:";
inline constexpr std::string_view kActionNamePrefix = "pavo.vellum.";
inline constexpr std::string_view kActionClass = "PERSISTENT_SEMANTIC_ACTION";
inline constexpr std::string_view kReceiptKind = "persistent_action_receipt";
inline constexpr std::size_t kMaxOperationIdBytes = 128;

// 1 to 128 bytes, each an ASCII letter or digit or one of "-", ".", ":", "_".
bool valid_operation_id(std::string_view operation_id);

// What the receipt of one run records: which action, its outcome ("success"
// with the owner's result, or "failed" with its code) and the recorded
// request that a later run under the same operation id must bring again.
struct PersistentActionReceipt {
  std::string project_id;
  std::string operation;
  std::string operation_id;
  std::string result;                     // "success" or "failed"
  std::optional<std::string> state_root;  // linked to the receipt's event
  json::Json request;
  std::optional<json::Json> owner_result;
  std::optional<std::string> owner_error;
};

// "pavo-vellum-action:", the SHA-256 of the project id, ":", operation, ":",
// operation id.
std::string receipt_event_id(std::string_view project_id, std::string_view operation,
                             std::string_view operation_id);
// The ledger event of a receipt, at the time `now_unix_ms`.
CanonicalEventInput receipt_event(const PersistentActionReceipt& receipt, std::int64_t now_unix_ms);
// Records the receipt, then links its state root (if any) to the stored
// event. Any failure is "vellum_action_audit_failed"; an event whose link
// failed stays in the ledger.
std::expected<void, std::string> persistent_action_audit(const PersistentActionReceipt& receipt);

// What the receipt of an earlier run says: nothing recorded (monostate),
// its owner result, or its error code.
struct ReplayedResult {
  json::Json owner_result;
};
struct ReplayedFailure {
  std::string code;
};
using ActionReplay = std::variant<std::monostate, ReplayedResult, ReplayedFailure>;

// Looks the receipt up by its producer identity. A receipt for another
// action or another request is "vellum_action_replay_conflict", one that
// cannot be used "vellum_action_replay_invalid", a ledger that cannot be
// read its store code.
std::expected<ActionReplay, std::string> persistent_action_replay(std::string_view project_id,
                                                                  std::string_view operation,
                                                                  std::string_view operation_id,
                                                                  const json::Json& request);

struct PersistentActionEnvelope {
  std::string operation;
  std::string operation_id;
  std::string project_id;
  std::string owner;
  json::Json owner_result;
  bool replayed = false;
  // None: "RECORDED". Else "DEGRADED" with this one warning.
  std::optional<std::string> warning;
};
json::Json persistent_action_envelope(const PersistentActionEnvelope& envelope);

// How the action step failed: its code, and whether a "failed" receipt
// keeps it (a result that the broker cannot read for the state capture is
// answered but not recorded).
struct ActionFailure {
  std::string code;
  bool recorded = true;
};

// One persistent action as the runner sees it.
struct PersistentAction {
  std::string_view operation;
  std::string_view owner;
  // Runs the owner once; its result as a JSON value.
  std::function<std::expected<json::Json, ActionFailure>()> step;
  // Runs after a recorded success and after a replayed one (the workspace
  // capture's acknowledgement); may be empty.
  std::function<std::expected<void, std::string>(const json::Json& owner_result)> follow_up;
};

// Replay, or run and record, one action whose checks have passed;
// `request` is the recorded request.
Outcome run_persistent_action(std::string_view project_id, std::string_view operation_id, const json::Json& request,
                              const PersistentAction& action);

// The room actions: project id of 1 to 256 bytes, the operation id rule and
// a principal of 64 lowercase hexadecimal characters, else
// "vellum_request_invalid"; then the action with the recorded request
// {"arguments": arguments, "session_principal_id": principal}.
Outcome dispatch_s5_persistent_action(std::string_view session_principal_id, std::string_view project_id,
                                      std::string_view operation_id, json::Json arguments,
                                      const PersistentAction& action);

// A capture's result as a JSON value, or "vellum_response_invalid".
Outcome owner_value(const StateCaptureResult& result);

// One room operation for the session. A project id outside 1 to 256 bytes
// is refused before any room call; room errors answer their room code.
Outcome dispatch_room_operation(std::string_view session_principal_id, const InternalRoomRequest& request);

// `state_capture` or `state_rename` (project id already checked).
Outcome dispatch_ledger_action(const VellumRequest& request);

// Runs `operation`; an exception leaving it becomes
// "vellum_broker_dispatch_panicked". What it did before is not undone.
Outcome guard_broker_dispatch(const std::function<Outcome()>& operation);

// The answer bytes: {"ok":true,"result":R} (objects of R with sorted keys)
// or {"ok":false,"error":C}. Nothing when R cannot be written (text that is
// not UTF-8); an answer above 1 MiB becomes "vellum_response_too_large".
std::optional<std::string> encoded_response(const Outcome& answer);

// Runs before every dispatch of a served connection, inside the guard, so
// that a test can make the dispatch throw or replace its answer (a value
// stops the dispatch with that answer). The product passes none.
using DispatchHook = std::function<std::optional<Outcome>(const BrokerPayload&)>;

// What every connection is served with; fixed at start.
struct StreamContext {
  platform::PeerRule peer;  // the tunnel client's pid and the expected executable
  platform::Processes* processes = nullptr;
  platform::Runtime* runtime = nullptr;
  DispatchHook dispatch_hook;  // empty: nothing runs
};

// Serves one accepted connection (non-blocking, as accepted) to its end and
// closes it.
void handle_stream(files::UniqueFd connection, const StreamContext& context);

}  // namespace vellum_broker

class VellumBroker {
 public:
  // Binds `vellum.sock` in `run_dir` and starts the thread
  // "pavo-vellum-broker". The expected executable is made canonical here; a
  // path that cannot be is a failure. Every failure is `resources_invalid`;
  // the socket file, if one was made, is left for the connector to remove
  // with the run directory. `processes` answers the peer checks;
  // `dispatch_hook` runs before every dispatch (tests only).
  static std::expected<VellumBroker, SupervisorError> start(const std::filesystem::path& run_dir, pid_t tunnel_pid,
                                                            std::filesystem::path expected_executable,
                                                            platform::Processes& processes =
                                                                platform::system_processes(),
                                                            vellum_broker::DispatchHook dispatch_hook = {});

  VellumBroker(VellumBroker&&) noexcept = default;
  VellumBroker& operator=(VellumBroker&&) = delete;
  VellumBroker(const VellumBroker&) = delete;
  VellumBroker& operator=(const VellumBroker&) = delete;
  ~VellumBroker() { stop(); }

  // Sets the stop flag and joins the thread, which finishes the connection
  // in progress first; later calls do nothing.
  void stop() {
    if (server_) server_->stop();
  }
  // Whether the thread still serves.
  bool running() const { return server_ && server_->running(); }

 private:
  VellumBroker(std::unique_ptr<platform::Runtime> runtime, platform::LocalSocketServer server)
      : runtime_(std::move(runtime)), server_(std::move(server)) {}

  // Drives the owner bodies while no application handle is published; its
  // pools start threads only when used. Declared first: the server's thread
  // uses it and is joined before it goes.
  std::unique_ptr<platform::Runtime> runtime_;
  std::optional<platform::LocalSocketServer> server_;
};

}  // namespace pavo
