// The connector status report: one document of eight sections that tells the
// page whether the connector is usable for a project and what stands in the
// way (lifecycle, tunnel client, tool server, workspace, observed tool use,
// write grant, resources, version). Evidence only: it starts, stops and
// repairs nothing itself; its one side effect is the supervisor poll, which
// counts readiness misses as the monitor's poll does. Every failed probe
// becomes a state word and a reason inside the document.
//
// It lives with the commands because it reads both the connector and the
// write grants, which sit on different sides of the connector library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connect_state.h"
#include "core/json.h"
#include "platform/host.h"
#include "stores/keychain_store.h"
#include "writes/write_authorization.h"

namespace pavo::connect_status {

inline constexpr std::string_view kProbeFailed = "pavo_connect_probe_failed";
// The projection file is read up to this size; one byte more is a failure.
inline constexpr std::size_t kProjectionMaxBytes = 16'777'216;
// Longer observation lists are not examined.
inline constexpr std::size_t kMaxObservations = 128;

// One element of the tool server's `tool_observations` list, as it sent it;
// only the members the evidence needs are read, each checked for its type.
using ToolObservation = json::Json;

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

// Whether the observation is evidence for the project: a positive integer
// time not after `checked_at_ms`, the exact project id, and a known outcome
// and tool name.
bool valid_tool_observation(const ToolObservation& observation, std::string_view project_id,
                            std::int64_t checked_at_ms);
// The observation's activity entry, or nothing.
std::optional<json::Json> activity_projection(const ToolObservation& observation);
// The `tool_access` section; `observations` is null when none were fetched.
json::Json tool_access_evidence(const std::optional<std::string>& project_id, std::int64_t checked_at_ms,
                                std::string_view chain_status, const json::Json& observations);

// The entries of `projects` whose `project_id` is the id, byte for byte.
std::vector<const json::Json*> workspace_project(const json::Json& projects, std::string_view project_id);
// The `workspace` section, from the projection below the platform home.
json::Json workspace_probe(const std::optional<std::string>& project_id);

// The `write_access` section; `status` is absent when the id is absent or blank.
json::Json write_access_evidence(const std::optional<std::string>& project_id,
                                 const std::optional<std::expected<WriteStatus, WriteAuthError>>& status,
                                 std::int64_t checked_at_ms);

// The whole report; never fails.
json::Json probe_all(const std::optional<std::string>& project_id, ConnectState& connect,
                     const NativeKeychain& keychain);

// The command: `probe_all` on the blocking pool; kProbeFailed when the task
// fails to deliver.
std::expected<json::Json, std::string> pavo_connect_status(platform::Host& app, ConnectState& connect,
                                                           const NativeKeychain& keychain,
                                                           const std::optional<std::string>& project_id);

}  // namespace pavo::connect_status
