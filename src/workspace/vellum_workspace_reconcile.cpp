// Full reconciliation: the whole project folder scanned, every difference
// from the stored checkpoint recorded as a file event in the ledger, and the
// scan stored as the new checkpoint (in the order of
// vellum_workspace_reconcile_steps.cpp). Also the completeness answer that
// every pass gives.
#include "workspace/vellum_workspace_reconcile.h"

#include <memory>
#include <set>
#include <utility>

#include "ledger/vellum_store.h"
#include "stores/pavo_project_runtime_projection.h"
#include "workspace/vellum_workspace_reconcile_internal.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;
using detail::compare_journal;
using detail::EventCounts;
using detail::health_exists;
using detail::hook;
using detail::joined;
using detail::JournalChange;
using detail::named_components;
using detail::persist;
using detail::Persisted;
using detail::read_written_events;
using detail::record_differences;
using detail::remove_health;
using detail::stores_so_far;

// ---- completeness -------------------------------------------------------------

WorkspaceCompleteness completeness(std::string_view status, std::string_view state_completeness,
                                   std::string_view event_completeness, std::uint64_t reconciled,
                                   std::uint64_t correlated_write_echoes,
                                   std::optional<std::string> last_checkpoint_id, bool watcher_active) {
  WorkspaceCompleteness c;
  c.status = std::string(status);
  c.state_completeness = std::string(state_completeness);
  c.event_completeness = std::string(event_completeness);
  c.coverage_policy_version = std::string(kCoveragePolicyVersion);
  c.reconciled = reconciled;
  c.correlated_write_echoes = correlated_write_echoes;
  c.last_checkpoint_id = std::move(last_checkpoint_id);
  c.watcher_active = watcher_active;
  return c;
}

json::OrderedJson WorkspaceCompleteness::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = status;
  out["state_completeness"] = state_completeness;
  out["event_completeness"] = event_completeness;
  out["coverage_policy_version"] = coverage_policy_version;
  out["reconciled"] = reconciled;
  out["correlated_write_echoes"] = correlated_write_echoes;
  out["last_checkpoint_id"] = last_checkpoint_id ? json::OrderedJson(*last_checkpoint_id) : json::OrderedJson(nullptr);
  out["watcher_active"] = watcher_active;
  return out;
}

std::string WorkspaceCompleteness::to_bytes() const { return json::compact(to_json()); }

// ---- full reconciliation ------------------------------------------------------------

namespace {

constexpr std::string_view kWatcherStoppedStatus = "unavailable";

// The observation that asked for the rescan: the latest with `needs_rescan`,
// the later one in the journal on a tie.
const WorkspaceObservation* latest_rescan_observation(const std::vector<WorkspaceObservation>& observations) {
  const WorkspaceObservation* latest = nullptr;
  for (const auto& o : observations) {
    if (!o.needs_rescan) continue;
    if (latest == nullptr || o.observed_at_unix_ms >= latest->observed_at_unix_ms) latest = &o;
  }
  return latest;
}

// The paths whose entries differ between two entry maps (present on one
// side only counts as different), in byte order: one walk over both, which
// are in that order already.
std::vector<std::string> changed_paths(const ScanEntries& before, const ScanEntries& after) {
  std::vector<std::string> changed;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      changed.push_back((b++)->first);
    } else if (b == before.end() || a->first < b->first) {
      changed.push_back((a++)->first);
    } else {
      if (b->second != a->second) changed.push_back(b->first);
      ++b;
      ++a;
    }
  }
  return changed;
}

// The last component of an observed path is exactly ".DS_Store": a file the
// desktop keeps beside a folder's contents, cheap to re-hash on its own.
bool names_ds_store(std::string_view path) {
  const auto parts = named_components(path);
  return !parts.empty() && parts.back() == ".DS_Store";
}

// One full pass, in its steps: what it builds on (the stored state and
// checkpoint, the cursor, the journal as read), a scan of the folder that
// counts once the journal stood still around it, and the store of the scan
// as the new checkpoint with an event for every difference.
class FullPass {
 public:
  FullPass(std::string_view project_id, bool watcher_active, std::optional<detail::ReadJournal>& read_before)
      : project_id_(project_id), watcher_active_(watcher_active), read_before_(read_before) {}

  // The answer; nothing when another pass stored its checkpoint first.
  std::optional<WorkspaceCompleteness> run() {
    try {
      if (!valid_project_id(project_id_) || !workspace_dir(project_id_) || !read_stored()) return incomplete();
      if (!watcher_active_) {
        return completeness(kWatcherStoppedStatus, checkpoint_ ? "DEGRADED" : "INCOMPLETE", unknown_or_incomplete(),
                            0, 0, stored_id(), false);
      }
      if (!read_root_and_journal()) return incomplete();
      switch (scan_until_settled()) {
        case Scan::settled:
          break;
        case Scan::failed:
          return incomplete();
        case Scan::unsettled:
          return completeness("reconciling", "RECONCILING", unknown_or_incomplete(), 0, 0, stored_id(), true);
      }
      return store();
    } catch (const std::exception&) {
      return incomplete();
    }
  }

 private:
  enum class Scan { settled, failed, unsettled };

  WorkspaceCompleteness incomplete() const {
    return completeness("incomplete", "INCOMPLETE", "INCOMPLETE", 0, 0, std::nullopt, watcher_active_);
  }
  std::optional<std::string> stored_id() const {
    if (checkpoint_) return checkpoint_->checkpoint_id;
    return std::nullopt;
  }
  const char* unknown_or_incomplete() const { return history_incomplete_ ? "INCOMPLETE" : "UNKNOWN"; }

  // Something this pass finds that it must write down, as opposed to an
  // incompleteness that was recorded before.
  void switch_on() {
    history_incomplete_ = true;
    found_incomplete_ = true;
  }
  void apply_pending_rules(const PendingObservations& p) {
    if (p.incomplete || p.needs_rescan) switch_on();
    if (!checkpoint_ && !p.observations.empty()) switch_on();
    if (health_exists(project_id_)) switch_on();
  }
  // Hands the watchers' losses noted before the scan back as made good.
  void recoveries_covered() const {
    for (const auto& [weak, count] : recoveries_) {
      if (auto writer = weak.lock()) writer->full_pass_stored(count);
    }
  }

  // The observer state and the checkpoint as stored; false when the state
  // cannot be read.
  bool read_stored() {
    stores_before_ = stores_so_far(project_id_);
    auto state_file = state_path(project_id_);
    if (!state_file) return false;
    auto stored_state = read_json(*state_file);
    if (!stored_state) return false;
    state_ = stored_state->value_or(WorkspacePersistentState{});
    history_incomplete_ = state_.history_incomplete;
    if (auto loaded = load_checkpoint_shared(project_id_)) {
      checkpoint_ = std::move(*loaded);
    } else {
      switch_on();
    }
    return true;
  }

  // The folder, the cursor and the journal as they stand before the scan;
  // false when the folder or the cursor cannot be had.
  bool read_root_and_journal() {
    auto root = pavo_project_runtime_projection::resolve_project_root(project_id_);
    if (!root) return false;
    root_ = std::move(*root);
    auto cursor = read_cursor(project_id_);
    if (!cursor) return false;
    cursor_ = std::move(*cursor);

    // What the watchers had lost and recovered from before this pass looks
    // at the folder: a stored checkpoint of this pass makes that good.
    for (const auto& writer : journal_writers(project_id_)) recoveries_.emplace_back(writer, writer->recoveries());
    watched_ = detail::watching_now(project_id_);

    if (auto bytes = read_observation_bytes(project_id_)) {
      journal_ = std::move(*bytes);
    } else {
      switch_on();
    }
    // Kept while the journal stays as read: the pending observations of the
    // same bytes against the same cursor are the same (also when the caller
    // read them just before; taken once, by the first attempt).
    if (read_before_ && read_before_->stands_for(journal_, cursor_)) {
      read_pending_ = std::move(read_before_->pending);
      lines_ = std::move(read_before_->lines);
    } else {
      read_pending_ = detail::parse_pending(project_id_, journal_, cursor_, lines_);
    }
    read_before_.reset();
    apply_pending_rules(*read_pending_);
    return true;
  }

  // Scans the folder. The scan counts only when the journal did not change
  // around it: after lines that name only ".DS_Store" files those files are
  // hashed again, after anything else the folder is scanned again, in three
  // rounds at most.
  Scan scan_until_settled() {
    auto scan = scan_tree(root_);
    if (!scan) return Scan::failed;
    scan_ = std::move(*scan);
    hook("full:after_scan");

    for (int cycle = 1;; ++cycle) {
      auto again = read_observation_bytes(project_id_);
      if (!again) return Scan::failed;
      const JournalChange change = compare_journal(journal_, *again);
      if (change == JournalChange::unchanged) return Scan::settled;
      bool rescan = change == JournalChange::rewritten;
      if (change == JournalChange::appended) {
        std::set<std::string> ds_store_paths;
        if (!read_appended(std::string_view(*again).substr(journal_.size()), rescan, ds_store_paths))
          return Scan::failed;
        if (!rescan && !hash_again(ds_store_paths)) return Scan::failed;
      }
      if (rescan) {
        scan = scan_tree(root_);
        if (!scan) return Scan::failed;
        scan_ = std::move(*scan);
        hook("full:after_scan");
      }
      journal_ = std::move(*again);
      read_pending_.reset();
      if (cycle == 3) return Scan::unsettled;
    }
  }

  // The lines appended to the journal during the scan: `rescan` is set by a
  // line that asks for one or names anything but a ".DS_Store" file, and
  // the covered ".DS_Store" paths are collected. False when a line cannot
  // be read or is still being written.
  bool read_appended(std::string_view appended, bool& rescan, std::set<std::string>& ds_store_paths) const {
    std::size_t pos = 0;
    while (pos < appended.size()) {
      const std::size_t end = appended.find('\n', pos);
      if (end == std::string_view::npos) return false;  // a line still being written
      if (end - pos + 1 > kMaxObservationLineBytes + 1) return false;
      auto observation = parse_observation_line(project_id_, appended.substr(pos, end - pos));
      if (!observation) return false;
      if (observation->needs_rescan) rescan = true;
      for (const auto& path : observation->relative_paths) {
        if (!names_ds_store(path)) {
          rescan = true;
        } else if (covered_relative_path(path)) {
          ds_store_paths.insert(joined(named_components(path)));
        }
      }
      pos = end + 1;
    }
    return true;
  }

  // The scan's entries of `paths` hashed again; false when one cannot be.
  bool hash_again(const std::set<std::string>& paths) {
    for (const auto& path : paths) {
      auto hashed = verified_hash_at(root_, path);
      if (!hashed) return false;
      if (*hashed) {
        scan_[path] = **hashed;
      } else {
        scan_.erase(path);
      }
    }
    return true;
  }

  // Stores the scan as the new checkpoint, with the events of its
  // differences from the stored one.
  std::optional<WorkspaceCompleteness> store() {
    // `lines_` goes with `journal_` as parsed: kept with the pending
    // observations, parsed again with them.
    const PendingObservations pending =
        read_pending_ ? std::move(*read_pending_) : detail::parse_pending(project_id_, journal_, cursor_, lines_);
    read_pending_.reset();
    apply_pending_rules(pending);

    // Unchanged: the stored checkpoint still describes the folder and nothing
    // waits to be taken, so nothing is written. An incompleteness recorded by
    // an earlier pass stays in the answer but needs no new write.
    if (checkpoint_ && checkpoint_->root_identity == root_identity(root_) && checkpoint_->entries == scan_ &&
        pending.observations.empty() && !pending.needs_rescan && !found_incomplete_) {
      recoveries_covered();
      // The scan proved the stored checkpoint while these watchers ran.
      detail::note_proved_checkpoint(project_id_, checkpoint_->checkpoint_id, std::move(watched_), stores_before_);
      return completeness("healthy", "VERIFIED", history_incomplete_ ? "INCOMPLETE" : "COMPLETE", 0, 0,
                          checkpoint_->checkpoint_id, true);
    }

    auto fresh = checkpoint_for(project_id_, root_, std::move(scan_));
    if (!fresh) return incomplete();

    std::vector<std::string> changed;
    if (checkpoint_) changed = changed_paths(checkpoint_->entries, fresh->entries);

    const auto written = read_written_events();
    EventCounts counts;
    if (!record_differences(project_id_, changed, checkpoint_.get(), fresh->entries, pending, *fresh, written,
                            counts))
      return incomplete();

    if (pending.needs_rescan) {
      auto event = reconciliation_event(project_id_, *fresh, latest_rescan_observation(pending.observations));
      if (!event || !vellum_store::ingest(*event)) return incomplete();
      ++counts.reconciled;
    }

    const bool flag_first = history_incomplete_ && !state_.history_incomplete;
    state_.history_incomplete = history_incomplete_;
    std::string fresh_id = fresh->checkpoint_id;
    switch (persist(project_id_, std::move(*fresh), pending.next_cursor, journal_, lines_, state_, stores_before_,
                    flag_first, std::move(watched_))) {
      case Persisted::stored:
        break;
      case Persisted::overtaken:
        return std::nullopt;
      case Persisted::failed:
        return incomplete();
    }
    remove_health(project_id_);
    recoveries_covered();

    return completeness("healthy", "VERIFIED", written && !history_incomplete_ ? "COMPLETE" : "INCOMPLETE",
                        counts.reconciled, counts.echoes, std::move(fresh_id), true);
  }

  const std::string_view project_id_;
  const bool watcher_active_;
  std::optional<detail::ReadJournal>& read_before_;

  std::uint64_t stores_before_ = 0;
  WorkspacePersistentState state_;
  bool history_incomplete_ = false;
  bool found_incomplete_ = false;
  std::shared_ptr<const WorkspaceCheckpoint> checkpoint_;

  fs::path root_;
  ConsumerCursor cursor_;
  std::vector<std::pair<std::weak_ptr<const JournalWriter>, std::uint64_t>> recoveries_;
  std::vector<std::string> watched_;  // the watchers that saw everything before the scan
  std::string journal_;
  std::optional<PendingObservations> read_pending_;
  detail::JournalLines lines_;
  ScanEntries scan_;
};

}  // namespace

namespace detail {

WorkspaceCompleteness reconcile_fully(std::string_view project_id, bool watcher_active,
                                      std::optional<ReadJournal> read) {
  // A pass overtaken by another begins again from what that one stored.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (auto answer = FullPass(project_id, watcher_active, read).run()) return std::move(*answer);
  }
  return completeness("reconciling", "RECONCILING", "UNKNOWN", 0, 0, std::nullopt, watcher_active);
}

}  // namespace detail

WorkspaceCompleteness reconcile_project(std::string_view project_id, bool watcher_active) {
  return detail::reconcile_fully(project_id, watcher_active, std::nullopt);
}

}  // namespace pavo::vellum_workspace
