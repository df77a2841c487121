// Every random identifier, code and token of the assistant link (and the setup proposal ids):
// 32 bytes from the system random source run through HKDF-SHA256 under a label of its purpose,
// so one purpose's values never equal another's even from the same draw.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellacrest::hub {

// One fixed label per purpose.
namespace link_label {
inline constexpr std::string_view session_id = "pellacrest-hub assistant-link session-id v1";
inline constexpr std::string_view pairing_code = "pellacrest-hub assistant-link pairing-code v1";
inline constexpr std::string_view client_id = "pellacrest-hub assistant-link client-id v1";
inline constexpr std::string_view client_token = "pellacrest-hub assistant-link client-token v1";
}  // namespace link_label

// None when the random source fails.
std::optional<std::array<std::uint8_t, 32>> random_label_32(std::string_view label);

// The random source behind random_label_32; tests put in one that fails. Null puts back the
// system's (core::try_random_fill).
using RandomFillFn = std::expected<void, std::string> (*)(std::span<std::uint8_t>);
void random_label_source_set(RandomFillFn fill);

}  // namespace pellacrest::hub
