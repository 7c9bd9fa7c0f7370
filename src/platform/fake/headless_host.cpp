/*
 * Runs an event loop as a queue of jobs under one mutex. `build` must come first; the thread that
 * then calls `run` becomes the main thread, takes jobs in posting order and stops once an exit
 * code is set. Other threads post jobs, and `call` and `window_event` also block on a one-shot
 * slot until their job has answered or been dropped. Jobs, listeners, run events and the eval sink
 * run with the mutex released, because they may call back into the host.
 */
#include "platform/fake/headless_host.h"

#include <cstdlib>

#include "core/diag.h"

namespace pavo::platform {

// The callback locks `mutex_`, which is constructed after `dialogs_`, so it may be stored here but
// not called yet.
HeadlessHost::HeadlessHost() : dialogs_([this] { return on_main_thread(); }) {}

HeadlessHost::~HeadlessHost() {
  // Close the loop first, so that a task still waiting on the main thread is
  // released (its job is dropped) before the pools are joined.
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  // Cleared explicitly, outside the lock and before the runtime stops: left to the end of the
  // scope, the jobs would still hold their waiters while the pools are being joined.
  dropped.clear();
  stop_runtime();
  release_managed_states();
}

// The main thread would wait for a job that only it can run, so this aborts instead of hanging.
// Before `run` has recorded a main thread the check passes on every thread.
void HeadlessHost::refuse_on_main(const char* what) const {
  if (!on_main_thread()) return;
  diag::line(std::string("PAVO programming error: ") + what + " would wait for the main thread on the main thread");
  std::abort();
}

std::expected<void, std::string> HeadlessHost::build(HostSettings settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second build is refused before the settings are touched, so the first ones stay in force.
  if (built_) return std::unexpected("the application is already built");
  set_settings(std::move(settings));
  built_ = true;
  return {};
}

int HeadlessHost::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // `finish` leaves `closed_` set, so a host runs once; a second `run` ends here. Jobs posted
    // between `build` and `run` wait in the queue.
    if (!built_ || closed_) return 101;
    // Recorded before setup, so that setup code already counts as running on the main thread.
    main_thread_ = std::this_thread::get_id();
    for (const WindowSettings& w : settings().windows) {
      // A window skipped here has no record, so `eval` and the listener and size methods report it
      // as not found.
      if (!w.create_at_start) continue;
      Window window;
      window.size = w.inner_size;
      window.min_size = w.min_inner_size;
      windows_.emplace(w.label, std::move(window));
    }
  }
  // Setup runs unlocked. When it fails, the loop never starts, no exit event is sent and the
  // queued jobs are dropped.
  if (!run_setup()) {
    finish(101);
    return 101;
  }
  RunEvent ready = RunEvent::ready();
  emit_run_event(ready);

  std::unique_lock<std::mutex> lock(mutex_);
  while (!exit_code_) {
    // The exit code is looked at before the queue. With jobs A, exit with 3, and B queued, A runs,
    // the second job sets 3, and B is dropped as `run` returns 3.
    wake_.wait(lock, [&] { return exit_code_.has_value() || !jobs_.empty(); });
    if (exit_code_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      // A `std::exception` ends only the job that threw it; the loop goes on with the next one.
      job();
    } catch (const std::exception& e) {
      diag::line("PAVO main-thread job failed: " + diag::escape(e.what()));
    }
    // Destroys the job's captures while the mutex is still free. A sender that was not used
    // releases its waiter here, and code run by a destructor may lock the host.
    job = nullptr;
    lock.lock();
  }
  const int code = *exit_code_;
  lock.unlock();
  RunEvent exit = RunEvent::exit(code);
  // The queue is still open during this event: a job posted by a handler is accepted but then
  // dropped by `finish`.
  emit_run_event(exit);
  finish(code);
  return code;
}

void HeadlessHost::finish(int code) {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps a code that is already set; only a failed setup gets here without one.
    if (!exit_code_) exit_code_ = code;
    closed_ = true;
    dropped.swap(jobs_);
  }
  // Dropped jobs release their waiters (and reject their calls) here.
}

// True means that the job was queued, not that it ran: it is still dropped if the loop ends first.
bool HeadlessHost::post_to_main(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) {
    lock.unlock();
    // The refused job is destroyed with the lock released and before the caller sees false.
    job = nullptr;
    return false;
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

bool HeadlessHost::on_main_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // `main_thread_` is unset before `run`, so no thread matches; it stays set after `run` returns.
  return main_thread_ != std::thread::id() && main_thread_ == std::this_thread::get_id();
}

void HeadlessHost::request_exit(std::optional<int> code) {
  // Posted so that the handlers run on the main thread and jobs queued earlier finish first. After
  // the loop has closed, the request has no effect.
  post_to_main([this, code] {
    RunEvent request = RunEvent::exit_requested(code);
    emit_run_event(request);
    if (request.exit_prevented()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // No wake-up is needed: this runs inside the loop, which tests the exit code right after the
    // job. A request without a code exits with 0.
    if (!exit_code_) exit_code_ = code.value_or(0);
  });
}

void HeadlessHost::request_restart() {
  // Without a process of its own to replace, the headless host records the
  // request and ends its loop.
  post_to_main([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    restart_requested_ = true;
    if (!exit_code_) exit_code_ = 0;
  });
}

std::expected<void, std::string> HeadlessHost::eval(std::string_view webview_label, std::string script) {
  std::function<void(std::string_view, const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return std::unexpected("the event loop has ended");
    if (!windows_.contains(webview_label))
      return std::unexpected("webview `" + std::string(webview_label) + "` not found");
    if (eval_failure_) return std::unexpected(*eval_failure_);
    // Only scripts that pass the checks above are recorded, and before the sink sees them.
    evaluated_.push_back(script);
    sink = eval_sink_;
  }
  // The sink runs on the calling thread from a copy taken under the lock, so it may call
  // `evaluated` or replace itself.
  if (sink) sink(webview_label, script);
  return {};
}

bool HeadlessHost::has_webview_window(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.contains(label);
}

bool HeadlessHost::add_window_listener(std::string_view label, WindowListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.listeners.push_back(std::move(listener));
  return true;
}

Reply HeadlessHost::call(std::string command, std::string args, CallerInfo caller) {
  refuse_on_main("call");
  OneSlot<Reply> slot;
  IpcCall ipc{std::move(command), std::move(args), std::move(caller),
              Responder([out = slot.sender()](Reply r) mutable { out.send(std::move(r)); })};
  if (!send(std::move(ipc))) return Reply::error("the event loop has ended");
  // An empty result means that the responder went away unanswered, as when the job was dropped.
  std::optional<Reply> reply = slot.wait();
  return reply ? std::move(*reply) : Reply::error("the event loop has ended");
}

bool HeadlessHost::send(IpcCall ipc) {
  return post_to_main([this, ipc = std::move(ipc)]() mutable { dispatch(std::move(ipc)); });
}

bool HeadlessHost::window_event(std::string_view label, WindowEvent event) {
  refuse_on_main("window_event");
  OneSlot<bool> slot;
  const bool posted = post_to_main([this, name = std::string(label), event = std::move(event),
                                    out = slot.sender()]() mutable {
    std::vector<WindowListener> listeners;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = windows_.find(name);
      // Copied so that the listeners run unlocked; one added during this event first hears the
      // next.
      if (it != windows_.end()) listeners = it->second.listeners;
    }
    for (const WindowListener& listener : listeners) listener(event);
    // Answers false for an unknown window or one without listeners. If a listener throws, this
    // line is skipped and the waiter gets false as well.
    out.send(!listeners.empty());
  });
  if (!posted) return false;
  return slot.wait().value_or(false);
}

CallerInfo HeadlessHost::page_caller() const {
  std::lock_guard<std::mutex> lock(mutex_);
  CallerInfo caller;
  // Read from the settings, not the window records, so it works before `run`. Without windows the
  // caller stays at its defaults.
  if (!settings().windows.empty()) {
    caller.window_label = settings().windows.front().label;
    caller.webview_label = caller.window_label;
    caller.url = settings().windows.front().url;
  }
  return caller;
}

void HeadlessHost::on_eval(std::function<void(std::string_view, const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  eval_sink_ = std::move(sink);
}

std::vector<std::string> HeadlessHost::evaluated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return evaluated_;
}

void HeadlessHost::fail_evals(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  eval_failure_ = std::move(error);
}

bool HeadlessHost::restart_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restart_requested_;
}

std::optional<WindowSize> HeadlessHost::window_size(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.size;
}

std::optional<WindowSize> HeadlessHost::window_min_size(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.min_size;
}

std::expected<void, std::string> HeadlessHost::set_window_size(std::string_view label, WindowSize size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found");
  // Stored as given; it is not compared with the minimum size.
  it->second.size = size;
  return {};
}

std::expected<void, std::string> HeadlessHost::set_window_min_size(std::string_view label,
                                                                   std::optional<WindowSize> size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found");
  it->second.min_size = size;
  return {};
}

}  // namespace pavo::platform
