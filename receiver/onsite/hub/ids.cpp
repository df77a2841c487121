/*
 * Checks identifier shapes and answers questions about room kinds from one table, so a kind's
 * letter, mode name, peer limit, message rates and expiry stay together. Room ids are looked up by
 * letter, limits and expiry by mode name. Nothing here keeps state, and unknown input gives false,
 * none, zero or a fallback row instead of an error.
 */
#include "receiver/onsite/hub/ids.hpp"

#include <array>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace pellacrest::receiver {

namespace {

// One label for every side that derives an organisation's doorbell room.
constexpr std::string_view kDoorbellRoomLabel = "pellacrest-onsite-doorbell-room-v1:";

bool is_b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct KindRow {
  char letter;
  std::string_view mode;
  std::uint64_t max_peers;
  std::uint64_t host_rate;
  std::uint64_t guest_rate;
  std::int64_t expiry_ms;
};

// Letters and modes must both stay unique, since a lookup takes the first match. The 'l' row
// admits 8 peers and announces 28800000 ms, which is 8 hours.
constexpr std::array<KindRow, 7> kKinds = {{
    {'a', "account", 2, 200, 200, 7200000},
    {'b', "inbox", 2, 200, 80, 7200000},
    {'d', "doorbell", 64, 400, 80, 600000},
    {'g', "group", 16, 200, 200, 7200000},
    {'l', "lan", 8, 200, 200, 28800000},
    {'n', "anon", 2, 80, 80, 600000},
    {'v', "presence", 1, 60, 60, 600000},
}};

const KindRow* kind_row(std::string_view mode) {
  for (const KindRow& row : kKinds)
    if (row.mode == mode) return &row;
  return nullptr;
}

}  // namespace

bool is_id22(std::string_view text) {
  if (text.size() != 22) return false;
  for (char c : text)
    if (!is_b64url_char(c)) return false;
  return true;
}

// The length test comes first, so text[0] and text[1] exist when they are read.
bool is_room_id(std::string_view text) {
  return text.size() == 24 && room_kind_of_letter(text[0]).has_value() && text[1] == ':' && is_id22(text.substr(2));
}

bool is_device_id(std::string_view text) { return is_prefixed_id(text, "dv_"); }

bool is_prefixed_id(std::string_view text, std::string_view prefix) {
  return text.size() == prefix.size() + 22 && text.starts_with(prefix) && is_id22(text.substr(prefix.size()));
}

bool self_field_ok(const nlohmann::ordered_json& message) {
  auto it = message.find("self");
  if (it == message.end()) return true;
  return it->is_string() && core::opt_str_len_40_to_400(it->get_ref<const std::string&>());
}

std::optional<std::string_view> room_kind_of_letter(char letter) {
  for (const KindRow& row : kKinds)
    if (row.letter == letter) return row.mode;
  return std::nullopt;
}

bool is_room_kind(std::string_view mode) { return kind_row(mode) != nullptr; }

RoomLimits onsite_hub_limits(std::string_view mode, std::string_view role) {
  const KindRow* row = kind_row(mode);
  if (!row) row = kind_row("anon");
  // The blob limit is the same for every kind; only peers and rate vary, so an inbox host gets 200
  // messages and its guest 80.
  return RoomLimits{row->max_peers, 24576, role == "host" ? row->host_rate : row->guest_rate};
}

std::int64_t room_kind_expiry_ms(std::string_view mode) {
  const KindRow* row = kind_row(mode);
  return row ? row->expiry_ms : 0;
}

std::string doorbell_room_id(std::string_view bz) {
  std::string input(kDoorbellRoomLabel);
  input += bz;
  auto digest = core::sha256(core::as_bytes(input));
  std::string encoded = core::base64url_encode(core::ByteView(digest.data(), digest.size()));
  // The 32-byte digest encodes to 43 characters; keeping 22 gives a 24-character id that passes
  // is_room_id.
  return "d:" + encoded.substr(0, 22);
}

}  // namespace pellacrest::receiver
