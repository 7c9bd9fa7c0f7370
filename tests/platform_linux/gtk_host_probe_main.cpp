// Starts the GTK host with one window and reports each start of the process
// with its arguments on standard output. With "restart-once" as its first
// argument the first start asks for a restart; every other start exits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/gtk_host.h"

int main(int argc, char** argv) {
  const char* before = std::getenv("PAVO_PROBE_STARTS");
  const int start = (before != nullptr ? std::atoi(before) : 0) + 1;
  ::setenv("PAVO_PROBE_STARTS", std::to_string(start).c_str(), 1);
  std::string line = "start " + std::to_string(start) + ":";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : " ") + std::string(argv[i]);
  std::printf("%s\n", line.c_str());

  pavo::platform::GtkHost host;
  const bool restart = start == 1 && argc > 1 && std::string(argv[1]) == "restart-once";
  host.set_run_event_handler([restart](pavo::platform::Host& h, pavo::platform::RunEvent& event) {
    if (event.kind() != pavo::platform::RunEvent::Kind::ready) return;
    if (restart) {
      h.request_restart();
    } else {
      h.request_exit(0);
    }
  });
  pavo::platform::HostSettings settings;
  settings.identifier = "com.corvana.pavo.probe";
  pavo::platform::WindowSettings window;
  window.label = "main";
  window.url = "about:blank";
  window.title = "probe";
  window.inner_size = {false, 320, 200};
  settings.windows.push_back(window);
  if (auto built = host.build(std::move(settings)); !built) {
    std::fprintf(stderr, "probe: %s\n", built.error().c_str());
    return 101;
  }
  return host.run();
}
