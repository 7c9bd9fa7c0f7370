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
//
// and writes one JSON object per line: for every call, in input order,
// {"ok": VALUE}, {"error": VALUE} or {"ok_base64": TEXT} for a binary body;
// for every script the native side hands to the page, {"eval": TEXT}, as it
// happens. Each call is answered before the next line is read. A line that
// cannot be read is answered with {"error": "pavo-ipc-driver: ..."}. The
// driver exits 0 at the end of its input.
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_config.h"
#include "app/application.h"
#include "app/entry.h"
#include "connector/connect_state.h"
#include "core/diag.h"
#include "core/json.h"
#include "platform/fake/headless_host.h"
#include "platform/linux/secret_service_keychain.h"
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

void handle_call(pavo::platform::HeadlessHost& host, const Json& line) {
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
  const std::string args_text = args == line.end() ? "{}" : pavo::json::compact(*args);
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

void read_input(pavo::platform::HeadlessHost& host) {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto line = pavo::json::read_strict(text);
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
    } else {
      fail("a line holds \"cmd\", \"dialog\", \"drop\" or \"dialog_in_progress\"");
    }
  }
  host.request_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<pavo::keychain_store::Backend> keychain;
  if (argc == 2 && std::string_view(argv[1]) == "--memory-keychain") {
    keychain = std::make_shared<pavo::keychain_store::MemoryBackend>();
  } else if (argc == 1) {
    keychain = std::make_shared<pavo::platform::SecretServiceKeychain>();
  } else {
    std::fputs("usage: pavo-ipc-driver [--memory-keychain]\n", stderr);
    return 2;
  }
  pavo::platform::HeadlessHost host;
  host.on_eval([](std::string_view, const std::string& script) { emit("eval", OrderedJson(script)); });
  std::thread reader([&host] { read_input(host); });
  const int status = pavo::entry::run_windowed(host, std::move(keychain));
  if (status != 0) {
    // Start-up failed: nothing will answer the reader, so end here.
    std::fflush(stdout);
    std::_Exit(status);
  }
  reader.join();
  return 0;
}
