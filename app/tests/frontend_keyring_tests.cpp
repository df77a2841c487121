// The windows over the Secret Service instead of the key file store: gnome-keyring on the flow's
// own session bus. Unlocked, About says the keys are in the system keychain. With no keyring yet,
// its first use asks for a new keyring's password (gcr-prompter): while that prompt waits the
// receiver says so and the hub's banner says what it waits for; once answered, the hub opens and
// its banner goes within a second.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "app/tests/frontend_hub_support.hpp"
#include "platform/tests/sni_host_support.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::app::frontend {
namespace {

using Clock = std::chrono::steady_clock;

// gnome-keyring's secrets service for the flow's home, unlocked with "pw" or with no keyring;
// the flow's program keeps its keys there.
class Keyring {
 public:
  Keyring(Flow& flow, bool unlocked) {
    flow.use_secret_service();
    // The bus was started before the display: services it starts (gcr-prompter) learn it here.
    std::string display;
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
      if (const char* v = std::getenv(name)) display += std::string(display.empty() ? "" : ", ") + "'" + name + "': '" + v + "'";
    dt::run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.UpdateActivationEnvironment", "{" + display + "}"});
    std::vector<std::string> args = unlocked
        ? std::vector<std::string>{"/bin/sh", "-c", "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"}
        : std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    pid_ = pellacrest::testing::spawn_program(args, flow.env());
    ready_ = pid_ > 0 &&
             dt::run_program({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.secrets"}) == 0;
  }
  ~Keyring() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool keyring_peers() {
  return dt::on_path("gnome-keyring-daemon") && dt::on_path("xdotool") &&
         (fs::exists("/usr/libexec/gcr-prompter") || fs::exists("/usr/lib/gcr/gcr-prompter") || dt::on_path("gcr-prompter"));
}

class FrontendKeyring : public ::testing::Test {};

TEST_F(FrontendKeyring, AboutNamesTheSystemKeychain) {
  REQUIRE_PEER(dt::on_path("gnome-keyring-daemon"), "gnome-keyring-daemon (package gnome-keyring)");
  run_flow("FrontendKeyring.DISABLED_AboutNamesTheSystemKeychain");
}

TEST_F(FrontendKeyring, DISABLED_AboutNamesTheSystemKeychain) {
  Flow flow;
  Keyring keyring(flow, true);
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not take the session bus's secrets name";
  ASSERT_TRUE(flow.start());
  EXPECT_EQ(flow.state().value("keyStore", ""), "secret-service") << flow.state().dump();
  ASSERT_TRUE(flow.click("#nav-settings"));
  ASSERT_TRUE(flow.click("#about-open"));
  flow.wait_text("#about-key-storage", en("about.keyStorage") + ": " + en("about.keyStorageSealed"));
  flow.shot("about-secret-service.png");
  EXPECT_EQ(flow.console_errors(), "");
}

TEST_F(FrontendKeyring, PromptAnsweredOpensTheHubAtOnce) {
  REQUIRE_PEER(keyring_peers(), "gnome-keyring-daemon, gcr-prompter and xdotool (packages gnome-keyring, gcr, xdotool)");
  run_flow("FrontendKeyring.DISABLED_PromptAnsweredOpensTheHubAtOnce");
}

TEST_F(FrontendKeyring, DISABLED_PromptAnsweredOpensTheHubAtOnce) {
  Flow flow;
  Keyring keyring(flow, false);
  ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not take the session bus's secrets name";
  ASSERT_TRUE(flow.start());
  std::vector<unsigned long> prompt;
  ASSERT_TRUE(dt::wait_until([&] { return !(prompt = dt::visible_windows("--class gcr-prompter")).empty(); }, 30s, 200ms))
      << "no keyring prompt";

  // The receiver, still without its keys, says that a prompt may wait for an answer.
  ASSERT_TRUE(flow.wait_for("document.getElementById('keys-prompt') !== null", 30s)) << flow.state().dump();
  EXPECT_EQ(flow.text("#keys-prompt"), en("keys.promptWaiting"));
  flow.shot("keys-prompt-waiting.png");

  // The receiver's window offers nothing but its keys now; the tray opens the hub.
  HubWindow hub(flow);
  ASSERT_GE(dt::click(en("tray.openHub").c_str()), 0);
  ASSERT_TRUE(hub.enter());
  flow.wait_text("#banner", hub_en("banner.keystoreWaiting"), 30s);
  EXPECT_EQ(hub.codes_on_screen("en"), Json::array());
  flow.shot("hub-keystore-waiting.png");

  dt::run_program({"xdotool", "windowfocus", "--sync", std::to_string(prompt[0])});
  std::this_thread::sleep_for(300ms);
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"type", "--delay", "40", "pw"}, {"key", "Tab"}, {"type", "--delay", "40", "pw"}, {"key", "Return"}}) {
    std::vector<std::string> args{"xdotool"};
    args.insert(args.end(), step.begin(), step.end());
    dt::run_program(args);
  }

  // The moment the hub is open (its status has no start failure any more), and the moment the
  // window's banner is empty.
  ASSERT_TRUE(hub.enter());
  std::optional<Clock::time_point> opened, cleared;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until && !(opened && cleared)) {
    const Json status = hub.invoke("hub_status");
    if (!opened && status.contains("startup_error") && status["startup_error"].is_null()) opened = Clock::now();
    if (!cleared && flow.js("return document.getElementById('banner').textContent === '';") == true) cleared = Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(opened) << "the hub did not open after the prompt was answered";
  ASSERT_TRUE(cleared) << flow.text("#banner");
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*cleared - *opened);
  std::cout << "banner gone " << late.count() << " ms after the hub opened\n";
  EXPECT_LE(late, 1000ms);
  // The opened hub's screens load without a click: the first screen with no account.
  EXPECT_TRUE(flow.wait_for("document.getElementById('welcome') !== null", 10s)) << flow.text("#main");
  flow.shot("hub-opened-after-prompt.png");

  // The receiver opens from the new keyring as well, and About names the keychain.
  ASSERT_TRUE(flow.main());
  ASSERT_TRUE(flow.wait_for("document.getElementById('nav-settings') !== null", 60s)) << flow.state().dump();
  ASSERT_TRUE(flow.click("#nav-settings"));
  ASSERT_TRUE(flow.click("#about-open"));
  flow.wait_text("#about-key-storage", en("about.keyStorage") + ": " + en("about.keyStorageSealed"));
  EXPECT_EQ(flow.console_errors(), "");
}

}  // namespace
}  // namespace pellacrest::app::frontend
