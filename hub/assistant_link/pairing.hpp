// Pairing an assistant program: the 8-digit code the hub window shows, and the pair tool's
// body, which checks the code, stores the program with the blind index of a new token and
// binds the calling MCP session to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "hub/assistant_link/assistant_link_state.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

inline constexpr std::uint64_t kPairCodeLifetimeMs = 300000;
inline constexpr std::size_t kPairedClientLimit = 20;
inline constexpr std::uint32_t kPairWrongTriesAllowed = 4;  // the fifth wrong try ends the code

// The first 8 bytes as a little-endian number, modulo 10^8, as 8 digits.
std::string pairing_code_from_bytes(const std::array<std::uint8_t, 32>& bytes);

// The pair tool's check of a given code against the waiting one, under the caller's hold of
// the link lock: none on a match (the code is then used), else the failure answer.
std::optional<nlohmann::ordered_json> assistant_pair_code_check_at(AssistantLinkState& link, std::string_view given,
                                                                   std::uint64_t now);

// {"ok": true, "code", "expiresAtMs"}, or a failure answer ("link_off" while the link is off).
nlohmann::ordered_json assistant_link_pair_code_new(HubState& hub);

// {"ok": true, "clientId", "clientName", "token", "sessionPaired", "use"}, or a failure answer.
core::Task<nlohmann::ordered_json> assistant_pair(HubStateHandle hub, nlohmann::ordered_json arguments,
                                                  std::optional<std::string> session_id);

// Removes a paired program: its row, its sessions and call window, and its pending proposals
// (expired "client_revoked"). {"ok": true} or a failure answer.
core::Task<nlohmann::ordered_json> assistant_link_revoke(HubStateHandle hub, std::optional<std::string> client_id);

}  // namespace pellacrest::hub
