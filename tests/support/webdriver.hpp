// A small W3C WebDriver client for tests: starts WebKitWebDriver on a loopback port, opens a
// session on a program of ours (which must allow automation), and drives its web views: window
// handles, scripts, elements, keys and screenshots. Every call is synchronous over libcurl.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::testing {

namespace webdriver_keys {
// These are UTF-8 encodings of the private-use code points WebDriver reserves for keys, so they
// can be passed to press() or mixed into typed text, where the driver acts on them as key strokes.
inline constexpr const char* kTab = "\xEE\x80\x84";          // U+E004
inline constexpr const char* kEnter = "\xEE\x80\x87";        // U+E007
inline constexpr const char* kEscape = "\xEE\x80\x8C";       // U+E00C
inline constexpr const char* kShift = "\xEE\x80\x88";        // U+E008
inline constexpr const char* kArrowLeft = "\xEE\x80\x92";    // U+E012
inline constexpr const char* kArrowRight = "\xEE\x80\x94";   // U+E014
}  // namespace webdriver_keys

// A free TCP port on 127.0.0.1 at the moment of asking.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Zero-initialising leaves sin_port at 0, which asks the kernel to pick an unused port during
  // bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // getsockname reads back the port the kernel chose. If either call fails, port stays 0, which
  // the constructor takes as failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Owns one driver process and at most one recorded session. Check ready(), then call
// start_session() before anything that goes through call(), since call() builds its path from
// session_. Copying is disabled because the destructor stops and reaps the process.
class WebDriver {
 public:
  using Json = nlohmann::ordered_json;

  struct Reply {
    long status = 0;  // 0: no HTTP answer
    Json value;       // the reply's "value"
    bool ok() const { return status == 200; }
    std::string error() const {
      // A WebDriver failure carries an object, so {"error":"no such element","message":"x"}
      // becomes "no such element: x". Other values are dumped as JSON; with no HTTP answer that
      // gives "null".
      return value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : value.dump();
    }
  };

  // Starts the driver with the test's environment plus `env`; ready() tells whether it answers.
  // The driver's output and that of the program it starts (the pages' console under
  // automation) go to `log` when one is given.
  explicit WebDriver(const std::vector<std::string>& env = {}, const std::filesystem::path& log = {},
                     const std::string& driver = "WebKitWebDriver") {
    port_ = free_loopback_port();
    if (port_ == 0) return;
    pid_ = spawn_logged({driver, "--host=127.0.0.1", "--port=" + std::to_string(port_)}, env, log);
    // Startup is polled until this deadline: each probe may take 2 s and is followed by a 100 ms
    // pause. When the spawn gave no pid the loop is skipped and ready_ stays false.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      // Uses request() and not call(), because /status belongs to the driver and no session exists
      // yet.
      Reply r = request("GET", "/status", nullptr, 2);
      if (r.ok()) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  ~WebDriver() {
    // The session must end first, while the driver can still answer the DELETE. The wait after
    // SIGTERM then blocks until the driver exits, so no zombie is left.
    end_session();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }

  // Opens a session that starts `binary` with `args`; the error text when it fails.
  std::optional<std::string> start_session(const std::string& binary, const std::vector<std::string>& args,
                                           int timeout_s = 60) {
    // nlohmann turns a braced list of pairs that start with a string into an object, so this is
    // {"binary":...,"args":[...]}.
    Json options{{"binary", binary}, {"args", args}};
    Json caps{{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
    Reply r = request("POST", "/session", &caps, timeout_s);
    if (!r.ok()) return r.status == 0 ? std::string("no answer from the driver") : r.error();
    session_ = r.value.value("sessionId", "");
    // An empty id counts as failure because an empty session_ means "no session" to has_session()
    // and end_session().
    if (session_.empty()) return "no session id in " + r.value.dump();
    return std::nullopt;
  }

  // Ends the session; the driver then ends the program it started.
  void end_session() {
    if (session_.empty()) return;
    // The reply is ignored and the id is cleared regardless, so a later end_session(), including
    // the destructor's, sends nothing.
    request("DELETE", "/session/" + session_, nullptr, 30);
    session_.clear();
  }

  bool has_session() const { return !session_.empty(); }

  // The path is relative to the session: with session id "abc", "/window" is requested as
  // "/session/abc/window".
  Reply call(const std::string& method, const std::string& path, const Json* body = nullptr, int timeout_s = 30) {
    return request(method, "/session/" + session_ + path, body, timeout_s);
  }

  std::vector<std::string> window_handles() {
    std::vector<std::string> out;
    Reply r = call("GET", "/window/handles");
    // A failed request also yields an empty list, so callers can't tell it from having no windows.
    if (r.ok() && r.value.is_array())
      for (const auto& h : r.value) out.push_back(h.get<std::string>());
    return out;
  }
  bool switch_to(const std::string& handle) {
    Json body{{"handle", handle}};
    return call("POST", "/window", &body).ok();
  }
  // Switches to the window whose page path is `path`; false when none shows it.
  bool switch_to_page(const std::string& path) {
    // Each try really changes the current window. When nothing matches, the last window switched
    // to successfully stays current, not the one from before the call.
    for (const auto& handle : window_handles()) {
      if (!switch_to(handle)) continue;
      Reply r = execute("return location.pathname;");
      // The match is exact, and location.pathname leaves out the query and fragment: "/a?x=1"
      // matches "/a".
      if (r.ok() && r.value == path) return true;
    }
    return false;
  }

  // The script is run as a function body: it needs an explicit return to give a result and reads
  // args as arguments[0], arguments[1] and so on.
  Reply execute(const std::string& script, Json args = Json::array()) {
    Json body{{"script", script}, {"args", std::move(args)}};
    return call("POST", "/execute/sync", &body);
  }
  // The script ends by calling its last argument with the result.
  Reply execute_async(const std::string& script, Json args = Json::array(), int timeout_s = 30) {
    Json body{{"script", script}, {"args", std::move(args)}};
    // timeout_s limits how long the client waits for the HTTP answer. The driver's script timeout
    // is a separate session setting.
    return call("POST", "/execute/async", &body, timeout_s);
  }

  // The element reference of the first match of a CSS selector, or none.
  std::optional<Json> find(const std::string& css) {
    Json body{{"using", "css selector"}, {"value", css}};
    Reply r = call("POST", "/element", &body);
    // No match and a failed request both give nullopt.
    if (!r.ok()) return std::nullopt;
    return r.value;
  }
  static std::string element_id(const Json& element) {
    // A reference is an object with one member whose value is the id, so the first member is read
    // without naming its key: {"k":"e1"} gives "e1". Anything else gives an empty string.
    return element.is_object() && !element.empty() ? element.begin().value().get<std::string>() : std::string();
  }
  bool click_element(const Json& element) {
    // WebDriver expects a JSON object with a POST even when there are no parameters, hence {} and
    // not a null body.
    Json body = Json::object();
    return call("POST", "/element/" + element_id(element) + "/click", &body).ok();
  }
  bool click(const std::string& css) {
    auto e = find(css);
    return e && click_element(*e);
  }
  bool type_into_element(const Json& element, const std::string& text) {
    Json body{{"text", text}};
    return call("POST", "/element/" + element_id(element) + "/value", &body).ok();
  }
  bool type_into(const std::string& css, const std::string& text) {
    auto e = find(css);
    return e && type_into_element(*e, text);
  }
  std::string text_of(const std::string& css) {
    auto e = find(css);
    // An empty result can mean a missing element, a failed request or an element with no text.
    if (!e) return {};
    Reply r = call("GET", "/element/" + element_id(*e) + "/text");
    return r.ok() && r.value.is_string() ? r.value.get<std::string>() : std::string();
  }

  // Presses and releases each key in turn, on whatever has the focus.
  bool press(const std::vector<std::string>& keys) {
    Json steps = Json::array();
    for (const auto& k : keys) {
      // Each key goes up before the next goes down, so keys are never held together: {kShift,
      // kTab} is Shift followed by a plain Tab, not Shift+Tab.
      steps.push_back({{"type", "keyDown"}, {"value", k}});
      steps.push_back({{"type", "keyUp"}, {"value", k}});
    }
    Json body{{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}};
    bool done = call("POST", "/actions", &body).ok();
    Json none = Json::object();
    // Releases whatever the driver still regards as pressed, even after a failed sequence. The
    // outcome was saved beforehand, so this reply does not affect the result.
    call("DELETE", "/actions", &none);
    return done;
  }
  bool press(const std::string& key) { return press(std::vector<std::string>{key}); }

  // The current window's picture as PNG bytes, written to `file` when given.
  std::string screenshot(const std::filesystem::path& file = {}) {
    Reply r = call("GET", "/screenshot");
    // Failure to capture or to decode returns an empty string and writes no file.
    if (!r.ok() || !r.value.is_string()) return {};
    auto bytes = core::base64_decode(r.value.get<std::string>());
    if (!bytes) return {};
    std::string png(bytes->begin(), bytes->end());
    if (!file.empty()) {
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the file is written out
      // before the function returns.
      std::ofstream(file, std::ios::binary) << png;
    }
    return png;
  }

 private:
  // libcurl may deliver one reply in several pieces, so each is appended. Returning any count
  // other than size * n would make it abort the transfer. Static, as a C callback has no this.
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  Reply request(const std::string& method, const std::string& path, const Json* body, int timeout_s) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // libcurl does not copy CURLOPT_POSTFIELDS, so this string has to outlive curl_easy_perform.
    std::string text = body != nullptr ? body->dump() : std::string();
    std::string received;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Keeps proxy settings in the environment from diverting these loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WebDriver::collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    if (body != nullptr) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    }
    // On a transport error or timeout the reply keeps status 0 and a null value, which callers
    // read as no answer.
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
      // With exceptions off, malformed JSON gives a discarded value instead of throwing. A proper
      // reply is unwrapped: {"value":{"ready":true}} becomes {"ready":true}.
      Json parsed = Json::parse(received, nullptr, false);
      reply.value = parsed.is_object() && parsed.contains("value") ? parsed["value"] : parsed;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
  }

  static pid_t spawn_logged(std::vector<std::string> args, const std::vector<std::string>& extra_env,
                            const std::filesystem::path& log) {
    if (log.empty()) return spawn_program(std::move(args), extra_env);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      // Names are compared up to and including '=', so an extra "HOME=/t" replaces "HOME=/root"
      // but leaves "HOMEPAGE=x" alone. Dropping the old entry avoids having the same name twice.
      for (const auto& x : extra_env)
        if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pointers refer into env's strings, so they are taken once env is complete; adding
    // entries later could move them.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Append mode keeps what the log already holds and makes every write land at its end.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added: descriptor 1 must already be the log when stderr is
    // duplicated from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // The p variant looks up a bare driver name in PATH. A pid of -1 makes the constructor skip
    // polling and the destructor skip the kill.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string session_;
};

}  // namespace pellacrest::testing
