// What the hub window's WebDriver flows share: its English texts as the page formats them, and
// the window itself (opened from the receiver window, waits on its lists and badges, the
// page's own command calls).
#pragma once

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/core_codes.hpp"
#include "app/tests/frontend_support.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "tests/support/dovecot_maildir.hpp"

namespace pellacrest::app::frontend {

using connectors::testing::PeerProcess;
using pellacrest::testing::Dovecot;
using pellacrest::testing::read_whole_file;

// Dovecot (tests/peers/dovecot.sh, alice/secret) for the flow's lifetime.
struct RunningDovecot : Dovecot {
  RunningDovecot() { start(); }
  ~RunningDovecot() { stop(); }
  RunningDovecot(const RunningDovecot&) = delete;
  RunningDovecot& operator=(const RunningDovecot&) = delete;
};

// aiosmtpd (alice/secret) with STARTTLS on Dovecot's certificate, recording into `record`.
inline std::unique_ptr<PeerProcess> smtpd_peer(const Dovecot& dovecot, const fs::path& record, bool drop_after_data = false) {
  fs::create_directories(record);
  std::vector<std::string> argv{"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/smtpd.py",
                                "--record", record.string(), "--tls", "starttls",
                                "--cert", (dovecot.dir / "server.pem").string(), "--key", (dovecot.dir / "server.key").string()};
  if (drop_after_data) argv.push_back("--drop-after-data");
  return std::make_unique<PeerProcess>(argv);
}

// Dovecot and aiosmtpd, the mail flows' peers.
inline bool mail_peers() {
  return Dovecot::installed() && connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
}
inline constexpr const char* kMailPeers = "Dovecot /usr/sbin/dovecot (package dovecot-imapd) and /usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)";

// The processes running with `home` as their HOME whose executable `is` takes.
inline std::vector<pid_t> processes_of(const fs::path& home, const std::function<bool(const fs::path&)>& is) {
  std::vector<pid_t> out;
  const std::string want = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code link_ec;
    if (!is(fs::read_symlink(e.path() / "exe", link_ec))) continue;
    const std::string env = read_whole_file(e.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, want) == 0) out.push_back(std::stoi(name));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

inline const Json& hub_table() {
  static const Json t = Json::parse(read_whole_file(fs::path(PELLACREST_SOURCE_DIR) / "web/locales/hub/en.json"));
  return t;
}

// A text of the hub window in English, as the page formats it.
inline std::string hub_en(const std::string& key, const receiver::I18nArgs& args = {}) {
  return receiver::i18n_format_text(hub_table().at(key).get<std::string>(), args, "en");
}

// The hub window and what the flow does in it.
class HubWindow {
 public:
  explicit HubWindow(Flow& flow) : flow_(flow) {}
  // A failed flow shows the end of the driver's log: the pages' console and the program's
  // standard error around the failure.
  ~HubWindow() {
    if (!::testing::Test::HasFailure()) return;
    const std::string log = flow_.log();
    std::cerr << "--- the end of the driver's log ---\n" << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n";
  }
  HubWindow(const HubWindow&) = delete;
  HubWindow& operator=(const HubWindow&) = delete;

  // Opens the hub from the receiver window and waits for its first render.
  bool open() {
    if (!flow_.main()) return false;
    flow_.js("window.ui.call({op: 'openHub'}); return true;");
    return enter();
  }
  // Makes the hub window the current one once its page is ready.
  bool enter() {
    return dt::wait_until([&] {
      for (const auto& handle : flow_.wd().window_handles()) {
        if (!flow_.wd().switch_to(handle)) continue;
        if (flow_.js("const h = document.getElementById('hub'); return Boolean(h && h.dataset.ready === 'true');") == true)
          return true;
      }
      return false;
    }, 30s, 250ms);
  }
  bool click(const std::string& css) { return flow_.click(css); }
  // The smallest size the window must stay usable at.
  void smallest_size() {
    auto rect = Json{{"width", 820}, {"height", 580}};
    flow_.wd().call("POST", "/window/rect", &rect);
  }
  // Switches the program's language in the receiver window; the hub window follows it live.
  bool switch_language(const std::string& code) {
    if (!flow_.main()) return false;
    flow_.js("window.ui.call({op: 'setLanguage', language: arguments[0]}); return true;", Json::array({code}));
    if (!enter()) return false;
    const bool ok = flow_.wait_for("document.documentElement.lang === " + Json(code).dump(), 20s);
    EXPECT_TRUE(ok) << flow_.js("return [navigator.language, document.documentElement.lang];").dump();
    return ok;
  }
  // No key name or brace on the screen, and nothing wider than the window.
  void expect_laid_out(const std::string& screen) {
    EXPECT_EQ(leftovers(), Json::array()) << screen;
    EXPECT_EQ(flow_.js("return document.documentElement.scrollWidth <= window.innerWidth + 1;"), true)
        << screen << " is wider than the window";
  }
  void focus(const std::string& id) { flow_.js("document.getElementById(arguments[0]).focus(); return true;", Json::array({id})); }
  int count(const std::string& css) {
    Json n = flow_.js("return document.querySelectorAll(arguments[0]).length;", Json::array({css}));
    return n.is_number() ? n.get<int>() : -1;
  }
  bool wait_count(const std::string& css, int n, std::chrono::milliseconds limit = 30s) {
    int seen = -1;
    bool ok = dt::wait_until([&] { return (seen = count(css)) == n; }, limit, 150ms);
    EXPECT_TRUE(ok) << css << ": " << seen << " and not " << n << "\n" << flow_.js("return document.getElementById('main').innerText;").dump();
    return ok;
  }
  std::string unread(const std::string& folder) {
    Json v = flow_.js("const b = document.querySelector('#folder-' + arguments[0] + ' .badge'); return b ? b.dataset.unread : '';",
                      Json::array({folder}));
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool wait_unread(const std::string& folder, const std::string& n) {
    std::string seen;
    bool ok = dt::wait_until([&] { return (seen = unread(folder)) == n; }, 20s, 150ms);
    EXPECT_TRUE(ok) << folder << " unread " << seen << " and not " << n;
    return ok;
  }
  // Clicks the thread row whose subject is `subject`.
  bool open_thread(const std::string& subject, bool by_key = false) {
    const std::string find =
        "const b = Array.from(document.querySelectorAll('#threads button.thread'))"
        ".find((e) => e.querySelector('.subject').textContent === arguments[0]);";
    if (!dt::wait_until([&] { return flow_.js(find + "return Boolean(b);", Json::array({subject})) == true; }, 30s, 200ms)) {
      ADD_FAILURE() << "no thread " << subject << "\n" << flow_.js("return document.getElementById('main').innerText;").dump();
      return false;
    }
    flow_.js(find + "b.focus(); if (!arguments[1]) b.click(); return true;", Json::array({subject, by_key}));
    if (by_key) flow_.wd().press(keys::kEnter);
    return flow_.wait_for("document.getElementById('newPart') !== null", 30s);
  }
  // The texts of the page that look like one of the table's keys, or hold a brace.
  Json leftovers() {
    return flow_.js(R"JS(
      const keys = new Set(arguments[0]);
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const t = n.textContent.trim();
        if (!t || n.parentElement.closest('pre, code, .subject, .preview, .sender, .name, .address')) continue;
        if (keys.has(t) || t.includes('{') || t.includes('}')) out.push(t);
      }
      for (const e of document.querySelectorAll('[placeholder], [aria-label]'))
        for (const a of ['placeholder', 'aria-label']) if (keys.has(e.getAttribute(a))) out.push(e.getAttribute(a));
      return out;)JS",
                    Json::array({key_names()}));
  }
  // A command's answer as the page would get it (for what the window does not show).
  Json invoke(const std::string& name, const Json& args = Json::object()) {
    auto r = flow_.wd().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__PELLACREST__.core.invoke(arguments[0], arguments[1]).then(done, (e) => done({thrown: String(e)}));",
        Json::array({name, args}));
    return r.ok() ? r.value : Json{{"webdriver", r.error()}};
  }
  // The texts of the page that are, or hold, a code of the core. A code with "_" is never a word;
  // in a language other than English, no lower-case Latin word on screen may be a code either
  // (the raw "ok" inside a Japanese sentence).
  Json codes_on_screen(const std::string& language) {
    return flow_.js(R"JS(
      const codes = new Set(arguments[0]);
      const latin = arguments[1] !== 'en';
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const t = n.textContent;
        if (!t.trim() || n.parentElement.closest('pre, code, .subject, .preview, .sender, .name, .address, option[value=""]')) continue;
        for (const w of t.match(/[A-Za-z][A-Za-z0-9_]*/g) || [])
          if ((codes.has(w) && (w.includes('_') || latin)) || (latin && w === 'ok')) out.push(t.trim());
      }
      return out;)JS",
                    Json::array({core_code_names(), language}));
  }
  // Digits other than the locale's own in badges and times (one rule for both).
  Json latin_digits() {
    return flow_.js("return Array.from(document.querySelectorAll('#hub .badge, #hub .when, #hub .countdown'))"
                    ".map((e) => e.textContent).filter((t) => /[0-9]/.test(t));");
  }
  static Json core_code_names() {
    static const Json names = [] {
      const auto codes = window_codes::core_codes(PELLACREST_SOURCE_DIR);
      Json out = Json::array();
      for (const auto* set : {&codes.errors, &codes.issues, &codes.steps})
        for (const auto& c : *set) out.push_back(c);
      return out;
    }();
    return names;
  }
  static Json key_names() {
    Json out = Json::array();
    for (const auto& [k, v] : hub_table().items()) out.push_back(k);
    return out;
  }

 private:
  Flow& flow_;
};

}  // namespace pellacrest::app::frontend
