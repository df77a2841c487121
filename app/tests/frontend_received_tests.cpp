// Files written through the engine page's sink calls (engine-bridge.js on the real program) show
// up live in the window's Received view: a PDF with its sender, and an ".exe" behind a double
// extension that lands in "_blocked" and is shown as blocked; the transfer's end is notified.
#include <gtest/gtest.h>

#include "app/tests/frontend_support.hpp"

namespace pellacrest::app::frontend {
namespace {

// Runs in the engine page: the folder for the sender, one sink, the files written and finished.
constexpr const char* kTransfer = R"JS(
const done = arguments[arguments.length - 1];
(async () => {
  const files = arguments[0];
  const where = await engineApi.call({op: "dirFor", ctx: {sender: {name: "Ana"}}, at: Date.now()});
  const enc = new TextEncoder();
  const bytes = files.map(([, text]) => enc.encode(text));
  const total = bytes.reduce((n, b) => n + b.length, 0);
  const payload = {
    v: 1, xfer: "xf_01HZY3K5M8Q2R7T9V0W4X6YBCD", dir: where.dir,
    manifest: {
      t: "xfer.offer", xfer: "xf_01HZY3K5M8Q2R7T9V0W4X6YBCD", attempt: 0,
      salt: "q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4n", kind: "file", totalBytes: total,
      files: files.map(([name], i) => ({i, name, size: bytes[i].length, mime: "application/octet-stream", segments: 1})),
    },
    meta: {session: "ses_1", sender: {device: "dv_AbCdEfGhIjKlMnOpQrStUv", name: "Ana", pf: "pf_x", form: "browser", verified: "ok"}},
  };
  const sink = await engineApi.sink.open(payload);
  const outcomes = [];
  for (let i = 0; i < files.length; i++) {
    await engineApi.sink.write(sink, i, 0, bytes[i]);
    outcomes.push(await engineApi.sink.finish(sink, i));
  }
  done({dir: where.dir, outcomes});
})().catch((e) => done({thrown: String(e)}));
)JS";

TEST(FrontendReceived, SinkFilesShowLive) {
  REQUIRE_PEER(dt::has_python_module("dbusmock"), "python3-dbusmock (scripts/install-deps)");
  run_flow("FrontendReceived.DISABLED_SinkFilesShowLive");
}

TEST(FrontendReceived, DISABLED_SinkFilesShowLive) {
  Flow flow;
  // The notification service on the flow's session bus, recording its calls.
  const fs::path notify_log = flow.root() / "notify.log";
  const pid_t notifier = dt::spawn_program({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                                            "notification_daemon", "-l", notify_log.string()});
  ASSERT_GT(notifier, 0);
  ASSERT_EQ(dt::run_program({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"}), 0);
  ASSERT_TRUE(flow.start());
  ASSERT_TRUE(flow.click("#nav-received"));
  flow.wait_text("#received-empty", en("received.empty"));

  ASSERT_TRUE(flow.engine());
  const Json files = Json::array({Json::array({"report.pdf", "%PDF-1.4 a tiny report"}),
                                  Json::array({"invoice.pdf.exe", "MZ not really a program"})});
  auto r = flow.wd().execute_async(kTransfer, Json::array({files}), 60);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value.contains("outcomes")) << r.value.dump();
  const Json& outcomes = r.value["outcomes"];
  ASSERT_EQ(outcomes.size(), 2u) << r.value.dump();
  EXPECT_EQ(outcomes[0]["name"], "report.pdf");
  EXPECT_FALSE(outcomes[0].contains("blocked"));
  EXPECT_EQ(outcomes[1]["blocked"], true) << outcomes[1].dump();
  EXPECT_NE(outcomes[1]["path"].get<std::string>().find("/_blocked/"), std::string::npos) << outcomes[1].dump();
  EXPECT_TRUE(fs::exists(outcomes[1]["path"].get<std::string>()));

  // No reload: the window heard "file.saved".
  ASSERT_TRUE(flow.main());
  ASSERT_TRUE(flow.wait_for("document.querySelectorAll('#received-list li.file').length === 2"))
      << flow.js("return document.body.innerText;").dump();
  const Json shown = flow.js(
      "return Array.from(document.querySelectorAll('#received-list li.file')).map((li) => ["
      "li.querySelector('.file-name').textContent, li.dataset.path,"
      "(li.querySelector('[data-badge]') || {dataset: {}}).dataset.badge || '', li.textContent]);");
  ASSERT_TRUE(shown.is_array() && shown.size() == 2) << shown.dump();
  // Newest first.
  EXPECT_EQ(shown[0][0], "invoice.pdf.exe");
  EXPECT_EQ(shown[0][1], outcomes[1]["path"]);
  EXPECT_EQ(shown[0][2], "blocked");
  EXPECT_NE(shown[0][3].get<std::string>().find(en("received.badgeBlocked")), std::string::npos);
  EXPECT_EQ(shown[1][0], "report.pdf");
  EXPECT_EQ(shown[1][2], "");
  EXPECT_NE(shown[1][3].get<std::string>().find(en("received.from", {{"from", "Ana"}})), std::string::npos) << shown[1][3];
  flow.shot("received.png");

  // The engine reports the transfer complete: the person is told of the files.
  ASSERT_TRUE(flow.engine());
  EXPECT_EQ(flow.engine_call({{"op", "event"}, {"event", "transfer.completed"}, {"data", {{"xfer", "xf_01HZY3K5M8Q2R7T9V0W4X6YBCD"}}}}),
            (Json{{"ok", true}}));
  const auto notified = [&] {
    std::ifstream in(notify_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // One note for the transfer, or one per file when they came apart in time.
  EXPECT_TRUE(dt::wait_until([&] {
    const std::string log = notified();
    return log.find(en("notify.files.title")) != std::string::npos || log.find(en("notify.file.title")) != std::string::npos;
  }, 20s, 200ms)) << notified();
  ASSERT_TRUE(flow.main());

  // Still listed after a restart, from the received log.
  ASSERT_TRUE(flow.start());
  ASSERT_TRUE(flow.click("#nav-received"));
  EXPECT_TRUE(flow.wait_for("document.querySelectorAll('#received-list li.file').length === 2"));

  flow.stop();
  EXPECT_EQ(flow.console_errors(), "");
  ::kill(notifier, SIGTERM);
  dt::wait_program(notifier);
}

}  // namespace
}  // namespace pellacrest::app::frontend
