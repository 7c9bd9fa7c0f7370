/*
 * Carries calls from a web page to native code and the replies back to the page. A call travels as
 * a page event, a message posted by the relay, and a BridgeMessage from parse_message; its reply
 * returns through answer_script, the relay's global function and a second page event that settles
 * the promise. Arguments and values cross as JSON text inside JSON text, so the relay never has to
 * parse them. Pending calls live in the page script's map and the document id in the relay, while
 * the C++ side keeps nothing per call. The remaining functions stand alone: they derive origins,
 * guard scripts by origin, encode base64 and turn URI lists into paths.
 */
#include "platform/linux/webview_bridge.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/json.h"

namespace pavo::webview_bridge {
namespace {

// Everything the page script uses is taken at document start, before any
// script of the page runs, so later changes to the page's globals cannot
// bend the bridge.
constexpr std::string_view kPageScript = R"js((() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'pavoDesktop')) return;
  const requestEvent = 'pavo-desktop-ipc-request';
  const answerEvent = 'pavo-desktop-ipc-answer';
  const apply = Reflect.apply;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const PromiseCtor = Promise;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const fromBase64 = atob;
  const charCode = String.prototype.charCodeAt;
  const Bytes = Uint8Array;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  const pending = new Map();
  let next = 1;

  const toArrayBuffer = (text) => {
    const raw = fromBase64(text);
    const bytes = new Bytes(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = apply(charCode, raw, [i]);
    return bytes.buffer;
  };

  apply(listen, window, [answerEvent, (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    let answer;
    try { answer = parse(detail); } catch (_) { return; }
    const call = apply(mapGet, pending, [answer[0]]);
    if (call === undefined) return;
    apply(mapDelete, pending, [answer[0]]);
    try {
      if (answer[1] === 'value') call.resolve(parse(answer[2]));
      else if (answer[1] === 'binary') call.resolve(toArrayBuffer(answer[2]));
      else call.reject(answer[2]);
    } catch (_) {
      call.reject('the answer could not be read');
    }
  }]);

  const invoke = (command, args) => new PromiseCtor((resolve, reject) => {
    if (typeof command !== 'string') { reject('the command name must be a string'); return; }
    let text;
    try { text = stringify(args === undefined ? {} : args); } catch (_) { text = undefined; }
    if (typeof text !== 'string') { reject('the arguments of ' + command + ' cannot be sent as JSON'); return; }
    const id = next++;
    apply(mapSet, pending, [id, { resolve, reject }]);
    apply(dispatch, window, [new Custom(requestEvent, { detail: stringify({ id, command, args: text }) })]);
  });

  Object.defineProperty(window, 'pavoDesktop', {
    value: Object.freeze({ invoke }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)js";

// The relay checks the shape of each event itself, because any script of the page can dispatch one
// under the same name. A malformed event is dropped with no answer, since it may lack an id to
// answer to. In a subframe, or without the message handler, the script returns before it defines
// the answer function.
constexpr std::string_view kRelayScript = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.pavo;
  if (!handler || window.top !== window) return;
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  const documentId = Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
  // A name with half of a surrogate pair has no UTF-8 form: it would make
  // the message unreadable and leave the call unanswered. Such halves become
  // U+FFFD, so the call is refused as an unknown name.
  const encoder = new TextEncoder(), decoder = new TextDecoder();
  const wellFormed = (text) => decoder.decode(encoder.encode(text));

  window.addEventListener('pavo-desktop-ipc-request', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    let request;
    try { request = JSON.parse(detail); } catch (_) { return; }
    if (request === null || typeof request !== 'object' || !Number.isSafeInteger(request.id) || request.id < 0 ||
        typeof request.command !== 'string' || typeof request.args !== 'string') return;
    handler.postMessage(JSON.stringify({
      document: documentId, id: request.id, command: wellFormed(request.command), args: request.args,
      url: window.location.href,
    }));
  });

  globalThis.__pavoDesktopAnswer = (target, answer) => {
    if (target !== documentId) return;
    window.dispatchEvent(new CustomEvent('pavo-desktop-ipc-answer', { detail: answer }));
  };
})();
)js";

// A JS string literal of `text` (JSON's escapes; invalid UTF-8 replaced).
std::string string_literal(std::string_view text) { return json::compact(json::OrderedJson(std::string(text))); }

}  // namespace

const std::string& page_script() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string script(kPageScript);
  return script;
}

const std::string& relay_script() {
  static const std::string script(kRelayScript);
  return script;
}

// The five reads are not checked one by one: finish() tells afterwards whether the object was as
// expected, so no field of the message may be used before it has succeeded.
std::expected<BridgeMessage, std::string> parse_message(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value) return std::unexpected("not a JSON message: " + std::string(json::read_error_text(value.error())));
  json::ObjectReader reader(*value);
  BridgeMessage m;
  m.document = reader.string("document");
  m.id = reader.u64("id");
  m.command = reader.string("command");
  m.args = reader.string("args");
  m.url = reader.string("url");
  if (!reader.finish()) return std::unexpected("not a bridge message (member `" + reader.fault_key() + "`)");
  // An empty string passes as a string member, but the relay's ids are 32 hex digits, so an answer
  // to an empty id would reach no document.
  if (m.document.empty()) return std::unexpected("not a bridge message (no document)");
  return m;
}

std::optional<std::string> origin_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so only a colon behind the closing bracket starts a port.
  // In `[::1]:8080` the bracket is at 4 and the last colon at 5, which gives port 8080; in `[::1]`
  // the last colon is at 2, so there is no port.
  const std::size_t close = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string origin = scheme + "://";
  for (char c : host) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view default_port = scheme == "https" ? "443" : "80";
  if (!port.empty() && port != default_port) origin.append(":").append(port);
  return origin;
}

// The comparison is exact, so `origin` must have the form that origin_of returns. The script ends
// up inside a block, which keeps its `let` and `const` declarations local to it.
std::string only_in_origin(std::string_view origin, std::string_view script) {
  std::string out = "if (window.location.origin === " + string_literal(origin) + ") {\n";
  out.append(script);
  // The line break keeps a `//` comment on the script's last line from swallowing the closing
  // brace.
  out.append("\n}");
  return out;
}

std::string answer_script(std::string_view document, std::uint64_t id, const platform::Reply& reply) {
  // The answer is an array of id, kind and payload. A JSON value is itself stored as text: the
  // value {"a":1} for call 7 becomes [7,"value","{\"a\":1}"], and the page parses the array first
  // and the payload second.
  json::OrderedJson answer = json::OrderedJson::array();
  answer.push_back(id);
  switch (reply.kind) {
    case platform::Reply::Kind::value:
      answer.push_back("value");
      answer.push_back(json::compact(reply.value));
      break;
    case platform::Reply::Kind::error:
      answer.push_back("error");
      answer.push_back(reply.text);
      break;
    case platform::Reply::Kind::binary:
      answer.push_back("binary");
      answer.push_back(base64(reply.text));
      break;
  }
  // The test before the call makes the script do nothing in a document where the relay defined no
  // answer function. Both arguments go in as string literals, so quotes and line breaks in a reply
  // cannot end the call early.
  return "globalThis.__pavoDesktopAnswer && globalThis.__pavoDesktopAnswer(" + string_literal(document) + ", " +
         string_literal(json::compact(answer)) + ");";
}

// Each group of three bytes forms a 24-bit number that is written as four 6-bit digits: `Man` is
// 0x4D616E, which gives 19, 22, 5 and 46, or `TWFu`.
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is the exact output length, rounded up to whole groups: 4 bytes give 6 / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first; a negative char would otherwise extend its sign
    // over the bits of its neighbours.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes can be left over. The missing ones count as zero bits and `=` fills the group
  // to four characters: `M` gives `TQ==` and `Ma` gives `TWE=`.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += rest == 2 ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<std::filesystem::path> paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::filesystem::path> paths;
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string text(uri_list);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> uris(g_uri_list_extract_uris(text.c_str()), g_strfreev);
  if (!uris) return paths;
  for (gchar** uri = uris.get(); *uri != nullptr; ++uri) {
    // Only local files: another scheme, or a file on another host, has no
    // path here.
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(*uri, &host, nullptr);
    const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0 ||
                       g_ascii_strcasecmp(host, g_get_host_name()) == 0;
    if (file != nullptr && local) paths.emplace_back(std::string(file));
    // Both strings belong to this loop and are freed on every pass, null or not; the path already
    // holds its own copy.
    g_free(host);
    g_free(file);
  }
  return paths;
}

}  // namespace pavo::webview_bridge
