// Throughput and memory of the state store on a generated project folder:
//   1. store a state from full contents (every file read from the folder),
//   2. change 1% of the files and store again from identities (only the
//      changed contents are read),
//   3. verify the second state fresh (every blob read back and hashed);
//   4. rounds of a capture's state work after ten changed files: the missing
//      lookup, the store from identities and the head advance's fresh check
//      (every blob but the ten just proven read back and hashed), each timed.
// Prints MB/s for each phase and the peak resident memory. With --max-blob it
// instead stores and verifies one blob of the largest allowed size, alone, so
// that its peak resident memory is its own.
//
// Usage: states_bench [--files N] [--mb M] [--rounds R] [--max-blob]
// Runs in a temporary home and folder; nothing touches the real home.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/hash.h"
#include "states/vellum_state_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace store = pavo::vellum_state_store;

double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One line per phase. mb_per_s is the state's size over the wall time;
// cpu_seconds tells computing from waiting for the disk.
void report(const char* phase, std::uint64_t files, std::uint64_t bytes, std::uint64_t bytes_read, double seconds,
            double cpu) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "%-26s files=%-6llu state_mb=%-8.1f read_mb=%-8.1f seconds=%-7.3f cpu_seconds=%-7.3f mb_per_s=%-8.1f "
      "peak_rss_mib=%.1f\n",
      phase, static_cast<unsigned long long>(files), mb, static_cast<double>(bytes_read) / 1e6, seconds, cpu,
      mb / seconds, peak_rss_mib());
  std::fflush(stdout);
}

[[noreturn]] void die(const char* what, pavo::StateStoreError error) {
  std::fprintf(stderr, "%s failed: %s\n", what, std::string(pavo::code(error)).c_str());
  std::exit(1);
}

// Deterministic content: xorshift bytes seeded per file and version.
void fill(std::string& out, std::size_t size, std::uint64_t seed) {
  out.resize(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
}

void write(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

double ms_since(std::chrono::steady_clock::time_point start) { return seconds_since(start) * 1000.0; }

void run_folder(std::size_t file_count, std::uint64_t total_bytes, std::size_t rounds) {
  pavo::testing::TempHome home;
  pavo::testing::TempDir folder;
  const std::string policy = "bench-policy-v1";

  // Sizes vary between 1/4 and 7/4 of the mean; the last file takes the rest.
  std::vector<pavo::StateIdentityInput> identities;
  std::vector<pavo::StateFileInput> sources;
  const std::uint64_t mean = total_bytes / file_count;
  std::uint64_t remaining = total_bytes;
  std::string content;
  for (std::size_t i = 0; i < file_count; ++i) {
    std::uint64_t size = mean / 4 + (static_cast<std::uint64_t>(i) * 2654435761u) % (mean * 3 / 2 + 1);
    if (i + 1 == file_count || size > remaining) size = remaining;
    remaining -= size;
    char name[64];
    std::snprintf(name, sizeof name, "d%03zu/file%05zu.bin", i / 100, i);
    fs::create_directories((folder.path() / name).parent_path());
    fill(content, size, i);
    write(folder.path() / name, content);
    identities.push_back({name, pavo::hash::sha256_hex(content), size, i % 17 == 0});
    sources.push_back({name, pavo::StateFileSource{folder.path(), name}, i % 17 == 0});
  }

  auto start = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  auto first = store::store_state("bench", policy, sources);
  if (!first) die("store_state", first.error());
  report("store_full_contents", first->file_count, first->total_bytes, first->total_bytes, seconds_since(start), cpu_seconds() - cpu);

  // 1% of the files get new contents of the same size, as the folder's
  // checkpoint would report them.
  std::uint64_t changed_bytes = 0;
  const std::size_t step = 100;
  for (std::size_t i = 0; i < file_count; i += step) {
    auto& id = identities[i];
    fill(content, id.byte_len, i + 1'000'000);
    write(folder.path() / id.relative_path, content);
    id.blob_hash = pavo::hash::sha256_hex(content);
    changed_bytes += id.byte_len;
  }

  start = std::chrono::steady_clock::now();
  cpu = cpu_seconds();
  auto missing = store::missing_state_blob_hashes(identities);
  if (!missing) die("missing_state_blob_hashes", missing.error());
  pavo::MissingBlobs blobs;
  for (const auto& id : identities) {
    if (missing->contains(id.blob_hash) && !blobs.contains(id.blob_hash)) {
      blobs.emplace(id.blob_hash, pavo::StateFileSource{folder.path(), id.relative_path});
    }
  }
  auto second = store::store_state_from_identities("bench", policy, identities, blobs);
  if (!second) die("store_state_from_identities", second.error());
  report("store_from_identities_1pct", second->file_count, second->total_bytes, changed_bytes, seconds_since(start), cpu_seconds() - cpu);

  start = std::chrono::steady_clock::now();
  cpu = cpu_seconds();
  auto verified = store::verify_state_fresh("bench", second->state_root);
  if (!verified) die("verify_state_fresh", verified.error());
  if (verified->availability != pavo::StateAvailability::restorable) {
    std::fprintf(stderr, "verification answered %s\n", std::string(pavo::availability_text(verified->availability)).c_str());
    std::exit(1);
  }
  report("verify_fresh", second->file_count, second->total_bytes, second->total_bytes, seconds_since(start), cpu_seconds() - cpu);

  // Ten files changed per round, spread over the tree, as between two
  // captures; the proven set is what the store has just read and hashed.
  for (std::size_t round = 0; round < rounds; ++round) {
    pavo::MissingBlobs changed;
    for (std::size_t k = 0; k < 10; ++k) {
      auto& id = identities[(k * file_count) / 10];
      fill(content, id.byte_len, 2'000'000 + round * 10 + k);
      id.blob_hash = pavo::hash::sha256_hex(content);
      changed.emplace(id.blob_hash, std::vector<std::uint8_t>(content.begin(), content.end()));
    }
    // Wall and CPU milliseconds of each step (the CPU time of all threads
    // tells the work done from the waiting on a busy machine).
    auto cpu_ms_since = [](double cpu_start) { return (cpu_seconds() - cpu_start) * 1000.0; };
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    auto lookup = store::missing_state_blob_hashes("bench", policy, identities);
    if (!lookup) die("missing_state_blob_hashes", lookup.error());
    const double lookup_ms = ms_since(start);
    const double lookup_cpu = cpu_ms_since(cpu);
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    auto stored = store::store_state_from_identities("bench", policy, identities, changed);
    if (!stored) die("store_state_from_identities", stored.error());
    const double store_ms = ms_since(start);
    const double store_cpu = cpu_ms_since(cpu);
    std::set<std::string> proven;
    for (const auto& [blob_hash, blob] : changed) proven.insert(blob_hash);
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    auto fresh = store::verify_state_fresh("bench", stored->state_root, proven);
    if (!fresh || fresh->availability != pavo::StateAvailability::restorable) {
      std::fprintf(stderr, "fresh check of the recapture failed\n");
      std::exit(1);
    }
    const double fresh_ms = ms_since(start);
    const double fresh_cpu = cpu_ms_since(cpu);
    std::printf("recapture_10_changed       files=%-6zu missing=%zu lookup_ms=%.1f/%.1f store_ms=%.1f/%.1f "
                "fresh_check_ms=%.1f/%.1f (wall/cpu)\n",
                file_count, lookup->size(), lookup_ms, lookup_cpu, store_ms, store_cpu, fresh_ms, fresh_cpu);
    std::fflush(stdout);
  }
}

void run_max_blob() {
  pavo::testing::TempHome home;
  pavo::testing::TempDir folder;
  // SQLite's length limit bounds the whole row: the content plus its hash
  // text, its length and the record header (77 bytes at this size).
  const std::uint64_t size = pavo::kMaxBlobBytes - 77;
  {
    std::ofstream out(folder.path() / "max.bin", std::ios::binary | std::ios::trunc);
    std::string piece;
    for (std::uint64_t written = 0; written < size;) {
      const std::uint64_t n = std::min<std::uint64_t>(size - written, 1 << 24);
      fill(piece, n, written);
      out.write(piece.data(), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  auto start = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  auto state = store::store_state("bench", "bench-policy-v1",
                                  {{"max.bin", pavo::StateFileSource{folder.path(), "max.bin"}, false}});
  if (!state) die("store_state", state.error());
  report("store_max_blob", 1, size, size, seconds_since(start), cpu_seconds() - cpu);
  start = std::chrono::steady_clock::now();
  cpu = cpu_seconds();
  auto verified = store::verify_state_fresh("bench", state->state_root);
  if (!verified || verified->availability != pavo::StateAvailability::restorable) {
    std::fprintf(stderr, "max blob verification failed\n");
    std::exit(1);
  }
  report("verify_max_blob", 1, size, size, seconds_since(start), cpu_seconds() - cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 10000;
  std::uint64_t megabytes = 200;
  std::size_t rounds = 3;
  bool max_blob = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--mb" && i + 1 < argc) {
      megabytes = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--max-blob") {
      max_blob = true;
    } else {
      std::fprintf(stderr, "usage: %s [--files N] [--mb M] [--rounds R] [--max-blob]\n", argv[0]);
      return 2;
    }
  }
  if (files == 0) files = 1;
  if (max_blob) {
    run_max_blob();
  } else {
    run_folder(files, megabytes * 1'000'000, rounds);
  }
  return 0;
}
