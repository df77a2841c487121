// The account sync task against real servers on 127.0.0.1: Dovecot (tests/peers/dovecot.sh)
// holds the mailbox, aiosmtpd (tests/peers/smtpd.py) takes a reply and OpenSMTPD
// (tests/peers/opensmtpd_bounce.sh) bounces it. The background task stores each message once
// with its trace and unread mark, records what it cannot bring in, sees the bounce on its next
// pass, survives being killed in the middle of a catch-up, lets sync now and disconnect wait for it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hub/drafts/draft_send.hpp"
#include "hub/drafts/drafts.hpp"
#include "hub/email/email_sync.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/vault/vault.hpp"
#include "tests/support/dovecot_suite.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace peer = connectors::testing;
using namespace std::chrono_literals;
using pellacrest::testing::Dovecot;

// Each opening of the store file must use the same key: the hub in the test, the driver child
// process and the final check of the kill test all come here for it.
std::array<std::uint8_t, 32> store_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(4);
  return key;
}

// Polls every 50 ms and asks once more after the deadline, so a condition that became true during
// the last sleep still counts. The limit bounds the waiting, not the time pred itself takes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The id is given without angle brackets, since the header format adds them; date_s is in seconds.
// The body becomes the single part after the blank line, ended by CRLF.
std::string person_mail(const std::string& from, const std::string& subject, const std::string& id, std::int64_t date_s,
                        const std::string& body) {
  return fmt::format(
      "From: {}\r\nTo: alice@example.org\r\nSubject: {}\r\nDate: {}\r\nMessage-ID: <{}>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n{}\r\n",
      from, subject, pellacrest::testing::rfc822_date(date_s), id, body);
}

// Just over the connector's literal limit.
std::string oversized_mail(std::uint32_t uid, std::int64_t date_s) {
  // The headers are complete and well formed, so a subject can still be recorded for a message
  // whose body is never brought in.
  std::string big = fmt::format(
      "From: Archive Robot <robot@example.com>\r\nTo: alice@example.org\r\nSubject: the whole archive\r\n"
      "Date: {}\r\nMessage-ID: <archive-{}@example.com>\r\n\r\n",
      pellacrest::testing::rfc822_date(date_s), uid);
  // With its CRLF each line adds 80 bytes, and the loop stops at the first size of at least 65 *
  // 1024 * 1024 = 68157440 bytes.
  const std::string line(78, 'x');
  while (big.size() < 65u * 1024 * 1024) big += line + "\r\n";
  return big;
}

// One answer of the sqlite3 program over the store file (it reads the tables as they lie on disk).
std::string sqlite3_answer(const fs::path& db, const std::string& sql) {
  // The SQL stands inside double quotes for the shell, so it may hold single-quoted SQL strings
  // but no double quotes, dollar signs or backticks. Errors are folded into the answer: a file or
  // table that does not exist yet gives a text that equals no expected value, and the polling
  // callers simply try again. Trailing line ends are cut so the answer compares directly.
  const std::string cmd = "/usr/bin/sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Each step name of the message's trace with how often it occurs.
std::map<std::string, int> step_counts(hub::SqliteHubStore& store, const std::string& id) {
  std::map<std::string, int> out;
  // The outer level is empty when the store fails, the inner one when the message has no meta row.
  // Both give an empty map, so the callers' checks on the counts fail instead of a null being
  // read.
  auto meta = hub::store_message_meta_get(store, id);
  if (meta && *meta)
    for (const auto& e : (*meta)->delivery_trace) ++out[hub::delivery_trace_entry_to_json(e)["step"].get<std::string>()];
  return out;
}

// Gives the ids in sorted order. A failed prepare gives an empty list, and a failed step ends the
// list just as the last row does.
std::vector<std::string> stored_ids(hub::SqliteHubStore& store) {
  std::vector<std::string> out;
  auto db = store.exec();
  auto st = db->prepare("SELECT id FROM messages ORDER BY id");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// Keeps two lifetimes apart: the SMTP certificate and the aiosmtpd probe are made once for the
// suite, while the directory, store, hub state and recorder belong to one test. A test seeds a
// Dovecot folder, calls open_hub, then spawn, and from there watches the background task through
// the recorded events and the store.
class EmailSyncPeer : public pellacrest::testing::DovecotSuite {
 protected:
  static void SetUpTestSuite() {
    // Exit status 0 means the module can be imported. The result is only remembered here, so the
    // tests that send nothing still run without aiosmtpd.
    have_smtpd_ = peer::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    certs_ = new peer::TempDir();
    peer::make_self_signed(*certs_, "smtp", "IP:127.0.0.1,DNS:localhost");
    DovecotSuite::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    DovecotSuite::TearDownTestSuite();
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    DovecotSuite::SetUp();
    // Leaves dir_ unset when the base set-up did not succeed; TearDown copes with that because
    // state_ is then null as well.
    if (set_up_failed()) return;
    REQUIRE_PEER(fs::exists("/usr/bin/sqlite3"), "the sqlite3 program (package sqlite3)");
    dir_ = std::make_unique<peer::TempDir>();
  }
  void TearDown() override {
    // The tasks are aborted first because they work on the state; the vault is closed next, the
    // state dropped after it, and the runtime that ran the tasks stops last.
    if (state_) hub::runtime_abort_all_tasks(*state_);
    if (state_) state_->vault.lock_ignoring_poison()->reset();
    state_.reset();
    runtime_.stop();
  }

  // The driver process builds the same file name from its directory variable, so the two must
  // change together.
  fs::path store_path() const { return fs::path(dir_->path()) / "pellacrest-hub.sqlite"; }

  static connectors::ConnectorConfig config(const std::string& account, const std::string& folder,
                                            std::uint16_t smtp_port) {
    connectors::ConnectorConfig c = config_for(account, folder);
    // Port 0 means the test has no SMTP peer. Port 1 then takes its place to keep the
    // configuration filled in; such a test sends no mail.
    c.smtp = connectors::smtp_session_config(account, "127.0.0.1", smtp_port == 0 ? 1 : smtp_port, "alice@example.org",
                                             connectors::MailCredentials::password("alice", "secret"), true);
    // The certificate is self-signed, so it serves as its own root when the STARTTLS handshake is
    // verified.
    c.smtp.extra_ca_pem = peer::read_file(*certs_ / "smtp.crt");
    c.smtp.timeout_ms = 10000;
    return c;
  }

  // A hub over a store file, a vault and a channel file, with the account connected, its secret
  // in the vault and the real sync pass installed; short pauses between passes.
  void open_hub(const std::string& account, const std::string& folder, std::uint16_t smtp_port = 0) {
    auto store = hub::hub_store_open(store_path().string(), store_key());
    ASSERT_TRUE(store);
    store_ = *store;
    state_ = hub_runtime_build(runtime_, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, store_);
    state_->channels_path = fs::path(dir_->path()) / "channels.json";
    // With pauses between 200 ms and 2 s, a following pass comes well inside the 30 s the bounce
    // test waits for one.
    state_->sync.base_delay = 200ms;
    state_->sync.max_delay = 2s;
    auto vault = hub::vault_open(fs::path(dir_->path()) / "vault.db", core::SecretBytes(core::Bytes(32, 6)));
    ASSERT_TRUE(vault);
    state_->vault.lock_ignoring_poison()->emplace(std::move(*vault));
    std::string secret = R"({"imapPassword":"secret","smtp":{"mode":"sameAsImap"}})";
    // The disconnect test later checks that this entry is gone from the vault.
    ASSERT_TRUE(hub::channel_secret_put_json(**state_->vault.lock_ignoring_poison(), account, secret));
    // The notifier is set before any task is spawned, so the recorded events begin with the first
    // pass and the tests can compare them from the start.
    hub::hub_set_notifier(*state_, recorder_);
    (*hub::hub_channels_write(*state_))[account] =
        Json{{"channelAccountId", account}, {"kind", "email_imap"}, {"senderAddress", "alice@example.org"}};
    hub::email_sync_install(*state_);
    hub::channel_connector_install(*state_, std::make_shared<connectors::EmailConnector>(config(account, folder, smtp_port)));
  }

  // Returns once the task is started, not when a pass is done, so callers poll for results. The
  // state and the id go in as parameters and not as captures, because a coroutine keeps its
  // parameters in its own frame.
  void spawn(const std::string& account) {
    runtime_.block_on([](HubStateHandle s, std::string id) -> core::Task<void> {
      hub::runtime_spawn_task(s, std::move(id));
      co_return;
    }(state_, account));
  }

  // The "vadu://channel-state" events as "syncing" or "done", in order.
  std::vector<std::string> notices() {
    // Two passes one after the other read as syncing, done, syncing, done. Overlapping passes
    // would put two syncing entries side by side, which is what the tests look for.
    std::vector<std::string> out;
    for (const auto& [event, payload] : recorder_->events())
      if (event == "vadu://channel-state") out.push_back(payload["syncing"] == true ? "syncing" : "done");
    return out;
  }
  std::size_t count_of(std::string_view name) {
    std::size_t n = 0;
    for (const auto& [event, payload] : recorder_->events()) n += event == name ? 1 : 0;
    return n;
  }
  std::string debug_events() {
    std::string out;
    for (const auto& [event, payload] : recorder_->events())
      if (event == "vadu://channel-state") out += "\n" + payload.dump();
    return out;
  }
  std::vector<hub::SkippedRow> skipped_rows(const std::string& account) {
    // A store error looks like an empty list, so a polling caller keeps waiting and a direct check
    // fails on the size.
    return hub::store_skipped_list(*store_, account).value_or(std::vector<hub::SkippedRow>{});
  }
  std::string cursor_of(const std::string& account) {
    // Empty both when the read fails and when the account has no cursor yet.
    auto c = hub::store_sync_cursor_get(*store_, account);
    return c && *c ? **c : std::string();
  }

  static inline bool have_smtpd_ = false;
  static inline peer::TempDir* certs_ = nullptr;
  // Members are destroyed in reverse order: dir_ stands first so that it outlives the store and
  // state that keep files under it, and runtime_ outlives the state built on it.
  std::unique_ptr<peer::TempDir> dir_;
  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  std::shared_ptr<hub::SqliteHubStore> store_;
  HubStateHandle state_;
  std::shared_ptr<hub::mail_test::RecordingNotifier> recorder_ = std::make_shared<mail_test::RecordingNotifier>();
};

// One real bounce from OpenSMTPD for the Message-ID: its bytes, empty when none came.
std::string opensmtpd_bounce(const std::string& message_id) {
  pellacrest::test::TempDir work{"pellacrest-opensmtpd"};
  const std::string out = work.file("bounce.out");
  const std::string cmd = "/bin/bash " + peer::source_dir() + "/tests/peers/opensmtpd_bounce.sh " +
                          work.path().string() + " " + message_id + " >" + out + " 2>" + work.file("bounce.err");
  // The script's standard output carries the path of the bounce file on its first line. That file
  // is read before the function returns, while the work directory still exists.
  if (std::system(cmd.c_str()) != 0) return {};
  std::string path = peer::read_file(out);
  return peer::read_file(path.substr(0, path.find('\n')));
}

// Looks in both Maildir folders because a message moves from new to cur once a client has seen it.
// A missing folder sets ec and counts as no copies. The id must be written as in the header, angle
// brackets included.
int sent_copies_of(const Dovecot& d, const std::string& message_id) {
  int n = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d.maildir() / ".Sent" / sub, ec))
      if (peer::read_file(e.path().string()).find("Message-ID: " + message_id) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(EmailSyncPeer, BackgroundTaskStoresOnceRepliesAndSeesTheBounceNextPass) {
  REQUIRE_PEER(have_smtpd_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
  REQUIRE_PEER(fs::exists("/usr/sbin/smtpd") && ::geteuid() == 0,
               "OpenSMTPD /usr/sbin/smtpd (package opensmtpd), run as root");
  const std::string account = "ch_01JSYNCPEERE2E000000000000";
  const std::string folder = "SyncE2E";
  // UIDs 1 and 2 are readable mail, 3 is too large and 4 has no headers at all, so the pass must
  // end with two stored messages, two skipped rows and a cursor at last_uid=4. The sender of UID 1
  // is the address whose reply bounces later.
  pellacrest::testing::seed_folder(dovecot_, folder, 4, 5100, [](std::uint32_t uid, std::int64_t date) {
    switch (uid) {
      case 1: return person_mail("Nob <nosuchuser@far.test>", "Quote", "q1@far.test", date, "Could you send a quote?");
      case 2: return person_mail("Ann <ann@example.net>", "Lunch", "l1@example.net", date, "Lunch on Friday?");
      case 3: return oversized_mail(uid, date);
      default: return std::string("hello world");
    }
  });
  auto smtp = std::make_unique<peer::PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", peer::source_dir() + "/tests/peers/smtpd.py", "--record", (*dir_ / "rec"), "--tls",
      "starttls", "--cert", *certs_ / "smtp.crt", "--key", *certs_ / "smtp.key"});
  ASSERT_TRUE(smtp->ready());
  open_hub(account, folder, smtp->port());
  spawn(account);

  // The oversized body breaks the connection; later passes take the rest from the backfill.
  ASSERT_TRUE(wait_until(
      [&] { return stored_ids(*store_).size() == 2 && skipped_rows(account).size() == 2 &&
                   cursor_of(account) == "uidvalidity=5100;last_uid=4"; },
      60s))
      << cursor_of(account);
  for (const auto& id : stored_ids(*store_)) {
    auto m = hub::store_message_get(*store_, id).value();
    ASSERT_TRUE(m && m->route) << id << " " << (m ? hub::canonical_message_encode(*m) : std::string("none")) << debug_events();
    const std::string place(ai::json_enum(m->route->destination).name(m->route->destination));
    // Compares the column on disk with the route inside the stored message, so the two cannot
    // drift apart unnoticed.
    EXPECT_EQ(sqlite3_answer(store_path(), "SELECT place FROM messages WHERE id = '" + id + "'"), place);
    // A count of 1 shows that the passes after the broken connection did not process a stored
    // message again. A missing step makes at() throw, which also fails the test.
    const auto steps = step_counts(*store_, id);
    EXPECT_EQ(steps.at("fetched"), 1) << id;
    EXPECT_EQ(steps.at("parsed"), 1) << id;
    EXPECT_EQ(steps.at("triaged"), 1) << id;
    EXPECT_TRUE(hub::store_message_meta_get(*store_, id).value()->unread) << id;
  }
  // The wait above already saw two rows, so both indexes exist.
  const auto rows = skipped_rows(account);
  EXPECT_EQ(rows[0].provider_id, "3");
  EXPECT_EQ(rows[0].reason, "too_large");
  EXPECT_TRUE(rows[0].final);
  ASSERT_TRUE(rows[0].envelope);
  EXPECT_EQ(rows[0].envelope->subject, "the whole archive");
  EXPECT_EQ(rows[1].provider_id, "4");
  EXPECT_EQ(rows[1].reason, "unparsable");
  // Only lower bounds are checked, because how many events come depends on how the messages fall
  // into batches and passes.
  EXPECT_GE(count_of("vadu://messages"), 1u);
  EXPECT_GE(count_of("vadu://read-state"), 2u);

  // The reply goes out once and is filed in Sent.
  std::string quote_thread;
  // The thread id is given by the store, so it is found through the sender of the quote request.
  for (const auto& id : stored_ids(*store_)) {
    auto m = hub::store_message_get(*store_, id).value();
    if (m->sender_handle == "nosuchuser@far.test") quote_thread = m->thread_id;
  }
  ASSERT_FALSE(quote_thread.empty());
  auto draft = runtime_.block_on(
      hub::draft_add_part(state_, {{"threadKey", account + ":" + quote_thread}, {"text", "Here is the quote."}}));
  ASSERT_TRUE(draft) << draft.error().message;
  auto sent = runtime_.block_on(
      hub::draft_send(state_, {{"draftId", (*draft)["draft"]["draftId"]}, {"dispatchLock", "sync-reply-1"}}));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["sentCopy"], "stored");
  const std::string sent_id = (*sent)["message"]["id"];
  const std::string external = (*sent)["external_message_id"];
  // Here the id is searched as sent; for OpenSMTPD below it is normalized first.
  EXPECT_EQ(sent_copies_of(dovecot_, external), 1);
  // The SMTP peer numbers what it records, so a first file without a second means exactly one
  // delivery.
  EXPECT_TRUE(fs::exists((*dir_ / "rec") + "/msg-1.eml"));
  EXPECT_FALSE(fs::exists((*dir_ / "rec") + "/msg-2.eml"));

  // OpenSMTPD's bounce of it, dropped into the folder, makes it "bounced" on the next pass.
  const std::string bounce = opensmtpd_bounce(email_parser::normalize_message_id(external));
  ASSERT_FALSE(bounce.empty()) << "OpenSMTPD produced no bounce";
  // Indexes 5 to 5 deliver a single message behind the four seeded ones. The background task is
  // still running and finds it without being asked.
  pellacrest::testing::deliver(dovecot_, folder, 5, 5, [&](std::uint32_t, std::int64_t) { return bounce; });
  auto bounced = [&] {
    const auto states = recorder_->send_states();
    return std::count(states.begin(), states.end(), "bounced") > 0;
  };
  ASSERT_TRUE(wait_until(bounced, 30s));
  auto meta = hub::store_message_meta_get(*store_, sent_id).value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->send_state, hub::SendState::bounced);
  EXPECT_EQ(meta->bounced_recipient, "nosuchuser@far.test");
  EXPECT_EQ(meta->bounce_reason, "mailbox_not_found");
  const auto states = recorder_->send_states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "bounced"), 1);
  // The report itself is stored in a thread of its own and is not new mail to read.
  for (const auto& id : stored_ids(*store_)) {
    auto m = hub::store_message_get(*store_, id).value();
    // Other messages are passed over; only threads with the dsn: prefix hold a delivery report,
    // and each must point back to the reply.
    if (!m->thread_id.starts_with("dsn:")) continue;
    auto report = hub::store_message_meta_get(*store_, id).value();
    ASSERT_TRUE(report && report->bounce_of);
    EXPECT_EQ(report->bounce_of->message_id, sent_id);
    EXPECT_FALSE(report->unread);
  }
}

TEST_F(EmailSyncPeer, SyncNowDuringABackgroundPassAnswersAfterIt) {
  const std::string account = "ch_01JSYNCPEERNOW000000000000";
  const std::string folder = "SyncNow";
  // 400 messages make the pass long enough that its first stored batch is announced while the rest
  // is still to come.
  pellacrest::testing::seed_folder(dovecot_, folder, 400, 5200, pellacrest::testing::bulk_message);
  open_hub(account, folder);
  spawn(account);
  ASSERT_TRUE(wait_until([&] { return count_of("vadu://messages") >= 1; }, 30s));
  // One syncing without a done proves the pass is still under way. Without this check the test
  // could succeed with no pass to wait for.
  ASSERT_EQ(notices(), (std::vector<std::string>{"syncing"})) << "the background pass ended before sync now";

  auto now = runtime_.block_on(hub::sync_channel_now(state_, account));
  ASSERT_TRUE(now) << now.error().message;
  // The background pass had finished (its done notice) before this pass began.
  const auto seen = notices();
  // The background task may begin further passes meanwhile, so there can be more than four notices
  // and only the first four are compared.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"syncing", "done", "syncing", "done"}));
  // The background pass had already stored all 400 messages, so this one finds nothing new.
  EXPECT_EQ(now->new_count, 0u);
  EXPECT_TRUE(now->messages.empty());
  EXPECT_FALSE(now->has_more);
  EXPECT_EQ(stored_ids(*store_).size(), 400u);
}

TEST_F(EmailSyncPeer, DisconnectDuringAPassWaitsThenLeavesNothingAndEndsTheTask) {
  const std::string account = "ch_01JSYNCPEERGONE00000000000";
  const std::string folder = "SyncGone";
  pellacrest::testing::seed_folder(dovecot_, folder, 400, 5300, pellacrest::testing::bulk_message);
  open_hub(account, folder);
  spawn(account);
  ASSERT_TRUE(wait_until([&] { return count_of("vadu://messages") >= 1; }, 30s));
  ASSERT_EQ(notices(), (std::vector<std::string>{"syncing"})) << "the pass ended before the disconnect";

  auto gone = runtime_.block_on(hub::disconnect_channel(state_, account));
  ASSERT_TRUE(gone) << gone.error().message;
  // The pass ran to its end first.
  EXPECT_EQ(notices(), (std::vector<std::string>{"syncing", "done"}));
  EXPECT_FALSE(runtime_.is_running("hub/" + account));
  // Joins six counts with spaces into one answer. Whole tables are counted because this is the
  // only account in the store.
  const std::string tables = "SELECT (SELECT COUNT(*) FROM messages) || ' ' || (SELECT COUNT(*) FROM message_meta) || ' ' || "
                             "(SELECT COUNT(*) FROM sync_cursors) || ' ' || (SELECT COUNT(*) FROM skipped_messages) || ' ' || "
                             "(SELECT COUNT(*) FROM drafts) || ' ' || (SELECT COUNT(*) FROM dispatch_locks)";
  EXPECT_EQ(sqlite3_answer(store_path(), tables), "0 0 0 0 0 0");
  EXPECT_FALSE(hub::channel_secret_get(**state_->vault.lock_ignoring_poison(), account).value());
  EXPECT_EQ(peer::read_file(*dir_ / "channels.json"), "{}");

  // No pass follows.
  const std::size_t events = recorder_->events().size();
  // One second spans about five base pauses of 200 ms, enough for a task still alive to announce
  // another pass.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(recorder_->events().size(), events);
}

// Run only as the child of the test below: the account's background task over the store file,
// until it is killed.
TEST(EmailSyncKillDriver, DISABLED_SyncsUntilKilled) {
  // The kill test sets these variables for its child. Someone running the disabled tests by hand
  // has no directory set and stops at the check below.
  const char* dir = std::getenv("PELLACREST_SYNC_DRIVER_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string account = std::getenv("PELLACREST_SYNC_DRIVER_ACCOUNT");
  core::Runtime runtime{core::Runtime::Options{2, 4}};
  auto store = hub::hub_store_open(std::string(dir) + "/pellacrest-hub.sqlite", store_key());
  ASSERT_TRUE(store);
  auto state = hub_runtime_build(runtime, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
  state->sync.base_delay = 100ms;
  (*hub_channels_write(*state))[account] = Json{{"channelAccountId", account}, {"kind", "email_imap"}};
  connectors::ConnectorConfig c;
  c.imap = connectors::imap_session_config(
      account, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(std::getenv("PELLACREST_SYNC_DRIVER_PORT"))),
      connectors::MailCredentials::password("alice", "secret"), connectors::ImapSecurity::implicit_tls);
  c.imap.extra_ca_pem = peer::read_file(std::getenv("PELLACREST_SYNC_DRIVER_CA"));
  c.imap.timeout_ms = 20000;
  c.imap.folder = std::getenv("PELLACREST_SYNC_DRIVER_FOLDER");
  email_sync_install(*state);
  channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(c));
  runtime.block_on([](HubStateHandle s, std::string id) -> core::Task<void> {
    hub::runtime_spawn_task(s, std::move(id));
    // Keeps block_on from returning, so the process lives until SIGKILL ends it with no orderly
    // shutdown of store or task.
    co_await core::sleep_for(std::chrono::hours(1));
  }(state, account));
}

TEST_F(EmailSyncPeer, KilledDriverCatchUpStoresEachMessageOnceWithOneTrace) {
  const std::string account = "ch_01JSYNCPEERKILL00000000000";
  const std::string folder = "SyncKill";
  constexpr std::uint32_t kSeeded = 5;
  constexpr std::uint32_t kNew = 1200;
  // Number 605, in the middle of the catch-up, so messages on both sides of it must still come in.
  constexpr std::uint32_t kOversized = kSeeded + 600;
  pellacrest::testing::seed_folder(dovecot_, folder, kSeeded, 5400, pellacrest::testing::bulk_message);

  const std::vector<std::string> env = {"PELLACREST_SYNC_DRIVER_DIR=" + dir_->path(),
                                        "PELLACREST_SYNC_DRIVER_ACCOUNT=" + account,
                                        "PELLACREST_SYNC_DRIVER_PORT=" + std::to_string(dovecot_.imaps_port),
                                        "PELLACREST_SYNC_DRIVER_CA=" + (dovecot_.dir / "ca.pem").string(),
                                        "PELLACREST_SYNC_DRIVER_FOLDER=" + folder};
  // The child is this same test binary, started again with a filter that picks only the driver
  // test.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  auto driver = [&] {
    return pellacrest::testing::spawn_program(
        {exe, "--gtest_filter=EmailSyncKillDriver.DISABLED_SyncsUntilKilled", "--gtest_also_run_disabled_tests"}, env);
  };
  // Never a pid below 1: kill(-1) would reach every process of the user.
  auto kill_driver = [](pid_t pid) {
    // True only when a signal ended the child: a driver that left by itself, say after a failed
    // assertion, fails the test. Waiting for it also makes sure the process is gone before the
    // next one opens the store.
    if (pid <= 0) return false;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
  };
  const fs::path db = store_path();
  auto rows = [&] {
    // Anything but digits, such as an error text from sqlite3, becomes -1 and so never equals an
    // expected count.
    const std::string n = sqlite3_answer(db, "SELECT COUNT(*) FROM messages");
    return n.empty() || n.find_first_not_of("0123456789") != std::string::npos ? -1 : std::stol(n);
  };

  // The first sync, then the catch-up delivered after it.
  pid_t pid = driver();
  ASSERT_GT(pid, 0);
  // The cursor commits with the rows it covers: once it stands at the seeded mail, the first sync is done.
  ASSERT_TRUE(wait_until([&] { return sqlite3_answer(db, "SELECT cursor_value FROM sync_cursors") ==
                                      "uidvalidity=5400;last_uid=5"; }, 60s));
  ASSERT_TRUE(kill_driver(pid));
  ASSERT_EQ(rows(), kSeeded);
  // Delivers indexes 6 to 1205, of which 605 is the oversized one, while no driver is running.
  pellacrest::testing::deliver(dovecot_, folder, kSeeded + 1, kSeeded + kNew, [](std::uint32_t i, std::int64_t date) {
    return i == kOversized ? oversized_mail(i, date) : pellacrest::testing::bulk_message(i, date);
  });

  std::mt19937 random(std::random_device{}());
  // The range reaches from a driver that has barely started to one well into its batches. The seed
  // differs on each run, so the kills fall at different points.
  std::uniform_int_distribution<int> moment(150, 2500);
  for (int round = 0; round < 6; ++round) {
    pid = driver();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ASSERT_TRUE(kill_driver(pid)) << "round " << round;
  }
  // This last driver is left alone to finish whatever the six killed ones left undone.
  pid = driver();
  ASSERT_GT(pid, 0);
  // 5 + 1200 - 1 = 1204, since the oversized message becomes a skipped row and not a stored one.
  const long expected = kSeeded + kNew - 1;
  // All rows are there once the last batch's first writes commit, before its triage and trace;
  // only the cursor at the newest UID says that batch's final transaction committed too.
  const std::string top_cursor = "uidvalidity=5400;last_uid=" + std::to_string(kSeeded + kNew);
  const bool caught_up = wait_until(
      [&] {
        return sqlite3_answer(db, "SELECT cursor_value FROM sync_cursors") == top_cursor && rows() == expected &&
               sqlite3_answer(db, "SELECT COUNT(*) FROM skipped_messages WHERE reason = 'too_large'") == "1";
      },
      240s);
  // The driver is ended before the result is checked, so it does not outlive a failed test and no
  // longer writes while the store is opened below.
  kill_driver(pid);
  ASSERT_TRUE(caught_up) << rows() << " rows, cursor " << sqlite3_answer(db, "SELECT cursor_value FROM sync_cursors");

  auto store = hub::hub_store_open(db.string(), store_key());
  ASSERT_TRUE(store);
  store_ = *store;
  std::set<std::string> external_ids;
  for (const auto& id : stored_ids(*store_)) {
    auto m = hub::store_message_get(*store_, id).value();
    ASSERT_TRUE(m);
    // The insert reports false when the id is already in the set, which would mean one mail stored
    // twice under different store ids.
    EXPECT_TRUE(external_ids.insert(m->external_message_id).second) << m->external_message_id;
    // A kill after the batch committed but before its translation phase leaves that step out.
    auto steps = step_counts(*store_, id);
    // The index operator adds the step with count 0 when it is absent; the erase then removes it
    // in either case, leaving three steps to compare.
    EXPECT_LE(steps["translation_skipped"], 1) << id;
    steps.erase("translation_skipped");
    auto meta = hub::store_message_meta_get(*store_, id);
    EXPECT_EQ(steps, (std::map<std::string, int>{{"fetched", 1}, {"parsed", 1}, {"triaged", 1}}))
        << id << " " << m->subject.value_or("") << " triaged " << m->triage.has_value() << " meta "
        << (meta ? (*meta ? "present" : "missing") : meta.error().display());
  }
  EXPECT_EQ(external_ids.size(), static_cast<std::size_t>(expected));
  const auto skipped = skipped_rows(account);
  // The server numbers delivered mail as it finds it, so the UID is not the delivery index.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].reason, "too_large");
  ASSERT_TRUE(skipped[0].envelope);
  EXPECT_EQ(skipped[0].envelope->subject, "the whole archive");
}

}  // namespace
}  // namespace pellacrest::hub
