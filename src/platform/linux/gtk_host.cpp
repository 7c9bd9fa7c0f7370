/*
 * Runs a GTK main loop with WebKit web views in its windows and ties page, application and desktop
 * together on one thread. Settings are stored first, then run() makes the windows, runs setup and
 * enters the loop, and teardown ends it. Other threads hand work over through a locked inbox that
 * an idle source empties; application work passes one more queue that holds it back, in order,
 * while a dialog is open. Page messages become command calls whose replies return as scripts.
 * Window state is touched on the main thread without a lock; the mutex guards the running flag,
 * the inbox and a copy of the labels.
 */
#include "platform/linux/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/diag.h"
#include "core/files.h"
#include "platform/linux/webview_bridge.h"

namespace pavo::platform {

// State of one window, and the data pointer of its signal handlers. It lives on the heap so that
// its address stays the same when the owning pointer moves into the map; teardown disconnects the
// handlers before it is freed.
struct GtkHost::Window {
  GtkHost* host = nullptr;
  std::string label;
  // The origin of the start page: scripts for the page run only in a
  // document of this origin.
  std::optional<std::string> origin;
  // Neither pointer holds a reference of its own: destroying the window also destroys the view
  // inside it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // When false, file drags are left to the web view like any other drag.
  bool drag_drop = true;
  std::vector<WindowListener> listeners;
  // The drag from outside the application that is over the web view, the
  // drop whose data is awaited, and a pending "left" that a drop cancels
  // (GTK announces a leave just before every drop).
  GdkDragContext* drag = nullptr;
  // Both drag contexts hold a reference while set, so each set must be matched by an unref.
  GdkDragContext* drop = nullptr;
  // Zero means that no "left" is pending.
  guint leave_source = 0;
  // Last geometry seen, to tell a move from a resize.
  int x = 0, y = 0, width = 0, height = 0;
  // False until the first configure event, which therefore reports both a resize and a move.
  bool has_geometry = false;
};

namespace {

constexpr const char* kUriList = "text/uri-list";

// Scale for a window that has no screen yet. Some displays name no primary monitor, so the first
// one stands in, and without any monitor the scale is 1.
int monitor_scale() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return scale > 0 ? scale : 1;
}

// GTK sizes windows in logical pixels.
int logical(double value, bool physical, int scale) {
  // A physical width of 1500 at scale 2 becomes 750; a logical 750 stays as it is. Results below 1
  // are raised to 1, since GTK takes no empty window size.
  const double v = physical ? value / scale : value;
  return static_cast<int>(std::lround(std::max(1.0, v)));
}

// Before it is realized a window does not know its monitor, so the general monitor scale is used
// until then.
int window_scale(GtkWidget* window) {
  const int scale = window != nullptr && gtk_widget_get_realized(window) ? gtk_widget_get_scale_factor(window)
                                                                         : monitor_scale();
  return scale > 0 ? scale : 1;
}

// GTK replaces all geometry hints at each call, so both limits must be given together: a limit
// left out here is removed from the window. With neither, the hints are 0 and the size is free.
void apply_size_limits(GtkWindow* window, const std::optional<WindowSize>& min, const std::optional<WindowSize>& max) {
  GdkGeometry geometry{};
  int hints = 0;
  const int scale = window_scale(GTK_WIDGET(window));
  if (min) {
    geometry.min_width = logical(min->width, min->physical, scale);
    geometry.min_height = logical(min->height, min->physical, scale);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max) {
    geometry.max_width = logical(max->width, max->physical, scale);
    geometry.max_height = logical(max->height, max->physical, scale);
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  const std::size_t bytes = static_cast<std::size_t>(icon.width) * icon.height * 4;
  // The pixels must be exactly four bytes each with no row padding: a 32 by 32 icon needs 4096
  // bytes. Anything else is skipped without an error.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != bytes) return;
  // The bytes are copied, and the pixbuf keeps its own reference to the copy, so the icon does not
  // depend on the settings staying alive.
  GBytes* data = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(data);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

bool offers_uri_list(GdkDragContext* context) {
  // Atoms are interned, so comparing them by value is enough. The static variant keeps the pointer
  // it is given, which suits a constant.
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Joins base, identifier and "webview", so the base /home/u/.cache with the identifier app gives
// /home/u/.cache/app/webview.
std::string data_dir(const char* base, const std::string& identifier) {
  gchar* path = g_build_filename(base, identifier.c_str(), "webview", nullptr);
  std::string out(path);
  g_free(path);
  return out;
}

// Website data holds the page's session (cookies, storage, cached pages):
// its folders are made the user's alone, also when an earlier run left them
// open to others. WebKit's own files inside follow the process's umask.
void make_private_folder(const std::string& path) {
  if (files::create_directories(path, 0700) != 0) return;
  // Check and change both go through this one descriptor, so they concern the same folder even if
  // the path is renamed in between.
  auto dir = files::open_dir(path);
  if (!dir) return;
  struct stat st {};
  // A folder with mode 0755 becomes 0700. One that belongs to another user is left alone, and so
  // is one that already has the right mode.
  if (::fstat(dir->get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700)
    (void)::fchmod(dir->get(), 0700);
}

// Completion of each script run by evaluate(). The finish call hands over either a value or an
// error, and whichever comes must be released here.
void evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  // A script that throws is the page's business; nothing waits for it here.
  if (error != nullptr) g_error_free(error);
}

// The kernel ends each argument with a zero byte, so empty arguments survive: "pavo", "" and "-x"
// arrive as pavo\0\0-x\0 and are split at offsets 0, 5 and 6. If the file can't be read the list
// is empty, which exec_again() handles.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::string own_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
  // counts as cut. The link itself is then returned, which can be executed as well.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "/proc/self/exe";
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

// The signal handlers: plain functions with GTK's signatures that hand over
// to the host on the main thread.
struct GtkHostCallbacks {
  // Removing the source is right even if a job posts again: drain_inbox() has cleared the source
  // id by then, so that post adds a new source.
  static gboolean inbox(gpointer self) {
    static_cast<GtkHost*>(self)->drain_inbox();
    return G_SOURCE_REMOVE;
  }

  static gboolean deferred(gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    // Cleared before the jobs run, because this source is removed on return. A job that opens a
    // dialog stops the drain, and modal_end() can schedule the next one only if the id is 0.
    host->deferred_source_ = 0;
    host->drain_deferred();
    return G_SOURCE_REMOVE;
  }

  // GLib calls this from the main loop and not inside the real signal handler, so ordinary code
  // may run. The source stays, so a second signal still works after an exit was prevented.
  static gboolean unix_signal(gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    host->run_app([host] { host->exit_request(std::nullopt); });
    return G_SOURCE_CONTINUE;
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkHost::Window*>(data);
    GtkHost* host = w->host;
    // The event goes first, and both steps pass through run_app(), so listeners hear of the
    // request before the exit is decided, also when a dialog delays both.
    host->emit_window_event(*w, WindowEvent{WindowEvent::Kind::close_requested, {}});
    host->run_app([host] { host->exit_request(std::nullopt); });
    return TRUE;  // the window stays until the application exits
  }

  // Compares with the stored geometry, then stores the new one before any event goes out. From 800
  // by 600 at (10, 10) to 900 by 600 at the same place, only "resized" is sent. FALSE lets GTK go
  // on with its own handling, which lays out the window.
  static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<GtkHost::Window*>(data);
    const bool moved = !w->has_geometry || event->x != w->x || event->y != w->y;
    const bool resized = !w->has_geometry || event->width != w->width || event->height != w->height;
    w->x = event->x;
    w->y = event->y;
    w->width = event->width;
    w->height = event->height;
    w->has_geometry = true;
    if (resized) w->host->emit_window_event(*w, WindowEvent{WindowEvent::Kind::resized, {}});
    if (moved) w->host->emit_window_event(*w, WindowEvent{WindowEvent::Kind::moved, {}});
    return FALSE;
  }

  // Serves both gaining and losing the focus; the event does not say which.
  static gboolean focus(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkHost::Window*>(data);
    w->host->emit_window_event(*w, WindowEvent{WindowEvent::Kind::focus_changed, {}});
    return FALSE;
  }

  static void scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<GtkHost::Window*>(data);
    w->host->emit_window_event(*w, WindowEvent{WindowEvent::Kind::scale_factor_changed, {}});
  }

  // The page has no business writing files: a download (a link with a
  // download name, an attachment) would otherwise land in the user's
  // folders without asking.
  static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  static void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<GtkHost::Window*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only strings are taken from the page; other values are dropped without an answer.
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    if (text == nullptr) return;
    // The text is lent for this call and freed right after it, so whatever is kept must be copied
    // out.
    w->host->on_bridge_message(*w, text);
    g_free(text);
  }

  // A drag from outside the application that offers files is the
  // window's; every other drag (one inside the page, text, images) is left
  // to the web view.
  static bool is_window_drag(GtkHost::Window& w, GdkDragContext* context) {
    // GTK knows a source widget only for drags that began in this process, so null means the drag
    // came from outside.
    return w.drag_drop && gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
  }

  static void cancel_leave(GtkHost::Window& w) {
    if (w.leave_source != 0) {
      g_source_remove(w.leave_source);
      w.leave_source = 0;
    }
  }

  // The pending "left" is cancelled too, as it would otherwise report the end of a drag that is no
  // longer tracked.
  static void forget_drag(GtkHost::Window& w) {
    cancel_leave(w);
    if (w.drag != nullptr) g_object_unref(w.drag);
    w.drag = nullptr;
  }

  static gboolean drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto& w = *static_cast<GtkHost::Window*>(data);
    // FALSE passes the drag on to the web view's own handler; TRUE at the end keeps it from there.
    if (!is_window_drag(w, context)) return FALSE;
    cancel_leave(w);
    // A context not seen before means "entered", the same one again means "over". The reference
    // held on it keeps its address from being reused, so comparing pointers is reliable.
    if (w.drag != context) {
      forget_drag(w);
      w.drag = GDK_DRAG_CONTEXT(g_object_ref(context));
      w.host->emit_window_event(w, WindowEvent{WindowEvent::Kind::drag_entered, {}});
    } else {
      w.host->emit_window_event(w, WindowEvent{WindowEvent::Kind::drag_over, {}});
    }
    // Tells the source that a copy would be accepted here; GTK expects this answer for a motion
    // that is handled.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static gboolean left_later(gpointer data) {
    auto& w = *static_cast<GtkHost::Window*>(data);
    // The id is cleared first so that forget_drag() does not try to remove the source that is
    // running right now.
    w.leave_source = 0;
    forget_drag(w);
    w.host->emit_window_event(w, WindowEvent{WindowEvent::Kind::drag_left, {}});
    return G_SOURCE_REMOVE;
  }

  static void drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto& w = *static_cast<GtkHost::Window*>(data);
    if (w.drag != context) return;
    // The web view was not told of this drag, so it must not hear of its end either.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    cancel_leave(w);
    // Left to an idle callback so that a drop following directly can still cancel it. Window
    // pointers are valid there because teardown cancels it through forget_drag().
    w.leave_source = g_idle_add(left_later, &w);
  }

  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto& w = *static_cast<GtkHost::Window*>(data);
    if (!is_window_drag(w, context)) return FALSE;
    cancel_leave(w);
    // A drop whose data never came gives way to the new one; its reference is released here.
    if (w.drop != nullptr) g_object_unref(w.drop);
    w.drop = GDK_DRAG_CONTEXT(g_object_ref(context));
    // The data comes later through drag_data(), which recognizes it by the context stored above.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
  }

  static void drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                        guint time, gpointer data) {
    auto& w = *static_cast<GtkHost::Window*>(data);
    // Data the web view asked for itself has another context and goes through untouched.
    if (w.drop != context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::filesystem::path> paths;
    const gint length = gtk_selection_data_get_length(selection);
    const guchar* bytes = gtk_selection_data_get_data(selection);
    if (length > 0 && bytes != nullptr) {
      paths = webview_bridge::paths_of_uri_list(
          std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    }
    // Success is reported only if at least one path was found, and the source is told not to
    // delete anything. The "dropped" event below is sent even with an empty list, so that
    // listeners see the drag end.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    g_object_unref(w.drop);
    w.drop = nullptr;
    forget_drag(w);
    w.host->emit_window_event(w, WindowEvent{WindowEvent::Kind::dropped, std::move(paths)});
  }
};

GtkHost::GtkHost()
    : dialogs_(GtkDialogs::Hooks{
          [this] { return on_main_thread(); },
          [this]() -> GtkWindow* {
            // Dialogs get the first window in the map's order as their parent, or none if there is
            // no window.
            for (const auto& [label, w] : windows_) {
              if (w->window != nullptr) return GTK_WINDOW(w->window);
            }
            return nullptr;
          },
          [this] { modal_begin(); },
          [this] { modal_end(); },
      }) {}

// Normally run() has done its teardown already, and this one applies only if run() was left early.
// The shared web context goes last, after the views that use it.
GtkHost::~GtkHost() {
  stop_runtime();
  if (is_running()) teardown();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

// Checks everything before it marks the host as built, so a failed call may be repeated. The
// calling thread becomes the main thread, and run() refuses any other.
std::expected<void, std::string> GtkHost::build(HostSettings settings) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (built_) return std::unexpected("the application is already built");
  }
  std::set<std::string, std::less<>> labels;
  for (const WindowSettings& w : settings.windows) {
    // Labels are the keys of the window map, so an empty or repeated one is refused before any
    // window exists.
    if (w.label.empty() || !labels.insert(w.label).second)
      return std::unexpected("window label `" + w.label + "` is empty or used twice");
  }
  // Set before GTK starts, since GDK takes the window class from the program name.
  if (settings.use_identifier_as_application_id && !settings.identifier.empty())
    g_set_prgname(settings.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  // GTK takes the user's locale for its texts; numbers keep the C form, so
  // that nothing the application writes or parses depends on the locale.
  std::setlocale(LC_NUMERIC, "C");
  // GLib takes the application's name once per process.
  static std::once_flag named;
  if (!settings.product_name.empty())
    std::call_once(named, [&] { g_set_application_name(settings.product_name.c_str()); });
  // Arguments and path are read now and not at the restart: if the program file is replaced
  // meanwhile, the kernel would mark the link's target as deleted, and that name could not be
  // started.
  argv_ = own_arguments();
  executable_ = own_executable();
  set_settings(std::move(settings));
  std::lock_guard<std::mutex> lock(mutex_);
  main_thread_ = std::this_thread::get_id();
  built_ = true;
  return {};
}

// Returns the exit code, or 101 if the host is not built, already runs, is on the wrong thread, or
// setup fails.
int GtkHost::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built_ || running_ || main_thread_ != std::this_thread::get_id()) return 101;
    // From here on post() accepts work; it stays in the inbox until a main loop runs.
    running_ = true;
  }
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, GtkHostCallbacks::unix_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGINT, GtkHostCallbacks::unix_signal, this));
  for (const WindowSettings& w : settings().windows) {
    if (w.create_at_start) create_window(w);
  }
  // Runs after the windows are made, so setup can already find them and add listeners.
  if (!run_setup()) {
    teardown();
    return 101;
  }
  RunEvent ready = RunEvent::ready();
  emit_run_event(ready);
  // A dialog during setup or "ready" runs a loop of its own, in which an exit may be decided. The
  // main loop must not start then, as nothing would quit it.
  if (!exit_code_) gtk_main();

  const int code = exit_code_.value_or(0);
  RunEvent exit = RunEvent::exit(code);
  // Sent before teardown, while the windows and their labels still exist.
  emit_run_event(exit);
  teardown();
  // Comes back only if the new program could not be started; the code is then returned as usual.
  if (restart_) exec_again();
  return code;
}

bool GtkHost::is_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// False for every thread until build() has succeeded.
bool GtkHost::on_main_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return built_ && main_thread_ == std::this_thread::get_id();
}

// Builds a window from its settings, connects its signals, loads the page and only then registers
// it. The label must be new: the map would not take a second entry, and the signals would be left
// with a freed pointer.
void GtkHost::create_window(const WindowSettings& s) {
  auto w = std::make_unique<Window>();
  w->host = this;
  w->label = s.label;
  w->origin = webview_bridge::origin_of(s.url);
  w->drag_drop = s.drag_drop;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, s.title.c_str());
  // The window is not realized yet, so its size is worked out with the monitor's scale.
  const int scale = monitor_scale();
  gtk_window_set_default_size(gw, logical(s.inner_size.width, s.inner_size.physical, scale),
                              logical(s.inner_size.height, s.inner_size.physical, scale));
  apply_size_limits(gw, s.min_inner_size, s.max_inner_size);
  if (s.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(gw, s.resizable);
  gtk_window_set_deletable(gw, s.closable);
  gtk_window_set_decorated(gw, s.decorations);
  gtk_window_set_keep_above(gw, s.always_on_top);
  gtk_window_set_focus_on_map(gw, s.focused);
  gtk_window_set_accept_focus(gw, TRUE);
  if (s.maximized) gtk_window_maximize(gw);
  if (s.fullscreen) gtk_window_fullscreen(gw);
  set_icon(gw, settings().icon);

  // Website data lives in the user's data and cache folders and persists
  // between runs, unless the window is private.
  WebKitWebContext* context = nullptr;
  if (s.incognito) {
    // Each private window gets its own context kept in memory, so private windows share no cookies
    // with each other or with the rest.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_signal_connect(context, "download-started", G_CALLBACK(GtkHostCallbacks::download_started), nullptr);
  } else {
    // Made for the first window that is not private and then shared, so those windows have one
    // session.
    if (web_context_ == nullptr) {
      const std::string identifier =
          settings().identifier.empty() ? std::string(g_get_prgname()) : settings().identifier;
      const std::string data = data_dir(g_get_user_data_dir(), identifier);
      const std::string cache = data_dir(g_get_user_cache_dir(), identifier);
      // Done before the data manager is created, so WebKit finds its folders already closed to
      // others.
      make_private_folder(data);
      make_private_folder(cache);
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      gchar* cookies = g_build_filename(data.c_str(), "cookies.sqlite", nullptr);
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies,
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      g_free(cookies);
      web_context_ = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
      g_signal_connect(web_context_, "download-started", G_CALLBACK(GtkHostCallbacks::download_started), nullptr);
    }
    // Takes a reference of its own, so that the one release after the view is created fits both
    // branches.
    context = WEBKIT_WEB_CONTEXT(g_object_ref(web_context_));
  }

  // The bridge: the page's script and the relay, both in the top frame only,
  // and the handler that only the relay's world can reach.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // A script world has its own globals but shares the page's document, so the page can't reach the
  // relay's variables.
  const std::string world(webview_bridge::kWorldName);
  WebKitUserScript* page = webkit_user_script_new(webview_bridge::page_script().c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      webview_bridge::relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  const std::string detail = "script-message-received::" + std::string(webview_bridge::kHandlerName);
  // Connected before the handler is registered, so that no message can arrive unheard.
  g_signal_connect(content, detail.c_str(), G_CALLBACK(GtkHostCallbacks::script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_in_world(
      content, std::string(webview_bridge::kHandlerName).c_str(), world.c_str());

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, !s.javascript_disabled);
  // Developer tools stay off unless the settings ask for them.
  webkit_settings_set_enable_developer_extras(web_settings, s.devtools.value_or(false));
#ifdef PAVO_TEST_PAGE_OVERRIDE
  // Test builds show the page's console on standard output, which the
  // end-to-end test keeps beside its verdict.
  if (std::getenv("PAVO_TEST_PAGE_FILE") != nullptr)
    webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
#endif

  // The context and the content manager can be set only at construction, hence the general
  // constructor. The view takes its own references, and the local ones are released below.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", web_settings, nullptr));
  g_object_unref(web_settings);
  g_object_unref(content);
  g_object_unref(context);
  w->view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);

  // Connected before the window is shown, so that the first configure event is not missed.
  g_signal_connect(window, "delete-event", G_CALLBACK(GtkHostCallbacks::delete_event), w.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(GtkHostCallbacks::configure), w.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(GtkHostCallbacks::focus), w.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(GtkHostCallbacks::focus), w.get());
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(GtkHostCallbacks::scale_changed), w.get());
  g_signal_connect(view, "drag-motion", G_CALLBACK(GtkHostCallbacks::drag_motion), w.get());
  g_signal_connect(view, "drag-leave", G_CALLBACK(GtkHostCallbacks::drag_leave), w.get());
  g_signal_connect(view, "drag-drop", G_CALLBACK(GtkHostCallbacks::drag_drop), w.get());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(GtkHostCallbacks::drag_data), w.get());

  load_start_page(*w, s);
  gtk_widget_show(view);
  if (s.visible) gtk_widget_show(window);
  gtk_widget_grab_focus(view);

  {
    // Other threads look up labels in this copy, as the window map itself is for the main thread.
    // A script posted between these two steps still finds its window, because it runs on this
    // thread later.
    std::lock_guard<std::mutex> lock(mutex_);
    labels_.insert(s.label);
  }
  windows_.emplace(s.label, std::move(w));
}

void GtkHost::load_start_page(Window& w, const WindowSettings& s) {
#ifdef PAVO_TEST_PAGE_OVERRIDE
  // Test builds only: the page's content comes from a local file but is
  // shown at the configured address, so that it has the hosted page's
  // origin without a network. A shipped build has no such path.
  if (const char* file = std::getenv("PAVO_TEST_PAGE_FILE"); file != nullptr && file[0] != '\0') {
    std::ifstream in(file, std::ios::binary);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.is_open() && !in.bad()) {
      webkit_web_view_load_html(w.view, html.c_str(), s.url.c_str());
      return;
    }
    // After the message the configured address is loaded as usual.
    diag::line("PAVO test page could not be read: " + diag::escape(file));
  }
#endif
  webkit_web_view_load_uri(w.view, s.url.c_str());
}

// Takes no lock and must be called on the main thread. The pointer is good until teardown, so
// delayed work keeps the label and looks it up again.
GtkHost::Window* GtkHost::find_window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkHost::has_webview_window(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return labels_.contains(label);
}

bool GtkHost::add_window_listener(std::string_view label, WindowListener listener) {
  // Calls from other threads are refused in the same way as an unknown label.
  Window* w = on_main_thread() ? find_window(label) : nullptr;
  if (w == nullptr || !listener) return false;
  w->listeners.push_back(std::move(listener));
  return true;
}

void GtkHost::emit_window_event(Window& w, WindowEvent event) {
  // Carries the label and not the window, since a dialog may delay the event until the window is
  // gone.
  run_app([this, label = w.label, event = std::move(event)] {
    Window* window = find_window(label);
    if (window == nullptr) return;
    // A copy, because a listener may add another one, and the growing vector would invalidate the
    // loop.
    const std::vector<WindowListener> listeners = window->listeners;
    for (const WindowListener& listener : listeners) listener(event);
  });
}

// ---- Work for the main thread ---------------------------------------------------

bool GtkHost::post(Job job, bool app) {
  // The running flag is tested and the job queued under one lock, so teardown cannot slip in
  // between and leave a job behind. False means the job was destroyed without running.
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) {
    lock.unlock();
    job = nullptr;  // released outside the lock: it may wake a waiter
    return false;
  }
  inbox_.push_back(Posted{std::move(job), app});
  // One source serves the whole inbox: three posts before the loop turns give one drain. The
  // priority is above that of ordinary idle work, so redrawing does not hold jobs up.
  if (inbox_source_ == 0) inbox_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, GtkHostCallbacks::inbox, this, nullptr);
  return true;
}

bool GtkHost::post_to_main(Job job) { return post(std::move(job), true); }

void GtkHost::drain_inbox() {
  std::deque<Posted> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The jobs are taken out so that they run without the lock; one that posts again would
    // otherwise block on it.
    jobs.swap(inbox_);
    inbox_source_ = 0;
  }
  for (Posted& posted : jobs) {
    // Application work may have to wait for a dialog; the rest, such as scripts for a page, runs
    // at once.
    if (posted.app) {
      run_app(std::move(posted.job));
      continue;
    }
    try {
      posted.job();
    } catch (const std::exception& e) {
      // An exception must not travel through GLib's C frames, so it ends here and the next job
      // still runs.
      diag::line("PAVO main-thread job failed: " + diag::escape(e.what()));
    }
  }
}

void GtkHost::run_app(Job job) {
  // Behind a dialog, or behind work that waited for one, in order.
  if (modal_depth_ > 0 || !deferred_.empty()) {
    // The queue counts as well as the dialog: if A waits and the dialog has just closed, B
    // arriving before the idle callback goes behind A.
    deferred_.push_back(std::move(job));
    if (modal_depth_ == 0 && deferred_source_ == 0) deferred_source_ = g_idle_add(GtkHostCallbacks::deferred, this);
    return;
  }
  try {
    job();
  } catch (const std::exception& e) {
    diag::line("PAVO main-thread job failed: " + diag::escape(e.what()));
  }
}

void GtkHost::drain_deferred() {
  // The depth is tested before each job, as one of them may open a dialog; the remaining jobs then
  // keep their places.
  while (modal_depth_ == 0 && !deferred_.empty()) {
    Job job = std::move(deferred_.front());
    // Removed before it runs, so that a nested loop inside the job does not meet it again.
    deferred_.pop_front();
    try {
      job();
    } catch (const std::exception& e) {
      diag::line("PAVO main-thread job failed: " + diag::escape(e.what()));
    }
  }
}

// A count and not a flag: with two dialogs open, closing one leaves the application's work
// waiting.
void GtkHost::modal_begin() { ++modal_depth_; }

void GtkHost::modal_end() {
  if (modal_depth_ > 0) --modal_depth_;
  // The waiting work starts from the loop and not from here, so the code that closed the dialog
  // finishes first. After teardown no source may be added, since nothing would remove it.
  if (modal_depth_ == 0 && !deferred_.empty() && deferred_source_ == 0 && is_running())
    deferred_source_ = g_idle_add(GtkHostCallbacks::deferred, this);
}

// ---- Scripts and the bridge --------------------------------------------------------

void GtkHost::evaluate(Window& w, const std::string& script, bool in_bridge_world) {
  const std::string world(webview_bridge::kWorldName);
  // Scripts for the relay's world skip the origin test below; answers take this way.
  if (in_bridge_world) {
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, evaluated, nullptr);
    return;
  }
  // The window may have left the start page's origin since the script was
  // made: what the native side tells the page (dropped folders, changed
  // files) is for that origin alone.
  if (!w.origin) return;
  // The test is made part of the script, so it is done in the document that actually runs it and
  // not in the one shown when the script was sent.
  const std::string guarded = webview_bridge::only_in_origin(*w.origin, script);
  webkit_web_view_evaluate_javascript(w.view, guarded.data(), static_cast<gssize>(guarded.size()), nullptr, nullptr,
                                      nullptr, evaluated, nullptr);
}

// Success means the script was handed over, not that it ran: its result is dropped, and from
// another thread the window may be gone by the time the job runs. The job does not wait for
// dialogs.
std::expected<void, std::string> GtkHost::eval(std::string_view webview_label, std::string script) {
  if (on_main_thread()) {
    if (!is_running()) return std::unexpected("the event loop has ended");
    Window* w = find_window(webview_label);
    if (w == nullptr) return std::unexpected("webview `" + std::string(webview_label) + "` not found");
    evaluate(*w, script, false);
    return {};
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return std::unexpected("the event loop has ended");
    if (!labels_.contains(webview_label))
      return std::unexpected("webview `" + std::string(webview_label) + "` not found");
  }
  const bool posted = post(
      [this, label = std::string(webview_label), script = std::move(script)] {
        if (Window* w = find_window(label)) evaluate(*w, script, false);
      },
      false);
  if (!posted) return std::unexpected("the event loop has ended");
  return {};
}

// The path of a call: the text is parsed, turned into a call with a responder, and dispatched as
// application work. A message that can't be parsed is logged and gets no reply.
void GtkHost::on_bridge_message(Window& w, std::string_view text) {
  auto message = webview_bridge::parse_message(text);
  if (!message) {
    diag::line("PAVO bridge message ignored: " + diag::escape(message.error()));
    return;
  }
  IpcCall call;
  call.command = std::move(message->command);
  call.args = std::move(message->args);
  call.caller.window_label = w.label;
  call.caller.webview_label = w.label;
  call.caller.local_page = false;
  call.caller.url = std::move(message->url);
  // The responder may outlive the window, so it keeps the label, the document and the call's id,
  // by which the reply finds its way back.
  call.responder = Responder([this, label = w.label, document = std::move(message->document),
                              id = message->id](Reply reply) mutable {
    answer(label, std::move(document), id, std::move(reply));
  });
  run_app([this, call = std::move(call)]() mutable { dispatch(std::move(call)); });
}

// May be called on any thread. A reply that comes after the run has ended, or for a window that is
// gone, is dropped.
void GtkHost::answer(const std::string& label, std::string document, std::uint64_t id, Reply reply) {
  std::string script = webview_bridge::answer_script(document, id, reply);
  if (on_main_thread()) {
    if (!is_running()) return;
    if (Window* w = find_window(label)) evaluate(*w, script, true);
    return;
  }
  post(
      [this, label, script = std::move(script)] {
        if (Window* w = find_window(label)) evaluate(*w, script, true);
      },
      false);
}

// ---- Exit and restart --------------------------------------------------------------

void GtkHost::request_exit(std::optional<int> code) {
  // Posted even from the main thread, so the caller returns before the exit is decided. Before
  // run() it has no effect.
  post([this, code] { exit_request(code); }, true);
}

void GtkHost::request_restart() {
  post(
      [this] {
        // A restart does not ask through an exit request, so it can't be prevented. run() reads
        // the flag after teardown.
        restart_ = true;
        finish(0);
      },
      true);
}

// No code means that the user or the system asked, by closing a window or by a signal; it ends as
// 0. A listener may prevent either kind.
void GtkHost::exit_request(std::optional<int> code) {
  RunEvent request = RunEvent::exit_requested(code);
  emit_run_event(request);
  if (!request.exit_prevented()) finish(code.value_or(0));
}

void GtkHost::finish(int code) {
  // The first code stays: after finish(3) a later finish(0) changes nothing.
  if (!exit_code_) exit_code_ = code;
  // Outside a loop there is nothing to quit; run() sees the code before it would enter one.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkHost::teardown() {
  std::deque<Posted> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the same lock that empties the inbox, so later posts are refused and nothing
    // new comes in behind this.
    running_ = false;
    dropped.swap(inbox_);
    if (inbox_source_ != 0) g_source_remove(inbox_source_);
    inbox_source_ = 0;
    labels_.clear();
  }
  // Dropped work releases its waiters and rejects its calls; nothing of it
  // reaches a page any more.
  dropped.clear();
  std::deque<Job> waiting;
  // Moved out before they are destroyed, so that the queue is already empty if a job's destructor
  // calls back into the host.
  waiting.swap(deferred_);
  waiting.clear();
  if (deferred_source_ != 0) g_source_remove(deferred_source_);
  deferred_source_ = 0;
  for (const guint source : signal_sources_) g_source_remove(source);
  signal_sources_.clear();

  // With the map emptied first, listeners called below find no window that is half gone.
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, w] : windows) {
    const WindowEvent destroyed{WindowEvent::Kind::destroyed, {}};
    // Called directly: emit_window_event() would look the label up and find nothing.
    for (const WindowListener& listener : w->listeners) listener(destroyed);
    GtkHostCallbacks::forget_drag(*w);
    if (w->drop != nullptr) g_object_unref(w->drop);
    w->drop = nullptr;
    // Handlers go before the window is destroyed, because destroying it can still send signals.
    // The content manager is reached through the view, so it must come before that too.
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w.get());
    gtk_widget_destroy(w->window);
  }
}

// Replaces the process with a fresh start of the same program and arguments. Descriptors from 3
// upward are only marked to close on exec, so they still work if the start fails and the message
// below is written.
void GtkHost::exec_again() {
  // Nothing of this run goes on in the new one: the pools stop, buffered
  // output is written, and no descriptor is inherited.
  stop_runtime();
  // Replacing the process discards what stdio still holds in memory.
  std::fflush(nullptr);
  // A program expects at least its own name as the first argument.
  if (argv_.empty()) argv_.push_back(executable_);
  // The pointers lead into the strings of argv_, which must stay unchanged until the call; the
  // list has to end with null.
  std::vector<char*> args;
  args.reserve(argv_.size() + 1);
  for (std::string& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable_.c_str(), args.data());
  diag::line(std::string("PAVO restart failed: ") + std::strerror(errno));
}

// ---- The framework's window commands -------------------------------------------------

std::expected<void, std::string> GtkHost::set_window_size(std::string_view label, WindowSize size) {
  // The lookup takes no lock, so these commands belong on the main thread.
  Window* w = find_window(label);
  if (w == nullptr) return std::unexpected("window not found");
  // At scale 2 a physical size of 1600 by 1200 is set as 800 by 600; a logical size is used as
  // given.
  const int scale = window_scale(w->window);
  gtk_window_resize(GTK_WINDOW(w->window), logical(size.width, size.physical, scale),
                    logical(size.height, size.physical, scale));
  return {};
}

// No size removes the minimum.
std::expected<void, std::string> GtkHost::set_window_min_size(std::string_view label,
                                                              std::optional<WindowSize> size) {
  Window* w = find_window(label);
  if (w == nullptr) return std::unexpected("window not found");
  std::optional<WindowSize> max;
  // The maximum is fetched from the settings and passed along, because setting the minimum alone
  // would clear it.
  for (const WindowSettings& s : settings().windows) {
    if (s.label == label) max = s.max_inner_size;
  }
  apply_size_limits(GTK_WINDOW(w->window), size, max);
  return {};
}

}  // namespace pavo::platform
