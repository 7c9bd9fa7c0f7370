// The user's protected paths: files and folders, by canonical absolute path,
// that a restore must never change. One policy file per user in the private
// folder `policies` below `.corvana/pavo-connect` of the password-database
// home, guarded by a non-blocking file lock and changed under an optimistic
// revision check. The restore guard at the end of this header is how restore
// consults the policy before it touches a project folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_lock.h"
#include "stores/restore_operation.h"

namespace pavo {

enum class PavoIgnoreKind : std::uint8_t {
  File = 0,
  Directory = 1,
};

// The five failure kinds in their fixed order; `code` gives the text the page
// sees. The restore guard reuses `invalid_path` to mean "blocked" and
// `policy_unavailable` to mean "cannot decide".
enum class PavoIgnoreError : std::uint8_t {
  policy_unavailable = 0,
  invalid_path = 1,
  revision_conflict = 2,
  entry_missing = 3,
  too_many_entries = 4,
};

std::string_view code(PavoIgnoreError error);

struct PavoIgnoreEntry {
  std::string id;  // stable_entry_id(kind, path)
  PavoIgnoreKind kind = PavoIgnoreKind::File;
  std::string path;  // canonical absolute path, UTF-8

  bool operator==(const PavoIgnoreEntry&) const = default;
};

struct PavoIgnorePolicy {
  std::string schema_version;
  std::uint64_t revision = 0;  // 0 while no file exists
  std::vector<PavoIgnoreEntry> entries;

  bool operator==(const PavoIgnorePolicy&) const = default;
};

// Two paths fixed at creation; no descriptor and no cached policy is kept,
// so every operation sees the file as it is now.
class PavoIgnoreStore {
 public:
  // Creates `.corvana`, `pavo-connect` and the private `policies` as needed
  // and checks them. Does not touch the lock or the policy file.
  static std::expected<PavoIgnoreStore, PavoIgnoreError> for_current_user();

  // Takes `.pavo-ignore.lock` without waiting: held anywhere else (another
  // process or another descriptor of this one) is `policy_unavailable`.
  std::expected<files::FileLock, PavoIgnoreError> lock() const;

  // Reads and validates the policy file. The caller holds the lock. A
  // missing file is the empty policy.
  std::expected<PavoIgnorePolicy, PavoIgnoreError> read_unlocked() const;

  // Each change locks, reads, checks `expected_revision`, changes, writes
  // the next revision atomically and unlocks, on every path.
  std::expected<PavoIgnorePolicy, PavoIgnoreError> add(std::uint64_t expected_revision,
                                                      const PavoIgnoreEntry& entry) const;
  std::expected<PavoIgnorePolicy, PavoIgnoreError> remove(std::uint64_t expected_revision,
                                                         std::string_view entry_id) const;
  std::expected<PavoIgnorePolicy, PavoIgnoreError> replace(std::uint64_t expected_revision,
                                                          std::string_view entry_id,
                                                          const PavoIgnoreEntry& entry) const;

  const std::filesystem::path& policies_dir() const { return policies_dir_; }
  const std::filesystem::path& policy_file() const { return policy_file_; }

 private:
  PavoIgnoreStore(std::filesystem::path policies_dir, std::filesystem::path policy_file)
      : policies_dir_(std::move(policies_dir)), policy_file_(std::move(policy_file)) {}

  template <class Change>
  std::expected<PavoIgnorePolicy, PavoIgnoreError> update(std::uint64_t expected_revision,
                                                         Change&& change) const;
  std::expected<void, PavoIgnoreError> persist(const PavoIgnorePolicy& policy) const;

  std::filesystem::path policies_dir_;
  std::filesystem::path policy_file_;
};

namespace pavo_ignore {

inline constexpr std::string_view kSchemaVersion = "pavo_ignore_v1";
inline constexpr std::string_view kPolicyFile = "pavo-ignore.v1.json";
inline constexpr std::string_view kLockFile = ".pavo-ignore.lock";
inline constexpr std::size_t kMaxEntries = 1024;
inline constexpr std::size_t kMaxFileBytes = 262144;

// "FILE" / "DIRECTORY": the JSON text and the text hashed into the id.
std::string_view kind_text(PavoIgnoreKind kind);
std::optional<PavoIgnoreKind> parse_kind(std::string_view text);

// SHA-256 of kind text, one NUL byte and the path, as lowercase hex.
std::string stable_entry_id(PavoIgnoreKind kind, std::string_view path);

// Turns a path the user picked into an entry: absolute, no "..", existing,
// not itself a link, of the given kind; stored in canonical form.
std::expected<PavoIgnoreEntry, PavoIgnoreError> canonical_entry(PavoIgnoreKind kind,
                                                                const std::filesystem::path& picked);

// Revision 0, no entries.
PavoIgnorePolicy empty_policy();

// The policy as a record in field order (the commands' answer; compact when
// dumped) and as the indented text of the file.
nlohmann::ordered_json to_json(const PavoIgnorePolicy& policy);
std::string file_text(const PavoIgnorePolicy& policy);

// Reads the policy's JSON form (an object, or an array of the values in
// field order) and checks every invariant a loaded file must hold. Nothing
// when the text is not a valid policy.
std::optional<PavoIgnorePolicy> parse_policy(std::string_view text);

// Decides whether restore may run `operations` in the project folder `root`:
// success when no operation touches a protected path; `invalid_path` when
// one does (blocked); `policy_unavailable` when the policy cannot be read or
// a path cannot be resolved safely inside the folder. Fails closed.
std::expected<void, PavoIgnoreError> guard_restore_operations(
    const std::filesystem::path& root, std::span<const RestoreOperation> operations);

}  // namespace pavo_ignore

}  // namespace pavo
