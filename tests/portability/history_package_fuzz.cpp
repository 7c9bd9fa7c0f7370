// Fuzz entry for the history package readers. A reader may refuse anything,
// but what it accepts must stand on its own: the accepted rows are walked
// again, the seal and digests recomputed, the counts compared. Crashes,
// hangs and sanitizer reports are the fuzzer's to find.
#include "history_package_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "portability/vellum_portability.h"

namespace pavo::portability_fuzz {

namespace vp = vellum_portability;

namespace {

// An empty result means either refused or accepted and sound, and `accepted` tells the two apart.
// It is set before the rechecks, so a package that fails one still counts as accepted.
std::optional<std::string> check_full(std::string_view input, bool& accepted) {
  auto snapshot = vp::parse_verified_package(input);
  if (!snapshot) return std::nullopt;
  accepted = true;
  // The snapshot holds parsed rows, while the digests and the seal need the raw texts and the
  // manifest, so the input is read a second time.
  auto package = vp::read_package(input);
  if (!package) return "accepted full package does not read";
  const HistoryManifest& m = package->manifest;
  auto seal = vp::manifest_hash(m);
  if (!seal || *seal != m.manifest_hash) return "accepted full package with a broken seal";
  if (vp::sha256_hex(package->events_jsonl) != m.event_payload_file_sha256 ||
      vp::sha256_hex(package->checkpoints_jsonl) != m.checkpoint_file_sha256) {
    return "accepted full package with a wrong digest";
  }
  // The recomputed head must equal both the snapshot's and the manifest's, so neither can drift
  // from the rows unnoticed.
  auto head = vp::verify_events(snapshot->project_id, snapshot->events);
  if (!head || *head != snapshot->chain_head_hash || *head != m.chain_head_hash) {
    return "accepted full package whose chain does not verify";
  }
  if (!vp::verify_checkpoints(snapshot->project_id, snapshot->events, snapshot->checkpoints)) {
    return "accepted full package whose checkpoints do not verify";
  }
  if (snapshot->events.size() != m.event_count || snapshot->checkpoints.size() != m.checkpoint_count) {
    return "accepted full package with wrong counts";
  }
  return std::nullopt;
}

std::optional<std::string> check_slice(std::string_view input, bool& accepted) {
  auto package = vp::parse_verified_slice_package(input);
  if (!package) return std::nullopt;
  accepted = true;
  const HistorySliceManifest& m = package->manifest;
  auto seal = vp::slice_manifest_hash(m);
  if (!seal || *seal != m.manifest_hash) return "accepted slice with a broken seal";
  if (vp::sha256_hex(package->events_jsonl) != m.event_payload_file_sha256) {
    return "accepted slice with a wrong digest";
  }
  // The verified slice comes back as text, so its rows are parsed here. A slice needs at least one
  // row, whereas a full package may have none.
  auto rows = vp::parse_jsonl<PortableEventRow>(package->events_jsonl);
  if (!rows || rows->empty() || rows->size() != m.event_count) return "accepted slice with wrong rows";
  // A slice can start in the middle of a chain, so the walk begins from the position and
  // predecessor hash its manifest states. It must end at the source chain's head, which means a
  // slice cannot stop early.
  auto head = vp::verify_event_slice(m.project_id, m.first_chain_position, m.range_predecessor_hash, *rows);
  if (!head || *head != m.source_chain_head_hash) return "accepted slice whose chain does not verify";
  // The anchor is optional. If present, its last event is the one just before the slice: a slice
  // starting at position 4 needs a checkpoint ending at position 3.
  if (m.anchor_checkpoint && m.anchor_checkpoint->last_event_hash != m.range_predecessor_hash) {
    return "accepted slice whose anchor does not end at its predecessor";
  }
  return std::nullopt;
}

}  // namespace

// The slice reader is skipped once the full check has found a problem. Acceptance by both readers
// is a problem in itself, even if each check passed, and it replaces an earlier message.
Outcome check_input(std::string_view input) {
  Outcome outcome;
  bool full = false, slice = false;
  outcome.problem = check_full(input, full);
  if (!outcome.problem) outcome.problem = check_slice(input, slice);
  if (full && slice) outcome.problem = "one text accepted as both a full package and a slice";
  outcome.accepted = full || slice;
  return outcome;
}

}  // namespace pavo::portability_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Aborting is how libFuzzer learns that this input failed, and the message on stderr says which
  // check did.
  if (auto problem = pavo::portability_fuzz::check_input(input).problem) {
    std::fprintf(stderr, "history package fuzz: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
