/*
 * Validates a list of projects and a map of file snapshots, writes them as one JSON document, and
 * looks a project id up in that document to find its folder on disk. The write and the lookup
 * share only the file: nothing is cached, so each lookup reads and checks it afresh, and a project
 * is not found until a write has stored it. The steps for home folder, trimming, timestamp and
 * atomic JSON writing stand apart from this document's format, so another projection can be stored
 * with them.
 */
#include "stores/pavo_project_runtime_projection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "stores/profile_layout.h"

namespace pavo::pavo_project_runtime_projection {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;

namespace {

// Serves the write's codes and the missing home; the lookup spells out its other codes in full, as
// they start differently.
constexpr std::string_view kCodePrefix = "pavo_project_runtime_projection_";

std::string err(std::string_view word) { return std::string(kCodePrefix) + std::string(word); }

// A string member that is not empty after trimming; its trimmed text.
std::optional<std::string> trimmed_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto trimmed = trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One element of `projects`: exactly the four trimmed strings, other keys
// dropped.
std::optional<Json> validate_project(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::string_view key : {"project_id", "display_name", "source_type", "source_path"}) {
    auto value = trimmed_string(element, key);
    if (!value) return std::nullopt;
    out[std::string(key)] = std::move(*value);
  }
  return out;
}

// The map's key is compared as it stands with the trimmed `project_id`, so a key with outer spaces
// never passes. The elements of `files` are not inspected.
bool valid_snapshot(const std::string& key, const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  auto id = trimmed_string(snapshot, "project_id");
  if (!id || *id != key) return false;
  auto files = snapshot.find("files");
  return files != snapshot.end() && files->is_array();
}

std::optional<fs::path> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 65536);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc;
  // ERANGE means the record did not fit. The buffer doubles until it has reached 1 MiB: from 65536
  // bytes that allows four more tries, the last with 1048576.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A lookup without a match can return 0 and leave `result` null, so both are tested.
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
    return std::nullopt;
  // `pw_dir` points into `buffer`, so the path must be copied out before the buffer is freed.
  return fs::path(pw.pw_dir);
}

}  // namespace

std::optional<fs::path> platform_home() {
  // A relative HOME would scatter the files over whatever folder the process
  // happens to run in; it is treated as unset.
  const char* env = std::getenv("HOME");
  // An empty HOME also fails this test, as its first character is the terminating NUL.
  if (env != nullptr && env[0] == '/') return fs::path(env);
  return password_database_home();
}

std::optional<fs::path> runtime_dir() {
  auto home = platform_home();
  if (!home) return std::nullopt;
  return profile_layout::runtime_dir(*home);
}

std::optional<fs::path> projection_path() {
  auto dir = runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::string_view trim_white_space(std::string_view text) {
  // The parameter does not hide the namespace `text`, since a name before `::` is looked up among
  // namespaces and types only. The result is a view, so the caller's text must outlive it.
  return text::trim_white_space(text, text::Utf8Decoding::lenient);
}

std::optional<std::string> generation_now() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0 || ts.tv_nsec < 0) return std::nullopt;
  // seconds * 10^9 + nanoseconds, written without a 128-bit type: the
  // seconds' digits followed by the nanoseconds padded to nine digits.
  if (ts.tv_sec == 0) return std::to_string(ts.tv_nsec);
  // 5 s and 42 ns give "5", seven zeros and "42", so 5000000042; without the padding it would read
  // 542. Zero seconds is handled apart because the text would otherwise begin with zeros.
  std::string ns = std::to_string(ts.tv_nsec);
  return std::to_string(ts.tv_sec) + std::string(9 - ns.size(), '0') + ns;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto bytes = files::read_up_to(fd.get(), SIZE_MAX);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> pretty_json(const Json& value) {
  auto text = json::pretty(value);
  if (!text) return std::nullopt;
  text->push_back('\n');
  return std::move(*text);
}

// The texts are indexed by the enum's value, so they must follow its order. A new enumerator needs
// its text at the same place, or the lookup runs off the array.
std::string_view word(AtomicWriteError error) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "parent_missing",  "create_dir_failed", "clock_failed",   "filename_invalid",
      "serialize_failed", "tmp_open_failed",  "tmp_write_failed", "tmp_sync_failed",
      "replace_failed",  "dir_sync_failed",
  };
  return kWords[static_cast<std::size_t>(error)];
}

std::expected<void, AtomicWriteError> atomic_write_json(const fs::path& target, const Json& value) {
  using E = AtomicWriteError;
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return std::unexpected(E::parent_missing);
  // `.corvana` and `pavo-connect` are shared with the profile store, which
  // refuses them for good once they are group-writable (umask 002).
  if (files::create_directories(parent, 0700) != 0) return std::unexpected(E::create_dir_failed);
  auto nanos = generation_now();
  if (!nanos) return std::unexpected(E::clock_failed);
  const std::string name = target.filename().native();
  if (!text::valid_utf8(name)) return std::unexpected(E::filename_invalid);
  // The process id and the time keep writers apart: for the target `a.json`, process 7 and time
  // 5000000042 the name is `.a.json.tmp.7.5000000042`. It lies in the target's own folder, so the
  // rename does not cross file systems.
  const std::string temp_name = "." + name + ".tmp." + std::to_string(::getpid()) + "." + *nanos;
  // Serialised before the folder is opened, so a value that cannot be turned into text leaves no
  // temporary file.
  auto bytes = pretty_json(value);
  if (!bytes) return std::unexpected(E::serialize_failed);

  auto dir = files::open_dir(parent);
  if (!dir) return std::unexpected(E::tmp_open_failed);
  auto written = files::atomic_write_at(dir->get(), name, temp_name, *bytes, 0600);
  if (written) return {};
  // Translates the file layer's errors into this module's. The return after the switch covers a
  // value outside the listed cases.
  switch (written.error()) {
    case files::AtomicWriteError::create_failed:
      return std::unexpected(E::tmp_open_failed);
    case files::AtomicWriteError::write_failed:
      return std::unexpected(E::tmp_write_failed);
    case files::AtomicWriteError::sync_failed:
      return std::unexpected(E::tmp_sync_failed);
    case files::AtomicWriteError::rename_failed:
      return std::unexpected(E::replace_failed);
    case files::AtomicWriteError::durability_unknown:
      return std::unexpected(E::dir_sync_failed);
  }
  return std::unexpected(E::tmp_write_failed);
}

std::expected<OrderedJson, std::string> pavo_project_runtime_projection_write(const Json& input) {
  if (!input.is_object()) return std::unexpected(err("input_invalid"));
  auto projects_in = input.find("projects");
  if (projects_in == input.end() || !projects_in->is_array())
    return std::unexpected(err("projects_invalid"));
  Json projects = Json::array();
  // Repeated ids are not refused here; they are stored side by side, and a lookup of such an id
  // answers `ambiguous`.
  for (const auto& element : *projects_in) {
    auto project = validate_project(element);
    if (!project) return std::unexpected(err("project_invalid"));
    projects.push_back(std::move(*project));
  }
  auto snapshots_in = input.find("current_file_snapshots");
  if (snapshots_in == input.end() || !snapshots_in->is_object())
    return std::unexpected(err("snapshots_invalid"));
  for (auto it = snapshots_in->begin(); it != snapshots_in->end(); ++it) {
    if (!valid_snapshot(it.key(), it.value())) return std::unexpected(err("snapshot_invalid"));
  }
  auto generation = generation_now();
  if (!generation) return std::unexpected(err("clock_failed"));

  Json document = Json::object();
  // Snapshots are copied whole and need not belong to a listed project, while projects are stored
  // trimmed and reduced to four members.
  document["current_file_snapshots"] = *snapshots_in;
  document["generation"] = *generation;
  document["projects"] = std::move(projects);
  document["schema_version"] = std::string(kSchemaVersion);

  auto path = projection_path();
  if (!path) return std::unexpected(err("home_missing"));
  if (auto written = atomic_write_json(*path, document); !written)
    return std::unexpected(err(word(written.error())));

  OrderedJson answer = OrderedJson::object();
  answer["generation"] = *generation;
  answer["schema_version"] = std::string(kSchemaVersion);
  answer["status"] = "STORED";
  return answer;
}

namespace {

// The lookup of an id already trimmed. The file is read first: without a
// readable map even an empty id is answered as a missing mapping.
std::expected<fs::path, std::string> resolve_trimmed(std::string_view id) {
  auto path = projection_path();
  if (!path) return std::unexpected(err("home_missing"));
  auto bytes = read_whole_file(*path);
  // Before the first write there is no file, which counts as a missing mapping; content that does
  // not parse is an invalid one.
  if (!bytes) return std::unexpected("pavo_write_project_mapping_missing");
  auto document = json::read_strict(*bytes);
  if (!document) return std::unexpected("pavo_write_project_mapping_invalid");
  if (id.empty()) return std::unexpected("pavo_write_project_mapping_invalid");
  if (!document->is_object()) return std::unexpected("pavo_write_project_mapping_invalid");
  auto schema = document->find("schema_version");
  if (schema == document->end() || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kSchemaVersion)
    return std::unexpected("pavo_write_project_mapping_invalid");
  auto projects = document->find("projects");
  if (projects == document->end() || !projects->is_array())
    return std::unexpected("pavo_write_project_mapping_invalid");

  // resolve_project_source: the one element whose stored id matches.
  const Json* match = nullptr;
  // The loop goes on after a hit so that a second one is noticed. Elements of another form are
  // passed over. Stored ids are compared as they are, which fits because the write has trimmed
  // them.
  for (const auto& element : *projects) {
    if (!element.is_object()) continue;
    auto pid = element.find("project_id");
    if (pid == element.end() || !pid->is_string()) continue;
    if (pid->get_ref<const std::string&>() != id) continue;
    if (match != nullptr) return std::unexpected("pavo_write_project_mapping_ambiguous");
    match = &element;
  }
  if (match == nullptr) return std::unexpected("pavo_write_project_mapping_missing");
  auto source = trimmed_string(*match, "source_path");
  if (!source) return std::unexpected("pavo_write_project_mapping_invalid");

  // A NUL would silently cut the path short at the system call.
  if (source->find('\0') != std::string::npos)
    return std::unexpected("pavo_write_project_root_unavailable");
  std::error_code ec;
  // Resolves links and dot segments and fails when the path does not exist, so different spellings
  // of one folder give the same root.
  fs::path root = fs::canonical(fs::path(*source), ec);
  if (ec) return std::unexpected("pavo_write_project_root_unavailable");
  struct stat st {};
  // `canonical` also accepts a plain file; this test limits the answer to directories.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("pavo_write_project_root_invalid");
  return root;
}

}  // namespace

std::expected<fs::path, std::string> resolve_project_root(std::string_view project_id) {
  return resolve_trimmed(trim_white_space(project_id));
}

// Hands the id on without trimming, so it relies on the type's view having no outer white space,
// as `resolve_trimmed` expects.
std::expected<fs::path, std::string> resolve_project_root(const text::ProjectId& project_id) {
  return resolve_trimmed(project_id.view());
}

}  // namespace pavo::pavo_project_runtime_projection
