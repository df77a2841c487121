// The two setup steps on the headless backend with a real hub and receiver in a temp profile:
// the hub opened from its files or in memory with its start error, the receiver side with its
// links, windows and watchdog, a later copy's forwarded link, and an on-site start that fails
// through the slot.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/print/print_text.hpp"

#include "app/commands/command_registry.hpp"
#include "receiver/receiver_state.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/store/desktop_config.hpp"
#include "hub/runtime/hub_data_lock.hpp"
#include "app/shell/app_setup.hpp"
#include "app/shell/identities.hpp"
#include "app/shell/single_instance_callback.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/windows.hpp"
#include "core/runtime.hpp"
#include "platform/desktop/deep_link.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/tests/desktop_test_support.hpp"
#include "platform/tests/single_instance_test_support.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace desktop = platform::desktop;

// Also the name of the data folder inside the profile, see data() in the fixture.
constexpr std::string_view kIdentifier = "com.brightmantle.pellacrest.hub";
// The two links differ only in h and d, which is enough for a test to tell which one is pending.
const std::string kPairA =
    "pellacrest://pair?v=1&s=1&m=n&k=q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k&h=pair-id-1&d=device-01";
const std::string kPairB =
    "pellacrest://pair?v=1&s=1&m=n&k=q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k&h=pair-id-2&d=device-02";

std::string slurp_file(const fs::path& p) { return platform::testing::Child::slurp(p); }

using pellacrest::testing::wait_until;

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first change of a name saves the old value. A test that sets a variable again after
    // SetUp would otherwise save the fixture's value and leave it behind.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The nullopt records that the variable was absent, so the destructor unsets it instead of
      // leaving an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

desktop::AppConfig app_config() {
  desktop::AppConfig config;
  config.identifier = std::string(kIdentifier);
  return config;
}

// A headless app that is already running, in a profile folder of its own that the environment
// points into. Members are destroyed in reverse order: the runtime and the app go first, then the
// old environment comes back, and the profile goes last.
class AppSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", profile_.home().string());
    env_.set("XDG_DATA_HOME", profile_.data().string());
    env_.set("XDG_CONFIG_HOME", profile_.config().string());
    env_.set("XDG_RUNTIME_DIR", profile_.run().string());
    // The tests run with the file key store, so they don't depend on a Secret Service being there.
    env_.set("PELLACREST_KEY_STORE", "file");
    // Both ids are cleared so that values from the surrounding shell can't reach a test; a test
    // that needs one sets it before calling setup.
    env_.set("KESTO_WORKSPACE_ID", std::nullopt);
    env_.set("KESTO_DEVICE_ID", std::nullopt);
  }
  void TearDown() override {
    // The watchdog goes while the loop still serves its window calls, the tasks before the app.
    if (auto watchdog = app().state<EngineWatchdog>(kEngineWatchdogState)) {
      watchdog->request_stop();
      watchdog->join();
    }
    runtime_.stop();
  }

  desktop::HeadlessApp& app() { return *running_.app; }
  fs::path data() const { return profile_.data() / kIdentifier; }

  std::expected<void, std::string> setup(std::vector<std::string> args, const SetupSlots& slots = {}) {
    // The program's name goes first, as in a real argument list, so a test lists only what follows
    // it.
    args.insert(args.begin(), "pellacrest");
    desktop::install_deep_links(app(), std::make_shared<desktop::DeepLinks>(std::vector<std::string>{"pellacrest"}, args));
    std::expected<void, std::string> result;
    // The setup runs as a step of the app's loop, and waiting for it means that result is filled
    // in before it is returned.
    app().run_and_wait([&] { result = app_setup(app(), runtime_, args, slots); });
    return result;
  }
  std::shared_ptr<hub::HubState> hub() { return app().state<hub::HubState>(kHubStateKey); }
  // Null when no receiver is managed, which is how a test sees that the receiver was not started.
  std::shared_ptr<receiver::ReceiverState> rx() { return app().state<receiver::ReceiverState>(kReceiverStateKey); }
  // The link is copied out while the lock is held, and nullopt means that none is waiting. A
  // receiver has to exist, so a test checks rx() first.
  std::optional<std::string> pending_link() {
    auto inner = rx()->inner.lock();
    return (*inner)->pending_link ? std::optional((*inner)->pending_link->link) : std::nullopt;
  }

  platform::testing::TempProfile profile_;
  ScopedEnv env_;
  desktop::testing::RunningHeadless running_{app_config()};
  core::Runtime runtime_;
};

TEST_F(AppSetup, HubOpensFromItsFilesAndItsEventsReachTheApp) {
  env_.set("KESTO_WORKSPACE_ID", " team a ");
  ASSERT_TRUE(setup({}));
  auto state = hub();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->start_failure) << state->start_failure->code << ": " << state->start_failure->message;
  EXPECT_EQ(state->workspace_id, " team a ") << "used as set, blanks included";
  // The whole file is compared, so a line break written after the id would fail this.
  EXPECT_EQ(state->device_id, slurp_file(data() / "device-id.txt"));
  EXPECT_EQ(state->device_profile, hub::DeviceProfile::desktop_ac);
  // These figures are pinned: whoever changes the hub's sync timing has to change them here too.
  EXPECT_EQ(state->sync.base_delay, 60s);
  EXPECT_EQ(state->sync.max_delay, 900s);
  EXPECT_EQ(state->sync.skipped_retry_spacing, 600s);
  EXPECT_EQ(state->sync.cycle_limit, 40u);
  EXPECT_TRUE(state->sync.tasks_enabled);
  EXPECT_TRUE(fs::exists(data() / hub::kHubLockFileName));
  // The setting put the key in the file key store, with the marker beside the data.
  EXPECT_TRUE(fs::exists(data() / "master.key.in-os-keystore"));
  EXPECT_FALSE(fs::exists(data() / "master.key"));
  EXPECT_TRUE(fs::is_directory(data() / kKeyStoreFolder));

  // The installed notifier emits application events.
  std::vector<Json> seen;
  std::mutex mutex;
  app().listen("vadu://probe", [&](const Json& payload) {
    std::lock_guard lock(mutex);
    seen.push_back(payload);
  });
  auto notifier = state->notifier.read_ignoring_poison().get();
  ASSERT_TRUE(notifier);
  notifier->send("vadu://probe", Json{{"n", 1}});
  // There is no wait before this check, so the listener has to have run by the time send returns.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<Json>{Json{{"n", 1}}}));
}

TEST_F(AppSetup, AnEmptyWorkspaceIdRunsTheHubInMemory) {
  // Set to nothing, which differs from the unset state that SetUp leaves: the empty value is taken
  // as given and refused.
  env_.set("KESTO_WORKSPACE_ID", "");
  ASSERT_TRUE(setup({}));
  auto state = hub();
  ASSERT_TRUE(state && state->start_failure);
  EXPECT_STREQ(state->start_failure->code, "invalid_config");
  EXPECT_EQ(state->start_failure->message,
            "invalid hub configuration: workspace id must be non-empty without control characters");
  EXPECT_FALSE(fs::exists(data() / hub::kHubLockFileName)) << "nothing of the hub is on disk";
  EXPECT_TRUE(rx()) << "the receiver starts all the same";
}

TEST_F(AppSetup, NoDataFolderShowsTheWindowAloneAndTheHubRecordsWhy) {
  // Both have to go, because without XDG_DATA_HOME the data folder would be derived from HOME.
  env_.set("HOME", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("KESTO_WORKSPACE_ID", "");  // not looked at without a data folder
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup({"--hidden"}));
  // The output is compared whole, so any other line the setup wrote to standard error would fail
  // the test as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Pellacrest Receiver: no application data folder; the receiver is not started.\n");
  auto state = hub();
  ASSERT_TRUE(state && state->start_failure);
  EXPECT_STREQ(state->start_failure->code, "data_dir_unavailable");
  EXPECT_EQ(state->start_failure->message, "the system gives this app no data folder");
  // There is no folder to keep an id in, yet the hub still has to get a well-formed one.
  EXPECT_TRUE(device_id_valid(state->device_id));
  EXPECT_TRUE(app().window_visible(kMainWindow)) << "shown even when started hidden";
  // The engine window, the watchdog and the tray icon belong to the receiver side, so none of them
  // may appear without it.
  EXPECT_FALSE(app().has_window(kEngineWindow));
  EXPECT_FALSE(rx());
  EXPECT_FALSE(app().has_state(kEngineWatchdogState));
  EXPECT_FALSE(desktop::find_tray_icon_by_id(app(), kTrayId));
}

TEST_F(AppSetup, ReceiverSideTakesLinksAndALaterCopyShowsTheWindow) {
  // Of the two links the one expected to be pending afterwards is kPairA, in lower case; the one
  // with its scheme in capitals comes before it.
  ASSERT_TRUE(setup({"--hidden", "PELLACREST://pair?v=1", kPairA}));
  ASSERT_TRUE(rx());
  EXPECT_EQ(pending_link(), kPairA);
  EXPECT_FALSE(app().window_visible(kMainWindow)) << "hidden while the secrets are open";
  EXPECT_TRUE(app().has_window(kEngineWindow));
  EXPECT_TRUE(app().has_state(kEngineWatchdogState));
  EXPECT_TRUE(desktop::find_tray_icon_by_id(app(), kTrayId));
  // The print page's folder is the one the print backends write into (under the runtime folder
  // when there is one), not one beside the data.
  EXPECT_TRUE(fs::is_directory(receiver::print_temp_base(data()) / receiver::kPrintTempFolder));
  EXPECT_TRUE(fs::exists(data() / "logs" / "pellacrest-receiver.log")) << "early entries flushed to the log folder";

  // A later copy forwards a link: the window comes up and the link waits for the person.
  app().run_and_wait([&] { single_instance_callback(app(), {"/other/pellacrest", kPairB}, "/"); });
  // That show is posted and not called directly, so an empty step on the same loop gives it the
  // chance to run before the window is checked.
  app().run_and_wait([] {});  // the deep-link handler's show
  EXPECT_TRUE(app().window_visible(kMainWindow));
  // There is room for one pending link, and the later one has replaced kPairA.
  EXPECT_EQ(pending_link(), kPairB);

  // Through the deep-link event alone (a list the facility raises), with another scheme ignored.
  app().emit(desktop::kDeepLinkNewUrlEvent, Json::array({"https://example.org/", kPairA}));
  // kPairB was pending until now, so the change back shows that the event alone reached the
  // receiver and that the https entry was passed over.
  EXPECT_EQ(pending_link(), kPairA);
}

TEST_F(AppSetup, OnsiteStartFailingThroughTheSlotIsLoggedOnceAndShown) {
  fs::create_directories(data());
  receiver::DesktopConfig config = receiver::desktop_config_default((profile_.root / "save").string());
  // The one change from the defaults. It has to be on disk before the setup runs, because
  // onsite_restore_task ends early when it is off; the braces around the stream below close the
  // file in time.
  config.onsite.enabled = true;
  { std::ofstream(data() / "receiver-config.json") << receiver::desktop_config_serialize(config); }
  // Atomic because the start runs in a task, which may be on another thread than the test that
  // reads the count.
  std::atomic<int> starts{0};
  SetupSlots slots;
  // Takes the place of the real server start and fails each time. The detail has a colon of its
  // own, so the logged code comes out right only when the text is cut at the first one.
  slots.onsite_start = [&](receiver::ReceiverHandle) -> core::Task<std::expected<std::string, std::string>> {
    ++starts;
    co_return std::unexpected(std::string("port_in_use:0.0.0.0:8443"));
  };
  ASSERT_TRUE(setup({}, slots));
  ASSERT_TRUE(rx());
  const fs::path log = data() / "logs" / "pellacrest-receiver.log";
  std::vector<Json> restores;
  // The restore may finish after setup has returned, so the test polls for up to ten seconds. Both
  // signs are needed: the task logs the failure before it stores the error text, so the log entry
  // alone could be seen too early.
  ASSERT_TRUE(wait_until([&] {
    // Each poll reads the log from its start, so without this an entry found earlier would be
    // counted twice.
    restores.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      // Parsed without exceptions: a line caught half written gives a discarded value, which is
      // not an object and is skipped.
      Json entry = Json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("event", "") == "onsite.restore_failed") restores.push_back(entry);
    }
    return !restores.empty() && receiver::receiver_desktop_state(*rx())->onsite.error.has_value();
  }, 10s)) << platform::testing::Child::slurp(log) << " starts=" << starts.load()
             << " locked=" << receiver::receiver_secrets_locked(*rx());
  // Leaves time for a second start, which the count below would show. The list of log entries
  // still holds what the last poll read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts.load(), 1);
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0]["level"], "warn");
  EXPECT_EQ(restores[0]["code"], "port_in_use");
  // The person is shown the text made from the whole failure, detail included, while the log entry
  // has the code by itself.
  EXPECT_EQ(receiver::receiver_desktop_state(*rx())->onsite.error,
            receiver::onsite_status_text(*rx(), "port_in_use:0.0.0.0:8443"));
}

TEST(AppSetupKeyStore, OnlyAnExplicitSettingChoosesTheFileStore) {
  using platform::KeyStoreChoice;
  // The folder does not have to exist, since the test looks only at which choice is made and
  // whether a store object comes back.
  const fs::path data = "/nonexistent/data";
  EXPECT_EQ(setup_key_store_choice(nullptr), KeyStoreChoice::secret_service);
  EXPECT_EQ(setup_key_store_choice(""), KeyStoreChoice::secret_service);
  EXPECT_EQ(setup_key_store_choice("secret-service"), KeyStoreChoice::secret_service);
  ::testing::internal::CaptureStderr();
  // The value is matched by exact case. One that is not known falls back to the Secret Service
  // with a line on standard error, and the setup is not stopped by it.
  EXPECT_EQ(setup_key_store_choice("File"), KeyStoreChoice::secret_service);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Pellacrest: PELLACREST_KEY_STORE=File is not a key store; the Secret Service is used.\n");
  EXPECT_EQ(setup_key_store_choice("file"), KeyStoreChoice::file_store);
  // Null is the expected answer for the Secret Service and not a failure; the file store is the
  // choice that gets an object from this call.
  EXPECT_EQ(setup_key_store(KeyStoreChoice::secret_service, data), nullptr);
  EXPECT_NE(setup_key_store(KeyStoreChoice::file_store, data), nullptr);
}

}  // namespace
}  // namespace pellacrest::app
