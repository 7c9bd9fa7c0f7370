/*
 * Builds a modal message dialog around a masked entry, blocks in GTK's nested loop until the user
 * answers, and returns the index of the pressed button together with the typed text.
 */
#include "platform/linux/gtk_secret_alert.h"

#include <gtk/gtk.h>

namespace pavo::platform {

SecretAlertAnswer GtkSecretAlert::secret_alert(const SecretAlert& alert) {
  // Title and message pass through "%s", so a percent sign in them is shown and not read as a
  // format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", alert.title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());

  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_widget_set_size_request(entry, 350, 28);
  gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
  gtk_widget_show(entry);

  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    // The response id is the button's index; GTK's own responses, such as the window's close, are
    // negative and cannot collide with it.
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<gint>(i));
  }
  // Enter in the entry presses the accepting button.
  if (alert.accept_button < alert.buttons.size()) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(alert.accept_button));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  }
  gtk_widget_grab_focus(entry);

  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));

  SecretAlertAnswer answer;
  // With two buttons, response 1 gives 1, while GTK_RESPONSE_DELETE_EVENT (-4) gives 2.
  answer.button = response >= 0 && static_cast<std::size_t>(response) < alert.buttons.size()
                      ? static_cast<std::size_t>(response)
                      : alert.buttons.size();
  // The returned text belongs to the entry, so the copy comes before the emptying and the destroy.
  answer.text.assign(gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace pavo::platform
