// The modal alert with a hidden-text entry on GTK: the title as the primary
// text, the message below it, one password entry (350 by 28 pixels, focused)
// and the buttons in the given order; Enter in the entry presses the
// accepting button. Main thread only.
#pragma once

#include "platform/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace pavo::platform {

class GtkSecretAlert {
 public:
  // The alert is modal for `parent` when one is given.
  explicit GtkSecretAlert(GtkWindow* parent = nullptr) : parent_(parent) {}

  // Runs the alert until a button or the window's close ends it. Closing
  // without a button answers the index one past the last button. The entry
  // is copied into the answer's wiped buffer and then emptied (GTK clears the
  // freed text of an entry buffer).
  SecretAlertAnswer secret_alert(const SecretAlert& alert);

 private:
  GtkWindow* parent_;
};

}  // namespace pavo::platform
