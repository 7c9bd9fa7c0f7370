// Figures for the core helpers: canonical JSON writing and SHA-256.
// Compare the hashing throughput with `openssl speed -evp sha256` on the
// same machine: both go through the same EVP implementation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/hash.h"
#include "core/json.h"

namespace {

using pavo::json::Json;

// About the size and shape of one ledger event.
Json event_like(int i) {
  // The argument changes only the last digits of event_id: 1 gives a tail of 100000000001 and 49
  // gives 100000000049, so the events of one run differ in content but write to the same length.
  Json v = Json::object();
  v["schema_version"] = "z88_vellum_event_v0";
  v["event_id"] = "6f1c2a4e-3b7d-4c1e-9a2f-" + std::to_string(100000000000 + i);
  v["project_id"] = "project-example";
  v["occurred_at"] = "2024-05-01T12:00:00.000Z";
  v["recorded_at"] = "2024-05-01T12:00:00.123Z";
  v["producer"] = {{"type", "desktop"}, {"instance", "a1b2c3"}, {"version", "0.1.0"}};
  // The non-ASCII letter and the inner quotes bring multi-byte text and escapes into the timed
  // work.
  v["actor"] = {{"kind", "user"}, {"name", "Zoë \"Q\" Example"}};
  v["action"] = "state.captured";
  v["result"] = "succeeded";
  v["target_refs"] = Json::array({{{"kind", "path"}, {"value", "src/main.cpp"}}});
  v["state_refs"] = Json::array({std::string(64, 'a')});
  v["evidence_refs"] = Json::array();
  v["artifact_refs"] = Json::array();
  v["relations"] = Json::array({{{"type", "follows"}, {"event", std::string(64, 'b')}}});
  v["sensitivity"] = "normal";
  v["integrity"] = {{"predecessor_hash", std::string(64, '0')}};
  return v;
}

// Joins 2,000 small file entries and 50 whole events in one document, so that long arrays and
// nested objects dominate the cost.
Json large_value() {
  Json v = Json::object();
  Json files = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // Dividing by 7.0 gives mostly long fractions (1 / 7.0 is 0.142857...), so number formatting
    // counts too.
    files.push_back({{"path", "folder/sub/file_" + std::to_string(i) + ".txt"},
                     {"size", 1000 + i},
                     {"sha256", std::string(64, 'c')},
                     {"ratio", i / 7.0},
                     {"note", "tab\there\nline"}});
  }
  v["files"] = std::move(files);
  v["events"] = Json::array();
  for (int i = 0; i < 50; ++i) v["events"].push_back(event_like(i));
  return v;
}

// The value is built before the loop, so only the writing is timed; throughput counts the bytes
// written.
void BM_CanonicalJsonEvent(benchmark::State& state) {
  const Json v = event_like(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = pavo::json::canonical_json(v);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  // The library wants the total over all iterations here and divides by the time itself.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CanonicalJsonEvent);

void BM_CanonicalJsonLarge(benchmark::State& state) {
  const Json v = large_value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = pavo::json::canonical_json(v);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CanonicalJsonLarge);

// Reads back the canonical text of the same event that BM_CanonicalJsonEvent writes, so the two
// rates cover the same bytes.
void BM_StrictReadEvent(benchmark::State& state) {
  const std::string text = *pavo::json::canonical_json(event_like(1));
  for (auto _ : state) {
    auto v = pavo::json::read_strict(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadEvent);

// The input size comes from the Arg values at the registration: 1,024 bytes shows the cost per
// call, 1,048,576 bytes the steady rate.
void BM_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto hex = pavo::hash::sha256_hex(data);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1024)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the flags it knows out of argv, so anything left is a mistake and
  // ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("For reference: `openssl speed -evp sha256` gives the library's own SHA-256 figures.\n");
  return 0;
}
