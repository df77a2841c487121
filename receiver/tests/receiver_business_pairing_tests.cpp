// Business pairing and the service client against the HTTPS stand-in of the organisation
// service (tests/peers/org_service.py, a test CA made with openssl): the stages, the bodies, the
// signature the service checks, what is stored; the scripted failures; the revoke of unpair; the
// reply cap; the hourly update loop. The deadline runs on a fake clock and sleeper.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "receiver/pairing/business/business_calls.hpp"
#include "receiver/pairing/business/business_pairing.hpp"
#include "receiver/pairing/http/service_http.hpp"
#include "receiver/pairing/links.hpp"
#include "receiver/pairing/updater/update_loop.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

using testing::ReceiverRig;
using ordered_json = nlohmann::ordered_json;
namespace peer = connectors::testing;

// The organisation id of the stand-in's default card (its key is the bytes 0..31).
std::string default_org_id() {
  core::Bytes vk;
  for (int i = 0; i < 32; ++i) vk.push_back(static_cast<std::uint8_t>(i));
  // The id is computed rather than written out: bytes 0, 1, ... 31 go through digest22 and get the
  // "bz_" prefix. The test of a claim without an organisation id compares the stored value with
  // this result.
  return "bz_" + digest22(vk);
}

bool python_cryptography() {
  return peer::run_command({"/usr/bin/python3", "-c", "import http.server, ssl, cryptography"}) == 0;
}

class OrgServicePeer : public ReceiverRig {
 protected:
  // The order matters. The base fixture comes first because the paths hang on it, the certificates
  // and the script must exist before the process that is handed their paths, and the port has to
  // be read before the receiver can be given its addresses.
  void SetUp() override {
    ReceiverRig::SetUp();
    REQUIRE_PEER(python_cryptography(), "/usr/bin/python3 with python3-cryptography (scripts/install-deps)");
    REQUIRE_PEER(peer::file_exists("/usr/bin/openssl"), "the openssl command (package openssl)");
    ASSERT_TRUE(peer::make_ca_and_leaf(certs_, "ca", "service", "IP:127.0.0.1"));
    script(ordered_json::object());
    start_service();
    ASSERT_TRUE(service_->ready());
    // The port is taken from the running process, so this has to follow the ready() check. Both
    // the API base and the update URL in the tests are built from origin_.
    origin_ = "https://127.0.0.1:" + std::to_string(service_->port());

    ReceiverStartParams p;
    p.data_dir = data_dir();
    p.default_save_folder = save_dir().string();
    p.app_version = "0.1.0";
    p.runtime = &runtime_;
    p.service = ServiceConfig{origin_ + "/api", "wss://127.0.0.1:9/relay", "prod", origin_,
                              std::filesystem::path(certs_ / "ca.crt")};
    p.key_store = std::make_unique<platform::FakeKeyStore>();
    p.seams.system_languages = [] { return std::vector<std::string>{"en"}; };
    rx_ = receiver_start(std::move(p));
    shell_ = std::make_shared<testing::RecordingShell>();
    receiver_set_shell(*rx_, shell_);
    receiver_log_flush(*rx_, log_dir());

    // The real clients, with the poll pause and the deadline shortened so a fault ends quickly.
    auto clients = std::make_shared<ReceiverHttpClients>(receiver_http_clients(&runtime_, certs_ / "ca.crt"));
    clients->pairing_deadline_ms = 20000;
    // The requested pause is ignored and each one costs about 1 ms, so a pairing that polls three
    // times does not wait out the real 2 s steps. The deadline above still bounds a pairing that
    // would otherwise go on polling.
    clients->sleeper = [](std::int64_t) -> core::Task<void> { co_await core::sleep_for(std::chrono::milliseconds(1)); };
    receiver_http_clients_install(*rx_, clients);
  }
  void TearDown() override {
    // The service process and the runtime end before the base fixture cleans up, because the
    // receiver was started with a pointer to runtime_, and the process works on files under root_.
    service_.reset();
    runtime_.stop();
    ReceiverRig::TearDown();
  }

  void start_service() {
    // The record and script paths must stay the same as those in script(), requests() and
    // forget_requests(); these files are how the tests and the process exchange data.
    service_ = std::make_unique<peer::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", peer::source_dir() + "/tests/peers/org_service.py", "--cert", certs_ / "service.crt",
        "--key", certs_ / "service.key", "--record", (root_ / "requests.jsonl").string(), "--script",
        (root_ / "script.json").string()});
  }
  void script(const ordered_json& s) {
    // A default-constructed ordered_json is null and would be dumped as "null". It is written as
    // an empty object instead, so a table entry with {} as its script means no scripted replies.
    testing::spit(root_ / "script.json", s.is_null() ? std::string("{}") : s.dump());
  }

  std::vector<ordered_json> requests() const {
    // The whole record is parsed again on each call, one JSON object per line, in the order the
    // requests were recorded. Tests that expect no traffic rely on a removed record reading as
    // empty text, which gives an empty vector.
    std::vector<ordered_json> out;
    std::istringstream in(testing::slurp(root_ / "requests.jsonl"));
    std::string line;
    while (std::getline(in, line)) out.push_back(ordered_json::parse(line));
    return out;
  }
  std::vector<ordered_json> requests_to(std::string_view suffix) const {
    std::vector<ordered_json> out;
    for (auto& r : requests()) {
      // The match is on the end of the path, so "/api/receivers" finds registrations but not
      // "/api/receivers/rc_test1/poll".
      if (r["path"].get<std::string>().ends_with(suffix)) out.push_back(r);
    }
    return out;
  }
  // Header names are case-insensitive in HTTP, so the comparison folds ASCII case. The first match
  // wins, and a missing header gives nullopt, which differs from one sent with an empty value.
  static std::optional<std::string> header(const ordered_json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
      if (core::iequals_ascii(h[0].get<std::string>(), name)) return h[1].get<std::string>();
    }
    return std::nullopt;
  }
  // Removing a file that does not exist is not an error for std::filesystem::remove, so this may
  // be called before the first request. The service has to create the record again for the next
  // one.
  void forget_requests() { std::filesystem::remove(root_ / "requests.jsonl"); }

  StoredIdentity identity() {
    // The identity is returned by value, so the caller holds its own copy once the lock is gone.
    auto inner = rx_->inner.lock();
    return (*inner)->store.secrets->identity;
  }

  // Runs one pairing to its end, as pairBusiness starts it.
  void pair(std::string handle_text, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    {
      // The same flag goes into the shared state and into the task's parameters. The block ends
      // the lock before identity() takes it again below and before the task runs, which needs the
      // state as well.
      auto inner = rx_->inner.lock();
      (*inner)->pairing_cancel = cancel;
    }
    BusinessPairingParams params{origin_ + "/api", "prod", std::move(handle_text), "Front desk", identity(), cancel};
    runtime_.block_on(business_pairing_task(rx_, std::move(params)));
  }

  PairingState pairing() {
    auto inner = rx_->inner.lock();
    return (*inner)->pairing;
  }
  // The stages the window was shown, repeats folded.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& d : shell_->data_of("ui state")) {
      const std::string stage = d["pairing"]["stage"];
      // Just neighbouring repeats are folded: polling, polling, claimed becomes polling, claimed.
      // A stage that came back after another one would be listed twice and so show up in the
      // comparison.
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }
  std::vector<ordered_json> log_of(std::string_view event) {
    // The flush has to come before reading, or lines still waiting to be written would be missed.
    // Nothing clears the log, so the counts cover the test from its start.
    receiver_log_flush(*rx_, log_dir());
    std::vector<ordered_json> out;
    for (const auto& l : log_lines()) {
      if (l["event"] == event) out.push_back(l);
    }
    return out;
  }
  bool stored_nothing() {
    // A pairing stores in two places, the configuration and the sealed secrets, and both must be
    // untouched for a failure to count as leaving nothing behind.
    auto inner = rx_->inner.lock();
    return !(*inner)->store.config.paired && !(*inner)->store.secrets->device_token;
  }

  core::Runtime runtime_{core::Runtime::Options{2, 2}};
  peer::TempDir certs_;
  std::unique_ptr<peer::PeerProcess> service_;
  std::string origin_;
};

// The poll script covers three outcomes in turn: 202 is still pending, 500 is a passing fault that
// does not end the pairing, and 200 with a token is the claim.
TEST_F(OrgServicePeer, PairsThroughEveryStageAndStoresTheClaim) {
  const std::string bz = "bz_0123456789abcdefABCD_-";
  script({{"poll",
           {{{"status", 202}},
            {{"status", 500}, {"body", {{"error", "busy"}}}},
            {{"status", 200}, {"body", {{"token", "rc_srv9.opaque-part"}, {"bz", bz}}}}}}});
  // The input has outer spaces, a link around the handle, capitals and a query. The lookup path
  // and the stored configuration below both show it reduced to "acme".
  pair("  https://127.0.0.1/b/ACME?from=mail ");

  EXPECT_EQ(stages(), (std::vector<std::string>{"provisioning", "code", "polling", "claimed", "handoff"}));
  const auto state = pairing();
  EXPECT_EQ(state.stage, "handoff");
  // Registration gave rc_test1, which the poll paths below still use. The token
  // "rc_srv9.opaque-part" then replaces it with the part before the dot, and that is the id shown
  // and stored.
  EXPECT_EQ(state.receiverId, "rc_srv9");
  EXPECT_EQ(state.code, "K7Q2-9XPM");
  EXPECT_EQ(state.expiresAt, 1900000000000u);

  const auto sent = requests();
  // One lookup, one registration and three polls make five. The size is asserted because the lines
  // below index into the vector.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], "/api/p/b/acme");
  EXPECT_EQ(header(sent[0], "accept"), "application/json");

  const StoredIdentity id = identity();
  EXPECT_EQ(sent[1]["path"], "/api/receivers");
  EXPECT_EQ(header(sent[1], "content-type"), "application/json");
  // The body is recorded as text, so this compares the exact bytes with what business_register
  // builds from the same address, name and identity.
  EXPECT_EQ(sent[1]["body"], *business_register(origin_ + "/api", "Front desk", id)->body);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(sent[i]["path"], "/api/receivers/rc_test1/poll");
    EXPECT_EQ(sent[i]["signature_ok"], true) << i;
    // The signature is lifted out of the body and put back into the expected text, so the
    // comparison fixes the order and form of the fields. Whether it verifies is the service's own
    // finding in signature_ok.
    const std::string signature = ordered_json::parse(sent[i]["body"].get<std::string>())["signature"];
    EXPECT_EQ(sent[i]["body"], "{\"receiverId\":\"rc_test1\",\"pk\":\"" + id.sealing.public_key +
                                   "\",\"signature\":\"" + signature + "\",\"code\":\"K7Q2-9XPM\"}");
  }

  const auto config = ordered_json::parse(testing::slurp(data_dir() / "receiver-config.json"));
  EXPECT_EQ(config["paired"], (ordered_json{{"mode", "business"},
                                            {"receiverId", "rc_srv9"},
                                            {"org", bz},
                                            {"handle", "acme"},
                                            {"claimCode", "K7Q2-9XPM"}}));
  {
    auto inner = rx_->inner.lock();
    ASSERT_TRUE((*inner)->store.secrets->device_token.has_value());
    EXPECT_EQ((*inner)->store.secrets->device_token->str(), "rc_srv9.opaque-part");
    EXPECT_FALSE((*inner)->pairing_cancel);  // the task took its flag out
  }
  const std::string sealed = testing::slurp(data_dir() / "receiver-secrets.bin");
  EXPECT_TRUE(sealed.starts_with("rsec1:"));
  // The search is for the part of the token after the dot, which would appear here if the secrets
  // file held the token in plain text.
  EXPECT_EQ(sealed.find("opaque-part"), std::string::npos);
  EXPECT_EQ(shell_->calls_matching("reload").size(), 1u);
  EXPECT_EQ(log_of("pairing.claimed").size(), 1u);
  EXPECT_TRUE(log_of("pairing.failed").empty());
}

TEST_F(OrgServicePeer, WithoutBzTheOrganisationIdComesFromTheCard) {
  // This reply has no bz, so the organisation id has to be derived from the key on the looked-up
  // card. The token starts with its dot, so the receiver id falls back to the one from
  // registration.
  script({{"poll", {{{"status", 200}, {"body", {{"token", ".only-a-signature"}}}}}}});
  pair("acme");
  EXPECT_EQ(pairing().stage, "handoff");
  const auto config = ordered_json::parse(testing::slurp(data_dir() / "receiver-config.json"));
  EXPECT_EQ(config["paired"]["org"], default_org_id());
  EXPECT_EQ(config["paired"]["receiverId"], "rc_test1");  // the token's id part is empty
}

// The cases share one service and one receiver, so each also shows that the previous failure left
// nothing that disturbs the next. Failures up to registration end in "error" with a text for the
// window; failures while polling end in "expired" without one.
TEST_F(OrgServicePeer, ScriptedFailures) {
  struct Case {
    const char* name;
    std::string handle;
    ordered_json script;
    std::string stage;
    std::optional<std::string> error;  // the window's text
    // Shows how far the pairing got: 0 if it stopped at the handle or the lookup, 1 if the
    // registration was sent.
    std::size_t registers;
  };
  const std::string lookup_text = "Could not find that organisation. Check the handle and the internet connection.";
  const std::string generic = "Something went wrong.";
  // The limits are tested one step over: a token of 513 characters against 512, and an id of 65
  // against 64, where the id is the part before the dot in the token. "a+b/" uses the two
  // characters that differ between plain base64 and base64url.
  const std::vector<Case> cases = {
      {"no handle", "acme.example", {}, "error", "That is not a valid organisation handle.", 0},
      {"lookup 404", "acme", {{"lookup", {{"status", 404}, {"body", {{"error", "no"}}}}}}, "error", lookup_text, 0},
      {"a person's card", "acme",
       {{"lookup", {{"status", 200}, {"body", {{"kind", "person"}, {"vk", "AAAA"}}}}}}, "error", lookup_text, 0},
      {"card key not base64url", "acme",
       {{"lookup", {{"status", 200}, {"body", {{"kind", "business"}, {"vk", "a+b/"}}}}}}, "error", lookup_text, 0},
      {"register without expiresAt", "acme",
       {{"register", {{"status", 200}, {"body", {{"receiverId", "rc_1"}, {"code", "C"}}}}}}, "error", generic, 1},
      {"register id with a line feed", "acme",
       {{"register", {{"status", 200}, {"body", {{"receiverId", "rc\n1"}, {"code", "C"}, {"expiresAt", 1}}}}}},
       "error", generic, 1},
      {"register 500", "acme", {{"register", {{"status", 500}}}}, "error", generic, 1},
      {"poll 403", "acme", {{"poll", {{{"status", 403}}}}}, "expired", std::nullopt, 1},
      {"poll 404 after pending", "acme", {{"poll", {{{"status", 204}}, {{"status", 404}}}}}, "expired", std::nullopt, 1},
      {"token with a line feed", "acme",
       {{"poll", {{{"status", 200}, {"body", {{"token", "rc_1.a\nx-evil: 1"}}}}}}}, "expired", std::nullopt, 1},
      {"empty token", "acme", {{"poll", {{{"status", 200}, {"body", {{"token", ""}}}}}}}, "expired", std::nullopt, 1},
      {"token over 512", "acme", {{"poll", {{{"status", 200}, {"body", {{"token", std::string(513, 't')}}}}}}},
       "expired", std::nullopt, 1},
      {"empty bz", "acme", {{"poll", {{{"status", 200}, {"body", {{"token", "rc_1.t"}, {"bz", ""}}}}}}}, "expired",
       std::nullopt, 1},
      {"short bz", "acme", {{"poll", {{{"status", 200}, {"body", {{"token", "rc_1.t"}, {"bz", "bz_x"}}}}}}},
       "expired", std::nullopt, 1},
      {"derived id over 64", "acme",
       {{"poll", {{{"status", 200}, {"body", {{"token", std::string(65, 'r') + ".t"}}}}}}}, "expired", std::nullopt, 1},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    // The record is dropped before the pairing starts, so the counts below belong to this case
    // alone, unlike the log count, which grows by one with each case.
    forget_requests();
    script(c.script);
    pair(c.handle);
    const auto state = pairing();
    EXPECT_EQ(state.stage, c.stage) << c.name;
    // An unset error must compare equal to nullopt, so the "expired" cases also prove that the
    // text of an earlier "error" case was cleared.
    EXPECT_EQ(state.error, c.error) << c.name;
    EXPECT_EQ(requests_to("/api/receivers").size(), c.registers) << c.name;
    // The dot makes this handle invalid, and it must be refused before even the lookup is sent.
    if (c.handle == "acme.example") {
      EXPECT_TRUE(requests().empty()) << c.name;
    }
    EXPECT_TRUE(stored_nothing()) << c.name;
    // The log's key allow-list keeps the event but not its stage.
    EXPECT_EQ(log_of("pairing.failed").size(), ++failures) << c.name;
  }
  EXPECT_TRUE(shell_->calls_matching("reload").empty());
  EXPECT_TRUE(log_of("pairing.claimed").empty());
}

TEST_F(OrgServicePeer, CancelDuringASleepEndsQuietly) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto clients = std::make_shared<ReceiverHttpClients>(*receiver_http_clients_get(*rx_));
  // The sleeper plays the canceller: it raises the flag during the first pause, after one poll was
  // answered as pending. The task must notice the flag when the pause returns, before a second
  // poll.
  clients->sleeper = [cancel](std::int64_t) -> core::Task<void> {
    cancel->store(true);
    co_return;
  };
  receiver_http_clients_install(*rx_, clients);
  pair("acme", cancel);

  EXPECT_EQ(requests_to("/poll").size(), 1u);
  EXPECT_EQ(pairing().stage, "polling");  // left to the canceller
  EXPECT_TRUE(log_of("pairing.failed").empty());
  EXPECT_TRUE(log_of("pairing.claimed").empty());
  EXPECT_TRUE(stored_nothing());
}

TEST_F(OrgServicePeer, RevokeOfUnpair) {
  const auto clients = receiver_http_clients_get(*rx_);
  // The result has three values: true when the device counts as released, false when the attempt
  // failed, and nullopt when there is nothing to release.
  const auto release = [&](std::optional<std::string> mode, std::optional<std::string> id,
                           std::optional<std::string> token) {
    std::optional<SecretText> secret;
    if (token) secret = SecretText(*token);
    return runtime_.block_on(
        business_server_release(clients, origin_ + "/api", std::move(mode), std::move(id), std::move(secret)));
  };

  EXPECT_EQ(release("business", "rc/1", "rc_1.tok"), std::optional<bool>(true));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  // The slash in the id must be escaped as %2F, or it would split the path into a further segment.
  // The device header below carries the same id unescaped.
  EXPECT_EQ(sent[0]["path"], "/api/receivers/rc%2F1/revoke");
  EXPECT_EQ(sent[0]["body"], "{}");
  EXPECT_EQ(header(sent[0], "content-type"), "application/json");
  EXPECT_EQ(header(sent[0], "x-pellacrest-device"), "rc/1");
  EXPECT_EQ(header(sent[0], "x-pellacrest-device-token"), "rc_1.tok");

  // 401 and 404 count as released just like a success, while 403 and 500 do not.
  const std::pair<int, bool> statuses[] = {{204, true}, {401, true}, {404, true}, {403, false}, {500, false}};
  for (const auto& [status, released] : statuses) {
    script({{"revoke", {{"status", status}}}});
    EXPECT_EQ(release("business", "rc_1", "rc_1.tok"), std::optional<bool>(released)) << status;
  }

  // Clearing the record here lets the check further down cover six calls: four with the wrong mode
  // or a missing value, which give nullopt, and two with line breaks, which give false.
  forget_requests();
  EXPECT_EQ(release("personal", "rc_1", "rc_1.tok"), std::nullopt);
  EXPECT_EQ(release(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(release("business", std::nullopt, "rc_1.tok"), std::nullopt);
  EXPECT_EQ(release("business", "rc_1", std::nullopt), std::nullopt);
  // Stored values that would break the headers are never sent.
  EXPECT_EQ(release("business", "rc\n1", "rc_1.tok"), std::optional<bool>(false));
  EXPECT_EQ(release("business", "rc_1", "rc_1.tok\r\nx: y"), std::optional<bool>(false));
  EXPECT_TRUE(requests().empty());

  service_.reset();  // nobody answers any more
  // With the process gone the connection itself fails, and that is reported as false, not as
  // nullopt, since there was something to release.
  EXPECT_EQ(release("business", "rc_1", "rc_1.tok"), std::optional<bool>(false));
}

TEST_F(OrgServicePeer, ClientCapsRepliesAndRefusesOtherMethods) {
  const auto clients = receiver_http_clients_get(*rx_);
  ServiceHttpClient& client = *clients->pairing;
  const auto send = [&](ServiceRequest request) { return runtime_.block_on(client.send(std::move(request))); };
  const std::string url = origin_ + "/download/latest.json";

  // The cap is inclusive: a body of exactly kServiceMaxResponseBytes arrives whole, and one byte
  // more gives too_large instead of a shortened body.
  script({{"latest", {{"status", 200}, {"raw", std::string(kServiceMaxResponseBytes, 'x')}}}});
  auto exact = send(http_get_json(url));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.size(), kServiceMaxResponseBytes);
  script({{"latest", {{"status", 200}, {"raw", std::string(kServiceMaxResponseBytes + 1, 'x')}}}});
  auto over = send(http_get_json(url));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ServiceSendError::too_large);

  forget_requests();
  auto put = send(http_json_request("PUT", url, "{}"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), ServiceSendError::bad_method);
  // The empty record shows that the method is refused in the client, before anything goes out.
  EXPECT_TRUE(requests().empty());

  script({{"latest", {{"status", 503}, {"body", {{"error", "down"}}}}}});
  auto json = runtime_.block_on(receiver_http_send_json(client, url));
  ASSERT_FALSE(json.has_value());
  // The status is judged before the body: the 503 reply carries valid JSON and still ends as an
  // error. A 200 that does not parse gives "invalid_json" below.
  EXPECT_EQ(json.error(), "status 503");
  script({{"latest", {{"status", 200}, {"raw", "not json"}}}});
  EXPECT_EQ(runtime_.block_on(receiver_http_send_json(client, url)).error(), "invalid_json");
  script({{"latest", {{"status", 200}, {"body", {{"version", "1"}}}}}});
  EXPECT_EQ(runtime_.block_on(receiver_http_send_json(client, url))->at("version"), "1");

  // Without the test CA the service's certificate is not trusted.
  auto untrusting = receiver_http_client_new(kPairingClientTimeoutMs, &runtime_, std::nullopt);
  EXPECT_EQ(runtime_.block_on(receiver_http_send_json(*untrusting, url)).error(), "network");
  auto standby = service_http_client_standby();
  auto refused = runtime_.block_on(standby->send(http_get_json(url)));
  ASSERT_FALSE(refused.has_value());
  // The service is still running at this URL, so the transport error comes from the standby client
  // itself.
  EXPECT_EQ(refused.error(), ServiceSendError::transport);
}

// The clock hook is given a plain function, which cannot capture test state, so the time lives at
// namespace scope. It is atomic because the loop's sleeper advances it while the clock function
// reads it.
std::atomic<std::int64_t> fake_now{0};
std::int64_t fake_clock() { return fake_now.load(); }

// An empty type of its own, thrown by the sleeper to leave a loop that does not return.
// EXPECT_THROW names it, so a different exception fails the test.
struct LoopEnd {};

TEST_F(OrgServicePeer, TheHourlyLoopChecksOncePerDay) {
  fake_now = 1'800'000'000'000;
  core::set_clock_source_for_testing(&fake_clock);
  script({{"latest", {{"status", 200}, {"body", {{"version", "0.2.0"}}}}}});
  auto sleeps = std::make_shared<std::vector<std::int64_t>>();
  auto clients = std::make_shared<ReceiverHttpClients>(*receiver_http_clients_get(*rx_));
  clients->sleeper = [sleeps](std::int64_t ms) -> core::Task<void> {
    sleeps->push_back(ms);
    // The 25th sleep throws before the clock moves, so the time advances 24 times by 3,600,000 ms,
    // exactly 86,400,000 ms or one day. The second check is therefore made after the 24th sleep.
    if (sleeps->size() == 25) throw LoopEnd{};
    fake_now += ms;
    co_return;
  };
  receiver_http_clients_install(*rx_, clients);

  EXPECT_THROW(runtime_.block_on(update_check_loop(rx_)), LoopEnd);
  // The clock source outlives this test's objects, so the fake is taken out again before later
  // tests run. EXPECT_THROW does not leave the test on failure, so this line is still reached.
  core::set_clock_source_for_testing(nullptr);
  // Checks at the start and 24 h later; the 23 wake-ups between send nothing.
  EXPECT_EQ(requests_to("/download/latest.json").size(), 2u);
  EXPECT_EQ(sleeps->size(), 25u);
  EXPECT_EQ(sleeps->front(), 3600000);
  auto inner = rx_->inner.lock();
  ASSERT_TRUE((*inner)->update.available.has_value());
  // The offered 0.2.0 is newer than the app_version 0.1.0 given in SetUp, so it is kept as
  // available.
  EXPECT_EQ((*inner)->update.available->version, "0.2.0");
}

// ---- the deadline, on fake clients, clock and sleeper ----

class ScriptedClient final : public ServiceHttpClient {
 public:
  // The reply is chosen by URL: a card for the lookup, a code for the registration, and 202 for
  // whatever remains, which is the polls. Since no poll is answered with a token, the pairing can
  // end by its deadline but not by a claim.
  core::Task<std::expected<ServiceResponse, ServiceSendError>> send(ServiceRequest request) override {
    ++sent;
    if (request.url.find("/p/b/") != std::string::npos)
      co_return ServiceResponse{200, R"({"kind":"business","vk":"AAAA"})"};
    if (request.url.ends_with("/receivers"))
      co_return ServiceResponse{200, R"({"receiverId":"rc_1","code":"C","expiresAt":5})"};
    ++polls;
    co_return ServiceResponse{202, ""};
  }
  int sent = 0;
  int polls = 0;
};

// A separate fixture without the child process, so these tests do not depend on Python or openssl.
class PairingDeadline : public ReceiverRig {};

TEST_F(PairingDeadline, ExpiresFifteenMinutesAfterRegistering) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  start();
  receiver_log_flush(*rx_, log_dir());
  auto client = std::make_shared<ScriptedClient>();
  auto now = std::make_shared<std::int64_t>(1'000'000);
  // Built from the defaults, not from the real clients, so pairing_deadline_ms keeps its default,
  // which is what the test measures.
  auto clients = std::make_shared<ReceiverHttpClients>();
  clients->pairing = client;
  clients->second = client;
  clients->update = client;
  // Time moves only when the sleeper adds its pause, so fifteen minutes pass without waiting and
  // the number of polls is exact.
  clients->clock = [now] { return *now; };
  clients->sleeper = [now](std::int64_t ms) -> core::Task<void> {
    *now += ms;
    co_return;
  };
  receiver_http_clients_install(*rx_, clients);

  StoredIdentity id;
  {
    auto inner = rx_->inner.lock();
    id = (*inner)->store.secrets->identity;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  BusinessPairingParams params{"https://127.0.0.1:9/api", "prod", "acme", "Desk", std::move(id), cancel};
  runtime.block_on(business_pairing_task(rx_, std::move(params)));

  // Polls at 0, 2 s, ..., 898 s; the sleep that reaches 900 s ends it.
  EXPECT_EQ(client->polls, 450);
  // 450 pauses of 2,000 ms make 900,000 ms. The lookup and the registration take no fake time, so
  // the deadline counts from 1,000,000. The scripted expiresAt of 5 lies below that start and
  // still does not end the polling.
  EXPECT_EQ(*now, 1'000'000 + 900'000);
  {
    auto inner = rx_->inner.lock();
    EXPECT_EQ((*inner)->pairing.stage, "expired");
    EXPECT_EQ((*inner)->pairing.code, "C");
  }
  receiver_log_flush(*rx_, log_dir());
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The failure must be the last line, so nothing may be logged after it. The emptiness check
  // above is needed because back() on an empty vector is undefined.
  EXPECT_EQ(lines.back()["event"], "pairing.failed");
}

TEST_F(PairingDeadline, StandbyClientsFailTheLookup) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  start();
  auto clients = std::make_shared<ReceiverHttpClients>(receiver_http_clients(&runtime, std::nullopt));
  // Only the pairing client is swapped. Its transport error must end at the lookup, with the same
  // text the window shows for an unknown handle.
  clients->pairing = service_http_client_standby();
  receiver_http_clients_install(*rx_, clients);
  StoredIdentity id;
  {
    auto inner = rx_->inner.lock();
    id = (*inner)->store.secrets->identity;
  }
  BusinessPairingParams params{"https://127.0.0.1:9/api", "prod", "acme", "Desk", std::move(id),
                               std::make_shared<std::atomic<bool>>(false)};
  runtime.block_on(business_pairing_task(rx_, std::move(params)));
  auto inner = rx_->inner.lock();
  EXPECT_EQ((*inner)->pairing.stage, "error");
  EXPECT_EQ((*inner)->pairing.error,
            "Could not find that organisation. Check the handle and the internet connection.");
}

}  // namespace
}  // namespace pellacrest::receiver
