// Install, update and rollback through their state table with a fake curl and
// fixture archives, what a failure leaves behind, and the lifecycle and
// install status in each case.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.h"
#include "sdk_fixture.h"

namespace pavo::sdk_testing {
namespace {

namespace sr = sdk_runtime;
using testing::read_file;
using testing::write_file;

// Turns a manifest version into its folder name; for "v0.3" the result has to equal kV03, which
// the update tests expect to become active.
std::string root_of(const std::string& version) { return std::string(kSdkReleaseNamePrefix) + version; }

// Each test starts with a stored credential, so install, update and rollback can write the smoke
// environment. The helpers either prepare the world or boil its state down to one string, so a
// single comparison covers the whole report and a mismatch prints it in full.
class Lifecycle : public SdkCredentialKit {
 protected:
  Lifecycle() {
    write_access(std::string(R"({"schema_version":1,"credential_id":")") + kId +
                 R"(","api_key_id":null,"api_key_prefix":null,"public_key_ref":"pk-1"})");
    // The account name ends in the same id as the access file's credential_id, which ties the two
    // together. With no such entry an install ends in sdk_api_key_unavailable.
    backend_.put_raw(KeychainReference::service_name(), std::string("sdk-api-key:") + kId, api_key());
  }

  // A release archive whose tree passes the check and holds the smoke
  // environment's folder; answers its digest.
  std::string serve_archive(const std::string& root, int validator_exit = 0) {
    auto entries = release_entries(root, validator_exit);
    // release_entries leaves this folder out, and the smoke file is written inside it.
    entries.push_back({root + "/api-access/", "", 040755});
    return serve_release(root + ".zip", entries);
  }
  void serve_install_archive() { settings_.install_archive_sha256 = serve_archive(kV02); }
  // The manifest naming `version`; its archive is served when `sha` is empty.
  void serve_manifest(const std::string& version, std::string sha = "") {
    const std::string root = root_of(version);
    // A given sha builds no archive, which lets a test name a digest that disagrees with one it
    // served itself.
    if (sha.empty()) sha = serve_archive(root);
    serve("z88-extension-sdk-release.json",
          R"({"schema_version":1,"product":"z88-extension-sdk","version":")" + version + R"(","root":")" + root +
              R"(","archive":")" + root + R"(.zip","archive_sha256":")" + sha + R"("})");
  }
  // A release already in the install parent.
  void place_release(const std::string& root, int validator_exit = 0) const {
    // Writes no state file, so a release placed here is inactive until set_active names it. The
    // fallback root is the exception: install treats it as the current workspace even without a
    // state file.
    write_release_tree(parent() / root, validator_exit);
    fs::create_directories(parent() / root / "api-access");
  }
  void set_active(const std::string& active, const std::optional<std::string>& previous = std::nullopt) const {
    // A failed ASSERT leaves only this helper; the test is marked as failed but carries on.
    ASSERT_TRUE(sr::write_active_state(parent(), SdkActiveState{1, active, previous}).has_value());
  }
  // "active>previous", "active" alone, or "none".
  std::string active() const {
    // The read has three results: a failure gives its code, a successful read without a state
    // gives "none", and a state gives its roots.
    auto state = sr::read_active_state(parent());
    if (!state) return std::string(code(state.error()));
    if (!*state) return "none";
    return (*state)->active_root + ((*state)->previous_root ? ">" + *(*state)->previous_root : "");
  }
  fs::path smoke(const std::string& root) const { return parent() / root / "api-access" / ".env.staging-smoke"; }
  // Looks only at the last argument, the URL, so manifest fetches ending in .json are not counted.
  // That keeps the number meaningful after calls to lifecycle(), which fetch the manifest as well.
  std::size_t archive_downloads() const {
    std::size_t n = 0;
    for (const auto& call : curl_calls())
      if (!call.empty() && call.back().ends_with(".zip")) ++n;
    return n;
  }
  // Nothing of a download is left in the install parent.
  void expect_no_scratch() const {
    for (const std::string& name : names_in(parent()))
      EXPECT_FALSE(name.ends_with(".zip") || name.ends_with(".stage")) << name;
  }
  // The available version comes from the served manifest, so serve_manifest has to run first.
  std::string lifecycle() const {
    auto status = sr::lifecycle_status(settings_);
    return status ? json::compact(sr::to_json(*status)) : std::string(code(status.error()));
  }
  std::string install_status() const { return json::compact(sr::to_json(sr::sdk_install_status(settings_))); }

  // `installed` is pasted in as raw JSON, so callers pass null or a version with its own quotes;
  // `available` is quoted here.
  static std::string lifecycle_json(const char* installed, const char* available, const char* state, bool rollback) {
    return std::string(R"({"version":1,"installed_version":)") + installed + R"(,"available_version":")" +
           available + R"(","state":")" + state + R"(","can_rollback":)" + (rollback ? "true" : "false") + "}";
  }
  static std::string items(const char* sdk, const char* workspace, const char* cli, const char* verification) {
    return std::string(R"({"version":1,"items":[{"id":"sdk","state":")") + sdk +
           R"("},{"id":"workspace","state":")" + workspace + R"("},{"id":"cli","state":")" + cli +
           R"("},{"id":"verification","state":")" + verification + R"("}]})";
  }
};

TEST_F(Lifecycle, InstallIntoAnEmptyParentAndTheReportsAfterwards) {
  serve_install_archive();
  // Builds the v0.2 archive again over the one just served. The digest already in settings_ still
  // fits, because ZipInfo has a fixed default date and equal entries therefore give equal bytes.
  serve_manifest("v0.2");
  EXPECT_EQ(lifecycle(), lifecycle_json("null", "v0.2", "not_installed", false));
  EXPECT_EQ(install_status(), items("missing", "missing", "missing", "missing"));

  auto installed = sr::install_sdk(settings_, keychain_);
  ASSERT_EQ(outcome(installed), "ok");
  EXPECT_EQ(json::compact(sr::to_json(*installed)), items("ready", "ready", "ready", "ready"));
  EXPECT_EQ(active(), kV02);
  EXPECT_EQ(mode_of(smoke(kV02)), 0600u);
  EXPECT_EQ(archive_downloads(), 1u);
  expect_no_scratch();
  EXPECT_EQ(lifecycle(), lifecycle_json(R"("v0.2")", "v0.2", "current", false));
}

// No state file exists at first, yet the fallback is recorded as the previous release. Rollback
// swaps the pair, so kV02>kV01 becomes kV01>kV02 and a second rollback restores the start.
TEST_F(Lifecycle, InstallOverTheFallbackWorkspaceThenRollbackTwice) {
  place_release(kV01);
  serve_install_archive();
  serve_manifest("v0.2");
  ASSERT_EQ(outcome(sr::install_sdk(settings_, keychain_)), "ok");
  EXPECT_EQ(active(), kV02 + ">" + kV01);
  EXPECT_EQ(lifecycle(), lifecycle_json(R"("v0.2")", "v0.2", "current", true));

  auto back = sr::rollback_sdk(settings_, keychain_);
  ASSERT_EQ(outcome(back), "ok");
  // v0.1 is active and the manifest still offers v0.2, so the state turns to update_available,
  // while the swap keeps a release to roll back to.
  EXPECT_EQ(json::compact(sr::to_json(*back)), lifecycle_json(R"("v0.1")", "v0.2", "update_available", true));
  EXPECT_EQ(active(), kV01 + ">" + kV02);
  EXPECT_TRUE(fs::exists(smoke(kV01)));
  ASSERT_EQ(outcome(sr::rollback_sdk(settings_, keychain_)), "ok");
  EXPECT_EQ(active(), kV02 + ">" + kV01);
}

TEST_F(Lifecycle, InstallWhenTheInstallRootIsActiveChangesNothingButTheSmokeFile) {
  place_release(kV02);
  place_release(kV01);
  set_active(kV02, kV01);
  const std::string state_before = read_file(parent() / std::string(kSdkActiveStateFile));
  write_file(smoke(kV02), "OLD=1\n");
  fs::permissions(smoke(kV02), fs::perms(0600), fs::perm_options::replace);

  ASSERT_EQ(outcome(sr::install_sdk(settings_, keychain_)), "ok");
  EXPECT_EQ(read_file(parent() / std::string(kSdkActiveStateFile)), state_before);
  EXPECT_TRUE(read_file(smoke(kV02)).starts_with("Z88_API_KEY="));
  // Not even the manifest is fetched. Nothing is served in this test, so an archive download would
  // have failed the install.
  EXPECT_TRUE(curl_calls().empty());
}

TEST_F(Lifecycle, InstallActivatesAnInactiveInstallRootWithoutADownload) {
  // A release installed by update is active; the install root is still there.
  place_release(kV02);
  place_release(kV03);
  set_active(kV03, kV02);
  ASSERT_EQ(outcome(sr::install_sdk(settings_, keychain_)), "ok");
  // Install goes to its fixed root even though a newer release is active; the newer one becomes
  // the previous release.
  EXPECT_EQ(active(), kV02 + ">" + kV03);
  EXPECT_EQ(archive_downloads(), 0u);
}

TEST_F(Lifecycle, AnInstallArchiveWithAnotherDigestUnpacksNothing) {
  serve_archive(kV02);
  settings_.install_archive_sha256 = std::string(64, 'a');
  EXPECT_EQ(outcome(sr::install_sdk(settings_, keychain_)), "sdk_download_invalid");
  // The lock file outlives the install. Being the sole name left, it shows that both the
  // downloaded archive and the stage are gone.
  EXPECT_EQ(names_in(parent()), std::vector<std::string>{std::string(kSdkInstallLockFile)});
  EXPECT_EQ(active(), "none");
}

TEST_F(Lifecycle, InstallFailuresAfterActivationLeaveTheReleaseActive) {
  // No key in the keyring: the smoke environment's code, the release stays.
  keychain_store::MemoryBackend empty;
  serve_install_archive();
  EXPECT_EQ(outcome(sr::install_sdk(settings_, NativeKeychain(empty))), "sdk_api_key_unavailable");
  // Activation comes before the smoke file is written, so a missing key fails the call without
  // undoing the release. Only verification, which needs that file, stays missing.
  EXPECT_EQ(active(), kV02);
  EXPECT_EQ(install_status(), items("ready", "ready", "ready", "missing"));
}

TEST_F(Lifecycle, AnInstallKilledMidWayLeavesItsScratchOnlyUntilTheNextInstall) {
  // The release's validator kills the process that runs it, once: an
  // install ended from outside (a quit, a crash) during its tree check.
  const fs::path once = tools() / "kill-once";
  auto entries = release_entries(kV02);
  // The script removes its marker before it kills its parent, so the next install finds no marker
  // and the same validator exits with 0.
  for (ZipEntry& e : entries)
    if (e.name.ends_with("/local_engine.py"))
      e.data = "import os, signal\nif os.path.exists('" + once.string() +
               "'):\n    os.remove('" + once.string() + "')\n    os.kill(os.getppid(), signal.SIGKILL)\n";
  entries.push_back({kV02 + "/api-access/", "", 040755});
  settings_.install_archive_sha256 = serve_release(kV02 + ".zip", entries);
  write_file(once, "");

  const pid_t pid = ::fork();
  // The install runs in a forked child so that SIGKILL hits it and not the test runner. _exit
  // skips exit handlers and the fixture's destructors, whose folders the parent still uses; a
  // child that was not killed fails the signal check below.
  if (pid == 0) {
    (void)sr::install_sdk(settings_, keychain_);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::size_t scratch = 0;
  for (const std::string& name : names_in(parent())) scratch += name.ends_with(".zip") || name.ends_with(".stage");
  ASSERT_EQ(scratch, 2u) << "the killed install's archive and stage";
  // The kill came during the tree check, which runs before activation, so no state was written.
  EXPECT_EQ(active(), "none");

  // Success also shows that the dead process's lock no longer counts, since a held one would give
  // sdk_install_busy.
  ASSERT_EQ(outcome(sr::install_sdk(settings_, keychain_)), "ok");
  EXPECT_EQ(active(), kV02);
  expect_no_scratch();
}

TEST_F(Lifecycle, InstallRefusesAWorkspaceItCannotResolveAndABusyLock) {
  fs::create_directories(parent());
  write_file(parent() / std::string(kSdkActiveStateFile), "{broken");
  EXPECT_EQ(outcome(sr::install_sdk(settings_, keychain_)), "sdk_workspace_conflict");
  EXPECT_EQ(install_status(), items("error", "error", "error", "error"));

  // With the broken state still there, the next install would report the conflict and never show
  // the busy lock.
  fs::remove(parent() / std::string(kSdkActiveStateFile));
  auto held = sr::take_install_lock(parent());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(outcome(sr::install_sdk(settings_, keychain_)), "sdk_install_busy");
}

TEST_F(Lifecycle, UpdateToANewerReleaseThenNothingToDo) {
  place_release(kV02);
  set_active(kV02);
  serve_manifest("v0.3");
  EXPECT_EQ(lifecycle(), lifecycle_json(R"("v0.2")", "v0.3", "update_available", false));

  auto updated = sr::update_sdk(settings_, keychain_);
  ASSERT_EQ(outcome(updated), "ok");
  EXPECT_EQ(json::compact(sr::to_json(*updated)), lifecycle_json(R"("v0.3")", "v0.3", "current", true));
  EXPECT_EQ(active(), kV03 + ">" + kV02);
  EXPECT_TRUE(fs::exists(smoke(kV03)));
  expect_no_scratch();

  // Equal now: no lock, no download, the smoke file rewritten.
  fs::remove(smoke(kV03));
  // If the update tried to take the lock now, it would fail with sdk_install_busy.
  auto held = sr::take_install_lock(parent());
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(outcome(sr::update_sdk(settings_, keychain_)), "ok");
  // The one download is from the first update.
  EXPECT_EQ(archive_downloads(), 1u);
  EXPECT_TRUE(fs::exists(smoke(kV03)));
  EXPECT_EQ(active(), kV03 + ">" + kV02);
}

// Versions compare by number: as text "v0.9" would sort after "v0.10", but 10 is greater than 9.
// An older offer counts as current and is a success, not an error.
TEST_F(Lifecycle, UpdateNeverDowngrades) {
  const std::string v010 = root_of("v0.10");
  place_release(v010);
  set_active(v010);
  serve_manifest("v0.9");
  auto updated = sr::update_sdk(settings_, keychain_);
  ASSERT_EQ(outcome(updated), "ok");
  EXPECT_EQ(json::compact(sr::to_json(*updated)), lifecycle_json(R"("v0.10")", "v0.9", "current", false));
  EXPECT_EQ(archive_downloads(), 0u);
  EXPECT_EQ(active(), v010);
}

TEST_F(Lifecycle, UpdateFromNothingAndWithABusyLock) {
  serve_manifest("v0.3");
  {
    // The lock is released at the end of this block, which the successful update below depends on.
    auto held = sr::take_install_lock(sr::install_parent()->parent);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(outcome(sr::update_sdk(settings_, keychain_)), "sdk_install_busy");
  }

  ASSERT_EQ(outcome(sr::update_sdk(settings_, keychain_)), "ok");
  EXPECT_EQ(active(), kV03);
}

TEST_F(Lifecycle, AnUpdateArchiveWithAnotherDigestKeepsTheFormerWorkspace) {
  place_release(kV02);
  set_active(kV02);
  serve_archive(kV03);
  // The archive is really there, but the manifest names another digest, so the refusal comes from
  // the comparison and not from a failed fetch.
  serve_manifest("v0.3", std::string(64, 'b'));
  EXPECT_EQ(outcome(sr::update_sdk(settings_, keychain_)), "sdk_download_invalid");
  EXPECT_EQ(active(), kV02);
  EXPECT_FALSE(fs::exists(parent() / kV03));
  expect_no_scratch();
}

TEST_F(Lifecycle, AReleaseLeftInactiveIsActivatedByTheNextUpdateWithoutADownload) {
  place_release(kV02);
  set_active(kV02);
  place_release(kV03);
  serve_manifest("v0.3");
  ASSERT_EQ(outcome(sr::update_sdk(settings_, keychain_)), "ok");
  EXPECT_EQ(active(), kV03 + ">" + kV02);
  // serve_manifest also served the archive, so a download would have worked; zero shows that the
  // folder on disk was used.
  EXPECT_EQ(archive_downloads(), 0u);
}

TEST_F(Lifecycle, RollbackRefusals) {
  place_release(kV02);
  set_active(kV02);
  EXPECT_EQ(outcome(sr::rollback_sdk(settings_, keychain_)), "sdk_rollback_unavailable");

  // The previous release now exists, but its validator exits with 1. The target is checked before
  // the switch, so the state stays as it was.
  place_release(kV01, /*validator_exit=*/1);
  set_active(kV02, kV01);
  EXPECT_EQ(outcome(sr::rollback_sdk(settings_, keychain_)), "sdk_verification_failed");
  EXPECT_EQ(active(), kV02 + ">" + kV01);
}

TEST_F(Lifecycle, InstallStatusItemByItem) {
  place_release(kV02);
  set_active(kV02);
  const fs::path w = parent() / kV02;
  // No smoke file: verification is not possible yet.
  EXPECT_EQ(install_status(), items("ready", "ready", "ready", "missing"));

  write_file(smoke(kV02), "Z88_API_KEY=x\n");
  // A smoke file that its group can read counts as missing, the same as no file at all; with 0600
  // the item becomes ready.
  fs::permissions(smoke(kV02), fs::perms(0640), fs::perm_options::replace);
  EXPECT_EQ(install_status(), items("ready", "ready", "ready", "missing"));
  fs::permissions(smoke(kV02), fs::perms(0600), fs::perm_options::replace);
  EXPECT_EQ(install_status(), items("ready", "ready", "ready", "ready"));

  // A validator that runs and fails gives "error", whereas "missing" means verification could not
  // be tried.
  write_file(w / "execution-space/engine/local_engine.py", "import sys\nsys.exit(1)\n");
  EXPECT_EQ(install_status(), items("ready", "ready", "ready", "error"));

  fs::rename(w / "execution-space/bin/run.sh", w / "execution-space/bin/run-real.sh");
  // A link to an identical script in the same folder is still not accepted as the cli.
  // Verification falls from error to missing, because it depends on the cli being ready.
  fs::create_symlink("run-real.sh", w / "execution-space/bin/run.sh");
  EXPECT_EQ(install_status(), items("ready", "ready", "missing", "missing"));
}

}  // namespace
}  // namespace pavo::sdk_testing
