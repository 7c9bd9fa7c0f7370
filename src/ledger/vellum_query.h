// The chronicle's reads of the ledger: one page of a project's events,
// newest first, under typed filters, and the facets of the whole project
// (its actors, threads and files, each with its event count and newest
// sequence). They read the query projection joined back to the events, so
// the caller brings the projection up to date first
// (`vellum_store::ensure_query_projection`); they only read, on a
// read-only connection that `open_reader` hands out.
//
// A page statement is assembled only from fixed pieces, in a fixed order,
// and every value is bound; each filter that is set adds its piece, and an
// absent one adds none. Every engine failure is vellum_store_failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ledger/vellum_store.h"

namespace pavo::vellum_query {

// A facet list holds at most this many entries.
inline constexpr std::size_t kMaxFacets = 100;

// A read-only connection to the ledger file at `path` (see
// `vellum_store::database_location`) that never creates it and waits up to
// `busy_timeout_ms` for a writer.
std::expected<vellum_store::Connection, StoreError> open_reader(const std::filesystem::path& path,
                                                                int busy_timeout_ms);

// One condition of a search, in the order the search gave it: the result
// word, or a prefix of a projected field (matched literally, whatever it
// holds).
struct SearchCondition {
  enum class Kind : std::uint8_t {
    result,             // the result word, exactly
    actor_prefix,       // a prefix of the actor key
    thread_prefix,      // a prefix of the thread key
    action_prefix,      // a prefix of the action
    event_id_prefix,    // a prefix of the event id
    event_hash_prefix,  // a prefix of the event hash
  };
  Kind kind = Kind::result;
  std::string value;

  bool operator==(const SearchCondition&) const = default;
};

// What a page selects. Every condition that is set must hold.
struct PageQuery {
  std::int64_t before_sequence = std::numeric_limits<std::int64_t>::max();  // events below it
  std::int64_t row_limit = 1;                                               // at most this many rows
  std::vector<std::string> families;  // the producer family is one of them (none: any)
  std::optional<std::string> actor_key;
  std::optional<std::string> thread_key;
  std::optional<std::string> result;
  std::optional<std::int64_t> occurred_after_ms;   // occurred at or after
  std::optional<std::int64_t> occurred_before_ms;  // occurred at or before
  std::optional<std::string> target_path;          // references this workspace path
  std::optional<std::string> timeline_id;          // references this timeline
  std::vector<SearchCondition> search;
};

// One selected row: the event's place in the ledger and its truth text.
struct PageRow {
  std::int64_t sequence = 0;
  std::int64_t chain_position = 0;
  std::string predecessor_hash;
  std::string event_hash;
  std::string truth_json;
};

// The project's events that `query` selects, newest (highest sequence)
// first, at most `query.row_limit`.
std::expected<std::vector<PageRow>, StoreError> event_page(SQLite::Database& db, std::string_view project_id,
                                                           const PageQuery& query);

// A LIKE pattern (for ESCAPE '\') matching every text that begins with `text`.
std::string like_prefix(std::string_view text);

struct Facet {
  std::string key;
  std::int64_t event_count = 0;
  std::int64_t latest_sequence = 0;

  bool operator==(const Facet&) const = default;
};

// A facet list: at most kMaxFacets facets, newest latest sequence first
// (ties by key), and whether one more existed.
struct FacetRows {
  std::vector<Facet> facets;
  bool truncated = false;
};

// The projected column that a facet list counts.
enum class FacetColumn : std::uint8_t { actor_key, thread_key };

// Facets over the whole projected project, whatever a page filters: the
// non-null values of `column`, or the referenced workspace paths.
std::expected<FacetRows, StoreError> facet_rows(SQLite::Database& db, std::string_view project_id,
                                                FacetColumn column);
std::expected<FacetRows, StoreError> file_rows(SQLite::Database& db, std::string_view project_id);

}  // namespace pavo::vellum_query
