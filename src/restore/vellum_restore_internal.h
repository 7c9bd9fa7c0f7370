// What the files of the restore module share among themselves, and nobody
// else uses: the failure boundary, the plan's order and checks, the journal's
// file form, and the progress write of a running restore. The module is
// split by concern: vellum_restore.cpp (codes, rules, restore ids),
// vellum_restore_plan.cpp (building and checking plans),
// vellum_restore_journal_form.cpp (the journal's and plan files' JSON),
// vellum_restore_journal.cpp (the journal transactions and plan files) and
// vellum_restore_execution.cpp (running a plan against the folder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guard.h"
#include "core/json.h"
#include "restore/vellum_restore.h"

namespace pavo::vellum_restore::detail {

using Error = RestoreError;
using Kind = RestoreOperationKind;
using Status = RestoreTransactionStatus;

// Failures travel as exceptions to the public boundary, where they become
// values again; anything else thrown there (memory, a library) is a store
// failure.
[[noreturn]] inline void fail(Error kind) { guard::fail(kind); }

inline constexpr guard::Boundary guarded{Error::store_failed};

// ---- the plan (vellum_restore_plan.cpp) ---------------------------------------------

// Execution order: deletions and folder removals first, bottom-up, then
// folder creation and file writes, top-down; ties by path, bytewise.
bool operation_before(const RestoreOperation& a, const RestoreOperation& b);
// CREATE and REPLACE: the operations whose lengths count as written bytes.
bool writes_bytes(Kind kind);
// What can be checked of a plan without its operations; throws the failure.
void check_plan_head(const RestorePlanV0& plan);
// Everything `validate_plan` checks; throws the failure.
void check_plan(const RestorePlanV0& plan);
// The text the plan hash is taken over.
std::string hash_input(const RestorePlanV0& plan);

// ---- the file form (vellum_restore_journal_form.cpp) ----------------------------------
//
// Written through the core's ordered JSON writer: compact, keys in field
// order, every key present (absent values null). A string that is not UTF-8
// fails with `invalid` rather than being replaced.

json::OrderedJson operations_json(const std::vector<RestoreOperation>& operations);
// The compact text of a value built here; `invalid` for a string that is
// not UTF-8.
std::string written(const json::OrderedJson& value);
// The text of a plan file: the operations as one array, in plan order.
std::string operations_text(const std::vector<RestoreOperation>& operations);
// `apart`, when given, holds one flag per record: its plan is in its plan
// file, and the journal writes its `operations` as null.
std::string journal_text(const RestoreJournal& journal, const std::vector<bool>* apart = nullptr);
std::string record_text(const RestoreTransactionRecord& record);

std::vector<RestoreOperation> read_operations(const json::Json& operations);
// `apart`, when given, accepts records whose plan is kept in a plan file and
// gets one flag per record; such a plan is checked as far as it can be
// without its operations, and in full once its file is read.
RestoreJournal parse_journal_or_fail(const std::optional<std::string>& bytes, std::vector<bool>* apart = nullptr);

// ---- the journal (vellum_restore_journal.cpp) ------------------------------------------

// Progress during a run: both counters at `done`, the status and the last
// error. Only its success matters, so the plan is not read back for an
// answer. Waits out a busy lock.
RestoreResult<void> note_progress(std::string_view project_id, std::string_view plan_hash, std::uint64_t done,
                                  RestoreTransactionStatus status, std::optional<std::string_view> last_error);

}  // namespace pavo::vellum_restore::detail
