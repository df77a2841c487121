// The stub engine page in a real WebKitGTK webview "receiver-engine": it boots through the
// shipped engine bridge, checks the boot against the engine's bounds, reports to the receiver
// and sends a transfer in chunks. Runs itself again under xvfb-run when no display is set.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/commands/command_dispatcher.hpp"
#include "app/commands/permission_tables.hpp"
#include "receiver/receiver_log.hpp"
#include "app/shell/app_shell.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "core/encoding.hpp"
#include "platform/desktop/gtk_backend.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {

// Declared in the named namespace because a declaration inside the anonymous one below would name
// a different, undefined function.
const platform::desktop::AssetTable& engine_stub_asset_table();

namespace {

namespace fs = std::filesystem;
using platform::desktop::GtkApp;
using receiver::ReceiverState;

// The shell's `command -v` exits 0 when it can resolve the name. The name goes into the command
// line unquoted, so callers pass a bare program name.
bool have(const char* tool) { return std::system(fmt::format("command -v {} > /dev/null 2>&1", tool).c_str()) == 0; }

// Hashes the file with coreutils, so the engine's own SHA-256 is compared with a separate
// implementation. The path stands in single quotes in the shell command and so must not contain
// one.
std::string sha256sum_b64url(const fs::path& file) {
  std::string out;
  if (FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
    char buf[200] = {};
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
  }
  // A digest is 64 hex digits, so a shorter answer means that none came. The phrase returned has a
  // space in it and can never equal a base64url hash, so the comparison fails with a readable
  // reason.
  if (out.size() < 64) return "no sha256sum";
  std::vector<std::uint8_t> digest;
  // Two hex digits make one byte: "a3" becomes 0xA3, and 64 digits give the 32 bytes of the
  // digest.
  for (std::size_t i = 0; i < 64; i += 2)
    digest.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
  return core::base64url_encode(digest);
}

// Page steps in turn: each script's answer goes to its check, which may act before the next.
struct Steps {
  struct Step {
    std::string script;
    std::function<void(const Json&)> check;
    std::string label = "receiver-engine";
  };
  // The GLib timer and the posted calls keep a raw pointer to this object, so it must stay in
  // place, along with the app, until the main loop has ended.
  GtkApp& app;
  std::vector<Step> steps;
  // Index of the step to run or being run. It moves on when an answer arrives, so after a failed
  // page call it still names the step that failed.
  std::size_t next = 0;
  std::string failure;

  // Each step waits for the page to be loaded (a recreated webview loads anew).
  void run() {
    // The exit code tells the test how the loop ended: 0 after the last step, 4 when a page call
    // failed, 3 from the test's own timeout.
    if (next == steps.size()) {
      app.exit(0);
      return;
    }
    const std::string& label = steps[next].label;
    // Polls with a one-shot timer of 100 ms: each firing calls run() again, which sets a new timer
    // if the page is still loading. There is no limit here, so the test's timeout is what ends an
    // endless wait.
    if (!app.page_loaded(label)) {
      g_timeout_add(100, [](gpointer self) -> gboolean {
        static_cast<Steps*>(self)->run();
        return G_SOURCE_REMOVE;
      }, this);
      return;
    }
    app.call_page_function(label, steps[next].script, [this](std::optional<std::string> json, std::string error) {
      if (!json) {
        failure = "step " + std::to_string(next) + ": " + error;
        app.exit(4);
        return;
      }
      // The index advances before the check's body runs. Parsing is told not to throw, so
      // malformed JSON reaches the check as a discarded value.
      steps[next++].check(Json::parse(*json, nullptr, false));
      // Not from inside the page's own callback: a check may recreate the webview.
      app.post([this] { run(); });
    });
  }
};

// The class gives the suite its name, which the --gtest_filter below spells out; rename both
// together.
class EngineStubGtk : public receiver::testing::ReceiverRig {};

TEST_F(EngineStubGtk, BootsChecksReportsAndSendsATransferInChunks) {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as none. The child variable stops the recursion: without it, a child
  // that got no display would start yet another xvfb-run.
  if (display == nullptr || *display == '\0') {
    if (std::getenv("PELLACREST_GTK_CHILD") != nullptr) FAIL() << "xvfb-run gave no display";
    REQUIRE_PEER(have("xvfb-run"), "xvfb-run for the gtk backend test (packages xvfb, xauth)");
    // Resolved here, because inside the command /proc/self/exe would name the program that reads
    // it and not this test.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // No accessibility bridge: its D-Bus error replies now and then leak inside libdbus.
    int rc = std::system(fmt::format("PELLACREST_GTK_CHILD=1 NO_AT_BRIDGE=1 xvfb-run -a -s '-screen 0 1024x768x24' '{}' "
                                     "--gtest_filter=EngineStubGtk.BootsChecksReportsAndSendsATransferInChunks",
                                     self)
                             .c_str());
    ASSERT_EQ(rc, 0) << "the test failed under xvfb-run (its output is above)";
    return;
  }
  REQUIRE_PEER(have("sha256sum"), "sha256sum (coreutils)");
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "display " << display << " cannot be opened";

  platform::desktop::AppConfig config;
  config.identifier = "com.example.enginestub";
  config.assets = &engine_stub_asset_table();
  config.access = resolved_grants();
  // The handler set below holds the dispatcher by reference, so the dispatcher must outlive
  // app.run. The receiver state and the shell are also in place before the loop builds a window,
  // ready for the page's first call.
  GtkApp app(std::move(config));
  core::Runtime runtime(core::Runtime::Options{2, 2});
  CommandRegistry registry;
  register_command_bodies(registry);
  CommandDispatcher dispatcher(app, runtime, registry);
  app.set_invoke_handler([&](platform::desktop::Invocation inv) { return dispatcher.invoke_handler(std::move(inv)); });
  auto rx = start();
  receiver_log_flush(*rx, log_dir());
  app.manage<ReceiverState>(std::string(kReceiverStateKey), rx);
  auto shell = install_app_shell(app);
  receiver::receiver_set_shell(*rx, shell);

  const fs::path session = save_dir() / "2026-03" / "Direct" / "2026-03-07 14.05 Visitor";
  // With the chunk size of 4096 passed to transfer below, the first body (9004 bytes) needs three
  // chunks: 4096, 4096 and 812. The second covers the empty file, the third one that fits in a
  // single chunk.
  const std::vector<std::string> bodies = {std::string(9000, 'a') + "tail", "", "short file"};
  Json payload = Json::parse(receiver::testing::slurp(fs::path(PELLACREST_SOURCE_DIR) / "receiver/tests/data/receiver/sink_open_valid.json"));
  payload["dir"] = session.string();
  payload["manifest"].erase("docs");
  payload["manifest"]["files"] = Json::array();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    payload["manifest"]["files"].push_back(
        Json{{"i", i}, {"name", fmt::format("file{}.txt", i)}, {"size", bodies[i].size()}, {"mime", "text/plain"}, {"segments", 1}});
    total += bodies[i].size();
  }
  payload["manifest"]["totalBytes"] = total;
  // Copied once the manifest is complete, so it differs from the good payload in its folder alone
  // and a refusal can only come from that.
  Json outside = payload;
  outside["dir"] = (root_ / "elsewhere").string();
  Json files = Json::array();
  for (const auto& b : bodies) files.push_back(Json{{"text", b}});
  Json roots = Json::array({{{"i", 0}, {"root", "r0"}}, {{"i", 1}, {"root", "r1"}}, {{"i", 2}, {"root", "r2"}}});

  Json boot, paused, transfer, first_open, refused, reloaded;
  std::vector<Json> old_pushes;
  auto engine_window = [&] {
    return app.build_window({.label = "receiver-engine", .page = "receiver/engine.html", .visible = false});
  };
  Steps steps{app, {}, 0, {}};
  steps.steps = {
      // The boot as the page's own JSON text: its member order survives the trip back.
      {"await window.engineStub.ready; const s = window.engineStub;"
       "return {boot: JSON.stringify(s.boot), problem: s.problem, error: s.error};",
       [&](const Json& r) {
         boot = r;
         if (r["boot"].is_string()) boot["boot"] = Json::parse(r["boot"].get<std::string>(), nullptr, false);
       }},
      {"return await window.__PELLACREST__.core.invoke(\"receiver_ui_call\", {req: {op: \"setPaused\", paused: true}});",
       [&](const Json& r) { paused = r; }, "main"},
      {"for (let i = 0; i < 50 && window.engineStub.pushes.length === 0; i++) await new Promise(r => setTimeout(r, 20));"
       "return window.engineStub.pushes;",
       [&](const Json& r) { old_pushes = r.get<std::vector<Json>>(); }},
      {fmt::format("return await window.engineStub.open({});", Json(payload).dump()),
       [&](const Json& r) { first_open = r; }},
      {fmt::format("return await window.engineStub.open({});", outside.dump()), [&](const Json& r) { refused = r; }},
      {fmt::format("return await window.engineStub.transfer({}, {}, 4096, {});", payload.dump(), files.dump(), roots.dump()),
       [&](const Json& r) {
         // The posted call destroys the webview after its callback has returned. It is queued
         // ahead of the post that continues the steps, so the next step waits for the new page and
         // not the old one.
         transfer = r;
         // The engine webview is recreated, as the receiver's reload does.
         app.post([&] {
           app.destroy_window("receiver-engine");
           EXPECT_EQ(engine_window(), std::nullopt);
         });
       }},
      {"await window.engineStub.ready; return window.engineStub.problem;",
       [&](const Json&) { shell->push_to_engine(Json{{"type", "after-reload"}}); }},
      {"for (let i = 0; i < 50 && window.engineStub.pushes.length === 0; i++) await new Promise(r => setTimeout(r, 20));"
       "return window.engineStub.pushes;",
       [&](const Json& r) { reloaded = r; }},
  };
  auto timeout = g_timeout_add_seconds(90, [](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->exit(3);
    return G_SOURCE_REMOVE;
  }, &app);
  // A failed ASSERT in this lambda leaves just the lambda: the steps never start, and the timer
  // ends the loop with code 3.
  int code = app.run([&] {
    ASSERT_EQ(engine_window(), std::nullopt);
    ASSERT_EQ(app.build_window({.label = "main", .page = "receiver/window.html", .visible = false}), std::nullopt);
    steps.run();
  });
  g_source_remove(timeout);
  ASSERT_EQ(code, 0) << "timed out or failed: " << steps.failure;

  ASSERT_TRUE(boot["boot"].is_object()) << boot.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : boot["boot"].items()) keys.push_back(k);
  // Vectors compare in order, so this pins the order of the boot's members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "deviceId", "sigPk", "pf", "platform", "sealing", "env", "apiBase",
                                            "relayUrl", "name", "business", "personal", "inbox", "rooms", "onsite",
                                            "limits"}));
  EXPECT_TRUE(boot["problem"].is_null()) << "the stub refused its boot at " << boot["problem"];
  // 17179869184 is 16 x 2^30 bytes, or 16 GiB. Comparing the dumped text also pins the integer
  // form and the member order.
  EXPECT_EQ(boot["boot"]["limits"].dump(), R"({"maxBytes":17179869184,"maxFiles":200})");
  auto events = log_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "engine.booted"), events.end());
  EXPECT_FALSE(paused.contains("error")) << paused.dump();
  EXPECT_NE(std::find(old_pushes.begin(), old_pushes.end(), Json{{"type", "pause"}, {"paused", true}}), old_pushes.end())
      << "setPaused from the window reaches the engine page: " << Json(old_pushes).dump();
  EXPECT_EQ(reloaded, (Json::array({{{"type", "after-reload"}}}))) << "the new page gets only later pushes";

  // The accepted open takes sink 1 and the refused one uses up no number, so the transfer gets
  // sink 2.
  EXPECT_EQ(first_open, 1);
  EXPECT_EQ(refused["error"], "refused_sink_directory_outside_save_folder");
  ASSERT_EQ(transfer["sinkId"], 2) << transfer.dump();
  ASSERT_EQ(transfer["outcomes"].size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const Json& o = transfer["outcomes"][i];
    EXPECT_FALSE(o.contains("cancelled"));
    EXPECT_FALSE(o.contains("checks"));
    const fs::path path = o["path"].get<std::string>();
    EXPECT_EQ(receiver::testing::slurp(path), bodies[i]);
    // The hash is checked along the whole chain: the file on disk against the engine's answer,
    // then that answer against the sidecar.
    EXPECT_EQ(o["sha256"], sha256sum_b64url(path));
    const Json sidecar = Json::parse(receiver::testing::slurp(o["sidecarPath"].get<std::string>()));
    EXPECT_EQ(sidecar["file"]["sha256"], o["sha256"]);
    EXPECT_EQ(sidecar["transfer"]["roots"], roots);
  }
  runtime.stop();
}

}  // namespace
}  // namespace pellacrest::app
