// Driving the built pavo-ipc-driver in a private home: one call a line in,
// one answer a line out, each answer kept as written and as read.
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

inline DriverAnswers drive(const std::filesystem::path& home, const std::vector<std::string>& input) {
  std::string text;
  for (const std::string& line : input) text += line + "\n";
  const ProcessResult r = run_in_private_home(home, {PAVO_IPC_DRIVER_PATH}, text);
  DriverAnswers out{r.exit_code, {}, {}, r.err};
  std::istringstream stream(r.out);
  std::string line;
  while (std::getline(stream, line)) {
    auto parsed = json::read_strict(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    out.raw.push_back(line);
    if (parsed) out.lines.push_back(*parsed);
  }
  return out;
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
