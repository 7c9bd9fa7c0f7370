// Native dialogs. Every method runs on the main thread only; code on other
// threads posts to the main thread (see host.h) and waits for the answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/secret.h"

namespace pavo::platform {

struct FileFilter {
  std::string name;                     // shown to the user
  std::vector<std::string> extensions;  // without the dot, e.g. "json"
};

// A modal alert with one hidden-text entry (a password or key field).
struct SecretAlert {
  std::string title;
  std::string message;               // informative text below the title
  std::vector<std::string> buttons;  // in display order
  std::size_t accept_button = 0;     // index of the button that accepts the entry
};

struct SecretAlertAnswer {
  std::size_t button = 0;  // index into SecretAlert::buttons
  SecretBuffer text;       // what the entry held; wiped by its owner after use
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // True on the thread that may show dialogs.
  virtual bool on_main_thread() const = 0;

  // Each answers the chosen path, or nothing when the user cancels.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> pick_file_or_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> open_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) = 0;
  // `suggested_name` is the file name the panel starts with (none when empty).
  virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                         const std::vector<FileFilter>& filters) = 0;

  virtual SecretAlertAnswer secret_alert(const SecretAlert& alert) = 0;
};

}  // namespace pavo::platform
