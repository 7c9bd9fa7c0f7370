#include "merge/vellum_merge_conflict.h"

#include <array>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "core/text.h"
#include "states/vellum_state_store.h"

namespace pavo {

namespace {

namespace vm = vellum_merge;
using json::Json;
using json::OrderedJson;

constexpr std::array<MergeConflictType, 9> kConflictTypes = {
    MergeConflictType::content,        MergeConflictType::delete_modify,  MergeConflictType::rename_modify,
    MergeConflictType::rename_rename,  MergeConflictType::path_collision, MergeConflictType::directory_file,
    MergeConflictType::binary,         MergeConflictType::mode_or_symlink, MergeConflictType::unknown,
};

MergeConflictError from_row_store(RowStoreError error) {
  switch (error) {
    case RowStoreError::revision_conflict:
      return MergeConflictError::revision_conflict;
    case RowStoreError::integrity_failed:
      return MergeConflictError::integrity_failed;
    case RowStoreError::store_failed:
      break;
  }
  return MergeConflictError::store_failed;
}

OrderedJson optional_identity(const std::optional<MergeFileIdentity>& identity) {
  return identity ? vm::to_json(*identity) : OrderedJson(nullptr);
}

// Missing or null is absent; any other value must read as the record.
template <class T, class Reader>
bool read_optional(json::ObjectReader& reader, std::string_view key, std::optional<T>& out, Reader&& read) {
  if (!reader.has(key)) return true;
  const Json value = reader.value(key);
  if (value.is_null()) return true;
  out = read(value);
  return out.has_value();
}

bool read_identity(json::ObjectReader& reader, std::string_view key, std::optional<MergeFileIdentity>& out) {
  return read_optional(reader, key, out, vm::identity_from_json);
}

// Every element of a required array through `read`; one refusal refuses all.
template <class T, class Read>
bool read_list(json::ObjectReader& reader, std::string_view key, std::vector<T>& out, Read&& read) {
  const Json* array = reader.array(key);
  if (array == nullptr) return false;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto item = read(element);
    if (!item) return false;
    out.push_back(std::move(*item));
  }
  return true;
}

std::optional<MergeResolutionState> resolution_state_from_text(std::string_view text) {
  for (auto state : {MergeResolutionState::open, MergeResolutionState::resolved}) {
    if (vellum_merge_conflict::resolution_state_text(state) == text) return state;
  }
  return std::nullopt;
}

std::optional<MergeResolutionKind> resolution_kind_from_text(std::string_view text) {
  for (auto kind : {MergeResolutionKind::ours, MergeResolutionKind::theirs, MergeResolutionKind::manual_utf8}) {
    if (vellum_merge_conflict::resolution_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// The compact writer replaces bytes that are not UTF-8, which would store
// something other than the record; such a record is refused instead. The
// keys are the record's own ASCII names.
bool strings_are_utf8(const OrderedJson& value) {
  if (value.is_string()) return text::valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) {
      if (!strings_are_utf8(element)) return false;
    }
  }
  return true;
}

}  // namespace

std::string_view code(MergeConflictError error) {
  switch (error) {
    case MergeConflictError::invalid:
      return "vellum_merge_conflict_invalid";
    case MergeConflictError::store_failed:
      return "vellum_merge_conflict_store_failed";
    case MergeConflictError::integrity_failed:
      return "vellum_merge_conflict_integrity_failed";
    case MergeConflictError::state_unavailable:
      return "vellum_merge_conflict_state_unavailable";
    case MergeConflictError::revision_conflict:
      return "vellum_merge_conflict_revision_conflict";
  }
  return "vellum_merge_conflict_invalid";
}

namespace vellum_merge_conflict {

std::string_view conflict_type_text(MergeConflictType type) {
  switch (type) {
    case MergeConflictType::content:
      return "CONTENT";
    case MergeConflictType::delete_modify:
      return "DELETE_MODIFY";
    case MergeConflictType::rename_modify:
      return "RENAME_MODIFY";
    case MergeConflictType::rename_rename:
      return "RENAME_RENAME";
    case MergeConflictType::path_collision:
      return "PATH_COLLISION";
    case MergeConflictType::directory_file:
      return "DIRECTORY_FILE";
    case MergeConflictType::binary:
      return "BINARY";
    case MergeConflictType::mode_or_symlink:
      return "MODE_OR_SYMLINK";
    case MergeConflictType::unknown:
      break;
  }
  return "UNKNOWN";
}

std::string_view conflict_type_id_text(MergeConflictType type) {
  switch (type) {
    case MergeConflictType::content:
      return "Content";
    case MergeConflictType::delete_modify:
      return "DeleteModify";
    case MergeConflictType::rename_modify:
      return "RenameModify";
    case MergeConflictType::rename_rename:
      return "RenameRename";
    case MergeConflictType::path_collision:
      return "PathCollision";
    case MergeConflictType::directory_file:
      return "DirectoryFile";
    case MergeConflictType::binary:
      return "Binary";
    case MergeConflictType::mode_or_symlink:
      return "ModeOrSymlink";
    case MergeConflictType::unknown:
      break;
  }
  return "Unknown";
}

std::optional<MergeConflictType> conflict_type_from_text(std::string_view text) {
  for (auto type : kConflictTypes) {
    if (conflict_type_text(type) == text) return type;
  }
  return std::nullopt;
}

std::string_view resolution_state_text(MergeResolutionState state) {
  return state == MergeResolutionState::open ? "OPEN" : "RESOLVED";
}

std::string_view resolution_kind_text(MergeResolutionKind kind) {
  switch (kind) {
    case MergeResolutionKind::ours:
      return "OURS";
    case MergeResolutionKind::theirs:
      return "THEIRS";
    case MergeResolutionKind::manual_utf8:
      break;
  }
  return "MANUAL_UTF8";
}

// ==== records =========================================================================================

MergeConflictResult<void> validate_draft(const MergeDraftV0& d) {
  const auto invalid = std::unexpected(MergeConflictError::invalid);
  if (d.schema_version != kDraftSchemaVersion) return invalid;
  // Lengths only: the characters of ids and roots are the builder's to get right.
  if (d.merge_id.size() != 64) return invalid;
  if (d.project_id.empty()) return invalid;
  for (const auto* root : {&d.base_state_root, &d.ours_state_root, &d.theirs_state_root}) {
    if (root->size() != 64) return invalid;
  }
  if (d.created_at_unix_ms <= 0) return invalid;
  if (d.updated_at_unix_ms < d.created_at_unix_ms) return invalid;
  if (d.plan_path_count != d.paths.size()) return invalid;
  for (std::size_t i = 1; i < d.auto_resolutions.size(); ++i) {
    // std::string compares as unsigned bytes, the shorter of a prefix first.
    if (!(d.auto_resolutions[i - 1].relative_path < d.auto_resolutions[i].relative_path)) return invalid;
  }
  std::uint64_t open = 0;
  for (const auto& conflict : d.conflicts) {
    if (conflict.resolution_state == MergeResolutionState::open) ++open;
  }
  if (d.unresolved_required_conflicts != open) return invalid;
  for (const auto& conflict : d.conflicts) {
    if (conflict.merge_id.size() != 64 || conflict.merge_id != d.merge_id) {
      return std::unexpected(MergeConflictError::integrity_failed);
    }
  }
  return {};
}

MergeConflictResult<std::optional<std::vector<std::uint8_t>>> materialized_bytes(std::string_view project_id,
                                                                                 std::string_view state_root,
                                                                                 std::string_view relative_path) {
  using Answer = std::optional<std::vector<std::uint8_t>>;
  try {
    auto file = vellum_state_store::materialize_state_file(project_id, state_root, relative_path);
    if (!file) {
      return std::unexpected(file.error() == StateStoreError::integrity_failed
                                 ? MergeConflictError::integrity_failed
                                 : MergeConflictError::state_unavailable);
    }
    if (!*file) return Answer();
    return Answer(std::move((*file)->bytes));
  } catch (const std::exception&) {
    return std::unexpected(MergeConflictError::state_unavailable);
  }
}

OrderedJson to_json(const MergeResolvedPathV0& path) {
  OrderedJson out = OrderedJson::object();
  out["relative_path"] = path.relative_path;
  out["result"] = optional_identity(path.result);
  return out;
}

OrderedJson to_json(const MergeConflictResolution& resolution) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = resolution_kind_text(resolution.kind);
  out["result"] = optional_identity(resolution.result);
  out["manual_utf8"] = resolution.manual_utf8 ? OrderedJson(*resolution.manual_utf8) : OrderedJson(nullptr);
  OrderedJson paths = OrderedJson::array();
  for (const auto& path : resolution.path_results) paths.push_back(to_json(path));
  out["path_results"] = std::move(paths);
  return out;
}

OrderedJson to_json(const MergeAutoResolutionV0& resolution) {
  OrderedJson out = OrderedJson::object();
  out["relative_path"] = resolution.relative_path;
  out["result"] = vm::to_json(resolution.result);
  out["merged_utf8"] = resolution.merged_utf8;
  return out;
}

OrderedJson to_json(const MergeConflictV0& conflict) {
  OrderedJson out = OrderedJson::object();
  out["conflict_id"] = conflict.conflict_id;
  out["merge_id"] = conflict.merge_id;
  out["conflict_type"] = conflict_type_text(conflict.conflict_type);
  out["relative_path"] = conflict.relative_path;
  out["related_paths"] = conflict.related_paths;
  out["base"] = optional_identity(conflict.base);
  out["ours"] = optional_identity(conflict.ours);
  out["theirs"] = optional_identity(conflict.theirs);
  out["resolution_state"] = resolution_state_text(conflict.resolution_state);
  out["resolution"] = conflict.resolution ? to_json(*conflict.resolution) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const MergeDraftV0& d) {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = d.schema_version;
  out["merge_id"] = d.merge_id;
  out["project_id"] = d.project_id;
  out["base_state_root"] = d.base_state_root;
  out["ours_timeline_id"] = d.ours_timeline_id;
  out["ours_state_root"] = d.ours_state_root;
  out["theirs_timeline_id"] = d.theirs_timeline_id;
  out["theirs_state_root"] = d.theirs_state_root;
  out["plan_path_count"] = d.plan_path_count;
  OrderedJson paths = OrderedJson::array();
  for (const auto& path : d.paths) paths.push_back(vm::to_json(path));
  out["paths"] = std::move(paths);
  OrderedJson autos = OrderedJson::array();
  for (const auto& resolution : d.auto_resolutions) autos.push_back(to_json(resolution));
  out["auto_resolutions"] = std::move(autos);
  OrderedJson conflicts = OrderedJson::array();
  for (const auto& conflict : d.conflicts) conflicts.push_back(to_json(conflict));
  out["conflicts"] = std::move(conflicts);
  out["unresolved_required_conflicts"] = d.unresolved_required_conflicts;
  out["created_at_unix_ms"] = d.created_at_unix_ms;
  out["updated_at_unix_ms"] = d.updated_at_unix_ms;
  return out;
}

MergeConflictResult<std::string> draft_text(const MergeDraftV0& draft) {
  try {
    const OrderedJson value = to_json(draft);
    if (!strings_are_utf8(value)) return std::unexpected(MergeConflictError::invalid);
    return json::compact(value);
  } catch (const std::exception&) {
    return std::unexpected(MergeConflictError::invalid);
  }
}

std::optional<MergeResolvedPathV0> resolved_path_from_json(const Json& value) {
  json::ObjectReader reader(value);
  MergeResolvedPathV0 path;
  path.relative_path = reader.string("relative_path");
  if (!reader.ok() || !read_identity(reader, "result", path.result) || !reader.finish()) return std::nullopt;
  return path;
}

std::optional<MergeConflictResolution> resolution_from_json(const Json& value) {
  json::ObjectReader reader(value);
  MergeConflictResolution resolution;
  const std::string kind = reader.string("kind");
  if (!reader.ok()) return std::nullopt;
  auto parsed = resolution_kind_from_text(kind);
  if (!parsed) return std::nullopt;
  resolution.kind = *parsed;
  if (!read_identity(reader, "result", resolution.result)) return std::nullopt;
  resolution.manual_utf8 = reader.opt_string("manual_utf8");
  if (!read_list(reader, "path_results", resolution.path_results, resolved_path_from_json)) return std::nullopt;
  if (!reader.finish()) return std::nullopt;
  return resolution;
}

std::optional<MergeAutoResolutionV0> auto_resolution_from_json(const Json& value) {
  json::ObjectReader reader(value);
  MergeAutoResolutionV0 resolution;
  resolution.relative_path = reader.string("relative_path");
  const Json* result = reader.object("result");
  resolution.merged_utf8 = reader.string("merged_utf8");
  if (!reader.finish() || result == nullptr) return std::nullopt;
  auto identity = vm::identity_from_json(*result);
  if (!identity) return std::nullopt;
  resolution.result = std::move(*identity);
  return resolution;
}

std::optional<MergeConflictV0> conflict_from_json(const Json& value) {
  json::ObjectReader reader(value);
  MergeConflictV0 conflict;
  conflict.conflict_id = reader.string("conflict_id");
  conflict.merge_id = reader.string("merge_id");
  const std::string type = reader.string("conflict_type");
  conflict.relative_path = reader.string("relative_path");
  conflict.related_paths = reader.string_list("related_paths");
  const std::string state = reader.string("resolution_state");
  if (!reader.ok()) return std::nullopt;
  auto parsed_type = conflict_type_from_text(type);
  auto parsed_state = resolution_state_from_text(state);
  if (!parsed_type || !parsed_state) return std::nullopt;
  conflict.conflict_type = *parsed_type;
  conflict.resolution_state = *parsed_state;
  if (!read_identity(reader, "base", conflict.base) || !read_identity(reader, "ours", conflict.ours) ||
      !read_identity(reader, "theirs", conflict.theirs) ||
      !read_optional(reader, "resolution", conflict.resolution, resolution_from_json)) {
    return std::nullopt;
  }
  if (!reader.finish()) return std::nullopt;
  return conflict;
}

std::optional<MergeDraftV0> draft_from_json(const Json& value) {
  json::ObjectReader reader(value);
  MergeDraftV0 d;
  d.schema_version = reader.string("schema_version");
  d.merge_id = reader.string("merge_id");
  d.project_id = reader.string("project_id");
  d.base_state_root = reader.string("base_state_root");
  d.ours_timeline_id = reader.string("ours_timeline_id");
  d.ours_state_root = reader.string("ours_state_root");
  d.theirs_timeline_id = reader.string("theirs_timeline_id");
  d.theirs_state_root = reader.string("theirs_state_root");
  d.plan_path_count = reader.u64("plan_path_count");
  d.unresolved_required_conflicts = reader.u64("unresolved_required_conflicts");
  d.created_at_unix_ms = reader.i64("created_at_unix_ms");
  d.updated_at_unix_ms = reader.i64("updated_at_unix_ms");
  if (!reader.ok()) return std::nullopt;
  if (!read_list(reader, "paths", d.paths, vm::path_plan_from_json) ||
      !read_list(reader, "auto_resolutions", d.auto_resolutions, auto_resolution_from_json) ||
      !read_list(reader, "conflicts", d.conflicts, conflict_from_json)) {
    return std::nullopt;
  }
  if (!reader.finish()) return std::nullopt;
  return d;
}

std::optional<MergeDraftV0> read_draft(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value) return std::nullopt;
  return draft_from_json(*value);
}

// ==== drafts database =====================================================================================

MergeConflictResult<Connection> open_connection() {
  auto db = merge_row_store::open_connection(kDraftsTable);
  if (!db) return std::unexpected(from_row_store(db.error()));
  return std::move(*db);
}

MergeConflictResult<void> initialize_schema(SQLite::Database& db) {
  auto done = merge_row_store::initialize_schema(db, kDraftsTable);
  if (!done) return std::unexpected(from_row_store(done.error()));
  return {};
}

MergeConflictResult<std::optional<StoredMergeDraft>> load_draft_with_connection(SQLite::Database& db,
                                                                                std::string_view project_id,
                                                                                std::string_view merge_id) {
  using Answer = std::optional<StoredMergeDraft>;
  auto row = merge_row_store::load(db, kDraftsTable, project_id, merge_id);
  if (!row) return std::unexpected(from_row_store(row.error()));
  if (!*row) return Answer();
  try {
    auto draft = read_draft((*row)->json);
    if (!draft) return std::unexpected(MergeConflictError::integrity_failed);
    if (auto valid = validate_draft(*draft); !valid) return std::unexpected(valid.error());
    return Answer(StoredMergeDraft{std::move(*draft), (*row)->revision});
  } catch (const std::exception&) {
    return std::unexpected(MergeConflictError::integrity_failed);
  }
}

MergeConflictResult<std::int64_t> persist_draft_with_connection(SQLite::Database& db, const MergeDraftV0& draft,
                                                                std::optional<std::int64_t> expected_revision) {
  if (auto valid = validate_draft(draft); !valid) return std::unexpected(valid.error());
  auto text = draft_text(draft);
  if (!text) return std::unexpected(text.error());
  auto written = merge_row_store::persist(
      db, kDraftsTable, {draft.merge_id, draft.project_id, *text, draft.updated_at_unix_ms}, expected_revision);
  if (!written) return std::unexpected(from_row_store(written.error()));
  return *written;
}

}  // namespace vellum_merge_conflict
}  // namespace pavo
