/*
 * Checks the Secret Service backend directly, through the NativeKeychain facade and through the
 * self-test program run as a child process. Tests in the ordinary session use the unlocked default
 * collection, under references ending in a random UUID so that they do not meet each other's
 * items. Two outer tests start this same binary again in a session of its own, with a filter for
 * one Inside* suite and PAVO_TEST_INSIDE set to the matching name, then judge the child by its
 * exit code and printed summary. Values that the Secret type would refuse are put into the keyring
 * with libsecret itself.
 */
#include "platform/linux/secret_service_keychain.h"
#include "core/build_values.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "stores/keychain_self_test.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using platform::SecretServiceKeychain;
using testing::ProcessResult;

const std::string kFlag(keychain_self_test::kFlag);
const std::string kPass = "PAVO_KEYCHAIN_VERIFY=PASS\n";
// Start of the failure line on standard error. The tests append the error code and a newline and
// compare the whole output, so any extra text fails them.
const std::string kFailPrefix = "PAVO_KEYCHAIN_VERIFY=FAIL reason=";

// An unset variable matches nothing, not even an empty value. The null check has to come first,
// because a string view cannot be compared with a null pointer.
bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

#define REQUIRE_SECRET_SERVICE() \
  PAVO_REQUIRE_SERVICE(env_is("PAVO_TEST_SECRET_SERVICE", "1"), "the private Secret Service (PAVO_TEST_SECRET_SERVICE=1)")

// Tests named Inside* run only in a session that an outer test prepared.
#define REQUIRE_INSIDE(name) \
  if (!env_is("PAVO_TEST_INSIDE", name)) GTEST_SKIP() << "runs only inside the session of its outer test"

// The random part lets a test expect the item to be missing at first, even if an earlier run left
// items behind.
KeychainReference fresh_reference(const std::string& prefix) {
  const auto id = random::random_uuid();
  EXPECT_TRUE(id.has_value());
  return {KeychainReference::service_name(), prefix + *id};
}

// Only for text that Secret accepts; other bytes go into the keyring through store_foreign.
Secret secret_of(std::string_view text) {
  auto secret = Secret::from_buffer(SecretBuffer(text));
  EXPECT_TRUE(secret.has_value());
  return std::move(*secret);
}

// The probe drops its own argv[0], so `args` is exactly what the self-test receives.
ProcessResult run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {PAVO_KEYCHAIN_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_process(argv, {}, env);
}

// Runs the Inside* tests named by `filter` of this binary in a fresh session
// of their own (`services_args` go to the services script first).
ProcessResult run_inside(const std::vector<std::string>& services_args, const std::string& filter,
                         const std::string& inside) {
  std::vector<std::string> argv = {PAVO_TEST_SERVICES_SCRIPT};
  argv.insert(argv.end(), services_args.begin(), services_args.end());
  // Resolved here, in this process: inside the child the same link would name the child's own
  // executable instead of this test binary.
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=" + filter);
  return testing::run_process(argv, {}, {"PAVO_TEST_INSIDE=" + inside});
}

// An exit code of 0 is not enough, since a skipped test or a filter that matches nothing also
// exits with 0. The summary must therefore count one passed test, which means that each Inside*
// suite run this way has to hold exactly one: a second would print "2 tests." and fail here.
void expect_inside_passed(const ProcessResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
}

// ---- Items written by another program with the same schema ----------------

const SecretSchema* foreign_schema() {
  static const SecretSchema schema = [] {
    // The schema stores only a pointer to these characters, so the string is static and lives as
    // long as the schema.
    static const std::string name = std::string(PAVO_APP_IDENTIFIER) + ".Credential";
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name marks the end of the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Bypasses Secret and its checks. The length is passed explicitly, so empty and non-ASCII values
// arrive byte for byte. The attribute pairs at the end of the call are variadic and need the
// closing nullptr.
void store_foreign(const KeychainReference& reference, std::string_view bytes) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      foreign_schema(), SECRET_COLLECTION_DEFAULT, "foreign", value, nullptr, &error, "service",
      reference.service.c_str(), "account", reference.account.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error != nullptr ? error->message : "");
}

// ---- Against the unlocked default collection --------------------------------

TEST(SecretServiceKeychain, AddReadReplaceDeleteForEachReferenceKind) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  for (const std::string prefix : {"profile:", "sdk-api-key:", "write-password:", "sdk-private-key:"}) {
    const KeychainReference reference = fresh_reference(prefix);
    // An absent item must answer "missing", which callers can tell apart from a keyring that
    // cannot be reached.
    const auto missing = keychain.read(reference);
    ASSERT_FALSE(missing.has_value()) << prefix;
    EXPECT_EQ(error_of(missing), KeychainError::keychain_credential_missing);

    ASSERT_TRUE(keychain.write(reference, secret_of("first-value-" + prefix)).has_value()) << prefix;
    auto first = keychain.read(reference);
    ASSERT_TRUE(first.has_value()) << prefix;
    EXPECT_EQ(first->view(), "first-value-" + prefix);

    // Writing to a reference that already has an item must succeed and replace the value, unlike
    // add_probe, which refuses.
    ASSERT_TRUE(keychain.write(reference, secret_of("second-value-" + prefix)).has_value()) << prefix;
    auto second = keychain.read(reference);
    ASSERT_TRUE(second.has_value()) << prefix;
    EXPECT_EQ(second->view(), "second-value-" + prefix);

    ASSERT_TRUE(keychain.remove(reference).has_value()) << prefix;
    const auto gone = keychain.read(reference);
    ASSERT_FALSE(gone.has_value()) << prefix;
    EXPECT_EQ(error_of(gone), KeychainError::keychain_credential_missing);
  }
}

TEST(SecretServiceKeychain, LongestSecretRoundTrips) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = fresh_reference("sdk-private-key:");
  std::string value;
  // Cycles through the 94 printable ASCII characters without the space: i = 0 gives 0x21, i = 93
  // gives 0x7E and i = 94 starts again at 0x21. The space is left out because a value containing
  // one reads back as invalid.
  for (std::size_t i = 0; i < Secret::kMaxBytes; ++i) value.push_back(static_cast<char>(0x21 + i % 94));
  ASSERT_TRUE(keychain.write(reference, secret_of(value)).has_value());
  const auto read = keychain.read(reference);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->view(), value);
  EXPECT_TRUE(keychain.remove(reference).has_value());
}

TEST(SecretServiceKeychain, MissingItemsAndProbeAdds) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = fresh_reference("profile:");
  // The backend takes a scope where the facade takes a reference. Both lead to the same item, so a
  // probe added through the backend can be read back through the facade below.
  const auto scope = keychain_store::scope(reference);
  ASSERT_TRUE(scope.has_value());

  // Deleting what is not there: the backend says so, the facade succeeds.
  const auto removed = backend.remove(*scope);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(error_of(removed), KeychainError::keychain_credential_missing);
  EXPECT_TRUE(keychain.remove(reference).has_value());

  // A probe add never replaces an item.
  ASSERT_TRUE(backend.add_probe(*scope, secret_of("probe-one")).has_value());
  const auto again = backend.add_probe(*scope, secret_of("probe-two"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(error_of(again), KeychainError::keychain_unavailable);
  auto kept = keychain.read(reference);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->view(), "probe-one");
  EXPECT_TRUE(backend.remove(*scope).has_value());
}

TEST(SecretServiceKeychain, ItemsAreFoundByServiceAndAccountAttributes) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = fresh_reference("write-password:");
  ASSERT_TRUE(keychain.write(reference, secret_of("seen-by-secret-tool")).has_value());
  // secret-tool knows nothing of this program and gets only the two attributes, so a hit shows
  // that they are enough to find the item.
  const ProcessResult lookup =
      testing::run_process({"secret-tool", "lookup", "service", reference.service, "account", reference.account});
  EXPECT_EQ(lookup.exit_code, 0) << lookup.err;
  EXPECT_EQ(lookup.out, "seen-by-secret-tool");
  const ProcessResult search =
      testing::run_process({"secret-tool", "search", "service", reference.service, "account", reference.account});
  // The same schema name as in foreign_schema; the two must change together.
  EXPECT_NE(search.out.find("schema = " + std::string(PAVO_APP_IDENTIFIER) + ".Credential\n"),
            std::string::npos)
      << search.out << search.err;
  EXPECT_TRUE(keychain.remove(reference).has_value());
}

TEST(SecretServiceKeychain, StoredValuesThatAreNotSecretsReadAsInvalid) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  // One value for each way to be invalid: too long, empty, containing a space, and containing
  // bytes outside ASCII.
  for (const std::string& stored :
       {std::string(4097, 'k'), std::string(), std::string("with space"), std::string("caf\xC3\xA9")}) {
    const KeychainReference reference = fresh_reference("sdk-api-key:");
    store_foreign(reference, stored);
    const auto read = keychain.read(reference);
    ASSERT_FALSE(read.has_value()) << stored.size();
    EXPECT_EQ(error_of(read), KeychainError::keychain_credential_invalid) << stored.size();
    // A valid write replaces the foreign value.
    ASSERT_TRUE(keychain.write(reference, secret_of("repaired")).has_value());
    auto repaired = keychain.read(reference);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(repaired->view(), "repaired");
    EXPECT_TRUE(keychain.remove(reference).has_value());
  }
}

TEST(SecretServiceKeychain, ConcurrentUseFromManyThreads) {
  REQUIRE_SECRET_SERVICE();
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  std::vector<std::thread> threads;
  // One slot per thread, and the vector is never resized, so the threads need no lock. A slot can
  // reach 3, one for each failed step, and is read only after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the backend and
    // the facade are shared by reference on purpose.
    threads.emplace_back([&, t] {
      const KeychainReference reference = fresh_reference("profile:");
      const std::string value = "thread-" + std::to_string(t);
      if (!keychain.write(reference, secret_of(value))) ++failures[t];
      const auto read = keychain.read(reference);
      if (!read || read->view() != value) ++failures[t];
      if (!keychain.remove(reference)) ++failures[t];
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// ---- The self-test program --------------------------------------------------

TEST(KeychainSelfTestProgram, PassesAgainstTheKeyring) {
  REQUIRE_SECRET_SERVICE();
  const ProcessResult result = run_probe({kFlag});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Success writes to standard output only and failure to standard error only, so the tests check
  // both streams.
  EXPECT_EQ(result.out, kPass);
  EXPECT_EQ(result.err, "");
}

TEST(KeychainSelfTestProgram, OtherArgumentsFailBeforeTheKeyringIsUsed) {
  // A session bus that does not exist: reaching for the keyring would answer
  // `keychain_unavailable`, so the arguments' code shows it was never tried.
  const testing::TempDir dir;
  const std::string nowhere = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string();
  // The flag must be the sole argument: another one before or after it, a repeat of it and even an
  // empty string are all refused.
  const std::vector<std::vector<std::string>> cases = {
      {kFlag, "--pavo-connect-mcp-child"}, {"--pavo-connect-mcp-child", kFlag}, {kFlag, kFlag}, {kFlag, ""}};
  for (const auto& args : cases) {
    const ProcessResult result = run_probe(args, {nowhere});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kFailPrefix + "keychain_probe_arguments_invalid\n");
  }
  // The counterpart to the cases above: with valid arguments the same environment does lead to the
  // keyring and fails there, which proves that the bus address is unusable.
  const ProcessResult alone = run_probe({kFlag}, {nowhere});
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, kFailPrefix + "keychain_unavailable\n");
}

// ---- A session without a Secret Service -------------------------------------

TEST(SecretServiceKeychain, WithoutASecretServiceEverythingIsUnavailable) {
  // The filter has to name the suite and "empty" has to equal the name in its REQUIRE_INSIDE;
  // otherwise nothing runs or the test skips, and expect_inside_passed fails.
  expect_inside_passed(run_inside({"--no-keyring"}, "InsideEmptySession.*", "empty"));
}

TEST(InsideEmptySession, EveryOperationAnswersUnavailable) {
  REQUIRE_INSIDE("empty");
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  const KeychainReference reference = fresh_reference("profile:");
  const auto scope = keychain_store::scope(reference);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(error_of(keychain.read(reference)), KeychainError::keychain_unavailable);
  EXPECT_EQ(error_of(keychain.write(reference, secret_of("value"))), KeychainError::keychain_unavailable);
  // The facade turns a missing item into success on removal, but it must not do so when the
  // service itself is absent.
  EXPECT_EQ(error_of(keychain.remove(reference)), KeychainError::keychain_unavailable);
  EXPECT_EQ(error_of(backend.add_probe(*scope, secret_of("value"))), KeychainError::keychain_unavailable);

  const ProcessResult result = run_probe({kFlag});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kFailPrefix + "keychain_unavailable\n");
}

// ---- A locked default collection --------------------------------------------

TEST(SecretServiceKeychain, LockedCollectionAnswersAuthenticationRequired) {
  expect_inside_passed(run_inside({}, "InsideLockedKeyring.*", "locked"));
}

// The default collection of the session's own keyring, through a plain
// libsecret connection.
struct DefaultCollection {
  SecretService* service = nullptr;
  SecretCollection* collection = nullptr;

  // Errors are not reported: a failed step leaves its pointer null. Check `collection` before
  // calling lock() or locked(), which both use it unchecked.
  DefaultCollection() {
    service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (service != nullptr) {
      collection =
          secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    }
  }
  ~DefaultCollection() {
    if (collection != nullptr) g_object_unref(collection);
    if (service != nullptr) g_object_unref(service);
  }
  // A copy would release the same two references a second time.
  DefaultCollection(const DefaultCollection&) = delete;
  DefaultCollection& operator=(const DefaultCollection&) = delete;

  bool lock() {
    // A one-element list on the stack, with the fields data, next and prev, so there is nothing to
    // free. The call returns how many objects it locked, and 1 means this collection.
    GList objects = {collection, nullptr, nullptr};
    return secret_service_lock_sync(service, &objects, nullptr, nullptr, nullptr) == 1;
  }
  // Asks the keyring itself, not a cached property.
  bool locked() {
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(collection)), "org.freedesktop.secrets",
        g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A failed call counts as not locked. The test expects true both times, so a keyring that does
    // not answer fails it rather than passing unnoticed.
    if (reply == nullptr) return false;
    GVariant* boxed = nullptr;
    // The reply is a tuple around a variant that holds the boolean. Unpacking "v" yields a new
    // reference, so both the inner value and the reply have to be released.
    g_variant_get(reply, "(v)", &boxed);
    const bool value = g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
  }
};

TEST(InsideLockedKeyring, EveryAccessIsRefusedWithoutUnlocking) {
  REQUIRE_INSIDE("locked");
  SecretServiceKeychain backend;
  const NativeKeychain keychain(backend);
  const KeychainReference stored = fresh_reference("write-password:");
  const KeychainReference absent = fresh_reference("profile:");
  // Has to happen before the lock, since afterwards writes are refused and there would be no
  // existing item to test with.
  ASSERT_TRUE(keychain.write(stored, secret_of("before-the-lock")).has_value());

  DefaultCollection keyring;
  ASSERT_NE(keyring.collection, nullptr);
  ASSERT_TRUE(keyring.lock());
  ASSERT_TRUE(keyring.locked());

  const auto stored_scope = keychain_store::scope(stored);
  const auto absent_scope = keychain_store::scope(absent);
  ASSERT_TRUE(stored_scope.has_value());
  ASSERT_TRUE(absent_scope.has_value());
  const KeychainError required = KeychainError::keychain_authentication_required;
  EXPECT_EQ(error_of(keychain.read(stored)), required);
  EXPECT_EQ(error_of(keychain.write(stored, secret_of("after-the-lock"))), required);
  EXPECT_EQ(error_of(keychain.remove(stored)), required);
  EXPECT_EQ(error_of(backend.remove(*stored_scope)), required);
  // In an unlocked collection, adding over an existing item answers keychain_unavailable; here the
  // lock decides the answer.
  EXPECT_EQ(error_of(backend.add_probe(*stored_scope, secret_of("probe"))), required);
  // Nothing is known about an item that does not exist; creating one needs
  // the locked default collection.
  EXPECT_EQ(error_of(keychain.read(absent)), KeychainError::keychain_credential_missing);
  EXPECT_EQ(error_of(keychain.write(absent, secret_of("new"))), required);
  EXPECT_EQ(error_of(backend.add_probe(*absent_scope, secret_of("probe"))), required);

  // The self-test program meets the same locked collection from a process of its own and has to
  // report the lock, not a general failure.
  const ProcessResult result = run_probe({kFlag});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kFailPrefix + "keychain_authentication_required\n");

  // No call unlocked anything on the way.
  EXPECT_TRUE(keyring.locked());
}

}  // namespace
}  // namespace pavo

// This file's own macros end with it (the build may compile files together).
#undef REQUIRE_SECRET_SERVICE
#undef REQUIRE_INSIDE
