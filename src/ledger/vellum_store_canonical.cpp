// Canonical texts and hashes: the canonical JSON of a value, an event's
// truth and immutable objects and their texts, the event hash that chains a
// project's events, the scan that recognises a stored truth text already in
// canonical form, and the identity of a replayed event. Pure functions; only
// `now_unix_ms` reads the clock.
#include <algorithm>

#include "core/clock.h"
#include "core/hash.h"
#include "core/text.h"
#include "ledger/vellum_store_internal.h"

namespace pavo::vellum_store {

// ---- canonical texts of one event ---------------------------------------

std::expected<EventTexts, StoreError> event_texts(const Json& truth, std::string_view predecessor_hash) {
  // Builds both texts in one pass over the sorted keys, so each value is serialised only once. The
  // truth text keeps every member as given; the immutable text is the same except that its
  // "integrity" member is always the one built here from the predecessor hash.
  static constexpr std::string_view kIntegrity = "integrity";
  EventTexts out;
  std::string integrity_member;
  json::append_escaped_string(integrity_member, kIntegrity);
  integrity_member += ":{\"predecessor_hash\":";
  json::append_escaped_string(integrity_member, predecessor_hash);
  integrity_member += '}';

  // Pointers to the keys inside `truth` spare a copy of each, so `truth` must stay unchanged until
  // the loop below ends.
  std::vector<const std::string*> keys;
  keys.reserve(truth.size());
  for (auto it = truth.begin(); it != truth.end(); ++it) keys.push_back(&it.key());
  // Byte order of the keys is part of the canonical form, and the loop also depends on it to find
  // where "integrity" belongs.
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
    // The first key at or past "integrity" marks the place. With keys actor, event_id and
    // project_id, the binding is written when project_id comes up, between event_id and
    // project_id. If the truth has its own "integrity", the test holds at equality and the binding
    // takes that place.
    if (!integrity_written && k >= kIntegrity) {
      if (!first_immutable) out.canonical_immutable_json += ',';
      out.canonical_immutable_json += integrity_member;
      first_immutable = false;
      integrity_written = true;
    }
    // One value without a canonical text fails the whole event; the partly built texts are
    // dropped.
    auto value = json::canonical_json(truth.find(*key).value());
    if (!value) return fail(Error::vellum_invalid);
    std::string member_text;
    member_text.reserve(key->size() + value->size() + 3);
    json::append_escaped_string(member_text, k);
    member_text += ':';
    member_text += *value;
    // Each text has its own comma flag, since the binding can come first in the immutable text
    // while the truth text already has members, or the reverse.
    if (!first_truth) out.truth_json += ',';
    out.truth_json += member_text;
    first_truth = false;
    if (k == kIntegrity) continue;  // replaced by the predecessor binding
    if (!first_immutable) out.canonical_immutable_json += ',';
    out.canonical_immutable_json += member_text;
    first_immutable = false;
  }
  // No key sorted at or after "integrity", so the binding comes last. An empty truth gives {} and
  // an immutable text that holds only the binding.
  if (!integrity_written) {
    if (!first_immutable) out.canonical_immutable_json += ',';
    out.canonical_immutable_json += integrity_member;
  }
  out.truth_json += '}';
  out.canonical_immutable_json += '}';
  return out;
}

// The same member text that `event_texts` writes, without any comma. `CanonicalScan` reports
// through `integrity_at` and `integrity_first` where it fits in a truth text, and the two
// spellings must stay byte for byte equal or the event hashes would differ.
std::string integrity_binding(std::string_view predecessor_hash) {
  std::string binding;
  json::append_escaped_string(binding, "integrity");
  binding += ":{\"predecessor_hash\":";
  json::append_escaped_string(binding, predecessor_hash);
  binding += '}';
  return binding;
}

// ---- the canonical scan ---------------------------------------------------

bool CanonicalScan::scan(std::string_view text) {
  // Everything is reset because one scan object is used for many texts. The results are views into
  // `text`, which must outlive them, and they mean something only after a true return: a failed
  // scan can leave some of them filled.
  text_ = text;
  at_ = 0;
  project_id = event_id = {};
  state_refs = evidence_refs = {};
  has_project_id = has_event_id = false;
  integrity_at.reset();
  integrity_first = false;
  if (text.empty() || text[0] != '{') return false;
  // The object must end exactly at the end of the text, so a trailing newline or a second value is
  // refused. False means only that this form was not recognised; a text with escapes can still be
  // valid JSON and needs the full reader.
  return object(0, true) && at_ == text_.size();
}

// A string without escapes at `at_` (on its quote); its contents.
bool CanonicalScan::plain_string(std::string_view& out) {
  if (at_ >= text_.size() || text_[at_] != '"') return false;
  const std::size_t start = ++at_;
  while (at_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      out = text_.substr(start, at_ - start);
      ++at_;
      return true;
    }
    // Only printable ASCII without a backslash passes. The raw bytes are then the decoded string,
    // which lets `object` compare keys and hand out ids without decoding.
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
    ++at_;
  }
  return false;
}

// Matches a prefix only: in "truex" the word passes, and the caller then refuses the x because it
// expects a comma or a closing bracket.
bool CanonicalScan::literal(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

bool CanonicalScan::number() {
  const std::size_t start = at_;
  if (at_ < text_.size() && text_[at_] == '-') ++at_;
  const std::size_t digits = at_;
  while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
  const std::size_t count = at_ - digits;
  // At most 18 digits, which always fit a signed 64-bit integer; longer numbers are left to the
  // full reader.
  if (count == 0 || count > 18) return false;
  // "0" and "-5" pass; "007" has a leading zero and "-0" has its digits after the sign, so both
  // fail.
  if (text_[digits] == '0' && (count > 1 || digits != start)) return false;  // leading zero, "-0"
  if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
  return true;
}

bool CanonicalScan::value(int depth) {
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
    // Whatever starts no other value ends here and fails for want of digits. That includes
    // whitespace, and the closing bracket after a trailing comma.
    default: return number();
  }
}

bool CanonicalScan::array(int depth) {
  // The depth bound keeps the recursion through `value` finite on deeply nested text. The top
  // object counts as depth 0.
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

bool CanonicalScan::object(int depth, bool top) {
  if (depth > kMaxDepth) return false;
  ++at_;  // '{'
  if (at_ < text_.size() && text_[at_] == '}') {
    ++at_;
    return true;
  }
  std::string_view last;
  bool first = true;
  while (true) {
    // The offset where a binding would go in. In {"actor":1,"project_id":"p"} the key project_id
    // follows the comma at offset 10, so `integrity_at` becomes 10 and `integrity_first` false:
    // the binding then needs a comma before it. If the first key is already past "integrity", the
    // offset is that key's quote and the comma goes after the binding.
    const std::size_t member_at = first ? at_ : at_ - 1;  // its separator
    std::string_view key;
    if (!plain_string(key)) return false;
    // Strictly ascending keys, so a duplicate is refused as well as a wrong order.
    if (!first && !(last < key)) return false;
    if (top) {
      // A truth with its own "integrity" would need that member replaced, not one inserted, so it
      // is left to `event_texts`.
      if (key == kIntegrityKey) return false;
      if (!integrity_at && key > kIntegrityKey) {
        integrity_at = member_at;
        integrity_first = first;
      }
    }
    if (at_ >= text_.size() || text_[at_] != ':') return false;
    ++at_;
    // Both ids must be plain strings at the top level or the scan fails. The flags tell an absent
    // id from an empty one.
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
      // The raw text of the value, brackets included, for the caller to parse alone. It is not
      // checked to be an array.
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

// ---- canonical JSON and hashing -------------------------------------------

std::expected<std::string, StoreError> canonical_json(const Json& value) {
  auto text = json::canonical_json(value);
  if (!text) return fail(Error::vellum_invalid);
  return std::move(*text);
}

namespace {
// An empty list still gives an empty array, so `truth_value` always writes its list members, and
// `identity_truth_value` then finds "target_refs" present and derives nothing.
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

// Sets or overwrites "integrity" in its own copy of the truth, doing on the value what
// `event_texts` does on the text.
Json immutable_value(Json truth, std::string_view predecessor_hash) {
  truth["integrity"] = Json{{"predecessor_hash", std::string(predecessor_hash)}};
  return truth;
}

std::string event_hash_on(hash::Sha256& h, std::string_view predecessor_hash,
                          std::string_view canonical_immutable_json) {
  // Newlines keep the three parts apart. The predecessor hash counts twice, here and inside the
  // immutable text. `h` must arrive with nothing hashed yet, since these updates add to what it
  // holds.
  h.update(kEventSchemaVersion);
  h.update("\n", 1);
  h.update(predecessor_hash);
  h.update("\n", 1);
  h.update(canonical_immutable_json);
  return h.finish_hex();
}

std::string event_hash(std::string_view predecessor_hash, std::string_view canonical_immutable_json) {
  hash::Sha256 h;
  return event_hash_on(h, predecessor_hash, canonical_immutable_json);
}

std::string sha256hex_bytes(std::string_view bytes) { return hash::sha256_hex(bytes); }
std::string sha256hex_bytes(std::span<const std::uint8_t> bytes) { return hash::sha256_hex(bytes); }

bool valid_hash(std::string_view text) { return hash::valid_hash_text(text); }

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

// ---- replay identity --------------------------------------------------------

std::expected<Json, StoreError> identity_truth_value(const Json& truth) {
  if (!truth.is_object()) return fail(Error::vellum_invalid);
  Json copy = truth;
  // The recording time differs between replays of one event, so it takes no part in its identity.
  copy.erase("recorded_at");
  // A "target_refs" that is present is kept as it is, even when empty.
  if (copy.contains("target_refs")) return copy;
  Json derived = Json::array();
  const Json* artifacts = member(truth, "artifact_refs");
  if (artifacts != nullptr && artifacts->is_array()) {
    for (const Json& element : *artifacts) {
      const std::string* kind = string_member(element, "kind");
      const std::string* ref = string_member(element, "ref");
      // Only kind and ref are carried over. Artifacts of kind workspace_path with ref a.txt and of
      // another kind with ref b give one target, the one for a.txt. Without usable artifacts the
      // list is empty, which equals an explicit empty list.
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
      // Only a string lease id counts as provenance here, while the strip below removes the member
      // whatever its type.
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
    // Rebuilt in the old order without the lease entries. If nothing remains the member stays as
    // an empty array, which does not equal an absent one.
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
  // Canonical texts are compared, so the order of members in either value does not matter.
  if (*ta == *tb) return true;

  auto is_write = [](const Json& v) {
    const Json* producer = member(v, "producer");
    if (producer == nullptr) return false;
    const std::string* kind = string_member(*producer, "kind");
    return kind != nullptr && *kind == "PAVO_WRITE";
  };
  // The allowance runs one way: a stored write without a lease matches the same write arriving
  // with one. A stored lease against a missing or different one stays a mismatch, because the
  // plain comparison above has already failed.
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

}  // namespace pavo::vellum_store
