/*
 * Computes a three-way merge plan from stored states and writes or reads parts of it as JSON.
 * Planning checks the arguments, re-hashes both sides, walks the two timelines back through their
 * parents to find a shared base state, then reduces the three states to file identities by path
 * and decides path by path. The private helpers turn store errors into merge errors and leave
 * through fail, so they have to run inside a guarded body, which gives the error back as a value.
 * The functions share no state between calls; what they need is read from the stores again.
 */
#include "merge/vellum_merge.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/guard.h"
#include "core/hash.h"
#include "core/text.h"
#include "states/vellum_state_store.h"
#include "timelines/vellum_timeline.h"

namespace pavo {

namespace {

using guard::fail;

// The must helpers, verify_fresh and read_timeline go straight on to use a value after fail, so
// they rely on fail not returning. Wrapping a public function's body here lets such a failure end
// it from any depth, while an unexpected throw is given the state unavailable code.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  // Only memory or a library fault can throw here; the stores answer values.
  return guard::guarded(MergeError::state_unavailable, std::forward<Body>(body));
}

// Integrity and state errors keep their meaning; the other four become timeline unavailable. There
// is no default label, so a compiler that checks enum switches can point out a newly added error.
MergeError from_timeline(TimelineError error) {
  switch (error) {
    case TimelineError::integrity_failed:
      return MergeError::integrity_failed;
    case TimelineError::state_unavailable:
      return MergeError::state_unavailable;
    case TimelineError::invalid:
    case TimelineError::conflict:
    case TimelineError::active_archive_refused:
    case TimelineError::store_failed:
      break;
  }
  return MergeError::timeline_unavailable;
}

// Whatever the state store reports other than an integrity failure counts as an unavailable state.
MergeError from_state(StateStoreError error) {
  return error == StateStoreError::integrity_failed ? MergeError::integrity_failed : MergeError::state_unavailable;
}

template <class T>
T must_timeline(TimelineOutcome<T> result) {
  if (!result) fail(from_timeline(result.error()));
  return std::move(*result);
}

template <class T>
T must_state(StateResult<T> result) {
  if (!result) fail(from_state(result.error()));
  return std::move(*result);
}

void must_state(StateResult<void> result) {
  if (!result) fail(from_state(result.error()));
}

template <class T>
T must(MergeResult<T> result) {
  if (!result) fail(result.error());
  return std::move(*result);
}

void must(MergeResult<void> result) {
  if (!result) fail(result.error());
}

// Re-hashes every blob of the state; anything but RESTORABLE is unavailable.
void verify_fresh(std::string_view project_id, std::string_view state_root) {
  const auto verification = must_state(vellum_state_store::verify_state_fresh(project_id, state_root));
  if (verification.availability != StateAvailability::restorable) fail(MergeError::state_unavailable);
}

// Two different outcomes end up as failures here: the store's own error, which is mapped, and a
// successful read that found no timeline.
TimelineV0 read_timeline(std::string_view project_id, std::string_view timeline_id) {
  auto timeline = must_timeline(vellum_timeline::get_timeline(project_id, timeline_id));
  if (!timeline) fail(MergeError::timeline_unavailable);
  return std::move(*timeline);
}

// Ancestry order: newest first, then nearest, then root bytes.
bool ancestry_before(const AncestryPoint& a, const AncestryPoint& b) {
  if (a.time != b.time) return a.time > b.time;
  if (a.distance != b.distance) return a.distance < b.distance;
  return a.state_root < b.state_root;
}

// Sorts, then drops a point only when the one kept just before it has the same root, so the newest
// of a run stays. A root that comes back after another one is kept: A at 30, A at 20, B at 10, A
// at 5 becomes A at 30, B at 10, A at 5.
std::vector<AncestryPoint> ordered_without_repeats(std::vector<AncestryPoint> points) {
  std::stable_sort(points.begin(), points.end(), ancestry_before);
  std::vector<AncestryPoint> out;
  out.reserve(points.size());
  for (auto& point : points) {
    if (!out.empty() && out.back().state_root == point.state_root) continue;
    out.push_back(std::move(point));
  }
  return out;
}

json::OrderedJson optional_identity(const std::optional<MergeFileIdentity>& identity) {
  return identity ? vellum_merge::to_json(*identity) : json::OrderedJson(nullptr);
}

// Missing or null is absent; anything else must read as an identity.
bool read_optional_identity(json::ObjectReader& reader, std::string_view key,
                            std::optional<MergeFileIdentity>& out) {
  if (!reader.has(key)) return true;
  const json::Json value = reader.value(key);
  if (value.is_null()) return true;
  // An object that cannot be read leaves out empty and answers false, which separates it from a
  // permitted absence, where out is empty but the answer is true.
  out = vellum_merge::identity_from_json(value);
  return out.has_value();
}

}  // namespace

// These texts are also what decision_from_text accepts, so changing one makes records already
// stored with the old text unreadable.
std::string_view decision_text(MergePathDecision decision) {
  switch (decision) {
    case MergePathDecision::unchanged:
      return "UNCHANGED";
    case MergePathDecision::ours:
      return "OURS";
    case MergePathDecision::theirs:
      return "THEIRS";
    case MergePathDecision::both_same:
      return "BOTH_SAME";
    case MergePathDecision::conflict:
      return "CONFLICT";
  }
  // Reached only by a value outside the enumerators; it is shown as undecided rather than as a
  // settled choice.
  return "CONFLICT";
}

std::string_view code(MergeError error) {
  switch (error) {
    case MergeError::invalid:
      return "vellum_merge_invalid";
    case MergeError::timeline_unavailable:
      return "vellum_merge_timeline_unavailable";
    case MergeError::state_unavailable:
      return "vellum_merge_state_unavailable";
    case MergeError::integrity_failed:
      return "vellum_merge_integrity_failed";
    case MergeError::base_ambiguous:
      return "vellum_merge_base_ambiguous";
    case MergeError::base_missing:
      return "vellum_merge_base_missing";
  }
  return "vellum_merge_invalid";
}

namespace vellum_merge {

// ==== plan =========================================================================================

MergeResult<void> validate_sides(std::string_view project_id, std::string_view ours_timeline_id,
                                 std::string_view ours_state_root, std::string_view theirs_timeline_id,
                                 std::string_view theirs_state_root) {
  // Only length and control characters here: the timeline store applies its
  // own character rules when the ancestry is read.
  const bool valid = text::valid_text(project_id, kMaxProjectIdBytes) &&
                     text::valid_text(ours_timeline_id, kMaxTimelineIdBytes) &&
                     text::valid_text(theirs_timeline_id, kMaxTimelineIdBytes) &&
                     ours_timeline_id != theirs_timeline_id && hash::valid_hash_text(ours_state_root) &&
                     hash::valid_hash_text(theirs_state_root) && ours_state_root != theirs_state_root;
  // Equal timelines or equal roots are refused too, so two timelines whose heads hold the same
  // state answer invalid, not a plan without changes.
  if (!valid) return std::unexpected(MergeError::invalid);
  return {};
}

// The id depends on the order of the fields: swapping ours and theirs, or finding another base,
// gives another id, while the same six values give the same id again. The line feed keeps
// neighbouring fields apart, and validate_sides refuses control characters in the ids, so a field
// cannot imitate the separator.
std::string merge_id(std::string_view project_id, std::string_view base_state_root,
                     std::string_view ours_timeline_id, std::string_view ours_state_root,
                     std::string_view theirs_timeline_id, std::string_view theirs_state_root) {
  hash::Sha256 sha;
  sha.update(kMergePlanTag);
  for (std::string_view field :
       {project_id, base_state_root, ours_timeline_id, ours_state_root, theirs_timeline_id, theirs_state_root}) {
    sha.update("\n");
    sha.update(field);
  }
  return sha.finish_hex();
}

MergeResult<std::map<std::string, MergeFileIdentity>> state_map(std::string_view project_id,
                                                                std::string_view state_root) {
  return guarded([&]() -> MergeResult<std::map<std::string, MergeFileIdentity>> {
    std::map<std::string, MergeFileIdentity> map;
    must_state(vellum_state_store::materialize_state(project_id, state_root, [&](MaterializedStateFile& file) {
      // Path and hash are moved out of the store's file, and of the contents only the size is
      // kept. Should a path be handed over twice, the later one replaces the earlier.
      map.insert_or_assign(std::move(file.relative_path),
                           MergeFileIdentity{std::move(file.blob_hash), file.bytes.size(), file.executable});
      return true;
    }));
    return map;
  });
}

MergePathPlan decide_path(std::string relative_path, std::optional<MergeFileIdentity> base,
                          std::optional<MergeFileIdentity> ours, std::optional<MergeFileIdentity> theirs) {
  using D = MergePathDecision;
  // Conflict with no result is the starting value, and the branches below change it only where the
  // outcome is clear. It therefore stands when both sides changed the file differently (base A,
  // ours B, theirs C), added different files, or one side changed what the other removed.
  D decision = D::conflict;
  std::optional<MergeFileIdentity> result;
  if (ours && theirs) {
    if (*ours == *theirs) {
      // Both sides hold the same version. With base A and A on both sides it is unchanged; with
      // base A and B on both sides, or with no base at all, both made the same change.
      decision = (base && *ours == *base) ? D::unchanged : D::both_same;
      result = ours;
    } else if (!base) {
      decision = D::conflict;
    } else if (*ours == *base) {
      // Ours still equals the base, so the difference comes from theirs alone and is taken over.
      decision = D::theirs;
      result = theirs;
    } else if (*theirs == *base) {
      decision = D::ours;
      result = ours;
    }
  } else if (ours) {
    // Theirs lacks the path: an addition of ours, or a removal by theirs.
    if (!base) {
      decision = D::ours;
      result = ours;
    } else if (*ours == *base) {
      // Theirs removed a file that ours left untouched, so the removal wins: the decision is
      // theirs and the result stays absent. If ours had changed the file, neither branch applies
      // and the conflict stands.
      decision = D::theirs;
    }
  } else if (theirs) {
    // The mirror of the case above: a file new in theirs is taken, and an untouched one that ours
    // removed stays removed, with decision ours and no result.
    if (!base) {
      decision = D::theirs;
      result = theirs;
    } else if (*theirs == *base) {
      decision = D::ours;
    }
  } else {
    // Removed on both sides (a path in none of the three never gets here).
    decision = D::both_same;
  }
  return MergePathPlan{std::move(relative_path), decision, std::move(base), std::move(ours), std::move(theirs),
                       std::move(result)};
}

MergeResult<MergePlanV0> plan_virtual_merge(std::string_view project_id, std::string_view ours_timeline_id,
                                            std::string_view theirs_timeline_id) {
  return guarded([&]() -> MergeResult<MergePlanV0> {
    // Read before anything is checked, so a malformed id is the timeline
    // store's refusal and answers timeline unavailable.
    const TimelineV0 ours = read_timeline(project_id, ours_timeline_id);
    const TimelineV0 theirs = read_timeline(project_id, theirs_timeline_id);
    // From here on the plan is tied to these two roots, not to the heads. The ancestry walk reads
    // the timelines again, and the cut looks for the given root, so a head that moves in the
    // meantime does not change which states are merged.
    return plan_virtual_merge_for_states(project_id, ours_timeline_id, ours.current_state_root,
                                         theirs_timeline_id, theirs.current_state_root);
  });
}

MergeResult<MergePlanV0> plan_virtual_merge_for_states(std::string_view project_id,
                                                       std::string_view ours_timeline_id,
                                                       std::string_view ours_state_root,
                                                       std::string_view theirs_timeline_id,
                                                       std::string_view theirs_state_root) {
  return guarded([&]() -> MergeResult<MergePlanV0> {
    // The arguments are checked before a store is touched, and both sides are proven before the
    // longer search for a base begins.
    must(validate_sides(project_id, ours_timeline_id, ours_state_root, theirs_timeline_id, theirs_state_root));
    verify_fresh(project_id, ours_state_root);
    verify_fresh(project_id, theirs_state_root);
    // The base is verified inside the search, so the three states read below have been re-hashed
    // by then.
    const std::string base_root = must(resolve_merge_base_for_states(project_id, ours_timeline_id, ours_state_root,
                                                                     theirs_timeline_id, theirs_state_root));

    // One state's contents in memory at a time: each is reduced to its
    // identities before the next is read.
    const auto base = must(state_map(project_id, base_root));
    const auto ours = must(state_map(project_id, ours_state_root));
    const auto theirs = must(state_map(project_id, theirs_state_root));

    // The union of the three path lists, so a file that exists only in the base still gets its
    // entry as removed on both sides. The set also gives the ascending byte order and the single
    // entry for a path that the plan promises.
    std::set<std::string> paths;
    for (const auto* map : {&base, &ours, &theirs}) {
      for (const auto& [path, identity] : *map) paths.insert(path);
    }
    auto find = [](const std::map<std::string, MergeFileIdentity>& map,
                   const std::string& path) -> std::optional<MergeFileIdentity> {
      auto it = map.find(path);
      if (it == map.end()) return std::nullopt;
      return it->second;
    };

    MergePlanV0 plan;
    plan.paths.reserve(paths.size());
    for (const auto& path : paths) {
      plan.paths.push_back(decide_path(path, find(base, path), find(ours, path), find(theirs, path)));
      // Paths of the three states are counted once, conflicts separately. With base {a, b}, ours
      // {a, c} and theirs {changed a, b}, the plan has a as theirs, b as ours with no result and c
      // as ours: path_count 3, conflict_count 0.
      if (plan.paths.back().decision == MergePathDecision::conflict) ++plan.conflict_count;
    }
    plan.path_count = plan.paths.size();
    plan.merge_id = merge_id(project_id, base_root, ours_timeline_id, ours_state_root, theirs_timeline_id,
                             theirs_state_root);
    plan.project_id = std::string(project_id);
    plan.base_state_root = base_root;
    plan.ours_timeline_id = std::string(ours_timeline_id);
    plan.ours_state_root = std::string(ours_state_root);
    plan.theirs_timeline_id = std::string(theirs_timeline_id);
    plan.theirs_state_root = std::string(theirs_state_root);
    return plan;
  });
}

// ==== common base ===================================================================================

MergeResult<std::string> resolve_merge_base_for_states(std::string_view project_id,
                                                       std::string_view ours_timeline_id,
                                                       std::string_view ours_state_root,
                                                       std::string_view theirs_timeline_id,
                                                       std::string_view theirs_state_root) {
  return guarded([&]() -> MergeResult<std::string> {
    // Repeats the planner's check because this function can also be called directly.
    must(validate_sides(project_id, ours_timeline_id, ours_state_root, theirs_timeline_id, theirs_state_root));
    const auto ours = must(ancestry_points_at_state(project_id, ours_timeline_id, ours_state_root));
    const auto theirs = must(ancestry_points_at_state(project_id, theirs_timeline_id, theirs_state_root));
    std::string base = must(choose_common_base(ours, theirs));
    // The chosen base has to be restorable as well. If it is not, the search fails with state
    // unavailable and does not fall back to an older shared state.
    verify_fresh(project_id, base);
    return base;
  });
}

MergeResult<std::vector<AncestryPoint>> ancestry_points_at_state(std::string_view project_id,
                                                                 std::string_view timeline_id,
                                                                 std::string_view state_root) {
  auto points = ancestry_points(project_id, timeline_id, state_root);
  if (!points) return std::unexpected(points.error());
  return ancestry_at_selected_state(*points, state_root);
}

MergeResult<std::vector<AncestryPoint>> ancestry_points(std::string_view project_id, std::string_view timeline_id,
                                                        std::string_view state_root) {
  return guarded([&]() -> MergeResult<std::vector<AncestryPoint>> {
    // The root is checked for its form only. It does not steer the walk, which covers the whole
    // timeline; the cut at this state is made by ancestry_at_selected_state.
    if (!hash::valid_hash_text(state_root)) fail(MergeError::invalid);
    std::vector<AncestryPoint> points;
    std::set<std::string> visited;
    std::string current(timeline_id);
    std::uint64_t distance = 0;
    bool starting = true;
    // Has no meaning until the first parent is reached; the starting flag keeps it from being
    // applied to the first timeline, whose moves are all taken.
    std::int64_t cutoff = 0;
    for (;;) {
      if (!visited.insert(current).second) fail(MergeError::integrity_failed);  // the parent chain loops
      const TimelineV0 timeline = read_timeline(project_id, current);
      // A parent id that leads into another project is treated as damaged data, so an ancestry
      // never mixes projects.
      if (timeline.project_id != project_id) fail(MergeError::integrity_failed);
      const auto history = must_timeline(vellum_timeline::list_timeline_head_history(project_id, current));

      std::optional<std::int64_t> latest;
      for (const auto& move : history) {
        // A parent contributes only what its head reached by the time the
        // child was created: the cutoff is a time, not a state.
        if (!starting && move.occurred_at_unix_ms > cutoff) continue;
        // For example, a child created at 30 from a parent with moves at 20, 30 and 40 gets the
        // parent's moves at 20 and 30, at distance 1. The move at 40 came after the fork and is
        // left out.
        points.push_back({move.state_root, move.occurred_at_unix_ms, distance});
        latest = std::max(latest.value_or(move.occurred_at_unix_ms), move.occurred_at_unix_ms);
      }
      if (starting) {
        // The head takes the time of the newest move, or the creation time when there were none.
        // It usually repeats that move, and the final ordering folds the two together. A parent's
        // head is not added, since it may have moved on after the child was created.
        points.push_back({timeline.current_state_root, latest.value_or(timeline.created_at_unix_ms), distance});
      }
      // The fork state belongs to the ancestry from the timeline's creation, even when no head
      // move has been recorded.
      points.push_back({timeline.fork_state_root, timeline.created_at_unix_ms, distance});

      if (!timeline.parent_timeline_id) break;
      // Has to be set before current changes: the creation time of the timeline just read limits
      // its parent in the next round.
      cutoff = timeline.created_at_unix_ms;
      current = *timeline.parent_timeline_id;
      ++distance;
      starting = false;
    }
    return ordered_without_repeats(std::move(points));
  });
}

// Gives the ancestry as it looked when the timeline was at the chosen state, so that later work on
// it cannot supply the base.
MergeResult<std::vector<AncestryPoint>> ancestry_at_selected_state(const std::vector<AncestryPoint>& points,
                                                                   std::string_view state_root) {
  // The first occurrence in ancestry order is the latest one.
  auto selected = std::find_if(points.begin(), points.end(),
                               [&](const AncestryPoint& point) { return point.state_root == state_root; });
  if (selected == points.end()) return std::unexpected(MergeError::timeline_unavailable);
  std::vector<AncestryPoint> kept;
  for (const auto& point : points) {
    // Keeps the state itself, everything in farther parents, and in its own timeline what is not
    // newer. With P at 20, distance 1, selected, a parent point at 25 and the child's points at
    // distance 0 go, while a parent point at 10 and distance 2 stay. Distances are not renumbered
    // and still count from the timeline where the walk began.
    const bool keep = point.state_root == state_root || point.distance > selected->distance ||
                      (point.distance == selected->distance && point.time <= selected->time);
    if (keep) kept.push_back(point);
  }
  // Removing points can bring two occurrences of one root next to each other, so the repeats are
  // folded again.
  return ordered_without_repeats(std::move(kept));
}

MergeResult<std::string> choose_common_base(const std::vector<AncestryPoint>& ours,
                                            const std::vector<AncestryPoint>& theirs) {
  // The last occurrence of a root in ancestry order: its oldest time, then
  // its greatest distance.
  std::map<std::string_view, const AncestryPoint*> index;
  // Later entries overwrite earlier ones, which is what selects the last occurrence. The keys and
  // pointers refer into theirs, so the index must not outlive that list.
  for (const auto& point : theirs) index.insert_or_assign(point.state_root, &point);

  std::vector<AncestryPoint> candidates;
  for (const auto& point : ours) {
    auto it = index.find(point.state_root);
    if (it == index.end()) continue;
    // A shared state counts from the earlier of its two times, and its parent steps on both sides
    // are added. S at 100, distance 0, in ours and at 90, distance 2, in theirs gives S at 90,
    // distance 2. A root that occurs several times in ours gives several candidates.
    candidates.push_back(
        {point.state_root, std::min(point.time, it->second->time), point.distance + it->second->distance});
  }
  if (candidates.empty()) return std::unexpected(MergeError::base_missing);
  std::stable_sort(candidates.begin(), candidates.end(), ancestry_before);
  const AncestryPoint& best = candidates.front();
  for (const auto& other : candidates) {
    // The sort settles equal time and distance by root bytes, which says nothing about which state
    // is the better base, so such a tie is refused: P and Q, both at 20 with distance 2, are
    // ambiguous. The same root listed twice is not a tie.
    if (other.time == best.time && other.distance == best.distance && other.state_root != best.state_root) {
      return std::unexpected(MergeError::base_ambiguous);
    }
  }
  return best.state_root;
}

// ==== JSON ===========================================================================================

json::OrderedJson to_json(const MergeFileIdentity& identity) {
  json::OrderedJson out = json::OrderedJson::object();
  out["blob_hash"] = identity.blob_hash;
  out["byte_len"] = identity.byte_len;
  out["executable"] = identity.executable;
  return out;
}

json::OrderedJson to_json(const MergePathPlan& path) {
  json::OrderedJson out = json::OrderedJson::object();
  out["relative_path"] = path.relative_path;
  out["decision"] = decision_text(path.decision);
  // The four identity keys are written even when absent, as null; reading also accepts them left
  // out.
  out["base"] = optional_identity(path.base);
  out["ours"] = optional_identity(path.ours);
  out["theirs"] = optional_identity(path.theirs);
  out["result"] = optional_identity(path.result);
  return out;
}

json::OrderedJson to_json(const MergePlanV0& plan) {
  json::OrderedJson out = json::OrderedJson::object();
  out["merge_id"] = plan.merge_id;
  out["project_id"] = plan.project_id;
  out["base_state_root"] = plan.base_state_root;
  out["ours_timeline_id"] = plan.ours_timeline_id;
  out["ours_state_root"] = plan.ours_state_root;
  out["theirs_timeline_id"] = plan.theirs_timeline_id;
  out["theirs_state_root"] = plan.theirs_state_root;
  out["path_count"] = plan.path_count;
  out["conflict_count"] = plan.conflict_count;
  json::OrderedJson paths = json::OrderedJson::array();
  for (const auto& path : plan.paths) paths.push_back(to_json(path));
  out["paths"] = std::move(paths);
  return out;
}

// Compares with the texts of decision_text, so the spelling is kept in one place and must match
// exactly. A new decision has to be added to this list or its text cannot be read back.
std::optional<MergePathDecision> decision_from_text(std::string_view text) {
  for (auto decision : {MergePathDecision::unchanged, MergePathDecision::ours, MergePathDecision::theirs,
                        MergePathDecision::both_same, MergePathDecision::conflict}) {
    if (decision_text(decision) == text) return decision;
  }
  return std::nullopt;
}

std::optional<MergeFileIdentity> identity_from_json(const json::Json& value) {
  json::ObjectReader reader(value);
  MergeFileIdentity identity;
  identity.blob_hash = reader.string("blob_hash");
  identity.byte_len = reader.u64("byte_len");
  identity.executable = reader.boolean("executable");
  // The fields are read without a check in between; the identity counts only if finish finds the
  // whole object in order.
  if (!reader.finish()) return std::nullopt;
  return identity;
}

std::optional<MergePathPlan> path_plan_from_json(const json::Json& value) {
  json::ObjectReader reader(value);
  MergePathPlan path;
  path.relative_path = reader.string("relative_path");
  const std::string decision = reader.string("decision");
  // Stops before the decision text is interpreted if one of the two strings could not be read.
  if (!reader.ok()) return std::nullopt;
  auto parsed = decision_from_text(decision);
  if (!parsed) return std::nullopt;
  path.decision = *parsed;
  if (!read_optional_identity(reader, "base", path.base) || !read_optional_identity(reader, "ours", path.ours) ||
      !read_optional_identity(reader, "theirs", path.theirs) ||
      !read_optional_identity(reader, "result", path.result)) {
    return std::nullopt;
  }
  // Has to come after the optional keys have been asked for, because finish refuses keys that are
  // unknown to the reader.
  if (!reader.finish()) return std::nullopt;
  return path;
}

}  // namespace vellum_merge
}  // namespace pavo
