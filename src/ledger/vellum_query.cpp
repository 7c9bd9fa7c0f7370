#include "ledger/vellum_query.h"

#include <utility>
#include <variant>

#include <SQLiteCpp/Statement.h>

#include "core/guard.h"
#include "core/sqlite.h"

namespace pavo::vellum_query {
namespace {

std::unexpected<StoreError> query_failed() { return std::unexpected(StoreError::vellum_store_failed); }

template <class F>
auto reading(F&& body) -> decltype(body()) {
  return guard::guarded(StoreError::vellum_store_failed, std::forward<F>(body));
}

// One facet statement, prepared, bound to the project and read.
std::expected<FacetRows, StoreError> run_facet_statement(SQLite::Database& db, const std::string& sql,
                                                         std::string_view project_id) {
  return reading([&]() -> std::expected<FacetRows, StoreError> {
    SQLite::Statement st(db, sql);
    if (st.getBindParameterCount() != 1) return query_failed();
    st.bind(1, std::string(project_id));
    FacetRows rows;
    while (st.executeStep()) {
      if (rows.facets.size() == kMaxFacets) {
        rows.truncated = true;
        break;
      }
      Facet facet;
      facet.key = sqlite::text_column(st, 0);
      facet.event_count = sqlite::int_column(st, 1);
      facet.latest_sequence = sqlite::int_column(st, 2);
      rows.facets.push_back(std::move(facet));
    }
    return rows;
  });
}

}  // namespace

std::expected<vellum_store::Connection, StoreError> open_reader(const std::filesystem::path& path,
                                                                int busy_timeout_ms) {
  return reading([&]() -> std::expected<vellum_store::Connection, StoreError> {
    sqlite::OpenOptions options;
    options.read_only = true;
    options.busy_timeout_ms = busy_timeout_ms;
    return sqlite::open(path, options);
  });
}

std::string like_prefix(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

namespace {

using Param = std::variant<std::string, std::int64_t>;

void bind_all(SQLite::Statement& st, const std::vector<Param>& params) {
  int index = 1;
  for (const Param& param : params) {
    if (const auto* text = std::get_if<std::string>(&param)) {
      st.bind(index++, *text);
    } else {
      st.bind(index++, std::get<std::int64_t>(param));
    }
  }
}

// A filter that at most this many of the project's events pass leads the
// page through its own index: the page then reads those events' index
// entries and sorts them, where a pass newest first would read the
// project's entries down to the newest of them, which may be all of them.
constexpr std::int64_t kLeadingMatches = 1000;

// A filter with an index of its own that holds the events it passes
// together: a time range, or a search prefix of a column indexed without
// case (LIKE ignores the case of ASCII letters, as the index does).
struct Lead {
  const char* index;
  std::string condition;  // on q, with its parameters
  std::vector<Param> params;
};

std::vector<Lead> leads(const PageQuery& query) {
  std::vector<Lead> found;
  if (query.occurred_after_ms || query.occurred_before_ms) {
    Lead lead{"idx_s5_project_time_sequence", "", {}};
    if (query.occurred_after_ms) {
      lead.condition = "q.occurred_at_unix_ms>=?";
      lead.params.emplace_back(*query.occurred_after_ms);
    }
    if (query.occurred_before_ms) {
      lead.condition += lead.condition.empty() ? "q.occurred_at_unix_ms<=?" : " AND q.occurred_at_unix_ms<=?";
      lead.params.emplace_back(*query.occurred_before_ms);
    }
    found.push_back(std::move(lead));
  }
  static constexpr std::pair<SearchCondition::Kind, std::pair<const char*, const char*>> kPrefixIndexes[] = {
      {SearchCondition::Kind::event_id_prefix, {"idx_s5_project_event_id_nocase", "q.event_id"}},
      {SearchCondition::Kind::event_hash_prefix, {"idx_s5_project_event_hash_nocase", "q.event_hash"}},
      {SearchCondition::Kind::action_prefix, {"idx_s5_project_action_nocase", "q.action"}},
  };
  for (const SearchCondition& condition : query.search) {
    for (const auto& [kind, indexed] : kPrefixIndexes) {
      if (condition.kind != kind) continue;
      found.push_back(Lead{indexed.first, std::string(indexed.second) + " LIKE ? ESCAPE '\\'",
                           {Param(like_prefix(condition.value))}});
    }
  }
  return found;
}

// How many of the project's events pass the lead's filter, counted up to
// kLeadingMatches.
std::int64_t lead_matches(SQLite::Database& db, std::string_view project_id, const Lead& lead) {
  SQLite::Statement st(db, std::string("SELECT COUNT(*) FROM (SELECT 1 FROM vellum_query_events q INDEXED BY ") +
                               lead.index + " WHERE q.project_id=? AND " + lead.condition + " LIMIT ?)");
  std::vector<Param> params{std::string(project_id)};
  params.insert(params.end(), lead.params.begin(), lead.params.end());
  params.emplace_back(kLeadingMatches);
  bind_all(st, params);
  if (!st.executeStep()) return kLeadingMatches;
  return sqlite::int_column(st, 0);
}

PageRow page_row(SQLite::Statement& st, int first) {
  PageRow row;
  row.sequence = sqlite::int_column(st, first);
  row.chain_position = sqlite::int_column(st, first + 1);
  row.predecessor_hash = sqlite::text_column(st, first + 2);
  row.event_hash = sqlite::text_column(st, first + 3);
  row.truth_json = sqlite::text_column(st, first + 4);
  return row;
}

}  // namespace

std::expected<std::vector<PageRow>, StoreError> event_page(SQLite::Database& db, std::string_view project_id,
                                                           const PageQuery& query) {
  return reading([&]() -> std::expected<std::vector<PageRow>, StoreError> {
    // The statement grows only by the fixed pieces below; every value that
    // came from outside is a bound parameter.
    //
    // The join order is fixed, not left to the planner: the first table
    // yields the page's events newest first, and the event rows, the only
    // wide ones, are read last and only for rows that passed every filter.
    // With a path, the path's references lead (the reference index holds
    // them by sequence); else with a timeline, the timeline's; else the
    // projection rows, through whichever index of theirs leads to the
    // filters, the one that holds every filtered column where none does.
    // The ordering column is the leading table's sequence, equal to the
    // projection row's by the join, so that no sort is needed.
    std::string from;
    const char* order_by = " ORDER BY q.sequence DESC LIMIT ?";
    if (query.target_path) {
      from =
          "vellum_query_refs r\n"
          "         CROSS JOIN vellum_query_events q\n"
          "               ON r.project_id=q.project_id\n"
          "              AND r.sequence=q.sequence\n"
          "              AND r.ref_kind='workspace_path'";
      order_by = " ORDER BY r.sequence DESC LIMIT ?";
    } else if (query.timeline_id) {
      from =
          "vellum_query_refs tr\n"
          "         CROSS JOIN vellum_query_events q\n"
          "               ON tr.project_id=q.project_id\n"
          "              AND tr.sequence=q.sequence\n"
          "              AND tr.ref_kind='timeline'";
      order_by = " ORDER BY tr.sequence DESC LIMIT ?";
    } else {
      from = "vellum_query_events q";
    }
    if (query.target_path && query.timeline_id)
      from +=
          " CROSS JOIN vellum_query_refs tr\n"
          "               ON tr.project_id=q.project_id\n"
          "              AND tr.sequence=q.sequence\n"
          "              AND tr.ref_kind='timeline'";
    std::vector<Param> params;
    std::string where = " WHERE q.project_id=? AND q.sequence<?";
    params.emplace_back(std::string(project_id));
    params.emplace_back(query.before_sequence);
    if (!query.families.empty()) {
      where += " AND q.producer_family IN (";
      for (std::size_t i = 0; i < query.families.size(); ++i) {
        where += i == 0 ? "?" : ",?";
        params.emplace_back(query.families[i]);
      }
      where += ")";
    }
    const std::pair<const std::optional<std::string>*, const char*> equal_filters[] = {
        {&query.actor_key, " AND q.actor_key=?"},
        {&query.thread_key, " AND q.thread_key=?"},
        {&query.result, " AND q.result=?"},
    };
    for (const auto& [value, piece] : equal_filters) {
      if (!*value) continue;
      where += piece;
      params.emplace_back(**value);
    }
    if (query.occurred_after_ms) {
      where += " AND q.occurred_at_unix_ms>=?";
      params.emplace_back(*query.occurred_after_ms);
    }
    if (query.occurred_before_ms) {
      where += " AND q.occurred_at_unix_ms<=?";
      params.emplace_back(*query.occurred_before_ms);
    }
    if (query.target_path) {
      where += " AND r.ref_value=?";
      params.emplace_back(*query.target_path);
    }
    if (query.timeline_id) {
      where += " AND tr.ref_value=?";
      params.emplace_back(*query.timeline_id);
    }
    for (const SearchCondition& condition : query.search) {
      if (condition.kind == SearchCondition::Kind::result) {
        where += " AND q.result=?";
        params.emplace_back(condition.value);
        continue;
      }
      static constexpr std::pair<SearchCondition::Kind, const char*> kPrefixPieces[] = {
          {SearchCondition::Kind::actor_prefix, " AND q.actor_key LIKE ? ESCAPE '\\'"},
          {SearchCondition::Kind::thread_prefix, " AND q.thread_key LIKE ? ESCAPE '\\'"},
          {SearchCondition::Kind::action_prefix, " AND q.action LIKE ? ESCAPE '\\'"},
          {SearchCondition::Kind::event_id_prefix, " AND q.event_id LIKE ? ESCAPE '\\'"},
          {SearchCondition::Kind::event_hash_prefix, " AND q.event_hash LIKE ? ESCAPE '\\'"},
      };
      for (const auto& [kind, piece] : kPrefixPieces) {
        if (condition.kind != kind) continue;
        where += piece;
        params.emplace_back(like_prefix(condition.value));
      }
    }
    params.emplace_back(query.row_limit);

    std::vector<PageRow> rows;
    // Projection rows that no reference leads: a time range or a search
    // prefix that few events pass takes the page through its own index,
    // with the same conditions, order and limit, and the event rows are
    // read for the page's rows alone. Should a selected projection row
    // have no event row, the pass below answers instead, as it fills the
    // page from further rows.
    if (!query.target_path && !query.timeline_id) {
      const Lead* best = nullptr;
      std::int64_t fewest = kLeadingMatches;
      const std::vector<Lead> found = leads(query);
      for (const Lead& lead : found) {
        const std::int64_t matches = lead_matches(db, project_id, lead);
        if (matches < fewest) {
          fewest = matches;
          best = &lead;
        }
        if (fewest == 0) break;  // none leads to fewer
      }
      if (best != nullptr) {
        SQLite::Statement st(db, std::string("SELECT s.sequence,e.sequence,e.chain_position,e.predecessor_hash,"
                                             "e.event_hash,e.truth_json\n"
                                             "         FROM (SELECT q.sequence AS sequence FROM vellum_query_events q "
                                             "INDEXED BY ") +
                                     best->index + where + order_by +
                                     ") s\n"
                                     "         LEFT JOIN vellum_events e ON e.sequence=s.sequence\n"
                                     "         ORDER BY s.sequence DESC");
        bind_all(st, params);
        bool whole = true;
        while (whole && st.executeStep()) {
          whole = !sqlite::null_column(st, 1);
          if (whole) rows.push_back(page_row(st, 1));
        }
        if (whole) return rows;
        rows.clear();
      }
    }

    SQLite::Statement st(db, "SELECT e.sequence,e.chain_position,e.predecessor_hash,e.event_hash,e.truth_json\n"
                             "         FROM " +
                                 from + " CROSS JOIN vellum_events e ON e.sequence=q.sequence" + where + order_by);
    bind_all(st, params);
    while (st.executeStep()) rows.push_back(page_row(st, 0));
    return rows;
  });
}

std::expected<FacetRows, StoreError> facet_rows(SQLite::Database& db, std::string_view project_id,
                                                FacetColumn column) {
  // Only the two fixed column names ever reach the statement text.
  const std::string c = column == FacetColumn::actor_key ? "actor_key" : "thread_key";
  const std::string sql = "SELECT " + c +
                          ",COUNT(*),MAX(sequence)\n"
                          "         FROM vellum_query_events\n"
                          "         WHERE project_id=?1 AND " +
                          c +
                          " IS NOT NULL\n"
                          "         GROUP BY " +
                          c +
                          "\n"
                          "         ORDER BY MAX(sequence) DESC," +
                          c +
                          " ASC\n"
                          "         LIMIT 101";
  return run_facet_statement(db, sql, project_id);
}

std::expected<FacetRows, StoreError> file_rows(SQLite::Database& db, std::string_view project_id) {
  static const std::string kSql =
      "SELECT ref_value,COUNT(*),MAX(sequence)\n"
      "             FROM vellum_query_refs\n"
      "             WHERE project_id=?1 AND ref_kind='workspace_path'\n"
      "             GROUP BY ref_value\n"
      "             ORDER BY MAX(sequence) DESC,ref_value ASC\n"
      "             LIMIT 101";
  return run_facet_statement(db, kSql, project_id);
}

}  // namespace pavo::vellum_query
