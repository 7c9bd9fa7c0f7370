/*
 * Keeps credentials in the desktop's Secret Service through libsecret, without letting the service
 * prompt the user. Each public operation runs as a lambda inside with_service, which holds the
 * mutex throughout, connects on first use and drops the connection after a keychain_unavailable
 * result, so that the next call connects anew. The lambdas start with a search whose split into
 * unlocked and locked items decides how they go on: read needs one unlocked match, while write,
 * remove and add_probe stop at any locked one. Failures of the libsecret calls on items and
 * collections pass through map_error.
 */
#include "platform/linux/secret_service_keychain.h"
#include "core/build_values.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

namespace pavo::platform {
namespace {

// ---- A service connection that refuses every prompt ----------------------
//
// libsecret runs a prompt whenever the service answers an operation with
// one (an unlock, a confirmation). The application must never show one, so
// the service class used here dismisses the prompt unshown and fails the
// operation as locked.

void dismiss(SecretPrompt* prompt) {
  // Waits for the reply, with -1 for the proxy's default timeout. A failed call is ignored,
  // because the operation is refused either way, and the flag keeps the call from starting a
  // service.
  GVariant* reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", g_variant_new("()"),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// map_error turns SECRET_ERROR_IS_LOCKED into keychain_authentication_required, so a refused
// prompt looks to callers just like a locked keychain.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt* prompt, GCancellable*, const GVariantType*,
                             GError** error) {
  dismiss(prompt);
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "user interaction is not allowed");
  return nullptr;
}

// The same refusal for asynchronous calls. The task carries the error until refuse_prompt_finish
// collects it; GTask keeps itself alive until its callback has run, so the reference held here can
// be dropped at once.
void refuse_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  dismiss(prompt);
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "user interaction is not allowed");
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  // refuse_prompt_async puts nothing but an error into the task, so this returns null and fills in
  // the error.
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Synchronous and asynchronous prompts have separate slots. One left out would inherit
// SecretService's own function, which performs the prompt.
void no_prompt_class_init(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}

// A GObject type name can be registered only once per process, so the static keeps the result for
// later calls. Class and instance sizes are the parent's, because the subclass adds no fields.
GType no_prompt_service_type() {
  static const GType type =
      g_type_register_static_simple(SECRET_TYPE_SERVICE, "PavoNoPromptSecretService", sizeof(SecretServiceClass),
                                    no_prompt_class_init, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// ---- Schema and attributes -------------------------------------------------

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    // The schema holds only a pointer to the name, so the string has to be static as well.
    static const std::string name = std::string(PAVO_APP_IDENTIFIER) + ".Credential";
    SecretSchema s{};
    s.name = name.c_str();
    // With no flags set, the schema name takes part in matching, so another program's item with
    // the same service and account is not found.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// unique_ptr calls its deleter only for a non-null pointer, so none of these deleters tests for
// null.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The item's attributes; the strings must outlive the table.
class Attributes {
 public:
  // The table stores bare pointers into service_ and account_ and copies nothing. Build the object
  // in place and do not move it: a short string keeps its characters inside itself, so a move
  // would leave the table pointing at the old object.
  explicit Attributes(const keychain_store::Scope& scope)
      : service_(scope.service()), account_(scope.account()), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  GHashTable* table() const { return table_.get(); }
  std::string label() const { return service_ + " " + account_; }

 private:
  // Both strings are declared before table_, so they are built before it and destroyed after it.
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, HashUnref> table_;
};

// Secret Service failures, told apart only as far as the callers need. The
// service's own message is never passed on.
KeychainError map_error(const GError* error) {
  // A libsecret call can come back empty-handed without setting an error. That counts as
  // unavailable, which also makes with_service drop the connection.
  if (error == nullptr) return KeychainError::keychain_unavailable;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return KeychainError::keychain_authentication_required;
      case SECRET_ERROR_NO_SUCH_OBJECT: return KeychainError::keychain_credential_missing;
      default: return KeychainError::keychain_unavailable;
    }
  }
  if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED) {
    return KeychainError::keychain_access_denied;
  }
  // D-Bus errors that GLib has no code for can be told apart only by their remote name, so the
  // locked and missing cases are looked for a second time here.
  if (g_dbus_error_is_remote_error(error)) {
    std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(error), &g_free);
    const std::string_view remote = name ? std::string_view(name.get()) : std::string_view();
    if (remote == "org.freedesktop.Secret.Error.IsLocked") return KeychainError::keychain_authentication_required;
    if (remote == "org.freedesktop.Secret.Error.NoSuchObject") return KeychainError::keychain_credential_missing;
    if (remote == "org.freedesktop.DBus.Error.AccessDenied") return KeychainError::keychain_access_denied;
  }
  return KeychainError::keychain_unavailable;
}

// The items that match a scope, split by whether their collection is locked.
struct Matches {
  std::vector<Ref<SecretItem>> unlocked;
  std::vector<Ref<SecretItem>> locked;
};

// SECRET_SEARCH_ALL asks for every match. Without it a second copy in another collection would go
// unnoticed, and write and remove would leave it untouched.
std::expected<Matches, KeychainError> search(SecretService* service, const Attributes& attributes) {
  GError* raw = nullptr;
  // Neither unlocking nor loading secrets: a search never asks anything.
  GList* found = secret_service_search_sync(service, credential_schema(), attributes.table(), SECRET_SEARCH_ALL,
                                            nullptr, &raw);
  Error error(raw);
  if (error) return std::unexpected(map_error(error.get()));
  Matches matches;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    (secret_item_get_locked(item) ? matches.locked : matches.unlocked).emplace_back(item);
  }
  g_list_free(found);  // the items are owned by `matches` now
  return matches;
}

std::unique_ptr<SecretValue, ValueUnref> value_of(const Secret& secret) {
  // The length is passed along, so the bytes need no closing NUL.
  const std::string_view bytes = secret.view();
  // libsecret copies the bytes into memory that it wipes on release.
  return std::unique_ptr<SecretValue, ValueUnref>(
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
}

// Creates an item in the default collection, which must exist and be
// unlocked: making or unlocking one would need the user.
std::expected<void, KeychainError> create_in_default(SecretService* service, const Attributes& attributes,
                                                     const Secret& secret, SecretItemCreateFlags flags) {
  GError* raw = nullptr;
  Ref<SecretCollection> collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  Error error(raw);
  if (error) return std::unexpected(map_error(error.get()));
  // No error and no collection: the default alias points at nothing.
  if (!collection) return std::unexpected(KeychainError::keychain_unavailable);
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(KeychainError::keychain_authentication_required);
  }
  const auto value = value_of(secret);
  const std::string label = attributes.label();
  Ref<SecretItem> item(secret_item_create_sync(collection.get(), credential_schema(), attributes.table(),
                                               label.c_str(), value.get(), flags, nullptr, &raw));
  // raw is still null when the second call gets it, as GLib requires, because an error from the
  // first has already returned.
  error.reset(raw);
  if (error) return std::unexpected(map_error(error.get()));
  if (!item) return std::unexpected(KeychainError::keychain_unavailable);
  return {};
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() = default;

SecretServiceKeychain::~SecretServiceKeychain() { forget_connection(); }

// Runs with mutex_ held or from the destructor, when no operation may be in progress any more. The
// null makes the next with_service connect again.
void SecretServiceKeychain::forget_connection() {
  if (service_ != nullptr) g_object_unref(service_);
  service_ = nullptr;
}

// Result has to be a std::expected with KeychainError, since a failed connection is returned as
// one. The operation runs under the mutex, which is not recursive, so it must not call a public
// method of this object.
template <typename Result, typename Operation>
Result SecretServiceKeychain::with_service(Operation&& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (service_ == nullptr) {
    GError* raw = nullptr;
    // Opens an instance of the class that refuses prompts; libsecret's shared default service
    // would be a plain SecretService and would show them.
    SecretService* service =
        secret_service_open_sync(no_prompt_service_type(), nullptr, SECRET_SERVICE_NONE, nullptr, &raw);
    Error failure(raw);
    if (service == nullptr || failure) {
      if (service != nullptr) g_object_unref(service);
      return std::unexpected(KeychainError::keychain_unavailable);
    }
    service_ = service;
  }
  Result result = operation(static_cast<SecretService*>(service_));
  // Other errors, such as a missing credential, are answers from a working connection, so it is
  // kept.
  if (!result && result.error() == KeychainError::keychain_unavailable) forget_connection();
  return result;
}

std::expected<SecretBuffer, KeychainError> SecretServiceKeychain::read(const keychain_store::Scope& scope) {
  return with_service<std::expected<SecretBuffer, KeychainError>>(
      [&](SecretService* s) -> std::expected<SecretBuffer, KeychainError> {
        const Attributes attributes(scope);
        auto matches = search(s, attributes);
        if (!matches) return std::unexpected(matches.error());
        // A locked copy matters only when no unlocked one exists: with none at all the credential
        // is missing, with only locked ones the user would have to unlock first.
        if (matches->unlocked.empty()) {
          return std::unexpected(matches->locked.empty() ? KeychainError::keychain_credential_missing
                                                         : KeychainError::keychain_authentication_required);
        }
        SecretItem* item = matches->unlocked.front().get();
        GError* raw = nullptr;
        // The search loaded no secrets, so secret_item_get_secret would return null without this
        // step.
        const bool loaded = secret_item_load_secret_sync(item, nullptr, &raw);
        Error error(raw);
        if (!loaded || error) return std::unexpected(map_error(error.get()));
        std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
        if (!value) return std::unexpected(KeychainError::keychain_unavailable);
        gsize length = 0;
        // The bytes belong to value and stay valid only as long as it lives, so the result is
        // built before the lambda returns.
        const gchar* bytes = secret_value_get(value.get(), &length);
        // Larger than any secret: refused without copying it out.
        if (bytes == nullptr || length == 0 || length > Secret::kMaxBytes) {
          return std::unexpected(KeychainError::keychain_credential_invalid);
        }
        return SecretBuffer(std::string_view(bytes, length));
      });
}

std::expected<void, KeychainError> SecretServiceKeychain::write(const keychain_store::Scope& scope,
                                                                const Secret& secret) {
  return with_service<std::expected<void, KeychainError>>(
      [&](SecretService* s) -> std::expected<void, KeychainError> {
        const Attributes attributes(scope);
        auto matches = search(s, attributes);
        if (!matches) return std::unexpected(matches.error());
        // A copy in a locked collection could not be replaced: writing beside
        // it would leave two values once that collection is unlocked.
        if (!matches->locked.empty()) return std::unexpected(KeychainError::keychain_authentication_required);
        // With REPLACE, an item with the same attributes that appeared since the search is
        // overwritten and not doubled.
        if (matches->unlocked.empty()) return create_in_default(s, attributes, secret, SECRET_ITEM_CREATE_REPLACE);
        const auto value = value_of(secret);
        // Each copy gets the new value, so read returns it whichever match comes first. A failure
        // ends the loop, and the copies before it already hold the new value.
        for (const auto& item : matches->unlocked) {
          GError* raw = nullptr;
          const bool set = secret_item_set_secret_sync(item.get(), value.get(), nullptr, &raw);
          Error error(raw);
          if (!set || error) return std::unexpected(map_error(error.get()));
        }
        return {};
      });
}

std::expected<void, KeychainError> SecretServiceKeychain::remove(const keychain_store::Scope& scope) {
  return with_service<std::expected<void, KeychainError>>(
      [&](SecretService* s) -> std::expected<void, KeychainError> {
        const Attributes attributes(scope);
        auto matches = search(s, attributes);
        if (!matches) return std::unexpected(matches.error());
        // Deleted means gone: a copy in a locked collection would outlive it.
        if (!matches->locked.empty()) return std::unexpected(KeychainError::keychain_authentication_required);
        if (matches->unlocked.empty()) return std::unexpected(KeychainError::keychain_credential_missing);
        // Copies deleted before a failure stay deleted; calling again takes on the rest.
        for (const auto& item : matches->unlocked) {
          GError* raw = nullptr;
          const bool deleted = secret_item_delete_sync(item.get(), nullptr, &raw);
          Error error(raw);
          if (!deleted || error) return std::unexpected(map_error(error.get()));
        }
        return {};
      });
}

std::expected<void, KeychainError> SecretServiceKeychain::add_probe(const keychain_store::Scope& scope,
                                                                    const Secret& secret) {
  return with_service<std::expected<void, KeychainError>>(
      [&](SecretService* s) -> std::expected<void, KeychainError> {
        const Attributes attributes(scope);
        auto matches = search(s, attributes);
        if (!matches) return std::unexpected(matches.error());
        // A locked match is an existing item too, so the probe stops here as well and adds nothing
        // beside it.
        if (!matches->locked.empty()) return std::unexpected(KeychainError::keychain_authentication_required);
        // An existing item is never replaced.
        if (!matches->unlocked.empty()) return std::unexpected(KeychainError::keychain_unavailable);
        // NONE in place of write's REPLACE: an item that turned up after the search keeps its
        // value.
        return create_in_default(s, attributes, secret, SECRET_ITEM_CREATE_NONE);
      });
}

}  // namespace pavo::platform
