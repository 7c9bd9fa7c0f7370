/*
 * Checks the keychain layer from the bottom up: which references are accepted, which bytes count
 * as a secret, and how NativeKeychain passes work to a backend. A reference must first become a
 * scope, and a value must first become a Secret, before either reaches the store. MemoryBackend
 * stands in for the system store; it counts calls, can fail on request and can hold raw values
 * that the normal path would refuse. Several tests compare NativeKeychain with the bare backend,
 * because the two treat a missing item differently.
 */
#include "stores/keychain_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pavo::testing::error_of;

namespace pavo {
namespace {

using keychain_store::MemoryBackend;
using Op = MemoryBackend::Operation;

// A valid id: 36 bytes of lowercase hex with dashes in the 8-4-4-4-12 grouping. The refusal cases
// are small changes to it.
constexpr std::string_view kId = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";

// Fixes the service to the application's own, so tests that use it vary only the account.
KeychainReference ref(std::string account) { return {KeychainReference::service_name(), std::move(account)}; }

// Ties each code to the number of its enum value, from 0 for keychain_reference_invalid to 7 for
// keychain_platform_unsupported. Inserting or reordering an enum value shifts the codes after it
// and fails here.
TEST(KeychainError, CodesInTheirFixedOrder) {
  const std::vector<std::string_view> codes = {
      "keychain_reference_invalid",       "keychain_credential_invalid", "keychain_credential_missing",
      "keychain_access_denied",           "keychain_authentication_required",
      "keychain_entitlement_missing",     "keychain_unavailable",        "keychain_platform_unsupported"};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(code(static_cast<KeychainError>(i)), codes[i]) << i;
  }
}

// An accepted reference comes through unchanged; the scope adds and normalizes nothing.
TEST(KeychainScope, AcceptsTheFourAccountKindsOfTheApplicationService) {
  for (const std::string prefix : {"profile:", "sdk-api-key:", "write-password:", "sdk-private-key:"}) {
    const KeychainReference reference = ref(prefix + std::string(kId));
    const auto scope = keychain_store::scope(reference);
    ASSERT_TRUE(scope.has_value()) << prefix;
    EXPECT_EQ(scope->service(), KeychainReference::service_name());
    EXPECT_EQ(scope->account(), reference.account);
  }
  EXPECT_TRUE(KeychainReference::service_name().ends_with(".connect"));
}

TEST(KeychainScope, RefusesEveryOtherReference) {
  const std::string id(kId);
  const std::string service = KeychainReference::service_name();
  // Same length as the real service with only the last character changed, so a check of the length
  // or the beginning alone would let it through.
  std::string near_service = service;
  near_service.back() = 'x';
  struct Case {
    std::string service;
    std::string account;
  };
  // Several cases keep the right length so that only one rule can refuse them. The moved dash
  // still gives 36 bytes and four dashes, but groups of 9 and 3 where 8 and 4 belong. The space
  // after the colon takes the place of the first digit, so it is neither skipped nor trimmed.
  const std::vector<Case> cases = {
      {service, "profile:0123ABCD-4567-89ef-0a1b-2c3d4e5f6a7b"},  // uppercase hex
      {service, "profile" + id},                                   // prefix without its colon
      {service, "profiles:" + id},                                 // prefix with an extra letter
      {service, "Profile:" + id},
      {service, "sdk-key:" + id},                                  // unknown kind
      {service, "profile:" + id + "0"},                            // 37 bytes
      {service, "profile:" + id.substr(1)},                        // 35 bytes
      {service, "profile:0123abcd4-567-89ef-0a1b-2c3d4e5f6a7b"},   // dash moved
      {service, "profile:0123abcd-4567-89ef-0a1b-2c3d4e5f6a7g"},   // not hex
      {service, "profile: " + id.substr(1)},
      {service, ""},
      {service, id},
      {near_service, "profile:" + id},                            // service one character off
      {service + " ", "profile:" + id},
      {"", "profile:" + id},
  };
  for (const Case& c : cases) {
    const KeychainReference reference{c.service, c.account};
    const auto scope = keychain_store::scope(reference);
    ASSERT_FALSE(scope.has_value()) << c.service << " / " << c.account;
    EXPECT_EQ(error_of(scope), KeychainError::keychain_reference_invalid);
  }
}

// The same table goes through the plain check and both ways of making a Secret, which must agree
// on every case.
TEST(Secret, FormRule) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The lengths are passed explicitly where a NUL is involved: "nul\0byte" is 3 + 1 + 4 = 8 bytes.
  // Cut at the NUL it would be the valid "nul", so the refusal proves that the bytes behind it
  // count.
  const std::vector<Case> cases = {
      {"a", true},
      {std::string(4096, 'k'), true},
      {"!~", true},  // 0x21 and 0x7E are the bounds
      {"", false},
      {std::string(4097, 'k'), false},
      {"with space", false},
      {std::string("a\x7F", 2), false},
      {std::string("a\x20", 2), false},
      {std::string("nul\0byte", 8), false},
      {"tab\tkey", false},
      {"schl\xC3\xBCssel", false},  // non-ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Secret::valid(c.bytes), c.valid) << c.bytes.size();
    auto from_buffer = Secret::from_buffer(SecretBuffer(c.bytes));
    EXPECT_EQ(from_buffer.has_value(), c.valid);
    // A copy, because from_text takes the string over and the original bytes are still needed for
    // the comparison.
    std::string text = c.bytes;
    auto from_text = Secret::from_text(std::move(text));
    ASSERT_EQ(from_text.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(from_text->view(), c.bytes);
      EXPECT_TRUE(from_text->same_bytes(c.bytes));
    } else {
      EXPECT_EQ(error_of(from_text), KeychainError::keychain_credential_invalid);
    }
  }
}

// A refused value may still be a real credential with a typing slip, so the caller's own object
// must not keep it. Both ways of making a Secret have to clear their input on failure, which is
// why the tests look at the moved-from variables.
TEST(Secret, RefusedBufferIsWiped) {
  SecretBuffer buffer("has a space");
  auto secret = Secret::from_buffer(std::move(buffer));
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): the refusal leaves it wiped
  std::string text = "also has a space";
  ASSERT_FALSE(Secret::from_text(std::move(text)).has_value());
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Secret, SameBytesComparesWholeValues) {
  const auto secret = Secret::from_buffer(SecretBuffer("abcdef"));
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(secret->same_bytes("abcdef"));
  // Three near misses: a different last byte, a shorter value that is a prefix, and a longer one
  // that begins with the whole secret. Comparing only up to the shorter length would accept the
  // last two.
  EXPECT_FALSE(secret->same_bytes("abcdeF"));
  EXPECT_FALSE(secret->same_bytes("abcde"));
  EXPECT_FALSE(secret->same_bytes("abcdefg"));
}

// For text that already meets the form rule; the secret is moved out of the result, so a refused
// text has nothing to return.
Secret secret_of(std::string_view text) {
  auto secret = Secret::from_buffer(SecretBuffer(text));
  EXPECT_TRUE(secret.has_value());
  return std::move(*secret);
}

// Takes each kind of reference through its whole life on one shared backend: missing, added,
// replaced, deleted, missing again.
TEST(NativeKeychain, AddReadReplaceDeleteForEachReferenceKind) {
  MemoryBackend backend;
  const NativeKeychain keychain(backend);
  for (const std::string prefix : {"profile:", "sdk-api-key:", "write-password:", "sdk-private-key:"}) {
    const KeychainReference reference = ref(prefix + std::string(kId));
    auto missing = keychain.read(reference);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(error_of(missing), KeychainError::keychain_credential_missing) << prefix;

    ASSERT_TRUE(keychain.write(reference, secret_of("first-" + prefix)).has_value());
    auto first = keychain.read(reference);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->view(), "first-" + prefix);

    // A write over an existing item replaces it, unlike add_probe, which refuses.
    ASSERT_TRUE(keychain.write(reference, secret_of("second-" + prefix)).has_value());
    auto second = keychain.read(reference);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->view(), "second-" + prefix);

    ASSERT_TRUE(keychain.remove(reference).has_value());
    auto gone = keychain.read(reference);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(error_of(gone), KeychainError::keychain_credential_missing);
  }
  // Counts over all four kinds, so an item left by any of the rounds would show up here.
  EXPECT_EQ(backend.item_count(), 0U);
}

// Removing through NativeKeychain can be repeated, since a missing item already is the wanted
// state. The backend keeps the difference visible and returns keychain_credential_missing for the
// same account.
TEST(NativeKeychain, DeletingAMissingItemSucceedsButTheBackendReportsIt) {
  MemoryBackend backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = ref("sdk-private-key:" + std::string(kId));
  EXPECT_TRUE(keychain.remove(reference).has_value());
  const auto scope = keychain_store::scope(reference);
  ASSERT_TRUE(scope.has_value());
  const auto removed = backend.remove(*scope);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(error_of(removed), KeychainError::keychain_credential_missing);
}

// The uppercase id fails while the scope is made, and that comes before any backend call in all
// three operations. The counters show it, where the error alone could also have come from a
// backend.
TEST(NativeKeychain, InvalidReferenceNeverReachesTheBackend) {
  MemoryBackend backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = ref("profile:" + std::string("0123ABCD-4567-89ef-0a1b-2c3d4e5f6a7b"));
  EXPECT_EQ(error_of(keychain.read(reference)), KeychainError::keychain_reference_invalid);
  EXPECT_EQ(error_of(keychain.write(reference, secret_of("value"))), KeychainError::keychain_reference_invalid);
  EXPECT_EQ(error_of(keychain.remove(reference)), KeychainError::keychain_reference_invalid);
  for (const Op op : {Op::read, Op::write, Op::remove, Op::add_probe}) EXPECT_EQ(backend.calls(op), 0);
}

// put_raw goes around the form rule, as another program writing to the store could. The rule is
// therefore applied again on reading, and the caller gets an error, not a malformed secret. An
// empty stored value counts as invalid, not as missing.
TEST(NativeKeychain, StoredValuesThatAreNotSecretsReadAsInvalid) {
  MemoryBackend backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = ref("profile:" + std::string(kId));
  for (const std::string& stored : {std::string(4097, 'k'), std::string(), std::string("with space"),
                                   std::string("line\n"), std::string("\xE2\x82\xAC")}) {
    backend.put_raw(reference.service, reference.account, stored);
    const auto read = keychain.read(reference);
    ASSERT_FALSE(read.has_value()) << stored.size();
    EXPECT_EQ(error_of(read), KeychainError::keychain_credential_invalid);
  }
}

// Leaves out keychain_credential_missing on purpose of the contract: a remove turns that one into
// success, so it would not pass through.
TEST(NativeKeychain, BackendFailuresPassThroughAndChangeNothing) {
  MemoryBackend backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = ref("write-password:" + std::string(kId));
  ASSERT_TRUE(keychain.write(reference, secret_of("kept")).has_value());
  for (const KeychainError error :
       {KeychainError::keychain_authentication_required, KeychainError::keychain_access_denied,
        KeychainError::keychain_entitlement_missing, KeychainError::keychain_unavailable}) {
    // Each planned failure is used up by the one call that follows it, so the next operation
    // starts clean.
    backend.fail_next(Op::write, error);
    EXPECT_EQ(error_of(keychain.write(reference, secret_of("lost"))), error);
    backend.fail_next(Op::remove, error);
    EXPECT_EQ(error_of(keychain.remove(reference)), error);
    backend.fail_next(Op::read, error);
    EXPECT_EQ(error_of(keychain.read(reference)), error);
    // The failed write must not have stored "lost" and the failed remove must not have deleted the
    // item. This read has no failure planned and sees what is really stored.
    auto kept = keychain.read(reference);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->view(), "kept");
  }
}

// An add under a taken account gives keychain_unavailable and keeps the old value. This is what
// lets a probe run against a real store without overwriting an item that is already there.
TEST(MemoryBackend, ProbeAddNeverReplaces) {
  MemoryBackend backend;
  const KeychainReference reference = ref("profile:" + std::string(kId));
  const auto scope = keychain_store::scope(reference);
  ASSERT_TRUE(scope.has_value());
  ASSERT_TRUE(backend.add_probe(*scope, secret_of("first")).has_value());
  EXPECT_EQ(error_of(backend.add_probe(*scope, secret_of("second"))), KeychainError::keychain_unavailable);
  auto read = backend.read(*scope);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->view(), "first");
}

}  // namespace
}  // namespace pavo
