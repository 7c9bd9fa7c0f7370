// The session-room operations of the ledger socket and the persistent
// actions: the room checks the broker makes before it calls the room
// authority, and the one runner that replays, runs and records every action.
//
// A receipt is an ordinary ledger event under the producer identity
// ("PAVO_VELLUM_ACTION", project id, operation ":" operation id), so the
// ledger's own idempotency and hash chain keep it; the lookup of a later run
// reads it back by that identity. The runner holds no lock between the
// lookup and the receipt: the broker serves one request at a time, and a
// receipt that another writer recorded first is refused by the ledger as a
// conflict, which leaves the answer "DEGRADED".
#include <string>
#include <utility>

#include "broker/vellum_broker.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/text.h"
#include "restore/vellum_restore_commands.h"
#include "timelines/vellum_agent_workspace.h"
#include "timelines/vellum_timeline.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo::vellum_broker {

namespace {

using json::Json;
namespace aw = vellum_agent_workspace;

constexpr std::string_view kTruthDomain = "state";
// These owner names are plain text for the envelope's `authoritative_owner` member. They are not
// written into a receipt, so a replayed answer carries the name as it stands in the running code.
constexpr std::string_view kCaptureStateOwner = "vellum_state_commands::pavo_vellum_capture_state";
constexpr std::string_view kRenameStateOwner = "vellum_state_commands::pavo_vellum_rename_state";
constexpr std::string_view kCreateOwner = "vellum_agent_workspace::create_timeline_for_unassigned_session";
constexpr std::string_view kOpenOwner = "vellum_agent_workspace::open_isolated";
constexpr std::string_view kCaptureOwner = "vellum_agent_workspace::capture_isolated";
constexpr std::string_view kReleaseOwner = "vellum_agent_workspace::release";
constexpr std::string_view kSwitchOwner = "vellum_restore_commands::pavo_vellum_switch_timeline";

// Copies the code into an owned string, so the error outlives the view it came from. The result
// converts to every expected type here whose error is a string, whether its value is JSON, a
// replay or nothing.
std::unexpected<std::string> failure(std::string_view code) { return std::unexpected(std::string(code)); }

// Counts bytes, not characters, so an id in a multi-byte script reaches the limit with fewer
// characters. The workspace status applies the same bounds to a timeline id.
bool project_id_in_bounds(std::string_view project_id) {
  return !project_id.empty() && project_id.size() <= text::kMaxProjectIdBytes;
}

// Gives null alike for a value that is no object, a missing member and a member that is not text,
// so callers need one check before they read. The pointer leads into `value` and is good only
// while that value lives unchanged.
const std::string* text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Joins the two with a colon, so "state_rename" and "r-1" give "state_rename:r-1". Both the
// recorded event identity and the replay lookup are built here; if they differed, a repeated
// request would miss its receipt and run the owner again.
std::string producer_event_id(std::string_view operation, std::string_view operation_id) {
  std::string out(operation);
  out += ':';
  out += operation_id;
  return out;
}

// A room function's failure as the action step's.
std::unexpected<ActionFailure> room_failure(RoomAuthorityError error) {
  // Leaves `recorded` at its default of true, so a room refusal met inside a step is kept as a
  // "failed" receipt, and the same request under that operation id gets the same code again
  // without another room call.
  return std::unexpected(ActionFailure{std::string(code(error))});
}

// A room function's record as the action step's result; one that cannot be
// written is the store's failure (for the switch: the response's).
std::expected<Json, ActionFailure> room_result(const json::OrderedJson& record,
                                               std::string_view unwritable = kRoomAuthorityStoreUnavailable) {
  // The room function has already run when this conversion fails. The failure is returned with
  // `recorded` true, so it is kept in a receipt like a refusal from the room function itself.
  auto value = record_value(record);
  if (!value) return std::unexpected(ActionFailure{std::string(unwritable)});
  return std::move(*value);
}

// The room plain operations answer the assignment itself.
Outcome assignment_answer(const RoomResult<RoomAssignment>& assignment, std::string_view unwritable) {
  // A room error goes out under its own code; `unwritable` is used only when the assignment was
  // obtained but its record cannot be carried as JSON.
  if (!assignment) return failure(code(assignment.error()));
  auto value = record_value(aw::to_json(*assignment));
  if (!value) return failure(unwritable);
  return value;
}

// The room is on `timeline_id` when its assignment names that timeline,
// byte for byte.
bool on_timeline(const RoomAssignment& assignment, std::string_view timeline_id) {
  // An assignment without a timeline matches nothing, not even an empty id, because the optional
  // is tested before the comparison.
  return assignment.timeline_id && *assignment.timeline_id == timeline_id;
}

// The capture's acknowledgement, after its receipt and on every replay. A
// capture whose room no longer holds a pending capture (acknowledged by an
// earlier run, or released since) has nothing left to confirm: the
// acknowledgement refuses a lease without a pending capture, and a replay
// must still answer the recorded result.
std::expected<void, std::string> confirm_capture(std::string_view project_id, std::string_view session,
                                                 const Json& owner_result) {
  const std::string* status = text_member(owner_result, "status");
  const std::string* root = text_member(owner_result, "state_root");
  // A pending head has no capture to acknowledge yet, so this is a success without a room call. It
  // comes before the check for a root because a pending result need not carry one.
  if (status != nullptr && *status == kCaptureHeadPending) return {};
  // From here the result must name a root and be one of the two finished statuses. Anything else
  // stops before the room is touched, since the acknowledgement below needs that root.
  if (status == nullptr || root == nullptr || (*status != kCaptureHeadUpdated && *status != kCaptureHeadReconciled))
    return failure(kResponseInvalid);
  auto room = aw::status(project_id, session);
  if (!room) return failure(code(room.error()));
  if (room->state != kRoomStateCapturedHeadPending) return {};
  // The root is the one in the owner result, not the one the request expected. On a replay that is
  // the recorded root, so the acknowledgement names the same capture as the first run.
  auto acknowledged = aw::acknowledge_capture(project_id, session, *root);
  if (!acknowledged) return failure(code(acknowledged.error()));
  return {};
}

// The application handle and its watcher registry, as the action step needs
// them: missing, the step fails with a recorded "vellum_app_context_unavailable".
std::expected<std::pair<platform::Host*, WorkspaceWatcherState*>, ActionFailure> app_and_watchers() {
  // Both parts are tested before either is used, and the pair holds borrowed pointers. Because
  // this is called from inside the steps, a replay, which skips the step, can still be answered
  // while the handle is not published.
  auto host = app_context();
  if (!host || !(*host)->has_state<WorkspaceWatcherState>())
    return std::unexpected(ActionFailure{std::string(kAppContextUnavailable)});
  return std::pair{*host, &(*host)->state<WorkspaceWatcherState>()};
}

// Expects the caller to have checked that the session's room is the canonical one; nothing here
// looks at the room again. The step captures `request` by reference, which holds because the
// runner calls it before this function returns.
Outcome switch_timeline(std::string_view session, const InternalRoomRequest& request) {
  PersistentAction action;
  action.operation = room_operation_name(RoomOperation::timeline_switch);
  action.owner = kSwitchOwner;
  action.step = [&request]() -> std::expected<Json, ActionFailure> {
    auto context = app_and_watchers();
    if (!context) return std::unexpected(context.error());
    TimelineSwitchInput input;
    input.operation_id = request.operation_id;
    input.project_id = request.project_id;
    input.target_timeline_id = request.target_timeline_id;
    input.confirmed = request.confirmed;
    auto switched = vellum_restore_commands::pavo_vellum_switch_timeline(*context->first, *context->second, input);
    if (!switched) return std::unexpected(ActionFailure{switched.error()});
    return room_result(vellum_timeline::to_json(*switched), kResponseInvalid);
  };
  // `confirmed` is part of what a replay must match: a run sent with false and repeated with true
  // under the same operation id is a replay conflict, so a changed confirmation needs a new id.
  // The project and operation ids are left out because the receipt is already found by them.
  Json arguments = {{"confirmed", request.confirmed}, {"target_timeline_id", request.target_timeline_id}};
  return dispatch_s5_persistent_action(session, request.project_id, request.operation_id, std::move(arguments),
                                       action);
}

}  // namespace

bool valid_operation_id(std::string_view operation_id) {
  // Both ends are inclusive: an id of 128 bytes passes, one of 129 does not.
  if (operation_id.empty() || operation_id.size() > kMaxOperationIdBytes) return false;
  for (const char c : operation_id) {
    // Explicit ranges keep the rule independent of the locale and refuse every byte outside ASCII,
    // whether `char` is signed or not. A colon is allowed, so an id such as "run:7" is valid and
    // the joined producer id may hold more than one.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// ---- receipts ---------------------------------------------------------------------

std::string receipt_event_id(std::string_view project_id, std::string_view operation,
                             std::string_view operation_id) {
  // Only the project id is hashed; the operation and its id stay readable.
  return std::string(kActionEventIdPrefix) + hash::sha256_hex(project_id) + ":" +
         producer_event_id(operation, operation_id);
}

// Builds the event without touching the ledger. The identity, the action name and the members of
// the artifact below are what the replay reads back, so a change to any of them here must be made
// there too, and receipts already in a ledger keep the earlier form.
CanonicalEventInput receipt_event(const PersistentActionReceipt& receipt, std::int64_t now_unix_ms) {
  CanonicalEventInput event;
  event.event_id = receipt_event_id(receipt.project_id, receipt.operation, receipt.operation_id);
  event.project_id = receipt.project_id;
  // Milliseconds as decimal text: 1500 becomes "1500". Both times are the same because the receipt
  // is made when the outcome is known, not when the request came in.
  event.occurred_at = std::to_string(now_unix_ms);
  event.recorded_at = event.occurred_at;
  // These three parts are the lookup key of a later run. The session is not among them, so two
  // sessions using one operation id for the same project and operation meet the same receipt.
  event.identity = {std::string(kActionProducerType), receipt.project_id,
                    producer_event_id(receipt.operation, receipt.operation_id)};
  event.producer = Json{{"kind", std::string(kActionProducerType)}, {"component", "vellum_broker_s4"}};
  event.actor = Json{{"kind", "system"}, {"ref", "pavo-vellum-mcp"}};
  event.action = std::string(kActionNamePrefix) + receipt.operation;
  event.result = receipt.result;
  if (receipt.state_root) event.state_refs.push_back(Json{{"kind", "state_root"}, {"ref", *receipt.state_root}});
  // Both owner members are written even when one has no value, as null. For a success the error is
  // null, for a failure the result is; the replay takes a null result under "success" as an
  // unusable receipt.
  event.artifact_refs.push_back(Json{{"kind", std::string(kReceiptKind)},
                                     {"operation_id", receipt.operation_id},
                                     {"request", receipt.request},
                                     {"owner_result", receipt.owner_result.value_or(Json(nullptr))},
                                     {"owner_error", receipt.owner_error ? Json(*receipt.owner_error) : Json(nullptr)}});
  event.sensitivity = "internal";
  return event;
}

std::expected<void, std::string> persistent_action_audit(const PersistentActionReceipt& receipt) {
  const auto now = clock::now_unix_ms();
  // A clock that fails or stands before 1970 ends the audit before anything is written, so no
  // event is stored with an unusable time.
  if (!now || *now < 0) return failure(kActionAuditFailed);
  // The action has already run by now. An exception caught here becomes an audit failure, which
  // the runner can turn into a degraded answer; one that escaped would replace the result with the
  // dispatch guard's code.
  try {
    auto stored = vellum_store::ingest(receipt_event(receipt, *now));
    if (!stored) return failure(kActionAuditFailed);
    // The link needs the hash of the stored event, so it can only follow the ingest. A receipt
    // without a root, such as that of a failed run, is complete once it is stored.
    if (receipt.state_root) {
      auto linked = vellum_state_store::link_state_to_event_hash(receipt.project_id, stored->event_hash,
                                                                 *receipt.state_root);
      if (!linked) return failure(kActionAuditFailed);
    }
    return {};
  } catch (const std::exception&) {
    return failure(kActionAuditFailed);
  }
}

// ---- replay -----------------------------------------------------------------------

std::expected<ActionReplay, std::string> persistent_action_replay(std::string_view project_id,
                                                                  std::string_view operation,
                                                                  std::string_view operation_id,
                                                                  const Json& request) {
  // A ledger that cannot be read is an error, not an absent receipt: answering "nothing recorded"
  // here would let the runner repeat a change that has already been made.
  auto found = vellum_store::event_truth_for_producer_identity(kActionProducerType, project_id,
                                                               producer_event_id(operation, operation_id));
  if (!found) return failure(code(found.error()));
  if (!*found) return ActionReplay{};
  const Json& truth = **found;
  const std::string* action = text_member(truth, "action");
  if (action == nullptr || *action != std::string(kActionNamePrefix) + std::string(operation))
    return failure(kActionReplayConflict);
  const Json* receipt = nullptr;
  // Takes the first element of the receipt kind and passes over other references. An event that
  // has the identity but no such element falls through to the invalid code below.
  if (const auto refs = truth.find("artifact_refs"); refs != truth.end() && refs->is_array()) {
    for (const Json& element : *refs) {
      const std::string* kind = text_member(element, "kind");
      if (kind != nullptr && *kind == kReceiptKind) {
        receipt = &element;
        break;
      }
    }
  }
  if (receipt == nullptr) return failure(kActionReplayInvalid);
  const std::string* recorded_id = text_member(*receipt, "operation_id");
  const auto recorded_request = receipt->find("request");
  // The whole recorded request is compared as JSON, so the order of members does not matter but
  // every value does. This comes before the result is read, so a caller with another request
  // learns of the conflict and not of the earlier outcome.
  if (recorded_id == nullptr || *recorded_id != operation_id || recorded_request == receipt->end() ||
      *recorded_request != request)
    return failure(kActionReplayConflict);
  const std::string* result = text_member(truth, "result");
  if (result == nullptr) return failure(kActionReplayInvalid);
  if (*result == "success") {
    const auto owner_result = receipt->find("owner_result");
    // A success without its result cannot be answered: the envelope would carry null as if the
    // owner had returned it.
    if (owner_result == receipt->end() || owner_result->is_null()) return failure(kActionReplayInvalid);
    return ReplayedResult{*owner_result};
  }
  // The runner here writes "failed"; the other two words are read the same way. Each needs a code
  // that is not empty, since that code becomes the whole answer.
  if (*result == "failed" || *result == "blocked" || *result == "unknown") {
    const std::string* owner_error = text_member(*receipt, "owner_error");
    if (owner_error == nullptr || owner_error->empty()) return failure(kActionReplayInvalid);
    return ReplayedFailure{*owner_error};
  }
  return failure(kActionReplayInvalid);
}

// ---- envelope and runner ------------------------------------------------------------

Json persistent_action_envelope(const PersistentActionEnvelope& envelope) {
  Json out = Json::object();
  out["operation"] = envelope.operation;
  out["operation_id"] = envelope.operation_id;
  out["operation_class"] = std::string(kActionClass);
  out["project_id"] = envelope.project_id;
  out["truth_domain"] = std::string(kTruthDomain);
  out["authoritative_owner"] = envelope.owner;
  out["owner_result"] = envelope.owner_result;
  out["replayed"] = envelope.replayed;
  // The warning alone decides the status: with "vellum_action_partial_pending" the answer is
  // "DEGRADED" with a list of that one code, without a warning it is "RECORDED" with an empty
  // list. A caller of this function must therefore pass a warning whenever no receipt was kept.
  out["audit_status"] = envelope.warning ? "DEGRADED" : "RECORDED";
  out["warnings"] = envelope.warning ? Json::array({*envelope.warning}) : Json::array();
  return out;
}

Outcome run_persistent_action(std::string_view project_id, std::string_view operation_id, const Json& request,
                              const PersistentAction& action) {
  auto envelope_of = [&](Json owner_result, bool replayed, std::optional<std::string> warning) {
    return persistent_action_envelope({std::string(action.operation), std::string(operation_id),
                                       std::string(project_id), std::string(action.owner), std::move(owner_result),
                                       replayed, std::move(warning)});
  };
  // The lookup comes before the step so that a known id cannot change state twice. A conflict, an
  // unusable receipt or an unreadable store also ends the run here, with the owner not called.
  auto replay = persistent_action_replay(project_id, action.operation, operation_id, request);
  if (!replay) return std::unexpected(replay.error());
  // An earlier failure is answered by its bare code, exactly as on the first run; the envelope
  // with its `replayed` member goes out with results only.
  if (const auto* failed = std::get_if<ReplayedFailure>(&*replay)) return failure(failed->code);
  if (auto* replayed = std::get_if<ReplayedResult>(&*replay)) {
    // The follow-up runs on a replay too, because the first run may have recorded its receipt and
    // then failed to acknowledge. It reads the result before the envelope takes it by move.
    if (action.follow_up) {
      if (auto followed = action.follow_up(replayed->owner_result); !followed) return std::unexpected(followed.error());
    }
    return envelope_of(std::move(replayed->owner_result), true, std::nullopt);
  }

  // The initializers follow the order of the members. The empty result is filled in below, once
  // the step has told which outcome it was.
  PersistentActionReceipt receipt{std::string(project_id), std::string(action.operation), std::string(operation_id),
                                  "", std::nullopt, request, std::nullopt, std::nullopt};
  auto result = action.step();
  if (!result) {
    if (result.error().recorded) {
      receipt.result = "failed";
      receipt.owner_error = result.error().code;
      (void)persistent_action_audit(receipt);  // the failure is the answer either way
    }
    // The code is moved out only after the receipt has taken its copy.
    return std::unexpected(std::move(result.error().code));
  }
  Json& value = *result;
  // A capture whose head could not move yet is left to a later run under
  // the same id: no receipt, so that run captures again.
  if (const std::string* status = text_member(value, "status"); status != nullptr && *status == kCaptureHeadPending)
    return envelope_of(std::move(value), false, std::string(kActionPartialPending));

  receipt.result = "success";
  // A copy, since the same value is still needed for the follow-up and the envelope.
  receipt.owner_result = value;
  // Any result with a text `state_root` gets its root linked to the receipt, so a rename links its
  // state just as a capture does. A result without one is recorded with no link.
  if (const std::string* root = text_member(value, "state_root")) receipt.state_root = *root;
  // The change has been made, so the answer stays a success and the audit code becomes its
  // warning. Returning here also skips the follow-up: a workspace capture is not acknowledged
  // unless its audit succeeded.
  if (auto audited = persistent_action_audit(receipt); !audited)
    return envelope_of(std::move(value), false, audited.error());
  if (action.follow_up) {
    // The receipt is already stored when this fails. The caller gets the follow-up's code, and a
    // repeat under the same id takes the replay path and tries the follow-up again without a
    // second capture.
    if (auto followed = action.follow_up(value); !followed) return std::unexpected(followed.error());
  }
  return envelope_of(std::move(value), false, std::nullopt);
}

Outcome dispatch_s5_persistent_action(std::string_view session_principal_id, std::string_view project_id,
                                      std::string_view operation_id, Json arguments, const PersistentAction& action) {
  // All three checks come before the lookup, so a malformed request reaches neither the ledger nor
  // the room function and leaves no receipt.
  if (!project_id_in_bounds(project_id) || !valid_operation_id(operation_id) ||
      !hash::valid_hash_text(session_principal_id))
    return failure(kRequestInvalid);
  // The principal is recorded with the arguments, so an operation id first used by one session
  // gives a replay conflict to another, even with equal arguments.
  const Json request = {{"arguments", std::move(arguments)}, {"session_principal_id", std::string(session_principal_id)}};
  return run_persistent_action(project_id, operation_id, request, action);
}

Outcome owner_value(const StateCaptureResult& result) {
  // Turning the capture into JSON may throw as well as fail; both end in the same code, which lets
  // the capture step treat them as one case.
  try {
    return record_value(vellum_state_commands::to_json(result));
  } catch (const std::exception&) {
    return failure(kResponseInvalid);
  }
}

// ---- room operations --------------------------------------------------------------------

Outcome dispatch_room_operation(std::string_view session, const InternalRoomRequest& request) {
  const std::string& project = request.project_id;
  // Whatever the operation, a project id out of bounds never reaches the
  // room authority.
  if (!project_id_in_bounds(project)) return failure(kRequestInvalid);
  // Bind, release and the two status operations answer directly, without an operation id or a
  // receipt, so a repeat calls the room authority again. The other operations go through the
  // runner.
  switch (request.operation) {
    case RoomOperation::session_room_bind:
      return assignment_answer(aw::bind_canonical(project, session), kRoomAuthorityStoreUnavailable);
    case RoomOperation::session_room_release:
      return assignment_answer(aw::release(project, session), kRoomAuthorityStoreUnavailable);
    case RoomOperation::session_room_status:
      return assignment_answer(aw::status(project, session), kRoomAuthorityStoreUnavailable);
    case RoomOperation::timeline_workspace_status: {
      // The timeline id is checked before the room is read, so an empty or overlong one is an
      // invalid request and not a room conflict.
      if (!project_id_in_bounds(request.timeline_id)) return failure(kRequestInvalid);
      auto room = aw::status(project, session);
      // A failed status skips this comparison and gets its own code from the answer below. Only a
      // room that was read and stands on another timeline is a conflict.
      if (room && !on_timeline(*room, request.timeline_id)) return failure(kRoomAuthorityConflict);
      return assignment_answer(room, kRoomAuthorityStoreFailed);
    }
    case RoomOperation::timeline_create: {
      PersistentAction action;
      action.operation = room_operation_name(request.operation);
      action.owner = kCreateOwner;
      action.step = [&]() -> std::expected<Json, ActionFailure> {
        // An absent parent stays an empty optional, which differs from an empty text. The view
        // borrows from `request`, which outlives the step.
        std::optional<std::string_view> parent;
        if (request.parent_timeline_id) parent = *request.parent_timeline_id;
        auto made = aw::create_timeline_for_unassigned_session(project, session, request.operation_id, parent,
                                                               request.fork_state_root, request.label);
        if (!made) return room_failure(made.error());
        return room_result(vellum_timeline::to_json(*made));
      };
      // The label is recorded trimmed, while the step passes it as sent, so a repeat that differs
      // only in what the trimming removes still matches. An absent parent is written as null,
      // which makes an absent and a null parent the same request.
      Json arguments = {{"fork_state_root", request.fork_state_root},
                        {"label", std::string(vellum_timeline::trim_label(request.label))},
                        {"parent_timeline_id",
                         request.parent_timeline_id ? Json(*request.parent_timeline_id) : Json(nullptr)}};
      return dispatch_s5_persistent_action(session, project, request.operation_id, std::move(arguments), action);
    }
    case RoomOperation::timeline_workspace_open: {
      PersistentAction action;
      action.operation = room_operation_name(request.operation);
      action.owner = kOpenOwner;
      // No room is read before the runner here, unlike for capture, release and switch. A refusal
      // therefore comes from the open call itself, inside the step, and is recorded under the
      // operation id.
      action.step = [&]() -> std::expected<Json, ActionFailure> {
        auto opened = aw::open_isolated(project, session, request.timeline_id, request.expected_state_root);
        if (!opened) return room_failure(opened.error());
        return room_result(aw::to_json(*opened));
      };
      Json arguments = {{"expected_state_root", request.expected_state_root}, {"timeline_id", request.timeline_id}};
      return dispatch_s5_persistent_action(session, project, request.operation_id, std::move(arguments), action);
    }
    case RoomOperation::timeline_workspace_capture:
    case RoomOperation::timeline_workspace_release:
    case RoomOperation::timeline_switch: {
      // The room comes before the request's own checks (a malformed
      // operation id in a room that is not the caller's is a room
      // conflict), and nothing is recorded for a refused room.
      auto room = aw::status(project, session);
      if (!room) return failure(code(room.error()));
      if (request.operation == RoomOperation::timeline_switch) {
        // Only a session working in the project folder itself may move the
        // project's active timeline.
        if (room->state != kRoomStateCanonicalActive || room->room_kind != RoomKind::canonical)
          return failure(kRoomWriteDenied);
        return switch_timeline(session, request);
      }
      // The release call below takes no timeline, so this comparison is what ties the request's
      // timeline to the room that is given up.
      if (!on_timeline(*room, request.timeline_id)) return failure(kRoomAuthorityConflict);
      PersistentAction action;
      action.operation = room_operation_name(request.operation);
      if (request.operation == RoomOperation::timeline_workspace_release) {
        action.owner = kReleaseOwner;
        action.step = [&]() -> std::expected<Json, ActionFailure> {
          auto released = aw::release(project, session);
          if (!released) return room_failure(released.error());
          return room_result(aw::to_json(*released));
        };
        return dispatch_s5_persistent_action(session, project, request.operation_id,
                                             Json{{"timeline_id", request.timeline_id}}, action);
      }
      action.owner = kCaptureOwner;
      action.step = [&]() -> std::expected<Json, ActionFailure> {
        auto captured = aw::capture_isolated(project, session, request.timeline_id, request.operation_id,
                                             request.expected_current_state_root);
        if (!captured) return room_failure(captured.error());
        return room_result(aw::to_json(*captured));
      };
      // Only the workspace capture has a follow-up. It borrows `project` and `session` by
      // reference, which is enough because the runner calls it before this function returns.
      action.follow_up = [&](const Json& owner_result) { return confirm_capture(project, session, owner_result); };
      Json arguments = {{"expected_current_state_root", request.expected_current_state_root},
                        {"timeline_id", request.timeline_id}};
      return dispatch_s5_persistent_action(session, project, request.operation_id, std::move(arguments), action);
    }
  }
  // Reached only by a value that is none of the enumerators, since every case above returns.
  return failure(kRequestInvalid);
}

// ---- the two ledger actions -------------------------------------------------------------------

Outcome dispatch_ledger_action(const VellumRequest& request) {
  if (!valid_operation_id(request.operation_id)) return failure(kRequestInvalid);
  const std::string& project = request.project_id;
  PersistentAction action;
  action.operation = operation_name(request.operation);
  if (request.operation == Operation::state_capture) {
    action.owner = kCaptureStateOwner;
    action.step = [&]() -> std::expected<Json, ActionFailure> {
      auto context = app_and_watchers();
      if (!context) return std::unexpected(context.error());
      // The request's id stays as sent for the receipt; the capture takes it checked.
      auto captured = vellum_state_commands::pavo_vellum_capture_state(*context->first, *context->second,
                                                                       text::ProjectId::from(project));
      if (!captured) return std::unexpected(ActionFailure{captured.error()});
      // A result the broker cannot read is answered, not recorded: the
      // state exists, and a later run under the same id captures again.
      auto value = owner_value(*captured);
      // The root is required here because the runner takes it from the result to link the receipt
      // to the captured state; without it the receipt would be stored with no link.
      if (!value || text_member(*value, "state_root") == nullptr)
        return std::unexpected(ActionFailure{std::string(kResponseInvalid), false});
      return std::move(*value);
    };
    // The recorded request is an empty object: the project and the operation are already in the
    // receipt's identity and a capture has no other argument. A repeat under the same id thus
    // matches whatever session sends it.
    return run_persistent_action(project, request.operation_id, Json::object(), action);
  }
  if (request.operation != Operation::state_rename) return failure(kRequestInvalid);
  action.owner = kRenameStateOwner;
  // Trimmed once, before both the record and the call, so " Draft " and "Draft" under one
  // operation id are the same request and give the state the same name.
  const std::string display_name(text::trim_white_space(request.display_name));
  const Json recorded = {{"display_name", display_name}, {"state_root", request.state_root}};
  action.step = [&]() -> std::expected<Json, ActionFailure> {
    auto renamed = vellum_state_commands::pavo_vellum_rename_state(project, request.state_root, display_name);
    if (!renamed) return std::unexpected(ActionFailure{renamed.error()});
    // The rename's own return value is not used; the recorded request stands in as the owner
    // result. Its `state_root` member is what makes the runner link the receipt to the renamed
    // state.
    return recorded;
  };
  return run_persistent_action(project, request.operation_id, recorded, action);
}

}  // namespace pavo::vellum_broker
