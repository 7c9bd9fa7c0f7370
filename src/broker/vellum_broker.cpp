/*
 * Answers requests that arrive on a private local socket, mostly reads of a project's state, by
 * calling the same command functions that own the data. VellumBroker::start opens the socket and
 * hands each connection to handle_stream, which checks the peer, reads one frame, parses it,
 * dispatches it and sends one JSON answer. Dispatch sends room requests and the two state-changing
 * operations elsewhere; a read goes through owner_result and is wrapped by envelope. Failures
 * travel as short error codes in an Outcome until encoded_response writes them out. The published
 * host in APP_CONTEXT is shared state: some reads need it, others can run on the broker's own
 * runtime.
 */
#include "broker/vellum_broker.h"

#include <system_error>
#include <utility>

#include "core/text.h"
#include "chronicle/vellum_git_commands.h"
#include "restore/vellum_restore.h"
#include "restore/vellum_restore_commands.h"
#include "restore/vellum_restore_history.h"
#include "states/commands/vellum_state_commands.h"
#include "states/vellum_state_store.h"
#include "timelines/vellum_timeline.h"
#include "timelines/vellum_timeline_commands.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo {

namespace vellum_broker {

// Until a host is set here, chronicle, git and restore_status answer kAppContextUnavailable, while
// the other reads run on the broker's own runtime.
AppContextSlot APP_CONTEXT;

// The first caller wins. The exchange succeeds only while the slot is null, so a later call
// returns false and leaves the first host in place, even when it passes the same one. The slot
// keeps a bare pointer and does not own the host.
bool AppContextSlot::set(platform::Host& host) {
  platform::Host* empty = nullptr;
  return host_.compare_exchange_strong(empty, &host, std::memory_order_acq_rel);
}

std::expected<platform::Host*, std::string> app_context() {
  if (platform::Host* host = APP_CONTEXT.get()) return host;
  return std::unexpected(std::string(kAppContextUnavailable));
}

namespace {

using json::Json;

constexpr std::string_view kReadClass = "READ_OPERATION";
constexpr std::string_view kRecoveryClass = "RECOVERY_STATUS_OPERATION";
// Limits the chronicle page inside an overview; a chronicle request of its own brings its own
// limit.
constexpr std::uint32_t kOverviewChronicleLimit = 20;

// A value built as a generic one, refused like a record when it carries
// text that is not UTF-8.
Outcome carried(const Json& value) {
  try {
    // The round trip through text is the check itself: dump throws on text that is not UTF-8, and
    // the catch turns that into a code.
    return Json::parse(value.dump());
  } catch (const std::exception&) {
    return std::unexpected(std::string(kResponseInvalid));
  }
}

// The owner's outcome as a JSON value or its error code, unchanged.
template <class T, class ToJson>
Outcome owner_outcome(const std::expected<T, std::string>& outcome, ToJson to_json) {
  // The owner's own error leaves before the try, so kResponseInvalid stands for a result that
  // could not be converted, not for a command that failed.
  if (!outcome) return std::unexpected(outcome.error());
  try {
    return record_value(to_json(*outcome));
  } catch (const std::exception&) {
    return std::unexpected(std::string(kResponseInvalid));
  }
}

// The runtime that drives owner bodies: the application's once it is
// published (the one the page's commands use), else the broker's own.
platform::Runtime& owner_runtime(platform::Runtime& own) {
  // Looked up for each request, so a host published after the broker started is used from the next
  // request on.
  if (platform::Host* host = APP_CONTEXT.get()) return host->runtime();
  return own;
}

// Both views point at string literals, so a form can be copied and kept freely.
struct ReadForm {
  std::string_view truth_domain;
  std::string_view owner;
};

// Gives the two labels that envelope puts beside a result. They are part of the answer the client
// receives, so renaming a command function does not by itself change them, and editing one changes
// the output.
ReadForm read_operation_form(Operation operation) {
  switch (operation) {
    case Operation::overview:
      return {"multi_domain", "native_owner_composition"};
    case Operation::chronicle:
      return {"chronicle", "vellum_commands::pavo_vellum_chronicle"};
    case Operation::integrity:
      return {"integrity", "vellum_commands::pavo_vellum_verify"};
    case Operation::git:
      return {"git", "vellum_git_commands::pavo_vellum_git_coexistence"};
    case Operation::states:
      return {"state", "vellum_state_commands::pavo_vellum_list_states"};
    case Operation::state_compare:
      return {"state", "vellum_state_commands::pavo_vellum_compare_states"};
    case Operation::timelines:
      return {"timeline", "vellum_timeline_commands::pavo_vellum_list_timelines"};
    case Operation::active_timeline:
      return {"timeline", "vellum_timeline_commands::pavo_vellum_active_timeline"};
    case Operation::restore_status:
      return {"restore", "vellum_restore_commands::pavo_vellum_restore_status"};
    case Operation::restore_history:
      return {"restore", "vellum_restore_commands::pavo_vellum_restore_history"};
    case Operation::state_capture:
    case Operation::state_rename:
      break;
  }
  // Reached for the two state-changing operations. single_read does not get this far with them,
  // because owner_result has already refused them.
  return {"", ""};
}

// The owner's result of one read (not the overview), before the envelope.
Outcome owner_result(const VellumRequest& request, platform::Runtime& own) {
  platform::Runtime& runtime = owner_runtime(own);
  switch (request.operation) {
    case Operation::chronicle: {
      // The chronicle command takes the host itself and its watchers, so the broker's own runtime
      // cannot stand in. The watcher state is tested for before it is fetched, as the host may be
      // published without it.
      auto host = app_context();
      if (!host) return std::unexpected(host.error());
      if (!(*host)->has_state<WorkspaceWatcherState>()) return std::unexpected(std::string(kAppContextUnavailable));
      const auto& watchers = (*host)->state<WorkspaceWatcherState>();
      auto page = vellum_commands::pavo_vellum_chronicle(**host, watchers, request.project_id, request.chronicle);
      return owner_outcome(page, [](const ChroniclePage& p) { return vellum_commands::to_json(p); });
    }
    case Operation::integrity: {
      auto result = vellum_commands::pavo_vellum_verify(runtime, request.project_id, request.mode);
      return owner_outcome(result, [](const IntegrityCommandResult& r) { return vellum_commands::to_json(r); });
    }
    case Operation::git: {
      // Takes the runtime from the published host without falling back to the broker's own, so git
      // is unavailable until a host is set, unlike integrity or states.
      auto host = app_context();
      if (!host) return std::unexpected(host.error());
      auto result = vellum_git_commands::pavo_vellum_git_coexistence((*host)->runtime(), request.project_id);
      return owner_outcome(result, [](const GitCoexistenceResult& r) { return vellum_git_commands::to_json(r); });
    }
    case Operation::states: {
      auto result = vellum_state_commands::pavo_vellum_list_states(runtime, request.project_id, request.verify);
      return owner_outcome(result,
                           [](const std::vector<StateListItem>& r) { return vellum_state_commands::to_json(r); });
    }
    case Operation::state_compare: {
      auto result = vellum_state_commands::pavo_vellum_compare_states(runtime, request.project_id,
                                                                      request.source_root, request.target_root);
      // Does not go through owner_outcome, because the full comparison is cut down to a summary
      // first. The try is needed since that conversion reads keys with at() and parses text, both
      // of which can throw.
      if (!result) return std::unexpected(result.error());
      try {
        return comparison_summary(*result);
      } catch (const std::exception&) {
        return std::unexpected(std::string(kResponseInvalid));
      }
    }
    case Operation::timelines: {
      auto result = vellum_timeline_commands::pavo_vellum_list_timelines(runtime, request.project_id);
      return owner_outcome(
          result, [](const std::vector<TimelineResult>& r) { return vellum_timeline_commands::to_json(r); });
    }
    case Operation::active_timeline: {
      auto result = vellum_timeline_commands::pavo_vellum_active_timeline(runtime, request.project_id);
      return owner_outcome(
          result, [](const std::optional<ActiveTimelineRef>& r) { return vellum_timeline::to_json(r); });
    }
    case Operation::restore_status: {
      auto host = app_context();
      if (!host) return std::unexpected(host.error());
      if (!(*host)->has_state<WorkspaceWatcherState>()) return std::unexpected(std::string(kAppContextUnavailable));
      auto& watchers = (*host)->state<WorkspaceWatcherState>();
      auto result = vellum_restore_commands::pavo_vellum_restore_status(**host, watchers, request.project_id);
      if (!result) return std::unexpected(result.error());
      try {
        // This record is already a generic value, so it needs carried for the UTF-8 check that
        // owner_outcome gets from record_value.
        return carried(vellum_restore::record_value(*result));
      } catch (const std::exception&) {
        return std::unexpected(std::string(kResponseInvalid));
      }
    }
    case Operation::restore_history: {
      auto result = vellum_restore_commands::pavo_vellum_restore_history(runtime, request.project_id);
      return owner_outcome(
          result, [](const std::vector<RestoreHistoryEntry>& r) { return vellum_restore_history::to_json(r); });
    }
    case Operation::overview:
    case Operation::state_capture:
    case Operation::state_rename:
      break;
  }
  // The overview and the two state-changing operations end here. dispatch_operation and
  // dispatch_broker_payload route them away earlier, so this answers a caller that skipped those
  // steps.
  return std::unexpected(std::string(kRequestInvalid));
}

// An owner's error is returned bare, without an envelope. Only a success is labelled, and
// restore_status is the one read that carries the recovery class.
Outcome single_read(const VellumRequest& request, platform::Runtime& own) {
  auto value = owner_result(request, own);
  if (!value) return value;
  const ReadForm form = read_operation_form(request.operation);
  const std::string_view klass = request.operation == Operation::restore_status ? kRecoveryClass : kReadClass;
  return envelope(operation_name(request.operation), klass, request.project_id, form.truth_domain, form.owner,
                  std::move(*value));
}

// Runs the reads one after another and stores each outcome under its domain, so an error code from
// one leaves the others intact and the overview still succeeds. Each available domain holds a
// complete envelope: the git data sits at owner_result, git, result, owner_result. An exception
// thrown by a command is not caught here and ends the whole overview.
Outcome overview(const std::string& project_id, platform::Runtime& own) {
  // Fills in the operation and project alone; the other fields keep their defaults unless set
  // below.
  auto sub = [&](Operation operation) {
    VellumRequest request;
    request.operation = operation;
    request.project_id = project_id;
    return request;
  };
  VellumRequest chronicle = sub(Operation::chronicle);
  chronicle.chronicle.limit = kOverviewChronicleLimit;
  VellumRequest integrity = sub(Operation::integrity);
  integrity.mode = "quick";
  VellumRequest states = sub(Operation::states);
  states.verify = false;

  Json domains = Json::object();
  domains["chronicle"] = domain_result(single_read(chronicle, own));
  domains["integrity"] = domain_result(single_read(integrity, own));
  domains["git"] = domain_result(single_read(sub(Operation::git), own));
  domains["states"] = domain_result(single_read(states, own));
  domains["timelines"] = domain_result(single_read(sub(Operation::timelines), own));
  domains["active_timeline"] = domain_result(single_read(sub(Operation::active_timeline), own));
  domains["restore_status"] = domain_result(single_read(sub(Operation::restore_status), own));
  domains["restore_history"] = domain_result(single_read(sub(Operation::restore_history), own));
  // A comparison needs two state roots, which an overview request does not supply, so this entry
  // is fixed and no command is called.
  domains["state_compare"] = Json{{"status", "NOT_REQUESTED"},
                                  {"truth_domain", "state"},
                                  {"authoritative_owner", "vellum_state_commands::pavo_vellum_compare_states"},
                                  {"warnings", Json::array({"requires_explicit_state_roots"})}};
  const ReadForm form = read_operation_form(Operation::overview);
  return envelope("overview", kReadClass, project_id, form.truth_domain, form.owner, std::move(domains));
}

}  // namespace

// Turns an ordered record into the generic type by way of its text. Text that cannot be dumped,
// such as invalid UTF-8, becomes kResponseInvalid instead of an exception.
Outcome record_value(const json::OrderedJson& record) {
  try {
    return Json::parse(record.dump());
  } catch (const std::exception&) {
    return std::unexpected(std::string(kResponseInvalid));
  }
}

// The common shape of read answers, the overview included. For a single read owner_result is the
// command's value; for the overview it is the object of domains.
Json envelope(std::string_view operation, std::string_view operation_class, std::string_view project_id,
              std::string_view truth_domain, std::string_view owner, Json owner_result) {
  Json out = Json::object();
  out["operation"] = std::string(operation);
  out["operation_class"] = std::string(operation_class);
  out["project_id"] = std::string(project_id);
  out["truth_domain"] = std::string(truth_domain);
  out["authoritative_owner"] = std::string(owner);
  out["owner_result"] = std::move(owner_result);
  return out;
}

// Keeps a failure as data: the error code moves into owner_error, so the caller can go on with the
// next domain.
Json domain_result(const Outcome& outcome) {
  if (outcome) return Json{{"status", "AVAILABLE"}, {"result", *outcome}};
  return Json{{"status", "UNAVAILABLE"}, {"owner_error", outcome.error()}};
}

// Lists at most kMaxComparisonChanges real changes, while the counts cover the whole comparison.
// With 3 added, 1 removed and 2 changed the total is 6; if the limit were 4, returned_changes
// would be 4 and changes_truncated true.
Json comparison_summary(const StateComparison& comparison) {
  const json::OrderedJson full = vellum_state_store::to_json(comparison);
  Json changes = Json::array();
  for (const auto& entry : full.at("changes")) {
    if (changes.size() == kMaxComparisonChanges) break;
    // Unchanged entries are skipped before they are stored, so they do not use up the limit.
    if (entry.at("kind") == "UNCHANGED") continue;
    changes.push_back(Json::parse(entry.dump()));
  }
  // Leaves unchanged out, as the loop does; otherwise returned < total would report a cut list
  // whenever some entry was unchanged.
  const std::uint64_t total = comparison.added + comparison.removed + comparison.changed;
  const std::uint64_t returned = changes.size();
  Json out = Json::object();
  out["source_root"] = comparison.source_root;
  // A comparison without a target root gives an explicit null, so the key is present either way.
  out["target_root"] = comparison.target_root ? Json(*comparison.target_root) : Json(nullptr);
  out["added"] = comparison.added;
  out["removed"] = comparison.removed;
  out["changed"] = comparison.changed;
  out["unchanged"] = comparison.unchanged;
  out["changes"] = std::move(changes);
  out["returned_changes"] = returned;
  out["total_change_entries"] = total;
  out["changes_truncated"] = returned < total;
  return out;
}

// The overview must be taken out first, because owner_result refuses it as a single read.
Outcome dispatch_operation(const VellumRequest& request, platform::Runtime& runtime) {
  if (request.operation == Operation::overview) return overview(request.project_id, runtime);
  return single_read(request, runtime);
}

// Picks the route by payload type, then by operation. The principal matters for room requests
// alone, and these leave before the project check.
Outcome dispatch_broker_payload(std::string_view session_principal_id, const BrokerPayload& payload,
                                platform::Runtime& runtime) {
  if (const auto* room = std::get_if<InternalRoomRequest>(&payload))
    return dispatch_room_operation(session_principal_id, *room);
  const auto& request = std::get<VellumRequest>(payload);
  // Checked ahead of both routes below, so neither sees an empty or overlong project id. The limit
  // counts bytes, not characters.
  if (request.project_id.empty() || request.project_id.size() > text::kMaxProjectIdBytes)
    return std::unexpected(std::string(kRequestInvalid));
  if (request.operation == Operation::state_capture || request.operation == Operation::state_rename)
    return dispatch_ledger_action(request);
  return dispatch_operation(request, runtime);
}

// Also catches what does not derive from std::exception, so the caller gets an Outcome to encode
// whatever the operation throws.
Outcome guard_broker_dispatch(const std::function<Outcome()>& operation) {
  try {
    return operation();
  } catch (...) {
    // Whatever the fault carried is dropped; the thread serves on.
    return std::unexpected(std::string(kDispatchPanicked));
  }
}

// Empty when the result has no canonical form; callers then send nothing. An error text is
// escaped, so quotes in it cannot break the JSON.
std::optional<std::string> encoded_response(const Outcome& answer) {
  std::string out;
  if (answer) {
    auto result = json::canonical_json(*answer);
    if (!result) return std::nullopt;
    // The opening text takes 20 bytes and the closing brace 1, so 22 extra bytes hold the whole
    // answer without growing the string again.
    out.reserve(result->size() + 22);
    out += R"({"ok":true,"result":)";
    out += *result;
    out += '}';
  } else {
    out = R"({"ok":false,"error":)";
    json::append_escaped_string(out, answer.error());
    out += '}';
  }
  // Measures the whole answer, wrapper included. A result of kMaxResponseBytes - 21 bytes just
  // fits, and one byte more is replaced by the short error.
  if (out.size() > kMaxResponseBytes) return R"({"ok":false,"error":"vellum_response_too_large"})";
  return out;
}

namespace {

void send_code(int fd, std::string_view code) {
  if (auto bytes = encoded_response(std::unexpected(std::string(code)))) platform::send_all(fd, *bytes);
}

}  // namespace

// Owns the connection, so each return closes it. One connection carries one request and at most
// one answer.
void handle_stream(files::UniqueFd connection, const StreamContext& context) {
  const int fd = connection.get();
  // The null checks come first because the peer check dereferences processes. A context without
  // either pointer is answered like an unverified peer.
  if (context.processes == nullptr || context.runtime == nullptr ||
      !platform::peer_verified(fd, context.peer, *context.processes)) {
    // The socket has no timeouts yet at this point, so the refusal is sent without waiting and a
    // peer that does not read cannot hold the thread.
    if (auto bytes = encoded_response(std::unexpected(std::string(kPeerUnverified))))
      platform::send_without_waiting(fd, *bytes);
    return;
  }
  // Comes before the first read, so that a silent peer costs at most the timeout on a wait.
  if (!platform::make_blocking_with_timeouts(fd, kIoTimeout)) return;
  auto body = platform::read_frame(fd, kMaxFrameBytes);
  if (!body) {
    // A bad length still gets an answer; other frame errors close the connection silently.
    if (body.error() == platform::FrameError::length_invalid) send_code(fd, kRequestInvalid);
    return;
  }
  auto request = read_broker_request(*body);
  // The raw frame is dropped before the dispatch, so a parsed request must not keep views into it.
  body->clear();
  if (!request) {
    send_code(fd, kRequestInvalid);
    return;
  }
  const Outcome answer = guard_broker_dispatch([&]() -> Outcome {
    // A hook that returns an outcome replaces the dispatch; one that returns nothing lets the
    // request through. It runs inside the guard, so a throwing hook becomes an error code too.
    if (context.dispatch_hook) {
      if (auto replaced = context.dispatch_hook(request->request)) return std::move(*replaced);
    }
    return dispatch_broker_payload(request->session_principal_id, request->request, *context.runtime);
  });
  std::optional<std::string> bytes;
  // Encoding happens outside the guard and needs its own catch.
  try {
    bytes = encoded_response(answer);
  } catch (const std::exception&) {
    return;  // nothing that can be vouched for: close without an answer
  }
  if (bytes) platform::send_all(fd, *bytes);
}

}  // namespace vellum_broker

// Acquires things in the order they depend on each other: the executable's path, the socket, the
// runtime, then the server that uses them. A failure at any step, exceptions included, gives
// resources_invalid. The broker keeps only a pointer to processes, so the caller must keep that
// object alive while connections are served.
std::expected<VellumBroker, SupervisorError> VellumBroker::start(const std::filesystem::path& run_dir,
                                                                 pid_t tunnel_pid,
                                                                 std::filesystem::path expected_executable,
                                                                 platform::Processes& processes,
                                                                 vellum_broker::DispatchHook dispatch_hook) {
  const auto invalid = std::unexpected(SupervisorError::resources_invalid);
  try {
    std::error_code error;
    // Resolves links and fails when the file does not exist, so the peer rule holds a real,
    // absolute path.
    auto executable = std::filesystem::canonical(expected_executable, error);
    if (error) return invalid;
    auto listener = platform::listen_private(run_dir / vellum_broker::kSocketName);
    if (!listener) return invalid;
    // Few threads: one request runs at a time, and the pools grow on demand.
    auto runtime = std::make_unique<platform::Runtime>(1, 4);
    // Holds a raw pointer to the runtime. The object stays at its heap address when the unique_ptr
    // is moved into the broker below, so the pointer remains valid as long as the broker owns it.
    vellum_broker::StreamContext context{platform::PeerRule{tunnel_pid, std::move(executable)}, &processes,
                                         runtime.get(), std::move(dispatch_hook)};
    auto server = platform::LocalSocketServer::start(
        std::move(*listener), std::string(vellum_broker::kThreadName),
        [context = std::move(context)](files::UniqueFd connection) {
          vellum_broker::handle_stream(std::move(connection), context);
        });
    if (!server) return invalid;
    return VellumBroker(std::move(runtime), std::move(*server));
  } catch (const std::exception&) {
    return invalid;
  }
}

}  // namespace pavo
