// The workspace checkpoints that a project's events reference, remembered
// between lookups. A reconciliation asks, per workspace checkpoint, which
// events reference it; the events of a project are only ever appended, so
// the answer for every checkpoint is gathered once from the events read so
// far and extended by the events after them (and by those this process
// appends), instead of reading the whole chain again.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "ledger/vellum_store_internal.h"

namespace pavo::vellum_store {
namespace {

// The events of a project that reference workspace checkpoints, gathered
// per checkpoint id from every event read so far: the events of a project
// are only ever appended, so a later lookup (of any checkpoint) reads only
// the events after the last one read, while that event still stands at its
// position with its hash (otherwise the database is another one, and
// everything is read again). The events that this process appends to the
// chain right after the last one known are added as they are committed,
// so a lookup after a reconciliation's batch need not read them back.
struct CheckpointEvents {
  std::string database;
  std::string project_id;
  std::int64_t last_position = -1;  // none read yet
  std::string last_hash;
  std::unordered_map<std::string, std::vector<std::string>> by_checkpoint;
};

std::mutex& checkpoint_events_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::shared_ptr<CheckpointEvents>>& checkpoint_events_memo() {
  static std::vector<std::shared_ptr<CheckpointEvents>> memo;
  return memo;
}
constexpr std::size_t kCheckpointEventsProjects = 8;

// The workspace checkpoints a truth references in `state_refs` or
// `evidence_refs` (arrays of objects whose `kind` is "workspace_checkpoint"
// and whose `ref` is a string), each once.
void add_checkpoint_refs(const Json* refs, std::vector<std::string>& ids) {
  if (refs == nullptr || !refs->is_array()) return;
  for (const Json& element : *refs) add_checkpoint_ref(element, ids);
}

}  // namespace

void add_checkpoint_ref(const Json& element, std::vector<std::string>& ids) {
  const std::string* kind = string_member(element, "kind");
  const std::string* ref = string_member(element, "ref");
  if (kind != nullptr && *kind == "workspace_checkpoint" && ref != nullptr &&
      std::find(ids.begin(), ids.end(), *ref) == ids.end()) {
    ids.push_back(*ref);
  }
}

void add_referenced_checkpoints(const Json& truth, std::vector<std::string>& ids) {
  add_checkpoint_refs(member(truth, "state_refs"), ids);
  add_checkpoint_refs(member(truth, "evidence_refs"), ids);
}

bool remembers_events_of(const std::string& database) noexcept {
  try {
    std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
    return std::ranges::any_of(checkpoint_events_memo(), [&](const auto& e) { return e->database == database; });
  } catch (...) {
    return false;
  }
}

// Only saves work: a project whose entry cannot be extended
// keeps its entry as it was, and on a failure the entry is dropped.
void remember_appended(const std::string& database, std::span<const AppendedEvent> appended) noexcept {
  if (appended.empty()) return;
  try {
    std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
    auto& memo = checkpoint_events_memo();
    for (auto& entry : memo) {
      if (entry->database != database) continue;
      try {
        for (const AppendedEvent& event : appended) {
          if (*event.project_id != entry->project_id) continue;
          const std::int64_t next = entry->last_position < 0 ? 1 : entry->last_position + 1;
          const std::string_view before = entry->last_position < 0 ? kGenesisPredecessor : entry->last_hash;
          if (event.chain_position != next || *event.predecessor_hash != before) break;
          for (const auto& id : event.checkpoint_ids) entry->by_checkpoint[id].push_back(*event.event_hash);
          entry->last_position = event.chain_position;
          entry->last_hash = *event.event_hash;
        }
      } catch (...) {
        entry.reset();  // half extended
      }
    }
    std::erase_if(memo, [](const auto& entry) { return !entry; });
  } catch (...) {
  }
}

std::expected<std::vector<std::string>, StoreError> event_hashes_for_workspace_checkpoint(
    std::string_view project_id, std::string_view checkpoint_id) {
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(checkpoint_id)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<std::vector<std::string>, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    const std::string database = (*db)->getFilename();
    // The remembered events are taken out while this call works on them and
    // put back only when it succeeds.
    std::shared_ptr<CheckpointEvents> found;
    {
      std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
      auto& memo = checkpoint_events_memo();
      for (auto it = memo.begin(); it != memo.end(); ++it) {
        if ((*it)->database == database && (*it)->project_id == project_id) {
          found = std::move(*it);
          memo.erase(it);
          break;
        }
      }
    }
    if (found && found->last_position >= 0) {
      SQLite::Statement still(**db, "SELECT event_hash FROM vellum_events WHERE project_id=?1 AND chain_position=?2");
      bind_text(still, 1, project_id);
      still.bind(2, static_cast<std::int64_t>(found->last_position));
      if (!still.executeStep() || text_column(still, 0) != found->last_hash) found.reset();
    }
    if (!found) {
      found = std::make_shared<CheckpointEvents>();
      found->database = database;
      found->project_id = std::string(project_id);
    }
    SQLite::Statement st(**db,
                         "SELECT event_hash, truth_json, chain_position FROM vellum_events WHERE project_id=?1 "
                         "AND chain_position > ?2 ORDER BY chain_position ASC");
    bind_text(st, 1, project_id);
    st.bind(2, static_cast<std::int64_t>(found->last_position));
    CanonicalScan scan;
    while (st.executeStep()) {
      std::string hash(text_column(st, 0));
      if (!hash::valid_hash_text(hash)) return fail(Error::vellum_integrity_failed);
      const std::int64_t position = int_column(st, 2);
      const std::string_view truth_text = text_column(st, 1);
      std::vector<std::string> ids;
      if (scan.scan(truth_text)) {
        // The scan proves the truth readable and without escapes: one that
        // does not hold the kind as text cannot reference a checkpoint, and
        // of one that does only the two reference lists need reading.
        if (truth_text.find("workspace_checkpoint") != std::string_view::npos) {
          for (std::string_view list : {scan.state_refs, scan.evidence_refs}) {
            if (list.empty()) continue;
            auto refs = json::read_strict(list);
            if (!refs) return fail(Error::vellum_integrity_failed);
            add_checkpoint_refs(&*refs, ids);
          }
        }
      } else {
        auto truth = json::read_strict(truth_text);
        if (!truth) return fail(Error::vellum_integrity_failed);
        add_referenced_checkpoints(*truth, ids);
      }
      for (auto& id : ids) found->by_checkpoint[std::move(id)].push_back(hash);
      found->last_position = position;
      found->last_hash = std::move(hash);
    }
    std::vector<std::string> hashes;
    if (auto it = found->by_checkpoint.find(std::string(checkpoint_id)); it != found->by_checkpoint.end()) {
      hashes = it->second;
    }
    {
      std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
      auto& memo = checkpoint_events_memo();
      std::erase_if(memo, [&](const auto& e) { return e->database == database && e->project_id == project_id; });
      if (memo.size() >= kCheckpointEventsProjects) memo.erase(memo.begin());
      memo.push_back(std::move(found));
    }
    return hashes;
  });
}

}  // namespace pavo::vellum_store
