// A merge draft with one of everything a draft can hold, for the record and
// database tests.
#pragma once

#include <string>

#include "merge/vellum_merge_conflict.h"
#include "merge_fixture.h"

namespace pavo::merge_test {

namespace mc = pavo::vellum_merge_conflict;

// Fills a draft by hand, with values chosen so that a field lost, swapped or badly escaped on the
// way through storage shows up. Merge id and project can be passed in, so one test can hold
// several drafts. The parts refer to each other: conflicts carry the draft's merge id and name
// paths from its list.
inline MergeDraftV0 sample_draft(const std::string& merge_id = std::string(64, 'd'),
                                 const std::string& project = kProject) {
  MergeDraftV0 d;
  d.schema_version = "z88_vellum_merge_draft_v0";
  d.merge_id = merge_id;
  d.project_id = project;
  d.base_state_root = std::string(64, 'b');
  d.ours_timeline_id = "main";
  d.ours_state_root = std::string(64, 'a');
  d.theirs_timeline_id = "feature";
  d.theirs_state_root = std::string(64, 'c');
  // The last value is the outcome: ours repeats the second id, theirs the third, and a conflict
  // has none yet. For "gone" it is empty because both sides removed the path.
  d.paths = {
      {"a", MergePathDecision::ours, std::nullopt, id_of("a"), std::nullopt, id_of("a")},
      {"a/b", MergePathDecision::theirs, std::nullopt, std::nullopt, id_of("ab", true), id_of("ab", true)},
      {"text.txt", MergePathDecision::conflict, id_of("0\n"), id_of("1\n"), id_of("2\n"), std::nullopt},
      {"gone", MergePathDecision::both_same, id_of("g"), std::nullopt, std::nullopt, std::nullopt},
  };
  d.plan_path_count = d.paths.size();
  // Line breaks, quotes and a two-byte UTF-8 character have to survive escaping unchanged.
  d.auto_resolutions = {
      {"merged.txt", id_of("x\n\"quoted\" \xc3\xa9\n"), "x\n\"quoted\" \xc3\xa9\n"},
      {"merged/z", id_of("z", true), "z"},
  };
  MergeConflictV0 content{std::string(64, '1'), merge_id, MergeConflictType::content, "text.txt", {},
                          id_of("0\n"), id_of("1\n"), id_of("2\n"), MergeResolutionState::resolved,
                          MergeConflictResolution{MergeResolutionKind::manual_utf8, id_of("m\n"),
                                                  std::string("m\n"), {{"text.txt", id_of("m\n")}}}};
  MergeConflictV0 nested{std::string(64, '2'), merge_id, MergeConflictType::directory_file, "a", {"a/b"},
                         std::nullopt, std::nullopt, std::nullopt, MergeResolutionState::open, std::nullopt};
  // Resolved without text of its own: the result removes "r" and puts its content at "r2".
  MergeConflictV0 removed{std::string(64, '3'), merge_id, MergeConflictType::rename_modify, "r", {"r2", "r3"},
                          id_of("r"), std::nullopt, id_of("r!"), MergeResolutionState::resolved,
                          MergeConflictResolution{MergeResolutionKind::ours, std::nullopt, std::nullopt,
                                                  {{"r", std::nullopt}, {"r2", id_of("r")}}}};
  d.conflicts = {content, nested, removed};
  // Counts "nested", the one conflict still open; keep it in step with the list above.
  d.unresolved_required_conflicts = 1;
  d.created_at_unix_ms = 1'700'000'000'000;
  d.updated_at_unix_ms = 1'700'000'000'500;
  return d;
}

}  // namespace pavo::merge_test
