// The page's view of the protected paths: list, add, replace and remove.
// The page never sends a path; adding and replacing open a native picker so
// that only a path the user chose can become protected. Every command
// answers the whole policy after the change, so the page always holds the
// revision its next change must name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dialogs.h"
#include "stores/pavo_ignore.h"

namespace pavo {

struct PavoIgnoreAddInput {
  std::uint64_t expected_revision = 0;
  PavoIgnoreKind kind = PavoIgnoreKind::File;
};

struct PavoIgnoreRemoveInput {
  std::uint64_t expected_revision = 0;
  std::string entry_id;
};

struct PavoIgnoreReplaceInput {
  std::uint64_t expected_revision = 0;
  std::string entry_id;
  PavoIgnoreKind kind = PavoIgnoreKind::File;
};

namespace pavo_ignore_commands {

// Readers of the `input` argument (camelCase keys `expectedRevision`,
// `entryId`, `kind`): an object with exactly the record's keys, or an array
// of its values in field order. The error is a short reason for the
// command table's argument error; the command does not run.
std::expected<PavoIgnoreAddInput, std::string> read_add_input(const nlohmann::json& input);
std::expected<PavoIgnoreRemoveInput, std::string> read_remove_input(const nlohmann::json& input);
std::expected<PavoIgnoreReplaceInput, std::string> read_replace_input(const nlohmann::json& input);

// The current policy (revision 0 and no entries while no file exists).
std::expected<PavoIgnorePolicy, PavoIgnoreError> pavo_ignore_list();

// Opens the file picker ("FILE") or folder picker ("DIRECTORY"); nothing
// when the user cancels, else the new policy.
std::expected<std::optional<PavoIgnorePolicy>, PavoIgnoreError> pavo_ignore_add(
    platform::Dialogs& dialogs, const PavoIgnoreAddInput& input);

// A blank `entryId` is `entry_missing` before any picker opens.
std::expected<std::optional<PavoIgnorePolicy>, PavoIgnoreError> pavo_ignore_replace(
    platform::Dialogs& dialogs, const PavoIgnoreReplaceInput& input);

std::expected<PavoIgnorePolicy, PavoIgnoreError> pavo_ignore_remove(
    const PavoIgnoreRemoveInput& input);

}  // namespace pavo_ignore_commands

}  // namespace pavo
