// The application host on GTK 3 and WebKitGTK: the main loop on the thread
// that builds and runs the host, one top-level window with one web view per
// configured window, the command bridge of webview_bridge.h, script
// evaluation from any thread, file drops onto the window, close requests and
// SIGTERM/SIGINT as exit requests that the run-event handler may hold back,
// exit with a code, restart by executing the program again, and the native
// dialogs of gtk_dialogs.h.
//
// While a modal dialog runs its nested loop, the work that the application
// gives the main thread (calls from the page, posted jobs, window events,
// exit requests) waits in a queue and runs once the dialog has closed, so no
// command ever runs inside another's dialog.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/linux/gtk_dialogs.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace pavo::platform {

class GtkHost final : public Host {
 public:
  GtkHost();
  ~GtkHost() override;

  // Opens the display; an error text when there is none.
  std::expected<void, std::string> build(HostSettings settings) override;
  int run() override;

  std::expected<void, std::string> eval(std::string_view webview_label, std::string script) override;
  bool post_to_main(Job job) override;
  bool on_main_thread() const override;
  void request_exit(std::optional<int> code) override;
  void request_restart() override;
  bool has_webview_window(std::string_view label) const override;
  bool add_window_listener(std::string_view label, WindowListener listener) override;
  Dialogs& dialogs() override { return dialogs_; }

 protected:
  std::expected<void, std::string> set_window_size(std::string_view label, WindowSize size) override;
  std::expected<void, std::string> set_window_min_size(std::string_view label,
                                                       std::optional<WindowSize> size) override;

 private:
  struct Window;
  struct Posted {
    Job job;
    bool app = true;  // the application's work: held back while a dialog is open
  };

  // ---- main thread ----
  void create_window(const WindowSettings& settings);
  void load_start_page(Window& window, const WindowSettings& settings);
  void run_app(Job job);
  void drain_deferred();
  void modal_begin();
  void modal_end();
  void exit_request(std::optional<int> code);
  void finish(int code);
  void emit_window_event(Window& window, WindowEvent event);
  void evaluate(Window& window, const std::string& script, bool in_bridge_world);
  void on_bridge_message(Window& window, std::string_view text);
  void drain_inbox();
  bool is_running() const;
  void teardown();
  Window* find_window(std::string_view label) const;
  // Replaces the process with a fresh start of the program; comes back
  // only when that fails.
  void exec_again();

  // ---- any thread ----
  bool post(Job job, bool app);
  void answer(const std::string& label, std::string document, std::uint64_t id, Reply reply);

  // The GTK and WebKit signal handlers.
  friend struct GtkHostCallbacks;

  GtkDialogs dialogs_;

  // Guarded by mutex_: what other threads may look at or hand in.
  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  bool built_ = false;
  bool running_ = false;  // the loop runs and takes work
  std::deque<Posted> inbox_;
  unsigned inbox_source_ = 0;
  std::set<std::string, std::less<>> labels_;

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  WebKitWebContext* web_context_ = nullptr;
  int modal_depth_ = 0;
  std::deque<Job> deferred_;
  unsigned deferred_source_ = 0;
  std::vector<unsigned> signal_sources_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::vector<std::string> argv_;  // as started, for a restart
  std::string executable_;
};

}  // namespace pavo::platform
