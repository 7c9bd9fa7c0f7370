// Package hashing: the fixed values of the format, what the seals cover, the
// clock, and byte identity with the hashes that a real ledger stores.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../ledger/ledger_fixture.h"
#include "core/clock.h"
#include "portability_fixture.h"

namespace pavo::portability_test {
namespace {

TEST(PackageHashes, FixedValues) {
  // The empty full package of project p1 exported at 1700000000000.
  const HistoryPackage empty = full_package("p1", {}, {});
  EXPECT_EQ(empty.manifest.manifest_hash.substr(0, 8), "74dbfa90");
  EXPECT_EQ(empty.manifest.manifest_hash.substr(60), "69a2");
  // Absent optional fields are hashed as null members, never left out.
  const std::string body =
      R"({"canonical_event_schema_versions":["z88_vellum_event_v0"],"chain_head_hash":null,)"
      R"("checkpoint_count":0,"checkpoint_file_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("event_count":0,"event_payload_file_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("export_schema_version":"z88_vellum_history_export_v1","exported_at_unix_ms":1700000000000,)"
      R"("first_chain_position":null,"integrity_status_at_export":"VERIFIED","last_chain_position":null,)"
      R"("latest_checkpoint_hash":null,"project_id":"p1"})";
  EXPECT_EQ(empty.manifest.manifest_hash, pavo::testing::sha256_hex("z88_vellum_history_export_v1\n" + body));

  // The event hash of the smallest truth at position 1: the tag, the genesis
  // predecessor and the immutable text, two line feeds, none at the end.
  const auto row = row_for_truth(Json{{"event_id", "e1"}, {"project_id", "p1"}}, 1, kGenesis);
  EXPECT_EQ(row.canonical_immutable_json,
            R"({"event_id":"e1","integrity":{"predecessor_hash":")" + kGenesis + R"("},"project_id":"p1"})");
  EXPECT_EQ(row.event_hash,
            pavo::testing::sha256_hex("z88_vellum_event_v0\n" + kGenesis + "\n" + row.canonical_immutable_json));
  EXPECT_EQ(row.event_hash.substr(0, 8), "939db7c9");
  EXPECT_EQ(row.event_hash.substr(60), "c71c");
  EXPECT_EQ(vp::verify_events("p1", std::vector{row}).value(), row.event_hash);

  EXPECT_EQ(vp::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every hash of a small known history, and the digests of its two package
// texts, as literal values: three events whose truth carries escapes, two
// checkpoints (ending at 1 and 3), the full package, and the slice from
// position 2 anchored on the first checkpoint. The values were worked out
// apart from this code; a change of any byte of a hash input or of the
// written form shows here.
TEST(PackageHashes, GoldenValuesOfAKnownHistory) {
  const auto rows = make_chain("p", 3);
  const auto checkpoints = make_checkpoints(rows, {1, 3});
  const HistoryPackage full = full_package("p", rows, checkpoints);
  const HistorySlicePackage slice = slice_package(rows, 1, checkpoints[0]);
  const std::string full_text = text_of(full);
  const std::string slice_text = text_of(slice);
  EXPECT_EQ(full_text.size(), 5812u);
  EXPECT_EQ(slice_text.size(), 3851u);
  const std::pair<std::string, std::string> golden[] = {
      {rows[0].event_hash, "4b71e3afccbe98754337b383fdab88b7effb4b29e295c28856146ffab44635d9"},
      {rows[1].event_hash, "354bda38382261c92c00e76ae9c5aa5a7695d20268adfb446d0e354cd770f71b"},
      {rows[2].event_hash, "cbac342f2e19d2888ff7961dde07b0587ae00baaf91c97322b05f04cc283a731"},
      {checkpoints[0].checkpoint_hash, "b6ad56e16c257518c9fdd2889624abd627f547c8f2c2a8c2cbe8bfddac47a5ce"},
      {checkpoints[1].checkpoint_hash, "600786e9a6bd9c26427ac242cac95ed96f77cd68ae8d59574746ce778ee8d0f4"},
      {full.manifest.manifest_hash, "ce7ea1b50d3749d66f5d1a9d7f86faa67a6f990cf454a82ba2dadbfe4844838d"},
      {vp::sha256_hex(full_text), "f5685a15d92c16742f44b727861e6fa6b80cf0a86f0f4d11640583080efc0779"},
      {slice.manifest.manifest_hash, "5813d020aaf5de7ba9899cb507b7b4f5a132a46bf8818c839778491838411728"},
      {slice.manifest.event_payload_file_sha256, "4f6cf63a82a6430eeb5b5fc936127fe11c34dbe4717cec5defa1f822c19bac85"},
      {vp::sha256_hex(slice_text), "e32d3fc178e2cff24888e16955768c9ed7adc528f90b45db29e0e397df13a9fd"},
  };
  for (std::size_t i = 0; i < std::size(golden); ++i) EXPECT_EQ(golden[i].first, golden[i].second) << "row " << i;
  // The smallest truth at position 1 and the empty package of p1, in full.
  EXPECT_EQ(row_for_truth(Json{{"event_id", "e1"}, {"project_id", "p1"}}, 1, kGenesis).event_hash,
            "939db7c9d1ba6de91711d59018c001bd306b8bec34bb5b9700469dee1404c71c");
  EXPECT_EQ(full_package("p1", {}, {}).manifest.manifest_hash,
            "74dbfa90cca20e2808c65b969d610c805a18ebd6068cdc7f6cddff1c4ce969a2");
}

TEST(PackageHashes, FullSealCoversEveryFieldButItself) {
  const auto rows = make_chain("p", 2);
  const HistoryPackage base = full_package("p", rows, make_checkpoints(rows, {2}));
  const std::string sealed = base.manifest.manifest_hash;
  std::vector<std::pair<const char*, void (*)(HistoryManifest&)>> changes = {
      {"exported_at", [](HistoryManifest& m) { ++m.exported_at_unix_ms; }},
      {"status", [](HistoryManifest& m) { m.integrity_status_at_export = "VERIFIED "; }},
      {"versions", [](HistoryManifest& m) { m.canonical_event_schema_versions.emplace_back("z88_vellum_event_v0"); }},
      {"count", [](HistoryManifest& m) { ++m.event_count; }},
      {"first to null", [](HistoryManifest& m) { m.first_chain_position.reset(); }},
      {"head", [](HistoryManifest& m) { m.chain_head_hash = kGenesis; }},
      {"checkpoint digest", [](HistoryManifest& m) { m.checkpoint_file_sha256[0] = 'f'; }},
      {"latest checkpoint to null", [](HistoryManifest& m) { m.latest_checkpoint_hash.reset(); }},
  };
  for (const auto& [name, change] : changes) {
    HistoryManifest m = base.manifest;
    change(m);
    EXPECT_NE(vp::manifest_hash(m).value(), sealed) << name;
  }
  HistoryManifest m = base.manifest;
  m.manifest_hash = kGenesis;
  EXPECT_EQ(vp::manifest_hash(m).value(), sealed);
}

TEST(PackageHashes, SliceSealCoversTheWholeAnchor) {
  const auto rows = make_chain("p", 3);
  const auto checkpoints = make_checkpoints(rows, {1});
  const HistorySlicePackage without = slice_package(rows, 1);
  const HistorySlicePackage with = slice_package(rows, 1, checkpoints[0]);
  EXPECT_NE(without.manifest.manifest_hash, with.manifest.manifest_hash);
  // No anchor is hashed as a null member.
  Json body = value_of(json::compact(value_of(text_of(without))["manifest"]));
  body.erase("manifest_hash");
  EXPECT_TRUE(body["anchor_checkpoint"].is_null());
  EXPECT_EQ(without.manifest.manifest_hash,
            pavo::testing::sha256_hex("z88_vellum_history_slice_v1\n" + canonical(body)));

  HistorySliceManifest m = with.manifest;
  m.anchor_checkpoint->checkpoint_hash[0] = m.anchor_checkpoint->checkpoint_hash[0] == 'a' ? 'b' : 'a';
  EXPECT_NE(vp::slice_manifest_hash(m).value(), with.manifest.manifest_hash);
  m = with.manifest;
  m.export_scope = "LAST_200";
  EXPECT_NE(vp::slice_manifest_hash(m).value(), with.manifest.manifest_hash);
  m = with.manifest;
  m.manifest_hash = kGenesis;
  EXPECT_EQ(vp::slice_manifest_hash(m).value(), with.manifest.manifest_hash);
}

TEST(PackageHashes, ClockComesFromTheCoreSeam) {
  {
    env::Scoped fixed(testing::with_clock(testing::fixed_clock(1700000000123)));
    EXPECT_EQ(vp::now_unix_ms().value(), 1700000000123);
    env::Scoped failing(testing::with_clock(testing::fixed_clock(std::nullopt)));
    EXPECT_EQ(outcome(vp::now_unix_ms()), "vellum_store_failed");
  }
  EXPECT_GT(vp::now_unix_ms().value(), 1700000000000);
}

// Rows and checkpoints that the real ledger stored verify here unchanged,
// and every hash recomputed here equals the stored one.
TEST(PackageHashes, WhatARealLedgerStoredVerifiesHere) {
  testing::TempHome home;
  for (int i = 1; i <= 7; ++i) {
    auto event = ledger_test::make_event("p", "e" + std::to_string(i));
    // Texts the canonical form must carry exactly: escapes, non-ASCII, a
    // non-integer number, a large integer.
    event.actor = Json{{"name", "Zoë \"q\" \\ \x01 \x7f"}, {"weight", 0.1 * i}, {"big", 18446744073709551615u}};
    ASSERT_TRUE(vs::ingest(event).has_value());
    if (i == 3 || i == 6) {
      ASSERT_TRUE(vs::create_integrity_checkpoint("p").has_value());
    }
  }
  ASSERT_TRUE(vs::ingest(ledger_test::make_event("other", "e1")).has_value());

  ledger_test::RawDb db(home.path());
  std::vector<PortableEventRow> rows;
  for (const auto& r :
       db.rows("SELECT event_id, project_id, occurred_at, recorded_at, producer_type, producer_instance_id, "
               "producer_event_id, truth_json, canonical_immutable_json, chain_position, predecessor_hash, "
               "event_hash FROM vellum_events WHERE project_id='p' ORDER BY chain_position")) {
    rows.push_back(PortableEventRow{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], std::stoll(r[9]), r[10],
                                    r[11]});
  }
  ASSERT_EQ(rows.size(), 7u);
  std::vector<IntegrityCheckpoint> checkpoints;
  for (const auto& r :
       db.rows("SELECT checkpoint_id, project_id, checkpoint_sequence, chain_position_end, event_count_in_segment, "
               "first_event_hash, last_event_hash, previous_checkpoint_hash, created_at_unix_ms, schema_version, "
               "checkpoint_hash FROM vellum_integrity_checkpoints WHERE project_id='p' "
               "ORDER BY checkpoint_sequence")) {
    checkpoints.push_back(IntegrityCheckpoint{r[0], r[1], std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]), r[5],
                                              r[6], r[7], std::stoll(r[8]), r[9], r[10]});
  }
  ASSERT_EQ(checkpoints.size(), 2u);

  for (const auto& row : rows) {
    const Json truth = json::read_strict(row.truth_json).value();
    EXPECT_EQ(canonical(truth), row.truth_json);
    EXPECT_EQ(canonical(vs::immutable_value(truth, row.predecessor_hash)), row.canonical_immutable_json);
    EXPECT_EQ(vs::event_hash(row.predecessor_hash, row.canonical_immutable_json), row.event_hash);
  }
  for (const auto& c : checkpoints) EXPECT_EQ(vs::checkpoint_hash(c).value(), c.checkpoint_hash);
  EXPECT_EQ(vp::verify_events("p", rows).value(), rows.back().event_hash);
  EXPECT_TRUE(vp::verify_checkpoints("p", rows, checkpoints).has_value());

  // And as a package, full and sliced from just after the first checkpoint.
  const HistoryPackage full = full_package("p", rows, checkpoints);
  auto snapshot = vp::parse_verified_package(text_of(full));
  ASSERT_TRUE(snapshot.has_value()) << code(snapshot.error());
  EXPECT_EQ(snapshot->events, rows);
  EXPECT_EQ(snapshot->checkpoints, checkpoints);
  EXPECT_EQ(snapshot->chain_head_hash, rows.back().event_hash);
  EXPECT_EQ(outcome(vp::parse_verified_slice_package(text_of(slice_package(rows, 3, checkpoints[0])))), "ok");
}

}  // namespace
}  // namespace pavo::portability_test
