#include "writes/pipeline/write_execution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <variant>

#include "core/clock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "ledger/vellum_write.h"
#include "stores/profile_store.h"
#include "timelines/vellum_agent_workspace.h"

namespace pavo::write_runtime {

namespace {

constexpr std::size_t kMaxOperationIdBytes = 128;

void notify(const FileStepHook& hook, FileStepPoint point) {
  if (hook) hook(point);
}

// Why a change did not happen, and whether the target is known to be as
// the write found it. A write refused before it touched anything is settled
// as failed; one that may have changed the target stays pending, since only
// someone who looks at the folder can tell what it did.
struct FsFailure {
  WriteError error;
  bool untouched;
};

using FsResult = std::expected<std::optional<std::string>, FsFailure>;

std::unexpected<FsFailure> refused(WriteError error) { return std::unexpected(FsFailure{error, true}); }
std::unexpected<FsFailure> unsettled(WriteError error) { return std::unexpected(FsFailure{error, false}); }

// An exclusive create (of a file or a folder) that failed other than for an
// existing entry made nothing only if the name is still free afterwards.
std::unexpected<FsFailure> failed_create(const ParentHandle& parent) {
  const auto exists = entry_exists(parent, parent.name);
  if (exists && !*exists) return refused(WriteError::io_failed);
  return unsettled(WriteError::io_failed);
}

// Removes the verified file. A failed unlink that left the same file in
// place changed nothing; a failed flush of the folder leaves the removal
// unsure.
FsResult remove_verified(const ParentHandle& parent, const struct stat& status) {
  if (files::unlink_at(parent.dir.get(), parent.name.c_str()) != 0) {
    if (same_entry(parent, parent.name, status.st_dev, status.st_ino)) return refused(WriteError::io_failed);
    return unsettled(WriteError::io_failed);
  }
  if (files::full_flush(parent.dir.get()) != 0) return unsettled(WriteError::io_failed);
  return std::nullopt;
}

// A file opened for a change whose content is what the requester saw.
struct CheckedFile {
  files::UniqueFd fd;
  struct stat status {};
  std::string text;
};

std::expected<CheckedFile, WriteError> open_checked(const ParentHandle& parent, OpenMode mode,
                                                    std::string_view expected_hash) {
  if (!hash::valid_hash_text(expected_hash)) return std::unexpected(WriteError::request_invalid);
  CheckedFile file;
  auto fd = open_existing(parent, parent.name, mode);
  if (!fd) return std::unexpected(fd.error());
  file.fd = std::move(*fd);
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(WriteError::io_failed);
  auto text = read_regular(file.fd.get());
  if (!text) return std::unexpected(text.error());
  if (hash_bytes(*text) != expected_hash) return std::unexpected(WriteError::version_conflict);
  file.text = std::move(*text);
  return file;
}

FsResult create_fs(const ParentHandle& parent, const CreateFile& create, const FileStepHook& hook) {
  if (create.content.size() > kMaxTextBytes) return refused(WriteError::request_invalid);
  notify(hook, FileStepPoint::before_change);
  auto fd = files::open_at(parent.dir.get(), parent.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error() == EEXIST ? refused(WriteError::target_exists) : failed_create(parent);
  // From here the file exists under its final name.
  if (files::write_all(fd->get(), create.content) != 0 || files::full_flush(fd->get()) != 0 ||
      files::full_flush(parent.dir.get()) != 0)
    return unsettled(WriteError::io_failed);
  return hash_bytes(create.content);
}

FsResult mkdir_fs(const ParentHandle& parent, const FileStepHook& hook) {
  notify(hook, FileStepPoint::before_change);
  if (const int made = files::mkdir_at(parent.dir.get(), parent.name.c_str(), 0700); made != 0)
    return made == EEXIST ? refused(WriteError::target_exists) : failed_create(parent);
  if (files::full_flush(parent.dir.get()) != 0) return unsettled(WriteError::io_failed);
  return std::nullopt;
}

FsResult delete_fs(const ParentHandle& parent, const DeleteFile& remove, const FileStepHook& hook) {
  auto file = open_checked(parent, OpenMode::read_only, remove.expected_hash);
  if (!file) return refused(file.error());
  notify(hook, FileStepPoint::before_change);
  if (!same_entry(parent, parent.name, file->status.st_dev, file->status.st_ino))
    return refused(WriteError::target_changed_during_operation);
  return remove_verified(parent, file->status);
}

FsResult edit_fs(const ParentHandle& parent, const CodeEdit& edit, bool delete_allowed, const FileStepHook& hook) {
  auto file = open_checked(parent, OpenMode::read_write, edit.expected_hash);
  if (!file) return refused(file.error());
  auto result = apply_hunks(file->text, edit.hunks);
  if (!result) return refused(result.error());
  notify(hook, FileStepPoint::before_change);
  if (!file->text.empty() && result->empty()) {
    if (!delete_allowed) return refused(WriteError::delete_right_required);
    if (!same_entry(parent, parent.name, file->status.st_dev, file->status.st_ino))
      return refused(WriteError::target_changed_during_operation);
    return remove_verified(parent, file->status);
  }
  if (!same_entry(parent, parent.name, file->status.st_dev, file->status.st_ino))
    return refused(WriteError::target_changed_during_operation);
  const int fd = file->fd.get();
  if (::lseek(fd, 0, SEEK_SET) != 0) return refused(WriteError::io_failed);
  // From the truncation on, the file no longer holds what the requester saw.
  if (files::truncate_to(fd, 0) != 0 || files::write_all(fd, *result) != 0 || files::full_flush(fd) != 0)
    return unsettled(WriteError::io_failed);
  notify(hook, FileStepPoint::after_change);
  if (!same_entry(parent, parent.name, file->status.st_dev, file->status.st_ino))
    return unsettled(WriteError::target_changed_during_operation);
  return hash_bytes(*result);
}

// The change of a write below `write_root`, with the target checked again
// first; every failure says whether the target is known to be untouched.
FsResult change_target(const std::filesystem::path& write_root, std::string_view normalized_path,
                       const WriteOperation& operation, bool delete_allowed, const FileStepHook& hook) {
  auto is_protected = protected_target(normalized_path, !std::holds_alternative<Mkdir>(operation));
  if (!is_protected) return refused(is_protected.error());
  if (*is_protected) return refused(WriteError::sensitive_target_denied);
  auto parent = open_parent(write_root, normalized_path);
  if (!parent) return refused(parent.error());
  return std::visit(
      [&](const auto& op) -> FsResult {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, CreateFile>) return create_fs(*parent, op, hook);
        if constexpr (std::is_same_v<Op, Mkdir>) return mkdir_fs(*parent, hook);
        if constexpr (std::is_same_v<Op, DeleteFile>) return delete_fs(*parent, op, hook);
        if constexpr (std::is_same_v<Op, CodeEdit>) return edit_fs(*parent, op, delete_allowed, hook);
      },
      operation);
}

// Settles a recorded write that changed nothing: FAILED with its code, so
// the target stays open in this room. The outcome of the update is not
// looked at; a write it could not settle stays PENDING.
void record_refused(LedgerEvent& event, WriteError error) {
  event.status = LedgerStatus::FAILED;
  event.error = std::string(code(error));
  (void)write_ledger::update(event);
}

// Step 10 of a write: the target checked against the request without
// changing anything. Answers whether an edit removes the whole content.
std::expected<bool, WriteError> check_target(const ParentHandle& parent, const WriteOperation& operation,
                                             bool delete_allowed) {
  if (const auto* create = std::get_if<CreateFile>(&operation)) {
    if (create->content.size() > kMaxTextBytes) return std::unexpected(WriteError::request_invalid);
  }
  if (std::holds_alternative<CreateFile>(operation) || std::holds_alternative<Mkdir>(operation)) {
    auto exists = entry_exists(parent, parent.name);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(WriteError::target_exists);
    return false;
  }
  if (const auto* remove = std::get_if<DeleteFile>(&operation)) {
    auto file = open_checked(parent, OpenMode::read_only, remove->expected_hash);
    if (!file) return std::unexpected(file.error());
    return false;
  }
  const auto& edit = std::get<CodeEdit>(operation);
  auto file = open_checked(parent, OpenMode::read_only, edit.expected_hash);
  if (!file) return std::unexpected(file.error());
  auto result = apply_hunks(file->text, edit.hunks);
  if (!result) return std::unexpected(result.error());
  if (file->text.empty() || !result->empty()) return false;
  if (!delete_allowed) return std::unexpected(WriteError::delete_right_required);
  return true;
}

std::optional<std::string> expected_hash_of(const WriteOperation& operation) {
  if (const auto* edit = std::get_if<CodeEdit>(&operation)) return edit->expected_hash;
  if (const auto* remove = std::get_if<DeleteFile>(&operation)) return remove->expected_hash;
  return std::nullopt;
}

}  // namespace

bool valid_operation_id(std::string_view operation_id) {
  if (operation_id.empty() || operation_id.size() > kMaxOperationIdBytes) return false;
  for (char c : operation_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, WriteError> intended_operation(const WriteOperation& operation, bool content_removed) {
  std::string text;
  try {
    if (content_removed) {
      // Three keys in this order, the request in its sorted value form.
      text = R"({"effective_operation":"delete_file","reason":"content_removed_100_percent","request":)";
      text += json::compact(value_json(operation));
      text += '}';
    } else {
      text = typed_json(operation);
    }
  } catch (const std::exception&) {
    return std::unexpected(WriteError::request_invalid);
  }
  if (text.size() > kMaxIntendedOperationBytes) return std::unexpected(WriteError::operation_too_large);
  return text;
}

std::expected<LedgerEvent, WriteError> build_event_for_room(const WriteRequest& request,
                                                            const Authorization& authorization,
                                                            std::string event_id, bool content_removed,
                                                            std::string_view room_lease_id) {
  auto intended = intended_operation(request.operation, content_removed);
  if (!intended) return std::unexpected(intended.error());
  const auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(WriteError::ledger_conflict);

  LedgerEvent event;
  event.event_id = std::move(event_id);
  event.operation_id = request.operation_id;
  event.timestamp_ms = static_cast<std::uint64_t>(*now);
  event.connection_id = authorization.connection_id;
  event.project_id = authorization.project_id;
  event.room_lease_id = std::string(room_lease_id);
  // Paths that reach here were normalised and hold no backslash; the record
  // path names the target with "/" whatever the request used.
  auto normalized = normalized_relative(request.relative_path);
  event.relative_path = normalized ? *normalized : request.relative_path;
  event.operation = content_removed ? "delete_file" : std::string(kind_text(request.operation));
  event.registry_version = authorization.registry_version;
  event.grant_transaction_hash = authorization.transaction_hash;
  event.intended_operation = std::move(*intended);
  event.expected_before_hash = expected_hash_of(request.operation);
  event.status = LedgerStatus::PENDING;
  return event;
}

std::expected<std::optional<std::string>, WriteError> execute_fs(const std::filesystem::path& write_root,
                                                                 std::string_view normalized_path,
                                                                 const WriteOperation& operation,
                                                                 bool delete_allowed, const FileStepHook& hook) {
  auto after = change_target(write_root, normalized_path, operation, delete_allowed, hook);
  if (!after) return std::unexpected(after.error().error);
  return std::move(*after);
}

std::expected<WriteResult, WriteError> execute(const VerifiedCaller& caller, std::string session_principal_id,
                                               WriteRequest request, const FileStepHook& hook) {
  // A revocation or a release that answers while this write runs would
  // otherwise see the folder change after it.
  const auto grants_held = write_authorization::hold_grants_for_write();
  const auto rooms_held = vellum_agent_workspace::hold_rooms_for_write();
  const WriteRight right = required_right(request.operation);
  auto authorization = write_authorization::authorize_registered_project(caller, request.project_id, right);
  if (!authorization) return std::unexpected(WriteError::authorization_denied);

  auto room = vellum_agent_workspace::write_authority(request.project_id, session_principal_id,
                                                      std::filesystem::path(authorization->root));
  if (!room) return std::unexpected(WriteError::authorization_denied);
  const std::filesystem::path& write_root = room->write_root;

  bool delete_allowed = false;
  if (right == WriteRight::code_edit)
    delete_allowed =
        write_authorization::authorize_registered_project(caller, request.project_id, WriteRight::delete_file)
            .has_value();

  if (!valid_operation_id(request.operation_id)) return std::unexpected(WriteError::request_invalid);
  auto normalized = normalized_relative(request.relative_path);
  if (!normalized) return std::unexpected(normalized.error());
  // normalized_relative refuses backslashes, so the normalised path is the
  // record path.
  const std::string& record_path = *normalized;

  auto unresolved = write_ledger::target_has_unresolved_in_room(request.project_id, room->lease_id, record_path);
  if (!unresolved) return std::unexpected(from_ledger_error(unresolved.error()));
  if (*unresolved) return std::unexpected(WriteError::pending_unresolved);

  auto claim = TargetGuard::acquire(target_key(write_root, record_path));
  if (!claim) return std::unexpected(claim.error());

  auto is_protected = protected_target(*normalized, !std::holds_alternative<Mkdir>(request.operation));
  if (!is_protected) return std::unexpected(is_protected.error());
  if (*is_protected) return std::unexpected(WriteError::sensitive_target_denied);

  bool content_removed = false;
  {
    auto parent = open_parent(write_root, *normalized);
    if (!parent) return std::unexpected(parent.error());
    auto checked = check_target(*parent, request.operation, delete_allowed);
    if (!checked) return std::unexpected(checked.error());
    content_removed = *checked;
  }

  auto event_id = write_ledger::new_event_id();
  if (!event_id) return std::unexpected(from_ledger_error(event_id.error()));
  Authorization for_room = *authorization;
  for_room.root = write_root.native();
  auto event = build_event_for_room(request, for_room, std::move(*event_id), content_removed, room->lease_id);
  if (!event) return std::unexpected(event.error());

  if (auto begun = write_ledger::begin(*event); !begun) return std::unexpected(from_ledger_error(begun.error()));
  // From here the write ledger holds a PENDING event for the target.
  notify(hook, FileStepPoint::recorded);

  // The pending record blocks this target in this room until it is
  // resolved, so a store lock that someone holds for a moment is waited out
  // rather than taken for a withdrawn lease.
  const auto lease = profile_store::retry_while_busy(
      std::chrono::steady_clock::now() + profile_store::kBusyLockWait,
      [&] { return vellum_agent_workspace::validate_write_lease(request.project_id, session_principal_id,
                                                              room->lease_id); },
      [](const auto& r) { return r.error() == RoomAuthorityError::store_unavailable; });
  if (!lease) {
    record_refused(*event, WriteError::authorization_denied);
    return std::unexpected(WriteError::authorization_denied);
  }

  auto after = change_target(write_root, *normalized, request.operation, delete_allowed, hook);
  if (!after) {
    const WriteError error = after.error().error;
    if (after.error().untouched) {
      record_refused(*event, error);
    } else {
      // The target may have changed: the record stays PENDING with the code.
      event->error = std::string(code(error));
      (void)write_ledger::update(*event);
    }
    return std::unexpected(error);
  }

  event->actual_after_hash = *after;
  event->status = LedgerStatus::WRITTEN;
  if (auto updated = write_ledger::update(*event); !updated)
    return std::unexpected(from_ledger_error(updated.error()));

  // A write the ledger does not take now is recorded later by its write
  // reconciliation from the write ledger.
  (void)vellum_write::ingest_written(*event);

  WriteResult result;
  result.ledger_id = event->event_id;
  result.project_id = request.project_id;
  result.relative_path = record_path;
  result.operation = event->operation;
  result.registry_version = authorization->registry_version;
  result.after_hash = std::move(*after);
  return result;
}

}  // namespace pavo::write_runtime
