// Which calls the page may make at all. The application's one capability
// names permissions; the permissions come from the application's own
// manifest (one allow and one deny permission per grantable command) and the
// framework's window manifest; resolving the capability gives the access
// table that the host consults before any code of a command runs. Everything
// here is fixed at build time and parsed once at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace pavo {

// A pattern over page URLs: a scheme, an exact host, the default port, and a
// path with "*" wildcards; query strings and fragments always match.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string path;  // e.g. "/*"
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                     // pages of the application's own assets
  std::vector<std::string> remote_urls;   // URL patterns of remote pages
  std::vector<std::string> windows;       // label patterns
  std::vector<std::string> webviews;      // label patterns
  std::vector<std::string> permissions;   // references, "module:perm" or bare for the application's
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionManifest {
  std::map<std::string, Permission> permissions;  // by identifier, bytewise order
};

struct CommandAccessEntry {
  enum class Context { local, remote };
  Context context = Context::remote;
  std::optional<UrlPattern> url;              // remote only
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandAccessEntry>> allowed_commands;
  std::map<std::string, std::vector<CommandAccessEntry>> denied_commands;
  bool has_app_manifest = true;  // the application's commands are checked like the framework's
  std::map<std::string, PermissionManifest> manifests;

  // The check for one call: refused when denied, when the command has no
  // entry, or when no entry matches the calling page and window.
  bool allows(std::string_view command, const platform::CallerInfo& caller) const;
};

namespace access_control {

inline constexpr std::string_view kCapabilityId = "pavo-desktop-drop-read";
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The 69 commands of the command table that the capability grants, in the
// capability's order. The acceptance fixture is deliberately not among them.
const std::vector<std::string_view>& grantable_commands();

// "allow-"/"deny-" and the command's name with "_" written as "-".
std::string permission_id(std::string_view prefix, std::string_view command);

// The capability for pages on `page_host`, with its 71 permission references.
Capability desktop_capability(std::string_view page_host);
// The application's manifest: an allow and a deny permission per grantable command.
PermissionManifest application_manifest();
// The framework window module's permissions that the capability can name.
PermissionManifest window_manifest();

// Resolves the capability against the manifests (keyed "__app-acl__" and by
// module, e.g. "core:window"); an error text when a reference, a URL pattern
// or a label pattern does not parse or names nothing.
std::expected<CommandAccessTable, std::string> resolve(const Capability& capability,
                                                       std::map<std::string, PermissionManifest> manifests);

// The application's table for pages on `page_host`.
std::expected<CommandAccessTable, std::string> build_access_table(std::string_view page_host);

// Lowercase ASCII letters, digits and inner hyphens, in ":"-separated parts,
// at most 116 bytes.
bool valid_permission_identifier(std::string_view identifier);

std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view pattern);
bool url_matches(const UrlPattern& pattern, std::string_view url);
// "*" matches any run of bytes, "?" one byte; everything else matches itself.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace access_control
}  // namespace pavo
