// Business pairing in the receiver window of the real program against the organisation
// service's stand-in (tests/peers/org_service.py), by keyboard alone: the handle typed and sent
// with Enter, the code and its countdown, the claim, the inbox key the engine page hands over,
// Home offline and then receiving once the engine reports its link (with the tray's badge), and
// on-site mode switched on from Settings (a held port said, then the server with its link and a
// QR code that reads back; with the hub window opened, off frees the port and on runs again),
// and a personal pair link refused on the paired receiver.
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "app/tests/frontend_support.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "receiver/keys/identity.hpp"
#include "platform/tests/sni_host_support.hpp"
#include "receiver/system/system_ops.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/loopback_connect.hpp"

namespace pellacrest::app::frontend {
namespace {

namespace peer = connectors::testing;

const std::string kBz = "bz_0123456789abcdefABCD_-";

void write_script(const fs::path& file, const Json& script) { std::ofstream(file) << script.dump(); }

// WebKit's web processes on the machine (their names are cut to 15 bytes).
std::size_t web_processes() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "WebKitWebProces") ++n;
  }
  return n;
}

// The pixels where the receiver's tray picture with the badge differs from the one without.
bool tray_has_badge() {
  const auto with = receiver::receiver_tray_icon_rgba(true);
  const auto without = receiver::receiver_tray_icon_rgba(false);
  return dt::wait_until([&] {
    Json shot = dt::host_call("Snapshot", g_variant_new("(i)", 0));
    const fs::path png = fs::path(shot["props"].value("IconThemePath", "")) / (shot["props"].value("IconName", "") + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (pixbuf == nullptr) return false;
    bool same = true;
    int differing = 0;
    for (int y = 0; y < 24 && same; ++y) {
      for (int x = 0; x < 24 && same; ++x) {
        const auto* b = with.rgba.data() + (y * 24 + x) * 4;
        const auto* n = without.rgba.data() + (y * 24 + x) * 4;
        if (std::equal(b, b + 4, n)) continue;
        ++differing;
        const auto seen = dt::pixel(pixbuf, x, y);
        same = seen[0] == b[0] && seen[1] == b[1] && seen[2] == b[2] && seen[3] == b[3];
      }
    }
    g_object_unref(pixbuf);
    return same && differing > 0;
  }, 20s, 200ms);
}

TEST(FrontendPairing, BusinessPairingByKeyboard) {
  REQUIRE_PEER(peer::run_command({"/usr/bin/python3", "-c", "import http.server, ssl, cryptography"}) == 0 &&
                   peer::file_exists("/usr/bin/openssl"),
               "/usr/bin/python3 with python3-cryptography and the openssl command (scripts/install-deps)");
  REQUIRE_PEER(dt::on_path("zbarimg"), "zbarimg (package zbar-tools)");
  run_flow("FrontendPairing.DISABLED_BusinessPairingByKeyboard");
}

TEST(FrontendPairing, DISABLED_BusinessPairingByKeyboard) {
  peer::TempDir certs;
  ASSERT_TRUE(peer::make_ca_and_leaf(certs, "ca", "service", "IP:127.0.0.1"));
  const fs::path script = fs::path(certs.path()) / "script.json";
  const std::uint64_t expires = static_cast<std::uint64_t>(core::now_unix_ms()) + 10 * 60 * 1000 + 30 * 1000;
  write_script(script, {{"register", {{"status", 200}, {"body", {{"receiverId", "rc_test1"}, {"code", "K7Q2-9XPM"}, {"expiresAt", expires}}}}},
                        {"poll", Json::array({{{"status", 202}}})}});
  peer::PeerProcess service({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/org_service.py", "--cert",
                             certs / "service.crt", "--key", certs / "service.key", "--record",
                             certs / "requests.jsonl", "--script", script.string()});
  ASSERT_TRUE(service.ready());

  Flow flow({"PELLACREST_TEST_SERVICE=https://127.0.0.1:" + std::to_string(service.port()) + "/api",
             "PELLACREST_TEST_SERVICE_CA=" + (certs / "ca.crt")});
  ASSERT_TRUE(flow.start());

  // Keyboard only: Tab through the window to the handle, type it, Enter.
  const auto order = flow.tab_to("pair-handle");
  EXPECT_EQ(order, (std::vector<std::string>{"nav-home", "pair-tabs-business", "pair-name", "pair-handle"}));
  flow.type("acme");
  flow.wd().press(keys::kTab);
  EXPECT_EQ(flow.active_id(), "pair-start");
  flow.wd().press(keys::kEnter);

  flow.wait_text("#pair-code", "K7Q2-9XPM", 30s);
  const std::string countdown = flow.text("#pair-expires");
  EXPECT_TRUE(countdown == en("pairing.expiresIn", {{"minutes", "11"}}) || countdown == en("pairing.expiresIn", {{"minutes", "10"}}))
      << countdown;
  flow.wait_text("#pair-progress", en("pairing.waitingClaim"));
  flow.shot("pairing-code.png");
  // The code view's actions in Tab order (the start button went with the form).
  EXPECT_EQ(flow.tab_to("pair-cancel"),
            (std::vector<std::string>{"nav-home", "pair-tabs-business", "pair-admin", "pair-cancel"}));

  // The admin claims the receiver: paired, waiting for the inbox key.
  write_script(script, {{"register", {{"status", 200}, {"body", {{"receiverId", "rc_test1"}, {"code", "K7Q2-9XPM"}, {"expiresAt", expires}}}}},
                        {"poll", Json::array({{{"status", 200}, {"body", {{"token", "rc_srv9.opaque-part"}, {"bz", kBz}}}}})}});
  flow.wait_text("#status-line", en("statusline.waitingHandoff"), 60s);
  flow.shot("paired-waiting.png");

  // The engine page hands over the inbox key.
  ASSERT_TRUE(flow.engine());
  auto pair = receiver::generate_hybrid_identity(receiver::hybrid_suite_1);
  ASSERT_TRUE(pair);
  const Json inbox = {{"bz", kBz},
                      {"gen", 1},
                      {"keys",
                       {{"s", 1},
                        {"publicKey", receiver::encode_hybrid_public_bundle(*pair)},
                        {"secret",
                         {{"s", 1},
                          {"x25519", core::base64url_encode(pair->x25519_private.view())},
                          {"mlkem", core::base64url_encode(pair->decapsulation_key.view())}}}}}};
  EXPECT_EQ(flow.engine_call({{"op", "saveInbox"}, {"inbox", inbox}}), (Json{{"ok", true}}));
  ASSERT_TRUE(flow.main());
  flow.wait_text("#status-line", en("statusline.offline"));
  flow.shot("home-offline.png");

  // The engine's link comes up: receiving, and the tray says so with its badge.
  ASSERT_TRUE(flow.engine());
  EXPECT_EQ(flow.engine_call({{"op", "event"}, {"event", "link.up"}, {"data", {{"id", "doorbell:cloud"}}}}), (Json{{"ok", true}}));
  ASSERT_TRUE(flow.main());
  flow.wait_text("#status-line", en("statusline.receivingBusiness"));
  EXPECT_TRUE(tray_has_badge());
  flow.shot("home-receiving.png");

  // On-site mode from Settings. The start fetches the organisation's card first.
  write_script(script, {{"register", {{"status", 200}, {"body", {{"receiverId", "rc_test1"}, {"code", "K7Q2-9XPM"}, {"expiresAt", expires}}}}},
                        {"poll", Json::array({{{"status", 200}, {"body", {{"token", "rc_srv9.opaque-part"}, {"bz", kBz}}}}})},
                        {"lookup", {{"status", 200},
                                    {"body", {{"kind", "business"}, {"name", "Acme"}, {"vk", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
                                              {"pk", std::string(64, 'P')}, {"gen", 1}, {"sig", "sig-1"}}}}}});
  // Another program on the port: the window says so and nothing runs. Address reuse lets the
  // holder bind past connections of the tests before it still waiting out TIME_WAIT.
  const int holder = pellacrest::testing::loopback_listen(8443, true);
  ASSERT_GE(holder, 0) << "port 8443 is taken here already";
  ASSERT_TRUE(flow.click("#nav-settings"));
  ASSERT_TRUE(flow.click("#onsite-toggle"));
  flow.wait_text("#onsite-error", en("onsite.errorPortInUse", {{"port", "8443"}}), 60s);
  EXPECT_FALSE(flow.state()["onsite"].value("running", true));
  flow.shot("onsite-port-in-use.png");
  ::close(holder);

  // Once the port is free the switch starts the server: its address, its link, and a QR code
  // that reads back as the link.
  ASSERT_TRUE(flow.click("#onsite-toggle"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('onsite-url')", 60s)) << flow.state().dump();
  const Json onsite = flow.state()["onsite"];
  EXPECT_EQ(onsite.value("running", false), true) << onsite.dump();
  const std::string url = onsite.value("url", "");
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_EQ(flow.text("#onsite-url"), url);
  EXPECT_FALSE(onsite.value("addresses", Json::array()).empty()) << onsite.dump();
  ASSERT_TRUE(flow.wait_for("document.getElementById('onsite-qr')", 20s));
  // The QR code carries the entry link with the organisation key's hash.
  const std::string entry = onsite.value("qrUrl", "");
  EXPECT_TRUE(entry.find("/app/b/acme#s=1&pkh=") != std::string::npos) << onsite.dump();
  EXPECT_EQ(qr_text(flow.js("return document.getElementById('onsite-qr').src;"), fs::path(certs.path()) / "onsite-qr.png"),
            entry);
  EXPECT_TRUE(pellacrest::test::loopback_accepts(8443)) << "the server listens";
  flow.js("document.getElementById('onsite-live').scrollIntoView(); return true;");
  flow.shot("onsite-on.png");

  // The hub window opened while the server runs brings up a web process of its own, which must
  // hold nothing of the server: off then frees the port, and on again runs.
  const std::size_t web_before = web_processes();
  ASSERT_TRUE(flow.click("#settings-hub"));
  EXPECT_TRUE(dt::wait_until([&] { return web_processes() > web_before; }, 30s)) << web_before;

  // Off stops it and frees the port.
  ASSERT_TRUE(flow.click("#onsite-toggle"));
  EXPECT_TRUE(flow.wait_for("!document.getElementById('onsite-url')", 30s));
  EXPECT_TRUE(dt::wait_until([] { return !pellacrest::test::loopback_accepts(8443); }, 10s));
  EXPECT_FALSE(flow.state()["onsite"].value("enabled", true));
  ASSERT_TRUE(flow.click("#onsite-toggle"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('onsite-url')", 60s)) << flow.state().dump();
  EXPECT_EQ(flow.state()["onsite"].value("running", false), true) << flow.state()["onsite"].dump();
  EXPECT_TRUE(pellacrest::test::loopback_accepts(8443));
  ASSERT_TRUE(flow.click("#onsite-toggle"));
  EXPECT_TRUE(flow.wait_for("!document.getElementById('onsite-url')", 30s));
  EXPECT_TRUE(dt::wait_until([] { return !pellacrest::test::loopback_accepts(8443); }, 10s));
  ASSERT_TRUE(flow.click("#nav-home"));

  // A personal pair link handed to the paired receiver is refused in its dialog.
  const std::string pair_link =
      "pellacrest://pair?v=1&s=1&m=n&k=q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k&h=pair-id-1&d=device-01";
  ASSERT_TRUE(flow.start({pair_link}));
  flow.wait_text("#link-dialog-body", en("link.confirm.refusedBusiness"));
  flow.shot("pair-link-refused.png");
  flow.wd().press(keys::kEscape);
  EXPECT_TRUE(flow.wait_for("!document.getElementById('link-dialog')"));
  const Json after = flow.state();
  EXPECT_EQ(after["mode"], "business") << after.dump();

  // Unpair from Settings: Escape keeps the pairing, the confirmation releases it at the service.
  ASSERT_TRUE(flow.click("#nav-settings"));
  ASSERT_TRUE(flow.click("#unpair-open"));
  EXPECT_TRUE(flow.wait_for("document.getElementById('unpair-dialog') && document.getElementById('unpair-dialog').open"));
  flow.wd().press(keys::kEscape);
  EXPECT_TRUE(flow.wait_for("!document.getElementById('unpair-dialog')")) << "Escape closes the dialog";
  ASSERT_TRUE(flow.click("#unpair-open"));
  ASSERT_TRUE(flow.click("#unpair-confirm"));
  flow.wait_text("#notice-body", en("unpair.doneBusiness", {{"org", "acme"}}), 30s);
  flow.wd().press(keys::kEscape);
  EXPECT_TRUE(flow.wait_for("!document.getElementById('notice-dialog')"));
  EXPECT_TRUE(flow.wait_for("document.getElementById('pair-tabs-business')")) << "unpaired: the pairing tabs again";
  flow.wait_text("#status-line", en("statusline.unpaired"));

  flow.stop();
  EXPECT_EQ(flow.console_errors(), "");
}

}  // namespace
}  // namespace pellacrest::app::frontend
