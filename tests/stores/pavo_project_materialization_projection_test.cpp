/*
 * Writes project bundles through the materialization projection's write function into a temporary
 * HOME, then reads the resulting JSON file back from disk to check what was kept, trimmed or
 * dropped. A shared helper builds one valid bundle, and the tests change single fields of it to
 * move from accepted to refused input. Refusals are checked twice: by the error code returned, and
 * by comparing the file with the bytes an earlier successful write left. The last test pins the
 * file's location and the error given when its folders cannot be created.
 */
#include "stores/pavo_project_materialization_projection.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store_env.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using nlohmann::json;
namespace mp = pavo::pavo_project_materialization_projection;

namespace {

// Builds a bundle that passes validation as it stands, with the same id in all three parts. Tests
// edit a copy, so a refusal can be put down to the edit and not to this base.
json bundle(const std::string& id) {
  return {
      {"project", {{"project_id", id}, {"display_name", "Name"}, {"source_type", "local"}, {"source_path", "/srv/" + id}}},
      {"snapshot", {{"project_id", id}, {"files", json::array({"a.txt"})}}},
      {"materialization",
       {{"project_id", id},
        {"indexed", 3},
        {"failed", 0},
        {"pending", 1},
        {"exported", 18446744073709551615ull},
        {"entries", json::array({{{"source_ref", "a.txt#1"}, {"semantic_payload", {{"k", "v"}}}}})}}},
  };
}

// Each test gets its own empty home folder, so a file found under runtime() can only come from
// writes made in that test.
class MaterializationProjectionTest : public ::testing::Test {
 protected:
  fs::path runtime() const { return home_.path() / ".corvana" / "pavo-connect" / "runtime"; }
  fs::path file() const { return runtime() / "project_materialization_projection_v1.json"; }

  // Must stay declared before env_, whose initializer calls home_.path(). Members are destroyed in
  // reverse order, so HOME is also given back before the folder object goes away.
  pavo::testing::TempDir home_;
  pavo::testing::ScopedEnv env_{"HOME", home_.path().string()};
};

TEST_F(MaterializationProjectionTest, WriteStoresEachBundleAsARecord) {
  json b = bundle("alpha");
  // The ids carry spaces while the map key below is plain "alpha". The write accepts this, so the
  // id is compared with the key after trimming.
  b["project"]["project_id"] = " alpha ";
  b["project"]["display_name"] = "\tAlpha ";
  b["project"]["color"] = "dropped";
  b["snapshot"]["project_id"] = " alpha ";
  b["snapshot"]["kept"] = true;
  b["materialization"]["project_id"] = " alpha ";
  b["materialization"]["entries"][0]["kept"] = 1;
  // Unknown keys are treated differently by depth: "color" inside the project and this one beside
  // the three parts are dropped, while "kept" inside the snapshot and the entry survives.
  b["extra"] = "not stored";

  auto answer = mp::pavo_project_materialization_projection_write({{"projects", {{"alpha", b}}}, {"other", 1}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::vector<std::string> keys;
  // nlohmann's default object iterates in sorted key order, so this comparison also proves that
  // the answer has no further keys.
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "schema_version", "status"}));
  EXPECT_EQ((*answer)["status"], "STORED");
  EXPECT_EQ((*answer)["schema_version"], "pavo_project_materialization_projection_v1");

  const std::string text = pavo::testing::read_file(file());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The 19 characters are the brace, the newline, two spaces, the 12 characters of the quoted key,
  // the colon, a space and the opening quote. They pin the two-space indent and the sorted keys.
  EXPECT_EQ(text.substr(0, 19), "{\n  \"generation\": \"");
  EXPECT_EQ(pavo::testing::file_mode(file()), 0600u);
  // An exact listing, so a temporary file left behind by the write would fail here.
  EXPECT_EQ(pavo::testing::names_in(runtime()),
            std::vector<std::string>{"project_materialization_projection_v1.json"});

  const json stored = json::parse(text);
  EXPECT_EQ(stored["generation"], (*answer)["generation"]);
  EXPECT_EQ(stored["schema_version"], "pavo_project_materialization_projection_v1");
  const json record = stored["projects"]["alpha"];
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record["project"], json({{"project_id", "alpha"}, {"display_name", "Alpha"}, {"source_type", "local"},
                                     {"source_path", "/srv/alpha"}}));
  // Compared with the edited input, spaces in the id included: the snapshot and the
  // materialization are stored as given, and only the project is rebuilt from trimmed fields.
  EXPECT_EQ(record["snapshot"], b["snapshot"]);
  EXPECT_EQ(record["materialization"], b["materialization"]);
  // This is the largest 64-bit unsigned value. A trip through a signed integer or a double would
  // change it, since a double rounds it up to 2^64.
  EXPECT_EQ(record["materialization"]["exported"].get<std::uint64_t>(), 18446744073709551615ull);

  // An empty map replaces everything.
  auto empty = mp::pavo_project_materialization_projection_write({{"projects", json::object()}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::parse(pavo::testing::read_file(file()))["projects"], json::object());
}

TEST_F(MaterializationProjectionTest, RefusedInputsLeaveThePreviousFile) {
  ASSERT_TRUE(mp::pavo_project_materialization_projection_write({{"projects", {{"a", bundle("a")}}}}));
  const std::string before = pavo::testing::read_file(file());

  using Edit = std::function<void(json&)>;
  // Each edit breaks one rule, and the code tells at which level it was caught. Erasing "project"
  // gives bundle_invalid, while a project that is present but an array gives project_invalid.
  // Counters must be non-negative JSON integers: 3.0 is refused although its value is whole,
  // because it parses as a floating-point number.
  const std::vector<std::tuple<std::string, Edit, std::string>> cases = {
      {"bundle not an object", [](json& b) { b = "x"; }, "bundle_invalid"},
      {"empty bundle", [](json& b) { b = json::object(); }, "bundle_invalid"},
      {"no project", [](json& b) { b.erase("project"); }, "bundle_invalid"},
      {"no snapshot", [](json& b) { b.erase("snapshot"); }, "bundle_invalid"},
      {"no materialization", [](json& b) { b.erase("materialization"); }, "bundle_invalid"},
      {"project id of another", [](json& b) { b["project"]["project_id"] = "c"; }, "project_invalid"},
      {"blank source type", [](json& b) { b["project"]["source_type"] = " "; }, "project_invalid"},
      {"project an array", [](json& b) { b["project"] = json::array(); }, "project_invalid"},
      {"snapshot a string", [](json& b) { b["snapshot"] = "s"; }, "snapshot_invalid"},
      {"snapshot without files", [](json& b) { b["snapshot"].erase("files"); }, "snapshot_invalid"},
      {"snapshot of another id", [](json& b) { b["snapshot"]["project_id"] = "c"; }, "snapshot_invalid"},
      {"materialization a string", [](json& b) { b["materialization"] = "m"; }, "materialization_invalid"},
      {"counter 3.0", [](json& b) { b["materialization"]["indexed"] = 3.0; }, "materialization_invalid"},
      {"counter -1", [](json& b) { b["materialization"]["failed"] = -1; }, "materialization_invalid"},
      {"counter as text", [](json& b) { b["materialization"]["pending"] = "3"; }, "materialization_invalid"},
      {"counter missing", [](json& b) { b["materialization"].erase("exported"); }, "materialization_invalid"},
      {"entries missing", [](json& b) { b["materialization"].erase("entries"); }, "materialization_invalid"},
      {"materialization of another id", [](json& b) { b["materialization"]["project_id"] = "c"; },
       "materialization_invalid"},
      {"payload an array", [](json& b) { b["materialization"]["entries"][0]["semantic_payload"] = json::array(); },
       "entry_invalid"},
      {"blank source ref", [](json& b) { b["materialization"]["entries"][0]["source_ref"] = "\t"; },
       "entry_invalid"},
      {"empty entry", [](json& b) { b["materialization"]["entries"].push_back(json::object()); }, "entry_invalid"},
  };
  for (const auto& [name, edit, code] : cases) {
    SCOPED_TRACE(name);
    json second = bundle("b");
    edit(second);
    // The first bundle is fine; the failing one refuses the whole input.
    auto answer = mp::pavo_project_materialization_projection_write({{"projects", {{"a", bundle("a")}, {"b", second}}}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(error_of(answer), "pavo_project_materialization_projection_" + code);
  }

  // Faults above the level of a single bundle. The map key itself is not trimmed into shape: " a"
  // is refused even though its bundle holds the valid id "a", the reverse of the spaced ids
  // accepted in the first test.
  const std::vector<std::pair<json, std::string>> shapes = {
      {json::array(), "input_invalid"},
      {json::object(), "projects_invalid"},
      {{{"projects", json::array()}}, "projects_invalid"},
      {{{"projects", {{" ", bundle(" ")}}}}, "project_invalid"},
      {{{"projects", {{" a", bundle("a")}}}}, "project_invalid"},
  };
  for (const auto& [in, code] : shapes) {
    SCOPED_TRACE(in.dump());
    EXPECT_EQ(pavo::testing::error_of(mp::pavo_project_materialization_projection_write(in)),
              "pavo_project_materialization_projection_" + code);
  }
  // Checked once after both loops, which is enough because a single refused write that touched the
  // file would still show here.
  EXPECT_EQ(pavo::testing::read_file(file()), before);
  EXPECT_EQ(pavo::testing::names_in(runtime()),
            std::vector<std::string>{"project_materialization_projection_v1.json"});
}

TEST_F(MaterializationProjectionTest, LivesBesideTheRuntimeProjection) {
  EXPECT_EQ(mp::projection_path(), file());
  // An empty regular file takes the name of the first folder on the path, so creating the folders
  // below it must fail.
  pavo::testing::write_file(home_.path() / ".corvana", "");
  EXPECT_EQ(pavo::testing::error_of(mp::pavo_project_materialization_projection_write({{"projects", json::object()}})),
            "pavo_project_materialization_projection_create_dir_failed");
}

}  // namespace
