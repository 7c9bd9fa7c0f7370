/*
 * Runs the keychain self-test against an in-memory backend and checks its exit status, its one
 * output line and the calls it makes to the store. The sequence under test is an absence check, an
 * add, a read-back, a delete and a last absence check. Failures are planted at single steps to
 * show which reason is reported and whether the probe item is removed. Where a test needs the
 * item's account or secret, FixedRandom replaces the random source first, because both are derived
 * from it.
 */
#include "stores/keychain_self_test.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/random.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

using keychain_store::MemoryBackend;
using Op = MemoryBackend::Operation;

// A std::string copy of the constant, so the cases can append to it and put it in argument lists.
const std::string kFlag(keychain_self_test::kFlag);

struct Outcome {
  // Neither of the two results the tests expect, 0 for a pass and 1 for a failure, so an unset
  // status cannot look like either.
  int status = -1;
  std::string out;
  std::string err;
};

// Both captures must start before the run, and each must be fetched afterwards, since fetching is
// also what ends a capture and gives the stream back.
Outcome run_self_test(const std::vector<std::string>& args, MemoryBackend& backend) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.status = keychain_self_test::run(args, backend);
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// Fixed random bytes, so the probe's account is known to the test.
class FixedRandom {
 public:
  // With works set to false the random source reports failure and writes nothing. Otherwise each
  // request is filled from 0xA0 upwards, starting over on every call, so the expected values
  // depend on how the probe splits its requests: a secret that starts at 0xB0 has to come from the
  // same request as the 16 id bytes.
  explicit FixedRandom(bool works = true)
      : scoped_(testing::with_random([works](void* out, std::size_t size) {
          if (!works) return false;
          auto* bytes = static_cast<unsigned char*>(out);
          for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
          return true;
        })) {}

  // Bytes 0xA0..0xAF as the probe profile id.
  static std::string account() { return "profile:a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"; }

 private:
  // Keeps the replaced random source in force for as long as this object lives, so a test creates
  // it before it runs the probe.
  env::Scoped scoped_;
};

TEST(KeychainSelfTest, RequestedOnlyByTheExactFlag) {
  struct Case {
    std::vector<std::string> args;
    bool requested;
  };
  // The flag may stand anywhere in the list but must match exactly: a value, a trailing space or
  // another case does not count. Extra arguments still count as a request here; it is the run that
  // refuses them.
  const std::vector<Case> cases = {
      {{kFlag}, true},
      {{"--pavo-connect-mcp-child", kFlag}, true},
      {{kFlag, "extra"}, true},
      {{}, false},
      {{"--pavo-connect-verify-bundle"}, false},
      {{kFlag + "=1"}, false},
      {{"--pavo-connect-verify-keychain "}, false},
      {{"--PAVO-connect-verify-keychain"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keychain_self_test::requested(c.args), c.requested) << (c.args.empty() ? "" : c.args.front());
  }
}

TEST(KeychainSelfTest, PassesAndLeavesNothingBehind) {
  MemoryBackend backend;
  const Outcome outcome = run_self_test({kFlag}, backend);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "PAVO_KEYCHAIN_VERIFY=PASS\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(backend.item_count(), 0U);
  // One read each for the absence check, the read-back and the check after the delete.
  EXPECT_EQ(backend.calls(Op::read), 3);
  EXPECT_EQ(backend.calls(Op::add_probe), 1);
  EXPECT_EQ(backend.calls(Op::remove), 1);
  EXPECT_EQ(backend.calls(Op::write), 0);  // an existing item is never replaced
}

TEST(KeychainSelfTest, ProbeItemIsTheProbeProfilesWithAHexSecret) {
  FixedRandom fixed;
  MemoryBackend backend;
  // A failed delete leaves the probe item in place for inspection.
  backend.fail_next(Op::remove, KeychainError::keychain_access_denied);
  // Calls the probe directly to get the error value itself; the run would turn it into a printed
  // line and a status.
  const auto outcome = keychain_self_test::probe(backend);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_of(outcome), KeychainError::keychain_access_denied);
  const KeychainReference probe{KeychainReference::service_name(), FixedRandom::account()};
  const auto scope = keychain_store::scope(probe);
  ASSERT_TRUE(scope.has_value());
  // The planned failure covers only the delete, so this read reaches the item that stayed behind.
  auto stored = backend.read(*scope);
  ASSERT_TRUE(stored.has_value());
  // Bytes 16..47 (0xB0..0xCF) as lowercase hex.
  std::string expected;
  // 32 bytes, so the stored secret is 64 characters long.
  for (int b = 0xB0; b <= 0xCF; ++b) expected += fmt::format("{:02x}", b);
  EXPECT_EQ(stored->view(), expected);
}

TEST(KeychainSelfTest, ALeftoverItemUnderTheProbeAccountFailsTheAbsenceCheck) {
  FixedRandom fixed;
  MemoryBackend backend;
  const KeychainReference probe{KeychainReference::service_name(), FixedRandom::account()};
  // Plants an item under the very account the fixed bytes lead to, which makes the first absence
  // check find something.
  backend.put_raw(probe.service, probe.account, "leftover");
  const auto outcome = keychain_self_test::probe(backend);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_of(outcome), KeychainError::keychain_unavailable);
  EXPECT_TRUE(backend.contains(probe.service, probe.account));  // not the probe's to delete
  EXPECT_EQ(backend.calls(Op::add_probe), 0);
}

TEST(KeychainSelfTest, ArgumentsBesideTheFlagFailWithoutTouchingTheStore) {
  // The flag must be the only argument. A second copy of it or an empty string is also one too
  // many, and the order makes no difference.
  const std::vector<std::vector<std::string>> cases = {
      {kFlag, "--pavo-connect-mcp-child"},
      {"--pavo-connect-mcp-child", kFlag},
      {kFlag, kFlag},
      {kFlag, ""},
      {"--pavo-connect-verify-bundle", kFlag},
  };
  for (const auto& args : cases) {
    MemoryBackend backend;
    const Outcome outcome = run_self_test(args, backend);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "PAVO_KEYCHAIN_VERIFY=FAIL reason=keychain_probe_arguments_invalid\n");
    // The arguments are judged before the first store access, so a wrong call cannot leave an item
    // behind.
    for (const Op op : {Op::read, Op::write, Op::remove, Op::add_probe}) EXPECT_EQ(backend.calls(op), 0);
  }
}

TEST(KeychainSelfTest, EachFailingStepGivesItsCodeAndCleansUp) {
  struct Case {
    const char* name;
    Op op;
    KeychainError error;
    int count;
    std::string_view reason;
    bool item_left;
  };
  // In the last case the backend reports a missing item but removes nothing. The probe does not
  // stop at that answer; its final read still finds the item, so the reason is
  // keychain_unavailable and not keychain_credential_missing.
  const std::vector<Case> cases = {
      {"absence check", Op::read, KeychainError::keychain_authentication_required, 1,
       "keychain_authentication_required", false},
      {"add", Op::add_probe, KeychainError::keychain_entitlement_missing, 1, "keychain_entitlement_missing", false},
      {"add locked", Op::add_probe, KeychainError::keychain_authentication_required, 1,
       "keychain_authentication_required", false},
      // The delete fails: its error ends the test and the item stays.
      {"delete", Op::remove, KeychainError::keychain_access_denied, 1, "keychain_access_denied", true},
      // The delete claims the item was missing, yet it is still there.
      {"delete without effect", Op::remove, KeychainError::keychain_credential_missing, 1, "keychain_unavailable",
       true},
  };
  for (const Case& c : cases) {
    MemoryBackend backend;
    backend.fail_next(c.op, c.error, c.count);
    const Outcome outcome = run_self_test({kFlag}, backend);
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_EQ(outcome.err, "PAVO_KEYCHAIN_VERIFY=FAIL reason=" + std::string(c.reason) + "\n") << c.name;
    EXPECT_EQ(backend.item_count(), c.item_left ? 1U : 0U) << c.name;
  }
}

TEST(KeychainSelfTest, ReadBackFailuresStillDeleteTheItem) {
  struct Case {
    const char* name;
    std::optional<std::string> corrupt;
    std::optional<KeychainError> read_back_error;
    std::string_view reason;
  };
  // The 64 letters f have the form of a real probe secret, so only the comparison with the written
  // value can reject them. The text with a space already fails the form rule. Both end in the same
  // reason.
  const std::vector<Case> cases = {
      {"different value", std::string(64, 'f'), std::nullopt, "keychain_credential_invalid"},
      {"not a secret", std::string("with space"), std::nullopt, "keychain_credential_invalid"},
      {"read-back locked", std::nullopt, KeychainError::keychain_authentication_required,
       "keychain_authentication_required"},
  };
  for (const Case& c : cases) {
    MemoryBackend backend;
    // Each case has a single cause: the locked one passes no replacement value here, and the other
    // two plan no read error.
    backend.corrupt_reads(c.corrupt);
    // The absence check passes; the read-back (the second read) fails.
    if (c.read_back_error) backend.fail_next(Op::read, *c.read_back_error, 1, 1);
    const Outcome outcome = run_self_test({kFlag}, backend);
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_EQ(outcome.err, "PAVO_KEYCHAIN_VERIFY=FAIL reason=" + std::string(c.reason) + "\n") << c.name;
    EXPECT_EQ(backend.calls(Op::remove), 1) << c.name;
    // The delete and the read after it still run once the read-back has failed, yet the reason
    // printed is that of the read-back.
    EXPECT_EQ(backend.calls(Op::read), 3) << c.name;
    EXPECT_EQ(backend.item_count(), 0U) << c.name;
  }
}

// Without random bytes there is no account to probe, so the run ends before its first read.
TEST(KeychainSelfTest, NoRandomBytesMeansUnavailable) {
  FixedRandom broken(false);
  MemoryBackend backend;
  const Outcome outcome = run_self_test({kFlag}, backend);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "PAVO_KEYCHAIN_VERIFY=FAIL reason=keychain_unavailable\n");
  EXPECT_EQ(backend.calls(Op::read), 0);
}

}  // namespace
}  // namespace pavo
