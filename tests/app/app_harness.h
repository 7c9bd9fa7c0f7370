// The application on a headless host whose event loop runs on a thread of
// its own, which is the application's main thread for the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "app/app_config.h"
#include "app/application.h"
#include "platform/fake/headless_host.h"

namespace pavo::testing {

class RunningHost {
 public:
  // Lets `wire` set the host up, builds it from `settings` and starts its loop.
  explicit RunningHost(platform::HostSettings settings,
                       const std::function<void(platform::HeadlessHost&)>& wire = {}) {
    if (wire) wire(host);
    auto built = host.build(std::move(settings));
    EXPECT_TRUE(built.has_value());
    loop_ = std::thread([this] { status_ = host.run(); });
  }
  ~RunningHost() { stop(); }

  // Ends the loop (if it still runs) and answers its exit status.
  int stop() {
    if (loop_.joinable()) {
      host.request_exit(0);
      loop_.join();
    }
    return status_;
  }

  platform::Reply call(std::string command, std::string args = "{}") {
    return host.call(std::move(command), std::move(args), host.page_caller());
  }

  platform::HeadlessHost host;

 private:
  std::thread loop_;
  int status_ = -1;
};

// The real application: managed states, command table, setup step and access table.
class RunningApp : public RunningHost {
 public:
  RunningApp() : RunningHost(app_settings(), [](platform::HeadlessHost& h) { application::build_application(h); }) {}

  static platform::HostSettings app_settings() {
    auto config = app_config::build();
    EXPECT_TRUE(config.has_value());
    return app_config::host_settings(*config);
  }
};

inline std::string error_of(const platform::Reply& r) {
  return r.kind == platform::Reply::Kind::error ? r.text : "<not an error: " + json::compact(r.value) + ">";
}

}  // namespace pavo::testing
