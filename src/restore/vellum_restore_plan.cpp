// Restore plans: building one from the current folder's and the target
// state's identities, its execution order, its checks and its hash, and the
// target contents a plan may need.
//
// A plan is built in named steps: the inputs' own checks, the paths in
// scope, the operations of the four passes (deletions, folder removals,
// folder creations, file writes), then the plan is sorted into execution
// order, stamped, hashed and checked as a stored plan would be.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/hash.h"
#include "core/text.h"
#include "restore/vellum_restore.h"
#include "restore/vellum_restore_internal.h"

namespace pavo::vellum_restore {
namespace detail {
namespace {

std::size_t depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// Deletions and folder removals first, then folder creation, then file writes.
int group(Kind kind) {
  switch (kind) {
    case Kind::DELETE: return 0;
    case Kind::REMOVE_DIRECTORY: return 1;
    case Kind::ENSURE_DIRECTORY: return 2;
    default: return 3;
  }
}

bool valid_presence(const RestoreOperation& op) {
  const bool expected = op.expected_current_hash.has_value();
  const bool target = op.target_blob_hash.has_value() && op.target_byte_len.has_value() &&
                      op.target_executable.has_value();
  const bool no_target = !op.target_blob_hash && !op.target_byte_len && !op.target_executable;
  switch (op.kind) {
    case Kind::REMOVE_DIRECTORY:
    case Kind::ENSURE_DIRECTORY: return !expected && no_target;
    case Kind::DELETE: return expected && no_target;
    case Kind::CREATE: return !expected && target;
    case Kind::REPLACE:
    case Kind::MODE_UPDATE: return expected && target;
  }
  return false;
}

}  // namespace

// Removals run bottom-up, creations top-down; ties by path, bytewise.
bool operation_before(const RestoreOperation& a, const RestoreOperation& b) {
  const int ga = group(a.kind);
  const int gb = group(b.kind);
  if (ga != gb) return ga < gb;
  const std::size_t da = depth(a.relative_path);
  const std::size_t db = depth(b.relative_path);
  if (da != db) return ga <= 1 ? da > db : da < db;
  return a.relative_path < b.relative_path;
}

bool writes_bytes(Kind kind) { return kind == Kind::CREATE || kind == Kind::REPLACE; }

void check_plan_head(const RestorePlanV0& plan) {
  if (plan.schema_version != kPlanSchemaVersion) fail(Error::invalid);
  if (!text::valid_project_id(plan.project_id) || !text::valid_text(plan.target_coverage_policy_version, 256) ||
      !hash::valid_hash_text(plan.target_state_root) || !hash::valid_hash_text(plan.current_checkpoint_id) ||
      !hash::valid_hash_text(plan.before_restore_state_root) || !hash::valid_hash_text(plan.plan_hash)) {
    fail(Error::invalid);
  }
  if ((plan.scope == RestoreScope::FULL) != plan.selected_paths.empty()) fail(Error::invalid);
  for (std::size_t i = 0; i < plan.selected_paths.size(); ++i) {
    if (!valid_relative_path(plan.selected_paths[i])) fail(Error::invalid);
    if (i > 0 && !(plan.selected_paths[i - 1] < plan.selected_paths[i])) fail(Error::invalid);
  }
}

void check_plan(const RestorePlanV0& plan) {
  check_plan_head(plan);
  for (std::size_t i = 1; i < plan.operations.size(); ++i) {
    if (!operation_before(plan.operations[i - 1], plan.operations[i])) fail(Error::invalid);
  }
  std::array<std::uint64_t, 6> counts{};
  std::uint64_t bytes = 0;
  for (const auto& op : plan.operations) {
    if (!valid_relative_path(op.relative_path) || !valid_presence(op)) fail(Error::invalid);
    if (op.expected_current_hash && !hash::valid_hash_text(*op.expected_current_hash)) fail(Error::invalid);
    if (op.target_blob_hash && !hash::valid_hash_text(*op.target_blob_hash)) fail(Error::invalid);
    ++counts[static_cast<std::size_t>(op.kind)];
  }
  for (const auto& op : plan.operations) {
    if (!writes_bytes(op.kind)) continue;
    if (!op.target_byte_len || __builtin_add_overflow(bytes, *op.target_byte_len, &bytes)) fail(Error::invalid);
  }
  if (counts[static_cast<std::size_t>(Kind::CREATE)] != plan.create_count ||
      counts[static_cast<std::size_t>(Kind::REPLACE)] != plan.replace_count ||
      counts[static_cast<std::size_t>(Kind::DELETE)] != plan.delete_count ||
      counts[static_cast<std::size_t>(Kind::REMOVE_DIRECTORY)] != plan.remove_directory_count ||
      counts[static_cast<std::size_t>(Kind::ENSURE_DIRECTORY)] != plan.ensure_directory_count ||
      counts[static_cast<std::size_t>(Kind::MODE_UPDATE)] != plan.mode_update_count ||
      bytes != plan.target_write_bytes) {
    fail(Error::integrity_failed);
  }
  if (sha256(hash_input(plan)) != plan.plan_hash) fail(Error::integrity_failed);
}

// The tag, a line feed and one compact array of the plan's values in their
// declared order, but for the hash itself and the creation time.
std::string hash_input(const RestorePlanV0& plan) {
  json::OrderedJson values = json::OrderedJson::array();
  values.push_back(plan.schema_version);
  values.push_back(plan.project_id);
  values.push_back(plan.target_state_root);
  values.push_back(plan.target_coverage_policy_version);
  values.push_back(plan.current_checkpoint_id);
  values.push_back(plan.before_restore_state_root);
  values.push_back(std::string(restore_scope_text(plan.scope)));
  values.push_back(plan.selected_paths);
  values.push_back(operations_json(plan.operations));
  for (const std::uint64_t n : {plan.create_count, plan.replace_count, plan.delete_count, plan.remove_directory_count,
                                plan.ensure_directory_count, plan.mode_update_count, plan.target_write_bytes}) {
    values.push_back(n);
  }
  std::string out(kPlanHashTag);
  out += '\n';
  out += written(values);
  return out;
}

namespace {

// ---- the builder's inputs ----------------------------------------------------------------

// What the builder knows of one file: its content hash (the current file's
// SHA-256, or the target's blob hash), its length and its executable bit.
struct PlanFile {
  std::string hash;
  std::uint64_t byte_len = 0;
  bool executable = false;
};

using PlanFiles = std::map<std::string, PlanFile>;

// The values a plan carries besides its operations.
struct PlanHead {
  std::string_view project_id;
  std::string_view target_state_root;
  std::string_view target_coverage_policy_version;
  std::string_view current_checkpoint_id;
  std::string_view before_restore_state_root;
};

void check_plan_scalars(const PlanHead& head, std::string_view current_coverage_policy_version) {
  if (!text::valid_project_id(head.project_id) || !hash::valid_hash_text(head.target_state_root) ||
      !text::valid_text(head.target_coverage_policy_version, 256) ||
      !text::valid_text(current_coverage_policy_version, 256) ||
      head.target_coverage_policy_version != current_coverage_policy_version ||
      !hash::valid_hash_text(head.current_checkpoint_id) || !hash::valid_hash_text(head.before_restore_state_root)) {
    fail(Error::conflict);
  }
}

// A bad or repeated current path is `invalid`, a bad current hash
// `integrity_failed`.
PlanFiles current_files_of(const std::vector<StateManifestEntry>& entries) {
  PlanFiles current;
  for (const auto& entry : entries) {
    if (!valid_relative_path(entry.relative_path) ||
        !current.emplace(entry.relative_path, PlanFile{entry.blob_hash, entry.byte_len, entry.executable}).second) {
      fail(Error::invalid);
    }
    if (!hash::valid_hash_text(entry.blob_hash)) fail(Error::integrity_failed);
  }
  return current;
}

// A bad or repeated target path or blob hash is `integrity_failed`.
PlanFiles target_files_of(const std::vector<StateManifestEntry>& entries) {
  PlanFiles target;
  for (const auto& entry : entries) {
    if (!valid_relative_path(entry.relative_path) || !hash::valid_hash_text(entry.blob_hash) ||
        !target.emplace(entry.relative_path, PlanFile{entry.blob_hash, entry.byte_len, entry.executable}).second) {
      fail(Error::integrity_failed);
    }
  }
  return target;
}

// ---- the paths in scope --------------------------------------------------------------------

// Every proper ancestor of a path: a/b/c gives a/b and a.
template <class Visit>
void for_each_ancestor(std::string_view path, Visit&& visit) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    visit(path.substr(0, slash));
  }
}

// The paths a plan is made over.
struct PlanPaths {
  std::set<std::string> workspace;                    // every file of the verified checkpoint
  std::set<std::string> selected;                     // SUBSET: the selection; FULL: empty
  std::set<std::string> candidates;                   // current or target files in scope
  std::set<std::string> scoped_targets;               // target files in scope
  std::set<std::string, std::less<>> workspace_dirs;  // the checkpoint's folders
  std::set<std::string, std::less<>> needed_dirs;     // the folders the scoped targets need
};

// The checkpoint's files, each valid and once; every current file among them.
std::set<std::string> workspace_of(const std::vector<std::string>& workspace_paths, const PlanFiles& current) {
  std::set<std::string> workspace;
  for (const auto& path : workspace_paths) {
    if (!valid_relative_path(path) || !workspace.insert(path).second) fail(Error::invalid);
  }
  for (const auto& [path, file] : current) {
    if (!workspace.contains(path)) fail(Error::integrity_failed);
  }
  return workspace;
}

// FULL selects nothing; SUBSET at least one file, each once, each a current
// or a target file.
std::set<std::string> selection_of(RestoreScope scope, const std::vector<std::string>& selected_paths,
                                   const PlanFiles& current, const PlanFiles& target) {
  std::set<std::string> selected;
  if (scope == RestoreScope::FULL) {
    if (!selected_paths.empty()) fail(Error::invalid);
    return selected;
  }
  if (selected_paths.empty()) fail(Error::invalid);
  for (const auto& path : selected_paths) {
    if (!valid_relative_path(path) || (!current.contains(path) && !target.contains(path)) ||
        !selected.insert(path).second) {
      fail(Error::invalid);
    }
  }
  return selected;
}

PlanPaths paths_in_scope(RestoreScope scope, const std::vector<std::string>& selected_paths,
                         const std::vector<std::string>& workspace_paths, const PlanFiles& current,
                         const PlanFiles& target) {
  PlanPaths paths;
  paths.workspace = workspace_of(workspace_paths, current);
  paths.selected = selection_of(scope, selected_paths, current, target);
  auto in_scope = [&](const std::string& path) {
    return scope == RestoreScope::FULL || paths.selected.contains(path);
  };
  for (const auto& [path, file] : current) {
    if (in_scope(path)) paths.candidates.insert(path);
  }
  for (const auto& [path, file] : target) {
    if (in_scope(path)) {
      paths.candidates.insert(path);
      paths.scoped_targets.insert(path);
    }
  }
  for (const auto& path : paths.workspace) {
    for_each_ancestor(path, [&](std::string_view dir) {
      if (!valid_relative_path(dir)) fail(Error::invalid);
      paths.workspace_dirs.emplace(dir);
    });
  }
  for (const auto& path : paths.scoped_targets) {
    for_each_ancestor(path, [&](std::string_view dir) { paths.needed_dirs.emplace(dir); });
  }
  return paths;
}

// A file where a folder is needed, or a folder where a file must go: only a
// full restore may remove what stands in the way.
void check_subset_shape(const PlanPaths& paths) {
  for (const auto& dir : paths.needed_dirs) {
    if (paths.workspace.contains(dir)) fail(Error::conflict);
  }
  for (const auto& path : paths.scoped_targets) {
    if (paths.workspace_dirs.contains(path)) fail(Error::conflict);
  }
}

// ---- the four passes ----------------------------------------------------------------------

RestoreOperation& add_operation(RestorePlanV0& plan, std::string path, Kind kind) {
  RestoreOperation op;
  op.relative_path = std::move(path);
  op.kind = kind;
  plan.operations.push_back(std::move(op));
  return plan.operations.back();
}

// Current files in scope that the target lacks.
void add_deletions(RestorePlanV0& plan, const PlanPaths& paths, const PlanFiles& current, const PlanFiles& target) {
  for (const auto& path : paths.candidates) {
    auto now = current.find(path);
    if (now == current.end() || target.contains(path)) continue;
    add_operation(plan, path, Kind::DELETE).expected_current_hash = now->second.hash;
    ++plan.delete_count;
  }
}

// Folders where a target file must go, with every folder below them.
void add_folder_removals(RestorePlanV0& plan, const PlanPaths& paths) {
  const auto& dirs = paths.workspace_dirs;
  for (const auto& path : paths.scoped_targets) {
    if (!dirs.contains(path)) continue;
    for (auto it = dirs.lower_bound(path); it != dirs.end() && it->starts_with(path); ++it) {
      if (it->size() == path.size() || (*it)[path.size()] == '/') {
        add_operation(plan, *it, Kind::REMOVE_DIRECTORY);
        ++plan.remove_directory_count;
      }
    }
  }
}

// Folders the target files need that the checkpoint lacks.
void add_folder_creations(RestorePlanV0& plan, const PlanPaths& paths) {
  for (const auto& dir : paths.needed_dirs) {
    if (paths.workspace_dirs.contains(dir)) continue;
    add_operation(plan, dir, Kind::ENSURE_DIRECTORY);
    ++plan.ensure_directory_count;
  }
}

// Target files that are missing (CREATE), differ (REPLACE) or differ only in
// their executable bit (MODE_UPDATE).
void add_file_writes(RestorePlanV0& plan, const PlanPaths& paths, const PlanFiles& current,
                     const PlanFiles& target) {
  for (const auto& path : paths.scoped_targets) {
    const PlanFile& wanted = target.at(path);
    Kind kind = Kind::CREATE;
    std::optional<std::string> expected;
    if (auto now = current.find(path); now != current.end()) {
      expected = now->second.hash;
      if (*expected != wanted.hash) {
        kind = Kind::REPLACE;
      } else if (now->second.executable != wanted.executable) {
        kind = Kind::MODE_UPDATE;
      } else {
        continue;
      }
    }
    RestoreOperation& op = add_operation(plan, path, kind);
    op.expected_current_hash = std::move(expected);
    op.target_blob_hash = wanted.hash;
    op.target_byte_len = wanted.byte_len;
    op.target_executable = wanted.executable;
    switch (kind) {
      case Kind::CREATE: ++plan.create_count; break;
      case Kind::REPLACE: ++plan.replace_count; break;
      default: ++plan.mode_update_count; break;
    }
    if (writes_bytes(kind) &&
        __builtin_add_overflow(plan.target_write_bytes, wanted.byte_len, &plan.target_write_bytes)) {
      fail(Error::invalid);
    }
  }
}

// Sorts the operations into execution order, fills in the head, stamps the
// creation time, hashes and checks the plan.
void seal_plan(RestorePlanV0& plan, const PlanHead& head, RestoreScope scope, const std::set<std::string>& selected) {
  std::sort(plan.operations.begin(), plan.operations.end(), operation_before);
  plan.schema_version = std::string(kPlanSchemaVersion);
  plan.project_id = std::string(head.project_id);
  plan.target_state_root = std::string(head.target_state_root);
  plan.target_coverage_policy_version = std::string(head.target_coverage_policy_version);
  plan.current_checkpoint_id = std::string(head.current_checkpoint_id);
  plan.before_restore_state_root = std::string(head.before_restore_state_root);
  plan.scope = scope;
  plan.selected_paths.assign(selected.begin(), selected.end());
  auto now = now_ms();
  if (!now) fail(now.error());
  plan.created_at_unix_ms = *now;
  plan.plan_hash = sha256(hash_input(plan));
  check_plan(plan);
}

RestorePlanV0 build_plan(const PlanHead& head, std::string_view current_coverage_policy_version,
                         const std::vector<StateManifestEntry>& current_entries,
                         const std::vector<StateManifestEntry>& target_entries, RestoreScope scope,
                         const std::vector<std::string>& selected_paths,
                         const std::vector<std::string>& workspace_paths) {
  check_plan_scalars(head, current_coverage_policy_version);
  const PlanFiles current = current_files_of(current_entries);
  const PlanFiles target = target_files_of(target_entries);
  const PlanPaths paths = paths_in_scope(scope, selected_paths, workspace_paths, current, target);
  if (scope == RestoreScope::SUBSET) check_subset_shape(paths);

  RestorePlanV0 plan;
  add_deletions(plan, paths, current, target);
  add_folder_removals(plan, paths);
  add_folder_creations(plan, paths);
  add_file_writes(plan, paths, current, target);
  seal_plan(plan, head, scope, paths.selected);
  return plan;
}

}  // namespace
}  // namespace detail

using namespace detail;

RestoreResult<RestorePlanV0> build_restore_plan_from_manifests(
    std::string_view project_id, std::string_view target_state_root,
    std::string_view target_coverage_policy_version, std::string_view current_coverage_policy_version,
    std::string_view current_checkpoint_id, std::string_view before_restore_state_root,
    const std::vector<StateManifestEntry>& current_entries, const std::vector<StateManifestEntry>& target_entries,
    RestoreScope scope, const std::vector<std::string>& selected_paths,
    const std::vector<std::string>& workspace_paths) {
  return guarded([&]() -> RestoreResult<RestorePlanV0> {
    const PlanHead head{project_id, target_state_root, target_coverage_policy_version, current_checkpoint_id,
                        before_restore_state_root};
    return build_plan(head, current_coverage_policy_version, current_entries, target_entries, scope, selected_paths,
                      workspace_paths);
  });
}

RestoreResult<void> validate_plan(const RestorePlanV0& plan) {
  return guarded([&]() -> RestoreResult<void> {
    check_plan(plan);
    return {};
  });
}

RestoreResult<std::string> calculate_plan_hash(const RestorePlanV0& plan) {
  return guarded([&]() -> RestoreResult<std::string> { return sha256(hash_input(plan)); });
}

RestoreResult<std::map<std::string, MaterializedStateFile>> target_map(const RestorePlanV0& plan) {
  return guarded([&]() -> RestoreResult<std::map<std::string, MaterializedStateFile>> {
    std::map<std::string, MaterializedStateFile> files;
    if (plan.scope == RestoreScope::FULL) {
      auto done = vellum_state_store::materialize_state(
          plan.project_id, plan.target_state_root, [&](MaterializedStateFile& file) {
            std::string path = file.relative_path;
            files.insert_or_assign(std::move(path), std::move(file));
            return true;
          });
      if (!done) fail(Error::integrity_failed);
      return files;
    }
    std::set<std::string> paths;
    for (const auto& op : plan.operations) {
      if (op.kind == Kind::CREATE || op.kind == Kind::REPLACE || op.kind == Kind::MODE_UPDATE) {
        paths.insert(op.relative_path);
      }
    }
    for (const auto& path : paths) {
      auto file = vellum_state_store::materialize_state_file(plan.project_id, plan.target_state_root, path);
      if (!file || !file->has_value()) fail(Error::integrity_failed);
      files.emplace(path, std::move(**file));
    }
    return files;
  });
}

}  // namespace pavo::vellum_restore
