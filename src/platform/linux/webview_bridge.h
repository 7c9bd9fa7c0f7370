// The page's side of the command bridge, and the messages that cross it.
//
// Two scripts go into the top frame of the window's web view at document
// start. The page script, in the page's own world, defines
// `window.pavoDesktop.invoke(command, args)`: it hands each call to the relay
// as a DOM event and settles the call's promise when the answer comes back
// the same way. The relay runs in a script world of its own, which the page
// cannot reach into: it alone can post to the native message handler, and it
// adds the URL of its own document, read where the page cannot forge it. So
// the access check judges every call by the document that made it, and no
// other frame or world has a way to the handler at all.
//
// Answers go back by evaluating a script in the relay's world. Each document
// gets a random id in the relay, and an answer is delivered only to the
// document whose id it carries: a page that replaced the caller in the same
// frame never receives the caller's answers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace pavo::webview_bridge {

// The script world of the relay and the name of the message handler in it.
inline constexpr std::string_view kWorldName = "pavo-bridge";
inline constexpr std::string_view kHandlerName = "pavo";

// The script for the page's world.
const std::string& page_script();
// The script for the relay's world.
const std::string& relay_script();

// One call as the relay posts it.
struct BridgeMessage {
  std::string document;  // the calling document's id
  std::uint64_t id = 0;  // the call's number within that document
  std::string command;
  std::string args;      // the arguments object as JSON text
  std::string url;       // the calling document's URL
};

// Reads a message of the relay; an error text for anything else.
std::expected<BridgeMessage, std::string> parse_message(std::string_view text);

// The script, for the relay's world, that settles call `id` of `document`
// with `reply`: a JSON value, a rejection with the error string, or the
// bytes of a binary body, which the page receives as an ArrayBuffer.
std::string answer_script(std::string_view document, std::uint64_t id, const platform::Reply& reply);

// The origin of an http or https URL as a document reports it
// (`location.origin`): the scheme and host in lower case, and the port when
// it is not the scheme's default. Nothing for any other URL.
std::optional<std::string> origin_of(std::string_view url);

// `script` wrapped so that it runs only in a document of `origin`; the test
// reads `location`, which no script of the page can redefine.
std::string only_in_origin(std::string_view origin, std::string_view script);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The local paths of the file URIs of a `text/uri-list` (comments and other
// schemes are skipped), in their order.
std::vector<std::filesystem::path> paths_of_uri_list(std::string_view uri_list);

}  // namespace pavo::webview_bridge
