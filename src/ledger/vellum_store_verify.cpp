// Chain verification: the walk over a project's stored rows that recomputes
// every canonical text and event hash and checks every link, from the first
// event (full) or from the end of the newest checkpoint whose chain and
// segment ends hold (quick). An integrity issue is a result that names the
// first failing position, not an error. Pure reads, without a transaction
// of their own.
#include <charconv>
#include <limits>

#include "core/hash.h"
#include "ledger/vellum_store_internal.h"

namespace pavo {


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

}  // namespace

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
      } else {
        // Fast path: the stored truth is read once and written back as it
        // is read; only when that does not reproduce it exactly does the
        // general path run to find out why.
        echo.reset();
        bool echoed = false;
        try {
          echoed = Json::sax_parse(truth_text.begin(), truth_text.end(), &echo,
                                   nlohmann::json::input_format_t::json,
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

std::expected<IntegrityVerification, StoreError> verify_project_full(SQLite::Database& db,
                                                                     std::string_view project_id) {
  return verify_event_rows(db, project_id, 1, kGenesisPredecessor, "FULL", std::nullopt);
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

}  // namespace vellum_store
}  // namespace pavo
