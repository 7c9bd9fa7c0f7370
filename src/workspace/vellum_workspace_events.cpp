// Ledger events of workspace observation: the file event of a path that
// differs between two checkpoints, and the event of a pass that had to
// rescan the folder. Their identities are built so that a pass repeated
// after a failure builds the same events again.
#include "workspace/vellum_workspace.h"

#include "core/hash.h"
#include "core/json.h"
#include "workspace/vellum_workspace_internal.h"

namespace pavo::vellum_workspace {

using json::Json;
using detail::now_ms;

namespace {

// What caused an event: the observation's watcher, sequence and time.
std::string origin_of(const WorkspaceObservation& observation) {
  // An observation of watcher "w1" with sequence 7 at time 1700 gives "w1:7:1700". These parts
  // come from the observation and not from the clock, so building the event again yields the same
  // text.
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

// `member` names the key that holds the value: ("before_sha256", "hash", h) becomes
// {"kind":"before_sha256","hash":h}, while paths and checkpoints are stored under "ref".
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

// Gives nothing when both hashes are absent, when the clock cannot be read or when building
// throws; the caller cannot tell these apart. `observation` may be null, in which case the event
// is attributed to the reconciler.
std::optional<CanonicalEventInput> mutation_event(std::string_view project_id, std::string_view relative_path,
                                                  std::optional<std::string_view> before_hash,
                                                  std::optional<std::string_view> after_hash,
                                                  const WorkspaceObservation* observation,
                                                  std::string_view checkpoint_id, bool write_ledger_readable,
                                                  std::optional<std::uint64_t> stored_checkpoint_created_at_unix_ms) {
  std::string_view action;
  // The presence of the hashes alone picks the action. They are not compared, so two equal hashes
  // would still give a content change; the caller must pass only paths that differ.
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
    // Without an observation the time is this call's clock reading, so it differs between repeats.
    // It therefore stays out of the identity text below.
    const std::string occurred_at = std::to_string(observation ? observation->observed_at_unix_ms : *built_at);
    std::string origin = observation ? origin_of(*observation) : std::string(kReconcilerInstance);
    // The stored checkpoint time counts only when no observation is given. With 1700 the origin
    // becomes the reconciler's name followed by ":1700"; without it the name stands alone.
    if (!observation && stored_checkpoint_created_at_unix_ms) {
      origin += ":" + std::to_string(*stored_checkpoint_created_at_unix_ms);
    }
    const std::string instance =
        observation ? observation->watcher_instance_id : std::string(kReconcilerInstance);

    // The order and separators of these fields fix the event's id: changing either would give a
    // repeated pass new ids for events already built. The line feeds keep "ab" then "c" from
    // hashing like "a" then "bc".
    std::string identity_text;
    identity_text.append(project_id).append("\n");
    identity_text.append(relative_path).append("\n");
    // An absent hash is written as "-" so that its line is still there: a created file has "-" and
    // then its new hash, a removed file its old hash and then "-".
    identity_text.append(before_hash ? *before_hash : "-").append("\n");
    identity_text.append(after_hash ? *after_hash : "-").append("\n");
    identity_text.append(checkpoint_id).append("\n");
    identity_text.append(origin);
    const std::string producer_event_id = hash::sha256_hex(identity_text);

    // This reading goes only into `recorded_at`, so a repeat may carry a later time under the same
    // `event_id`.
    const auto recorded = now_ms();
    if (!recorded) return std::nullopt;

    CanonicalEventInput event;
    event.event_id = "pavo-workspace:" + producer_event_id;
    event.project_id = std::string(project_id);
    event.occurred_at = occurred_at;
    event.recorded_at = std::to_string(*recorded);
    event.identity = ProducerIdentity{std::string(kProducerType), instance, producer_event_id};
    event.producer = producer_object(instance);
    // When the write ledger could not be read, both actor and action fall back to unknown values,
    // and only the hash references below still show whether the file was created, changed or
    // removed. The flag is not in the identity text, so the id is the same either way.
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

// Works like `mutation_event`, but for a whole pass: it names no path, and its identity rests on
// the project, the checkpoint and the origin.
std::optional<CanonicalEventInput> reconciliation_event(std::string_view project_id,
                                                        const WorkspaceCheckpoint& checkpoint,
                                                        const WorkspaceObservation* observation) {
  try {
    const std::string origin = observation ? origin_of(*observation)
                                           : std::string(kReconcilerInstance) + ":" +
                                                 std::to_string(checkpoint.created_at_unix_ms);
    const std::string instance =
        observation ? observation->watcher_instance_id : std::string(kReconcilerInstance);

    // The leading word sets this text apart from that of a file event, which begins with the
    // project id.
    std::string identity_text = "reconcile\n";
    identity_text.append(project_id).append("\n");
    identity_text.append(checkpoint.checkpoint_id).append("\n");
    identity_text.append(origin);
    const std::string producer_event_id = hash::sha256_hex(identity_text);

    // The fallback is the checkpoint's creation time and not the clock, so a repeat with the same
    // checkpoint keeps `occurred_at` as well as the id.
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
    // Here the checkpoint is the state that the pass reached, whereas a file event cites it as
    // evidence; the evidence of this event is a bare kind without a value.
    event.state_refs.push_back(ref_object("workspace_checkpoint", "ref", checkpoint.checkpoint_id));
    event.evidence_refs.push_back(kind_object("workspace_rescan_gap"));
    event.sensitivity = "internal";
    return event;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pavo::vellum_workspace
