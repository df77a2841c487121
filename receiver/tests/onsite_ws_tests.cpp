/*
 * Drives the server side of WebSocket sessions, first over an in-memory stream and then over a
 * real TLS listener with Node as the client. Tests put hand-built client frames into the stream, a
 * session running on the rig's runtime reads them and passes messages to the shared hub, and its
 * answers are parsed back out of the stream. Sessions run apart from the test's thread, so shared
 * state sits behind mutexes and tests poll with a time limit. Limits must be set before a session
 * is opened. A final table checks how a request target becomes a credential.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"
#include "receiver/onsite/server/request.hpp"
#include "receiver/onsite/server/server.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"
#include "receiver/onsite/ws/ws_session.hpp"
#include "receiver/onsite/cert/cert.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace pellacrest::receiver {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pellacrest::testing::wait_until;

// An in-memory connection: the test writes the client's bytes and reads the server's.
class FakeStream final : public ByteStream {
 public:
  // What the test and the session share. Bytes move from in to the session and from the session to
  // out; writes counts finished write_all calls, which shows how frames were batched.
  struct State {
    std::string in;
    std::string out;
    bool closed = false;
    bool hold_writes = false;  // a peer that never reads
    std::size_t writes = 0;
  };
  core::PoisonMutex<State> state;

  // Polls every millisecond until there is input. Buffered bytes are handed out before a close is
  // noticed, so what was sent before close() is still read; 0 then means the end of the stream.
  core::Task<std::size_t> read_some(std::span<std::uint8_t> out) override {
    for (;;) {
      {
        auto s = state.lock_ignoring_poison();
        if (!s->in.empty()) {
          // Takes no more than the caller's buffer holds; the rest stays at the front of in for
          // the next read.
          std::size_t n = std::min(out.size(), s->in.size());
          std::copy_n(s->in.begin(), n, out.begin());
          s->in.erase(0, n);
          co_return n;
        }
        if (s->closed) co_return 0;
      }
      // The inner block has released the lock by now. Holding it across the suspension would block
      // send() on the test's thread, and the coroutine might resume on another thread than the one
      // that locked.
      co_await core::sleep_for(1ms);
    }
  }
  // Appends the data in one go, or waits while hold_writes is set, which stalls the writer the way
  // a full socket would.
  core::Task<bool> write_all(core::ByteView data) override {
    for (;;) {
      {
        auto s = state.lock_ignoring_poison();
        // Checked before hold_writes, so closing the stream also ends a write that is being held.
        if (s->closed) co_return false;
        if (!s->hold_writes) {
          s->out.append(reinterpret_cast<const char*>(data.data()), data.size());
          s->writes += 1;
          co_return true;
        }
      }
      co_await core::sleep_for(1ms);
    }
  }
  // Just marks the stream. What was written stays in out, so tests can still inspect it after the
  // close.
  void close() override { state.lock_ignoring_poison()->closed = true; }

  void send(const std::string& bytes) { state.lock_ignoring_poison()->in += bytes; }
  bool closed() { return state.lock_ignoring_poison()->closed; }
  // Returns a copy taken under the lock, so parsing works on a stable snapshot while the session
  // goes on writing.
  std::string out() { return state.lock_ignoring_poison()->out; }
};

// Builds one client frame. The first byte is passed raw, FIN, reserved bits and opcode together,
// so tests can form illegal ones: 0x81 is a final text frame, 0x01 the same without FIN. The
// length takes the shortest form that fits.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    // Up to 125 the length shares its byte with the mask bit. A masked payload of 126 needs the
    // next form and gives FE 00 7E.
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 65535) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    // Eight bytes, highest first: 262145 becomes 00 00 00 00 00 04 00 01.
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  // Masking XORs each byte with the key byte at its index modulo 4. Without the mask neither the
  // key nor the XOR is applied, which a server must reject.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}
std::string text(std::string_view payload) { return client_frame(0x81, payload); }

// One frame as the server wrote it. It owns its payload, so it outlives the bytes it was parsed
// from.
struct ServerFrame {
  std::uint8_t opcode;
  std::string payload;
  // The first two payload bytes, highest first: 03 E9 is 1001. Gives 0 when the payload is too
  // short to hold a code.
  std::uint16_t close_code() const {
    return payload.size() >= 2 ? static_cast<std::uint16_t>((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1])) : 0;
  }
};

// Splits the server's bytes into frames. The server does not mask, so the payload follows the
// length directly. FIN and the reserved bits are dropped, and fragments are not joined.
std::vector<ServerFrame> parse_server(std::string_view bytes) {
  std::vector<ServerFrame> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    std::uint8_t op = std::uint8_t(bytes[at]) & 0x0F;
    std::uint64_t n = std::uint8_t(bytes[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (n == 126) {
      n = (std::uint64_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
      head = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | std::uint8_t(bytes[at + 2 + i]);
      head = 10;
    }
    // The last frame may still be on its way. It is left out here and appears once a later call
    // sees all of its bytes.
    if (at + head + n > bytes.size()) break;
    out.push_back({op, std::string(bytes.substr(at + head, n))});
    at += head + n;
  }
  return out;
}

const std::string kToken(43, 'T');
const std::string kDevice = "dv_" + std::string(22, 'D');

// Runtime, shutdown signal, server context and hub for one test. Members go away in reverse order,
// so the hub, whose credential check points into this object, is destroyed before the registry,
// the signal and the runtime.
struct WsRig : ::testing::Test {
  core::Runtime runtime;
  ShutdownSignal signal;
  std::shared_ptr<OnsiteServerContext> context = std::make_shared<OnsiteServerContext>(signal.watch());
  OnsiteSessionRegistry registry{[] { return std::int64_t{1000}; }};
  SharedOnsiteHub hub;
  WsSessionLimits limits;

  WsRig() {
    OnsiteHubConfig config;
    // Time stands still at 1000 for the hub, so a time in its answers can be compared exactly.
    config.clock = [] { return std::int64_t{1000}; };
    config.credential_check = [this](std::string_view target) {
      return ws_credential_from_target(target, WsCredentialInputs{kToken, kDevice, "bz_1", &registry});
    };
    hub = std::make_shared<core::PoisonMutex<OnsiteHub>>(hub_state_new(std::move(config)));
    // Both waits are well under the 3 s that the tests allow for a close to arrive.
    limits.close_wait = 50ms;
    limits.writer_wait = 200ms;
  }
  // Runs before the members are destroyed, so the runtime is stopped while the hub and registry
  // that its sessions use still exist.
  ~WsRig() override { runtime.stop(); }

  // Starts a session as if the upgrade had just been accepted. leftover stands for frame bytes
  // that arrived together with the upgrade request, and the query of the target decides the
  // credential. The returned stream is shared with the session.
  std::shared_ptr<FakeStream> open(std::string leftover = {}, std::string target = "/rv?anon=1") {
    auto stream = std::make_shared<FakeStream>();
    auto permit = admit_connection(context, "192.168.1.5", 1);
    EXPECT_TRUE(permit);
    // The service is made anew on each call with the limits of that moment, and the connection's
    // permit moves into the session.
    onsite_ws_upgrade_service(runtime, hub, limits)(
        WsHandoff{stream, std::move(leftover), std::move(target), "192.168.1.5", signal.watch(), std::move(*permit)});
    return stream;
  }
  // The frames the server wrote once `count` of them are there (or the wait ran out).
  std::vector<ServerFrame> frames(FakeStream& s, std::size_t count, std::chrono::milliseconds limit = 3s) {
    // The count covers the whole session, not the frames since the last call: after one pong,
    // waiting for the next answer means asking for 2. On a timeout the caller gets what is there
    // and has to check the size.
    wait_until([&] { return parse_server(s.out()).size() >= count; }, limit);
    return parse_server(s.out());
  }
  // The whole server on 127.0.0.1 (a port the system picks) with its TLS listener and this
  // rig's hub behind "/rv"; the authority's certificate goes to dir's "ca.pem".
  void serve_tls(test::TempDir& dir, std::uint16_t& port, std::optional<OnsiteServerTasks>& tasks) {
    std::filesystem::create_directories(dir.path() / "web");
    std::ofstream(dir.path() / "web" / "index.html") << "<h1>phone</h1>";
    auto certs = onsite_ephemeral_certificates({}, {}, core::now_unix_ms()).value();
    std::ofstream(dir.file("ca.pem")) << certs.ca_cert_pem;
    // The context is filled in before the server is spawned, since connections may be served from
    // then on.
    context->runtime = &runtime;
    context->web_root = dir.path() / "web";
    context->ca_pem = certs.ca_cert_pem;
    auto services = std::make_shared<OnsiteServices>();
    services->ws_upgrade = onsite_ws_upgrade_service(runtime, hub, limits);
    // Holds its own share of the hub, so the hub stays alive as long as the service does. When the
    // lock cannot be had, the sweep is skipped for that tick.
    services->tick = [h = hub] {
      if (auto g = h->lock()) onsite_hub_sweep(**g);
    };
    context->services = services;
    auto listener = onsite_bind(runtime, "127.0.0.1", 0);
    // An ASSERT returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(listener.has_value()) << listener.error();
    // Port 0 let the system choose, so the real number must be read back before a client can
    // connect.
    port = onsite_listener_port(**listener);
    auto tls = onsite_tls_config(certs.server_cert, certs.server_key.view());
    ASSERT_TRUE(tls.has_value()) << tls.error();
    tasks.emplace(onsite_server_spawn(runtime, *listener, *tls, context));
  }
  // Waits for a single frame, so it suits sessions whose first frame is the close. Returns 0 when
  // no close has been written, which matches none of the codes expected here.
  std::uint16_t closed_with(FakeStream& s) {
    auto f = frames(s, 1);
    for (const ServerFrame& frame : f)
      if (frame.opcode == 8) return frame.close_code();
    return 0;
  }
};

// A guest's join for one fixed room. Tests vary the device so that two joins in the same hub count
// as two peers.
Json join(const std::string& device) {
  return {{"op", "join"}, {"v", 1}, {"room", "n:" + std::string(22, 'a')}, {"device", device}, {"role", "guest"}, {"mode", "anon"}};
}

TEST_F(WsRig, TextReachesTheHubWholeOrInFragments) {
  auto s = open();
  s->send(text(join("dv_" + std::string(22, '1')).dump()));
  auto f = frames(*s, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(Json::parse(f[0].payload)["op"], "joined");

  // The same join in three fragments, the first sent with the upgrade itself.
  const std::string j = join("dv_" + std::string(22, '2')).dump();
  // 0x01 opens a text message without FIN. 0x00 continues it and 0x80 ends it, cutting the JSON at
  // bytes 10 and 20, so no part parses by itself and the hub must get the joined text.
  auto t = open(client_frame(0x01, j.substr(0, 10)));
  t->send(client_frame(0x00, j.substr(10, 10)) + client_frame(0x80, j.substr(20)));
  auto g = frames(*t, 1);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(Json::parse(g[0].payload)["op"], "joined");
}

TEST_F(WsRig, FrameRulesTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t close;
  };
  // Control frames may hold 125 bytes and must carry FIN. 0xC1 is 0x81 with the first reserved bit
  // set. A message may hold 262144 bytes: 262145 is one too many, and two fragments of 200000 pass
  // singly but add up to 400000. The bytes 0F A0 are the code 4000, which the server answers with
  // its own 1000.
  const Case cases[] = {
      {"ping of 126", client_frame(0x89, std::string(126, 'p')), 1002},
      {"ping without FIN", client_frame(0x09, "p"), 1002},
      {"unmasked", client_frame(0x81, "hello", false), 1002},
      {"RSV1", client_frame(0xC1, "hello"), 1002},
      {"unknown opcode", client_frame(0x83, "x"), 1002},
      {"continuation alone", client_frame(0x80, "x"), 1002},
      {"text inside a fragment", client_frame(0x01, "a") + client_frame(0x81, "b"), 1002},
      {"binary 262145", client_frame(0x82, std::string(262145, 'b')), 1009},
      {"two fragments of 200000", client_frame(0x02, std::string(200000, 'b')) + client_frame(0x80, std::string(200000, 'b')), 1009},
      {"bad UTF-8", client_frame(0x81, "a\xFF"), 1007},
      {"peer close 4000", client_frame(0x88, std::string("\x0F\xA0", 2)), 1000},
  };
  for (const Case& c : cases) {
    // Each case ends its session, so the next one needs a new stream.
    auto s = open();
    s->send(c.bytes);
    EXPECT_EQ(closed_with(*s), c.close) << c.name;
  }
}

TEST_F(WsRig, PingsBinaryAndTheHubsClose) {
  auto s = open();
  // 125 bytes is the largest payload a ping may carry, and the pong must return it unchanged.
  const std::string payload(125, 'q');
  s->send(client_frame(0x89, payload));
  auto f = frames(*s, 1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].opcode, 10);
  EXPECT_EQ(f[0].payload, payload);

  // Exactly at the message limit, so the frame layer lets it through and the hub refuses it with a
  // message. The session stays open, unlike for 262145 bytes.
  s->send(client_frame(0x82, std::string(262144, 'b')));
  f = frames(*s, 2);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(Json::parse(f[1].payload)["message"], "binary frames are not supported");

  // The hub's close carries its code and reason.
  if (auto g = hub->lock()) onsite_hub_close_all(**g, 1001, "going_away");
  f = frames(*s, 3);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2].opcode, 8);
  EXPECT_EQ(f[2].close_code(), 1001);
  // The reason follows the two bytes of the code.
  EXPECT_EQ(f[2].payload.substr(2), "going_away");
  EXPECT_TRUE(wait_until([&] { return s->closed(); }, 3s));
}

TEST_F(WsRig, KeepaliveDropsASilentPeerAndKeepsOneThatAnswers) {
  // Set before both opens, as a session gets the limits when it starts.
  limits.keepalive = 100ms;
  auto silent = open();
  auto answering = open();
  // Answer every ping of the second.
  std::size_t answered = 0;
  // 600 ms spans several keepalive periods of 100 ms, enough for the silent peer to be dropped and
  // for the other to prove itself more than once.
  const auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end) {
    // The output is parsed from its start on each round; answered remembers how far it got, so no
    // ping is answered twice.
    auto f = parse_server(answering->out());
    for (; answered < f.size(); ++answered)
      if (f[answered].opcode == 9) answering->send(client_frame(0x8A, ""));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(silent->closed());
  // The silent stream is closed without a close frame, as a peer that answers no pings is not
  // expected to read one.
  for (const ServerFrame& f : parse_server(silent->out())) EXPECT_NE(f.opcode, 8) << "no close frame for a silent peer";
  EXPECT_FALSE(answering->closed());
}

TEST_F(WsRig, APeerThatNeverReadsKeepsAtMostOnePongWaiting) {
  auto s = open();
  // Held before the pings go in, so the first pong stalls and the later ones meet a busy writer.
  s->state.lock_ignoring_poison()->hold_writes = true;
  std::string many;
  for (int i = 0; i < 100000; ++i) many += client_frame(0x89, "p" + std::to_string(i % 10));
  s->send(many);
  // An emptied input shows that reading goes on while the writer is stuck. If each ping queued a
  // pong, 100000 of them would be waiting by now.
  ASSERT_TRUE(wait_until([&] { return s->state.lock_ignoring_poison()->in.empty(); }, 20s));
  s->state.lock_ignoring_poison()->hold_writes = false;
  // Gives whatever was waiting time to come out, so that the upper bound below is a real check.
  std::this_thread::sleep_for(200ms);
  auto f = parse_server(s->out());
  // One pong was being written when the writes stalled; one more waited.
  EXPECT_LE(f.size(), 2u);
  EXPECT_GE(f.size(), 1u);
}

// What queues while a write stalls goes out together, in the order it was queued.
TEST_F(WsRig, QueuedMessagesGoOutTogetherInOrder) {
  auto s = open();
  s->state.lock_ignoring_poison()->hold_writes = true;
  // The join goes first, so its answer is the one caught in the stalled write and the pongs
  // collect behind it.
  std::string many = text(join("dv_" + std::string(22, '3')).dump());
  for (int i = 0; i < 50; ++i) many += text(R"({"op":"ping"})");
  s->send(many);
  ASSERT_TRUE(wait_until([&] { return s->state.lock_ignoring_poison()->in.empty(); }, 5s));
  // An empty input means the bytes were taken, not that they were handled. The pause lets the last
  // answers reach the queue before writes resume.
  std::this_thread::sleep_for(100ms);
  s->state.lock_ignoring_poison()->hold_writes = false;
  // One answer to the join and fifty pongs. Unlike protocol pongs, these are text messages from
  // the hub, so none may be dropped.
  auto f = frames(*s, 51);
  ASSERT_EQ(f.size(), 51u);
  EXPECT_EQ(Json::parse(f[0].payload)["op"], "joined");
  for (std::size_t i = 1; i < f.size(); ++i) EXPECT_EQ(Json::parse(f[i].payload)["op"], "pong") << i;
  // The join's answer was being written when the writes stalled; the fifty pongs follow in one.
  EXPECT_LE(s->state.lock_ignoring_poison()->writes, 3u);
}

TEST_F(WsRig, ShutdownEndsTheSessionAfterTheGrace) {
  auto s = open();
  // The session watches the signal it was given in open(); the client sends nothing, so the close
  // comes from the shutdown alone.
  signal.raise();
  EXPECT_TRUE(wait_until([&] { return s->closed(); }, 3s));
}

// Node's ws client against the real TLS server with this hub: join, relay, ping, leave, and
// the server's stop closing the last phone with 1001 "going_away".
TEST_F(WsRig, NodePhonesRelayThroughTheServer) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty() && pellacrest::testing::node_package_installed("ws"),
               "node with the ws package (scripts/install-deps)");
  test::TempDir dir;
  std::uint16_t port = 0;
  std::optional<OnsiteServerTasks> tasks;
  ASSERT_NO_FATAL_FAILURE(serve_tls(dir, port, tasks));

  // The path is handed to the script, and the file's appearance tells this test that the second
  // phone has left.
  const std::string gone = dir.file("second-phone-gone");
  std::string output;
  // The script blocks until Node exits, so it runs on its own thread while this one watches the
  // hub. output belongs to that thread until the join.
  std::thread node([&] {
    output = pellacrest::testing::run_node_script(
        std::filesystem::path(PELLACREST_SOURCE_DIR) / "tests/node/ws_peer.mjs",
        {"wss://127.0.0.1:" + std::to_string(port) + "/rv?anon=1", dir.file("ca.pem"), "n:" + std::string(22, 'r'), gone},
        true);
  });
  // Once the second phone has come and gone (too quickly to poll for), the server stops.
  auto count = [&] {
    auto g = hub->lock();
    return g ? (**g).connections.size() : 0;
  };
  // A count of 1 is also true before the second phone arrives, so the file has to exist as well.
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(gone) && count() == 1; }, 20s, 5ms)) << count();
  if (auto g = hub->lock()) onsite_hub_close_all(**g, 1001, "going_away");
  // Closing the last phone lets the script finish. output is complete, and may be read, from here
  // on.
  node.join();
  signal.raise();
  EXPECT_TRUE(runtime.block_on(wait_for_end(tasks->accept_done, 3000ms)));

  std::vector<Json> events;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions lets a stray line be reported as a failure while the remaining
    // lines are still collected.
    auto parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << line;
    else events.push_back(parsed);
  }
  ASSERT_EQ(events.size(), 8u) << output;
  // The five exchanges come in order; the two closes and the last notice race each other.
  EXPECT_EQ(events[0]["got"]["limits"].dump(), R"({"maxPeers":2,"maxBlobBytes":24576,"msgsPer10s":80})");
  EXPECT_EQ(events[1]["got"]["peers"].size(), 1u);
  EXPECT_EQ(events[2]["got"].dump(), R"({"op":"relay","from":"dv_AAAAAAAAAAAAAAAAAAAAAA","blob":"hello"})");
  // The rig's fixed clock, seen from the client.
  EXPECT_EQ(events[3]["got"]["t"], 1000);
  EXPECT_EQ(events[4]["got"]["event"], "join");
  std::vector<std::string> rest;
  for (std::size_t i = 5; i < events.size(); ++i)
    rest.push_back(events[i].contains("close") ? events[i].dump() : "presence " + events[i]["got"]["event"].get<std::string>());
  // Sorting removes the race between the last three events, so they can be compared as a list.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"presence leave",
                                            R"({"who":"dv_AAAAAAAAAAAAAAAAAAAAAA","close":1001,"reason":"going_away"})",
                                            R"({"who":"dv_BBBBBBBBBBBBBBBBBBBBBB","close":1000,"reason":"leave"})"}));
}

// The same frame rules through the TLS listener, with the bytes written by Node's own TLS client
// after a real upgrade.
TEST_F(WsRig, HandMadeFramesOverTlsFromNode) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty(), "node (scripts/install-deps)");
  test::TempDir dir;
  std::uint16_t port = 0;
  std::optional<OnsiteServerTasks> tasks;
  ASSERT_NO_FATAL_FAILURE(serve_tls(dir, port, tasks));
  // A selection from the frame table with names the script echoes. The same codes are expected, so
  // TLS and the real upgrade must not change the rules.
  const std::pair<const char*, std::string> frames[] = {
      {"unmasked", client_frame(0x81, "hello", false)},
      {"rsv1", client_frame(0xC1, "hello")},
      {"long_ping", client_frame(0x89, std::string(126, 'p'))},
      {"bad_utf8", client_frame(0x81, "a\xFF")},
      {"binary_262145", client_frame(0x82, std::string(262145, 'b'))},
  };
  // The cases go in a file: a frame of 256 KiB is past what one argument may hold.
  {
    // Hex keeps each case on one line: the largest frame has 14 bytes of header and mask before
    // its 262145, which makes 524318 digits. The block closes the file before Node starts to read
    // it.
    std::ofstream cases(dir.file("cases.txt"));
    for (const auto& [name, bytes] : frames) cases << name << "=" << core::hex_lower(core::as_bytes(bytes)) << "\n";
  }
  std::vector<std::string> args{"wss://127.0.0.1:" + std::to_string(port) + "/rv?anon=1", dir.file("ca.pem"),
                                dir.file("cases.txt")};
  const std::string script = (std::filesystem::path(PELLACREST_SOURCE_DIR) / "tests/node/ws_raw_frames.mjs").string();
  std::string command = pellacrest::testing::shell_quote(pellacrest::testing::find_node()) + " " +
                        pellacrest::testing::shell_quote(script);
  // Each argument is quoted for the shell by itself, so a path with spaces stays one argument.
  for (const auto& a : args) command += " " + pellacrest::testing::shell_quote(a);
  // Error output is merged in, so a script that fails shows its message in the comparison below.
  const std::string output = pellacrest::testing::capture_stdout(command + " 2>&1");
  signal.raise();
  EXPECT_TRUE(runtime.block_on(wait_for_end(tasks->accept_done, 3000ms)));
  EXPECT_EQ(output,
            "{\"case\":\"unmasked\",\"close\":1002}\n{\"case\":\"rsv1\",\"close\":1002}\n"
            "{\"case\":\"long_ping\",\"close\":1002}\n{\"case\":\"bad_utf8\",\"close\":1007}\n"
            "{\"case\":\"binary_262145\",\"close\":1009}\n");
}

TEST(OnsiteWsCredential, TargetsTable) {
  OnsiteSessionRegistry registry{[] { return std::int64_t{5}; }};
  // The session token is tied to two rooms, which the credential made from it must carry.
  registry.record("tok-1", "ss_1", {"d:" + std::string(22, 'd'), "b:" + std::string(22, 'b')});
  const WsCredentialInputs inputs{kToken, kDevice, "bz_1", &registry};
  // Same length as the real token and different in one character, so a check of length or prefix
  // alone would not tell them apart.
  std::string wrong = kToken;
  wrong[5] = 'U';
  struct Case {
    std::string target;
    std::optional<WsCredential::Kind> want;
  };
  // A wrong dt falls through to anon=1 when that is present, but an unknown session refuses the
  // target even then. session and token name the same credential, and anon counts with the value 1
  // but not with 2.
  const Case cases[] = {
      {"/rv?dt=" + kToken, WsCredential::Kind::receiver},
      {"/rv?dt=" + wrong, std::nullopt},
      {"/rv?dt=" + wrong + "&anon=1", WsCredential::Kind::anon},
      {"/rv?session=tok-1", WsCredential::Kind::session},
      {"/rv?token=tok-1", WsCredential::Kind::session},
      {"/rv?session=nope&anon=1", std::nullopt},
      {"/rv?anon=1", WsCredential::Kind::anon},
      {"/rv?anon=2", std::nullopt},
      {"/rv", std::nullopt},
  };
  for (const Case& c : cases) {
    auto cred = ws_credential_from_target(c.target, inputs);
    EXPECT_EQ(cred ? std::optional(cred->kind) : std::nullopt, c.want) << c.target;
  }
  // The target carries no device id; the receiver's comes from the inputs.
  auto rx = ws_credential_from_target("/rv?dt=" + kToken, inputs);
  EXPECT_EQ(rx->device, kDevice);
  auto session = ws_credential_from_target("/rv?session=tok-1", inputs);
  EXPECT_EQ(session->rooms.size(), 2u);
}

}  // namespace
}  // namespace pellacrest::receiver
