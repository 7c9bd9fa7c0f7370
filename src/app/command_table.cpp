/*
 * Keeps the command rows by name and carries one call from lookup through argument reading and the
 * operation to its reply. Rows are collected in a registry first, which then moves into the table
 * and is only read from there on. Main-thread rows and task rows share the same run step and
 * differ only in where it executes.
 */
#include "app/command_table.h"

#include <cstdlib>

#include "app/command_areas.h"
#include "core/diag.h"

namespace pavo {

void CommandRegistry::main(std::string name, std::vector<ArgSpec> args, Operation operation) {
  add(CommandRow{std::move(name), RunMode::main_thread, std::move(args), std::move(operation)});
}

void CommandRegistry::task(std::string name, std::vector<ArgSpec> args, Operation operation) {
  add(CommandRow{std::move(name), RunMode::task, std::move(args), std::move(operation)});
}

void CommandRegistry::add(CommandRow row) {
  // An empty operation is caught at start-up, where it would otherwise throw only when the page
  // calls the command.
  if (!row.operation || rows_.contains(row.name)) {
    diag::line("PAVO programming error: command row " + row.name + " registered twice or without an operation");
    std::abort();
  }
  // The key is copied out first because the row, and its name with it, is moved in the same call.
  std::string name = row.name;
  rows_.emplace(std::move(name), std::move(row));
}

const CommandRow* CommandRegistry::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

// In the map's sorted order, not in the order of registration.
std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

CommandTable::CommandTable(platform::Host& host, CommandRegistry registry)
    : host_(host), registry_(std::move(registry)) {}

bool CommandTable::handle(platform::IpcCall& call) {
  // The pointer stays valid inside a later task: map nodes do not move, and the task's hold on the
  // table keeps the registry alive.
  const CommandRow* row = registry_.find(call.command);
  // The call has not been moved from at this point, so the host can still answer it.
  if (row == nullptr) return false;
  if (row->mode == RunMode::main_thread) {
    run(*row, call);
    return true;
  }
  // The task keeps the table alive; if the runtime refuses it, the dropped
  // task's responder rejects the call.
  host_.runtime().spawn([self = shared_from_this(), row, call = std::move(call)]() mutable { self->run(*row, call); });
  return true;
}

void CommandTable::run(const CommandRow& row, platform::IpcCall& call) {
  auto args = command_args::read(row.name, row.args, call.args);
  // The rejection text goes to the page in full, and the operation is not run.
  if (!args) {
    call.responder.reply(Answer::error(args.error()));
    return;
  }
  CommandContext context(host_, row.name);
  Answer answer;
  // This also catches the std::logic_error that Args throws when a row asks for an undeclared
  // argument or the wrong kind.
  try {
    answer = row.operation(context, *args);
  } catch (const std::exception& e) {
    // Nothing of an operation's failure crosses into the page but a code.
    diag::line("PAVO command " + row.name + " failed: " + diag::escape(e.what()));
    answer = Answer::error("Command " + row.name + " failed");
  }
  call.responder.reply(std::move(answer));
}

namespace command_table {

// The order has no effect on lookup, but a name used by two areas stops the process here.
void register_all_commands(CommandRegistry& registry) {
  register_shell_commands(registry);
  register_ledger_fixture_commands(registry);
  register_stores_commands(registry);
  register_timelines_commands(registry);
  register_states_commands(registry);
  register_merge_commands(registry);
  register_workspace_commands(registry);
  register_writes_commands(registry);
  register_chronicle_commands(registry);
  register_git_commands(registry);
  register_connector_commands(registry);
  register_sdk_commands(registry);
  register_restore_commands(registry);
}

std::shared_ptr<CommandTable> install(platform::Host& host) {
  CommandRegistry registry;
  register_all_commands(registry);
  // Must be owned by a shared_ptr, since handle calls shared_from_this for task rows. The handler
  // below holds a copy, so the table lives on even if the caller drops the returned pointer.
  auto table = std::make_shared<CommandTable>(host, std::move(registry));
  host.set_invoke_handler([table](platform::IpcCall& call) { return table->handle(call); });
  return table;
}

}  // namespace command_table
}  // namespace pavo
