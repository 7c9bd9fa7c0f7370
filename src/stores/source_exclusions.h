// Paths inside a project that are never listed for the page nor written by
// an assistant, whatever any user rule says: version-control and build
// folders, dependency and virtual-environment folders, compiled Python files,
// the SDK workspace's run and log folders, and folders holding keys. The
// rules are a JSON contract compiled into the executable; it is parsed and
// checked on every load, so a broken contract fails closed (callers refuse to
// go on without it) instead of silently excluding nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavo {

// The validated contract. Each list keeps the contract's order with later
// duplicates removed.
struct UniversalSourceExclusions {
  std::vector<std::string> path_parts;                    // whole components, anywhere
  std::vector<std::vector<std::string>> path_sequences;   // runs of >= 2 consecutive components
  std::vector<std::string> roots;                         // normalised, with everything below
  std::vector<std::string> filename_suffixes;             // files only
};

namespace source_exclusions {

// The compiled-in contract text.
std::string_view contract_document();

// Parses and checks the compiled-in contract; nothing when it fails a check.
std::optional<UniversalSourceExclusions> load_universal_source_exclusions();

// The same checks over any contract text (the compiled-in one goes through here).
std::optional<UniversalSourceExclusions> load_from_document(std::string_view document);

// True when a project-relative path must be left alone. A path that cannot be
// normalised (absolute, empty, with a ".." or "~" component) counts as
// excluded. `is_file` is true for regular files, false for folders; suffixes
// apply to files only. Comparisons are exact and case-sensitive.
bool is_universally_excluded(std::string_view relative_path, bool is_file,
                             const UniversalSourceExclusions& exclusions);

// Components joined by single "/": white space trimmed, "\" read as "/",
// empty and "." components dropped; nothing when absolute, when a component
// is ".." or "~", or when no component is left.
std::optional<std::string> normalize_rel_path(std::string_view path);

// Unicode white space (the White_Space property) removed from both ends of a
// UTF-8 text. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace source_exclusions
}  // namespace pavo
