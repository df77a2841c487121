// The receiver window's command body: the shape check and the lock gate, the bridge's own
// operations over fake desktop layers, the configuration saves and the error texts.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/bridge/config_tasks.hpp"
#include "receiver/bridge/error_text.hpp"
#include "receiver/bridge/ui_bridge.hpp"
#include "receiver/pairing/http/service_http.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/update/update_check.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "core/runtime.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using testing::ReceiverRig;
using testing::slurp;

// Sends window commands through receiver_ui_bridge on a real runtime and compares both the JSON
// answer and what the command left behind in the configuration, the secrets and the recorded shell
// calls. The fixture starts a receiver and replaces the desktop layers and the service client with
// fakes that record their calls or give a prepared result. A test sets up the fakes and the store
// first and then issues the command, since call() copies the desktop layers at that moment. The
// helpers hold the receiver lock only for their own scope, so it is free again when the bridge
// runs. The last tests call the configuration tasks and the error texts directly.
const Json kOk = Json{{"ok", true}};

// A printer list that blocks until released, like a spooler that does not answer.
struct BlockingList {
  // Guards released; the condition variable waits on the same mutex.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  // The flag is never reset, so after one release every later wait() returns at once.
  void release() {
    {
      // Setting the flag under the mutex keeps the wake-up from falling between a waiter's check
      // and its sleep.
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    // The condition covers both a spurious wake-up and a release that came before the wait.
    cv.wait(lock, [&] { return released; });
  }
};

// The service as the unpair revoke sees it: records each request, answers one status or fails.
class FakeService final : public ServiceHttpClient {
 public:
  core::Task<std::expected<ServiceResponse, ServiceSendError>> send(ServiceRequest request) override {
    std::lock_guard lock(mutex);
    // The request is recorded before the outcome is chosen, so a failed send counts as an attempt
    // too.
    requests.push_back(std::move(request));
    // An empty status stands for a service that cannot be reached, as opposed to one that answers
    // with a refusal.
    if (!status) co_return std::unexpected(ServiceSendError::transport);
    co_return ServiceResponse{*status, {}};
  }
  std::mutex mutex;
  std::vector<ServiceRequest> requests;
  // The default is 404, which the unpair test below expects to count as released: the receiver is
  // no longer there to revoke.
  std::optional<std::uint16_t> status = 404;
};

// A running on-site server that records being closed and stopped.
class FakeHub final : public HubCore {
 public:
  std::expected<std::uint64_t, std::string> leg_open(std::shared_ptr<LegCallback>) override { return 1; }
  std::expected<bool, std::string> leg_send_text(std::uint64_t, std::string) override { return true; }
  std::expected<bool, std::string> leg_send_binary(std::uint64_t) override { return true; }
  std::expected<void, std::string> leg_close(std::uint64_t) override { return {}; }
  void close_all_legs() override { ++closed; }
  std::optional<std::string> session_room(std::string_view) override { return std::nullopt; }
  // Atomic, so the test thread can read the count whichever thread closed the legs.
  std::atomic<int> closed{0};
};
class FakeServer final : public OnsiteServer {
 public:
  std::shared_ptr<HubCore> hub_core() override { return hub; }
  void shutdown() override { ++stopped; }
  // Shared and public, so the counter can still be read after the receiver has let go of the
  // server.
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::atomic<int> stopped{0};
};

class ReceiverBridge : public ReceiverRig {
 protected:
  // The order matters: start() creates rx_, and only then can the runtime and the clients be
  // attached to it. The fakes are kept as members as well, so that tests can set their answers and
  // read their calls after the bridge has used them.
  void SetUp() override {
    ReceiverRig::SetUp();
    start();
    rx_->runtime = &runtime_;
    autostart_ = std::make_shared<platform::autostart::FakeAutostart>();
    picker_ = std::make_shared<platform::folder_picker::FakeFolderPicker>();
    reveal_ = std::make_shared<platform::reveal::FakeFileReveal>();
    desktop_.autostart = autostart_;
    desktop_.folder_picker = picker_;
    desktop_.reveal = reveal_;
    // The lambda reads printers_ when it is called, so a test may fill the list after SetUp.
    desktop_.list_printers = [this] { return printers_; };
    service_ = std::make_shared<FakeService>();
    auto clients = std::make_shared<ReceiverHttpClients>(receiver_http_clients(&runtime_, std::nullopt));
    // Only the second client is replaced, the one the unpair request goes through; the first stays
    // as it was built.
    clients->second = service_;
    receiver_http_clients_install(*rx_, clients);
  }
  // A printer list may still sit in wait(), so it is released before the runtime is stopped, and
  // the runtime is stopped before the rig takes down the receiver that points to it.
  void TearDown() override {
    blocking_.release();
    runtime_.stop();
    ReceiverRig::TearDown();
  }

  // Copies desktop_ for this one call, so a change to a layer takes effect from the next call on.
  // It returns only when the bridge's task has finished, so its effects can be checked right away.
  Json call(Json c) {
    auto desktop = std::make_shared<const ReceiverDesktop>(desktop_);
    return runtime_.block_on(receiver_ui_bridge(rx_, std::move(c), desktop));
  }
  // Returns a copy, so the caller can compare it later without holding the lock.
  DesktopConfig config() {
    auto inner = rx_->inner.lock();
    return (*inner)->store.config;
  }
  void set_lock_reason(LockReason reason) {
    auto inner = rx_->inner.lock();
    (*inner)->store.lock_reason = reason;
  }
  // Writes straight to the store and so skips the check of the name that setPrint makes.
  void set_printer(std::optional<std::string> printer) {
    auto inner = rx_->inner.lock();
    DesktopConfig c = (*inner)->store.config;
    c.print.printer = std::move(printer);
    ASSERT_TRUE(receiver_config_write((*inner)->store, std::move(c)));
  }
  // Stores the token first and the pairing second. Without a token the stored secrets are left
  // untouched, not cleared.
  void pair_as(PairedConfig paired, std::optional<std::string> token) {
    auto inner = rx_->inner.lock();
    if (token) {
      ASSERT_TRUE(receiver_secrets_edit_a((*inner)->store, *token));
    }
    DesktopConfig c = (*inner)->store.config;
    c.paired = std::move(paired);
    ASSERT_TRUE(receiver_config_write((*inner)->store, std::move(c)));
  }
  // Compares the whole answer, so another error, or the same code with another message, does not
  // pass for the lock gate.
  static bool is_locked(const Json& answer) {
    return answer == Json{{"error", {{"code", "locked"}, {"message", "the app waits for the passphrase"}}}};
  }

  // Declared before the fakes and so destroyed after them. That is why TearDown stops it by hand:
  // work still running could otherwise use a fake that is already gone.
  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  ReceiverDesktop desktop_;
  std::shared_ptr<platform::autostart::FakeAutostart> autostart_;
  std::shared_ptr<platform::folder_picker::FakeFolderPicker> picker_;
  std::shared_ptr<platform::reveal::FakeFileReveal> reveal_;
  std::vector<PrinterInfo> printers_;
  BlockingList blocking_;
  std::shared_ptr<FakeService> service_;
};

// Whole answers are compared, so a message member would fail the test as well.
TEST_F(ReceiverBridge, MalformedCallsAnswerBadRequestWithoutMessage) {
  const Json bad = Json{{"error", {{"code", "bad_request"}}}};
  EXPECT_EQ(call(Json::object()), bad);
  EXPECT_EQ(call(Json{{"paused", true}}), bad);
  EXPECT_EQ(call(Json{{"op", 7}}), bad);
  EXPECT_EQ(call(Json{{"op", "noSuchOp"}}), bad);
  // A known op with a member of the wrong type gets the same answer as an unknown op.
  EXPECT_EQ(call(Json{{"op", "setPaused"}, {"paused", "yes"}}), bad);
  EXPECT_EQ(call(Json::array()), bad);
}

// Which ops pass per lock mode. A poisoned receiver lock is gated like the key-store modes.
TEST_F(ReceiverBridge, LockGatePerModeAndForAPoisonedLock) {
  // Past the gate this link fails for its own reason. The test below only asks whether the answer
  // is the locked one, so any other error counts as passing.
  const Json link_call = Json{{"op", "pairLink"}, {"link", "not a link"}};
  const Json unlock_call = Json{{"op", "secretsUnlock"}, {"passphrase", "something long"}};
  struct Case {
    std::optional<LockReason> reason;  // none: poisoned lock
    std::vector<std::string> passing;
    std::vector<std::string> locked;
  };
  // Each row gives samples for one mode, not the full set of ops. For example, under keystore the
  // diagnostics pass but secretsUnlock does not, while under unlock it is the other way round.
  const std::vector<Case> cases = {
      {LockReason::none, {"getState", "pairLink", "openHub", "secretsUnlock"}, {}},
      {LockReason::unlock, {"getState", "secretsUnlock"}, {"pairLink", "openHub", "copyDiagnostics", "quit"}},
      {LockReason::set, {"getState", "secretsUnlock"}, {"pairLink", "keysRetry"}},
      {LockReason::keystore, {"getState", "copyDiagnostics", "quit", "keysRetry"}, {"pairLink", "secretsUnlock"}},
      {LockReason::keystore_lost, {"quit", "copyDiagnostics"}, {"secretsUnlock", "openHub"}},
      {LockReason::unreadable, {"getState"}, {"pairLink", "openHub"}},
      {LockReason::io_error, {"keysStartOver"}, {"secretsUnlock", "pairLink"}},
      {std::nullopt, {"getState", "copyDiagnostics", "quit", "keysRetry"}, {"pairLink", "openHub", "secretsUnlock"}},
  };
  auto call_of = [&](const std::string& op) {
    if (op == "pairLink") return link_call;
    if (op == "secretsUnlock") return unlock_call;
    return Json{{"op", op}};
  };
  // The poisoned case comes last: nothing clears it.
  for (const auto& c : cases) {
    if (c.reason) {
      // Set again for each row, because the passing ops of the row before may have changed the
      // lock state.
      set_lock_reason(*c.reason);
    } else {
      poison(rx_->inner);
    }
    // The fallback names the mode that has no lock reason name, so the failure message is readable
    // in each case.
    const std::string mode = c.reason ? std::string(receiver_lock_reason_name(*c.reason).value_or("none")) : "poisoned";
    // Refusals first: keysRetry and keysStartOver may open the secrets.
    for (const auto& op : c.locked) EXPECT_TRUE(is_locked(call(call_of(op)))) << mode << " " << op;
    for (const auto& op : c.passing) EXPECT_FALSE(is_locked(call(call_of(op)))) << mode << " " << op;
  }
}

TEST_F(ReceiverBridge, PoisonedLockGivesEachPassingOpItsOwnAnswer) {
  poison(rx_->inner);
  // The code is internal, not locked: the op got past the gate and then failed on the poisoned
  // state itself.
  EXPECT_EQ(call(Json{{"op", "getState"}})["error"]["code"], "internal");
  EXPECT_EQ(call(Json{{"op", "copyDiagnostics"}})["error"]["code"], "internal");
  EXPECT_EQ(call(Json{{"op", "keysRetry"}})["error"]["code"], "internal");
  // Quitting must work even when the receiver's state can no longer be read.
  EXPECT_EQ(call(Json{{"op", "quit"}}), kOk);
  EXPECT_EQ(shell_->calls_matching("quit").size(), 1u);
}

TEST_F(ReceiverBridge, ChooseFolderCancelledLeavesTheConfiguration) {
  const DesktopConfig before = config();
  // The fake picker has no answer set, which stands for a closed dialog. That is a success with
  // canceled, not an error.
  EXPECT_EQ(call(Json{{"op", "chooseFolder"}}), (Json{{"ok", true}, {"canceled", true}}));
  EXPECT_EQ(config(), before);
  ASSERT_EQ(picker_->calls.size(), 1u);
  // The dialog opens at the folder in use now.
  EXPECT_EQ(picker_->calls[0].start, save_dir());
  EXPECT_EQ(picker_->calls[0].title, i18n_text("en", "folder.choose"));
  // An allow call grants the window access to a folder; a cancelled choice must not cause one.
  EXPECT_TRUE(shell_->calls_matching("allow").empty());
}

TEST_F(ReceiverBridge, ChooseFolderGrantsOnlyAWrittenFolder) {
  const fs::path chosen = root_ / "elsewhere";
  picker_->answer = chosen;
  EXPECT_EQ(call(Json{{"op", "chooseFolder"}}), (Json{{"ok", true}, {"folder", chosen.string()}}));
  EXPECT_EQ(config().save_folder, chosen.string());
  EXPECT_EQ(shell_->calls_matching("allow"), std::vector<std::string>{"allow " + chosen.string()});
  // Reads the file itself, so a change made only in memory would not be enough.
  EXPECT_NE(slurp(data_dir() / "receiver-config.json").find("elsewhere"), std::string::npos);

  // Longer than a configuration may hold: the write fails, the old folder stays and is the
  // only one granted.
  picker_->answer = root_ / std::string(2100, 'x');
  EXPECT_EQ(call(Json{{"op", "chooseFolder"}}), (Json{{"error", {{"code", "save_failed"}}}}));
  EXPECT_EQ(config().save_folder, chosen.string());
  // Still the one grant from the first choice: the grant follows a successful write.
  EXPECT_EQ(shell_->calls_matching("allow").size(), 1u);
}

TEST_F(ReceiverBridge, SetPrintNullClearsThePrinterAndNamesAreChecked) {
  printers_ = {{"Office", "Office", true}, {"Lab", "Lab", false}};
  set_printer("Office");
  // An explicit null clears the printer, unlike a missing member, which leaves the setting as it
  // is.
  EXPECT_EQ(call(Json{{"op", "setPrint"}, {"printer", nullptr}}), kOk);
  EXPECT_EQ(config().print.printer, std::nullopt);

  EXPECT_EQ(call(Json{{"op", "setPrint"}, {"printer", "Lab"}, {"enabled", true}}), kOk);
  // The second value stays false because the call did not mention silent.
  EXPECT_EQ(config().print, (PrintConfig{true, false, "Lab"}));

  // Names are compared exactly: lab does not match Lab.
  const Json unknown = call(Json{{"op", "setPrint"}, {"printer", "lab"}});
  EXPECT_EQ(unknown["error"]["code"], "unknown_printer");
  EXPECT_TRUE(unknown["error"].contains("message"));

  // Silent printing needs a printer, so the whole change is refused. The null is not applied on
  // its own either, and Lab stays, as the last line checks.
  const Json required = call(Json{{"op", "setPrint"}, {"printer", nullptr}, {"silent", true}});
  EXPECT_EQ(required["error"]["code"], "printer_required");
  EXPECT_EQ(config().print, (PrintConfig{true, false, "Lab"}));
}

TEST_F(ReceiverBridge, PrintersAnswerTheListInOrder) {
  printers_ = {{"Office", "Office", true}};
  // Shows how the three values of a printer map to the members the window reads.
  EXPECT_EQ(call(Json{{"op", "printers"}}),
            Json::parse(R"({"ok":true,"printers":[{"name":"Office","displayName":"Office","isDefault":true}]})"));
}

TEST_F(ReceiverBridge, ABlockingPrinterListIsUnavailableAfterSixSeconds) {
  // This list returns only after TearDown releases it, so the answer below can come only from the
  // time limit.
  desktop_.list_printers = [this] {
    blocking_.wait();
    return std::vector<PrinterInfo>{{"Late", "Late", false}};
  };
  // A steady clock is used so that a change of the system time cannot disturb the measurement.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(Json{{"op", "printers"}}), (Json{{"error", {{"code", "unavailable"}}}}));
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 100 ms for timer rounding, the upper one three seconds for a busy
  // machine.
  EXPECT_GE(waited, std::chrono::milliseconds(5900));
  EXPECT_LT(waited, std::chrono::milliseconds(9000));
  // Naming a printer while the spooler hangs: unknown, nothing saved.
  EXPECT_EQ(call(Json{{"op", "setPrint"}, {"printer", "Late"}})["error"]["code"], "unknown_printer");
  EXPECT_EQ(config().print.printer, std::nullopt);
}

TEST_F(ReceiverBridge, SetAutostartChangesEntryThenConfiguration) {
  EXPECT_EQ(call(Json{{"op", "setAutostart"}, {"enabled", true}}), kOk);
  ASSERT_EQ(autostart_->calls.size(), 1u);
  EXPECT_TRUE(autostart_->calls[0].on);
  EXPECT_TRUE(config().autostart);

  // With the entry failing, the configuration must keep true; otherwise it would claim a state the
  // system does not have.
  autostart_->failure = "no session";
  EXPECT_EQ(call(Json{{"op", "setAutostart"}, {"enabled", false}}), (Json{{"error", {{"code", "autostart_failed"}}}}));
  EXPECT_TRUE(config().autostart);
}

TEST_F(ReceiverBridge, UnpairOfAPersonalPairingSendsNothing) {
  pair_as(PairedConfig{"personal", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt);
  // serverReleased is null because no service was asked, which the window can tell apart from a
  // false.
  EXPECT_EQ(call(Json{{"op", "unpair"}}), (Json{{"ok", true}, {"serverReleased", nullptr}}));
  EXPECT_TRUE(service_->requests.empty());
  EXPECT_FALSE(config().paired);
  EXPECT_EQ(shell_->calls_matching("reload").size(), 1u);
}

TEST_F(ReceiverBridge, UnpairRevokesABusinessReceiverWithItsStoredValues) {
  // The slash in the id makes the two uses visible: escaped in the address, unchanged in the
  // header.
  pair_as(PairedConfig{"business", "rc/1", "bz_org", "acme", "ABCD"}, "rc_tok.secret");
  EXPECT_EQ(call(Json{{"op", "unpair"}}), (Json{{"ok", true}, {"serverReleased", true}}));
  ASSERT_EQ(service_->requests.size(), 1u);
  const ServiceRequest& revoke = service_->requests[0];
  EXPECT_EQ(revoke.method, "POST");
  EXPECT_EQ(revoke.url, "https://127.0.0.1:9/api/receivers/rc%2F1/revoke");
  EXPECT_NE(std::find(revoke.headers.begin(), revoke.headers.end(),
                      std::pair<std::string, std::string>{"x-pellacrest-device", "rc/1"}),
            revoke.headers.end());
  // The token travels in the separate secret list, not among the ordinary headers.
  ASSERT_EQ(revoke.secret_headers.size(), 1u);
  EXPECT_EQ(revoke.secret_headers[0].name, "x-pellacrest-device-token");
  const auto& token = *revoke.secret_headers[0].secret;
  EXPECT_EQ(revoke.secret_headers[0].prefix + std::string(token.data(), token.data() + token.size()), "rc_tok.secret");
  EXPECT_FALSE(config().paired);
  auto inner = rx_->inner.lock();
  // Unpairing removes the stored token together with the pairing.
  EXPECT_FALSE((*inner)->store.secrets->device_token);
}

TEST_F(ReceiverBridge, UnpairWithoutTheServiceStillUnpairsHere) {
  struct Case {
    std::string id;
    std::optional<std::uint16_t> status;
    std::size_t requests;
  };
  // Unreachable service, a refusing status, and a stored id that would break the header.
  for (const Case& c : {Case{"rc_1", std::nullopt, 1}, Case{"rc_1", 500, 1}, Case{"rc_bad\nid", 404, 0}}) {
    // Each round pairs anew, because the unpair of the round before has cleared the pairing and
    // the token.
    service_->requests.clear();
    service_->status = c.status;
    pair_as(PairedConfig{"business", c.id, "bz_org", "acme", "ABCD"}, "rc_tok.secret");
    EXPECT_EQ(call(Json{{"op", "unpair"}}), (Json{{"ok", true}, {"serverReleased", false}})) << c.id;
    // The id with a line break gives no request at all: it is refused before anything is sent, so
    // even a service that would answer 404 does not count as released.
    EXPECT_EQ(service_->requests.size(), c.requests) << c.id;
    EXPECT_FALSE(config().paired) << c.id;
  }
}

TEST_F(ReceiverBridge, OnsiteStartFailsWithItsTextAndSwitchingOffTellsTheEngine) {
  // The fixture's receiver is not paired, so on-site mode cannot start.
  const Json failed = call(Json{{"op", "setOnsite"}, {"enabled", true}});
  EXPECT_EQ(failed["error"]["code"], "needs_pairing");
  const std::string message = failed["error"]["message"].get<std::string>();
  EXPECT_FALSE(message.empty());
  {
    auto inner = rx_->inner.lock();
    // The same text is kept in the state, so a later look at the state shows what the answer said.
    EXPECT_EQ((*inner)->onsite.error, message);
    EXPECT_FALSE((*inner)->onsite.running);
  }
  EXPECT_EQ(call(Json{{"op", "setOnsite"}, {"enabled", false}}), kOk);
  // Exactly one push: the failed start told the engine nothing, and only switching off did.
  EXPECT_EQ(shell_->data_of("push"), std::vector<Json>{(Json{{"type", "onsite"}, {"leg", false}})});
  EXPECT_FALSE(config().onsite.enabled);
  auto inner = rx_->inner.lock();
  EXPECT_FALSE((*inner)->onsite.error);
}

TEST_F(ReceiverBridge, PhonePairingRefusesABusinessPairedReceiver) {
  pair_as(PairedConfig{"business", "rc_1", "bz_org", "acme", std::nullopt}, std::nullopt);
  EXPECT_EQ(call(Json{{"op", "hostPhone"}})["error"]["code"], "business_paired");
  // Nothing to compare: nothing happens.
  EXPECT_EQ(call(Json{{"op", "answerCompare"}, {"matches", true}}), kOk);
  EXPECT_TRUE(shell_->data_of("push").empty());
}

TEST_F(ReceiverBridge, QuitStopsOnsiteModeBeforeTheShellQuits) {
  EXPECT_EQ(call(Json{{"op", "quit"}}), kOk);
  // An empty filter matches each recorded call, which keeps the order across different kinds of
  // calls.
  const auto calls = shell_->calls_matching("");
  const auto awake = std::find(calls.begin(), calls.end(), "awake 0");
  const auto quit = std::find(calls.begin(), calls.end(), "quit");
  ASSERT_NE(awake, calls.end());
  ASSERT_NE(quit, calls.end());
  // Both iterators point into the same list, so the smaller one is the earlier call.
  EXPECT_LT(awake, quit);
}

TEST_F(ReceiverBridge, StoppingARunningServer) {
  auto server = std::make_shared<FakeServer>();
  // Puts the fake server straight into the state, as if a start had succeeded. The tests reuse one
  // server, so its counters add up over both runs.
  auto run = [&] {
    auto inner = rx_->inner.lock();
    (*inner)->onsite_server = server;
    (*inner)->onsite.running = true;
    (*inner)->onsite.url = "https://192.168.1.20:8443/app/";
  };
  // Switched off from the window: legs closed, server stopped, state and configuration cleared.
  run();
  EXPECT_EQ(call(Json{{"op", "setOnsite"}, {"enabled", false}}), kOk);
  EXPECT_EQ(server->hub->closed.load(), 1);
  EXPECT_EQ(server->stopped.load(), 1);
  {
    auto inner = rx_->inner.lock();
    EXPECT_FALSE((*inner)->onsite_server);
    EXPECT_FALSE((*inner)->onsite.running);
    EXPECT_FALSE((*inner)->onsite.url);
  }
  // Quit: the server is signalled through the quiesce before the shell quits; the
  // configuration is left for the next start.
  run();
  {
    // Saved as enabled first, so that a quit which cleared the setting would be noticed at the
    // end.
    auto inner = rx_->inner.lock();
    DesktopConfig c = (*inner)->store.config;
    c.onsite.enabled = true;
    ASSERT_TRUE(receiver_config_write((*inner)->store, std::move(c)));
  }
  EXPECT_EQ(call(Json{{"op", "quit"}}), kOk);
  // Two in total: one from switching off and one from this quit.
  EXPECT_EQ(server->stopped.load(), 2);
  EXPECT_TRUE(config().onsite.enabled);
  EXPECT_EQ(shell_->calls_matching("quit").size(), 1u);
}

TEST_F(ReceiverBridge, SessionNoticeReachesTheWindow) {
  OnsiteSessionNotice notice = onsite_session_notice(rx_);
  notice(LinkSession{"ss_1", "ss_1.token", "rm_2", "d:x", 0});
  // Only the session id and the room go to the window; the session's token does not.
  EXPECT_EQ(shell_->data_of("ui onsite.session"), std::vector<Json>{(Json{{"sessionId", "ss_1"}, {"room", "rm_2"}})});
  {
    auto guard = rx_->shell_slot.lock();
    try {
      // The guard moves into the try block, so it is destroyed while the exception unwinds, and
      // that poisons the shell slot.
      auto g = std::move(guard);
      throw 1;
    } catch (int) {
    }
  }
  notice(LinkSession{"ss_3", "ss_3.token", "rm_4", "d:x", 0});
  // The count stays at one: with a poisoned slot the notice is dropped and nothing is thrown.
  EXPECT_EQ(shell_->data_of("ui onsite.session").size(), 1u);
}

TEST_F(ReceiverBridge, ConfigTasksWithAPoisonedLock) {
  poison(rx_->inner);
  // Each task returns the failure as a value in its own form; the print task gives a code as well
  // as a text.
  EXPECT_EQ(autostart_config_task(*rx_, true).error(), "lock poisoned");
  auto print = print_config_task(*rx_, PrintSettingsChange{});
  ASSERT_FALSE(print);
  EXPECT_EQ(print.error().code, "internal");
  EXPECT_EQ(print.error().text, "lock poisoned");
  EXPECT_EQ(save_folder_config_task(*rx_, "/tmp/x", "/tmp/x").error(), "lock poisoned");
  EXPECT_TRUE(shell_->calls_matching("allow").empty());
}

TEST(ReceiverErrorText, PairingAndUpdateErrorsInTheWindowsLanguage) {
  i18n_set_current_locale("");
  PairingState failed;
  failed.stage = "error";
  failed.error = "lookup";
  EXPECT_EQ(receiver_error_text(failed).error, i18n_text("en", "pairing.errorLookup"));
  failed.error = "expired";
  // An unknown pairing code is replaced by the generic text, so the window does not show the raw
  // code.
  EXPECT_EQ(receiver_error_text(failed).error, i18n_text("en", "error.generic"));
  PairingState polling;
  polling.stage = "polling";
  polling.error = "lookup";
  // Outside the error stage the code is left as it is, even though lookup has a text.
  EXPECT_EQ(receiver_error_text(polling).error, "lookup");

  UpdateState update;
  update.error = "update_network";
  EXPECT_EQ(receiver_update_error_text(update).error, i18n_text("en", "update.error"));
  update.error = "network";
  // Unlike pairing, an update error without a text of its own keeps its raw value and gets no
  // generic text.
  EXPECT_EQ(receiver_update_error_text(update).error, "network");
}

}  // namespace
}  // namespace pellacrest::receiver
