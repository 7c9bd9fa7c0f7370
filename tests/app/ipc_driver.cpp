// pavo-ipc-driver: the command table of the application, driven from the
// command line. It builds the application exactly as the executable does
// (managed states, command table, setup step, access table) on the headless
// host with scripted dialogs and the Secret Service as the keyring (with
// `--memory-keychain`, a keyring in memory that ends with the driver), then
// reads one JSON object per line:
//
//   {"cmd": NAME, "args": {...}, "window": LABEL, "origin": URL}
//       a call; "window" defaults to "main", "origin" to the hosted page's
//       origin; both go through the real access check
//   {"dialog": {"folder"|"file"|"save": PATH}}, {"dialog": {"text": TEXT}},
//   {"dialog": "cancel"}
//       the answer of the next native dialog (answers queue up in order); a
//       save answer ending in "/" is a folder in which the user keeps the
//       name the save panel suggested
//   {"drop": [PATH, ...]}
//       a completed drop of these paths onto the window "main"
//   {"dialog_in_progress": BOOLEAN}
//       sets or clears the connector's credential-dialog flag, as an open
//       API-key dialog of the connector setup would hold it
//   {"exit": CODE}
//       asks the application to quit with exit status CODE (an integer from
//       0 to 255, or null for none), as closing the window does; the
//       application's exit hook may hold the quit back
//
// The arguments of the application's windowless modes (its self-tests and
// the connector's child mode) run that mode, as they do in the application.
//
// Options: `--memory-keychain`; `--sdk-settings FILE`, the developer kit's
// programs and places from a JSON object with the keys of `SdkSettings`
// (lists for the candidate paths) in place of the build's; `--sdk-failing`,
// every developer-kit operation throws, as a blocking task that ends without
// an outcome.
//
// The driver writes one JSON object per line: for every call, in input order,
// {"ok": VALUE}, {"error": VALUE} or {"ok_base64": TEXT} for a binary body;
// for every script the native side hands to the page, {"eval": TEXT}, as it
// happens; {"restart": true} once the event loop has ended because the
// application asked for a restart (which may come before the answer of the
// call that asked for it). Each call is answered before the next line
// is read. A line that cannot be read is answered with
// {"error": "pavo-ipc-driver: ..."}; a name repeated inside a call's "args"
// is not the line's fault: those arguments reach the command table as
// written, which refuses them as it refuses the page's. At the end of its input the driver asks
// the application to quit and exits 0 once its loop has ended; a loop that
// ends with another status (a failed start-up, an "exit" line) ends the
// driver at once with that status.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "app/application.h"
#include "app/entry.h"
#include "connector/connect_state.h"
#include "core/diag.h"
#include "core/json.h"
#include "platform/fake/headless_host.h"
#include "platform/linux/secret_service_keychain.h"
#include "sdk/sdk_operations.h"
#include "stores/keychain_store.h"

namespace {

using pavo::json::Json;
using pavo::json::OrderedJson;
using pavo::platform::Reply;
using pavo::platform::ScriptedAnswer;

std::mutex out_mutex;

void emit(const char* key, const OrderedJson& value) {
  OrderedJson line = OrderedJson::object();
  line[key] = value;
  const std::string text = pavo::json::compact(line) + "\n";
  std::lock_guard<std::mutex> lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void emit_reply(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::value:
      emit("ok", reply.value);
      break;
    case Reply::Kind::error:
      emit("error", OrderedJson(reply.text));
      break;
    case Reply::Kind::binary:
      emit("ok_base64", OrderedJson(base64(reply.text)));
      break;
  }
}

void fail(const std::string& why) { emit("error", OrderedJson("pavo-ipc-driver: " + why)); }

std::optional<std::string> text_member(const Json& line, const char* key, std::string fallback) {
  auto it = line.find(key);
  if (it == line.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The text of the member `key` of the JSON object `text`, as written; nothing
// when the object's own names repeat or `key` is absent. Only used on a line
// that the strict reader refused for a repeated name alone, so the text is
// otherwise well-formed JSON.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto skip_string = [&] {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  // Up to the ',' or '}' that ends the value.
  auto skip_value = [&] {
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) return true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    }
    return false;
  };
  blanks();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::set<std::string_view> names;
  std::optional<std::string_view> found;
  while (true) {
    blanks();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t name_start = i;
    if (!skip_string()) return std::nullopt;
    const std::string_view name = text.substr(name_start + 1, i - name_start - 2);
    if (!names.insert(name).second) return std::nullopt;
    blanks();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    const std::size_t value_start = i;
    if (!skip_value()) return std::nullopt;
    if (name == key) found = text.substr(value_start, i - value_start);
    if (text[i++] == '}') return found;
  }
}

void handle_call(pavo::platform::HeadlessHost& host, const Json& line,
                 const std::optional<std::string_view>& written_args = std::nullopt) {
  const Json& cmd = line.at("cmd");
  auto window = text_member(line, "window", "main");
  auto origin = text_member(line, "origin", "https://" + std::string(pavo::app_config::page_host()));
  if (!cmd.is_string() || !window || !origin) {
    fail("\"cmd\", \"window\" and \"origin\" must be strings");
    return;
  }
  pavo::platform::CallerInfo caller;
  caller.window_label = *window;
  caller.webview_label = *window;
  caller.url = *origin;
  auto args = line.find("args");
  const std::string args_text =
      written_args ? std::string(*written_args) : args == line.end() ? "{}" : pavo::json::compact(*args);
  emit_reply(host.call(cmd.get<std::string>(), args_text, std::move(caller)));
}

void handle_dialog(pavo::platform::HeadlessHost& host, const Json& answer) {
  if (answer.is_string() && answer.get<std::string>() == "cancel") {
    host.scripted_dialogs().push(ScriptedAnswer{ScriptedAnswer::Kind::cancel, {}});
    return;
  }
  if (answer.is_object() && answer.size() == 1 && answer.begin().value().is_string()) {
    const std::string& kind = answer.begin().key();
    ScriptedAnswer scripted{ScriptedAnswer::Kind::cancel, answer.begin().value().get<std::string>()};
    if (kind == "folder") {
      scripted.kind = ScriptedAnswer::Kind::folder;
    } else if (kind == "file") {
      scripted.kind = ScriptedAnswer::Kind::file;
    } else if (kind == "save") {
      scripted.kind = ScriptedAnswer::Kind::save;
    } else if (kind == "text") {
      scripted.kind = ScriptedAnswer::Kind::text;
    } else {
      fail("unknown dialog answer \"" + kind + "\"");
      return;
    }
    host.scripted_dialogs().push(std::move(scripted));
    return;
  }
  fail("a dialog answer is \"cancel\" or one of folder, file, save, text with a string");
}

void handle_drop(pavo::platform::HeadlessHost& host, const Json& paths) {
  pavo::platform::WindowEvent event;
  event.kind = pavo::platform::WindowEvent::Kind::dropped;
  if (!paths.is_array()) {
    fail("\"drop\" takes a list of paths");
    return;
  }
  for (const Json& p : paths) {
    if (!p.is_string()) {
      fail("\"drop\" takes a list of paths");
      return;
    }
    event.paths.emplace_back(p.get<std::string>());
  }
  host.window_event("main", std::move(event));
}

void handle_dialog_flag(pavo::platform::HeadlessHost& host, const Json& held) {
  if (!held.is_boolean()) {
    fail("\"dialog_in_progress\" takes a boolean");
    return;
  }
  host.state<pavo::ConnectState>().dialog_in_progress.store(held.get<bool>());
}

void handle_exit(pavo::platform::HeadlessHost& host, const Json& code) {
  if (code.is_null()) {
    host.request_exit(std::nullopt);
  } else if (code.is_number_integer() && code.get<std::int64_t>() >= 0 && code.get<std::int64_t>() <= 255) {
    host.request_exit(static_cast<int>(code.get<std::int64_t>()));
  } else {
    fail("\"exit\" takes an exit status from 0 to 255 or null");
  }
}

void read_input(pavo::platform::HeadlessHost& host) {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto line = pavo::json::read_strict(text);
    if (!line && line.error() == pavo::json::ReadError::duplicate_key) {
      // A name repeated inside a call's arguments is for the command table
      // to refuse, as it refuses the page's: the arguments go on as written.
      const Json loose = Json::parse(text, nullptr, false);
      const auto args = member_text(text, "args");
      if (!loose.is_discarded() && loose.is_object() && loose.contains("cmd") && args) {
        handle_call(host, loose, args);
        continue;
      }
    }
    if (!line || !line->is_object()) {
      fail(line ? "each line must hold one JSON object" : std::string(pavo::json::read_error_text(line.error())));
      continue;
    }
    if (line->contains("cmd")) {
      handle_call(host, *line);
    } else if (line->contains("dialog") && line->size() == 1) {
      handle_dialog(host, line->at("dialog"));
    } else if (line->contains("drop") && line->size() == 1) {
      handle_drop(host, line->at("drop"));
    } else if (line->contains("dialog_in_progress") && line->size() == 1) {
      handle_dialog_flag(host, line->at("dialog_in_progress"));
    } else if (line->contains("exit") && line->size() == 1) {
      handle_exit(host, line->at("exit"));
    } else {
      fail("a line holds \"cmd\", \"dialog\", \"drop\", \"dialog_in_progress\" or \"exit\"");
    }
  }
  host.request_exit(0);
}

// The kit's settings from a test's JSON file; nothing when it cannot be read.
std::optional<pavo::SdkSettings> read_sdk_settings(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  auto doc = pavo::json::read_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    pavo::SdkSettings s;
    const auto paths = [&](const char* key) {
      std::vector<std::filesystem::path> out;
      for (const Json& p : doc->at(key)) out.emplace_back(p.get<std::string>());
      return out;
    };
    s.curl = doc->at("curl").get<std::string>();
    s.interpreter_candidates = paths("interpreter_candidates");
    s.download_origin = doc->at("download_origin").get<std::string>();
    s.install_archive_sha256 = doc->at("install_archive_sha256").get<std::string>();
    s.openssl = doc->at("openssl").get<std::string>();
    s.api_base_url = doc->at("api_base_url").get<std::string>();
    s.homebrew_candidates = paths("homebrew_candidates");
    s.bash_candidates = paths("bash_candidates");
    s.openssl_candidates = paths("openssl_candidates");
    s.vscode_launchers = paths("vscode_launchers");
    s.vscodium_launchers = paths("vscodium_launchers");
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Every operation throws, so each command meets its blocking task's failure.
class FailingSdkOperations final : public pavo::SdkOperations {
 public:
  using SdkOperations::SdkOperations;
  using Keychain = pavo::NativeKeychain;

  pavo::SdkSystemCheck system_check() override { fault(); }
  std::expected<pavo::SdkSystemCheck, pavo::SdkError> install_tool(std::string_view) override { fault(); }
  pavo::SdkInstallStatus install_status() override { fault(); }
  std::expected<pavo::SdkInstallStatus, pavo::SmokeEnvError> install(const Keychain&) override { fault(); }
  std::expected<void, pavo::SmokeEnvError> materialize_smoke_env(const Keychain&) override { fault(); }
  std::expected<pavo::SdkLifecycleStatus, pavo::SdkError> lifecycle_status() override { fault(); }
  std::expected<pavo::SdkLifecycleStatus, pavo::SmokeEnvError> update(const Keychain&) override { fault(); }
  std::expected<pavo::SdkLifecycleStatus, pavo::SmokeEnvError> rollback(const Keychain&) override { fault(); }
  std::expected<void, pavo::SmokeEnvError> open_workspace(const Keychain&, pavo::SdkEditor) override { fault(); }
  std::expected<pavo::SdkCredentialStatus, pavo::SdkCredentialError> credential_status(const Keychain&) override {
    fault();
  }
  std::expected<pavo::SdkKeypairView, pavo::SdkCredentialError> ensure_keypair(const Keychain&) override { fault(); }
  std::expected<pavo::SdkCredentialStatus, pavo::SdkCredentialError> store_api_key(
      const Keychain&, const pavo::StoreApiKeyInput&) override {
    fault();
  }
  std::expected<pavo::SdkCredentialStatus, pavo::SdkCredentialError> clear_api_key(const Keychain&) override {
    fault();
  }

 private:
  [[noreturn]] static void fault() { throw std::runtime_error("developer-kit operation failed on purpose"); }
};

}  // namespace

int main(int argc, char** argv) {
  // The application's windowless modes come first, as in the application, so
  // that a copy of the driver can be an application folder's executable.
  if (auto status = pavo::entry::run_windowless(
          std::vector<std::string>(argv, argv + argc),
          [] { return std::make_unique<pavo::platform::SecretServiceKeychain>(); }))
    return *status;
  std::shared_ptr<pavo::keychain_store::Backend> keychain;
  std::optional<pavo::SdkSettings> sdk_settings;
  bool sdk_failing = false;
  bool memory_keychain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option(argv[i]);
    if (option == "--memory-keychain") {
      memory_keychain = true;
    } else if (option == "--sdk-failing") {
      sdk_failing = true;
    } else if (option == "--sdk-settings" && i + 1 < argc) {
      sdk_settings = read_sdk_settings(argv[++i]);
      if (!sdk_settings) {
        std::fputs("pavo-ipc-driver: unreadable --sdk-settings file\n", stderr);
        return 2;
      }
    } else {
      std::fputs("usage: pavo-ipc-driver [--memory-keychain] [--sdk-settings FILE] [--sdk-failing]\n", stderr);
      return 2;
    }
  }
  if (memory_keychain) {
    keychain = std::make_shared<pavo::keychain_store::MemoryBackend>();
  } else {
    keychain = std::make_shared<pavo::platform::SecretServiceKeychain>();
  }
  pavo::SdkSettings settings = sdk_settings ? std::move(*sdk_settings) : pavo::SdkSettings::from_build();
  std::shared_ptr<pavo::SdkOperations> sdk =
      sdk_failing ? std::make_shared<FailingSdkOperations>(std::move(settings))
                  : std::make_shared<pavo::SdkOperations>(std::move(settings));
  pavo::platform::HeadlessHost host;
  host.on_eval([](std::string_view, const std::string& script) { emit("eval", OrderedJson(script)); });
  std::thread reader([&host] { read_input(host); });
  const int status = pavo::entry::run_windowed(host, std::move(keychain), std::move(sdk));
  if (host.restart_requested()) emit("restart", OrderedJson(true));
  if (status != 0) {
    // Start-up failed or the quit asked for this status: nothing will answer
    // the reader any more, so end here.
    std::fflush(stdout);
    std::_Exit(status);
  }
  reader.join();
  return 0;
}
