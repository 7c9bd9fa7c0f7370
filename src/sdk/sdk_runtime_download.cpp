// The release manifest and the release archives: each fetched by curl into
// the install parent, an archive checked against its digest before the
// interpreter unpacks it into a stage folder, the unpacked tree checked and
// then renamed into place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "sdk/sdk_runtime.h"
#include "sdk/sdk_runtime_internal.h"

namespace pavo::sdk_runtime {

namespace fs = std::filesystem;
using files::UniqueFd;

namespace {

// True for empty text too, so a caller that needs a digest has to check the length separately, as
// `validate_release_manifest` does with its 64.
bool all_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Changes ASCII letters only, whatever the locale. It lets an expected digest written in capitals
// match the lowercase text that `sha256_file` returns.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}


// The file a fetch's curl writes the release manifest into, created empty
// and locked before the transfer so that the sweep leaves it alone (see
// `claim_manifest`).
struct HeldManifest {
  fs::path path;
  // The flock lives as long as this descriptor, so dropping the struct releases the lock but
  // leaves the file at `path` in place.
  UniqueFd lock;
};

// Tries up to three names: the first from the caller's `n`, later ones from a fresh clock reading.
// O_EXCL means a file that already exists is never reused or truncated. A round that loses the
// lock or the name closes its descriptor before the next begins.
std::optional<HeldManifest> create_held_manifest(const fs::path& parent, std::string n) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto fresh = now_nanoseconds_text();
      if (!fresh) return std::nullopt;
      n = std::move(*fresh);
    }
    fs::path path = parent / (".pavo-sdk-release-" + n + ".json");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      // A taken name is the one creation failure worth another round; others, such as a missing
      // folder or a full disk, end the attempt at once.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // A sweep that opened the file between its creation and this lock
    // removes it; the name must still be this file once the lock is held.
    struct stat held {}, named {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return HeldManifest{std::move(path), std::move(fd)};
  }
  return std::nullopt;
}

// Selects the limits in `run_curl`: 30 seconds and 65,536 bytes for a manifest, 120 seconds and
// 536,870,912 bytes for an archive.
enum class Transfer { manifest, archive };

// curl with exactly the fixed arguments; only its exit status counts (one
// that could not be started failed).
bool run_curl(const SdkSettings& settings, Transfer kind, const fs::path& output, const std::string& url) {
  const bool manifest = kind == Transfer::manifest;
  // `--fail` turns an HTTP error status into a failing exit, so an error page is not taken for the
  // download. Since `--location` follows redirects, `--proto-redir` has to repeat the https
  // restriction for the redirect targets.
  return run_quietly(settings.curl,
                     {"--fail",
                      "--location",
                      "--silent",
                      "--show-error",
                      "--proto",
                      "=https",
                      "--proto-redir",
                      "=https",
                      "--tlsv1.2",
                      "--connect-timeout",
                      "15",
                      "--max-time",
                      manifest ? "30" : "120",
                      "--max-filesize",
                      manifest ? std::to_string(kSdkReleaseManifestLimit) : std::to_string(kSdkMaxReleaseBytes),
                      "--output",
                      output.string(),
                      url});
}

// The fields are read without a check after each one; `reader.ok()` answers for all of them before
// any value is used. Shape is settled here, the meaning of the values in
// `validate_release_manifest`.
std::expected<SdkReleaseManifest, SdkError> parse_release_manifest(std::string_view text) {
  const auto invalid = std::unexpected(SdkError::sdk_release_manifest_invalid);
  auto doc = json::read_strict(text);
  if (!doc || !doc->is_object()) return invalid;
  json::ObjectReader reader(*doc);
  SdkReleaseManifest m;
  const std::uint64_t schema = reader.u64("schema_version");
  m.product = reader.string("product");
  m.version = reader.string("version");
  m.root = reader.string("root");
  m.archive = reader.string("archive");
  m.archive_sha256 = reader.string("archive_sha256");
  // Other keys are ignored: the manifest may grow.
  if (!reader.ok() || schema > 255) return invalid;
  // The range test above must come before this narrowing: a schema of 257 would otherwise become 1
  // and pass as the supported version.
  m.schema_version = static_cast<std::uint8_t>(schema);
  if (auto valid = validate_release_manifest(m); !valid) return std::unexpected(valid.error());
  return m;
}

// Works in two passes, so a bad entry late in the list is found before anything is written. Names
// are compared after empty and "." parts are dropped: "r/a" and "r/./a" both give the key "r/a",
// and the second is refused. The size limit counts the sizes declared in the archive. `extractall`
// does not restore Unix modes, so the second loop adds the execute bits back to files that had
// one. A refusal exits with 1, which the caller sees as a failed run.
constexpr std::string_view kExtractionScript = R"PY(import os, stat, sys, zipfile

def main():
    archive, destination, root, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with zipfile.ZipFile(archive) as z:
        entries = z.infolist()
        if not 1 <= len(entries) <= 50000:
            return 1
        seen = set()
        total = 0
        for entry in entries:
            name = entry.filename
            if "\\" in name or name.startswith("/"):
                return 1
            parts = [p for p in name.split("/") if p not in ("", ".")]
            if not parts or parts[0] != root or ".." in parts:
                return 1
            key = "/".join(parts)
            if key in seen:
                return 1
            seen.add(key)
            total += entry.file_size
            if total > limit:
                return 1
            if stat.S_ISLNK(entry.external_attr >> 16):
                return 1
        z.extractall(destination)
        for entry in entries:
            if entry.is_dir() or not (entry.external_attr >> 16) & 0o111:
                continue
            path = os.path.join(destination, *[p for p in entry.filename.split("/") if p not in ("", ".")])
            os.chmod(path, stat.S_IMODE(os.lstat(path).st_mode) | 0o111)
    return 0

sys.exit(main())
)PY";

}  // namespace

std::expected<void, SdkError> validate_release_manifest(const SdkReleaseManifest& m) {
  const auto invalid = std::unexpected(SdkError::sdk_release_manifest_invalid);
  if (m.schema_version != 1 || m.product != "z88-extension-sdk") return invalid;
  if (!version_tuple(m.version)) return invalid;
  if (!valid_release_root_name(m.root)) return invalid;
  // The name check above guarantees at least 29 bytes, so cutting off the 27-byte prefix cannot go
  // out of range. "z88-extension-sdk-template-v0.2" leaves "v0.2".
  const std::string_view root_version = std::string_view(m.root).substr(kSdkReleaseNamePrefix.size());
  // The versions must agree as text, not just as numbers: "v0.2" and "v0.2.0" give the same tuple,
  // yet a manifest mixing them is refused.
  if (!version_tuple(root_version) || root_version != m.version) return invalid;
  if (m.archive != m.root + ".zip" || m.archive.find_first_of("/\\") != std::string::npos) return invalid;
  if (m.archive_sha256.size() != 64 || !all_hex(m.archive_sha256)) return invalid;
  return {};
}

// Failures up to and including reading the file report that the manifest or curl is unavailable;
// once the bytes are in memory, faults count as an invalid manifest.
std::expected<SdkReleaseManifest, SdkError> fetch_release_manifest(const SdkSettings& settings,
                                                                   const fs::path& parent) {
  const auto unavailable = std::unexpected(SdkError::sdk_release_manifest_unavailable);
  auto n = now_nanoseconds_text();
  if (!n) return unavailable;
  if (!executable_file(settings.curl)) return std::unexpected(SdkError::sdk_download_unavailable);
  // Held until the file is removed, or left to a sweep when it cannot be read.
  auto held = create_held_manifest(parent, std::move(*n));
  if (!held) return unavailable;
  const fs::path& temp = held->path;
  if (!run_curl(settings, Transfer::manifest, temp, settings.download_origin + std::string(kSdkReleaseManifestPath))) {
    remove_quietly(temp);
    return unavailable;
  }
  // Bounded here whatever curl enforced: a transfer of unannounced size may
  // pass its --max-filesize.
  auto bytes = read_whole(temp, kSdkReleaseManifestLimit);
  if (!bytes) return unavailable;
  // Removed while `held` still has the lock, and before parsing, so a manifest that turns out
  // invalid leaves no file behind.
  remove_quietly(temp);
  // The file was created empty before the transfer, so a successful transfer without a body ends
  // up here as invalid.
  if (bytes->empty() || bytes->size() > kSdkReleaseManifestLimit)
    return std::unexpected(SdkError::sdk_release_manifest_invalid);
  return parse_release_manifest(*bytes);
}

// Hashes whatever each read returns, so short reads do no harm, and a read interrupted by a signal
// is repeated. Failure to open or read gives the same code as a wrong digest.
std::expected<std::string, SdkError> sha256_file(const fs::path& path) {
  const auto invalid = std::unexpected(SdkError::sdk_download_invalid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return invalid;
  UniqueFd owned(fd);
  hash::Sha256 sha;
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t n = ::read(owned.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return invalid;
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
  }
  return sha.finish_hex();
}

// `mkdir` fails on an existing name, so a folder left by another run is never adopted. The archive
// is only given a name here; curl creates the file.
std::expected<InstallScratch, SdkError> InstallScratch::create(const fs::path& parent) {
  auto n = now_nanoseconds_text();
  if (!n) return std::unexpected(SdkError::sdk_install_unavailable);
  const std::string base = ".pavo-sdk-" + std::to_string(::getpid()) + "-" + *n;
  fs::path stage = parent / (base + ".stage");
  if (::mkdir(stage.c_str(), 0777) != 0) return std::unexpected(SdkError::sdk_install_unavailable);
  // From here the scratch owns the folder, so a failed mode change removes it too.
  InstallScratch scratch(parent / (base + ".zip"), std::move(stage));
  // The mode passed to `mkdir` is cut by the process umask, while `chmod` sets exactly 0700.
  if (::chmod(scratch.stage().c_str(), 0700) != 0) return std::unexpected(SdkError::sdk_install_unavailable);
  return scratch;
}

// The source's paths are cleared explicitly because a moved-from path has no guaranteed value; if
// one kept its text, the source's destructor would delete the files the new object owns.
InstallScratch::InstallScratch(InstallScratch&& other) noexcept
    : archive_(std::move(other.archive_)), stage_(std::move(other.stage_)) {
  other.archive_.clear();
  other.stage_.clear();
}

// An empty path marks a moved-from object. After a successful install the release folder has
// already been renamed out of the stage, so only what remains there is deleted.
InstallScratch::~InstallScratch() {
  std::error_code ignored;
  if (!archive_.empty()) fs::remove(archive_, ignored);
  if (!stage_.empty()) fs::remove_all(stage_, ignored);
}

// `scratch` is local, so each return after its creation, success included, removes the archive and
// the stage. The steps have their own error codes, which tell the caller how far the install came.
std::expected<void, SdkError> download_and_unpack(const SdkSettings& settings, const fs::path& parent,
                                                  std::string_view root, std::string_view url_path,
                                                  std::string_view expected_sha256) {
  // The root becomes a path component below the stage and the install parent.
  if (!valid_release_root_name(root)) return std::unexpected(SdkError::sdk_install_unavailable);
  auto scratch = InstallScratch::create(parent);
  if (!scratch) return std::unexpected(scratch.error());

  if (!executable_file(settings.curl)) return std::unexpected(SdkError::sdk_download_unavailable);
  if (!run_curl(settings, Transfer::archive, scratch->archive(), settings.download_origin + std::string(url_path)))
    return std::unexpected(SdkError::sdk_download_failed);
  struct stat st {};
  if (!lstat_path(scratch->archive(), st)) return std::unexpected(SdkError::sdk_download_failed);
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned one.
  // `lstat_path` reports a link as a link, so one at the archive's name fails the regular-file
  // test.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kSdkMaxReleaseBytes)
    return std::unexpected(SdkError::sdk_download_invalid);
  auto digest = sha256_file(scratch->archive());
  if (!digest) return std::unexpected(digest.error());
  // Nothing of the archive is unpacked or run before this comparison.
  if (*digest != lower(expected_sha256)) return std::unexpected(SdkError::sdk_download_invalid);

  auto interpreter = first_executable(settings.interpreter_candidates);
  if (!interpreter) return std::unexpected(SdkError::sdk_python_missing);
  const std::string root_name(root);
  // `-I` keeps Python environment variables and the user's site folder out of the run. What
  // follows the script text becomes `sys.argv[1]` to `sys.argv[4]`, so the order must match the
  // script's first line of `main`.
  if (!run_quietly(*interpreter,
                       {"-I", "-B", "-c", std::string(kExtractionScript), scratch->archive().string(),
                        scratch->stage().string(), root_name, std::to_string(kSdkMaxReleaseBytes)},
                       {}))
    return std::unexpected(SdkError::sdk_archive_invalid);

  if (auto tree = verify_sdk_tree(settings, scratch->stage() / root_name); !tree) return tree;
  // The stage lies inside the install parent, which lets the release appear in one step instead of
  // by copying. A non-empty folder already at the target makes the rename fail, and that release
  // stays untouched.
  if (::rename((scratch->stage() / root_name).c_str(), (parent / root_name).c_str()) != 0)
    return std::unexpected(SdkError::sdk_install_commit_failed);
  return {};
}

// The file checks come first, so the kit's own validator starts only in a tree that has the
// expected files. Links do not count as the required files or folder.
std::expected<void, SdkError> verify_sdk_tree(const SdkSettings& settings, const fs::path& release_root) {
  struct stat st {};
  if (!lstat_path(release_root, st) || !S_ISDIR(st.st_mode)) return std::unexpected(SdkError::sdk_workspace_invalid);
  for (const char* file : {"registry/registry.json", "extension.json", ".gitignore",
                           "execution-space/engine/local_engine.py", "start_sdk.sh"}) {
    if (!lstat_path(release_root / file, st) || !S_ISREG(st.st_mode))
      return std::unexpected(SdkError::sdk_workspace_invalid);
  }
  // These two must also be executable, and a fault here has its own code, unlike the files above,
  // which are only required to exist as regular files.
  for (const char* tool : {"execution-space/bin/corvana", "execution-space/bin/run.sh"}) {
    if (!lstat_path(release_root / tool, st) || !S_ISREG(st.st_mode) || !has_execute_bit(st))
      return std::unexpected(SdkError::sdk_cli_missing);
  }
  // The result has two layers: no value means the validator could not be run and is reported as
  // missing Python, while a false value means that it ran and did not succeed.
  const auto validated = run_kit_validator(settings, release_root);
  if (!validated) return std::unexpected(SdkError::sdk_python_missing);
  if (!*validated) return std::unexpected(SdkError::sdk_verification_failed);
  return {};
}

std::string_view extraction_script() { return kExtractionScript; }

}  // namespace pavo::sdk_runtime
