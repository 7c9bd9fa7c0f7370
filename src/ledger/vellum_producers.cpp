/*
 * Brings what producers recorded about knowledge reads and controlled runs into the ledger, and
 * reports a status and a count for both. Each project has a spool folder per kind; a pass resumes
 * after the number in the cursor file, turns each new line into a canonical event, ingests it and
 * only then moves the cursor. For reads, a source set by the application may also answer with live
 * tool observations, which are ingested directly and counted together with the spool. Failures
 * come back as an incomplete state with a count of 0, not as exceptions. The process shares the
 * source, behind a mutex, and one mutex per spool folder.
 */
#include "ledger/vellum_producers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/text.h"
#include "stores/profile_layout.h"
#include "stores/profile_store.h"
#include "stores/source_exclusions.h"

namespace pavo::vellum_producers {
namespace {

namespace fs = std::filesystem;
using json::Json;

// ---- the connector's observation source -------------------------------------------

std::mutex& source_mutex() {
  // A function-local static is built on first use, so a source can be set from another file's
  // static initialiser without depending on the order of initialisation.
  static std::mutex m;
  return m;
}

ToolObservationSource& source_slot() {
  static ToolObservationSource source;
  return source;
}

// Hands out a copy, so the source is later called with the mutex released: a slow source does not
// hold up set_tool_observation_source, and one that calls it does not deadlock.
ToolObservationSource current_source() {
  std::lock_guard<std::mutex> lock(source_mutex());
  return source_slot();
}

// ---- one pass per spool folder at a time ------------------------------------------

// Two passes over one spool would both write the cursor's temporary file and
// could ingest the same lines twice over; passes over one folder take turns.
std::shared_ptr<std::mutex> folder_mutex(const std::string& folder) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> lock(registry_mutex);
  // Entries are never erased, so a folder keeps the same mutex for the life of the process. The
  // key is the text of the path; the lock reaches no other process.
  auto& slot = registry[folder];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// ---- spool location ---------------------------------------------------------------------

// The id names a folder: "." and ".." would name the folders around it.
bool valid_spool_project_id(std::string_view id) {
  if (!text::valid_text(id, 256) || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos;
}

std::optional<fs::path> spool_root() {
  // The copy gives getenv a name that ends in NUL. A variable that is unset, not UTF-8 or only
  // white space falls through to the home; a relative one does not.
  const std::string variable(kStateDirVariable);
  if (const char* raw = std::getenv(variable.c_str()); raw != nullptr && text::valid_utf8(raw)) {
    const std::string_view value = source_exclusions::trim_white_space(raw);
    if (!value.empty()) {
      // A relative folder would depend on the working folder: refused, with
      // no fall back to the home.
      if (value.front() != '/') return std::nullopt;
      return fs::path(std::string(value));
    }
  }
  auto home = home::native_home();
  if (!home) return std::nullopt;
  return profile_layout::state_dir(*home);
}

std::string_view kind_folder(SpoolKind kind) { return kind == SpoolKind::read ? "read" : "run"; }

// Any failure of stat counts as absent, a dangling link or a folder that may not be searched as
// much as a missing file.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---- spool files ---------------------------------------------------------------------------

// The whole spool, read through one descriptor that must be a regular file
// (links followed; a FIFO is never waited on).
std::optional<std::string> read_spool(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  files::UniqueFd fd(raw);
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSpoolBytes) return std::nullopt;
  // The file can grow after fstat, so the limit is applied again to the bytes that were read.
  auto bytes = files::read_up_to(fd.get(), kMaxSpoolBytes);
  if (!bytes || bytes->size() > kMaxSpoolBytes) return std::nullopt;
  return std::move(*bytes);
}

// Decimal with an optional leading "+", white space around it allowed.
std::optional<std::uint64_t> parse_cursor(std::string_view raw) {
  std::string_view digits = source_exclusions::trim_white_space(raw);
  // One sign only: "+42" gives 42, while "++42" and "-1" meet a character that is not a digit and
  // give nothing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // A number past 64 bits is refused, not wrapped: 18446744073709551616 overflows when its last
    // digit is added. A wrapped, smaller cursor would make lines already taken look new.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The cursor: 0 when the file's status cannot be read, nothing when it is
// there but unreadable or malformed.
std::optional<std::uint64_t> read_cursor(const fs::path& path) {
  // Without a cursor file the pass starts from 0 and so expects sequence 1 first.
  if (!exists_following_links(path)) return std::uint64_t{0};
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  files::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  constexpr std::size_t kCursorLimit = 4096;  // far more than any number with white space needs
  auto bytes = files::read_up_to(fd.get(), kCursorLimit);
  if (!bytes || bytes->size() > kCursorLimit) return std::nullopt;
  return parse_cursor(*bytes);
}

// The cursor is made as a plain new file of the process would be: 0666 less
// the umask. The atomic write sets the exact mode it is given, so the umask
// is applied here; it is read from /proc because umask() can only be read by
// changing it for every thread of the process.
mode_t cursor_mode() {
  constexpr mode_t kUsualMode = 0644;  // under the usual umask 022
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // The text after the six characters of "Umask:" is octal, and stoul skips the white space
      // before it. A mask of 0027 gives 0666 & ~0027 = 0640. Text without digits makes stoul
      // throw, which gives the usual mode.
      const unsigned long mask = std::stoul(line.substr(6), nullptr, 8);
      return 0666 & ~static_cast<mode_t>(mask);
    } catch (const std::exception&) {
      return kUsualMode;
    }
  }
  return kUsualMode;
}

// Replaces the cursor by rename: a reader sees the old or the new number.
// The temporary name is this writer's own (process and count): passes of
// other processes over the same spool would otherwise truncate or rename
// each other's temporary file away. Lines that two processes both take are
// ingested once, since ingestion recognises the same producer identity.
bool write_cursor(int folder_fd, std::uint64_t value) {
  // The count keeps apart the writers of one process, for instance passes over two folders at
  // once. It only has to differ from call to call, so relaxed order is enough.
  static std::atomic<std::uint64_t> writes{0};
  const std::string temp = std::string(kCursorTempFile) + "." + std::to_string(::getpid()) + "." +
                           std::to_string(writes.fetch_add(1, std::memory_order_relaxed));
  return files::atomic_write_at(folder_fd, kCursorFile, temp, std::to_string(value) + "\n", cursor_mode())
      .has_value();
}

std::optional<std::uint64_t> positive_integer(const Json& value) {
  // The unsigned case comes first so that values above the signed 64-bit range are read whole.
  // Zero, negative numbers, fractions and numbers in strings give nothing.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v >= 1) return v;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 1) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> local_sequence(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("local_sequence");
  if (it == line.end()) return std::nullopt;
  return positive_integer(*it);
}

// The pointer looks into `object` and is valid only while that lives unchanged. A member that is
// there with the value null gives a pointer, not nullptr; callers that treat the two alike must
// test for it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Asks the ledger's own reader of times, so a line is refused here when its time could not be
// turned into Unix milliseconds there.
bool is_time(const std::string& value) { return vellum_store::occurred_at_unix_ms(value).has_value(); }

// The count is 0 even when lines were taken before the failure. Those stay in the ledger with the
// cursor past them, and the next pass goes on from there.
SpoolPass failed_pass() { return SpoolPass{0, SpoolPassOutcome::Failed}; }

// `project_id` becomes a component of the path, so it must have passed valid_spool_project_id, as
// reconcile_kind sees to. Any line that cannot be taken ends the pass with the cursor still before
// it; later lines are not taken ahead of it.
SpoolPass run_pass(std::string_view project_id, SpoolKind kind) {
  const auto root = spool_root();
  if (!root) return failed_pass();
  const fs::path folder = *root / std::string(kProducersDir) / std::string(project_id) / std::string(kind_folder(kind));

  // Taken before the cursor is read: a pass that waited here must start from the number the
  // previous one left. `guard` is declared before the lock, so the mutex outlives it.
  auto guard = folder_mutex(folder.string());
  std::lock_guard<std::mutex> lock(*guard);

  // Only the presence of the health file counts, not its content: it turns an otherwise healthy or
  // unavailable result into an incomplete one.
  const bool health = exists_following_links(folder / std::string(kHealthFile));
  const SpoolPassOutcome done = health ? SpoolPassOutcome::Incomplete : SpoolPassOutcome::Healthy;
  const fs::path events_path = folder / std::string(kEventsFile);
  if (!exists_following_links(events_path)) {
    return SpoolPass{0, health ? SpoolPassOutcome::Incomplete : SpoolPassOutcome::Unavailable};
  }
  // The pass works on this one reading of the spool; lines appended later wait for the next pass.
  const auto bytes = read_spool(events_path);
  if (!bytes) return failed_pass();
  auto cursor = read_cursor(folder / std::string(kCursorFile));
  if (!cursor) return failed_pass();

  files::UniqueFd folder_fd;
  std::uint64_t ingested = 0;
  std::size_t pos = 0;
  while (pos < bytes->size()) {
    const std::size_t end = bytes->find('\n', pos);
    // A line must end with its line feed; a half-written last line stops here.
    if (end == std::string::npos) return failed_pass();
    // The limit includes the line feed, hence the + 1.
    if (end + 1 - pos > kMaxLineBytes) return failed_pass();
    const std::string_view line_text(bytes->data() + pos, end - pos);
    pos = end + 1;

    auto line = json::read_strict(line_text);
    if (!line) return failed_pass();
    const auto sequence = local_sequence(*line);
    if (!sequence) return failed_pass();
    if (*sequence <= *cursor) continue;  // taken by an earlier pass
    if (*sequence != *cursor + 1) return failed_pass();
    // Reaching the limit is no failure: the outcome stays as it was, so a healthy result can still
    // leave lines in the spool.
    if (ingested == kMaxEventsPerPass) break;  // left for the next pass

    auto event = kind == SpoolKind::read ? read_event(*line, project_id) : run_event(*line, project_id);
    if (!event) return failed_pass();
    // Ingest comes before the cursor. If the process stops between the two, the line is offered
    // again and recognised by its identity; the other way round it would be lost.
    if (!vellum_store::ingest(*event)) return failed_pass();

    // The folder is opened at the first ingested line and kept for the rest, so a pass with
    // nothing new does not need it.
    if (!folder_fd.valid()) {
      const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (raw < 0) return failed_pass();
      folder_fd.reset(raw);
    }
    if (!write_cursor(folder_fd.get(), *sequence)) return failed_pass();
    *cursor = *sequence;
    ++ingested;
  }
  return SpoolPass{ingested, done};
}

// ---- tool observations -----------------------------------------------------------------

struct ToolAction {
  std::string_view tool;
  std::string_view action;
  // The name the ledger event carries as its action.
  std::string_view recorded;
};

// Looked up by the pair of tool and action: "pavo.vellum" with "READ_GIT" is recorded as
// "pavo.vellum.git". The size must match the number of rows; a larger one would add rows of empty
// names.
constexpr std::array<ToolAction, 13> kToolActions = {{
    {"pavo.map", "READ_MAP", "pavo.map"},
    {"pavo.source", "READ_CONTENT", "pavo.source"},
    {"pavo.summaries", "READ_SUMMARIES", "pavo.summaries"},
    {"pavo.vellum", "READ_GIT", "pavo.vellum.git"},
    {"pavo.vellum", "READ_STATES", "pavo.vellum.states"},
    {"pavo.vellum", "READ_OVERVIEW", "pavo.vellum.overview"},
    {"pavo.vellum", "READ_CHRONICLE", "pavo.vellum.chronicle"},
    {"pavo.vellum", "READ_INTEGRITY", "pavo.vellum.integrity"},
    {"pavo.vellum", "READ_TIMELINES", "pavo.vellum.timelines"},
    {"pavo.vellum", "READ_STATE_COMPARE", "pavo.vellum.state_compare"},
    {"pavo.vellum", "READ_RESTORE_STATUS", "pavo.vellum.restore_status"},
    {"pavo.vellum", "READ_ACTIVE_TIMELINE", "pavo.vellum.active_timeline"},
    {"pavo.vellum", "READ_RESTORE_HISTORY", "pavo.vellum.restore_history"},
}};

bool known_tool(std::string_view tool) {
  for (const auto& row : kToolActions) {
    if (row.tool == tool) return true;
  }
  return false;
}

std::optional<std::string_view> recorded_action(std::string_view tool, std::string_view action) {
  for (const auto& row : kToolActions) {
    if (row.tool == tool && row.action == action) return row.recorded;
  }
  return std::nullopt;
}

// A skipped observation is no concern of this project's ledger and costs nothing; a malformed one
// makes read_state give up on the whole answer.
enum class Walk { taken, skipped, malformed };

// The tests that skip come before the strict ones, so an observation of another project, a call
// that did not succeed or an unknown tool need not be well formed in its remaining fields.
Walk take_observation(const Json& observation, std::string_view project_id) {
  const auto observed_project = text(observation, "project_id");
  if (!observed_project) return Walk::malformed;
  if (*observed_project != project_id) return Walk::skipped;
  const auto outcome = text(observation, "outcome");
  if (!outcome) return Walk::malformed;
  if (*outcome != "CALL_SUCCESS") return Walk::skipped;
  const auto tool = text(observation, "tool_name");
  const auto action = text(observation, "action");
  if (!tool || !action) return Walk::malformed;
  if (!known_tool(*tool)) return Walk::skipped;
  // An unknown tool is skipped above, but a known tool with an action outside its rows is
  // malformed, such as "pavo.map" with "READ_GIT".
  const auto recorded = recorded_action(*tool, *action);
  if (!recorded) return Walk::malformed;

  // `text` gives an empty optional for a missing member, which equals no literal, so absence is
  // refused here like a wrong value. The same holds for `client` below, which is therefore set
  // once its test has passed.
  if (text(observation, "result") != "READ") return Walk::malformed;
  const Json* observed_at = member(observation, "observed_at_ms");
  const auto observed_at_ms = observed_at ? positive_integer(*observed_at) : std::nullopt;
  if (!observed_at_ms) return Walk::malformed;
  const auto client = text(observation, "client_id");
  const auto agent = text(observation, "agent_id");
  if (client != "ChatGPT" || !agent) return Walk::malformed;
  std::optional<std::string> target;
  // A missing, null or empty target all mean no target; a path that starts with "/" is refused.
  if (const Json* t = member(observation, "target"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return Walk::malformed;
    const auto& value = t->get_ref<const std::string&>();
    if (!value.empty()) {
      if (!text::valid_text(value, 4096) || value.front() == '/') return Walk::malformed;
      target = value;
    }
  }

  // The key depends on the observation alone, not on the time of recording. A source that answers
  // with the same observation at the next reconcile leads to the same event id and identity.
  auto key = observation_key(*action, *agent, *client, *observed_at_ms, project_id, target, *tool);
  if (!key) return Walk::malformed;
  const auto now = recorded_at();
  if (!now) return Walk::malformed;

  CanonicalEventInput in;
  in.event_id = "pavo-read-observed:" + *key;
  in.project_id = std::string(project_id);
  in.occurred_at = std::to_string(*observed_at_ms);
  in.recorded_at = *now;
  in.identity = {"KNOWLEDGE_READ", std::string(kObservationInstance), *key};
  in.producer = Json{{"kind", "KNOWLEDGE_READ"},
                     {"id", std::string(kObservationInstance)},
                     {"version", "1"},
                     {"delivery", "compatibility"}};
  in.actor = Json{{"kind", "client"}, {"id", *client}, {"agent_id", *agent}};
  in.action = std::string(*recorded);
  in.result = "success";
  if (target) in.target_refs = {Json{{"kind", "read_target"}, {"ref", *target}}};
  in.evidence_refs = {Json{{"kind", "pavo_connect_tool_observation"}, {"ref", *key}}};
  in.sensitivity = "internal";
  // Failures of the key, the clock or the ledger are answered as malformed too, since the caller
  // treats them all alike.
  if (!vellum_store::ingest(in)) return Walk::malformed;
  return Walk::taken;
}

ProducerState state(std::string_view status, std::uint64_t count) { return ProducerState{std::string(status), count}; }

// Also serves the read spool when there is no live chain. A failed pass shows as incomplete, with
// no status of its own.
ProducerState run_state(const SpoolPass& pass) {
  switch (pass.outcome) {
    case SpoolPassOutcome::Healthy: return state("healthy", pass.ingested);
    case SpoolPassOutcome::Incomplete: return state("incomplete", pass.ingested);
    case SpoolPassOutcome::Unavailable: return state("unavailable", 0);
    case SpoolPassOutcome::Failed: return state("incomplete", 0);
  }
  // Reached only for a value outside the enumerators.
  return state("incomplete", 0);
}

ProducerState read_state(const SpoolPass& pass, const ToolObservations& answer, std::string_view project_id) {
  // The answer has three levels: an error means the source failed, an empty optional means no live
  // chain, and a value holds the observations.
  if (!answer) return state("incomplete", 0);
  if (!answer->has_value()) return run_state(pass);  // no live chain: the spool alone

  const Json& value = **answer;
  // Too long a list is refused whole, not cut, before any of it is ingested.
  if (!value.is_array() || value.size() > kMaxObservations) return state("incomplete", 0);
  std::uint64_t k = 0;
  for (const Json& observation : value) {
    switch (take_observation(observation, project_id)) {
      case Walk::taken: ++k; break;
      case Walk::skipped: break;
      // Observations taken before the malformed one stay in the ledger although the count says 0.
      case Walk::malformed: return state("incomplete", 0);
    }
  }
  // A live chain's reads reach the ledger through its observations, never
  // all through the spool: the producer is incomplete whatever the pass says.
  switch (pass.outcome) {
    case SpoolPassOutcome::Failed: return state("incomplete", 0);
    case SpoolPassOutcome::Unavailable: return state("incomplete", k);
    case SpoolPassOutcome::Healthy:
    // Two observations taken and one skipped, with three lines from the spool, report incomplete
    // with 5.
    case SpoolPassOutcome::Incomplete: return state("incomplete", k + pass.ingested);
  }
  return state("incomplete", 0);
}

}  // namespace

// A successful answer that holds nothing, which read_state keeps apart from an error.
ToolObservations no_live_chain() { return std::optional<Json>(); }

void set_tool_observation_source(ToolObservationSource source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  // An empty source may be set; reconcile_project then goes by the spool alone.
  source_slot() = std::move(source);
}

SpoolPass reconcile_kind(std::string_view project_id, SpoolKind kind) {
  // Checked before any path is built from the id.
  if (!valid_spool_project_id(project_id)) return failed_pass();
  try {
    return run_pass(project_id, kind);
  } catch (const std::exception&) {
    return failed_pass();
  }
}

// Missing, not a string and empty are one and the same answer, so callers need a single test. The
// result is a copy and outlives `line`. The name does not hide namespace `text`: a name before
// `::` is looked up among namespaces and types only.
std::optional<std::string> text(const Json& line, std::string_view key) {
  const Json* value = member(line, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> result_for_read(const Json& line) {
  const auto result = text(line, "result");
  if (!result) return std::nullopt;
  if (*result == "success") return std::string("success");
  if (*result == "error" || *result == "invalid" || *result == "not_available") return std::string("failed");
  if (*result == "denied") return std::string("blocked");
  // An unknown word is refused, not mapped to a default; read_event then refuses the line, and the
  // pass stops there.
  return std::nullopt;
}

std::optional<std::string> recorded_at() {
  const auto now = clock::now_unix_ms();
  if (!now) return std::nullopt;
  return std::to_string(*now);
}

// Answers nothing for any line that breaks a rule, which fails the pass at that line. The caller
// passes the project whose folder holds the spool, and the line must name the same one.
std::optional<CanonicalEventInput> read_event(const Json& line, std::string_view project_id) {
  if (text(line, "schema_version") != kReadSchema) return std::nullopt;
  if (text(line, "producer_type") != "KNOWLEDGE_READ") return std::nullopt;
  if (text(line, "project_id") != project_id) return std::nullopt;
  if (!local_sequence(line)) return std::nullopt;
  const auto instance = text(line, "producer_instance_id");
  const auto audit = text(line, "audit_event_id");
  const auto operation = text(line, "operation");
  const auto timestamp = text(line, "timestamp");
  const auto result = result_for_read(line);
  if (!instance || !audit || !operation || !timestamp || !result) return std::nullopt;
  if (!is_time(*timestamp)) return std::nullopt;

  const Json* path = member(line, "path");
  // A path that is not a string, null included, counts as absent. One that is a string must not be
  // empty and may only accompany a success.
  const bool has_path = path != nullptr && path->is_string();
  if (has_path && (path->get_ref<const std::string&>().empty() || *result != "success")) return std::nullopt;
  const Json* range = member(line, "range");
  // Goes by the presence of the member: even a null range is refused without a path, and with one
  // it is copied as it stands.
  if (range != nullptr && !has_path) return std::nullopt;
  const auto label = text(line, "consumer_label");
  const auto now = recorded_at();
  if (!now) return std::nullopt;

  CanonicalEventInput in;
  // Built from the audit id alone, while the identity also names the instance; both come out the
  // same when the line is read again.
  in.event_id = "pavo-read:" + *audit;
  in.project_id = std::string(project_id);
  in.occurred_at = *timestamp;
  in.recorded_at = *now;
  in.identity = {"KNOWLEDGE_READ", *instance, *audit};
  in.producer = Json{{"kind", "KNOWLEDGE_READ"}, {"id", *instance}, {"version", "1"}};
  // The label is optional; without it the actor is unknown and the line is still taken.
  in.actor = label ? Json{{"kind", "consumer"}, {"id", *label}} : Json{{"kind", "unknown"}};
  in.action = *operation;
  in.result = *result;
  if (has_path) {
    Json target{{"kind", "workspace_path"}, {"ref", *path}};
    if (range != nullptr) target["range"] = *range;
    in.target_refs = {std::move(target)};
  }
  in.evidence_refs = {Json{{"kind", "knowledge_read_audit"}, {"ref", *audit}}};
  in.sensitivity = "internal";
  return in;
}

// Like read_event, but stricter about what must be there: every text below except `completed_at`
// is required.
std::optional<CanonicalEventInput> run_event(const Json& line, std::string_view project_id) {
  if (text(line, "schema_version") != kRunSchema) return std::nullopt;
  if (text(line, "producer_type") != "CONTROLLED_RUN") return std::nullopt;
  if (text(line, "project_id") != project_id) return std::nullopt;
  if (!local_sequence(line)) return std::nullopt;
  const auto runner = text(line, "runner_instance_id");
  const auto terminal = text(line, "terminal_event_id");
  const auto run_id = text(line, "run_id");
  const auto lifecycle = text(line, "lifecycle");
  const auto logical_action = text(line, "logical_action");
  const auto started_at = text(line, "started_at");
  const auto completed_at = text(line, "completed_at");
  const auto run_path = text(line, "run_path");
  if (!runner || !terminal || !run_id || !lifecycle || !logical_action || !started_at || !run_path) {
    return std::nullopt;
  }
  // An absent completion is allowed, but one that is given must be a readable time.
  if (!is_time(*started_at) || (completed_at && !is_time(*completed_at))) return std::nullopt;

  const Json* result = member(line, "result");
  if (result == nullptr || !result->is_string()) return std::nullopt;
  const auto& result_text = result->get_ref<const std::string&>();
  if (result_text != "success" && result_text != "failed" && result_text != "unknown") return std::nullopt;

  const Json* argv = member(line, "spawn_argv");
  if (argv == nullptr || !argv->is_array() || argv->empty()) return std::nullopt;
  // The arguments are checked for their form and not copied into the event, which carries the hash
  // the line gives for them.
  for (const Json& arg : *argv) {
    if (!arg.is_string()) return std::nullopt;
  }
  const Json* argv_hash = member(line, "spawn_argv_hash");
  if (argv_hash == nullptr || !argv_hash->is_string() ||
      !hash::valid_hash_text(argv_hash->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const Json* output_hash = member(line, "output_hash");
  // An output hash that is absent or not a string only leaves out the state reference; one that is
  // a string must be well formed.
  const bool has_output = output_hash != nullptr && output_hash->is_string();
  if (has_output && !hash::valid_hash_text(output_hash->get_ref<const std::string&>())) return std::nullopt;
  const Json* output_size = member(line, "output_size");
  const auto now = recorded_at();
  if (!now) return std::nullopt;

  CanonicalEventInput in;
  in.event_id = "pavo-run:" + *terminal;
  in.project_id = std::string(project_id);
  // The event is dated by the end of the run, or by its start when the line names no end.
  in.occurred_at = completed_at ? *completed_at : *started_at;
  in.recorded_at = *now;
  in.identity = {"CONTROLLED_RUN", *runner, *terminal};
  in.producer = Json{{"kind", "CONTROLLED_RUN"}, {"id", *runner}, {"version", "1"}, {"lifecycle", *lifecycle}};
  in.actor = Json{{"kind", "unknown"}};
  // A logical action "build" with lifecycle "finished" becomes "run.build.finished".
  in.action = "run." + *logical_action + "." + *lifecycle;
  in.result = result_text;
  in.target_refs = {Json{{"kind", "run_path"}, {"ref", *run_path}}};
  if (has_output) {
    // The size goes along only with a hash, and is null when the line has none.
    in.state_refs = {Json{{"kind", "combined_output_sha256"},
                          {"hash", *output_hash},
                          {"size", output_size != nullptr ? *output_size : Json(nullptr)}}};
  }
  in.evidence_refs = {Json{{"kind", "controlled_run"}, {"ref", *run_id}},
                      Json{{"kind", "spawn_argv_sha256"}, {"hash", *argv_hash}}};
  in.sensitivity = "internal";
  return in;
}

std::expected<std::string, StoreError> observation_key(std::string_view action, std::string_view agent_id,
                                                       std::string_view client_id, std::uint64_t observed_at_ms,
                                                       std::string_view project_id,
                                                       std::optional<std::string_view> target,
                                                       std::string_view tool_name) {
  // These members and their names decide the key. Changing any of them would give observations
  // already in the ledger new identities, so they would be ingested again. An empty target is
  // written as null and gives the same key as none.
  const Json identity{{"action", std::string(action)},
                      {"agent_id", std::string(agent_id)},
                      {"client_id", std::string(client_id)},
                      {"observed_at_ms", observed_at_ms},
                      {"project_id", std::string(project_id)},
                      {"target", target && !target->empty() ? Json(std::string(*target)) : Json(nullptr)},
                      {"tool_name", std::string(tool_name)}};
  // Hashing the canonical form makes the key independent of how the object happens to be written
  // out.
  auto canonical = vellum_store::canonical_json(identity);
  if (!canonical) return std::unexpected(canonical.error());
  return hash::sha256_hex(*canonical);
}

ProducerHealth reconcile_project(std::string_view project_id) {
  return reconcile_project(project_id, current_source());
}

// Runs the read spool first, then asks the source once, then runs the run spool. The failure of
// one side does not keep the other from being reconciled.
ProducerHealth reconcile_project(std::string_view project_id, const ToolObservationSource& source) {
  ProducerHealth health;
  const SpoolPass read = reconcile_kind(project_id, SpoolKind::read);

  ToolObservations answer = no_live_chain();
  if (source) {
    try {
      answer = source();
    } catch (const std::exception&) {
      // Only the presence of an error matters to read_state, not its value.
      answer = std::unexpected(-1);  // a source that throws has failed
    }
  }
  try {
    // Ingesting observations can throw outside the guard of reconcile_kind, so it is caught here
    // and the run side still gets its turn.
    health.read = read_state(read, answer, project_id);
  } catch (const std::exception&) {
    health.read = state("incomplete", 0);
  }
  health.run = run_state(reconcile_kind(project_id, SpoolKind::run));
  return health;
}

json::OrderedJson to_json(const ProducerHealth& health) {
  // One function builds both objects, so the two producers keep the same shape.
  auto one = [](const ProducerState& s) {
    json::OrderedJson o = json::OrderedJson::object();
    o["status"] = s.status;
    o["reconciled"] = s.reconciled;
    return o;
  };
  json::OrderedJson out = json::OrderedJson::object();
  out["read"] = one(health.read);
  out["run"] = one(health.run);
  return out;
}

}  // namespace pavo::vellum_producers
