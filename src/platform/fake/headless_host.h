// A host without a display: windows are records, the event loop is a queue
// of jobs run by the thread that calls `run`, evaluated scripts are recorded
// (and handed to a sink), and dialogs answer from a script. Tests and the
// IPC test driver feed calls and window events into it from other threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/scripted_dialogs.h"
#include "platform/host.h"

namespace pavo::platform {

class HeadlessHost final : public Host {
 public:
  HeadlessHost();
  ~HeadlessHost() override;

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

  // ---- Controls for tests and the driver (any thread but the main one) ----

  // Delivers one call as the bridge would and waits for its answer.
  Reply call(std::string command, std::string args, CallerInfo caller);
  // Delivers one call; the answer goes to the call's own responder.
  bool send(IpcCall call);
  // Delivers a window event to the window's listeners and waits until they ran.
  bool window_event(std::string_view label, WindowEvent event);
  // The hosted page in the first window, as a caller.
  CallerInfo page_caller() const;

  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  // Every script handed to a web view goes to `sink` too, as it happens.
  void on_eval(std::function<void(std::string_view label, const std::string& script)> sink);
  std::vector<std::string> evaluated() const;
  // While set, evaluation fails with this text.
  void fail_evals(std::optional<std::string> error);
  bool restart_requested() const;
  std::optional<WindowSize> window_size(std::string_view label) const;
  std::optional<WindowSize> window_min_size(std::string_view label) const;

 protected:
  std::expected<void, std::string> set_window_size(std::string_view label, WindowSize size) override;
  std::expected<void, std::string> set_window_min_size(std::string_view label,
                                                       std::optional<WindowSize> size) override;

 private:
  struct Window {
    WindowSize size;
    std::optional<WindowSize> min_size;
    std::vector<WindowListener> listeners;
  };
  void finish(int code);
  // The controls that wait for the main thread must not run on it.
  void refuse_on_main(const char* what) const;

  ScriptedDialogs dialogs_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool built_ = false;
  bool closed_ = false;
  std::optional<int> exit_code_;
  bool restart_requested_ = false;
  std::thread::id main_thread_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::string> evaluated_;
  std::optional<std::string> eval_failure_;
  std::function<void(std::string_view, const std::string&)> eval_sink_;
};

}  // namespace pavo::platform
