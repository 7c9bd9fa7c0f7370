/*
 * Turns a fully decided merge draft into a stored and verified state with a revisioned record, and
 * later moves that record to completed through the ledger. The draft is first reduced to one map
 * of paths to file identities plus the merge's own texts; preparation stores that map as a state,
 * and made_from derives a root from the same map to tell whether a record still matches its draft.
 * Records are validated on both sides of their database row, and the revision read with a row is
 * what the next write must name. Completion works across three stores without a shared
 * transaction, so the order of its steps is what makes a retry possible.
 */
#include "merge/vellum_merge_result.h"

#include <set>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "core/clock.h"
#include "core/guard.h"
#include "core/hash.h"
#include "ledger/vellum_store.h"

namespace pavo {

namespace {

using guard::fail;
using json::Json;
using json::OrderedJson;
using E = MergeResultError;

// Bodies wrapped in this may leave through fail at any depth of helper calls, and the function
// still answers a MergeResultOutcome. Outcome functions that are not wrapped return
// std::unexpected by hand and catch what they must themselves.
constexpr guard::Boundary guarded_result{E::store_failed};

// Unwraps an outcome inside a guarded body: the value is moved out, and an error goes on under its
// own code. It relies on fail not returning, since the next line reads the value unchecked.
template <class T>
T must_result(MergeResultOutcome<T> result) {
  if (!result) fail(result.error());
  return std::move(*result);
}

// Separate overload because there is no value to move out; a call made just for its check, such as
// validation, still has to stop the body.
void must_result(MergeResultOutcome<void> result) {
  if (!result) fail(result.error());
}

// A revision conflict keeps its own code so that a caller can tell a lost race from a broken
// store. There is no default label, so a compiler that checks switches can point at an enumerator
// added later.
E result_from_row_store(RowStoreError error) {
  switch (error) {
    case RowStoreError::revision_conflict:
      return E::conflict;
    case RowStoreError::integrity_failed:
      return E::integrity_failed;
    case RowStoreError::store_failed:
      break;
  }
  return E::store_failed;
}

// The preparation's reading of a state-store failure: only damaged data is
// told apart; an unusable store is as good as a missing state.
E from_state_store(StateStoreError error) {
  switch (error) {
    case StateStoreError::conflict:
      return E::conflict;
    case StateStoreError::integrity_failed:
      return E::integrity_failed;
    // An argument the state store refuses gets the same answer as a failed store, and the same one
    // prepare_merge_result gives for a root that has no stored state.
    case StateStoreError::invalid:
    case StateStoreError::store_failed:
      break;
  }
  return E::state_unavailable;
}

// An event the ledger cannot accept, by form or by version, becomes invalid; one that clashes with
// what the ledger holds becomes conflict. Completion uses this for its ingest step.
E from_ledger(StoreError error) {
  switch (error) {
    case StoreError::vellum_invalid:
    case StoreError::vellum_version_unsupported:
      return E::invalid;
    case StoreError::vellum_integrity_conflict:
      return E::conflict;
    case StoreError::vellum_integrity_failed:
      return E::integrity_failed;
    case StoreError::vellum_store_failed:
      break;
  }
  return E::store_failed;
}

// The counterpart of must_result for state store calls, which carry another error type: the error
// is translated before it leaves the body.
template <class T>
T must_result_state(StateResult<T> result) {
  if (!result) fail(from_state_store(result.error()));
  return std::move(*result);
}

// Accepts exactly the text form of a SHA-256 digest in lower case. Upper case is refused because
// hashes are compared and used as map keys as plain text, so "AB.." and "ab.." would count as two
// different blobs.
bool lowercase_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every identity is proven well-formed as it enters the map.
void put(std::map<std::string, MergeFileIdentity>& files, const std::string& path, const MergeFileIdentity& identity) {
  if (!lowercase_hash(identity.blob_hash)) fail(E::integrity_failed);
  // Replacing matters here: frozen_result_map calls this several times for one path and relies on
  // the last call winning. A plain insert would keep the first identity.
  files.insert_or_assign(path, identity);
}

// A merge text proven against the identity the draft gives it.
void put_text(std::map<std::string, std::string>& contents, const MergeFileIdentity& identity,
              const std::string& text) {
  // The length is compared first, so a text of the wrong size fails without being hashed.
  if (text.size() != identity.byte_len || hash::sha256_hex(text) != identity.blob_hash) fail(E::integrity_failed);
  // Two files with the same content share one entry. Keeping the first is enough, because both
  // texts were just proven against the same hash.
  contents.emplace(identity.blob_hash, text);
}

// The paths a resolution must decide: the conflict's own, and its related
// paths unless the resolution is a manual text (which decides its own path only).
void check_resolution_paths(const MergeConflictV0& conflict, const MergeConflictResolution& resolution) {
  if (resolution.path_results.empty()) fail(E::integrity_failed);
  // The sets hold views into the conflict and the resolution, which outlive them. A related path
  // that repeats the conflict's own path folds into one entry.
  std::set<std::string_view> expected{conflict.relative_path};
  // For a conflict at "a.txt" with the related path "b.txt", a manual text must name exactly
  // "a.txt", while every other kind must name both.
  if (resolution.kind != MergeResolutionKind::manual_utf8) {
    expected.insert(conflict.related_paths.begin(), conflict.related_paths.end());
  }
  std::set<std::string_view> named;
  for (const auto& path : resolution.path_results) {
    // A repeated path has to be caught here, because the set comparison below cannot see it. Let
    // through, the later of two contradicting results would silently win.
    if (!named.insert(path.relative_path).second) fail(E::integrity_failed);
  }
  // Equality refuses both directions: a path left undecided and a path the conflict does not
  // cover.
  if (named != expected) fail(E::integrity_failed);
}

// A folder cannot hold a file at P and another below "P/". Such a tree could
// be stored but never written into the project folder, so the user must
// resolve differently. Paths between P and "P/" in byte order ("P-x", "P.x")
// are passed over by starting at "P/" itself.
bool file_below_file(const std::map<std::string, MergeFileIdentity>& files) {
  // One lookup per file is enough because the map is sorted. With "a", "a-x" and "a/b", the search
  // for "a/" skips "a-x", since '-' sorts before '/', and lands on "a/b", which is a hit. With "a"
  // and "ab" it lands on "ab", which lacks the prefix, so the tree passes.
  for (const auto& [path, identity] : files) {
    const std::string prefix = path + "/";
    const auto below = files.lower_bound(prefix);
    if (below != files.end() && below->first.starts_with(prefix)) return true;
  }
  return false;
}

// The kind and ref pair in which completion_event names timelines and states to the ledger.
Json ref(std::string_view kind, std::string_view value) {
  return Json{{"kind", std::string(kind)}, {"ref", std::string(value)}};
}

}  // namespace

// Callers see these texts, so they must stay as they are. The return after the switch covers a
// value outside the enumerators.
std::string_view code(MergeResultError error) {
  switch (error) {
    case E::invalid:
      return "vellum_merge_result_invalid";
    case E::conflict:
      return "vellum_merge_result_conflict";
    case E::store_failed:
      return "vellum_merge_result_store_failed";
    case E::integrity_failed:
      return "vellum_merge_result_integrity_failed";
    case E::state_unavailable:
      return "vellum_merge_result_state_unavailable";
  }
  return "vellum_merge_result_invalid";
}

namespace vellum_merge_result {

// These texts are also the stored form of the status. Changing one makes existing rows unreadable:
// status_from_text no longer finds it, and loading answers integrity_failed.
std::string_view status_text(MergePreparedStatus status) {
  switch (status) {
    case MergePreparedStatus::prepared:
      return "PREPARED";
    case MergePreparedStatus::completed:
      return "COMPLETED";
    case MergePreparedStatus::aborted:
      break;
  }
  return "ABORTED";
}

// Inverts status_text by trying each status, so the texts are written in one place. The match is
// exact, and a new status must join this list or its records cannot be read back.
std::optional<MergePreparedStatus> status_from_text(std::string_view text) {
  for (auto status : {MergePreparedStatus::prepared, MergePreparedStatus::completed, MergePreparedStatus::aborted}) {
    if (status_text(status) == text) return status;
  }
  return std::nullopt;
}

// Built once on first use, and the reference stays valid afterwards. completion_event spells out
// the same five kinds in the same order, so a change here needs one there too.
const std::vector<std::string>& relation_kinds() {
  static const std::vector<std::string> kinds = {"merge_base", "merge_ours", "merge_theirs", "merge_result",
                                                 "pre_merge_state"};
  return kinds;
}

// ==== preparation =========================================================================================

MergeResultOutcome<FrozenResultMap> frozen_result_map(const MergeDraftV0& draft) {
  return guarded_result([&]() -> MergeResultOutcome<FrozenResultMap> {
    // The draft's counter and each conflict's state are separate fields, so both are checked;
    // either one showing open work makes the draft incomplete.
    if (draft.unresolved_required_conflicts != 0) fail(E::conflict);
    for (const auto& conflict : draft.conflicts) {
      if (conflict.resolution_state == MergeResolutionState::open) fail(E::conflict);
    }

    FrozenResultMap frozen;
    auto& files = frozen.files;
    for (const auto& entry : draft.paths) {
      // A plan entry without a result adds nothing; its path appears in the tree only if a line
      // merge or a resolution below supplies it.
      if (entry.result) put(files, entry.relative_path, *entry.result);
    }
    for (const auto& resolution : draft.auto_resolutions) put(files, resolution.relative_path, resolution.result);
    // Later conflicts override earlier ones, and every conflict the plan and
    // the line merge for the paths it decides.
    for (const auto& conflict : draft.conflicts) {
      // Not being open does not prove that a resolution is present. The second loop over the
      // conflicts dereferences it unchecked and depends on this test.
      if (!conflict.resolution) fail(E::conflict);
      check_resolution_paths(conflict, *conflict.resolution);
      for (const auto& path : conflict.resolution->path_results) {
        if (path.result) {
          put(files, path.relative_path, *path.result);
        } else {
          // A decided path without a result means the merged tree has no such file. If one
          // conflict gives "a" a file and a later one gives it none, "a" is gone; erasing a path
          // that was not there does nothing.
          files.erase(path.relative_path);
        }
      }
    }

    for (const auto& resolution : draft.auto_resolutions) {
      // Texts are gathered even for paths that a conflict has since overridden. The extra entries
      // do no harm, because preparation looks up just the hashes the store lacks.
      put_text(frozen.contents, resolution.result, resolution.merged_utf8);
    }
    for (const auto& conflict : draft.conflicts) {
      const auto& resolution = *conflict.resolution;
      if (!resolution.manual_utf8) continue;
      // A manual text without an identity could not be proven, so it is refused rather than hashed
      // and taken as given.
      if (!resolution.result) fail(E::integrity_failed);
      put_text(frozen.contents, *resolution.result, *resolution.manual_utf8);
    }

    // This must wait until all overrides and removals are done. A plan with "a" and "a/b" is
    // acceptable once a resolution removes "a", and checking earlier would refuse it.
    if (file_below_file(files)) fail(E::conflict);
    return frozen;
  });
}

// The map's order becomes the order of the inputs, so the same set of files gives the same
// sequence however the draft listed them.
std::vector<StateIdentityInput> identities(const std::map<std::string, MergeFileIdentity>& files) {
  std::vector<StateIdentityInput> out;
  out.reserve(files.size());
  for (const auto& [path, identity] : files) {
    out.push_back({path, identity.blob_hash, identity.byte_len, identity.executable});
  }
  return out;
}

MergeResultOutcome<StoredMergeResult> prepare_merge_result(const MergeDraftV0& draft,
                                                           std::optional<std::int64_t> replacing) {
  return guarded_result([&]() -> MergeResultOutcome<StoredMergeResult> {
    // Everything that can be wrong with the draft itself is found here, before any store is
    // touched.
    FrozenResultMap frozen = must_result(frozen_result_map(draft));

    // All three are read before their policies are compared: a missing state
    // answers before a policy that differs.
    std::vector<std::string> policies;
    for (const auto* root : {&draft.base_state_root, &draft.ours_state_root, &draft.theirs_state_root}) {
      auto stored = must_result_state(vellum_state_store::get_stored_state(draft.project_id, *root));
      if (!stored) fail(E::state_unavailable);
      policies.push_back(std::move(stored->coverage_policy_version));
    }
    // The new state is stored under a single coverage policy, so all three sources must share it.
    // Comparing both sides with the base is enough: "v1", "v1", "v2" is a conflict at the last
    // comparison.
    if (policies[1] != policies[0] || policies[2] != policies[0]) fail(E::conflict);
    const std::string coverage_policy = policies[0];

    const std::vector<StateIdentityInput> inputs = identities(frozen.files);
    const std::set<std::string> missing = must_result_state(vellum_state_store::missing_state_blob_hashes(inputs));
    // Only the contents the store lacks are handed over; each must come from
    // the merge's own texts.
    MissingBlobs blobs;
    for (const auto& hash : missing) {
      auto text = frozen.contents.find(hash);
      // A hash found neither in the store nor among the merge's texts has no bytes to be stored
      // from. Stopping here keeps an incomplete tree from reaching the store.
      if (text == frozen.contents.end()) fail(E::integrity_failed);
      blobs.emplace(hash, std::vector<std::uint8_t>(text->second.begin(), text->second.end()));
    }
    const StoredState state = must_result_state(
        vellum_state_store::store_state_from_identities(draft.project_id, coverage_policy, inputs, blobs));

    // From here on a failure leaves the state stored with nothing pointing at it.
    const StateVerification verified =
        must_result_state(vellum_state_store::verify_state_fresh(draft.project_id, state.state_root));
    // Both conditions are needed: a state reported as restorable with 2 files checked out of 3
    // still fails, because one file was not looked at.
    if (verified.availability != StateAvailability::restorable || verified.checked_files != state.file_count) {
      fail(E::integrity_failed);
    }
    // The clock is read once, so both times of the record are equal and pass the order check in
    // validate_prepared. A record written over an older one also starts with this new creation
    // time.
    const std::int64_t now = must_result(now_ms());

    MergePreparedResultV0 result;
    result.schema_version = std::string(kResultSchemaVersion);
    result.merge_id = draft.merge_id;
    result.project_id = draft.project_id;
    result.result_state_root = state.state_root;
    result.pre_merge_state_root = draft.ours_state_root;
    result.coverage_policy_version = state.coverage_policy_version;
    result.file_count = verified.checked_files;
    result.total_bytes = state.total_bytes;
    result.status = MergePreparedStatus::prepared;
    // The fields are filled by position and nearly all are strings, so reordering
    // MergeProvenanceV0 would swap values without a compile error. The ours root appears twice on
    // purpose: as a side of the merge and as the state before it.
    result.provenance = MergeProvenanceV0{draft.merge_id,
                                          draft.project_id,
                                          draft.base_state_root,
                                          draft.ours_timeline_id,
                                          draft.ours_state_root,
                                          draft.theirs_timeline_id,
                                          draft.theirs_state_root,
                                          state.state_root,
                                          draft.ours_state_root,
                                          std::string(kCompletedAction),
                                          relation_kinds()};
    result.created_at_unix_ms = now;
    result.updated_at_unix_ms = now;

    auto db = must_result(open_connection());
    // The record is moved into the answer on the next line, so it has to be written first.
    const std::int64_t revision = must_result(persist_with_connection(*db, result, replacing));
    return StoredMergeResult{std::move(result), revision};
  });
}

MergeResultOutcome<bool> made_from(const MergePreparedResultV0& result, const MergeDraftV0& draft) {
  // Stores nothing; it derives the root the draft would have now and compares. A draft that has
  // become incomplete comes back as an error, not as false, because frozen_result_map fails inside
  // the guarded body.
  return guarded_result([&]() -> MergeResultOutcome<bool> {
    const FrozenResultMap frozen = must_result(frozen_result_map(draft));
    std::vector<StateManifestEntry> entries;
    entries.reserve(frozen.files.size());
    std::uint64_t total_bytes = 0;
    for (const auto& [path, identity] : frozen.files) {
      // A tree this large could not have been stored.
      if (__builtin_add_overflow(total_bytes, identity.byte_len, &total_bytes)) return false;
      entries.push_back({path, identity.blob_hash, identity.byte_len, identity.executable});
    }
    // The policy comes from the record and not from the draft's states, so the comparison turns on
    // the files alone.
    const ManifestParts parts =
        must_result_state(vellum_state_store::manifest_parts(result.coverage_policy_version, entries, total_bytes));
    return vellum_state_store::state_root(parts.manifest_json) == result.result_state_root;
  });
}

// ==== records and their database ==========================================================================

MergeResultOutcome<void> validate_prepared(const MergePreparedResultV0& r) {
  const auto invalid = std::unexpected(E::invalid);
  if (r.schema_version != kResultSchemaVersion) return invalid;
  // Lengths only: the characters of ids and roots are the preparation's to get right.
  if (r.merge_id.size() != 64) return invalid;
  if (r.project_id.empty()) return invalid;
  if (r.result_state_root.size() != 64 || r.pre_merge_state_root.size() != 64) return invalid;
  if (r.coverage_policy_version.empty()) return invalid;
  const MergeProvenanceV0& p = r.provenance;
  // These four values are held twice and must agree. The ledger event takes its state references
  // from the provenance, while the state link uses the record's own root; a difference would tie
  // the event to another state than the one it names.
  if (p.merge_id != r.merge_id || p.project_id != r.project_id || p.result_state_root != r.result_state_root ||
      p.pre_merge_state_root != r.pre_merge_state_root) {
    return invalid;
  }
  // Equal times are allowed, as a fresh record has them. Created at 1000 and updated at 999 is
  // refused, which is also how a completion time that is too early gets caught.
  if (r.created_at_unix_ms <= 0 || r.updated_at_unix_ms < r.created_at_unix_ms) return invalid;
  return {};
}

// The keys must match provenance_from_json one for one. Since the reader refuses missing and
// unknown keys, adding a field here also makes rows written before it unreadable.
OrderedJson to_json(const MergeProvenanceV0& p) {
  OrderedJson out = OrderedJson::object();
  out["merge_id"] = p.merge_id;
  out["project_id"] = p.project_id;
  out["base_state_root"] = p.base_state_root;
  out["ours_timeline_id"] = p.ours_timeline_id;
  out["ours_state_root"] = p.ours_state_root;
  out["theirs_timeline_id"] = p.theirs_timeline_id;
  out["theirs_state_root"] = p.theirs_state_root;
  out["result_state_root"] = p.result_state_root;
  out["pre_merge_state_root"] = p.pre_merge_state_root;
  out["canonical_action_after_materialization"] = p.canonical_action_after_materialization;
  out["relation_kinds"] = p.relation_kinds;
  return out;
}

// result_from_json must read the same keys. The status goes out as its text and the provenance as
// a nested object.
OrderedJson to_json(const MergePreparedResultV0& r) {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = r.schema_version;
  out["merge_id"] = r.merge_id;
  out["project_id"] = r.project_id;
  out["result_state_root"] = r.result_state_root;
  out["pre_merge_state_root"] = r.pre_merge_state_root;
  out["coverage_policy_version"] = r.coverage_policy_version;
  out["file_count"] = r.file_count;
  out["total_bytes"] = r.total_bytes;
  out["status"] = status_text(r.status);
  out["provenance"] = to_json(r.provenance);
  out["created_at_unix_ms"] = r.created_at_unix_ms;
  out["updated_at_unix_ms"] = r.updated_at_unix_ms;
  return out;
}

MergeResultOutcome<std::string> result_text(const MergePreparedResultV0& result) {
  // Building or writing the JSON may throw as well as answer an error. Both become invalid, so the
  // function can be called outside a guarded body.
  try {
    auto text = merge_row_store::record_text(to_json(result));
    if (!text) return std::unexpected(E::invalid);
    return std::move(*text);
  } catch (const std::exception&) {
    return std::unexpected(E::invalid);
  }
}

// The reads are not checked one by one; finish gives the verdict on all of them together, so no
// value may be used before it has answered.
std::optional<MergeProvenanceV0> provenance_from_json(const Json& value) {
  json::ObjectReader reader(value);
  MergeProvenanceV0 p;
  p.merge_id = reader.string("merge_id");
  p.project_id = reader.string("project_id");
  p.base_state_root = reader.string("base_state_root");
  p.ours_timeline_id = reader.string("ours_timeline_id");
  p.ours_state_root = reader.string("ours_state_root");
  p.theirs_timeline_id = reader.string("theirs_timeline_id");
  p.theirs_state_root = reader.string("theirs_state_root");
  p.result_state_root = reader.string("result_state_root");
  p.pre_merge_state_root = reader.string("pre_merge_state_root");
  p.canonical_action_after_materialization = reader.string("canonical_action_after_materialization");
  p.relation_kinds = reader.string_list("relation_kinds");
  if (!reader.finish()) return std::nullopt;
  return p;
}

std::optional<MergePreparedResultV0> result_from_json(const Json& value) {
  json::ObjectReader reader(value);
  MergePreparedResultV0 r;
  r.schema_version = reader.string("schema_version");
  r.merge_id = reader.string("merge_id");
  r.project_id = reader.string("project_id");
  r.result_state_root = reader.string("result_state_root");
  r.pre_merge_state_root = reader.string("pre_merge_state_root");
  r.coverage_policy_version = reader.string("coverage_policy_version");
  r.file_count = reader.u64("file_count");
  r.total_bytes = reader.u64("total_bytes");
  const std::string status = reader.string("status");
  const Json* provenance = reader.object("provenance");
  r.created_at_unix_ms = reader.i64("created_at_unix_ms");
  r.updated_at_unix_ms = reader.i64("updated_at_unix_ms");
  // The nested object is reached through a pointer, so both the verdict and the pointer are tested
  // before the provenance is parsed from it.
  if (!reader.finish() || provenance == nullptr) return std::nullopt;
  auto parsed_status = status_from_text(status);
  auto parsed_provenance = provenance_from_json(*provenance);
  if (!parsed_status || !parsed_provenance) return std::nullopt;
  r.status = *parsed_status;
  r.provenance = std::move(*parsed_provenance);
  return r;
}

std::optional<MergePreparedResultV0> read_result(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value) return std::nullopt;
  return result_from_json(*value);
}

// Binds the row store to the results table and translates its errors, as the wrappers below do.
MergeResultOutcome<Connection> open_connection() {
  auto db = merge_row_store::open_connection(kResultsTable);
  if (!db) return std::unexpected(result_from_row_store(db.error()));
  return std::move(*db);
}

MergeResultOutcome<void> initialize_schema(SQLite::Database& db) {
  auto done = merge_row_store::initialize_schema(db, kResultsTable);
  if (!done) return std::unexpected(result_from_row_store(done.error()));
  return {};
}

MergeResultOutcome<std::optional<StoredMergeResult>> load_with_connection(SQLite::Database& db,
                                                                          std::string_view project_id,
                                                                          std::string_view merge_id) {
  using Answer = std::optional<StoredMergeResult>;
  auto row = merge_row_store::load(db, kResultsTable, project_id, merge_id);
  if (!row) return std::unexpected(result_from_row_store(row.error()));
  // There are three answers: an error when the store failed, an empty optional when the merge has
  // no record, and the record itself. Callers must test both levels.
  if (!*row) return Answer();
  try {
    auto result = read_result((*row)->json);
    // Text that does not parse counts as damaged data, whereas a record that parses but breaks a
    // rule keeps the invalid code of validate_prepared.
    if (!result) return std::unexpected(E::integrity_failed);
    if (auto valid = validate_prepared(*result); !valid) return std::unexpected(valid.error());
    // A row holding the record of another merge would have its completion
    // recorded, and written, as that merge's.
    if (result->merge_id != merge_id || result->project_id != project_id) return std::unexpected(E::integrity_failed);
    return Answer(StoredMergeResult{std::move(*result), (*row)->revision});
  } catch (const std::exception&) {
    return std::unexpected(E::integrity_failed);
  }
}

MergeResultOutcome<std::optional<StoredMergeResult>> load_prepared_merge_result(std::string_view project_id,
                                                                                std::string_view merge_id) {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return load_with_connection(**db, project_id, merge_id);
}

MergeResultOutcome<std::int64_t> persist_with_connection(SQLite::Database& db, const MergePreparedResultV0& result,
                                                         std::optional<std::int64_t> expected_revision) {
  // Validation and conversion come before the write, so a record that fails either leaves the
  // stored row untouched. The row's own update time is taken from the record and so agrees with
  // the one inside the JSON.
  if (auto valid = validate_prepared(result); !valid) return std::unexpected(valid.error());
  auto text = result_text(result);
  if (!text) return std::unexpected(text.error());
  auto written = merge_row_store::persist(
      db, kResultsTable, {result.merge_id, result.project_id, *text, result.updated_at_unix_ms}, expected_revision);
  if (!written) return std::unexpected(result_from_row_store(written.error()));
  return *written;
}

MergeResultOutcome<std::int64_t> now_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(E::store_failed);
  return *now;
}

// ==== completion ==========================================================================================

namespace {

// The ledger event that records the completion of the record at the time.
CanonicalEventInput completion_event(const MergePreparedResultV0& result, std::int64_t completed_at_unix_ms) {
  const MergeProvenanceV0& p = result.provenance;
  CanonicalEventInput in;
  in.event_id = "merge.completed:" + result.merge_id;
  in.project_id = result.project_id;
  // Both times use the caller's value as decimal text, for example "1700000000000". Reading the
  // clock here would make each retry a different event.
  in.occurred_at = std::to_string(completed_at_unix_ms);
  in.recorded_at = in.occurred_at;
  in.action = std::string(kCompletedAction);
  in.result = "success";
  in.target_refs = {ref("timeline", p.ours_timeline_id)};
  // The kinds are fixed texts here, in the order the provenance names them.
  in.state_refs = {ref("merge_base", p.base_state_root), ref("merge_ours", p.ours_state_root),
                   ref("merge_theirs", p.theirs_state_root), ref("merge_result", p.result_state_root),
                   ref("pre_merge_state", p.pre_merge_state_root)};
  in.evidence_refs = {};
  in.artifact_refs = {};
  in.relations = {ref("merge_source_timeline", p.theirs_timeline_id),
                  ref("merge_target_timeline", p.ours_timeline_id)};
  in.sensitivity = "internal";
  // No time in the identity: every attempt at one merge is the same event.
  in.identity.producer_type = "PAVO_MERGE";
  in.identity.producer_instance_id = result.project_id;
  in.identity.producer_event_id = "complete:" + result.merge_id;
  in.producer = Json{{"kind", "PAVO_MERGE"}, {"component", "vellum_merge_result_v0"}};
  in.actor = Json{{"kind", "system"}, {"ref", "pavo-vellum-merge"}};
  return in;
}

}  // namespace

MergeResultOutcome<StoredMergeResult> complete_prepared_merge_result(std::string_view project_id,
                                                                     std::string_view merge_id,
                                                                     std::int64_t expected_revision,
                                                                     std::int64_t completed_at_unix_ms) {
  // Cheap range checks before a connection is opened. Stored revisions start at 1, so a smaller
  // number cannot match a row.
  if (project_id.empty() || merge_id.size() != 64 || expected_revision < 1 || completed_at_unix_ms < 1) {
    return std::unexpected(E::invalid);
  }
  return guarded_result([&]() -> MergeResultOutcome<StoredMergeResult> {
    auto db = must_result(open_connection());
    auto stored = must_result(load_with_connection(*db, project_id, merge_id));
    // Completing a merge that was not prepared is an error of the call, not a race, so it does not
    // answer conflict.
    if (!stored) fail(E::invalid);
    // The revision is compared before the status. A record prepared at revision 1 and completed at
    // 2 answers conflict to a retry that still names 1, and is returned as it stands to a call
    // that names 2.
    if (stored->revision != expected_revision) fail(E::conflict);
    switch (stored->result.status) {
      case MergePreparedStatus::completed:
        return std::move(*stored);
      case MergePreparedStatus::aborted:
        // fail does not return, so an aborted record does not run on into the prepared case.
        fail(E::conflict);
      case MergePreparedStatus::prepared:
        break;
    }

    MergePreparedResultV0 completed = stored->result;
    completed.status = MergePreparedStatus::completed;
    completed.updated_at_unix_ms = completed_at_unix_ms;
    // A time before the record's creation would fail the final write; found
    // only then, the ledger would keep a completion the record never reaches.
    must_result(validate_prepared(completed));

    // From here until the final write a failure leaves the record PREPARED at the same revision,
    // so the caller can repeat the call with the same arguments.
    auto event = vellum_store::ingest(completion_event(completed, completed_at_unix_ms));
    if (!event) fail(from_ledger(event.error()));
    // The link has to precede the record's write. Once the record is COMPLETED the switch above
    // answers early, and a link that had failed would not be tried again.
    must_result_state(
        vellum_state_store::link_state_to_event_hash(project_id, event->event_hash, completed.result_state_root));

    // The revision is named again because another writer may have changed the row since it was
    // loaded. In that case this answers conflict, while the event and the link remain.
    const std::int64_t revision = must_result(persist_with_connection(*db, completed, expected_revision));
    return StoredMergeResult{std::move(completed), revision};
  });
}

}  // namespace vellum_merge_result
}  // namespace pavo
