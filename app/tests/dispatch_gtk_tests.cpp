// The gtk backend end to end: real pages from the embedded table, calls made from those pages,
// and a screenshot of the screen. Runs itself again under xvfb-run when no display is set.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/assets/embedded_assets.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/app_context.hpp"
#include "platform/desktop/gtk_backend.hpp"
#include "tests/support/peer.hpp"

extern char** environ;

namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
using platform::desktop::GtkApp;

int spawn_and_wait(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (fs::exists(dir / tool)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

Json parse(const std::optional<std::string>& text) {
  return text ? Json::parse(*text, nullptr, false) : Json("script failed");
}

TEST(DispatchGtk, PagesFromTheTableInvokeThroughTheCommandScheme) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    if (std::getenv("PELLACREST_GTK_CHILD") != nullptr) FAIL() << "xvfb-run gave no display";
    REQUIRE_PEER(on_path("xvfb-run"), "xvfb-run for the gtk backend test (packages xvfb, xauth)");
    int rc = spawn_and_wait({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24",
                             fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=DispatchGtk.PagesFromTheTableInvokeThroughTheCommandScheme"},
                            {"PELLACREST_GTK_CHILD=1"});
    ASSERT_EQ(rc, 0) << "the test failed under xvfb-run (its output is above)";
    return;
  }
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "display " << display << " cannot be opened";

  AppContext context = generated_context(embedded_asset_table());
  GtkApp app(context.framework_config());
  core::Runtime runtime(core::Runtime::Options{2, 2});
  CommandRegistry registry;
  CommandDispatcher dispatcher(app, runtime, registry);
  app.set_invoke_handler([&](platform::desktop::Invocation inv) { return dispatcher.invoke_handler(std::move(inv)); });
  app.manage("hub", std::make_shared<int>(1));
  app.manage("receiver", std::make_shared<int>(1));

  // Test-only bodies.
  registry.hub_task("hub_status", [](HubCall call) -> core::Task<Json> {
    call.app->emit("vadu://messages", Json{{"from", "core"}});
    co_return Json{{"ok", true}, {"test", "hub_status answered"}};
  });
  registry.hub_task("vadu_search", [](HubCall) -> core::Task<Json> { co_return Json{{"ok", true}}; });
  registry.hub_task("vadu_ai_get", [](HubCall) -> core::Task<Json> {
    throw std::runtime_error("bug");
    co_return Json();
  });
  registry.receiver_engine("receiver_sink_write", [](ReceiverCall call) -> Answer {
    if (!call.args.raw) return std::unexpected(Json("expected raw binary body"));
    Json headers = Json::object();
    for (const auto& [k, v] : call.args.raw->headers) {
      if (k.starts_with("x-")) headers[k] = v;
    }
    return Json{{"bytes", call.args.raw->bytes}, {"headers", headers}};
  });

  Json hub_result;
  Json engine_result;
  std::string hub_title;
  int screenshot_rc = -1;
  const fs::path screenshot = self_dir() / "desktop_gtk_screenshot.png";
  fs::remove(screenshot);

  const std::string hub_script = R"JS(
    const c = window.__PELLACREST__.core;
    const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: e }; } };
    let got = null;
    await window.__PELLACREST__.event.listen("vadu://messages", (e) => { got = e.payload; });
    const out = {};
    out.acl = await settle(c.invoke("receiver_ui_call", { req: 1 }));
    out.unknown = await settle(c.invoke("no_such_command", {}));
    out.notfound = await settle(c.invoke("vadu_list_channels", {}));
    out.args = await settle(c.invoke("vadu_search", {}));
    out.status = await settle(c.invoke("hub_status", {}));
    out.thrown = await settle(c.invoke("vadu_ai_get", {}));
    for (let i = 0; i < 50 && got === null; i++) await new Promise((r) => setTimeout(r, 20));
    out.event = got;
    out.title = document.title;
    return out;)JS";
  const std::string engine_script = R"JS(
    const c = window.__PELLACREST__.core;
    const body = new Uint8Array([0, 1, 2, 255, 10, 13, 0]);
    return await c.invoke("receiver_sink_write", body,
                          { headers: { "x-sink-id": "7", "x-file": "0", "x-offset": "42" } });)JS";

  auto timeout = g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->exit(3);
    return G_SOURCE_REMOVE;
  }, &app);

  std::function<void()> wait_loaded;
  int code = app.run([&] {
    ASSERT_EQ(app.build_window({.label = "hub", .page = "index.html", .title = "Pellacrest Hub",
                                .inner_size = platform::desktop::WindowSize{1000, 700}}),
              std::nullopt);
    ASSERT_EQ(app.build_window({.label = "receiver-engine", .page = "receiver/engine.html",
                                .title = "pellacrest-receiver-engine", .visible = false, .skip_taskbar = true}),
              std::nullopt);
    wait_loaded = [&] {
      if (!app.page_loaded("hub") || !app.page_loaded("receiver-engine")) {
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
            auto* self = static_cast<std::tuple<int*, fs::path, GtkApp*>*>(d);
            *std::get<0>(*self) = on_path("import")
                                      ? spawn_and_wait({"import", "-window", "root", std::get<1>(*self).string()})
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
  g_source_remove(timeout);
  ASSERT_EQ(code, 0) << "timed out; hub: " << hub_result.dump() << " engine: " << engine_result.dump();

  EXPECT_EQ(hub_result["title"], "Pellacrest Hub") << hub_result.dump();
  EXPECT_EQ(hub_result["acl"]["err"], "Command receiver_ui_call not allowed by ACL");
  EXPECT_EQ(hub_result["unknown"]["err"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ(hub_result["notfound"]["err"], "Command vadu_list_channels not found");
  EXPECT_EQ(hub_result["args"]["err"],
            "invalid args `query` for command `vadu_search`: command vadu_search missing required key query");
  EXPECT_EQ(hub_result["status"]["ok"], (Json{{"ok", true}, {"test", "hub_status answered"}}));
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
