/*
 * Turns JSON arguments into typed inputs, then lists, adds, replaces or removes protected paths
 * through the policy store. The three input readers share one template that pairs each key with a
 * field reader, so a malformed input is refused before a command runs. Add and replace go from
 * picker to canonical entry to store, and a cancel ends them before the store is opened. Nothing
 * is kept between calls; changes leave locking, the revision check and writing to the store, while
 * list takes the lock itself around its read.
 */
#include "stores/pavo_ignore_commands.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json.h"
#include "stores/pavo_project_runtime_projection.h"

namespace pavo::pavo_ignore_commands {

namespace fs = std::filesystem;
using json::Json;

namespace {

// A record given as an object with exactly `keys` or as an array of its
// values in that order, each value read by the reader in the same place.
// Every key is looked up before any value is read, so a missing key is
// named first; then the first value refused is.
template <class Out, class... Readers>
std::expected<Out, std::string> read_record(const Json& input,
                                            const std::array<std::string_view, sizeof...(Readers)>& keys,
                                            Readers... readers) {
  using Fault = json::ObjectReader::Fault;
  json::ObjectReader reader(input, json::ObjectReader::Form::object_or_array, keys);
  std::array<const Json*, sizeof...(Readers)> fields{};
  // The slots in `fields` may be dereferenced only once the fault check below has passed, so no
  // value is looked at yet.
  for (std::size_t i = 0; i < keys.size(); ++i) fields[i] = reader.member(keys[i]);
  if (const auto fault = reader.fault()) {
    switch (*fault) {
      case Fault::wrong_length:
        return std::unexpected("invalid length " + std::to_string(input.size()) + ", expected " +
                               std::to_string(keys.size()) + " elements");
      case Fault::unknown_key:
        return std::unexpected("unknown field `" + reader.fault_key() + "`");
      case Fault::missing:
        return std::unexpected("missing field `" + reader.fault_key() + "`");
      default:
        return std::unexpected("invalid type: expected an object");
    }
  }
  std::optional<std::string> refused;
  std::size_t at = 0;
  // Reads the next field and moves `at` on. A refused field must still fill its place in the list,
  // so a default value stands in; it never leaves the function because `refused` is checked before
  // `out` is returned. For add, `[-1, 7]` is refused by both readers, yet only the revision's
  // message is kept.
  auto take = [&](auto read) {
    auto got = read(*fields[at++]);
    using Value = std::remove_cvref_t<decltype(*got)>;
    if (!got) {
      if (!refused) refused = got.error();
      return Value{};
    }
    return std::move(*got);
  };
  // A braced list runs the readers in order.
  Out out{take(readers)...};
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

// A non-negative number built in code may be held as signed, so both integer kinds are accepted.
// The unsigned test comes first, which keeps values above 2^63-1 out of the signed read. Thus 3
// passes, while -1, 3.0 and "3" are refused.
std::expected<std::uint64_t, std::string> revision_field(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::unexpected(
      std::string("invalid value for `expectedRevision`: expected an unsigned 64-bit integer"));
}

std::expected<PavoIgnoreKind, std::string> kind_field(const Json& value) {
  if (value.is_string()) {
    if (auto kind = pavo_ignore::parse_kind(value.get_ref<const std::string&>())) return *kind;
  }
  return std::unexpected(std::string("invalid value for `kind`: expected \"FILE\" or \"DIRECTORY\""));
}

// Blank text passes here; the commands trim it and answer `entry_missing` themselves.
std::expected<std::string, std::string> entry_id_field(const Json& value) {
  if (!value.is_string())
    return std::unexpected(std::string("invalid type for `entryId`: expected a string"));
  return value.get<std::string>();
}

// The platform's open panels, without title, start folder or filter.
std::optional<fs::path> pick(platform::Dialogs& dialogs, PavoIgnoreKind kind) {
  if (kind == PavoIgnoreKind::Directory) return dialogs.pick_folder("");
  return dialogs.open_file("", {});
}

}  // namespace

std::expected<PavoIgnoreAddInput, std::string> read_add_input(const Json& input) {
  return read_record<PavoIgnoreAddInput>(input, {"expectedRevision", "kind"}, revision_field, kind_field);
}

std::expected<PavoIgnoreRemoveInput, std::string> read_remove_input(const Json& input) {
  return read_record<PavoIgnoreRemoveInput>(input, {"expectedRevision", "entryId"}, revision_field,
                                            entry_id_field);
}

std::expected<PavoIgnoreReplaceInput, std::string> read_replace_input(const Json& input) {
  return read_record<PavoIgnoreReplaceInput>(input, {"expectedRevision", "entryId", "kind"}, revision_field,
                                             entry_id_field, kind_field);
}

std::expected<PavoIgnorePolicy, PavoIgnoreError> pavo_ignore_list() {
  auto store = PavoIgnoreStore::for_current_user();
  if (!store) return std::unexpected(store.error());
  // `held` must live until the read is done, as `read_unlocked` relies on its caller for the lock.
  // It is released on return, after the result has been built.
  auto held = store->lock();
  if (!held) return std::unexpected(held.error());
  return store->read_unlocked();
}

std::expected<std::optional<PavoIgnorePolicy>, PavoIgnoreError> pavo_ignore_add(
    platform::Dialogs& dialogs, const PavoIgnoreAddInput& input) {
  // The revision is compared only after the user has chosen, so a cancel
  // answers null whatever revision the page sent.
  auto picked = pick(dialogs, input.kind);
  if (!picked) return std::optional<PavoIgnorePolicy>();
  // The pick is checked before the store is opened, so an unusable path creates no folders. The
  // lock is taken only inside `add`, so nobody is shut out while the user is still choosing.
  auto entry = pavo_ignore::canonical_entry(input.kind, *picked);
  if (!entry) return std::unexpected(entry.error());
  auto store = PavoIgnoreStore::for_current_user();
  if (!store) return std::unexpected(store.error());
  auto policy = store->add(input.expected_revision, *entry);
  if (!policy) return std::unexpected(policy.error());
  return std::optional<PavoIgnorePolicy>(std::move(*policy));
}

std::expected<std::optional<PavoIgnorePolicy>, PavoIgnoreError> pavo_ignore_replace(
    platform::Dialogs& dialogs, const PavoIgnoreReplaceInput& input) {
  const std::string_view id = pavo_project_runtime_projection::trim_white_space(input.entry_id);
  if (id.empty()) return std::unexpected(PavoIgnoreError::entry_missing);
  auto picked = pick(dialogs, input.kind);
  if (!picked) return std::optional<PavoIgnorePolicy>();
  auto entry = pavo_ignore::canonical_entry(input.kind, *picked);
  if (!entry) return std::unexpected(entry.error());
  auto store = PavoIgnoreStore::for_current_user();
  if (!store) return std::unexpected(store.error());
  // `id` names the entry to give up, while `entry` carries an id derived from the new kind and
  // path, so the two can differ.
  auto policy = store->replace(input.expected_revision, id, *entry);
  if (!policy) return std::unexpected(policy.error());
  return std::optional<PavoIgnorePolicy>(std::move(*policy));
}

// With no picker there is no cancel, so the answer is a plain policy and not an optional one.
std::expected<PavoIgnorePolicy, PavoIgnoreError> pavo_ignore_remove(
    const PavoIgnoreRemoveInput& input) {
  const std::string_view id = pavo_project_runtime_projection::trim_white_space(input.entry_id);
  if (id.empty()) return std::unexpected(PavoIgnoreError::entry_missing);
  auto store = PavoIgnoreStore::for_current_user();
  if (!store) return std::unexpected(store.error());
  return store->remove(input.expected_revision, id);
}

}  // namespace pavo::pavo_ignore_commands
