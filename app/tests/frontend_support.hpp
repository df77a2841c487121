// What the receiver window's WebDriver flows share: the real program started by WebKitWebDriver
// under xvfb-run and a private session bus (each flow is a DISABLED_ test that its outer test
// runs there), a fresh home per flow, waits on the page, screenshots in
// build/<preset>/artifacts/frontend/, and the pages' console lines.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "platform/tests/gtk_test_support.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/webdriver.hpp"

namespace pellacrest::app::frontend {

namespace fs = std::filesystem;
namespace dt = platform::desktop::testing;
using Json = nlohmann::ordered_json;
using pellacrest::testing::WebDriver;
using namespace std::chrono_literals;
namespace keys = pellacrest::testing::webdriver_keys;

inline fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "pellacrest"; }
inline fs::path artifacts() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "artifacts/frontend"; }

inline std::string en(std::string_view key, const receiver::I18nArgs& args = {}) {
  return receiver::i18n_format("en", key, args);
}

// What zbarimg reads from a PNG data URL (written to `file`), or "<unreadable>".
inline std::string qr_text(const Json& data_url, const fs::path& file) {
  const std::string prefix = "data:image/png;base64,";
  if (!data_url.is_string() || !data_url.get<std::string>().starts_with(prefix)) return "<not a PNG data URL>";
  auto png = core::base64_decode(std::string_view(data_url.get<std::string>()).substr(prefix.size()));
  if (!png) return "<unreadable>";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  std::string out = pellacrest::testing::capture_stdout("zbarimg --quiet --raw " + pellacrest::testing::shell_quote(file.string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The outer test: the peers, then the inner flow under xvfb-run, with a session bus and a
// network of its own. In its own network the inspector port WebKitWebDriver opens and the
// program's fixed ports meet no other flow, so flows run side by side.
inline void run_flow(const std::string& inner, const std::vector<std::string>& env = {}) {
  REQUIRE_PEER(dt::on_path("WebKitWebDriver") && dt::on_path("xvfb-run") && dt::on_path("dbus-run-session") &&
                   dt::on_path("gdbus") && dt::has_python_module("gi") && fs::exists(program()) &&
                   pellacrest::testing::private_network_available(),
               "WebKitWebDriver, xvfb-run, dbus-run-session, gdbus, python3-gi, the built program, and root with "
               "unshare and ip for a network namespace (packages webkit2gtk-driver, xvfb, xauth, dbus, "
               "libglib2.0-bin, python3-gi, util-linux, iproute2)");
  EXPECT_EQ(dt::run_self_under_xvfb(inner, true, env, true), 0) << "the flow failed under xvfb-run (its output is above)";
}

// The tray's StatusNotifierWatcher stand-in on the flow's session bus, for the flow's lifetime.
class TrayWatcher {
 public:
  TrayWatcher() {
    pid_ = dt::spawn_program({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/sni_watcher.py"});
    ready_ = pid_ > 0 &&
             dt::run_program({"gdbus", "wait", "--session", "--timeout", "20", "org.kde.StatusNotifierWatcher"}) == 0;
  }
  ~TrayWatcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      dt::wait_program(pid_);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One home for the program, one driver, the program started with its flags.
class Flow {
 public:
  explicit Flow(std::vector<std::string> extra_env = {}) {
    EXPECT_TRUE(watcher_.ready()) << "the StatusNotifierWatcher stand-in did not start";
    env_ = home_.env();
    for (const char* e : {"PELLACREST_KEY_STORE=file", "LANGUAGE=en", "LC_ALL=", "LANG=C.UTF-8", "NO_AT_BRIDGE=1"})
      env_.emplace_back(e);
    env_.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" + std::string(PELLACREST_SOURCE_DIR) +
                   "/tests/ubsan_automation.supp");
    env_.insert(env_.end(), extra_env.begin(), extra_env.end());
  }
  ~Flow() { stop(); }

  const fs::path& root() const { return home_.root; }
  WebDriver& wd() { return *driver_; }
  void add_env(const std::string& e) { env_.push_back(e); }
  // What the program runs with beside the inherited environment (its home's folders first).
  const std::vector<std::string>& env() const { return env_; }
  // The program keeps its keys in the Secret Service of the flow's session bus, not in its file
  // store (the flows' default).
  void use_secret_service() { std::erase(env_, std::string("PELLACREST_KEY_STORE=file")); }

  // Starts the program (with --automation and `args`) and waits for the receiver window's
  // first render. False (with a test failure) when it does not come.
  bool start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{"--automation"};
    all.insert(all.end(), args.begin(), args.end());
    // A session can be refused while the program still starts up under load: one more try.
    std::optional<std::string> error;
    for (int attempt = 0; attempt < 2; ++attempt) {
      stop();
      driver_ = std::make_unique<WebDriver>(env_, home_.root / "driver.log");
      if (!driver_->ready()) {
        ADD_FAILURE() << "WebKitWebDriver does not answer";
        return false;
      }
      error = driver_->start_session(program().string(), all);
      if (!error) break;
    }
    if (error) {
      ADD_FAILURE() << "no session: " << *error << "\n" << log();
      return false;
    }
    if (!wait_for("document.getElementById('receiver') && document.getElementById('receiver').dataset.ready === 'true'", 30s)) {
      ADD_FAILURE() << "the receiver window did not render\n" << log();
      return false;
    }
    return true;
  }

  void stop() { driver_.reset(); }

  // Makes the receiver window the current one.
  bool main() { return in_window("/receiver/index.html"); }
  bool engine() { return in_window("/receiver/engine.html"); }
  bool in_window(const std::string& path) {
    return dt::wait_until([&] { return driver_->switch_to_page(path); }, 20s, 200ms);
  }

  // A script's value in the current window ("return …").
  Json js(const std::string& script, Json args = Json::array()) {
    auto r = driver_->execute(script, std::move(args));
    return r.ok() ? r.value : Json();
  }
  std::string text(const std::string& css) {
    Json v = js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", Json::array({css}));
    return v.is_string() ? v.get<std::string>() : std::string("<none>");
  }
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 20s) {
    return dt::wait_until([&] { return js("return Boolean(" + condition + ");") == true; }, limit, 100ms);
  }
  // Clicks what the selector names once it is there and enabled. Pages redraw as events
  // arrive, so an element found a moment ago may be gone: the click is tried again a few times.
  bool click(const std::string& css, std::chrono::milliseconds limit = 20s) {
    const std::string q = "document.querySelector(" + Json(css).dump() + ")";
    const bool ok = wait_for(q + " && !" + q + ".disabled", limit);
    EXPECT_TRUE(ok) << "no enabled " << css;
    return ok && dt::wait_until([&] { return driver_->click(css); }, 10s, 200ms);
  }
  // Waits until the element's text is `expected`; the last text seen otherwise.
  bool wait_text(const std::string& css, const std::string& expected, std::chrono::milliseconds limit = 20s) {
    std::string seen;
    bool ok = dt::wait_until([&] { return (seen = text(css)) == expected; }, limit, 100ms);
    EXPECT_TRUE(ok) << css << ": \"" << seen << "\" and not \"" << expected << "\"";
    return ok;
  }
  std::string active_id() {
    Json v = js("return document.activeElement ? document.activeElement.id : '';");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  // The engine page's answer to one of its own calls.
  Json engine_call(const Json& req) {
    auto r = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.engineApi.call(arguments[0]).then(done, (e) => done({thrown: String(e)}));",
        Json::array({req}));
    return r.ok() ? r.value : Json{{"webdriver", r.error()}};
  }
  // The window's getState answer, as the page's bridge gives it.
  Json state() {
    auto r = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.ui.call({op: 'getState'}).then(done, (e) => done({thrown: String(e)}));");
    return r.ok() ? r.value : Json();
  }
  // Sets a control's value as typing would (the page keeps drafts from input events).
  void set_value(const std::string& id, const std::string& value) {
    js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
       "e.dispatchEvent(new Event('input', {bubbles: true}));",
       Json::array({id, value}));
  }
  void choose(const std::string& id, const std::string& value) {
    js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
       "e.dispatchEvent(new Event('change', {bubbles: true}));",
       Json::array({id, value}));
  }
  // Types text into whatever has the focus, one key at a time.
  void type(const std::string& text) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = (static_cast<unsigned char>(text[i]) & 0x80) == 0 ? 1 : (static_cast<unsigned char>(text[i]) & 0xE0) == 0xC0 ? 2 : 3;
      keys.push_back(text.substr(i, n));
      i += n;
    }
    driver_->press(keys);
  }
  // Presses Tab until `id` has the focus; the ids passed on the way (none when it never came).
  std::vector<std::string> tab_to(const std::string& id, int limit = 20) {
    std::vector<std::string> seen;
    for (int i = 0; i < limit; ++i) {
      driver_->press(keys::kTab);
      seen.push_back(active_id());
      if (seen.back() == id) return seen;
    }
    ADD_FAILURE() << "Tab never reached #" << id;
    return {};
  }

  // From the page's heading, Tab visits every enabled, shown control in document order (the
  // unselected tabs of a tab list stay out of it): the ids expected and the ids visited.
  std::pair<std::vector<std::string>, std::vector<std::string>> tab_walk() {
    Json expected = js(
        "return Array.from(document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))"
        ".filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0).map((e) => e.id);");
    std::vector<std::string> want;
    for (const auto& id : expected) want.push_back(id.is_string() ? id.get<std::string>() : std::string());
    driver_->click("h1");
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < want.size(); ++i) {
      driver_->press(keys::kTab);
      seen.push_back(active_id());
    }
    return {want, seen};
  }

  // A screenshot of the current window, a frame after the last change.
  void shot(const std::string& name) {
    js("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
    std::this_thread::sleep_for(150ms);
    if (driver_->screenshot(artifacts() / name).empty()) ADD_FAILURE() << "no screenshot " << name;
  }

  std::string log() const {
    std::ifstream in(home_.root / "driver.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Console lines of the pages that report an error or a refused policy.
  std::string console_errors() const {
    std::istringstream lines(log());
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("CONSOLE") != std::string::npos &&
          (line.find("ERROR") != std::string::npos || line.find("SECURITY") != std::string::npos))
        out += line + "\n";
    }
    return out;
  }

 private:
  TrayWatcher watcher_;
  dt::TempHome home_;
  std::vector<std::string> env_;
  std::unique_ptr<WebDriver> driver_;
};

}  // namespace pellacrest::app::frontend
