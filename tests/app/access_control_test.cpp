/*
 * Checks who may call which command. The access table is built for the configured page host, its
 * keys are compared with a written-out list, and callers that differ in URL, window or origin are
 * then put to allows. Further tests look at what the table is made from: the manifests that define
 * permissions, the capability that picks among them, and resolve, which turns both into a table or
 * an error. The tests share only the host, so their order does not matter.
 */
#include "app/access_control.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "app/app_config.h"

namespace pavo {
namespace {

using platform::CallerInfo;

const std::string kHost(app_config::page_host());

std::string upper(std::string text) {
  // toupper is undefined for a negative value other than EOF, which a plain char above 0x7F may
  // become, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

CallerInfo page(std::string url, std::string window = "main") {
  CallerInfo c;
  c.window_label = window;
  c.webview_label = window;
  c.url = std::move(url);
  return c;
}

CommandAccessTable table() {
  auto t = access_control::build_access_table(kHost);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  // After a failed build the test goes on with an empty table instead of reading a value that is
  // not there; the failure is already recorded above.
  return t.value_or(CommandAccessTable{});
}

TEST(AccessControl, TableAllowsExactlyTheSeventyOneKeys) {
  // Compared element by element with the map's keys, so a new command goes in at its bytewise
  // place, not at the end: compare_state_to_now stands before compare_states because '_' (0x5F) is
  // less than 's' (0x73).
  const std::vector<std::string> expected = {
      "pavo_connect_setup_recover", "pavo_connect_setup_save", "pavo_connect_setup_status", "pavo_connect_start",
      "pavo_connect_status", "pavo_connect_stop", "pavo_global_semantic_lookup", "pavo_global_semantic_upsert",
      "pavo_ignore_add", "pavo_ignore_list", "pavo_ignore_remove", "pavo_ignore_replace",
      "pavo_project_materialization_projection_write", "pavo_project_runtime_projection_write",
      "pavo_sdk_clear_api_key", "pavo_sdk_credential_status", "pavo_sdk_ensure_keypair", "pavo_sdk_install",
      "pavo_sdk_install_status", "pavo_sdk_install_tool", "pavo_sdk_lifecycle_status",
      "pavo_sdk_materialize_smoke_env", "pavo_sdk_open_workspace", "pavo_sdk_rollback", "pavo_sdk_store_api_key",
      "pavo_sdk_system_check", "pavo_sdk_update", "pavo_vellum_active_timeline", "pavo_vellum_archive_timeline",
      "pavo_vellum_capture_state", "pavo_vellum_chronicle", "pavo_vellum_compare_state_to_now",
      "pavo_vellum_compare_states", "pavo_vellum_create_timeline", "pavo_vellum_delete_state_reference",
      "pavo_vellum_export_history", "pavo_vellum_git_coexistence", "pavo_vellum_import_history",
      "pavo_vellum_list_states", "pavo_vellum_list_timelines", "pavo_vellum_merge_endpoints",
      "pavo_vellum_merge_materialization_execute", "pavo_vellum_merge_materialization_prepare",
      "pavo_vellum_merge_preview", "pavo_vellum_merge_resolve", "pavo_vellum_merge_state_preview",
      "pavo_vellum_read_comparison_file", "pavo_vellum_recover_current_timeline", "pavo_vellum_rename_state",
      "pavo_vellum_restore_discard_preview", "pavo_vellum_restore_execute", "pavo_vellum_restore_history",
      "pavo_vellum_restore_preview", "pavo_vellum_restore_status", "pavo_vellum_restore_undo_preview",
      "pavo_vellum_switch_timeline", "pavo_vellum_update_timeline_head", "pavo_vellum_verify",
      "pavo_write_authorization_activate", "pavo_write_authorization_revoke", "pavo_write_authorization_status",
      "pavo_write_password_set", "pavo_write_password_status", "plugin:window|set_min_size",
      "plugin:window|set_size", "read_pavo_drop_file", "refresh_pavo_workspace", "restart_pavo_app",
      "select_pavo_workspace", "start_pavo_workspace_watcher", "stop_pavo_workspace_watcher"};
  const CommandAccessTable t = table();
  std::vector<std::string> keys;
  for (const auto& [key, entries] : t.allowed_commands) {
    keys.push_back(key);
    // Has to stop the test on a wrong count, because front of an empty list is undefined.
    ASSERT_EQ(entries.size(), 1u) << key;
    const CommandAccessEntry& e = entries.front();
    EXPECT_EQ(e.context, CommandAccessEntry::Context::remote);
    ASSERT_TRUE(e.url.has_value());
    EXPECT_EQ(e.url->scheme, "https");
    EXPECT_EQ(e.url->host, kHost);
    EXPECT_EQ(e.url->path, "/*");
    EXPECT_EQ(e.window_patterns, std::vector<std::string>{"main"});
    // Without webview patterns the webview label is not looked at, so a webview named "other"
    // passes in a later test.
    EXPECT_TRUE(e.webview_patterns.empty());
    EXPECT_FALSE(e.scope.has_value());
  }
  EXPECT_EQ(keys, expected);  // the map is in bytewise order
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_TRUE(t.has_app_manifest);

  // Every key passes from the hosted page in the window "main", whatever the path or query.
  for (const std::string& key : expected) {
    EXPECT_TRUE(t.allows(key, page("https://" + kHost + "/de/pavo?extension=pavo&start=1"))) << key;
    EXPECT_TRUE(t.allows(key, page("https://" + kHost + "/other/page?x=1#frag"))) << key;
  }
}

TEST(AccessControl, ApplicationManifestHasAnAllowAndADenyPerGrantableCommand) {
  const PermissionManifest m = access_control::application_manifest();
  EXPECT_EQ(access_control::grantable_commands().size(), 69u);
  EXPECT_EQ(m.permissions.size(), 138u);
  // The identifier is "allow-" or "deny-" and the command with '_' turned into '-'. A missing one
  // makes at throw, which fails the test.
  const Permission& allow = m.permissions.at("allow-pavo-vellum-capture-state");
  EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{"pavo_vellum_capture_state"});
  EXPECT_TRUE(allow.denied_commands.empty());
  const Permission& deny = m.permissions.at("deny-read-pavo-drop-file");
  EXPECT_EQ(deny.denied_commands, std::vector<std::string>{"read_pavo_drop_file"});
  EXPECT_TRUE(deny.allowed_commands.empty());
  EXPECT_FALSE(m.permissions.contains("allow-pavo-vellum-acceptance-corruption-fixture"));

  const Capability c = access_control::desktop_capability(kHost);
  EXPECT_EQ(c.identifier, "pavo-desktop-drop-read");
  // The 69 grantable commands plus two of core:window, the same 71 that become keys of the table.
  // It must hold before the fixed positions below are read.
  ASSERT_EQ(c.permissions.size(), 71u);
  EXPECT_EQ(c.permissions[0], "allow-pavo-connect-status");
  EXPECT_EQ(c.permissions[6], "core:window:allow-set-size");
  EXPECT_EQ(c.permissions[7], "core:window:allow-set-min-size");
  EXPECT_EQ(c.permissions.back(), "allow-restart-pavo-app");
  // A set drops duplicates, so the equal size proves that no permission is listed twice.
  EXPECT_EQ(std::set<std::string>(c.permissions.begin(), c.permissions.end()).size(), 71u);
}

TEST(AccessControl, RefusesEveryOtherCallerAndCommand) {
  const CommandAccessTable t = table();
  // This address passes in the first test, so in the rows that use it only the command, the window
  // label or the local flag can cause the refusal.
  const std::string start = "https://" + kHost + "/de/pavo?extension=pavo&start=1";
  struct Case {
    std::string command;
    CallerInfo caller;
  };
  CallerInfo local = page(start);
  local.local_page = true;
  CallerInfo other_webview = page(start);
  other_webview.webview_label = "other";  // the webview label plays no part
  // The first rows ask for wrong commands from the right page: one more letter, another case or a
  // trailing space is enough to miss. The others ask for a granted command from a wrong place. The
  // page host must be the URL's real host, not a prefix of it, a path or text behind "?". With a
  // backslash before "@", one reader takes it as "/" and sees the page host, another sees
  // evil.example, so such a URL is refused.
  const Case refused[] = {
      {"pavo_vellum_acceptance_corruption_fixture", page(start)},
      {"pavo_vellum_capture_statee", page(start)},
      {"PAVO_VELLUM_CAPTURE_STATE", page(start)},
      {"read_pavo_drop_file ", page(start)},
      {"plugin:window|set_position", page(start)},
      {"plugin:window|close", page(start)},
      {"plugin:event|listen", page(start)},
      {"", page(start)},
      {"read_pavo_drop_file", page("https://evil.example/de/pavo")},
      {"read_pavo_drop_file", page("https://" + kHost + ".evil.example/")},
      {"read_pavo_drop_file", page("https://evil.example/" + kHost)},
      {"read_pavo_drop_file", page("http://" + kHost + "/de/pavo")},
      {"read_pavo_drop_file", page("https://" + kHost + ":8443/de/pavo")},
      {"read_pavo_drop_file", page("wss://" + kHost + "/")},
      {"read_pavo_drop_file", page("https:" + kHost + "/de/pavo")},
      {"read_pavo_drop_file", page("https://" + kHost + "\\@evil.example/")},
      {"read_pavo_drop_file", page("https://" + kHost + "\\@evil.example/?a=\\")},
      {"read_pavo_drop_file", page("https://evil.example?\\@" + kHost + "/")},
      {"read_pavo_drop_file", page("about:blank")},
      {"read_pavo_drop_file", page("")},
      {"read_pavo_drop_file", local},
      {"read_pavo_drop_file", page(start, "Main")},
      {"read_pavo_drop_file", page(start, "main2")},
      {"read_pavo_drop_file", page(start, "")},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(t.allows(c.command, c.caller)) << c.command << " from " << c.caller.url << " in "
                                                 << c.caller.window_label;
  }
  const Case allowed[] = {
      {"read_pavo_drop_file", other_webview},
      {"read_pavo_drop_file", page("https://" + kHost)},
      {"read_pavo_drop_file", page("HTTPS://" + upper(kHost) + "/")},  // URLs ignore the case of scheme and host
      {"read_pavo_drop_file", page("https://" + kHost + ":443/x")},
      {"read_pavo_drop_file", page("https://user@" + kHost + "/x")},
      // A web view reports a backslash of the query or fragment unchanged.
      {"read_pavo_drop_file", page("https://" + kHost + "/de/pavo?p=C:\\Users\\x#f\\g")},
  };
  for (const Case& c : allowed) {
    EXPECT_TRUE(t.allows(c.command, c.caller)) << c.command << " from " << c.caller.url;
  }
}

TEST(AccessControl, ResolutionFailsOnBadReferencesAndPatterns) {
  // The key is the module part of a permission name: core:window:allow-set-size belongs to
  // core:window, and a name without a module to the application's own manifest.
  auto manifests = [] {
    std::map<std::string, PermissionManifest> m;
    m.emplace("__app-acl__", access_control::application_manifest());
    m.emplace("core:window", access_control::window_manifest());
    return m;
  };
  struct Case {
    const char* why;
    void (*edit)(Capability&);
  };
  // Each row spoils the desktop capability in one place. A URL pattern needs its path written out,
  // although a caller's URL without one is accepted above.
  const Case cases[] = {
      {"uppercase identifier", [](Capability& c) { c.permissions.push_back("allow-Read"); }},
      {"underscore identifier", [](Capability& c) { c.permissions.push_back("allow_read_pavo_drop_file"); }},
      {"trailing hyphen", [](Capability& c) { c.permissions.push_back("allow-"); }},
      {"unknown permission", [](Capability& c) { c.permissions.push_back("allow-nothing"); }},
      {"unknown module", [](Capability& c) { c.permissions.push_back("core:tray:allow-new"); }},
      {"URL without scheme", [](Capability& c) { c.remote_urls = {"assistant.example/*"}; }},
      {"URL without path", [](Capability& c) { c.remote_urls = {"https://assistant.example"}; }},
      {"empty window pattern", [](Capability& c) { c.windows = {""}; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for every row, so that one edit cannot cause the failure of the next.
    Capability cap = access_control::desktop_capability(kHost);
    c.edit(cap);
    EXPECT_FALSE(access_control::resolve(cap, manifests()).has_value()) << c.why;
  }
  // A deny permission lands in the denied table and wins over an allow.
  Capability cap = access_control::desktop_capability(kHost);
  cap.permissions.push_back("deny-read-pavo-drop-file");
  auto resolved = access_control::resolve(cap, manifests());
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(resolved->denied_commands.contains("read_pavo_drop_file"));
  // This page may read the drop file without the added deny, and the allow is still in the list,
  // so the refusal comes from the deny alone.
  EXPECT_FALSE(resolved->allows("read_pavo_drop_file", page("https://" + kHost + "/")));
}

TEST(AccessControl, LabelPatterns) {
  using access_control::label_matches;
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "mainx"));
  EXPECT_FALSE(label_matches("main", "MAIN"));
  EXPECT_TRUE(label_matches("ma*", "main"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(label_matches("m?in", "main"));
  EXPECT_TRUE(label_matches("/*", "/a/b/c"));
  EXPECT_FALSE(label_matches("/*", "a"));
  // The first '*' takes "xx", the second the next "xx", and 'b' ends both. In the next case an 'x'
  // is left after the last 'b', with no '*' there to take it.
  EXPECT_TRUE(label_matches("*a*b", "xxaxxb"));
  EXPECT_FALSE(label_matches("*a*b", "xxaxxbx"));
}

}  // namespace
}  // namespace pavo
