/*
 * Builds throwaway developer-kit worlds out of small scripts and plain files. Constructing a kit
 * points HOME at a temporary folder and puts a shell script in place of curl; the credential kit
 * can do the same for openssl. Scripts and test code talk through files in the tools folder: the
 * test leaves replies there, the scripts append their calls to a log, and the log is parsed back.
 * Replies have to be in place before the code under test runs a tool.
 */
#include "sdk_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "platform/child_process.h"
#include "stores/profile_layout.h"
#include "stores/profile_store.h"

namespace pavo::sdk_testing {

namespace {

// The mode goes into the upper 16 bits of the external attributes, and create_system 3 marks the
// entry as made on Unix. A declared size is patched in after writestr, so only the central
// directory, written when the archive closes, carries the altered number.
constexpr const char* kZipBuilder = R"PY(import json, sys, zipfile
spec = json.load(sys.stdin)
with zipfile.ZipFile(spec["path"], "w", zipfile.ZIP_DEFLATED) as z:
    for e in spec["entries"]:
        info = zipfile.ZipInfo(e["name"])
        info.create_system = 3
        info.external_attr = e["mode"] << 16
        z.writestr(info, bytes.fromhex(e["data"]))
        if e["declared"]:
            z.filelist[-1].file_size = e["declared"]
    for i in range(spec["padding"]):
        z.writestr(zipfile.ZipInfo(spec["padding_root"] + "/pad/" + str(i)), b"")
)PY";

// The fake curl: refuses any argument list other than the two fixed ones
// and serves files below "served" for URLs below the test origin.
constexpr const char* kFakeCurl = R"SH(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done >> "$here/curl.log"
printf '%s\n' '--end--' >> "$here/curl.log"
[ "$#" -eq 18 ] || exit 90
[ "$1|$2|$3|$4|$5|$6|$7|$8|$9" = "--fail|--location|--silent|--show-error|--proto|=https|--proto-redir|=https|--tlsv1.2" ] || exit 91
shift 9
case "$1|$2|$3|$4|$5|$6|$7|$9" in
  "--connect-timeout|15|--max-time|30|--max-filesize|65536|--output|https://sdk.test.example/downloads/z88-extension-sdk-release.json") ;;
  "--connect-timeout|15|--max-time|120|--max-filesize|536870912|--output|https://sdk.test.example/downloads/"*.zip) ;;
  *) exit 92 ;;
esac
source="$here/served/${9#https://sdk.test.example/downloads/}"
[ -f "$source" ] || exit 22
cp "$source" "$8"
)SH";

void write_executable(const fs::path& path, std::string_view text) {
  testing::write_file(path, text);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

}  // namespace

void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, std::size_t padding_entries,
              const std::string& padding_root) {
  nlohmann::json spec;
  spec["path"] = path.string();
  spec["padding"] = padding_entries;
  spec["padding_root"] = padding_root;
  spec["entries"] = nlohmann::json::array();
  for (const auto& e : entries) {
    // The bytes travel as hex because dump() throws on strings that are not valid UTF-8; "{}" goes
    // out as 7b7d and the script turns it back with bytes.fromhex.
    spec["entries"].push_back(
        {{"name", e.name}, {"data", hash::lower_hex(e.data)}, {"mode", e.mode}, {"declared", e.declared_size}});
  }
  platform::ChildSpec child;
  child.program = kPython;
  // -I makes Python ignore PYTHON* variables and the user's site packages. The spec goes through
  // standard input, so a long entry list can't hit the limit on argument length.
  child.arguments = {"-I", "-c", kZipBuilder};
  child.input = spec.dump();
  auto r = platform::run_child(child);
  if (!r || !r->exited_with(0)) throw std::runtime_error("zip builder failed: " + (r ? r->error_output : ""));
}

// Modes include the file type: 040755 is a folder, 0100755 an executable file, and entries that
// give none get 0100644. The api-access folder is left to the caller.
std::vector<ZipEntry> release_entries(const std::string& root, int validator_exit) {
  return {
      {root + "/", "", 040755},
      {root + "/registry/registry.json", "{}"},
      {root + "/extension.json", "{}"},
      {root + "/.gitignore", "*.pyc\n"},
      {root + "/execution-space/engine/local_engine.py", "import sys\nsys.exit(" + std::to_string(validator_exit) + ")\n"},
      {root + "/start_sdk.sh", "#!/bin/sh\n", 0100744},
      {root + "/execution-space/bin/corvana", "#!/bin/sh\n", 0100755},
      {root + "/execution-space/bin/run.sh", "#!/bin/sh\n", 0100755},
  };
}

// Lays out the same paths as release_entries directly on disk, again without the api-access
// folder.
void write_release_tree(const fs::path& root, int validator_exit) {
  fs::create_directories(root / "registry");
  fs::create_directories(root / "execution-space/engine");
  fs::create_directories(root / "execution-space/bin");
  testing::write_file(root / "registry/registry.json", "{}");
  testing::write_file(root / "extension.json", "{}");
  testing::write_file(root / ".gitignore", "");
  testing::write_file(root / "execution-space/engine/local_engine.py",
                      "import sys\nsys.exit(" + std::to_string(validator_exit) + ")\n");
  testing::write_file(root / "start_sdk.sh", "#!/bin/sh\n");
  write_executable(root / "execution-space/bin/corvana", "#!/bin/sh\n");
  write_executable(root / "execution-space/bin/run.sh", "#!/bin/sh\n");
}

// lstat reports on a symlink itself, not its target. The mask drops the file type, so 0100600
// becomes 0600; a missing path answers 0, just like a file with no permissions.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

SdkKit::SdkKit() {
  scoped_home_.emplace(home());
  fs::create_directory(served());
  // The script finds curl.log and served through its own folder, so it has to sit directly in
  // tools().
  write_executable(tools() / "curl", kFakeCurl);
  settings_.curl = tools() / "curl";
  // The first candidate is never created, so finding an interpreter means passing over a missing
  // one.
  settings_.interpreter_candidates = {tools() / "no-such-python3", kPython};
  settings_.download_origin = kOrigin;
  settings_.install_archive_sha256 = std::string(64, '0');
}

SdkKit::~SdkKit() = default;

// The script logs before it checks its arguments, so refused calls are listed too, and a log that
// doesn't exist means no calls. A call ends at its --end-- line; arguments after the last such
// line are dropped, and an argument containing a newline would come back as two.
std::vector<std::vector<std::string>> SdkKit::curl_calls() const {
  std::vector<std::vector<std::string>> calls;
  if (!fs::exists(curl_log())) return calls;
  std::istringstream in(testing::read_file(curl_log()));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

// A name that was never served makes the script exit 22, the status real curl gives with --fail
// for an HTTP error.
void SdkKit::serve(const std::string& name, std::string_view bytes) { testing::write_file(served() / name, bytes); }

std::string SdkKit::serve_release(const std::string& archive_name, const std::vector<ZipEntry>& entries) {
  make_zip(served() / archive_name, entries);
  return testing::sha256_hex_of_file(served() / archive_name);
}

namespace {

// exec replaces the shell, so input, output and exit status are those of the real program.
constexpr const char* kLoggingOpenssl = R"SH(#!/bin/sh
printf '%s\n' "$1" >> "$(dirname "$0")/openssl.log"
exec /usr/bin/openssl "$@"
)SH";

// Only these two exact argument lists get a reply; others are logged and end with 99. Output is
// printed even when the exit status is a failure, so a test can combine the two.
constexpr const char* kFakeOpenssl = R"SH(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$1" >> "$here/openssl.log"
case "$*" in
  "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072") cat "$here/genpkey.out"; exit "$(cat "$here/genpkey.exit")" ;;
  "pkey -pubout") cat > "$here/pkey.in"; cat "$here/pkey.out"; exit "$(cat "$here/pkey.exit")" ;;
esac
exit 99
)SH";

}  // namespace

SdkCredentialKit::SdkCredentialKit() {
  // Called for its effect of creating the store's folder; profile_home_ is already built when this
  // body runs.
  if (!ProfileStore::for_current_user()) throw std::runtime_error("no profile store");
  // Names no existing program, so a test that needs openssl has to call use_real_openssl or
  // use_fake_openssl first.
  settings_.openssl = tools() / "no-openssl";
  settings_.api_base_url = "https://api.test.example";
}

fs::path SdkCredentialKit::profiles() const {
  return profile_layout::profiles_dir(profile_home_.path());
}

void SdkCredentialKit::write_access(std::string_view text, mode_t mode) const {
  testing::write_file(access_file(), text);
  fs::permissions(access_file(), fs::perms(mode), fs::perm_options::replace);
}

std::string SdkCredentialKit::api_key(char digit) {
  return std::string(sdk_credentials::maker_key_prefix()) + std::string(64, digit);
}

StoreApiKeyInput SdkCredentialKit::input(std::uint64_t id, std::string_view raw, std::string_view ref) {
  StoreApiKeyInput in;
  in.api_key_id = id;
  in.api_key_prefix = std::string(raw.substr(0, 24));
  in.public_key_ref = std::string(ref);
  in.raw.assign(raw);
  return in;
}

std::string SdkCredentialKit::credential_id() const {
  return nlohmann::json::parse(read_access()).at("credential_id").get<std::string>();
}

fs::path SdkCredentialKit::make_workspace() const {
  const fs::path root = parent() / std::string(kSdkFallbackRoot);
  write_release_tree(root);
  fs::create_directory(root / std::string(kSmokeEnvDir));
  return root;
}

// Shares its path and log with the fake, so the later call wins while earlier log lines remain.
void SdkCredentialKit::use_real_openssl() {
  write_executable(tools() / "openssl", kLoggingOpenssl);
  settings_.openssl = tools() / "openssl";
}

void SdkCredentialKit::use_fake_openssl(std::string_view genpkey_out, std::string_view pkey_out, int genpkey_exit,
                                        int pkey_exit) {
  write_executable(tools() / "openssl", kFakeOpenssl);
  testing::write_file(tools() / "genpkey.out", genpkey_out);
  testing::write_file(tools() / "genpkey.exit", std::to_string(genpkey_exit));
  testing::write_file(tools() / "pkey.out", pkey_out);
  testing::write_file(tools() / "pkey.exit", std::to_string(pkey_exit));
  settings_.openssl = tools() / "openssl";
}

std::vector<std::string> SdkCredentialKit::openssl_calls() const {
  std::vector<std::string> calls;
  if (!fs::exists(tools() / "openssl.log")) return calls;
  std::istringstream in(testing::read_file(tools() / "openssl.log"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace pavo::sdk_testing
