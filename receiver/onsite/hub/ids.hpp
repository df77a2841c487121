// Identifier shapes and room limits shared by the room hub and the on-site API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellacrest::receiver {

// Exactly 22 characters of A-Z a-z 0-9 "-" "_".
bool is_id22(std::string_view text);
// A kind letter (a, b, d, g, l, n, v), ":" and 22 base64url characters.
bool is_room_id(std::string_view text);
// "dv_" and 22 base64url characters.
bool is_device_id(std::string_view text);
// `prefix` (three characters) and 22 base64url characters.
bool is_prefixed_id(std::string_view text, std::string_view prefix);
// The optional "self" member of `message`: absent, or a string of 40 to 400 characters.
bool self_field_ok(const nlohmann::ordered_json& message);

// The kind ("mode") a room id's letter names; none for an unknown letter.
std::optional<std::string_view> room_kind_of_letter(char letter);
bool is_room_kind(std::string_view mode);

struct RoomLimits {
  std::uint64_t maxPeers = 0;
  std::uint64_t maxBlobBytes = 0;
  std::uint64_t msgsPer10s = 0;
};

// The row of the room table for a kind and role ("host", anything else a guest); an unknown
// kind gives the "anon" row.
RoomLimits onsite_hub_limits(std::string_view mode, std::string_view role);
// How long a room of this kind tells its members it lasts (ms); 0 for an unknown kind.
std::int64_t room_kind_expiry_ms(std::string_view mode);

// "d:" and the first 22 characters of unpadded base64url(SHA-256(label + bz)).
std::string doorbell_room_id(std::string_view bz);

}  // namespace pellacrest::receiver
