// The smoke environment: the access state's credential id and public-key
// reference (taken once from an old smoke file when the state has none), the
// API key from the keyring, and the five lines written into the workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/text.h"
#include "sdk/sdk_credentials.h"
#include "sdk/sdk_runtime.h"
#include "sdk/sdk_runtime_internal.h"
#include "stores/connect_profile.h"
#include "stores/profile_store.h"

namespace pavo::sdk_runtime {

namespace fs = std::filesystem;
using files::UniqueFd;

namespace {

// Leaves out line ends, blanks, quotes, '$' and '='. A value made of these characters stays on its
// own line of the smoke file and needs no quoting.
bool smoke_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

void collect_refs(const json::Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Found at any depth. A null or other non-string member adds nothing, which lets
      // stored_sdk_access see a null reference as "none yet".
      if (key == "public_key_ref" && member.is_string()) out.push_back(member.get<std::string>());
      collect_refs(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_refs(element, out);
  }
}

}  // namespace

// Stores the reference only if the access state is still the text the caller parsed. `document` is
// taken by value because it is changed here, while `original` stays as the text to compare with.
std::expected<void, SdkError> write_back_public_key_ref(const ProfileStore& store, json::Json document,
                                                        std::string_view original, std::string_view reference) {
  if (!document.is_object()) return std::unexpected(SdkError::sdk_access_metadata_invalid);
  document["public_key_ref"] = std::string(reference);
  // Made before the transaction opens, so a document that cannot be written out fails without
  // touching the store.
  auto text = json::canonical_json(document);
  if (!text) return std::unexpected(SdkError::sdk_access_metadata_invalid);
  auto written = store.transaction([&](LockedProfiles& locked) -> std::expected<bool, ProfileError> {
    auto current = locked.read_fixed(kSdkAccessFile, kSdkAccessLimit);
    if (!current) return std::unexpected(current.error());
    // Compared byte for byte under the store's transaction. If another writer changed or removed
    // the state since it was read, nothing is written, as this older copy would undo that change.
    if (!*current || **current != original) return false;
    if (auto w = locked.write_bytes_with_limit(kSdkAccessFile, *text, kSdkAccessLimit); !w)
      return std::unexpected(w.error());
    return true;
  });
  // A failed transaction and a state that changed meanwhile give the same error.
  if (!written || !*written) return std::unexpected(SdkError::sdk_access_metadata_unavailable);
  return {};
}

bool valid_smoke_public_key_ref(std::string_view text) {
  // Emptiness needs its own test, since all_of holds for an empty text.
  return !text.empty() && text.size() <= kSmokePublicKeyRefLimit && std::ranges::all_of(text, smoke_char);
}

bool valid_smoke_api_key(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && std::ranges::all_of(text, smoke_char);
}

// Answers the distinct references. The sort is needed because unique drops only neighbours: "b",
// "a", "b" becomes "a", "b", two values, which stored_sdk_access refuses, while the same value
// found twice counts as one.
std::vector<std::string> collect_public_key_refs(const json::Json& document) {
  std::vector<std::string> refs;
  collect_refs(document, refs);
  std::ranges::sort(refs);
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

// Picks the reference out of an old smoke file's text and ignores the other lines. Repeated lines
// with the same value are accepted; none, or two that differ, is an error.
std::expected<std::string, SdkError> smoke_env_public_key_ref(std::string_view text) {
  if (!text::valid_utf8(text)) return std::unexpected(SdkError::sdk_smoke_env_existing_invalid);
  constexpr std::string_view kName = "Z88_PUBLIC_KEY_REF=";
  std::vector<std::string_view> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a line closed by a newline loses its '\r'. On an unclosed last line it stays part of
    // the value, which smoke_char then refuses.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kName)) values.push_back(line.substr(kName.size()));
    // After an unclosed last line this is one past the text's size, which ends the loop.
    start = end + 1;
  }
  std::ranges::sort(values);
  values.erase(std::unique(values.begin(), values.end()), values.end());
  if (values.size() != 1 || !valid_smoke_public_key_ref(values.front()))
    return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  return std::string(values.front());
}

std::expected<std::string, SdkError> existing_smoke_env_public_key_ref() {
  auto workspace = sdk_workspace();
  if (!workspace) return std::unexpected(workspace.error());
  const fs::path path = *workspace / kSmokeEnvDir / kSmokeEnvFile;
  // O_NOFOLLOW refuses a link in place of the file, and O_NONBLOCK keeps the open from waiting on
  // a pipe before the type is checked below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  UniqueFd file(fd);
  const auto existing_invalid = std::unexpected(SdkError::sdk_smoke_env_existing_invalid);
  struct stat st {};
  // Asked of the open descriptor, so the file that passes is the same one that is read. Zero size
  // is refused along with anything over the limit.
  if (::fstat(file.get(), &st) != 0 || !private_regular(st) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kSmokeEnvLimit)
    return existing_invalid;
  auto bytes = files::read_up_to(file.get(), kSmokeEnvLimit);
  // The size is tested again, because the file can grow between fstat and the read.
  if (!bytes || bytes->size() > kSmokeEnvLimit) return existing_invalid;
  // The old file holds the API key too.
  SecretBuffer held(*bytes);
  // Cleared over the whole capacity, so bytes beyond the string's present length go too. Parsing
  // then uses only `held`.
  secure_wipe(bytes->data(), bytes->capacity());
  return smoke_env_public_key_ref(held.view());
}

// Reads the access state, checks the credential id and settles on one public-key reference, with
// the old smoke file as the source of last resort. It may write that reference back, so it is not
// a pure read.
std::expected<SdkStoredAccess, SdkError> stored_sdk_access() {
  auto store = ProfileStore::for_current_user();
  if (!store) return std::unexpected(SdkError::sdk_profile_unavailable);
  // The transaction covers only the read. The text is kept so that write_back_public_key_ref can
  // later tell whether the state is still the same.
  auto read = store->transaction([](LockedProfiles& locked) { return locked.read_fixed(kSdkAccessFile, kSdkAccessLimit); });
  if (!read) return std::unexpected(SdkError::sdk_access_metadata_unavailable);
  if (!*read) return std::unexpected(SdkError::sdk_access_metadata_missing);
  const std::string& original = **read;

  auto document = json::read_strict(original);
  if (!document) return std::unexpected(SdkError::sdk_access_metadata_invalid);
  SdkStoredAccess access;
  {
    // A document that is not an object fails here as an invalid id, so the lookups further down
    // can rely on an object.
    const json::Json* id = document->is_object() && document->contains("credential_id") ? &(*document)["credential_id"]
                                                                                       : nullptr;
    if (id == nullptr || !id->is_string() || !KeychainReference::sdk_api_key(id->get<std::string>()))
      return std::unexpected(SdkError::sdk_credential_id_invalid);
    access.credential_id = id->get<std::string>();
  }

  const std::vector<std::string> refs = collect_public_key_refs(*document);
  if (refs.size() == 1) {
    // One distinct reference wins wherever it stands. The old file is asked only when there is
    // none and the top-level key is present and null; an absent key or several values is an error.
    access.public_key_ref = refs.front();
  } else if (refs.empty() && document->contains("public_key_ref") && (*document)["public_key_ref"].is_null()) {
    // Has to happen before materialize_smoke_env runs, which replaces the file this reads from.
    auto from_old = existing_smoke_env_public_key_ref();
    if (!from_old) return std::unexpected(from_old.error());
    access.public_key_ref = std::move(*from_old);
    // A reference the state's own reader would refuse stays out of the
    // state, which no command could repair afterwards; the smoke file still
    // gets it.
    if (sdk_credentials::valid_public_key_ref(access.public_key_ref)) {
      if (auto stored = write_back_public_key_ref(*store, std::move(*document), original, access.public_key_ref); !stored)
        return std::unexpected(stored.error());
    }
  } else {
    return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  }
  // Also covers a reference taken from the state, which has not been held against the smoke file's
  // character set and length until now.
  if (!valid_smoke_public_key_ref(access.public_key_ref)) return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  return access;
}

std::expected<void, SdkError> materialize_smoke_env(const SdkSettings& settings, std::string_view api_key,
                                                    std::string_view public_key_ref) {
  auto workspace = sdk_workspace();
  if (!workspace) return std::unexpected(workspace.error());
  const auto directory_invalid = std::unexpected(SdkError::sdk_api_access_directory_invalid);
  const fs::path joined = *workspace / kSmokeEnvDir;
  struct stat st {};
  // A symbolic link is refused even if it leads to a folder, since lstat_path looks at the link
  // itself.
  if (!lstat_path(joined, st) || !S_ISDIR(st.st_mode)) return directory_invalid;
  auto canonical = canonical_path(joined);
  if (!canonical || !direct_child(*canonical, *workspace, joined)) return directory_invalid;
  // Everything below goes through this descriptor, so a folder swapped
  // after the checks is never written into.
  auto dir = files::open_dir(joined);
  if (!dir) return directory_invalid;
  struct stat dir_st {};
  // Device and inode must match the folder examined by lstat_path above; otherwise the path came
  // to name another folder before it was opened.
  if (::fstat(dir->get(), &dir_st) != 0 || dir_st.st_dev != st.st_dev || dir_st.st_ino != st.st_ino)
    return directory_invalid;

  const auto unavailable = std::unexpected(SdkError::sdk_smoke_env_unavailable);
  const std::string target(kSmokeEnvFile);
  struct stat existing {};
  if (::fstatat(dir->get(), target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // An existing file is replaced only if it is a private regular one of this user. A link, a
    // folder or a file readable by others stops the write.
    if (!private_regular(existing)) return std::unexpected(SdkError::sdk_smoke_env_existing_invalid);
  } else if (errno != ENOENT) {
    return unavailable;
  }

  auto n = now_nanoseconds_text();
  if (!n) return unavailable;
  // Process id and time keep two writers from sharing a temporary file. It lies in the target's
  // own folder, as a rename needs.
  const std::string temp = target + "-" + std::to_string(::getpid()) + "-" + *n + ".tmp";
  std::string lines;
  // Room for everything at once: growing later would free a block that still holds the key, beyond
  // the reach of the wipe below. The five names with '=' and their line ends take 89 of the 160
  // bytes, leaving 71 for the gateway and the key file.
  lines.reserve(api_key.size() + settings.api_base_url.size() + public_key_ref.size() + 160);
  lines.append("Z88_API_KEY=").append(api_key).append("\n");
  lines.append("Z88_API_BASE_URL=").append(settings.api_base_url).append("\n");
  lines.append("Z88_API_GATEWAY=").append(kSmokeApiGateway).append("\n");
  lines.append("Z88_PUBLIC_KEY_REF=").append(public_key_ref).append("\n");
  lines.append("Z88_PUBLIC_KEY_FILE=").append(kSmokePublicKeyFile).append("\n");
  const SecretBuffer content(lines);
  // The plain string is cleared before the write, so no failure after this point leaves the key in
  // it.
  secure_wipe(lines.data(), lines.capacity());
  if (!files::atomic_write_at(dir->get(), target, temp, content.view(), 0600)) return unavailable;
  return {};
}

// Gathers and checks the reference and the key first and writes last, so an error on the way
// leaves the existing smoke file as it was.
std::expected<void, SmokeEnvError> materialize_current_smoke_env(const SdkSettings& settings,
                                                                 const NativeKeychain& keychain) {
  auto access = stored_sdk_access();
  if (!access) return std::unexpected(access.error());

  auto reference = KeychainReference::sdk_api_key(access->credential_id);
  if (!reference) return std::unexpected(SdkError::sdk_credential_id_invalid);
  auto key = keychain.read(*reference);
  if (!key) {
    // Only a missing entry leads to the fallback. Another keyring failure is passed on, as it does
    // not tell whether the kit has a key.
    if (key.error() != KeychainError::keychain_credential_missing) return std::unexpected(key.error());
    // The connector's own key serves when the kit has none of its own.
    auto store = ProfileStore::for_current_user();
    if (!store) return std::unexpected(SdkError::sdk_profile_unavailable);
    auto loaded = store->load();
    if (!loaded) return std::unexpected(SdkError::sdk_profile_unavailable);
    // With the same id the fallback would look up the entry that was just found missing.
    if (!*loaded || (*loaded)->profile.profile_id == access->credential_id)
      return std::unexpected(SdkError::sdk_api_key_unavailable);
    auto fallback = KeychainReference::sdk_api_key((*loaded)->profile.profile_id);
    if (!fallback) return std::unexpected(SdkError::sdk_profile_invalid);
    key = keychain.read(*fallback);
    if (!key) return std::unexpected(key.error());
  }
  // Checked for either source of the key: a line end inside it would otherwise add a line of its
  // own to the file.
  if (!text::valid_utf8(key->view()) || !valid_smoke_api_key(key->view()))
    return std::unexpected(SdkError::sdk_api_key_env_invalid);
  if (auto written = materialize_smoke_env(settings, key->view(), access->public_key_ref); !written)
    return std::unexpected(written.error());
  return {};
}

}  // namespace pavo::sdk_runtime
