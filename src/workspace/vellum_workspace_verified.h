// Verified reads of a project folder: file contents, and the stored workspace
// checkpoint, each handed out only together with proof that it matches what
// is on disk now. Captured states and restore read the folder only through
// these, so that they never store or compare contents that differ from the
// checkpoint, and notice when the folder changes under their feet.
//
// Every path is opened below the project root one component at a time,
// relative to the folder before it and without following any link, so a
// link placed anywhere in the project (even one that points to a folder of
// the same project) can never make a read leave the project or see anything
// but the regular file the checkpoint names.
//
// These functions belong to workspace observation (namespace vellum_workspace);
// none of them writes a file or takes a lock: the folder is verified, not
// frozen.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavo::vellum_workspace {

// One file read and verified.
struct VerifiedWorkspaceFile {
  std::string relative_path;  // as the caller gave it, or as the checkpoint holds it
  std::string bytes;          // the whole contents as read
  bool executable = false;    // any of the three execute bits is set

  bool operator==(const VerifiedWorkspaceFile&) const = default;
};

// The whole covered folder, read between two scans that agree with the checkpoint.
struct VerifiedWorkspaceSnapshot {
  std::string coverage_policy_version;
  std::string checkpoint_id;
  std::vector<VerifiedWorkspaceFile> files;  // checkpoint path order
};

// One checkpoint entry whose file still exists as a regular file.
struct VerifiedWorkspaceIndexFile {
  std::string relative_path;
  std::string sha256;  // the checkpoint's hash, not recomputed
  std::uint64_t size = 0;
  bool executable = false;

  bool operator==(const VerifiedWorkspaceIndexFile&) const = default;
};

// The stored checkpoint, re-validated against the disk without contents.
struct VerifiedWorkspaceIndex {
  std::string coverage_policy_version;
  std::string checkpoint_id;  // recomputed and found equal
  std::vector<VerifiedWorkspaceIndexFile> files;
};

// The failures of a verified read, and of the reconciliations after a
// restore that build on them.
enum class VerifiedReadError {
  project_invalid,        // bad project id, or (single file) bad relative path
  workspace_unavailable,  // the project root cannot be resolved
  workspace_unverified,   // no usable stored checkpoint, or its id does not recompute
  workspace_changed,      // the disk no longer matches the expectation
  workspace_read_failed,  // a file's status or contents cannot be read
  workspace_scan_failed,  // a scan of the root failed
};
std::string_view code(VerifiedReadError error);

template <typename T>
using VerifiedResult = std::expected<T, VerifiedReadError>;

// One file of the project: nothing when it does not exist and no hash was
// expected; with `expected_hash` (lowercase hex) the contents must hash to it.
VerifiedResult<std::optional<VerifiedWorkspaceFile>> verified_file(std::string_view project_id,
                                                                   std::string_view relative_path,
                                                                   std::optional<std::string_view> expected_hash);

// Every file of the stored checkpoint, read between two scans that must both
// equal the checkpoint. Writes one timing line when it succeeds.
VerifiedResult<VerifiedWorkspaceSnapshot> verified_snapshot(std::string_view project_id);

// The stored checkpoint, proved intact, of this root, and with every file it
// lists still a regular file. Reads no contents.
VerifiedResult<VerifiedWorkspaceIndex> verified_checkpoint_index(std::string_view project_id);

// Where `verified_checkpoint_index_into` puts the files, for a caller that
// keeps them in a form of its own rather than copying them out of the index
// once more. `start` is called once, with the number of files, while the
// files' status is still being taken; then, only when every file passed,
// `file` once for each position in [0, count), from several threads at
// once (never twice for one position). The texts handed to `file` belong to
// the checkpoint and live only for the call.
class VerifiedIndexSink {
 public:
  virtual ~VerifiedIndexSink() = default;
  virtual void start(std::size_t count) = 0;
  virtual void file(std::size_t position, const std::string& relative_path, const std::string& sha256,
                    std::uint64_t size, bool executable) = 0;
};

// `verified_checkpoint_index`, with the files handed to `sink` in checkpoint
// order; the answer's own list stays empty. On failure the sink may have
// been started but holds no file.
VerifiedResult<VerifiedWorkspaceIndex> verified_checkpoint_index_into(std::string_view project_id,
                                                                      VerifiedIndexSink& sink);

// ---- for callers that resolved the root already ------------------------------

// `verified_file` below a root the caller resolved (the path rule is not
// checked again).
VerifiedResult<std::optional<VerifiedWorkspaceFile>> verified_file_at(const std::filesystem::path& root,
                                                                      std::string_view relative_path,
                                                                      std::optional<std::string_view> expected_hash);

// A file of the folder as a reader that shows it only up to a size needs it:
// its length, SHA-256 (streamed) and executable flag, with the bytes only
// when there are at most `keep_limit` of them; nothing larger is held in
// memory. Otherwise as `verified_file`.
struct VerifiedFileDigest {
  std::uint64_t byte_len = 0;
  std::string sha256;
  bool executable = false;
  std::optional<std::string> bytes;  // absent above `keep_limit`
};
VerifiedResult<std::optional<VerifiedFileDigest>> verified_file_digest(std::string_view project_id,
                                                                       std::string_view relative_path,
                                                                       std::optional<std::string_view> expected_hash,
                                                                       std::size_t keep_limit);

// The lowercase hex SHA-256 of a file below `root`, streamed rather than held
// in memory; nothing when the file does not exist. Same errors as
// `verified_file_at` without an expected hash.
VerifiedResult<std::optional<std::string>> verified_hash_at(const std::filesystem::path& root,
                                                            std::string_view relative_path);

}  // namespace pavo::vellum_workspace
