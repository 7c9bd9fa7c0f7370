// The rows of the write-authorization commands. All five run as tasks: the
// two with a native dialog block their task on the dialog's answer, the
// others hand their work to the blocking pool.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "connector/connect_state.h"
#include "stores/keychain_state.h"
#include "writes/write_commands.h"

namespace pavo {

namespace {

namespace wc = write_commands;

// Describes how the activation object from the page maps onto `ActivateInput`. `project_id` and
// `language` use the field's built-in conversion, while `rights` needs its own converter because
// it goes through `rights_from_json`.
InputRecord<ActivateInput> activate_record() {
  using T = ActivateInput;
  InputRecord<T> r("ActivateInput");
  r.field("project_id", &T::project_id)
      .field("rights", &T::rights, write_authorization::rights_from_json)
      .field("language", &T::language);
  return r;
}

// Works for any value type that `write_authorization::to_json` accepts. The outcome must be tested
// first, since it holds a value to convert only on success.
template <class T>
Answer write_outcome_answer(const wc::Outcome<T>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::json(write_authorization::to_json(*outcome));
}

}  // namespace

void register_writes_commands(CommandRegistry& reg) {
  reg.task("pavo_write_password_set", {arg::optional_string("languageCode")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // Only the error of this outcome is passed on. On success the page gets null, so it
             // learns that the password was set and nothing more.
             auto set =
                 wc::pavo_write_password_set(ctx.app(), ctx.state<ConnectState>(),
                                             ctx.state<KeychainState>().keychain(), a.optional_string("languageCode"));
             if (!set) return Answer::error(set.error());
             return Answer::null();
           });

  reg.task("pavo_write_password_status", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return answer_from(wc::pavo_write_password_status(ctx.app(), ctx.state<KeychainState>().keychain()));
  });

  // The name "input" here and the one given to `a.input` below must stay the same, as must the
  // record type, or the lookup no longer matches the declared argument.
  reg.task("pavo_write_authorization_activate", {arg::input("input", activate_record())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return write_outcome_answer(wc::pavo_write_authorization_activate(ctx.app(), ctx.state<ConnectState>(),
                                                                               ctx.state<KeychainState>().keychain(),
                                                                               a.input<ActivateInput>("input")));
           });

  reg.task("pavo_write_authorization_status", {arg::string("projectId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return write_outcome_answer(wc::pavo_write_authorization_status(
                 ctx.app(), ctx.state<KeychainState>().keychain(), a.string("projectId")));
           });

  // `confirmed` is handed on as given, so a false value reaches the command instead of being
  // turned away in this row. Unlike the other four rows, this one passes no keychain.
  reg.task("pavo_write_authorization_revoke", {arg::string("projectId"), arg::boolean("confirmed")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return answer_from(
                 wc::pavo_write_authorization_revoke(ctx.app(), a.string("projectId"), a.boolean("confirmed")));
           });
}

}  // namespace pavo
