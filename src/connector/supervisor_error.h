// The connector's error codes: one byte each, with the text that commands
// answer and the snapshot shows as its reason. The same numbers travel as
// the child-error byte and as the results of the driver and of orphan
// recovery, so this table sits below every part of the connector.
#pragma once

#include <cstdint>
#include <string_view>

namespace pavo {

enum class SupervisorError : std::uint8_t {
  operation_busy = 1,
  foreign_chain_present = 2,
  foreign_chain_check_unconfirmed = 3,
  resources_invalid = 4,
  profile_invalid = 5,
  profile_missing = 6,
  credentials_unavailable = 7,
  spawn_failed = 8,
  readiness_failed = 9,
  start_timeout = 10,
  child_exited = 11,
  process_ownership_unconfirmed = 12,
  cleanup_unconfirmed = 13,
  supervisor_unavailable = 14,
  app_shutting_down = 15,
};

// "connect_operation_busy" and so on.
std::string_view code(SupervisorError error);

}  // namespace pavo
