// A receiver started on temporary folders with an in-memory key store and a shell that records
// every call, for the receiver state, engine and runner tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver/engine.hpp"
#include "receiver/receiver_state.hpp"
#include "receiver/snapshot.hpp"
#include "platform/keystore/fake_key_store.hpp"

namespace pellacrest::receiver::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, because inserting from a failed buffer
// adds no characters. log_lines relies on this to return no lines when there is no log file.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed before the
// function returns and the text can be read back at once.
inline void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every shell call, in order, as one line: "ui state", "ui engine", "push {...}", "notify t|b",
// "awake 1", ...
class RecordingShell final : public ReceiverShell {
 public:
  void emit_ui_event(std::string kind, Json data) override {
    add("ui " + kind, std::move(data));
  }
  void push_to_engine(Json message) override { add("push", std::move(message)); }
  void set_tray_icon(bool badge) override { add(fmt::format("tray {}", badge ? 1 : 0)); }
  // Kept out of the call list and without waking wait_for, so tests read the newest state and the
  // count from the two fields instead.
  void state_changed(const DesktopState& state) override {
    std::lock_guard lock(mutex_);
    last_state = state;
    ++state_changes;
  }
  void reload_engine() override { add("reload"); }
  void notify(std::string title, std::string body) override { add("notify " + title + "|" + body); }
  void quit_app() override { add("quit"); }
  void open_hub() override { add("hub"); }
  void allow_folder(std::string folder) override { add("allow " + folder); }
  void set_keep_awake(bool on) override { add(fmt::format("awake {}", on ? 1 : 0)); }

  std::vector<std::string> calls_matching(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of a call, so "notify" finds "notify File
    // received|late.txt" whatever follows the prefix.
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // Compares the whole call, unlike calls_matching, and returns the payload stored at the same
  // index. Calls made without a payload hold null there.
  std::vector<Json> data_of(std::string_view call) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == call) out.push_back(data[i]);
    return out;
  }
  // Waits until `count` calls start with the prefix.
  bool wait_for(std::string_view prefix, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so calls recorded earlier count too. The
    // result is false when the limit passes with fewer calls.
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& c : calls)
        if (c.rfind(prefix, 0) == 0) ++n;
      return n >= count;
    });
  }

  // Guards the four fields below it, since calls also arrive from the receiver's own threads.
  mutable std::mutex mutex_;
  std::vector<std::string> calls;
  std::vector<Json> data;
  std::optional<DesktopState> last_state;
  int state_changes = 0;

 private:
  void add(std::string call, Json value = nullptr) {
    {
      // Both vectors grow under one lock, which keeps them the same length and lets data_of pair
      // them by index. The waiters are woken after the lock is released.
      std::lock_guard lock(mutex_);
      calls.push_back(std::move(call));
      data.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  std::condition_variable changed_;
};

class ReceiverRig : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // Both counters rise by one per SetUp, so the third test in a process gets 2 + 2 * 1000 =
    // 2002. The process id keeps test programs running side by side apart.
    root_ = fs::temp_directory_path() / fmt::format("rx-rig-{}-{}", ::getpid(), counter_++ + counter++ * 1000);
    fs::remove_all(root_);
    // Only the save folder is made here; the rig does not create the data and log folders.
    fs::create_directories(save_dir());
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path data_dir() const { return root_ / "data"; }
  fs::path save_dir() const { return root_ / "save"; }
  fs::path log_dir() const { return root_ / "logs"; }

  // Starts the receiver; the key store lives for the test (the store keeps only a source).
  ReceiverHandle start(std::unique_ptr<platform::KeyStore> keys = nullptr) {
    ReceiverStartParams p;
    p.data_dir = data_dir();
    p.default_save_folder = save_dir().string();
    p.app_version = "1.2.3";
    // Both addresses are on the loopback host, so the tests do not depend on a real service.
    p.service = ServiceConfig{"https://127.0.0.1:9/api", "wss://127.0.0.1:9/relay", "prod", std::nullopt, std::nullopt};
    p.key_store = keys ? std::move(keys) : std::make_unique<platform::FakeKeyStore>();
    // Fixed addresses and languages make the results independent of the machine running the tests.
    p.seams.lan_addresses = [] { return std::vector<LanAddress>{{"192.168.1.20", "eth0"}, {"10.0.0.5", "wlan0"}}; };
    p.seams.system_languages = [] { return std::vector<std::string>{"en"}; };
    rx_ = receiver_start(std::move(p));
    // The shell is new for each start and is set after the receiver has started, so its list
    // begins empty.
    shell_ = std::make_shared<RecordingShell>();
    receiver_set_shell(*rx_, shell_);
    return rx_;
  }

  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    std::istringstream in(slurp(log_dir() / "pellacrest-receiver.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> log_events() const {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) out.push_back(l["event"].get<std::string>());
    return out;
  }

  static void poison(core::PoisonMutex<ReceiverInner>& m) {
    // The throw destroys the guard by stack unwinding while the mutex is held, which is the
    // condition a poisoning mutex reacts to. The exception is caught here so the test can go on.
    try {
      auto g = m.lock();
      throw 1;
    } catch (int) {
    }
  }

  Json request(const Json& r) { return receiver_engine_request(*rx_, r); }
  Json event(std::string_view name, Json data = Json::object()) {
    return request(Json{{"op", "event"}, {"event", name}, {"data", std::move(data)}});
  }

  fs::path root_;
  ReceiverHandle rx_;
  std::shared_ptr<RecordingShell> shell_;

 private:
  inline static int counter_ = 0;
};

}  // namespace pellacrest::receiver::testing
