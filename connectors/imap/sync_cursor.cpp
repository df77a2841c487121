/*
 * Turns a SyncCursor into one line of key=value pairs and back, keeping no state. Parsing is all
 * or nothing: the first piece it cannot read makes the whole text absent, and imap_sync_pass then
 * runs a first sync as if it had no cursor.
 */
#include "connectors/imap/sync_cursor.hpp"

#include <fmt/format.h>

namespace pellacrest::connectors {

namespace {

// The limit is tested after each digit, so the 64-bit value cannot overflow however long the text:
// 4294967295 passes, 4294967296 fails at its last digit.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// imap_sync_pass compares this text whole with its plan's cursor, so equal cursors must give equal
// text.
std::string sync_cursor_format(const SyncCursor& cursor) {
  std::string text = fmt::format("uidvalidity={};last_uid={}", cursor.uidvalidity, cursor.last_uid);
  if (cursor.backfill) {
    text += fmt::format(";backfill_floor={};backfill_below={}", cursor.backfill->floor, cursor.backfill->below);
  }
  if (cursor.retry_uid) text += fmt::format(";retry_uid={}", *cursor.retry_uid);
  return text;
}

std::optional<SyncCursor> sync_cursor_parse(std::string_view text) {
  std::optional<std::uint32_t> uidvalidity, last_uid, floor, below, retry;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(';', start);
    // After a trailing ";" start equals the text's size, which substr allows; the empty part then
    // fails for want of "=".
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = part.substr(0, eq);
    auto value = read_u32(part.substr(eq + 1));
    if (!value) return std::nullopt;
    if (key == "uidvalidity") {
      uidvalidity = value;
    } else if (key == "last_uid") {
      last_uid = value;
    } else if (key == "backfill_floor") {
      floor = value;
    } else if (key == "backfill_below") {
      below = value;
    } else if (key == "retry_uid") {
      retry = value;
    } else {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Line-up of the pair lets below be dereferenced whenever floor is set.
  if (floor.has_value() != below.has_value()) return std::nullopt;
  if (!uidvalidity || !last_uid) return std::nullopt;
  SyncCursor cursor{*uidvalidity, *last_uid, std::nullopt, retry};
  if (floor) cursor.backfill = SyncBackfill{*floor, *below};
  return cursor;
}

}  // namespace pellacrest::connectors
