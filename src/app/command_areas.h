// The command rows of each area, one function per commands_<area>.cpp file.
// command_table.cpp calls them all.
#pragma once

namespace pavo {

class CommandRegistry;

// Drop, selection, refresh and reading a dropped file.
void register_shell_commands(CommandRegistry& registry);
// The acceptance fixture of the ledger commands, which is never granted.
void register_ledger_fixture_commands(CommandRegistry& registry);
// Protected paths, the project projections and the global semantic store.
void register_stores_commands(CommandRegistry& registry);
// Timelines: create, archive, move a head, list, and the active timeline.
void register_timelines_commands(CommandRegistry& registry);
// Captured states: capture, list, compare, read a compared file, rename, hide.
void register_states_commands(CommandRegistry& registry);
// Timeline merge: preview, resolve, endpoints and state preview.
void register_merge_commands(CommandRegistry& registry);

// Workspace observation: starting and stopping the watcher of a project folder.
void register_workspace_commands(CommandRegistry& registry);

// Write authorization: the write password and the project write grants.
void register_writes_commands(CommandRegistry& registry);
// The connector's control: start, stop and restart.
void register_connector_commands(CommandRegistry& registry);
// Ledger commands: the chronicle of a project's history, its verification,
// and the export and import of its verified history.
// Restore: preview, execute, status, discard of a preview, and the history.
void register_restore_commands(CommandRegistry& registry);
// Ledger commands: the chronicle of a project's history and its verification.
void register_chronicle_commands(CommandRegistry& registry);
// The developer kit: install, update, rollback, status, tools, editor and credentials.
void register_sdk_commands(CommandRegistry& registry);

// Git coexistence: the project's git repository beside its active timeline.
void register_git_commands(CommandRegistry& registry);

}  // namespace pavo
