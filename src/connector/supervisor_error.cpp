/*
 * Turns an error byte into its text by indexing a fixed table.
 */
#include "connector/supervisor_error.h"

#include <array>

namespace pavo {
namespace {

// The order must follow the enum's numbers, which start at 1, hence the empty entry 0.
// `start_timeout` is 10 and reads "connect_start_timeout".
constexpr std::array<std::string_view, 16> kSupervisorCodes = {
    "",
    "connect_operation_busy",
    "connect_foreign_chain_present",
    "connect_foreign_chain_check_unconfirmed",
    "connect_resources_invalid",
    "connect_profile_invalid",
    "connect_profile_missing",
    "connect_credentials_unavailable",
    "connect_spawn_failed",
    "connect_readiness_failed",
    "connect_start_timeout",
    "connect_child_exited",
    "connect_process_ownership_unconfirmed",
    "connect_cleanup_unconfirmed",
    "connect_supervisor_unavailable",
    "connect_app_shutting_down",
};

}  // namespace

std::string_view code(SupervisorError error) {
  const auto byte = static_cast<std::size_t>(error);
  // A byte of 16 or more gives empty text instead of reading past the table.
  return byte < kSupervisorCodes.size() ? kSupervisorCodes[byte] : std::string_view();
}

}  // namespace pavo
