// The acceptance fixture of the ledger commands. No capability grants it, so
// the page never reaches it; a caller that gets past the access check learns
// that no fixture is available in this build.
#include "app/command_areas.h"
#include "app/command_table.h"

namespace pavo {

void register_ledger_fixture_commands(CommandRegistry& reg) {
  reg.main("pavo_vellum_acceptance_corruption_fixture", {}, [](CommandContext&, const Args&) -> Answer {
    return Answer::error("vellum_acceptance_fixture_unavailable");
  });
}

}  // namespace pavo
