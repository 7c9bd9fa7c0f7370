/*
 * Answers process queries from maps that a test fills, with one mutex guarding all of them. A
 * question about a single pid goes through `lookup`, which decides between a set failure, an
 * unknown pid and a stored record; `record` and `arguments` then add the separately kept details.
 * The two listings walk the records themselves under a single lock and have a failure switch of
 * their own.
 */
#include "platform/fake/fake_processes.h"

#include <unistd.h>

#include <cerrno>

namespace pavo::platform {

void FakeProcesses::set(pid_t pid, Record record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[pid] = std::move(record);
}

// Details alone do not make a process exist: without a record from `set`, `lookup` still answers
// ESRCH and the listings leave the pid out.
void FakeProcesses::set_details(pid_t pid, Details details) {
  std::lock_guard<std::mutex> lock(mutex_);
  details_[pid] = std::move(details);
}

// A failure set with `fail` outlives this call, so such a pid keeps answering that error instead
// of ESRCH.
void FakeProcesses::remove(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.erase(pid);
  details_.erase(pid);
}

void FakeProcesses::fail(pid_t pid, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error == 0) {
    failures_.erase(pid);
  } else {
    failures_[pid] = error;
  }
}

void FakeProcesses::set_peer(int socket_fd, PeerCredentials peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  peers_[socket_fd] = peer;
}

// The error applies to `user_processes` as well as `group_members`; questions about a single pid
// still work.
void FakeProcesses::fail_listing(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  listing_failure_ = error;
}

std::expected<FakeProcesses::Record, int> FakeProcesses::lookup(pid_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Failures come first, so a set error hides a stored record and also replaces ESRCH for an
  // unknown pid.
  if (auto f = failures_.find(pid); f != failures_.end()) return std::unexpected(f->second);
  auto it = records_.find(pid);
  if (it == records_.end()) return std::unexpected(ESRCH);
  return it->second;
}

FakeProcesses::Details FakeProcesses::details_of(pid_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = details_.find(pid);
  if (it != details_.end()) return it->second;
  Details details;
  // A default `Details` has uid 0, so the effective user is filled in here. Details stored through
  // `set_details` keep their uid as given, even when that is 0.
  details.uid = ::geteuid();
  return details;
}

std::expected<PeerCredentials, int> FakeProcesses::peer_credentials(int socket_fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(socket_fd);
  if (it == peers_.end()) return std::unexpected(ENOTCONN);
  return it->second;
}

std::expected<pid_t, int> FakeProcesses::process_group(pid_t pid) {
  auto record = lookup(pid);
  if (!record) return std::unexpected(record.error());
  return record->process_group;
}

std::expected<pid_t, int> FakeProcesses::session(pid_t pid) {
  auto record = lookup(pid);
  if (!record) return std::unexpected(record.error());
  return record->session;
}

std::expected<std::filesystem::path, int> FakeProcesses::executable(pid_t pid) {
  auto record = lookup(pid);
  if (!record) return std::unexpected(record.error());
  // A zombie has no executable to report, even when its record holds a path.
  if (record->executable.empty() || record->zombie) return std::unexpected(ENOENT);
  return record->executable;
}

std::expected<std::vector<GroupMember>, int> FakeProcesses::group_members(pid_t pgid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listing_failure_ != 0) return std::unexpected(listing_failure_);
  std::vector<GroupMember> members;
  for (const auto& [pid, record] : records_) {
    // Zombies are listed and marked as such. A group without members gives an empty list, not an
    // error.
    if (record.process_group == pgid) members.push_back(GroupMember{pid, record.zombie});
  }
  return members;
}

std::expected<ProcessRecord, int> FakeProcesses::record(pid_t pid) {
  auto record = lookup(pid);
  if (!record) return std::unexpected(record.error());
  // `lookup` has released the mutex by now, so a change made between the two calls can pair an
  // older record with newer details.
  const Details details = details_of(pid);
  return ProcessRecord{pid, details.parent, details.uid, record->process_group, record->session, record->zombie};
}

std::expected<std::vector<pid_t>, int> FakeProcesses::user_processes(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listing_failure_ != 0) return std::unexpected(listing_failure_);
  std::vector<pid_t> pids;
  for (const auto& entry : records_) {
    auto it = details_.find(entry.first);
    // Repeats the default owner of `details_of`, which cannot be called here: it would lock the
    // non-recursive mutex a second time.
    const uid_t owner = it == details_.end() ? ::geteuid() : it->second.uid;
    if (owner == uid) pids.push_back(entry.first);
  }
  return pids;
}

std::expected<std::vector<std::string>, int> FakeProcesses::arguments(pid_t pid) {
  auto record = lookup(pid);
  if (!record) return std::unexpected(record.error());
  Details details = details_of(pid);
  if (details.arguments.empty()) return std::unexpected(EINVAL);
  // `details` is a local copy, so moving out of it leaves the table intact.
  return std::move(details.arguments);
}

}  // namespace pavo::platform
