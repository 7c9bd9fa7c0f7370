// Fixtures of the write pipeline tests: a temporary home with an active
// connector profile, a project folder granted to it, a session holding the
// project's canonical room, and raw reads of the write ledger file and of the
// project's ledger database (the stores' own code never checks itself).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/hash.h"
#include "core/json.h"
#include "stores/connect_profile.h"
#include "stores/profile_store.h"
#include "test_support.h"
#include "timelines/vellum_agent_workspace.h"
#include "writes/pipeline/write_execution.h"
#include "writes/write_authorization.h"

namespace pavo::pipeline_test {

namespace fs = std::filesystem;
using json::Json;
using write_runtime::FileStepHook;
using write_runtime::FileStepPoint;

inline constexpr const char* kProfile = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";
inline constexpr const char* kConnection = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
inline const std::string kProject = "project-a";

inline std::string session(int n) { return hash::sha256_hex("session " + std::to_string(n)); }

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using pavo::testing::error_of;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    auto profile = Profile::create(kProfile, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(store->transaction([&](LockedProfiles& locked) { return locked.save(*profile, std::nullopt); }));
    root_ = fs::canonical(project_dir_.path());
  }

  void grant(std::vector<WriteRight> rights = {WriteRight::code_edit, WriteRight::create_file,
                                               WriteRight::delete_file, WriteRight::mkdir}) {
    auto receipt = write_authorization::activate(kProfile, kProject, root_.native(), std::move(rights));
    ASSERT_TRUE(receipt.has_value()) << code(receipt.error());
    registry_version_ = receipt->registry_version;
    transaction_hash_ = receipt->transaction_hash;
  }

  // The session's canonical room; answers its lease id.
  std::string bind(const std::string& principal) {
    auto bound = vellum_agent_workspace::bind_canonical(kProject, principal);
    EXPECT_TRUE(bound.has_value());
    return bound && bound->lease_id ? *bound->lease_id : std::string();
  }

  void grant_and_bind() {
    grant();
    lease_ = bind(principal_);
  }

  VerifiedCaller caller() const { return *VerifiedCaller::from_native_connection(kProfile, kConnection); }

  static WriteRequest request(std::string path, WriteOperation operation, std::string operation_id = "op-1") {
    return WriteRequest{std::move(operation_id), kProject, std::move(path), std::move(operation)};
  }

  std::expected<WriteResult, WriteError> run(WriteRequest req, const FileStepHook& hook = {}) {
    return write_runtime::execute(caller(), principal_, std::move(req), hook);
  }

  fs::path profiles() const { return home_.path() / ".corvana" / "pavo-connect" / "profiles"; }

  // The events of the write ledger file as stored; none without a file.
  Json ledger_events() const {
    const fs::path path = profiles() / std::string(kWriteLedgerFile);
    if (!fs::exists(path)) return Json::array();
    return Json::parse(testing::read_file(path))["events"];
  }

  // How many ledger events record a write of the pipeline.
  std::int64_t recorded_writes() const {
    const fs::path path = profiles() / "vellum.v1.sqlite3";
    if (!fs::exists(path)) return 0;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT count(*) FROM vellum_events WHERE producer_type = 'PAVO_WRITE'");
    st.executeStep();
    return st.getColumn(0).getInt64();
  }

  testing::TempHome home_;
  testing::TempDir project_dir_;
  fs::path root_;
  std::string principal_ = session(1);
  std::string lease_;
  std::uint64_t registry_version_ = 0;
  std::string transaction_hash_;
};

}  // namespace pavo::pipeline_test
