// Timed driver for the engine's chunk path: 256 MiB in 1 MiB chunks sent as raw bodies through
// the headless app's invoke, the dispatcher and receiver_sink_write into a real receiver's sink,
// then receiver_sink_finish; next to a plain loop that writes and SHA-256-hashes the same chunks
// into a file in the same folder. The command path should keep at least 60 % of the loop's rate.
//
// Usage: bench_receiver_sink_write [folder]   (default: /dev/shm when present)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_dispatcher.hpp"
#include "app/commands/permission_tables.hpp"
#include "receiver/receiver_state.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/sha256_stream.hpp"
#include "platform/desktop/headless_backend.hpp"
#include "platform/keystore/fake_key_store.hpp"

namespace {

using namespace pellacrest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using platform::desktop::HeadlessApp;

// One chunk is 1,048,576 bytes, so kTotal comes to 268,435,456. The manifest, the write offsets
// and the printed rates all derive from these constants, so a change here keeps them consistent.
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256;
constexpr std::uint64_t kTotal = std::uint64_t{kChunk} * kChunks;
constexpr double kTarget = 0.60;

// steady_clock is monotonic, so a change of the system time during a run can't distort a
// measurement.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

int fail(const std::string& what) {
  std::fprintf(stderr, "receiver_sink_write: %s\n", what.c_str());
  return 1;
}

using Run = std::expected<std::pair<double, std::string>, std::string>;

// The measured time covers creating, writing, hashing, closing and encoding the digest. O_EXCL
// makes the open fail when the file already exists, so main removes it after each round. Nothing
// is synced to disk; the loop measures write() as the kernel accepts it.
Run reference_run(const fs::path& file, const std::vector<std::uint8_t>& chunk) {
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + file.string());
  core::Sha256Stream hash;
  for (std::size_t i = 0; i < kChunks; ++i) {
    // A short count is treated like -1: the run ends with an error and the rest of the chunk isn't
    // retried.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      ::close(fd);
      return std::unexpected(std::string("write failed"));
    }
    hash.update(chunk);
  }
  ::close(fd);
  // The digest is encoded as base64url so that main can compare it directly with the string the
  // finish command answers.
  return std::pair{ms_since(start), core::base64url_encode(hash.digest())};
}

// The receiver, its app and the dispatcher, as the engine page meets them.
struct Host {
  // Members are destroyed in reverse order, so the dispatcher goes before the registry, app and
  // runtime it was built from. Keep it declared after them.
  core::Runtime runtime{core::Runtime::Options{2, 2}};
  app::CommandRegistry registry;
  std::unique_ptr<HeadlessApp> app;
  std::unique_ptr<app::CommandDispatcher> dispatcher;
  std::thread loop;
  receiver::ReceiverHandle rx;

  // The command bodies are registered and the invoke handler is set before the loop thread starts.
  // The receiver is stored under its state key before the constructor returns, and so before the
  // first call().
  explicit Host(const fs::path& root) {
    platform::desktop::AppConfig config;
    config.identifier = "com.example.bench";
    config.access = app::resolved_grants();
    app = std::make_unique<HeadlessApp>(std::move(config));
    app::register_command_bodies(registry);
    dispatcher = std::make_unique<app::CommandDispatcher>(*app, runtime, registry);
    app->set_invoke_handler([this](platform::desktop::Invocation inv) { return dispatcher->invoke_handler(std::move(inv)); });
    loop = std::thread([this] { app->run(nullptr); });

    receiver::ReceiverStartParams p;
    p.data_dir = root / "data";
    p.default_save_folder = (root / "save").string();
    p.app_version = "0.0.0";
    // Both service endpoints are on the loopback host, so connections made through them stay on
    // this machine.
    p.service = receiver::ServiceConfig{"https://127.0.0.1:9/api", "wss://127.0.0.1:9/relay", "prod",
                                             std::nullopt, std::nullopt};
    p.key_store = std::make_unique<platform::FakeKeyStore>();
    rx = receiver::receiver_start(std::move(p));
    app->manage<receiver::ReceiverState>(std::string(app::kReceiverStateKey), rx);
  }
  // exit() has to come before join(), which waits for run() to return. The join itself is
  // required, as destroying a joinable std::thread terminates the process. The runtime is stopped
  // once the loop has ended.
  ~Host() {
    app->exit(0);
    loop.join();
    runtime.stop();
  }

  // get() blocks until the command has its outcome, so commands go one at a time and each chunk
  // pays for a full round trip.
  HeadlessApp::Outcome call(std::string command, platform::desktop::Payload payload,
                            std::map<std::string, std::string> headers = {}) {
    return app->invoke("receiver-engine", std::move(command), std::move(payload), std::move(headers)).get();
  }
};

// The round number becomes part of the target directory, giving each round its own. A command that
// doesn't resolve ends the run with its answer, dumped as JSON, as the error text.
Run command_run(Host& host, const fs::path& save, const std::vector<std::uint8_t>& chunk, int round) {
  Json payload = {
      {"v", 1},
      {"xfer", "bench"},
      {"dir", (save / "2026-03" / "Direct" / fmt::format("bench {}", round)).string()},
      {"manifest",
       {{"t", "xfer.offer"},
        {"xfer", "xf_0123456789ABCDEFGHJKMNPQRS"},
        {"attempt", 0},
        {"salt", std::string(43, 'A')},
        {"kind", "file"},
        {"totalBytes", kTotal},
        {"files", Json::array({{{"i", 0}, {"name", "big.bin"}, {"size", kTotal}, {"mime", ""}, {"segments", 1}}})}}},
      {"meta", Json::object()}};

  // The payload is built before the clock starts. Open and finish are timed because the reference
  // also counts its open, close and final digest.
  const auto start = Clock::now();
  auto opened = host.call("receiver_sink_open", Json{{"payload", payload}});
  if (!opened.resolved) return std::unexpected(opened.value.dump());
  // The header needs text, so the id is sent in its JSON form: a numeric id 7 becomes "7". The
  // finish command gets the JSON value unchanged.
  const std::string id = opened.value.dump();
  for (std::size_t i = 0; i < kChunks; ++i) {
    // Offsets are contiguous: i = 3 writes at 3,145,728, and the last chunk, i = 255, starts at
    // 267,386,880 and ends exactly at kTotal.
    auto w = host.call("receiver_sink_write", platform::desktop::RawBody{chunk, {}},
                       {{"x-sink-id", id}, {"x-file", "0"}, {"x-offset", std::to_string(i * kChunk)}});
    if (!w.resolved) return std::unexpected(w.value.dump());
  }
  auto done = host.call("receiver_sink_finish", Json{{"sinkId", opened.value}, {"file", 0}});
  if (!done.resolved) return std::unexpected(done.value.dump());
  return std::pair{ms_since(start), done.value["sha256"].get<std::string>()};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1])
                        : fs::exists("/dev/shm") ? fs::path("/dev/shm")
                                                 : fs::temp_directory_path();
  // The process id in the name keeps benches running at the same time out of each other's folders.
  const fs::path folder = base / fmt::format("pellacrest-rx-sink-write-{}", ::getpid());
  fs::create_directories(folder / "save");

  std::vector<std::uint8_t> chunk(kChunk);
  core::random_fill(chunk);

  // The huge start time makes the first round replace both placeholders, so their empty digests
  // never reach the comparison.
  Run ref = std::pair{1e300, std::string()};
  Run cmd = ref;
  {
    // The inner scope destroys the host, joining its loop and stopping its runtime, before the
    // folder that holds its data is removed.
    Host host(folder);
    // Rounds alternate the two runs so a busy machine slows both alike; the best of each counts.
    for (int round = 0; round < 3; ++round) {
      auto r = reference_run(folder / "save" / "reference.bin", chunk);
      if (!r) return fail(r.error());
      fs::remove(folder / "save" / "reference.bin");
      if (r->first < ref->first) ref = r;

      auto c = command_run(host, folder / "save", chunk, round);
      if (!c) return fail(c.error());
      if (c->first < cmd->first) cmd = c;
      fs::remove_all(folder / "save" / "2026-03");
    }
  }
  fs::remove_all(folder);

  // Every round hashes the same repeated chunk, so the two best rounds must agree whichever rounds
  // they were.
  if (cmd->second != ref->second) return fail("digests differ from the reference");
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  // Rate is the inverse of time, so the share is reference over command: 300 ms against 400 ms
  // gives 0.75 and exit code 0, against 600 ms gives 0.5 and exit code 2. Code 1 is left to
  // fail().
  const double share = ref->first / cmd->first;
  std::printf("folder: %s\n", base.c_str());
  std::printf("write + SHA-256 loop:              %8.1f ms  %8.1f MiB/s\n", ref->first, mib / (ref->first / 1000));
  std::printf("receiver_sink_write via dispatcher: %8.1f ms  %8.1f MiB/s  %.0f %% of the loop (target %.0f %%)\n",
              cmd->first, mib / (cmd->first / 1000), share * 100, kTarget * 100);
  return share >= kTarget ? 0 : 2;
}
