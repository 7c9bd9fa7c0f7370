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

std::expected<std::vector<PageRow>, StoreError> event_page(SQLite::Database& db, std::string_view project_id,
                                                           const PageQuery& query) {
  return reading([&]() -> std::expected<std::vector<PageRow>, StoreError> {
    // The statement grows only by the fixed pieces below; every value that
    // came from outside is a bound parameter.
    using Param = std::variant<std::string, std::int64_t>;
    // The join order is fixed, not left to the planner: the first table
    // yields the page's events newest first, and the event rows, the only
    // wide ones, are read last and only for rows that passed every filter.
    // With a path, the path's references lead (the reference index holds
    // them by sequence); else with a timeline, the timeline's; else the
    // projection rows, through whichever index of theirs leads to the
    // filters, the one that holds every filtered column where none does.
    // The ordering column is the leading table's sequence, equal to the
    // projection row's by the join, so that no sort is needed.
    std::string sql =
        "SELECT e.sequence,e.chain_position,e.predecessor_hash,e.event_hash,e.truth_json\n"
        "         FROM ";
    const char* order_by = " ORDER BY q.sequence DESC LIMIT ?";
    if (query.target_path) {
      sql +=
          "vellum_query_refs r\n"
          "         CROSS JOIN vellum_query_events q\n"
          "               ON r.project_id=q.project_id\n"
          "              AND r.sequence=q.sequence\n"
          "              AND r.ref_kind='workspace_path'";
      order_by = " ORDER BY r.sequence DESC LIMIT ?";
    } else if (query.timeline_id) {
      sql +=
          "vellum_query_refs tr\n"
          "         CROSS JOIN vellum_query_events q\n"
          "               ON tr.project_id=q.project_id\n"
          "              AND tr.sequence=q.sequence\n"
          "              AND tr.ref_kind='timeline'";
      order_by = " ORDER BY tr.sequence DESC LIMIT ?";
    } else {
      sql += "vellum_query_events q";
    }
    if (query.target_path && query.timeline_id)
      sql +=
          " CROSS JOIN vellum_query_refs tr\n"
          "               ON tr.project_id=q.project_id\n"
          "              AND tr.sequence=q.sequence\n"
          "              AND tr.ref_kind='timeline'";
    sql += " CROSS JOIN vellum_events e ON e.sequence=q.sequence";
    std::vector<Param> params;
    sql += " WHERE q.project_id=? AND q.sequence<?";
    params.emplace_back(std::string(project_id));
    params.emplace_back(query.before_sequence);
    if (!query.families.empty()) {
      sql += " AND q.producer_family IN (";
      for (std::size_t i = 0; i < query.families.size(); ++i) {
        sql += i == 0 ? "?" : ",?";
        params.emplace_back(query.families[i]);
      }
      sql += ")";
    }
    const std::pair<const std::optional<std::string>*, const char*> equal_filters[] = {
        {&query.actor_key, " AND q.actor_key=?"},
        {&query.thread_key, " AND q.thread_key=?"},
        {&query.result, " AND q.result=?"},
    };
    for (const auto& [value, piece] : equal_filters) {
      if (!*value) continue;
      sql += piece;
      params.emplace_back(**value);
    }
    if (query.occurred_after_ms) {
      sql += " AND q.occurred_at_unix_ms>=?";
      params.emplace_back(*query.occurred_after_ms);
    }
    if (query.occurred_before_ms) {
      sql += " AND q.occurred_at_unix_ms<=?";
      params.emplace_back(*query.occurred_before_ms);
    }
    if (query.target_path) {
      sql += " AND r.ref_value=?";
      params.emplace_back(*query.target_path);
    }
    if (query.timeline_id) {
      sql += " AND tr.ref_value=?";
      params.emplace_back(*query.timeline_id);
    }
    for (const SearchCondition& condition : query.search) {
      if (condition.kind == SearchCondition::Kind::result) {
        sql += " AND q.result=?";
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
        sql += piece;
        params.emplace_back(like_prefix(condition.value));
      }
    }
    sql += order_by;
    params.emplace_back(query.row_limit);

    std::vector<PageRow> rows;
    SQLite::Statement st(db, sql);
    int index = 1;
    for (const Param& param : params) {
      if (const auto* text = std::get_if<std::string>(&param)) {
        st.bind(index++, *text);
      } else {
        st.bind(index++, std::get<std::int64_t>(param));
      }
    }
    while (st.executeStep()) {
      PageRow row;
      row.sequence = sqlite::int_column(st, 0);
      row.chain_position = sqlite::int_column(st, 1);
      row.predecessor_hash = sqlite::text_column(st, 2);
      row.event_hash = sqlite::text_column(st, 3);
      row.truth_json = sqlite::text_column(st, 4);
      rows.push_back(std::move(row));
    }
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
