// Bounds a message must keep before GMime sees it: one linear scan over the lines that sizes the
// header blocks, counts MIME nesting and finds the address fields whose nesting GMime's
// recursive address parser must never see.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace pellacrest::email_parser {

// GMime 3.2.13 stops nesting at 1024 levels (MAX_LEVEL, reported as GMIME_CRIT_NESTING_OVERFLOW;
// an embedded message takes two of them), and the walk then sees a childless container. Deeper
// structures are refused before GMime spends its time on them.
inline constexpr std::size_t kMaxMimeDepth = 1024;
// Group levels of an address field the walk reads (`addresses` in mime_extract.cpp).
inline constexpr std::size_t kMaxAddressGroupDepth = 15;
inline constexpr std::size_t kMaxAddressCommentDepth = 32;
inline constexpr std::size_t kMaxAddressFieldBytes = 262144;
// One header block, and all of them together (780 parts of 10,000 fields would rebuild what the
// per-block bound refuses).
inline constexpr std::size_t kMaxHeaderBlockBytes = 1 << 20;
inline constexpr std::size_t kMaxHeaderBlockFields = 10000;
inline constexpr std::size_t kMaxHeaderTotalBytes = 4 << 20;
inline constexpr std::size_t kMaxHeaderTotalFields = 40000;

enum class BoundsRefusal { header_too_large, too_deep };

// Bytes [begin, end) of the raw message.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct MessageBounds {
  std::optional<BoundsRefusal> refusal;
  // Address field values GMime must read as empty (line breaks inside them are kept).
  std::vector<ByteRange> blanks;
  // End of the top-level header block (its empty line included) when that block is within the
  // bounds.
  std::optional<std::size_t> top_header_end;
};

MessageBounds message_bounds(core::ByteView raw);
// Spaces over each range (clamped to the bytes), line breaks kept, so GMime reads an empty
// address list and every offset stays where it was.
void blank_ranges(core::Bytes& bytes, const std::vector<ByteRange>& ranges);

struct AddressNesting {
  std::size_t groups = 0;    // deepest group level (":" opens one, ";" closes one)
  std::size_t comments = 0;  // deepest comment level
};
// Quoted strings (with backslash escapes) and comments are skipped; a ":" inside angle brackets
// counts as a group, which only errs towards blanking.
AddressNesting address_field_nesting(std::string_view value);

// The header fields a refused message is shown with: the top-level header block when it was
// within the bounds, otherwise its first From, Subject, Date and Message-ID fields (at most
// 64 KiB each). Always ends with an empty line.
core::Bytes envelope_block(core::ByteView raw, const MessageBounds& bounds);

}  // namespace pellacrest::email_parser
