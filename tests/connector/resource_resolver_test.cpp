// Finding the connector's resources in generated application folders that
// carry a copy of the built executable, and the refusals: any link on the
// way, a wrong kind, a missing file, a program that cannot be executed.
#include "connector/resource_resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "app_folder_fixture.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using resource_resolver::member;
using resource_resolver::resolve_for_app;

TEST(ResourceResolver, ResolvesTheApplicationFolderOfTheExecutable) {
  testing::TempDir dir;
  // The resolver starts from the path of an executable, so the generated folder needs a real one
  // in place; the expected paths are then built from the folder's own root.
  const testing::AppFolder app = testing::make_app_folder(dir.path(), "opt-pavo", testing::executable_copy());
  auto paths = resolve_for_app(app.executable());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->root, app.root());
  EXPECT_EQ(paths->tunnel, app.root() / "tunnel/tunnel-client-runtime");
  EXPECT_EQ(paths->python, app.root() / "python/bin/python3.13");
  EXPECT_EQ(paths->manifest, app.root() / "bundle-manifest.json");
  EXPECT_EQ(paths->server, app.root() / "MCP/core/stdio_server.py");

  // The test binary itself lies in no application folder.
  EXPECT_FALSE(resource_resolver::resolve_for_current_app().has_value());
}

TEST(ResourceResolver, RefusesWhatIsNotPlainlyTheApplicationsOwn) {
  struct Case {
    const char* name;
    // Changes the folder and answers the executable path to resolve from.
    std::function<fs::path(const testing::AppFolder&)> change;
  };
  // The cases below that capture by reference use this helper, so it has to stay in scope until
  // the loop has run them.
  const auto file = [](const testing::AppFolder& app, const char* relative) { return app.root() / relative; };
  const Case cases[] = {
      {"executable named through a link",
       [](const testing::AppFolder& app) {
         // The link leads to the genuine executable, so a resolver that followed it would find a
         // complete folder. The link itself is the ground for refusal.
         fs::create_symlink(app.executable(), app.dir / "pavo-link");
         return app.dir / "pavo-link";
       }},
      {"application folder reached through a link",
       [](const testing::AppFolder& app) {
         // Here the last part of the path is a real file and the link sits higher up, so checking
         // only the final name would miss it.
         fs::create_directory_symlink(app.dir, app.dir.parent_path() / "alias");
         return app.dir.parent_path() / "alias" / "pavo";
       }},
      {"relative executable path", [](const testing::AppFolder&) { return fs::path("app/pavo"); }},
      {"executable path with ..",
       [](const testing::AppFolder& app) { return app.dir / ".." / app.dir.filename() / "pavo"; }},
      {"executable that is a folder", [](const testing::AppFolder& app) { return app.dir / "resources"; }},
      {"resources folder missing",
       [](const testing::AppFolder& app) {
         fs::remove_all(app.dir / "resources");
         return app.executable();
       }},
      {"resources root is a link to a real copy",
       [](const testing::AppFolder& app) {
         // The resources stay complete behind the link; only the way to them changes.
         fs::rename(app.root(), app.dir / "real-root");
         fs::create_directory_symlink(app.dir / "real-root", app.root());
         return app.executable();
       }},
      {"required file is a link inside the folder",
       [&](const testing::AppFolder& app) {
         const fs::path target = file(app, "MCP/core/session_state.py");
         fs::rename(target, app.root() / "MCP/core/session_state.real");
         // The target is relative to the link's own folder, so the content is still reachable and
         // still inside the application. Staying inside is not enough to be accepted.
         fs::create_symlink("session_state.real", target);
         return app.executable();
       }},
      {"tunnel client without execute permission",
       [&](const testing::AppFolder& app) {
         // Replacing the mode with 0644 clears all three execute bits while the file stays present
         // and regular.
         fs::permissions(file(app, "tunnel/tunnel-client-runtime"), fs::perms(0644), fs::perm_options::replace);
         return app.executable();
       }},
      {"interpreter missing",
       [&](const testing::AppFolder& app) {
         fs::remove(file(app, "python/bin/python3.13"));
         return app.executable();
       }},
      {"ssl.py of the interpreter missing",
       [&](const testing::AppFolder& app) {
         // The interpreter binary is untouched, so this shows that files of its library are
         // required too.
         fs::remove(file(app, "python/lib/python3.13/ssl.py"));
         return app.executable();
       }},
      {"manifest missing",
       [&](const testing::AppFolder& app) {
         fs::remove(file(app, "bundle-manifest.json"));
         return app.executable();
       }},
      {"required file is a folder",
       [&](const testing::AppFolder& app) {
         // The file has to go first, because a folder cannot be created under a name that is
         // taken.
         fs::remove(file(app, "MCP/core/vellum_adapter.py"));
         fs::create_directory(file(app, "MCP/core/vellum_adapter.py"));
         return app.executable();
       }},
      {"folder on the way is a link",
       [&](const testing::AppFolder& app) {
         // Every file below the link keeps its name and content, so the refusal must come from
         // checking the folders on the way and not just the files.
         fs::rename(app.root() / "MCP/core", app.root() / "MCP/core-real");
         fs::create_directory_symlink("core-real", app.root() / "MCP/core");
         return app.executable();
       }},
  };
  // The changes damage the folder for good, so each case gets a new one.
  for (const Case& c : cases) {
    testing::TempDir dir;
    const testing::AppFolder app = testing::make_app_folder(dir.path(), "app", testing::executable_copy());
    // The untouched folder must resolve first. Otherwise a faulty fixture would make every refusal
    // below pass for the wrong reason.
    ASSERT_TRUE(resolve_for_app(app.executable()).has_value()) << c.name;
    const fs::path executable = c.change(app);
    EXPECT_FALSE(resolve_for_app(executable).has_value()) << c.name;
  }
}

TEST(ResourceResolver, MembersArePlainNamesWalkedWithoutLinks) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a/b");
  testing::write_file(dir.path() / "a/b/f", "x");
  // The link points to its neighbour `b`, so "a/l/f" would reach the same file as "a/b/f" if links
  // were followed.
  fs::create_symlink("b", dir.path() / "a/l");
  EXPECT_EQ(member(dir.path(), "a/b/f", false), dir.path() / "a/b/f");
  EXPECT_EQ(member(dir.path(), "a/b", true), dir.path() / "a/b");
  // Each name is tried both as a file and as a folder, so a refusal cannot be put down to the
  // wrong kind. Most of them would reach "a/b/f" if the path were tidied first, so the text has to
  // be judged as given.
  for (const char* bad : {"", "/a/b/f", "a//b/f", "a/b/f/", "./a/b/f", "a/./b/f", "a/b/../b/f", "a/l/f", "a/l"}) {
    EXPECT_FALSE(member(dir.path(), bad, false).has_value()) << bad;
    EXPECT_FALSE(member(dir.path(), bad, true).has_value()) << bad;
  }
  EXPECT_FALSE(member(dir.path(), "a/b/f", true).has_value());  // a file where a folder is wanted
  EXPECT_FALSE(member(dir.path(), "a/b", false).has_value());   // and the other way round
  EXPECT_FALSE(member(dir.path(), "a/missing", false).has_value());

  // Any one of the three execute bits makes an executable.
  for (auto mode : {0100, 0010, 0001}) {
    // Each round leaves a single bit set. With 0001 an ordinary owner could not run the file, yet
    // it is accepted: the mode bits count, not what this process may do. A failure prints the mode
    // in decimal, so 0100 shows as 64.
    fs::permissions(dir.path() / "a/b/f", fs::perms(mode), fs::perm_options::replace);
    EXPECT_TRUE(resource_resolver::executable(dir.path(), "a/b/f").has_value()) << mode;
  }
  fs::permissions(dir.path() / "a/b/f", fs::perms(0666), fs::perm_options::replace);
  EXPECT_FALSE(resource_resolver::executable(dir.path(), "a/b/f").has_value());
}

}  // namespace
}  // namespace pavo
