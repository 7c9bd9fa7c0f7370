// The rows of the developer kit's commands. Each is a task that hands one
// operation of the kit to the blocking pool and answers its record (null for
// nothing) or its code unchanged; a blocking task that ends without an
// outcome answers the command's own code instead. None shows a dialog or
// takes a lock of its own.
#include <memory>
#include <type_traits>

#include "app/command_areas.h"
#include "app/command_table.h"
#include "core/secret.h"
#include "sdk/sdk_operations.h"
#include "stores/keychain_state.h"

namespace pavo {

namespace {

using sdk_credentials::to_json;
using sdk_runtime::to_json;

constexpr std::string_view kCredentialTaskFailed = "sdk_credential_operation_unavailable";

template <typename T>
Answer record_answer(const T& record) {
  return Answer::json(to_json(record));
}

template <typename T, typename E>
Answer record_answer(const std::expected<T, E>& outcome) {
  if (!outcome) return Answer::error(std::string(code(outcome.error())));
  if constexpr (std::is_void_v<T>) {
    return Answer::null();
  } else {
    return record_answer(*outcome);
  }
}

// Runs `op` on the blocking pool with the kit's operations (and the keyring
// when it takes one) and converts what it answers.
template <typename F>
Answer run_operation(CommandContext& ctx, std::string_view task_failed, F op) {
  auto done = ctx.blocking([ops = ctx.shared_state<SdkOperations>(), keys = ctx.shared_state<KeychainState>(),
                            op = std::move(op)] { return op(*ops, keys->keychain()); });
  if (!done) return Answer::error(std::string(task_failed));
  return record_answer(*done);
}

// The raw key goes straight from the call's text into a wiped buffer.
std::expected<SecretBuffer, std::string> read_raw_key(const json::Json& value) {
  if (!value.is_string())
    return std::unexpected("invalid type: " + input_field::describe(value) + ", expected a string");
  return SecretBuffer(value.get_ref<const std::string&>());
}

// The input is move-only (its key buffer is never copied), so the argument
// holds it behind a shared pointer.
using StoreInput = std::shared_ptr<StoreApiKeyInput>;

ArgSpec store_input(std::string key) {
  using T = StoreApiKeyInput;
  InputRecord<T> record("StoreApiKeyInput");
  record.field("api_key_id", &T::api_key_id)
      .field("api_key_prefix", &T::api_key_prefix)
      .field("public_key_ref", &T::public_key_ref)
      .field("raw", &T::raw, read_raw_key);
  auto read = [record = std::move(record)](const json::Json& v) -> std::expected<StoreInput, std::string> {
    auto got = record.read(v);
    if (!got) return std::unexpected(got.error());
    return std::make_shared<T>(std::move(*got));
  };
  return arg::input<StoreInput>(std::move(key), std::move(read));
}

}  // namespace

void register_sdk_commands(CommandRegistry& reg) {
  reg.task("pavo_sdk_system_check", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, "sdk_system_check_unavailable",
                         [](SdkOperations& ops, const NativeKeychain&) { return ops.system_check(); });
  });

  reg.task("pavo_sdk_install_tool", {arg::string("tool")}, [](CommandContext& ctx, const Args& a) -> Answer {
    return run_operation(ctx, "sdk_tool_install_unavailable",
                         [tool = a.string("tool")](SdkOperations& ops, const NativeKeychain&) {
                           return ops.install_tool(tool);
                         });
  });

  reg.task("pavo_sdk_install_status", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, "sdk_install_status_unavailable",
                         [](SdkOperations& ops, const NativeKeychain&) { return ops.install_status(); });
  });

  reg.task("pavo_sdk_install", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, "sdk_install_unavailable",
                         [](SdkOperations& ops, const NativeKeychain& keychain) { return ops.install(keychain); });
  });

  reg.task("pavo_sdk_materialize_smoke_env", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, "sdk_smoke_env_unavailable", [](SdkOperations& ops, const NativeKeychain& keychain) {
      return ops.materialize_smoke_env(keychain);
    });
  });

  reg.task("pavo_sdk_lifecycle_status", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, "sdk_lifecycle_status_unavailable",
                         [](SdkOperations& ops, const NativeKeychain&) { return ops.lifecycle_status(); });
  });

  reg.task("pavo_sdk_update", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, "sdk_update_unavailable",
                         [](SdkOperations& ops, const NativeKeychain& keychain) { return ops.update(keychain); });
  });

  reg.task("pavo_sdk_rollback", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, "sdk_rollback_unavailable",
                         [](SdkOperations& ops, const NativeKeychain& keychain) { return ops.rollback(keychain); });
  });

  reg.task("pavo_sdk_open_workspace", {arg::string("editor")}, [](CommandContext& ctx, const Args& a) -> Answer {
    // Mapped before any task starts.
    auto editor = sdk_runtime::editor_choice(a.string("editor"));
    if (!editor) return Answer::error("sdk_editor_unsupported");
    return run_operation(ctx, "sdk_editor_launch_failed",
                         [editor = *editor](SdkOperations& ops, const NativeKeychain& keychain) {
                           return ops.open_workspace(keychain, editor);
                         });
  });

  reg.task("pavo_sdk_credential_status", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, kCredentialTaskFailed, [](SdkOperations& ops, const NativeKeychain& keychain) {
      return ops.credential_status(keychain);
    });
  });

  reg.task("pavo_sdk_ensure_keypair", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, kCredentialTaskFailed, [](SdkOperations& ops, const NativeKeychain& keychain) {
      return ops.ensure_keypair(keychain);
    });
  });

  reg.task("pavo_sdk_store_api_key", {store_input("input")}, [](CommandContext& ctx, const Args& a) -> Answer {
    return run_operation(ctx, kCredentialTaskFailed,
                         [input = a.input<StoreInput>("input")](SdkOperations& ops, const NativeKeychain& keychain) {
                           return ops.store_api_key(keychain, *input);
                         });
  });

  reg.task("pavo_sdk_clear_api_key", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return run_operation(ctx, kCredentialTaskFailed, [](SdkOperations& ops, const NativeKeychain& keychain) {
      return ops.clear_api_key(keychain);
    });
  });
}

}  // namespace pavo
