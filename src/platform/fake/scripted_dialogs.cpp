/*
 * Plays the user's part in dialogs from a first-in, first-out queue that tests fill with `push`.
 * Each dialog calls `next`, which checks the thread, logs the title and takes one answer; the
 * dialog then accepts only the kinds that fit it. An answer of the wrong kind is used up and
 * counts as a cancel, so the queue must follow the order in which dialogs appear.
 */
#include "platform/fake/scripted_dialogs.h"

#include <algorithm>
#include <cstdlib>

#include "core/diag.h"

namespace pavo::platform {

ScriptedDialogs::ScriptedDialogs(std::function<bool()> on_main_thread)
    : on_main_thread_(std::move(on_main_thread)) {}

void ScriptedDialogs::push(ScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(answer));
}

std::vector<std::string> ScriptedDialogs::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

std::vector<SaveRequest> ScriptedDialogs::save_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return save_requests_;
}

// An empty callback answers false, which makes every dialog abort in `next`.
bool ScriptedDialogs::on_main_thread() const { return on_main_thread_ && on_main_thread_(); }

ScriptedAnswer ScriptedDialogs::next(const char* dialog, const std::string& title) {
  // Asked before `mutex_` is taken, so the host's own lock is not acquired while this one is held.
  if (!on_main_thread()) {
    diag::line(std::string("PAVO programming error: ") + dialog + " dialog shown off the main thread");
    std::abort();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before the queue is looked at, so cancelled dialogs appear too: a folder picker titled
  // "Open" is logged as "folder:Open".
  shown_.push_back(std::string(dialog) + ":" + title);
  if (queue_.empty()) return ScriptedAnswer{};
  ScriptedAnswer answer = std::move(queue_.front());
  queue_.pop_front();
  return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::path_if(const ScriptedAnswer& a,
                                                              std::initializer_list<ScriptedAnswer::Kind> kinds) {
  // The path is passed on as scripted, without checking that it exists.
  if (std::find(kinds.begin(), kinds.end(), a.kind) == kinds.end()) return std::nullopt;
  return std::filesystem::path(a.value);
}

std::optional<std::filesystem::path> ScriptedDialogs::pick_folder(const std::string& title) {
  return path_if(next("folder", title), {ScriptedAnswer::Kind::folder});
}

std::optional<std::filesystem::path> ScriptedDialogs::pick_file_or_folder(const std::string& title) {
  return path_if(next("file_or_folder", title), {ScriptedAnswer::Kind::folder, ScriptedAnswer::Kind::file});
}

std::optional<std::filesystem::path> ScriptedDialogs::open_file(const std::string& title,
                                                                const std::vector<FileFilter>&) {
  // The filters are ignored, so a scripted file with any extension is returned.
  return path_if(next("open", title), {ScriptedAnswer::Kind::file});
}

std::optional<std::filesystem::path> ScriptedDialogs::save_file(const std::string& title,
                                                                const std::string& suggested_name,
                                                                const std::vector<FileFilter>& filters) {
  ScriptedAnswer answer = next("save", title);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `next` has released the mutex, so it is taken again here. The request is kept whatever the
    // answer, including a cancel.
    save_requests_.push_back(SaveRequest{title, suggested_name, filters});
  }
  // "/tmp/out/" with the suggested name "a.json" becomes "/tmp/out/a.json"; with no suggestion the
  // folder path comes back unchanged.
  if (answer.kind == ScriptedAnswer::Kind::save && answer.value.ends_with('/')) answer.value += suggested_name;
  return path_if(answer, {ScriptedAnswer::Kind::save});
}

SecretAlertAnswer ScriptedDialogs::secret_alert(const SecretAlert& alert) {
  ScriptedAnswer answer = next("secret", alert.title);
  SecretAlertAnswer out;
  if (answer.kind == ScriptedAnswer::Kind::text) {
    out.button = alert.accept_button;
    out.text.assign(answer.value);
    // Must follow `assign`, which still reads the string; the wipe clears the typed text from this
    // local answer.
    secure_wipe(answer.value.data(), answer.value.size());
    return out;
  }
  // Any button but the accepting one; past the end when there is none.
  out.button = alert.buttons.size();
  // With two buttons and accept index 0, i = 0 is skipped and 1 is answered. With one button, the
  // result stays 1, which is no valid index.
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    if (i != alert.accept_button) {
      out.button = i;
      break;
    }
  }
  return out;
}

}  // namespace pavo::platform
