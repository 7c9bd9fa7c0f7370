// The page's semantic index entries, shared by all projects: an entry is
// addressed only by what it describes (content hash, index family, the
// page's semantic revision) and kept as one JSON file at a path derived from
// that key below the application's data folder. Every read checks that the
// stored entry really carries the key it was looked up by.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pavo::pavo_semantic_store {

struct SemanticStoreKey {
  std::string content_hash;            // 64 lowercase hex characters
  std::string index_family;            // one of the registry's families
  std::string pavo_semantic_revision;  // any non-empty text

  bool operator==(const SemanticStoreKey&) const = default;
};

// Two lowercase hex digits per byte, high nibble first.
std::string encode_revision(std::string_view bytes);

// The compiled-in index-family registry, and the families of its
// `canonical_mappings` in order without duplicates (parsed afresh on every
// call; nothing when the registry does not hold a usable list).
std::string_view registry_text();
std::optional<std::vector<std::string>> index_families(std::string_view registry);

// The application's data folder: $XDG_DATA_HOME when set and absolute, else
// `.local/share` of the HOME-or-password-database home, joined with the
// application identifier.
std::optional<std::filesystem::path> app_data_dir();
// `<app data>/global-semantic/v1`.
std::optional<std::filesystem::path> semantic_store_root();

// The key members of an object, checked in the fixed order; the error is a
// full "pavo_global_semantic_*" code.
std::expected<SemanticStoreKey, std::string> parse_key_object(const nlohmann::json& object);

// root / family / hash / "revision" / hex of the revision in 64-digit
// folders / "entry.json". No key can name a path outside `root`.
std::filesystem::path semantic_entry_path(const std::filesystem::path& root,
                                          const SemanticStoreKey& key);

// {status "NOT_FOUND"} or {entry, status "FOUND"}; errors are codes.
std::expected<nlohmann::ordered_json, std::string> pavo_global_semantic_lookup(
    const nlohmann::json& input);
// Stores `input.entry` under its own key and answers {entry as read back,
// status "STORED"}; errors are codes.
std::expected<nlohmann::ordered_json, std::string> pavo_global_semantic_upsert(
    const nlohmann::json& input);

}  // namespace pavo::pavo_semantic_store
