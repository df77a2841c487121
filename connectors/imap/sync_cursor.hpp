// The sync cursor: where one account stands in its folder between two sync passes, and its
// short text form that the channel store keeps per account ("uidvalidity=…;last_uid=…").
// Pure functions; a text that does not parse only costs the account a new first sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::connectors {

struct SyncBackfill {
  std::uint32_t floor = 0;  // lowest UID still to fetch
  std::uint32_t below = 0;  // UIDs floor .. below - 1 are pending
  bool operator==(const SyncBackfill&) const = default;
};

struct SyncCursor {
  std::uint32_t uidvalidity = 0;
  std::uint32_t last_uid = 0;  // UIDs above it are new
  std::optional<SyncBackfill> backfill;
  std::optional<std::uint32_t> retry_uid;  // failed in the last pass, tried first in the next
  bool operator==(const SyncCursor&) const = default;
};

// "uidvalidity=V;last_uid=L[;backfill_floor=F;backfill_below=B][;retry_uid=R]".
std::string sync_cursor_format(const SyncCursor& cursor);

// Pieces split at every ";" in any order, the last of a repeated key counting; numbers are ASCII
// digits with an optional "+" that fit 32 bits. Absent for an unknown key, a part without "=",
// an empty part, half a backfill pair, or a missing uidvalidity or last_uid.
std::optional<SyncCursor> sync_cursor_parse(std::string_view text);

}  // namespace pellacrest::connectors
