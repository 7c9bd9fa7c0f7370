// Fixtures of the state store tests: a temporary home per test, a settable
// clock, raw access to the state database for damage and inspection, and
// hashes computed independently of the store (OpenSSL's one-shot digest).
#pragma once


#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "states/vellum_state_store.h"
#include "test_support.h"

namespace pavo::state_test {

namespace store = pavo::vellum_state_store;

using pavo::testing::sha256_hex;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline StateFileInput file(std::string path, std::string_view content, bool executable = false) {
  return {std::move(path), bytes_of(content), executable};
}

inline StateIdentityInput identity(std::string path, std::string_view content, bool executable = false) {
  return {std::move(path), sha256_hex(content), content.size(), executable};
}

inline const std::string kPolicy = "policy-v1";

using pavo::testing::error_of;
using pavo::testing::outcome_of;

class StateStoreTest : public ::testing::Test {
 protected:
  // Stops the clock at `ms` for the rest of the test (nothing: a clock that
  // fails).
  void set_clock(std::optional<std::int64_t> ms) {
    env_.stop_clock(ms);
  }

  std::filesystem::path db_path() const {
    return home_.path() / ".corvana" / "pavo-connect" / "profiles" / "vellum-states.v1.sqlite3";
  }

  std::unique_ptr<SQLite::Database> db() {
    auto opened = store::open_connection();
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }

  std::int64_t rows(const std::string& table) {
    auto conn = db();
    return conn->execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }

  // Replaces the stored content of a blob (keeping its row and length column).
  void damage_blob(const std::string& blob_hash, std::string_view content) {
    auto conn = db();
    SQLite::Statement update(*conn, "UPDATE vellum_state_blobs SET content = ?1 WHERE blob_hash = ?2");
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, blob_hash);
    ASSERT_EQ(update.exec(), 1);
  }

  void delete_blob(const std::string& blob_hash) {
    auto conn = db();
    SQLite::Statement del(*conn, "DELETE FROM vellum_state_blobs WHERE blob_hash = ?1");
    del.bind(1, blob_hash);
    ASSERT_EQ(del.exec(), 1);
  }

  StoredState stored(const std::string& project, const std::vector<StateFileInput>& files,
                     const std::string& policy = kPolicy) {
    auto result = store::store_state(project, policy, files);
    EXPECT_TRUE(result.has_value()) << (result ? "" : code(result.error()));
    return result ? *result : StoredState{};
  }

  StoredState stored_from_identities(const std::string& project, const std::vector<StateIdentityInput>& identities,
                                     const MissingBlobs& blobs, const std::string& policy = kPolicy) {
    auto result = store::store_state_from_identities(project, policy, identities, blobs);
    EXPECT_TRUE(result.has_value()) << (result ? "" : code(result.error()));
    return result ? *result : StoredState{};
  }

  pavo::testing::TempHome home_;
  pavo::testing::FixtureEnv env_;
};

}  // namespace pavo::state_test
