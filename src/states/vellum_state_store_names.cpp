// Names, catalogue and event links of stored states. Every stored state gets
// a "Snapshot N" row in `vellum_named_states` when its project's names are
// next read or changed; a rename or a hide changes one row, and a hidden
// state stays stored. `vellum_event_state_links` ties ledger event hashes to
// the states they describe; a link that exists keeps its first time.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/sqlite.h"
#include "core/text.h"
#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo::vellum_state_store {
namespace {

// ---- names ---------------------------------------------------------------------------

StoredState read_summary(SQLite::Statement& row, std::string_view project_id) {
  // Both queries that feed this, in `get_stored_state` and `read_catalog`, must select these five
  // columns first and in this order. The project is not among them and comes from the caller.
  StoredState state;
  state.project_id = std::string(project_id);
  state.state_root = text_column(row, 0);
  state.coverage_policy_version = text_column(row, 1);
  state.file_count = count_column(row, 2, Error::store_failed);
  state.total_bytes = count_column(row, 3, Error::store_failed);
  state.created_at_unix_ms = int_column(row, 4);
  return state;
}

void ensure_names(SQLite::Database& db, std::string_view project_id) {
  const std::string project(project_id);
  std::vector<std::string> roots;
  {
    // The block ends the statement, and with it its read, before the write transaction below
    // begins.
    SQLite::Statement unnamed(db,
                              "SELECT state_root FROM vellum_state_manifests WHERE project_id = ?1 AND state_root NOT IN "
                              "( SELECT state_root FROM vellum_named_states WHERE project_id = ?1 ) "
                              "ORDER BY created_at_unix_ms DESC, state_root DESC");
    unnamed.bind(1, project);
    while (unnamed.executeStep()) roots.push_back(text_column(unnamed, 0));
  }
  // With nothing left to name, the call ends without taking the write lock.
  if (roots.empty()) return;
  std::int64_t n = 0;
  {
    // Hidden rows count too, so hiding a state does not free its number. COALESCE turns the NULL
    // of a project without names into 0, which makes its first number 1; with a highest of 4, two
    // unnamed states get 5 and 6.
    SQLite::Statement highest(db, "SELECT COALESCE(MAX(sequence), 0) FROM vellum_named_states WHERE project_id = ?1");
    highest.bind(1, project);
    // An aggregate without GROUP BY yields a row even for no matches, so a missing row means the
    // query itself went wrong.
    if (!highest.executeStep()) fail(Error::store_failed);
    n = int_column(highest, 0);
  }
  sqlite::ImmediateTransaction tx(db);
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO vellum_named_states (project_id, state_root, sequence, display_name, visible) "
                           "VALUES (?1, ?2, ?3, ?4, 1)");
  for (const auto& root : roots) {
    // Tested before the increment, because overflowing a signed integer is undefined.
    if (n == kI64Max) fail(Error::store_failed);
    ++n;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    insert.bind(1, project);
    insert.bind(2, root);
    insert.bind(3, n);
    insert.bind(4, "Snapshot " + std::to_string(n));
    insert.exec();
  }
  tx.commit();
}

// ---- event links ---------------------------------------------------------------------

// Links are made only to a state whose manifest is stored.
void require_stored_state(SQLite::Database& db, const std::string& project, const std::string& state) {
  SQLite::Statement exists(db, "SELECT 1 FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
  exists.bind(1, project);
  exists.bind(2, state);
  // An unknown state is the caller's mistake, hence `invalid` and not `store_failed`.
  if (!exists.executeStep()) fail(Error::invalid);
}

// The links written by the last call, per project: a capture that finds the
// same events of the same checkpoint again (nothing changed since) need not
// write them again. Trusted only while the state still has exactly that many
// links, the last of them among them (otherwise the database is another one).
struct LinkedEvents {
  // The memo is shared by the whole process, so the file name keeps the links of different
  // databases apart.
  std::string database;
  std::string project_id;
  std::string state_root;
  // The full list in the order it was given, because `known_links` matches it against the front of
  // the next list.
  std::vector<std::string> hashes;
};

std::mutex& linked_events_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers hold `linked_events_mutex` for as long as they use the returned reference.
std::vector<LinkedEvents>& linked_events_memo() {
  static std::vector<LinkedEvents> memo;
  return memo;
}
// Bounds the memo: remembering a ninth project drops the entry written longest ago.
constexpr std::size_t kLinkedEventsProjects = 8;

// How many of `event_hashes`, from the front, are known to be linked.
std::size_t known_links(SQLite::Database& db, std::string_view project_id, std::string_view root,
                        std::span<const std::string> event_hashes) {
  // Copied out under the lock, so that the comparison and the query below run without holding it.
  // At most one entry can match, as `remember_links` keeps one per database and project.
  LinkedEvents known;
  {
    std::lock_guard<std::mutex> lock(linked_events_mutex());
    for (const auto& entry : linked_events_memo()) {
      if (entry.database == db.getFilename() && entry.project_id == project_id && entry.state_root == root) {
        known = entry;
      }
    }
  }
  // The remembered list must be a prefix of the new one. Remembered a, b against a, b, c goes on
  // to the query; against a, c, or against a alone, nothing is known. The size test must precede
  // the comparison, which reads that many elements of `event_hashes`, and the emptiness test
  // allows `back()` below.
  if (known.hashes.empty() || known.hashes.size() > event_hashes.size() ||
      !std::equal(known.hashes.begin(), known.hashes.end(), event_hashes.begin())) {
    return 0;
  }
  // The count comes from the state's index alone and the last link from the
  // primary key: no row of the table is read.
  SQLite::Statement count(db,
                          "SELECT COUNT(*), EXISTS (SELECT 1 FROM vellum_event_state_links WHERE project_id = ?1 AND "
                          "event_hash = ?3 AND state_root = ?2) FROM vellum_event_state_links "
                          "WHERE project_id = ?1 AND state_root = ?2");
  count.bind(1, std::string(project_id));
  count.bind(2, std::string(root));
  count.bind(3, known.hashes.back());
  if (!count.executeStep()) return 0;
  // Extra links count as a mismatch too, for instance one added by `link_state_to_event_hash`.
  // Answering 0 then only costs work: the caller offers every link again and the existing ones are
  // ignored.
  if (int_column(count, 0) != static_cast<std::int64_t>(known.hashes.size()) || int_column(count, 1) != 1) return 0;
  return known.hashes.size();
}

void remember_links(SQLite::Database& db, std::string_view project_id, std::string_view root,
                    std::span<const std::string> event_hashes) {
  std::lock_guard<std::mutex> lock(linked_events_mutex());
  auto& memo = linked_events_memo();
  // Entries of this project go whatever their root, so linking to another state replaces what was
  // known of the former one.
  std::erase_if(memo, [&](const LinkedEvents& e) { return e.database == db.getFilename() && e.project_id == project_id; });
  // New entries go to the back, so the front is the oldest.
  if (memo.size() >= kLinkedEventsProjects) memo.erase(memo.begin());
  memo.push_back(LinkedEvents{db.getFilename(), std::string(project_id), std::string(root),
                              std::vector<std::string>(event_hashes.begin(), event_hashes.end())});
}

}  // namespace

// ==== Names, catalogue and event links =====================================================

StateResult<std::optional<StoredState>> get_stored_state(std::string_view project_id, std::string_view root) {
  return guarded([&]() -> StateResult<std::optional<StoredState>> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    SQLite::Statement select(*db,
                             "SELECT state_root, coverage_policy_version, file_count, total_bytes, created_at_unix_ms "
                             "FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
    select.bind(1, std::string(project_id));
    select.bind(2, std::string(root));
    // A state that is not stored is an empty result, not an error. This lookup creates no name
    // rows, unlike the catalogue calls.
    if (!select.executeStep()) return std::optional<StoredState>();
    return std::optional<StoredState>(read_summary(select, project_id));
  });
}

StateResult<void> ensure_named_state_rows(SQLite::Database& db, std::string_view project_id) {
  return guarded([&]() -> StateResult<void> {
    // Runs on the caller's connection, which must not be inside a transaction: `ensure_names`
    // begins its own when it has rows to add, and SQLite does not nest them.
    ensure_names(db, project_id);
    return {};
  });
}

namespace {

// The project's named states, newest first: all of them, or the visible
// ones only.
std::vector<StateCatalogItem> read_catalog(std::string_view project_id, bool visible_only) {
  require_text(project_id);
  auto db = open_or_fail();
  // Must come before the query, whose inner join would drop every state that has no name row yet.
  ensure_names(*db, project_id);
  // The first five columns are those `read_summary` expects; the name and the flag follow as 5 and
  // 6. Only fixed text is joined into the SQL, and the project is bound.
  SQLite::Statement select(*db, std::string("SELECT m.state_root, m.coverage_policy_version, m.file_count, "
                                            "m.total_bytes, m.created_at_unix_ms, n.display_name, n.visible "
                                            "FROM vellum_state_manifests m JOIN vellum_named_states n "
                                            "ON n.project_id = m.project_id AND n.state_root = m.state_root "
                                            "WHERE m.project_id = ?1 ") +
                                    (visible_only ? "AND n.visible = 1 " : "") +
                                    "ORDER BY m.created_at_unix_ms DESC, m.state_root DESC");
  select.bind(1, std::string(project_id));
  std::vector<StateCatalogItem> items;
  while (select.executeStep()) {
    StateCatalogItem item;
    item.state = read_summary(select, project_id);
    item.display_name = text_column(select, 5);
    const std::int64_t visible = int_column(select, 6);
    // Any other value means a damaged row, and fails the whole listing instead of being read as
    // visible or hidden.
    if (visible != 0 && visible != 1) fail(Error::store_failed);
    item.visible = visible == 1;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

StateResult<std::vector<NamedStoredState>> list_named_states(std::string_view project_id) {
  return guarded([&]() -> StateResult<std::vector<NamedStoredState>> {
    std::vector<NamedStoredState> states;
    // The returned vector lives until the loop ends and nobody else uses it, so its items can be
    // moved from.
    for (StateCatalogItem& item : read_catalog(project_id, true))
      states.push_back(NamedStoredState{std::move(item.state), std::move(item.display_name)});
    return states;
  });
}

StateResult<std::vector<StateCatalogItem>> list_state_catalog(std::string_view project_id) {
  // Hidden states are included, told apart by each item's `visible`.
  return guarded([&]() -> StateResult<std::vector<StateCatalogItem>> { return read_catalog(project_id, false); });
}

StateResult<void> rename_named_state(std::string_view project_id, std::string_view root,
                                     std::string_view display_name) {
  return guarded([&]() -> StateResult<void> {
    // Trimmed first, so the length limit below applies to the name as it will be stored, without
    // the white space around it.
    const std::string_view name = text::trim_white_space(display_name, text::Utf8Decoding::lenient);
    validate_state_ref(project_id, root);
    if (!text::valid_text(name, kMaxDisplayNameBytes)) fail(Error::invalid);
    auto db = open_or_fail();
    // A state stored since the names were last read has no row yet, and the update would not find
    // it.
    ensure_names(*db, project_id);
    SQLite::Statement update(*db,
                             "UPDATE vellum_named_states SET display_name = ?3 "
                             "WHERE project_id = ?1 AND state_root = ?2 AND visible = 1");
    update.bind(1, std::string(project_id));
    update.bind(2, std::string(root));
    update.bind(3, std::string(name));
    // SQLite counts the rows matched, even when the value stays the same, so renaming to the
    // current name succeeds. A count of 0 means the state is unknown or hidden.
    if (update.exec() != 1) fail(Error::invalid);
    return {};
  });
}

StateResult<void> hide_named_state(std::string_view project_id, std::string_view root) {
  return guarded([&]() -> StateResult<void> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    ensure_names(*db, project_id);
    SQLite::Statement update(*db,
                             "UPDATE vellum_named_states SET visible = 0 "
                             "WHERE project_id = ?1 AND state_root = ?2 AND visible = 1");
    update.bind(1, std::string(project_id));
    update.bind(2, std::string(root));
    // Hiding is not repeatable: a second call finds no visible row and fails as `invalid`, just as
    // for an unknown state.
    if (update.exec() != 1) fail(Error::invalid);
    return {};
  });
}

StateResult<EventStateLink> link_state_to_event_hash(std::string_view project_id, std::string_view event_hash,
                                                     std::string_view root) {
  return guarded([&]() -> StateResult<EventStateLink> {
    require_text(project_id);
    require_hash(event_hash);
    require_hash(root);
    const std::string project(project_id);
    const std::string event(event_hash);
    const std::string state(root);
    auto db = open_or_fail();
    require_stored_state(*db, project, state);
    const std::int64_t now = clock_now();
    SQLite::Statement insert(*db,
                             "INSERT OR IGNORE INTO vellum_event_state_links (project_id, event_hash, state_root, "
                             "linked_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, project);
    insert.bind(2, event);
    insert.bind(3, state);
    insert.bind(4, now);
    insert.exec();
    // The row may be older than this call, so its time is read back instead of returning `now`. A
    // link made at 1000 and asked for again at 2000 answers 1000.
    SQLite::Statement select(*db,
                             "SELECT linked_at_unix_ms FROM vellum_event_state_links "
                             "WHERE project_id = ?1 AND event_hash = ?2 AND state_root = ?3");
    select.bind(1, project);
    select.bind(2, event);
    select.bind(3, state);
    // OR IGNORE also passes over a row that breaks a constraint, so the insert's success alone
    // does not prove that the link exists.
    if (!select.executeStep()) fail(Error::store_failed);
    return EventStateLink{project, event, state, int_column(select, 0)};
  });
}

StateResult<void> link_state_to_event_hashes(std::string_view project_id, std::span<const std::string> event_hashes,
                                             std::string_view root) {
  return guarded([&]() -> StateResult<void> {
    require_text(project_id);
    require_hash(root);
    // Every hash is checked before the database is opened, so one malformed hash refuses the whole
    // list with nothing written.
    for (const std::string& event : event_hashes) require_hash(event);
    // An empty list succeeds without testing whether the state is stored.
    if (event_hashes.empty()) return {};
    const std::string project(project_id);
    const std::string state(root);
    auto db = open_or_fail();
    const std::size_t linked = known_links(*db, project_id, root, event_hashes);
    // When every link is known, the call ends without taking the write lock.
    if (linked == event_hashes.size()) return {};
    sqlite::ImmediateTransaction tx(*db);
    // Checked inside the transaction, so no other connection can remove the manifest between this
    // test and the commit.
    require_stored_state(*db, project, state);
    const std::int64_t now = clock_now();
    // A link that exists keeps its row and its time.
    SQLite::Statement insert(*db,
                             "INSERT OR IGNORE INTO vellum_event_state_links (project_id, event_hash, state_root, "
                             "linked_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
    // Resetting a statement keeps its bindings, so project, state and time are bound once and the
    // loop changes only the event. All links added by one call share one time.
    insert.bind(1, project);
    insert.bind(3, state);
    insert.bind(4, now);
    // Skips the known front of the list: of five hashes with two known, the last three are
    // written.
    for (const std::string& event : event_hashes.subspan(linked)) {
      insert.bind(2, event);
      insert.exec();
      insert.reset();
    }
    tx.commit();
    // Comes after the commit, so the memo does not name links that were rolled back. The links are
    // stored by now, so running out of memory here must not make the call report a failure.
    try {
      remember_links(*db, project_id, root, event_hashes);
    } catch (const std::exception&) {
      // Remembering only saves work.
    }
    return {};
  });
}

}  // namespace pavo::vellum_state_store
