// The GTK/WebKitGTK host with a real window under the display of
// scripts/with-test-services: a test page (shown at the configured address,
// as test builds allow) drives the real bridge, and the test's own command
// handler and run-event handler stand in for the application.
#include "platform/linux/gtk_host.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/diag.h"
#include "core/json.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using platform::CallerInfo;
using platform::GtkHost;
using platform::IpcCall;
using platform::Reply;
using platform::RunEvent;

constexpr const char* kPageUrl = "https://test.pavo.example/app?start=1";

#define REQUIRE_DISPLAY() PAVO_REQUIRE_SERVICE(std::getenv("DISPLAY") != nullptr, "a display (Xvfb)")

// A build with tests lets the host show a local page at the configured
// address (PAVO_TEST_PAGE_FILE).
#define REQUIRE_TEST_PAGES() REQUIRE_DISPLAY()

// What the test's handlers saw, written on the main thread and read after
// the loop has ended.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<CallerInfo> callers;
  std::optional<json::Json> report;
  std::vector<std::string> run_events;
  bool setup_on_main = false;
  bool setup_saw_window = false;

  void note(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
};

class GtkHostTest : public ::testing::Test {
 protected:
  // A host whose window shows `page` at kPageUrl; the access check lets
  // through what that page calls, except the command "secret".
  void build(const std::string& page, std::function<bool(IpcCall&)> extra = nullptr) {
    page_file_ = dir_.path() / "page.html";
    testing::write_file(page_file_, page);
    ::setenv("PAVO_TEST_PAGE_FILE", page_file_.c_str(), 1);

    host_.set_setup([this](platform::Host& host) -> std::expected<void, std::string> {
      seen_.setup_on_main = host.on_main_thread();
      seen_.setup_saw_window = host.has_webview_window("main");
      return {};
    });
    host_.set_run_event_handler([this](platform::Host&, RunEvent& event) {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      switch (event.kind()) {
        case RunEvent::Kind::ready: seen_.run_events.push_back("ready"); break;
        case RunEvent::Kind::exit_requested:
          seen_.run_events.push_back("exit_requested:" +
                                     (event.exit_code() ? std::to_string(*event.exit_code()) : std::string("none")));
          if (hold_exits_ > 0) {
            --hold_exits_;
            event.prevent_exit();
          }
          break;
        case RunEvent::Kind::exit: seen_.run_events.push_back("exit:" + std::to_string(*event.exit_code())); break;
      }
    });
    host_.set_invoke_handler([this, extra](IpcCall& call) {
      {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.callers.push_back(call.caller);
      }
      if (extra && extra(call)) return true;
      return handle(call);
    });

    platform::HostSettings settings;
    settings.product_name = "PAVO test";
    settings.identifier = "com.corvana.pavo.test";
    platform::WindowSettings main;
    main.label = "main";
    main.url = kPageUrl;
    main.title = "PAVO host test";
    main.inner_size = {false, 1280, 820};
    main.min_inner_size = platform::WindowSize{false, 900, 640};
    settings.windows.push_back(main);
    settings.access_check = [this](std::string_view command, const CallerInfo& caller) {
      const bool allowed =
          command != "secret" && caller.window_label == "main" && caller.url.starts_with("https://test.pavo.example/");
      if (!allowed && on_refused_) on_refused_(std::string(command));
      return allowed;
    };
    ASSERT_TRUE(host_.build(std::move(settings)).has_value());
    // Nothing here may hang the test binary.
    g_timeout_add_seconds(60, give_up, &host_);
  }

  static gboolean give_up(gpointer host) {
    static_cast<GtkHost*>(host)->request_exit(99);
    return G_SOURCE_REMOVE;
  }

  // The commands of the test page.
  bool handle(IpcCall& call) {
    const auto args = json::read_strict(call.args);
    if (call.command == "echo") {
      call.responder.reply(Reply::json(args ? *args : json::Json()));
    } else if (call.command == "fail") {
      call.responder.reply(Reply::error("boom \"quoted\" \\ back\nline \u2028 ü"));
    } else if (call.command == "bytes") {
      std::string bytes;
      for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
      call.responder.reply(Reply::binary(std::move(bytes)));
    } else if (call.command == "empty_bytes") {
      call.responder.reply(Reply::binary(""));
    } else if (call.command == "worker") {
      // Answered later from a thread of the runtime.
      host_.runtime().spawn([responder = std::move(call.responder), value = args ? *args : json::Json()]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        responder.reply(Reply::json(json::Json{{"from_worker", value}}));
      });
    } else if (call.command == "dropped_unanswered") {
      // The responder goes away unanswered: the page's call is rejected.
    } else if (call.command == "report") {
      {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        seen_.report = args ? *args : json::Json();
      }
      call.responder.reply(Reply::null());
      host_.request_exit(0);
    } else {
      return false;
    }
    return true;
  }

  // The web view of the window "main".
  static WebKitWebView* main_view() {
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr; node = node->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
      if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return view;
  }

  testing::TempDir dir_;
  fs::path page_file_;
  // Called on the main thread with each command the access check refuses.
  std::function<void(const std::string&)> on_refused_;
  GtkHost host_;
  Seen seen_;
  int hold_exits_ = 0;
};

// A page script: runs `body` (an async function body that fills `r`), then
// reports `r`.
std::string page_running(const std::string& body) {
  return "<!doctype html><meta charset=\"utf-8\"><body><script>\n"
         "const settle = (p) => p.then((v) => ({ ok: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }),\n"
         "                             (e) => ({ error: typeof e === 'string' ? e : 'not a string' }));\n"
         "(async () => { const r = {};\n" +
         body + "\n  await pavoDesktop.invoke('report', r);\n})();\n</script></body>";
}

TEST_F(GtkHostTest, BridgeCarriesCallsAndAnswersOfEveryKind) {
  REQUIRE_TEST_PAGES();
  build(page_running(R"js(
    r.echo = await settle(pavoDesktop.invoke('echo', { a: [1, 'x', true], b: null, c: 'ü\u2028' }));
    r.noArgs = await settle(pavoDesktop.invoke('echo'));
    r.fail = await settle(pavoDesktop.invoke('fail', {}));
    r.bytes = await settle(pavoDesktop.invoke('bytes', {}));
    r.emptyBytes = await settle(pavoDesktop.invoke('empty_bytes', {}));
    r.worker = await settle(pavoDesktop.invoke('worker', { n: 7 }));
    r.unknown = await settle(pavoDesktop.invoke('nope', {}));
    r.refused = await settle(pavoDesktop.invoke('secret', {}));
    r.unanswered = await settle(pavoDesktop.invoke('dropped_unanswered', {}));
    r.badName = await settle(pavoDesktop.invoke(42, {}));
    r.badArgs = await settle(pavoDesktop.invoke('echo', { big: 10n }));
    r.halfPairName = await settle(pavoDesktop.invoke('echo\ud800', {}));
    const many = [];
    for (let i = 0; i < 20; i++) many.push(pavoDesktop.invoke(i % 2 ? 'worker' : 'echo', { i }));
    r.many = await Promise.all(many);
  )js"));

  EXPECT_EQ(host_.run(), 0);
  ASSERT_TRUE(seen_.report.has_value());
  const json::Json& r = *seen_.report;
  EXPECT_EQ(r["echo"]["ok"], (json::Json{{"a", {1, "x", true}}, {"b", nullptr}, {"c", "ü\u2028"}}));
  EXPECT_EQ(r["noArgs"]["ok"], json::Json::object());
  EXPECT_EQ(r["fail"]["error"], "boom \"quoted\" \\ back\nline \u2028 ü");
  json::Json all = json::Json::array();
  for (int i = 0; i < 256; ++i) all.push_back(i);
  EXPECT_EQ(r["bytes"]["ok"], all);
  EXPECT_EQ(r["emptyBytes"]["ok"], json::Json::array());
  EXPECT_EQ(r["worker"]["ok"], (json::Json{{"from_worker", {{"n", 7}}}}));
  EXPECT_EQ(r["unknown"]["error"], "Command nope not found");
  EXPECT_EQ(r["refused"]["error"], "Command secret not allowed by ACL");
  EXPECT_EQ(r["unanswered"]["error"], "the command ended without an answer");
  EXPECT_EQ(r["badName"]["error"], "the command name must be a string");
  EXPECT_EQ(r["badArgs"]["error"], "the arguments of echo cannot be sent as JSON");
  // Half of a surrogate pair in a name is refused like any unknown name.
  EXPECT_EQ(r["halfPairName"]["error"], "Command echo\uFFFD not found");
  ASSERT_EQ(r["many"].size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const json::Json expected = i % 2 ? json::Json{{"from_worker", {{"i", i}}}} : json::Json{{"i", i}};
    EXPECT_EQ(r["many"][i], expected) << i;
  }
  // Every call came from the page's own document in the window "main".
  for (const CallerInfo& caller : seen_.callers) {
    EXPECT_EQ(caller.window_label, "main");
    EXPECT_EQ(caller.webview_label, "main");
    EXPECT_FALSE(caller.local_page);
    EXPECT_EQ(caller.url, kPageUrl);
  }
  EXPECT_TRUE(seen_.setup_on_main);
  EXPECT_TRUE(seen_.setup_saw_window);
  EXPECT_EQ(seen_.run_events, (std::vector<std::string>{"ready", "exit_requested:0", "exit:0"}));
}

TEST_F(GtkHostTest, AnswersForADocumentThatWasReplacedAreNotDelivered) {
  REQUIRE_TEST_PAGES();
  // The first document starts a slow call and is then replaced by a second
  // one at the same address. The slow answer must not reach the second
  // document, whose own calls still work.
  const std::string second = R"(<!doctype html><meta charset="utf-8"><body><script>
    let answers = 0;
    window.addEventListener('pavo-desktop-ipc-answer', () => { answers++; });
    pavoDesktop.invoke('echo', { from: 'second' }).then(async (v) => {
      await pavoDesktop.invoke('gate', {});
      await pavoDesktop.invoke('report', { echo: v, answers });
    });
  </script></body>)";
  std::promise<platform::Responder> gate;
  build(R"(<!doctype html><meta charset="utf-8"><body><script>
    pavoDesktop.invoke('slow', {});
    pavoDesktop.invoke('swap', {});
  </script></body>)",
        [&](IpcCall& call) {
          // The slow answer is sent once the second document has called
          // 'gate', and the gate's own answer right after it: answers reach
          // the page in the order sent, so by the time the gate is answered
          // a wrongly delivered slow answer would have been counted.
          if (call.command == "slow") {
            host_.runtime().spawn(
                [responder = std::move(call.responder), gated = gate.get_future()]() mutable {
                  platform::Responder gate_responder = gated.get();
                  responder.reply(Reply::json(json::Json{{"from", "first"}}));
                  gate_responder.reply(Reply::null());
                });
            return true;
          }
          if (call.command == "gate") {
            gate.set_value(std::move(call.responder));
            return true;
          }
          if (call.command == "swap") {
            GList* windows = gtk_window_list_toplevels();
            for (GList* node = windows; node != nullptr; node = node->next) {
              GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
              if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
                webkit_web_view_load_html(WEBKIT_WEB_VIEW(child), second.c_str(), kPageUrl);
            }
            g_list_free(windows);
            call.responder.reply(Reply::null());
            return true;
          }
          return false;
        });
  EXPECT_EQ(host_.run(), 0);
  ASSERT_TRUE(seen_.report.has_value());
  EXPECT_EQ((*seen_.report)["echo"], (json::Json{{"from", "second"}}));
  // Only the answers of its own calls (echo, gate) reached the second document.
  EXPECT_EQ((*seen_.report)["answers"], 2);
}

TEST_F(GtkHostTest, DialogHoldsBackOtherMainThreadWorkUntilItCloses) {
  REQUIRE_TEST_PAGES();
  std::atomic<bool> dialog_open{false};
  // A task command shows its dialog on the main thread, as the credential
  // commands do; while it is open, a call of the page, a job posted by a
  // worker and SIGTERM (held back by the run-event handler) all arrive.
  build(page_running(R"js(
    r.first = await settle(pavoDesktop.invoke('dialog', {}));
    r.second = await window.secondCall;
  )js"),
        [&](IpcCall& call) {
          if (call.command == "dialog") {
            host_.runtime().spawn([&, responder = std::move(call.responder)]() mutable {
              const auto chosen = platform::run_on_main(host_, [&] {
                seen_.note("dialog opens");
                dialog_open = true;
                auto path = host_.dialogs().pick_folder("");
                dialog_open = false;
                seen_.note("dialog closed");
                return path;
              });
              responder.reply(Reply::json(json::Json(chosen && *chosen ? "chosen" : "cancelled")));
            });
            return true;
          }
          if (call.command == "after") {
            seen_.note(dialog_open ? "call ran inside the dialog" : "call");
            call.responder.reply(Reply::null());
            return true;
          }
          return false;
        });

  struct Watch {
    GtkHost* host;
    Seen* seen;
    std::atomic<bool>* open;
    int ticks = 0;
  } watch{&host_, &seen_, &dialog_open};
  hold_exits_ = 1;
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* w = static_cast<Watch*>(data);
    GtkWidget* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr; node = node->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(node->data) && gtk_widget_get_mapped(GTK_WIDGET(node->data)))
        dialog = GTK_WIDGET(node->data);
    }
    g_list_free(windows);
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    if (w->ticks++ == 0) {
      EXPECT_TRUE(w->host->eval("main", "window.secondCall = settle(pavoDesktop.invoke('after', {}));").has_value());
      std::thread([w] {
        w->host->post_to_main([w] { w->seen->note(*w->open ? "posted ran inside the dialog" : "posted"); });
      }).join();
      ::raise(SIGTERM);
      return G_SOURCE_CONTINUE;
    }
    if (w->ticks < 20) return G_SOURCE_CONTINUE;  // time for held-back work to (wrongly) run
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }, &watch);

  EXPECT_EQ(host_.run(), 0);
  ASSERT_TRUE(seen_.report.has_value());
  EXPECT_EQ((*seen_.report)["first"]["ok"], "cancelled");
  EXPECT_EQ((*seen_.report)["second"]["ok"], nullptr);
  const std::vector<std::string> log = seen_.entries();
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "dialog opens");
  EXPECT_EQ(log[1], "dialog closed");
  // What waited runs afterwards.
  EXPECT_EQ(std::set<std::string>(log.begin() + 2, log.end()), (std::set<std::string>{"posted", "call"}));
  EXPECT_EQ(seen_.run_events,
            (std::vector<std::string>{"ready", "exit_requested:none", "exit_requested:0", "exit:0"}));
}

TEST_F(GtkHostTest, ExitRequestsCanBeHeldBackAndCarryTheirCode) {
  REQUIRE_TEST_PAGES();
  build("<!doctype html><body></body>");
  hold_exits_ = 2;
  std::thread asker([this] {
    // The close button, SIGTERM and a request without a code are held back;
    // the request with a code then ends the loop with it.
    while (!host_.has_webview_window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host_.request_exit(std::nullopt);
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(testing::eventually([this] {
      std::lock_guard<std::mutex> lock(seen_.mutex);
      return seen_.run_events.size() == 3;
    }));
    host_.request_exit(7);
  });
  EXPECT_EQ(host_.run(), 7);
  asker.join();
  EXPECT_EQ(seen_.run_events, (std::vector<std::string>{"ready", "exit_requested:none", "exit_requested:none",
                                                        "exit_requested:7", "exit:7"}));
  // Once the loop has ended, nothing more is taken.
  EXPECT_FALSE(host_.post_to_main([] {}));
  EXPECT_FALSE(host_.eval("main", "1").has_value());
  EXPECT_FALSE(host_.has_webview_window("main"));
}

TEST_F(GtkHostTest, CloseButtonAsksToExit) {
  REQUIRE_TEST_PAGES();
  build("<!doctype html><body></body>");
  std::vector<platform::WindowEvent::Kind> kinds;
  host_.set_setup([&](platform::Host& host) -> std::expected<void, std::string> {
    host.add_window_listener("main", [&](const platform::WindowEvent& e) { kinds.push_back(e.kind); });
    return {};
  });
  g_timeout_add(300, [](gpointer) -> gboolean {
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr; node = node->next) {
      if (gtk_widget_get_mapped(GTK_WIDGET(node->data))) gtk_window_close(GTK_WINDOW(node->data));
    }
    g_list_free(windows);
    return G_SOURCE_REMOVE;
  }, nullptr);
  EXPECT_EQ(host_.run(), 0);
  EXPECT_EQ(seen_.run_events, (std::vector<std::string>{"ready", "exit_requested:none", "exit:0"}));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), platform::WindowEvent::Kind::close_requested), kinds.end());
  EXPECT_EQ(kinds.back(), platform::WindowEvent::Kind::destroyed);
}

TEST_F(GtkHostTest, ScriptsReachThePageFromAnyThread) {
  REQUIRE_TEST_PAGES();
  std::optional<std::string> missing_error;
  build(R"(<!doctype html><body><script>
    window.seen = [];
    window.reportWhenBoth = () => { if (seen.length === 2) pavoDesktop.invoke('report', { seen: seen.sort() }); };
    pavoDesktop.invoke('loaded', {});
  </script></body>)",
        [&](IpcCall& call) {
          if (call.command != "loaded") return false;
          call.responder.reply(Reply::null());
          EXPECT_TRUE(host_.eval("main", "seen.push('main thread'); reportWhenBoth();").has_value());
          std::thread([this] {
            EXPECT_TRUE(host_.eval("main", "seen.push('worker'); reportWhenBoth();").has_value());
          }).join();
          auto missing = host_.eval("other", "1");
          if (!missing) missing_error = missing.error();
          return true;
        });
  EXPECT_EQ(host_.run(), 0);
  ASSERT_TRUE(seen_.report.has_value());
  EXPECT_EQ((*seen_.report)["seen"], (json::Json{"main thread", "worker"}));
  EXPECT_EQ(missing_error, "webview `other` not found");
}

TEST_F(GtkHostTest, ScriptsForThePageNeverRunInADocumentOfAnotherOrigin) {
  REQUIRE_TEST_PAGES();
  // The window has left the configured origin: the page there may listen
  // for the events the native side sends, but must never get one.
  const std::string foreign = R"(<!doctype html><meta charset="utf-8"><body><script>
    window.addEventListener('probe', () => { pavoDesktop.invoke('leaked', {}); });
    pavoDesktop.invoke('foreign_ready', {});
  </script></body>)";
  std::vector<std::string> refused;
  on_refused_ = [&](const std::string& command) {
    refused.push_back(command);
    if (command == "foreign_ready") {
      EXPECT_TRUE(host_.eval("main", "window.dispatchEvent(new CustomEvent('probe'));").has_value());
      // Runs after the script above in the same document; its refusal ends
      // the run.
      const std::string done =
          "webkit.messageHandlers.pavo.postMessage(JSON.stringify({document: 'probe', id: 1, command: 'done', "
          "args: '{}', url: location.href}));";
      webkit_web_view_evaluate_javascript(main_view(), done.c_str(), -1, "pavo-bridge", nullptr, nullptr, nullptr,
                                          nullptr);
    }
    if (command == "done") host_.request_exit(0);
  };
  build(R"(<!doctype html><meta charset="utf-8"><body><script>
    pavoDesktop.invoke('leave', {});
  </script></body>)",
        [&](IpcCall& call) {
          if (call.command != "leave") return false;
          webkit_web_view_load_html(main_view(), foreign.c_str(), "https://elsewhere.example/");
          call.responder.reply(Reply::null());
          return true;
        });
  EXPECT_EQ(host_.run(), 0);
  EXPECT_EQ(refused, (std::vector<std::string>{"foreign_ready", "done"}));
}

TEST_F(GtkHostTest, APageCannotWriteFilesThroughADownload) {
  REQUIRE_TEST_PAGES();
  // A link with a download name would otherwise put a file of the page's
  // choosing into the user's folders without asking.
  build(R"(<!doctype html><meta charset="utf-8"><body><script>
    const a = document.createElement('a');
    a.href = 'data:text/plain,echo%20from%20the%20page';
    a.download = 'from-the-page.sh';
    document.body.appendChild(a);
    a.click();
  </script></body>)");
  host_.set_setup([&](platform::Host&) -> std::expected<void, std::string> {
    // The run ends when the download has ended, however it ended.
    WebKitWebContext* context = webkit_web_view_get_context(main_view());
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer host) {
                       g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer host) {
                                          static_cast<GtkHost*>(host)->request_exit(0);
                                        }),
                                        host);
                     }),
                     &host_);
    return {};
  });
  EXPECT_EQ(host_.run(), 0);
  std::vector<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(std::getenv("HOME"))) {
    if (entry.path().filename().string().find("from-the-page") != std::string::npos) written.push_back(entry.path());
  }
  EXPECT_EQ(written, std::vector<fs::path>{});
}

TEST_F(GtkHostTest, WebsiteDataIsKeptInPrivateFolders) {
  REQUIRE_TEST_PAGES();
  // The page's cookies and storage hold its session: their folders are the
  // user's alone, also when an earlier run left them open to others.
  const fs::path data = fs::path(g_get_user_data_dir()) / "com.corvana.pavo.test" / "webview";
  const fs::path cache = fs::path(g_get_user_cache_dir()) / "com.corvana.pavo.test" / "webview";
  for (const fs::path& folder : {data, cache}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  build(page_running("document.cookie = 'session=s; Max-Age=3600; Secure; Path=/'; r.cookie = document.cookie;"));
  EXPECT_EQ(host_.run(), 0);
  ASSERT_TRUE(seen_.report.has_value());
  for (const fs::path& folder : {data, cache}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(GtkHostTest, WindowOpensAtItsSizeAndThePageMayResizeIt) {
  REQUIRE_TEST_PAGES();
  build(page_running(R"js(
    r.initial = [innerWidth, innerHeight];
    const resized = new Promise((resolve) => addEventListener('resize', resolve, { once: true }));
    r.setSize = await settle(pavoDesktop.invoke('plugin:window|set_size',
      { label: 'main', value: { Logical: { width: 1000, height: 700 } } }));
    await resized;
    r.after = [innerWidth, innerHeight];
    r.badSize = await settle(pavoDesktop.invoke('plugin:window|set_size', { label: 'main', value: { Logical: { width: -1, height: 5 } } }));
    r.noWindow = await settle(pavoDesktop.invoke('plugin:window|set_min_size', { label: 'other', value: null }));
  )js"));
  std::string title;
  host_.set_setup([&](platform::Host&) -> std::expected<void, std::string> {
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr; node = node->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(node->data));
      if (t != nullptr && std::string(t) == "PAVO host test") title = t;
    }
    g_list_free(windows);
    return {};
  });
  EXPECT_EQ(host_.run(), 0);
  EXPECT_EQ(title, "PAVO host test");
  ASSERT_TRUE(seen_.report.has_value());
  const json::Json& r = *seen_.report;
  EXPECT_EQ(r["initial"], (json::Json{1280, 820}));
  EXPECT_EQ(r["setSize"]["ok"], nullptr);
  EXPECT_EQ(r["after"], (json::Json{1000, 700}));
  EXPECT_TRUE(r["badSize"]["error"].get<std::string>().starts_with("invalid args `value` for command `set_size`"));
  EXPECT_EQ(r["noWindow"]["error"], "window not found");
}

TEST_F(GtkHostTest, FailedSetupEndsTheRunWithStatus101) {
  REQUIRE_TEST_PAGES();
  build("<!doctype html><body></body>");
  host_.set_setup([](platform::Host&) -> std::expected<void, std::string> { return std::unexpected("no broker"); });
  std::string captured;
  int status = 0;
  {
    env::Scoped capture(testing::with_diag_sink(&captured));
    status = host_.run();
  }
  EXPECT_EQ(status, 101);
  EXPECT_EQ(captured, "Failed to setup app: no broker\n");
  EXPECT_EQ(seen_.run_events, std::vector<std::string>{});
}

// The restart path replaces the process: a probe program restarts itself
// once and reports each start with its arguments.
TEST(GtkHostRestart, StartsTheProgramAgainWithItsArguments) {
  REQUIRE_DISPLAY();
  testing::TempDir home;
  const testing::ProcessResult r = testing::run_in_private_home(
      home.path(), {PAVO_GTK_HOST_PROBE, "restart-once", "two words", ""}, {},
      {"LSAN_OPTIONS=suppressions=" PAVO_LSAN_SUPPRESSIONS}, 60);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "start 1: restart-once|two words|\n"
            "start 2: restart-once|two words|\n");
}

}  // namespace
}  // namespace pavo

// This file's own macros end with it (the build may compile files together).
#undef REQUIRE_TEST_PAGES
#undef REQUIRE_DISPLAY
