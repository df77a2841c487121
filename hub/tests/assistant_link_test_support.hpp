// The assistant link tests' rig: a hub on a private in-memory store whose link listens on a
// port the system picks, and a plain blocking loopback client that sends bytes and reads the
// answer to the close.
#pragma once

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/assistant_link/pairing.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/store/hub_store.hpp"
#include "tests/support/loopback_connect.hpp"

namespace pellacrest::hub::link_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// `prefix` then `length` characters of `alphabet` (std::regex trips g++ 12's -Werror).
inline bool shaped(std::string_view text, std::string_view prefix, std::size_t length, std::string_view alphabet) {
  if (!text.starts_with(prefix) || text.size() != prefix.size() + length) return false;
  return text.substr(prefix.size()).find_first_not_of(alphabet) == std::string_view::npos;
}
inline constexpr std::string_view kLowerHex = "0123456789abcdef";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A connected loopback TCP socket; closed when it goes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool v6 = false) : fd_(testing::loopback_connect(port, v6)) {}
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the peer closes (or `limit` passes); `closed` tells which.
  std::string read_all(std::chrono::milliseconds limit = 20s, bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed != nullptr) *closed = false;
    return out;
  }

 private:
  int fd_ = -1;
};

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::string raw;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.c_str(), std::string(name).c_str(), n.size()) == 0) return v;
    }
    return std::nullopt;
  }
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Splits one answer; an interim "100 Continue" block is kept in raw but skipped.
inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  std::string_view rest = raw;
  if (rest.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) rest.remove_prefix(25);
  const auto head_end = rest.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return r;
  std::string_view head = rest.substr(0, head_end);
  r.body = std::string(rest.substr(head_end + 4));
  auto line_end = head.find("\r\n");
  r.status_line = std::string(head.substr(0, line_end));
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(": ");
    if (colon != std::string_view::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

// A POST of `body` to "/mcp" with the Host the link accepts and the given extra header lines.
inline std::string post_bytes(std::uint16_t port, std::string_view body, const std::vector<std::string>& headers = {}) {
  std::string out = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

inline HttpReply http_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit = 20s) {
  RawClient client(port);
  if (!client.connected() || !client.send(bytes)) return {};
  return parse_reply(client.read_all(limit));
}

inline HttpReply post(std::uint16_t port, const Json& message, const std::vector<std::string>& headers = {}) {
  return http_exchange(port, post_bytes(port, core::json_write_compact(message), headers));
}

inline Json request(const Json& id, std::string_view method, Json params = nullptr) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

// A hub whose link listens on a port of the system's choosing.
class LinkRig {
 public:
  explicit LinkRig(bool start = true) {
    auto store = hub_store_open_in_memory();
    if (!store) {
      ADD_FAILURE() << "in-memory store";
      return;
    }
    hub = hub_runtime_build(runtime, "bz_local", "dev-1", DeviceProfile::desktop_ac, *store);
    assistant_link_lock(*hub)->limits.port = 0;
    if (start) {
      auto started = runtime.block_on(assistant_link_start(hub));
      EXPECT_TRUE(started) << (started ? "" : started.error().message);
      port = assistant_link_port(*hub).value_or(0);
    }
  }
  ~LinkRig() {
    if (hub) assistant_link_stop(*hub);
    runtime.stop();
  }

  // A paired program's token through the pair tool's body.
  std::string pair(const std::string& name = "Test program", std::optional<std::string> session = std::nullopt) {
    Json code = assistant_link_pair_code_new(*hub);
    EXPECT_EQ(code["ok"], true) << code.dump();
    Json args = {{"code", code["code"]}, {"clientName", name}};
    Json paired = runtime.block_on(assistant_pair(hub, args, std::move(session)));
    EXPECT_EQ(paired["ok"], true) << paired.dump();
    return paired.value("token", std::string());
  }

  core::Runtime runtime{core::Runtime::Options{2, 2}};
  HubStateHandle hub;
  std::uint16_t port = 0;
};

}  // namespace pellacrest::hub::link_test
