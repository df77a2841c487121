// Timed driver of the mcp-stdio bridge beside the direct HTTP call: a hub on an in-memory store
// whose link listens on a port of the system's choosing, one paired program, and tools/list
//   (a) posted straight to the link, one connection per call, as an HTTP client does;
//   (b) written as one line to the bridge (on a thread of its own, fed through pipes, with the
//       program's token so the owner check runs) and read back as one line.
// The two alternate call by call, so the kernel's table of closed connections (which every call
// of either kind grows) weighs on both alike. Prints p50 and p90 of each, in ms, and the p50
// overhead of (b) over (a) against the 3 ms target.
//
// Usage: bench_assistant_bridge_overhead [calls]   (default 2000 of each)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/assistant_link/pairing.hpp"
#include "hub/assistant_link/stdio_bridge.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/store/hub_store.hpp"
#include "tests/support/coprocess.hpp"
#include "tests/support/loopback_connect.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

std::string post_bytes(std::uint16_t port, const std::string& token, std::string_view body) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nAccept: application/json, "
      "text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\nAuthorization: Bearer {}\r\n\r\n{}",
      port, body.size(), token, body);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  core::Runtime runtime{core::Runtime::Options{2, 2}};
  auto store = hub::hub_store_open_in_memory();
  if (!store) {
    std::fprintf(stderr, "no in-memory store\n");
    return 1;
  }
  hub::HubStateHandle state = hub::hub_runtime_build(runtime, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
  {
    auto link = hub::assistant_link_lock(*state);
    link->limits.port = 0;
    link->limits.per_client_per_minute = 1'000'000;  // the bench measures speed, not the window
  }
  if (!runtime.block_on(hub::assistant_link_start(state))) {
    std::fprintf(stderr, "the link did not start\n");
    return 1;
  }
  const std::uint16_t port = hub::assistant_link_port(*state).value_or(0);
  Json code = hub::assistant_link_pair_code_new(*state);
  Json paired = runtime.block_on(
      hub::assistant_pair(state, Json{{"code", code["code"]}, {"clientName", "Bench"}}, std::nullopt));
  const std::string token = paired.value("token", "");
  if (token.empty()) {
    std::fprintf(stderr, "pairing failed: %s\n", paired.dump().c_str());
    return 1;
  }

  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
  hub::StdioBridgeConfig config;
  config.port = port;
  config.token = token;
  std::thread bridge([&] {
    (void)hub::assistant_stdio_bridge(in[0], out[1], config);
    ::close(out[1]);
  });
  testing::LineReader lines(out[0]);
  testing::write_all(in[1], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
                            "\n");
  (void)lines.line();

  const std::string direct_request = post_bytes(port, token, kToolsList);
  const std::string bridge_line = std::string(kToolsList) + "\n";
  std::vector<double> direct;
  std::vector<double> bridged;
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    auto answer = testing::loopback_exchange(port, direct_request);
    direct.push_back(ms_since(start));
    if (!answer || answer->find("\"tools\"") == std::string::npos) ++failures;

    start = Clock::now();
    testing::write_all(in[1], bridge_line);
    const std::string line = lines.line();
    bridged.push_back(ms_since(start));
    if (line.find("\"tools\"") == std::string::npos) ++failures;
  }
  ::close(in[1]);
  bridge.join();
  ::close(in[0]);
  ::close(out[0]);
  hub::assistant_link_stop(*state);
  runtime.stop();

  const double direct_p50 = quantile(direct, 0.5);
  const double bridged_p50 = quantile(bridged, 0.5);
  fmt::print("calls {} of each, {} failed answers\n", calls, failures);
  fmt::print("(a) direct HTTP  p50 {:.3f} ms  p90 {:.3f} ms\n", direct_p50, quantile(direct, 0.9));
  fmt::print("(b) bridge       p50 {:.3f} ms  p90 {:.3f} ms\n", bridged_p50, quantile(bridged, 0.9));
  const double overhead = bridged_p50 - direct_p50;
  fmt::print("overhead p50 {:.3f} ms (target <= 3 ms): {}\n", overhead, overhead <= 3.0 ? "met" : "missed");
  return failures == 0 ? 0 : 1;
}
