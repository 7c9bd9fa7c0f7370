// Temporary git repositories made with the real git, and a fake git placed
// first on PATH for the cases the real one cannot be made to show.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "test_support.h"

namespace pavo::git_test {

namespace fs = std::filesystem;

// Sets (or, with nothing, unsets) an environment variable for the life of
// the object. The observation inherits the environment, so PATH is how a
// test picks the git it runs.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs the real git in `dir` for setting a repository up, with no user or
// system configuration, and answers its standard output.
inline std::string git(const fs::path& dir, std::vector<std::string> args, bool may_fail = false) {
  platform::ChildSpec spec;
  spec.program = "git";
  spec.arguments = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "commit.gpgsign=false"};
  spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
  spec.working_folder = dir;
  spec.environment = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}};
  auto r = platform::run_child(spec);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  if (!may_fail) {
    EXPECT_TRUE(r->exited_with(0)) << "git " << args.at(0) << ": " << r->error_output;
  }
  return r->output;
}

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

// A repository on branch "main" with one commit of "a.txt".
inline void make_repository(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  put(dir / "a.txt", "one\n");
  git(dir, {"add", "a.txt"});
  git(dir, {"commit", "-q", "-m", "first"});
}

inline std::string head_of(const fs::path& dir) {
  std::string out = git(dir, {"rev-parse", "HEAD"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A folder holding an executable "git" with the given shell script body.
class FakeGit {
 public:
  explicit FakeGit(std::string_view body) {
    const fs::path script = dir_.path() / "git";
    testing::write_file(script, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
  }
  // A PATH with the fake first and the usual tools after it.
  std::string path_variable() const { return dir_.path().string() + ":/usr/bin:/bin"; }

 private:
  testing::TempDir dir_;
};

}  // namespace pavo::git_test
