// The native side of the conversation with the hidden receiving engine: its boot record, its
// requests (including the events it reports), the host-pairing pushes, and what happens when
// the engine webview is lost or reloaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

struct EngineBusinessBoot {
  std::string receiver_id;
  std::string token;
  std::string org;
  std::optional<std::string> claim_code;
};

struct EnginePersonalBoot {
  std::string pair_id;
  std::string secret;
  std::optional<std::string> device;
  std::string role;  // "guest" when none is stored
  std::optional<std::string> guest;
  std::optional<std::string> guest_pk;
  std::optional<std::string> guest_ipk;
};

inline constexpr std::uint64_t kEngineMaxBytes = 17179869184ULL;  // 16 GiB
inline constexpr std::uint64_t kEngineMaxFiles = 200;

struct EngineBoot {
  std::string device_id;
  std::string sig_pk;
  std::string pf;
  SealingKeysDto sealing;
  std::string api_base;
  std::string relay_url;
  std::string name;
  std::optional<EngineBusinessBoot> business;
  std::optional<EnginePersonalBoot> personal;
  std::optional<InboxDto> inbox;
  std::vector<RoomRefDto> rooms;
  bool onsite = false;
};

// None while the secrets are not loaded; "receiver lock poisoned".
std::expected<std::optional<EngineBoot>, std::string_view> receiver_engine_boot_data(ReceiverState& rx);
// The boot message's JSON form, members in their fixed order; null members written, optional
// ones left out.
Json engine_boot_to_json(const EngineBoot& boot);

// Answers one engine request; never fails (a refusal is an error answer). Sets the engine-alive
// flag.
Json receiver_engine_request(ReceiverState& rx, const Json& request);

// Pushes the non-failure actions that pass the push check, in order; the first failure's code.
std::optional<std::string> receiver_push_to_engine(ReceiverState& rx, std::vector<HostAction> actions);

void receiver_engine_gone(ReceiverState& rx, std::uint32_t count);
void receiver_engine_reset(ReceiverState& rx);
void receiver_close_engine_legs(ReceiverState& rx);
void pairing_mirror_host(ReceiverInner& inner);

}  // namespace pellacrest::receiver
