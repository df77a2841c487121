// The hub runtime against real peers: an account's background task over Dovecot (storing,
// threads, pauses, back-off while the server is down), and the send verdict over aiosmtpd's
// scripted failures.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hub/runtime/hub_state.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/smtp/send_session.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/dovecot_suite.hpp"
#include "tests/support/hub_test_pass.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pellacrest::testing::Dovecot;

// Runs an account's background task against Dovecot and checks what it stores and how long it
// pauses, then checks which failed sends may still have reached the server. For the first part the
// sync hook is set to logged_pass, which awaits a storing pass and notes its start, end and
// success in a shared PassLog. The test thread polls copies of that log and measures a pause as
// the gap between one end and the next start. For the second part a scripted SMTP process produces
// each failure, and the outcome carried by the error is compared with the hub's yes or no.
constexpr const char* kAccount = "acct-hub";

// Messages in threads of ten: the first of each ten starts the topic, the other nine reply to it.
std::uint32_t root_of(std::uint32_t uid) { return uid - (uid - 1) % 10; }

std::string threaded_message(std::uint32_t uid, std::int64_t date_s) {
  // UIDs 701 to 710 share root 701: for 705, 704 % 10 is 4 and 705 - 4 is 701; for 710, 709 % 10
  // is 9, which gives 701 again.
  const std::uint32_t root = root_of(uid);
  // The nine replies name the root and not each other, so a thread can be put together even when
  // its replies are stored in another order.
  const std::string refs = uid == root ? "" : fmt::format("In-Reply-To: <thread-{0}@example.com>\r\n"
                                                          "References: <thread-{0}@example.com>\r\n", root);
  return fmt::format(
      "From: Person {0} <person{0}@example.com>\r\nTo: alice@example.com\r\nSubject: {1}topic {2}\r\n"
      "Date: {3}\r\nMessage-ID: <thread-{0}@example.com>\r\n{4}Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "Message {0} on topic {2}.\r\n",
      uid, uid == root ? "" : "Re: ", root, pellacrest::testing::rfc822_date(date_s), refs);
}

// A late reply to topic 1191, delivered while the task pauses.
std::string late_reply(std::uint32_t i, std::int64_t date_s) {
  // It carries References but no In-Reply-To, so the thread must be found from References alone.
  // Topic 1191 is the last ten of the 1200 seeded messages, well inside the part that the first
  // sync takes.
  return fmt::format(
      "From: Late <late{0}@example.com>\r\nTo: alice@example.com\r\nSubject: Re: topic 1191\r\nDate: {1}\r\n"
      "Message-ID: <late-{0}@example.com>\r\nReferences: <thread-1191@example.com>\r\n\r\nLate reply {0}.\r\n",
      i, pellacrest::testing::rfc822_date(date_s));
}

// One finished pass. The steady clock keeps the measured pauses right even if the wall clock is
// changed during the test.
struct PassRecord {
  Clock::time_point start, end;
  bool ok = false;
};

struct PassLog {
  std::mutex mutex;
  std::vector<PassRecord> passes;  // guarded by mutex
  // Returns the list by value, so the test thread can go through it unlocked while the runtime's
  // workers add more passes.
  std::vector<PassRecord> copy() {
    std::lock_guard lock(mutex);
    return passes;
  }
};

// The handles are taken by value so that they live in the coroutine's frame across the suspension;
// references to the caller's arguments could dangle by then.
core::Task<hub::HubResult> logged_pass(std::shared_ptr<PassLog> log, HubStateHandle state, std::string id,
                                  std::shared_ptr<pellacrest::testing::PassCounts> counts) {
  PassRecord r;
  r.start = Clock::now();
  auto pass = pellacrest::testing::connector_store_pass(std::move(state), std::move(id), std::move(counts));
  auto result = co_await std::move(pass);
  r.end = Clock::now();
  r.ok = result.has_value();
  {
    // Locked only after the pass has been awaited, so the mutex is never held across a suspension.
    // A pass still running is not in the log.
    std::lock_guard lock(log->mutex);
    log->passes.push_back(r);
  }
  co_return result;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// The cast drops fractions: 299.9 ms becomes 299 and would fail a lower bound of 300.
long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

std::int64_t message_rows(hub::SqliteHubStore& store) {
  auto db = store.exec();
  auto st = db->prepare("SELECT COUNT(*) FROM messages");
  // A failed query gives -1, which no real count can equal, so the comparison in the test fails
  // visibly.
  if (!st || !st->step()) return -1;
  return st->column_int64(0);
}

class HubRuntimeDovecot : public pellacrest::testing::DovecotSuite {
 protected:
  // Ties the folder's configuration to kAccount, the same id under which the connector is
  // registered and the stored messages are looked up.
  static connectors::ConnectorConfig config_for(const std::string& folder) { return DovecotSuite::config_for(kAccount, folder); }
};

TEST_F(HubRuntimeDovecot, AccountTaskStoresThreadsPausesAndBacksOff) {
  pellacrest::testing::seed_folder(dovecot_, "Threads", 1200, 5000, threaded_message);
  // Declared before the store and the state, so it is destroyed after them.
  core::Runtime runtime(core::Runtime::Options{2, 2});
  auto store = hub::hub_store_open_in_memory();
  ASSERT_TRUE(store);
  hub::HubStateHandle state = hub_runtime_build(runtime, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
  // Short pauses keep the test quick. They are set before the task starts, and the expected times
  // below are worked out from them.
  state->sync.base_delay = 300ms;
  state->sync.max_delay = 2400ms;
  hub::hub_runtime_write_lock(*state)->insert_or_assign(
      kAccount, std::make_shared<connectors::EmailConnector>(config_for("Threads")));
  auto log = std::make_shared<PassLog>();
  auto counts = std::make_shared<pellacrest::testing::PassCounts>();
  // The hook captures the shared pointers by value, so the log and the counters stay alive as long
  // as a pass can still use them.
  state->hooks.lock_ignoring_poison()->sync_pass = [log, counts](HubStateHandle s, std::string id) {
    return logged_pass(log, std::move(s), std::move(id), counts);
  };

  // This returns once the task has been started; the passes then run on the runtime's workers
  // while this thread polls the log.
  runtime.block_on(hub::hub_start_task(state));
  ASSERT_TRUE(wait_until([&] { return !log->copy().empty(); }, 120s));
  ASSERT_TRUE(log->copy()[0].ok);
  // A first sync takes the newest 500 (UIDs 701 to 1200), each stored once, in threads of ten.
  EXPECT_EQ(counts->stored, 500u);
  EXPECT_EQ(counts->fetched, 500u);
  // Counted in the table itself, so the counters kept by the pass are not the only evidence.
  EXPECT_EQ(message_rows(**store), 500);
  for (std::uint32_t uid = 701; uid <= 1200; ++uid) {
    auto m = hub::store_message_by_external_id(**store, kAccount, fmt::format("thread-{}@example.com", uid));
    ASSERT_TRUE(m && *m) << uid;
    EXPECT_EQ((*m)->thread_id, fmt::format("thread-{}@example.com", root_of(uid))) << uid;
    EXPECT_EQ((*m)->id, hub::vadu_message_id((*m)->idempotency_key));
  }
  EXPECT_EQ(hub::hub_broadcast_len(**hub::hub_runtime_lock_orchestrator(*state)), 500u);

  // Mail delivered during the pause comes with the next pass, in its thread.
  pellacrest::testing::deliver(dovecot_, "Threads", 1, 3, late_reply);
  ASSERT_TRUE(wait_until([&] { return log->copy().size() >= 2; }, 30s));
  auto passes = log->copy();
  ASSERT_TRUE(passes[1].ok);
  // The lower bound is the exact base pause, because the task must not start early. The upper
  // bound leaves 300 ms for a slow machine.
  EXPECT_GE(ms(passes[1].start - passes[0].end), 300);
  EXPECT_LT(ms(passes[1].start - passes[0].end), 600);
  // 500 from the first pass plus the 3 late replies: the second pass stored nothing again.
  EXPECT_EQ(counts->stored, 503u);
  for (int i = 1; i <= 3; ++i) {
    auto m = hub::store_message_by_external_id(**store, kAccount, fmt::format("late-{}@example.com", i));
    ASSERT_TRUE(m && *m) << i;
    EXPECT_EQ((*m)->thread_id, "thread-1191@example.com");
  }

  // Server down: the pauses double up to the maximum; back up: the next pause is the base again.
  dovecot_.halt();
  std::size_t first_failure = 0;
  // Successful passes may still be logged before the halt shows, so the first failure is searched
  // for again at each poll. With three successes and then five failures, first_failure is 3 and
  // the wait ends at 8 records. Five failures are needed to measure four pauses.
  ASSERT_TRUE(wait_until(
      [&] {
        // Assigned to the outer variable, so the checks after the wait read the same snapshot that
        // ended it.
        passes = log->copy();
        for (first_failure = 0; first_failure < passes.size() && passes[first_failure].ok; ++first_failure) {
        }
        return passes.size() >= first_failure + 5;
      },
      60s));
  for (std::size_t i = first_failure; i < first_failure + 5; ++i) ASSERT_FALSE(passes[i].ok) << i;
  // The base of 300 doubles after each failure: 600, 1200, 2400; the fourth would be 4800 and is
  // held at the maximum of 2400.
  const long expected[] = {600, 1200, 2400, 2400};
  for (int k = 0; k < 4; ++k) {
    const long pause = ms(passes[first_failure + k + 1].start - passes[first_failure + k].end);
    EXPECT_GE(pause, expected[k]) << "after failure " << k + 1;
    // The slack of 600 keeps the steps apart: the first pause must be below 1200, where the second
    // begins, and the second below 1800, short of 2400.
    EXPECT_LT(pause, expected[k] + 600) << "after failure " << k + 1;
  }
  ASSERT_TRUE(dovecot_.restart());
  std::size_t back = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        passes = log->copy();
        // Finds the first success after the failures. One more record is needed after it, because
        // the pause is measured up to the start of the following pass.
        for (back = first_failure; back < passes.size() && !passes[back].ok; ++back) {
        }
        return passes.size() >= back + 2;
      },
      30s));
  EXPECT_GE(ms(passes[back + 1].start - passes[back].end), 300);
  EXPECT_LT(ms(passes[back + 1].start - passes[back].end), 600) << "the pause after a success is the base";
  EXPECT_EQ(counts->stored, 503u) << "nothing stored twice";
  // Stops the background task before the local store and runtime it works with are destroyed.
  hub::runtime_abort_all_tasks(*state);
}

// The send verdict over scripted submission failures: each carries its SMTP outcome, and the
// outcome decides.
class HubSendVerdict : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Asked once for the suite. Without aiosmtpd no certificate is made and dir_ stays null; SetUp
    // checks the flag before a test body runs.
    have_smtpd_ = connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    if (!have_smtpd_) return;
    dir_ = new connectors::testing::TempDir();
    connectors::testing::make_self_signed(*dir_, "smtp", "IP:127.0.0.1,DNS:localhost");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { REQUIRE_PEER(have_smtpd_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)"); }

  std::unique_ptr<connectors::testing::PeerProcess> smtpd(std::vector<std::string> extra) {
    // The counter gives each process of a test a record folder of its own, so one case's files
    // cannot mix with another's.
    std::vector<std::string> argv = {"/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/smtpd.py",
                                     "--record", dir_->path() + "/rec-" + std::to_string(++peers_), "--tls", "starttls",
                                     "--cert", *dir_ / "smtp.crt", "--key", *dir_ / "smtp.key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<connectors::testing::PeerProcess>(argv);
    EXPECT_TRUE(peer->ready());
    return peer;
  }

  static connectors::ConnectorConfig config(std::uint16_t port, bool trust) {
    connectors::ConnectorConfig c;
    c.smtp = connectors::smtp_session_config(kAccount, "127.0.0.1", port, "alice@example.org",
                                             connectors::MailCredentials::password("alice", "secret"), true);
    // Without this the client has no reason to accept the self-signed certificate, which is how
    // the untrusted case is made.
    if (trust) c.smtp.extra_ca_pem = connectors::testing::read_file(*dir_ / "smtp.crt");
    // This also ends the case in which the server never answers the text: the send gives up after
    // 2 seconds.
    c.smtp.timeout_ms = 2000;
    return c;
  }

  static connectors::OutgoingEmail email() {
    connectors::OutgoingEmail e;
    e.channel_account_id = kAccount;
    // The cases share one key. They call the connector directly, so the hub's dispatch lock, which
    // would refuse a repeat, is not involved.
    e.key = "verdict-1";
    e.to = "bob@example.net";
    e.subject = "Re: the plan";
    e.text = "Sounds good.\n";
    return e;
  }

  static inline bool have_smtpd_ = false;
  static inline connectors::testing::TempDir* dir_ = nullptr;
  int peers_ = 0;
};

TEST_F(HubSendVerdict, ScriptedFailuresCarryTheirOutcome) {
  using connectors::SmtpOutcomeCode;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool trust;
    std::optional<SmtpOutcomeCode> outcome;  // none: a rate-limit error, which carries none
    bool reached;
  };
  // In the first two cases the server already has the whole text and only its answer is lost, so
  // the mail may have been accepted. The other three stop at the TLS handshake, RCPT or MAIL,
  // before any text is sent.
  const std::vector<Case> cases = {
      {"drop after the text", {"--drop-after-data"}, true, SmtpOutcomeCode::may_have_been_sent, true},
      {"no answer to the text", {"--hang-after-data"}, true, SmtpOutcomeCode::may_have_been_sent, true},
      {"untrusted certificate", {}, false, SmtpOutcomeCode::tls_failed, false},
      {"550 on RCPT", {"--rcpt-reply", "bob@example.net=550 5.1.1 No such user"}, true, SmtpOutcomeCode::recipient_refused,
       false},
      {"451 on MAIL", {"--mail-reply", "451 4.3.0 Try again later"}, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = smtpd(c.flags);
    auto sent = connectors::testing::run_coro(connectors::email_connector_send(config(peer->port(), c.trust), email()));
    ASSERT_FALSE(sent);
    auto outcome = connectors::connector_error_smtp_outcome(sent.error());
    if (c.outcome) {
      ASSERT_TRUE(outcome) << sent.error().debug();
      EXPECT_EQ(outcome->code, *c.outcome) << sent.error().debug();
    } else {
      EXPECT_FALSE(outcome) << sent.error().debug();
      // A 451 is a temporary refusal. It arrives as RateLimited without an SMTP outcome, and the
      // verdict must still be that nothing was sent.
      EXPECT_TRUE(sent.error().get_if<connectors::connector_errors::RateLimited>()) << sent.error().debug();
    }
    EXPECT_EQ(hub::send_may_have_reached_server(sent.error()), c.reached) << sent.error().debug();
  }

  // Nothing listening: refused before any session.
  std::uint16_t closed_port = 0;
  {
    // Started only to learn a port number; the process ends with this block, so nothing listens on
    // that port afterwards.
    auto peer = smtpd({});
    closed_port = peer->port();
  }
  auto refused = connectors::testing::run_coro(connectors::email_connector_send(config(closed_port, true), email()));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(hub::send_may_have_reached_server(refused.error())) << refused.error().debug();
}

}  // namespace
}  // namespace pellacrest::hub
