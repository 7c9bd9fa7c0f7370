/*
 * Drives a real GTK secret alert while playing the user from inside its own main loop. The test
 * fills a User with the planned input, starts a 20 ms timer on act and calls secret_alert, which
 * has to run the main loop for act to fire. act records what is on screen, types the text and ends
 * the dialog, so that secret_alert returns. The User carries results back for comparison,
 * including a reference to the entry's buffer that outlives the dialog.
 */
#include "platform/linux/gtk_secret_alert.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace pavo {
namespace {

// What the user does at the alert once it is on screen.
enum class Ending { button, enter, close };

struct User {
  std::string typed;
  Ending ending = Ending::button;
  int button = 0;

  // Seen on screen.
  bool found = false;
  std::string title;
  std::string primary;
  std::string secondary;
  std::vector<std::string> labels;
  bool entry_hidden = false;
  bool entry_focused = false;
  int entry_width = 0;
  GtkEntryBuffer* buffer = nullptr;  // kept to see it emptied afterwards
};

// Depth-first search that returns the first entry, or null if there is none. The pointer is
// borrowed from the widget tree, so it is good only while the dialog lives.
GtkWidget* find_alert_entry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* node = children; node != nullptr && found == nullptr; node = node->next) {
    found = find_alert_entry(GTK_WIDGET(node->data));
  }
  g_list_free(children);
  return found;
}

// Polled by the timer until a mapped message dialog exists, then runs once more and removes
// itself. Everything is recorded before the ending is played, because the ending may destroy the
// dialog.
gboolean act(gpointer data) {
  auto* user = static_cast<User*>(data);
  GtkWidget* dialog = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node != nullptr; node = node->next) {
    if (GTK_IS_MESSAGE_DIALOG(node->data) && gtk_widget_get_mapped(GTK_WIDGET(node->data))) {
      dialog = GTK_WIDGET(node->data);
    }
  }
  g_list_free(windows);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;  // not shown yet

  user->found = true;
  user->title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // g_object_get hands out copies of the strings, hence the g_free calls. Either may be null,
  // which std::string cannot be built from.
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  user->primary = text != nullptr ? text : "";
  user->secondary = secondary != nullptr ? secondary : "";
  g_free(text);
  g_free(secondary);
  // Response ids double as button indexes. With two buttons, ids 0 and 1 yield labels and id 2 has
  // no widget, which ends the loop.
  for (int i = 0;; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
    if (button == nullptr) break;
    user->labels.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  GtkWidget* entry = find_alert_entry(dialog);
  if (entry != nullptr) {
    user->entry_hidden = !gtk_entry_get_visibility(GTK_ENTRY(entry));
    user->entry_focused = gtk_window_get_focus(GTK_WINDOW(dialog)) == entry;
    gtk_widget_get_size_request(entry, &user->entry_width, nullptr);
    user->buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(GTK_ENTRY(entry))));
    gtk_entry_set_text(GTK_ENTRY(entry), user->typed.c_str());
  }
  switch (user->ending) {
    case Ending::button: gtk_dialog_response(GTK_DIALOG(dialog), user->button); break;
    // Does not use user->button: which button answers depends on the alert's accept_button alone.
    case Ending::enter:
      if (entry != nullptr) gtk_widget_activate(entry);
      break;
    case Ending::close: gtk_window_close(GTK_WINDOW(dialog)); break;
  }
  return G_SOURCE_REMOVE;
}

TEST(GtkSecretAlert, ShowsTheAlertAndAnswersTheEndingAndTheEntry) {
  PAVO_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr), "a display (Xvfb)");
  struct Case {
    const char* name;
    std::size_t accept;
    Ending ending;
    int button;
    // Indexes 0 and 1 name a button; 2, one past the last, stands for a window closed without one.
    std::size_t expected_button;
  };
  const std::vector<Case> cases = {
      {"first button", 0, Ending::button, 0, 0},
      {"second button", 0, Ending::button, 1, 1},
      {"enter presses the accepting first button", 0, Ending::enter, 0, 0},
      {"enter presses the accepting second button", 1, Ending::enter, 0, 1},
      {"closing the window", 1, Ending::close, 0, 2},
  };
  for (const Case& c : cases) {
    platform::SecretAlert alert;
    alert.title = "PAVO Connect · API Key";
    alert.message = "Sentence.\n\nOrganization: org";
    alert.buttons = {"Abbrechen", "Speichern"};
    alert.accept_button = c.accept;
    User user;
    user.typed = "typed päss wörd";
    user.ending = c.ending;
    user.button = c.button;
    // The timer holds a plain pointer to this iteration's User, so no timer may survive the
    // iteration.
    g_timeout_add(20, act, &user);
    const platform::SecretAlertAnswer answer = platform::GtkSecretAlert().secret_alert(alert);
    g_source_remove_by_user_data(&user);  // in case the alert never appeared

    ASSERT_TRUE(user.found) << c.name;
    EXPECT_EQ(answer.button, c.expected_button) << c.name;
    EXPECT_EQ(answer.text.view(), "typed päss wörd") << c.name;
    EXPECT_EQ(user.title, "PAVO Connect · API Key");
    EXPECT_EQ(user.primary, "PAVO Connect · API Key");
    EXPECT_EQ(user.secondary, "Sentence.\n\nOrganization: org");
    EXPECT_EQ(user.labels, (std::vector<std::string>{"Abbrechen", "Speichern"}));
    EXPECT_TRUE(user.entry_hidden);
    EXPECT_TRUE(user.entry_focused);
    EXPECT_EQ(user.entry_width, 350);
    ASSERT_NE(user.buffer, nullptr);
    EXPECT_STREQ(gtk_entry_buffer_get_text(user.buffer), "") << c.name;  // emptied after use
    g_object_unref(user.buffer);
  }
}

}  // namespace
}  // namespace pavo
