// The verified parent of a new state: what a capture knows of the store
// without looking it up (see `Parent` in vellum_state_store_internal.h).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/json.h"
#include "core/sqlite.h"
#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo::vellum_state_store {
namespace {

// Reads the blob hashes and lengths that a chunk text names into `out`. The
// text is the store's own, in its one form (see `append_entry`): inside an
// escaped path every quotation mark follows a backslash, so the field's name
// in quotes is never found within a path.
bool read_chunk_blobs(std::string_view text, std::vector<std::pair<std::string_view, std::uint64_t>>& out) {
  static constexpr std::string_view kHash = ",\"blob_hash\":\"";
  static constexpr std::string_view kLength = "\",\"byte_len\":";
  for (std::size_t at = text.find(kHash); at != std::string_view::npos; at = text.find(kHash, at)) {
    at += kHash.size();
    if (text.size() < at + 64 + kLength.size()) return false;
    const std::string_view hash = text.substr(at, 64);
    at += 64;
    if (text.substr(at, kLength.size()) != kLength) return false;
    at += kLength.size();
    std::uint64_t length = 0;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
      length = length * 10 + static_cast<std::uint64_t>(text[at] - '0');
      ++at;
    }
    if (at == digits) return false;
    out.emplace_back(hash, length);
  }
  return true;
}

}  // namespace

bool has_verified_state(SQLite::Database& db, std::string_view project_id) {
  SQLite::Statement select(db, "SELECT 1 FROM vellum_state_verifications WHERE project_id = ?1 LIMIT 1");
  select.bind(1, std::string(project_id));
  return select.executeStep();
}

// The parent of a new state whose chunk hashes are `chunk_hashes`: the state `root` itself when it is
// stored and verified already, else the project's state verified last (in a
// capture, the head it moves from). A parent
// manifest that does not hash to its root, or a chunk text that does not
// hash to its name, is not trusted for anything: nothing is then known.
Parent verified_parent(SQLite::Database& db, std::string_view project_id, const std::vector<std::string>& chunk_hashes,
                       std::optional<std::string_view> root) {
  std::string parent_root;
  std::string manifest_json;
  auto take = [&](SQLite::Statement& select) {
    if (!select.executeStep() || select.getColumn(0).getType() != SQLITE_TEXT ||
        select.getColumn(1).getType() != SQLITE_TEXT) {
      return false;
    }
    parent_root = sqlite::text_view_column(select, 0);
    manifest_json = sqlite::text_view_column(select, 1);
    return true;
  };
  bool found = false;
  if (root) {
    SQLite::Statement select(db,
                             "SELECT m.state_root, m.manifest_json FROM vellum_state_manifests m JOIN "
                             "vellum_state_verifications v ON v.project_id = m.project_id AND v.state_root = "
                             "m.state_root WHERE m.project_id = ?1 AND m.state_root = ?2");
    select.bind(1, std::string(project_id));
    select.bind(2, std::string(*root));
    found = take(select);
  }
  if (!found) {
    SQLite::Statement select(db,
                             "SELECT m.state_root, m.manifest_json FROM vellum_state_verifications v JOIN "
                             "vellum_state_manifests m ON m.project_id = v.project_id AND m.state_root = "
                             "v.state_root WHERE v.project_id = ?1 ORDER BY v.verified_at_unix_ms DESC LIMIT 1");
    select.bind(1, std::string(project_id));
    found = take(select);
  }
  Parent parent;
  if (!found || state_root(manifest_json) != parent_root) return parent;
  const json::Json parsed = json::Json::parse(manifest_json, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("chunk_hashes") || !parsed["chunk_hashes"].is_array()) return parent;
  std::set<std::string> chunks;
  for (const auto& chunk_hash : parsed["chunk_hashes"]) {
    if (!chunk_hash.is_string()) return parent;
    chunks.insert(chunk_hash.get<std::string>());
  }
  // The entries of the parent's chunks that the new state does not share.
  const std::vector<std::string>& ours = chunk_hashes;
  const std::set<std::string_view> shared(ours.begin(), ours.end());
  SQLite::Statement select(db, "SELECT chunk_json FROM vellum_state_manifest_chunks WHERE chunk_hash = ?1");
  parent.texts.reserve(chunks.size());  // never moved: the blobs' hashes are views into them
  for (const auto& chunk_hash : chunks) {
    if (shared.contains(chunk_hash)) continue;
    select.reset();
    select.bind(1, chunk_hash);
    if (!select.executeStep() || select.getColumn(0).getType() != SQLITE_TEXT) return Parent{};
    const std::string& text = parent.texts.emplace_back(sqlite::text_view_column(select, 0));
    if (manifest_chunk_hash(text) != chunk_hash || !read_chunk_blobs(text, parent.blobs)) return Parent{};
  }
  std::sort(parent.blobs.begin(), parent.blobs.end());
  parent.chunks = std::move(chunks);
  return parent;
}

}  // namespace pavo::vellum_state_store
