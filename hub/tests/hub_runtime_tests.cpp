// The hub runtime: its build and in-memory start, the start failure and the gate, the hub's
// files, the named channel tasks with their pauses, the start-up task and the data-folder lock.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_data_lock.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "connectors/channel_connector.hpp"
#include "core/json_write.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/settings_store.hpp"

extern char** environ;

namespace pellacrest::hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives an account id some connector to stand behind it. Each call answers invalid_config, so a
// pass that went through the connector and not through the installed hook would show as a failure.
class StubConnector final : public connectors::ChannelConnector {
 public:
  explicit StubConnector(std::string id) : id_(std::move(id)) {}
  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return id_; }
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("stub"));
  }
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(std::optional<std::string>) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("stub"));
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("stub"));
  }

 private:
  std::string id_;
};

// What the installed pass saw: pass starts per account, passes running now, scripted results.
struct PassLog {
  std::mutex mutex;
  std::map<std::string, std::vector<Clock::time_point>> starts;  // guarded by mutex
  std::atomic<int> live{0};
  // Set before the first spawn, since a pass reads it without the lock; zero lets a pass end at
  // once.
  std::chrono::milliseconds pass_time{0};
  std::vector<bool> results;  // per pass of any account, in order; success once used up

  int count(const std::string& id) {
    std::lock_guard lock(mutex);
    return static_cast<int>(starts[id].size());
  }
  std::vector<Clock::time_point> times(const std::string& id) {
    std::lock_guard lock(mutex);
    return starts[id];
  }
};

// Counts a pass as alive while its coroutine frame exists. An aborted pass doesn't reach its last
// line, but destroying the suspended frame runs this destructor, so live drops all the same.
struct LiveMark {
  explicit LiveMark(PassLog& l) : log(l) { ++log.live; }
  ~LiveMark() { --log.live; }
  PassLog& log;
};

// Counts the passes started so far over all accounts and uses that number as the index into
// results. With {false, true} the first pass (n = 0) fails, the second (n = 1) succeeds, and the
// third finds n = 2 past the end and keeps ok = true. Both parameters are taken by value, so the
// coroutine frame owns them across the sleep.
core::Task<HubResult> recorded_pass(std::shared_ptr<PassLog> log, std::string id) {
  bool ok = true;
  {
    // Counting and appending share one lock, so two accounts starting together can't take the same
    // result. The block ends before the co_await because a std::mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(log->mutex);
    std::size_t n = 0;
    for (auto& [name, list] : log->starts) n += list.size();
    if (n < log->results.size()) ok = log->results[n];
    log->starts[id].push_back(Clock::now());
  }
  LiveMark mark(*log);
  if (log->pass_time.count() > 0) co_await core::sleep_for(log->pass_time);
  if (!ok) co_return std::unexpected(core::app_error_new("sync_failed", "scripted failure"));
  co_return HubResult{};
}

// Turns a plain function into a task, so that block_on runs it on the runtime; runtime_spawn_task
// starts nothing when called from an ordinary thread. fn is taken by value and so lives in the
// coroutine frame.
core::Task<void> call(std::function<void()> fn) {
  fn();
  co_return;
}

// Polls every 5 ms. The check after the loop catches a condition that came true during the last
// sleep.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A built hub with accounts a and b whose sync pass is replaced by recorded_pass, so the tests
// watch the channel tasks through the log and the task table.
class HubTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = hub::hub_store_open_in_memory();
    ASSERT_TRUE(store);
    state = hub_runtime_build(runtime, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
    // Longer than the 5 s limit of wait_until: unless a test lowers it, a task is seen to run one
    // pass and then stay in its pause.
    state->sync.base_delay = 10s;
    state->sync.max_delay = 60s;
    state->hooks.lock_ignoring_poison()->sync_pass = [log = log](HubStateHandle, std::string id) {
      return recorded_pass(log, std::move(id));
    };
    connect("a");
    connect("b");
  }
  void TearDown() override {
    // state is null when SetUp stopped at its assertion, and TearDown runs even then.
    if (state) runtime_abort_all_tasks(*state);
  }

  void connect(const std::string& id) {
    hub_runtime_write_lock(*state)->insert_or_assign(id, std::make_shared<StubConnector>(id));
  }
  void spawn(const std::string& id) {
    runtime.block_on(call([this, id] { runtime_spawn_task(state, id); }));
  }
  bool running(const std::string& id) { return runtime.is_running("hub/" + id); }

  core::Runtime runtime{core::Runtime::Options{2, 2}};
  std::shared_ptr<PassLog> log = std::make_shared<PassLog>();
  HubStateHandle state;
};

TEST_F(HubTasks, RespawningANameAbortsTheOldTask) {
  log->pass_time = 30s;  // the first task is still inside its pass when it is replaced
  spawn("a");
  // The first task must be inside its pass before the second spawn. Replaced any earlier, it might
  // not be counted, and the count would stop at 1.
  ASSERT_TRUE(wait_until([&] { return log->live == 1; }));
  spawn("a");
  // live can't tell the two passes apart, since it is 1 both before and after the swap; the second
  // log entry shows that the new task ran.
  ASSERT_TRUE(wait_until([&] { return log->count("a") == 2; }));
  // The old pass unwound: only one pass is alive, and the table holds only the new task.
  EXPECT_TRUE(wait_until([&] { return log->live == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log->live, 1);
  EXPECT_EQ(hub_runtime_lock_tasks(*state)->size(), 1u);
}

TEST_F(HubTasks, AbortOneInItsPauseAbortAllAndSpawnAgain) {
  state->sync.base_delay = 100ms;
  spawn("a");
  spawn("b");
  ASSERT_TRUE(wait_until([&] { return log->count("a") == 1 && log->count("b") == 1; }));
  runtime_abort_task(*state, "a");
  runtime_abort_task(*state, "no-such-task");
  EXPECT_EQ(hub_runtime_lock_tasks(*state)->count("b"), 1u);
  // Four passes take b about three pauses of 100 ms, time in which a surviving a would have run
  // again. The count of a says something only after this wait.
  ASSERT_TRUE(wait_until([&] { return log->count("b") >= 4; }));
  EXPECT_EQ(log->count("a"), 1) << "the aborted task ran again";
  EXPECT_FALSE(running("a"));

  runtime_abort_all_tasks(*state);
  EXPECT_TRUE(hub_runtime_lock_tasks(*state)->empty());
  const int b_after = log->count("b");
  spawn("a");
  ASSERT_TRUE(wait_until([&] { return log->count("a") == 2; }));
  std::this_thread::sleep_for(300ms);
  // In 300 ms a surviving b would add about three passes; one is allowed for a pass that was just
  // starting when the abort came.
  EXPECT_LE(log->count("b"), b_after + 1) << "abort-all left b running";
  EXPECT_TRUE(running("a"));
}

TEST_F(HubTasks, AbortAllLeavesOtherSubsystemsTasks) {
  std::atomic<bool> other_ran_on{false};
  // The flag goes in as a parameter and not as a capture: a coroutine lambda's captures live in
  // the closure, a temporary gone after this statement, whereas parameters are copied into the
  // frame.
  runtime.spawn_named("pairing", [](std::atomic<bool>* flag) -> core::Task<void> {
    // Still asleep when abort-all runs, so the flag is set only if that call left the task alone.
    co_await core::sleep_for(200ms);
    flag->store(true);
  }(&other_ran_on));
  spawn("a");
  runtime_abort_all_tasks(*state);
  EXPECT_TRUE(wait_until([&] { return other_ran_on.load(); }));
}

TEST_F(HubTasks, ARemovedAccountEndsItsTaskAfterThePause) {
  state->sync.base_delay = 150ms;
  spawn("a");
  ASSERT_TRUE(wait_until([&] { return log->count("a") == 1; }));
  // Erasing the connector cancels nothing. The task finds the account gone once its pause is over
  // and ends without a second pass, which the count of 1 confirms.
  hub_runtime_write_lock(*state)->erase("a");
  EXPECT_TRUE(running("a")) << "the task ends only after its pause";
  ASSERT_TRUE(wait_until([&] { return !running("a"); }));
  EXPECT_EQ(log->count("a"), 1);
  EXPECT_TRUE(hub_runtime_lock_tasks(*state)->empty()) << "an ended task leaves the table";
}

TEST_F(HubTasks, FailedPassesLengthenThePauseUntilOneSucceeds) {
  state->sync.base_delay = 40ms;
  state->sync.max_delay = 250ms;
  log->results = {false, false, false, false, true, true};
  spawn("a");
  ASSERT_TRUE(wait_until([&] { return log->count("a") >= 7; }));
  runtime_abort_all_tasks(*state);
  auto t = log->times("a");
  // Time from the start of pass i to the start of pass i + 1. The passes don't sleep here, so this
  // is the pause plus scheduling delay: the lower bounds can be exact, the upper ones need room.
  auto gap = [&](int i) { return std::chrono::duration_cast<std::chrono::milliseconds>(t[i + 1] - t[i]).count(); };
  // After failures 1..4: 80, 160, 250 (capped), 250; after the successes: 40 and 40.
  EXPECT_GE(gap(0), 80);
  EXPECT_GE(gap(1), 160);
  EXPECT_GE(gap(2), 250);
  EXPECT_GE(gap(3), 250);
  // Without the cap the fourth failure would wait 40 ms * 2^4 = 640 ms; 480 lies between that and
  // the capped 250.
  EXPECT_LT(gap(3), 480) << "the cap holds";
  EXPECT_GE(gap(4), 40);
  EXPECT_LT(gap(4), gap(1)) << "a success returns to the base";
  EXPECT_LT(gap(5), gap(1));
}

TEST_F(HubTasks, NothingStartsAfterAFailedStartWithTasksOffOrOffTheRuntime) {
  runtime_spawn_task(state, "a");  // called from the test thread, not from the runtime
  EXPECT_FALSE(running("a"));

  state->sync.tasks_enabled = false;
  spawn("a");
  EXPECT_FALSE(running("a"));

  HubStartParams params{"bz_local", "dev-1", {}, hub::DeviceProfile::desktop_ac};
  HubStateHandle failed = hub_runtime_start_in_memory(runtime, params, hub_start_failed("key_lost", "gone"));
  hub_runtime_write_lock(*failed)->insert_or_assign("a", std::make_shared<StubConnector>("a"));
  failed->hooks.lock_ignoring_poison()->sync_pass = state->hooks.lock_ignoring_poison()->sync_pass;
  runtime.block_on(call([&] { runtime_spawn_channel_tasks(failed); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(running("a"));
  EXPECT_EQ(log->count("a"), 0);
}

TEST_F(HubTasks, SpawnChannelTasksStartsEveryAccount) {
  runtime.block_on(call([&] { runtime_spawn_channel_tasks(state); }));
  EXPECT_TRUE(wait_until([&] { return log->count("a") == 1 && log->count("b") == 1; }));
  EXPECT_EQ(hub_runtime_lock_tasks(*state)->size(), 2u);
}

// The start-up task's assistant link: a failing start rewrites an enabled row disabled.
core::Task<HubResult> failing_link(std::shared_ptr<std::atomic<int>> calls) {
  ++*calls;
  co_return std::unexpected(core::app_error_new("link_failed", "no link"));
}

TEST_F(HubTasks, StartTaskRestoresTheAssistantLink) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  state->hooks.lock_ignoring_poison()->link_start = [calls](HubStateHandle) { return failing_link(calls); };
  // Two layers: the outer result says whether the read worked, the inner optional whether a row
  // exists. row() true with *row() false is a good read that found nothing.
  auto row = [&] { return hub::hub_setting_get<hub::StoredLinkSetting>(*state->store, hub::setting_key_assistant_link); };

  // No row: the channel tasks start and nothing else happens.
  runtime.block_on(hub_start_task(state));
  EXPECT_EQ(*calls, 0);
  ASSERT_TRUE(row());
  EXPECT_FALSE(*row());
  EXPECT_TRUE(wait_until([&] { return log->count("a") == 1 && log->count("b") == 1; }));

  // A disabled row is not started.
  ASSERT_TRUE(hub::hub_setting_put(*state->store, hub::setting_key_assistant_link, hub::StoredLinkSetting{false}, 1));
  runtime.block_on(hub_start_task(state));
  EXPECT_EQ(*calls, 0);

  // Enabled with a failing start: stored disabled.
  ASSERT_TRUE(hub::hub_setting_put(*state->store, hub::setting_key_assistant_link, hub::StoredLinkSetting{true}, 1));
  runtime.block_on(hub_start_task(state));
  EXPECT_EQ(*calls, 1);
  ASSERT_TRUE(row() && *row());
  EXPECT_FALSE((*row())->enabled);

  // Behind the gate nothing is read.
  ASSERT_TRUE(hub::hub_setting_put(*state->store, hub::setting_key_assistant_link, hub::StoredLinkSetting{true}, 1));
  // The row stays enabled, so an unchanged call count shows that the start-up task stopped at the
  // gate and not at the setting.
  state->reset_pending = true;
  runtime.block_on(hub_start_task(state));
  EXPECT_EQ(*calls, 1);
}

TEST(HubRuntime, BuildSharesStoreAndTableWithTheOrchestrator) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  auto store = hub::hub_store_open_in_memory();
  ASSERT_TRUE(store);
  HubStateHandle state = hub_runtime_build(runtime, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
  auto hub = *hub_runtime_lock_orchestrator(*state);
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->store(), state->store_port);
  EXPECT_EQ(hub->subject_table(), state->subject_table);
  EXPECT_EQ(state->store, *store);
  EXPECT_EQ(hub->config().workspace_id, "bz_local");
  EXPECT_EQ(hub->config().device_role, 1u);
  EXPECT_EQ(hub->config().leader_lease_ms, 30000u);
  // The default AI settings' engines, in the slot too so a rebuild keeps them: both slots off,
  // so triage is by the rules and nothing is sent anywhere.
  ASSERT_TRUE(hub->ai_engines());
  EXPECT_EQ(hub->ai_engines(), *hub_ai_read(*state));
  EXPECT_TRUE(std::holds_alternative<ai::SlotDisabled>(hub->ai_engines()->config.decision));
  EXPECT_TRUE(std::holds_alternative<ai::SlotDisabled>(hub->ai_engines()->config.generative));
  // hub is still the handle read before the rebuild, so the next line compares the earlier engines
  // with those of the orchestrator now in the slot.
  hub_rebuild_pipeline(*state);
  EXPECT_EQ((*hub_runtime_lock_orchestrator(*state))->ai_engines(), hub->ai_engines());
  EXPECT_TRUE(hub_runtime_lock_channels(*state)->empty());
  EXPECT_TRUE(hub_runtime_lock_tasks(*state)->empty());
  EXPECT_FALSE(state->start_failure);
  EXPECT_TRUE(hub_store_handles(*state));

  const SyncSettings defaults;
  EXPECT_EQ(state->sync.base_delay, 60s);
  EXPECT_EQ(state->sync.max_delay, 900s);
  EXPECT_EQ(state->sync.cycle_limit, 40u);
  EXPECT_TRUE(state->sync.tasks_enabled);
  EXPECT_EQ(defaults.skipped_retry_spacing, 600s);
}

TEST(HubRuntime, InMemoryStartAndTheGate) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  HubStartParams params{"ws", "dev-9", {}, hub::DeviceProfile::desktop_ac};
  params.sync.base_delay = 5s;
  HubStateHandle state = hub_runtime_start_in_memory(runtime, params, hub_start_failed("store_tampered", "bad tag"));
  EXPECT_EQ(state->sync.base_delay, 5s);
  EXPECT_EQ(state->device_id, "dev-9");
  auto gate = hub_store_handles(*state);
  ASSERT_FALSE(gate);
  EXPECT_EQ(core::json_write_compact(core::command_failure_json(gate.error())),
            R"({"ok":false,"error_code":"store_tampered","message":"bad tag","resettable":true})");
  // The recorded store_tampered failure is still there, yet the gate answers restart_required: a
  // pending reset takes precedence over a start failure.
  state->reset_pending = true;
  gate = hub_store_handles(*state);
  ASSERT_FALSE(gate);
  EXPECT_STREQ(gate.error().code, "restart_required");
  EXPECT_EQ(gate.error().message, "the hub's local data is erased at the next start");
}

TEST(HubRuntime, StartFailureResettableCodes) {
  // true marks the codes whose error carries {"resettable":true}. For the rest extra stays empty
  // and no false is written, so a reader must take a missing key as not resettable.
  const std::vector<std::pair<const char*, bool>> table = {
      {"key_lost", true},         {"store_wrong_key", true},   {"store_tampered", true},
      {"store_not_encrypted", true}, {"storage_error", true},  {"channels_unreadable", true},
      {"vault_unavailable", false}, {"data_dir_unavailable", false}, {"hub_in_use", false},
      {"reset_failed", false}};
  for (auto [code, resettable] : table) {
    core::AppError e = hub_start_failed_msg(code, "m");
    EXPECT_STREQ(e.code, code);
    EXPECT_EQ(e.message, "m");
    EXPECT_EQ(e.extra.has_value(), resettable) << code;
    if (resettable) {
      EXPECT_EQ(core::json_write_compact(*e.extra), R"({"resettable":true})") << code;
    }
  }
}

TEST(HubRuntime, DataPathsAndBackoffTable) {
  const std::filesystem::path dir = "/data";
  std::vector<std::string> names;
  for (const auto& p : hub_data_paths(dir)) {
    EXPECT_EQ(p.parent_path(), dir);
    names.push_back(p.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pellacrest-hub.sqlite", "pellacrest-hub.sqlite-wal",
                                             "pellacrest-hub.sqlite-shm", "pellacrest-hub.sqlite-journal", "vault.db",
                                             "vault.db-wal", "vault.db-shm", "vault.db-journal", "channels.json",
                                             "channels.json.tmp"}));

  // expected is base * 2^failures with the exponent held at 16, then limited to cap. 60 s after 3
  // failures gives 480 s; after 4 it would be 960 s and becomes 900 s. 1 ms after 40 failures
  // stays at 2^16 = 65536 ms, below its 1000 s cap. In the last row INT64_MAX / 2 times 4 doesn't
  // fit the type, and the result must be the cap, not a wrapped value.
  struct Case {
    std::chrono::milliseconds base, cap;
    std::uint32_t failures;
    std::chrono::milliseconds expected;
  };
  const std::vector<Case> cases = {
      {60s, 900s, 0, 60s},          {60s, 900s, 1, 120s},        {60s, 900s, 2, 240s},
      {60s, 900s, 3, 480s},         {60s, 900s, 4, 900s},        {60s, 900s, UINT32_MAX, 900s},
      {1ms, 1000s, 16, 65536ms},    {1ms, 1000s, 40, 65536ms},   // the power stops at 16
      {std::chrono::milliseconds{INT64_MAX / 2}, 900s, 2, 900s},  // overflow counts as the cap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_backoff_delay(c.base, c.cap, c.failures), c.expected) << c.failures;
  }
}

// The data-folder lock across processes: this binary runs itself with only the child test below.
constexpr const char* kLockDirEnv = "PELLACREST_LOCK_TEST_DIR";
constexpr const char* kLockModeEnv = "PELLACREST_LOCK_TEST_MODE";

// The parent's side of a spawned copy: its process id and one end of each pipe. finish must be
// called once per child, as nothing else closes the pipes or reaps the process.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;

  // The child's next report line (gtest's own lines are skipped).
  std::string read_line() {
    // Reads single bytes, so nothing beyond the newline is taken and lost to the next call. any
    // separates a blank line, which is skipped, from the end of the pipe, where no byte arrives.
    for (;;) {
      std::string line;
      char c;
      bool any = false;
      while (::read(from_child, &c, 1) == 1) {
        any = true;
        if (c == '\n') break;
        line += c;
      }
      if (line.starts_with("lock: ")) return line.substr(6);
      if (!any) return "(child ended)";
    }
  }
  // The close comes before waitpid: a holding child reads its stdin until end of file, and waiting
  // first would block both sides for good. Returns the exit code, or -1 when the child didn't exit
  // normally.
  int finish() {
    if (to_child >= 0) ::close(to_child);
    to_child = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(from_child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Child start_child(const std::filesystem::path& dir, const char* mode) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // If the child kept this write end, its own stdin would not reach end of file and the hold loop
  // would not stop.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kLockDirEnv) + "=" + dir.string());
  env_strings.push_back(std::string(kLockModeEnv) + "=" + mode);
  // The pointers are taken only after the last push_back, because growing env_strings can move the
  // strings and leave pointers into short ones dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DISABLED_HubDataLockChild.Run";
  // The child's suite name starts with DISABLED_, which keeps it out of ordinary runs; without
  // this flag the filter would select a test that isn't run.
  std::string also = "--gtest_also_run_disabled_tests";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), also.data(), brief.data(), nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent has just closed its copies of the child's ends. Otherwise out would keep a writer
  // after the child's exit, and read_line would block instead of reporting the end.
  child.to_child = in[1];
  child.from_child = out[0];
  return child;
}

// Each file of the folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> listing(const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = {e.file_size(), e.last_write_time()};
  }
  return out;
}

TEST(DISABLED_HubDataLockChild, Run) {
  const char* dir = std::getenv(kLockDirEnv);
  const char* mode = std::getenv(kLockModeEnv);
  ASSERT_TRUE(dir != nullptr && mode != nullptr);
  // The lock lives as long as this local, so in hold mode it is kept through the read loop and
  // given up on return.
  auto lock = hub_data_lock_take(dir);
  if (std::string_view(mode) == "hold") {
    std::printf("lock: %s\n", lock ? "locked" : lock.error().code);
    // stdout is a pipe here and thus fully buffered. Without the flush the parent would wait for
    // the line while the child waits for the parent.
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) == 1) {
    }
    return;
  }
  if (lock) {
    std::printf("lock: locked\n");
    return;
  }
  // The copy that lost runs in memory with the failure recorded, and its gate answers it.
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  HubStartParams params{"bz_local", "dev-2", {}, hub::DeviceProfile::desktop_ac};
  HubStateHandle state = hub_runtime_start_in_memory(runtime, params, lock.error());
  auto gate = hub_store_handles(*state);
  std::printf("lock: %s %s %s\n", lock.error().code, gate ? "open" : gate.error().code,
              gate ? "" : core::json_write_compact(core::command_failure_json(gate.error())).c_str());
  std::fflush(stdout);
}

TEST(HubDataLock, ASecondProcessGetsHubInUseUntilTheFirstExits) {
  std::random_device rd;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pellacrest-lock-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "pellacrest-hub.sqlite") << "stand-in";

  {
    auto first = hub_data_lock_take(dir);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(std::filesystem::status(dir / kHubLockFileName).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Taken after the lock, so that the lock file itself is in both listings.
    const auto before = listing(dir);
    Child second = start_child(dir, "try");
    EXPECT_EQ(second.read_line(),
              "hub_in_use hub_in_use "
              R"({"ok":false,"error_code":"hub_in_use","message":"another copy of the program has this hub's data open"})");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(listing(dir), before) << "the second copy touched a file";
  }

  // Another process holds it; once that process exits the lock is free again.
  Child holder = start_child(dir, "hold");
  // Waiting for this line rules out a race: the holder has the lock before the parent tries to
  // take it.
  ASSERT_EQ(holder.read_line(), "locked");
  auto refused = hub_data_lock_take(dir);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "hub_in_use");
  EXPECT_FALSE(refused.error().extra) << "hub_in_use is not resettable";
  // finish returns after the process has been reaped, so its lock is gone before the next attempt.
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_TRUE(hub_data_lock_take(dir));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace pellacrest::hub
