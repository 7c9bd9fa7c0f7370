// One right of a project write grant. Grants, write operations and restore
// steps all speak of rights by this one order: a write operation's kind and
// the right it needs share a position.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pavo {

// Declaration order is also the sort order of a normalized rights list.
enum class WriteRight : std::uint8_t {
  code_edit = 0,
  create_file = 1,
  delete_file = 2,
  mkdir = 3,
};

inline constexpr std::array<std::string_view, 4> kWriteRightTexts = {"code_edit", "create_file",
                                                                     "delete_file", "mkdir"};

inline std::string_view write_right_text(WriteRight right) {
  return kWriteRightTexts[static_cast<std::size_t>(right)];
}

// Exact, case-sensitive match of the JSON text.
inline std::optional<WriteRight> parse_write_right(std::string_view text) {
  for (std::size_t i = 0; i < kWriteRightTexts.size(); ++i) {
    if (kWriteRightTexts[i] == text) return static_cast<WriteRight>(i);
  }
  return std::nullopt;
}

}  // namespace pavo
