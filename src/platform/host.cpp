/*
 * Implements what every concrete host shares: answering calls from the page, running the setup
 * step, passing on run events and letting go of managed states. A call enters through `dispatch`,
 * which asks the access check first, then handles the two window sizing commands itself and offers
 * any other command to the invoke handler. Sizing commands have their JSON arguments validated
 * before a virtual setter of the concrete host is called. The outcome goes back through the call's
 * `Responder`, which gives up its sink on the first reply.
 */
#include "platform/host.h"

#include <cmath>

#include "core/diag.h"

namespace pavo::platform {
namespace {

constexpr std::string_view kSetSize = "plugin:window|set_size";
constexpr std::string_view kSetMinSize = "plugin:window|set_min_size";

// Shows only the part after the bar: in "plugin:window|set_size" the bar is at index 13, so the
// name starts at 14. Without a bar, `npos + 1` wraps to 0 and the whole command is kept.
std::string window_arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  std::string name(command.substr(command.find('|') + 1));
  return "invalid args `" + std::string(key) + "` for command `" + name + "`: " + std::string(detail);
}

// A size as the page's window API sends it: {"Logical": {"width": w,
// "height": h}} or the same under "Physical".
std::expected<WindowSize, std::string> read_size(const json::Json& value) {
  if (!value.is_object() || value.size() != 1) return std::unexpected("expected a Logical or Physical size");
  const std::string& kind = value.begin().key();
  const json::Json& dims = value.begin().value();
  WindowSize size;
  if (kind == "Physical") {
    size.physical = true;
  } else if (kind != "Logical") {
    return std::unexpected("unknown size kind `" + kind + "`");
  }
  if (!dims.is_object() || dims.size() != 2 || !dims.contains("width") || !dims.contains("height"))
    return std::unexpected("expected width and height");
  for (const char* key : {"width", "height"}) {
    const json::Json& n = dims.at(key);
    if (!n.is_number()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a number");
    const double d = n.get<double>();
    // Zero is refused while exactly 1000000 passes, so {"Physical": {"width": 800, "height": 600}}
    // is accepted.
    if (!std::isfinite(d) || d <= 0 || d > 1e6) return std::unexpected(std::string("`") + key + "` out of range");
    (key[0] == 'w' ? size.width : size.height) = d;
  }
  return size;
}

}  // namespace

Responder& Responder::operator=(Responder&& other) noexcept {
  // Without this test, assigning a responder to itself would reject its own pending call.
  if (this != &other) {
    if (sink_) reply(Reply::error("the call was replaced before it was answered"));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) reply(Reply::error("the command ended without an answer"));
}

void Responder::reply(Reply r) {
  if (!sink_) return;
  // The sink is emptied before it runs, so a reply made from inside it, or the destructor later,
  // finds nothing left to answer.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(r));
}

Host::Host() : runtime_(std::make_unique<Runtime>()) {}

Host::~Host() { runtime_->shutdown(); }

void Host::release_managed_states() {
  std::map<std::type_index, std::shared_ptr<void>> released;
  {
    std::lock_guard<std::mutex> lock(states_mutex_);
    released.swap(states_);
  }
  // Destroyed outside the lock: a state's destructor may wait for a thread
  // that is itself asking the host for a state.
  released.clear();
}

// Aborting at once matters to `shared_state`, which would otherwise go on to dereference the end
// iterator.
void Host::state_misuse(const char* what, const char* type) {
  diag::line(std::string("PAVO programming error: ") + what + ": " + type);
  std::abort();
}

void Host::dispatch(IpcCall call) {
  const AccessCheck& check = settings_.access_check;
  // The check comes before any routing, so the window commands are guarded by it too.
  if (!check || !check(call.command, call.caller)) {
    call.responder.reply(Reply::error("Command " + call.command + " not allowed by ACL"));
    return;
  }
  if (call.command == kSetSize || call.command == kSetMinSize) {
    dispatch_window_command(call);
    return;
  }
  try {
    if (invoke_handler_ && invoke_handler_(call)) return;
  } catch (const std::exception& e) {
    diag::line("PAVO command handler failed: " + diag::escape(e.what()));
    // If the handler had already moved the responder out before throwing, this reply finds no sink
    // and does nothing.
    call.responder.reply(Reply::error("Command " + call.command + " failed"));
    return;
  }
  call.responder.reply(Reply::error("Command " + call.command + " not found"));
}

void Host::dispatch_window_command(IpcCall& call) {
  const bool minimum = call.command == kSetMinSize;
  auto args = json::read_strict(call.args.empty() ? std::string_view("{}") : std::string_view(call.args));
  if (!args || !args->is_object()) {
    call.responder.reply(Reply::error("invalid args for command `" +
                                      std::string(call.command.substr(call.command.find('|') + 1)) +
                                      "`: expected a JSON object"));
    return;
  }
  auto label = args->find("label");
  if (label == args->end() || !label->is_string()) {
    call.responder.reply(Reply::error(window_arg_error(call.command, "label", "expected a window label")));
    return;
  }
  std::optional<WindowSize> size;
  auto value = args->find("value");
  // A missing or null value reaches `set_window_min_size` as an empty optional, but is refused for
  // `set_size`; that makes `*size` below valid.
  if (value == args->end() || value->is_null()) {
    if (!minimum) {
      call.responder.reply(Reply::error(window_arg_error(call.command, "value", "missing required key value")));
      return;
    }
  } else {
    auto read = read_size(*value);
    if (!read) {
      call.responder.reply(Reply::error(window_arg_error(call.command, "value", read.error())));
      return;
    }
    size = *read;
  }
  const std::string& name = label->get_ref<const std::string&>();
  auto done = minimum ? set_window_min_size(name, size) : set_window_size(name, *size);
  call.responder.reply(done ? Reply::null() : Reply::error(done.error()));
}

bool Host::run_setup() {
  if (!setup_) return true;
  std::expected<void, std::string> result;
  try {
    result = setup_(*this);
  } catch (const std::exception& e) {
    // An exception from the step is treated like a returned error, so both reach the same log
    // line.
    result = std::unexpected(std::string(e.what()));
  }
  if (result) return true;
  diag::line("Failed to setup app: " + result.error());
  return false;
}

// The event is passed by reference, so the caller can see a `prevent_exit` made by the handler.
void Host::emit_run_event(RunEvent& event) {
  if (run_event_handler_) run_event_handler_(*this, event);
}

}  // namespace pavo::platform
