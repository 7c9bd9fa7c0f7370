#include "restore/vellum_restore_commands.h"

namespace pavo::vellum_restore_commands {

CommandOutcome<RestoreTransactionRecord> pavo_vellum_restore_undo_preview(platform::Host&, WorkspaceWatcherState&,
                                                                          const RestoreUndoPreviewInput&) {
  return std::unexpected(std::string(kTaskFailed));
}

CommandOutcome<void> record_undo_blocked(std::string_view, const RestoreHistoryEntry&, std::string_view) {
  return std::unexpected(std::string(kTaskFailed));
}

CommandOutcome<ActiveTimelineRef> pavo_vellum_switch_timeline(platform::Host& app, WorkspaceWatcherState& watchers,
                                                              const TimelineSwitchInput& input) {
  if (!input.confirmed) return std::unexpected(std::string("vellum_timeline_switch_confirmation_required"));
  return execute_bound_timeline_switch(app, watchers, input.project_id, input.target_timeline_id,
                                       input.operation_id);
}

CommandOutcome<ActiveTimelineRef> execute_bound_timeline_switch(platform::Host&, WorkspaceWatcherState&,
                                                                std::string_view, std::string_view,
                                                                std::string_view) {
  return std::unexpected(std::string(kTaskFailed));
}

CommandOutcome<ActiveTimelineRef> pavo_vellum_recover_current_timeline(platform::Host&, WorkspaceWatcherState&,
                                                                       const TimelineRecoveryInput&) {
  return std::unexpected(std::string(kTaskFailed));
}

}  // namespace pavo::vellum_restore_commands
