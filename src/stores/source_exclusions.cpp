/*
 * Decides whether a path inside a project is barred from being a source, using a rule document
 * built into the program. The document is parsed strictly into four lists, and one deviation from
 * the expected form refuses it whole, so no caller gets a partial rule set. Rules and tested paths
 * pass through the same normalization, which lets the matching compare plain text and whole
 * components. Nothing is cached: every load parses the document again.
 */
#include "stores/source_exclusions.h"

#include <algorithm>
#include <cstdint>

#include "core/json.h"
#include "core/text.h"

namespace pavo::source_exclusions {
namespace {

// "src-tauri/target" is the build output of desktop-webview projects that
// users keep beside their sources.
constexpr std::string_view kContract = R"({
  "artifact_type": "z88_pavo_universal_source_exclusion_contract",
  "artifact_version": "1.0",
  "schema_version": "pavo_universal_source_exclusion_contract_v1",
  "contract_id": "universal_source_exclusion_contract_v1",
  "match_semantics": {
    "hard_excluded_path_parts": "exact_path_component_anywhere",
    "hard_excluded_path_sequences": "exact_path_component_sequence_anywhere",
    "hard_excluded_roots": "workspace_relative_root_or_descendant",
    "hard_excluded_filename_suffixes": "filename_suffix"
  },
  "hard_excluded_path_parts": [
    ".git",
    ".next",
    "node_modules",
    "coverage",
    "dist",
    "build",
    "__pycache__",
    "venv",
    ".venv",
    "site-packages",
    ".z88_backups"
  ],
  "hard_excluded_path_sequences": [
    "execution-space/pavo",
    "execution-space/runs",
    "execution-space/local-run-logs",
    "execution-space/modules/pavo/runs",
    "execution-space/modules/pavo/execution-space",
    "execution-space/modules/pavo/local-run-logs",
    "execution-space/steps/execution-space",
    "pavo/runs",
    "src-tauri/target",
    "research/runs",
    "execution-space/modules/pavo_knowledge/tests/fixtures"
  ],
  "hard_excluded_roots": [
    "execution-space/pavo",
    "execution-space/runs",
    "execution-space/local-run-logs",
    "execution-space/modules/pavo/runs",
    "pavo/runs",
    "execution-space/modules/pavo/execution-space",
    "execution-space/modules/pavo/local-run-logs",
    "execution-space/venv",
    "execution-space/.venv",
    "keys",
    "api-access"
  ],
  "hard_excluded_filename_suffixes": [
    ".pyc"
  ],
  "composition": {
    "family_specific_exclusions_are_additive": true,
    "user_disallow_exclusions_are_additive": true,
    "hard_exclusions_may_be_overridden": false
  }
}
)";

// Empty pieces are kept: "a//b" gives "a", "", "b", and an empty text gives one empty piece. The
// result therefore has at least one element.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The key's list of trimmed, non-empty texts with later duplicates removed.
std::optional<std::vector<std::string>> string_array(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *it) {
    // One element that is not a text, or is blank, refuses the whole list; skipping it would
    // silently drop a rule. An empty array is accepted and gives an empty list.
    if (!element.is_string()) return std::nullopt;
    const std::string_view trimmed = trim_white_space(element.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    if (std::find(out.begin(), out.end(), trimmed) == out.end()) out.emplace_back(trimmed);
  }
  return out;
}

// A missing key or a value of another type counts as a mismatch, so callers need no check of their
// own.
bool text_is(const json::Json& doc, const char* key, std::string_view expected) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool bool_is(const json::Json& doc, const char* key, bool expected) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>() == expected;
}

}  // namespace

std::string_view contract_document() { return kContract; }

std::string_view trim_white_space(std::string_view text) { return text::trim_white_space(text); }

// Brings a path to one spelling: "./a//b/" and "a\b" both become "a/b". Absolute paths, and paths
// with nothing left such as "./", give no value.
std::optional<std::string> normalize_rel_path(std::string_view path) {
  std::string text(trim_white_space(path));
  if (text.empty()) return std::nullopt;
  // Runs before the test for a leading slash, so that "\a" is refused as absolute too.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.front() == '/') return std::nullopt;
  std::string out;
  for (const std::string& component : split(text)) {
    if (component.empty() || component == ".") continue;
    // A parent step is refused, not resolved, so "a/../b" has no normal form. Only a component
    // that is exactly "~" is refused; "~x" passes.
    if (component == ".." || component == "~") return std::nullopt;
    if (!out.empty()) out += '/';
    out += component;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<UniversalSourceExclusions> load_from_document(std::string_view document) {
  auto parsed = json::read_strict(document);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& doc = *parsed;

  if (!text_is(doc, "artifact_type", "z88_pavo_universal_source_exclusion_contract") ||
      !text_is(doc, "schema_version", "pavo_universal_source_exclusion_contract_v1"))
    return std::nullopt;

  auto semantics = doc.find("match_semantics");
  // The document must state the very semantics that the matching below implements. The count of
  // four also refuses a document that adds a kind of rule this code would not apply.
  if (semantics == doc.end() || !semantics->is_object() || semantics->size() != 4 ||
      !text_is(*semantics, "hard_excluded_path_parts", "exact_path_component_anywhere") ||
      !text_is(*semantics, "hard_excluded_path_sequences", "exact_path_component_sequence_anywhere") ||
      !text_is(*semantics, "hard_excluded_roots", "workspace_relative_root_or_descendant") ||
      !text_is(*semantics, "hard_excluded_filename_suffixes", "filename_suffix"))
    return std::nullopt;

  // Extra keys are tolerated here, but these three must be present with exactly these values.
  auto composition = doc.find("composition");
  if (composition == doc.end() || !composition->is_object() ||
      !bool_is(*composition, "family_specific_exclusions_are_additive", true) ||
      !bool_is(*composition, "user_disallow_exclusions_are_additive", true) ||
      !bool_is(*composition, "hard_exclusions_may_be_overridden", false))
    return std::nullopt;

  UniversalSourceExclusions out;

  auto parts = string_array(doc, "hard_excluded_path_parts");
  if (!parts) return std::nullopt;
  for (const std::string& part : *parts) {
    // Parts are compared with single components of a normalized path, which never contain a slash
    // and are never "." or "..". Such an entry could not match anything, so the document is
    // refused.
    if (part == "." || part == ".." || part.find_first_of("/\\") != std::string::npos) return std::nullopt;
  }
  out.path_parts = std::move(*parts);

  auto sequences = string_array(doc, "hard_excluded_path_sequences");
  if (!sequences) return std::nullopt;
  for (const std::string& text : *sequences) {
    auto normalized = normalize_rel_path(text);
    if (!normalized) return std::nullopt;
    std::vector<std::string> components = split(*normalized);
    // A sequence needs two or more components; a single name belongs in the parts list. This also
    // keeps out an empty sequence, which the search would find in every path.
    if (components.size() < 2) return std::nullopt;
    // Duplicates are looked for again after normalization, since "a/b" and "a//b" are different
    // texts but the same sequence.
    if (std::find(out.path_sequences.begin(), out.path_sequences.end(), components) == out.path_sequences.end())
      out.path_sequences.push_back(std::move(components));
  }

  auto roots = string_array(doc, "hard_excluded_roots");
  if (!roots) return std::nullopt;
  // Unlike a sequence, a root may be a single component, such as "keys".
  for (const std::string& text : *roots) {
    auto normalized = normalize_rel_path(text);
    if (!normalized) return std::nullopt;
    if (std::find(out.roots.begin(), out.roots.end(), *normalized) == out.roots.end())
      out.roots.push_back(std::move(*normalized));
  }

  auto suffixes = string_array(doc, "hard_excluded_filename_suffixes");
  if (!suffixes) return std::nullopt;
  out.filename_suffixes = std::move(*suffixes);
  return out;
}

std::optional<UniversalSourceExclusions> load_universal_source_exclusions() {
  return load_from_document(kContract);
}

// The four rule kinds are tried in turn and the first match decides. All comparisons are
// case-sensitive.
bool is_universally_excluded(std::string_view relative_path, bool is_file,
                             const UniversalSourceExclusions& exclusions) {
  auto normalized = normalize_rel_path(relative_path);
  // A path that cannot be normalized counts as excluded, which covers an empty, absolute or
  // climbing path and also "." for the project folder itself.
  if (!normalized) return true;
  const std::vector<std::string> components = split(*normalized);

  // The last component is tested too, so a plain file named "build" is excluded just like a folder
  // of that name.
  for (const std::string& component : components) {
    if (std::find(exclusions.path_parts.begin(), exclusions.path_parts.end(), component) !=
        exclusions.path_parts.end())
      return true;
  }
  for (const auto& sequence : exclusions.path_sequences) {
    // Whole components are compared at any depth: "app/src-tauri/target/x" matches
    // "src-tauri/target", while "src-tauri/target2" does not.
    if (std::search(components.begin(), components.end(), sequence.begin(), sequence.end()) != components.end())
      return true;
  }
  for (const std::string& root : exclusions.roots) {
    // A root matches only from the start of the path, and the next character must be a slash. With
    // the root "keys", "keys/a" is excluded, but "keys2/a" and "src/keys" are not.
    if (*normalized == root ||
        (normalized->size() > root.size() && normalized->starts_with(root) && (*normalized)[root.size()] == '/'))
      return true;
  }
  // Suffixes apply to files only, so a folder named "x.pyc" is not excluded by this rule.
  if (is_file) {
    const std::string& last = components.back();
    for (const std::string& suffix : exclusions.filename_suffixes) {
      if (last.ends_with(suffix)) return true;
    }
  }
  return false;
}

}  // namespace pavo::source_exclusions
