/*
 * Keeps JSON entries on disk, one file each, and finds them again through a path computed from
 * three strings inside the entry. Lookup and upsert share one route: parse_key_object checks the
 * key against the compiled-in registry, entry_path_for turns it into a path, and read_json_file
 * parses what lies there. Lookup then compares the key in the file with the one asked for, while
 * upsert writes first and compares the whole value read back. Nothing is cached between calls: the
 * registry is parsed and the environment read each time. Failures travel as strings built by err.
 */
#include "stores/pavo_semantic_store.h"
#include "core/build_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/hash.h"
#include "core/json.h"
#include "stores/pavo_project_runtime_projection.h"

#ifndef PAVO_APP_IDENTIFIER
#error "PAVO_APP_IDENTIFIER must be defined by the build"
#endif

namespace pavo::pavo_semantic_store {

namespace fs = std::filesystem;
namespace runtime = pavo_project_runtime_projection;
using json::Json;
using json::OrderedJson;

namespace {

// Goes in front of each error word made here, the step words of the atomic write included, so a
// file that cannot be read answers pavo_global_semantic_read_failed.
constexpr std::string_view kCodePrefix = "pavo_global_semantic_";
// One folder name holds 64 hex digits, that is 32 bytes of the revision. A single name for the
// whole revision would pass the 255-byte limit common on Linux file systems once the revision
// reached 128 bytes. Another value here changes the paths of long revisions, and entries already
// stored under the old split would no longer be found.
constexpr std::size_t kRevisionDigitsPerFolder = 64;

// Of this document the store reads only the `index_family` members of
// `canonical_mappings`: every family listed there may be stored, not only
// the ones active in the page.
constexpr std::string_view kRegistry = R"json({
  "artifact_type": "z88_pavo_index_family_registry",
  "artifact_version": "1.0",
  "schema_version": "pavo_index_family_registry_v1",
  "status": "ready",
  "rules": [
    {"source_kind": "python_source", "index_family": "python"},
    {"source_kind": "markdown_document", "index_family": "markdown"},
    {"source_kind": "json_seed_watch", "index_family": "json"},
    {"source_kind": "runner", "index_family": "runner"},
    {"source_kind": "code_source", "extension": ".ts", "index_family": "typescript"},
    {"source_kind": "code_source", "extension": ".tsx", "index_family": "tsx"},
    {"source_kind": "code_source", "extension": ".js", "index_family": "javascript"},
    {"source_kind": "code_source", "extension": ".css", "index_family": "css"}
  ],
  "mapping_policy": {"single_owner": true, "input_contract": "pavo_source_fingerprint_set_v1", "canonical_rules_field": "canonical_mappings", "match_fields": ["source_kind", "extension", "filename"], "selector_match": "any_declared_selector", "extension_match": "case_sensitive", "filename_match": "case_sensitive", "unknown_mapping": "reject", "consumer_local_mapping_forbidden": true},
  "canonical_mappings": [
    {"source_kind": "python_source", "index_family": "python"},
    {"source_kind": "markdown_document", "index_family": "markdown"},
    {"source_kind": "json_seed_watch", "index_family": "json"},
    {"source_kind": "runner", "index_family": "runner"},
    {"source_kind": "code_source", "extensions": [".ts"], "index_family": "typescript"},
    {"source_kind": "code_source", "extensions": [".tsx"], "index_family": "tsx"},
    {"source_kind": "code_source", "extensions": [".js"], "index_family": "javascript"},
    {"source_kind": "code_source", "extensions": [".css"], "index_family": "css"},
    {"source_kind": "code_source", "extensions": [".abap"], "index_family": "abap"},
    {"source_kind": "code_source", "extensions": [".c", ".h", ".cc", ".cp", ".cxx", ".cpp", ".CPP", ".c++", ".C", ".hh", ".H", ".hp", ".hxx", ".hpp", ".HPP", ".h++", ".tcc", ".ixx", ".cppm", ".cxxm", ".c++m", ".ccm"], "index_family": "c_cpp"},
    {"source_kind": "code_source", "extensions": [".cs"], "index_family": "csharp"},
    {"source_kind": "code_source", "extensions": [".dart"], "index_family": "dart"},
    {"source_kind": "code_source", "extensions": [".Dockerfile"], "filenames": ["Dockerfile"], "index_family": "dockerfile"},
    {"source_kind": "code_source", "extensions": [".go"], "index_family": "go"},
    {"source_kind": "code_source", "extensions": [".graphql", ".gql", ".graphqls", ".gqls"], "index_family": "graphql"},
    {"source_kind": "code_source", "extensions": [".groovy", ".gradle"], "index_family": "groovy"},
    {"source_kind": "code_source", "extensions": [".hcl", ".tf"], "index_family": "hcl"},
    {"source_kind": "code_source", "extensions": [".java"], "index_family": "java"},
    {"source_kind": "code_source", "extensions": [".kt", ".kts"], "index_family": "kotlin"},
    {"source_kind": "code_source", "extensions": [".php"], "index_family": "php"},
    {"source_kind": "code_source", "extensions": [".ps1", ".psm1", ".psd1"], "index_family": "powershell"},
    {"source_kind": "code_source", "extensions": [".proto"], "index_family": "protobuf"},
    {"source_kind": "code_source", "extensions": [".rb"], "index_family": "ruby"},
    {"source_kind": "code_source", "extensions": [".rs"], "index_family": "rust"},
    {"source_kind": "code_source", "extensions": [".sql"], "index_family": "sql"},
    {"source_kind": "code_source", "extensions": [".swift"], "index_family": "swift"},
    {"source_kind": "code_source", "extensions": [".toml"], "index_family": "toml"},
    {"source_kind": "code_source", "extensions": [".vue"], "index_family": "vue"},
    {"source_kind": "code_source", "extensions": [".xml"], "index_family": "xml"},
    {"source_kind": "code_source", "extensions": [".yaml", ".yml"], "index_family": "yaml"}
  ],
  "runtime_activation": {"projection_field": "rules", "projection_source": "canonical_mappings", "mode": "explicit_index_family_allowlist", "active_index_families": ["python", "markdown", "json", "runner", "typescript", "tsx", "javascript", "css"], "new_family_activation": "deferred"},
  "source_admission": {
    "policy": {"single_owner": true, "extension_match": "case_sensitive", "exact_filename_match": "case_sensitive", "unknown_identifier": "reject", "consumer_local_mapping_forbidden": true, "runtime_activation": "consumer_opt_in"},
    "rules": [
      {"contract_family": "python", "source_kind": "python_source", "extensions": [".py"]},
      {"contract_family": "markdown", "source_kind": "markdown_document", "extensions": [".md"]},
      {"contract_family": "typescript", "source_kind": "code_source", "extensions": [".ts"], "language_profile": "ts"},
      {"contract_family": "tsx", "source_kind": "code_source", "extensions": [".tsx"], "language_profile": "tsx"},
      {"contract_family": "javascript", "source_kind": "code_source", "extensions": [".js"], "language_profile": "js"},
      {"contract_family": "css", "source_kind": "code_source", "extensions": [".css"], "language_profile": "css"},
      {"contract_family": "abap", "source_kind": "code_source", "extensions": [".abap"], "language_profile": "abap"},
      {"contract_family": "c_cpp", "source_kind": "code_source", "extensions": [".c", ".h", ".cc", ".cp", ".cxx", ".cpp", ".CPP", ".c++", ".C", ".hh", ".H", ".hp", ".hxx", ".hpp", ".HPP", ".h++", ".tcc", ".ixx", ".cppm", ".cxxm", ".c++m", ".ccm"], "language_profile": "c_cpp"},
      {"contract_family": "csharp", "source_kind": "code_source", "extensions": [".cs"], "language_profile": "csharp"},
      {"contract_family": "dart", "source_kind": "code_source", "extensions": [".dart"], "language_profile": "dart_3_13"},
      {"contract_family": "dockerfile", "source_kind": "code_source", "extensions": [".Dockerfile"], "language_profile": "dockerfile", "exact_filenames": ["Dockerfile"]},
      {"contract_family": "go", "source_kind": "code_source", "extensions": [".go"], "language_profile": "go"},
      {"contract_family": "graphql", "source_kind": "code_source", "extensions": [".graphql", ".gql", ".graphqls", ".gqls"], "language_profile": "graphql_september_2025"},
      {"contract_family": "groovy", "source_kind": "code_source", "extensions": [".groovy", ".gradle"], "language_profile": "groovy", "excluded_filename_suffixes": [".gradle.kts"]},
      {"contract_family": "hcl", "source_kind": "code_source", "extensions": [".hcl", ".tf"], "language_profile": "hcl_native", "excluded_filename_suffixes": [".tf.json"]},
      {"contract_family": "java", "source_kind": "code_source", "extensions": [".java"], "language_profile": "java"},
      {"contract_family": "kotlin", "source_kind": "code_source", "extensions": [".kt", ".kts"], "language_profile": "kotlin"},
      {"contract_family": "php", "source_kind": "code_source", "extensions": [".php"], "language_profile": "php"},
      {"contract_family": "powershell", "source_kind": "code_source", "extensions": [".ps1", ".psm1", ".psd1"], "language_profile": "powershell"},
      {"contract_family": "protobuf", "source_kind": "code_source", "extensions": [".proto"], "language_profile": "protobuf"},
      {"contract_family": "ruby", "source_kind": "code_source", "extensions": [".rb"], "language_profile": "ruby"},
      {"contract_family": "rust", "source_kind": "code_source", "extensions": [".rs"], "language_profile": "rust"},
      {"contract_family": "sql", "source_kind": "code_source", "extensions": [".sql"], "language_profile": "sql"},
      {"contract_family": "swift", "source_kind": "code_source", "extensions": [".swift"], "language_profile": "swift"},
      {"contract_family": "toml", "source_kind": "code_source", "extensions": [".toml"], "language_profile": "toml"},
      {"contract_family": "vue", "source_kind": "code_source", "extensions": [".vue"], "language_profile": "vue_sfc"},
      {"contract_family": "xml", "source_kind": "code_source", "extensions": [".xml"], "language_profile": "xml"},
      {"contract_family": "yaml", "source_kind": "code_source", "extensions": [".yaml", ".yml"], "language_profile": "yaml"}
    ]
  }
})json";

std::string err(std::string_view word) { return std::string(kCodePrefix) + std::string(word); }

// An absent member, a wrong type and an empty string share one code: an empty `content_hash` gives
// pavo_global_semantic_content_hash_invalid.
std::expected<std::string, std::string> required_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  // The order of the tests matters: get_ref throws when the value is not a string, so is_string
  // has to come first.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::unexpected(err(std::string(key) + "_invalid"));
  return it->get<std::string>();
}

// The text may hold slashes, dots or spaces, because semantic_entry_path puts only its hex digits
// into the path.
std::expected<void, std::string> validate_semantic_revision(std::string_view revision) {
  if (revision.empty()) return std::unexpected(err("pavo_semantic_revision_invalid"));
  return {};
}

// Keeps two failures apart: read_failed means no bytes came back, json_invalid means the bytes
// came back but the strict parser refused them.
std::expected<Json, std::string> read_json_file(const fs::path& path) {
  auto bytes = runtime::read_whole_file(path);
  if (!bytes) return std::unexpected(err("read_failed"));
  auto value = json::read_strict(*bytes);
  if (!value) return std::unexpected(err("json_invalid"));
  return std::move(*value);
}

// A stored or sent entry: an object carrying a valid key.
std::expected<SemanticStoreKey, std::string> validate_entry_key(const Json& entry) {
  // The commands check only their outer input, so a nested or stored entry can still be an array
  // or a string. Without this test such a value would be reported as a bad content hash, since
  // find on a non-object finds nothing.
  if (!entry.is_object()) return std::unexpected(err("entry_invalid"));
  return parse_key_object(entry);
}

// Expects a key that went through parse_key_object, because family and hash become folder names as
// they stand. The root is worked out again on each call and nothing is created here; the folders
// come into being in the atomic write.
std::expected<fs::path, std::string> entry_path_for(const SemanticStoreKey& key) {
  auto root = semantic_store_root();
  if (!root) return std::unexpected(err("app_data_dir_failed"));
  return semantic_entry_path(*root, key);
}

}  // namespace

// The result is twice as long as the input and reversible, so two different revisions cannot share
// a path: "a/b" becomes "612f62".
std::string encode_revision(std::string_view bytes) { return hash::lower_hex(bytes); }

std::string_view registry_text() { return kRegistry; }

// All or nothing: one mapping that is not an object, or whose family is missing or empty, discards
// the whole list instead of being skipped. Other members of a mapping, such as its extensions, are
// not looked at.
std::optional<std::vector<std::string>> index_families(std::string_view registry) {
  auto document = json::read_strict(registry);
  if (!document || !document->is_object()) return std::nullopt;
  auto mappings = document->find("canonical_mappings");
  if (mappings == document->end() || !mappings->is_array()) return std::nullopt;
  std::vector<std::string> families;
  for (const auto& mapping : *mappings) {
    if (!mapping.is_object()) return std::nullopt;
    auto family = mapping.find("index_family");
    if (family == mapping.end() || !family->is_string() ||
        family->get_ref<const std::string&>().empty())
      return std::nullopt;
    const auto& name = family->get_ref<const std::string&>();
    // The linear search keeps the order of first appearance, which a sorted set would lose.
    // Families python, css, python give python, css.
    if (std::find(families.begin(), families.end(), name) == families.end())
      families.push_back(name);
  }
  // An empty list would make parse_key_object blame the caller's family. Answering nothing lets it
  // report family_registry_invalid instead.
  if (families.empty()) return std::nullopt;
  return families;
}

std::optional<fs::path> app_data_dir() {
  fs::path base;
  // An empty value starts with the terminating zero byte, so the test for a leading slash sends it
  // to the fallback along with an unset one.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is invalid by the XDG rules and is ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    // With a home of /home/u the base becomes /home/u/.local/share. Only when this rule gives no
    // home either does the function answer nothing, which the commands report as
    // app_data_dir_failed.
    auto home = runtime::platform_home();
    if (!home) return std::nullopt;
    base = *home / ".local" / "share";
  }
  // The identifier must not begin with a slash: joining an absolute path with `/` drops everything
  // on the left.
  return base / PAVO_APP_IDENTIFIER;
}

std::optional<fs::path> semantic_store_root() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "global-semantic" / "v1";
}

// All three members are tested for presence before any content is judged. An object with a
// malformed hash and no revision therefore answers pavo_semantic_revision_invalid after the
// prefix, not content_hash_invalid. Members beyond the three are ignored, which lets the same
// function read a lookup request and a full entry.
std::expected<SemanticStoreKey, std::string> parse_key_object(const Json& object) {
  auto content_hash = required_string(object, "content_hash");
  if (!content_hash) return std::unexpected(content_hash.error());
  auto index_family = required_string(object, "index_family");
  if (!index_family) return std::unexpected(index_family.error());
  auto revision = required_string(object, "pavo_semantic_revision");
  if (!revision) return std::unexpected(revision.error());
  // A malformed hash gets the same code as a missing one, so callers cannot tell the two apart by
  // the code.
  if (!hash::valid_hash_text(*content_hash)) return std::unexpected(err("content_hash_invalid"));
  auto families = index_families(kRegistry);
  if (!families) return std::unexpected(err("family_registry_invalid"));
  // The family is used directly as a folder name. Membership in the registry is what keeps slashes
  // and ".." out of the path, so a name added to the registry must itself be a plain folder name.
  if (std::find(families->begin(), families->end(), *index_family) == families->end())
    return std::unexpected(err("index_family_invalid"));
  if (auto ok = validate_semantic_revision(*revision); !ok) return std::unexpected(ok.error());
  return SemanticStoreKey{std::move(*content_hash), std::move(*index_family), std::move(*revision)};
}

// Only joins names and touches nothing on disk. A revision that begins with the full 32 bytes of
// another lies in a subfolder beside the other's entry.json; the two cannot collide, because a
// folder of hex digits is never called "entry.json".
fs::path semantic_entry_path(const fs::path& root, const SemanticStoreKey& key) {
  fs::path path = root / key.index_family / key.content_hash / "revision";
  const std::string hex = encode_revision(key.pavo_semantic_revision);
  // The last piece may be shorter, as substr stops at the end of the text. A revision of 40 bytes
  // has 80 digits: the first round takes 64, the second starts at 64 and takes 16, and the loop
  // ends at 128.
  for (std::size_t at = 0; at < hex.size(); at += kRevisionDigitsPerFolder)
    path /= hex.substr(at, kRevisionDigitsPerFolder);
  return path / "entry.json";
}

// The request carries the key members at its top level, unlike upsert, which looks for them inside
// `entry`.
std::expected<OrderedJson, std::string> pavo_global_semantic_lookup(const Json& input) {
  if (!input.is_object()) return std::unexpected(err("lookup_input_invalid"));
  auto key = parse_key_object(input);
  if (!key) return std::unexpected(key.error());
  auto path = entry_path_for(*key);
  if (!path) return std::unexpected(path.error());

  struct stat st {};
  // A missing entry is an ordinary answer without an `entry` member, not an error, so callers must
  // look at `status` before they use the entry.
  if (::stat(path->c_str(), &st) != 0) {
    OrderedJson answer = OrderedJson::object();
    answer["status"] = "NOT_FOUND";
    return answer;
  }
  // stat follows links, so a link to a regular file is accepted. Folders and special files stop
  // here, before a read that could block on a pipe.
  if (!S_ISREG(st.st_mode)) return std::unexpected(err("entry_not_file"));
  auto stored = read_json_file(*path);
  if (!stored) return std::unexpected(stored.error());
  // The stored key passes the same checks as a sent one. If a family were taken out of the
  // registry, its entries could no longer be read.
  auto stored_key = validate_entry_key(*stored);
  if (!stored_key) return std::unexpected(stored_key.error());
  // Catches a file that holds a valid entry in the wrong place, for example one copied by hand
  // into the folder of another hash.
  if (!(*stored_key == *key)) return std::unexpected(err("entry_key_mismatch"));

  OrderedJson answer = OrderedJson::object();
  // Json sorts object members by key, so the entry comes out in that order and not in the order it
  // was sent. The outer answer keeps the order of assignment.
  answer["entry"] = OrderedJson(*stored);
  answer["status"] = "FOUND";
  return answer;
}

// The key comes from the entry alone; key members beside `entry` in the input are ignored. An
// earlier entry under the same key is replaced without being read or merged, so the last writer
// wins.
std::expected<OrderedJson, std::string> pavo_global_semantic_upsert(const Json& input) {
  if (!input.is_object()) return std::unexpected(err("upsert_input_invalid"));
  auto entry = input.find("entry");
  if (entry == input.end()) return std::unexpected(err("entry_missing"));
  auto key = validate_entry_key(*entry);
  if (!key) return std::unexpected(key.error());
  auto path = entry_path_for(*key);
  if (!path) return std::unexpected(path.error());

  // An error does not prove that the old content is still there: dir_sync_failed arrives after the
  // rename, and a later lookup can find the new entry.
  if (auto written = runtime::atomic_write_json(*path, *entry); !written)
    return std::unexpected(err(runtime::word(written.error())));
  auto stored = read_json_file(*path);
  if (!stored) return std::unexpected(stored.error());
  // Compares parsed values, so the indentation of the pretty text plays no part. No lock is held
  // between write and read, so another upsert of the same key with different content in that gap
  // ends in verify_failed.
  if (*stored != *entry) return std::unexpected(err("verify_failed"));

  OrderedJson answer = OrderedJson::object();
  answer["entry"] = OrderedJson(*stored);
  answer["status"] = "STORED";
  return answer;
}

}  // namespace pavo::pavo_semantic_store
