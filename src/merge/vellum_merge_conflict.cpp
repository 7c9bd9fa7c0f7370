/*
 * Builds, checks, stores and reloads merge drafts. The first build tries a line merge on
 * conflicting paths, lists the conflicts, drops the content conflicts the line merge settled and
 * writes the draft once. Later calls load that record, ask resolution_result what a choice means
 * for the paths involved and persist the changed draft under its revision. Records pass through
 * paired JSON writers and readers, and validate_draft stands on both the load and the write.
 * Inside the builders a failure leaves through must or fail and becomes an error value again at
 * the surrounding guard.
 */
#include "merge/vellum_merge_conflict.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "core/clock.h"
#include "core/guard.h"
#include "core/hash.h"
#include "core/text.h"
#include "states/vellum_state_store.h"

namespace pavo {

namespace {

namespace vm = vellum_merge;
using json::Json;
using json::OrderedJson;

// The search list of conflict_type_from_text. A type missing here could still be written into a
// draft, but its text would not be recognised on load and the whole draft would be refused.
constexpr std::array<MergeConflictType, 9> kConflictTypes = {
    MergeConflictType::content,        MergeConflictType::delete_modify,  MergeConflictType::rename_modify,
    MergeConflictType::rename_rename,  MergeConflictType::path_collision, MergeConflictType::directory_file,
    MergeConflictType::binary,         MergeConflictType::mode_or_symlink, MergeConflictType::unknown,
};

// Keeps a lost revision race and damaged data apart from plain store failures, since a page
// answers them differently. A failure with no closer match ends as store_failed.
MergeConflictError conflict_from_row_store(RowStoreError error) {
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

// Writes null for a missing version, so the key is present in either case.
OrderedJson optional_conflict_identity(const std::optional<MergeFileIdentity>& identity) {
  return identity ? vm::to_json(*identity) : OrderedJson(nullptr);
}

// Missing or null is absent; any other value must read as the record.
template <class T, class Reader>
bool read_optional(json::ObjectReader& reader, std::string_view key, std::optional<T>& out, Reader&& read) {
  // The return value says whether reading may go on, not whether something was found: a missing
  // key gives true and leaves `out` as it was.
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
    // On refusal `out` keeps the elements read so far. The callers in this file give up the whole
    // record then, so the partial list goes no further.
    if (!item) return false;
    out.push_back(std::move(*item));
  }
  return true;
}

// Searches through the writer's own words, so the reader accepts exactly what
// resolution_state_text produces.
std::optional<MergeResolutionState> resolution_state_from_text(std::string_view text) {
  for (auto state : {MergeResolutionState::open, MergeResolutionState::resolved}) {
    if (vellum_merge_conflict::resolution_state_text(state) == text) return state;
  }
  return std::nullopt;
}

// An unknown word gives no value, which makes the enclosing record unreadable; there is no
// fallback to a default kind.
std::optional<MergeResolutionKind> resolution_kind_from_text(std::string_view text) {
  for (auto kind : {MergeResolutionKind::ours, MergeResolutionKind::theirs, MergeResolutionKind::manual_utf8}) {
    if (vellum_merge_conflict::resolution_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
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
  // Reached only by a value outside the named errors; each named one returns from the switch.
  return "vellum_merge_conflict_invalid";
}

namespace vellum_merge_conflict {

// The words of the JSON records, read back by conflict_type_from_text. Changing one makes drafts
// already stored with it unreadable.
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

// A second spelling, used for hashing in conflict_id. Changing one would give newly built
// conflicts of that type other ids than the same conflicts had before.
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

// The match is exact and case-sensitive. "UNKNOWN" is a proper value that reads back as the
// unknown type, whereas an unlisted word gives no value.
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
  // A draft that breaks its own rules is invalid; one holding a conflict of another merge is
  // integrity_failed. The second test runs last, so a draft with both faults reports invalid.
  const auto invalid = std::unexpected(MergeConflictError::invalid);
  if (d.schema_version != kDraftSchemaVersion) return invalid;
  // Lengths only: the characters of ids and roots are the builder's to get right.
  if (d.merge_id.size() != 64) return invalid;
  if (d.project_id.empty()) return invalid;
  for (const auto* root : {&d.base_state_root, &d.ours_state_root, &d.theirs_state_root}) {
    if (root->size() != 64) return invalid;
  }
  // Zero is refused too, which catches a draft whose creation time was left unset. The update time
  // may equal it, as it does in a first draft.
  if (d.created_at_unix_ms <= 0) return invalid;
  if (d.updated_at_unix_ms < d.created_at_unix_ms) return invalid;
  // The count and the list are stored separately, so a truncated list shows up here as a mismatch.
  if (d.plan_path_count != d.paths.size()) return invalid;
  // The paths must rise strictly, which also refuses duplicates: "a", "a" fails just as "b", "a"
  // does. Lists of no or one element pass, as the loop starts at the second.
  for (std::size_t i = 1; i < d.auto_resolutions.size(); ++i) {
    // std::string compares as unsigned bytes, the shorter of a prefix first.
    if (!(d.auto_resolutions[i - 1].relative_path < d.auto_resolutions[i].relative_path)) return invalid;
  }
  // Recounts the open conflicts instead of believing the stored number. With 3 conflicts of which
  // 1 is resolved, any number but 2 is refused, so a caller that changes a resolution state must
  // update the count before persisting.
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
  // Three answers have to stay apart: an error, a state without the file, and the file's bytes. A
  // file of zero bytes belongs to the third.
  try {
    auto file = vellum_state_store::materialize_state_file(project_id, state_root, relative_path);
    if (!file) {
      // Damage keeps its own code; the other state store errors are folded into state_unavailable.
      return std::unexpected(file.error() == StateStoreError::integrity_failed
                                 ? MergeConflictError::integrity_failed
                                 : MergeConflictError::state_unavailable);
    }
    // The file is absent from the state. That is an answer and not a failure, and classify and
    // build_auto_resolutions test for it.
    if (!*file) return Answer();
    return Answer(std::move((*file)->bytes));
  } catch (const std::exception&) {
    return std::unexpected(MergeConflictError::state_unavailable);
  }
}

OrderedJson to_json(const MergeResolvedPathV0& path) {
  OrderedJson out = OrderedJson::object();
  out["relative_path"] = path.relative_path;
  out["result"] = optional_conflict_identity(path.result);
  return out;
}

// The result describes the conflict's own path, while the path results also cover the related
// ones. A choice of ours or theirs has no manual text, which is written as null.
OrderedJson to_json(const MergeConflictResolution& resolution) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = resolution_kind_text(resolution.kind);
  out["result"] = optional_conflict_identity(resolution.result);
  out["manual_utf8"] = resolution.manual_utf8 ? OrderedJson(*resolution.manual_utf8) : OrderedJson(nullptr);
  // Written even when empty, because resolution_from_json requires the array.
  OrderedJson paths = OrderedJson::array();
  for (const auto& path : resolution.path_results) paths.push_back(to_json(path));
  out["path_results"] = std::move(paths);
  return out;
}

OrderedJson to_json(const MergeAutoResolutionV0& resolution) {
  OrderedJson out = OrderedJson::object();
  out["relative_path"] = resolution.relative_path;
  // Not optional here, in contrast to the results above: a line merge is recorded only when it
  // produced a file.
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
  out["base"] = optional_conflict_identity(conflict.base);
  out["ours"] = optional_conflict_identity(conflict.ours);
  out["theirs"] = optional_conflict_identity(conflict.theirs);
  out["resolution_state"] = resolution_state_text(conflict.resolution_state);
  // Null as long as the conflict has no resolution; conflict_from_json reads that back as absent.
  out["resolution"] = conflict.resolution ? to_json(*conflict.resolution) : OrderedJson(nullptr);
  return out;
}

// A field added here needs its match in draft_from_json, because a resolve loads the draft through
// that function and writes back what it got.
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

// Making the text can throw as well as answer no value. Either way the draft cannot be written, so
// both end as the same error.
MergeConflictResult<std::string> draft_text(const MergeDraftV0& draft) {
  try {
    auto text = merge_row_store::record_text(to_json(draft));
    if (!text) return std::unexpected(MergeConflictError::invalid);
    return std::move(*text);
  } catch (const std::exception&) {
    return std::unexpected(MergeConflictError::invalid);
  }
}

// An absent or null result is meaningful: it says that the settled outcome has no file at this
// path.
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
  // Checked before the kind is looked up, so a missing or mistyped field is not mistaken for an
  // unknown word.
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
  // The pointer is tested before it is followed below. The identity is required, so a null that
  // read_identity would accept is refused here.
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
  // The plain fields are read first and tested together; only then are the two words turned into
  // enum values and the nested records read.
  if (!reader.ok()) return std::nullopt;
  auto parsed_type = conflict_type_from_text(type);
  auto parsed_state = resolution_state_from_text(state);
  // One unknown word refuses the conflict, and through read_list the whole draft.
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

// Checks shape and types only. Whether the values agree with each other, such as the counts with
// the lists, is left to validate_draft after the load.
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
  // Stops before the three lists, which are the large part, when a plain field is already bad.
  if (!reader.ok()) return std::nullopt;
  if (!read_list(reader, "paths", d.paths, vm::path_plan_from_json) ||
      !read_list(reader, "auto_resolutions", d.auto_resolutions, auto_resolution_from_json) ||
      !read_list(reader, "conflicts", d.conflicts, conflict_from_json)) {
    return std::nullopt;
  }
  if (!reader.finish()) return std::nullopt;
  return d;
}

// Text that is not strict JSON and JSON of the wrong shape give the same empty answer; the loader
// treats both as damage.
std::optional<MergeDraftV0> read_draft(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value) return std::nullopt;
  return draft_from_json(*value);
}

// ==== drafts database =====================================================================================

MergeConflictResult<Connection> open_connection() {
  // The row store takes its table as an argument. Each call from here names the drafts table and
  // has its error translated into a conflict error.
  auto db = merge_row_store::open_connection(kDraftsTable);
  if (!db) return std::unexpected(conflict_from_row_store(db.error()));
  return std::move(*db);
}

// Works on a connection that the caller owns and keeps open.
MergeConflictResult<void> initialize_schema(SQLite::Database& db) {
  auto done = merge_row_store::initialize_schema(db, kDraftsTable);
  if (!done) return std::unexpected(conflict_from_row_store(done.error()));
  return {};
}

MergeConflictResult<std::optional<StoredMergeDraft>> load_draft_with_connection(SQLite::Database& db,
                                                                                std::string_view project_id,
                                                                                std::string_view merge_id) {
  using Answer = std::optional<StoredMergeDraft>;
  // Damage, a missing row and a stored draft stay distinct in the answer: the preview builds a new
  // draft only for a missing row, not over a damaged one.
  auto row = merge_row_store::load(db, kDraftsTable, project_id, merge_id);
  if (!row) return std::unexpected(conflict_from_row_store(row.error()));
  if (!*row) return Answer();
  try {
    auto draft = read_draft((*row)->json);
    // Unreadable text is damage. A draft that reads but breaks a rule passes on validate_draft's
    // own code in the next line.
    if (!draft) return std::unexpected(MergeConflictError::integrity_failed);
    if (auto valid = validate_draft(*draft); !valid) return std::unexpected(valid.error());
    // A row holding the draft of another merge would have every later write
    // land on that merge's row.
    if (draft->merge_id != merge_id || draft->project_id != project_id) {
      return std::unexpected(MergeConflictError::integrity_failed);
    }
    // The revision comes from the row, as the JSON does not hold it. The caller hands it back as
    // the expected revision of the next write.
    return Answer(StoredMergeDraft{std::move(*draft), (*row)->revision});
  } catch (const std::exception&) {
    return std::unexpected(MergeConflictError::integrity_failed);
  }
}

MergeConflictResult<std::int64_t> persist_draft_with_connection(SQLite::Database& db, const MergeDraftV0& draft,
                                                                std::optional<std::int64_t> expected_revision) {
  // Checked before the write with the same rules as on load, so a draft the loader would refuse is
  // not stored.
  if (auto valid = validate_draft(draft); !valid) return std::unexpected(valid.error());
  auto text = draft_text(draft);
  if (!text) return std::unexpected(text.error());
  // The row's keys and time are taken from the draft itself, which keeps them equal to those
  // inside the text; the loader refuses a row where the ids differ. The expected revision is
  // absent for a first draft and the page's last seen one for a resolve.
  auto written = merge_row_store::persist(
      db, kDraftsTable, {draft.merge_id, draft.project_id, *text, draft.updated_at_unix_ms}, expected_revision);
  if (!written) return std::unexpected(conflict_from_row_store(written.error()));
  return *written;
}

// ==== the first draft =====================================================================================

namespace {

using guard::fail;

// Hashed ahead of the other parts, so these ids differ from hashes of the same parts made for
// another purpose. Changing it changes the id of every conflict built afterwards.
inline constexpr std::string_view kConflictIdTag = "z88_vellum_merge_conflict_v0";

// Unwraps a result or leaves the builder with its error. Meant for use inside a guard, which hands
// that error back as a value, so the builders need no test after each call.
template <class T>
T must(MergeConflictResult<T> result) {
  if (!result) fail(result.error());
  return std::move(*result);
}

// Only memory or a library fault throws past the reads, which answer values.
constexpr guard::Boundary guarded_reads{MergeConflictError::state_unavailable};

using Content = std::optional<std::vector<std::uint8_t>>;

// A view without a copy; it holds only while the vector lives and is unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The path in the base, ours and theirs states, in this order; all three are
// read before anything is tested, so a damaged version fails the build even
// where another version is missing.
std::array<Content, 3> read_versions(const MergePlanV0& plan, const std::string& path) {
  // Elements in braces are evaluated from left to right, so when several reads fail, the error of
  // the base is the one reported, then that of ours.
  return {must(materialized_bytes(plan.project_id, plan.base_state_root, path)),
          must(materialized_bytes(plan.project_id, plan.ours_state_root, path)),
          must(materialized_bytes(plan.project_id, plan.theirs_state_root, path))};
}

// std::unique removes equal neighbours only, so the sort has to come first. The fixed order also
// matters to conflict_id, which hashes the paths in the order given.
void sort_unique(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// Both sides moved the base file, to two or more places in all.
std::optional<std::vector<std::string>> rename_rename_paths(const std::vector<std::string>& ours_targets,
                                                            const std::vector<std::string>& theirs_targets) {
  // Ours moving "a" to "b" and theirs moving it to "c" gives "b" and "c", a conflict. If both
  // moved it to "b", the merged list has one entry and the sides agree.
  if (ours_targets.empty() || theirs_targets.empty()) return std::nullopt;
  std::vector<std::string> all = ours_targets;
  all.insert(all.end(), theirs_targets.begin(), theirs_targets.end());
  sort_unique(all);
  if (all.size() < 2) return std::nullopt;
  return all;
}

// Chooses the type from which versions exist, then from identities, and reads file contents only
// when neither decides. That order spares the state store for most structural conflicts and makes
// the later branches rely on all three versions being present.
MergeConflictV0 classify(const MergePlanV0& plan, const MergePathPlan& entry) {
  using T = MergeConflictType;
  const std::string& id = plan.merge_id;
  // Without a base the two sides can only have added the file. Both adding it is a collision; a
  // single addition marked as a conflict has no better name than unknown.
  if (!entry.base) {
    return conflict_from_path(id, entry, entry.ours && entry.theirs ? T::path_collision : T::unknown, {});
  }
  const auto ours_targets = base_rename_targets(plan.paths, entry.relative_path, *entry.base, MergeSide::ours);
  const auto theirs_targets = base_rename_targets(plan.paths, entry.relative_path, *entry.base, MergeSide::theirs);
  // Ours no longer has the file while theirs does. If ours holds the unchanged base file at "b",
  // this is a rename against a change with "b" as related path; if it is found nowhere else, ours
  // deleted it.
  if (!entry.ours && entry.theirs) {
    if (!ours_targets.empty()) return conflict_from_path(id, entry, T::rename_modify, ours_targets);
    return conflict_from_path(id, entry, T::delete_modify, {});
  }
  // The mirror case, so the targets of theirs decide.
  if (entry.ours && !entry.theirs) {
    if (!theirs_targets.empty()) return conflict_from_path(id, entry, T::rename_modify, theirs_targets);
    return conflict_from_path(id, entry, T::delete_modify, {});
  }
  // Gone on both sides, which is a conflict of renames only if the two sides' targets differ.
  if (!entry.ours && !entry.theirs) {
    if (auto related = rename_rename_paths(ours_targets, theirs_targets)) {
      return conflict_from_path(id, entry, T::rename_rename, std::move(*related));
    }
    return conflict_from_path(id, entry, T::unknown, {});
  }
  // Hashes only: one content whose flag the two sides set differently.
  if (entry.ours->blob_hash == entry.theirs->blob_hash && entry.ours->blob_hash == entry.base->blob_hash &&
      entry.ours->executable != entry.theirs->executable) {
    return conflict_from_path(id, entry, T::mode_or_symlink, {});
  }
  // All three versions exist in the plan by now, but the states may still answer no file for one;
  // the test below then gives binary.
  const auto contents = read_versions(plan, entry.relative_path);
  // One version that is missing or not valid UTF-8 is enough to rule out text, and with it a
  // manual resolution, which kind_allowed grants to content conflicts alone.
  const bool text = std::all_of(contents.begin(), contents.end(), [](const Content& content) {
    return content && text::valid_utf8(as_text(*content));
  });
  return conflict_from_path(id, entry, text ? T::content : T::binary, {});
}

// Orders by path, then by the declared order of the types, then by id. Equal conflicts end up side
// by side, as build_conflicts needs for removing duplicates.
bool conflict_before(const MergeConflictV0& a, const MergeConflictV0& b) {
  if (a.relative_path != b.relative_path) return a.relative_path < b.relative_path;
  if (a.conflict_type != b.conflict_type) return a.conflict_type < b.conflict_type;
  return a.conflict_id < b.conflict_id;
}

// Every kind but ours counts as theirs, so manual text has to be handled before this is called, as
// resolution_result does.
std::optional<MergeFileIdentity> side_of(const MergePathPlan& entry, MergeResolutionKind kind) {
  return kind == MergeResolutionKind::ours ? entry.ours : entry.theirs;
}

}  // namespace

MergeConflictResult<StoredMergeDraft> create_merge_draft(const MergePlanV0& plan) {
  return guard::guarded(MergeConflictError::store_failed, [&]() -> MergeConflictResult<StoredMergeDraft> {
    // One reading serves as both creation and update time, so the two are equal in a new draft. It
    // is taken before the costly reads, and a failing clock ends the build early.
    const auto now = clock::now_unix_ms();
    if (!now) fail(MergeConflictError::store_failed);
    auto autos = must(build_auto_resolutions(plan));
    auto conflicts = must(build_conflicts(plan));
    // Holds views into the paths of `autos`, so it is used up before that list is moved into the
    // draft.
    std::set<std::string_view> merged;
    for (const auto& resolution : autos) merged.insert(resolution.relative_path);
    // A line merge settles content and nothing else. If "a" was merged, its content conflict goes,
    // but a directory_file conflict at "a" stays for the page to settle.
    std::erase_if(conflicts, [&](const MergeConflictV0& conflict) {
      return conflict.conflict_type == MergeConflictType::content && merged.contains(conflict.relative_path);
    });

    MergeDraftV0 draft;
    draft.schema_version = std::string(kDraftSchemaVersion);
    draft.merge_id = plan.merge_id;
    draft.project_id = plan.project_id;
    draft.base_state_root = plan.base_state_root;
    draft.ours_timeline_id = plan.ours_timeline_id;
    draft.ours_state_root = plan.ours_state_root;
    draft.theirs_timeline_id = plan.theirs_timeline_id;
    draft.theirs_state_root = plan.theirs_state_root;
    // Must equal the number of paths, or validate_draft refuses the draft when it is persisted.
    draft.plan_path_count = plan.path_count;
    draft.paths = plan.paths;
    draft.auto_resolutions = std::move(autos);
    draft.conflicts = std::move(conflicts);
    // Nothing has been settled yet, so every conflict in the list counts as open.
    draft.unresolved_required_conflicts = draft.conflicts.size();
    draft.created_at_unix_ms = *now;
    draft.updated_at_unix_ms = *now;

    // Opened only now, after every read: the connection is held for the write alone.
    auto db = must(open_connection());
    // No expected revision is passed, because the caller has seen no earlier draft.
    const std::int64_t revision = must(persist_draft_with_connection(*db, draft, std::nullopt));
    return StoredMergeDraft{std::move(draft), revision};
  });
}

// Collects from three passes: paths the plan marks as conflicts, base files that both sides moved
// apart, and files standing where another result needs a directory. The passes may find the same
// conflict twice, which the ids reveal at the end.
MergeConflictResult<std::vector<MergeConflictV0>> build_conflicts(const MergePlanV0& plan) {
  return guarded_reads([&]() -> MergeConflictResult<std::vector<MergeConflictV0>> {
    std::vector<MergeConflictV0> conflicts;
    for (const auto& entry : plan.paths) {
      if (entry.decision == MergePathDecision::conflict) conflicts.push_back(classify(plan, entry));
    }
    // Looks at files gone from both sides whatever the plan decided about them, since each
    // deletion alone may look agreed. A path already classified as rename_rename above yields the
    // same id here and is dropped as a duplicate.
    for (const auto& entry : plan.paths) {
      if (!entry.base || entry.ours || entry.theirs) continue;
      auto related = rename_rename_paths(
          base_rename_targets(plan.paths, entry.relative_path, *entry.base, MergeSide::ours),
          base_rename_targets(plan.paths, entry.relative_path, *entry.base, MergeSide::theirs));
      if (related) {
        conflicts.push_back(
            conflict_from_path(plan.merge_id, entry, MergeConflictType::rename_rename, std::move(*related)));
      }
    }
    const auto results = planned_result_paths(plan.paths);
    for (std::size_t i = 0; i < results.size(); ++i) {
      // The slash keeps plain name prefixes out: "a" clashes with "a/b" but not with "ab".
      const std::string prefix = results[i] + "/";
      // Every later path: "a-b" sorts between "a" and "a/b".
      for (std::size_t j = i + 1; j < results.size(); ++j) {
        // Skips and goes on instead of stopping, because nested paths need not follow their parent
        // directly.
        if (!results[j].starts_with(prefix)) continue;
        MergeConflictV0 conflict;
        // One conflict for each pair, with the file as the main path and the nested one as
        // related. Results "a", "a/b" and "a/c" give two conflicts, both at "a", whose ids differ
        // by the related path.
        conflict.conflict_id =
            conflict_id(plan.merge_id, MergeConflictType::directory_file, results[i], {results[j]});
        conflict.merge_id = plan.merge_id;
        conflict.conflict_type = MergeConflictType::directory_file;
        conflict.relative_path = results[i];
        conflict.related_paths = {results[j]};
        conflicts.push_back(std::move(conflict));
      }
    }
    // The sort must precede the removal of duplicates, which compares neighbours. It also makes
    // the list independent of the order of the passes.
    std::stable_sort(conflicts.begin(), conflicts.end(), conflict_before);
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end(),
                                [](const MergeConflictV0& a, const MergeConflictV0& b) {
                                  return a.conflict_id == b.conflict_id;
                                }),
                    conflicts.end());
    return conflicts;
  });
}

// Finds where one side put the unchanged base file: at other paths that have no base version and
// whose identity on that side equals the base. A file both moved and edited is not found and
// appears as deleted. The callers use the answer for a side that lost the original path, which is
// why an equal copy may count as a move.
std::vector<std::string> base_rename_targets(const std::vector<MergePathPlan>& paths, std::string_view relative_path,
                                             const MergeFileIdentity& base, MergeSide side) {
  std::vector<std::string> targets;
  for (const auto& entry : paths) {
    if (entry.relative_path == relative_path || entry.base) continue;
    const auto& version = side == MergeSide::ours ? entry.ours : entry.theirs;
    if (version && *version == base) targets.push_back(entry.relative_path);
  }
  sort_unique(targets);
  return targets;
}

// The paths that will hold a file whatever the page chooses. Conflicts are left out because their
// outcome is open, and deletions because they have no result: with "a" deleted, a new "a/b" does
// not clash.
std::vector<std::string> planned_result_paths(const std::vector<MergePathPlan>& paths) {
  std::vector<std::string> out;
  for (const auto& entry : paths) {
    if (entry.decision != MergePathDecision::conflict && entry.result) out.push_back(entry.relative_path);
  }
  sort_unique(out);
  return out;
}

// The related paths are sorted before the id is made, so the same set in another order gives the
// same conflict. The id must also be made before the list is moved into the record.
MergeConflictV0 conflict_from_path(std::string_view merge_id, const MergePathPlan& entry, MergeConflictType type,
                                   std::vector<std::string> related_paths) {
  sort_unique(related_paths);
  MergeConflictV0 conflict;
  conflict.conflict_id = conflict_id(merge_id, type, entry.relative_path, related_paths);
  conflict.merge_id = std::string(merge_id);
  conflict.conflict_type = type;
  conflict.relative_path = entry.relative_path;
  conflict.related_paths = std::move(related_paths);
  // The three versions are copied into the conflict, so resolution_result can later take the
  // chosen one from it.
  conflict.base = entry.base;
  conflict.ours = entry.ours;
  conflict.theirs = entry.theirs;
  conflict.resolution_state = MergeResolutionState::open;
  return conflict;
}

// Derives the id from the conflict's content, so building the same merge again gives the same ids.
// For merge M, a content conflict at "a" hashes the tag, "M", "Content", "a" and an empty last
// part, joined by line feeds; related paths "b" and "c" would make that ending "b", a line feed,
// "c".
std::string conflict_id(std::string_view merge_id, MergeConflictType type, std::string_view relative_path,
                        const std::vector<std::string>& related_paths) {
  hash::Sha256 sha;
  sha.update(kConflictIdTag);
  for (std::string_view part : {merge_id, conflict_type_id_text(type), relative_path}) {
    // The separator keeps neighbouring parts apart; without it "a" then "bc" would hash like "ab"
    // then "c".
    sha.update("\n");
    sha.update(part);
  }
  // The related paths are the last part: with none, the text ends with the
  // line feed after the path.
  sha.update("\n");
  for (std::size_t i = 0; i < related_paths.size(); ++i) {
    if (i > 0) sha.update("\n");
    sha.update(related_paths[i]);
  }
  return sha.finish_hex();
}

// Works out what a choice means for each path involved and changes nothing itself: the caller
// stores the answer in the conflict. Ours and theirs look up existing versions, while manual text
// creates a new file identity.
MergeConflictResolution resolution_result(MergeResolutionKind kind, const MergeConflictV0& conflict,
                                          const std::vector<MergePathPlan>& paths, std::string_view manual_utf8,
                                          bool manual_executable) {
  MergeConflictResolution resolution;
  resolution.kind = kind;
  if (kind == MergeResolutionKind::manual_utf8) {
    // The identity describes the text exactly as given, with its size in bytes. It is copied into
    // the result first and moved into the path results after that.
    MergeFileIdentity identity{hash::sha256_hex(manual_utf8), manual_utf8.size(), manual_executable};
    resolution.result = identity;
    resolution.manual_utf8 = std::string(manual_utf8);
    resolution.path_results = {{conflict.relative_path, std::move(identity)}};
    return resolution;
  }
  resolution.result = kind == MergeResolutionKind::ours ? conflict.ours : conflict.theirs;
  // The related paths are decided together with the main one. Say ours moved "a" to "b" while
  // theirs edited "a" and has no "b": OURS gives no file at "a" and ours at "b", THEIRS gives the
  // edited "a" and no file at "b".
  std::vector<std::string> decided = conflict.related_paths;
  decided.push_back(conflict.relative_path);
  sort_unique(decided);
  for (auto& path : decided) {
    auto entry = std::find_if(paths.begin(), paths.end(),
                              [&](const MergePathPlan& plan_path) { return plan_path.relative_path == path; });
    std::optional<MergeFileIdentity> result;
    // A path without a plan entry keeps an empty result, the same as a side that has no file
    // there.
    if (entry != paths.end()) result = side_of(*entry, kind);
    resolution.path_results.push_back({std::move(path), std::move(result)});
  }
  return resolution;
}

// ==== line merge ==========================================================================================

MergeConflictResult<std::vector<MergeAutoResolutionV0>> build_auto_resolutions(const MergePlanV0& plan) {
  return guarded_reads([&]() -> MergeConflictResult<std::vector<MergeAutoResolutionV0>> {
    std::vector<MergeAutoResolutionV0> out;
    for (const auto& entry : plan.paths) {
      // A line merge needs a common origin and two changed versions of it, so additions, deletions
      // and renames are passed over.
      if (entry.decision != MergePathDecision::conflict || !entry.base || !entry.ours || !entry.theirs) continue;
      // Line edits cannot decide between two different flags. With equal flags the result below
      // can take the one of ours for both.
      if (entry.ours->executable != entry.theirs->executable) continue;
      // The limit is tested on the bytes read, not on the plan's lengths.
      const auto contents = read_versions(plan, entry.relative_path);
      // A version that is missing, too large or not valid UTF-8 makes the path unfit. It is
      // skipped without an error and stays a conflict, as build_conflicts works from the plan on
      // its own.
      const bool usable = std::all_of(contents.begin(), contents.end(), [](const Content& content) {
        return content && content->size() <= kMaxLineMergeBytes && text::valid_utf8(as_text(*content));
      });
      if (!usable) continue;
      // The contents stand in the order of read_versions: base, ours, theirs.
      auto merged = try_non_overlapping_text_merge(as_text(*contents[0]), as_text(*contents[1]),
                                                   as_text(*contents[2]));
      if (!merged) continue;
      // Hash and size are taken before the text is moved into the list by the next line.
      MergeFileIdentity result{hash::sha256_hex(*merged), merged->size(), entry.ours->executable};
      out.push_back({entry.relative_path, std::move(result), std::move(*merged)});
    }
    // validate_draft demands strictly rising paths, so both the sort and the removal of duplicates
    // are needed for the draft to be stored.
    std::stable_sort(out.begin(), out.end(), [](const MergeAutoResolutionV0& a, const MergeAutoResolutionV0& b) {
      return a.relative_path < b.relative_path;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const MergeAutoResolutionV0& a, const MergeAutoResolutionV0& b) {
                            return a.relative_path == b.relative_path;
                          }),
              out.end());
    return out;
  });
}

// Merges two versions when each differs from the base in one stretch and the stretches do not
// touch. On a base of 5 lines, ours changing the 2nd and theirs the 4th gives the ranges 1 to 2
// and 3 to 4, and 2 < 3 allows the merge. Had theirs changed the 3rd, its range would start at 2,
// and no value is returned.
std::optional<std::string> try_non_overlapping_text_merge(std::string_view base, std::string_view ours,
                                                          std::string_view theirs) {
  // The lines are views into the three arguments; text is copied only when the merged string is
  // put together.
  const auto base_lines = split_lines(base);
  const auto ours_lines = split_lines(ours);
  const auto theirs_lines = split_lines(theirs);
  auto ours_edit = single_text_edit(base_lines, ours_lines);
  // No edit means that this side equals the base. Such a pair is left to the caller as not merged.
  if (!ours_edit) return std::nullopt;
  auto theirs_edit = single_text_edit(base_lines, theirs_lines);
  if (!theirs_edit) return std::nullopt;
  // At least one base line that neither side touched must lie between them.
  if (!(ours_edit->end < theirs_edit->start || theirs_edit->end < ours_edit->start)) return std::nullopt;

  // The later edit first, so the earlier one's indices still name base lines.
  const TextEdit& later = ours_edit->start > theirs_edit->start ? *ours_edit : *theirs_edit;
  // The two starts cannot be equal here: an edit does not end before it starts, so equal starts
  // would have failed the gap test above.
  const TextEdit& earlier = ours_edit->start > theirs_edit->start ? *theirs_edit : *ours_edit;
  // Copies the views and not the text, leaving the base lines as they are.
  std::vector<std::string_view> lines = base_lines;
  for (const TextEdit* edit : {&later, &earlier}) {
    // The positions are worked out anew for each edit, because the insertion of the edit before
    // may have moved the vector's storage.
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(edit->start);
    const auto last = lines.begin() + static_cast<std::ptrdiff_t>(edit->end);
    // The erase returns the place where the old lines stood, which is where the replacement
    // belongs. For a pure insertion the range is empty and nothing is removed.
    const auto at = lines.erase(first, last);
    lines.insert(at, edit->replacement.begin(), edit->replacement.end());
  }
  std::string merged;
  std::size_t size = 0;
  for (auto line : lines) size += line.size();
  merged.reserve(size);
  // The lines still carry their line feeds, so joining them needs no separator and a missing final
  // line feed stays missing.
  for (auto line : lines) merged.append(line);
  return merged;
}

std::optional<TextEdit> single_text_edit(const std::vector<std::string_view>& base,
                                         const std::vector<std::string_view>& side) {
  if (base == side) return std::nullopt;
  const std::size_t b = base.size();
  const std::size_t s = side.size();
  std::size_t lead = 0;
  while (lead < std::min(b, s) && base[lead] == side[lead]) ++lead;
  // Leading lines are counted first, so a line that could be either is leading.
  std::size_t trail = 0;
  while (trail < std::min(b - lead, s - lead) && base[b - 1 - trail] == side[s - 1 - trail]) ++trail;
  TextEdit edit;
  edit.start = lead;
  edit.end = b - trail;
  edit.replacement.assign(side.begin() + static_cast<std::ptrdiff_t>(lead),
                          side.begin() + static_cast<std::ptrdiff_t>(s - trail));
  return edit;
}

// Each line keeps its line feed: "a\nb" gives "a\n" and "b", "a\n" gives one line, and empty text
// gives none. A last line with and without its feed therefore differ, and a carriage return counts
// as part of the line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace vellum_merge_conflict
}  // namespace pavo
