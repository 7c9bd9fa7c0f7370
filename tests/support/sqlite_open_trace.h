// Watches every SQLite connection that the process opens while an object of
// this type lives: whether the connection got SQLite's own mutex, and the
// statements run on it, in order, from the first one on. The stores apply
// their settings inside their open function, before a test could look at
// the connection; an automatic extension sees each connection as it opens.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pavo::testing {

class SqliteOpenTrace {
 public:
  struct Connection {
    bool has_mutex = false;
    std::vector<std::string> statements;
  };

  SqliteOpenTrace() {
    std::lock_guard<std::mutex> lock(mutex());
    log().clear();
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
  }
  ~SqliteOpenTrace() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open)); }
  SqliteOpenTrace(const SqliteOpenTrace&) = delete;
  SqliteOpenTrace& operator=(const SqliteOpenTrace&) = delete;

  std::vector<Connection> connections() const {
    std::lock_guard<std::mutex> lock(mutex());
    return log();
  }

  // The statements of every connection so far that create a table or an
  // index: none once a store's schema is in place.
  std::vector<std::string> ddl() const {
    std::vector<std::string> out;
    for (const auto& connection : connections()) {
      for (const auto& statement : connection.statements) {
        if (statement.find("CREATE ") != std::string::npos) out.push_back(statement);
      }
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Connection>& log() {
    static std::vector<Connection> connections;
    return connections;
  }

  static int on_open(sqlite3* db, char**, const sqlite3_api_routines*) {
    std::lock_guard<std::mutex> lock(mutex());
    const std::uintptr_t index = log().size();
    log().push_back(Connection{sqlite3_db_mutex(db) != nullptr, {}});
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, reinterpret_cast<void*>(index));
    return SQLITE_OK;
  }

  static int on_statement(unsigned, void* context, void*, void* sql) {
    std::lock_guard<std::mutex> lock(mutex());
    const auto index = reinterpret_cast<std::uintptr_t>(context);
    if (index < log().size()) log()[index].statements.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
};

// Opens a connection with `open` and checks what every store's connection
// starts with: no SQLite mutex (a connection serves one operation on one
// thread), then foreign keys, the write-ahead log and full sync, in this
// order.
template <class Open>
void expect_store_connection_settings(Open&& open) {
  const SqliteOpenTrace trace;
  ASSERT_TRUE(open());
  const auto opened = trace.connections();
  ASSERT_FALSE(opened.empty());
  EXPECT_FALSE(opened[0].has_mutex);
  ASSERT_GE(opened[0].statements.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(opened[0].statements.begin(), opened[0].statements.begin() + 3),
            (std::vector<std::string>{"PRAGMA foreign_keys=ON", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}));
}

}  // namespace pavo::testing
