// A test's expectation that a project's ledger passes full verification
// (every event's hash, the chain and the checkpoints). Only for test
// binaries that link the ledger.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "ledger/vellum_store.h"

namespace pavo::testing {

inline void expect_ledger_verifies(std::string_view project_id) {
  auto verified = vellum_store::verify_project_full(project_id);
  ASSERT_TRUE(verified.has_value()) << code(verified.error());
  EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
}

}  // namespace pavo::testing
