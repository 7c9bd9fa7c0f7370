#include "ledger/vellum_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/guard.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "stores/profile_store.h"

namespace pavo {

std::string_view code(StoreError error) {
  switch (error) {
    case StoreError::vellum_invalid:
      return "vellum_invalid";
    case StoreError::vellum_version_unsupported:
      return "vellum_version_unsupported";
    case StoreError::vellum_integrity_conflict:
      return "vellum_integrity_conflict";
    case StoreError::vellum_store_failed:
      return "vellum_store_failed";
    case StoreError::vellum_integrity_failed:
      return "vellum_integrity_failed";
  }
  return "vellum_store_failed";
}

IntegrityVerification IntegrityVerification::verified(std::string mode, std::uint64_t count,
                                                      std::optional<std::string> chain_head,
                                                      std::optional<std::string> latest_checkpoint) {
  IntegrityVerification v;
  v.status = "VERIFIED";
  v.mode = std::move(mode);
  v.checked_event_count = count;
  v.chain_head_hash = std::move(chain_head);
  v.latest_checkpoint_hash = std::move(latest_checkpoint);
  return v;
}

IntegrityVerification IntegrityVerification::integrity_issue(std::string mode, std::uint64_t count,
                                                             std::optional<std::string> chain_head,
                                                             std::optional<std::string> latest_checkpoint,
                                                             std::int64_t position, std::string code) {
  IntegrityVerification v;
  v.status = "INTEGRITY_ISSUE";
  v.mode = std::move(mode);
  v.checked_event_count = count;
  v.chain_head_hash = std::move(chain_head);
  v.latest_checkpoint_hash = std::move(latest_checkpoint);
  v.first_failure_position = position;
  v.error_code = std::move(code);
  return v;
}

namespace vellum_store {
namespace {

using json::Json;
using Error = StoreError;

std::unexpected<StoreError> fail(StoreError e) { return std::unexpected(e); }

std::atomic<FaultHook> g_fault_hook{nullptr};
std::atomic<ConnectionHook> g_connection_hook{nullptr};

std::optional<StoreError> fault_at(std::string_view point) {
  FaultHook hook = g_fault_hook.load(std::memory_order_relaxed);
  if (hook == nullptr) return std::nullopt;
  return hook(point);
}

// Strict column reads (a column of another type fails the operation as a
// store failure); the ledger reads its texts in place.
using sqlite::int_column;
using sqlite::null_column;
std::string_view text_column(SQLite::Statement& st, int index) { return sqlite::text_view_column(st, index); }

// The statement keeps its own copy of the text.
void bind_text(SQLite::Statement& st, int index, std::string_view value) { st.bind(index, std::string(value)); }

void bind_int(SQLite::Statement& st, int index, std::int64_t value) { st.bind(index, value); }

// Runs one operation body; what the engine or a library throws becomes
// vellum_store_failed, and nothing thrown leaves the module.
constexpr guard::Boundary guarded{Error::vellum_store_failed};

// ---- text helpers ---------------------------------------------------------

// Removes characters of the Unicode White_Space property at both ends.
std::string_view trim(std::string_view s) { return text::trim_white_space(s, text::Utf8Decoding::lenient); }

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return nullptr;
  return m->get_ptr<const std::string*>();
}

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A non-empty run of ASCII digits that fits a signed 64-bit integer.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
  if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(v, std::int64_t{10}, &v)) return std::nullopt;
    if (__builtin_add_overflow(v, std::int64_t{c - '0'}, &v)) return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// ---- canonical texts of one event ---------------------------------------

struct EventTexts {
  std::string truth_json;
  std::string canonical_immutable_json;
};

// Canonical truth text and canonical immutable text of a truth object in one
// pass: each member is serialised once and the `integrity` member is placed
// at its sorted position in the second text. Byte-identical to the canonical
// JSON of `truth` and of `truth` with `integrity` set.
std::expected<EventTexts, StoreError> event_texts(const Json& truth, std::string_view predecessor_hash) {
  static constexpr std::string_view kIntegrity = "integrity";
  EventTexts out;
  std::string integrity_member;
  json::append_escaped_string(integrity_member, kIntegrity);
  integrity_member += ":{\"predecessor_hash\":";
  json::append_escaped_string(integrity_member, predecessor_hash);
  integrity_member += '}';

  std::vector<const std::string*> keys;
  keys.reserve(truth.size());
  for (auto it = truth.begin(); it != truth.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return std::string_view(*a) < std::string_view(*b); });

  out.truth_json.reserve(1024);
  out.canonical_immutable_json.reserve(1024 + integrity_member.size());
  out.truth_json += '{';
  out.canonical_immutable_json += '{';
  bool integrity_written = false;
  bool first_truth = true;
  bool first_immutable = true;
  std::string value_text;
  for (const std::string* key : keys) {
    const std::string_view k(*key);
    if (!integrity_written && k >= kIntegrity) {
      if (!first_immutable) out.canonical_immutable_json += ',';
      out.canonical_immutable_json += integrity_member;
      first_immutable = false;
      integrity_written = true;
    }
    auto value = json::canonical_json(truth.find(*key).value());
    if (!value) return fail(Error::vellum_invalid);
    std::string member_text;
    member_text.reserve(key->size() + value->size() + 3);
    json::append_escaped_string(member_text, k);
    member_text += ':';
    member_text += *value;
    if (!first_truth) out.truth_json += ',';
    out.truth_json += member_text;
    first_truth = false;
    if (k == kIntegrity) continue;  // replaced by the predecessor binding
    if (!first_immutable) out.canonical_immutable_json += ',';
    out.canonical_immutable_json += member_text;
    first_immutable = false;
  }
  if (!integrity_written) {
    if (!first_immutable) out.canonical_immutable_json += ',';
    out.canonical_immutable_json += integrity_member;
  }
  out.truth_json += '}';
  out.canonical_immutable_json += '}';
  return out;
}

// The verification walk's fast path. It follows the parser's events of a
// stored truth text and writes back the canonical text of the value being
// read, with the `integrity` binding spliced in at its sorted place. Object
// keys must arrive strictly ascending (so no duplicates) and numbers must be
// integers; anything else stops it, and the caller then takes the general
// path (strict read, canonical write, compare), which also names the issue.
// When the written text equals the stored one, both paths agree: the stored
// text is one canonical JSON object.
class CanonicalEcho {
 public:
  using string_t = std::string;
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using binary_t = Json::binary_t;

  std::string out;
  std::optional<std::string> project_id;
  std::optional<std::string> event_id;
  // Where the top-level `integrity` member goes: the offset in `out` of the
  // first top-level member that sorts after it (at its separator), or
  // nothing while none has come.
  std::optional<std::size_t> integrity_at;
  bool integrity_first = false;  // that member is the object's first
  bool stopped = false;

  bool null() { return value("null"); }
  bool boolean(bool v) { return value(v ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return number(v); }
  bool number_unsigned(std::uint64_t v) { return number(v); }
  bool number_float(double, const std::string&) { return stop(); }
  bool binary(binary_t&) { return stop(); }
  bool string(std::string& v) {
    if (stack_.empty() || !before_value()) return stop();
    if (stack_.size() == 1) {
      if (top_key_ == "project_id") project_id = v;
      if (top_key_ == "event_id") event_id = v;
    }
    json::append_escaped_string(out, v);
    return true;
  }
  bool start_object(std::size_t) {
    if (!before_value() || stack_.size() >= kMaxDepth) return stop();
    stack_.push_back(Frame{true, true, false, {}});
    out += '{';
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (f.has_key && !(std::string_view(f.last_key) < std::string_view(k))) return stop();
    if (stack_.size() == 1) {
      if (k == kIntegrityKey) return stop();
      if (!integrity_at && std::string_view(k) > kIntegrityKey) {
        integrity_at = out.size();
        integrity_first = f.first;
      }
      top_key_ = k;
    }
    if (!f.first) out += ',';
    f.first = false;
    f.has_key = true;
    f.last_key = k;
    json::append_escaped_string(out, k);
    out += ':';
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    out += '}';
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.empty() || !before_value() || stack_.size() >= kMaxDepth) return stop();
    stack_.push_back(Frame{false, true, false, {}});
    out += '[';
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    out += ']';
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return stop(); }

  // Ready for the next text; buffers keep their capacity.
  void reset() {
    out.clear();
    project_id.reset();
    event_id.reset();
    integrity_at.reset();
    integrity_first = false;
    stopped = false;
    stack_.clear();
    top_key_.clear();
  }

  // Whether `immutable` is the echoed object with `binding` (the escaped
  // `"integrity":{...}` member) at its sorted place, compared part by part.
  bool matches_immutable(std::string_view immutable, std::string_view binding) const {
    return immutable_matches(out, integrity_at, integrity_first, immutable, binding);
  }

  // Whether `immutable` is the canonical object `echoed` with `binding` at
  // its sorted place: before the top-level member at `integrity_at` (its
  // separator, or its key when `integrity_first`), else at the end.
  static bool immutable_matches(std::string_view echoed, std::optional<std::size_t> integrity_at,
                                bool integrity_first, std::string_view immutable, std::string_view binding) {
    std::string_view head, tail;
    std::string_view before = "", after = "";
    if (integrity_at) {
      head = echoed.substr(0, *integrity_at);
      tail = echoed.substr(*integrity_at);
      (integrity_first ? after : before) = ",";
    } else {
      head = echoed.substr(0, echoed.size() - 1);
      tail = "}";
      if (echoed.size() > 2) before = ",";
    }
    const std::string_view parts[] = {head, before, binding, after, tail};
    std::size_t at = 0;
    for (std::string_view part : parts) {
      if (immutable.substr(at, part.size()) != part) return false;
      at += part.size();
    }
    return at == immutable.size();
  }

 private:
  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::string_view kIntegrityKey = "integrity";
  struct Frame {
    bool object;
    bool first;
    bool has_key;
    std::string last_key;
  };

  bool stop() {
    stopped = true;
    return false;
  }
  // Only an object may stand at the top; array elements get separators.
  bool before_value() {
    if (stack_.empty()) return out.empty() ? true : stop();
    Frame& f = stack_.back();
    if (!f.object) {
      if (!f.first) out += ',';
      f.first = false;
    }
    return true;
  }
  bool value(std::string_view text) {
    if (stack_.empty() || !before_value()) return stop();
    out += text;
    return true;
  }
  template <class N>
  bool number(N v) {
    if (stack_.empty() || !before_value()) return stop();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
    return true;
  }

  std::vector<Frame> stack_;
  std::string top_key_;
};

// The verification walk's fastest path: accepts a stored truth text only
// when it is, byte for byte, the canonical form of what it says, in a
// narrow shape (one object; keys strictly ascending; strings of printable
// ASCII without escapes; integers of at most 18 digits, no "-0"; true,
// false, null; shallow nesting), so it needs neither a parse tree nor a
// second serialisation. Whatever it does not accept goes to the echo.
class CanonicalScan {
 public:
  std::string_view project_id;
  std::string_view event_id;
  bool has_project_id = false;
  bool has_event_id = false;
  std::optional<std::size_t> integrity_at;
  bool integrity_first = false;
  // The texts of the top-level `state_refs` and `evidence_refs` values
  // (empty when absent): each one JSON value in the same narrow form.
  std::string_view state_refs;
  std::string_view evidence_refs;

  bool scan(std::string_view text) {
    text_ = text;
    at_ = 0;
    project_id = event_id = {};
    state_refs = evidence_refs = {};
    has_project_id = has_event_id = false;
    integrity_at.reset();
    integrity_first = false;
    if (text.empty() || text[0] != '{') return false;
    return object(0, true) && at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::string_view kIntegrityKey = "integrity";

  // A string without escapes at `at_` (on its quote); its contents.
  bool plain_string(std::string_view& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    const std::size_t start = ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++at_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool number() {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t count = at_ - digits;
    if (count == 0 || count > 18) return false;
    if (text_[digits] == '0' && (count > 1 || digits != start)) return false;  // leading zero, "-0"
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    return true;
  }

  bool value(int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(depth + 1, false);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view ignored;
        return plain_string(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '['
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ']') {
        ++at_;
        return true;
      }
      if (text_[at_] != ',') return false;
      ++at_;
    }
  }

  bool object(int depth, bool top) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '{'
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    std::string_view last;
    bool first = true;
    while (true) {
      const std::size_t member_at = first ? at_ : at_ - 1;  // its separator
      std::string_view key;
      if (!plain_string(key)) return false;
      if (!first && !(last < key)) return false;
      if (top) {
        if (key == kIntegrityKey) return false;
        if (!integrity_at && key > kIntegrityKey) {
          integrity_at = member_at;
          integrity_first = first;
        }
      }
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      if (top && (key == "project_id" || key == "event_id")) {
        std::string_view v;
        if (!plain_string(v)) return false;
        if (key == "project_id") {
          project_id = v;
          has_project_id = true;
        } else {
          event_id = v;
          has_event_id = true;
        }
      } else {
        const std::size_t value_at = at_;
        if (!value(depth)) return false;
        if (top && key == "state_refs") state_refs = text_.substr(value_at, at_ - value_at);
        if (top && key == "evidence_refs") evidence_refs = text_.substr(value_at, at_ - value_at);
      }
      last = key;
      first = false;
      if (at_ >= text_.size()) return false;
      if (text_[at_] == '}') {
        ++at_;
        return true;
      }
      if (text_[at_] != ',') return false;
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::string integrity_binding(std::string_view predecessor_hash) {
  std::string binding;
  json::append_escaped_string(binding, "integrity");
  binding += ":{\"predecessor_hash\":";
  json::append_escaped_string(binding, predecessor_hash);
  binding += '}';
  return binding;
}

// ---- schema -----------------------------------------------------------------

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS vellum_events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  producer_type TEXT NOT NULL,
  producer_instance_id TEXT NOT NULL,
  producer_event_id TEXT NOT NULL,
  truth_json TEXT NOT NULL,
  canonical_immutable_json TEXT NOT NULL,
  chain_position INTEGER NOT NULL,
  predecessor_hash TEXT NOT NULL,
  event_hash TEXT NOT NULL UNIQUE,
  UNIQUE(producer_type, producer_instance_id, producer_event_id),
  UNIQUE(project_id, chain_position)
);
CREATE INDEX IF NOT EXISTS idx_vellum_project_sequence ON vellum_events(project_id, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_vellum_project_chain ON vellum_events(project_id, chain_position DESC);
CREATE TABLE IF NOT EXISTS vellum_query_events (
  sequence INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  producer_family TEXT NOT NULL,
  actor_key TEXT,
  thread_key TEXT,
  action TEXT NOT NULL,
  result TEXT NOT NULL,
  occurred_at_unix_ms INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  event_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vellum_query_refs (
  project_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  ref_kind TEXT NOT NULL,
  ref_value TEXT NOT NULL,
  PRIMARY KEY(project_id, sequence, ref_kind, ref_value)
);
CREATE TABLE IF NOT EXISTS vellum_query_meta (
  project_id TEXT PRIMARY KEY,
  schema_version TEXT NOT NULL,
  canonical_count INTEGER NOT NULL,
  projected_count INTEGER NOT NULL,
  max_sequence INTEGER
);
CREATE INDEX IF NOT EXISTS idx_s5_project_sequence ON vellum_query_events(project_id, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_family_sequence ON vellum_query_events(project_id, producer_family, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_actor_sequence ON vellum_query_events(project_id, actor_key, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_thread_sequence ON vellum_query_events(project_id, thread_key, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_result_sequence ON vellum_query_events(project_id, result, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_time_sequence ON vellum_query_events(project_id, occurred_at_unix_ms, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_target_sequence ON vellum_query_refs(project_id, ref_kind, ref_value, sequence DESC);
CREATE TABLE IF NOT EXISTS vellum_integrity_checkpoints (
  checkpoint_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  checkpoint_sequence INTEGER NOT NULL,
  chain_position_end INTEGER NOT NULL,
  event_count_in_segment INTEGER NOT NULL,
  first_event_hash TEXT NOT NULL,
  last_event_hash TEXT NOT NULL,
  previous_checkpoint_hash TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  schema_version TEXT NOT NULL,
  checkpoint_hash TEXT NOT NULL UNIQUE,
  UNIQUE(project_id, checkpoint_sequence)
);
CREATE INDEX IF NOT EXISTS idx_s6_checkpoint_project_sequence ON vellum_integrity_checkpoints(project_id, checkpoint_sequence DESC);
)SQL";

constexpr const char* kCheckpointColumns =
    "checkpoint_id, project_id, checkpoint_sequence, chain_position_end, event_count_in_segment, "
    "first_event_hash, last_event_hash, previous_checkpoint_hash, created_at_unix_ms, schema_version, "
    "checkpoint_hash";

// Commits through the fault seam: a fault leaves the transaction open so the
// caller's rollback discards everything.
std::expected<void, StoreError> commit(sqlite::ImmediateTransaction& tx, std::string_view point) {
  if (auto injected = fault_at(point)) return fail(*injected);
  try {
    tx.commit();
  } catch (const SQLite::Exception&) {
    return fail(Error::vellum_store_failed);
  }
  return {};
}

std::expected<std::unique_ptr<sqlite::ImmediateTransaction>, StoreError> begin_immediate(SQLite::Database& db) {
  try {
    return std::make_unique<sqlite::ImmediateTransaction>(db);
  } catch (const SQLite::Exception&) {
    return fail(Error::vellum_store_failed);
  }
}

// ---- verification helpers ---------------------------------------------------

std::expected<std::optional<std::string>, StoreError> event_hash_at(SQLite::Database& db, std::string_view project_id,
                                                                    std::int64_t position) {
  SQLite::Statement st(db, "SELECT event_hash FROM vellum_events WHERE project_id=?1 AND chain_position=?2");
  bind_text(st, 1, project_id);
  bind_int(st, 2, position);
  if (!st.executeStep()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text_column(st, 0)));
}

}  // namespace

// ===========================================================================
// Database

namespace {

// Producers ingest one event per call, many a second: the log's index
// stays mapped between their connections.
constexpr sqlite::StoreFile kStoreFile{
    .schema = kSchema, .user_version = kSchemaVersion, .options = {.create = false, .keep_warm = true}};

// The store's schema step under the module's codes: a version above this
// program's (or a negative one) is vellum_version_unsupported.
template <class Body>
std::expected<Connection, StoreError> opened(Body&& body) {
  return guarded([&]() -> std::expected<Connection, StoreError> {
    Connection db;
    try {
      db = body();
    } catch (const sqlite::UnknownSchemaVersion&) {
      return fail(Error::vellum_version_unsupported);
    }
    if (ConnectionHook hook = g_connection_hook.load(std::memory_order_relaxed)) hook(*db);
    return db;
  });
}

}  // namespace

std::expected<void, StoreError> initialize_schema(SQLite::Database& db) {
  return guarded([&]() -> std::expected<void, StoreError> {
    try {
      sqlite::ensure_schema(db, kStoreFile);
    } catch (const sqlite::UnknownSchemaVersion&) {
      return fail(Error::vellum_version_unsupported);
    }
    return {};
  });
}

std::expected<Connection, StoreError> open_connection() {
  return opened([] { return sqlite::open_connection(ProfileStore::user_database_path(kDatabaseFile), kStoreFile); });
}

std::expected<Connection, StoreError> open_connection(const std::filesystem::path& path) {
  return opened([&] { return sqlite::open_connection(path, kStoreFile); });
}

// ===========================================================================
// Canonical JSON and hashing

std::expected<std::string, StoreError> canonical_json(const Json& value) {
  auto text = json::canonical_json(value);
  if (!text) return fail(Error::vellum_invalid);
  return std::move(*text);
}

namespace {
Json list_value(const JsonList& list) {
  Json a = Json::array();
  for (const auto& v : list) a.push_back(v);
  return a;
}
}  // namespace

Json truth_value(const CanonicalEventInput& input) {
  Json t = Json::object();
  t["schema_version"] = std::string(kEventSchemaVersion);
  t["event_id"] = input.event_id;
  t["project_id"] = input.project_id;
  t["occurred_at"] = input.occurred_at;
  t["recorded_at"] = input.recorded_at;
  t["producer"] = input.producer;
  t["actor"] = input.actor;
  t["action"] = input.action;
  t["result"] = input.result;
  t["target_refs"] = list_value(input.target_refs);
  t["state_refs"] = list_value(input.state_refs);
  t["evidence_refs"] = list_value(input.evidence_refs);
  t["artifact_refs"] = list_value(input.artifact_refs);
  t["relations"] = list_value(input.relations);
  t["sensitivity"] = input.sensitivity;
  return t;
}

Json immutable_value(const CanonicalEventInput& input, std::string_view predecessor_hash) {
  return immutable_value(truth_value(input), predecessor_hash);
}

Json immutable_value(Json truth, std::string_view predecessor_hash) {
  truth["integrity"] = Json{{"predecessor_hash", std::string(predecessor_hash)}};
  return truth;
}

namespace {
// The event hash on a hasher that the caller reuses from event to event.
std::string event_hash_on(hash::Sha256& h, std::string_view predecessor_hash,
                          std::string_view canonical_immutable_json) {
  h.update(kEventSchemaVersion);
  h.update("\n", 1);
  h.update(predecessor_hash);
  h.update("\n", 1);
  h.update(canonical_immutable_json);
  return h.finish_hex();
}
}  // namespace

std::string event_hash(std::string_view predecessor_hash, std::string_view canonical_immutable_json) {
  hash::Sha256 h;
  return event_hash_on(h, predecessor_hash, canonical_immutable_json);
}

std::string sha256hex_bytes(std::string_view bytes) { return hash::sha256_hex(bytes); }
std::string sha256hex_bytes(std::span<const std::uint8_t> bytes) { return hash::sha256_hex(bytes); }


bool valid_text(std::string_view text, std::size_t max_bytes) { return text::valid_text(text, max_bytes); }

std::expected<std::int64_t, StoreError> now_unix_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return fail(Error::vellum_store_failed);
  return *now;
}

std::optional<std::string> json_object_text(const Json& value, std::string_view key) {
  if (const std::string* s = string_member(value, key)) return *s;
  return std::nullopt;
}

// ===========================================================================
// Replay identity

std::expected<Json, StoreError> identity_truth_value(const Json& truth) {
  if (!truth.is_object()) return fail(Error::vellum_invalid);
  Json copy = truth;
  copy.erase("recorded_at");
  if (copy.contains("target_refs")) return copy;
  Json derived = Json::array();
  const Json* artifacts = member(truth, "artifact_refs");
  if (artifacts != nullptr && artifacts->is_array()) {
    for (const Json& element : *artifacts) {
      const std::string* kind = string_member(element, "kind");
      const std::string* ref = string_member(element, "ref");
      if (kind != nullptr && *kind == "workspace_path" && ref != nullptr) {
        derived.push_back(Json{{"kind", "workspace_path"}, {"ref", *ref}});
      }
    }
  }
  copy["target_refs"] = std::move(derived);
  return copy;
}

bool has_pavo_write_room_lease_provenance(const Json& value) {
  if (!value.is_object()) return false;
  if (const Json* targets = member(value, "target_refs"); targets != nullptr && targets->is_array()) {
    for (const Json& element : *targets) {
      const std::string* kind = string_member(element, "kind");
      if (kind != nullptr && *kind == "workspace_path" && string_member(element, "room_lease_id") != nullptr) {
        return true;
      }
    }
  }
  if (const Json* evidence = member(value, "evidence_refs"); evidence != nullptr && evidence->is_array()) {
    for (const Json& element : *evidence) {
      const std::string* kind = string_member(element, "kind");
      if (kind != nullptr && *kind == "room_lease") return true;
    }
  }
  return false;
}

void strip_pavo_write_room_lease_provenance(Json& value) {
  if (!value.is_object()) return;
  if (auto it = value.find("target_refs"); it != value.end() && it->is_array()) {
    for (Json& element : *it) {
      const std::string* kind = string_member(element, "kind");
      if (kind != nullptr && *kind == "workspace_path") element.erase("room_lease_id");
    }
  }
  if (auto it = value.find("evidence_refs"); it != value.end() && it->is_array()) {
    Json kept = Json::array();
    for (Json& element : *it) {
      const std::string* kind = string_member(element, "kind");
      if (kind != nullptr && *kind == "room_lease") continue;
      kept.push_back(std::move(element));
    }
    *it = std::move(kept);
  }
}

std::expected<bool, StoreError> identity_truth_matches(const Json& stored, const Json& incoming) {
  auto a = identity_truth_value(stored);
  if (!a) return fail(a.error());
  auto b = identity_truth_value(incoming);
  if (!b) return fail(b.error());
  auto ta = canonical_json(*a);
  if (!ta) return fail(ta.error());
  auto tb = canonical_json(*b);
  if (!tb) return fail(tb.error());
  if (*ta == *tb) return true;

  auto is_write = [](const Json& v) {
    const Json* producer = member(v, "producer");
    if (producer == nullptr) return false;
    const std::string* kind = string_member(*producer, "kind");
    return kind != nullptr && *kind == "PAVO_WRITE";
  };
  if (is_write(*a) && is_write(*b) && !has_pavo_write_room_lease_provenance(*a) &&
      has_pavo_write_room_lease_provenance(*b)) {
    strip_pavo_write_room_lease_provenance(*a);
    strip_pavo_write_room_lease_provenance(*b);
    auto sa = canonical_json(*a);
    if (!sa) return fail(sa.error());
    auto sb = canonical_json(*b);
    if (!sb) return fail(sb.error());
    return *sa == *sb;
  }
  return false;
}

namespace {

// ---- events that reference workspace checkpoints ----------------------------

// The events of a project that reference workspace checkpoints, gathered
// per checkpoint id from every event read so far: the events of a project
// are only ever appended, so a later lookup (of any checkpoint) reads only
// the events after the last one read, while that event still stands at its
// position with its hash (otherwise the database is another one, and
// everything is read again). The events that this process appends to the
// chain right after the last one known are added as they are committed,
// so a lookup after a reconciliation's batch need not read them back.
struct CheckpointEvents {
  std::string database;
  std::string project_id;
  std::int64_t last_position = -1;  // none read yet
  std::string last_hash;
  std::unordered_map<std::string, std::vector<std::string>> by_checkpoint;
};

std::mutex& checkpoint_events_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::shared_ptr<CheckpointEvents>>& checkpoint_events_memo() {
  static std::vector<std::shared_ptr<CheckpointEvents>> memo;
  return memo;
}
constexpr std::size_t kCheckpointEventsProjects = 8;

// The workspace checkpoints a truth references in `state_refs` or
// `evidence_refs` (arrays of objects whose `kind` is "workspace_checkpoint"
// and whose `ref` is a string), each once.
void add_checkpoint_refs(const Json* refs, std::vector<std::string>& ids) {
  if (refs == nullptr || !refs->is_array()) return;
  for (const Json& element : *refs) {
    const std::string* kind = string_member(element, "kind");
    const std::string* ref = string_member(element, "ref");
    if (kind != nullptr && *kind == "workspace_checkpoint" && ref != nullptr &&
        std::find(ids.begin(), ids.end(), *ref) == ids.end()) {
      ids.push_back(*ref);
    }
  }
}
void add_referenced_checkpoints(const Json& truth, std::vector<std::string>& ids) {
  add_checkpoint_refs(member(truth, "state_refs"), ids);
  add_checkpoint_refs(member(truth, "evidence_refs"), ids);
}

// One event that an ingestion appended to its project's chain, with the
// checkpoints it references.
struct AppendedEvent {
  const std::string* project_id;
  std::int64_t chain_position;
  const std::string* predecessor_hash;
  const std::string* event_hash;
  std::vector<std::string> checkpoint_ids;
};

// Whether some lookup remembers events of this database: only then are
// appended events worth noting.
bool remembers_events_of(const std::string& database) noexcept {
  try {
    std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
    return std::ranges::any_of(checkpoint_events_memo(), [&](const auto& e) { return e->database == database; });
  } catch (...) {
    return false;
  }
}

// Adds committed events to the remembered ones of their project when they
// continue its chain right after the last event known; `appended` is in
// commit order. Only saves work: a project whose entry cannot be extended
// keeps its entry as it was, and on a failure the entry is dropped.
void remember_appended(const std::string& database, std::span<const AppendedEvent> appended) noexcept {
  if (appended.empty()) return;
  try {
    std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
    auto& memo = checkpoint_events_memo();
    for (auto& entry : memo) {
      if (entry->database != database) continue;
      try {
        for (const AppendedEvent& event : appended) {
          if (*event.project_id != entry->project_id) continue;
          const std::int64_t next = entry->last_position < 0 ? 1 : entry->last_position + 1;
          const std::string_view before = entry->last_position < 0 ? kGenesisPredecessor : entry->last_hash;
          if (event.chain_position != next || *event.predecessor_hash != before) break;
          for (const auto& id : event.checkpoint_ids) entry->by_checkpoint[id].push_back(*event.event_hash);
          entry->last_position = event.chain_position;
          entry->last_hash = *event.event_hash;
        }
      } catch (...) {
        entry.reset();  // half extended
      }
    }
    std::erase_if(memo, [](const auto& entry) { return !entry; });
  } catch (...) {
  }
}

}  // namespace

// ===========================================================================
// Ingestion

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Whatever the query projection needs to convert must hold before an event
// is stored, or a single event would block the project's projection for ever.
bool projectable(const CanonicalEventInput& input) {
  const std::string* kind = string_member(input.producer, "kind");
  if (kind == nullptr || trim(*kind).empty()) return false;
  return occurred_at_unix_ms(input.occurred_at).has_value();
}

std::expected<void, StoreError> validate(const CanonicalEventInput& in) {
  const bool ok = valid_text(in.event_id, 256) && text::valid_project_id(in.project_id) && valid_text(in.occurred_at, 128) &&
                  valid_text(in.recorded_at, 128) && valid_text(in.action, 256) &&
                  one_of(in.result, {"success", "failed", "blocked", "unknown"}) &&
                  one_of(in.sensitivity, {"sensitive", "internal", "public"}) &&
                  valid_text(in.identity.producer_type, 128) && valid_text(in.identity.producer_instance_id, 256) &&
                  valid_text(in.identity.producer_event_id, 256) && projectable(in);
  if (!ok) return fail(Error::vellum_invalid);
  return {};
}

}  // namespace

namespace {

// Where the `integrity` member goes in a canonical truth text: before the
// top-level member whose separator (or, when it is the first, whose key)
// starts at `at`, or at the end when there is none.
struct IntegritySplice {
  std::optional<std::size_t> at;
  bool first = false;
};

// The canonical immutable text of the canonical truth text `truth` with the
// binding spliced in at its sorted place: the same bytes as serialising the
// immutable object, without serialising anything again.
std::string spliced_immutable(std::string_view truth, const IntegritySplice& splice, std::string_view binding) {
  std::string out;
  out.reserve(truth.size() + binding.size() + 1);
  if (splice.at) {
    out.append(truth.substr(0, *splice.at));
    if (!splice.first) out += ',';
    out.append(binding);
    if (splice.first) out += ',';
    out.append(truth.substr(*splice.at));
  } else {
    out.append(truth.substr(0, truth.size() - 1));
    if (truth.size() > 2) out += ',';
    out.append(binding);
    out += '}';
  }
  return out;
}

// An event validated and canonicalised before any connection is opened.
struct PreparedEvent {
  Json truth;
  std::string truth_text;
  // Known when the truth text is in the narrow shape the scan reads.
  std::optional<IntegritySplice> splice;
};

std::expected<PreparedEvent, StoreError> prepare_event(const CanonicalEventInput& input) {
  if (auto v = validate(input); !v) return fail(v.error());
  PreparedEvent out{truth_value(input), {}, std::nullopt};
  // The truth text does not depend on the predecessor; the immutable text
  // is finished inside the transaction once the chain head is known.
  auto truth_text = canonical_json(out.truth);
  if (!truth_text) return fail(truth_text.error());
  if (truth_text->size() > kMaxCanonicalBytes) return fail(Error::vellum_invalid);
  // Every reader of stored events (verification, projection, checkpoints,
  // chronicle, restore history) parses the truth with the strict reader
  // and its nesting limit: an event it could not read back would break the
  // project's history for good. The immutable text nests no deeper. A text
  // the scan accepts (one object, keys ascending, printable ASCII without
  // escapes, short integers, shallow) the strict reader accepts too; the
  // scan also finds where the immutable text takes its binding.
  CanonicalScan scan;
  if (scan.scan(*truth_text)) {
    out.splice = IntegritySplice{scan.integrity_at, scan.integrity_first};
  } else if (!json::read_strict(*truth_text)) {
    return fail(Error::vellum_invalid);
  }
  out.truth_text = std::move(*truth_text);
  return out;
}

// The statements of an ingestion, prepared once per connection.
struct IngestStatements {
  explicit IngestStatements(SQLite::Database& db)
      : replay(db,
               "SELECT truth_json, sequence, project_id, chain_position, predecessor_hash, event_hash, "
               "canonical_immutable_json FROM vellum_events WHERE producer_type=?1 AND "
               "producer_instance_id=?2 AND producer_event_id=?3"),
        taken(db, "SELECT 1 FROM vellum_events WHERE event_id=?1"),
        head(db,
             "SELECT chain_position, event_hash FROM vellum_events WHERE project_id=?1 "
             "ORDER BY chain_position DESC LIMIT 1"),
        insert(db,
               "INSERT INTO vellum_events (event_id, project_id, occurred_at, recorded_at, producer_type, "
               "producer_instance_id, producer_event_id, truth_json, canonical_immutable_json, "
               "chain_position, predecessor_hash, event_hash) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)") {}
  SQLite::Statement replay;
  SQLite::Statement taken;
  SQLite::Statement head;
  SQLite::Statement insert;
  // The chain head of each project this transaction appended to. The write
  // lock is held from the first read to the commit, so no other writer can
  // move it; a batch stops at its first failure, so a head whose event was
  // undone is never asked for again.
  struct Head {
    std::int64_t position;
    std::string hash;
  };
  std::unordered_map<std::string, Head> appended_heads;
};

// Binds a text that stays in place, unchanged, until the statement has run
// (the statement keeps the pointer until the parameter is bound again).
void bind_held(SQLite::Statement& st, int index, const std::string& value) { st.bindNoCopy(index, value); }

// Replays or appends one prepared event inside the caller's transaction.
// `appended` tells a new event from a replay.
std::expected<StoredEvent, StoreError> ingest_within(SQLite::Database& db, IngestStatements& st,
                                                     const CanonicalEventInput& input, const PreparedEvent& prepared,
                                                     bool& appended) {
  appended = false;
  {
    SQLite::Statement& replay = st.replay;
    replay.reset();
    bind_held(replay, 1, input.identity.producer_type);
    bind_held(replay, 2, input.identity.producer_instance_id);
    bind_held(replay, 3, input.identity.producer_event_id);
    if (replay.executeStep()) {
      auto stored_truth = json::read_strict(text_column(replay, 0));
      if (!stored_truth) return fail(Error::vellum_integrity_failed);
      auto matches = identity_truth_matches(*stored_truth, prepared.truth);
      if (!matches) return fail(matches.error());
      if (!*matches) return fail(Error::vellum_integrity_conflict);
      StoredEvent stored;
      stored.sequence = int_column(replay, 1);
      stored.project_id = std::string(text_column(replay, 2));
      stored.chain_position = int_column(replay, 3);
      stored.predecessor_hash = std::string(text_column(replay, 4));
      stored.event_hash = std::string(text_column(replay, 5));
      stored.canonical_immutable_json = std::string(text_column(replay, 6));
      replay.reset();
      return stored;
    }
  }
  {
    SQLite::Statement& taken = st.taken;
    taken.reset();
    bind_held(taken, 1, input.event_id);
    const bool is_taken = taken.executeStep();
    taken.reset();
    if (is_taken) return fail(Error::vellum_integrity_conflict);
  }
  std::int64_t position = 1;
  std::string predecessor(kGenesisPredecessor);
  if (auto known = st.appended_heads.find(input.project_id); known != st.appended_heads.end()) {
    if (__builtin_add_overflow(known->second.position, std::int64_t{1}, &position)) {
      return fail(Error::vellum_integrity_failed);
    }
    predecessor = known->second.hash;
  } else {
    SQLite::Statement& head = st.head;
    head.reset();
    bind_held(head, 1, input.project_id);
    if (head.executeStep()) {
      const std::int64_t last = int_column(head, 0);
      std::string_view last_hash = text_column(head, 1);
      if (!hash::valid_hash_text(last_hash)) return fail(Error::vellum_integrity_failed);
      if (__builtin_add_overflow(last, std::int64_t{1}, &position)) return fail(Error::vellum_integrity_failed);
      predecessor = std::string(last_hash);
    }
    head.reset();
  }
  std::string immutable;
  if (prepared.splice) {
    immutable = spliced_immutable(prepared.truth_text, *prepared.splice, integrity_binding(predecessor));
  } else {
    auto texts = event_texts(prepared.truth, predecessor);
    if (!texts) return fail(texts.error());
    immutable = std::move(texts->canonical_immutable_json);
  }
  if (immutable.size() > kMaxCanonicalBytes) return fail(Error::vellum_invalid);
  const std::string hash = event_hash(predecessor, immutable);
  if (!hash::valid_hash_text(hash)) return fail(Error::vellum_integrity_failed);

  SQLite::Statement& insert = st.insert;
  insert.reset();
  bind_held(insert, 1, input.event_id);
  bind_held(insert, 2, input.project_id);
  bind_held(insert, 3, input.occurred_at);
  bind_held(insert, 4, input.recorded_at);
  bind_held(insert, 5, input.identity.producer_type);
  bind_held(insert, 6, input.identity.producer_instance_id);
  bind_held(insert, 7, input.identity.producer_event_id);
  bind_held(insert, 8, prepared.truth_text);
  bind_held(insert, 9, immutable);
  bind_int(insert, 10, position);
  bind_held(insert, 11, predecessor);
  bind_held(insert, 12, hash);
  insert.exec();
  st.appended_heads.insert_or_assign(input.project_id, IngestStatements::Head{position, hash});
  StoredEvent stored;
  stored.sequence = db.getLastInsertRowid();
  stored.project_id = input.project_id;
  stored.chain_position = position;
  stored.predecessor_hash = std::move(predecessor);
  stored.event_hash = hash;
  stored.canonical_immutable_json = std::move(immutable);
  appended = true;
  return stored;
}

}  // namespace

std::expected<StoredEvent, StoreError> ingest(const CanonicalEventInput& input) {
  return guarded([&]() -> std::expected<StoredEvent, StoreError> {
    auto prepared = prepare_event(input);
    if (!prepared) return fail(prepared.error());
    auto db = open_connection();
    if (!db) return fail(db.error());
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());
    IngestStatements statements(**db);
    bool appended = false;
    auto stored = ingest_within(**db, statements, input, *prepared, appended);
    if (!stored) return fail(stored.error());
    if (auto c = commit(**tx, "ingest:before_commit"); !c) return fail(c.error());
    if (appended && remembers_events_of((*db)->getFilename())) {
      try {
        AppendedEvent event{&stored->project_id, stored->chain_position, &stored->predecessor_hash,
                            &stored->event_hash, {}};
        add_referenced_checkpoints(prepared->truth, event.checkpoint_ids);
        remember_appended((*db)->getFilename(), std::span(&event, 1));
      } catch (...) {
        // Remembering only saves a later lookup some reading.
      }
    }
    return stored;
  });
}

IngestBatch ingest_all(std::span<const CanonicalEventInput> inputs) {
  IngestBatch out;
  if (inputs.empty()) return out;
  out.stored.reserve(inputs.size());
  bool committed = false;
  auto body = guarded([&]() -> std::expected<void, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    // Each event's savepoint journals the pages it changes. Kept in memory,
    // that journal is emptied when the savepoint is released; once it grew
    // into a temporary file it stayed there, and every event after it paid
    // two writes per page it touched.
    (*db)->exec("PRAGMA temp_store=MEMORY");
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());
    IngestStatements statements(**db);
    SQLite::Statement savepoint(**db, "SAVEPOINT ingest_one");
    SQLite::Statement undo(**db, "ROLLBACK TO ingest_one");
    SQLite::Statement release(**db, "RELEASE ingest_one");
    auto run = [](SQLite::Statement& st) {
      st.reset();
      st.exec();
    };
    // Each event in its own savepoint: a failing one is undone alone and the
    // events before it are committed, as separate calls would have left them.
    std::optional<StoreError> failed;
    // The checkpoints that the appended events reference, by their place in
    // `stored`, noted while some lookup remembers events of this database.
    const bool note_appended = remembers_events_of((*db)->getFilename());
    std::vector<std::pair<std::size_t, std::vector<std::string>>> appended_refs;
    for (const CanonicalEventInput& input : inputs) {
      auto prepared = prepare_event(input);
      if (!prepared) {
        failed = prepared.error();
        break;
      }
      run(savepoint);
      std::expected<StoredEvent, StoreError> stored = fail(Error::vellum_store_failed);
      bool appended = false;
      try {
        stored = ingest_within(**db, statements, input, *prepared, appended);
      } catch (const SQLite::Exception&) {
        stored = fail(Error::vellum_store_failed);
      }
      std::optional<StoreError> error;
      if (!stored) error = stored.error();
      else if (auto injected = fault_at("ingest:before_commit")) error = *injected;
      if (error) {
        run(undo);
        run(release);
        failed = error;
        break;
      }
      run(release);
      if (appended && note_appended) {
        std::vector<std::string> ids;
        add_referenced_checkpoints(prepared->truth, ids);
        appended_refs.emplace_back(out.stored.size(), std::move(ids));
      }
      out.stored.push_back(std::move(*stored));
    }
    try {
      (*tx)->commit();
    } catch (const SQLite::Exception&) {
      return fail(Error::vellum_store_failed);
    }
    committed = true;
    try {
      std::vector<AppendedEvent> appended;
      appended.reserve(appended_refs.size());
      for (auto& [at, ids] : appended_refs) {
        const StoredEvent& e = out.stored[at];
        appended.push_back(
            AppendedEvent{&e.project_id, e.chain_position, &e.predecessor_hash, &e.event_hash, std::move(ids)});
      }
      remember_appended((*db)->getFilename(), appended);
    } catch (...) {
      // Remembering only saves a later lookup some reading.
    }
    if (failed) return fail(*failed);
    return {};
  });
  // Without the commit nothing of the batch is stored.
  if (!committed) out.stored.clear();
  if (!body) out.error = body.error();
  return out;
}

// ===========================================================================
// Lookups

std::expected<std::optional<Json>, StoreError> event_truth_for_producer_identity(std::string_view producer_type,
                                                                                 std::string_view producer_instance_id,
                                                                                 std::string_view producer_event_id) {
  if (!valid_text(producer_type, 128) || !valid_text(producer_instance_id, 256) ||
      !valid_text(producer_event_id, 256)) {
    return fail(Error::vellum_invalid);
  }
  return guarded([&]() -> std::expected<std::optional<Json>, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    SQLite::Statement st(**db,
                         "SELECT truth_json FROM vellum_events WHERE producer_type=?1 AND producer_instance_id=?2 AND "
                         "producer_event_id=?3");
    bind_text(st, 1, producer_type);
    bind_text(st, 2, producer_instance_id);
    bind_text(st, 3, producer_event_id);
    if (!st.executeStep()) return std::optional<Json>();
    auto truth = json::read_strict(text_column(st, 0));
    if (!truth) return fail(Error::vellum_integrity_failed);
    return std::optional<Json>(std::move(*truth));
  });
}

std::expected<bool, StoreError> event_id_recorded(std::string_view event_id) {
  if (!valid_text(event_id, 256)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<bool, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    SQLite::Statement st(**db, "SELECT 1 FROM vellum_events WHERE event_id=?1");
    bind_text(st, 1, event_id);
    return st.executeStep();
  });
}

std::expected<std::vector<RestoreTruthEvent>, StoreError> recent_restore_events(std::string_view project_id,
                                                                                std::uint64_t limit) {
  if (!text::valid_project_id(project_id) || limit < 1 || limit > 512) return fail(Error::vellum_invalid);
  if (auto projected = ensure_query_projection(project_id); !projected) return fail(projected.error());
  return guarded([&]() -> std::expected<std::vector<RestoreTruthEvent>, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    SQLite::Statement st(**db,
                         "SELECT e.sequence, e.event_hash, e.truth_json FROM vellum_events e "
                         "JOIN vellum_query_events q ON q.sequence = e.sequence "
                         "WHERE e.project_id=?1 AND q.project_id=?1 AND q.action LIKE 'restore.%' "
                         "ORDER BY e.sequence DESC LIMIT ?2");
    bind_text(st, 1, project_id);
    bind_int(st, 2, limit);
    std::vector<RestoreTruthEvent> events;
    while (st.executeStep()) {
      RestoreTruthEvent event;
      event.sequence = int_column(st, 0);
      event.event_hash = std::string(text_column(st, 1));
      if (!hash::valid_hash_text(event.event_hash)) return fail(Error::vellum_integrity_failed);
      auto truth = json::read_strict(text_column(st, 2));
      if (!truth) return fail(Error::vellum_integrity_failed);
      const std::string* truth_project = string_member(*truth, "project_id");
      if (truth_project == nullptr || *truth_project != project_id) return fail(Error::vellum_integrity_failed);
      event.truth = std::move(*truth);
      events.push_back(std::move(event));
    }
    return events;
  });
}

std::expected<std::vector<std::string>, StoreError> event_hashes_for_workspace_checkpoint(
    std::string_view project_id, std::string_view checkpoint_id) {
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(checkpoint_id)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<std::vector<std::string>, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    const std::string database = (*db)->getFilename();
    // The remembered events are taken out while this call works on them and
    // put back only when it succeeds.
    std::shared_ptr<CheckpointEvents> found;
    {
      std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
      auto& memo = checkpoint_events_memo();
      for (auto it = memo.begin(); it != memo.end(); ++it) {
        if ((*it)->database == database && (*it)->project_id == project_id) {
          found = std::move(*it);
          memo.erase(it);
          break;
        }
      }
    }
    if (found && found->last_position >= 0) {
      SQLite::Statement still(**db, "SELECT event_hash FROM vellum_events WHERE project_id=?1 AND chain_position=?2");
      bind_text(still, 1, project_id);
      still.bind(2, static_cast<std::int64_t>(found->last_position));
      if (!still.executeStep() || text_column(still, 0) != found->last_hash) found.reset();
    }
    if (!found) {
      found = std::make_shared<CheckpointEvents>();
      found->database = database;
      found->project_id = std::string(project_id);
    }
    SQLite::Statement st(**db,
                         "SELECT event_hash, truth_json, chain_position FROM vellum_events WHERE project_id=?1 "
                         "AND chain_position > ?2 ORDER BY chain_position ASC");
    bind_text(st, 1, project_id);
    st.bind(2, static_cast<std::int64_t>(found->last_position));
    CanonicalScan scan;
    while (st.executeStep()) {
      std::string hash(text_column(st, 0));
      if (!hash::valid_hash_text(hash)) return fail(Error::vellum_integrity_failed);
      const std::int64_t position = int_column(st, 2);
      const std::string_view truth_text = text_column(st, 1);
      std::vector<std::string> ids;
      if (scan.scan(truth_text)) {
        // The scan proves the truth readable and without escapes: one that
        // does not hold the kind as text cannot reference a checkpoint, and
        // of one that does only the two reference lists need reading.
        if (truth_text.find("workspace_checkpoint") != std::string_view::npos) {
          for (std::string_view list : {scan.state_refs, scan.evidence_refs}) {
            if (list.empty()) continue;
            auto refs = json::read_strict(list);
            if (!refs) return fail(Error::vellum_integrity_failed);
            add_checkpoint_refs(&*refs, ids);
          }
        }
      } else {
        auto truth = json::read_strict(truth_text);
        if (!truth) return fail(Error::vellum_integrity_failed);
        add_referenced_checkpoints(*truth, ids);
      }
      for (auto& id : ids) found->by_checkpoint[std::move(id)].push_back(hash);
      found->last_position = position;
      found->last_hash = std::move(hash);
    }
    std::vector<std::string> hashes;
    if (auto it = found->by_checkpoint.find(std::string(checkpoint_id)); it != found->by_checkpoint.end()) {
      hashes = it->second;
    }
    {
      std::lock_guard<std::mutex> lock(checkpoint_events_mutex());
      auto& memo = checkpoint_events_memo();
      std::erase_if(memo, [&](const auto& e) { return e->database == database && e->project_id == project_id; });
      if (memo.size() >= kCheckpointEventsProjects) memo.erase(memo.begin());
      memo.push_back(std::move(found));
    }
    return hashes;
  });
}

// ===========================================================================
// Integrity checkpoints

std::expected<std::string, StoreError> checkpoint_hash(const IntegrityCheckpoint& c) {
  Json body = Json::object();
  body["checkpoint_id"] = c.checkpoint_id;
  body["project_id"] = c.project_id;
  body["checkpoint_sequence"] = c.checkpoint_sequence;
  body["chain_position_end"] = c.chain_position_end;
  body["event_count_in_segment"] = c.event_count_in_segment;
  body["first_event_hash"] = c.first_event_hash;
  body["last_event_hash"] = c.last_event_hash;
  body["previous_checkpoint_hash"] = c.previous_checkpoint_hash;
  body["created_at_unix_ms"] = c.created_at_unix_ms;
  body["schema_version"] = c.schema_version;
  auto text = canonical_json(body);
  if (!text) return fail(text.error());
  hash::Sha256 h;
  h.update(kCheckpointSchemaVersion);
  h.update("\n", 1);
  h.update(c.previous_checkpoint_hash);
  h.update("\n", 1);
  h.update(*text);
  return h.finish_hex();
}

IntegrityCheckpoint row_to_checkpoint(SQLite::Statement& row) {
  IntegrityCheckpoint c;
  c.checkpoint_id = std::string(text_column(row, 0));
  c.project_id = std::string(text_column(row, 1));
  c.checkpoint_sequence = int_column(row, 2);
  c.chain_position_end = int_column(row, 3);
  c.event_count_in_segment = int_column(row, 4);
  c.first_event_hash = std::string(text_column(row, 5));
  c.last_event_hash = std::string(text_column(row, 6));
  c.previous_checkpoint_hash = std::string(text_column(row, 7));
  c.created_at_unix_ms = int_column(row, 8);
  c.schema_version = std::string(text_column(row, 9));
  c.checkpoint_hash = std::string(text_column(row, 10));
  return c;
}

json::OrderedJson checkpoint_to_json(const IntegrityCheckpoint& c) {
  json::OrderedJson j = json::OrderedJson::object();
  j["checkpoint_id"] = c.checkpoint_id;
  j["project_id"] = c.project_id;
  j["checkpoint_sequence"] = c.checkpoint_sequence;
  j["chain_position_end"] = c.chain_position_end;
  j["event_count_in_segment"] = c.event_count_in_segment;
  j["first_event_hash"] = c.first_event_hash;
  j["last_event_hash"] = c.last_event_hash;
  j["previous_checkpoint_hash"] = c.previous_checkpoint_hash;
  j["created_at_unix_ms"] = c.created_at_unix_ms;
  j["schema_version"] = c.schema_version;
  j["checkpoint_hash"] = c.checkpoint_hash;
  return j;
}

// All eleven fields, from an object (keys that are not among them are
// skipped) or from an array of the eleven values in declaration order.
std::expected<IntegrityCheckpoint, StoreError> checkpoint_from_json(const Json& value) {
  json::ObjectReader r(value, json::ObjectReader::Form::object_or_array);
  IntegrityCheckpoint c;
  c.checkpoint_id = r.string("checkpoint_id");
  c.project_id = r.string("project_id");
  c.checkpoint_sequence = r.i64("checkpoint_sequence");
  c.chain_position_end = r.i64("chain_position_end");
  c.event_count_in_segment = r.i64("event_count_in_segment");
  c.first_event_hash = r.string("first_event_hash");
  c.last_event_hash = r.string("last_event_hash");
  c.previous_checkpoint_hash = r.string("previous_checkpoint_hash");
  c.created_at_unix_ms = r.i64("created_at_unix_ms");
  c.schema_version = r.string("schema_version");
  c.checkpoint_hash = r.string("checkpoint_hash");
  if (!r.finish(json::ObjectReader::Unknown::skip)) return fail(Error::vellum_invalid);
  return c;
}

std::expected<std::optional<IntegrityCheckpoint>, StoreError> optional_checkpoint_from_json(const Json& value) {
  if (value.is_null()) return std::optional<IntegrityCheckpoint>();
  auto c = checkpoint_from_json(value);
  if (!c) return fail(c.error());
  return std::optional<IntegrityCheckpoint>(std::move(*c));
}

namespace {

// The checkpoint chain of a project, each checkpoint checked on its own and
// at the two ends of its segment, as far as it holds.
struct CheckpointChain {
  std::vector<IntegrityCheckpoint> checkpoints;
  std::size_t verified = 0;                   // leading checkpoints that passed
  std::optional<IntegrityVerification> issue;  // the first failure, if any
};

std::expected<CheckpointChain, StoreError> check_checkpoint_chain(SQLite::Database& db, std::string_view project_id) {
  CheckpointChain chain;
  {
    SQLite::Statement st(db, std::string("SELECT ") + kCheckpointColumns +
                                 " FROM vellum_integrity_checkpoints WHERE project_id=?1 "
                                 "ORDER BY checkpoint_sequence ASC");
    bind_text(st, 1, project_id);
    while (st.executeStep()) chain.checkpoints.push_back(row_to_checkpoint(st));
  }
  std::int64_t expected_sequence = 1;
  std::string expected_previous(kGenesisPredecessor);
  std::int64_t previous_end = 0;
  const IntegrityCheckpoint* last = nullptr;
  for (const IntegrityCheckpoint& c : chain.checkpoints) {
    bool ok = c.project_id == project_id && c.schema_version == kCheckpointSchemaVersion &&
              c.checkpoint_sequence == expected_sequence && c.previous_checkpoint_hash == expected_previous &&
              c.chain_position_end > previous_end &&
              c.event_count_in_segment == c.chain_position_end - previous_end && hash::valid_hash_text(c.first_event_hash) &&
              hash::valid_hash_text(c.last_event_hash) && hash::valid_hash_text(c.previous_checkpoint_hash) &&
              hash::valid_hash_text(c.checkpoint_hash);
    if (ok) {
      auto recomputed = checkpoint_hash(c);
      if (!recomputed) return fail(recomputed.error());
      ok = *recomputed == c.checkpoint_hash;
    }
    if (!ok) {
      chain.issue = IntegrityVerification::integrity_issue(
          "QUICK", 0, last ? std::optional<std::string>(last->last_event_hash) : std::nullopt,
          last ? std::optional<std::string>(last->checkpoint_hash) : std::nullopt, c.chain_position_end,
          "checkpoint_integrity_mismatch");
      return chain;
    }
    auto first = event_hash_at(db, project_id, previous_end + 1);
    if (!first) return fail(first.error());
    auto end = event_hash_at(db, project_id, c.chain_position_end);
    if (!end) return fail(end.error());
    if (!*first || !*end || **first != c.first_event_hash || **end != c.last_event_hash) {
      chain.issue = IntegrityVerification::integrity_issue("QUICK", 0, *end, c.checkpoint_hash, c.chain_position_end,
                                                           "checkpoint_endpoint_mismatch");
      return chain;
    }
    ++expected_sequence;
    expected_previous = c.checkpoint_hash;
    previous_end = c.chain_position_end;
    last = &c;
    ++chain.verified;
  }
  return chain;
}

}  // namespace

std::expected<IntegrityCheckpoint, StoreError> create_integrity_checkpoint(std::string_view project_id) {
  if (!text::valid_project_id(project_id)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<IntegrityCheckpoint, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());

    auto walk = verify_event_rows(**db, project_id, 1, kGenesisPredecessor, "FULL", std::nullopt);
    if (!walk) return fail(walk.error());
    if (walk->status != "VERIFIED") return fail(Error::vellum_integrity_failed);
    if (!walk->chain_head_hash) return fail(Error::vellum_invalid);

    IntegrityCheckpoint c;
    c.project_id = std::string(project_id);
    c.last_event_hash = *walk->chain_head_hash;
    {
      SQLite::Statement st(**db, "SELECT MAX(chain_position) FROM vellum_events WHERE project_id=?1");
      bind_text(st, 1, project_id);
      if (!st.executeStep() || st.isColumnNull(0)) return fail(Error::vellum_invalid);
      c.chain_position_end = int_column(st, 0);
    }
    std::int64_t previous_end = 0;
    c.checkpoint_sequence = 1;
    c.previous_checkpoint_hash = std::string(kGenesisPredecessor);
    {
      SQLite::Statement st(**db, std::string("SELECT ") + kCheckpointColumns +
                                     " FROM vellum_integrity_checkpoints WHERE project_id=?1 "
                                     "ORDER BY checkpoint_sequence DESC LIMIT 1");
      bind_text(st, 1, project_id);
      if (st.executeStep()) {
        const IntegrityCheckpoint newest = row_to_checkpoint(st);
        if (__builtin_add_overflow(newest.checkpoint_sequence, std::int64_t{1}, &c.checkpoint_sequence)) {
          return fail(Error::vellum_integrity_failed);
        }
        previous_end = newest.chain_position_end;
        c.previous_checkpoint_hash = newest.checkpoint_hash;
      }
    }
    if (c.chain_position_end <= previous_end) return fail(Error::vellum_integrity_conflict);
    // A new checkpoint seals its predecessor too: never extend a checkpoint
    // chain that no longer verifies.
    {
      auto chain = check_checkpoint_chain(**db, project_id);
      if (!chain) return fail(chain.error());
      if (chain->issue) return fail(Error::vellum_integrity_failed);
    }
    c.event_count_in_segment = c.chain_position_end - previous_end;
    {
      auto first = event_hash_at(**db, project_id, previous_end + 1);
      if (!first) return fail(first.error());
      if (!*first) return fail(Error::vellum_store_failed);
      c.first_event_hash = std::move(**first);
    }
    auto now = now_unix_ms();
    if (!now) return fail(now.error());
    c.created_at_unix_ms = *now;
    c.checkpoint_id = "checkpoint:" + sha256hex_bytes(c.project_id + "\n" + std::to_string(c.checkpoint_sequence) +
                                                      "\n" + std::to_string(c.chain_position_end) + "\n" +
                                                      c.last_event_hash + "\n" + std::to_string(c.created_at_unix_ms));
    c.schema_version = std::string(kCheckpointSchemaVersion);
    auto h = checkpoint_hash(c);
    if (!h) return fail(h.error());
    c.checkpoint_hash = std::move(*h);

    SQLite::Statement insert(**db, std::string("INSERT INTO vellum_integrity_checkpoints (") + kCheckpointColumns +
                                       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    bind_text(insert, 1, c.checkpoint_id);
    bind_text(insert, 2, c.project_id);
    bind_int(insert, 3, c.checkpoint_sequence);
    bind_int(insert, 4, c.chain_position_end);
    bind_int(insert, 5, c.event_count_in_segment);
    bind_text(insert, 6, c.first_event_hash);
    bind_text(insert, 7, c.last_event_hash);
    bind_text(insert, 8, c.previous_checkpoint_hash);
    bind_int(insert, 9, c.created_at_unix_ms);
    bind_text(insert, 10, c.schema_version);
    bind_text(insert, 11, c.checkpoint_hash);
    insert.exec();
    if (auto done = commit(**tx, "checkpoint:before_commit"); !done) return fail(done.error());
    return c;
  });
}

// ===========================================================================
// Verification

std::expected<IntegrityVerification, StoreError> verify_event_rows(SQLite::Database& db, std::string_view project_id,
                                                                   std::int64_t start_position,
                                                                   std::string_view expected_predecessor,
                                                                   std::string_view mode,
                                                                   std::optional<std::string> latest_checkpoint_hash) {
  return guarded([&]() -> std::expected<IntegrityVerification, StoreError> {
    SQLite::Statement st(db,
                         "SELECT chain_position, predecessor_hash, event_hash, canonical_immutable_json, event_id, "
                         "truth_json FROM vellum_events WHERE project_id=?1 AND chain_position>=?2 "
                         "ORDER BY chain_position ASC");
    bind_text(st, 1, project_id);
    bind_int(st, 2, start_position);

    std::int64_t expected_position = start_position;
    std::string expected_prev(expected_predecessor);
    std::optional<std::string> head;
    if (start_position >= 2) head = std::string(expected_predecessor);
    std::uint64_t count = 0;
    const std::string mode_text(mode);
    CanonicalEcho echo;
    CanonicalScan scan;
    hash::Sha256 hasher;
    // Every accepted row's predecessor equals the previous row's hash; the
    // binding text only changes with it.
    const bool expected_is_hash = hash::valid_hash_text(expected_prev);
    std::string binding;

    auto issue = [&](std::uint64_t n, std::int64_t position, const char* issue_code) {
      return IntegrityVerification::integrity_issue(mode_text, n, head, latest_checkpoint_hash, position, issue_code);
    };

    while (st.executeStep()) {
      const std::uint64_t n = count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
      const std::int64_t position = int_column(st, 0);
      const std::string_view predecessor = text_column(st, 1);
      const std::string_view stored_hash = text_column(st, 2);
      const std::string_view immutable = text_column(st, 3);
      const std::string_view event_id = text_column(st, 4);
      const std::string_view truth_text = text_column(st, 5);

      if (position != expected_position) return issue(n, position, "chain_position_mismatch");
      // A predecessor equal to a checked hash is itself one.
      if (predecessor != expected_prev || (count == 0 && !expected_is_hash)) {
        return issue(n, expected_position, "predecessor_hash_mismatch");
      }
      binding = integrity_binding(predecessor);
      if (!hash::valid_hash_text(stored_hash)) return issue(n, expected_position, "event_hash_invalid");
      // Fastest path: a truth text already in the narrow canonical shape is
      // checked where it lies.
      if (scan.scan(truth_text)) {
        // A top-level project_id or event_id that is not a string stops
        // the scan, so a missing one is missing here too.
        if (!scan.has_project_id || scan.project_id != project_id || !scan.has_event_id ||
            scan.event_id != event_id) {
          return issue(n, expected_position, "truth_identity_mismatch");
        }
        if (!CanonicalEcho::immutable_matches(truth_text, scan.integrity_at, scan.integrity_first, immutable,
                                              binding)) {
          return issue(n, expected_position, "immutable_payload_mismatch");
        }
        if (event_hash_on(hasher, predecessor, immutable) != stored_hash) {
          return issue(n, expected_position, "event_hash_mismatch");
        }
        if (__builtin_add_overflow(expected_position, std::int64_t{1}, &expected_position)) {
          return fail(Error::vellum_integrity_failed);
        }
        expected_prev.assign(stored_hash);
        head = expected_prev;
        count = n;
        continue;
      }
      // Fast path: the stored truth is read once and written back as it is
      // read; only when that does not reproduce it exactly does the general
      // path run to find out why.
      echo.reset();
      bool echoed = false;
      try {
        echoed = Json::sax_parse(truth_text.begin(), truth_text.end(), &echo, nlohmann::json::input_format_t::json,
                                 /*strict=*/true, /*ignore_comments=*/false) &&
                 !echo.stopped && echo.out == truth_text;
      } catch (const std::exception&) {
        echoed = false;
      }
      if (echoed) {
        if (!echo.project_id || *echo.project_id != project_id || !echo.event_id || *echo.event_id != event_id) {
          return issue(n, expected_position, "truth_identity_mismatch");
        }
        if (!echo.matches_immutable(immutable, binding)) {
          return issue(n, expected_position, "immutable_payload_mismatch");
        }
      } else {
        auto truth = json::read_strict(truth_text);
        if (!truth || !truth->is_object()) return issue(n, expected_position, "truth_json_invalid");
        const std::string* truth_project = string_member(*truth, "project_id");
        const std::string* truth_event = string_member(*truth, "event_id");
        if (truth_project == nullptr || *truth_project != project_id || truth_event == nullptr ||
            *truth_event != event_id) {
          return issue(n, expected_position, "truth_identity_mismatch");
        }
        auto texts = event_texts(*truth, predecessor);
        if (!texts) return fail(texts.error());
        if (texts->truth_json != truth_text) return issue(n, expected_position, "truth_canonicalization_mismatch");
        if (texts->canonical_immutable_json != immutable) {
          return issue(n, expected_position, "immutable_payload_mismatch");
        }
      }
      if (event_hash_on(hasher, predecessor, immutable) != stored_hash) {
        return issue(n, expected_position, "event_hash_mismatch");
      }
      if (__builtin_add_overflow(expected_position, std::int64_t{1}, &expected_position)) {
        return fail(Error::vellum_integrity_failed);
      }
      expected_prev.assign(stored_hash);
      head = expected_prev;
      count = n;
    }
    return IntegrityVerification::verified(mode_text, count, std::move(head), std::move(latest_checkpoint_hash));
  });
}

std::expected<IntegrityVerification, StoreError> verify_project_full(std::string_view project_id) {
  if (!text::valid_project_id(project_id)) return fail(Error::vellum_invalid);
  auto db = open_connection();
  if (!db) return fail(db.error());
  return verify_event_rows(**db, project_id, 1, kGenesisPredecessor, "FULL", std::nullopt);
}

std::expected<IntegrityVerification, StoreError> verify_project_quick(std::string_view project_id) {
  if (!text::valid_project_id(project_id)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<IntegrityVerification, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    auto chain = check_checkpoint_chain(**db, project_id);
    if (!chain) return fail(chain.error());
    if (chain->issue) return std::move(*chain->issue);
    if (chain->checkpoints.empty()) {
      auto walk = verify_event_rows(**db, project_id, 1, kGenesisPredecessor, "FULL", std::nullopt);
      if (!walk) return fail(walk.error());
      walk->mode = "QUICK";
      return walk;
    }
    const IntegrityCheckpoint& last = chain->checkpoints.back();
    if (last.chain_position_end == std::numeric_limits<std::int64_t>::max()) {
      return fail(Error::vellum_integrity_failed);
    }
    return verify_event_rows(**db, project_id, last.chain_position_end + 1, last.last_event_hash, "QUICK",
                             last.checkpoint_hash);
  });
}

// ===========================================================================
// Query keys

std::optional<std::string> actor_key(const Json& truth) {
  const Json* actor = member(truth, "actor");
  if (actor == nullptr || !actor->is_object()) return std::nullopt;
  const std::string* kind = string_member(*actor, "kind");
  if (kind == nullptr) return std::nullopt;
  const std::string_view k = trim(*kind);
  if (k.empty()) return std::nullopt;
  for (std::string_view name : {"id", "client_id", "name", "ref"}) {
    const std::string* value = string_member(*actor, name);
    if (value == nullptr) continue;
    const std::string_view v = trim(*value);
    if (v.empty()) continue;
    return std::string(k) + ":" + std::string(v);
  }
  return std::string(k);
}

std::optional<std::string> explicit_ref(const Json* refs) {
  if (refs == nullptr || !refs->is_array()) return std::nullopt;
  for (const Json& element : *refs) {
    const std::string* kind = string_member(element, "kind");
    if (kind == nullptr || !one_of(*kind, {"run_id", "consumer", "connection", "session_ref", "controlled_run"})) {
      continue;
    }
    const Json* taken = member(element, "ref");
    if (taken == nullptr) taken = member(element, "id");
    if (taken == nullptr || !taken->is_string()) continue;
    const std::string_view v = trim(taken->get_ref<const std::string&>());
    if (v.empty()) continue;
    return *kind + ":" + std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> thread_key(const Json& truth) {
  if (!truth.is_object()) return std::nullopt;
  if (auto key = explicit_ref(member(truth, "evidence_refs"))) return key;
  if (auto key = explicit_ref(member(truth, "relations"))) return key;
  const Json* actor = member(truth, "actor");
  if (actor == nullptr || !actor->is_object()) return std::nullopt;
  const std::string* kind = string_member(*actor, "kind");
  if (kind == nullptr || !one_of(*kind, {"session", "consumer", "connection"})) return std::nullopt;
  const Json* taken = member(*actor, "id");
  if (taken == nullptr) taken = member(*actor, "ref");
  if (taken == nullptr || !taken->is_string()) return std::nullopt;
  const std::string_view v = trim(taken->get_ref<const std::string&>());
  if (v.empty()) return std::nullopt;
  return *kind + ":" + std::string(v);
}

std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::int64_t yy = y;
  if (m <= 2 && __builtin_sub_overflow(y, std::int64_t{1}, &yy)) return std::nullopt;
  // Floor division by 400.
  std::int64_t era = yy / 400;
  std::int64_t yoe = yy % 400;  // 0..399 once adjusted
  if (yoe < 0) {
    --era;
    yoe += 400;
  }
  const std::int64_t mp = m <= 2 ? m + 9 : m - 3;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = 0;
  if (__builtin_mul_overflow(era, std::int64_t{146097}, &days)) return std::nullopt;
  if (__builtin_add_overflow(days, doe, &days)) return std::nullopt;
  if (__builtin_sub_overflow(days, std::int64_t{719468}, &days)) return std::nullopt;
  return days;
}

std::optional<std::int64_t> occurred_at_unix_ms(std::string_view text) {
  if (all_ascii_digits(text)) {
    auto v = parse_decimal(text);
    if (!v || *v <= 0) return std::nullopt;
    return v;
  }
  std::int64_t offset_ms = 0;
  std::string_view body;
  if (text.back() == 'Z') {
    body = text.substr(0, text.size() - 1);
  } else {
    const std::size_t t = text.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const std::size_t sign_pos = text.find_last_of("+-");
    if (sign_pos == std::string_view::npos || sign_pos <= t) return std::nullopt;
    const std::int64_t sign = text[sign_pos] == '-' ? -1 : 1;
    const std::string_view offset = text.substr(sign_pos + 1);
    const std::size_t colon = offset.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto oh = parse_decimal(offset.substr(0, colon));
    auto om = parse_decimal(offset.substr(colon + 1));
    if (!oh || !om || *oh > 23 || *om >= 60) return std::nullopt;
    offset_ms = sign * (*oh * 60 + *om) * 60000;
    body = text.substr(0, sign_pos);
  }
  const std::size_t t = body.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = split(body.substr(0, t), '-');
  const auto time = split(body.substr(t + 1), ':');
  if (date.size() != 3 || time.size() != 3) return std::nullopt;
  auto year = parse_decimal(date[0]);
  auto month = parse_decimal(date[1]);
  auto day = parse_decimal(date[2]);
  auto hours = parse_decimal(time[0]);
  auto minutes = parse_decimal(time[1]);
  if (!year || !month || !day || !hours || !minutes || *hours > 23 || *minutes >= 60) return std::nullopt;
  std::string_view seconds_text = time[2];
  std::string_view fraction;
  if (const std::size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
    fraction = seconds_text.substr(dot + 1);
    seconds_text = seconds_text.substr(0, dot);
  }
  auto seconds = parse_decimal(seconds_text);
  if (!seconds || *seconds >= 60 || !all_ascii_digits(fraction)) return std::nullopt;
  std::int64_t millis = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  auto days = days_from_civil(*year, *month, *day);
  if (!days) return std::nullopt;
  std::int64_t result = 0;
  if (__builtin_mul_overflow(*days, std::int64_t{86400000}, &result)) return std::nullopt;
  const std::int64_t within_day = *hours * 3600000 + *minutes * 60000 + *seconds * 1000 + millis;
  if (__builtin_add_overflow(result, within_day, &result)) return std::nullopt;
  if (__builtin_sub_overflow(result, offset_ms, &result)) return std::nullopt;
  return result;
}

// ===========================================================================
// Query projection

std::vector<std::pair<std::string, std::string>> projection_target_refs(const Json& truth) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const Json* list = member(truth, "target_refs");
  if (list == nullptr || !list->is_array()) list = member(truth, "artifact_refs");
  if (list == nullptr || !list->is_array()) return pairs;
  for (const Json& element : *list) {
    const std::string* kind = string_member(element, "kind");
    const std::string* ref = string_member(element, "ref");
    if (kind == nullptr || ref == nullptr) continue;
    const std::string_view k = trim(*kind);
    const std::string_view r = trim(*ref);
    if (k.empty() || r.empty()) continue;
    pairs.emplace_back(std::string(k), std::string(r));
  }
  return pairs;
}

namespace {

struct PendingEvent {
  std::int64_t sequence = 0;
  std::string event_hash;
  std::string truth_json;
};

struct ProjectedRow {
  std::string producer_family;
  std::optional<std::string> actor;
  std::optional<std::string> thread;
  std::string action;
  std::string result;
  std::int64_t occurred_at_ms = 0;
  std::string event_id;
  std::vector<std::pair<std::string, std::string>> refs;
};

// The projection's field rules; the one place they are written, shared by
// the projection itself and by `truth_readable`.
std::optional<ProjectedRow> projected_fields(std::string_view project_id, const Json& truth) {
  if (!truth.is_object()) return std::nullopt;
  const std::string* project = string_member(truth, "project_id");
  if (project == nullptr || *project != project_id) return std::nullopt;
  const Json* producer = member(truth, "producer");
  if (producer == nullptr || !producer->is_object()) return std::nullopt;
  const std::string* kind = string_member(*producer, "kind");
  if (kind == nullptr || trim(*kind).empty()) return std::nullopt;
  const std::string* action = string_member(truth, "action");
  const std::string* result = string_member(truth, "result");
  const std::string* event_id = string_member(truth, "event_id");
  const std::string* occurred_at = string_member(truth, "occurred_at");
  if (action == nullptr || result == nullptr || event_id == nullptr || occurred_at == nullptr) return std::nullopt;
  auto ms = occurred_at_unix_ms(*occurred_at);
  if (!ms) return std::nullopt;
  ProjectedRow row;
  row.producer_family = std::string(trim(*kind));
  row.action = *action;
  row.result = *result;
  row.occurred_at_ms = *ms;
  row.event_id = *event_id;
  return row;
}

std::optional<ProjectedRow> project_truth(std::string_view project_id, std::string_view truth_text) {
  auto truth = json::read_strict(truth_text);
  if (!truth) return std::nullopt;
  auto row = projected_fields(project_id, *truth);
  if (!row) return std::nullopt;
  row->actor = actor_key(*truth);
  row->thread = thread_key(*truth);
  row->refs = projection_target_refs(*truth);
  return row;
}

std::optional<std::int64_t> optional_int(SQLite::Statement& st, int index) {
  if (null_column(st, index)) return std::nullopt;
  return int_column(st, index);
}

void bind_optional_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    bind_text(st, index, *value);
  } else {
    st.bind(index);
  }
}

}  // namespace

std::expected<void, StoreError> ensure_query_projection(std::string_view project_id) {
  if (!text::valid_project_id(project_id)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<void, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());

    // Events are only ever appended and `sequence` only grows, and every run
    // projects all pending events of the project or none; so the projected
    // events are exactly those up to the newest projected sequence, and the
    // pending ones are found by one index seek instead of a scan.
    std::optional<std::int64_t> watermark;
    {
      SQLite::Statement st(**db, "SELECT MAX(sequence) FROM vellum_query_events WHERE project_id=?1");
      bind_text(st, 1, project_id);
      if (st.executeStep()) watermark = optional_int(st, 0);
    }
    std::vector<PendingEvent> pending;
    {
      SQLite::Statement st(**db,
                           "SELECT sequence, event_hash, truth_json FROM vellum_events "
                           "WHERE project_id=?1 AND sequence>?2 ORDER BY sequence ASC");
      bind_text(st, 1, project_id);
      bind_int(st, 2, watermark.value_or(0));
      while (st.executeStep()) {
        pending.push_back(PendingEvent{int_column(st, 0), std::string(text_column(st, 1)),
                                       std::string(text_column(st, 2))});
      }
    }

    if (!pending.empty()) {
      SQLite::Statement upsert(**db,
                               "INSERT INTO vellum_query_events (sequence, project_id, producer_family, actor_key, "
                               "thread_key, action, result, occurred_at_unix_ms, event_id, event_hash) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                               "ON CONFLICT(sequence) DO UPDATE SET project_id=excluded.project_id, "
                               "producer_family=excluded.producer_family, actor_key=excluded.actor_key, "
                               "thread_key=excluded.thread_key, action=excluded.action, result=excluded.result, "
                               "occurred_at_unix_ms=excluded.occurred_at_unix_ms, event_id=excluded.event_id, "
                               "event_hash=excluded.event_hash");
      SQLite::Statement clear(**db, "DELETE FROM vellum_query_refs WHERE project_id=?1 AND sequence=?2");
      SQLite::Statement add_ref(**db,
                                "INSERT OR IGNORE INTO vellum_query_refs (project_id, sequence, ref_kind, ref_value) "
                                "VALUES (?1, ?2, ?3, ?4)");
      for (const PendingEvent& event : pending) {
        auto row = project_truth(project_id, event.truth_json);
        if (!row) return fail(Error::vellum_integrity_failed);
        upsert.reset();
        upsert.clearBindings();
        bind_int(upsert, 1, event.sequence);
        bind_text(upsert, 2, project_id);
        bind_text(upsert, 3, row->producer_family);
        bind_optional_text(upsert, 4, row->actor);
        bind_optional_text(upsert, 5, row->thread);
        bind_text(upsert, 6, row->action);
        bind_text(upsert, 7, row->result);
        bind_int(upsert, 8, row->occurred_at_ms);
        bind_text(upsert, 9, row->event_id);
        bind_text(upsert, 10, event.event_hash);
        upsert.exec();
        clear.reset();
        bind_text(clear, 1, project_id);
        bind_int(clear, 2, event.sequence);
        clear.exec();
        for (const auto& [kind, ref] : row->refs) {
          add_ref.reset();
          bind_text(add_ref, 1, project_id);
          bind_int(add_ref, 2, event.sequence);
          bind_text(add_ref, 3, kind);
          bind_text(add_ref, 4, ref);
          add_ref.exec();
        }
      }
    }

    std::optional<std::int64_t> max_sequence;
    {
      SQLite::Statement st(**db, "SELECT MAX(sequence) FROM vellum_events WHERE project_id=?1");
      bind_text(st, 1, project_id);
      if (st.executeStep()) max_sequence = optional_int(st, 0);
    }
    const std::optional<std::int64_t> projected_max = pending.empty() ? watermark : pending.back().sequence;
    if (max_sequence != projected_max) return fail(Error::vellum_integrity_failed);

    // Counted afresh on every run: an event row deleted below the newest one
    // leaves the newest sequence as it was, and only the counts tell.
    std::int64_t canonical_count = 0;
    std::int64_t projected_count = 0;
    {
      SQLite::Statement events(**db, "SELECT COUNT(*) FROM vellum_events WHERE project_id=?1");
      bind_text(events, 1, project_id);
      events.executeStep();
      canonical_count = int_column(events, 0);
      SQLite::Statement projected(**db, "SELECT COUNT(*) FROM vellum_query_events WHERE project_id=?1");
      bind_text(projected, 1, project_id);
      projected.executeStep();
      projected_count = int_column(projected, 0);
    }
    if (canonical_count != projected_count) return fail(Error::vellum_integrity_failed);

    SQLite::Statement upsert_meta(**db,
                                  "INSERT INTO vellum_query_meta (project_id, schema_version, canonical_count, "
                                  "projected_count, max_sequence) VALUES (?1, ?2, ?3, ?4, ?5) "
                                  "ON CONFLICT(project_id) DO UPDATE SET schema_version=excluded.schema_version, "
                                  "canonical_count=excluded.canonical_count, projected_count=excluded.projected_count, "
                                  "max_sequence=excluded.max_sequence");
    bind_text(upsert_meta, 1, project_id);
    bind_text(upsert_meta, 2, kQueryProjectionSchemaVersion);
    bind_int(upsert_meta, 3, canonical_count);
    bind_int(upsert_meta, 4, projected_count);
    if (max_sequence) {
      bind_int(upsert_meta, 5, *max_sequence);
    } else {
      upsert_meta.bind(5);
    }
    upsert_meta.exec();
    if (auto done = commit(**tx, "projection:before_commit"); !done) return fail(done.error());
    return {};
  });
}

// ===========================================================================
// Readable truths

bool chronicle_readable(const Json& truth) {
  if (!truth.is_object()) return false;
  const Json* artifacts = member(truth, "artifact_refs");
  if (artifacts == nullptr || !artifacts->is_array()) return false;
  // Present means a list; null is not an absent list.
  if (const Json* targets = member(truth, "target_refs"); targets != nullptr && !targets->is_array()) return false;
  for (const char* key : {"event_id", "project_id", "occurred_at", "recorded_at", "action", "result", "sensitivity"}) {
    if (string_member(truth, key) == nullptr) return false;
  }
  if (member(truth, "producer") == nullptr || member(truth, "actor") == nullptr) return false;
  for (const char* key : {"state_refs", "evidence_refs", "relations"}) {
    const Json* list = member(truth, key);
    if (list == nullptr || !list->is_array()) return false;
  }
  return true;
}

bool truth_readable(std::string_view project_id, std::string_view truth_json) {
  auto truth = json::read_strict(truth_json);
  return truth && projected_fields(project_id, *truth).has_value() && chronicle_readable(*truth);
}

// ===========================================================================
// Test seams

void set_fault_hook_for_testing(FaultHook hook) { g_fault_hook.store(hook); }
std::optional<StoreError> injected_fault(std::string_view point) { return fault_at(point); }
void set_connection_hook_for_testing(ConnectionHook hook) { g_connection_hook.store(hook); }

}  // namespace vellum_store
}  // namespace pavo
