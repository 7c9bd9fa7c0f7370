/*
 * Looks at the git repository in a folder by running the command-line git and reading its text
 * output into one observation. observe_git drives the work: it examines the `.git` entry, asks git
 * for its top-level folder, compares that with the given folder, and passes the status text to
 * parse_status, which hands it to read_line line by line. The first failure ends the work with a
 * GitError, so a caller gets a whole observation or none. No state is kept between calls, and the
 * two dirty flags are derived only after the last line has been counted.
 */
#include "chronicle/vellum_git.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "core/text.h"
#include "platform/child_process.h"

namespace pavo {

namespace fs = std::filesystem;

std::string_view code(GitError error) {
  switch (error) {
    case GitError::metadata_unsafe:
      return "vellum_git_metadata_unsafe";
    case GitError::command_unavailable:
      return "vellum_git_command_unavailable";
    case GitError::observation_failed:
      return "vellum_git_observation_failed";
    case GitError::root_mismatch:
      return "vellum_git_root_mismatch";
    case GitError::output_invalid:
      return "vellum_git_output_invalid";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler's
  // switch warning can point out a member added later.
  return "vellum_git_observation_failed";
}

namespace vellum_git {
namespace {

using Outcome = std::expected<GitCoexistenceObservation, GitError>;

// Byte length of the white-space character at byte `i`, or 0 when the
// character there is not white space (or not well-formed UTF-8).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // The length of the whole character comes first, so white space of several bytes is tested and
  // skipped as one unit. Using the same trimming as blank() keeps the two in agreement on what
  // white space is. `i` must lie inside `s`.
  const std::size_t n = text::utf8_sequence_length(s, i);
  if (n == 0) return 0;
  return text::trim_white_space(s.substr(i, n)).empty() ? n : 0;
}

// The fields of a line between runs of white space, one at a time.
class Fields {
 public:
  explicit Fields(std::string_view line) : line_(line) {}

  // For "+2 -1" the calls give "+2", then "-1", then none. The views point into the text given to
  // the constructor, which must outlive them.
  std::optional<std::string_view> next() {
    while (pos_ < line_.size()) {
      const std::size_t n = white_space_at(line_, pos_);
      if (n == 0) break;
      pos_ += n;
    }
    if (pos_ == line_.size()) return std::nullopt;
    // The loop below moves by single bytes. A continuation byte starts no well-formed character,
    // so white_space_at gives 0 there and the field simply goes on.
    const std::size_t start = pos_;
    while (pos_ < line_.size() && white_space_at(line_, pos_) == 0) ++pos_;
    return line_.substr(start, pos_ - start);
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

// Digits after at most one "+", nothing else, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // std::from_chars takes no leading plus, so it is removed first; a lone "+" is then empty and
  // refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow shows in `ec`: 18446744073709551615 is read, while 18446744073709551616 gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The test stands before the increment because unsigned addition would wrap to 0, and parse_status
// would then derive a dirty flag from a zero count.
void bump(std::uint64_t& count) {
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

// One status line into `o`; false when the line breaks the rules.
bool read_line(std::string_view line, GitCoexistenceObservation& o) {
  // Each prefix includes its closing space, and the number cut off below is the prefix's full
  // length, 13 here. The two must change together.
  if (line.starts_with("# branch.oid ")) {
    const std::string_view rest = line.substr(13);
    if (rest == "(initial)") return true;
    if (!object_id(rest)) return false;
    o.head_oid = std::string(rest);
    return true;
  }
  if (line.starts_with("# branch.head ")) {
    const std::string_view rest = line.substr(14);
    if (rest == "(unknown)") return true;
    if (rest == "(detached)") {
      o.detached = true;
    } else if (!blank(rest)) {
      o.head_ref = std::string(rest);
    }
    return true;
  }
  if (line.starts_with("# branch.upstream ")) {
    const std::string_view rest = line.substr(18);
    if (!blank(rest)) o.upstream_ref = std::string(rest);
    return true;
  }
  if (line.starts_with("# branch.ab ")) {
    // "# branch.ab +2 -1" gives ahead 2 and behind 1. The signs are required, so counts in the
    // wrong order are refused, as is a third field. Without such a line both counts stay 0.
    Fields fields(line.substr(12));
    const auto ahead = fields.next();
    const auto behind = fields.next();
    if (!ahead || !behind || fields.next()) return false;
    if (!ahead->starts_with('+') || !behind->starts_with('-')) return false;
    const auto a = parse_u64(ahead->substr(1));
    const auto b = parse_u64(behind->substr(1));
    if (!a || !b) return false;
    o.ahead_count = *a;
    o.behind_count = *b;
    return true;
  }
  if (line.starts_with("? ")) {
    // One line can stand for many files: with --untracked-files=normal git names an untracked
    // folder once instead of listing its contents.
    bump(o.untracked_count);
    return true;
  }
  if (line.starts_with("u ")) {
    // An unmerged entry is counted three times over, so a single conflict gives conflicted 1,
    // staged 1 and unstaged 1.
    bump(o.conflicted_count);
    bump(o.staged_count);
    bump(o.unstaged_count);
    return true;
  }
  if (line.starts_with("1 ") || line.starts_with("2 ")) {
    Fields fields(line);
    // Drops the entry type, which leaves the two-letter state as the next field. "1 .M" counts as
    // unstaged only and "1 MM" as both, so staged plus unstaged can exceed the number of paths.
    fields.next();
    const auto xy = fields.next();
    if (!xy || xy->size() != 2) return false;
    if ((*xy)[0] != '.') bump(o.staged_count);
    if ((*xy)[1] != '.') bump(o.unstaged_count);
    return true;
  }
  // A line of an unknown kind, such as "# stash 2", makes the whole output invalid. An option
  // added to the status call in observe_git needs its new lines handled here first.
  return blank(line);
}

// Resolves symbolic links and needs the path to exist. Blank output from rev-parse becomes an
// empty path, hence none, and ends as root_mismatch in observe_git.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::string_view status_text(GitRepositoryStatus status) {
  return status == GitRepositoryStatus::available ? "AVAILABLE" : "NOT_REPOSITORY";
}

std::string_view kind_text(GitMetadataKind kind) { return kind == GitMetadataKind::file ? "FILE" : "DIRECTORY"; }

std::expected<std::string, GitError> run_git(const fs::path& root, const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds time_limit) {
  platform::ChildSpec spec;
  spec.program = "git";
  // Git accepts `-c` settings only ahead of the subcommand, so the caller's arguments have to
  // follow these two.
  spec.arguments = {"-c", "core.fsmonitor=false"};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.working_folder = root;
  spec.environment = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
  spec.output_cap = kOutputLimit;
  spec.time_limit = time_limit;
  auto ran = platform::run_child(spec);
  if (!ran) {
    return std::unexpected(ran.error().failure == platform::ChildFailure::not_found ? GitError::command_unavailable
                                                                                    : GitError::observation_failed);
  }
  if (ran->timed_out || !ran->exited_with(0)) return std::unexpected(GitError::observation_failed);
  // A cut stream is refused even after exit status 0, since a shortened status would give counts
  // that are too low.
  if (ran->output_truncated || ran->error_output_truncated) return std::unexpected(GitError::output_invalid);
  if (!text::valid_utf8(ran->output)) return std::unexpected(GitError::output_invalid);
  return std::move(ran->output);
}

Outcome parse_status(std::string_view output) {
  GitCoexistenceObservation o;
  o.status = GitRepositoryStatus::available;
  while (!output.empty()) {
    // Without a further newline `end` is npos and substr takes all that remains, so a last line
    // lacking its newline is still read. A carriage return is dropped only in front of a newline.
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (end == std::string_view::npos) {
      output = {};
    } else {
      output.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!read_line(line, o)) return std::unexpected(GitError::output_invalid);
  }
  o.index_dirty = o.staged_count > 0 || o.conflicted_count > 0;
  o.worktree_dirty = o.unstaged_count > 0 || o.untracked_count > 0 || o.conflicted_count > 0;
  return o;
}

Outcome observe_git(const fs::path& root, std::chrono::milliseconds time_limit) {
  // lstat: a `.git` link is refused even when it leads to a real repository,
  // since git would follow it somewhere this folder does not own.
  struct stat st {};
  if (::lstat((root / ".git").c_str(), &st) != 0) {
    // Only ENOENT counts as having no repository; another failure, such as a denied search, leaves
    // the question open and is an error. A `root` that does not exist gives ENOENT too.
    if (errno == ENOENT) return GitCoexistenceObservation{};
    return std::unexpected(GitError::metadata_unsafe);
  }
  GitMetadataKind kind;
  if (S_ISREG(st.st_mode)) {
    kind = GitMetadataKind::file;
  } else if (S_ISDIR(st.st_mode)) {
    kind = GitMetadataKind::directory;
  } else {
    return std::unexpected(GitError::metadata_unsafe);
  }

  auto top = run_git(root, {"rev-parse", "--show-toplevel"}, time_limit);
  if (!top) return std::unexpected(top.error());
  // Git may settle on a folder other than `root`, for instance a parent. Both paths are made
  // canonical before comparing, so a `root` reached through a symbolic link still equals the
  // resolved path git prints.
  const auto top_level = canonical_or_none(fs::path(std::string(text::trim_white_space(*top))));
  const auto project = canonical_or_none(root);
  if (!top_level || !project || *top_level != *project) return std::unexpected(GitError::root_mismatch);

  // The time limit holds for each run separately, so one observation can take up to twice
  // `time_limit`.
  auto status = run_git(
      root, {"status", "--porcelain=v2", "--branch", "--untracked-files=normal", "--ignore-submodules=all"},
      time_limit);
  if (!status) return std::unexpected(status.error());
  auto observed = parse_status(*status);
  if (!observed) return observed;
  observed->git_metadata_kind = kind;
  return observed;
}

json::OrderedJson to_json(const GitCoexistenceObservation& o) {
  // An absent value still gets its key in the output, holding a default-constructed JSON value.
  auto optional = [](const std::optional<std::string>& s) { return s ? json::OrderedJson(*s) : json::OrderedJson(); };
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = status_text(o.status);
  out["git_metadata_kind"] =
      o.git_metadata_kind ? json::OrderedJson(kind_text(*o.git_metadata_kind)) : json::OrderedJson();
  out["head_oid"] = optional(o.head_oid);
  out["head_ref"] = optional(o.head_ref);
  out["detached"] = o.detached;
  out["upstream_ref"] = optional(o.upstream_ref);
  out["ahead_count"] = o.ahead_count;
  out["behind_count"] = o.behind_count;
  out["staged_count"] = o.staged_count;
  out["unstaged_count"] = o.unstaged_count;
  out["untracked_count"] = o.untracked_count;
  out["conflicted_count"] = o.conflicted_count;
  out["index_dirty"] = o.index_dirty;
  out["worktree_dirty"] = o.worktree_dirty;
  return out;
}

}  // namespace vellum_git
}  // namespace pavo
