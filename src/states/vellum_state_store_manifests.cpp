// Manifests and state roots: the compact texts of a state's chunks of up to
// 128 entries and of its manifest, the tagged SHA-256 that names each chunk
// and each state, and the reading back of a stored manifest
// (`vellum_state_manifests` and `vellum_state_manifest_chunks`) with every
// check of its texts, hashes, counts, paths and totals.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hash.h"
#include "core/json.h"
#include "core/parallel.h"
#include "core/text.h"
#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo::vellum_state_store {
namespace {

std::string tagged_hash(std::string_view tag, std::string_view body) {
  hash::Sha256 sha;
  sha.update(tag);
  sha.update("\n", 1);
  sha.update(body);
  return sha.finish_hex();
}

// Reads a chunk text in exactly the form `chunk_json` writes: an array of
// objects with the four keys in their order, no space, strings without
// escapes, lengths of at most 19 digits without leading zeros. On such text
// the strict reader yields the same entries. Answers false, with `out` as
// it was, for any other text (which the strict reader then judges).
bool read_written_chunk(std::string_view text, std::vector<StateManifestEntry>& out) {
  const std::size_t before = out.size();
  std::size_t pos = 0;
  auto literal = [&](std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  };
  auto string_value = [&](std::string& value) {
    if (pos >= text.size() || text[pos] != '"') return false;
    const std::size_t start = ++pos;
    while (pos < text.size()) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ++pos;
    }
    if (pos >= text.size()) return false;
    const std::string_view body = text.substr(start, pos - start);
    ++pos;
    if (!text::valid_utf8(body)) return false;
    value.assign(body);
    return true;
  };
  auto number_value = [&](std::uint64_t& value) {
    const std::size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    return digits >= 1 && digits <= 19 && (digits == 1 || text[start] != '0');
  };
  auto parse = [&]() {
    if (!literal("[")) return false;
    for (bool first = true;; first = false) {
      if (!first && !literal(",")) return false;
      StateManifestEntry entry;
      if (!literal("{\"relative_path\":") || !string_value(entry.relative_path) || !literal(",\"blob_hash\":") ||
          !string_value(entry.blob_hash) || !literal(",\"byte_len\":") || !number_value(entry.byte_len) ||
          !literal(",\"executable\":")) {
        return false;
      }
      if (literal("true")) {
        entry.executable = true;
      } else if (!literal("false")) {
        return false;
      }
      if (!literal("}")) return false;
      out.push_back(std::move(entry));
      if (literal("]")) return pos == text.size();
    }
  };
  if (parse()) return true;
  out.resize(before);
  return false;
}

// Chunk texts held at once while their proofs run (each up to 128 entries).
constexpr std::size_t kChunkProofBatch = 128;

// A chunk of a manifest being read: its name and row, then its entries once
// proven.
struct ChunkProof {
  const std::string* hash = nullptr;
  std::string text;
  std::int64_t entry_count = 0;
  std::vector<StateManifestEntry> entries;
  std::uint64_t bytes = 0;  // the sum of its entries' lengths
};

// Proves one chunk: its text hashes to its name and holds 1 to 128 entries,
// as many as its row says, each with a sound path and blob hash, in
// ascending order of path; the sum of their lengths does not overflow.
void prove_chunk(ChunkProof& chunk) {
  if (manifest_chunk_hash(chunk.text) != *chunk.hash) fail(Error::integrity_failed);
  // A chunk in the form this store writes is read without building a
  // document; anything else goes through the strict reader.
  auto& entries = chunk.entries;
  if (!read_written_chunk(chunk.text, entries)) {
    auto values = json::read_strict(chunk.text);
    if (!values || !values->is_array()) fail(Error::integrity_failed);
    for (const auto& value : *values) {
      json::ObjectReader entry_reader(value);
      StateManifestEntry entry;
      entry.relative_path = entry_reader.string("relative_path");
      entry.blob_hash = entry_reader.string("blob_hash");
      entry.byte_len = entry_reader.u64("byte_len");
      entry.executable = entry_reader.boolean("executable");
      if (!entry_reader.finish()) fail(Error::integrity_failed);
      entries.push_back(std::move(entry));
    }
  }
  const auto n = static_cast<std::int64_t>(entries.size());
  if (n < 1 || n > static_cast<std::int64_t>(kManifestChunkEntries) || n != chunk.entry_count) {
    fail(Error::integrity_failed);
  }
  chunk.text = std::string();
  const StateManifestEntry* previous = nullptr;
  for (const auto& entry : entries) {
    if (!relative_path_ok(entry.relative_path)) fail(Error::integrity_failed);
    if (!hash::valid_hash_text(entry.blob_hash)) fail(Error::integrity_failed);
    if (entry.byte_len > std::numeric_limits<std::uint64_t>::max() - chunk.bytes) fail(Error::integrity_failed);
    chunk.bytes += entry.byte_len;
    if (previous != nullptr && !(previous->relative_path < entry.relative_path)) fail(Error::integrity_failed);
    previous = &entry;
  }
}

// Proves the chunks, several at a time when there are many; any that fails
// fails the read.
void prove_chunks(std::span<ChunkProof> chunks) {
  parallel::for_each_index(chunks.size(), parallel::worker_count_for(chunks.size(), kChunkProofBatch / 8),
                           [&](std::size_t, std::size_t k) {
                             prove_chunk(chunks[k]);
                             return true;
                           });
}

}  // namespace

// ---- what the store's other files share (vellum_state_store_internal.h) -----------------

std::string manifest_text(std::string_view coverage_policy_version, std::uint64_t file_count,
                          std::uint64_t total_bytes, std::string_view chunk_hashes) {
  std::string out = "{\"schema_version\":";
  json::append_escaped_string(out, kStateSchemaVersion);
  out += ",\"coverage_policy_version\":";
  json::append_escaped_string(out, coverage_policy_version);
  out += ",\"file_count\":";
  out += std::to_string(file_count);
  out += ",\"total_bytes\":";
  out += std::to_string(total_bytes);
  out += ",\"chunk_hashes\":[";
  out += chunk_hashes;
  out += "]}";
  return out;
}

CanonicalManifest read_manifest(SQLite::Database& db, std::string_view project_id, std::string_view root) {
  std::string manifest_json;
  {
    SQLite::Statement select(db, "SELECT manifest_json FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
    select.bind(1, std::string(project_id));
    select.bind(2, std::string(root));
    if (!select.executeStep()) fail(Error::invalid);
    manifest_json = text_column(select, 0);
  }
  if (state_root(manifest_json) != root) fail(Error::integrity_failed);

  auto parsed = json::read_strict(manifest_json);
  if (!parsed) fail(Error::integrity_failed);
  json::ObjectReader reader(*parsed);
  CanonicalManifest manifest;
  manifest.schema_version = reader.string("schema_version");
  manifest.coverage_policy_version = reader.string("coverage_policy_version");
  const std::uint64_t file_count = reader.u64("file_count");
  const std::uint64_t total_bytes = reader.u64("total_bytes");
  const json::Json* chunk_hashes = reader.array("chunk_hashes");
  if (!reader.finish() || chunk_hashes == nullptr) fail(Error::integrity_failed);
  for (const auto& item : *chunk_hashes) {
    if (!item.is_string()) fail(Error::integrity_failed);
  }
  if (manifest.schema_version != kStateSchemaVersion || !valid_text(manifest.coverage_policy_version)) {
    fail(Error::integrity_failed);
  }

  // Room for the entries the chunks can hold at most, and no more than the
  // manifest claims: the vector is not grown (and copied) chunk by chunk.
  manifest.entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(file_count, static_cast<std::uint64_t>(chunk_hashes->size()) * kManifestChunkEntries)));
  // The chunk rows are read in order, a batch at a time; the proofs of a
  // batch's chunks (hash, entries, paths, order within the chunk) run on
  // several threads once it is read, and its entries then join the
  // manifest's. A read that fails after an earlier chunk of its batch was
  // altered still answers that alteration, as a chunk by chunk walk would.
  SQLite::Statement chunk_select(db, "SELECT chunk_json, entry_count FROM vellum_state_manifest_chunks WHERE chunk_hash = ?1");
  std::vector<ChunkProof> batch;
  std::uint64_t total = 0;
  for (std::size_t begin = 0; begin < chunk_hashes->size(); begin += kChunkProofBatch) {
    const std::size_t end = std::min(chunk_hashes->size(), begin + kChunkProofBatch);
    batch.assign(end - begin, ChunkProof{});
    std::size_t read = 0;
    try {
      for (; read < batch.size(); ++read) {
        ChunkProof& chunk = batch[read];
        chunk.hash = &(*chunk_hashes)[begin + read].get_ref<const std::string&>();
        if (!hash::valid_hash_text(*chunk.hash)) fail(Error::integrity_failed);
        chunk_select.reset();
        chunk_select.bind(1, *chunk.hash);
        if (!chunk_select.executeStep()) fail(Error::integrity_failed);
        chunk.text = text_column(chunk_select, 0);
        chunk.entry_count = int_column(chunk_select, 1);
        chunk_select.reset();
      }
    } catch (...) {
      prove_chunks(std::span(batch).first(read));
      throw;
    }
    prove_chunks(batch);
    for (auto& chunk : batch) {
      if (!manifest.entries.empty() && !(manifest.entries.back().relative_path < chunk.entries.front().relative_path)) {
        fail(Error::integrity_failed);
      }
      if (chunk.bytes > std::numeric_limits<std::uint64_t>::max() - total) fail(Error::integrity_failed);
      total += chunk.bytes;
      std::move(chunk.entries.begin(), chunk.entries.end(), std::back_inserter(manifest.entries));
    }
  }
  if (manifest.entries.size() != file_count) fail(Error::integrity_failed);
  if (total != total_bytes) fail(Error::integrity_failed);
  return manifest;
}

// ==== Manifest and state root =============================================================

std::string chunk_json(std::span<const StateManifestEntry> entries) {
  std::string out;
  chunk_text(entries, 0, entries.size(), out);
  return out;
}

std::string manifest_chunk_hash(std::string_view chunk) { return tagged_hash(kManifestChunkTag, chunk); }

std::string state_root(std::string_view manifest_json) { return tagged_hash(kStateRootTag, manifest_json); }

StateResult<ManifestParts> manifest_parts(std::string_view coverage_policy_version,
                                          std::span<const StateManifestEntry> entries, std::uint64_t total_bytes) {
  return guarded([&]() -> StateResult<ManifestParts> {
    require_utf8_texts(coverage_policy_version, entries);
    ManifestParts parts;
    std::string hashes;
    for_each_chunk(entries, [&](const std::string& text, std::size_t n) {
      ManifestChunk chunk;
      chunk.chunk_json = text;
      chunk.chunk_hash = manifest_chunk_hash(chunk.chunk_json);
      chunk.entry_count = n;
      if (!hashes.empty()) hashes += ',';
      json::append_escaped_string(hashes, chunk.chunk_hash);
      parts.chunks.push_back(std::move(chunk));
    });
    parts.manifest_json = manifest_text(coverage_policy_version, entries.size(), total_bytes, hashes);
    return parts;
  });
}

StateResult<CanonicalManifest> load_manifest(SQLite::Database& db, std::string_view project_id,
                                             std::string_view root) {
  return guarded([&]() -> StateResult<CanonicalManifest> { return read_manifest(db, project_id, root); });
}

}  // namespace pavo::vellum_state_store
