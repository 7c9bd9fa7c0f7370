/*
 * Shows GTK's native choosers and the credential alert as blocking calls that return the user's
 * answer. Each public dialog method first refuses to run off the main thread, then asks the hooks
 * for a parent window and runs inside a `ModalScope`, which brackets GTK's nested loop with the
 * host's begin and end hooks. The four choosers share one construction helper and read the chosen
 * path before destroying the widget. An empty optional stands for a cancelled, closed or refused
 * chooser.
 */
#include "platform/linux/gtk_dialogs.h"

#include <gtk/gtk.h>

#include "core/diag.h"
#include "platform/linux/gtk_secret_alert.h"

namespace pavo::platform {
namespace {

// The custom answer of the file-or-folder picker's "Open" button: the
// chooser's own accept would step into a selected folder instead of
// answering it.
constexpr gint kTakeSelection = 1;

// GTK hands over an allocated string that the caller must free, so the path is built from a copy
// first. Null means that no local file name is available, and has to be caught before a
// `std::string` is made from it.
std::optional<std::filesystem::path> take_filename(GtkFileChooser* chooser) {
  gchar* name = gtk_file_chooser_get_filename(chooser);
  if (name == nullptr) return std::nullopt;
  std::filesystem::path path{std::string(name)};
  g_free(name);
  return path;
}

// "*.json" that also matches "*.JSON": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
  // Each ASCII letter becomes a two-character set: "json" gives "*.[jJ][sS][oO][nN]" and "7z"
  // gives "*.7[zZ]". Other bytes, such as those of accented letters in UTF-8, are copied as they
  // are and match only in their own case.
  std::string pattern = "*.";
  for (const char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Brackets make a wildcard stand for itself: "a?" becomes "*.[aA][?]", which does not match
      // "x.ab".
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The caller must end the returned dialog with `gtk_widget_destroy`, since GTK itself keeps a
// reference to top-level windows. `accept_response` is the value `gtk_dialog_run` returns for the
// accept button, so the caller has to compare against the same one.
GtkWidget* new_chooser(const std::string& title, GtkWindow* parent, GtkFileChooserAction action,
                       const char* accept_label, gint accept_response) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, accept_label, accept_response,
                                                  nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), accept_response);
  // Restricts the choice to local files, which have the path that `take_filename` needs.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  return dialog;
}

// Each filter matches its extensions in any case.
void add_filters(GtkWidget* dialog, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& extension : f.extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
  }
}

// True means the caller must return its cancelled answer without touching GTK.
bool refuse_off_main(const GtkDialogs& dialogs, const char* what) {
  if (dialogs.on_main_thread()) return false;
  diag::line(std::string("PAVO programming error: the ") + what + " dialog was asked for off the main thread");
  return true;
}

}  // namespace

// Pairs the two hooks around a modal run, so the end hook is also called when the scope is left by
// an exception. It keeps a reference, so the hooks must outlive it; here they are members of the
// `GtkDialogs` that runs the dialog.
class GtkDialogs::ModalScope {
 public:
  explicit ModalScope(const Hooks& hooks) : hooks_(hooks) {
    if (hooks_.modal_begin) hooks_.modal_begin();
  }
  ~ModalScope() {
    if (hooks_.modal_end) hooks_.modal_end();
  }
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;

 private:
  const Hooks& hooks_;
};

GtkDialogs::GtkDialogs(Hooks hooks) : hooks_(std::move(hooks)) {}

// With no hook set this answers false, so every dialog is refused.
bool GtkDialogs::on_main_thread() const { return hooks_.on_main_thread && hooks_.on_main_thread(); }

std::optional<std::filesystem::path> GtkDialogs::pick_folder(const std::string& title) {
  if (refuse_off_main(*this, "folder")) return std::nullopt;
  GtkWindow* parent = hooks_.parent ? hooks_.parent() : nullptr;
  GtkWidget* dialog =
      new_chooser(title, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", GTK_RESPONSE_ACCEPT);
  std::optional<std::filesystem::path> chosen;
  {
    ModalScope modal(hooks_);
    // Cancelling and closing the window give other response values, which leave `chosen` empty.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) chosen = take_filename(GTK_FILE_CHOOSER(dialog));
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

std::optional<std::filesystem::path> GtkDialogs::pick_file_or_folder(const std::string& title) {
  if (refuse_off_main(*this, "file or folder")) return std::nullopt;
  GtkWindow* parent = hooks_.parent ? hooks_.parent() : nullptr;
  GtkWidget* dialog = new_chooser(title, parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", kTakeSelection);
  std::optional<std::filesystem::path> chosen;
  {
    // One scope spans the whole loop, so the hooks are called once however often the dialog is run
    // again.
    ModalScope modal(hooks_);
    // "Open" with nothing selected leaves the picker open.
    while (!chosen && gtk_dialog_run(GTK_DIALOG(dialog)) == kTakeSelection) {
      chosen = take_filename(GTK_FILE_CHOOSER(dialog));
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

std::optional<std::filesystem::path> GtkDialogs::open_file(const std::string& title,
                                                           const std::vector<FileFilter>& filters) {
  if (refuse_off_main(*this, "open")) return std::nullopt;
  GtkWindow* parent = hooks_.parent ? hooks_.parent() : nullptr;
  GtkWidget* dialog = new_chooser(title, parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", GTK_RESPONSE_ACCEPT);
  add_filters(dialog, filters);
  std::optional<std::filesystem::path> chosen;
  {
    ModalScope modal(hooks_);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) chosen = take_filename(GTK_FILE_CHOOSER(dialog));
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

std::optional<std::filesystem::path> GtkDialogs::save_file(const std::string& title,
                                                           const std::string& suggested_name,
                                                           const std::vector<FileFilter>& filters) {
  if (refuse_off_main(*this, "save")) return std::nullopt;
  GtkWindow* parent = hooks_.parent ? hooks_.parent() : nullptr;
  GtkWidget* dialog = new_chooser(title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", GTK_RESPONSE_ACCEPT);
  // GTK asks about an existing file before it reports the accept response, so a path returned from
  // here has already been confirmed.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  add_filters(dialog, filters);
  // In a save panel this fills the name field with text; the file need not exist.
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
  std::optional<std::filesystem::path> chosen;
  {
    ModalScope modal(hooks_);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) chosen = take_filename(GTK_FILE_CHOOSER(dialog));
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

SecretAlertAnswer GtkDialogs::secret_alert(const SecretAlert& alert) {
  if (refuse_off_main(*this, "credential")) {
    SecretAlertAnswer cancelled;
    // One past the last button index means no button was chosen: with two buttons, 0 and 1 are
    // real answers and 2 is this one.
    cancelled.button = alert.buttons.size();
    return cancelled;
  }
  GtkWindow* parent = hooks_.parent ? hooks_.parent() : nullptr;
  // Declared before the alert is created, so the end hook runs only after the alert object is
  // gone.
  ModalScope modal(hooks_);
  return GtkSecretAlert(parent).secret_alert(alert);
}

}  // namespace pavo::platform
