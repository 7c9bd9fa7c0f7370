// The integrity check of generated application folders against manifests
// written by the test generator, in process and through the executable's
// self-test run as a real process from such a folder.
#include "connector/bundle_integrity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <optional>
#include <set>

#include "app_folder_fixture.h"
#include "core/hash.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;
using IE = IntegrityError;
using testing::entry_for;

// One way to change a good folder or its manifest, and what the check then
// answers (nothing: it passes). `raw` replaces the manifest's text.
struct Change {
  // Shown when a case fails, in process and in the self-test runs, so it should tell the cases
  // apart.
  const char* name;
  // Runs on a good folder whose manifest was already generated. A change to the folder alone makes
  // the two disagree; one that should keep them in step must also assign a fresh manifest_for or
  // add the entry itself.
  std::function<void(const fs::path& root, OrderedJson& manifest, std::optional<std::string>& raw)> apply;
  // A change marked as_process needs a code here, because the self-test table dereferences it
  // without asking.
  std::optional<IE> expected;
  // Also run through the executable's self-test (one change per code; the
  // resolution of the folder must not refuse it first).
  bool as_process = false;
};

using Root = const fs::path&;
using Raw = std::optional<std::string>&;

// The defaults are well formed (one byte, 64 lower-case digits), so a case that passes only a path
// is wrong in that path alone. No such file has to exist on disk.
OrderedJson file_entry(std::string path, std::uint64_t size = 1, std::string sha = std::string(64, 'a')) {
  return {{"kind", "file"}, {"path", path}, {"size", size}, {"sha256", sha}, {"executable", false}};
}

// Adds the file and its entry together, so the folder still matches its manifest. The entry goes
// to the end unsorted, and cases that use this and expect a pass thereby also fix that entries
// need no order. The entry says not executable, which the new file's mode has to match.
void add_listed_file(Root root, OrderedJson& m, const std::string& relative, std::string_view content) {
  fs::create_directories((root / relative).parent_path());
  testing::write_file(root / relative, content);
  m["entries"].push_back(file_entry(relative, content.size(), hash::sha256_hex(content)));
}

// Binding creates the socket's file in the folder, and closing the descriptor leaves it there for
// the check to meet. The zeroed address supplies the null byte that ends the copied path.
void make_bundle_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::copy(text.begin(), text.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// These paths are relative to the resource root and spelled as in the manifest, so they serve both
// as keys for entry_for and as paths below root.
const std::string kSsl = "python/lib/python3.13/ssl.py";
const std::string kServer = "MCP/core/stdio_server.py";
const std::string kTunnelPath = "tunnel/tunnel-client-runtime";
const std::string kPython = "python/bin/python3.13";

// The table is built anew on each call, and every change expects a fresh folder, since none undoes
// what it did. Most cases hold one fault, so the answer can come from one rule only; those with
// several faults fix which rule decides first.
std::vector<Change> changes() {
  return {
      // ---- folders that pass
      {"unchanged", [](Root, OrderedJson&, Raw) {}, std::nullopt},
      {"an extra empty folder", [](Root root, OrderedJson&, Raw) { fs::create_directories(root / "MCP/empty"); },
       std::nullopt},
      {"a listed link to a folder inside",
       [](Root root, OrderedJson& m, Raw) {
         // A link's target is read from the folder holding the link, so this one leads to
         // MCP/core. The regenerated manifest lists it, and the files behind it stay listed once,
         // under their real path.
         fs::create_directory_symlink("core", root / "MCP/alias");
         m = testing::manifest_for(root);
       },
       std::nullopt},
      {"a listed link whose target climbs but stays inside",
       [](Root root, OrderedJson& m, Raw) {
         // From tools/ the target climbs to the root and descends again into MCP/core. A rule
         // refusing each target that contains .. would wrongly fail this folder.
         fs::create_symlink("../MCP/core/stdio_server.py", root / "tools/server-link");
         m = testing::manifest_for(root);
       },
       std::nullopt},
      {"a listed bundle-manifest.json in a subfolder",
       [](Root root, OrderedJson& m, Raw) { add_listed_file(root, m, "MCP/bundle-manifest.json", "{}"); },
       std::nullopt},
      {"a manifest of exactly 8 MiB",
       [](Root, OrderedJson& m, Raw raw) {
         std::string text = json::compact(m);
         // Spaces after the closing brace are valid JSON, so the padding changes the length and
         // nothing else. This is the accepted side of the limit; the case with one byte more is
         // the refused side.
         text.resize(bundle_integrity::kMaxManifestBytes, ' ');
         raw = text;
       },
       std::nullopt},

      // ---- the manifest
      {"no manifest", [](Root root, OrderedJson&, Raw) { fs::remove(root / "bundle-manifest.json"); },
       IE::manifest_unreadable},
      {"manifest is a link",
       [](Root root, OrderedJson& m, Raw) {
         // The good manifest goes into resources/, one level above the root, where it is no extra
         // file of the folder. Its content would pass, so only the link can be the reason for
         // refusal.
         testing::write_file(root / "../manifest.json", json::compact(m));
         fs::remove(root / "bundle-manifest.json");
         fs::create_symlink("../manifest.json", root / "bundle-manifest.json");
       },
       IE::manifest_unreadable},
      {"a manifest one byte over 8 MiB",
       [](Root, OrderedJson& m, Raw raw) {
         std::string text = json::compact(m);
         // One space more than the passing case. The file can be read, so the answer is invalid
         // and not unreadable.
         text.resize(bundle_integrity::kMaxManifestBytes + 1, ' ');
         raw = text;
       },
       IE::manifest_invalid},
      {"not JSON", [](Root, OrderedJson&, Raw raw) { raw = "{"; }, IE::manifest_invalid},
      {"text after the object", [](Root, OrderedJson& m, Raw raw) { raw = json::compact(m) + " x"; },
       IE::manifest_invalid},
      {"a repeated member",
       [](Root, OrderedJson& m, Raw raw) {
         std::string text = json::compact(m);
         // substr(1) drops the opening brace and the new text supplies another, so platform stands
         // at the front and again in its usual place. The manifest object cannot hold a member
         // twice, which is why this case works on the text.
         raw = "{\"platform\":\"linux\"," + text.substr(1);
       },
       IE::manifest_invalid},
      {"an unknown member", [](Root, OrderedJson& m, Raw) { m["signature"] = "x"; }, IE::manifest_invalid},
      {"a missing member", [](Root, OrderedJson& m, Raw) { m.erase("schema_version"); }, IE::manifest_invalid},
      {"an entry of another kind", [](Root, OrderedJson& m, Raw) { m["entries"][0]["kind"] = "folder"; },
       IE::manifest_invalid},
      {"an entry with an extra member", [](Root, OrderedJson& m, Raw) { m["entries"][0]["mode"] = 420; },
       IE::manifest_invalid},
      {"a link entry without target",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back({{"kind", "link"}, {"path", "x"}}); },
       IE::manifest_invalid},
      {"a negative size", [](Root, OrderedJson& m, Raw) { entry_for(m, kServer)["size"] = -1; },
       IE::manifest_invalid},
      {"a fractional size", [](Root, OrderedJson& m, Raw) { entry_for(m, kServer)["size"] = 1.5; },
       IE::manifest_invalid},
      {"a size as text", [](Root, OrderedJson& m, Raw) { entry_for(m, kServer)["size"] = "27"; },
       IE::manifest_invalid},
      {"another schema", [](Root, OrderedJson& m, Raw) { m["schema_version"] = "pavo_connect_bundle_v2"; },
       IE::manifest_invalid},
      {"the other platform's manifest", [](Root, OrderedJson& m, Raw) { m["platform"] = "macos"; },
       IE::manifest_invalid},
      {"four components", [](Root, OrderedJson& m, Raw) { m["components"].erase(4); }, IE::manifest_invalid},
      {"six components",
       [](Root, OrderedJson& m, Raw) { m["components"].push_back(m["components"][4]); }, IE::manifest_invalid},
      {"no entries", [](Root, OrderedJson& m, Raw) { m["entries"] = OrderedJson::array(); }, IE::manifest_invalid},
      {"20,001 entries",
       [](Root, OrderedJson& m, Raw) {
         while (m["entries"].size() <= bundle_integrity::kMaxEntries) m["entries"].push_back(m["entries"][0]);
       },
       IE::manifest_invalid},
      {"a blank license", [](Root, OrderedJson& m, Raw) { m["components"][2]["license"] = " \t "; },
       IE::manifest_invalid},
      {"a control character in a provenance",
       [](Root, OrderedJson& m, Raw) { m["components"][3]["provenance"] = "built\u0085here"; }, IE::manifest_invalid},
      {"a version of 2,049 bytes",
       [](Root, OrderedJson& m, Raw) { m["components"][2]["version"] = std::string(2049, '1'); },
       IE::manifest_invalid},
      {"another tunnel version", [](Root, OrderedJson& m, Raw) { m["components"][0]["version"] = "v0.0.14"; },
       IE::manifest_invalid},
      {"another python version", [](Root, OrderedJson& m, Raw) { m["components"][1]["version"] = "3.13.15"; },
       IE::manifest_invalid},
      {"a component twice", [](Root, OrderedJson& m, Raw) { m["components"][3]["id"] = "mcp"; },
       IE::manifest_invalid},
      {"an unknown component", [](Root, OrderedJson& m, Raw) { m["components"][4]["id"] = "hygiene"; },
       IE::manifest_invalid},
      {"another architecture", [](Root, OrderedJson& m, Raw) { m["architecture"] = "arm64"; },
       IE::architecture_mismatch},
      {"the other platform's architecture", [](Root, OrderedJson& m, Raw) { m["architecture"] = "universal"; },
       IE::architecture_mismatch},
      {"another architecture beside bad components and paths",
       [](Root, OrderedJson& m, Raw) {
         // Three faults at once: the architecture, a repeated component and a climbing path. The
         // expected code shows that the architecture is compared before components and entry paths
         // are judged.
         m["architecture"] = "arm64";
         m["components"][3]["id"] = "mcp";
         m["entries"][0]["path"] = "../x";
       },
       IE::architecture_mismatch, true},
      {"a bad schema decides before the architecture",
       [](Root, OrderedJson& m, Raw) {
         // The counterpart of the case above: here the schema wins over the architecture. Together
         // they fix the order as schema, architecture, then components and entries.
         m["architecture"] = "arm64";
         m["schema_version"] = "x";
       },
       IE::manifest_invalid},

      // ---- entries
      {"an entry path with a leading . name",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("./MCP/x.py")); }, IE::path_invalid},
      {"an entry path with an empty name",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("MCP//x.py")); }, IE::path_invalid},
      {"an entry path with a trailing slash",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("MCP/")); }, IE::path_invalid},
      {"an entry path with a backslash",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("MCP\\x.py")); }, IE::path_invalid},
      {"an absolute entry path",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("/etc/passwd")); }, IE::path_invalid},
      {"an entry path climbing out",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("MCP/../../pavo")); }, IE::path_invalid},
      {"an entry path of 1,025 bytes",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry(std::string(1025, 'a'))); },
       IE::path_invalid},
      {"the manifest listed as an entry",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("bundle-manifest.json")); },
       IE::path_invalid, true},
      {"a path listed twice", [](Root, OrderedJson& m, Raw) { m["entries"].push_back(entry_for(m, kSsl)); },
       IE::manifest_invalid},
      {"a hash in upper case",
       [](Root, OrderedJson& m, Raw) {
         auto& e = entry_for(m, kSsl);
         // The digits keep their value and change only in case, so a comparison that ignored case
         // would let this pass. The expected code is for an invalid manifest, not for a wrong
         // hash.
         std::string sha = e["sha256"];
         for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e["sha256"] = sha;
       },
       IE::manifest_invalid, true},
      {"a hash of 63 digits", [](Root, OrderedJson& m, Raw) { entry_for(m, kSsl)["sha256"] = std::string(63, 'a'); },
       IE::manifest_invalid},
      {"a file over 512 MiB",
       [](Root, OrderedJson& m, Raw) { m["entries"].push_back(file_entry("big", bundle_integrity::kMaxFileBytes + 1)); },
       IE::manifest_invalid},
      {"files over 2 GiB together",
       [](Root, OrderedJson& m, Raw) {
         // Each file is exactly at the limit for one file, so only the sum can fail: 5 x 512 MiB
         // is 2,560 MiB, over 2,048. The files do not exist, so the sum has to be judged before
         // the folder is compared, or the answer would be an inventory mismatch.
         for (int i = 0; i < 5; ++i)
           m["entries"].push_back(file_entry("big" + std::to_string(i), bundle_integrity::kMaxFileBytes));
       },
       IE::size_mismatch},
      {"a required file neither there nor listed",
       [](Root root, OrderedJson& m, Raw) {
         // The manifest is regenerated after the removal, so folder and manifest agree. Only the
         // list of required files can notice the gap.
         fs::remove(root / kSsl);
         m = testing::manifest_for(root);
       },
       IE::inventory_mismatch},
      {"the interpreter listed as not executable",
       [](Root root, OrderedJson& m, Raw) {
         // Mode and manifest both say not executable, so there is no permissions mismatch to
         // report. What fails is the demand that the interpreter be listed as executable.
         fs::permissions(root / kPython, fs::perms(0644), fs::perm_options::replace);
         m = testing::manifest_for(root);
       },
       IE::inventory_mismatch},
      {"the tunnel client as a listed link",
       [](Root root, OrderedJson& m, Raw) {
         // The program is still reachable, and its link is listed and stays inside the folder. It
         // is refused because the tunnel client has to be listed as a file itself.
         fs::rename(root / kTunnelPath, root / "tunnel/real-runtime");
         fs::create_symlink("real-runtime", root / kTunnelPath);
         m = testing::manifest_for(root);
       },
       IE::inventory_mismatch},

      // ---- the folder against the manifest
      {"an extra file", [](Root root, OrderedJson&, Raw) { testing::write_file(root / "MCP/core/extra.py", ""); },
       IE::inventory_mismatch},
      {"an extra hidden file", [](Root root, OrderedJson&, Raw) { testing::write_file(root / "python/.cache", "x"); },
       IE::inventory_mismatch, true},
      {"an unlisted bundle-manifest.json in a subfolder",
       [](Root root, OrderedJson&, Raw) { testing::write_file(root / "tools/bundle-manifest.json", "{}"); },
       IE::inventory_mismatch},
      {"a listed file missing beside an unlisted one",
       [](Root root, OrderedJson& m, Raw) {
         add_listed_file(root, m, "MCP/listed.py", "x");
         // After the rename one listed file is missing and one unlisted file is present, so the
         // totals are equal. Comparing counts would miss this; the paths themselves must match.
         fs::rename(root / "MCP/listed.py", root / "MCP/unlisted.py");
       },
       IE::inventory_mismatch},
      {"a listed file reached through a linked folder",
       [](Root root, OrderedJson& m, Raw) {
         fs::create_directories(root / "data/real");
         testing::write_file(root / "data/real/f.txt", "f");
         fs::create_directory_symlink("real", root / "data/alias");
         // The link and a file under it are listed; the walk never enters
         // the link, so it finds the real file instead.
         m["entries"].push_back({{"kind", "link"}, {"path", "data/alias"}, {"target", "real"}});
         // Opening this path would follow the link and find one byte with the right hash, and the
         // number of entries equals what the walk finds. Only comparing the listed paths with the
         // walked ones reveals the difference.
         m["entries"].push_back(file_entry("data/alias/f.txt", 1, hash::sha256_hex("f")));
       },
       IE::inventory_mismatch},
      {"a socket in the folder", [](Root root, OrderedJson&, Raw) { make_bundle_socket(root / "MCP/s"); },
       IE::inventory_mismatch},
      {"folders nested 65 deep",
       [](Root root, OrderedJson& m, Raw) {
         std::string relative = "deep";
         // "deep" is level 1 and the loop adds levels 2 to 65, so the file lies in the 65th nested
         // folder. It is listed correctly, which leaves the depth as the only fault.
         for (int depth = 2; depth <= 65; ++depth) relative += "/d";
         add_listed_file(root, m, relative + "/f", "x");
       },
       IE::inventory_mismatch},
      {"folders nested 64 deep pass",
       [](Root root, OrderedJson& m, Raw) {
         std::string relative = "deep";
         // Stopping at 64 gives 64 nested folders, the deepest that still passes. Changing the
         // limit means changing both loops.
         for (int depth = 2; depth <= 64; ++depth) relative += "/d";
         add_listed_file(root, m, relative + "/f", "x");
       },
       std::nullopt},
      {"a folder name with a backslash",
       [](Root root, OrderedJson&, Raw) { fs::create_directories(root / "MCP/a\\b"); }, IE::path_invalid},
      {"a file name that is not UTF-8",
       [](Root root, OrderedJson&, Raw) { testing::write_file(root / "MCP/\xff.py", ""); }, IE::path_invalid},
      {"a link leaving the folder",
       [](Root root, OrderedJson& m, Raw) {
         // From MCP/ the first .. reaches the root and the second reaches resources/, so the
         // target lies outside. The link is listed exactly as it is on disk; being listed does not
         // excuse it.
         fs::create_symlink("../../pavo", root / "MCP/out");
         m = testing::manifest_for(root);
       },
       IE::link_invalid, true},
      {"a dangling link",
       [](Root root, OrderedJson& m, Raw) {
         // The target would lie inside the folder, but nothing is there. A link must lead to
         // something that exists.
         fs::create_symlink("nothing-here", root / "MCP/dangling");
         m = testing::manifest_for(root);
       },
       IE::link_invalid},
      {"a link with an absolute target inside",
       [](Root root, OrderedJson& m, Raw) {
         // The target exists and lies inside the folder, so the only fault is that it is written
         // as an absolute path.
         fs::create_symlink(root / kServer, root / "MCP/absolute");
         m = testing::manifest_for(root);
       },
       IE::link_invalid},
      {"a link listed with another target",
       [](Root root, OrderedJson& m, Raw) {
         fs::create_symlink("core", root / "MCP/alias");
         m = testing::manifest_for(root);
         // Both spellings lead to the same folder, yet the check fails: the listed target must
         // equal the link's text, not merely resolve to the same place.
         entry_for(m, "MCP/alias")["target"] = "core/";
       },
       IE::link_invalid},
      {"a shorter file", [](Root root, OrderedJson&, Raw) { testing::write_file(root / kSsl, "#"); },
       IE::size_mismatch, true},
      {"a file of the same size with other bytes",
       [](Root root, OrderedJson&, Raw) {
         std::string text = testing::read_file(root / kSsl);
         // The first byte is # from write_resources, so ! really changes the content. The length
         // stays the same, which lets the size check pass and leaves the decision to the hash.
         text[0] = '!';
         testing::write_file(root / kSsl, text);
       },
       IE::hash_mismatch, true},
      {"a file made executable",
       [](Root root, OrderedJson&, Raw) { fs::permissions(root / kServer, fs::perms(0744), fs::perm_options::replace); },
       IE::permissions_mismatch, true},
      {"a file listed executable without the bit",
       [](Root, OrderedJson& m, Raw) { entry_for(m, kServer)["executable"] = true; }, IE::permissions_mismatch},
  };
}

// Applies `change` to a folder with good resources and its manifest, then
// writes the changed manifest, unless the change took the file away.
void prepare(const testing::AppFolder& app, const Change& change) {
  OrderedJson manifest = testing::manifest_for(app.root());
  // The good manifest is on disk before the change runs, so a change can remove it or put a link
  // in its place. The manifest generator skips this file, so regenerating gives no entry for it.
  testing::write_manifest(app.root(), manifest);
  std::optional<std::string> raw;
  change.apply(app.root(), manifest, raw);
  const fs::path file = app.root() / "bundle-manifest.json";
  // symlink_status looks at the link itself, so a manifest turned into a link also ends here and
  // is not written through.
  if (!fs::is_regular_file(fs::symlink_status(file))) return;
  // Text in raw wins over the manifest object, for cases that no object can express, such as
  // broken JSON or padding.
  testing::write_file(file, raw ? *raw : json::compact(manifest));
}

// Turns a pass into text too, so a failed comparison prints readable words on both sides.
std::string describe(const std::optional<IE>& e) { return e ? std::string(code(*e)) : "pass"; }

TEST(BundleIntegrity, GoodFolderPassesWithItsCounts) {
  testing::TempDir dir;
  const testing::AppFolder app = testing::make_app_folder(dir.path(), "app", testing::executable_copy());
  // Only the resource root is filled in; the other paths stay empty.
  auto verified = bundle_integrity::verify(BundlePaths{app.root(), {}, {}, {}, {}});
  ASSERT_TRUE(verified.has_value()) << code(verified.error());
  // Counts the files write_resources makes; the manifest does not list itself and is not among
  // them. Adding or removing a required file changes this number.
  EXPECT_EQ(verified->entries, 23u);
  std::uint64_t total = 0;
  const OrderedJson manifest = testing::manifest_for(app.root());
  // The folder holds no links here, so each entry has a size to add.
  for (const auto& e : manifest["entries"]) total += e["size"].get<std::uint64_t>();
  EXPECT_EQ(verified->total_bytes, total);
}

TEST(BundleIntegrity, EachChangeIsAnsweredWithItsCode) {
  for (const Change& change : changes()) {
    testing::TempDir dir;
    // The folder gets no executable, because the check in process is given the resource root only.
    // The self-test cases need make_app_folder instead.
    testing::AppFolder app{dir.path() / "app"};
    testing::write_resources(app.root());
    prepare(app, change);
    auto verified = bundle_integrity::verify(BundlePaths{app.root(), {}, {}, {}, {}});
    // Brings success and error into one optional, where an empty value means the folder passed, as
    // in Change::expected.
    const std::optional<IE> got = verified ? std::nullopt : std::optional<IE>(verified.error());
    EXPECT_EQ(describe(got), describe(change.expected)) << change.name;
  }
}

TEST(BundleIntegrity, MoreThan20000FilesOnDiskAreRefused) {
  testing::TempDir dir;
  testing::AppFolder app{dir.path() / "app"};
  testing::write_resources(app.root());
  // Written before the many files are added, so the manifest itself stays far below its own limit
  // of entries and the refusal has to come from the folder.
  testing::write_manifest(app.root(), testing::manifest_for(app.root()));
  fs::create_directories(app.root() / "many");
  // This loop alone makes as many files as the limit allows; with the resources already there, the
  // folder is over it.
  for (std::size_t i = 0; i < bundle_integrity::kMaxEntries; ++i) {
    testing::write_file(app.root() / "many" / std::to_string(i), "");
  }
  auto verified = bundle_integrity::verify(BundlePaths{app.root(), {}, {}, {}, {}});
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(error_of(verified), IE::inventory_mismatch);
}

TEST(BundleIntegrity, PathsFollowTheRule) {
  // Only a whole name of one or two dots is refused, so a..b, a name of three dots and names with
  // a leading dot are ordinary. Characters outside ASCII are allowed as well.
  for (const char* good : {"a", "a/b", "MCP/core/x.py", ".hidden", "a/.b", "a..b", "...", "ü/ß"})
    EXPECT_TRUE(bundle_integrity::valid_path(good)) << good;
  // The longest accepted path; the last line of this test adds one byte and is refused.
  EXPECT_TRUE(bundle_integrity::valid_path(std::string(1024, 'a')));
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "./a", "a/./b", "a/../b", "a/..", "a\\b"})
    EXPECT_FALSE(bundle_integrity::valid_path(bad)) << bad;
  EXPECT_FALSE(bundle_integrity::valid_path(std::string(1025, 'a')));
}

TEST(BundleIntegrity, HashReadsExactlyTheExpectedSize) {
  testing::TempDir dir;
  const std::string content(200'000, 'x');  // several read chunks
  testing::write_file(dir.path() / "f", content);
  EXPECT_EQ(bundle_integrity::hash_file(dir.path() / "f", content.size()).value(), hash::sha256_hex(content));
  // The file is one byte longer than expected here and one byte shorter in the next line. Both are
  // size mismatches, so neither extra nor missing bytes end in a hash.
  EXPECT_EQ(error_of(bundle_integrity::hash_file(dir.path() / "f", content.size() - 1)), IE::size_mismatch);
  EXPECT_EQ(error_of(bundle_integrity::hash_file(dir.path() / "f", content.size() + 1)), IE::size_mismatch);
  // The expected size of 0 must not make a missing file look like an empty one.
  EXPECT_EQ(error_of(bundle_integrity::hash_file(dir.path() / "missing", 0)), IE::member_unreadable);
  // The target is the good file with the right size, so the refusal is about the link itself:
  // hash_file does not follow it.
  fs::create_symlink("f", dir.path() / "link");
  EXPECT_EQ(error_of(bundle_integrity::hash_file(dir.path() / "link", content.size())), IE::member_unreadable);
}

TEST(BundleIntegrity, CodesAreTheIntegrityTable) {
  // Listed in the order of the enum's numeric values, since the loop casts 0 to 10 to the enum.
  // Reordering the enumerators breaks this test even if each keeps its own text.
  const char* texts[] = {"bundle_resources_invalid",  "bundle_manifest_unreadable", "bundle_manifest_invalid",
                         "bundle_architecture_mismatch", "bundle_inventory_mismatch", "bundle_path_invalid",
                         "bundle_link_invalid",       "bundle_member_unreadable",   "bundle_size_mismatch",
                         "bundle_hash_mismatch",      "bundle_permissions_mismatch"};
  for (std::uint8_t byte = 0; byte < 11; ++byte) EXPECT_EQ(code(static_cast<IE>(byte)), texts[byte]);
}

// ---- the self-test, run as the executable from application folders ----------------

testing::ProcessResult self_test(const fs::path& executable, const fs::path& home) {
  // Passes exactly the program and the flag, the only form verification_mode accepts.
  return testing::run_in_private_home(home, {executable.string(), "--pavo-connect-verify-bundle"});
}

TEST(BundleSelfTest, AppliesOnlyToExactlyTheProgramAndTheFlag) {
  const std::string flag(bundle_integrity::kSelfTestFlag);
  // Near misses in number, order and length: the flag without a program, a third argument on
  // either side, a trailing space, the last character cut off. For each the call must return false
  // and leave the process running.
  const std::vector<std::vector<std::string>> others = {
      {}, {"pavo"}, {flag}, {"pavo", flag, "extra"}, {"pavo", "extra", flag}, {"pavo", flag + " "},
      {"pavo", flag.substr(0, flag.size() - 1)}, {"pavo", std::string(flag.data(), flag.size() + 1)}};
  for (const auto& argv : others) EXPECT_FALSE(bundle_integrity::verification_mode(argv)) << argv.size();
  // The test binary lies in no application folder: the mode applies, fails
  // and ends the process.
  EXPECT_EXIT(bundle_integrity::verification_mode({"pavo", flag}), ::testing::ExitedWithCode(1),
              "PAVO_BUNDLE_VERIFY=FAIL:bundle_resources_invalid");
}

TEST(BundleSelfTest, PassesFromAGoodFolderAlsoWhenStartedThroughALink) {
  testing::TempDir dir;
  testing::TempDir home;
  const testing::AppFolder app = testing::make_app_folder(dir.path(), "app", testing::executable_copy());
  auto r = self_test(app.executable(), home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "PAVO_BUNDLE_VERIFY=PASS\n");
  EXPECT_EQ(r.err, "");

  // Started through a link, it still finds its own folder.
  fs::create_directories(dir.path() / "bin");
  // No resources lie beside bin/, so this run can pass only if the executable follows the link to
  // its real location.
  fs::create_symlink(app.executable(), dir.path() / "bin/pavo");
  r = self_test(dir.path() / "bin/pavo", home.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "PAVO_BUNDLE_VERIFY=PASS\n");
}

TEST(BundleSelfTest, FailsWithEachCodeItCanMeet) {
  testing::TempDir home;
  struct Run {
    std::string name;
    std::function<fs::path(const testing::AppFolder&)> setup;  // answers the executable to run
    IE expected;
  };
  std::vector<Run> runs = {
      {"outside an application folder", [](const testing::AppFolder&) { return fs::path(PAVO_EXECUTABLE_PATH); },
       IE::resources_invalid},
      {"ssl.py missing",
       [](const testing::AppFolder& app) {
         // The manifest still lists the file, but the folder's resolution misses it before the
         // check begins. Hence the code differs from the in-process case without ssl.py, which
         // answers with an inventory mismatch.
         fs::remove(app.root() / kSsl);
         return app.executable();
       },
       IE::resources_invalid},
  };
  // The changes marked for it. Running as root, the two unreadable codes
  // cannot be made to happen through a real folder: root reads every file.
  const std::vector<Change> table = changes();
  for (const Change& change : table) {
    if (!change.as_process) continue;
    runs.push_back({change.name,
                    [&change](const testing::AppFolder& app) {
                      // Rewrites the folder's good manifest after applying the change; the
                      // executable beside it stays as it was.
                      prepare(app, change);
                      return app.executable();
                    },
                    *change.expected});
  }
  std::set<IE> seen;
  for (const Run& run : runs) {
    testing::TempDir dir;
    // A new folder for each run keeps one change from reaching the next, while the home folder is
    // shared by all of them.
    const testing::AppFolder app = testing::make_app_folder(dir.path(), "app", testing::executable_copy());
    const fs::path executable = run.setup(app);
    auto r = self_test(executable, home.path());
    EXPECT_EQ(r.exit_code, 1) << run.name << "\n" << r.err;
    // The whole of stderr is compared, so one more line of output fails the run; stdout has to
    // stay empty.
    EXPECT_EQ(r.err, "PAVO_BUNDLE_VERIFY=FAIL:" + std::string(code(run.expected)) + "\n") << run.name;
    EXPECT_EQ(r.out, "") << run.name;
    seen.insert(run.expected);
  }
  // Guards the table itself: if the last case for one of these codes is deleted or loses its
  // as_process mark, this loop fails instead of the coverage shrinking unnoticed.
  for (IE e : {IE::resources_invalid, IE::manifest_invalid, IE::architecture_mismatch, IE::inventory_mismatch,
               IE::path_invalid, IE::link_invalid, IE::size_mismatch, IE::hash_mismatch, IE::permissions_mismatch})
    EXPECT_TRUE(seen.count(e)) << code(e);
}

}  // namespace
}  // namespace pavo
