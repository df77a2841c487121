// The update check: version order, the download address rule, dismissing, and the check itself
// against a loopback manifest stand-in (tests/peers/update_manifest.py).
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "receiver/update/update_check.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

using testing::ReceiverRig;

// Tests the update check from its parts up to the whole. Version order, the address rule and the
// error text are called as plain functions, and dismissing runs against an in-memory store. The
// fixture then starts a real receiver whose service origin is a loopback Python peer: a test
// writes the peer's next reply to answer.json, runs a check, and reads back the returned state,
// the logged requests and the saved config. Time comes from a fake clock that tests move by hand,
// so a reply must be in place and the clock set before the check that uses them.
TEST(UpdateVersionOrder, ComparesPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int newer;
  };
  const Case cases[] = {
      {"0.1", "0.1.0", 0},             // a missing part counts as "0"
      {"0.1.10", "0.1.9", 1},          // numbers, not text
      {"00.1.0", "0.1.0", 0},          // leading zeros
      {"0.1.0-beta", "0.1.0", 1},      // "beta" against the missing "0", as text
      {"a1", "0.1.0", 1},              // a letter sorts after every digit
      {"0.2", "0.10", -1},
      {"1.0.0", "0.99.99", 1},
      {"1..2", "1.0.2", 0},            // an empty part is 0
      {"1.-2", "1.0.2", 0},            // "-" splits like "."
      {"", "0", 0},
      {"+1", "1", -1},                 // a sign is text; "+" sorts before "1"
      {"18446744073709551615", "9", 1},   // fits in 64 bits
      {"18446744073709551616", "9", -1},  // too long: compared as text
      {"0.1.0-rc1", "0.1.0-rc10", -1},    // prefix text is the smaller
      {"0.1.0-b", "0.1.0-a", 1},
  };
  // Each pair is compared both ways round, so the order must be antisymmetric: "0.2" against
  // "0.10" gives -1 and the swapped call must give 1. Equal pairs expect 0 in both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(update_version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    EXPECT_EQ(update_version_newer(c.b, c.a), -c.newer) << c.b << " vs " << c.a;
  }
}

// A part that yields no number is one that the order compares as text. The largest 64-bit value
// still converts and the next one does not. Signs, blanks and trailing letters are refused rather
// than skipped, while an empty part converts to 0.
TEST(UpdateVersionOrder, PartNumbers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"", 0},   {"007", 7}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"+1", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& [part, number] : cases) EXPECT_EQ(version_part_number(part), number) << '"' << part << '"';
}

// Expected addresses are what Node's URL gives for the same input.
TEST(UpdateUrlResolve, OffersOnlyHttpsOnTheServiceHost) {
  // The page serves as the fallback argument and also as the expected result wherever a candidate
  // is refused.
  const std::string page = "https://pellacrest.app/download/";
  struct Case {
    std::optional<std::string> candidate;
    std::string expected;  // empty: the fallback
  };
  const std::vector<Case> cases = {
      {"https://pellacrest.app/download/p-0.2.0.tar.gz", "https://pellacrest.app/download/p-0.2.0.tar.gz"},
      {"https://www.pellacrest.app/x", "https://www.pellacrest.app/x"},
      {"https://PELLACREST.APP/X", "https://pellacrest.app/X"},
      {"HTTPS://Pellacrest.App", "https://pellacrest.app/"},
      {"https://pellacrest.app:443/a", "https://pellacrest.app/a"},
      {"https://pellacrest.app:8443/a", "https://pellacrest.app:8443/a"},
      {"  https://pellacrest.app/a  ", "https://pellacrest.app/a"},
      {"https://pella\tcrest.app/a\n", "https://pellacrest.app/a"},
      {"https:\\\\pellacrest.app\\a\\b", "https://pellacrest.app/a/b"},
      {"https:pellacrest.app/x", "https://pellacrest.app/x"},
      {"https://pellacrest.app/a@b", "https://pellacrest.app/a@b"},
      {"https://pellacrest.app\\@evil.example/", "https://pellacrest.app/@evil.example/"},
      {"https://pellacrest.app/a b?q=1#f", "https://pellacrest.app/a%20b?q=1#f"},
      {"https://evil.example/@pellacrest.app", ""},
      {"https://pellacrest.app@evil.example/", ""},
      {"https://user:pw@pellacrest.app/", ""},
      {"https://:pw@pellacrest.app/", ""},
      {"https://evilpellacrest.app/", ""},
      {"https://pellacrest.app.evil.example/", ""},
      {"https://api.pellacrest.app/", ""},
      {"https://www.www.pellacrest.app/", ""},
      {"https://pellacrest.app./a", ""},
      {"http://pellacrest.app/a", ""},
      {"wss://pellacrest.app/a", ""},
      {"/download/x", ""},
      {"//pellacrest.app/x", ""},
      {"   ", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The view points into c.candidate, which outlives the call. A missing candidate is passed as
    // nullopt, which is a different input from the empty string; both end at the fallback.
    const auto got = url_resolve(c.candidate ? std::optional<std::string_view>(*c.candidate) : std::nullopt, page,
                                 "pellacrest.app");
    EXPECT_EQ(got, c.expected.empty() ? page : c.expected) << (c.candidate ? *c.candidate : "(none)");
  }
}

// Holds the check time and the dismissed version in memory. Both are written by one call, so a
// caller that wants to change one must pass the other back unchanged.
class FakeUpdateStore final : public UpdateCheckStore {
 public:
  std::int64_t recorded_check_at() override { return at; }
  std::optional<std::string> dismissed_version() override { return dismissed; }
  std::expected<void, std::string> record_check(std::int64_t at_ms, std::optional<std::string> d) override {
    // The failure comes before either assignment, so a failed write leaves the earlier record
    // whole.
    if (fail) return std::unexpected(std::string("disk full"));
    at = at_ms;
    dismissed = std::move(d);
    return {};
  }
  // A start value other than zero makes a lost or reset check time visible.
  std::int64_t at = 1234;
  std::optional<std::string> dismissed;
  bool fail = false;
};

TEST(UpdateDismiss, KeepsTheCheckTimeAndHidesOnlyThatVersion) {
  FakeUpdateStore store;
  // The members in order are checking, available, dismissed and error.
  UpdateState current{false, AvailableUpdate{"0.2.0", "https://pellacrest.app/download/"}, std::nullopt, "x"};

  // Dismissing a version other than the offered one is recorded, but the offer and the earlier
  // error stay as they were.
  auto other = update_dismiss_version(store, current, "0.1.5");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->available->version, "0.2.0");
  EXPECT_EQ(other->dismissed, "0.1.5");
  EXPECT_EQ(other->error, "x");

  auto same = update_dismiss_version(store, current, "0.2.0");
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->available.has_value());
  EXPECT_EQ(same->dismissed, "0.2.0");
  // Dismissing writes the recorded time back instead of the current one, so it does not count as a
  // check and cannot put off the next one.
  EXPECT_EQ(store.at, 1234);
  EXPECT_EQ(store.dismissed, "0.2.0");

  // The store's error text reaches the caller unchanged, and the version dismissed before stays
  // recorded.
  store.fail = true;
  auto failed = update_dismiss_version(store, current, "0.3.0");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(store.dismissed, "0.2.0");
}

// A known update code becomes readable text. Another error, such as "network", passes through
// untouched, and a state without an error does not gain one.
TEST(UpdateErrorText, LocalisesOnlyUpdateCodes) {
  UpdateState s;
  s.error = "update_network";
  EXPECT_EQ(receiver_update_error_text(s).error, "Update check failed");
  s.error = "network";
  EXPECT_EQ(receiver_update_error_text(s).error, "network");
  s.error.reset();
  EXPECT_FALSE(receiver_update_error_text(s).error.has_value());
}

// Atomic because the test thread moves the time while runtime threads may be reading it.
std::atomic<std::int64_t> fake_now{0};
std::int64_t fake_clock() { return fake_now.load(); }

// Runs a receiver and its manifest peer for each test. client_ is declared after runtime_ and is
// therefore destroyed first, so TearDown stops the runtime explicitly to end tasks that still hold
// a reference to the client.
class UpdateCheckPeer : public ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0,
                 "/usr/bin/python3 (package python3)");
    // A valid reply is on disk before the peer starts, so no request can find the file absent.
    answer({{"status", 200}, {"body", R"({"version": "0.1.0"})"}});
    peer_ = std::make_unique<connectors::testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/update_manifest.py", "--record",
        (root_ / "requests.jsonl").string(), "--answer", (root_ / "answer.json").string()});
    // The port is read only once the peer reports ready; the service addresses below are built
    // from it.
    ASSERT_TRUE(peer_->ready());
    origin_ = "http://127.0.0.1:" + std::to_string(peer_->port());

    ReceiverStartParams p;
    p.data_dir = data_dir();
    p.default_save_folder = save_dir().string();
    p.app_version = "0.1.0";
    p.runtime = &runtime_;
    p.service = ServiceConfig{origin_ + "/api", "wss://127.0.0.1:9/relay", "prod", origin_, std::nullopt};
    p.key_store = std::make_unique<platform::FakeKeyStore>();
    p.seams.system_languages = [] { return std::vector<std::string>{"en"}; };
    rx_ = receiver_start(std::move(p));
    shell_ = std::make_shared<testing::RecordingShell>();
    receiver_set_shell(*rx_, shell_);
    fake_now = 1'800'000'000'000;
    // The fake clock is installed after the receiver has started, and TearDown removes it again so
    // that it does not leak into other tests.
    core::set_clock_source_for_testing(&fake_clock);
  }
  void TearDown() override {
    core::set_clock_source_for_testing(nullptr);
    peer_.reset();
    runtime_.stop();
    ReceiverRig::TearDown();
  }

  void answer(const nlohmann::json& a) { testing::spit(root_ / "answer.json", a.dump()); }
  // The body is sent as text inside the answer, hence the second dump. Replies that are not JSON
  // go through answer() directly.
  void manifest(const nlohmann::json& body, int status = 200) {
    answer({{"status", status}, {"body", body.dump()}});
  }

  // Blocks the calling thread until the check ends, so a test that needs two things at once calls
  // it from a second thread. By default the check runs whether or not one is due.
  UpdateState check(bool only_when_due = false) {
    return runtime_.block_on(receiver_update_check(rx_, only_when_due, client_));
  }

  // The peer's log holds one JSON object per line, so the size of the result is the number of
  // requests sent so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing::slurp(root_ / "requests.jsonl"));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Reads the file on disk, which shows what was really saved and not just what the receiver holds
  // in memory.
  nlohmann::json config_update() const {
    return nlohmann::json::parse(testing::slurp(data_dir() / "receiver-config.json"))["update"];
  }
  // The copy is made while the lock is held, so it is a consistent snapshot even during a check.
  UpdateState stored() {
    auto inner = rx_->inner.lock();
    return (*inner)->update;
  }

  core::Runtime runtime_{core::Runtime::Options{2, 2}};
  core::HttpClient client_;
  std::unique_ptr<connectors::testing::PeerProcess> peer_;
  std::string origin_;
};

TEST_F(UpdateCheckPeer, OffersANewerVersionAndRecordsTheCheck) {
  // Both places carry an address; the one of the first file wins over the top-level one.
  manifest({{"version", "0.2.0"},
            {"files", {{{"url", "https://127.0.0.1/download/p-0.2.0.tar.gz"}, {"totalBytes", 5}}}},
            {"url", "https://127.0.0.1/other"}});
  const auto state = check();
  EXPECT_FALSE(state.checking);
  ASSERT_TRUE(state.available.has_value());
  EXPECT_EQ(state.available->version, "0.2.0");
  EXPECT_EQ(state.available->url, "https://127.0.0.1/download/p-0.2.0.tar.gz");
  EXPECT_FALSE(state.error.has_value());

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/download/latest.json");
  EXPECT_EQ(sent[0]["accept"], "application/json");
  EXPECT_EQ(config_update()["lastCheckAt"], fake_now.load());
  // The new state must also be pushed to the shell, not just returned to the caller.
  EXPECT_TRUE(shell_->last_state.has_value());
  EXPECT_EQ(shell_->last_state->update.available->version, "0.2.0");
}

TEST_F(UpdateCheckPeer, ManifestsAndTheirOffers) {
  // The fallback is a plain http address here. It is returned as given, although an http address
  // from a manifest is refused.
  const std::string page = origin_ + "/download/";
  struct Case {
    const char* name;
    nlohmann::json body;
    std::optional<std::string> url;  // none: nothing offered
  };
  // "0.1.0-beta" splits into 0, 1, 0 and "beta". The running 0.1.0 has no fourth part, so "beta"
  // is compared as text with "0" and counts as newer. That manifest names no address, so the page
  // is offered.
  const std::vector<Case> cases = {
      {"same version, shorter", {{"version", "0.1"}}, std::nullopt},
      {"older", {{"version", "0.0.9"}, {"url", "https://127.0.0.1/x"}}, std::nullopt},
      {"beta of ours", {{"version", "0.1.0-beta"}}, page},
      {"empty files, top-level url", {{"version", "0.3"}, {"files", nlohmann::json::array()}, {"url", "https://127.0.0.1/top"}},
       "https://127.0.0.1/top"},
      {"file url not text", {{"version", "0.3"}, {"files", {{{"url", 5}}}}, {"url", "https://127.0.0.1/top"}},
       "https://127.0.0.1/top"},
      {"http address", {{"version", "0.3"}, {"url", "http://127.0.0.1/x"}}, page},
      {"user name", {{"version", "0.3"}, {"url", "https://u@127.0.0.1/x"}}, page},
      {"other host", {{"version", "0.3"}, {"url", "https://127.0.0.2/x"}}, page},
      {"relative", {{"version", "0.3"}, {"url", "/download/x"}}, page},
  };
  for (const auto& c : cases) {
    manifest(c.body);
    const auto state = check();
    EXPECT_FALSE(state.error.has_value()) << c.name;
    if (!c.url) {
      EXPECT_FALSE(state.available.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(state.available.has_value()) << c.name;
    EXPECT_EQ(state.available->url, *c.url) << c.name;
  }
}

TEST_F(UpdateCheckPeer, FailuresKeepTheOfferAndTheCheckTime) {
  manifest({{"version", "0.2.0"}});
  ASSERT_TRUE(check().available.has_value());
  const auto checked_at = fake_now.load();
  // One second passes, so a failed check that saved its own time would no longer match checked_at.
  fake_now += 1000;

  // The first reply has a usable body with a higher version but status 500, so the status alone
  // must refuse it. The others fail on syntax, on the type of the version, on the top-level type
  // or on size.
  const std::vector<nlohmann::json> failures = {
      {{"status", 500}, {"body", R"({"version": "0.3.0"})"}},
      {{"status", 200}, {"body", "not json"}},
      {{"status", 200}, {"body", R"({"version": 3})"}},
      {{"status", 200}, {"body", R"(["0.3.0"])"}},
      {{"status", 200}, {"body", std::string(300000, ' ') + "{}"}},  // over the reply limit
  };
  for (const auto& f : failures) {
    answer(f);
    const auto state = check();
    EXPECT_EQ(state.error, "Update check failed") << f.dump().substr(0, 60);
    ASSERT_TRUE(state.available.has_value());
    EXPECT_EQ(state.available->version, "0.2.0");
    EXPECT_EQ(config_update()["lastCheckAt"], checked_at);
  }

  peer_.reset();  // nobody listens any more
  const auto state = check();
  EXPECT_EQ(state.error, "Update check failed");
  EXPECT_EQ(state.available->version, "0.2.0");
}

TEST_F(UpdateCheckPeer, TheLoopChecksOncePerDay) {
  manifest({{"version", "0.2.0"}});
  ASSERT_TRUE(check(true).available.has_value());  // never checked: due
  ASSERT_EQ(requests().size(), 1u);

  // After 23 hours the check is not yet due and must return without sending a request.
  fake_now += 23LL * 3600 * 1000;
  {
    // The inner block releases the lock before check() runs, since the check needs the same state.
    auto inner = rx_->inner.lock();
    (*inner)->update.error = "kept as it is";
  }
  const auto skipped = check(true);
  EXPECT_EQ(requests().size(), 1u);
  // A skipped check leaves the state alone, including the error planted above.
  EXPECT_EQ(skipped.error, "kept as it is");

  // 23 + 1 hours is exactly one day since the recorded check, and that already counts as due. The
  // successful check also clears the planted error.
  fake_now += 1LL * 3600 * 1000;
  EXPECT_FALSE(check(true).error.has_value());
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(UpdateCheckPeer, TwoChecksAtOnceSendOneRequest) {
  // The delay keeps the first check waiting for its reply long enough for the second to start.
  answer({{"status", 200}, {"body", R"({"version": "0.2.0"})"}, {"delay_ms", 1500}});
  std::thread first([&] { check(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the first check has set its mark; starting earlier could make the second call the
  // one that sends. The deadline keeps a missing mark from hanging the test.
  while (!stored().checking && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto second = check();
  first.join();
  // The second call comes back with the state of the running check instead of waiting for it or
  // sending its own request.
  EXPECT_TRUE(second.checking);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(stored().checking);
  EXPECT_EQ(stored().available->version, "0.2.0");
}

TEST_F(UpdateCheckPeer, AnAbortedCheckLeavesNoCheckingMark) {
  answer({{"status", 200}, {"body", R"({"version": "0.2.0"})"}, {"delay_ms", 800}});
  // The lambda captures nothing and takes its values as parameters, because parameters are kept in
  // the coroutine's frame while captures would vanish with the temporary lambda. The client is
  // passed by reference and has to outlive the task.
  runtime_.spawn_named("update-check", [](ReceiverHandle rx, core::HttpClient& c) -> core::Task<void> {
    (void)co_await receiver_update_check(rx, false, c);
  }(rx_, client_));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stored().checking && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(runtime_.abort("update-check"));
  // The mark may be cleared a little after abort() returns, so this polls again under the same
  // deadline.
  while (stored().checking && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(stored().checking);

  // A mark left behind would make this check return at once as already running, without an offer.
  answer({{"status", 200}, {"body", R"({"version": "0.2.0"})"}});
  EXPECT_EQ(check().available->version, "0.2.0");
}

TEST_F(UpdateCheckPeer, DismissHidesTheOfferEvenDuringACheck) {
  manifest({{"version", "0.2.0"}});
  ASSERT_TRUE(check().available.has_value());

  auto dismissed = receiver_update_dismiss(*rx_, "0.2.0");
  ASSERT_TRUE(dismissed.has_value());
  EXPECT_FALSE(dismissed->available.has_value());
  EXPECT_EQ(config_update()["dismissedVersion"], "0.2.0");
  // The manifest still names 0.2.0, so only the recorded dismissal keeps it hidden.
  EXPECT_FALSE(check().available.has_value());  // not offered again

  // A later version is offered; dismissing it while a check runs still wins.
  answer({{"status", 200}, {"body", R"({"version": "0.3.0"})"}, {"delay_ms", 1000}});
  std::thread running([&] { check(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stored().checking && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The dismissal lands while the reply is still delayed. The check has to honour the version
  // dismissed by the time it finishes, not the one from when it began.
  ASSERT_TRUE(receiver_update_dismiss(*rx_, "0.3.0").has_value());
  running.join();
  EXPECT_FALSE(stored().available.has_value());
  EXPECT_EQ(stored().dismissed, "0.3.0");
  // The finishing check also writes the config, and it must not put the older "0.2.0" back.
  EXPECT_EQ(config_update()["dismissedVersion"], "0.3.0");
}

}  // namespace
}  // namespace pellacrest::receiver
