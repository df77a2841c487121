// On-site start and stop over a receiver on temporary folders: the organisation step against a
// scripted service, the card's acceptance rules, the refusals of the start, the port held by
// another program, a restart, two starts at once, a stop during a start's fetch, the hourly
// refresh, the maintenance tick and the engine's loopback legs.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "receiver/bridge/ui_bridge.hpp"
#include "receiver/onsite/api/org_refresh.hpp"
#include "receiver/onsite/hub/ids.hpp"
#include "receiver/onsite/server/onsite_start.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"
#include "receiver/pairing/http/service_http.hpp"
#include "receiver/runners.hpp"
#include "receiver/store/org_cache_file.hpp"
#include "receiver/system/system_ops.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/loopback_connect.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverRig;
namespace fs = std::filesystem;

// As unpadded base64url, 87 characters carry 522 bits, which is 65 bytes and 2 spare bits. The
// spare bits of a final "V" are not zero, so this key decodes only because the decoder drops them.
const std::string kVk(87, 'V');
const std::string kPk(1623, 'P');
const std::string kApi = "https://svc.test/api";
constexpr std::int64_t kNow = 1742814000000;
const std::string kLkDesk = "lk_" + std::string(22, 'd');
const std::string kLkOld = "lk_" + std::string(22, 'o');

// Builds a card that the organisation step accepts, then applies the changes one by one. A null
// value removes its field and any other value replaces or adds one, so a test for a missing field
// passes null, as in {"gen", nullptr}.
Json card(const Json& changes = Json::object()) {
  Json c = {{"kind", "business"}, {"name", "Acme"}, {"vk", kVk}, {"pk", kPk}, {"gen", 3}, {"sig", "sig-1"}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) c.erase(key);
    else c[key] = value;
  }
  return c;
}

// Goes through the same conversion as a fetched card, so the organisation id and policy are
// derived and not written by hand. It checks with EXPECT because ASSERT cannot be used in a
// function that returns a value; pass only values the conversion accepts.
OrgCache cache_at(std::int64_t fetched_at, std::string name = "Acme") {
  auto cache = org_cache_from_card(card({{"name", name}}), "acme", fetched_at);
  EXPECT_TRUE(cache);
  return *cache;
}

// The organisation service as the start sees it: answers by URL (a missing URL is 404, a null
// answer a failed send), after an optional delay.
class FakeOrgService final : public ServiceHttpClient {
 public:
  // Records the URL before any delay, so a test can see through sent() that a request is in
  // progress. The answer is copied while the mutex is held, so a later set() does not change a
  // reply that is already waiting.
  core::Task<std::expected<ServiceResponse, ServiceSendError>> send(ServiceRequest request) override {
    std::chrono::milliseconds delay;
    std::optional<Json> answer;
    // Two separate states are needed: a URL absent from the map gives 404, while a URL mapped to
    // nullopt gives a transport error. An empty answer alone could not tell them apart.
    bool known = false;
    {
      std::lock_guard lock(mutex);
      urls.push_back(request.url);
      delay = this->delay;
      if (auto it = answers.find(request.url); it != answers.end()) {
        known = true;
        answer = it->second;
      }
    }
    // The lock's scope has ended here. Holding the mutex across the suspension would block sent()
    // and set() for the whole delay, and the coroutine could resume on a thread that does not own
    // the mutex.
    if (delay > 0ms) co_await core::sleep_for(delay);
    if (!known) co_return ServiceResponse{404, "{}"};
    if (!answer) co_return std::unexpected(ServiceSendError::transport);
    co_return ServiceResponse{200, answer->dump()};
  }
  void set(const std::string& url, std::optional<Json> answer) {
    std::lock_guard lock(mutex);
    answers[url] = std::move(answer);
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return urls;
  }
  std::mutex mutex;
  std::map<std::string, std::optional<Json>> answers;
  std::vector<std::string> urls;
  // Read under the mutex but assigned directly by tests, so set it before starting the work that
  // sends requests.
  std::chrono::milliseconds delay{0};
};

// "AQ" is 000000 010000: the first eight bits give the byte 1 and four zero bits remain. "AR" ends
// in 010001, so it gives the same byte with a spare bit set. A lone "A" has six bits, too few for
// a byte. Padding, the standard alphabet's "+" and "/", and spaces are all refused.
TEST(OnsiteOrgCard, Base64urlDecodeDropsSpareBitsAndRefusesOtherAlphabets) {
  struct Case {
    std::string text;
    std::optional<core::Bytes> bytes;
  };
  const Case cases[] = {{"", core::Bytes{}},
                        {"AQ", core::Bytes{1}},
                        {"AR", core::Bytes{1}},  // spare bits set
                        {"AQID", core::Bytes{1, 2, 3}},
                        {"AQ==", std::nullopt},
                        {"A+", std::nullopt},
                        {"A/", std::nullopt},
                        {"A", std::nullopt},
                        {"AQ I", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
  EXPECT_EQ(base64url_decode(kVk)->size(), 65u);
}

// Trailing slashes of the base are dropped, however many there are. A slash inside the handle
// becomes %2F, so it cannot add a path segment, and a non-ASCII character is escaped byte by byte:
// é is C3 A9 in UTF-8.
TEST(OnsiteOrgCard, CardPathsEncodeHandleAndSlug) {
  EXPECT_EQ(org_card_url("https://svc.test/api//", "a b/\xC3\xA9"), "https://svc.test/api/p/b/a%20b%2F%C3%A9");
  EXPECT_EQ(org_card_url(kApi, "acme", "desk 1"), kApi + "/p/b/acme/desk%201");
}

TEST(OnsiteOrgCard, RefusedCardsAndTheCacheOfAGoodOne) {
  // Each entry breaks one rule: the kind, a generation that is missing, fractional or text, a key
  // outside unpadded base64url, a key that is not text, a missing signature, and a card that is
  // not an object.
  const Json refused[] = {card({{"kind", "personal"}}), card({{"gen", nullptr}}), card({{"gen", 1.5}}),
                          card({{"gen", "3"}}),         card({{"vk", "AQ=="}}),   card({{"vk", "A+B"}}),
                          card({{"pk", 7}}),            card({{"sig", nullptr}}), Json::array()};
  for (const auto& c : refused) EXPECT_FALSE(org_cache_from_card(c, "acme", kNow)) << c.dump();

  // The name is removed here, so the handle passed beside the card has to stand in for it.
  auto cache = org_cache_from_card(card({{"name", nullptr}, {"accepts", {{"voice", false}}}, {"hoursMode", "soft"}}),
                                   "acme", kNow);
  ASSERT_TRUE(cache);
  // The id is hashed from the decoded key bytes and not from the text, so two spellings that
  // differ only in spare bits give the same organisation.
  EXPECT_EQ(cache->bz, "bz_" + onsite_hash_id(*base64url_decode(kVk)));
  EXPECT_EQ(cache->fetchedAt, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(cache->org["name"], "acme");
  EXPECT_EQ(cache->org["entry"], "front");
  EXPECT_TRUE(cache->org["hours"].is_null());
  // Comparing the dumped text fixes the exact set of keys: missing hours appear as an explicit
  // null instead of being left out.
  EXPECT_EQ(cache->policy.dump(), R"({"accepts":{"voice":false},"hours":null,"hoursMode":"soft"})");
  EXPECT_TRUE(org_cache_validate(*cache));
}

// Runs the organisation step alone, with no receiver or files. The three links cover three
// outcomes: "desk" has a configured label, while "gone" and "new" have none and differ only in
// whether an old cache entry exists.
struct OrgStep : ::testing::Test {
  core::Runtime runtime{core::Runtime::Options{2, 2}};
  FakeOrgService service;
  OrgStepInputs inputs;

  OrgStep() {
    inputs.business_paired = true;
    inputs.paired_handle = "acme";
    inputs.api_base = kApi;
    inputs.links = {{"desk", "Front"}, {"gone", std::nullopt}, {"new", std::nullopt}};
    inputs.now = kNow;
  }
  // The body runs before any member is destroyed, so the workers stop while the service and inputs
  // they may use still exist.
  ~OrgStep() override { runtime.stop(); }
  OrgStepResult run() { return runtime.block_on(onsite_org_step(service, inputs)); }
  void serve_card(const Json& c) { service.set(kApi + "/p/b/acme", c); }
};

// The one-hour limit is inclusive: at an age of exactly 3600000 ms the cache is used without a
// single request, not even for the links, and one millisecond more causes a fetch.
TEST_F(OrgStep, AnHourOldCacheIsUsedAndAnOlderOneRefreshed) {
  serve_card(card({{"name", "Acme New"}}));
  inputs.cache = cache_at(kNow - 3600000);
  auto kept = run();
  ASSERT_TRUE(kept.cache);
  EXPECT_FALSE(kept.refreshed);
  EXPECT_TRUE(service.sent().empty());

  inputs.cache = cache_at(kNow - 3600001);
  auto fresh = run();
  ASSERT_TRUE(fresh.cache);
  EXPECT_TRUE(fresh.refreshed);
  EXPECT_EQ(fresh.cache->org["name"], "Acme New");
  // A refresh is stamped with the step's own "now", which restarts both the one-hour and the
  // seven-day limits.
  EXPECT_EQ(fresh.cache->fetchedAt, static_cast<std::uint64_t>(kNow));
}

// Seven days are 604800000 ms, again inclusive. Past that, a failed fetch gives "stale_cache",
// which is kept apart from "needs_cache" for a receiver that has no cache at all.
TEST_F(OrgStep, WithoutTheServiceTheCacheLastsSevenDays) {
  service.set(kApi + "/p/b/acme", std::nullopt);
  inputs.cache = cache_at(kNow - 604800000);
  EXPECT_TRUE(run().cache);
  inputs.cache = cache_at(kNow - 604800001);
  EXPECT_EQ(run().cache.error(), "stale_cache");
  inputs.cache.reset();
  EXPECT_EQ(run().cache.error(), "needs_cache");
  // Pairing is checked before anything is sent, so the request count must not move in the unpaired
  // run.
  const std::size_t asked = service.sent().size();
  inputs.business_paired = false;
  EXPECT_EQ(run().cache.error(), "needs_pairing");
  EXPECT_EQ(service.sent().size(), asked);
}

TEST_F(OrgStep, RefusedCardsKeepTheOldCache) {
  // Two hours is old enough to make the step ask for a new card, yet well within the seven days in
  // which the old cache may still serve.
  inputs.cache = cache_at(kNow - 7200000);
  // Not a business card; one without "gen"; one the cache file would refuse (a 65-character name).
  for (const Json& c : {card({{"kind", "team"}}), card({{"gen", nullptr}}), card({{"name", std::string(65, 'n')}})}) {
    serve_card(c);
    auto step = run();
    ASSERT_TRUE(step.cache) << c.dump();
    EXPECT_FALSE(step.refreshed) << c.dump();
    // The old fetch time is kept as well. A refused card therefore does not extend the seven days.
    EXPECT_EQ(step.cache->fetchedAt, static_cast<std::uint64_t>(kNow - 7200000));
  }
}

// One run covers the link outcomes. "desk" is answered and rebuilt from its card, "gone" fails to
// send and keeps its old entry, and "new" gets a 404 with no old entry, so it is left out and two
// links remain.
TEST_F(OrgStep, LinkCardsAndTheOldEntriesOfFailedOnes) {
  OrgCache old = cache_at(kNow - 7200000);
  OrgCacheLink gone{"gone", kLkOld, std::string("Old"), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  old.links = {gone};
  inputs.cache = old;
  serve_card(card());
  service.set(kApi + "/p/b/acme/desk",
              Json{{"link", kLkDesk}, {"label", ""}, {"template", "booking"}, {"expectedCount", 2}, {"code", "K7Q29XPM"}});
  service.set(kApi + "/p/b/acme/gone", std::nullopt);
  auto step = run();
  ASSERT_TRUE(step.cache);
  ASSERT_EQ(step.cache->links.size(), 2u);
  const OrgCacheLink& desk = step.cache->links[0];
  EXPECT_EQ(desk.lk, kLkDesk);
  EXPECT_EQ(desk.label, "Front");  // an empty label takes the configured one
  EXPECT_EQ(desk.template_, "booking");
  EXPECT_EQ(desk.expectedCount, 2u);
  EXPECT_EQ(desk.code, "K7Q29XPM");
  EXPECT_EQ(step.cache->links[1].lk, kLkOld);
  // The exact list also fixes the order: the organisation card first, then the links as
  // configured. The failure for "gone" does not stop the request for "new".
  EXPECT_EQ(service.sent(), (std::vector<std::string>{kApi + "/p/b/acme", kApi + "/p/b/acme/desk",
                                                      kApi + "/p/b/acme/gone", kApi + "/p/b/acme/new"}));
}

// What the engine's side of a leg heard.
class RecordingLeg final : public LegCallback {
 public:
  // Frames and closes go into one list so that their order can be checked. A frame is stored as
  // its text, a close as for example "close 1009 message_too_big".
  void on_leg_event(const LegEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event.kind == LegEvent::Kind::frame ? event.text
                                                         : "close " + std::to_string(event.code) + " " + event.reason);
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// Runs the whole on-site start against temporary folders, with only the pairing client replaced by
// the scripted service. After SetUp every condition for a start holds, so each test breaks or ages
// just what it is about.
class OnsiteStart : public ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    start();
    rx_->runtime = &runtime_;
    // Port 0 lets the kernel choose a free port, so tests do not collide. The port really in use
    // is read from the server handle.
    rx_->onsite_port = 0;
    service_ = std::make_shared<FakeOrgService>();
    auto clients = std::make_shared<ReceiverHttpClients>(receiver_http_clients(&runtime_, std::nullopt));
    // Only the pairing client is swapped in this copy of the client set, and the set is installed
    // after that, so the receiver gets the scripted service from the start.
    clients->pairing = service_;
    receiver_http_clients_install(*rx_, clients);
    testing::spit(root_ / "web" / "index.html", "<h1>phone</h1>");
    // This lock is held until SetUp returns, so nothing below may call server(), onsite(),
    // config() or edit(), which take the same lock.
    auto inner = rx_->inner.lock();
    ASSERT_TRUE(inner && (*inner)->store.secrets);
    (*inner)->web_bundle_index = root_ / "web";
    (*inner)->endpoints.api = kApi;
    DesktopConfig config = (*inner)->store.config;
    // The organisation id comes from the key alone, so the fetch time 0 does not matter: this is
    // the same id as in the cache written below.
    config.paired = PairedConfig{"business", "rc_1", cache_at(0).bz, "acme", std::nullopt};
    ASSERT_TRUE(receiver_config_write((*inner)->store, std::move(config)));
    // Fetched just now, so a start makes no request unless a test writes an older cache over it.
    ASSERT_TRUE(receiver_org_cache_write(data_dir(), cache_at(core::now_unix_ms())));
  }
  // The order matters: the server's stop is a coroutine that needs a working runtime, and the
  // runtime must be stopped before the rig removes what its tasks may use.
  void TearDown() override {
    runtime_.block_on(onsite_stop(rx_));
    runtime_.stop();
    ReceiverRig::TearDown();
  }

  std::expected<std::string, std::string> start_onsite() { return runtime_.block_on(onsite_start(rx_)); }
  // Goes through the bridge as the user interface does, so it yields the JSON answer, while
  // start_onsite() yields the link or the bare error code.
  Json set_onsite(bool enabled) {
    return runtime_.block_on(receiver_ui_bridge(rx_, Json{{"op", "setOnsite"}, {"enabled", enabled}}));
  }
  // Returns a shared handle, so a test can still inspect a server after it has been stopped or
  // replaced. The result is null when no server is stored.
  std::shared_ptr<OnsiteServerHandle> server() {
    auto inner = rx_->inner.lock();
    return std::dynamic_pointer_cast<OnsiteServerHandle>((*inner)->onsite_server);
  }
  OnsiteState onsite() {
    auto inner = rx_->inner.lock();
    return (*inner)->onsite;
  }
  DesktopConfig config() {
    auto inner = rx_->inner.lock();
    return (*inner)->store.config;
  }
  // The function runs with the receiver's lock held, so it must work on its argument and not call
  // the accessors above.
  template <class F>
  void edit(F f) {
    auto inner = rx_->inner.lock();
    f(**inner);
  }

  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  std::shared_ptr<FakeOrgService> service_;
};

// The threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(OnsiteStart, StartsListensAndTheSwitchStopsIt) {
  // Counted after SetUp, so the threads of the fixture's own runtime are already included and a
  // difference comes from the server.
  const std::size_t threads_before = thread_count();
  auto started = start_onsite();
  ASSERT_TRUE(started) << started.error();
  auto handle = server();
  ASSERT_TRUE(handle);
  EXPECT_EQ(*started, "https://192.168.1.20:" + std::to_string(handle->port) + "/app/");
  EXPECT_TRUE(handle->server_pin.starts_with("sha256/"));
  EXPECT_TRUE(pellacrest::test::loopback_accepts(handle->port));
  const OnsiteState state = onsite();
  EXPECT_TRUE(state.enabled && state.running);
  EXPECT_EQ(state.url, *started);
  EXPECT_EQ(state.selected, "192.168.1.20");
  // The first address the receiver offers is the one selected for the link; the others are only
  // listed.
  EXPECT_EQ(state.addresses, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
  ASSERT_TRUE(state.firewall);
  EXPECT_EQ(state.firewall->platform, "other");
  EXPECT_TRUE(state.firewall->covered);
  EXPECT_FALSE(state.error);
  EXPECT_TRUE(config().onsite.enabled);
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "onsite" / "ca.crt"));
  EXPECT_EQ(shell_->data_of("push").back(), (Json{{"type", "onsite"}, {"leg", true}}));
  EXPECT_TRUE(service_->sent().empty());  // the cache was fresh

  EXPECT_GT(thread_count(), threads_before);  // the server's own io threads

  EXPECT_EQ(set_onsite(false), (Json{{"ok", true}}));
  EXPECT_FALSE(server());
  // The port is read from the handle kept above, since the receiver no longer stores a server.
  EXPECT_FALSE(pellacrest::test::loopback_accepts(handle->port));
  EXPECT_EQ(thread_count(), threads_before);  // joined by the stop, though the handle lives on
  EXPECT_FALSE(onsite().running);
  EXPECT_FALSE(onsite().url);
  EXPECT_FALSE(config().onsite.enabled);
  EXPECT_EQ(shell_->data_of("push").back(), (Json{{"type", "onsite"}, {"leg", false}}));
}

// The API behind the real TLS listener, as a phone's browser reaches it: curl trusting only the
// program's own authority.
TEST_F(OnsiteStart, ApiRowsThroughTheTlsListener) {
  REQUIRE_PEER(pellacrest::testing::on_path("curl"), "curl (Debian package curl)");
  auto started = start_onsite();
  ASSERT_TRUE(started) << started.error();
  auto handle = server();
  ASSERT_TRUE(handle);
  const std::string base = "https://127.0.0.1:" + std::to_string(handle->port);
  const std::string curl = "curl -sS --max-time 10 --cacert " +
                           pellacrest::testing::shell_quote((data_dir() / "onsite" / "ca.crt").string()) + " ";
  // The options are inserted unquoted, so one string can hold several or none, while the address
  // is quoted so that the shell leaves it alone.
  auto status_of = [&](const std::string& options, const std::string& path) {
    return pellacrest::testing::capture_stdout(curl + "-o /dev/null -w '%{http_code}' " + options + " " +
                                               pellacrest::testing::shell_quote(base + path));
  };
  // The -I option sends HEAD, which gets 404 on the very path where GET gives 200. A trailing
  // slash is not ignored, and "%zz" is a malformed escape that must give a plain 404.
  struct Case {
    const char* options;
    const char* path;
    const char* status;
  } cases[] = {
      {"", "/api", "404"},           {"", "/api/", "404"},        {"-I", "/api/p/b/acme", "404"},
      {"", "/api/p/b/acme/", "404"}, {"--path-as-is", "/api/p/b/%zz", "404"}, {"", "/api/p/b/other", "404"},
      {"", "/api/p/b/acme", "200"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(c.options, c.path), c.status) << c.options << " " << c.path;

  // Even an unknown path answers in JSON and forbids storing. The search is case-sensitive, so it
  // also requires header names in lower case.
  const std::string unavailable = pellacrest::testing::capture_stdout(curl + "-i " + base + "/api");
  EXPECT_NE(unavailable.find("content-type: application/json; charset=utf-8"), std::string::npos) << unavailable;
  EXPECT_NE(unavailable.find("cache-control: no-store"), std::string::npos) << unavailable;
  EXPECT_NE(unavailable.find("\"unavailable\""), std::string::npos) << unavailable;
  const Json card = Json::parse(pellacrest::testing::capture_stdout(curl + base + "/api/p/b/acme"), nullptr, false);
  EXPECT_EQ(card.value("name", ""), "Acme") << card.dump();
}

// Each case breaks one condition of a start that would otherwise succeed, so the code returned can
// only come from that condition.
TEST_F(OnsiteStart, RefusalsStoreNoServer) {
  struct Case {
    const char* name;
    std::function<void(ReceiverInner&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"personal pairing", [](ReceiverInner& in) { in.store.config.paired->mode = "personal"; }, "needs_pairing"},
      {"secrets locked", [](ReceiverInner& in) { in.store.lock_reason = LockReason::unlock; }, "needs_pairing"},
      {"no organisation id", [](ReceiverInner& in) { in.store.config.paired->org.reset(); }, "needs_pairing"},
      {"no cache", [](ReceiverInner& in) { fs::remove(in.store.data_dir / org_cache_file_name); }, "needs_cache"},
      {"no web bundle", [](ReceiverInner& in) { in.web_bundle_index.reset(); }, "web_bundle_missing"},
      {"no index.html", [this](ReceiverInner&) { fs::remove(root_ / "web" / "index.html"); }, "web_bundle_missing"},
  };
  for (const auto& c : cases) {
    // Saved before the change and put back after it, or the next case would start with two faults
    // and could report the wrong one. The bundle page and cache are rewritten in every round,
    // although only one case removes each.
    const DesktopConfig saved = config();
    edit(c.change);
    auto started = start_onsite();
    EXPECT_EQ(started, std::unexpected(c.code)) << c.name;
    EXPECT_FALSE(server()) << c.name;
    edit([&](ReceiverInner& in) {
      in.store.config = saved;
      in.store.lock_reason = LockReason::none;
      in.web_bundle_index = root_ / "web";
    });
    testing::spit(root_ / "web" / "index.html", "<h1>phone</h1>");
    ASSERT_TRUE(receiver_org_cache_write(data_dir(), cache_at(core::now_unix_ms())));
  }
  // A refused start must not leave on-site mode switched on in the configuration.
  EXPECT_FALSE(config().onsite.enabled);
}

TEST_F(OnsiteStart, APortHeldByAnotherProgramIsShownAndNothingRuns) {
  // Another program listening on a free port.
  const int holder = pellacrest::testing::loopback_listen(0);
  ASSERT_GE(holder, 0);
  const std::uint16_t port = pellacrest::testing::local_port_of(holder);
  // The holder keeps its socket open until the end of the test, so the port stays taken throughout
  // the start.
  rx_->onsite_port = port;
  const Json answer = set_onsite(true);
  const std::string text = onsite_status_text(*rx_, "port_in_use");
  // The bridge's answer carries both the code and the readable text, while the receiver's state
  // keeps only the text. Both must come from onsite_status_text, which names the port.
  EXPECT_EQ(answer, (Json{{"error", {{"code", "port_in_use"}, {"message", text}}}}));
  EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
  EXPECT_FALSE(server());
  EXPECT_FALSE(onsite().running);
  EXPECT_EQ(onsite().error, text);
  ::close(holder);
}

// Having no address is not a failure: the server runs and the start succeeds with an empty string.
// In the state the link is unset, not empty.
TEST_F(OnsiteStart, WithoutAnAddressTheStartGivesAnEmptyLink) {
  rx_->lan_addresses = [] { return std::vector<LanAddress>{}; };
  EXPECT_EQ(start_onsite(), std::string());
  EXPECT_TRUE(onsite().running);
  EXPECT_FALSE(onsite().url);
  EXPECT_FALSE(onsite().selected);
  EXPECT_TRUE(onsite().addresses.empty());
}

TEST_F(OnsiteStart, ARenewedAuthorityIsLoggedAndShown) {
  ASSERT_TRUE(start_onsite());
  EXPECT_FALSE(onsite().error);
  // Only the key is removed and the certificate stays. The second start cannot sign with what is
  // left, so it makes a new authority.
  fs::remove(data_dir() / "onsite" / "ca.key");
  ASSERT_TRUE(start_onsite());
  EXPECT_EQ(server()->ca_regenerated, "ca_regenerated_near_expiry");
  const std::string text = onsite_status_text(*rx_, "ca_regenerated_near_expiry");
  EXPECT_FALSE(text.empty());
  // Here the error field holds a notice and not a failure, since the server is running at the same
  // time.
  EXPECT_EQ(onsite().error, text);
  EXPECT_TRUE(onsite().running);
  // The log must be flushed to its folder before its lines are read back.
  receiver_log_flush(*rx_, log_dir());
  std::size_t renewed = 0;
  for (const Json& line : log_lines()) {
    if (line["event"] != "onsite.ca_regenerated") continue;
    ++renewed;
    EXPECT_EQ(line["level"], "warn");
  }
  // Exactly one: creating the authority in the first start does not count as a renewal.
  EXPECT_EQ(renewed, 1u);
}

TEST_F(OnsiteStart, SwitchingOnAgainReplacesTheServerAndItsToken) {
  // The receiver's token, as a leg presents it to the hub.
  auto token_of = [](OnsiteServerHandle& handle) {
    EXPECT_TRUE(handle.hub_core()->leg_open(std::make_shared<RecordingLeg>()));
    auto hub = handle.parts().hub->lock();
    return (**hub).connections.begin()->second.target;
  };
  ASSERT_TRUE(start_onsite());
  auto first = server();
  const std::string first_token = token_of(*first);
  ASSERT_TRUE(start_onsite());
  auto second = server();
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(pellacrest::test::loopback_accepts(first->port));
  EXPECT_TRUE(pellacrest::test::loopback_accepts(second->port));
  // The first handle is still held here, so its hub can be looked into after the replacement.
  EXPECT_TRUE((**first->parts().hub->lock()).connections.empty());  // the old legs went with it
  const std::string second_token = token_of(*second);
  EXPECT_TRUE(second_token.starts_with("/rv?dt="));
  EXPECT_EQ(second_token.size(), std::string("/rv?dt=").size() + 43);
  EXPECT_NE(first_token, second_token);
}

TEST_F(OnsiteStart, TwoStartsAtOnceBothSucceedWithOneServerLeft) {
  std::expected<std::string, std::string> a, b;
  // Each thread blocks on its own start over the same receiver. Both results are read only after
  // the join, so they need no lock.
  std::thread other([&] { a = start_onsite(); });
  b = start_onsite();
  other.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  auto running = server();
  ASSERT_TRUE(running);
  // The stored state names the server that won; the other link belongs to the one that was
  // replaced, whose port must be closed.
  const std::string other_url = *a == onsite().url ? *b : *a;
  const std::string port_text = other_url.substr(other_url.rfind(':') + 1);
  EXPECT_FALSE(pellacrest::test::loopback_accepts(static_cast<std::uint16_t>(std::stoi(port_text))));
  EXPECT_TRUE(pellacrest::test::loopback_accepts(running->port));
}

TEST_F(OnsiteStart, AStopDuringTheCardFetchReturnsAtOnceAndTheStartStoresNothing) {
  // A cache two hours old forces the start to fetch a card, which is where the stop has to catch
  // it.
  ASSERT_TRUE(receiver_org_cache_write(data_dir(), cache_at(core::now_unix_ms() - 7200000)));
  service_->set(kApi + "/p/b/acme", card());
  service_->delay = 1500ms;
  std::expected<std::string, std::string> started;
  std::thread starter([&] { started = start_onsite(); });
  // The URL is recorded before the delay begins, so once it appears the start is inside the fetch,
  // with about 1.5 seconds still to wait.
  ASSERT_TRUE(pellacrest::testing::wait_until([&] { return !service_->sent().empty(); }, 5s));
  const auto before = std::chrono::steady_clock::now();
  runtime_.block_on(onsite_stop(rx_));
  // The limit is well below the 1500 ms delay, so a stop that waited for the fetch to end would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  starter.join();
  EXPECT_EQ(started, std::unexpected(std::string("onsite_start_failed")));
  EXPECT_FALSE(server());
  EXPECT_FALSE(config().onsite.enabled);
  // The refreshed cache stays written.
  EXPECT_GE(receiver_org_cache_read(data_dir())->fetchedAt, static_cast<std::uint64_t>(core::now_unix_ms() - 60000));
}

TEST_F(OnsiteStart, TheHourlyPassRefreshesTheRunningServersView) {
  runtime_.block_on(org_refresh_pass(rx_));
  EXPECT_TRUE(service_->sent().empty());  // on-site mode is off

  ASSERT_TRUE(start_onsite());
  auto handle = server();
  // Asks the running server's API for its public card, so the name shows what a phone would get
  // and not what the file holds.
  auto name = [&] { return public_card(*handle->parts().api, "acme", std::nullopt).body["name"]; };
  EXPECT_EQ(name(), "Acme");
  service_->set(kApi + "/p/b/acme", card({{"name", "Acme Two"}}));
  runtime_.block_on(org_refresh_pass(rx_));
  EXPECT_TRUE(service_->sent().empty());  // still fresh
  // An age of 3700000 ms is 61 minutes 40 seconds, just past the hour. Only the file is aged; the
  // server keeps its view until the pass runs.
  ASSERT_TRUE(receiver_org_cache_write(data_dir(), cache_at(core::now_unix_ms() - 3700000)));
  runtime_.block_on(org_refresh_pass(rx_));
  EXPECT_EQ(service_->sent().size(), 1u);
  EXPECT_EQ(name(), "Acme Two");
  EXPECT_EQ(receiver_org_cache_read(data_dir())->org["name"], "Acme Two");

  // An unreachable service leaves both as they were.
  ASSERT_TRUE(receiver_org_cache_write(data_dir(), cache_at(core::now_unix_ms() - 3700000, "Acme Three")));
  service_->set(kApi + "/p/b/acme", std::nullopt);
  runtime_.block_on(org_refresh_pass(rx_));
  // The file and the server were given different names on purpose. A failed fetch must neither
  // load the file's cache into the server nor write the server's view to the file.
  EXPECT_EQ(name(), "Acme Two");
  EXPECT_EQ(receiver_org_cache_read(data_dir())->org["name"], "Acme Three");
}

TEST(OnsiteTick, SessionsLastADayAndTheSweepsRun) {
  std::int64_t now = kNow;
  OnsiteServiceParts parts;
  // The registry's clock reads the local variable, so advancing it moves the registry and the tick
  // together. The other parts stay empty, and the tick has to cope with that.
  parts.sessions = std::make_shared<OnsiteSessionRegistry>([&] { return now; });
  parts.sessions->record("tok", "ss_1", {"d:x"});
  // One day is 86400000 ms and the limit is inclusive: the session survives at exactly that age
  // and is swept one millisecond later.
  now += 86400000;
  onsite_services_tick(parts, now);
  EXPECT_EQ(parts.sessions->size(), 1u);
  now += 1;
  onsite_services_tick(parts, now);
  EXPECT_EQ(parts.sessions->size(), 0u);
}

// Joins a real hub to the loopback legs with no server or sockets between them. The clock is
// fixed, so nothing expires during a test.
struct Legs : ::testing::Test {
  const std::string token = std::string(43, 'T');
  const std::string device = "dv_" + std::string(22, 'D');
  OnsiteSessionRegistry registry{[] { return kNow; }};
  SharedOnsiteHub hub;
  std::shared_ptr<LoopbackHubCore> legs;

  Legs() {
    OnsiteHubConfig config;
    config.clock = [] { return kNow; };
    // The check captures the fixture and reads its token, device and registry, which are declared
    // before the hub and so outlive it.
    config.credential_check = [this](std::string_view target) {
      return ws_credential_from_target(target, WsCredentialInputs{token, device, "bz_1", &registry});
    };
    hub = std::make_shared<core::PoisonMutex<OnsiteHub>>(hub_state_new(std::move(config)));
    legs = std::make_shared<LoopbackHubCore>(token, hub, nullptr);
  }
  std::string join(const std::string& room, const std::string& as, const std::string& role) {
    return Json{{"op", "join"}, {"v", 1}, {"room", room}, {"device", as}, {"role", role}, {"mode", "doorbell"}}.dump();
  }
};

TEST_F(Legs, LegsAreReceiverConnectionsFromLoopback) {
  auto a = std::make_shared<RecordingLeg>();
  auto b = std::make_shared<RecordingLeg>();
  // Leg ids count up from 1, and later tests rely on this when they pass ids as plain numbers.
  EXPECT_EQ(legs->leg_open(a), 1u);
  EXPECT_EQ(legs->leg_open(b), 2u);
  {
    auto g = hub->lock();
    ASSERT_EQ((**g).connections.size(), 2u);
    for (const auto& [id, c] : (**g).connections) {
      EXPECT_EQ(c.address, "127.0.0.1");
      EXPECT_EQ(c.target, "/rv?dt=" + token);
    }
  }
  // The desktop's own device joins the doorbell as host with the receiver's credential.
  const std::string room = doorbell_room_id("bz_1");
  EXPECT_EQ(legs->leg_send_text(1, join(room, device, "host")), true);
  ASSERT_FALSE(a->heard().empty());
  EXPECT_NE(a->heard()[0].find(R"("op":"joined")"), std::string::npos) << a->heard()[0];
  {
    auto g = hub->lock();
    std::size_t receivers = 0;
    for (const auto& [id, c] : (**g).connections)
      receivers += c.credential && c.credential->kind == WsCredential::Kind::receiver ? 1 : 0;
    // Two connections exist, but only the one that joined holds a receiver credential; an open leg
    // alone does not have one.
    EXPECT_EQ(receivers, 1u);
  }

  // Closing every leg tells the hub, not the engine.
  legs->close_all_legs();
  EXPECT_EQ((**hub->lock()).connections.size(), 0u);
  // A leg that is gone answers false, which is not an error. Errors are kept for a hub that cannot
  // be used.
  EXPECT_EQ(legs->leg_send_text(1, "{}"), false);
  EXPECT_EQ(b->heard().size(), 0u);
}

TEST_F(Legs, ABigFrameClosesTheLegAndTheHubsCloseIsForgotten) {
  auto a = std::make_shared<RecordingLeg>();
  const std::uint64_t leg = legs->leg_open(a).value();
  // The limit is inclusive: a text of exactly kLegMaxTextBytes is taken, and one byte more closes
  // the leg with 1009, after which both kinds of send answer false.
  EXPECT_EQ(legs->leg_send_text(leg, std::string(kLegMaxTextBytes, ' ')), true);
  EXPECT_EQ(legs->leg_send_text(leg, std::string(kLegMaxTextBytes + 1, ' ')), false);
  EXPECT_EQ(a->heard().back(), "close 1009 message_too_big");
  EXPECT_EQ(legs->leg_send_text(leg, "{}"), false);
  EXPECT_EQ(legs->leg_send_binary(leg), false);

  auto b = std::make_shared<RecordingLeg>();
  const std::uint64_t second = legs->leg_open(b).value();
  // The guard lives only for this statement. It must be gone before the send below, which takes
  // the hub's lock itself.
  if (auto g = hub->lock()) onsite_hub_close_all(**g, 1008, "expired");
  EXPECT_EQ(b->heard().back(), "close 1008 expired");
  EXPECT_EQ(legs->leg_send_binary(second), false);
}

TEST_F(Legs, TheThirtyThirdLegIsRefused) {
  std::vector<std::shared_ptr<RecordingLeg>> opened;
  for (int i = 0; i < 33; ++i) {
    opened.push_back(std::make_shared<RecordingLeg>());
    // The 33rd open also returns an id. The refusal reaches the leg as a close event, so a caller
    // cannot learn of it from the return value.
    ASSERT_TRUE(legs->leg_open(opened.back()));
  }
  EXPECT_TRUE(opened[31]->heard().empty());
  ASSERT_FALSE(opened[32]->heard().empty());
  EXPECT_EQ(opened[32]->heard().back(), "close 1008 rate_limited");
  EXPECT_EQ(legs->leg_send_text(33, "{}"), false);
  // Ids start at 1, so 32 is the last leg admitted, and refusing its successor must leave it open.
  EXPECT_EQ(legs->leg_send_binary(32), true);
}

TEST_F(Legs, APoisonedHubFailsTheLegOperations) {
  auto a = std::make_shared<RecordingLeg>();
  const std::uint64_t leg = legs->leg_open(a).value();
  try {
    auto g = hub->lock();
    // The exception has to leave the scope while the guard is alive, since it is the guard's
    // destruction during unwinding that poisons the mutex.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(legs->leg_open(a), std::unexpected(std::string("lock poisoned")));
  EXPECT_EQ(legs->leg_send_text(leg, "{}"), std::unexpected(std::string("lock poisoned")));
  EXPECT_EQ(legs->leg_send_binary(leg), std::unexpected(std::string("lock poisoned")));
  EXPECT_EQ(legs->leg_close(leg), std::unexpected(std::string("lock poisoned")));
}

// A hub core whose legs hear two frames while they open.
class RacingHub final : public HubCore {
 public:
  // Both frames arrive before the caller has the leg's id, so the caller must hold them back until
  // this returns.
  std::expected<std::uint64_t, std::string> leg_open(std::shared_ptr<LegCallback> callback) override {
    callback->on_leg_event(LegEvent{LegEvent::Kind::frame, "one", 0, {}});
    callback->on_leg_event(LegEvent{LegEvent::Kind::frame, "two", 0, {}});
    // Set only after both frames, so a push made from inside this call would find it null when the
    // late frame is sent.
    last = std::move(callback);
    return 4;
  }
  std::expected<bool, std::string> leg_send_text(std::uint64_t, std::string) override { return true; }
  std::expected<bool, std::string> leg_send_binary(std::uint64_t) override { return true; }
  std::expected<void, std::string> leg_close(std::uint64_t) override { return {}; }
  void close_all_legs() override {}
  std::optional<std::string> session_room(std::string_view) override { return std::nullopt; }
  std::shared_ptr<LegCallback> last;
};
class RacingServer final : public OnsiteServer {
 public:
  std::shared_ptr<HubCore> hub_core() override { return hub; }
  void shutdown() override {}
  std::shared_ptr<RacingHub> hub = std::make_shared<RacingHub>();
};
// Its first push makes the hub send a new frame from another thread, as a phone might.
class RacingShell final : public NoopShell {
 public:
  explicit RacingShell(std::shared_ptr<RacingHub> hub) : hub_(std::move(hub)) {}
  // The first push is detected under the mutex, but the thread starts after its release, because
  // the late frame may come back into this method and need the same mutex. Only one push can be
  // the first, so the thread is assigned once.
  void push_to_engine(Json message) override {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = pushed.empty();
      pushed.push_back(message.value("text", ""));
    }
    if (first) {
      late = std::thread([hub = hub_] { hub->last->on_leg_event(LegEvent{LegEvent::Kind::frame, "late", 0, {}}); });
      std::this_thread::sleep_for(50ms);  // room for the late frame to overtake
    }
  }
  std::mutex mutex;
  std::vector<std::string> pushed;
  std::thread late;

 private:
  std::shared_ptr<RacingHub> hub_;
};

class LegOrder : public ReceiverRig {};

TEST_F(LegOrder, AFrameArrivingWhileTheQueueDrainsComesLast) {
  start();
  auto server = std::make_shared<RacingServer>();
  // The shell shares the server's hub, so the late frame goes to the same callback that the open
  // registered.
  auto shell = std::make_shared<RacingShell>(server->hub);
  receiver_set_shell(*rx_, shell);
  {
    auto inner = rx_->inner.lock();
    (*inner)->onsite_server = server;
  }
  EXPECT_EQ(onsite_leg_open_run(*rx_, kEngineLabel), 4u);
  // Join before locking: the late thread may still be waiting for the shell's mutex, and taking it
  // first would deadlock. The join also ensures that the late frame's call has finished before the
  // list is compared.
  shell->late.join();
  std::lock_guard lock(shell->mutex);
  EXPECT_EQ(shell->pushed, (std::vector<std::string>{"one", "two", "late"}));
}

}  // namespace
}  // namespace pellacrest::receiver
