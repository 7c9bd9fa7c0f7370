// Query keys and the query projection. The projection keeps one flat row
// per event in `vellum_query_events` with the fields that the chronicle and
// the restore lookups filter on, and the event's target references in
// `vellum_query_refs`; derived data, brought up to date on demand in one
// immediate transaction per project, all pending events or none, and
// recorded per project in `vellum_query_meta`. The rules that tell whether a
// stored truth can be projected and shown are written here once, for the
// projection and for rows that enter the ledger without ingestion.
#include <algorithm>

#include "core/json.h"
#include "ledger/vellum_store_internal.h"

namespace pavo::vellum_store {
namespace {

// An empty view passes, because there is no character to refuse. parse_decimal therefore tests for
// emptiness itself, while occurred_at_unix_ms relies on the result to accept a time without a
// fraction.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A non-empty run of ASCII digits that fits a signed 64-bit integer.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
  // A sign or a space is refused here too, so a parsed value is never negative.
  if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    // Both steps are checked, because either can leave the range: for 9223372036854775808 the
    // multiplication still fits at 9223372036854775800, and adding the last digit 8 overflows.
    if (__builtin_mul_overflow(v, std::int64_t{10}, &v)) return std::nullopt;
    if (__builtin_add_overflow(v, std::int64_t{c - '0'}, &v)) return std::nullopt;
  }
  return v;
}

// Keeps empty parts, so n separators give n + 1 parts and an empty text gives one empty part.
// "2024--05" yields "2024", "" and "05": the count of three looks right, and it is parse_decimal
// that refuses the empty month. The parts are views into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// ---- query keys -------------------------------------------------------------

std::optional<std::string> actor_key(const Json& truth) {
  // The key is "kind:value", or the bare kind when no naming member is usable. There is no key
  // without an actor object that has a non-blank string kind.
  const Json* actor = member(truth, "actor");
  if (actor == nullptr || !actor->is_object()) return std::nullopt;
  const std::string* kind = string_member(*actor, "kind");
  if (kind == nullptr) return std::nullopt;
  const std::string_view k = trim(*kind);
  if (k.empty()) return std::nullopt;
  // The order is the precedence. A member that is missing, not a string or blank falls through to
  // the next one: kind " session " with id "  " and name "a" gives "session:a".
  for (std::string_view name : {"id", "client_id", "name", "ref"}) {
    const std::string* value = string_member(*actor, name);
    if (value == nullptr) continue;
    const std::string_view v = trim(*value);
    if (v.empty()) continue;
    return std::string(k) + ":" + std::string(v);
  }
  return std::string(k);
}

// The first usable element in list order decides; later ones are not looked at. An element that is
// not an object has no kind and is skipped.
std::optional<std::string> explicit_ref(const Json* refs) {
  if (refs == nullptr || !refs->is_array()) return std::nullopt;
  for (const Json& element : *refs) {
    const std::string* kind = string_member(element, "kind");
    // The kind is compared as stored, without trimming, unlike in actor_key: " run_id" does not
    // match.
    if (kind == nullptr || !one_of(*kind, {"run_id", "consumer", "connection", "session_ref", "controlled_run"})) {
      continue;
    }
    const Json* taken = member(element, "ref");
    // `id` is consulted only when `ref` is absent. A `ref` that is present but null, a number or
    // blank makes the whole element unusable, even beside a good `id`.
    if (taken == nullptr) taken = member(element, "id");
    if (taken == nullptr || !taken->is_string()) continue;
    // get_ref throws on a value of another type, so the string test above has to come first.
    const std::string_view v = trim(taken->get_ref<const std::string&>());
    if (v.empty()) continue;
    return *kind + ":" + std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> thread_key(const Json& truth) {
  if (!truth.is_object()) return std::nullopt;
  // Evidence outranks relations, and both outrank the actor. A missing member arrives as nullptr,
  // which explicit_ref answers with none, so the search simply moves on.
  if (auto key = explicit_ref(member(truth, "evidence_refs"))) return key;
  if (auto key = explicit_ref(member(truth, "relations"))) return key;
  const Json* actor = member(truth, "actor");
  if (actor == nullptr || !actor->is_object()) return std::nullopt;
  const std::string* kind = string_member(*actor, "kind");
  // Only these actor kinds stand for a thread; an event by another kind of actor, with no explicit
  // reference, has an actor key but no thread key.
  if (kind == nullptr || !one_of(*kind, {"session", "consumer", "connection"})) return std::nullopt;
  // Here `id` comes before `ref`, the reverse of explicit_ref. Swapping the order would change the
  // keys of actors that carry both.
  const Json* taken = member(*actor, "id");
  if (taken == nullptr) taken = member(*actor, "ref");
  if (taken == nullptr || !taken->is_string()) return std::nullopt;
  const std::string_view v = trim(taken->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return *kind + ":" + std::string(v);
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar, in 400-year eras of 146097
// days. For 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306 and day of
// era 135080; 4 * 146097 + 135080 - 719468 = 0.
std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // Years are counted from March, so January and February belong to the year before. The leap day
  // then falls at the end of a year and shifts no later month.
  std::int64_t yy = y;
  if (m <= 2 && __builtin_sub_overflow(y, std::int64_t{1}, &yy)) return std::nullopt;
  // Floor division by 400.
  std::int64_t era = yy / 400;
  std::int64_t yoe = yy % 400;  // 0..399 once adjusted
  // C++ division rounds toward zero, so a negative remainder needs one era less: year -1 gives era
  // 0 and remainder -1, corrected to era -1 and year 399.
  if (yoe < 0) {
    --era;
    yoe += 400;
  }
  // March is 0 and February 11. The next line turns this into the days before the month: 1 (April)
  // gives 155 / 5 = 31, and 2 (May) gives 308 / 5 = 61.
  const std::int64_t mp = m <= 2 ? m + 9 : m - 3;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  // The year of era stays below 400, so only the 4-year and 100-year rules appear here; the
  // 400-year leap day is already part of the era's 146097 days.
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = 0;
  // A huge year passes parse_decimal and is caught only by these checks, which turn it into none
  // instead of a wrapped day number.
  if (__builtin_mul_overflow(era, std::int64_t{146097}, &days)) return std::nullopt;
  if (__builtin_add_overflow(days, doe, &days)) return std::nullopt;
  if (__builtin_sub_overflow(days, std::int64_t{719468}, &days)) return std::nullopt;
  return days;
}

// Accepts two forms: a run of digits, taken as milliseconds since the epoch as it stands, and a
// date and time with "Z" or a numeric offset. The digit form must be above zero; the dated form
// may give zero or a negative value for times up to 1970.
std::optional<std::int64_t> occurred_at_unix_ms(std::string_view text) {
  if (all_ascii_digits(text)) {
    auto v = parse_decimal(text);
    if (!v || *v <= 0) return std::nullopt;
    return v;
  }
  std::int64_t offset_ms = 0;
  std::string_view body;
  // The text cannot be empty here: an empty one counts as all digits above, and parse_decimal
  // refuses it. Without that, back() would be undefined.
  if (text.back() == 'Z') {
    body = text.substr(0, text.size() - 1);
  } else {
    const std::size_t t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const std::size_t sign_pos = text.find_last_of("+-");
    // The sign must follow the "T", or a dash of the date would pass for an offset: in
    // "2024-01-02T03:04:05" the last dash lies before the "T", so the text is refused for having
    // no zone.
    if (sign_pos == std::string_view::npos || sign_pos <= t) return std::nullopt;
    const std::int64_t sign = text[sign_pos] == '-' ? -1 : 1;
    const std::string_view offset = text.substr(sign_pos + 1);
    const std::size_t colon = offset.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto oh = parse_decimal(offset.substr(0, colon));
    auto om = parse_decimal(offset.substr(colon + 1));
    if (!oh || !om || *oh > 23 || *om >= 60) return std::nullopt;
    // The offset is kept signed in milliseconds: "+01:30" gives 90 * 60000 = 5400000. It is
    // applied at the very end, so the date fields can be checked as local values.
    offset_ms = sign * (*oh * 60 + *om) * 60000;
    body = text.substr(0, sign_pos);
  }
  const std::size_t t = body.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = split(body.substr(0, t), '-');
  const auto time = split(body.substr(t + 1), ':');
  // Exactly three parts each: a time without seconds is refused, and so is a year with a leading
  // minus, which splits into four date parts.
  if (date.size() != 3 || time.size() != 3) return std::nullopt;
  auto year = parse_decimal(date[0]);
  auto month = parse_decimal(date[1]);
  auto day = parse_decimal(date[2]);
  auto hours = parse_decimal(time[0]);
  auto minutes = parse_decimal(time[1]);
  if (!year || !month || !day || !hours || !minutes || *hours > 23 || *minutes >= 60) return std::nullopt;
  std::string_view seconds_text = time[2];
  std::string_view fraction;
  // The fraction stays empty both without a dot and with nothing after it, so "05" and "05." read
  // the same.
  if (const std::size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
    fraction = seconds_text.substr(dot + 1);
    seconds_text = seconds_text.substr(0, dot);
  }
  auto seconds = parse_decimal(seconds_text);
  // 60 is refused, so a leap second has no value here.
  if (!seconds || *seconds >= 60 || !all_ascii_digits(fraction)) return std::nullopt;
  std::int64_t millis = 0;
  // Missing digits count as zero and digits past the third are dropped, not rounded: "5" gives 500
  // and "1239" gives 123.
  for (std::size_t i = 0; i < 3; ++i) {
    millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  std::int64_t result = 0;
  if (__builtin_mul_overflow(*days, std::int64_t{86400000}, &result)) return std::nullopt;
  const std::int64_t within_day = *hours * 3600000 + *minutes * 60000 + *seconds * 1000 + millis;
  if (__builtin_add_overflow(result, within_day, &result)) return std::nullopt;
  // Local time minus its offset is UTC: 1970-01-01T01:00:00+01:00 is 3600000 - 3600000 = 0.
  if (__builtin_sub_overflow(result, offset_ms, &result)) return std::nullopt;
  return result;
}

// ---- query projection -------------------------------------------------------

std::vector<std::pair<std::string, std::string>> projection_target_refs(const Json& truth) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json* list = member(truth, "target_refs");
  // `artifact_refs` stands in only when `target_refs` is absent or not a list. An empty
  // `target_refs` list counts as an answer and yields no pairs.
  if (list == nullptr || !list->is_array()) list = member(truth, "artifact_refs");
  if (list == nullptr || !list->is_array()) return pairs;
  for (const Json& element : *list) {
    const std::string* kind = string_member(element, "kind");
    const std::string* ref = string_member(element, "ref");
    if (kind == nullptr || ref == nullptr) continue;
    const std::string_view k = trim(*kind);
    const std::string_view r = trim(*ref);
    // An incomplete or blank reference is left out without rejecting the event. Repeated pairs
    // stay in the result.
    if (k.empty() || r.empty()) continue;
    pairs.emplace_back(std::string(k), std::string(r));
  }
  return pairs;
}

namespace {

// Owns its texts because a column view is valid only until the statement steps again, while these
// rows are collected first and used after the statement is gone.
struct PendingEvent {
  std::int64_t sequence = 0;
  std::string event_hash;
  std::string truth_json;
};

// projected_fields fills the required fields; `actor`, `thread` and `refs` stay empty until
// project_truth adds them.
struct ProjectedRow {
  std::string producer_family;
  std::optional<std::string> actor;
  std::optional<std::string> thread;
  std::string action;
  std::string result;
  std::int64_t occurred_at_ms = 0;
  std::string event_id;
  std::vector<std::pair<std::string, std::string>> refs;
};

// The projection's field rules; the one place they are written, shared by
// the projection itself and by `truth_readable`.
std::optional<ProjectedRow> projected_fields(std::string_view project_id, const Json& truth) {
  if (!truth.is_object()) return std::nullopt;
  const std::string* project = string_member(truth, "project_id");
  // A truth that names another project is refused, so no event can be projected under a project it
  // does not claim.
  if (project == nullptr || *project != project_id) return std::nullopt;
  const Json* producer = member(truth, "producer");
  if (producer == nullptr || !producer->is_object()) return std::nullopt;
  const std::string* kind = string_member(*producer, "kind");
  if (kind == nullptr || trim(*kind).empty()) return std::nullopt;
  const std::string* action = string_member(truth, "action");
  const std::string* result = string_member(truth, "result");
  const std::string* event_id = string_member(truth, "event_id");
  const std::string* occurred_at = string_member(truth, "occurred_at");
  // These four must be strings, but an empty action, result or event_id is accepted at this point;
  // only the time is examined further.
  if (action == nullptr || result == nullptr || event_id == nullptr || occurred_at == nullptr) return std::nullopt;
  auto ms = occurred_at_unix_ms(*occurred_at);
  if (!ms) return std::nullopt;
  ProjectedRow row;
  row.producer_family = std::string(trim(*kind));
  row.action = *action;
  row.result = *result;
  row.occurred_at_ms = *ms;
  row.event_id = *event_id;
  return row;
}

// The keys and references added here are optional: their absence leaves an empty field and never
// rejects the event.
std::optional<ProjectedRow> project_truth(std::string_view project_id, const Json& truth) {
  auto row = projected_fields(project_id, truth);
  if (!row) return std::nullopt;
  row->actor = actor_key(truth);
  row->thread = thread_key(truth);
  row->refs = projection_target_refs(truth);
  return row;
}

// MAX over no rows still answers one row, holding NULL; this reads it as none where a strict
// integer read would fail.
std::optional<std::int64_t> optional_int(SQLite::Statement& st, int index) {
  if (null_column(st, index)) return std::nullopt;
  return int_column(st, index);
}

void bind_optional_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    bind_text(st, index, *value);
  } else {
    st.bind(index);
  }
}

// The statements that write one event's projection rows, prepared once.
class ProjectionWriter {
 public:
  explicit ProjectionWriter(SQLite::Database& db)
      : upsert_(db,
                "INSERT INTO vellum_query_events (sequence, project_id, producer_family, actor_key, "
                "thread_key, action, result, occurred_at_unix_ms, event_id, event_hash) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                "ON CONFLICT(sequence) DO UPDATE SET project_id=excluded.project_id, "
                "producer_family=excluded.producer_family, actor_key=excluded.actor_key, "
                "thread_key=excluded.thread_key, action=excluded.action, result=excluded.result, "
                "occurred_at_unix_ms=excluded.occurred_at_unix_ms, event_id=excluded.event_id, "
                "event_hash=excluded.event_hash"),
        clear_refs_(db, "DELETE FROM vellum_query_refs WHERE project_id=?1 AND sequence=?2"),
        add_ref_(db,
                 "INSERT OR IGNORE INTO vellum_query_refs (project_id, sequence, ref_kind, ref_value) "
                 "VALUES (?1, ?2, ?3, ?4)") {}

  // The event's projection row (replacing one of the same sequence) and its
  // reference rows; false, writing nothing, when the truth cannot be
  // projected for `project_id`.
  bool write(std::string_view project_id, std::int64_t sequence, std::string_view event_hash, const Json& truth) {
    // All rules are applied before a statement runs, which is what lets a refusal leave both
    // tables untouched.
    auto row = project_truth(project_id, truth);
    if (!row) return false;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // reuse starts with a reset.
    upsert_.reset();
    upsert_.clearBindings();
    bind_int(upsert_, 1, sequence);
    bind_text(upsert_, 2, project_id);
    bind_text(upsert_, 3, row->producer_family);
    bind_optional_text(upsert_, 4, row->actor);
    bind_optional_text(upsert_, 5, row->thread);
    bind_text(upsert_, 6, row->action);
    bind_text(upsert_, 7, row->result);
    bind_int(upsert_, 8, row->occurred_at_ms);
    bind_text(upsert_, 9, row->event_id);
    bind_text(upsert_, 10, event_hash);
    upsert_.exec();
    // Old references go first: when the row replaces an earlier one, a reference that the truth no
    // longer yields would otherwise remain.
    clear_refs_.reset();
    bind_text(clear_refs_, 1, project_id);
    bind_int(clear_refs_, 2, sequence);
    clear_refs_.exec();
    // OR IGNORE lets a pair that the table's constraints refuse as a repeat be skipped instead of
    // failing the event.
    for (const auto& [kind, ref] : row->refs) {
      add_ref_.reset();
      bind_text(add_ref_, 1, project_id);
      bind_int(add_ref_, 2, sequence);
      bind_text(add_ref_, 3, kind);
      bind_text(add_ref_, 4, ref);
      add_ref_.exec();
    }
    return true;
  }

 private:
  SQLite::Statement upsert_;
  SQLite::Statement clear_refs_;
  SQLite::Statement add_ref_;
};

// Projects the project's pending events, oldest first, at most `limit` of
// them when one is given, on the caller's transaction; answers the newest
// projected sequence afterwards (none when the project has no projected
// event). Events are only ever appended and `sequence` only grows, and
// every step projects the oldest pending events or none; so the projected
// events are exactly those up to the newest projected sequence, and the
// pending ones are found by one index seek instead of a scan.
std::expected<std::optional<std::int64_t>, StoreError> project_pending(SQLite::Database& db,
                                                                       std::string_view project_id,
                                                                       std::optional<std::int64_t> limit) {
  std::optional<std::int64_t> watermark;
  {
    SQLite::Statement st(db, "SELECT MAX(sequence) FROM vellum_query_events WHERE project_id=?1");
    bind_text(st, 1, project_id);
    if (st.executeStep()) watermark = optional_int(st, 0);
  }
  std::vector<PendingEvent> pending;
  {
    SQLite::Statement st(db,
                         "SELECT sequence, event_hash, truth_json FROM vellum_events "
                         "WHERE project_id=?1 AND sequence>?2 ORDER BY sequence ASC LIMIT ?3");
    bind_text(st, 1, project_id);
    // Without a projected event the search starts above 0, so every positive sequence is pending.
    // Below, a limit of -1 means no limit to SQLite.
    bind_int(st, 2, watermark.value_or(0));
    bind_int(st, 3, limit.value_or(-1));
    while (st.executeStep()) {
      pending.push_back(
          PendingEvent{int_column(st, 0), std::string(text_column(st, 1)), std::string(text_column(st, 2))});
    }
  }
  // A caught-up project leaves here, before the write statements are prepared.
  if (pending.empty()) return watermark;
  ProjectionWriter writer(db);
  for (const PendingEvent& event : pending) {
    auto truth = json::read_strict(event.truth_json);
    if (!truth || !writer.write(project_id, event.sequence, event.event_hash, *truth)) {
      // Events earlier in the loop are already written at this point. If 5, 6 and 7 are pending
      // and 6 fails, the rows of 5 exist until the caller rolls back, so every caller must undo
      // the step on failure.
      return fail(Error::vellum_integrity_failed);
    }
  }
  // The rows were read in ascending order, so the last one is the new watermark, also when the
  // limit cut the list short.
  return pending.back().sequence;
}

// At most this many pending events are projected by one ingestion.
constexpr std::int64_t kIngestionProjectionChunk = 1024;

}  // namespace

void project_while_ingesting(SQLite::Database& db, std::string_view project_id) noexcept {
  try {
    // A savepoint nests inside the transaction that is already open, so this step can be undone
    // without losing the events the caller has just inserted.
    db.exec("SAVEPOINT project_pending");
    bool projected = false;
    try {
      // Failure arrives in two ways, as an error value for an event that cannot be projected and
      // as an exception from the engine; both end as false.
      projected = project_pending(db, project_id, kIngestionProjectionChunk).has_value();
    } catch (const std::exception&) {
      projected = false;
    }
    // ROLLBACK TO undoes the writes but keeps the savepoint open, so the RELEASE below is needed
    // on both paths.
    if (!projected) db.exec("ROLLBACK TO project_pending");
    db.exec("RELEASE project_pending");
  } catch (...) {
    // Projecting here only spares a later reader the work.
  }
}

std::expected<void, StoreError> ensure_query_projection(std::string_view project_id) {
  if (!text::valid_project_id(project_id)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<void, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    // The write lock is taken before the first read, so the projection, the two maxima and the two
    // counts all describe one state of the ledger. The transaction is declared after the
    // connection and is therefore destroyed before it, as its rollback needs.
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());

    auto projected_max = project_pending(**db, project_id, std::nullopt);
    if (!projected_max) return fail(projected_max.error());

    std::optional<std::int64_t> max_sequence;
    {
      SQLite::Statement st(**db, "SELECT MAX(sequence) FROM vellum_events WHERE project_id=?1");
      bind_text(st, 1, project_id);
      if (st.executeStep()) max_sequence = optional_int(st, 0);
    }
    // With no limit given, both maxima must agree, and both are none for a project without events.
    // They differ, for example, when event 10 was projected and then deleted: nothing is pending,
    // the projection still says 10 and the ledger says 9.
    if (max_sequence != *projected_max) return fail(Error::vellum_integrity_failed);

    // Counted afresh on every run: an event row deleted below the newest one
    // leaves the newest sequence as it was, and only the counts tell.
    std::int64_t canonical_count = 0;
    std::int64_t projected_count = 0;
    {
      SQLite::Statement events(**db, "SELECT COUNT(*) FROM vellum_events WHERE project_id=?1");
      bind_text(events, 1, project_id);
      // COUNT(*) without grouping yields exactly one row, so the step's answer needs no test.
      events.executeStep();
      canonical_count = int_column(events, 0);
      SQLite::Statement projected(**db, "SELECT COUNT(*) FROM vellum_query_events WHERE project_id=?1");
      bind_text(projected, 1, project_id);
      projected.executeStep();
      projected_count = int_column(projected, 0);
    }
    // If 3 of the projected events 1 to 5 is deleted, both maxima stay 5 while the counts are 4
    // and 5.
    if (canonical_count != projected_count) return fail(Error::vellum_integrity_failed);

    // The WHERE clause governs only the update; a project's first row is inserted regardless. IS
    // NOT treats NULL as a value, so a max_sequence going from NULL to 7 counts as a change, which
    // <> would miss.
    SQLite::Statement upsert_meta(**db,
                                  "INSERT INTO vellum_query_meta (project_id, schema_version, canonical_count, "
                                  "projected_count, max_sequence) VALUES (?1, ?2, ?3, ?4, ?5) "
                                  "ON CONFLICT(project_id) DO UPDATE SET schema_version=excluded.schema_version, "
                                  "canonical_count=excluded.canonical_count, projected_count=excluded.projected_count, "
                                  "max_sequence=excluded.max_sequence "
                                  // A row that already says the same is left alone: a caught-up
                                  // run then writes nothing, and its commit syncs nothing.
                                  "WHERE schema_version IS NOT excluded.schema_version "
                                  "OR canonical_count IS NOT excluded.canonical_count "
                                  "OR projected_count IS NOT excluded.projected_count "
                                  "OR max_sequence IS NOT excluded.max_sequence");
    bind_text(upsert_meta, 1, project_id);
    bind_text(upsert_meta, 2, kQueryProjectionSchemaVersion);
    bind_int(upsert_meta, 3, canonical_count);
    bind_int(upsert_meta, 4, projected_count);
    if (max_sequence) {
      bind_int(upsert_meta, 5, *max_sequence);
    } else {
      // Binds NULL, which records a project without events differently from one whose newest
      // sequence is some number.
      upsert_meta.bind(5);
    }
    upsert_meta.exec();
    // Until this succeeds nothing is kept: each earlier return drops the open transaction, and the
    // newly projected rows with it.
    if (auto done = commit(**tx, "projection:before_commit"); !done) return fail(done.error());
    return {};
  });
}

// ---- readable truths ----------------------------------------------------------

bool chronicle_readable(const Json& truth) {
  if (!truth.is_object()) return false;
  // `artifact_refs` is required even when `target_refs` is there, although the projection would
  // then read only the latter.
  const Json* artifacts = member(truth, "artifact_refs");
  if (artifacts == nullptr || !artifacts->is_array()) return false;
  // Present means a list; null is not an absent list.
  if (const Json* targets = member(truth, "target_refs"); targets != nullptr && !targets->is_array()) return false;
  // Presence as a string is enough; empty texts pass.
  for (const char* key : {"event_id", "project_id", "occurred_at", "recorded_at", "action", "result", "sensitivity"}) {
    if (string_member(truth, key) == nullptr) return false;
  }
  // Only presence counts here, so any value passes, null included. The producer's shape is checked
  // by projected_fields.
  if (member(truth, "producer") == nullptr || member(truth, "actor") == nullptr) return false;
  for (const char* key : {"state_refs", "evidence_refs", "relations"}) {
    const Json* list = member(truth, key);
    if (list == nullptr || !list->is_array()) return false;
  }
  return true;
}

// Both rule sets must hold, since neither covers the other: projected_fields checks the project,
// the producer's kind and the time, chronicle_readable the lists and the remaining texts. The
// parse result is tested first because the later operands dereference it.
bool truth_readable(std::string_view project_id, std::string_view truth_json) {
  auto truth = json::read_strict(truth_json);
  return truth && projected_fields(project_id, *truth).has_value() && chronicle_readable(*truth);
}

}  // namespace pavo::vellum_store
