// The GTK dialogs under the display of scripts/with-test-services: the file
// choosers answered in process, and the credential dialogs driven as a user
// would, with key presses sent by xdotool from outside the process.
#include "platform/linux/gtk_dialogs.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stores/credential_dialog.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using platform::GtkDialogs;

// DISPLAY is tested first, so GTK is not asked to connect when there is no display. gtk_init_check
// then reports a failed connection as false, where gtk_init would end the whole test program.
#define REQUIRE_DISPLAY() \
  PAVO_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr), "a display (Xvfb)")

// Filled in by the hooks of dialogs_counting. Begins and ends are counted apart, so a dialog that
// returns without its end hook shows as a difference between the two. `open` lets a watcher check,
// while the dialog is up, that the begin hook has already run.
struct ModalCount {
  int begun = 0;
  int ended = 0;
  bool open = false;
};

// The hooks are positional: the main-thread check, the parent window (none here), then the begin
// and end of a modal dialog. The last two keep a reference to `count`, so it must outlive the
// returned dialogs.
GtkDialogs dialogs_counting(ModalCount& count) {
  return GtkDialogs(GtkDialogs::Hooks{
      [] { return true; },
      [] { return static_cast<GtkWindow*>(nullptr); },
      [&count] {
        ++count.begun;
        count.open = true;
      },
      [&count] {
        ++count.ended;
        count.open = false;
      },
  });
}

// Calls `act` with the mapped dialog of type `type` once it is on screen;
// `act` answers whether it is done (it is called again until then).
struct Watcher {
  GType type;
  std::function<bool(GtkWidget*)> act;
  bool seen = false;
};

// A GLib timeout callback: it looks through the toplevel windows on each tick and goes on ticking
// until a mapped one of the wanted type exists and `act` is done with it. The mapped check passes
// over dialogs that are created but not yet shown. If several match, the last in the list is
// taken.
gboolean watch(gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  GtkWidget* dialog = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node != nullptr; node = node->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(node->data, w->type) && gtk_widget_get_mapped(GTK_WIDGET(node->data)))
      dialog = GTK_WIDGET(node->data);
  }
  // The caller owns the list nodes but not the windows in them, so the list alone is freed.
  g_list_free(windows);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  w->seen = true;
  return w->act(dialog) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Runs `show` with a watcher on the loop; the watcher is removed afterwards
// whatever happened.
template <typename F>
auto with_watcher(Watcher& watcher, F&& show) {
  // The timer fires while `show` runs the main loop on this thread, which is how a test acts on a
  // dialog whose call has not returned yet. It holds the address of `watcher`, which must
  // therefore stay alive until the source is removed.
  const guint source = g_timeout_add(30, watch, &watcher);
  auto result = show();
  // The source may already be gone, because `watch` answers G_SOURCE_REMOVE once `act` is done.
  // Removal by user data then quietly finds nothing, whereas g_source_remove with the old id would
  // log a critical warning.
  g_source_remove_by_user_data(&watcher);
  (void)source;
  return result;
}

// GTK hands over an allocated string, or null while nothing is selected. Null becomes an empty
// string, which never equals the path a test waits for, so "nothing yet" reads as "not ready".
std::string chooser_filename(GtkWidget* dialog) {
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

std::string chooser_folder(GtkWidget* dialog) {
  gchar* name = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

// A user at a file chooser: `setup` once, then `answer` as soon as `ready`
// holds, and again now and then while the chooser stays open (it loads
// folders in the background and may not take the first answer).
Watcher chooser_user(std::function<void(GtkWidget*)> setup, std::function<bool(GtkWidget*)> ready,
                     std::function<void(GtkWidget*)> answer) {
  // The counter is shared because the lambda captures by value and is not mutable: a plain int
  // could not be advanced, and copies of the std::function would each count for themselves.
  auto ticks = std::make_shared<int>(0);
  return Watcher{GTK_TYPE_FILE_CHOOSER_DIALOG, [=](GtkWidget* dialog) {
                   // Tick 0 does the setup. While `ready` fails, the counter is put back to 1, so
                   // the first tick that finds the chooser ready is tick 1 and answers at once. If
                   // the chooser stays open and ready, the next answers come at ticks 11 and 21,
                   // about 300 ms apart with the 30 ms timer.
                   const int tick = (*ticks)++;
                   if (tick == 0) {
                     setup(dialog);
                     return false;
                   }
                   if (ready(dialog) && tick % 10 == 1) answer(dialog);
                   if (!ready(dialog)) *ticks = 1;
                   // Never reports being done, so the timer keeps retrying until with_watcher
                   // removes it after the dialog has returned.
                   return false;
                 }};
}

void accept(GtkWidget* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); }

TEST(GtkDialogs, FolderPickerAnswersTheChosenFolderOrNothing) {
  REQUIRE_DISPLAY();
  testing::TempDir dir;
  fs::create_directories(dir.path() / "project");
  ModalCount count;
  GtkDialogs dialogs = dialogs_counting(count);

  GtkFileChooserAction action{};
  bool modal_during = false;
  const std::string project = (dir.path() / "project").string();
  Watcher choose = chooser_user(
      [&](GtkWidget* dialog) {
        action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog));
        // Both have to be read while the dialog is up: after the call returns, the end hook has
        // cleared `open` and the widget may be destroyed.
        modal_during = count.open && gtk_window_get_modal(GTK_WINDOW(dialog));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), project.c_str());
      },
      [&](GtkWidget* dialog) { return chooser_folder(dialog) == project; }, accept);
  const auto chosen = with_watcher(choose, [&] { return dialogs.pick_folder(""); });
  EXPECT_EQ(chosen, dir.path() / "project");
  EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(modal_during);

  Watcher cancel{GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* dialog) {
                   gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                   return true;
                 }};
  EXPECT_EQ(with_watcher(cancel, [&] { return dialogs.pick_folder(""); }), std::nullopt);
  // Closing the window is a different path from the Cancel response: GtkDialog turns it into
  // GTK_RESPONSE_DELETE_EVENT. Both must come back as no choice.
  Watcher close{GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* dialog) {
                  gtk_window_close(GTK_WINDOW(dialog));
                  return true;
                }};
  EXPECT_EQ(with_watcher(close, [&] { return dialogs.pick_folder(""); }), std::nullopt);
  // One accepted, one cancelled and one closed picker: the hooks have to pair up on every one of
  // these ways out.
  EXPECT_EQ(count.begun, 3);
  EXPECT_EQ(count.ended, 3);
}

TEST(GtkDialogs, OpenPanelOffersTheFilterAndAnswersTheChosenFile) {
  REQUIRE_DISPLAY();
  testing::TempDir dir;
  testing::write_file(dir.path() / "history.JSON", "{}");
  ModalCount count;
  GtkDialogs dialogs = dialogs_counting(count);

  std::vector<std::string> filter_names;
  bool json_matches = false;
  bool upper_matches = false;
  // Starts as true, and the two before it as false, so that a chooser without any filter fails the
  // expectations instead of passing them by default.
  bool other_matches = true;
  const std::string file = (dir.path() / "history.JSON").string();
  Watcher open = chooser_user(
      [&](GtkWidget* dialog) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = filters; f != nullptr; f = f->next) {
          GtkFileFilter* filter = GTK_FILE_FILTER(f->data);
          filter_names.emplace_back(gtk_file_filter_get_name(filter));
          // Asks the filter itself, giving it nothing but a display name. GTK skips a rule that
          // needs information not listed in `contains`, so a match shows that the rule works on
          // the name.
          auto matches = [&](const char* name) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = name;
            return gtk_file_filter_filter(filter, &info) != FALSE;
          };
          json_matches = matches("a.json");
          upper_matches = matches("B.Json");
          other_matches = matches("c.txt");
        }
        g_slist_free(filters);
        gtk_file_chooser_select_filename(chooser, file.c_str());
      },
      [&](GtkWidget* dialog) { return chooser_filename(dialog) == file; }, accept);
  const auto chosen = with_watcher(
      open, [&] { return dialogs.open_file("", {platform::FileFilter{"PAVO Vellum History", {"json"}}}); });
  EXPECT_EQ(chosen, dir.path() / "history.JSON");
  EXPECT_EQ(filter_names, std::vector<std::string>{"PAVO Vellum History"});
  EXPECT_TRUE(json_matches);
  // "B.Json" matches although the filter was given "json": the extension is compared without
  // regard to case.
  EXPECT_TRUE(upper_matches);
  EXPECT_FALSE(other_matches);
  EXPECT_EQ(count.ended, 1);
}

TEST(GtkDialogs, FileOrFolderPickerTakesASelectedFolderWithoutSteppingIntoIt) {
  REQUIRE_DISPLAY();
  testing::TempDir dir;
  fs::create_directories(dir.path() / "secrets");
  testing::write_file(dir.path() / "secrets" / "inner.txt", "x");
  ModalCount count;
  GtkDialogs dialogs = dialogs_counting(count);
  const std::string folder = (dir.path() / "secrets").string();
  Watcher pick = chooser_user(
      [&](GtkWidget* dialog) { gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str()); },
      [&](GtkWidget* dialog) { return chooser_filename(dialog) == folder; },
      // The "Open" button, as the user presses it.
      [](GtkWidget* dialog) {
        // The button is looked up by response id 1, a number of the dialog's own, since GTK's
        // predefined responses are negative. A predefined accept response would make an open
        // chooser step into the selected folder instead of answering it.
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1)));
      });
  EXPECT_EQ(with_watcher(pick, [&] { return dialogs.pick_file_or_folder(""); }), dir.path() / "secrets");
}

TEST(GtkDialogs, SavePanelSuggestsTheNameOffersTheFilterAndAnswersTheTarget) {
  REQUIRE_DISPLAY();
  testing::TempDir dir;
  ModalCount count;
  GtkDialogs dialogs = dialogs_counting(count);
  std::string suggested;
  bool confirms_overwrite = false;
  std::vector<std::string> filter_names;
  bool json_matches = false;
  bool other_matches = true;
  Watcher save = chooser_user(
      [&](GtkWidget* dialog) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        suggested = name != nullptr ? name : "";
        g_free(name);
        // Recorded as a setting because it has no visible effect here: the test creates no file
        // under the suggested name, so no overwrite question interrupts the answer.
        confirms_overwrite = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* node = filters; node != nullptr; node = node->next) {
          GtkFileFilter* filter = GTK_FILE_FILTER(node->data);
          filter_names.emplace_back(gtk_file_filter_get_name(filter));
          auto matches = [&](const char* display) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = display;
            return gtk_file_filter_filter(filter, &info) != FALSE;
          };
          json_matches = matches("PAVO_VELLUM_p1_FULL_PROJECT.json");
          other_matches = matches("notes.txt");
        }
        g_slist_free(filters);
        // Changing the folder leaves the suggested name in place, so the expected answer is this
        // folder joined with that name.
        gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
      },
      [&](GtkWidget* dialog) { return chooser_folder(dialog) == dir.path().string(); }, accept);
  const auto chosen = with_watcher(save, [&] {
    return dialogs.save_file("", "PAVO_VELLUM_p1_FULL_PROJECT.json",
                             {platform::FileFilter{"PAVO Vellum History", {"json"}}});
  });
  EXPECT_EQ(suggested, "PAVO_VELLUM_p1_FULL_PROJECT.json");
  EXPECT_TRUE(confirms_overwrite);
  EXPECT_EQ(filter_names, std::vector<std::string>{"PAVO Vellum History"});
  EXPECT_TRUE(json_matches);
  EXPECT_FALSE(other_matches);
  EXPECT_EQ(chosen, dir.path() / "PAVO_VELLUM_p1_FULL_PROJECT.json");
}

TEST(GtkDialogs, OffTheMainThreadNothingIsShown) {
  // The first hook denies being on the main thread, so the calls must give up before touching GTK
  // or the empty hooks. That is also why this test needs no display.
  GtkDialogs dialogs(GtkDialogs::Hooks{[] { return false; }, nullptr, nullptr, nullptr});
  EXPECT_EQ(dialogs.pick_folder(""), std::nullopt);
  EXPECT_EQ(dialogs.save_file("", "x.json", {}), std::nullopt);
  platform::SecretAlert alert{"t", "m", {"OK", "Cancel"}, 0};
  // The alert has two buttons, numbered 0 and 1. An answer of 2, one past the last, means that
  // none was pressed, and the credential dialog below turns this into its own error code.
  EXPECT_EQ(dialogs.secret_alert(alert).button, 2u);
  const auto password = credential_dialog::show_write_password(dialogs, "en", std::nullopt, false);
  ASSERT_FALSE(password.has_value());
  EXPECT_EQ(code(error_of(password)), "setup_native_dialog_unavailable");
}

// ---- The credential dialogs, driven from outside with xdotool ----------------

// What the alert showed, read in process once it is on screen; the user's
// part is left to xdotool.
struct Shown {
  std::string title;
  std::string primary;
  std::string secondary;
  std::vector<std::string> buttons;
  bool entry_hidden = false;
  // A reference of its own, taken by reading_alert, so the text can still be examined after the
  // dialog is destroyed. The test must release it; it stays null when the dialog has no entry.
  GtkEntryBuffer* buffer = nullptr;
};

// Searches depth first and answers the first entry met, or null if there is none. This spares the
// tests from knowing how the dialog nests its boxes.
GtkWidget* find_entry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* node = children; node != nullptr && found == nullptr; node = node->next)
    found = find_entry(GTK_WIDGET(node->data));
  g_list_free(children);
  return found;
}

// Reads once and reports being done without sending a response, so the dialog stays open for the
// keyboard user. `shown` is held by reference and must outlive the watcher.
Watcher reading_alert(Shown& shown) {
  return Watcher{GTK_TYPE_MESSAGE_DIALOG, [&shown](GtkWidget* dialog) {
                   shown.title = gtk_window_get_title(GTK_WINDOW(dialog));
                   gchar* text = nullptr;
                   gchar* secondary = nullptr;
                   g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
                   shown.primary = text != nullptr ? text : "";
                   shown.secondary = secondary != nullptr ? secondary : "";
                   g_free(text);
                   g_free(secondary);
                   // The alert's buttons carry the response ids 0, 1 and so on, so the first id
                   // without a button ends the list, and `buttons` keeps the order of the ids.
                   for (int i = 0;; ++i) {
                     GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i);
                     if (button == nullptr) break;
                     shown.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
                   }
                   GtkWidget* entry = find_entry(dialog);
                   if (entry != nullptr) {
                     shown.entry_hidden = !gtk_entry_get_visibility(GTK_ENTRY(entry));
                     shown.buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(GTK_ENTRY(entry))));
                   }
                   return true;
                 }};
}

// A user at the keyboard: waits for the window with this title, focuses it,
// and types the keys.
std::thread user_types(const std::string& title, std::vector<std::vector<std::string>> steps) {
  // Runs on its own thread because the dialog call blocks the test's thread. Title and steps are
  // captured by value, so the thread does not depend on the caller's arguments.
  return std::thread([title, steps = std::move(steps)] {
    // xdotool takes the name as a regular expression; the anchors keep a window whose title merely
    // contains this one from matching. With --sync the search waits for the window, so the thread
    // may start before the dialog exists.
    const testing::ProcessResult found = testing::run_process(
        {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, {}, {}, 30);
    const std::string window = found.out.substr(0, found.out.find('\n'));
    if (found.exit_code != 0 || window.empty()) return;
    // The keys are sent without naming a window and land wherever the focus is, so the focus
    // change has to be complete before the first step.
    testing::run_process({"xdotool", "windowfocus", "--sync", window}, {}, {}, 30);
    for (std::vector<std::string> step : steps) {
      // Each step is copied for this: {"key", "Return"} becomes {"xdotool", "key", "Return"}. The
      // steps run one after another, so the text is typed before the closing key.
      step.insert(step.begin(), "xdotool");
      testing::run_process(step, {}, {}, 30);
    }
  });
}

bool have_xdotool() { return testing::run_process({"sh", "-c", "command -v xdotool"}).exit_code == 0; }

TEST(CredentialDialogsOnGtk, WritePasswordGrantIsTypedAndConfirmedWithEnter) {
  REQUIRE_DISPLAY();
  if (!have_xdotool()) GTEST_SKIP() << "needs xdotool (scripts/install-deps)";
  GtkDialogs dialogs = GtkDialogs(GtkDialogs::Hooks{[] { return true; }, nullptr, nullptr, nullptr});
  Shown shown;
  Watcher watcher = reading_alert(shown);
  std::thread user = user_types("PAVO · WRITE", {{"type", "--delay", "30", "correct horse 42"}, {"key", "Return"}});
  const credential_dialog::ProjectGrant grant{"project-1", "/home/user/Projekt"};
  auto password = with_watcher(watcher, [&] {
    return credential_dialog::show_write_password(dialogs, "de", grant, /*confirm=*/true);
  });
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable would end the program.
  user.join();

  ASSERT_TRUE(password.has_value()) << code(password.error());
  EXPECT_EQ(password->view(), "correct horse 42");
  EXPECT_EQ(shown.title, "PAVO · WRITE");
  EXPECT_EQ(shown.primary, "PAVO · WRITE");
  EXPECT_EQ(shown.secondary,
            "Bestätige die projektbezogene WRITE-Freigabe mit deinem PAVO-WRITE-Passwort.\n\n"
            "Project: project-1\nRoot: /home/user/Projekt");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Bestätigen", "Abbrechen"}));
  EXPECT_TRUE(shown.entry_hidden);
  ASSERT_NE(shown.buffer, nullptr);
  EXPECT_STREQ(gtk_entry_buffer_get_text(shown.buffer), "");  // nothing of the password stays in the entry
  g_object_unref(shown.buffer);
}

TEST(CredentialDialogsOnGtk, ApiKeyDialogShowsTheLanguageAndEscapeCancels) {
  REQUIRE_DISPLAY();
  if (!have_xdotool()) GTEST_SKIP() << "needs xdotool (scripts/install-deps)";
  auto profile = Profile::create("0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b", "org_Acme-1", "ws_main",
                                 "tunnel_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(profile.has_value());
  GtkDialogs dialogs = GtkDialogs(GtkDialogs::Hooks{[] { return true; }, nullptr, nullptr, nullptr});
  Shown shown;
  Watcher watcher = reading_alert(shown);
  // The key is typed in full before Escape, so the test shows that a cancelled dialog discards
  // text that was really entered.
  std::thread user = user_types("PAVO Connect · API Key", {{"type", "--delay", "30", "sk-typed-key"}, {"key", "Escape"}});
  auto key = with_watcher(watcher, [&] { return credential_dialog::show(dialogs, *profile, "fr"); });
  user.join();

  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(code(error_of(key)), "setup_cancelled");
  const platform::SecretAlert expected = credential_dialog::api_key_alert(*profile, "fr");
  EXPECT_EQ(shown.title, "PAVO Connect · API Key");
  EXPECT_EQ(shown.secondary, expected.message);
  EXPECT_TRUE(shown.secondary.ends_with(
      "\n\nOrganization: org_Acme-1\nWorkspace: ws_main\nTunnel: tunnel_0123456789abcdef0123456789abcdef"));
  // Cancel is button 0 here but button 1 in the WRITE dialog above, so code handling the answer
  // cannot assume a fixed position for it.
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Annuler", "Enregistrer"}));
  ASSERT_NE(shown.buffer, nullptr);
  // The entry is emptied on cancelling too, not just when the secret is accepted.
  EXPECT_STREQ(gtk_entry_buffer_get_text(shown.buffer), "");
  g_object_unref(shown.buffer);
}

}  // namespace
}  // namespace pavo

// This file's own macros end with it (the build may compile files together).
#undef REQUIRE_DISPLAY
