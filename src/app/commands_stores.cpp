// The rows of the page-written stores: protected paths (with their native
// pickers), the two project projections and the global semantic store. All
// of them run inline on the main thread.
#include <optional>

#include "app/command_areas.h"
#include "app/command_table.h"
#include "stores/pavo_ignore.h"
#include "stores/pavo_ignore_commands.h"
#include "stores/pavo_project_materialization_projection.h"
#include "stores/pavo_project_runtime_projection.h"
#include "stores/pavo_semantic_store.h"

namespace pavo {

namespace {

// The error is a typed value, so its code is turned into text for the answer. List and remove use
// this helper because they open no picker and have a policy to show whenever they succeed.
Answer policy_answer(const std::expected<PavoIgnorePolicy, PavoIgnoreError>& result) {
  if (!result) return Answer::error(std::string(code(result.error())));
  return Answer::json(pavo_ignore::to_json(*result));
}

// Null when the user closed the picker without choosing.
Answer picked_policy_answer(const std::expected<std::optional<PavoIgnorePolicy>, PavoIgnoreError>& result) {
  if (!result) return Answer::error(std::string(code(result.error())));
  // A closed picker counts as success without a policy, so it must be told apart from a failure.
  // The outer test has to run first, because the optional exists only when there is no error.
  if (!*result) return Answer::null();
  // The first star opens the outcome and the second the optional. Both have been tested above.
  return Answer::json(pavo_ignore::to_json(**result));
}

}  // namespace

void register_stores_commands(CommandRegistry& reg) {
  namespace ic = pavo_ignore_commands;

  reg.main("pavo_ignore_list", {},
           [](CommandContext&, const Args&) -> Answer { return policy_answer(ic::pavo_ignore_list()); });

  // The input is read by a function of the ignore commands and not by a field record, so changes
  // to the accepted keys belong in that reader. The type is named explicitly here and again in the
  // body, and the two must agree.
  reg.main("pavo_ignore_add", {arg::input<PavoIgnoreAddInput>("input", ic::read_add_input)},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return picked_policy_answer(
                 ic::pavo_ignore_add(ctx.dialogs(), a.input<PavoIgnoreAddInput>("input")));
           });

  reg.main("pavo_ignore_replace", {arg::input<PavoIgnoreReplaceInput>("input", ic::read_replace_input)},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // Replace passes the dialogs just as add does, so it too can end without a choice and
             // answers through the picker helper.
             return picked_policy_answer(
                 ic::pavo_ignore_replace(ctx.dialogs(), a.input<PavoIgnoreReplaceInput>("input")));
           });

  reg.main("pavo_ignore_remove", {arg::input<PavoIgnoreRemoveInput>("input", ic::read_remove_input)},
           [](CommandContext&, const Args& a) -> Answer {
             // Removal needs no dialogs, which is why the context goes unused and the plain policy
             // helper is enough.
             return policy_answer(ic::pavo_ignore_remove(a.input<PavoIgnoreRemoveInput>("input")));
           });

  // The input is taken as raw JSON and handed over whole. The row looks at no field, so a wrong
  // shape is not noticed here but is left to the called function.
  reg.main("pavo_project_runtime_projection_write", {arg::json("input")},
           [](CommandContext&, const Args& a) -> Answer {
             return answer_from(
                 pavo_project_runtime_projection::pavo_project_runtime_projection_write(a.json("input")));
           });

  reg.main("pavo_project_materialization_projection_write", {arg::json("input")},
           [](CommandContext&, const Args& a) -> Answer {
             return answer_from(pavo_project_materialization_projection::
                                    pavo_project_materialization_projection_write(a.json("input")));
           });

  reg.main("pavo_global_semantic_lookup", {arg::json("input")}, [](CommandContext&, const Args& a) -> Answer {
    // Lookup and upsert both go through answer_from, so neither needs an answer helper in this
    // file.
    return answer_from(pavo_semantic_store::pavo_global_semantic_lookup(a.json("input")));
  });

  reg.main("pavo_global_semantic_upsert", {arg::json("input")}, [](CommandContext&, const Args& a) -> Answer {
    return answer_from(pavo_semantic_store::pavo_global_semantic_upsert(a.json("input")));
  });
}

}  // namespace pavo
