// The on-site room hub under load, against a plain Node `ws` relay. One driver (Asio TLS
// clients, masked frames, several threads, at most 32 connections per source address from
// 127.0.0.2 up) and one certificate; each server is a process of its own on 127.0.0.1:
//   (a) the on-site server with its room hub (max_connections 1100, the rest as on-site start
//       builds it), this binary run with --server;
//   (b) tests/node/onsite_ws_reference.mjs: join answered, relay passed to the room's others.
// Fan-out: "group" rooms of 16 anonymous guests, each relaying "*" a 1 KiB blob 18 times a
// second, in steps of 8, 16, 32 and 64 rooms. Per step: deliveries/s, p50/p99 latency, relays
// lost, and server CPU per 10,000 deliveries (/proc/PID/stat).
// Idle: 1,000 connections joined in 500 "anon" rooms, the server's VmHWM growth 5 s later
// (a fresh process each).
// Targets: (a) loses no relay; at 64 rooms (a) delivers at least as many per second as (b)
// with a p99 no higher; (a)'s CPU per delivery at most (b)'s at every step; (a)'s idle growth at
// most (b)'s and never above 110 MiB.
//
// Usage: bench_onsite_hub_relay [seconds per step]   (default 5)
//        bench_onsite_hub_relay --server DIR          (server (a): prints "port <n>", runs until
//                                                      its standard input ends)
// For looking into a figure: RELAY_STEPS=<rooms> runs that one step (no verdicts),
// RELAY_SERVER_THREADS and RELAY_CLIENT_THREADS set (a)'s own io threads (default as on-site
// start, kOnsiteIoThreads) and the driver's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "receiver/onsite/cert/cert.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"
#include "receiver/onsite/server/server.hpp"
#include "receiver/onsite/server/session_registry.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"
#include "receiver/onsite/ws/ws_session.hpp"

// Handed to posix_spawnp in start_server, so a server inherits the driver's environment. That is
// how RELAY_SERVER_THREADS, set for the driver, reaches the copy of this binary that runs as
// server (a).
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Awaited operations deliver their error code as the first element of a tuple instead of throwing
// it, so the coroutines below unpack it and decide themselves whether to report it, count it or
// just end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kGuestsPerRoom = 16;
constexpr int kPerAddress = 32;
// The beat's period is an integer division, 1,000,000,000 / 18 = 55,555,555 ns. At 64 rooms this
// makes 1,024 guests * 18 = 18,432 relays a second and, with 15 receivers for each, 276,480
// deliveries a second for the server to keep up with.
constexpr int kRelaysPerSecond = 18;
constexpr std::size_t kBlobBytes = 1024;

// Stamps and the sending window are passed around as plain nanosecond counts. relay_beat turns
// them back into Clock::time_point values, so they must come from this same steady clock. Sender
// and receiver share one process, which is why their difference is a usable latency.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Reads to the end of the stream rather than asking for a size first, which also suits /proc
// entries, whose reported size is 0. A file that can't be opened yields an empty string, not an
// error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- server (a) ----

int run_server(const std::filesystem::path& dir) {
  const std::string cert = read_file(dir / "server.der");
  const std::string key = read_file(dir / "server.key.der");
  auto tls = pellacrest::receiver::onsite_tls_config(pellacrest::core::as_bytes(cert), pellacrest::core::as_bytes(key));
  if (!tls) {
    std::fprintf(stderr, "%s\n", tls.error().c_str());
    return 2;
  }
  using namespace pellacrest::receiver;
  // As on-site start builds it: the program's runtime for blocking work, and io threads of the
  // server's own for its sockets and sessions.
  const char* threads = std::getenv("RELAY_SERVER_THREADS");
  // Two runtimes stay apart here: this one is reached through context->runtime, while server_io
  // carries the listener, the upgrade service and the spawned server. RELAY_SERVER_THREADS changes
  // the io threads of the second one and leaves this one at its defaults.
  pellacrest::core::Runtime program;
  pellacrest::core::Runtime server_io(
      pellacrest::core::Runtime::Options{threads ? static_cast<unsigned>(std::atoi(threads)) : kOnsiteIoThreads, 1u});
  ShutdownSignal signal;
  auto context = std::make_shared<OnsiteServerContext>(signal.watch());
  context->runtime = &program;
  // Must stay above the largest load the driver opens: 64 rooms * 16 guests = 1,024 connections in
  // the last fan-out step, and 1,000 in the idle run.
  context->max_connections = 1100;
  OnsiteSessionRegistry registry([] { return pellacrest::core::now_unix_ms(); });
  const std::string receiver_token(43, 'R');
  OnsiteHubConfig config;
  config.clock = [] { return pellacrest::core::now_unix_ms(); };
  // The lambda holds receiver_token and registry by reference while the hub keeps the lambda. Both
  // are locals of this function, and since it leaves through _Exit after a successful start, they
  // are not destroyed while sessions may still ask for a check.
  config.credential_check = [&](std::string_view target) {
    return ws_credential_from_target(target, WsCredentialInputs{receiver_token, "dv_" + std::string(22, 'D'), "bz_1", &registry});
  };
  config.pause_test = [](std::string_view, const std::optional<WsCredential>&, std::string_view) { return false; };
  // One hub is shared by the upgrade service, the tick below and the closing call at the end. The
  // code here touches its state through lock() alone and skips the work when no guard is given.
  auto hub = std::make_shared<pellacrest::core::PoisonMutex<OnsiteHub>>(hub_state_new(std::move(config)));
  auto services = std::make_shared<OnsiteServices>();
  services->ws_upgrade = onsite_ws_upgrade_service(server_io, hub);
  services->tick = [hub] {
    if (auto guard = hub->lock()) onsite_hub_sweep(**guard);
  };
  context->services = services;
  auto listener = onsite_bind(server_io, "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 2;
  }
  // start_server waits for exactly this line: the text "port ", the number, then a newline.
  // Standard output is a pipe there and therefore fully buffered, so without the flush the driver
  // would go on waiting for a line that sits in this process.
  std::printf("port %u\n", static_cast<unsigned>(onsite_listener_port(**listener)));
  std::fflush(stdout);
  (void)onsite_server_spawn(server_io, *listener, *tls, context);
  char c;
  // The main thread parks here while the runtimes do the serving. Bytes read are thrown away; what
  // counts is the end of input, which comes when stop_server closes its end of the pipe, or when
  // the driver itself dies.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  signal.raise();
  if (auto guard = hub->lock()) onsite_hub_close_all(**guard, 1001, "going_away");
  // _Exit neither flushes stdio buffers nor runs destructors, so anything still buffered has to be
  // written out before it.
  std::fflush(stdout);
  std::_Exit(0);  // the sessions' grace would only lengthen the run
}

// ---- server processes ----

struct ServerProcess {
  // The process is owned by whoever holds this struct: stop_server has to be called once to end
  // and reap it. stdin_fd is the write end of the child's standard input, and holding it open is
  // what keeps the server running.
  pid_t pid = -1;
  int stdin_fd = -1;
  std::uint16_t port = 0;
};

// Starts argv[0], looked up in PATH, and returns once the server has announced its port. Taking
// argv by value gives the strings writable storage that lives through the spawn, which the char*
// array below needs. If the first line isn't a port line, the child's input is closed and it is
// waited for, so no zombie stays behind.
std::optional<ServerProcess> start_server(std::vector<std::string> argv) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The actions run in the order they were added, so the pipe ends are closed after being
  // duplicated onto standard input and output. Closing in[1] in the child matters most: if the
  // child kept a write end of its own input, that input would never end and stop_server would wait
  // forever.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ServerProcess p;
  const int spawned = posix_spawnp(&p.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends at once. While it still held out[1], a child that died
  // before printing would not produce an end of file, and the read loop below would hang.
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  p.stdin_fd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (!line.starts_with("port ")) {
    close(p.stdin_fd);
    waitpid(p.pid, nullptr, 0);
    return std::nullopt;
  }
  p.port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  return p;
}

// Closing the pipe is the request to stop; waitpid then blocks until the child has exited and
// reaps it. CPU and memory figures must be read before this call, since the /proc entries go away
// with the process.
void stop_server(ServerProcess& p) {
  close(p.stdin_fd);
  int status = 0;
  waitpid(p.pid, &status, 0);
}

// User plus system CPU of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The second field is the process name in parentheses and may itself contain spaces or a ')', so
  // splitting starts after the last closing one. The + 2 steps over that parenthesis and the space
  // behind it.
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close_paren + 2;
  while (at < stat.size()) {
    const auto sp = stat.find(' ', at);
    fields.push_back(stat.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // Fields after the name start at "state" (field 3): utime is field 14, stime 15.
  if (fields.size() < 13) return 0;
  // With "state" at index 0, field 14 is index 11 and field 15 index 12. The counts are in clock
  // ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmHWM is the peak resident size in kB, so it doesn't go down when memory is given back. atol
// skips the blanks after the six-character label and stops at the unit. Without such a line the
// result is -1.
long vm_hwm_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// ---- the driver's clients ----

std::string masked_frame(std::uint8_t opcode, std::string_view payload, std::uint32_t key_seed) {
  // Builds one final, masked frame, as the WebSocket protocol demands of clients. Up to 125 bytes
  // the length sits in the second byte; above that, 126 announces a 16-bit length, high byte
  // first: 1,100 becomes 0x04 0x4C. The 64-bit form isn't written, so a payload must not exceed
  // 65,535 bytes.
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(0x80 | n));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  // The seed's four bytes become the mask. The low bit of the last one is forced on, so the key is
  // not all zero even for seed 0, and the payload really is changed on the wire.
  const char key[4] = {static_cast<char>(key_seed), static_cast<char>(key_seed >> 8), static_cast<char>(key_seed >> 16),
                       static_cast<char>(key_seed >> 24 | 1)};
  out.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// State of one Clients run, written by the connection coroutines on the io threads and watched by
// the main thread, hence the atomics. fail() keeps first_error under error_mutex. A failed counter
// above 0 makes wait_joined give up early and clears a step's ok.
struct Shared {
  std::atomic<int> joined{0};
  std::atomic<int> failed{0};
  std::atomic<std::int64_t> send_from{0}, send_until{0};  // steady ns
  std::atomic<bool> finishing{false};
  std::atomic<int> dropped{0};  // connections the server ended before the driver did
  std::string first_error;
  std::mutex error_mutex;
};

// The coroutines of one connection run on its strand, so out, writing, sent and latency_us need no
// lock while the io threads run. The main thread reads sent and latency_us after finish() has
// joined those threads. The strand is declared before the stream because the stream is built from
// it.
struct Conn {
  Conn(asio::io_context& io, asio::ssl::context& tls, int index)
      : strand(asio::make_strand(io)), stream(strand, tls), index(index) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::ssl::stream<tcp::socket> stream;
  int index;
  std::string room, device, mode;
  std::deque<std::string> out;
  bool writing = false;
  std::uint64_t sent = 0;
  std::atomic<std::uint64_t> received{0};  // the main thread watches it settle
  std::vector<std::uint32_t> latency_us;
};

void fail(Shared& shared, std::string what) {
  shared.failed.fetch_add(1);
  std::lock_guard lock(shared.error_mutex);
  if (shared.first_error.empty()) shared.first_error = std::move(what);
}

asio::awaitable<void> drain(Conn& c) {
  c.writing = true;
  while (!c.out.empty()) {
    // The frame is moved into a local first: async_write needs its bytes to stay put until it
    // completes, while send() may add to the queue during the await.
    std::string frame = std::move(c.out.front());
    c.out.pop_front();
    auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(frame), kTuple);
    if (ec) break;
  }
  c.writing = false;
}

void send(Conn& c, std::string frame) {
  c.out.push_back(std::move(frame));
  if (!c.writing) asio::co_spawn(c.strand, drain(c), asio::detached);
}

// The blob starts with the send time and a dot and is filled up with 'x' to exactly kBlobBytes.
// The receiver finds the time there, so a relay carries its own stamp and no table of messages in
// flight is needed.
std::string relay_text(std::int64_t sent_ns) {
  std::string blob = std::to_string(sent_ns) + ".";
  blob.resize(kBlobBytes, 'x');
  return R"({"op":"relay","to":"*","blob":")" + blob + "\"}";
}

// Relays on a fixed beat between the shared start and end, from an offset of its own.
asio::awaitable<void> relay_beat(Conn& c, Shared& shared) {
  // Offsets spread the guests over one period so that they don't fire together: index 48 starts
  // 55,555,555 * 48 / 97 = 27,491,408 ns after the common start, and index 97 shares the offset of
  // index 0.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kRelaysPerSecond);
  auto next = Clock::time_point(std::chrono::nanoseconds(shared.send_from.load())) + period * (c.index % 97) / 97;
  const auto until = Clock::time_point(std::chrono::nanoseconds(shared.send_until.load()));
  asio::steady_timer timer(c.strand);
  while (next < until) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    // The stamp is taken when the frame is queued, so time spent waiting behind earlier frames
    // counts as latency. The next beat is derived from the previous due time, not from now: a late
    // timer is followed by beats that fire at once, and the offered load is kept up.
    send(c, masked_frame(0x1, relay_text(now_ns()), static_cast<std::uint32_t>(c.index * 2654435761u + c.sent)));
    ++c.sent;
    next += period;
  }
}

asio::awaitable<void> client(Conn& c, Shared& shared, std::uint16_t port) {
  boost::system::error_code ec;
  auto& socket = c.stream.next_layer();
  const auto local = asio::ip::make_address_v4(0x7F000002u + static_cast<std::uint32_t>(c.index / kPerAddress));
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
  if (ec) co_return fail(shared, "bind: " + ec.message());
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), kTuple);
  if (cec) co_return fail(shared, "connect: " + cec.message());
  socket.set_option(tcp::no_delay(true), ec);
  auto [hec] = co_await c.stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return fail(shared, "handshake: " + hec.message());
  const std::string upgrade = fmt::format(
      "GET /rv?anon=1 HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: https://127.0.0.1:{0}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      port);
  auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(upgrade), kTuple);
  if (wec) co_return fail(shared, "upgrade write: " + wec.message());

  std::string buf;
  char chunk[65536];
  std::size_t head_end = std::string::npos;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(chunk), kTuple);
    if (rec) co_return fail(shared, "upgrade read: " + rec.message());
    buf.append(chunk, n);
  }
  if (!buf.starts_with("HTTP/1.1 101")) co_return fail(shared, "upgrade refused: " + buf.substr(0, buf.find('\r')));
  // Just the response head is cut off. Bytes that came in the same read after the blank line
  // belong to the first frames and stay in buf for the loop below.
  buf.erase(0, head_end + 4);
  send(c, masked_frame(0x1,
                       fmt::format(R"({{"op":"join","v":1,"room":"{}","device":"{}","role":"guest","mode":"{}"}})", c.room,
                                   c.device, c.mode),
                       static_cast<std::uint32_t>(c.index)));

  // The shared counter is compared with the number of connections by equality, so this flag makes
  // a second "joined" on the same connection count nothing.
  bool joined = false;
  std::size_t pos = 0;
  for (;;) {
    // One whole frame in buf[pos..], else read more.
    for (;;) {
      // Each break in this loop means the frame at pos is still incomplete. Nothing has been
      // consumed by then, so after the next read the same header is parsed again from its first
      // byte.
      if (buf.size() - pos < 2) break;
      const auto b0 = static_cast<std::uint8_t>(buf[pos]);
      std::uint64_t len = static_cast<std::uint8_t>(buf[pos + 1]) & 0x7F;
      std::size_t header = 2;
      if (len == 126) {
        if (buf.size() - pos < 4) break;
        len = (std::uint64_t(std::uint8_t(buf[pos + 2])) << 8) | std::uint8_t(buf[pos + 3]);
        header = 4;
      } else if (len == 127) {
        if (buf.size() - pos < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | std::uint8_t(buf[pos + i]);
        header = 10;
      }
      if (buf.size() - pos < header + len) break;
      // A view into buf, good until buf is erased from or appended to. Its uses below finish or
      // copy before that: masked_frame builds a new string for the pong, and fail() gets a string
      // of its own.
      const std::string_view payload(buf.data() + pos + header, len);
      const int opcode = b0 & 0x0F;
      if (opcode == 1) {
        if (payload.starts_with(R"({"op":"relay")")) {
          const auto blob = payload.find(R"("blob":")");
          if (blob != std::string_view::npos) {
            // The marker "blob":" is 8 characters long, so the stamp starts right behind it. 20
            // characters hold the at most 19 digits of a positive 64-bit number plus the dot,
            // where atoll stops.
            const std::int64_t sent = std::atoll(std::string(payload.substr(blob + 8, 20)).c_str());
            c.latency_us.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, now_ns() - sent) / 1000));
            c.received.fetch_add(1, std::memory_order_relaxed);
          }
        } else if (payload.starts_with(R"({"op":"joined")")) {
          if (!joined) shared.joined.fetch_add(1);
          joined = true;
        } else if (payload.starts_with(R"({"op":"error")")) {
          fail(shared, std::string(payload));
        }
      } else if (opcode == 9) {
        send(c, masked_frame(0xA, payload, static_cast<std::uint32_t>(c.index)));
      } else if (opcode == 8) {
        // The end of a connection counts as dropped until finish() has raised the flag; afterwards
        // it is the driver's own doing. The read error further down follows the same rule.
        if (!shared.finishing) shared.dropped.fetch_add(1);
        co_return;
      }
      pos += header + len;
    }
    if (pos > 0) {
      // Consumed frames are removed once per read instead of one by one, so the remaining bytes
      // move to the front a single time even when one read brought many frames.
      buf.erase(0, pos);
      pos = 0;
    }
    auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(chunk), kTuple);
    if (rec) {
      if (!shared.finishing) shared.dropped.fetch_add(1);
      co_return;
    }
    buf.append(chunk, n);
  }
}

// Owns the io context, the connections and the threads that drive them. The coroutines and threads
// refer into this object, and a joinable std::thread ends the program when destroyed, so finish()
// must run before it goes out of scope, also after a failed join.
struct Clients {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  Shared shared;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::thread> threads;

  // `rooms` rooms of `per_room` members each, in `mode`.
  Clients(int rooms, int per_room, const std::string& mode, char letter, std::uint16_t port) {
    tls.set_verify_mode(asio::ssl::verify_none);  // loopback only; the bench measures, it does not trust
    for (int r = 0; r < rooms; ++r) {
      for (int m = 0; m < per_room; ++m) {
        auto c = std::make_unique<Conn>(io, tls, r * per_room + m);
        c->room = fmt::format("{}:{:0>22}", letter, r);
        c->device = fmt::format("dv_{:0>22}", c->index);
        c->mode = mode;
        conns.push_back(std::move(c));
      }
    }
    // Started after conns is complete, with the threads following later still, so the vector
    // doesn't change while coroutines run. Each Conn sits behind a unique_ptr and keeps its
    // address for the references the coroutines hold.
    for (auto& c : conns) asio::co_spawn(c->strand, client(*c, shared, port), asio::detached);
    const char* ct = std::getenv("RELAY_CLIENT_THREADS");
    // Half the hardware threads, kept between 2 and 8, leave the rest to the server on the same
    // machine: 12 give 6 and 32 give 8. An unknown count of 0 gives 2.
    const unsigned n = ct ? static_cast<unsigned>(std::atoi(ct)) : std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }

  // Polls every 20 ms until the joined count equals the number of connections. One reported
  // failure ends the wait at once; a connection that ends without joining or reporting leaves it
  // to run to the limit.
  bool wait_joined(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (shared.joined.load() == static_cast<int>(conns.size())) return true;
      if (shared.failed.load() > 0) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void start_relays(std::chrono::nanoseconds lead, std::chrono::seconds length) {
    const std::int64_t from = now_ns() + lead.count();
    // Both bounds are stored before the beats are spawned, because relay_beat reads them once at
    // its start. The lead gives the spawns time to take place before the first relay is due.
    shared.send_from = from;
    shared.send_until = from + std::chrono::nanoseconds(length).count();
    for (auto& c : conns) asio::co_spawn(c->strand, relay_beat(*c, shared), asio::detached);
  }

  void finish() {
    // The flag goes up before any socket is closed, so the read errors this causes aren't counted
    // as dropped. The closes are posted to the strands because the coroutines use the sockets
    // there. With the coroutines at an end the io context runs out of work, run() returns and the
    // joins complete.
    shared.finishing = true;
    for (auto& c : conns) {
      asio::post(c->strand, [&c] {
        boost::system::error_code ec;
        c->stream.next_layer().close(ec);
      });
    }
    for (auto& t : threads) t.join();
  }
};

struct StepResult {
  int rooms = 0;
  double deliveries_per_s = 0;
  std::uint64_t sent = 0, received = 0, expected = 0;
  double p50_ms = 0, p99_ms = 0;
  double cpu_per_10k = 0;
  double driver_cpu = 0;  // the driver's own CPU seconds per second of the step
  int dropped = 0;
  bool ok = false;
  std::string error;
};

StepResult fan_out_step(const ServerProcess& server, int rooms, std::chrono::seconds length) {
  StepResult r;
  r.rooms = rooms;
  Clients clients(rooms, kGuestsPerRoom, "group", 'g', server.port);
  if (!clients.wait_joined(60s)) {
    clients.finish();
    r.error = clients.shared.first_error.empty() ? "not all joined" : clients.shared.first_error;
    return r;
  }
  // Read after the joins, so the TLS handshakes and upgrades don't weigh on the CPU per delivery.
  const double cpu_before = cpu_seconds(server.pid);
  const double own_before = cpu_seconds(getpid());
  const auto sending_from = Clock::now() + 200ms;
  clients.start_relays(200ms, length);
  std::this_thread::sleep_for(200ms + length);
  // What is still on its way may take its time: the drain ends once nothing more arrived for
  // three seconds (at most 60 s), so "lost" counts relays that never came, not late ones.
  // The CPU figures are read at the last delivery seen, so the quiet wait adds nothing.
  std::uint64_t last = 0;
  const auto drain_end = Clock::now() + 60s;
  auto quiet_since = Clock::now();
  double cpu_after = cpu_seconds(server.pid);
  double own_after = cpu_seconds(getpid());
  while (Clock::now() < drain_end && Clock::now() - quiet_since < 3s) {
    std::this_thread::sleep_for(100ms);
    std::uint64_t now = 0;
    for (auto& c : clients.conns) now += c->received.load(std::memory_order_relaxed);
    // last starts at 0, so the first poll that finds any delivery refreshes the CPU figures as
    // well. If nothing arrived at all, the loop ends after its three quiet seconds.
    if (now != last) {
      quiet_since = Clock::now();
      cpu_after = cpu_seconds(server.pid);
      own_after = cpu_seconds(getpid());
    }
    last = now;
  }
  r.dropped = clients.shared.dropped.load();
  clients.finish();
  std::vector<std::uint32_t> all;
  for (auto& c : clients.conns) {
    r.sent += c->sent;
    r.received += c->received.load();
    all.insert(all.end(), c->latency_us.begin(), c->latency_us.end());
  }
  // A relay to "*" goes to the other 15 guests of the room, so 100 relays sent should bring 1,500
  // deliveries. sent counts frames when they are queued, so one that didn't leave the driver shows
  // up as lost too.
  r.expected = r.sent * (kGuestsPerRoom - 1);
  // Per second from the first relay sent to the last delivery seen.
  const double took = std::max(static_cast<double>(length.count()),
                               std::chrono::duration<double>(quiet_since - sending_from).count());
  r.deliveries_per_s = static_cast<double>(r.received) / took;
  r.driver_cpu = (own_after - own_before) / took;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    // Index size / 2 is the median and size * 99 / 100 the 99th percentile: of 1,000 sorted
    // samples those are indexes 500 and 990. Dividing by 1000.0 turns microseconds into
    // milliseconds.
    r.p50_ms = all[all.size() / 2] / 1000.0;
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  // For example, 2 CPU seconds over 400,000 deliveries give 2 * 10,000 / 400,000 = 0.05 s per
  // 10,000. With nothing received the figure is 0 instead of a division by zero.
  r.cpu_per_10k = r.received == 0 ? 0 : (cpu_after - cpu_before) * 10000.0 / static_cast<double>(r.received);
  r.ok = clients.shared.failed.load() == 0;
  if (!r.ok) r.error = clients.shared.first_error;
  return r;
}

// VmHWM growth of a fresh server 5 s after 1,000 connections joined 500 anon rooms.
std::optional<long> idle_growth_kb(const std::vector<std::string>& argv, std::string& error) {
  auto server = start_server(argv);
  if (!server) {
    error = "server did not start";
    return std::nullopt;
  }
  std::this_thread::sleep_for(300ms);
  // The baseline is taken after a short pause for start-up. As VmHWM is a peak, the growth
  // includes what the server needed at its highest point during the handshakes, not just what it
  // still holds after 5 s.
  const long before = vm_hwm_kb(server->pid);
  std::optional<long> growth;
  {
    Clients clients(500, 2, "anon", 'n', server->port);
    if (clients.wait_joined(60s)) {
      std::this_thread::sleep_for(5s);
      growth = vm_hwm_kb(server->pid) - before;
    } else {
      error = clients.shared.first_error.empty() ? "not all joined" : clients.shared.first_error;
    }
    clients.finish();
  }
  stop_server(*server);
  return growth;
}

void print_step(const char* who, const StepResult& r) {
  if (!r.error.empty() && r.received == 0) {
    std::printf("  %s %2d rooms: failed: %s\n", who, r.rooms, r.error.c_str());
    return;
  }
  // Both counts are made signed before the subtraction, so more deliveries than expected would
  // print as a negative loss instead of a huge number.
  std::printf("  %s %2d rooms: %9.0f deliveries/s, p50 %7.2f ms, p99 %7.2f ms, %6.3f CPU s per 10,000, lost %lld of %llu,"
              " %d connections dropped, driver %.1f CPUs%s%s\n",
              who, r.rooms, r.deliveries_per_s, r.p50_ms, r.p99_ms, r.cpu_per_10k,
              static_cast<long long>(r.expected) - static_cast<long long>(r.received),
              static_cast<unsigned long long>(r.expected), r.dropped, r.driver_cpu, r.error.empty() ? "" : ", error: ",
              r.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Server mode branches off before the folder and certificates are made; it reads the files the
  // driver has already written to the directory it is given.
  if (argc == 3 && std::string_view(argv[1]) == "--server") return run_server(argv[2]);
  // Text that isn't a number reads as 0 and is raised to 1, so a step lasts at least one second.
  const auto length = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);

  // One certificate for both servers, in a private folder removed on every way out.
  struct PrivateFolder {
    std::filesystem::path path;
    ~PrivateFolder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder{std::filesystem::temp_directory_path() / fmt::format("pellacrest-relay-bench-{}", getpid())};
  const std::filesystem::path& dir = folder.path;
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  auto certs = pellacrest::receiver::onsite_ephemeral_certificates({}, {}, pellacrest::core::now_unix_ms());
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
    return 2;
  }
  auto write = [&](const char* name, std::string_view bytes) {
    // The stream is a temporary that closes at the end of the statement, so a file is complete on
    // disk before any server is started. Server (a) reads the two DER files and server (b) the PEM
    // pair.
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  write("server.der", std::string_view(reinterpret_cast<const char*>(certs->server_cert.data()), certs->server_cert.size()));
  write("server.key.der", std::string_view(reinterpret_cast<const char*>(certs->server_key.data()), certs->server_key.size()));
  write("server.key.pem", std::string_view(reinterpret_cast<const char*>(certs->server_key_pem.data()), certs->server_key_pem.size()));
  write("server.crt.pem", certs->server_cert_pem);

  // /proc/self/exe names the running binary whatever the current directory or argv[0] is.
  const std::vector<std::string> a_argv = {"/proc/self/exe", "--server", dir.string()};
  const std::string modules = std::string(PELLACREST_SOURCE_DIR) + "/tests/node/node_modules";
  const std::vector<std::string> b_argv = {"node", std::string(PELLACREST_SOURCE_DIR) + "/tests/node/onsite_ws_reference.mjs",
                                           modules, (dir / "server.key.pem").string(), (dir / "server.crt.pem").string()};
  const bool have_b = std::filesystem::exists(modules + "/ws/package.json");
  if (!have_b) std::printf("(b) skipped: no tests/node/node_modules/ws (npm ci in tests/node)\n");

  std::vector<int> steps = {8, 16, 32, 64};
  if (const char* only = std::getenv("RELAY_STEPS")) steps = {std::atoi(only)};
  std::vector<StepResult> a_steps, b_steps;
  std::printf("fan-out, %lld s per step, 16 guests a room, 18 relays/s each of a 1 KiB blob:\n",
              static_cast<long long>(length.count()));
  for (int rooms : steps) {
    for (int which = 0; which < (have_b ? 2 : 1); ++which) {
      // Both servers get a new process for a step and run it one after the other, so neither
      // carries CPU time or memory over from an earlier step, and the two runs of a step lie close
      // together in time.
      auto server = start_server(which == 0 ? a_argv : b_argv);
      if (!server) {
        std::printf("  server %c did not start\n", which == 0 ? 'a' : 'b');
        return 2;
      }
      StepResult r = fan_out_step(*server, rooms, length);
      stop_server(*server);
      print_step(which == 0 ? "(a)" : "(b)", r);
      (which == 0 ? a_steps : b_steps).push_back(r);
      std::fflush(stdout);
    }
  }

  std::string a_error, b_error;
  const auto a_idle = idle_growth_kb(a_argv, a_error);
  std::optional<long> b_idle;
  if (have_b) b_idle = idle_growth_kb(b_argv, b_error);
  // The c_str() pointers belong to temporary strings that live until the end of this full
  // expression, so printf may still read them. Moving such a pointer into a variable first would
  // leave it dangling.
  std::printf("idle, 1,000 connections in 500 anon rooms, VmHWM growth after 5 s: (a) %s, (b) %s\n",
              a_idle ? fmt::format("{:.1f} MiB", *a_idle / 1024.0).c_str() : ("failed: " + a_error).c_str(),
              b_idle ? fmt::format("{:.1f} MiB", *b_idle / 1024.0).c_str()
                     : (have_b ? "failed: " + b_error : std::string("skipped")).c_str());

  bool met = true;
  auto verdict = [&](const char* what, bool ok) {
    std::printf("  %-62s %s\n", what, ok ? "met" : "missed");
    met = met && ok;
  };
  std::printf("targets:\n");
  bool none_lost = true;
  for (const auto& r : a_steps) none_lost = none_lost && r.dropped == 0 && r.received == r.expected;
  verdict("(a) loses no relay at any step", none_lost);
  if (std::getenv("RELAY_STEPS")) return 0;
  // Steps are pushed in the order 8, 16, 32, 64, so index 3 is the 64-room step in both lists; the
  // size check keeps the fixed indexes valid.
  if (have_b && a_steps.size() == 4 && b_steps.size() == 4) {
    const auto& a64 = a_steps[3];
    const auto& b64 = b_steps[3];
    // The lower bounds in the divisors just keep the printed ratios finite when (b) has a zero
    // figure. The verdicts below compare the raw values.
    std::printf("  at 64 rooms: deliveries/s a/b %.2f, p99 a/b %.2f\n", a64.deliveries_per_s / std::max(1.0, b64.deliveries_per_s),
                a64.p99_ms / std::max(0.001, b64.p99_ms));
    verdict("(a) at 64 rooms >= 1.0x (b)'s deliveries/s", a64.deliveries_per_s >= b64.deliveries_per_s);
    verdict("(a) at 64 rooms p99 <= (b)'s", a64.p99_ms <= b64.p99_ms);
    bool cpu_ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      std::printf("  %2d rooms: CPU per delivery a/b %.2f\n", a_steps[i].rooms,
                  a_steps[i].cpu_per_10k / std::max(1e-9, b_steps[i].cpu_per_10k));
      cpu_ok = cpu_ok && a_steps[i].cpu_per_10k <= b_steps[i].cpu_per_10k;
    }
    verdict("(a) CPU per delivery <= 1.0x (b)'s at every step", cpu_ok);
    if (a_idle && b_idle) verdict("(a) idle growth <= (b)'s", *a_idle <= *b_idle);
  }
  // VmHWM is in kB, so 110 MiB is 110 * 1024 = 112,640 here.
  if (a_idle) verdict("(a) idle growth <= 110 MiB", *a_idle <= 110 * 1024);
  return met ? 0 : 1;
}
