/*
 * Carries out the commands on the event ledger: paging through events, verifying the chain, and
 * moving history to and from files. Each command with arguments trims and bounds them first; the
 * page and verify commands then run their work as a blocking task on copied values, while export
 * and import go straight from dialog to disk. Event reads pass through query, which returns up to
 * one event beyond the limit so that a caller can see whether older ones remain. Failures travel
 * as code strings in CommandResult, and the to_json functions fix the member order of the answers.
 */
#include "chronicle/vellum_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "ledger/vellum_write.h"
#include "stores/profile_store.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace.h"

namespace pavo::vellum_commands {

namespace {

// Codes that callers receive as text. The invalid ones answer input or data that breaks a rule,
// the unavailable ones a database step or a task that gave no result.
constexpr std::string_view kQueryInvalid = "vellum_query_invalid";
constexpr std::string_view kQueryUnavailable = "vellum_query_unavailable";
constexpr std::string_view kEventInvalid = "vellum_event_invalid";
constexpr std::string_view kVerifyInvalid = "vellum_verify_invalid";
constexpr std::string_view kVerifyUnavailable = "vellum_verify_unavailable";

// The returned std::unexpected converts to a CommandResult of whatever value type the calling
// function has.
std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// The comparison is case-sensitive. The same four words bind the result filter and the "result:"
// search term.
bool is_result_word(std::string_view word) {
  return word == "success" || word == "failed" || word == "blocked" || word == "unknown";
}

// The code point of the well-formed UTF-8 character of `length` bytes at `i`.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t length) {
  // Going through unsigned char keeps bytes from 0x80 up from turning negative where char is
  // signed.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      // The lead byte gives its low five bits and the next byte six. The no-break space C2 A0
      // gives 2 << 6 = 128 plus 32, which is 160, or U+00A0.
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      // Four, six and six bits. The ideographic space E3 80 80 gives 3 << 12, which is U+3000.
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // Stands for four bytes. A length of zero must not come here; split_white_space tests for it
    // before it calls.
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// The pieces of `text` between runs of Unicode white space. A byte that
// starts no well-formed character is kept as part of a piece.
std::vector<std::string_view> split_white_space(std::string_view text) {
  // The pieces are views into `text` and hold only as long as it does.
  std::vector<std::string_view> pieces;
  // npos means that no piece is open at the moment.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = text::utf8_sequence_length(text, i);
    // An ill-formed byte reports length zero; stepping by one keeps the loop moving.
    const std::size_t step = length == 0 ? 1 : length;
    // The length test must come first, since decode_at expects a well-formed character.
    const bool space = length != 0 && text::is_unicode_white_space(decode_at(text, i, length));
    if (space) {
      // Within a run of spaces only the first one closes a piece. "path:a  actor:b" therefore
      // gives two pieces and no empty one between them.
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += step;
  }
  // Text that does not end in white space still has its last piece open here.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string trimmed(std::string_view value) { return std::string(text::trim_white_space(value)); }

// The "stat" of the ledger file: any failure, not only absence, means there
// is nothing to read, as the file may be replaced or removed at any time.
bool ledger_file_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Gives two store errors the query's own codes and passes the others on under the store's code.
std::string projection_error(StoreError error) {
  switch (error) {
    case StoreError::vellum_invalid:
      return std::string(kQueryInvalid);
    case StoreError::vellum_integrity_failed:
      return "vellum_query_projection_incomplete";
    default:
      return store_error(error);
  }
}

// Only the list changes type. Objects inside it come from the sorting JSON type, so their keys
// stay in sorted order.
json::OrderedJson list_json(const JsonList& list) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const json::Json& value : list) out.push_back(json::OrderedJson(value));
  return out;
}

json::OrderedJson facet_list_json(const std::vector<ChronicleFacet>& facets) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const ChronicleFacet& facet : facets) out.push_back(to_json(facet));
  return out;
}

template <typename T>
json::OrderedJson optional_json(const std::optional<T>& value) {
  // An absent value is written as null, so the member is present in the answer either way.
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

}  // namespace

// ---- chronicle query --------------------------------------------------------

CommandResult<std::optional<std::string>> optional_text(const std::optional<std::string>& value,
                                                        std::size_t max_bytes) {
  // The result has two layers: the outer one tells of an error, the inner one of a condition that
  // was not given.
  if (!value) return std::optional<std::string>();
  std::string text = trimmed(*value);
  // A blank text means no condition here, whereas a blank family in normalized_query is an error.
  if (text.empty()) return std::optional<std::string>();
  // Tested after trimming, so surrounding white space does not count towards the limit.
  if (!text::valid_text(text, max_bytes)) return fail(kQueryInvalid);
  return std::optional<std::string>(std::move(text));
}

// Turns raw filters into the form query expects, or gives an error for the first one that breaks a
// rule. The optional texts share optional_text and differ only in their byte limits.
CommandResult<ChronicleQuery> normalized_query(const std::optional<std::vector<std::string>>& families,
                                               const std::optional<std::string>& actor_key,
                                               const std::optional<std::string>& thread_key,
                                               const std::optional<std::string>& timeline_id,
                                               const std::optional<std::string>& result,
                                               std::optional<std::int64_t> occurred_after_ms,
                                               std::optional<std::int64_t> occurred_before_ms,
                                               const std::optional<std::string>& target_path,
                                               const std::optional<std::string>& search) {
  ChronicleQuery query;
  if (families) {
    // Counted before duplicates are removed, so repeated entries use up the allowance too.
    if (families->size() > kMaxFamilies) return fail(kQueryInvalid);
    for (const std::string& family : *families) {
      std::string entry = trimmed(family);
      // A blank entry is a mistake of the caller, not "no condition".
      if (!text::valid_text(entry, 128)) return fail(kQueryInvalid);
      query.families.push_back(std::move(entry));
    }
    // std::unique only drops equal neighbours, so sorting has to come first: b, a, b becomes a, b,
    // b and then a, b.
    std::sort(query.families.begin(), query.families.end());
    query.families.erase(std::unique(query.families.begin(), query.families.end()), query.families.end());
  }

  auto result_text = optional_text(result, 32);
  if (!result_text) return std::unexpected(result_text.error());
  // The single star reaches the inner optional and the double star the text. An absent result is
  // accepted.
  if (*result_text && !is_result_word(**result_text)) return fail(kQueryInvalid);
  query.result = std::move(*result_text);

  if (occurred_after_ms && *occurred_after_ms < 1) return fail(kQueryInvalid);
  if (occurred_before_ms && *occurred_before_ms < 1) return fail(kQueryInvalid);
  // Equal bounds are allowed and describe a single millisecond.
  if (occurred_after_ms && occurred_before_ms && *occurred_before_ms < *occurred_after_ms) return fail(kQueryInvalid);
  query.occurred_after_ms = occurred_after_ms;
  query.occurred_before_ms = occurred_before_ms;

  // Each row ties an input to the member it fills and to its limit in bytes, so all five go
  // through the same steps below.
  const std::pair<const std::optional<std::string>*, std::pair<std::optional<std::string>*, std::size_t>> texts[] = {
      {&actor_key, {&query.actor_key, 512}},     {&thread_key, {&query.thread_key, 512}},
      {&timeline_id, {&query.timeline_id, 192}}, {&target_path, {&query.target_path, 4096}},
      {&search, {&query.search, 4096}},
  };
  for (const auto& [input, target] : texts) {
    auto text = optional_text(*input, target.second);
    if (!text) return std::unexpected(text.error());
    *target.first = std::move(*text);
  }

  // Parsed only to refuse a malformed search early; the terms are dropped and query parses the
  // text again. The word after "result:" and a clash between paths are checked there, not here.
  auto terms = parse_search(query.search);
  if (!terms) return std::unexpected(terms.error());
  return query;
}

// Splits the search into key and value pairs in the order written. There is no quoting, so a value
// cannot contain white space. An absent search gives no terms.
CommandResult<std::vector<SearchTerm>> parse_search(const std::optional<std::string>& search) {
  std::vector<SearchTerm> terms;
  if (!search) return terms;
  // query handles "path" and "result" itself and the others through kPrefixKinds. A key added here
  // alone would be accepted and then filter nothing.
  static constexpr std::string_view kKeys[] = {"path", "actor", "thread", "action", "result", "event", "hash"};
  for (std::string_view piece : split_white_space(*search)) {
    // Only the first colon separates, so "path:a:b" has the key "path" and the value "a:b".
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return fail(kQueryInvalid);
    const std::string_view key = piece.substr(0, colon);
    const std::string_view value = piece.substr(colon + 1);
    if (!text::valid_text(value, 512)) return fail(kQueryInvalid);
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return fail(kQueryInvalid);
    terms.push_back(SearchTerm{std::string(key), std::string(value)});
  }
  return terms;
}

// Finds the location only. Whether a file is there is tested by the callers with
// ledger_file_readable.
CommandResult<std::filesystem::path> db_path() {
  auto path = vellum_store::database_location();
  if (!path) return std::unexpected(std::string(code(path.error())));
  return std::move(*path);
}

// Returns events with the highest sequence first, which the paging cursor and the forensic export
// both depend on. The result may hold one event more than the limit, and it is the caller who
// trims it or keeps it.
CommandResult<std::vector<ChronicleEvent>> query(std::string_view project_id, std::optional<std::int64_t> before,
                                                 std::uint32_t limit, const ChronicleQuery& filters) {
  // Must come before the reader is opened, because the page is read from what this step prepares.
  if (auto projected = vellum_store::ensure_query_projection(project_id); !projected)
    return std::unexpected(projection_error(projected.error()));
  auto path = db_path();
  if (!path) return std::unexpected(path.error());
  // Without a ledger file there are no events, which is an empty page and not an error.
  if (!ledger_file_readable(*path)) return std::vector<ChronicleEvent>{};

  auto db = vellum_query::open_reader(*path, kReadBusyTimeoutMs);
  if (!db) return fail(kQueryUnavailable);

  // A limit of zero is treated as one, and larger limits are capped.
  const std::int64_t effective_limit = limit == 0 ? 1 : std::min(limit, kMaxPageSize);
  vellum_query::PageQuery page;
  // Without a cursor the largest possible sequence stands in, so reading begins at the newest
  // event.
  page.before_sequence = before.value_or(std::numeric_limits<std::int64_t>::max());
  // The extra row reveals whether more events follow without a second query. A limit of 0 becomes
  // 1 and asks for 2 rows.
  page.row_limit = effective_limit + 1;
  page.families = filters.families;
  page.actor_key = filters.actor_key;
  page.thread_key = filters.thread_key;
  page.result = filters.result;
  page.occurred_after_ms = filters.occurred_after_ms;
  page.occurred_before_ms = filters.occurred_before_ms;
  page.timeline_id = filters.timeline_id;

  auto terms = parse_search(filters.search);
  if (!terms) return std::unexpected(terms.error());
  // Set before the terms are walked, so that a "path:" term is compared with the explicit filter
  // as well.
  page.target_path = filters.target_path;
  for (const SearchTerm& term : *terms) {
    if (term.key != "path") continue;
    // An event page takes one target path, so two different paths are refused. Repeating the same
    // path is harmless.
    if (page.target_path && *page.target_path != term.value) return fail(kQueryInvalid);
    page.target_path = term.value;
  }
  using Kind = vellum_query::SearchCondition::Kind;
  // These terms match by prefix, while a path or a result must be given whole.
  static constexpr std::pair<std::string_view, Kind> kPrefixKinds[] = {
      {"actor", Kind::actor_prefix}, {"thread", Kind::thread_prefix}, {"action", Kind::action_prefix},
      {"event", Kind::event_id_prefix}, {"hash", Kind::event_hash_prefix},
  };
  for (const SearchTerm& term : *terms) {
    if (term.key == "path") continue;
    if (term.key == "result") {
      if (!is_result_word(term.value)) return fail(kQueryInvalid);
      page.search.push_back({Kind::result, term.value});
      continue;
    }
    // At most one row matches a term. Repeated keys each add a condition of their own.
    for (const auto& [key, kind] : kPrefixKinds) {
      if (term.key == key) page.search.push_back({kind, term.value});
    }
  }

  auto rows = vellum_query::event_page(**db, project_id, page);
  if (!rows) return fail(kQueryUnavailable);

  std::vector<ChronicleEvent> events;
  events.reserve(rows->size());
  // One row that cannot be read fails the whole page, so no event is dropped silently.
  for (const ChronicleRow& row : *rows) {
    auto event = parse_event(row);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

// Builds an event from the stored JSON and the row's own columns. A text that does not parse and
// one that breaks the ledger's reading rules give the same error.
CommandResult<ChronicleEvent> parse_event(const ChronicleRow& row) {
  auto parsed = json::read_strict(row.truth_json);
  if (!parsed) return fail(kEventInvalid);
  const json::Json& truth = *parsed;
  // The reading rules live with the ledger, which holds imported rows to
  // them too; past this check every member read below is there and typed.
  if (!vellum_store::chronicle_readable(truth)) return fail(kEventInvalid);

  const json::Json& artifacts = truth.at("artifact_refs");
  ChronicleEvent event;
  // A truth that carries target_refs keeps them as they are; otherwise they are derived from its
  // artifact references.
  if (auto it = truth.find("target_refs"); it != truth.end()) {
    event.target_refs = it->get<JsonList>();
  } else {
    event.target_refs = target_refs(artifacts);
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"event_id", &event.event_id},       {"project_id", &event.project_id}, {"occurred_at", &event.occurred_at},
      {"recorded_at", &event.recorded_at}, {"action", &event.action},         {"result", &event.result},
      {"sensitivity", &event.sensitivity},
  };
  // get_ref and at() throw on a wrong type or a missing key, so this table may name only members
  // that the check above vouches for.
  for (const auto& [key, out] : texts) *out = truth.at(key).get_ref<const std::string&>();
  event.producer = truth.at("producer");
  event.actor = truth.at("actor");
  const std::pair<const char*, JsonList*> lists[] = {
      {"state_refs", &event.state_refs},
      {"evidence_refs", &event.evidence_refs},
      {"relations", &event.relations},
  };
  for (const auto& [key, out] : lists) *out = truth.at(key).get<JsonList>();
  event.artifact_refs = artifacts.get<JsonList>();
  // The hashes, the sequence and the chain position come from the row, not from the JSON text.
  event.integrity = ChronicleIntegrity{row.predecessor_hash, row.event_hash};
  event.sequence = row.sequence;
  event.chain_position = row.chain_position;
  return event;
}

// Keeps the workspace paths among the artifact references and skips other entries without an
// error. {"kind":"workspace_path","ref":"src/a.c","note":"x"} becomes the same object without
// "note", since only the kind and ref are copied.
JsonList target_refs(const json::Json& artifact_refs) {
  JsonList out;
  if (!artifact_refs.is_array()) return out;
  for (const json::Json& element : artifact_refs) {
    if (!element.is_object()) continue;
    auto kind = element.find("kind");
    auto ref = element.find("ref");
    // The end() test stands first so that the iterator is not dereferenced when the member is
    // missing.
    if (kind == element.end() || !kind->is_string() || *kind != "workspace_path") continue;
    if (ref == element.end() || !ref->is_string()) continue;
    out.push_back(json::Json{{"kind", "workspace_path"}, {"ref", *ref}});
  }
  return out;
}

CommandResult<FacetRows> facet_rows(SQLite::Database& db, std::string_view project_id, std::string_view column) {
  // The column name is mapped to an enum value and any other name is refused, so the caller's text
  // does not itself reach the query.
  vellum_query::FacetColumn counted;
  if (column == "actor_key") {
    counted = vellum_query::FacetColumn::actor_key;
  } else if (column == "thread_key") {
    counted = vellum_query::FacetColumn::thread_key;
  } else {
    return fail(kQueryInvalid);
  }
  auto rows = vellum_query::facet_rows(db, project_id, counted);
  if (!rows) return fail(kQueryUnavailable);
  return std::move(*rows);
}

CommandResult<FacetRows> file_rows(SQLite::Database& db, std::string_view project_id) {
  auto rows = vellum_query::file_rows(db, project_id);
  if (!rows) return fail(kQueryUnavailable);
  return std::move(*rows);
}

// ---- chronicle page -----------------------------------------------------------

CommandResult<ChroniclePage> chronicle_page_runtime(bool watcher_active, const std::string& project_id,
                                                    std::optional<std::int64_t> before_sequence,
                                                    std::uint32_t page_size, const ChronicleQuery& filters) {
  // Expects a page_size of at least one and within kMaxPageSize, as pavo_vellum_chronicle
  // provides. The reconciliation steps run before the query so that whatever they add can already
  // show on this page.
  ChroniclePage page;
  // A write ledger that cannot be read degrades the page; it does not fail it.
  if (auto written = vellum_write::reconcile_written(); written) {
    page.reconciled_write_events = *written;
    page.write_reconciliation_status = "VERIFIED";
  } else {
    page.reconciled_write_events = 0;
    page.write_reconciliation_status = "DEGRADED";
    page.write_reconciliation_error = std::string(code(written.error()));
  }
  page.producer_health = vellum_producers::reconcile_project(project_id);
  page.workspace_completeness = vellum_workspace::reconcile_project(project_id, watcher_active);

  auto events = query(project_id, before_sequence, page_size, filters);
  if (!events) return std::unexpected(events.error());
  // More events than asked for means that older ones remain. With a page size of 2 and sequences
  // 9, 8 and 7, events 9 and 8 are kept and the cursor becomes 8, so the next page starts at 7.
  if (events->size() > page_size) {
    events->resize(page_size);
    page.next_before_sequence = events->back().sequence;
  }
  page.events = std::move(*events);

  auto path = db_path();
  if (!path) return std::unexpected(path.error());
  // Without a ledger file the page still goes out, with its facets left as they were initialised.
  if (!ledger_file_readable(*path)) return page;
  auto db = vellum_query::open_reader(*path, kReadBusyTimeoutMs);
  if (!db) return fail(kQueryUnavailable);
  // The facets are given the project but not the filters, so they describe the whole project
  // whatever the page shows.
  auto actors = facet_rows(**db, project_id, "actor_key");
  if (!actors) return std::unexpected(actors.error());
  auto threads = facet_rows(**db, project_id, "thread_key");
  if (!threads) return std::unexpected(threads.error());
  auto files = file_rows(**db, project_id);
  if (!files) return fail(kQueryUnavailable);
  page.facets.actors = std::move(actors->facets);
  page.facets.threads = std::move(threads->facets);
  page.facets.files = std::move(files->facets);
  // One flag covers the three lists: it is set as soon as one of them was cut short.
  page.facets.facets_truncated = actors->truncated || threads->truncated || files->truncated;
  return page;
}

CommandResult<ChroniclePage> pavo_vellum_chronicle(platform::Host& app, const WorkspaceWatcherState& watcher_state,
                                                   std::string_view project_id, const ChronicleFilters& filters) {
  const std::string id = trimmed(project_id);
  // The size is in bytes and is measured after trimming.
  if (id.empty() || id.size() > kMaxProjectIdBytes) return fail(kQueryInvalid);
  if (filters.before_sequence && *filters.before_sequence < 1) return fail(kQueryInvalid);
  auto normalized = normalized_query(filters.families, filters.actor_key, filters.thread_key, filters.timeline_id,
                                     filters.result, filters.occurred_after_ms, filters.occurred_before_ms,
                                     filters.target_path, filters.search);
  if (!normalized) return std::unexpected(normalized.error());
  std::uint32_t page_size = filters.limit.value_or(kDefaultPageSize);
  // Clamped here as well as in query, because the page function compares the number of returned
  // events with this very value.
  page_size = page_size == 0 ? 1 : std::min(page_size, kMaxPageSize);
  // Read before the task starts, so the task carries a plain bool and no reference to the watcher
  // state.
  const bool watcher_active = watcher_state.is_active(id);

  // The values are captured by copy or move so that the task does not depend on the arguments of
  // this call. Two results are nested: the outer one is the runtime's, the inner one the
  // command's.
  auto page = app.runtime().run_blocking(
      [watcher_active, id, before = filters.before_sequence, page_size, filters = std::move(*normalized)] {
        return chronicle_page_runtime(watcher_active, id, before, page_size, filters);
      });
  if (!page) return fail(kQueryUnavailable);
  // Passes on the inner result as it is, so an error code from the page reaches the caller
  // unchanged.
  return std::move(*page);
}

// ---- verify -------------------------------------------------------------------

std::string store_error(StoreError error) { return std::string(code(error)); }

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise, hence the temporary copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // A variable that is set but empty gives an empty string, which differs from one that is not
  // set.
  return std::string(value);
}

CommandResult<IntegrityCommandResult> verification_task(const std::string& project_id, const std::string& mode,
                                                        const EnvironmentReader& environment) {
  // The steady clock is not moved by changes to the system time, so the elapsed time stays
  // meaningful.
  const auto start = std::chrono::steady_clock::now();
  std::expected<IntegrityVerification, StoreError> verification;
  // Every mode other than "quick" takes the full path, so the mode must have been checked
  // beforehand, as pavo_vellum_verify does.
  if (mode == "quick") {
    verification = vellum_store::verify_project_quick(project_id);
  } else {
    // An acceptance-test switch, read afresh on every full run.
    if (environment("PAVO_S3_PREVIEW") == "1" && environment("PAVO_S6_A4_ACCEPTANCE") == "1")
      return std::unexpected(store_error(StoreError::vellum_invalid));
    verification = vellum_store::verify_project_full(project_id);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // An error here means that the check could not be carried out. A chain that was examined and
  // found broken comes back as a result, with its status and first failure position.
  if (!verification) return std::unexpected(store_error(verification.error()));

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  IntegrityCommandResult result;
  result.status = verification->status;
  result.mode = verification->mode;
  result.project_id = project_id;
  result.checked_event_count = verification->checked_event_count;
  result.chain_head_hash = verification->chain_head_hash;
  result.latest_checkpoint_hash = verification->latest_checkpoint_hash;
  result.first_failure_position = verification->first_failure_position;
  result.error_code = verification->error_code;
  // Whole milliseconds, rounded down: 1.9 ms is reported as 1.
  result.elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return result;
}

CommandResult<IntegrityCommandResult> pavo_vellum_verify(platform::Runtime& runtime, std::string_view project_id,
                                                         std::string_view mode, EnvironmentReader environment) {
  const std::string id = trimmed(project_id);
  std::string normalized_mode = trimmed(mode);
  for (char& c : normalized_mode) {
    // Lowers ASCII letters only and does not depend on the locale, so " FULL " is accepted as
    // "full".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (id.empty() || id.size() > kMaxProjectIdBytes) return fail(kVerifyInvalid);
  if (normalized_mode != "quick" && normalized_mode != "full") return fail(kVerifyInvalid);
  // The environment reader moves into the task, which then owns what verification_task uses by
  // reference.
  auto result = runtime.run_blocking([id, normalized_mode, environment = std::move(environment)] {
    return verification_task(id, normalized_mode, environment);
  });
  if (!result) return fail(kVerifyUnavailable);
  return std::move(*result);
}

// ---- history export and import ---------------------------------------------------

namespace {

constexpr std::string_view kExportInvalid = "vellum_export_invalid";
constexpr std::string_view kExportScopeInvalid = "vellum_export_scope_invalid";
constexpr std::string_view kExportTimelineEmpty = "vellum_export_timeline_empty";
constexpr std::string_view kExportPathInvalid = "vellum_export_path_invalid";
constexpr std::string_view kExportStorageFailed = "vellum_export_storage_failed";
constexpr std::string_view kExportVerifyFailed = "vellum_export_verify_failed";
constexpr std::string_view kImportReadFailed = "vellum_import_read_failed";
constexpr std::string_view kImportTooLarge = "vellum_import_too_large";
// Must stay within kMaxPageSize. query caps its limit there, and a capped page could be shorter
// than this number and end the export loop early.
constexpr std::uint32_t kForensicPageSize = 100;

std::string portability_error(HistoryPortabilityError error) { return std::string(code(error)); }

std::vector<platform::FileFilter> history_filters() {
  return {platform::FileFilter{std::string(kHistoryFilterName), {"json"}}};
}

// Closing the dialog is a normal outcome with its own status, not an error. An import passes no
// project, as none is known before a file has been read.
HistoryTransferResult cancelled(std::optional<std::string> project_id) {
  HistoryTransferResult result;
  result.status = "CANCELLED";
  result.project_id = std::move(project_id);
  return result;
}

// The text is for the answer only; opening and writing use the path itself.
std::string path_text(const std::filesystem::path& path) { return vellum_workspace::lossy_utf8(path.native()); }

// Writes `bytes` to the chosen path through a temporary file beside it and
// reads the result back. The folder is opened as the user chose it (links
// followed), the file itself never through a link.
std::expected<void, std::string> write_and_compare(const std::filesystem::path& chosen, std::string_view bytes) {
  const std::string name = chosen.filename().native();
  const std::filesystem::path folder = chosen.parent_path();
  // The final part must name a file inside a given folder. "/tmp/" has no file name and a bare
  // "a.json" has no folder, so both are refused.
  if (name.empty() || name == "." || name == ".." || folder.empty() || !text::valid_utf8(name))
    return fail(kExportPathInvalid);

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the cast
  // below.
  if (since_epoch.count() < 0) return fail(kExportStorageFailed);
  // Nanoseconds since the epoch; the clock's own count cannot go past 64 bits.
  const auto nanos =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // The process id and the time keep simultaneous exports from sharing a temporary file. For
  // "a.json" the name looks like ".a.json.412.1700000000000000000.tmp".
  const std::string temp_name =
      "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(nanos) + ".tmp";

  // Writing and reading back both go through this descriptor, so they meet the same folder even if
  // its path is renamed in between.
  files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(kExportStorageFailed);
  // Mode 0600 lets only the owner read and write the exported history.
  auto written = files::atomic_write_at(dir.get(), name, temp_name, bytes, 0600);
  // A folder that could not be flushed still holds the new file, which is
  // all this export promises; the read-back below checks it.
  if (!written && written.error() != files::AtomicWriteError::durability_unknown) return fail(kExportStorageFailed);

  auto file = files::open_at(dir.get(), name, O_RDONLY);
  if (!file) return fail(kExportStorageFailed);
  // read_up_to goes one byte past its limit when there is more, so a file longer than expected
  // also fails the comparison below.
  auto back = files::read_up_to(file->get(), bytes.size());
  // Read back as text: what is not UTF-8 did not read, whatever it holds.
  if (!back || !text::valid_utf8(*back)) return fail(kExportStorageFailed);
  // Kept apart from storage failures: the file could be read, but it holds something else than was
  // written.
  if (*back != bytes) return fail(kExportVerifyFailed);
  return {};
}

}  // namespace

// Makes an identifier fit for a suggested file name, with one underscore for each character that
// is replaced. "main/β-1" becomes "main__-1", as the two bytes of β count as one character.
// Different identifiers may give the same name, so the result is no key.
std::string sanitized_timeline_id(std::string_view timeline_id) {
  std::string out;
  for (std::size_t i = 0; i < timeline_id.size();) {
    const char c = timeline_id[i];
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    out += kept ? c : '_';
    // An ill-formed byte counts as one character of its own.
    const std::size_t length = text::utf8_sequence_length(timeline_id, i);
    i += length == 0 ? 1 : length;
  }
  return out;
}

// Builds a readable record of one timeline. The whole project is verified first, then the
// timeline's events are collected page by page and written together with a manifest describing
// them.
CommandResult<ForensicExport> build_timeline_forensic_export(const std::string& project_id,
                                                             const std::string& timeline_id) {
  auto verification = vellum_store::verify_project_full(project_id);
  if (!verification) return std::unexpected(store_error(verification.error()));
  // Both conditions are needed: the manifest states "VERIFIED" as a fixed text and dereferences
  // the head hash. A chain without a head is refused here.
  if (verification->status != "VERIFIED" || !verification->chain_head_hash)
    return std::unexpected(store_error(StoreError::vellum_integrity_failed));

  // The timeline is the fourth argument and the only condition set. It passes through the same
  // trimming and length rule as a user's filter.
  auto filters = normalized_query(std::nullopt, std::nullopt, std::nullopt, timeline_id, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt);
  if (!filters) return std::unexpected(filters.error());

  std::vector<ChronicleEvent> events;
  std::optional<std::int64_t> before;
  // The extra event that query may return is kept here, and the cursor moves past it. With
  // kMaxPageSize at 100 or more, 250 events arrive as 101, 101 and 48, and the short third page
  // ends the loop.
  for (;;) {
    auto page = query(project_id, before, kForensicPageSize, *filters);
    if (!page) return std::unexpected(page.error());
    const std::size_t returned = page->size();
    // Needed when the last full page took everything: after exactly 101 events the next page is
    // empty, and back() must not be called on it.
    if (returned == 0) break;
    before = page->back().sequence;
    for (ChronicleEvent& event : *page) events.push_back(std::move(event));
    if (returned < kForensicPageSize) break;
  }
  if (events.empty()) return fail(kExportTimelineEmpty);

  // The digest in the manifest covers this compact text with members in the order of to_json. The
  // file shows the same events with sorted keys and in another layout, so hashing that part of the
  // file gives a different value.
  json::OrderedJson compact_list = json::OrderedJson::array();
  for (const ChronicleEvent& event : events) compact_list.push_back(to_json(event));
  const std::string compact_text = json::compact(compact_list);
  if (!text::valid_utf8(compact_text)) return fail(kExportInvalid);
  // The same events with every object's keys sorted, as the file lists them.
  // Converted in memory: reading the text back would meet the reader's
  // nesting limit one level below the truths the ledger holds.
  json::Json sorted_events(compact_list);

  const auto exported_at = clock::now_unix_ms();
  if (!exported_at) return fail(kExportStorageFailed);

  json::Json manifest = json::Json::object();
  manifest["event_count"] = static_cast<std::uint64_t>(events.size());
  manifest["event_payload_sha256"] = vellum_portability::sha256_hex(compact_text);
  manifest["export_schema_version"] = std::string(kForensicSchemaVersion);
  manifest["exported_at_unix_ms"] = *exported_at;
  // The events run from newest to oldest, so the last one holds the lowest position. Positions 12,
  // 9 and 4 give 4 as first and 12 as last.
  manifest["first_chain_position"] = events.back().chain_position;
  // Agrees with pavo_vellum_import_history, which has branches for the full and the slice schema
  // only.
  manifest["importable"] = false;
  manifest["integrity_status_at_export"] = "VERIFIED";
  manifest["last_chain_position"] = events.front().chain_position;
  manifest["project_id"] = project_id;
  // The head as it was when the project was verified, before the events were collected.
  manifest["source_chain_head_hash"] = *verification->chain_head_hash;
  manifest["timeline_id"] = timeline_id;
  json::Json document = json::Json::object();
  document["events"] = std::move(sorted_events);
  document["manifest"] = std::move(manifest);
  auto bytes = json::pretty(document);
  if (!bytes) return fail(kExportInvalid);
  return ForensicExport{std::move(*bytes), events.size(), *verification->chain_head_hash};
}

// The content is built before the dialog opens, so an export that cannot be made fails without
// asking for a file name. A cancelled dialog discards the finished bytes.
CommandResult<HistoryTransferResult> export_history(platform::Dialogs& dialogs, const std::string& project_id,
                                                    HistoryExportScope scope,
                                                    const std::optional<std::string>& timeline_id) {
  std::string bytes;
  std::string suggested_name;
  HistoryTransferResult result;
  result.status = "EXPORTED";
  result.project_id = project_id;
  // With a timeline given, the scope plays no part in what is exported.
  if (!timeline_id) {
    auto exported = vellum_portability::build_verified_export(project_id, scope);
    if (!exported) return std::unexpected(portability_error(exported.error()));
    bytes = std::move(exported->package_bytes);
    suggested_name = "PAVO_VELLUM_" + project_id + "_" + exported->scope + ".json";
    result.event_count = exported->event_count;
    result.chain_head_hash = std::move(exported->chain_head_hash);
  } else {
    auto forensic = build_timeline_forensic_export(project_id, *timeline_id);
    if (!forensic) return std::unexpected(forensic.error());
    bytes = std::move(forensic->bytes);
    suggested_name = "PAVO_VELLUM_" + project_id + "_TIMELINE_" + sanitized_timeline_id(*timeline_id) + ".json";
    result.event_count = forensic->event_count;
    result.chain_head_hash = std::move(forensic->chain_head_hash);
  }

  const auto chosen = dialogs.save_file("", suggested_name, history_filters());
  if (!chosen) return cancelled(project_id);
  auto written = write_and_compare(*chosen, bytes);
  if (!written) return std::unexpected(written.error());
  // Set only after the written file has been read back and compared.
  result.path = path_text(*chosen);
  return result;
}

CommandResult<HistoryTransferResult> pavo_vellum_export_history(platform::Dialogs& dialogs,
                                                                std::string_view project_id,
                                                                const std::optional<std::string>& scope,
                                                                const std::optional<std::string>& timeline_id) {
  const std::string id = trimmed(project_id);
  if (id.empty() || id.size() > kMaxProjectIdBytes) return fail(kExportInvalid);
  auto timeline = optional_text(timeline_id, kMaxTimelineIdBytes);
  // The query code from optional_text is replaced by the export's own. A blank timeline is no
  // error and leads to an export by scope.
  if (!timeline) return fail(kExportInvalid);
  // An absent scope means the full project. The scope is parsed even when a timeline is given, so
  // an unknown one is refused in that case too.
  const auto parsed_scope = HistoryExportScope::parse(scope.value_or("FULL_PROJECT"));
  if (!parsed_scope) return fail(kExportScopeInvalid);
  return export_history(dialogs, id, *parsed_scope, *timeline);
}

CommandResult<std::string> read_import_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO with no writer returns at once; the
  // type is then checked on the descriptor that will be read.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(kImportReadFailed);
  struct stat st {};
  // S_ISREG turns away folders, pipes and devices before anything is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kImportReadFailed);
  // Refuses an oversized file from its metadata, which avoids reading it only to reject it.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > vellum_portability::kMaxPackageBytes)
    return fail(kImportTooLarge);
  // Non-blocking mode was wanted only for the open. Clearing that one bit leaves the other status
  // flags as they are.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(kImportReadFailed);
  // The file may have grown since its metadata was read: the read stops one
  // byte past the limit, whatever the metadata said.
  auto bytes = files::read_up_to(fd.get(), vellum_portability::kMaxPackageBytes);
  if (!bytes) return fail(kImportReadFailed);
  // A file of exactly the limit is accepted; the one extra byte that may be read is what shows a
  // longer one.
  if (bytes->size() > vellum_portability::kMaxPackageBytes) return fail(kImportTooLarge);
  if (!text::valid_utf8(*bytes)) return fail(kImportReadFailed);
  return std::move(*bytes);
}

// Reads the package once, looks up its schema version and passes the same bytes to the matching
// importer. Each importer's package is parsed first, so a package that fails to parse is refused
// before the import call.
CommandResult<HistoryTransferResult> pavo_vellum_import_history(platform::Dialogs& dialogs) {
  const auto chosen = dialogs.open_file("", history_filters());
  if (!chosen) return cancelled(std::nullopt);
  auto package = read_import_file(*chosen);
  if (!package) return std::unexpected(package.error());

  // The block limits the life of the parsed document: only the tag outlives it, and the JSON tree
  // is released before the package is parsed again.
  std::string tag;
  {
    auto value = json::read_strict(*package);
    if (!value || !value->is_object()) return std::unexpected(store_error(StoreError::vellum_invalid));
    const auto manifest = value->find("manifest");
    if (manifest == value->end() || !manifest->is_object())
      return std::unexpected(store_error(StoreError::vellum_invalid));
    const auto version = manifest->find("export_schema_version");
    if (version == manifest->end() || !version->is_string())
      return std::unexpected(store_error(StoreError::vellum_invalid));
    tag = version->get<std::string>();
  }

  HistoryTransferResult result;
  result.path = path_text(*chosen);
  if (tag == vellum_portability::kExportSchemaVersion) {
    auto snapshot = vellum_portability::parse_verified_package(*package);
    if (!snapshot) return std::unexpected(portability_error(snapshot.error()));
    auto outcome = vellum_portability::import_verified_package(*package);
    if (!outcome) return std::unexpected(portability_error(outcome.error()));
    result.status = "IMPORTED";
    // The import outcome is used for the inserted count and head hash, while the project and the
    // event total come from the parsed snapshot.
    result.project_id = snapshot->project_id;
    // Counts the events in the package. The number actually added is reported separately.
    result.event_count = snapshot->events.size();
    result.inserted_event_count = outcome->inserted_event_count;
    result.chain_head_hash = outcome->chain_head_hash;
    return result;
  }
  if (tag == vellum_portability::kSliceSchemaVersion) {
    auto slice = vellum_portability::parse_verified_slice_package(*package);
    if (!slice) return std::unexpected(portability_error(slice.error()));
    auto outcome = vellum_portability::import_verified_slice(*package);
    if (!outcome) return std::unexpected(portability_error(outcome.error()));
    // A slice that adds nothing gets a status of its own, whereas a full package reports
    // "IMPORTED" even when nothing was inserted.
    result.status = outcome->inserted_event_count > 0 ? "IMPORTED_PARTIAL" : "ALREADY_PRESENT";
    result.project_id = slice->manifest.project_id;
    result.event_count = slice->manifest.event_count;
    result.inserted_event_count = outcome->inserted_event_count;
    result.chain_head_hash = outcome->chain_head_hash;
    return result;
  }
  // Reached by a package whose manifest could be read but whose version matches neither importer.
  return std::unexpected(store_error(StoreError::vellum_version_unsupported));
}

// ---- JSON forms -------------------------------------------------------------------

json::OrderedJson to_json(const ChronicleEvent& event) {
  // Members are written in the order they are set. The forensic export hashes this form, so
  // reordering or renaming a member changes its digest for the same events.
  json::OrderedJson out = json::OrderedJson::object();
  out["event_id"] = event.event_id;
  out["project_id"] = event.project_id;
  out["occurred_at"] = event.occurred_at;
  out["recorded_at"] = event.recorded_at;
  out["producer"] = json::OrderedJson(event.producer);
  out["actor"] = json::OrderedJson(event.actor);
  out["action"] = event.action;
  out["result"] = event.result;
  out["target_refs"] = list_json(event.target_refs);
  out["state_refs"] = list_json(event.state_refs);
  out["evidence_refs"] = list_json(event.evidence_refs);
  out["artifact_refs"] = list_json(event.artifact_refs);
  out["relations"] = list_json(event.relations);
  out["sensitivity"] = event.sensitivity;
  json::OrderedJson integrity = json::OrderedJson::object();
  integrity["predecessor_hash"] = event.integrity.predecessor_hash;
  integrity["event_hash"] = event.integrity.event_hash;
  // The two hashes are grouped in an object of their own, while the sequence and chain position
  // stay at the top level.
  out["integrity"] = std::move(integrity);
  out["sequence"] = event.sequence;
  out["chain_position"] = event.chain_position;
  return out;
}

json::OrderedJson to_json(const ChronicleFacet& facet) {
  json::OrderedJson out = json::OrderedJson::object();
  out["key"] = facet.key;
  out["event_count"] = facet.event_count;
  out["latest_sequence"] = facet.latest_sequence;
  return out;
}

json::OrderedJson to_json(const ChronicleFacets& facets) {
  json::OrderedJson out = json::OrderedJson::object();
  out["actors"] = facet_list_json(facets.actors);
  out["threads"] = facet_list_json(facets.threads);
  out["files"] = facet_list_json(facets.files);
  out["facets_truncated"] = facets.facets_truncated;
  return out;
}

// Assembles the answer from the other forms, with the events in the order query gave them.
json::OrderedJson to_json(const ChroniclePage& page) {
  json::OrderedJson out = json::OrderedJson::object();
  json::OrderedJson events = json::OrderedJson::array();
  for (const ChronicleEvent& event : page.events) events.push_back(to_json(event));
  out["events"] = std::move(events);
  // Null tells the reader that no older events follow.
  out["next_before_sequence"] = optional_json(page.next_before_sequence);
  out["reconciled_write_events"] = page.reconciled_write_events;
  out["write_reconciliation_status"] = page.write_reconciliation_status;
  // Holds a code only when the write ledger could not be reconciled; otherwise it is null.
  out["write_reconciliation_error"] = optional_json(page.write_reconciliation_error);
  out["producer_health"] = vellum_producers::to_json(page.producer_health);
  out["workspace_completeness"] = page.workspace_completeness.to_json();
  out["facets"] = to_json(page.facets);
  return out;
}

// The optional members are written as null when the verification did not supply them, so the
// object has the same members for each outcome.
json::OrderedJson to_json(const IntegrityCommandResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = result.status;
  out["mode"] = result.mode;
  out["project_id"] = result.project_id;
  out["checked_event_count"] = result.checked_event_count;
  out["chain_head_hash"] = optional_json(result.chain_head_hash);
  out["latest_checkpoint_hash"] = optional_json(result.latest_checkpoint_hash);
  out["first_failure_position"] = optional_json(result.first_failure_position);
  out["error_code"] = optional_json(result.error_code);
  out["elapsed_ms"] = result.elapsed_ms;
  return out;
}

// Shared by exports, imports and cancelled dialogs. A cancelled transfer has a null path, and a
// cancelled import a null project as well.
json::OrderedJson to_json(const HistoryTransferResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = result.status;
  out["project_id"] = optional_json(result.project_id);
  out["path"] = optional_json(result.path);
  out["event_count"] = result.event_count;
  out["inserted_event_count"] = result.inserted_event_count;
  out["chain_head_hash"] = optional_json(result.chain_head_hash);
  out["error_code"] = optional_json(result.error_code);
  return out;
}

}  // namespace pavo::vellum_commands
