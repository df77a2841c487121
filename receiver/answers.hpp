// The receiver's answers to the window and the engine: the failed answer with its localised
// message for the codes that have one, the write answer, the refused-passphrase answer, the
// on-site status keys and QR addresses, the on-site web folder choice and the idle pairing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receiver/types/desktop_state.hpp"

namespace pellacrest::receiver {

using Json = nlohmann::ordered_json;

// {"error": {"code", "message"?}}: the message in the current UI language for the codes that
// have a text ("locked" always in English).
Json receiver_error_answer(std::string_view code);
// {"ok": true}, or the failed answer "failed" (the write's own code is not shown).
Json receiver_ok_or_failed(const std::expected<void, std::string_view>& outcome);
Json receiver_ok();
// {"error": {"code": "bad_passphrase", "message": <key translated>}}.
Json receiver_secrets_answer(std::string_view message_key);

std::string_view onsite_status_key(std::string_view code);

// Letters, digits and "-_.!~*'()" as they are; every other byte as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

struct OnsiteLinkUrls {
  std::string page;
  std::optional<std::string> entry;
};
OnsiteLinkUrls onsite_entry_link_url(std::string_view host, std::uint16_t port, std::string_view slug,
                                     std::string_view key_b64u);

// The first candidate holding a regular file "index.html".
std::optional<std::filesystem::path> onsite_web_folder_pick(std::span<const std::filesystem::path> candidates);

PairingState pairing_state_idle();

}  // namespace pellacrest::receiver
