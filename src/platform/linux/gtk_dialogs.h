// The native dialogs on GTK: file choosers for the folder, file-or-folder,
// open and save panels, and the alert with a hidden-text entry. Each runs
// modally on the main thread until the user ends it.
#pragma once

#include <functional>

#include "platform/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace pavo::platform {

class GtkDialogs final : public Dialogs {
 public:
  struct Hooks {
    // Whether the calling thread is the one that runs GTK.
    std::function<bool()> on_main_thread;
    // The window the dialogs belong to, or none.
    std::function<GtkWindow*()> parent;
    // Called around every modal run, so the host can hold back other
    // main-thread work that its nested loop would otherwise run.
    std::function<void()> modal_begin;
    std::function<void()> modal_end;
  };

  explicit GtkDialogs(Hooks hooks);

  bool on_main_thread() const override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override;
  // One file or one folder: "Open" takes whichever is selected.
  std::optional<std::filesystem::path> pick_file_or_folder(const std::string& title) override;
  std::optional<std::filesystem::path> open_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;
  // Asks before replacing an existing file.
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters) override;
  SecretAlertAnswer secret_alert(const SecretAlert& alert) override;

 private:
  class ModalScope;

  Hooks hooks_;
};

}  // namespace pavo::platform
