// libFuzzer target: the on-site WebSocket reader, writer and room hub, as one upgraded
// connection meets them. The input becomes the bytes a phone sends after its 101, read in
// steps the first byte chooses, some of them with the upgrade itself; in the "built" mode the
// rest is a list of frames the target masks the way a browser does, so the fuzzer reaches the
// hub's messages without having to find masking itself. Whatever the server writes back must be
// well-formed server frames, and every text frame JSON.
//
// Input: byte 0 = credential (bits 0-1: anon, the desktop, a link session, or a target of the
// fuzzer's up to the first newline), built mode (bit 2), leftover (bit 3), read step (bits 4-7).
// Built frames: a byte of FIN, RSV and opcode; a length byte (255: two more bytes, big-endian);
// the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_read.hpp"
#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"
#include "receiver/onsite/server/server.hpp"
#include "receiver/onsite/server/session_registry.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"
#include "receiver/onsite/ws/ws_session.hpp"

namespace {

using namespace pellacrest;
using namespace pellacrest::receiver;

const std::string kToken(43, 'T');
const std::string kDevice = "dv_" + std::string(22, 'D');
const std::string kSessionToken(43, 'S');

// Hands the input out in fixed steps, then ends; keeps what the server writes.
class InputStream final : public ByteStream {
 public:
  InputStream(std::string in, std::size_t step) : in_(std::move(in)), step_(step) {}
  core::Task<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (closed_ || pos_ >= in_.size()) co_return 0;
    const std::size_t n = std::min({out.size(), step_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  core::Task<bool> write_all(core::ByteView data) override {
    if (closed_) co_return false;
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return true;
  }
  void close() override { closed_ = true; }
  const std::string& written() const { return out_; }

 private:
  std::string in_;
  std::size_t step_;
  std::size_t pos_ = 0;
  std::string out_;
  bool closed_ = false;
};

void require(bool ok) {
  if (!ok) std::abort();
}

// Server frames: FIN set, no RSV, never masked, a known opcode, control payloads within 125.
void check_server_frames(std::string_view out) {
  while (!out.empty()) {
    require(out.size() >= 2);
    const auto b0 = static_cast<std::uint8_t>(out[0]);
    const auto b1 = static_cast<std::uint8_t>(out[1]);
    require((b0 & 0xF0) == 0x80 && (b1 & 0x80) == 0);
    const std::uint8_t opcode = b0 & 0x0F;
    std::uint64_t length = b1 & 0x7F;
    std::size_t at = 2;
    if (length == 126) {
      require(out.size() >= 4);
      length = (std::uint64_t(std::uint8_t(out[2])) << 8) | std::uint8_t(out[3]);
      at = 4;
    } else if (length == 127) {
      require(out.size() >= 10);
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | std::uint8_t(out[i]);
      at = 10;
    }
    require(out.size() - at >= length);
    const std::string_view payload = out.substr(at, length);
    switch (opcode) {
      case 1: require(core::is_valid_utf8(payload) && core::parse_json_text(payload).has_value()); break;
      case 8: require(length == 0 || (length >= 2 && length <= 125)); break;
      case 9:
      case 10: require(length <= 125); break;
      default: require(false);
    }
    out.remove_prefix(at + length);
  }
}

// The built frames, masked with a fixed key.
std::string build_frames(std::string_view in) {
  static constexpr std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  while (in.size() >= 2) {
    const auto head = static_cast<std::uint8_t>(in[0]);
    std::size_t length = static_cast<std::uint8_t>(in[1]);
    in.remove_prefix(2);
    if (length == 255 && in.size() >= 2) {
      length = (std::size_t(std::uint8_t(in[0])) << 8) | std::uint8_t(in[1]);
      in.remove_prefix(2);
    }
    length = std::min(length, in.size());
    out.push_back(static_cast<char>(head));
    if (length <= 125) {
      out.push_back(static_cast<char>(0x80 | length));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(length >> 8));
      out.push_back(static_cast<char>(length & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(in[i] ^ key[i % 4]));
    in.remove_prefix(length);
  }
  return out;
}

struct Rig {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  ShutdownSignal signal;
  std::shared_ptr<OnsiteServerContext> context = std::make_shared<OnsiteServerContext>(signal.watch());
  OnsiteSessionRegistry registry{[] { return std::int64_t{5000}; }};
  WsSessionLimits limits;

  Rig() {
    registry.record(kSessionToken, "ss_" + std::string(22, 's'),
                    {"d:" + std::string(22, 'd'), "n:" + std::string(22, 'n')});
    limits.close_wait = std::chrono::milliseconds(0);
    limits.writer_wait = std::chrono::milliseconds(1000);
  }

  SharedOnsiteHub new_hub() {
    OnsiteHubConfig config;
    config.clock = [] { return std::int64_t{5000}; };
    config.credential_check = [this](std::string_view target) {
      return ws_credential_from_target(target, WsCredentialInputs{kToken, kDevice, "bz_1", &registry});
    };
    config.pause_test = [](std::string_view, const std::optional<WsCredential>&, std::string_view) { return false; };
    return std::make_shared<core::PoisonMutex<OnsiteHub>>(hub_state_new(std::move(config)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig();  // lives for the process: its runtime's threads outlast main
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string target;
  switch (mode & 0x03) {
    case 0: target = "/rv?anon=1"; break;
    case 1: target = "/rv?dt=" + kToken; break;
    case 2: target = "/rv?session=" + kSessionToken; break;
    default: {
      const std::size_t nl = std::min(rest.find('\n'), rest.size());
      target = std::string(rest.substr(0, nl));
      rest.remove_prefix(std::min(nl + 1, rest.size()));
    }
  }
  std::string bytes = (mode & 0x04) ? build_frames(rest) : std::string(rest);
  const std::size_t step = 1 + std::size_t(mode >> 4) * (mode >> 4) * 37;
  std::string leftover;
  if (mode & 0x08) {
    leftover = bytes.substr(0, step);
    bytes.erase(0, leftover.size());
  }

  auto stream = std::make_shared<InputStream>(std::move(bytes), step);
  auto permit = admit_connection(rig->context, "192.168.1.5", 1);
  require(permit.has_value());
  SharedOnsiteHub hub = rig->new_hub();
  rig->runtime.block_on(onsite_ws_session(
      WsHandoff{stream, std::move(leftover), std::move(target), "192.168.1.5", rig->signal.watch(), std::move(*permit)},
      hub, rig->limits));
  // The session has ended: the hub holds nothing of it.
  {
    auto guard = hub->lock();
    require(guard.has_value() && (**guard).connections.empty());
  }
  check_server_frames(stream->written());
  return 0;
}
