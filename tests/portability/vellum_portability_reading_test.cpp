// Verified reading: what each reader accepts, every refusal with its code,
// and the order in which the checks decide.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portability_fixture.h"

namespace pavo::portability_test {
namespace {

using Rows = std::vector<PortableEventRow>;

TEST(ParseVerifiedPackage, AcceptsValidPackages) {
  auto empty = vp::parse_verified_package(text_of(full_package("p1", {}, {})));
  ASSERT_TRUE(empty.has_value()) << code(empty.error());
  // Without events there is no head, and the snapshot says so with nullopt and not with the
  // genesis hash.
  EXPECT_EQ(*empty, (HistorySnapshot{"p1", {}, {}, std::nullopt}));

  const Rows rows = make_chain("p", 5);
  const auto checkpoints = make_checkpoints(rows, {2, 4});
  const std::string text = text_of(full_package("p", rows, checkpoints));
  auto snapshot = vp::parse_verified_package(text);
  ASSERT_TRUE(snapshot.has_value()) << code(snapshot.error());
  EXPECT_EQ(*snapshot, (HistorySnapshot{"p", rows, checkpoints, rows.back().event_hash}));
  // White space after the package is accepted, which the size test at the end of the file uses to
  // pad a valid package up to the limit.
  EXPECT_EQ(outcome(vp::parse_verified_package(text + "\r\n \t")), "ok");
  // A package's text is not a slice, nor the other way round.
  EXPECT_EQ(outcome(vp::parse_verified_slice_package(text)), "vellum_invalid");
  EXPECT_EQ(outcome(vp::parse_verified_package(text_of(slice_package(rows, 2)))), "vellum_invalid");
}

TEST(ParseVerifiedPackage, RefusalsInCheckOrder) {
  const Rows rows = make_chain("p", 4);
  const auto checkpoints = make_checkpoints(rows, {2});
  const HistoryPackage base = full_package("p", rows, checkpoints);
  // Valid JSON, but without the other members of an event row, so reading it gives vellum_invalid.
  // A case that adds it and still expects vellum_integrity_failed proves that an earlier check
  // decided.
  const std::string bad_line = R"({"event_id":"x"})" "\n";
  struct Case {
    const char* name;
    std::function<void(HistoryPackage&)> change;
    bool reseal;  // digests and seal made to fit the change
    // The code the reader must answer with. Several checks share one code, so the name of the case
    // is what tells them apart in a failure message.
    const char* code;
  };
  const std::vector<Case> cases = {
      // 3 to 5, each before the seal is looked at.
      {"schema tag", [](auto& p) { p.manifest.export_schema_version = "z88_vellum_history_slice_v1"; }, false,
       "vellum_integrity_failed"},
      {"status", [](auto& p) { p.manifest.integrity_status_at_export = "verified"; }, false,
       "vellum_integrity_failed"},
      {"empty project id", [](auto& p) { p.manifest.project_id = ""; }, true, "vellum_integrity_failed"},
      {"project id with a control character", [](auto& p) { p.manifest.project_id = "p\xc2\x85"; }, true,
       "vellum_integrity_failed"},
      {"project id of 257 bytes", [](auto& p) { p.manifest.project_id = std::string(257, 'p'); }, true,
       "vellum_integrity_failed"},
      // 6: the seal, before the digests and the unreadable line.
      {"seal", [](auto& p) { ++p.manifest.exported_at_unix_ms; }, false, "vellum_integrity_failed"},
      {"digest before the lines are read", [&](auto& p) { p.events_jsonl += bad_line; }, false, "vellum_integrity_failed"},
      // 7, 8: the digests, before reading the lines.
      {"events digest",
       [&](auto& p) {
         p.events_jsonl[10] = 'X';
         // Only the manifest hash is made anew, not the digest of the events. The seal then fits
         // the manifest and the stale digest is the one thing left to refuse. seal() would have
         // hidden the change by renewing the digest as well.
         p.manifest.manifest_hash = vp::manifest_hash(p.manifest).value();
       },
       false, "vellum_integrity_failed"},
      {"checkpoints digest",
       [&](auto& p) {
         // The added line could not be read as a checkpoint either, which would answer
         // vellum_invalid. Getting vellum_integrity_failed shows that this digest too is compared
         // before the lines are read.
         p.checkpoints_jsonl += bad_line;
         p.manifest.manifest_hash = vp::manifest_hash(p.manifest).value();
       },
       false, "vellum_integrity_failed"},
      // 9, 10: the lines, before any chain check.
      {"unreadable event line", [&](auto& p) { p.events_jsonl += bad_line; }, true, "vellum_invalid"},
      {"line of spaces", [&](auto& p) { p.events_jsonl += "  \n"; }, true, "vellum_invalid"},
      {"unreadable checkpoint line", [&](auto& p) { p.checkpoints_jsonl = "[]\n"; }, true, "vellum_invalid"},
      // 11, 12: the chains.
      {"a truth of 1.50",
       [&](auto& p) {
         Json truth = truth_of("p", 1);
         truth["size"] = 1.5;
         PortableEventRow row = row_for_truth(truth, 1, kGenesis);
         // 1.5 and 1.50 are the same number, but only the first is the form the writer gives it.
         // Both texts get the longer form and the hash is taken again over the result, so texts
         // and hash agree and only the form of the number is wrong. The manifest is then cut down
         // to this one row without checkpoints, so that no count or head is off.
         row.truth_json.replace(row.truth_json.find("1.5"), 3, "1.50");
         row.canonical_immutable_json.replace(row.canonical_immutable_json.find("1.5"), 3, "1.50");
         row.event_hash = vs::event_hash(row.predecessor_hash, row.canonical_immutable_json);
         p.events_jsonl = vp::jsonl(Rows{row}).value();
         p.checkpoints_jsonl = "";
         p.manifest.event_count = 1;
         p.manifest.last_chain_position = 1;
         p.manifest.chain_head_hash = row.event_hash;
         p.manifest.checkpoint_count = 0;
         p.manifest.latest_checkpoint_hash.reset();
       },
       true, "vellum_integrity_failed"},
      {"rows of another project", [&](auto& p) { p.events_jsonl = vp::jsonl(make_chain("q", 4)).value(); }, true,
       "vellum_integrity_failed"},
      {"a row left out", [&](auto& p) { p.events_jsonl = vp::jsonl(Rows{rows[0], rows[2], rows[3]}).value(); },
       true, "vellum_integrity_failed"},
      {"checkpoint beyond the rows",
       [&](auto& p) {
         // Only event 1 is kept and the manifest is made to fit it, while the checkpoint text
         // still holds the checkpoint that ends at position 2. The events are a valid chain by
         // themselves, so what fails is a checkpoint that covers an event the package lacks.
         p.events_jsonl = vp::jsonl(Rows{rows[0]}).value();
         p.manifest.event_count = 1;
         p.manifest.last_chain_position = 1;
         p.manifest.chain_head_hash = rows[0].event_hash;
       },
       true, "vellum_integrity_failed"},
      // 13 to 17: the manifest against what was read.
      {"event count", [](auto& p) { p.manifest.event_count = 5; }, true, "vellum_integrity_failed"},
      {"checkpoint count", [](auto& p) { p.manifest.checkpoint_count = 0; }, true, "vellum_integrity_failed"},
      {"first position", [](auto& p) { p.manifest.first_chain_position = 2; }, true, "vellum_integrity_failed"},
      {"first position null", [](auto& p) { p.manifest.first_chain_position.reset(); }, true,
       "vellum_integrity_failed"},
      {"last position", [](auto& p) { p.manifest.last_chain_position = 3; }, true, "vellum_integrity_failed"},
      {"head", [&](auto& p) { p.manifest.chain_head_hash = rows[2].event_hash; }, true, "vellum_integrity_failed"},
      {"head null", [](auto& p) { p.manifest.chain_head_hash.reset(); }, true, "vellum_integrity_failed"},
      {"latest checkpoint", [](auto& p) { p.manifest.latest_checkpoint_hash = kGenesis; }, true,
       "vellum_integrity_failed"},
      {"latest checkpoint null", [](auto& p) { p.manifest.latest_checkpoint_hash.reset(); }, true,
       "vellum_integrity_failed"},
      {"event version twice",
       [](auto& p) { p.manifest.canonical_event_schema_versions = {"z88_vellum_event_v0", "z88_vellum_event_v0"}; },
       true, "vellum_integrity_failed"},
      {"no event version", [](auto& p) { p.manifest.canonical_event_schema_versions = {}; }, true,
       "vellum_integrity_failed"},
      {"another event version", [](auto& p) { p.manifest.canonical_event_schema_versions = {"z88_vellum_event_v1"}; },
       true, "vellum_integrity_failed"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so changes do not add up and the order of the table has no
    // effect. Without a new seal the package keeps the digests and hash of base, or those that the
    // change itself has set.
    HistoryPackage p = base;
    c.change(p);
    if (c.reseal) seal(p);
    EXPECT_EQ(outcome(vp::parse_verified_package(text_of(p))), c.code) << c.name;
  }

  // Without events, the positions and head must be null; with a position
  // given the empty text is refused.
  HistoryPackage empty = full_package("p", {}, {});
  empty.manifest.first_chain_position = 1;
  seal(empty);
  // read_package looks at the form of the text and accepts a position without events. Only the
  // verified reader compares the manifest with the rows, so the difference between the two answers
  // shows which of them refuses.
  EXPECT_EQ(outcome(vp::read_package(text_of(empty))), "ok");
  EXPECT_EQ(outcome(vp::parse_verified_package(text_of(empty))), "vellum_integrity_failed");
}

TEST(ParseVerifiedSlicePackage, AcceptsValidSlices) {
  const Rows rows = make_chain("p", 6);
  const auto checkpoints = make_checkpoints(rows, {2, 4});
  for (const HistorySlicePackage& p :
       {slice_package(rows, 0), slice_package(rows, 2, checkpoints[0]), slice_package(rows, 4, checkpoints[1]),
        slice_package(rows, 3), slice_package(rows, 5, std::nullopt, "LAST_2000"),
        slice_package(rows, 0, std::nullopt, "SINCE_LATEST_CHECKPOINT")}) {
    auto read = vp::parse_verified_slice_package(text_of(p));
    // The first position names the slice in a failure message, since the loop has no case names.
    // The slices start at 1, 3, 5, 4, 6 and 1, with an anchor only for those after the checkpoints
    // ending at 2 and 4.
    ASSERT_TRUE(read.has_value()) << code(read.error()) << " from " << p.manifest.first_chain_position;
    EXPECT_EQ(*read, p);
  }
  // The scope is not compared with the number of events.
  const Rows many = make_chain("p", 150);
  EXPECT_EQ(outcome(vp::parse_verified_slice_package(text_of(slice_package(many, 0, std::nullopt, "LAST_100")))),
            "ok");
}

TEST(ParseVerifiedSlicePackage, RefusalsInCheckOrder) {
  const Rows rows = make_chain("p", 5);
  const auto checkpoints = make_checkpoints(rows, {2});
  // Holds events 3 to 5 of five. Its predecessor is event 2, at rows[1], its head is event 5, at
  // rows[4], and its anchor is the checkpoint that ends at 2. The cases below each move one of
  // these.
  const HistorySlicePackage base = slice_package(rows, 2, checkpoints[0]);
  // Gives the same hash in upper case, equal in value but not in text. Such a hash must be refused
  // even though the manifest is sealed over it.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(HistorySlicePackage&)> change;
    bool reseal;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"schema tag", [](auto& p) { p.manifest.export_schema_version = "z88_vellum_history_export_v1"; }, false,
       "vellum_integrity_failed"},
      {"status", [](auto& p) { p.manifest.integrity_status_at_export = "UNVERIFIED"; }, false,
       "vellum_integrity_failed"},
      {"project id", [](auto& p) { p.manifest.project_id = "p\n"; }, true, "vellum_integrity_failed"},
      {"head in upper case", [&](auto& p) { p.manifest.source_chain_head_hash = upper(rows[4].event_hash); }, true,
       "vellum_integrity_failed"},
      {"predecessor in upper case",
       [&](auto& p) {
         p.manifest.range_predecessor_hash = upper(rows[1].event_hash);
         // The anchor carries the predecessor's hash as well and would no longer match it. Without
         // an anchor the spelling of the predecessor is the only thing that can be refused.
         p.manifest.anchor_checkpoint.reset();
       },
       true, "vellum_integrity_failed"},
      {"predecessor too short", [](auto& p) { p.manifest.range_predecessor_hash = "00"; }, true,
       "vellum_integrity_failed"},
      {"scope FULL_PROJECT", [](auto& p) { p.manifest.export_scope = "FULL_PROJECT"; }, true,
       "vellum_integrity_failed"},
      {"scope LAST_50", [](auto& p) { p.manifest.export_scope = "LAST_50"; }, true, "vellum_integrity_failed"},
      {"scope in lower case", [](auto& p) { p.manifest.export_scope = "last_100"; }, true,
       "vellum_integrity_failed"},
      {"seal", [](auto& p) { p.manifest.exported_at_unix_ms = 0; }, false, "vellum_integrity_failed"},
      {"seal over the anchor", [](auto& p) { p.manifest.anchor_checkpoint->created_at_unix_ms += 1; }, false,
       "vellum_integrity_failed"},
      {"digest",
       [](auto& p) {
         p.events_jsonl += "\n";
         // An empty line adds no event, but it changes the bytes. The seal is renewed and the
         // digest is not, so the digest over the text as it stands is what decides.
         p.manifest.manifest_hash = vp::slice_manifest_hash(p.manifest).value();
       },
       false, "vellum_integrity_failed"},
      {"unreadable line", [](auto& p) { p.events_jsonl += "{}\n"; }, true, "vellum_invalid"},
      {"no events",
       [](auto& p) {
         p.events_jsonl = "";
         p.manifest.event_count = 0;
       },
       true, "vellum_integrity_failed"},
      {"event count", [](auto& p) { p.manifest.event_count = 2; }, true, "vellum_integrity_failed"},
      {"first position", [](auto& p) { p.manifest.first_chain_position = 4; }, true, "vellum_integrity_failed"},
      {"last position", [](auto& p) { p.manifest.last_chain_position = 6; }, true, "vellum_integrity_failed"},
      {"predecessor not the event before",
       [&](auto& p) {
         // A well-formed hash from the same chain, but of event 1, while the slice begins with
         // event 3, which names event 2. The anchor is dropped so that it cannot be the cause.
         p.manifest.range_predecessor_hash = rows[0].event_hash;
         p.manifest.anchor_checkpoint.reset();
       },
       true, "vellum_integrity_failed"},
      {"rows from position 0 give no start",
       [&](auto& p) {
         // Count, positions, head and predecessor all agree with this single row, so the position
         // 0 is the only thing wrong; chains start at 1. Unlike its neighbours, this case answers
         // vellum_invalid.
         const PortableEventRow row = row_for_truth(truth_of("p", 1), 0, kGenesis);
         p.events_jsonl = vp::jsonl(Rows{row}).value();
         p.manifest.event_count = 1;
         p.manifest.first_chain_position = p.manifest.last_chain_position = 0;
         p.manifest.source_chain_head_hash = row.event_hash;
         p.manifest.range_predecessor_hash = kGenesis;
         p.manifest.anchor_checkpoint.reset();
       },
       true, "vellum_invalid"},
      {"head", [&](auto& p) { p.manifest.source_chain_head_hash = rows[3].event_hash; }, true,
       "vellum_integrity_failed"},
      {"anchor of another project", [](auto& p) { p.manifest.anchor_checkpoint->project_id = "q"; }, true,
       "vellum_integrity_failed"},
      {"anchor schema", [](auto& p) { p.manifest.anchor_checkpoint->schema_version = "x"; }, true,
       "vellum_integrity_failed"},
      {"anchor ends one position too early",
       [&](auto& p) {
         // A reference, so the edits reach the package's own anchor. The slice starts at 3 and its
         // anchor must end at 2. This one ends at 1 with a segment of one event, and its own hash
         // is made anew, so the checkpoint is consistent in itself.
         IntegrityCheckpoint& a = *p.manifest.anchor_checkpoint;
         a.chain_position_end = 1;
         a.event_count_in_segment = 1;
         a.last_event_hash = rows[1].event_hash;  // still the predecessor, so only the end is wrong
         a.checkpoint_hash = vs::checkpoint_hash(a).value();
       },
       true, "vellum_integrity_failed"},
      {"anchor last hash", [&](auto& p) { p.manifest.anchor_checkpoint->last_event_hash = rows[0].event_hash; }, true,
       "vellum_integrity_failed"},
      {"anchor hash not recomputed", [](auto& p) { p.manifest.anchor_checkpoint->created_at_unix_ms += 1; }, true,
       "vellum_integrity_failed"},
  };
  for (const auto& c : cases) {
    HistorySlicePackage p = base;
    c.change(p);
    if (c.reseal) seal(p);
    EXPECT_EQ(outcome(vp::parse_verified_slice_package(text_of(p))), c.code) << c.name;
  }
}

TEST(VerifiedReaders, SizeLimitIsCheckedBeforeParsing) {
  const std::string text = text_of(full_package("p", make_chain("p", 2), {}));
  std::string padded;
  // Reserving the limit and one byte more at the start avoids moving a text of that size when the
  // last space is appended.
  padded.reserve(vp::kMaxPackageBytes + 1);
  padded = text;
  // A package of exactly kMaxPackageBytes is still accepted, and one more space is refused. As the
  // added bytes are harmless white space, the two answers for the full package can differ only
  // because of the length.
  padded.resize(vp::kMaxPackageBytes, ' ');
  EXPECT_EQ(outcome(vp::parse_verified_package(padded)), "ok");
  padded.push_back(' ');
  EXPECT_EQ(outcome(vp::parse_verified_package(padded)), "vellum_invalid");
  EXPECT_EQ(outcome(vp::parse_verified_slice_package(padded)), "vellum_invalid");
}

}  // namespace
}  // namespace pavo::portability_test
