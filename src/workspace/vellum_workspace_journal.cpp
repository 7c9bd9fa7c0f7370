// Observation recording: the journal `events.jsonl` of a project's
// observation folder, which the watchers append to and reconciliation reads.
//
// One observation per line: compact JSON in record order ("schema_version",
// "project_id", "watcher_instance_id", "local_sequence",
// "observed_at_unix_ms", "event_kind", "relative_paths", "needs_rescan"),
// at most 32767 bytes before its line feed; the journal stays within 8 MiB.
// A batch of lines is appended with one write and one flush under a
// process-wide lock; a write that fails is cut back to where it began, so no
// half line is left to merge with the next. When a line asks for a rescan,
// `state.json` is marked incomplete after the flush. A trim rewrites the
// journal whole (atomic write) without the lines the stored cursor covers,
// so a crash leaves the journal before or after the trim; it reads again
// only the lines that the pass's own parse did not see. Readers that skip
// the lock take only a prefix that ends in a line feed.
#include "workspace/vellum_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <set>
#include <utility>

#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/text.h"
#include "workspace/vellum_workspace_internal.h"

namespace pavo::vellum_workspace {

namespace fs = std::filesystem;
using detail::read_whole;
using detail::status_readable;
using detail::TextWriter;

namespace {

constexpr std::size_t kMaxWatcherIdBytes = 256;
constexpr std::size_t kMaxEventKindBytes = 256;

// The journal line without its line feed.
std::optional<std::string> observation_text(const WorkspaceObservation& o) {
  TextWriter w;
  w.raw("{");
  w.key("schema_version");
  w.string(o.schema_version);
  w.raw(",");
  w.key("project_id");
  w.string(o.project_id);
  w.raw(",");
  w.key("watcher_instance_id");
  w.string(o.watcher_instance_id);
  w.raw(",");
  w.key("local_sequence");
  w.number(o.local_sequence);
  w.raw(",");
  w.key("observed_at_unix_ms");
  w.number(o.observed_at_unix_ms);
  w.raw(",");
  w.key("event_kind");
  w.string(o.event_kind);
  w.raw(",");
  w.key("relative_paths");
  w.raw("[");
  bool first = true;
  for (const auto& path : o.relative_paths) {
    if (!first) w.raw(",");
    first = false;
    w.string(path);
  }
  w.raw("],");
  w.key("needs_rescan");
  w.boolean(o.needs_rescan);
  w.raw("}");
  return w.finish();
}

// The process-wide lock that serialises journal appends with the locked read
// and the trim; it guards the count of trim holds.
PoisonableMutex<int>& io_lock() {
  static PoisonableMutex<int> lock;
  return lock;
}

bool valid_watcher_instance_id(std::string_view id) { return text::valid_text(id, kMaxWatcherIdBytes); }

}  // namespace

std::string_view code(ObservationError error) {
  switch (error) {
    case ObservationError::invalid: return "workspace_observation_invalid";
    case ObservationError::serialize_failed: return "workspace_observation_serialize_failed";
    case ObservationError::too_large: return "workspace_observation_too_large";
    case ObservationError::lock_failed: return "workspace_observation_lock_failed";
    case ObservationError::dir_failed: return "workspace_observation_dir_failed";
    case ObservationError::capacity_exceeded: return "workspace_observation_capacity_exceeded";
    case ObservationError::open_failed: return "workspace_observation_open_failed";
    case ObservationError::write_failed: return "workspace_observation_write_failed";
    case ObservationError::sync_failed: return "workspace_observation_sync_failed";
    case ObservationError::state_path_failed: return "workspace_state_path_failed";
    case ObservationError::state_read_failed: return "workspace_state_read_failed";
    case ObservationError::state_write_failed: return "workspace_state_write_failed";
  }
  return "workspace_observation_invalid";
}

std::string_view code(WorkspaceCheckError error) {
  switch (error) {
    case WorkspaceCheckError::project_invalid: return "vellum_state_project_invalid";
    case WorkspaceCheckError::workspace_unverified: return "vellum_state_workspace_unverified";
  }
  return "vellum_state_workspace_unverified";
}

std::expected<void, ObservationError> record_observation(std::string_view project_id,
                                                         std::string_view watcher_instance_id,
                                                         std::uint64_t local_sequence,
                                                         std::uint64_t observed_at_unix_ms,
                                                         std::string_view event_kind,
                                                         std::span<const std::string> relative_paths,
                                                         bool needs_rescan) {
  // An invalid project id has no folder, so there is no marker to write.
  if (!valid_project_id(project_id)) return std::unexpected(ObservationError::invalid);
  try {
    WorkspaceObservation record;
    record.project_id = std::string(project_id);
    record.watcher_instance_id = std::string(watcher_instance_id);
    record.local_sequence = local_sequence;
    record.observed_at_unix_ms = observed_at_unix_ms;
    record.event_kind = std::string(event_kind);
    record.relative_paths.assign(relative_paths.begin(), relative_paths.end());
    record.needs_rescan = needs_rescan;
    return record_observations(project_id, std::span<const WorkspaceObservation>(&record, 1)).front();
  } catch (const std::exception&) {
    return std::unexpected(ObservationError::write_failed);
  }
}

std::vector<std::expected<void, ObservationError>> record_observations(
    std::string_view project_id, std::span<const WorkspaceObservation> observations) {
  using Outcome = std::expected<void, ObservationError>;
  std::vector<Outcome> outcomes(observations.size());
  if (observations.empty()) return outcomes;
  // An invalid project id has no folder, so there is no marker to write.
  if (!valid_project_id(project_id)) {
    std::fill(outcomes.begin(), outcomes.end(), std::unexpected(ObservationError::invalid));
    return outcomes;
  }
  // Whatever ends the batch early fails every line that was still to go.
  auto fail_rest = [&](std::size_t from, ObservationError error) {
    for (std::size_t i = from; i < outcomes.size(); ++i) {
      if (outcomes[i]) outcomes[i] = std::unexpected(error);
    }
  };
  try {
    // The lines that passed the checks before the lock, by index.
    std::vector<std::pair<std::size_t, std::string>> lines;
    lines.reserve(observations.size());
    for (std::size_t i = 0; i < observations.size(); ++i) {
      const WorkspaceObservation& o = observations[i];
      bool valid = o.schema_version == kObservationSchemaVersion && o.project_id == project_id &&
                   valid_watcher_instance_id(o.watcher_instance_id) && !o.event_kind.empty() &&
                   o.event_kind.size() <= kMaxEventKindBytes && o.local_sequence >= 1 && o.observed_at_unix_ms >= 1;
      for (const auto& path : o.relative_paths) valid = valid && valid_observation_path(path);
      if (!valid) {
        mark_capture_incomplete(project_id, code(ObservationError::invalid));
        outcomes[i] = std::unexpected(ObservationError::invalid);
        continue;
      }
      auto text = observation_text(o);
      if (!text) {
        outcomes[i] = std::unexpected(ObservationError::serialize_failed);
        continue;
      }
      if (text->size() > kMaxObservationLineBytes) {
        mark_capture_incomplete(project_id, code(ObservationError::too_large));
        outcomes[i] = std::unexpected(ObservationError::too_large);
        continue;
      }
      *text += '\n';
      lines.emplace_back(i, std::move(*text));
    }
    if (lines.empty()) return outcomes;

    const bool locked = io_lock().with_unpoisoned(
        [&](int&) {
          auto dir = ensure_workspace_dir(project_id);
          if (!dir) {
            fail_rest(0, ObservationError::dir_failed);
            return true;
          }
          const fs::path journal = *dir / std::string(kJournalFile);
          struct stat st {};
          std::uint64_t size = status_readable(journal, st) ? static_cast<std::uint64_t>(st.st_size) : 0;
          // Each line is taken or refused as it would be on its own: a line
          // that does not fit is refused, a later one that fits is taken.
          std::string appended;
          std::vector<std::size_t> taken;
          bool rescan = false;
          for (const auto& [i, line] : lines) {
            if (saturating_add(size, line.size()) > kMaxJournalBytes) {
              mark_capture_incomplete(project_id, code(ObservationError::capacity_exceeded));
              outcomes[i] = std::unexpected(ObservationError::capacity_exceeded);
              continue;
            }
            size += line.size();
            appended += line;
            taken.push_back(i);
            rescan = rescan || observations[i].needs_rescan;
          }
          if (taken.empty()) return true;
          auto fail_taken = [&](ObservationError error) {
            for (const std::size_t i : taken) outcomes[i] = std::unexpected(error);
          };
          auto dir_fd = files::open_dir(*dir);
          if (!dir_fd) {
            fail_taken(ObservationError::open_failed);
            return true;
          }
          auto fd = files::open_at(dir_fd->get(), kJournalFile, O_WRONLY | O_APPEND | O_CREAT, 0600);
          struct stat before {};
          if (!fd || ::fstat(fd->get(), &before) != 0) {
            fail_taken(ObservationError::open_failed);
            return true;
          }
          if (files::write_all(fd->get(), appended) != 0) {
            // A half line would merge with the next append into one unreadable
            // line; cut the journal back to where this append began.
            while (::ftruncate(fd->get(), before.st_size) != 0 && errno == EINTR) {
            }
            fail_taken(ObservationError::write_failed);
            return true;
          }
          // One flush for the whole batch: a burst of changes reaches the
          // journal as fast as the disk takes one write, not one per line.
          if (files::full_flush(fd->get()) != 0) {
            fail_taken(ObservationError::sync_failed);
            return true;
          }
          if (!rescan) return true;
          // The lines stay appended when the observer state cannot be
          // updated; the lines that asked for the rescan report it.
          std::optional<ObservationError> state_error;
          auto path = state_path(project_id);
          if (!path) {
            state_error = ObservationError::state_path_failed;
          } else if (auto state = read_json(*path); !state) {
            state_error = ObservationError::state_read_failed;
          } else {
            WorkspacePersistentState updated = state->value_or(WorkspacePersistentState{});
            updated.history_incomplete = true;
            if (!write_json(*path, updated)) state_error = ObservationError::state_write_failed;
          }
          if (state_error) {
            for (const std::size_t i : taken) {
              if (observations[i].needs_rescan) outcomes[i] = std::unexpected(*state_error);
            }
          }
          return true;
        },
        [] { return false; });
    if (!locked) fail_rest(0, ObservationError::lock_failed);
  } catch (const std::exception&) {
    fail_rest(0, ObservationError::write_failed);
  }
  return outcomes;
}

namespace {

// Reads a line that is exactly what the writer gives: its members in record
// order, no white space, strings of printable ASCII without escapes, bare
// integers. Such a line is strict JSON that the general reader takes to the
// same record; anything else gives nothing and is left to that reader.
std::optional<WorkspaceObservation> read_written_form(std::string_view line) {
  std::size_t pos = 0;
  auto literal = [&](std::string_view text) {
    if (line.substr(pos, text.size()) != text) return false;
    pos += text.size();
    return true;
  };
  auto string = [&](std::string& out) {
    if (pos >= line.size() || line[pos] != '"') return false;
    const std::size_t begin = ++pos;
    while (pos < line.size() && line[pos] != '"') {
      const auto ch = static_cast<unsigned char>(line[pos]);
      if (ch < 0x20 || ch > 0x7f || ch == '\\') return false;
      ++pos;
    }
    if (pos >= line.size()) return false;
    out.assign(line.substr(begin, pos - begin));
    ++pos;
    return true;
  };
  auto number = [&](std::uint64_t& out) {
    const char* first = line.data() + pos;
    const auto [last, error] = std::from_chars(first, line.data() + line.size(), out);
    if (error != std::errc()) return false;
    // JSON has no leading zeros.
    if (*first == '0' && last - first > 1) return false;
    pos += static_cast<std::size_t>(last - first);
    return true;
  };
  WorkspaceObservation o;
  if (!literal("{\"schema_version\":") || !string(o.schema_version) || !literal(",\"project_id\":") ||
      !string(o.project_id) || !literal(",\"watcher_instance_id\":") || !string(o.watcher_instance_id) ||
      !literal(",\"local_sequence\":") || !number(o.local_sequence) || !literal(",\"observed_at_unix_ms\":") ||
      !number(o.observed_at_unix_ms) || !literal(",\"event_kind\":") || !string(o.event_kind) ||
      !literal(",\"relative_paths\":["))
    return std::nullopt;
  if (!literal("]")) {
    do {
      if (!string(o.relative_paths.emplace_back())) return std::nullopt;
    } while (literal(","));
    if (!literal("]")) return std::nullopt;
  }
  if (!literal(",\"needs_rescan\":")) return std::nullopt;
  if (literal("true")) {
    o.needs_rescan = true;
  } else if (!literal("false")) {
    return std::nullopt;
  }
  if (!literal("}") || pos != line.size()) return std::nullopt;
  return o;
}

// Any strict JSON text of the record.
std::optional<WorkspaceObservation> read_any_form(std::string_view line) {
  auto value = json::read_strict(line);
  if (!value) return std::nullopt;
  json::ObjectReader r(*value);
  WorkspaceObservation o;
  o.schema_version = r.string("schema_version");
  o.project_id = r.string("project_id");
  o.watcher_instance_id = r.string("watcher_instance_id");
  o.local_sequence = r.u64("local_sequence");
  o.observed_at_unix_ms = r.u64("observed_at_unix_ms");
  o.event_kind = r.string("event_kind");
  o.relative_paths = r.string_list("relative_paths");
  o.needs_rescan = r.boolean("needs_rescan");
  if (!r.finish()) return std::nullopt;
  return o;
}

}  // namespace

std::optional<WorkspaceObservation> parse_observation_line(std::string_view project_id, std::string_view line) {
  if (line.size() > kMaxObservationLineBytes) return std::nullopt;
  // Lines as written are read without building a JSON value: a pass reads
  // thousands of them.
  auto read = read_written_form(line);
  if (!read) read = read_any_form(line);
  if (!read) return std::nullopt;
  WorkspaceObservation& o = *read;
  if (o.schema_version != kObservationSchemaVersion || o.project_id != project_id) return std::nullopt;
  if (!valid_watcher_instance_id(o.watcher_instance_id)) return std::nullopt;
  if (o.local_sequence < 1 || o.observed_at_unix_ms < 1 || o.event_kind.empty()) return std::nullopt;
  for (const auto& path : o.relative_paths) {
    if (!valid_observation_path(path)) return std::nullopt;
  }
  return read;
}

namespace {

PendingObservations parse_pending_noting(std::string_view project_id, std::string_view journal,
                                         const ConsumerCursor& cursor, detail::JournalLines* lines) {
  PendingObservations pending;
  pending.next_cursor = cursor;
  std::size_t pos = 0;
  while (pos < journal.size()) {
    const std::size_t end = journal.find('\n', pos);
    if (end == std::string_view::npos) {
      // A last line still being written, or trailing bytes.
      pending.incomplete = true;
      break;
    }
    const std::string_view line = journal.substr(pos, end - pos);
    const std::size_t begin = pos;
    pos = end + 1;
    auto observation = parse_observation_line(project_id, line);
    if (!observation) {
      pending.incomplete = true;
      if (lines) lines->unreadable.emplace_back(begin, pos);
      continue;
    }
    if (lines) lines->any_readable = true;
    // Every readable line leaves its watcher's next cursor at or past its
    // sequence, which is what a trim with that cursor relies on.
    std::uint64_t& taken = pending.next_cursor[observation->watcher_instance_id];
    if (observation->local_sequence <= taken) continue;  // taken by an earlier pass
    if (observation->local_sequence != taken + 1) pending.incomplete = true;  // lines were lost
    taken = observation->local_sequence;
    pending.needs_rescan = pending.needs_rescan || observation->needs_rescan;
    if (!pending.latest_observed_at_unix_ms || observation->observed_at_unix_ms > *pending.latest_observed_at_unix_ms)
      pending.latest_observed_at_unix_ms = observation->observed_at_unix_ms;
    pending.observations.push_back(std::move(*observation));
    if (pending.observations.size() >= kMaxPendingObservations) {
      pending.incomplete = true;
      break;
    }
  }
  if (lines) {
    lines->classified = pos;
    lines->cursor = pending.next_cursor;
  }
  return pending;
}

}  // namespace

PendingObservations parse_pending(std::string_view project_id, std::string_view journal,
                                  const ConsumerCursor& cursor) {
  return parse_pending_noting(project_id, journal, cursor, nullptr);
}

PendingObservations detail::parse_pending(std::string_view project_id, std::string_view journal,
                                          const ConsumerCursor& cursor, JournalLines& lines) {
  lines = JournalLines{};
  return parse_pending_noting(project_id, journal, cursor, &lines);
}

Result<std::string> read_observation_bytes(std::string_view project_id) {
  try {
    return io_lock().with_unpoisoned(
        [&](int&) -> Result<std::string> {
          auto dir = workspace_dir(project_id);
          if (!dir) return std::unexpected(Failure{});
          const fs::path journal = *dir / std::string(kJournalFile);
          struct stat st {};
          if (!status_readable(journal, st)) return std::string();
          if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
            return std::unexpected(Failure{});
          auto bytes = read_whole(journal);
          if (!bytes || bytes->size() > kMaxJournalBytes) return std::unexpected(Failure{});
          return bytes;
        },
        []() -> Result<std::string> { return std::unexpected(Failure{}); });
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

JournalTrimHold::JournalTrimHold() {
  held_ = io_lock().with_unpoisoned(
      [](int& holds) {
        ++holds;
        return true;
      },
      [] { return false; });
}

JournalTrimHold::~JournalTrimHold() {
  if (!held_) return;
  io_lock().with_unpoisoned(
      [](int& holds) {
        --holds;
        return true;
      },
      [] { return false; });
}

namespace {

// The start of every line the journal's writer gives a project, up to the
// watcher instance id's opening quote; empty when the project id cannot be
// written.
std::string line_start(std::string_view project_id) {
  TextWriter w;
  w.raw("{");
  w.key("schema_version");
  w.string(kObservationSchemaVersion);
  w.raw(",");
  w.key("project_id");
  w.string(project_id);
  w.raw(",");
  w.key("watcher_instance_id");
  w.raw("\"");
  return w.finish().value_or(std::string());
}

// The watcher instance id and sequence that `line`, were it readable, would
// be parsed to, read from the writer's member order without parsing the
// line; nothing when the line does not have that form plainly (an escaped
// id, a sequence that is not a bare integer in range).
std::optional<std::pair<std::string_view, std::uint64_t>> sequence_at_start(std::string_view line,
                                                                           std::string_view start) {
  constexpr std::string_view kSequenceKey = ",\"local_sequence\":";
  if (start.empty() || !line.starts_with(start)) return std::nullopt;
  line.remove_prefix(start.size());
  const std::size_t quote = line.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view id = line.substr(0, quote);
  if (id.find('\\') != std::string_view::npos) return std::nullopt;
  line.remove_prefix(quote + 1);
  if (!line.starts_with(kSequenceKey)) return std::nullopt;
  line.remove_prefix(kSequenceKey.size());
  std::uint64_t sequence = 0;
  const auto [last, error] = std::from_chars(line.data(), line.data() + line.size(), sequence);
  if (error != std::errc() || last == line.data() + line.size() || *last != ',') return std::nullopt;
  return std::pair<std::string_view, std::uint64_t>(id, sequence);
}

// Whether `cursor` reaches every watcher's sequence in `reached`.
bool cursor_covers(const ConsumerCursor& cursor, const ConsumerCursor& reached) {
  for (const auto& [id, sequence] : reached) {
    auto it = cursor.find(id);
    if (it == cursor.end() || it->second < sequence) return false;
  }
  return true;
}

Result<void> trim(std::string_view project_id, const ConsumerCursor& cursor, std::string_view parsed,
                  const detail::JournalLines* lines) {
  try {
    return io_lock().with_unpoisoned(
        [&](int& holds) -> Result<void> {
          // A reader is comparing reads of the journal; the lines stay for a
          // later pass to drop.
          if (holds > 0) return {};
          auto dir = workspace_dir(project_id);
          if (!dir) return std::unexpected(Failure{});
          const fs::path journal = *dir / std::string(kJournalFile);
          struct stat st {};
          if (!status_readable(journal, st)) return {};
          if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
            return std::unexpected(Failure{});
          auto bytes = read_whole(journal);
          if (!bytes) return std::unexpected(Failure{});
          const std::string_view all(*bytes);
          std::string kept;
          kept.reserve(bytes->size());
          bool dropped = false;
          std::size_t pos = 0;
          // Lines already read by the pass: each line's fate depends only on
          // its bytes and the cursor, so the same leading bytes under a
          // cursor that reaches the parse's keep the same lines.
          if (lines != nullptr && lines->classified <= parsed.size() && lines->classified <= all.size() &&
              cursor_covers(cursor, lines->cursor) &&
              all.substr(0, lines->classified) == parsed.substr(0, lines->classified)) {
            for (const auto& [begin, end] : lines->unreadable) kept.append(all.substr(begin, end - begin));
            dropped = lines->any_readable;
            pos = lines->classified;
          }
          const std::string start = line_start(project_id);
          // The cursor entry of the last watcher met, so that a run of one
          // watcher's lines looks its id up once.
          std::string last_id;
          const std::uint64_t* last_taken = nullptr;
          bool have_last = false;
          while (pos < all.size()) {
            std::size_t end = all.find('\n', pos);
            const bool whole = end != std::string_view::npos;
            if (!whole) end = all.size();
            const std::string_view line = all.substr(pos, end - pos);
            bool covered = false;
            if (whole) {
              // A line beyond its watcher's cursor stays whether or not it
              // reads; only the others are parsed to see that they do.
              bool beyond = false;
              if (auto seen = sequence_at_start(line, start)) {
                if (!have_last || seen->first != last_id) {
                  last_id.assign(seen->first);
                  auto it = cursor.find(last_id);
                  last_taken = it == cursor.end() ? nullptr : &it->second;
                  have_last = true;
                }
                beyond = last_taken == nullptr || seen->second > *last_taken;
              }
              if (!beyond) {
                if (auto o = parse_observation_line(project_id, line)) {
                  auto it = cursor.find(o->watcher_instance_id);
                  covered = it != cursor.end() && o->local_sequence <= it->second;
                }
              }
            }
            if (covered) {
              dropped = true;
            } else {
              kept.append(line);
              if (whole) kept += '\n';
            }
            pos = end + 1;
          }
          if (!dropped) return {};
          return atomic_write(journal, kept);
        },
        []() -> Result<void> { return std::unexpected(Failure{}); });
  } catch (const std::exception&) {
    return std::unexpected(Failure{});
  }
}

}  // namespace

Result<void> trim_observations(std::string_view project_id, const ConsumerCursor& cursor) {
  return trim(project_id, cursor, {}, nullptr);
}

Result<void> detail::trim_observations(std::string_view project_id, const ConsumerCursor& cursor,
                                       std::string_view parsed, const JournalLines& lines) {
  return trim(project_id, cursor, parsed, &lines);
}

Result<std::string> read_observation_bytes_for_restore(std::string_view project_id) {
  auto dir = workspace_dir(project_id);
  if (!dir) return std::unexpected(Failure{});
  const fs::path journal = *dir / std::string(kJournalFile);
  struct stat st {};
  if (!status_readable(journal, st)) return std::string();
  // Without the lock an append may be under way: take only a size that ends
  // in a line feed, and try again a few times otherwise.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!status_readable(journal, st)) return std::unexpected(Failure{});
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
      return std::unexpected(Failure{});
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return std::string();
    auto fd = detail::open_for_reading(journal);
    if (!fd) return std::unexpected(Failure{});
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd->get(), bytes.data() + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Failure{});
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == size && bytes.back() == '\n') return bytes;
  }
  return std::unexpected(Failure{});
}

std::expected<std::string, WorkspaceCheckError> workspace_observation_fingerprint(std::string_view project_id) {
  if (!valid_project_id(project_id)) return std::unexpected(WorkspaceCheckError::project_invalid);
  auto bytes = read_observation_bytes(project_id);
  if (!bytes) return std::unexpected(WorkspaceCheckError::workspace_unverified);
  try {
    return hash::sha256_hex(*bytes);
  } catch (const std::exception&) {
    return std::unexpected(WorkspaceCheckError::workspace_unverified);
  }
}

std::optional<std::vector<std::string>> incremental_pending_paths(const PendingObservations& pending) {
  if (pending.incomplete || pending.needs_rescan) return std::nullopt;
  std::set<std::string> paths;
  for (const auto& observation : pending.observations) {
    if (observation.relative_paths.empty() || observation.needs_rescan) return std::nullopt;
    for (const auto& path : observation.relative_paths) {
      if (!covered_relative_path(path)) return std::nullopt;
      paths.insert(path);
    }
  }
  return std::vector<std::string>(paths.begin(), paths.end());
}

const WorkspaceObservation* latest_observation_for_path(std::span<const WorkspaceObservation> observations,
                                                        std::string_view relative_path) {
  const WorkspaceObservation* latest = nullptr;
  for (const auto& observation : observations) {
    bool names = false;
    for (const auto& path : observation.relative_paths) {
      if (path == relative_path) {
        names = true;
        break;
      }
    }
    if (!names) continue;
    if (latest == nullptr || observation.observed_at_unix_ms >= latest->observed_at_unix_ms) latest = &observation;
  }
  return latest;
}

bool write_echo_matches(std::span<const WrittenEvent> written, std::string_view project_id,
                        std::string_view relative_path, std::optional<std::string_view> after_hash,
                        std::uint64_t observed_at_unix_ms) {
  for (const auto& event : written) {
    if (event.project_id != project_id || event.relative_path != relative_path) continue;
    const std::uint64_t distance = event.timestamp_ms > observed_at_unix_ms
                                       ? event.timestamp_ms - observed_at_unix_ms
                                       : observed_at_unix_ms - event.timestamp_ms;
    if (distance > kWriteEchoWindowMs) continue;
    if (after_hash) {
      if (event.actual_after_hash && *event.actual_after_hash == *after_hash) return true;
    } else {
      if (event.operation == "delete_file" && !event.actual_after_hash) return true;
    }
  }
  return false;
}

}  // namespace pavo::vellum_workspace
