#include "stores/pavo_ignore_commands.h"

#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "stores/pavo_project_runtime_projection.h"

namespace pavo::pavo_ignore_commands {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The values of a record given as an object with exactly `keys` or as an
// array of its values in that order; the reason when it is neither. Every
// field is looked up before any is read, so a missing key is named first.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> record_fields(
    const Json& input, const std::array<std::string_view, N>& keys) {
  using Fault = json::ObjectReader::Fault;
  json::ObjectReader reader(input, json::ObjectReader::Form::object_or_array, keys);
  std::array<const Json*, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = reader.member(keys[i]);
  const auto fault = reader.fault();
  if (!fault) return out;
  switch (*fault) {
    case Fault::wrong_length:
      return std::unexpected("invalid length " + std::to_string(input.size()) + ", expected " +
                             std::to_string(N) + " elements");
    case Fault::unknown_key:
      return std::unexpected("unknown field `" + reader.fault_key() + "`");
    case Fault::missing:
      return std::unexpected("missing field `" + reader.fault_key() + "`");
    default:
      return std::unexpected("invalid type: expected an object");
  }
}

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
  auto fields = record_fields<2>(input, {"expectedRevision", "kind"});
  if (!fields) return std::unexpected(fields.error());
  auto revision = revision_field(*(*fields)[0]);
  if (!revision) return std::unexpected(revision.error());
  auto kind = kind_field(*(*fields)[1]);
  if (!kind) return std::unexpected(kind.error());
  return PavoIgnoreAddInput{*revision, *kind};
}

std::expected<PavoIgnoreRemoveInput, std::string> read_remove_input(const Json& input) {
  auto fields = record_fields<2>(input, {"expectedRevision", "entryId"});
  if (!fields) return std::unexpected(fields.error());
  auto revision = revision_field(*(*fields)[0]);
  if (!revision) return std::unexpected(revision.error());
  auto id = entry_id_field(*(*fields)[1]);
  if (!id) return std::unexpected(id.error());
  return PavoIgnoreRemoveInput{*revision, std::move(*id)};
}

std::expected<PavoIgnoreReplaceInput, std::string> read_replace_input(const Json& input) {
  auto fields = record_fields<3>(input, {"expectedRevision", "entryId", "kind"});
  if (!fields) return std::unexpected(fields.error());
  auto revision = revision_field(*(*fields)[0]);
  if (!revision) return std::unexpected(revision.error());
  auto id = entry_id_field(*(*fields)[1]);
  if (!id) return std::unexpected(id.error());
  auto kind = kind_field(*(*fields)[2]);
  if (!kind) return std::unexpected(kind.error());
  return PavoIgnoreReplaceInput{*revision, std::move(*id), *kind};
}

std::expected<PavoIgnorePolicy, PavoIgnoreError> pavo_ignore_list() {
  auto store = PavoIgnoreStore::for_current_user();
  if (!store) return std::unexpected(store.error());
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
  auto policy = store->replace(input.expected_revision, id, *entry);
  if (!policy) return std::unexpected(policy.error());
  return std::optional<PavoIgnorePolicy>(std::move(*policy));
}

std::expected<PavoIgnorePolicy, PavoIgnoreError> pavo_ignore_remove(
    const PavoIgnoreRemoveInput& input) {
  const std::string_view id = pavo_project_runtime_projection::trim_white_space(input.entry_id);
  if (id.empty()) return std::unexpected(PavoIgnoreError::entry_missing);
  auto store = PavoIgnoreStore::for_current_user();
  if (!store) return std::unexpected(store.error());
  return store->remove(input.expected_revision, id);
}

}  // namespace pavo::pavo_ignore_commands
