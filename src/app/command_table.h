// The command table: the one entry through which the hosted page reaches the
// native side. Each row names a command, says whether it runs inline on the
// main thread or as a detached task on the runtime's task pool, declares its
// arguments in order, and calls the owning subsystem's operation. The table
// adds nothing but argument reading, routing and answering; a name without a
// row is left to the host, which answers "Command <name> not found".
//
// Rows live beside their area in src/app/commands_<area>.cpp:
//
//   reg.task("pavo_vellum_list_states", {arg::string("projectId"), arg::optional_boolean("verify")},
//            [](CommandContext& ctx, const Args& a) -> Answer {
//              ... a.string("projectId"), a.optional_boolean("verify") ...
//            });
//
// The operation runs only once every declared argument was read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_args.h"
#include "platform/host.h"

namespace pavo {

// What an operation hands back: a JSON value (records as ordered JSON in
// field order), null, an error code string that rejects the call, or raw bytes.
using Answer = platform::Reply;

// Answers a value, or the error's code string.
template <typename T>
Answer answer_from(const std::expected<T, std::string>& result) {
  if (!result) return Answer::error(result.error());
  return Answer::json(json::OrderedJson(*result));
}

// What a command is given besides its arguments.
class CommandContext {
 public:
  CommandContext(platform::Host& host, std::string_view command) : host_(host), command_(command) {}

  // The application handle.
  platform::Host& app() const { return host_; }
  template <typename T>
  T& state() const {
    return host_.state<T>();
  }
  template <typename T>
  std::shared_ptr<T> shared_state() const {
    return host_.shared_state<T>();
  }
  // Main-thread commands show dialogs directly; tasks post them with
  // platform::run_on_main.
  platform::Dialogs& dialogs() const { return host_.dialogs(); }
  platform::Runtime& runtime() const { return host_.runtime(); }
  // Hands work to the blocking pool and waits for it (task commands only).
  template <typename F>
  auto blocking(F&& f) const {
    return host_.runtime().run_blocking(std::forward<F>(f));
  }
  std::string_view command() const { return command_; }

 private:
  platform::Host& host_;
  std::string_view command_;
};

enum class RunMode { main_thread, task };

using Operation = std::function<Answer(CommandContext&, const Args&)>;

struct CommandRow {
  std::string name;
  RunMode mode = RunMode::task;
  std::vector<ArgSpec> args;
  Operation operation;
};

class CommandRegistry {
 public:
  // A row that runs inline on the main thread.
  void main(std::string name, std::vector<ArgSpec> args, Operation operation);
  // A row that runs as a detached task on the task pool.
  void task(std::string name, std::vector<ArgSpec> args, Operation operation);
  // Registering a name twice is a programming error that stops the process.
  void add(CommandRow row);

  // Exact, case-sensitive lookup.
  const CommandRow* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
};

// The host's invoke handler over a registry.
class CommandTable : public std::enable_shared_from_this<CommandTable> {
 public:
  CommandTable(platform::Host& host, CommandRegistry registry);

  // Takes the call when a row has its name: a main-thread row runs now, a
  // task row is moved into a new task at once (its arguments are read there).
  bool handle(platform::IpcCall& call);
  const CommandRegistry& registry() const { return registry_; }

 private:
  void run(const CommandRow& row, platform::IpcCall& call);

  platform::Host& host_;
  CommandRegistry registry_;
};

namespace command_table {

// Registers the rows of every area that exists.
void register_all_commands(CommandRegistry& registry);

// The host's invoke handler for the full table.
std::shared_ptr<CommandTable> install(platform::Host& host);

}  // namespace command_table
}  // namespace pavo
