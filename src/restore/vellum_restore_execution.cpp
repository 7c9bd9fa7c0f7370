// Execution: the one part of a restore that changes the folder. It proves
// the whole plan first (grants, protected paths, the file steps' preflight,
// the contents it writes), then runs the operations in plan order and
// journals its progress in batches (see vellum_restore.h).
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/hash.h"
#include "restore/vellum_restore.h"
#include "restore/vellum_restore_internal.h"
#include "stores/pavo_ignore.h"

namespace pavo::vellum_restore {

using namespace detail;

WriteRight required_right(RestoreOperationKind kind) {
  switch (kind) {
    case Kind::REMOVE_DIRECTORY:
    case Kind::DELETE: return WriteRight::delete_file;
    case Kind::ENSURE_DIRECTORY: return WriteRight::mkdir;
    case Kind::CREATE: return WriteRight::create_file;
    case Kind::REPLACE:
    case Kind::MODE_UPDATE: return WriteRight::code_edit;
  }
  return WriteRight::code_edit;
}

namespace {

RestoreError file_step_error(WriteError error, RestoreError sensitive) {
  switch (error) {
    case WriteError::authorization_denied: return Error::authorization_denied;
    case WriteError::sensitive_target_denied: return sensitive;
    case WriteError::path_denied:
    case WriteError::target_busy:
    case WriteError::target_missing:
    case WriteError::target_exists:
    case WriteError::target_type_denied:
    case WriteError::link_denied:
    case WriteError::version_conflict:
    case WriteError::pending_unresolved:
    case WriteError::target_changed_during_operation: return Error::conflict;
    case WriteError::request_invalid:
    case WriteError::operation_too_large:
    case WriteError::patch_conflict:
    case WriteError::delete_right_required:
    case WriteError::io_failed:
    case WriteError::ledger_conflict:
    case WriteError::ledger_capacity_exceeded:
    case WriteError::ledger_write_failed: return Error::mutation_failed;
  }
  return Error::mutation_failed;
}

// A grant that could not be read because the store stayed locked past the
// wait is no refusal: the run stops as a store failure, never as a denial.
RestoreError grant_error(WriteAuthError error) {
  return error == WriteAuthError::write_registry_conflict ? Error::store_failed : Error::authorization_denied;
}

bool same_grant(const PlanAuthorization& fixed, const ProjectGrantAuthorization& answer) {
  return std::filesystem::path(answer.root) == fixed.root && answer.registry_version == fixed.registry_revision &&
         answer.transaction_hash == fixed.transaction_hash;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

RestoreResult<void> guard_paths(const std::filesystem::path& root, const std::vector<RestoreOperation>& operations) {
  auto guarded_paths = pavo_ignore::guard_restore_operations(root, operations);
  if (guarded_paths) return {};
  return std::unexpected(guarded_paths.error() == PavoIgnoreError::invalid_path ? Error::protected_path_blocked
                                                                                : Error::protection_policy_unavailable);
}

}  // namespace

RestoreError preflight_error(WriteError error) { return file_step_error(error, Error::protected_path_blocked); }
RestoreError execution_error(WriteError error) { return file_step_error(error, Error::conflict); }

ExecutionSteps real_execution_steps() {
  // A run asks for its grant before every operation: one cache for these
  // steps reads the grant files again only when one of them has changed.
  struct Grants {
    std::mutex lock;  // steps copied to another thread share the cache
    GrantCheckCache cache;
  };
  auto grants = std::make_shared<Grants>();
  // The file steps of one run share one batch of flushes.
  auto batch = std::make_shared<write_runtime::RestoreFlushBatch>();
  return ExecutionSteps{
      [grants](std::string_view project_id, WriteRight right) {
        const std::lock_guard hold(grants->lock);
        return grants->cache.authorize(project_id, right);
      },
      [batch](const std::filesystem::path& root, std::string_view relative_path,
              const write_runtime::RestoreFsOperation& operation) {
        return write_runtime::execute_restore_fs(root, relative_path, operation, {}, {}, batch.get());
      },
      [batch] { return batch->flush(); }};
}

RestoreResult<PlanAuthorization> preauthorize_plan(const RestorePlanV0& plan, const ExecutionSteps& steps) {
  return guarded([&]() -> RestoreResult<PlanAuthorization> {
    if (plan.operations.empty()) return std::unexpected(Error::authorization_denied);
    std::vector<WriteRight> rights;
    for (const auto& op : plan.operations) {
      const WriteRight right = required_right(op.kind);
      if (std::find(rights.begin(), rights.end(), right) == rights.end()) rights.push_back(right);
    }
    std::optional<PlanAuthorization> fixed;
    for (WriteRight right : rights) {
      auto answer = steps.authorize(plan.project_id, right);
      if (!answer) return std::unexpected(grant_error(answer.error()));
      if (!fixed) {
        fixed = PlanAuthorization{std::filesystem::path(answer->root), answer->registry_version,
                                  answer->transaction_hash};
      } else if (!same_grant(*fixed, *answer)) {
        return std::unexpected(Error::conflict);
      }
    }
    return std::move(*fixed);
  });
}

namespace {

// What the target state holds at an operation's path: its blob, length and
// executable bit, and the content when the step writes one.
struct TargetFile {
  std::string blob_hash;
  std::uint64_t byte_len = 0;
  bool executable = false;
  const std::vector<std::uint8_t>* bytes = nullptr;
};

bool needs_expected_hash(Kind kind) {
  return kind == Kind::DELETE || kind == Kind::REPLACE || kind == Kind::MODE_UPDATE;
}
bool needs_target(Kind kind) { return kind == Kind::CREATE || kind == Kind::REPLACE || kind == Kind::MODE_UPDATE; }

// The file step of an operation. `target` is the target state's file at the
// path (none when the state lacks it). Without `target->bytes` a CREATE or
// REPLACE is built without its content, for the preflight, which looks at
// the path and the kind only.
RestoreResult<write_runtime::RestoreFsOperation> file_step_for(const RestoreOperation& operation,
                                                               const TargetFile* target) {
  using Fs = write_runtime::RestoreFsOperation;
  if (needs_expected_hash(operation.kind) &&
      (!operation.expected_current_hash || !hash::valid_hash_text(*operation.expected_current_hash))) {
    return std::unexpected(Error::invalid);
  }
  switch (operation.kind) {
    case Kind::REMOVE_DIRECTORY: return Fs::remove_directory();
    case Kind::DELETE: return Fs::delete_file(*operation.expected_current_hash);
    case Kind::ENSURE_DIRECTORY: return Fs::ensure_directory();
    case Kind::CREATE:
    case Kind::REPLACE:
    case Kind::MODE_UPDATE: break;
  }
  if (target == nullptr) return std::unexpected(Error::integrity_failed);
  if (!operation.target_blob_hash || *operation.target_blob_hash != target->blob_hash ||
      !operation.target_byte_len || *operation.target_byte_len != target->byte_len ||
      !operation.target_executable || *operation.target_executable != target->executable) {
    return std::unexpected(Error::integrity_failed);
  }
  std::string content;
  if (target->bytes != nullptr) content = as_text(*target->bytes);
  if (operation.kind == Kind::CREATE) return Fs::create(std::move(content), target->executable);
  if (operation.kind == Kind::REPLACE) {
    return Fs::replace(*operation.expected_current_hash, std::move(content), target->executable);
  }
  return Fs::mode_update(*operation.expected_current_hash, target->executable);
}

}  // namespace

RestoreResult<write_runtime::RestoreFsOperation> fs_operation(
    const RestoreOperation& operation, const std::map<std::string, MaterializedStateFile>& targets) {
  return guarded([&]() -> RestoreResult<write_runtime::RestoreFsOperation> {
    auto found = targets.find(operation.relative_path);
    std::optional<TargetFile> target;
    if (found != targets.end()) {
      const MaterializedStateFile& file = found->second;
      target = TargetFile{file.blob_hash, file.bytes.size(), file.executable, &file.bytes};
    }
    return file_step_for(operation, target ? &*target : nullptr);
  });
}

RestoreResult<void> preflight_plan_targets(const std::vector<RestoreOperation>& operations,
                                           const std::map<std::string, MaterializedStateFile>& targets) {
  for (const auto& op : operations) {
    auto step = fs_operation(op, targets);
    if (!step) return std::unexpected(step.error());
    if (auto checked = write_runtime::preflight_restore_fs_target(op.relative_path, *step); !checked) {
      return std::unexpected(preflight_error(checked.error()));
    }
  }
  return {};
}

namespace {

// The target contents a run writes, by blob hash. Before the first change
// every blob that a CREATE or REPLACE needs is found in the store with its
// length, and as many as fit the budget are read, proven and held, in plan
// order, until their last step; the others are read and proven at their
// step. A run thus holds at most the budget, whatever the plan.
class RunContents {
 public:
  // Loads what the target state says of the operations' paths and proves
  // the plan against it; `integrity_failed` for any mismatch or failure.
  static RestoreResult<RunContents> prepare(const RestorePlanV0& plan, std::uint64_t budget) {
    RunContents run;
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < plan.operations.size(); ++i) {
      if (needs_target(plan.operations[i].kind)) run.targets_.emplace(i, TargetFile{});
      if (writes_bytes(plan.operations[i].kind)) writes.push_back(i);
    }
    if (run.targets_.empty()) return run;
    auto manifest = vellum_state_store::state_manifest(plan.project_id, plan.target_state_root);
    if (!manifest) return std::unexpected(Error::integrity_failed);
    const auto& entries = manifest->entries;
    for (auto& [index, target] : run.targets_) {
      const std::string& path = plan.operations[index].relative_path;
      auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                 [](const StateManifestEntry& e, const std::string& p) { return e.relative_path < p; });
      if (it == entries.end() || it->relative_path != path) return std::unexpected(Error::integrity_failed);
      target = TargetFile{it->blob_hash, it->byte_len, it->executable, nullptr};
      if (!file_step_for(plan.operations[index], &target)) return std::unexpected(Error::integrity_failed);
    }
    if (writes.empty()) return run;

    auto source = vellum_state_store::BlobSource::open();
    if (!source) return std::unexpected(Error::integrity_failed);
    run.source_ = std::make_unique<vellum_state_store::BlobSource>(std::move(*source));
    std::set<std::string> hashes;
    for (std::size_t index : writes) {
      const TargetFile& target = run.targets_.at(index);
      hashes.insert(target.blob_hash);
      ++run.uses_[target.blob_hash];
    }
    auto lengths = run.source_->lengths(hashes);
    if (!lengths) return std::unexpected(Error::integrity_failed);
    for (std::size_t index : writes) {
      const TargetFile& target = run.targets_.at(index);
      auto found = lengths->find(target.blob_hash);
      if (found == lengths->end() || found->second != target.byte_len) return std::unexpected(Error::integrity_failed);
    }
    std::uint64_t held = 0;
    for (std::size_t index : writes) {
      const TargetFile& target = run.targets_.at(index);
      if (run.held_.contains(target.blob_hash)) continue;
      if (target.byte_len > budget - held) continue;
      auto bytes = run.source_->read(target.blob_hash, target.byte_len);
      if (!bytes) return std::unexpected(Error::integrity_failed);
      held += target.byte_len;
      run.held_.emplace(target.blob_hash, std::move(*bytes));
    }
    return run;
  }

  // The target of the operation at `index`, none for one without.
  const TargetFile* target(std::size_t index) const {
    auto it = targets_.find(index);
    return it == targets_.end() ? nullptr : &it->second;
  }

  // The step of the operation at `index` with its content: held, or read
  // and proven now. `integrity_failed` when the store no longer gives it.
  RestoreResult<write_runtime::RestoreFsOperation> step(const RestoreOperation& operation, std::size_t index) {
    const TargetFile* found = target(index);
    if (found == nullptr || !writes_bytes(operation.kind)) return file_step_for(operation, found);
    TargetFile target = *found;
    std::vector<std::uint8_t> read;
    auto held = held_.find(target.blob_hash);
    if (held != held_.end()) {
      target.bytes = &held->second;
    } else {
      auto bytes = source_->read(target.blob_hash, target.byte_len);
      if (!bytes) return std::unexpected(Error::integrity_failed);
      read = std::move(*bytes);
      target.bytes = &read;
    }
    auto step = file_step_for(operation, &target);
    // A content is let go after its last step.
    if (--uses_.at(target.blob_hash) == 0 && held != held_.end()) held_.erase(held);
    return step;
  }

 private:
  std::map<std::size_t, TargetFile> targets_;
  std::unique_ptr<vellum_state_store::BlobSource> source_;
  std::map<std::string, std::vector<std::uint8_t>> held_;
  std::map<std::string, std::size_t> uses_;
};

// The code a stopped run records for a content that failed at its step.
constexpr std::string_view kContentFailed = "vellum_restore_integrity_failed";

// The project's record, ready to run: BEFORE_STATE_CAPTURED with this plan
// hash, no progress and a valid plan.
RestoreResult<RestoreTransactionRecord> record_to_run(std::string_view project_id, std::string_view plan_hash) {
  auto loaded = load_restore_transaction(project_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(Error::invalid);
  RestoreTransactionRecord record = std::move(**loaded);
  if (record.plan.plan_hash != plan_hash || record.status != Status::BEFORE_STATE_CAPTURED ||
      record.next_operation_index != 0 || record.completed_operations != 0) {
    return std::unexpected(Error::conflict);
  }
  if (auto valid = validate_plan(record.plan); !valid) return std::unexpected(valid.error());
  return record;
}

// Everything a run proves before the first change: the grant of the whole
// plan, no protected path, and every file step through its preflight.
RestoreResult<PlanAuthorization> prove_before_change(const RestorePlanV0& plan, const ExecutionSteps& steps,
                                                     const RunContents& contents) {
  auto grant = preauthorize_plan(plan, steps);
  if (!grant) return std::unexpected(grant.error());
  auto guarded_paths = guard_paths(grant->root, plan.operations);
  if (!guarded_paths) return std::unexpected(guarded_paths.error());
  for (std::size_t i = 0; i < plan.operations.size(); ++i) {
    const RestoreOperation& op = plan.operations[i];
    auto step = file_step_for(op, contents.target(i));
    if (!step) return std::unexpected(step.error());
    if (auto checked = write_runtime::preflight_restore_fs_target(op.relative_path, *step); !checked) {
      return std::unexpected(preflight_error(checked.error()));
    }
  }
  return grant;
}

// How far a run that changes the folder got, as the journal learns it.
// Progress is journaled in batches: the batch's files are flushed first, so
// the counts never claim a step that a crash could still undo. A failure
// journals how far the run got; the code answered is the failure's own even
// when that write fails.
class RunProgress {
 public:
  RunProgress(std::string_view project_id, std::string_view plan_hash, const ExecutionSteps& steps,
              const ExecutionOptions& options)
      : project_id_(project_id), plan_hash_(plan_hash), steps_(steps), options_(options) {}

  // Stops the run: `done` operations are in place, `changed` when the failed
  // one changed the folder too; FAILED only while the folder is as it was.
  // The steps run so far are flushed first; when that fails, their changes
  // are in place but may not last, and the run ends on that failure.
  std::unexpected<RestoreError> stop_after(std::uint64_t done, bool changed, std::string_view last_error,
                                           RestoreError answer) const {
    const bool flushed = flush().has_value();
    const Status stopped = done > 0 || changed ? Status::PARTIAL : Status::FAILED;
    (void)note_progress(project_id_, plan_hash_, done, stopped, flushed ? last_error : code(WriteError::io_failed));
    return std::unexpected(flushed ? answer : Error::mutation_failed);
  }

  // After the operation that leaves `done` in place: journals a batch when
  // it is full or old enough.
  RestoreResult<void> step_done(std::uint64_t done) {
    if (done - journaled_ < options_.progress_every_operations &&
        Clock::now() - last_write_ < options_.progress_every) {
      return {};
    }
    if (auto flushed = flush_or_stop(done); !flushed) return flushed;
    auto progressed = note_progress(project_id_, plan_hash_, done, Status::MUTATING, std::nullopt);
    if (!progressed) return std::unexpected(progressed.error());
    journaled_ = done;
    last_write_ = Clock::now();
    return {};
  }

  // Every operation ran: flushed, then RECONCILING.
  RestoreResult<RestoreTransactionRecord> finish(std::uint64_t count) const {
    if (auto flushed = flush_or_stop(count); !flushed) return std::unexpected(flushed.error());
    return persist_progress(project_id_, plan_hash_, count, count, Status::RECONCILING, std::nullopt);
  }

 private:
  using Clock = std::chrono::steady_clock;

  std::expected<void, WriteError> flush() const {
    if (!steps_.flush) return {};
    return steps_.flush();
  }

  // A flush that fails after `done` operations leaves the record PARTIAL.
  RestoreResult<void> flush_or_stop(std::uint64_t done) const {
    auto flushed = flush();
    if (flushed) return {};
    (void)note_progress(project_id_, plan_hash_, done, Status::PARTIAL, code(flushed.error()));
    return std::unexpected(execution_error(flushed.error()));
  }

  std::string_view project_id_;
  std::string_view plan_hash_;
  const ExecutionSteps& steps_;
  const ExecutionOptions& options_;
  std::uint64_t journaled_ = 0;
  Clock::time_point last_write_ = Clock::now();
};

// Operation `index` of the run: its grant asked again, its content, its
// file step. A failure stops the run through `progress`.
RestoreResult<void> run_operation(std::string_view project_id, const RestoreOperation& op, std::uint64_t index,
                                  const PlanAuthorization& grant, RunContents& contents,
                                  const ExecutionSteps& steps, const RunProgress& progress) {
  auto stop = [&](std::string_view last_error, RestoreError answer) {
    return progress.stop_after(index, false, last_error, answer);
  };
  auto answer = steps.authorize(project_id, required_right(op.kind));
  if (!answer) {
    if (grant_error(answer.error()) == Error::store_failed) return stop(code(answer.error()), Error::store_failed);
    return stop("authorization_denied", Error::authorization_denied);
  }
  if (!same_grant(grant, *answer)) return stop("authorization_changed", Error::conflict);

  auto step = contents.step(op, index);
  if (!step) {
    if (step.error() == Error::integrity_failed) return stop(kContentFailed, Error::integrity_failed);
    return std::unexpected(step.error());
  }
  if (auto done = steps.file_step(grant.root, op.relative_path, *step); !done) {
    // A step whose change is whole, though not flushed, counts as done.
    const write_runtime::RestoreFsFailure& failure = done.error();
    const bool whole = failure.change == write_runtime::RestoreFsChange::whole;
    return progress.stop_after(whole ? index + 1 : index, failure.change != write_runtime::RestoreFsChange::none,
                               code(failure.error), execution_error(failure.error));
  }
  return {};
}

RestoreResult<RestoreTransactionRecord> run_restore(std::string_view project_id, std::string_view plan_hash,
                                                    const ExecutionSteps& steps, const ExecutionOptions& options) {
  auto record = record_to_run(project_id, plan_hash);
  if (!record) return std::unexpected(record.error());
  const RestorePlanV0& plan = record->plan;
  // Only what the plan writes is read, and only within the budget before
  // the first change.
  auto contents = RunContents::prepare(plan, options.content_budget_bytes);
  if (!contents) return std::unexpected(contents.error());

  if (plan.operations.empty()) {
    auto mutating = transition_restore_transaction(project_id, plan_hash, Status::MUTATING);
    if (!mutating) return std::unexpected(mutating.error());
    return persist_progress(project_id, plan_hash, 0, 0, Status::RECONCILING, std::nullopt);
  }
  auto grant = prove_before_change(plan, steps, *contents);
  if (!grant) return std::unexpected(grant.error());

  auto mutating = transition_restore_transaction(project_id, plan_hash, Status::MUTATING);
  if (!mutating) return std::unexpected(mutating.error());
  // From here on the folder may change.
  RunProgress progress(project_id, plan_hash, steps, options);
  const std::uint64_t count = plan.operations.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto ran = run_operation(project_id, plan.operations[i], i, grant.value(), *contents, steps, progress);
    if (!ran) return std::unexpected(ran.error());
    if (i + 1 == count) break;
    if (auto noted = progress.step_done(i + 1); !noted) return std::unexpected(noted.error());
  }
  return progress.finish(count);
}

}  // namespace

RestoreResult<RestoreTransactionRecord> execute_restore(std::string_view project_id, std::string_view plan_hash,
                                                        const ExecutionSteps& steps, const ExecutionOptions& options) {
  return guarded([&]() -> RestoreResult<RestoreTransactionRecord> {
    return run_restore(project_id, plan_hash, steps, options);
  });
}

}  // namespace pavo::vellum_restore
