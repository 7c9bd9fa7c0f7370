#include "app/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_config.h"
#include "test_support.h"

namespace pavo {
namespace {

using entry::StartMode;

TEST(Entry, ArgumentsPickTheModeInOrder) {
  const std::string keychain = "--pavo-connect-verify-keychain";
  const std::string bundle = "--pavo-connect-verify-bundle";
  const std::string child = "--pavo-connect-mcp-child";
  struct Case {
    std::vector<std::string> argv;
    StartMode mode;
  };
  const Case cases[] = {
      {{"pavo"}, StartMode::windowed},
      {{}, StartMode::windowed},
      {{"pavo", keychain}, StartMode::keychain_self_test},
      {{"pavo", child, keychain}, StartMode::keychain_self_test},  // the keychain check comes first
      {{"pavo", keychain, "extra"}, StartMode::keychain_self_test},  // it then fails on the extra argument
      {{"pavo", "x", "y", keychain}, StartMode::keychain_self_test},
      {{keychain}, StartMode::windowed},  // the program name is not an argument
      {{"pavo", keychain + " "}, StartMode::windowed},
      {{"pavo", bundle}, StartMode::bundle_self_test},
      {{"pavo", bundle, "extra"}, StartMode::windowed},
      {{"pavo", "extra", bundle}, StartMode::windowed},
      {{"pavo", child}, StartMode::connector_child},
      {{"pavo", child, "more", "args"}, StartMode::connector_child},
      {{"pavo", "x", child}, StartMode::windowed},
      {{"pavo", "--PAVO-CONNECT-MCP-CHILD"}, StartMode::windowed},
      {{"pavo", std::string("--pavo-connect-mcp-child\0", 25)}, StartMode::windowed},
      {{"pavo", "\xff\xfe", child}, StartMode::windowed},  // arguments need not be UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry::start_mode(c.argv), c.mode) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(Entry, ExecutableEndsEachModeWithItsStatus) {
  testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The windowless modes only: the windowed start opens the real window and
  // is exercised by the end-to-end test under a display. None of these cases
  // reaches the keyring: an extra argument beside the keychain flag fails
  // before the store is touched. The built executable lies in no application
  // folder, so its bundle self-test fails; child mode, started outside a
  // chain's run, ends with its failure status. The IPC test driver honours
  // the same modes through the same entry.
  const Case cases[] = {
      {{"--pavo-connect-verify-keychain", "extra"}, 1},
      {{"--pavo-connect-mcp-child", "--pavo-connect-verify-keychain"}, 1},
      {{"--pavo-connect-verify-bundle"}, 1},
      {{"--pavo-connect-mcp-child", "ignored"}, 78},
  };
  for (const char* program : {PAVO_EXECUTABLE_PATH, PAVO_IPC_DRIVER_PATH}) {
    for (const Case& c : cases) {
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const testing::ProcessResult r = testing::run_in_private_home(home.path(), argv);
      EXPECT_EQ(r.exit_code, c.status) << program << " " << c.args[0] << "\n" << r.err;
      EXPECT_EQ(r.out, "");  // standard output belongs to the self-tests' PASS lines
    }
  }
}

TEST(Entry, ConfigurationIsBuiltOnItsOwnThread) {
  auto config = entry::build_config_on_large_stack();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->product_name, "PAVO");
  EXPECT_EQ(config->version, "1.0.0");
  EXPECT_EQ(config->identifier, app_config::app_identifier());
  ASSERT_EQ(config->windows.size(), 1u);
  const platform::WindowSettings& w = config->windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create_at_start);
  EXPECT_EQ(w.url, "https://" + std::string(app_config::page_host()) + "/de/pavo?extension=pavo&start=1");
  EXPECT_EQ(w.title, "PAVO");
  EXPECT_EQ(w.inner_size.width, 1280);
  EXPECT_EQ(w.inner_size.height, 820);
  ASSERT_TRUE(w.min_inner_size.has_value());
  EXPECT_EQ(w.min_inner_size->width, 900);
  EXPECT_EQ(w.min_inner_size->height, 640);
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.resizable && w.drag_drop && w.decorations && w.visible);
  EXPECT_FALSE(w.incognito || w.zoom_hotkeys || w.fullscreen || w.transparent);
  EXPECT_FALSE(config->global_api_object || config->tray_icon || config->linux_application_id);
  EXPECT_FALSE(config->security.content_security_policy.has_value());
  EXPECT_FALSE(config->security.asset_protocol);
  ASSERT_EQ(config->security.capabilities.size(), 1u);
  EXPECT_EQ(config->security.capabilities[0].identifier, "pavo-desktop-drop-read");
  EXPECT_EQ(config->bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.png"}));
  EXPECT_EQ(config->package.name, "PAVO");
  EXPECT_EQ(config->package.version.major, 1u);
  EXPECT_EQ(config->package.authors, "corvana");

  const platform::WindowIcon& icon = config->window_icon;
  ASSERT_EQ(icon.rgba.size(), 512u * 512u * 4u);
  auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 512 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {511, 0}, {0, 511}, {511, 511}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(256, 256), 255);

  // The host's access check is the configuration's table.
  platform::HostSettings settings = app_config::host_settings(*config);
  ASSERT_TRUE(settings.access_check);
  platform::CallerInfo page{"main", "main", false, w.url};
  EXPECT_TRUE(settings.access_check("read_pavo_drop_file", page));
  EXPECT_FALSE(settings.access_check("pavo_vellum_acceptance_corruption_fixture", page));
}

TEST(Entry, VersionsParseStrictly) {
  auto v = app_config::parse_version("1.0.0");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(app_config::parse_version("12.34.56")->minor, 34u);
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "1.0.0-rc1", "1.0.0+b", "01.0.0", "1..0", "a.b.c", " 1.0.0"}) {
    EXPECT_FALSE(app_config::parse_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pavo
