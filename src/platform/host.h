// The webview application host: one window with a web view on the hosted
// page, a named-command bridge guarded by an access check, script
// evaluation, window events, managed state, a setup step, run events with
// exit prevention, exit, restart, and posting work to the main thread.
//
// The host is what the application is built on; the application handle that
// commands and subsystems receive is a `Host&`. A GTK/WebKitGTK host runs the
// real window; the headless host in platform/fake serves tests and the IPC
// test driver. What every host shares (the access check, the framework's
// window commands, routing to the command table) is implemented here once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/dialogs.h"
#include "platform/runtime.h"

namespace pavo::platform {

// Where a call comes from, as the bridge learned it.
struct CallerInfo {
  std::string window_label;
  std::string webview_label;
  // True for a page that the application serves from its own assets.
  bool local_page = false;
  // Full URL of the frame that made the call: the calling frame's own
  // document, not the top-level page, so that a frame of another origin
  // embedded in the hosted page is judged by its own origin.
  std::string url;
};

// One answer to a pending call of the page.
struct Reply {
  enum class Kind { value, error, binary };
  Kind kind = Kind::value;
  json::OrderedJson value;  // Kind::value
  std::string text;         // Kind::error: the rejection string; Kind::binary: the raw bytes

  static Reply json(json::OrderedJson v) { return Reply{Kind::value, std::move(v), {}}; }
  static Reply json(const json::Json& v) { return Reply{Kind::value, json::OrderedJson(v), {}}; }
  static Reply null() { return Reply{Kind::value, json::OrderedJson(nullptr), {}}; }
  static Reply error(std::string text) { return Reply{Kind::error, json::OrderedJson(), std::move(text)}; }
  static Reply binary(std::string bytes) { return Reply{Kind::binary, json::OrderedJson(), std::move(bytes)}; }
};

// Carries exactly one reply back to the page, from any thread. A responder
// that is destroyed unanswered (its task was dropped, or failed on the way)
// rejects the call, so that no page promise waits forever.
class Responder {
 public:
  using Sink = std::move_only_function<void(Reply)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The first reply goes to the page; later ones are ignored.
  void reply(Reply reply);
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// One named call from the page.
struct IpcCall {
  std::string command;  // as the page sent it
  std::string args;     // the arguments object as JSON text, as the page sent it
  CallerInfo caller;
  Responder responder;
};

// Answers whether it took the call. A call it does not take is left as it
// was, and the host rejects it as an unknown command.
using InvokeHandler = std::function<bool(IpcCall&)>;

// The framework's access check: may this caller call this command at all?
using AccessCheck = std::function<bool(std::string_view command, const CallerInfo& caller)>;

struct WindowEvent {
  enum class Kind {
    drag_entered,
    drag_over,
    drag_left,
    dropped,  // a completed drop; `paths` holds the dropped files and folders
    resized,
    moved,
    focus_changed,
    close_requested,
    scale_factor_changed,
    theme_changed,
    destroyed,
  };
  Kind kind = Kind::resized;
  std::vector<std::filesystem::path> paths;
};
using WindowListener = std::function<void(const WindowEvent&)>;

class Host;

// Events of the application's run loop.
class RunEvent {
 public:
  enum class Kind { ready, exit_requested, exit };

  static RunEvent ready() { return RunEvent(Kind::ready, std::nullopt); }
  static RunEvent exit_requested(std::optional<int> code) { return RunEvent(Kind::exit_requested, code); }
  static RunEvent exit(int code) { return RunEvent(Kind::exit, code); }

  Kind kind() const { return kind_; }
  // The code an exit request carries, if any.
  std::optional<int> exit_code() const { return code_; }
  // Holds an exit request back; only meaningful for `exit_requested`.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};
using RunEventHandler = std::function<void(Host&, RunEvent&)>;

// Runs once on the main thread when the loop is ready; an error ends the
// application with "Failed to setup app: " and its text.
using SetupStep = std::function<std::expected<void, std::string>(Host&)>;

struct WindowSize {
  bool physical = false;  // logical pixels unless set
  double width = 0;
  double height = 0;
};

// One window of the configuration, with the settings a host honours.
struct WindowSettings {
  std::string label;
  bool create_at_start = true;
  std::string url;  // the start page
  std::string title;
  WindowSize inner_size;
  std::optional<WindowSize> min_inner_size;
  std::optional<WindowSize> max_inner_size;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focused = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool drag_drop = true;     // file drops reach the application as window events
  bool incognito = false;    // website data persists in the web view's default store
  bool zoom_hotkeys = false;
  bool javascript_disabled = false;
  std::optional<bool> devtools;  // unset: the host's default
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // row by row, four bytes per pixel
};

// What the application hands the host to build from.
struct HostSettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  WindowIcon icon;
  bool use_identifier_as_application_id = false;
  AccessCheck access_check;  // no check means every call is refused
};

class Host {
 public:
  Host();
  virtual ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- Wiring, before `build` -------------------------------------------

  // Registers one managed state object per type. Registering a type twice is
  // a programming error that stops the process.
  template <typename T>
  void manage(std::shared_ptr<T> state);
  // The managed state of a type; asking for one that was never registered is
  // a programming error that stops the process.
  template <typename T>
  T& state() const {
    return *shared_state<T>();
  }
  template <typename T>
  std::shared_ptr<T> shared_state() const;
  template <typename T>
  bool has_state() const;

  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void set_setup(SetupStep setup) { setup_ = std::move(setup); }
  void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

  // ---- Life ----------------------------------------------------------------

  // Builds the application from the settings; an error text when it cannot.
  virtual std::expected<void, std::string> build(HostSettings settings) = 0;
  // Runs the event loop on the calling thread, which becomes the main thread,
  // until the application exits; answers the exit status. The windows marked
  // for start-up are created, then the setup step runs (its failure ends the
  // run with status 101), then the ready event goes to the run-event handler.
  virtual int run() = 0;

  // ---- Any thread ------------------------------------------------------------

  // Hands a script to the web view with this label for evaluation. Fails when
  // there is no such web view or the loop no longer runs.
  virtual std::expected<void, std::string> eval(std::string_view webview_label, std::string script) = 0;
  // Queues work for the main thread; false when the loop no longer runs.
  virtual bool post_to_main(Job job) = 0;
  virtual bool on_main_thread() const = 0;
  // Asks the application to exit; the request goes through the run-event
  // handler, which may hold it back. Without a code the status is 0.
  virtual void request_exit(std::optional<int> code) = 0;
  // Asks the application to start again as a fresh process.
  virtual void request_restart() = 0;

  // ---- Main thread --------------------------------------------------------------

  // True when a window with this label exists and holds exactly one web view
  // with the same label.
  virtual bool has_webview_window(std::string_view label) const = 0;
  // Adds a listener for every event of the window with this label.
  virtual bool add_window_listener(std::string_view label, WindowListener listener) = 0;
  // The native dialogs; their methods run on the main thread only.
  virtual Dialogs& dialogs() = 0;

  Runtime& runtime() { return *runtime_; }

 protected:
  // Routes one call from the page: the access check, then the framework's
  // window commands, then the invoke handler; every refusal is answered here.
  void dispatch(IpcCall call);
  // The setup step; on failure writes "Failed to setup app: <text>" and
  // answers false.
  bool run_setup();
  // Passes a run event to the handler, if one is set.
  void emit_run_event(RunEvent& event);

  const HostSettings& settings() const { return settings_; }
  void set_settings(HostSettings settings) { settings_ = std::move(settings); }

  // The framework's window commands, done by the concrete host.
  virtual std::expected<void, std::string> set_window_size(std::string_view label, WindowSize size) = 0;
  virtual std::expected<void, std::string> set_window_min_size(std::string_view label,
                                                               std::optional<WindowSize> size) = 0;

  // Stops the pools. Concrete hosts call it first in their destructor, so
  // that no task outlives the parts of the host it may use.
  void stop_runtime() { runtime_->shutdown(); }

  // Drops the host's references to its managed states. A concrete host calls
  // it in its destructor after the loop is closed, so that a state's own
  // threads (a folder watcher telling the page) end while every part of the
  // host they call is still alive.
  void release_managed_states();

 private:
  void dispatch_window_command(IpcCall& call);
  [[noreturn]] static void state_misuse(const char* what, const char* type);

  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  InvokeHandler invoke_handler_;
  SetupStep setup_;
  RunEventHandler run_event_handler_;
  HostSettings settings_;
  std::unique_ptr<Runtime> runtime_;
};

template <typename T>
void Host::manage(std::shared_ptr<T> state) {
  std::lock_guard<std::mutex> lock(states_mutex_);
  if (!state || !states_.emplace(std::type_index(typeid(T)), std::move(state)).second)
    state_misuse("managed state registered twice", typeid(T).name());
}

template <typename T>
std::shared_ptr<T> Host::shared_state() const {
  std::lock_guard<std::mutex> lock(states_mutex_);
  auto it = states_.find(std::type_index(typeid(T)));
  if (it == states_.end()) state_misuse("managed state used before it was registered", typeid(T).name());
  return std::static_pointer_cast<T>(it->second);
}

template <typename T>
bool Host::has_state() const {
  std::lock_guard<std::mutex> lock(states_mutex_);
  return states_.contains(std::type_index(typeid(T)));
}

// Runs `f` on the main thread and waits for its value: a worker posts the
// work and blocks on a one-slot channel until the main thread has run it. On
// the main thread itself `f` runs at once. Nothing comes back when the loop
// no longer runs or `f` failed with an exception.
template <typename F>
auto run_on_main(Host& host, F&& f) -> std::optional<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(!std::is_void_v<R>, "run_on_main needs a value to hand back");
  if (host.on_main_thread()) {
    try {
      return std::optional<R>(f());
    } catch (...) {
      return std::nullopt;
    }
  }
  OneSlot<R> slot;
  const bool posted = host.post_to_main([fn = std::decay_t<F>(std::forward<F>(f)), out = slot.sender()]() mutable {
    try {
      out.send(fn());
    } catch (...) {
      // The sender closes empty: the waiting side sees nothing.
    }
  });
  if (!posted) return std::nullopt;
  return slot.wait();
}

}  // namespace pavo::platform
