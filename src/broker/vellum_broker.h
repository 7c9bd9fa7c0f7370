// The ledger socket: `vellum.sock` in the connector's run directory, through
// which the tool server reads the ledger (and, later, takes session rooms and
// runs replayable actions).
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
#include "platform/host.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/runtime.h"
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

// Routes one payload: a ledger request whose project id is not 1 to 256
// bytes is refused before any owner runs; reads go to `dispatch_operation`.
// Room requests and the two persistent actions are read and routed, but
// their operations are not served on this socket yet: they answer
// "vellum_request_invalid". `runtime` drives the owner bodies while the
// application handle is not published; once it is, the handle's runtime does.
Outcome dispatch_broker_payload(std::string_view session_principal_id, const BrokerPayload& payload,
                                platform::Runtime& runtime);

// One ledger read, answered with its read envelope.
Outcome dispatch_operation(const VellumRequest& request, platform::Runtime& runtime);

// The read envelope around an owner's result.
json::Json envelope(std::string_view operation, std::string_view operation_class, std::string_view project_id,
                    std::string_view truth_domain, std::string_view owner, json::Json owner_result);

// The overview's entry of one sub-read.
json::Json domain_result(const Outcome& outcome);

// The comparison summary: at most 100 changed entries, UNCHANGED skipped.
json::Json comparison_summary(const StateComparison& comparison);

// Runs `operation`; an exception leaving it becomes
// "vellum_broker_dispatch_panicked". What it did before is not undone.
Outcome guard_broker_dispatch(const std::function<Outcome()>& operation);

// The answer bytes: {"ok":true,"result":R} (objects of R with sorted keys)
// or {"ok":false,"error":C}. Nothing when R cannot be written (text that is
// not UTF-8); an answer above 1 MiB becomes "vellum_response_too_large".
std::optional<std::string> encoded_response(const Outcome& answer);

// What every connection is served with; fixed at start.
struct StreamContext {
  platform::PeerRule peer;  // the tunnel client's pid and the expected executable
  platform::Processes* processes = nullptr;
  platform::Runtime* runtime = nullptr;
};

// Serves one accepted connection (non-blocking, as accepted) to its end and
// closes it.
void handle_stream(files::UniqueFd connection, const StreamContext& context);

// Tests only: runs before every dispatch, inside the guard, so that a test
// can make the dispatch throw or replace its answer (a value stops the
// dispatch with that answer). Empty: nothing runs.
using DispatchHook = std::function<std::optional<Outcome>(const BrokerPayload&)>;
void set_dispatch_hook_for_testing(DispatchHook hook);

}  // namespace vellum_broker

class VellumBroker {
 public:
  // Binds `vellum.sock` in `run_dir` and starts the thread
  // "pavo-vellum-broker". The expected executable is made canonical here; a
  // path that cannot be is a failure. Every failure is `resources_invalid`;
  // the socket file, if one was made, is left for the connector to remove
  // with the run directory. `processes` answers the peer checks.
  static std::expected<VellumBroker, SupervisorError> start(const std::filesystem::path& run_dir, pid_t tunnel_pid,
                                                            std::filesystem::path expected_executable,
                                                            platform::Processes& processes =
                                                                platform::system_processes());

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
