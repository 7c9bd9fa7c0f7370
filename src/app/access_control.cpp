/*
 * Decides which commands a page may call, by turning a list of command names into a lookup table
 * and testing each call against it. build_access_table makes a capability and two manifests, and
 * resolve joins them: a permission that the capability references must be found in a manifest, and
 * its commands become keys of the table. CommandAccessTable::allows then looks a command up and
 * compares the caller's page and labels with the entries stored there. URLs and URL patterns are
 * first brought to one form, with scheme and host in lowercase, so their match is plain equality
 * plus a wildcard path.
 */
#include "app/access_control.h"

#include <algorithm>

namespace pavo {
namespace access_control {
namespace {

// Must equal the part before the last colon of the window references in desktop_capability,
// because resolve finds the manifest by that text; a mismatch makes the whole table fail to build.
constexpr std::string_view kWindowModule = "core:window";

// Works on ASCII whatever the locale and leaves bytes above 0x7F as they are; std::tolower is not
// defined for negative char values.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// The first byte has to be a letter, so the empty test must come before s[0] is read.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

// Takes lowercase only, so the host is lowered before this is asked. A colon or an asterisk fails,
// which is why a pattern can name neither a port nor a wildcard host.
bool valid_host(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// An unknown scheme gives no value, so parse_url keeps any port such a URL states and url_matches
// then refuses it.
std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return std::nullopt;
}

// As parse_url returns it, scheme and host are lowercase, the path keeps its case and is not
// empty, and the port has no leading zeros.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;  // empty for the scheme's default
  std::string path;
};

// A URL in the form a web view reports it. Anything unusual (white space,
// control bytes, backslashes before the query, a missing "//") is refused
// rather than guessed at. A web view leaves a backslash of the query or the
// fragment as it stands; there it plays no part in the match.
std::optional<ParsedUrl> parse_url(std::string_view url) {
  // Without a query or fragment this is npos, which is above every index, so the loop then refuses
  // a backslash anywhere in the URL.
  const std::size_t query_or_fragment = url.find_first_of("?#");
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto b = static_cast<unsigned char>(url[i]);
    if (b <= 0x20 || b == 0x7F || (url[i] == '\\' && i < query_or_fragment)) return std::nullopt;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return std::nullopt;
  ParsedUrl out;
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information ends at the last @: for an authority written one@two the host is two, and the
  // text before it cannot pass for the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host holds colons of its own, so it is cut at the bracket: [a:b]:8443 gives host
  // [a:b] and port 8443, where a split at the first colon would give the host as [a.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return std::nullopt;
  // An empty port passes, so a host followed by a bare colon counts as using the default port.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  out.host = lower(host);
  out.port = std::string(port);
  // Needs the leading zeros gone first: for https, 0443 becomes 443 and is cleared here, so
  // url_matches has only to test for an empty port. 8443 stays and does not match.
  if (auto def = default_port(out.scheme); def && out.port == *def) out.port.clear();
  const auto path_end = rest.find_first_of("?#");
  out.path = std::string(rest.substr(0, path_end));
  if (out.path.empty()) out.path = "/";
  return out;
}

// Turns core:window into window, the form resolve puts into a plugin command key; a key without
// the prefix comes back unchanged.
std::string module_name(std::string_view manifest_key) {
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return std::string(manifest_key);
}

// The capability's order, without the two window permissions.
const std::vector<std::string_view> kGrantable = {
    "pavo_connect_status",
    "pavo_connect_setup_status",
    "pavo_connect_setup_save",
    "pavo_connect_setup_recover",
    "pavo_connect_start",
    "pavo_connect_stop",
    "pavo_sdk_system_check",
    "pavo_sdk_install_tool",
    "pavo_sdk_install_status",
    "pavo_sdk_install",
    "pavo_sdk_materialize_smoke_env",
    "pavo_sdk_lifecycle_status",
    "pavo_sdk_update",
    "pavo_sdk_rollback",
    "pavo_sdk_open_workspace",
    "pavo_sdk_credential_status",
    "pavo_sdk_ensure_keypair",
    "pavo_sdk_store_api_key",
    "pavo_sdk_clear_api_key",
    "pavo_write_password_status",
    "pavo_write_password_set",
    "pavo_write_authorization_status",
    "pavo_write_authorization_activate",
    "pavo_write_authorization_revoke",
    "pavo_ignore_list",
    "pavo_ignore_add",
    "pavo_ignore_replace",
    "pavo_ignore_remove",
    "pavo_vellum_chronicle",
    "pavo_vellum_verify",
    "pavo_vellum_export_history",
    "pavo_vellum_import_history",
    "pavo_vellum_capture_state",
    "pavo_vellum_list_states",
    "pavo_vellum_rename_state",
    "pavo_vellum_delete_state_reference",
    "pavo_vellum_compare_states",
    "pavo_vellum_compare_state_to_now",
    "pavo_vellum_read_comparison_file",
    "pavo_vellum_list_timelines",
    "pavo_vellum_active_timeline",
    "pavo_vellum_create_timeline",
    "pavo_vellum_update_timeline_head",
    "pavo_vellum_archive_timeline",
    "pavo_vellum_git_coexistence",
    "pavo_vellum_merge_preview",
    "pavo_vellum_merge_resolve",
    "pavo_vellum_merge_endpoints",
    "pavo_vellum_merge_state_preview",
    "pavo_vellum_merge_materialization_prepare",
    "pavo_vellum_merge_materialization_execute",
    "pavo_vellum_restore_preview",
    "pavo_vellum_restore_status",
    "pavo_vellum_restore_discard_preview",
    "pavo_vellum_restore_execute",
    "pavo_vellum_restore_history",
    "pavo_vellum_restore_undo_preview",
    "pavo_vellum_recover_current_timeline",
    "pavo_vellum_switch_timeline",
    "read_pavo_drop_file",
    "pavo_global_semantic_lookup",
    "pavo_global_semantic_upsert",
    "pavo_project_runtime_projection_write",
    "pavo_project_materialization_projection_write",
    "select_pavo_workspace",
    "refresh_pavo_workspace",
    "start_pavo_workspace_watcher",
    "stop_pavo_workspace_watcher",
    "restart_pavo_app",
};

}  // namespace

const std::vector<std::string_view>& grantable_commands() { return kGrantable; }

// Prefix allow with set_size gives allow-set-size. Two commands that differ only in _ against -
// would get the same id.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Leaves webviews empty, so the window label main alone decides in allows. The host must pass
// valid_host once lowercased; one with a port makes resolve return an error.
Capability desktop_capability(std::string_view page_host) {
  Capability c;
  c.identifier = std::string(kCapabilityId);
  c.description =
      "Allows the PAVO desktop webview to use the dedicated file-drop read and local semantic-store commands.";
  c.local = false;
  c.remote_urls = {"https://" + std::string(page_host) + "/*"};
  c.windows = {"main"};
  for (std::size_t i = 0; i < kGrantable.size(); ++i) {
    // Index 6 is pavo_sdk_system_check, so the window permissions land right after
    // pavo_connect_stop. A command inserted earlier shifts that place, and a list of six or fewer
    // would drop both. The position shows only in the capability's own list, as the table is keyed
    // by command.
    if (i == 6) {
      c.permissions.push_back("core:window:allow-set-size");
      c.permissions.push_back("core:window:allow-set-min-size");
    }
    c.permissions.push_back(permission_id("allow", kGrantable[i]));
  }
  return c;
}

// Only ids that a capability references take effect, so the deny half stays idle until one is
// named. emplace keeps the first of two equal ids, so a later command with the same id would get
// no permission.
PermissionManifest application_manifest() {
  PermissionManifest m;
  for (std::string_view command : kGrantable) {
    Permission allow{permission_id("allow", command), {std::string(command)}, {}};
    Permission deny{permission_id("deny", command), {}, {std::string(command)}};
    m.permissions.emplace(allow.identifier, allow);
    m.permissions.emplace(deny.identifier, deny);
  }
  return m;
}

// Commands are named bare here; resolve adds the module, so set_size becomes
// plugin:window|set_size in the table.
PermissionManifest window_manifest() {
  PermissionManifest m;
  for (std::string_view command : {"set_size", "set_min_size"}) {
    Permission allow{permission_id("allow", command), {std::string(command)}, {}};
    Permission deny{permission_id("deny", command), {}, {std::string(command)}};
    m.permissions.emplace(allow.identifier, allow);
    m.permissions.emplace(deny.identifier, deny);
  }
  return m;
}

// Checks the text between colons part by part: core, window and allow-set-size for
// core:window:allow-set-size. A leading, trailing or doubled colon yields an empty part and fails.
// Underscores are refused too, so no reference can spell out kAppManifestKey, and the
// application's permissions are reached by a bare id.
bool valid_permission_identifier(std::string_view id) {
  if (id.empty() || id.size() > 116) return false;
  std::size_t start = 0;
  while (true) {
    const auto end = id.find(':', start);
    const std::string_view part = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part.front() == '-' || part.back() == '-') return false;
    for (char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The first slash after the host stays in the path, so a pattern's path starts with a slash just
// as a parsed URL's does.
std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view pattern) {
  const auto sep = pattern.find("://");
  if (sep == std::string_view::npos || !valid_scheme(pattern.substr(0, sep)))
    return std::unexpected("URL pattern `" + std::string(pattern) + "` has no scheme");
  UrlPattern out;
  out.scheme = lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected("URL pattern `" + std::string(pattern) + "` has no path");
  out.host = lower(rest.substr(0, slash));
  out.path = std::string(rest.substr(slash));
  if (!valid_host(out.host)) return std::unexpected("URL pattern `" + std::string(pattern) + "` has no valid host");
  // A URL's path is cut before its query or fragment, so a # here could never match, and a ? would
  // reach label_matches as a one-byte wildcard.
  if (out.path.find_first_of("?#") != std::string::npos)
    return std::unexpected("URL pattern `" + std::string(pattern) + "` has a query or fragment");
  return out;
}

// Remembers only the latest star. When bytes differ later, it goes back there, lets the star take
// one more byte and tries again: for a*bc on abbc the star first takes nothing, c fails against
// the second b, then the star takes one b and the rest fits. A slash is an ordinary byte, so a
// star in a path can run across segments.
bool label_matches(std::string_view pattern, std::string_view label) {
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A URL that parse_url refuses matches nothing. The pattern has no port field, so the parsed port
// must have been the scheme's default.
bool url_matches(const UrlPattern& pattern, std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && parsed->scheme == pattern.scheme && parsed->host == pattern.host && parsed->port.empty() &&
         label_matches(pattern.path, parsed->path);
}

// Builds the entries once, then copies that list under each command of each referenced permission.
// The first bad pattern or unknown reference ends it with an error, so no partly filled table is
// returned.
std::expected<CommandAccessTable, std::string> resolve(const Capability& capability,
                                                       std::map<std::string, PermissionManifest> manifests) {
  std::vector<CommandAccessEntry> entries;
  for (const std::string& w : capability.windows) {
    if (w.empty()) return std::unexpected("empty window pattern in capability " + capability.identifier);
  }
  for (const std::string& w : capability.webviews) {
    if (w.empty()) return std::unexpected("empty webview pattern in capability " + capability.identifier);
  }
  if (capability.local) {
    entries.push_back(CommandAccessEntry{CommandAccessEntry::Context::local, std::nullopt, capability.windows,
                                         capability.webviews, std::nullopt});
  }
  for (const std::string& text : capability.remote_urls) {
    auto pattern = parse_url_pattern(text);
    if (!pattern) return std::unexpected(pattern.error());
    entries.push_back(CommandAccessEntry{CommandAccessEntry::Context::remote, *pattern, capability.windows,
                                         capability.webviews, std::nullopt});
  }

  CommandAccessTable table;
  for (const std::string& reference : capability.permissions) {
    if (!valid_permission_identifier(reference))
      return std::unexpected("invalid permission identifier `" + reference + "`");
    // The module key can hold a colon itself, so the last one splits: core:window:allow-set-size
    // gives core:window and allow-set-size.
    const auto colon = reference.rfind(':');
    const std::string key = colon == std::string::npos ? std::string(kAppManifestKey) : reference.substr(0, colon);
    const std::string id = colon == std::string::npos ? reference : reference.substr(colon + 1);
    auto manifest = manifests.find(key);
    if (manifest == manifests.end()) return std::unexpected("permission `" + reference + "` names no known module");
    auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end())
      return std::unexpected("permission `" + reference + "` not found");
    const bool app = key == kAppManifestKey;
    auto command_key = [&](const std::string& command) {
      return app ? command : "plugin:" + module_name(key) + "|" + command;
    };
    for (const std::string& command : permission->second.allowed_commands) {
      auto& list = table.allowed_commands[command_key(command)];
      list.insert(list.end(), entries.begin(), entries.end());
    }
    for (const std::string& command : permission->second.denied_commands) {
      // The key is created even when entries is empty, and allows looks only at the key of a
      // denied command, so a denial holds for every page and window.
      auto& list = table.denied_commands[command_key(command)];
      list.insert(list.end(), entries.begin(), entries.end());
    }
  }
  // Has to be read before the next line moves the manifests away.
  table.has_app_manifest = manifests.contains(std::string(kAppManifestKey));
  table.manifests = std::move(manifests);
  return table;
}

std::expected<CommandAccessTable, std::string> build_access_table(std::string_view page_host) {
  std::map<std::string, PermissionManifest> manifests;
  manifests.emplace(std::string(kAppManifestKey), application_manifest());
  manifests.emplace(std::string(kWindowModule), window_manifest());
  return resolve(desktop_capability(page_host), std::move(manifests));
}

}  // namespace access_control

// A denial wins before any allowed entry is looked at. After that, a single entry must fit both
// the page and a label, where either the window or the webview label is enough. A local page never
// fits a remote entry, even if its URL would match.
bool CommandAccessTable::allows(std::string_view command, const platform::CallerInfo& caller) const {
  if (denied_commands.contains(std::string(command))) return false;
  auto it = allowed_commands.find(std::string(command));
  if (it == allowed_commands.end()) return false;
  for (const CommandAccessEntry& entry : it->second) {
    const bool context_ok = caller.local_page
                                ? entry.context == CommandAccessEntry::Context::local
                                : entry.context == CommandAccessEntry::Context::remote && entry.url &&
                                      access_control::url_matches(*entry.url, caller.url);
    if (!context_ok) continue;
    // any_of over an empty list is false, so an entry without patterns of either kind admits no
    // caller.
    const bool window_ok = std::any_of(entry.window_patterns.begin(), entry.window_patterns.end(),
                                       [&](const std::string& p) { return access_control::label_matches(p, caller.window_label); });
    const bool webview_ok = std::any_of(entry.webview_patterns.begin(), entry.webview_patterns.end(),
                                        [&](const std::string& p) { return access_control::label_matches(p, caller.webview_label); });
    if (window_ok || webview_ok) return true;
  }
  return false;
}

}  // namespace pavo
