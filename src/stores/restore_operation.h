// One planned file operation of a restore plan. Restore builds these; the
// protected-path guard in stores reads them, which is why the type lives
// below restore in the dependency order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pavo {

// In plan order; the JSON text of each member is its own name.
enum class RestoreOperationKind : std::uint8_t {
  REMOVE_DIRECTORY = 0,  // remove a folder that stands where a target file must go
  DELETE = 1,            // delete a file the target does not have
  ENSURE_DIRECTORY = 2,  // create a folder a target file needs
  CREATE = 3,            // create a file that does not exist now
  REPLACE = 4,           // replace a file whose content differs
  MODE_UPDATE = 5,       // change only the executable bit
};

inline constexpr std::array<std::string_view, 6> kRestoreOperationKindTexts = {
    "REMOVE_DIRECTORY", "DELETE", "ENSURE_DIRECTORY", "CREATE", "REPLACE", "MODE_UPDATE"};

inline std::string_view restore_operation_kind_text(RestoreOperationKind kind) {
  return kRestoreOperationKindTexts[static_cast<std::size_t>(kind)];
}

// Exact, case-sensitive match of the JSON text.
inline std::optional<RestoreOperationKind> parse_restore_operation_kind(std::string_view text) {
  for (std::size_t i = 0; i < kRestoreOperationKindTexts.size(); ++i) {
    if (kRestoreOperationKindTexts[i] == text) return static_cast<RestoreOperationKind>(i);
  }
  return std::nullopt;
}

// Fields in the order of the JSON form; absent values are written as null.
struct RestoreOperation {
  std::string relative_path;  // inside the project, components separated by "/"
  RestoreOperationKind kind = RestoreOperationKind::CREATE;
  std::optional<std::string> expected_current_hash;  // hash text of the current bytes
  std::optional<std::string> target_blob_hash;       // hash text of the target blob
  std::optional<std::uint64_t> target_byte_len;
  std::optional<bool> target_executable;

  bool operator==(const RestoreOperation&) const = default;
};

}  // namespace pavo
