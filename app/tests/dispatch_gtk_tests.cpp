// The gtk backend end to end: real pages from the embedded table, calls made from those pages,
// and a screenshot of the screen. Runs itself again under xvfb-run when no display is set.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/assets/embedded_assets.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/commands/directory_lookup.hpp"
#include "app/commands/lease_state.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "core/clock.hpp"
#include "hub/store/message_store.hpp"
#include "app/shell/app_context.hpp"
#include "platform/desktop/gtk_backend.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/xvfb_child.hpp"


namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
using platform::desktop::GtkApp;

using pellacrest::testing::on_path;

using pellacrest::testing::in_display_child;
using pellacrest::testing::run_program;

fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Parsing is told not to throw: malformed text yields nlohmann's discarded value, so a bad answer
// fails the checks after the loop and not inside a GTK callback.
Json parse(const std::optional<std::string>& text) {
  return text ? Json::parse(*text, nullptr, false) : Json("script failed");
}

// The page side runs as a chain on the GTK main loop: poll until both pages are loaded, run the
// hub script, run the engine script from its callback, wait half a second, take the picture, exit
// with 0. The results are checked only after app.run has returned.
TEST(DispatchGtk, PagesFromTheTableInvokeThroughTheCommandScheme) {
  // No accessibility bridge: its D-Bus error replies now and then leak inside libdbus.
  if (!in_display_child("DispatchGtk.PagesFromTheTableInvokeThroughTheCommandScheme")) return;
  const char* display = std::getenv("DISPLAY");
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "display " << display << " cannot be opened";

  AppContext context = generated_context(embedded_asset_table());
  GtkApp app(context.framework_config());
  core::Runtime runtime(core::Runtime::Options{2, 2});
  CommandRegistry registry;
  // Bodies are registered after this line, so the dispatcher has to consult this very registry at
  // call time, not a snapshot of it.
  CommandDispatcher dispatcher(app, runtime, registry);
  app.set_invoke_handler([&](platform::desktop::Invocation inv) { return dispatcher.invoke_handler(std::move(inv)); });
  // The bodies below never read these values, but the name matters: an engine command invoked
  // while nothing is managed as "receiver" is answered "unavailable", as dispatch_tests.cpp
  // checks.
  app.manage("hub", std::make_shared<int>(1));
  app.manage("receiver", std::make_shared<int>(1));

  // Test-only bodies.
  registry.hub_task("hub_status", [](HubCall call) -> core::Task<Json> {
    call.app->emit("vadu://messages", Json{{"from", "core"}});
    co_return Json{{"ok", true}, {"test", "hub_status answered"}};
  });
  // This body would answer ok even without a query, so the error expected for it below can only
  // come from the argument check that precedes the body.
  registry.hub_task("vadu_search", [](HubCall) -> core::Task<Json> { co_return Json{{"ok", true}}; });
  registry.hub_task("vadu_ai_get", [](HubCall) -> core::Task<Json> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception is raised inside the task and not by the call that creates it.
    throw std::runtime_error("bug");
    co_return Json();
  });
  registry.receiver_engine("receiver_sink_write", [](ReceiverCall call) -> Answer {
    if (!call.args.raw) return std::unexpected(Json("expected raw binary body"));
    Json headers = Json::object();
    // Only x- headers are echoed, so others that the request may carry cannot upset the count of
    // three checked below.
    for (const auto& [k, v] : call.args.raw->headers) {
      if (k.starts_with("x-")) headers[k] = v;
    }
    return Json{{"bytes", call.args.raw->bytes}, {"headers", headers}};
  });

  Json hub_result;
  Json engine_result;
  std::string hub_title;
  // -1 stands until the picture step has run, -2 means that import is not on the path, and other
  // values are what run_program returned.
  int screenshot_rc = -1;
  const fs::path screenshot = self_dir() / "desktop_gtk_screenshot.png";
  // A picture left by an earlier run would satisfy the exists check at the end. Removing a file
  // that is not there is no error.
  fs::remove(screenshot);

  // settle turns a rejected call into { err }, so one refusal does not end the script. The
  // listener is awaited before hub_status runs, since an earlier event would be missed. The wait
  // for the event is bounded at 50 turns of 20 ms, about one second.
  const std::string hub_script = R"JS(
    const c = window.__PELLACREST__.core;
    const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
    let got = null;
    await window.__PELLACREST__.event.listen("vadu://messages", (e) => { got = e.payload; });
    const out = {};
    out.acl = await settle(c.invoke("receiver_ui_call", { req: 1 }));
    out.unknown = await settle(c.invoke("no_such_command", {}));
    out.notfound = await settle(c.invoke("vadu_setup_chat_get", {}));
    out.args = await settle(c.invoke("vadu_search", {}));
    out.status = await settle(c.invoke("hub_status", {}));
    out.thrown = await settle(c.invoke("vadu_ai_get", {}));
    for (let i = 0; i < 50 && got === null; i++) await new Promise((r) => setTimeout(r, 20));
    out.event = got;
    out.title = document.title;
    return out;)JS";
  // Bytes such as 0, 255, 10 and 13 are the ones a detour through text would be likely to cut,
  // re-encode or translate, so an intact echo shows that the body travelled as binary.
  const std::string engine_script = R"JS(
    const c = window.__PELLACREST__.core;
    const body = new Uint8Array([0, 1, 2, 255, 10, 13, 0]);
    return await c.invoke("receiver_sink_write", body,
                          { headers: { "x-sink-id": "7", "x-file": "0", "x-offset": "42" } });)JS";

  // If a page never loads or a script never answers, the loop ends after 60 seconds with code 3,
  // and the check of code fails where the test would otherwise hang.
  auto timeout = g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->exit(3);
    return G_SOURCE_REMOVE;
  }, &app);

  // Declared outside the start function because the retry timer and the script callbacks use it,
  // or what it captured, after that function has returned.
  std::function<void()> wait_loaded;
  int code = app.run([&] {
    // A failed ASSERT returns only from this lambda. wait_loaded is then not called, and the 60
    // second timer is what ends the loop.
    ASSERT_EQ(app.build_window({.label = "hub", .page = "index.html", .title = "Pellacrest Hub",
                                .inner_size = platform::desktop::WindowSize{1000, 700}}),
              std::nullopt);
    ASSERT_EQ(app.build_window({.label = "receiver-engine", .page = "receiver/engine.html",
                                .title = "pellacrest-receiver-engine", .visible = false, .skip_taskbar = true}),
              std::nullopt);
    wait_loaded = [&] {
      if (!app.page_loaded("hub") || !app.page_loaded("receiver-engine")) {
        // GLib takes a plain function pointer, so the lambda cannot capture and gets wait_loaded
        // through the data pointer. Each retry is a one-shot timer.
        g_timeout_add(100, [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        }, &wait_loaded);
        return;
      }
      app.call_page_function("hub", hub_script, [&](std::optional<std::string> json, std::string error) {
        hub_result = json ? parse(json) : Json("error: " + error);
        app.call_page_function("receiver-engine", engine_script, [&](std::optional<std::string> j, std::string e) {
          engine_result = j ? parse(j) : Json("error: " + e);
          // Let the page paint the hub_status answer of its own script, then take the picture.
          g_timeout_add(500, [](gpointer d) -> gboolean {
            // The tuple was allocated for this one-shot timer alone, which deletes it after
            // reading the app pointer from it for the last time.
            auto* self = static_cast<std::tuple<int*, fs::path, GtkApp*>*>(d);
            *std::get<0>(*self) = on_path("import")
                                      ? run_program({"import", "-window", "root", std::get<1>(*self).string()})
                                      : -2;
            std::get<2>(*self)->exit(0);
            delete self;
            return G_SOURCE_REMOVE;
          }, new std::tuple<int*, fs::path, GtkApp*>(&screenshot_rc, screenshot, &app));
        });
      });
    };
    wait_loaded();
  });
  // On the normal path this timer is still pending and points at app, so it is withdrawn before
  // app goes away.
  g_source_remove(timeout);
  ASSERT_EQ(code, 0) << "timed out; hub: " << hub_result.dump() << " engine: " << engine_result.dump();

  EXPECT_EQ(hub_result["title"], "Pellacrest Hub") << hub_result.dump();
  EXPECT_EQ(hub_result["acl"]["err"], "Command receiver_ui_call not allowed by ACL");
  EXPECT_EQ(hub_result["unknown"]["err"], "Command no_such_command not allowed by ACL");
  // This command passes the access check and fails later, for want of a registered body.
  EXPECT_EQ(hub_result["notfound"]["err"], "Command vadu_setup_chat_get not found");
  EXPECT_EQ(hub_result["args"]["err"],
            "invalid args `query` for command `vadu_search`: command vadu_search missing required key query");
  EXPECT_EQ(hub_result["status"]["ok"], (Json{{"ok", true}, {"test", "hub_status answered"}}));
  // An exception in a hub task does not reject the call: the page gets a resolved answer with an
  // error code. An engine body that throws is rejected instead.
  EXPECT_EQ(hub_result["thrown"]["ok"]["error_code"], "internal_error");
  EXPECT_EQ(hub_result["event"], (Json{{"from", "core"}}));
  EXPECT_EQ(engine_result["bytes"], (Json::array({0, 1, 2, 255, 10, 13, 0}))) << engine_result.dump();
  ASSERT_TRUE(engine_result["headers"].is_object()) << engine_result.dump();
  EXPECT_EQ(engine_result["headers"].size(), 3u);
  EXPECT_EQ(engine_result["headers"].value("x-sink-id", ""), "7");
  EXPECT_EQ(engine_result["headers"].value("x-file", ""), "0");
  EXPECT_EQ(engine_result["headers"].value("x-offset", ""), "42");
  if (screenshot_rc == -2) {
    std::printf("imagemagick's import is not installed; no screenshot taken\n");
  } else {
    EXPECT_EQ(screenshot_rc, 0);
    EXPECT_TRUE(fs::exists(screenshot)) << screenshot;
  }
  runtime.stop();
}

}  // namespace
}  // namespace pellacrest::app

namespace pellacrest::app {
namespace {

// Gives the same instant on each call, so the lease answer computed for the page and the one
// computed after the loop can be compared for equality.
std::int64_t pinned_page_clock() { return 1718000000000; }

// Forwards hub events to the pages. The app pointer is not owned, so the app has to outlive any
// use the hub makes of this object.
struct PageNotifier final : hub::HubNotifier {
  platform::desktop::App* app;
  explicit PageNotifier(platform::desktop::App* a) : app(a) {}
  void send(std::string_view event, Json payload) override { app->emit(event, std::move(payload)); }
};

// The hub page calls the real lease and lookup bodies and gets what the core computes itself.
TEST(DispatchGtk, HubPageCallsLeaseStateAndDirectoryLookup) {
  // No accessibility bridge: its D-Bus error replies now and then leak inside libdbus.
  if (!in_display_child("DispatchGtk.HubPageCallsLeaseStateAndDirectoryLookup")) return;
  const char* display = std::getenv("DISPLAY");
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "display " << display << " cannot be opened";

  AppContext context = generated_context(embedded_asset_table());
  GtkApp app(context.framework_config());
  core::Runtime runtime(core::Runtime::Options{2, 2});
  CommandRegistry registry;
  CommandDispatcher dispatcher(app, runtime, registry);
  app.set_invoke_handler([&](platform::desktop::Invocation inv) { return dispatcher.invoke_handler(std::move(inv)); });

  auto store = hub::hub_store_open_in_memory();
  ASSERT_TRUE(store.has_value());
  hub::HubStateHandle state = hub_runtime_build(runtime, "bz_local", "dv_page", hub::DeviceProfile::desktop_ac, *store);
  // One saved channel gives the lease answer a candidate to list; the check on candidates[0] below
  // expects this id.
  hub::hub_channels_write(*state)->emplace("ch_SAVED", Json{{"channelAccountId", "ch_SAVED"}});
  app.manage("hub", state);
  core::set_clock_source_for_testing(&pinned_page_clock);
  // Test-only, on a command the page never calls by itself: the core emits once before and
  // once after the application's notifier is in place. It takes the name before the real
  // bodies are registered (the first body of a name is kept).
  const bool taken = registry.hub_task("vadu_setup_chat_reset", [state, &app](HubCall) -> core::Task<Json> {
    // No notifier is set yet, so this event is dropped and not kept for later; only n = 2 reaches
    // the page.
    hub::hub_emit(*state, "vadu://channel-state", Json{{"n", 1}});
    hub::hub_set_notifier(*state, std::make_shared<PageNotifier>(&app));
    hub_emit(*state, "vadu://channel-state", Json{{"n", 2}});
    co_return Json{{"ok", true}};
  });
  ASSERT_TRUE(taken);
  register_command_bodies(registry);

  // No call is wrapped here, so a rejection ends the script and result holds the error text. After
  // the first event the script waits another 100 ms, so that a surplus event would also land in
  // got.
  const std::string script = R"JS(
    const c = window.__PELLACREST__.core;
    const got = [];
    await window.__PELLACREST__.event.listen("vadu://channel-state", (e) => { got.push(e.payload); });
    const out = {};
    out.lease = await c.invoke("vadu_lease_state", {});
    out.lookupOk = await c.invoke("vadu_directory_lookup", { kind: "email", identifier: "a@example.org" });
    out.lookupHash = await c.invoke("vadu_directory_lookup", { identifiers: [{ kind: "email", identifier: "a@b" }], hash: "" });
    out.lookupList = await c.invoke("vadu_directory_lookup", { identifiers: "a@b" });
    await c.invoke("vadu_setup_chat_reset", {});
    for (let i = 0; i < 50 && got.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 100));
    out.events = got;
    return out;)JS";

  Json result;
  auto timeout = g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->exit(3);
    return G_SOURCE_REMOVE;
  }, &app);
  std::function<void()> wait_loaded;
  int code = app.run([&] {
    ASSERT_EQ(app.build_window({.label = "hub", .page = "index.html", .title = "Pellacrest Hub"}), std::nullopt);
    wait_loaded = [&] {
      if (!app.page_loaded("hub")) {
        g_timeout_add(100, [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        }, &wait_loaded);
        return;
      }
      app.call_page_function("hub", script, [&](std::optional<std::string> json, std::string error) {
        result = json ? parse(json) : Json("error: " + error);
        app.exit(0);
      });
    };
    wait_loaded();
  });
  g_source_remove(timeout);
  // Unpinned before the ASSERT below, which may leave the test early, so that later tests in this
  // process do not inherit the fixed clock.
  core::set_clock_source_for_testing(nullptr);
  ASSERT_EQ(code, 0) << "timed out: " << result.dump();

  // The expected lease is computed under the same fixed time as the page's; with the real clock,
  // members that depend on time could differ.
  core::set_clock_source_for_testing(&pinned_page_clock);
  const Json lease = lease_state_answer(*state);
  core::set_clock_source_for_testing(nullptr);
  // The page's object comes back through the page's own JSON text; compare members by name.
  auto same = [](const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); };
  EXPECT_TRUE(same(result["lease"], lease)) << result.dump();
  EXPECT_EQ(result["lease"]["candidates"][0]["channelAccountIds"], (Json::array({"ch_SAVED"})));
  EXPECT_TRUE(same(result["lookupOk"],
                   directory_lookup(Json{{"kind", "email"}, {"identifier", "a@example.org"}, {"hash", nullptr}})));
  EXPECT_EQ(result["lookupOk"]["error_code"], "not_supported");
  // These refusals arrive as resolved answers with a message; a rejection would have ended the
  // script.
  EXPECT_EQ(result["lookupHash"]["message"], "send the identifier itself; the server hashes it");
  EXPECT_EQ(result["lookupList"]["message"], "identifiers must be a list");
  EXPECT_EQ(result["events"], (Json::array({{{"n", 2}}}))) << "the event before the notifier is discarded";
  runtime.stop();
}

}  // namespace
}  // namespace pellacrest::app
