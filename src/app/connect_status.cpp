/*
 * Folds readings from the supervisor, the workspace projection on disk, the write registry and the
 * bundle verifier into one JSON report. `pavo_connect_status` moves the work to the blocking pool,
 * where `probe_all` polls the supervisor first, because the chain state it derives decides whether
 * tool observations are fetched at all. The tool and grant sections are computed purely from their
 * arguments, with the check time passed in, while `workspace_probe` reads the clock and the disk
 * itself. A check that fails ends its own section early with a state and a reason, and the other
 * sections are still filled.
 */
#include "app/connect_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include "connector/bundle_integrity.h"
#include "core/files.h"
#include "core/text.h"
#include "stores/pavo_project_runtime_projection.h"
#include "writes/write_right.h"

namespace pavo::connect_status {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The first reason goes with READY. The second is the fallback for other states when the
// supervisor's reason code has no text.
constexpr std::string_view kReadyReason = "owned_native_chain_readiness_confirmed";
constexpr std::string_view kNotRunningReason = "owned_native_chain_not_running_or_busy";
constexpr std::array<std::string_view, 4> kOutcomes = {"CALL_SUCCESS", "CALL_FAILED", "OFF_REPORTED",
                                                       "RECONFIGURE_REQUIRED"};
// Closed word lists, matched exactly and with case. An observation with a tool or outcome outside
// them is no evidence, and one with an action outside `kActions` gets no activity entry.
constexpr std::array<std::string_view, 6> kToolNames = {"pavo.map",     "pavo.write",     "pavo.source",
                                                        "pavo.control", "pavo.summaries", "pavo.vellum"};
constexpr std::array<std::string_view, 24> kActions = {
    "WRITE",          "CONTROL",        "CONTROL_ON",          "CONTROL_OFF",          "CONTROL_STATUS",
    "READ_MAP",       "READ_GIT",       "READ_CONTENT",        "READ_SUMMARIES",       "READ_OVERVIEW",
    "READ_CHRONICLE", "READ_INTEGRITY", "READ_STATES",         "READ_STATE_COMPARE",   "READ_TIMELINES",
    "READ_ACTIVE_TIMELINE",             "READ_RESTORE_STATUS", "READ_RESTORE_HISTORY", "CAPTURE_STATE",
    "RENAME_STATE",   "CREATE_FILE",    "UPDATE_FILE",         "DELETE_FILE",          "CREATE_DIRECTORY"};

// A value that is not a string simply does not match, so callers need no type test of their own.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Gives a pointer into `object`, valid only while that object lives unchanged. A key that is
// present with a JSON null gives a non-null pointer, so callers still have to check the type.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string(const Json* value) { return value != nullptr && value->is_string(); }
bool string_equals(const Json* value, std::string_view text) {
  return is_string(value) && value->get_ref<const std::string&>() == text;
}
// A JSON integer (never one written with a fraction or an exponent).
std::optional<std::int64_t> integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // Unsigned values above INT64_MAX would turn negative in the cast. 9223372036854775808, for
    // example, is refused instead of becoming the smallest negative number.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }
// An absent, empty or all-white-space id counts as no selection. The id itself is not trimmed, so
// later comparisons use it exactly as it came.
bool selected(const std::optional<std::string>& project_id) { return project_id && !blank(*project_id); }

// Keeps a blank id as it was given and turns only an absent one into null. The write section
// differs: there a blank id is reported as null too.
Json id_or_null(const std::optional<std::string>& project_id) {
  if (project_id) return *project_id;
  return nullptr;
}

// Stands in for an observation that carries no action string. "pavo.write" has no entry because
// the tool name alone does not tell which write was made, so such an observation yields no
// activity.
std::optional<std::string_view> derived_action(std::string_view tool_name) {
  if (tool_name == "pavo.map") return "READ_MAP";
  if (tool_name == "pavo.control") return "CONTROL";
  if (tool_name == "pavo.source") return "READ_CONTENT";
  if (tool_name == "pavo.summaries") return "READ_SUMMARIES";
  if (tool_name == "pavo.vellum") return "READ_ACTIVE_TIMELINE";
  return std::nullopt;
}

// ---- workspace ----

Json workspace_section(std::string_view state, std::string_view reason, const std::optional<std::string>& project_id,
                       std::int64_t checked_at_ms) {
  return Json{{"state", state},
              {"reason", reason},
              {"project_id", id_or_null(project_id)},
              {"checked_at_ms", checked_at_ms},
              {"source", "desktop workspace projection"}};
}

// The name of the folder a path ends in: trailing slashes and "."
// components say nothing about it, and a path that ends in ".." or is the
// root has none (empty).
std::string_view final_component(std::string_view path) {
  // Each pass strips slashes, then one trailing dot. "/a/b/./" becomes "/a/b/.", then "/a/b/",
  // then "/a/b", and the name is "b". The size test keeps the root as "/", whose name comes out
  // empty.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(1);  // the slash goes in the next pass
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "." || name == ".." ? std::string_view() : name;
}

// A NUL would cut the path short and confirm another folder.
bool listable_directory(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // `stat` shows that the path is a directory, but not that it may be listed. Opening it proves
  // that, and the handle is then closed without reading an entry.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

}  // namespace

std::int64_t now_ms() {
  // The wall clock is used because the result is compared with the times that observations carry.
  // A steady clock has no relation to those.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool valid_tool_observation(const ToolObservation& observation, std::string_view project_id,
                            std::int64_t checked_at_ms) {
  const auto at = integer(member(observation, "observed_at_ms"));
  // With a check time of 1000, an observation at 1000 counts and one at 1001 does not. A time from
  // the future could otherwise stay the latest call until the clock caught up.
  if (!at || *at <= 0 || *at > checked_at_ms) return false;
  if (!string_equals(member(observation, "project_id"), project_id)) return false;
  const Json* outcome = member(observation, "outcome");
  const Json* tool = member(observation, "tool_name");
  // The null tests come before the dereferences, since `one_of` takes a reference and `member`
  // gives null for a missing key.
  return outcome != nullptr && one_of(kOutcomes, *outcome) && tool != nullptr && one_of(kToolNames, *tool);
}

// Builds a fresh object from chosen members instead of copying the observation, so unexpected
// members never reach the report. Its own tests are looser than `valid_tool_observation`: the
// outcome may be any string and the time may be 0. `tool_access_evidence` therefore runs that
// check first.
std::optional<Json> activity_projection(const ToolObservation& observation) {
  if (!string_equals(member(observation, "agent_id"), "Z88")) return std::nullopt;
  if (!string_equals(member(observation, "client_id"), "ChatGPT")) return std::nullopt;
  const Json* tool = member(observation, "tool_name");
  const Json* outcome = member(observation, "outcome");
  if (!is_string(tool) || !is_string(outcome)) return std::nullopt;
  const auto at = integer(member(observation, "observed_at_ms"));
  if (!at || *at < 0) return std::nullopt;

  std::string action;
  // A given action string wins over the derived one, even when it is unknown: the test below then
  // drops the whole entry and does not fall back to the tool name. An action of another type is
  // treated as absent.
  if (const Json* given = member(observation, "action"); is_string(given)) {
    action = given->get<std::string>();
  } else if (auto derived = derived_action(tool->get_ref<const std::string&>())) {
    action = std::string(*derived);
  } else {
    return std::nullopt;
  }
  if (!one_of(kActions, Json(action))) return std::nullopt;

  Json entry{{"agent_id", "Z88"},
             {"client_id", "ChatGPT"},
             {"tool_name", *tool},
             {"action", action},
             {"outcome", *outcome},
             {"observed_at_ms", *member(observation, "observed_at_ms")}};
  // An unsuitable target is left out while the entry stays. Absolute paths are not shown, and the
  // limit of 4096 counts bytes, not characters.
  if (const Json* target = member(observation, "target"); is_string(target)) {
    const std::string& t = target->get_ref<const std::string&>();
    if (!t.empty() && t.size() <= 4096 && t.front() != '/') entry["target"] = t;
  }
  // Same treatment as the target: an empty result, or one longer than 32 bytes, is omitted rather
  // than cut.
  if (const Json* result = member(observation, "result"); is_string(result)) {
    const std::string& r = result->get_ref<const std::string&>();
    if (!r.empty() && r.size() <= 32) entry["result"] = r;
  }
  return entry;
}

Json tool_access_evidence(const std::optional<std::string>& project_id, std::int64_t checked_at_ms,
                          std::string_view chain_status, const Json& observations) {
  // Starts as the "not checked" answer with an empty activity list, so each early return below is
  // already a complete section.
  Json section{{"state", "NOT_CHECKED"},
               {"reason", "tool_history_unavailable"},
               {"project_id", id_or_null(project_id)},
               {"checked_at_ms", checked_at_ms},
               {"source", "observed PAVO tool call"},
               {"activity", Json::array()}};
  // A list above the limit is refused as a whole, not shortened. The null passed when nothing was
  // fetched ends here too, through the array test.
  if (!selected(project_id) || chain_status != "READY" || !observations.is_array() ||
      observations.size() > kMaxObservations)
    return section;

  const ToolObservation* latest = nullptr;
  std::int64_t latest_at = 0;
  // The whole list is scanned because its order is not taken to be the order of time. For times 5,
  // 9, 9 the third observation is chosen.
  for (const ToolObservation& observation : observations) {
    if (!valid_tool_observation(observation, *project_id, checked_at_ms)) continue;
    // Dereferencing is fine here because the validity check has just proved that the time is an
    // integer.
    const std::int64_t at = *integer(member(observation, "observed_at_ms"));
    // Among equal times the later one in the list wins.
    if (latest == nullptr || at >= latest_at) {
      latest = &observation;
      latest_at = at;
    }
  }
  // The history was readable but held nothing for this project. The state stays NOT_CHECKED and
  // only the reason changes, which tells this case from an unavailable history.
  if (latest == nullptr) {
    section["reason"] = "no_observed_project_tool_call_in_this_process";
    return section;
  }
  // The outcome word itself becomes the section's state, so a failed last call shows as
  // CALL_FAILED rather than as an error of this probe.
  section["state"] = (*latest)["outcome"];
  section["reason"] = "latest_observed_call_for_selected_project_not_live_connection";
  section["observed_at_ms"] = latest_at;

  Json activity = Json::array();
  // Runs from the end of the list and keeps at most five entries. The limit counts entries made,
  // not observations examined, so those that give no entry use up no place. The observation chosen
  // as latest above may be missing here if `activity_projection` refuses it.
  for (auto it = observations.rbegin(); it != observations.rend() && activity.size() < 5; ++it) {
    if (!valid_tool_observation(*it, *project_id, checked_at_ms)) continue;
    if (auto entry = activity_projection(*it)) activity.push_back(std::move(*entry));
  }
  section["activity"] = std::move(activity);
  return section;
}

// Returns every match, not the first, so that the caller can refuse duplicates. The pointers lead
// into `projects` and must not outlive it.
std::vector<const Json*> workspace_project(const Json& projects, std::string_view project_id) {
  std::vector<const Json*> found;
  if (!projects.is_array()) return found;
  for (const Json& entry : projects) {
    if (string_equals(member(entry, "project_id"), project_id)) found.push_back(&entry);
  }
  return found;
}

// A chain of checks in which the first failure decides the answer; READY needs all of them. The
// time is taken once at the start, so it marks the beginning of the probe.
Json workspace_probe(const std::optional<std::string>& project_id) {
  const std::int64_t at = now_ms();
  auto section = [&](std::string_view state, std::string_view reason) {
    return workspace_section(state, reason, project_id, at);
  };
  if (!selected(project_id)) return section("NOT_CHECKED", "workspace_project_not_selected");
  const std::string& id = *project_id;
  // Without a home folder there is no place to look, so the answer is NOT_CHECKED. From the
  // opening of the file onwards a failure is an ERROR, including a file that does not exist.
  const auto home = pavo_project_runtime_projection::platform_home();
  if (!home) return section("NOT_CHECKED", "workspace_projection_locator_unavailable");
  const fs::path file =
      *home / ".corvana" / "pavo-connect" / "runtime" / std::string(pavo_project_runtime_projection::kFileName);

  std::string bytes;
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return section("ERROR", "workspace_projection_unreadable");
    // Asking for one byte beyond the limit tells a file of exactly 16777216 bytes, which is
    // accepted, from a longer one, without relying on a size reported beforehand. The descriptor
    // is closed before the result is judged, so both ways out release it.
    auto read = files::read_up_to(fd, kProjectionMaxBytes + 1);
    ::close(fd);
    if (!read || read->size() > kProjectionMaxBytes) return section("ERROR", "workspace_projection_read_failed");
    bytes = std::move(*read);
  }

  auto parsed = json::read_strict(bytes);
  if (!parsed || !parsed->is_object()) return section("ERROR", "workspace_projection_invalid");
  // `doc` and the pointers taken from it below lead into `parsed`, which has to stay alive until
  // the section is built.
  const Json& doc = *parsed;
  const Json* generation = member(doc, "generation");
  const Json* projects = member(doc, "projects");
  if (!string_equals(member(doc, "schema_version"), pavo_project_runtime_projection::kSchemaVersion) ||
      !is_string(generation) || blank(generation->get_ref<const std::string&>()) || projects == nullptr ||
      !projects->is_array())
    return section("ERROR", "workspace_projection_invalid");

  const auto matches = workspace_project(*projects, id);
  // No match and several matches give the same reason. With two entries for one id there would be
  // no telling which source path is meant.
  if (matches.size() != 1) return section("ERROR", "workspace_project_not_unique");
  const Json& entry = *matches.front();
  if (!string_equals(member(entry, "source_type"), "workspace"))
    return section("ERROR", "workspace_local_source_unavailable");

  // The snapshot is looked up under the project id and must also name that id inside, so an entry
  // filed under the wrong key is not accepted.
  const Json* snapshots = member(doc, "current_file_snapshots");
  const Json* snapshot = snapshots != nullptr ? member(*snapshots, id) : nullptr;
  if (snapshot == nullptr || !snapshot->is_object() || !string_equals(member(*snapshot, "project_id"), id) ||
      member(*snapshot, "files") == nullptr || !member(*snapshot, "files")->is_array())
    return section("ERROR", "workspace_snapshot_unavailable");

  const Json* source = member(entry, "source_path");
  if (!is_string(source) || blank(source->get_ref<const std::string&>()))
    return section("ERROR", "workspace_source_path_invalid");
  const std::string& path = source->get_ref<const std::string&>();
  // The directory is tested last, after the document has proved consistent, so the disk is touched
  // only for a path that belongs to the selected project.
  if (!listable_directory(path)) return section("ERROR", "workspace_source_unreadable");

  Json ready = section("READY", "selected_workspace_projection_snapshot_and_directory_confirmed");
  ready["generation"] = *generation;
  // The display name is optional: a folder name that is blank or not valid UTF-8 is left out and
  // the section stays READY. JSON text has to be valid Unicode, while a file name may hold other
  // bytes.
  const std::string_view name = final_component(path);
  if (text::valid_utf8(name) && !blank(name)) ready["display_name"] = std::string(name);
  return ready;
}

Json write_access_evidence(const std::optional<std::string>& project_id,
                           const std::optional<std::expected<WriteStatus, WriteAuthError>>& status,
                           std::int64_t checked_at_ms) {
  const bool chosen = selected(project_id);
  Json section{{"project_id", chosen ? Json(*project_id) : Json(nullptr)},
               {"checked_at_ms", checked_at_ms},
               {"source", "native write authorization registry"}};
  // `status` has two layers: an empty optional means the registry was not asked, and an error
  // inside it means that it was asked and failed. The outer layer must be tested before `*status`
  // is used.
  if (!chosen || !status) {
    section["state"] = "NOT_CHECKED";
    section["reason"] = "write_project_not_selected";
    return section;
  }
  if (!*status) {
    section["state"] = "ERROR";
    section["reason"] = std::string(code(status->error()));
    return section;
  }
  const WriteStatus& grant = **status;
  // An active grant without a single right allows nothing, so it counts as NOT_AUTHORIZED. The
  // rights below are listed in either case, so an inactive grant can still show some.
  const bool authorized = grant.active && !grant.rights.empty();
  section["state"] = authorized ? "AUTHORIZED" : "NOT_AUTHORIZED";
  section["reason"] = authorized ? "active_project_write_grant_confirmed" : "active_project_write_grant_not_present";
  Json rights = Json::array();
  for (WriteRight right : grant.rights) rights.push_back(std::string(write_right_text(right)));
  section["rights"] = std::move(rights);
  section["registry_version"] = grant.registry_version;
  return section;
}

Json probe_all(const std::optional<std::string>& project_id, ConnectState& connect, const NativeKeychain& keychain) {
  Supervisor& supervisor = *connect.supervisor;
  // The poll comes before the snapshot is read, so that the snapshot can reflect it.
  // `connect.supervisor` must be set, as it is dereferenced without a test.
  const bool poll_failed = !supervisor.poll().has_value();
  const Snapshot life = supervisor.published();
  const Json lifecycle = Json(life.to_json());

  const std::int64_t checked_at = now_ms();
  const auto state = static_cast<SupervisorState>(life.state);
  // Relies on the order of the enum: each value after `stopping` is taken as an error. A new
  // ordinary state added behind it would be reported as ERROR.
  const bool is_error = life.state > static_cast<std::uint8_t>(SupervisorState::stopping);
  std::string_view chain;
  // READY needs a successful poll, the running state and an owned process. Running without owning
  // the process gives NOT_CHECKED, as does stopped. After a failed poll the chain is never READY,
  // even if the snapshot says running.
  if (!poll_failed && (state == SupervisorState::stopped || state == SupervisorState::running)) {
    chain = state == SupervisorState::running && life.owns_process ? "READY" : "NOT_CHECKED";
  } else {
    chain = is_error ? "ERROR" : "NOT_CHECKED";
  }
  std::string_view reason = kReadyReason;
  if (chain != "READY") reason = reason_text(life.reason).value_or(kNotRunningReason);

  // The tunnel and local server sections both come from this one chain state and differ only in
  // their source text.
  auto chain_section = [&](std::string_view source) {
    return Json{{"state", chain}, {"reason", reason}, {"checked_at_ms", checked_at}, {"source", source}};
  };
  const Json local_mcp = chain_section("local MCP dispatcher ping");
  // Observations are fetched only from a ready chain. The null used otherwise makes the tool
  // section report NOT_CHECKED.
  const Json observations = chain == "READY" ? connect.observations() : Json(nullptr);
  Json tool_access = tool_access_evidence(project_id, checked_at, chain, observations);

  Json workspace = workspace_probe(project_id);

  std::optional<std::expected<WriteStatus, WriteAuthError>> grant;
  // The registry is asked only for a selected project. Otherwise `grant` stays empty, which is how
  // the evidence function recognizes that nothing was asked.
  if (selected(project_id)) grant = write_authorization::status(keychain, *project_id);
  Json write_access = write_access_evidence(project_id, grant, checked_at);

  Json resources{{"source", "native bundle integrity verifier"}};
  // Independent of the project and the chain. Success speaks for the hashes alone, and the reason
  // says so: signing and execution are not verified.
  if (auto verified = bundle_integrity::verify_for_current_app()) {
    resources["state"] = "HASHES_VERIFIED";
    resources["reason"] = "manifest_inventory_matches_signing_and_execution_not_verified";
    resources["entries"] = verified->entries;
    resources["bytes"] = verified->total_bytes;
  } else {
    resources["state"] = "NOT_PACKAGED_OR_INVALID";
    resources["reason"] = std::string(code(verified.error()));
  }

  return Json{{"version", 1},
              {"lifecycle", lifecycle},
              {"tunnel", chain_section("tunnel-client health")},
              {"local_mcp", local_mcp},
              {"workspace", std::move(workspace)},
              {"tool_access", std::move(tool_access)},
              {"write_access", std::move(write_access)},
              {"resources", std::move(resources)}};
}

std::expected<Json, std::string> pavo_connect_status(platform::Host& app, ConnectState& connect,
                                                     const NativeKeychain& keychain,
                                                     const std::optional<std::string>& project_id) {
  try {
    // The task captures the arguments by reference, so they have to stay alive until it has
    // finished. A task without a result and a thrown exception end in the same error word.
    auto report = app.runtime().run_blocking([&] { return probe_all(project_id, connect, keychain); });
    if (!report) return std::unexpected(std::string(kProbeFailed));
    return std::move(*report);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kProbeFailed));
  }
}

}  // namespace pavo::connect_status
