// Native dialogs that answer as a scripted user would: each dialog takes the
// next queued answer. With nothing queued the user cancels.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace pavo::platform {

struct ScriptedAnswer {
  enum class Kind {
    folder,  // a folder chosen in a folder or file-or-folder picker
    file,    // a file chosen in an open panel or file-or-folder picker
    save,    // the target chosen in a save panel; a value ending in "/" is a
             // folder in which the user keeps the suggested name
    text,    // what the user types into a secret alert before accepting
    cancel,  // the user dismisses the next dialog
  };
  Kind kind = Kind::cancel;
  std::string value;  // the path or the typed text
};

// What a save panel was asked with.
struct SaveRequest {
  std::string title;
  std::string suggested_name;
  std::vector<FileFilter> filters;
};

class ScriptedDialogs final : public Dialogs {
 public:
  // `on_main_thread` tells whether the calling thread is the host's main thread.
  explicit ScriptedDialogs(std::function<bool()> on_main_thread);

  // Queues the answer for the next dialog (any thread).
  void push(ScriptedAnswer answer);
  // Every dialog shown so far, as "<kind>:<title>", in order.
  std::vector<std::string> shown() const;
  // Every save panel shown so far, in order.
  std::vector<SaveRequest> save_requests() const;

  bool on_main_thread() const override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  std::optional<std::filesystem::path> pick_file_or_folder(const std::string& title) override;
  std::optional<std::filesystem::path> open_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters) override;
  // A typed text answers the alert's accepting button with that text; a
  // cancel (or a path answer) answers another button with an empty entry.
  SecretAlertAnswer secret_alert(const SecretAlert& alert) override;

 private:
  // Takes the next answer for a dialog of this kind; aborts when called off
  // the main thread, as a real dialog there would be a programming error.
  ScriptedAnswer next(const char* dialog, const std::string& title);
  std::optional<std::filesystem::path> path_if(const ScriptedAnswer& a, std::initializer_list<ScriptedAnswer::Kind> kinds);

  std::function<bool()> on_main_thread_;
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> queue_;
  std::vector<std::string> shown_;
  std::vector<SaveRequest> save_requests_;
};

}  // namespace pavo::platform
