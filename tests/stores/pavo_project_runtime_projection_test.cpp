/*
 * Exercises both halves of the runtime projection: the write, which validates projects and file
 * snapshots and replaces one JSON file under HOME, and the lookup, which reads that file back to
 * turn a project id into a folder. Most tests go through the real file, either by writing valid
 * input and resolving ids against it, or by placing hand-made text there to see how the reader
 * copes. Failed writes must leave earlier content and no stray files. Two child processes finally
 * write at once while the parent reads, to show that a reader meets only complete documents.
 */
#include "stores/pavo_project_runtime_projection.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "page_store_env.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using nlohmann::json;
namespace rp = pavo::pavo_project_runtime_projection;

namespace {

// Uses two temporary folders: home_ holds the projection file, and work_ holds the project folders
// that paths point to. Keeping them apart lets a test list either one exactly. home_ must be
// declared before env_, which reads its path on construction.
class RuntimeProjectionTest : public ::testing::Test {
 protected:
  fs::path runtime() const { return home_.path() / ".corvana" / "pavo-connect" / "runtime"; }
  fs::path file() const { return runtime() / "project_runtime_projection_v1.json"; }

  static json project(const std::string& id, const std::string& path) {
    return {{"project_id", id}, {"display_name", "Name of " + id}, {"source_type", "local"}, {"source_path", path}};
  }
  // Snapshots default to an empty object and not to nothing, because the write refuses input
  // without that key.
  static json input(json projects, json snapshots = json::object()) {
    return {{"projects", std::move(projects)}, {"current_file_snapshots", std::move(snapshots)}};
  }

  pavo::testing::TempDir home_;
  pavo::testing::ScopedEnv env_{"HOME", home_.path().string()};
  pavo::testing::TempDir work_;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  // The literals are split after the byte escapes because a hex escape takes in every hex digit
  // that follows: "\xA0alpha" in one piece would swallow the "a". Trimming has to work on whole
  // UTF-8 sequences, since the white space here is up to three bytes long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  alpha \t\n", "alpha"},
      {"\xC2\xA0" "alpha" "\xE3\x80\x80", "alpha"},          // no-break space, ideographic space
      {"\xE2\x80\xA8" "a b" "\xC2\x85", "a b"},              // line separator, next line
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},              // zero width space is not white space
      {"a\xC3\xA9", "a\xC3\xA9"},
      {" \xFF ", "\xFF"},                                    // invalid bytes stay
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rp::trim_white_space(in), out) << in;
}

TEST_F(RuntimeProjectionTest, WriteStoresTheValidatedDocument) {
  json projects = json::array();
  // The spaces and "color" are there to be lost: the expected text below has the four known
  // fields, trimmed, and nothing else.
  projects.push_back({{"project_id", "  alpha "}, {"display_name", " Alpha\t"}, {"source_type", "local"},
                      {"source_path", " /srv/alpha "}, {"color", "blue"}});
  projects.push_back(project("beta", "/srv/beta"));
  // The snapshot's id matches its key only after trimming, yet it is stored with the space. The
  // keys of "extra" are given as z, a to show that the output sorts them at depth too.
  json snapshots = json::parse(R"({"alpha": {"project_id": " alpha", "files": ["a.txt"], "extra": {"z": 1, "a": 2}}})");
  json in = input(projects, snapshots);
  in["ignored"] = "anything";

  auto answer = rp::pavo_project_runtime_projection_write(in);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "schema_version", "status"}));
  EXPECT_EQ((*answer)["status"], "STORED");
  EXPECT_EQ((*answer)["schema_version"], "pavo_project_runtime_projection_v1");
  const std::string generation = (*answer)["generation"];
  // The generation is a string of decimal digits and not a JSON number, so its length and its
  // characters are checked separately.
  ASSERT_GE(generation.size(), 19u);
  EXPECT_EQ(generation.find_first_not_of("0123456789"), std::string::npos);

  // A byte-for-byte comparison: object keys are sorted, projects keep their input order, the
  // indent is two spaces and the text ends with a newline. The generation differs from run to run,
  // so the answer's value is spliced in, which also proves that the file and the answer agree.
  const std::string expected = R"({
  "current_file_snapshots": {
    "alpha": {
      "extra": {
        "a": 2,
        "z": 1
      },
      "files": [
        "a.txt"
      ],
      "project_id": " alpha"
    }
  },
  "generation": ")" + generation + R"(",
  "projects": [
    {
      "display_name": "Alpha",
      "project_id": "alpha",
      "source_path": "/srv/alpha",
      "source_type": "local"
    },
    {
      "display_name": "Name of beta",
      "project_id": "beta",
      "source_path": "/srv/beta",
      "source_type": "local"
    }
  ],
  "schema_version": "pavo_project_runtime_projection_v1"
}
)";
  EXPECT_EQ(pavo::testing::read_file(file()), expected);
  EXPECT_EQ(pavo::testing::file_mode(file()), 0600u);
  EXPECT_EQ(pavo::testing::names_in(runtime()), std::vector<std::string>{"project_runtime_projection_v1.json"});

  // The next write replaces the document whole, with a new generation.
  auto second = rp::pavo_project_runtime_projection_write(input(json::array()));
  ASSERT_TRUE(second.has_value());
  // The two writes follow each other directly, so generations must differ even without any pause
  // between them.
  EXPECT_NE((*second)["generation"], generation);
  auto stored = json::parse(pavo::testing::read_file(file()));
  EXPECT_EQ(stored["projects"], json::array());
  EXPECT_EQ(stored["current_file_snapshots"], json::object());
  EXPECT_EQ(stored["generation"], (*second)["generation"]);
}

TEST_F(RuntimeProjectionTest, RefusedInputsLeaveThePreviousFile) {
  ASSERT_TRUE(rp::pavo_project_runtime_projection_write(input(json::array({project("a", "/a")}))));
  const std::string before = pavo::testing::read_file(file());

  const json good_project = project("a", "/a");
  const json good_snapshot = {{"project_id", "a"}, {"files", json::array()}};
  // Both helpers take the object by value and return the changed copy, so the shared good_project
  // and good_snapshot stay valid for the next row.
  auto without = [](json object, const std::string& key) {
    object.erase(key);
    return object;
  };
  auto with = [](json object, const std::string& key, json value) {
    object[key] = std::move(value);
    return object;
  };
  // The rows for snapshots pass an empty projects array, which is valid, so that validation gets
  // as far as the snapshots. Plural codes mean that the container is absent or of the wrong type,
  // singular ones that an element is bad. One bad element refuses the whole input, even after a
  // good one.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "input_invalid"},
      {json("projects"), "input_invalid"},
      {json{{"current_file_snapshots", json::object()}}, "projects_invalid"},
      {json{{"projects", json::object()}, {"current_file_snapshots", json::object()}}, "projects_invalid"},
      {input(json::array({good_project, "not an object"})), "project_invalid"},
      {input(json::array({with(good_project, "source_type", " \t")})), "project_invalid"},
      {input(json::array({with(good_project, "display_name", 7)})), "project_invalid"},
      {input(json::array({without(good_project, "source_path")})), "project_invalid"},
      {json{{"projects", json::array()}}, "snapshots_invalid"},
      {json{{"projects", json::array()}, {"current_file_snapshots", json::array()}}, "snapshots_invalid"},
      {input(json::array(), {{"a", with(good_snapshot, "project_id", "b")}}), "snapshot_invalid"},
      {input(json::array(), {{"a", without(good_snapshot, "files")}}), "snapshot_invalid"},
      {input(json::array(), {{"a", with(good_snapshot, "files", json::object())}}), "snapshot_invalid"},
      {input(json::array(), {{"a", with(good_snapshot, "project_id", "  ")}}), "snapshot_invalid"},
      {input(json::array(), {{"a", good_snapshot}, {"b", "not an object"}}), "snapshot_invalid"},
  };
  for (const auto& [in, code] : cases) {
    SCOPED_TRACE(in.dump());
    auto answer = rp::pavo_project_runtime_projection_write(in);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(pavo::testing::error_of(answer), "pavo_project_runtime_projection_" + code);
  }
  // The earlier write stored project "a", so a refused write that had emptied or rewritten the
  // file would differ here.
  EXPECT_EQ(pavo::testing::read_file(file()), before);
  EXPECT_EQ(pavo::testing::names_in(runtime()), std::vector<std::string>{"project_runtime_projection_v1.json"});
}

TEST_F(RuntimeProjectionTest, WriteRefusesALinkedFolderAndKeepsTheTargetWhenTheRenameFails) {
  // The runtime folder as a link: nothing is written where it points.
  fs::create_directories(runtime().parent_path());
  fs::create_directories(work_.path() / "elsewhere");
  // The link points to an existing folder, so creating the directories raises no error. The
  // refusal comes one step later, when the temporary file is opened, hence the code expected
  // below.
  fs::create_directory_symlink(work_.path() / "elsewhere", runtime());
  auto linked = rp::pavo_project_runtime_projection_write(input(json::array()));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(error_of(linked), "pavo_project_runtime_projection_tmp_open_failed");
  EXPECT_TRUE(fs::is_empty(work_.path() / "elsewhere"));

  // A non-empty folder in the file's place cannot be replaced.
  fs::remove(runtime());
  fs::create_directories(file());
  pavo::testing::write_file(file() / "inside", "x");
  auto blocked = rp::pavo_project_runtime_projection_write(input(json::array()));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(error_of(blocked), "pavo_project_runtime_projection_replace_failed");
  // The temporary file had already been made when the replace failed, so this listing shows that
  // it was cleaned up and that the blocking folder still stands.
  EXPECT_EQ(pavo::testing::names_in(runtime()), std::vector<std::string>{"project_runtime_projection_v1.json"});
}

TEST_F(RuntimeProjectionTest, ResolveFindsTheOneFolderOfAnId) {
  const fs::path alpha = work_.path() / "alpha";
  const fs::path target = work_.path() / "target";
  fs::create_directories(alpha);
  fs::create_directories(target);
  fs::create_directory_symlink(target, work_.path() / "linked");
  pavo::testing::write_file(work_.path() / "plain.txt", "x");

  // The write accepts all of these, including paths that are missing or lead to a plain file:
  // folders are checked on lookup, not on store. "alpha" and "dup" share a folder without harm, as
  // only a repeated id is ambiguous.
  json projects = json::array({
      project("  alpha ", alpha.string() + "/"),
      project("dup", alpha.string()),
      project("dup", target.string()),
      project("file", (work_.path() / "plain.txt").string()),
      project("gone", (work_.path() / "gone").string()),
      project("linked", (work_.path() / "linked").string()),
      project("dotted", (alpha / ".." / "target").string()),
  });
  ASSERT_TRUE(rp::pavo_project_runtime_projection_write(input(projects)));

  // A found folder comes back in resolved form: the trailing slash is gone, "linked" gives the
  // link's target, and alpha/../target gives target. The requested id is trimmed but compared with
  // case, so "  alpha\t" is found and "Alpha" is not. An id that is blank after trimming is
  // invalid, not missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alpha", alpha.string()},
      {"  alpha\t", alpha.string()},
      {"linked", target.string()},
      {"dotted", target.string()},
      {"dup", "pavo_write_project_mapping_ambiguous"},
      {"file", "pavo_write_project_root_invalid"},
      {"gone", "pavo_write_project_root_unavailable"},
      {"missing", "pavo_write_project_mapping_missing"},
      {"Alpha", "pavo_write_project_mapping_missing"},
      {" \t ", "pavo_write_project_mapping_invalid"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    auto got = rp::resolve_project_root(id);
    // Folds both outcomes into one string, so a single table can hold the expected path or the
    // expected error code.
    EXPECT_EQ(got ? got->string() : error_of(got), want);
  }
}

TEST_F(RuntimeProjectionTest, ResolveReadsOnlyAUsableFile) {
  const std::string dir = work_.path().string();
  // Nothing has been written yet. An absent file counts as a missing mapping, while a file with
  // unusable content, as in the table below, counts as an invalid one.
  EXPECT_EQ(pavo::testing::error_of(rp::resolve_project_root("a")), "pavo_write_project_mapping_missing");
  fs::create_directories(runtime());
  const std::string schema = R"("schema_version":"pavo_project_runtime_projection_v1")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "pavo_write_project_mapping_invalid"},
      {R"({"schema_version":"pavo_project_runtime_projection_v2","projects":[]})",
       "pavo_write_project_mapping_invalid"},
      {R"({"projects":[]})", "pavo_write_project_mapping_invalid"},
      {"{" + schema + R"(,"projects":{}})", "pavo_write_project_mapping_invalid"},
      {"[]", "pavo_write_project_mapping_invalid"},
      // Edited by hand: a stored id with spaces never matches.
      {"{" + schema + R"(,"projects":[{"project_id":" a ","source_path":")" + dir + R"("}]})",
       "pavo_write_project_mapping_missing"},
      {"{" + schema + R"(,"projects":[{"project_id":"a","source_path":"  "}]})",
       "pavo_write_project_mapping_invalid"},
      {"{" + schema + R"(,"projects":[{"project_id":"a","source_path":")" + dir + R"(\u0000/x"}]})",
       "pavo_write_project_root_unavailable"},
      // Elements that are not usable are passed over.
      {"{" + schema + R"(,"projects":[7,{"project_id":1},{"project_id":"a","source_path":")" + dir + R"("}]})",
       dir},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    pavo::testing::write_file(file(), body);
    auto got = rp::resolve_project_root("a");
    EXPECT_EQ(got ? got->string() : error_of(got), want);
  }
  fs::remove(file());
  // With a folder in the file's place the answer is the same as for no file at all.
  fs::create_directory(file());
  EXPECT_EQ(pavo::testing::error_of(rp::resolve_project_root("a")), "pavo_write_project_mapping_missing");
}

TEST_F(RuntimeProjectionTest, HomeIsHomeWhenSetElseThePasswordDatabase) {
  EXPECT_EQ(rp::projection_path(), file());
  struct passwd* pw = ::getpwuid(::getuid());
  // getpwuid returns null when the user has no entry, and the loop below dereferences the result.
  ASSERT_NE(pw, nullptr);
  // An empty value, a relative path and no value at all must each fall back to the password
  // database, so only an absolute HOME is honoured.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>("rel/home"),
                                           std::optional<std::string>()}) {
    pavo::testing::ScopedEnv home("HOME", value);
    EXPECT_EQ(rp::platform_home(), fs::path(pw->pw_dir));
  }
}

TEST_F(RuntimeProjectionTest, ProjectIdsNeverBecomeFileNames) {
  const fs::path folder = work_.path() / "folder";
  fs::create_directories(folder);
  json projects = json::array();
  json snapshots = json::object();
  // Each id would change the path if it were used as a file name. From the runtime folder,
  // "../../escape" would land in .corvana, where the listing below expects a single name.
  for (std::string id : {".", "..", "a/b", "../../escape"}) {
    projects.push_back(project(id, folder.string()));
    snapshots[id] = {{"project_id", id}, {"files", json::array()}};
  }
  ASSERT_TRUE(rp::pavo_project_runtime_projection_write(input(projects, snapshots)));
  EXPECT_EQ(pavo::testing::names_in(home_.path()), std::vector<std::string>{".corvana"});
  EXPECT_EQ(pavo::testing::names_in(home_.path() / ".corvana"), std::vector<std::string>{"pavo-connect"});
  EXPECT_EQ(pavo::testing::names_in(home_.path() / ".corvana" / "pavo-connect"),
            std::vector<std::string>{"runtime"});
  EXPECT_EQ(pavo::testing::names_in(runtime()), std::vector<std::string>{"project_runtime_projection_v1.json"});
  EXPECT_EQ(pavo::testing::names_in(work_.path()), std::vector<std::string>{"folder"});
  // The ids still work as plain lookup keys, so they are neither refused nor rewritten. All four
  // share one folder, which is allowed.
  EXPECT_EQ(rp::resolve_project_root("a/b").value(), folder);
  EXPECT_EQ(rp::resolve_project_root("..").value(), folder);
}

TEST_F(RuntimeProjectionTest, WriteFailureIsReportedByItsStep) {
  // `.corvana` is a file: the folders cannot be made.
  pavo::testing::write_file(home_.path() / ".corvana", "");
  EXPECT_EQ(pavo::testing::error_of(rp::pavo_project_runtime_projection_write(input(json::array()))),
            "pavo_project_runtime_projection_create_dir_failed");
}

TEST_F(RuntimeProjectionTest, ConcurrentWritersNeverLeaveAPartialFile) {
  // Large documents so that a torn write would be visible to the reader.
  auto big_input = [](int writer, int round) {
    json snapshot = {{"project_id", "p"}, {"files", json::array()}};
    for (int i = 0; i < 2000; ++i)
      snapshot["files"].push_back("w" + std::to_string(writer) + "/r" + std::to_string(round) + "/" + std::to_string(i));
    return input(json::array(), {{"p", snapshot}});
  };
  auto writer = [&](int w) {
    // w is captured by value because it is a parameter of the outer lambda and is gone once the
    // inner one is returned. big_input outlives both children's use, so a reference is enough for
    // it.
    return [&, w]() -> int {
      for (int round = 0; round < 15; ++round)
        if (!rp::pavo_project_runtime_projection_write(big_input(w, round))) return 1;
      return 0;
    };
  };
  pavo::testing::ChildProcess first(writer(1));
  pavo::testing::ChildProcess second(writer(2));
  ASSERT_TRUE(first.started() && second.started());
  // Reads as often as it can while either child is still running. If the file were filled in place
  // and not swapped in whole, some of these reads would see it cut short.
  while (!first.poll() || !second.poll()) {
    auto bytes = rp::read_whole_file(file());
    if (!bytes) continue;  // not written yet
    // Cutting a document anywhere before its closing brace makes it invalid JSON, so a strict
    // parse is what detects a torn read.
    auto doc = pavo::json::read_strict(*bytes);
    ASSERT_TRUE(doc.has_value()) << "torn read of " << bytes->size() << " bytes";
    ASSERT_EQ((*doc)["current_file_snapshots"]["p"]["files"].size(), 2000u);
  }
  // A child returns 0 only when all 15 of its writes succeeded, so two writers must not make each
  // other fail either.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  auto last = json::parse(pavo::testing::read_file(file()));
  EXPECT_EQ(last["current_file_snapshots"]["p"]["files"].size(), 2000u);
  // Also shows that neither writer left a temporary file behind after their 30 writes.
  EXPECT_EQ(pavo::testing::names_in(runtime()), std::vector<std::string>{"project_runtime_projection_v1.json"});
}

}  // namespace
