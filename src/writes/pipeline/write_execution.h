// One assistant write, from a verified connector caller to a changed file in
// a granted project: the only path by which an assistant changes a project
// folder.
//
// `execute` crosses four stores, in this order: the grants registry (is the
// project granted to the caller's profile for this kind of write), the
// session-room registry (where does this session write, under which lease),
// the write ledger (the write is recorded PENDING before the folder is
// touched and WRITTEN after), and the project's ledger, which receives each
// executed write once. Everything before the PENDING record changes nothing.
// After it, a write refused before it changed anything (the lease withdrawn,
// the target checked again and found moved, linked, taken or changed, an
// exclusive create or an unlink that left the name as it was) is settled
// FAILED with its code. A failure that may have changed the target (a write,
// truncation or flush that failed once the change began, or the file found
// replaced after it) leaves the record PENDING with the code, which refuses
// further writes of the same target in the same room until it is resolved.
//
// The target is claimed in the process-wide set of busy targets for the
// whole call, so a restore step of this process never meets it; other
// processes are caught by the hash and identity checks of the file
// primitives. Runs on the caller's thread, blocking; the write socket calls
// it once per connection.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "writes/write_authorization.h"
#include "writes/write_ledger.h"
#include "writes/write_runtime.h"

namespace pavo::write_runtime {

// The longest `intended_operation` text a write records.
inline constexpr std::size_t kMaxIntendedOperationBytes = 1000000;

// 1 to 128 bytes of A-Z, a-z, 0-9, "-", ".", ":", "_".
bool valid_operation_id(std::string_view operation_id);

// The `intended_operation` text: the operation's typed form, or, when an
// edit removes the whole content, the deletion it becomes with the request
// quoted in its value form (keys sorted). `request_invalid` when it cannot
// be formed, `operation_too_large` above the limit.
std::expected<std::string, WriteError> intended_operation(const WriteOperation& operation, bool content_removed);

// The PENDING ledger event of a write. `authorization` carries the room's
// write root in place of the grant root. The time comes from the system
// clock; a clock before the epoch is `ledger_conflict`.
std::expected<LedgerEvent, WriteError> build_event_for_room(const WriteRequest& request,
                                                            const Authorization& authorization,
                                                            std::string event_id, bool content_removed,
                                                            std::string_view room_lease_id);

// Makes the change below `write_root`, checking the target again as it
// does. Answers the content hash after the write, or none when no file
// remains (a deletion) or none is involved (a folder). `hook` lets tests
// act between the check and the change; production passes none.
std::expected<std::optional<std::string>, WriteError> execute_fs(const std::filesystem::path& write_root,
                                                                 std::string_view normalized_path,
                                                                 const WriteOperation& operation,
                                                                 bool delete_allowed,
                                                                 const FileStepHook& hook = {});

// Carries out one write for the caller and the assistant session named by
// `session_principal_id` (64 lowercase hex). `hook` is handed to execute_fs:
// it runs while the PENDING record stands and before the folder changes.
std::expected<WriteResult, WriteError> execute(const VerifiedCaller& caller, std::string session_principal_id,
                                               WriteRequest request, const FileStepHook& hook = {});

}  // namespace pavo::write_runtime
