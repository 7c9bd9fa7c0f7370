// Driving the built pavo-ipc-driver in a private home: one call a line in,
// one answer a line out, each answer kept as written and as read. A test
// target that includes this defines PAVO_IPC_DRIVER_PATH, the driver's path.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "test_support.h"

namespace pavo::testing {

struct DriverAnswers {
  int status = -1;
  std::vector<std::string> raw;  // each answer line as written
  std::vector<json::Json> lines;
  std::string err;
};

// `flags` go to the driver's command line, `env` entries ("NAME=value") to
// its environment; `program` is the driver or a copy of it.
inline DriverAnswers drive(const std::filesystem::path& home, const std::vector<std::string>& input,
                           const std::vector<std::string>& env = {}, const std::vector<std::string>& flags = {},
                           const std::filesystem::path& program = PAVO_IPC_DRIVER_PATH) {
  std::string text;
  for (const std::string& line : input) text += line + "\n";
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  const ProcessResult r = run_in_private_home(home, argv, text, env);
  DriverAnswers out{r.exit_code, {}, {}, r.err};
  std::istringstream stream(r.out);
  std::string line;
  while (std::getline(stream, line)) {
    auto parsed = json::read_strict(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    // A line that does not parse stays as null, so that raw and lines keep
    // the same positions.
    out.raw.push_back(line);
    out.lines.push_back(parsed ? *parsed : json::Json());
  }
  return out;
}

// The answers to calls in order, without the page scripts the driver prints
// between them (lines with "eval"); the raw lines likewise when `raw` is set.
inline std::vector<json::Json> replies(const DriverAnswers& run, std::vector<std::string>* raw = nullptr) {
  std::vector<json::Json> out;
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    if (run.lines[i].contains("eval")) continue;
    out.push_back(run.lines[i]);
    if (raw != nullptr) raw->push_back(run.raw[i]);
  }
  return out;
}

// Drives `input` and keeps only the answers to the calls (positions in
// `raw` and `lines` are those of the calls), leaving the page scripts out.
inline DriverAnswers drive_calls(const std::filesystem::path& home, const std::vector<std::string>& input) {
  DriverAnswers all = drive(home, input);
  DriverAnswers out{all.status, {}, {}, all.err};
  out.lines = replies(all, &out.raw);
  return out;
}

// Drives `input` and answers the replies, expecting a clean exit.
inline std::vector<json::Json> drive_replies(const std::filesystem::path& home, const std::vector<json::Json>& input,
                                             const std::vector<std::string>& env = {},
                                             const std::vector<std::string>& flags = {}) {
  std::vector<std::string> lines;
  for (const json::Json& line : input) lines.push_back(line.dump());
  const DriverAnswers run = drive(home, lines, env, flags);
  EXPECT_EQ(run.status, 0) << run.err;
  return replies(run);
}

inline std::string call(const std::string& command, const json::Json& args) {
  return json::Json{{"cmd", command}, {"args", args}}.dump();
}

inline std::string error_text(const json::Json& line) {
  return line.contains("error") ? line["error"].get<std::string>() : "<no error: " + line.dump() + ">";
}

inline const json::Json& ok(const DriverAnswers& run, std::size_t i) {
  EXPECT_TRUE(run.lines.at(i).contains("ok")) << run.raw.at(i) << "\n" << run.err;
  return run.lines.at(i)["ok"];
}

}  // namespace pavo::testing
