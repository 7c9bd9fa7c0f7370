// Comparison of captured states, path by path, on manifests alone: no blob
// is read. Two stored states (both proven restorable first) or a stored
// state and the entries that describe the folder now; every path of either
// side is listed, unchanged ones included, in byte order.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/json.h"
#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo {

// Turns two lists of manifest entries into one list of per-path changes with four counters, and
// renders that result as JSON. `compare_states` and `compare_state_to_index` are the two ways in:
// each settles its inputs and the coverage policy first, then hands both lists to
// `compare_entries`, which does the comparing and has no failure answers of its own. Failed checks
// are thrown through `fail` inside `guarded`, so callers get a `StateResult`. `to_json` uses the
// kind names given here as its `kind` values.
std::string_view change_kind_text(StateChangeKind kind) {
  switch (kind) {
    case StateChangeKind::added: return "ADDED";
    case StateChangeKind::removed: return "REMOVED";
    case StateChangeKind::changed: return "CHANGED";
    case StateChangeKind::unchanged: return "UNCHANGED";
  }
  // Reached only by a value outside the four enumerators, which the switch lets through.
  return "UNCHANGED";
}

namespace vellum_state_store {
namespace {

// Equal neighbours count as sorted here, so duplicate paths pass through and the caller has to
// look for them.
void sort_by_path(std::vector<StateManifestEntry>& entries) {
  const auto by_path = [](const StateManifestEntry& a, const StateManifestEntry& b) {
    return a.relative_path < b.relative_path;
  };
  // A checkpoint lists its files in path order already.
  if (std::is_sorted(entries.begin(), entries.end(), by_path)) return;
  std::stable_sort(entries.begin(), entries.end(), by_path);
}

}  // namespace

// ==== Comparison ==============================================================================

StateComparison compare_entries(std::string_view source_root, std::optional<std::string_view> target_root,
                                std::span<const StateManifestEntry> source_entries,
                                std::span<const StateManifestEntry> target_entries) {
  // The keys are views into the entries' own strings and the values point at the entries, so both
  // spans must outlive the maps. `emplace` keeps the first entry of a repeated path and silently
  // drops later ones.
  std::map<std::string_view, const StateManifestEntry*> source;
  std::map<std::string_view, const StateManifestEntry*> target;
  for (const auto& entry : source_entries) source.emplace(entry.relative_path, &entry);
  for (const auto& entry : target_entries) target.emplace(entry.relative_path, &entry);

  StateComparison comparison;
  comparison.source_root = std::string(source_root);
  if (target_root) comparison.target_root = std::string(*target_root);
  // The union holds at least as many paths as the larger side, so this is a lower bound and the
  // vector may still grow.
  comparison.changes.reserve(std::max(source.size(), target.size()));

  // Merge the two ordered indexes: the union of paths, ascending by bytes.
  auto s = source.begin();
  auto t = target.begin();
  while (s != source.end() || t != target.end()) {
    StateChange change;
    // The smaller path is taken and only its side advances. With source {a, c} and target {b, c},
    // a is removed, b is added, and then both sides stand at c and are compared.
    if (t == target.end() || (s != source.end() && s->first < t->first)) {
      change = {std::string(s->first), StateChangeKind::removed, s->second->blob_hash, std::nullopt};
      ++comparison.removed;
      ++s;
    } else if (s == source.end() || t->first < s->first) {
      change = {std::string(t->first), StateChangeKind::added, std::nullopt, t->second->blob_hash};
      ++comparison.added;
      ++t;
    } else {
      const auto& a = *s->second;
      const auto& b = *t->second;
      // The executable flag counts too: a file that differs only there is reported as changed with
      // equal source and target hashes.
      const bool same = a.blob_hash == b.blob_hash && a.byte_len == b.byte_len && a.executable == b.executable;
      change = {std::string(s->first), same ? StateChangeKind::unchanged : StateChangeKind::changed, a.blob_hash,
                b.blob_hash};
      // Each pass of the loop bumps one counter and appends one change, so the four counters add
      // up to the size of `changes`.
      ++(same ? comparison.unchanged : comparison.changed);
      ++s;
      ++t;
    }
    comparison.changes.push_back(std::move(change));
  }
  return comparison;
}

StateResult<StateComparison> compare_states(std::string_view project_id, std::string_view source_root,
                                            std::string_view target_root) {
  return guarded([&]() -> StateResult<StateComparison> {
    // The source is checked first, so its failure is the one reported when both would fail. An
    // error from the verification itself is passed on as it is.
    for (auto root : {source_root, target_root}) {
      auto verification = verify_state(project_id, root);
      if (!verification) fail(verification.error());
      if (verification->availability != StateAvailability::restorable) fail(Error::integrity_failed);
    }
    auto db = open_or_fail();
    const CanonicalManifest source = read_manifest(*db, project_id, source_root);
    const CanonicalManifest target = read_manifest(*db, project_id, target_root);
    // States captured under different coverage policies are refused as a conflict, not compared.
    if (source.coverage_policy_version != target.coverage_policy_version) fail(Error::conflict);
    return compare_entries(source_root, target_root, source.entries, target.entries);
  });
}

// Unlike `compare_states`, this does not call `verify_state`: the source only has to pass the
// checks of `read_manifest`.
StateResult<StateComparison> compare_state_to_index(std::string_view project_id, std::string_view source_root,
                                                    std::string_view coverage_policy_version,
                                                    const std::vector<StateManifestEntry>& current_entries) {
  return guarded([&]() -> StateResult<StateComparison> {
    validate_state_ref(project_id, source_root);
    auto db = open_or_fail();
    const CanonicalManifest source = read_manifest(*db, project_id, source_root);
    if (source.coverage_policy_version != coverage_policy_version) fail(Error::conflict);
    for (const auto& entry : current_entries) {
      auto path = normalize_relative_path(entry.relative_path);
      // Paths are matched byte for byte, so another spelling of a stored path would show up as one
      // removal and one addition.
      if (!path || *path != entry.relative_path) fail(Error::invalid);
      require_hash(entry.blob_hash);
    }
    std::vector<StateManifestEntry> current = current_entries;
    sort_by_path(current);
    // Sorting has put equal paths side by side: "a", "b", "a" becomes "a", "a", "b" and fails at i
    // = 1. Without this check, `compare_entries` would drop the second "a" unnoticed.
    for (std::size_t i = 1; i < current.size(); ++i) {
      if (current[i - 1].relative_path == current[i].relative_path) fail(Error::invalid);
    }
    return compare_entries(source_root, std::nullopt, source.entries, current);
  });
}

// An absent value is written as null, not left out: `target_root` when the target is a list of
// current entries, `source_hash` for an added path, `target_hash` for a removed one.
json::OrderedJson to_json(const StateComparison& comparison) {
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
  };
  json::OrderedJson changes = json::OrderedJson::array();
  for (const auto& change : comparison.changes) {
    json::OrderedJson item = json::OrderedJson::object();
    item["relative_path"] = change.relative_path;
    item["kind"] = std::string(change_kind_text(change.kind));
    item["source_hash"] = optional_text(change.source_hash);
    item["target_hash"] = optional_text(change.target_hash);
    changes.push_back(std::move(item));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["source_root"] = comparison.source_root;
  out["target_root"] = optional_text(comparison.target_root);
  out["added"] = comparison.added;
  out["removed"] = comparison.removed;
  out["changed"] = comparison.changed;
  out["unchanged"] = comparison.unchanged;
  out["changes"] = std::move(changes);
  return out;
}

}  // namespace vellum_state_store
}  // namespace pavo
