#include "states/commands/vellum_state_commands.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "core/diag.h"
#include "core/env.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "core/text.h"
#include "ledger/vellum_store.h"
#include "stores/pavo_project_runtime_projection.h"
#include "timelines/vellum_timeline.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"
#include "workspace/vellum_workspace_verified.h"

namespace pavo::vellum_state_commands {
namespace {

namespace fs = std::filesystem;
namespace store = vellum_state_store;
namespace tl = vellum_timeline;
namespace ws = vellum_workspace;

// A capture holds the contents it reads in memory only up to these sizes;
// larger files, and everything past the budget, are proven by a streamed hash
// and handed to the store as files, which it streams again. Memory stays
// bounded whatever the folder holds.
constexpr std::uint64_t kInMemoryFileLimit = 1 << 20;
constexpr std::uint64_t kInMemoryBudget = 16ull << 20;
// The longest a capture waits for the watcher to finish journalling changes
// before it reconciles.
constexpr std::chrono::seconds kSettleCeiling{10};

template <class E>
std::unexpected<std::string> failure(E error) {
  return std::unexpected(std::string(code(error)));
}

std::unexpected<std::string> failure_text(std::string_view text) { return std::unexpected(std::string(text)); }

// Whole milliseconds since a start: seconds times 1000 plus the whole
// milliseconds of the fraction.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  void restart() { start_ = std::chrono::steady_clock::now(); }
  std::int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Shows the Env's fault points "capture:" + `point`; they only observe.
void capture_point(std::string_view point) {
  const auto env = env::current();
  if (env->fault) (void)env->fault(std::string("capture:").append(point));
}

template <class Job>
auto on_blocking_pool(platform::Runtime& runtime, Job job) -> std::invoke_result_t<Job&> {
  auto outcome = runtime.run_blocking(std::move(job));
  if (!outcome) return failure_text(kTaskFailed);
  return std::move(*outcome);
}

// What the async part hands to the body: the checked project id, the one
// form that the projection, the watcher registry and the observation files
// share, and whether a watcher runs.
struct WatchedFolder {
  text::ProjectId project_id;
  bool watcher_active = false;
};

// The async part shared by capture and compare to now: the project's folder
// from the runtime projection, watched.
CommandOutcome<WatchedFolder> prepare_watched_folder(
    platform::Host& app, WorkspaceWatcherState& watchers, const text::ProjectId& project_id,
    const std::function<void(std::string_view phase, std::string_view status)>& phase = {}) {
  if (phase) phase("resolve_project_root", "start");
  // The resolver's own reason is not passed on: to the page the folder is
  // simply unavailable.
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return failure_text(kWorkspaceUnavailable);
  if (phase) {
    phase("resolve_project_root", "done");
    phase("ensure_watcher", "start");
  }
  auto ensured = pavo_workspace_watcher::ensure_pavo_workspace_watcher(project_id, *root, app, watchers);
  if (!ensured) return failure(ensured.error());
  if (phase) phase("ensure_watcher", "done");
  return WatchedFolder{project_id, watchers.is_active(project_id.view())};
}

// The checkpoint index's files, kept as the store's identities.
class IdentitiesFromIndex final : public ws::VerifiedIndexSink {
 public:
  explicit IdentitiesFromIndex(std::vector<StateIdentityInput>& identities) : identities_(identities) {}
  void start(std::size_t count) override { identities_.resize(count); }
  void file(std::size_t position, const std::string& relative_path, const std::string& sha256, std::uint64_t size,
            bool executable) override {
    StateIdentityInput& identity = identities_[position];
    identity.relative_path = relative_path;
    identity.blob_hash = sha256;
    identity.byte_len = size;
    identity.executable = executable;
  }

 private:
  std::vector<StateIdentityInput>& identities_;
};

// The checkpoint index must be the one that the reconciliation stored.
bool index_matches(const ws::WorkspaceCompleteness& reconciled, const ws::VerifiedWorkspaceIndex& index) {
  return index.coverage_policy_version == reconciled.coverage_policy_version &&
         reconciled.last_checkpoint_id.has_value() && *reconciled.last_checkpoint_id == index.checkpoint_id;
}

CommandOutcome<void> checkpoint_still_current(const text::ProjectId& project_id, std::string_view checkpoint_id) {
  auto current = ws::checkpoint_is_current(project_id.view(), checkpoint_id);
  if (!current) return failure(current.error());
  if (!*current) return failure_text(kWorkspaceChanged);
  return {};
}

// Checkpoint still the captured one, and nothing observed since the first
// fingerprint.
CommandOutcome<void> folder_unchanged(const text::ProjectId& project_id, std::string_view checkpoint_id,
                                      std::string_view first_fingerprint) {
  if (auto current = checkpoint_still_current(project_id, checkpoint_id); !current) return current;
  auto fingerprint = ws::workspace_observation_fingerprint(project_id.view());
  if (!fingerprint) return failure(fingerprint.error());
  if (*fingerprint != first_fingerprint) return failure_text(kWorkspaceChanged);
  return {};
}

// A file handed to the store to stream: its content must still hash to the
// checkpoint's value.
CommandOutcome<std::uint64_t> prove_streamed(const fs::path& root, const StateIdentityInput& file) {
  auto hashed = ws::verified_hash_at(root, file.relative_path);
  if (!hashed) return failure(hashed.error());
  if (!*hashed || **hashed != file.blob_hash) return failure_text(kWorkspaceChanged);
  return file.byte_len;
}

// The missing contents, each named by the first file in checkpoint order
// that has it, ascending by hash: the bytes of those read, none for those
// handed to the store as files.
struct ReadBlobs {
  fs::path root;
  std::vector<MissingBlobInput> blobs;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// Reads each missing content once, from the first file in index order that
// has it, each proven against the checkpoint's hash; several files are read
// at a time, and the first failing file in index order decides, as one by
// one. Contents past the budget are handed to the store as files: the store
// proves them itself as it reads them, and a file that changed fails the
// store with an answer that `store_failure_code` maps back to a changed
// folder.
CommandOutcome<ReadBlobs> read_missing_blobs(const text::ProjectId& project_id,
                                             const std::vector<StateIdentityInput>& files,
                                             const std::set<std::string>& missing) {
  ReadBlobs out;
  if (missing.empty()) return out;
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return failure_text(kWorkspaceUnavailable);
  out.root = std::move(*root);
  // Which file supplies which content, and which contents are held in
  // memory, planned from the index's sizes in index order.
  struct Planned {
    const StateIdentityInput* file = nullptr;
    bool in_memory = false;
    std::optional<std::string> error;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Planned> planned;
  std::set<std::string_view> chosen;
  std::uint64_t held = 0;
  for (const auto& file : files) {
    if (!missing.contains(file.blob_hash) || !chosen.insert(file.blob_hash).second) continue;
    const bool in_memory = file.byte_len <= kInMemoryFileLimit && held + file.byte_len <= kInMemoryBudget;
    if (in_memory) held += file.byte_len;
    planned.push_back(Planned{&file, in_memory, std::nullopt, {}});
  }
  chosen.clear();
  std::uint64_t in_memory_bytes = 0;
  std::size_t in_memory_count = 0;
  for (auto& p : planned) {
    if (!p.in_memory) continue;
    in_memory_bytes += p.file->byte_len;
    ++in_memory_count;
    // Allocated here, by the thread that frees them and that runs the next
    // capture: the reading threads are new each time, and memory they
    // allocated stays with them once freed.
    p.bytes.reserve(p.file->byte_len);
  }
  const std::size_t workers = std::min(parallel::worker_count_for(in_memory_count, 16),
                                       std::max<std::size_t>(1, static_cast<std::size_t>(in_memory_bytes >> 20)));
  parallel::for_each_index(planned.size(), workers, [&](std::size_t, std::size_t i) {
    Planned& p = planned[i];
    if (!p.in_memory) return true;
    auto read = ws::verified_file_at(out.root, p.file->relative_path, p.file->blob_hash);
    if (!read) {
      p.error = std::string(code(read.error()));
    } else if (!*read) {
      p.error = std::string(kWorkspaceChanged);
    } else {
      // Copied into the store's form here, on the thread that read it, so
      // that the text is freed where it was allocated.
      const std::string& text = (*read)->bytes;
      p.bytes.assign(text.begin(), text.end());
    }
    return !p.error.has_value();
  });
  out.blobs.reserve(planned.size());
  for (auto& p : planned) {
    if (p.error) return std::unexpected(std::move(*p.error));
    const auto& file = *p.file;
    if (p.in_memory) {
      out.bytes = saturating_add(out.bytes, p.bytes.size());
      out.blobs.push_back(MissingBlobInput{&file, std::move(p.bytes)});
    } else {
      out.bytes = saturating_add(out.bytes, file.byte_len);
      out.blobs.push_back(MissingBlobInput{&file, std::nullopt});
    }
    ++out.count;
  }
  planned = decltype(planned)();
  std::sort(out.blobs.begin(), out.blobs.end(), [](const MissingBlobInput& a, const MissingBlobInput& b) {
    return a.identity->blob_hash < b.identity->blob_hash;
  });
  return out;
}

}  // namespace

// The code of an integrity failure of the store. The index takes each file's
// size from the disk now but its hash from the checkpoint, so a file that
// changed after the reconciliation reaches the store as an identity whose
// length contradicts the stored blob of its hash, or as one hash with two
// lengths. That is a changed folder, not a damaged store: only when every
// file involved still hashes to its checkpoint value is the store at fault.
std::string integrity_failure_code(std::string_view project_id, const std::vector<StateIdentityInput>& files,
                                   StateStoreError error) {
  if (error != StateStoreError::integrity_failed) return std::string(code(error));
  std::map<std::string, std::set<std::uint64_t>> sizes;
  for (const auto& file : files) sizes[file.blob_hash].insert(file.byte_len);
  std::set<std::string> hashes;
  for (const auto& [hash, lengths] : sizes) hashes.insert(hash);
  auto db = store::open_connection();
  if (!db) return std::string(code(error));
  auto stored = store::existing_blob_lengths(**db, hashes);
  if (!stored) return std::string(code(error));
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return std::string(kWorkspaceUnavailable);
  for (const auto& file : files) {
    const auto known = stored->find(file.blob_hash);
    const bool contradicted =
        sizes[file.blob_hash].size() > 1 || (known != stored->end() && known->second != file.byte_len);
    if (!contradicted) continue;
    auto hashed = ws::verified_hash_at(*root, file.relative_path);
    if (!hashed) return std::string(code(hashed.error()));
    if (!*hashed || **hashed != file.blob_hash) return std::string(kWorkspaceChanged);
  }
  return std::string(code(error));
}

namespace {

// The code of a failed storing call. The store reads streamed files itself
// and refuses one whose content no longer matches; when a streamed file
// changed since it was proven, the folder changed, and that is what the
// caller must hear. Streamed files are taken in index order.
std::string store_failure_code(std::string_view project_id, const std::vector<StateIdentityInput>& files,
                               StateStoreError error, const ReadBlobs& read) {
  std::vector<const StateIdentityInput*> streamed;
  for (const auto& blob : read.blobs) {
    if (!blob.bytes) streamed.push_back(blob.identity);
  }
  std::sort(streamed.begin(), streamed.end());
  for (const auto* file : streamed) {
    auto proven = prove_streamed(read.root, *file);
    if (!proven) return proven.error();
  }
  return integrity_failure_code(project_id, files, error);
}

// Moves the active timeline's head to the captured root. A project that has
// no timeline yet has no head to move; its first timeline is created from a
// captured state. The state is verified afresh first, all but the blobs
// this capture has just read, proved and stored itself.
CommandOutcome<void> advance_head(std::string_view project_id, const StoredState& stored,
                                  const std::set<std::string>& proven_blobs,
                                  const std::optional<ActiveTimelineRef>& read_under) {
  auto active = tl::active_timeline(project_id);
  if (!active) return failure(active.error());
  if (!*active) {
    auto timelines = tl::list_timelines(project_id);
    if (!timelines) return failure(timelines.error());
    if (timelines->empty()) return {};
  }
  std::optional<std::string_view> read_under_timeline;
  if (read_under) read_under_timeline = read_under->timeline_id;
  auto moved = tl::advance_captured_state(project_id, stored.state_root, stored.created_at_unix_ms, proven_blobs,
                                          read_under_timeline);
  if (!moved) return failure(moved.error());
  if (moved->state_root != stored.state_root) return failure(TimelineError::integrity_failed);
  return {};
}

ComparisonFileSide absent_side() { return ComparisonFileSide{}; }

// A side longer than the answer shows: its length and hash only.
ComparisonFileSide too_large_side(std::uint64_t byte_len, bool executable, std::string hash) {
  ComparisonFileSide side;
  side.present = true;
  side.too_large = true;
  side.byte_len = byte_len;
  side.executable = executable;
  side.hash = std::move(hash);
  return side;
}

CommandOutcome<ComparisonFileSide> stored_side(std::string_view project_id, std::string_view root,
                                               std::string_view relative_path) {
  // A blob the answer cannot show as text is proven but never held whole.
  auto file = store::materialize_state_file(project_id, root, relative_path, kComparisonTextLimit);
  if (!file) return failure(file.error());
  if (!*file) return absent_side();
  if ((*file)->byte_len > kComparisonTextLimit) {
    return too_large_side((*file)->byte_len, (*file)->executable, std::move((*file)->blob_hash));
  }
  const auto& bytes = (*file)->bytes;
  return comparison_side(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         (*file)->executable, std::move((*file)->blob_hash));
}

// "S8_COMPARE_TO_NOW_PHASE phase=<phase> status=<status> project=<id>" and
// what follows the project, if anything.
void phase_line(std::string_view project, std::string_view phase, std::string_view status,
                std::string_view tail = {}) {
  diag::line(fmt::format("S8_COMPARE_TO_NOW_PHASE phase={} status={} project={}{}", phase, status, project, tail));
}

// The reconciliation of a capture, once the watchers have journalled what
// they were told. A page captures right after a burst of changes (an
// assistant's turn), while the watcher may still be appending it: a
// reconciliation then sees the journal grow under it and cannot vouch for
// the folder. So the capture first waits, up to a ceiling, until the
// journal is complete, and a reconciliation that still found it growing is
// made again after the next such wait. `phase` is restarted before each
// reconciliation, so it times the one whose answer counts.
ws::WorkspaceCompleteness reconcile_settled(const text::ProjectId& project_id, bool watcher_active,
                                            Stopwatch& phase) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleCeiling;
  for (;;) {
    if (watcher_active) (void)ws::wait_for_drained_journal(project_id.view(), deadline);
    phase.restart();
    ws::WorkspaceCompleteness reconciled =
        ws::reconcile_project_for_state_capture(project_id.view(), watcher_active);
    if (reconciled.state_completeness != "RECONCILING" || std::chrono::steady_clock::now() >= deadline) {
      return reconciled;
    }
  }
}

}  // namespace

// ==== capture ========================================================================

CommandOutcome<StateCaptureResult> capture_state_job(const text::ProjectId& checked_id, bool watcher_active) {
  const std::string_view project_id = checked_id.view();
  const Stopwatch total;
  Stopwatch phase;

  // The timeline whose folder this capture reads; a switch to another one
  // before the head moves leaves every head alone.
  auto read_under = tl::active_timeline(project_id);
  if (!read_under) return failure(read_under.error());

  const ws::WorkspaceCompleteness reconciled = reconcile_settled(checked_id, watcher_active, phase);
  const std::int64_t reconcile_ms = phase.ms();
  if (reconciled.state_completeness != "VERIFIED") return failure_text(kWorkspaceUnverified);

  phase.restart();
  // The index's files go straight into the identities; the index keeps only
  // its checkpoint id and policy.
  std::vector<StateIdentityInput> identities;
  IdentitiesFromIndex sink(identities);
  auto index = ws::verified_checkpoint_index_into(project_id, sink);
  if (!index) return failure(index.error());
  const std::int64_t checkpoint_load_ms = phase.ms();
  if (!index_matches(reconciled, *index)) return failure_text(kWorkspaceChanged);

  auto first_fingerprint = ws::workspace_observation_fingerprint(project_id);
  if (!first_fingerprint) return failure(first_fingerprint.error());
  const std::size_t file_count = identities.size();

  phase.restart();
  // The lookup checks, orders and chunks the identities once for the store
  // as well.
  std::shared_ptr<store::IdentityPlan> plan;
  auto missing = store::missing_state_blob_hashes(project_id, index->coverage_policy_version, identities, &plan);
  if (!missing) return std::unexpected(integrity_failure_code(project_id, identities, missing.error()));
  const std::int64_t missing_lookup_ms = phase.ms();

  capture_point("before_blob_read");
  phase.restart();
  auto read = read_missing_blobs(checked_id, identities, *missing);
  if (!read) return std::unexpected(read.error());
  const std::int64_t missing_blob_read_ms = phase.ms();
  const std::size_t missing_count = missing->size();
  missing->clear();
  if (read->count != missing_count) return failure_text(kWorkspaceChanged);
  if (auto unchanged = folder_unchanged(checked_id, index->checkpoint_id, *first_fingerprint); !unchanged) {
    return std::unexpected(unchanged.error());
  }

  capture_point("before_store");
  phase.restart();
  auto stored = store::store_state_from_identities(project_id, index->coverage_policy_version, identities, read->root,
                                                   read->blobs, std::move(plan));
  if (!stored) return std::unexpected(store_failure_code(project_id, identities, stored.error(), *read));
  const std::int64_t state_commit_ms = phase.ms();
  // The contents are in the store now; what was read, and the identities,
  // are no longer needed.
  const std::uint64_t blobs_read = read->count;
  const std::uint64_t bytes_read = read->bytes;
  for (auto& blob : read->blobs) blob.bytes.reset();
  std::set<std::string> proven_blobs;
  for (const auto& blob : read->blobs) proven_blobs.insert(proven_blobs.end(), blob.identity->blob_hash);
  read->blobs = decltype(read->blobs)();
  identities = decltype(identities)();

  capture_point("after_store");
  if (auto unchanged = folder_unchanged(checked_id, index->checkpoint_id, *first_fingerprint); !unchanged) {
    return std::unexpected(unchanged.error());
  }

  auto event_hashes = vellum_store::event_hashes_for_workspace_checkpoint(project_id, index->checkpoint_id);
  if (!event_hashes) return failure(event_hashes.error());
  if (auto linked = store::link_state_to_event_hashes(project_id, *event_hashes, stored->state_root); !linked) {
    return failure(linked.error());
  }

  auto intent = tl::switch_intent(project_id);
  if (!intent) return failure(intent.error());
  if (*intent) {
    auto discarded = tl::discard_stale_switch_intent_at_source(project_id, stored->state_root);
    if (!discarded || !*discarded) return failure_text(kSwitchRecoveryRequired);
  }

  if (auto advanced = advance_head(project_id, *stored, proven_blobs, *read_under); !advanced) {
    return std::unexpected(advanced.error());
  }

  diag::line(fmt::format(
      "S7_STATE_CAPTURE_TIMING project={} files={} reconcile_ms={} checkpoint_load_ms={} missing_lookup_ms={} "
      "missing_blob_read_ms={} missing_blobs={} missing_bytes={} state_commit_ms={} total_ms={} full_snapshot=false",
      diag::escape(project_id), file_count, reconcile_ms, checkpoint_load_ms, missing_lookup_ms,
      missing_blob_read_ms, blobs_read, bytes_read, state_commit_ms, total.ms()));

  return StateCaptureResult{stored->project_id,
                            index->checkpoint_id,
                            stored->state_root,
                            stored->coverage_policy_version,
                            stored->file_count,
                            stored->total_bytes,
                            stored->created_at_unix_ms,
                            std::string(kRestorable)};
}

CommandOutcome<StateCaptureResult> pavo_vellum_capture_state(platform::Host& app, WorkspaceWatcherState& watchers,
                                                             const std::optional<text::ProjectId>& project_id) {
  if (!project_id) return failure_text(kWorkspaceUnavailable);
  auto watched = prepare_watched_folder(app, watchers, *project_id);
  if (!watched) return std::unexpected(watched.error());
  return on_blocking_pool(app.runtime(), [folder = std::move(*watched)] {
    return capture_state_job(folder.project_id, folder.watcher_active);
  });
}

// ==== catalogue and comparison =============================================================

CommandOutcome<std::vector<StateListItem>> list_states_job(std::string_view project_id, bool verify) {
  auto catalog = store::list_state_catalog(project_id);
  if (!catalog) return failure(catalog.error());
  std::vector<StateListItem> out;
  out.reserve(catalog->size());
  for (auto& item : *catalog) {
    std::string availability;
    if (verify) {
      auto verified = store::verify_state_fresh(project_id, item.state.state_root);
      if (!verified) return failure(verified.error());
      availability = std::string(availability_text(verified->availability));
    } else {
      auto recorded = store::cached_state_verification(project_id, item.state.state_root);
      if (!recorded) return failure(recorded.error());
      availability = *recorded ? std::string(availability_text((*recorded)->availability)) : std::string(kUnverified);
    }
    StoredState& s = item.state;
    out.push_back(StateListItem{std::move(s.project_id), std::move(s.state_root), std::move(s.coverage_policy_version),
                                s.file_count, s.total_bytes, s.created_at_unix_ms, std::move(availability),
                                std::move(item.display_name), item.visible});
  }
  return out;
}

CommandOutcome<std::vector<StateListItem>> pavo_vellum_list_states(platform::Runtime& runtime, std::string project_id,
                                                                   std::optional<bool> verify) {
  return on_blocking_pool(runtime, [id = std::move(project_id), verify = verify.value_or(false)] {
    return list_states_job(id, verify);
  });
}

CommandOutcome<StateComparison> pavo_vellum_compare_states(platform::Runtime& runtime, std::string project_id,
                                                           std::string source_root, std::string target_root) {
  return on_blocking_pool(runtime, [id = std::move(project_id), source = std::move(source_root),
                                    target = std::move(target_root)]() -> CommandOutcome<StateComparison> {
    auto compared = store::compare_states(id, source, target);
    if (!compared) return failure(compared.error());
    return std::move(*compared);
  });
}

CommandOutcome<StateComparison> compare_state_to_now_job(const text::ProjectId& checked_id,
                                                         std::string_view source_root, bool watcher_active) {
  const std::string_view project_id = checked_id.view();
  const std::string project = diag::escape(project_id);
  const Stopwatch total;
  Stopwatch phase;

  phase_line(project, "reconcile", "start");
  const ws::WorkspaceCompleteness reconciled = ws::reconcile_project_for_state_capture(project_id, watcher_active);
  const std::int64_t reconcile_ms = phase.ms();
  phase_line(project, "reconcile", "done", fmt::format(" elapsed_ms={}", reconcile_ms));
  if (reconciled.state_completeness != "VERIFIED") return failure_text(kWorkspaceUnverified);

  phase_line(project, "checkpoint_load", "start");
  phase.restart();
  auto index = ws::verified_checkpoint_index(project_id);
  if (!index) return failure(index.error());
  const std::int64_t checkpoint_load_ms = phase.ms();
  phase_line(project, "checkpoint_load", "done", fmt::format(" elapsed_ms={}", checkpoint_load_ms));
  if (!index_matches(reconciled, *index)) return failure_text(kWorkspaceChanged);
  if (auto current = checkpoint_still_current(checked_id, index->checkpoint_id); !current) {
    return std::unexpected(current.error());
  }

  std::vector<StateManifestEntry> entries;
  entries.reserve(index->files.size());
  for (auto& file : index->files) {
    entries.push_back({std::move(file.relative_path), std::move(file.sha256), file.size, file.executable});
  }
  phase_line(project, "compare", "start", fmt::format(" files={}", entries.size()));
  phase.restart();
  auto compared = store::compare_state_to_index(project_id, source_root, index->coverage_policy_version, entries);
  if (!compared) return failure(compared.error());
  const std::int64_t compare_ms = phase.ms();
  phase_line(project, "compare", "done", fmt::format(" elapsed_ms={}", compare_ms));

  diag::line(fmt::format(
      "S8_COMPARE_TO_NOW_TIMING project={} files={} reconcile_ms={} checkpoint_load_ms={} compare_ms={} total_ms={} "
      "full_scan=false",
      project, entries.size(), reconcile_ms, checkpoint_load_ms, compare_ms, total.ms()));
  return std::move(*compared);
}

CommandOutcome<StateComparison> pavo_vellum_compare_state_to_now(platform::Host& app, WorkspaceWatcherState& watchers,
                                                                 const std::optional<text::ProjectId>& project_id,
                                                                 std::string source_root) {
  if (!project_id) return failure_text(kWorkspaceUnavailable);
  const std::string project = diag::escape(project_id->view());
  auto watched = prepare_watched_folder(
      app, watchers, *project_id,
      [&](std::string_view phase, std::string_view status) { phase_line(project, phase, status); });
  if (!watched) return std::unexpected(watched.error());
  return on_blocking_pool(app.runtime(), [folder = std::move(*watched), source = std::move(source_root)] {
    return compare_state_to_now_job(folder.project_id, source, folder.watcher_active);
  });
}

ComparisonFileSide comparison_side(std::string_view bytes, bool executable, std::string hash) {
  ComparisonFileSide side;
  side.present = true;
  side.byte_len = bytes.size();
  side.executable = executable;
  side.hash = std::move(hash);
  if (bytes.size() > kComparisonTextLimit) {
    side.too_large = true;
  } else if (text::valid_utf8(bytes)) {
    side.text = std::string(bytes);
  } else {
    side.binary = true;
  }
  return side;
}

CommandOutcome<ComparisonFileEvidence> read_comparison_file_job(std::string_view project_id,
                                                                std::string_view source_root,
                                                                std::optional<std::string_view> target_root,
                                                                std::string_view relative_path,
                                                                std::optional<std::string_view> expected_target_hash) {
  ComparisonFileEvidence out;
  out.project_id = std::string(project_id);
  out.relative_path = std::string(relative_path);
  out.source_root = std::string(source_root);
  if (target_root) out.target_root = std::string(*target_root);

  auto source = stored_side(project_id, source_root, relative_path);
  if (!source) return std::unexpected(source.error());
  out.source = std::move(*source);

  if (target_root) {
    auto target = stored_side(project_id, *target_root, relative_path);
    if (!target) return std::unexpected(target.error());
    out.target = std::move(*target);
    return out;
  }
  // The folder now, read only through the verified reads: opened below the
  // project root without following any link.
  // The content is hashed as it streams by and kept only when the answer can
  // hold it as text.
  auto live = ws::verified_file_digest(project_id, relative_path, expected_target_hash, kComparisonTextLimit);
  if (!live) return failure(live.error());
  if (*live) {
    auto& file = **live;
    out.target = file.bytes ? comparison_side(*file.bytes, file.executable, std::move(file.sha256))
                            : too_large_side(file.byte_len, file.executable, std::move(file.sha256));
  }
  return out;
}

CommandOutcome<ComparisonFileEvidence> pavo_vellum_read_comparison_file(
    platform::Runtime& runtime, std::string project_id, std::string source_root,
    std::optional<std::string> target_root, std::string relative_path, std::optional<std::string> expected_target_hash) {
  return on_blocking_pool(runtime, [id = std::move(project_id), source = std::move(source_root),
                                    target = std::move(target_root), path = std::move(relative_path),
                                    expected = std::move(expected_target_hash)] {
    return read_comparison_file_job(id, source, target ? std::optional<std::string_view>(*target) : std::nullopt,
                                    path, expected ? std::optional<std::string_view>(*expected) : std::nullopt);
  });
}

// ==== naming =============================================================================

CommandOutcome<void> pavo_vellum_rename_state(std::string_view project_id, std::string_view state_root,
                                              std::string_view display_name) {
  auto renamed = store::rename_named_state(project_id, state_root, display_name);
  if (!renamed) return failure(renamed.error());
  return {};
}

CommandOutcome<void> pavo_vellum_delete_state_reference(std::string_view project_id, std::string_view state_root) {
  auto hidden = store::hide_named_state(project_id, state_root);
  if (!hidden) return failure(hidden.error());
  return {};
}

// ==== JSON forms ===========================================================================

namespace {
json::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson();
}
}  // namespace

json::OrderedJson to_json(const StateCaptureResult& r) {
  json::OrderedJson out = json::OrderedJson::object();
  out["project_id"] = r.project_id;
  out["checkpoint_id"] = r.checkpoint_id;
  out["state_root"] = r.state_root;
  out["coverage_policy_version"] = r.coverage_policy_version;
  out["file_count"] = r.file_count;
  out["total_bytes"] = r.total_bytes;
  out["created_at_unix_ms"] = r.created_at_unix_ms;
  out["availability"] = r.availability;
  return out;
}

json::OrderedJson to_json(const StateListItem& item) {
  json::OrderedJson out = json::OrderedJson::object();
  out["project_id"] = item.project_id;
  out["state_root"] = item.state_root;
  out["coverage_policy_version"] = item.coverage_policy_version;
  out["file_count"] = item.file_count;
  out["total_bytes"] = item.total_bytes;
  out["created_at_unix_ms"] = item.created_at_unix_ms;
  out["availability"] = item.availability;
  out["display_name"] = item.display_name;
  out["catalog_visible"] = item.catalog_visible;
  return out;
}

json::OrderedJson to_json(const std::vector<StateListItem>& items) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

json::OrderedJson to_json(const ComparisonFileSide& side) {
  json::OrderedJson out = json::OrderedJson::object();
  out["present"] = side.present;
  out["binary"] = side.binary;
  out["too_large"] = side.too_large;
  out["text"] = optional_text(side.text);
  out["byte_len"] = side.byte_len;
  out["executable"] = side.executable;
  out["hash"] = optional_text(side.hash);
  return out;
}

json::OrderedJson to_json(const ComparisonFileEvidence& evidence) {
  json::OrderedJson out = json::OrderedJson::object();
  out["project_id"] = evidence.project_id;
  out["relative_path"] = evidence.relative_path;
  out["source_root"] = evidence.source_root;
  out["target_root"] = optional_text(evidence.target_root);
  out["source"] = to_json(evidence.source);
  out["target"] = to_json(evidence.target);
  return out;
}

}  // namespace pavo::vellum_state_commands
