/*
 * Scans a raw message line by line, without building a part tree, to find out whether its nesting
 * and headers stay within fixed limits. The scan alternates between header blocks and body text
 * and keeps a stack of open multiparts and attached messages, so that a delimiter line can be
 * matched to its boundary. Breaking a depth or header limit stops the scan with a refusal, while
 * an oversized or deeply nested address field is only recorded as a byte range. blank_ranges later
 * overwrites those ranges, and envelope_block uses the same result to build a short header-only
 * message.
 */
#include "email-parser/mime/message_bounds.hpp"

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/body_repair.hpp"

namespace pellacrest::email_parser {
namespace {

constexpr std::size_t kEnvelopeFieldBytes = 64 * 1024;

// body_field looks for the colon in the first 21 bytes of a line only, which leaves room for the
// longest name here (15 bytes) and some padding. A much longer name needs that number raised.
constexpr std::array<std::string_view, 12> kAddressFields = {
    "to",        "from",        "cc",        "bcc",        "reply-to",        "sender",
    "resent-to", "resent-from", "resent-cc", "resent-bcc", "resent-reply-to", "resent-sender"};

struct Line {
  std::size_t begin = 0;
  std::size_t content_end = 0;  // before CR LF or LF
  std::size_t end = 0;          // after the line break
};

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  // The line at the cursor, without moving it.
  Line peek() const {
    Line line;
    line.begin = pos_;
    // For "abc\r\n" at offset 0, end is 5 and content_end is 3. A last line without a break has
    // both at the end of the text.
    const void* nl = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
    if (nl == nullptr) {
      line.end = line.content_end = text_.size();
      return line;
    }
    line.end = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
    line.content_end = line.end - 1;
    if (line.content_end > line.begin && text_[line.content_end - 1] == '\r') --line.content_end;
    return line;
  }
  void advance(const Line& line) { pos_ = line.end; }
  std::string_view content(const Line& line) const {
    return text_.substr(line.begin, line.content_end - line.begin);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A line holding only spaces or tabs counts as a continuation, not as an empty line, so it does
// not end a header block.
bool is_continuation(std::string_view content) {
  return !content.empty() && (content[0] == ' ' || content[0] == '\t');
}

// Leading white space and comments, as GMime skips them before a media type.
std::string_view skip_cfws(std::string_view s) {
  std::size_t i = 0;
  std::size_t depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (depth > 0) {
      // Skips the escaped character, so "\)" does not close the comment. This can move i past the
      // end, which is why the result is clamped below.
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
    } else if (c == '(') {
      depth = 1;
    } else if (!core::is_ascii_white_space(c)) {
      break;
    }
  }
  return s.substr(std::min(i, s.size()));
}

bool is_address_field(std::string_view name) {
  for (std::string_view f : kAddressFields) {
    if (core::iequals_ascii(name, f)) return true;
  }
  return false;
}

// Open boundaries by name, each with its stack positions (innermost last).
struct TransparentHash {
  using is_transparent = void;
  // Lets open_index look up a string_view without building a string; the standard guarantees that
  // equal text hashes the same in both types.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using BoundaryIndex =
    std::unordered_map<std::string, std::vector<std::size_t>, TransparentHash, std::equal_to<>>;

// One level of nesting. Attached messages get an entry too, without a boundary, so they count
// towards the depth limit.
struct Open {
  std::optional<std::string> boundary;  // none: a multipart without one, or a message
  bool digest = false;
};

// The delimiter a line is, if any: the stack position of its boundary and whether it closes it.
struct Delimiter {
  std::size_t index = 0;
  bool close = false;
};

// stack_ and index_ change together: for each boundary name, index_ lists the positions of its
// entries in stack_, in rising order. Only push and pop_to may alter them. A Scan serves one run,
// since run moves the result out.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text), lines_(text) {}

  MessageBounds run() {
    bool header = true;
    bool in_digest = false;
    bool top = true;
    while (!lines_.done() && !out_.refusal) {
      if (header) {
        Block block = header_block();
        if (out_.refusal) break;
        // Set only when the first block was read to its end. If that block itself is refused, the
        // value stays empty and envelope_block picks out single fields instead.
        if (top) out_.top_header_end = block.end;
        top = false;
        if (block.delimiter) {
          header = take_delimiter(*block.delimiter, in_digest);
          continue;
        }
        // The text after a multipart's header is its preamble, scanned as body until a delimiter
        // opens the first part.
        if (block.multipart) {
          push({block.boundary, block.digest});
          // An untyped part of a digest is a message by default. header stays true because the
          // attached message's own header block comes next, and in_digest is cleared so that an
          // untyped header there is not taken for yet another message.
          header = false;
        } else if (block.message || (!block.has_type && in_digest)) {
          push({});
          in_digest = false;
        } else {
          header = false;
        }
        continue;
      }
      Line line = lines_.peek();
      lines_.advance(line);
      std::string_view content = lines_.content(line);
      if (auto d = delimiter(content)) {
        header = take_delimiter(*d, in_digest);
      } else if (!content.empty() && !is_continuation(content)) {
        // Text the scan takes for a body may be a header block to GMime when the structure is
        // broken, so an address field is checked wherever its line stands.
        body_field(line);
      }
    }
    return std::move(out_);
  }

 private:
  struct Block {
    std::size_t end = 0;
    bool ended = false;  // by an empty line
    bool has_type = false;
    bool multipart = false;
    bool digest = false;
    bool message = false;
    std::optional<std::string> boundary;
    std::optional<Delimiter> delimiter;  // the block ended at this delimiter line
  };

  void refuse(BoundsRefusal why) {
    if (!out_.refusal) out_.refusal = why;
  }

  void push(Open open) {
    // The index is updated first, while stack_.size() is still the position the new entry will get
    // and the boundary has not been moved away.
    if (open.boundary) index_[*open.boundary].push_back(stack_.size());
    stack_.push_back(std::move(open));
    if (stack_.size() > kMaxMimeDepth) refuse(BoundsRefusal::too_deep);
  }

  void pop_to(std::size_t size) {
    while (stack_.size() > size) {
      if (const auto& b = stack_.back().boundary) {
        auto it = index_.find(*b);
        // The entry being popped is the highest on the stack, so its position is the last in the
        // list. Empty lists are erased because open_index calls back() without a check.
        it->second.pop_back();
        if (it->second.empty()) index_.erase(it);
      }
      stack_.pop_back();
    }
  }

  // Pops what the delimiter ends; true when a part's header block follows.
  bool take_delimiter(const Delimiter& d, bool& in_digest) {
    // With A, a message and B open, "--A" leaves only A on the stack, while "--A--" removes A as
    // well. Closing leaves in_digest alone, since the next header block can only follow an opening
    // delimiter, which sets it.
    if (d.close) {
      pop_to(d.index);
      return false;
    }
    pop_to(d.index + 1);
    in_digest = stack_[d.index].digest;
    return true;
  }

  std::optional<std::size_t> open_index(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second.back();
  }

  std::optional<Delimiter> delimiter(std::string_view content) const {
    if (index_.empty() || !content.starts_with("--")) return std::nullopt;
    std::string_view t = core::ascii_trim_end(content.substr(2), " \t");
    std::optional<Delimiter> best;
    if (auto i = open_index(t)) best = Delimiter{*i, false};
    // "--x--" closes boundary "x" but also opens a part of a boundary named "x--". When both are
    // open, the inner one wins.
    if (t.ends_with("--")) {
      if (auto i = open_index(t.substr(0, t.size() - 2)); i && (!best || *i > best->index)) {
        best = Delimiter{*i, true};
      }
    }
    return best;
  }

  // A field [begin, end): counts it and checks an address field.
  void field(std::size_t begin, std::size_t end, Block* block) {
    std::string_view text = text_.substr(begin, end - begin);
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = core::ascii_trim_end(text.substr(0, colon), " \t");
    std::string_view value = text.substr(colon + 1);
    if (is_address_field(name)) {
      AddressNesting n = address_field_nesting(value);
      if (value.size() > kMaxAddressFieldBytes || n.groups > kMaxAddressGroupDepth ||
          n.comments > kMaxAddressCommentDepth) {
        // The range starts after the colon, so the field name survives blanking: a "To:" field at
        // offset 100 gives a range from 103.
        out_.blanks.push_back({begin + colon + 1, end});
      }
    } else if (block != nullptr && core::iequals_ascii(name, "content-type")) {
      std::string_view type = skip_cfws(value);
      bool first = !block->has_type;
      block->has_type = true;
      if (core::istarts_with_ascii(type, "multipart/")) {
        // Two Content-Type fields leave the boundary unknown; the entry then only closes with
        // its parent.
        block->boundary = first && !block->multipart
                              ? boundary_parameter(core::Utf8Text(value).view())
                              : std::nullopt;
        block->multipart = true;
        block->digest = core::istarts_with_ascii(type, "multipart/digest");
      } else if (core::istarts_with_ascii(type, "message/")) {
        block->message = true;
      }
    }
  }

  Block header_block() {
    Block block;
    std::size_t start = lines_.peek().begin;
    std::size_t fields = 0;
    std::optional<std::size_t> field_begin;
    // A field's end is known only once a line that does not continue it turns up, so each field is
    // checked when the next one starts or the block ends.
    auto close_field = [&](std::size_t end) {
      if (field_begin) field(*field_begin, end, &block);
      field_begin.reset();
    };
    auto finish = [&](std::size_t end) {
      close_field(end);
      total_bytes_ += end - start;
    };
    while (!lines_.done()) {
      Line line = lines_.peek();
      std::string_view content = lines_.content(line);
      if (content.empty() && line.end > line.begin) {
        finish(line.begin);
        lines_.advance(line);
        block.end = line.end;
        block.ended = true;
        return block;
      }
      if (auto d = delimiter(content)) {
        finish(line.begin);
        lines_.advance(line);
        // The delimiter line is not part of the block, unlike the empty line above, which is
        // included in block.end.
        block.end = line.begin;
        block.delimiter = d;
        return block;
      }
      lines_.advance(line);
      // A continuation line with no field before it, at the top of a block, is counted as a field
      // of its own.
      if (!is_continuation(content) || !field_begin) {
        close_field(line.begin);
        field_begin = line.begin;
        ++fields;
        ++total_fields_;
      }
      // total_bytes_ holds finished blocks only, so the current block's bytes are added for the
      // comparison. Checking at each line stops the scan as soon as a limit is passed.
      std::size_t bytes = line.end - start;
      if (fields > kMaxHeaderBlockFields || total_fields_ > kMaxHeaderTotalFields ||
          bytes > kMaxHeaderBlockBytes || total_bytes_ + bytes > kMaxHeaderTotalBytes) {
        refuse(BoundsRefusal::header_too_large);
        return block;
      }
    }
    finish(text_.size());
    block.end = text_.size();
    return block;
  }

  // A line of body text that may be an address field, with its continuation lines.
  void body_field(const Line& first) {
    std::string_view content = lines_.content(first);
    std::size_t colon = content.substr(0, 21).find(':');
    if (colon == std::string_view::npos) return;
    if (!is_address_field(core::ascii_trim_end(content.substr(0, colon), " \t"))) return;
    std::size_t end = first.end;
    // Continuation lines can be consumed without a delimiter check, because they begin with a
    // space or tab and a delimiter begins with "--".
    while (!lines_.done()) {
      Line next = lines_.peek();
      if (!is_continuation(lines_.content(next))) break;
      lines_.advance(next);
      end = next.end;
    }
    field(first.begin, end, nullptr);
  }

  std::string_view text_;
  Lines lines_;
  MessageBounds out_;
  std::vector<Open> stack_;
  BoundaryIndex index_;
  std::size_t total_fields_ = 0;
  std::size_t total_bytes_ = 0;
};

}  // namespace

// Reports the deepest nesting reached, not the number of groups or comments. "a: b: x;; (c(d))"
// gives 2 for both. Colons and parentheses inside quotes do not count, nor do colons inside
// comments.
AddressNesting address_field_nesting(std::string_view value) {
  AddressNesting out;
  std::size_t groups = 0;
  std::size_t comments = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (comments > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        out.comments = std::max(out.comments, ++comments);
      } else if (c == ')') {
        --comments;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comments = 1;
      out.comments = std::max<std::size_t>(out.comments, 1);
    } else if (c == ':') {
      out.groups = std::max(out.groups, ++groups);
    } else if (c == ';' && groups > 0) {
      --groups;
    }
  }
  return out;
}

MessageBounds message_bounds(core::ByteView raw) { return Scan(core::as_chars(raw)).run(); }

void blank_ranges(core::Bytes& bytes, const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) {
    // Each byte is replaced in place, so the offsets of the other ranges stay valid, and line
    // breaks are kept so the folding still holds. The clamp matters when bytes is just the top
    // header and a range lies further on.
    for (std::size_t i = r.begin; i < std::min(r.end, bytes.size()); ++i) {
      if (bytes[i] != '\r' && bytes[i] != '\n') bytes[i] = ' ';
    }
  }
}

core::Bytes envelope_block(core::ByteView raw, const MessageBounds& bounds) {
  std::string_view text = core::as_chars(raw);
  core::Bytes out;
  auto append = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  // The top header starts at offset 0 of the message, so the recorded ranges fit the copy without
  // adjustment.
  if (bounds.top_header_end) {
    append(text.substr(0, *bounds.top_header_end));
    blank_ranges(out, bounds.blanks);
  } else {
    constexpr std::array<std::string_view, 4> kept = {"from", "subject", "date", "message-id"};
    std::array<bool, 4> seen{};
    Lines lines(text);
    while (!lines.done()) {
      Line line = lines.peek();
      std::string_view content = lines.content(line);
      if (content.empty()) break;  // the end of the header block
      lines.advance(line);
      std::size_t colon = content.find(':');
      if (is_continuation(content) || colon == std::string_view::npos) continue;
      std::string_view name = core::ascii_trim_end(content.substr(0, colon), " \t");
      for (std::size_t k = 0; k < kept.size(); ++k) {
        // Only the first field of each name is kept; later ones are passed over.
        if (seen[k] || !core::iequals_ascii(name, kept[k])) continue;
        seen[k] = true;
        std::size_t end = line.end;
        while (!lines.done()) {
          Line next = lines.peek();
          if (!is_continuation(lines.content(next))) break;
          lines.advance(next);
          end = next.end;
        }
        std::string_view field = text.substr(line.begin, end - line.begin);
        append(field.substr(0, kEnvelopeFieldBytes));
        // A field of 70000 bytes is cut to 65536 and so may lose its line break; without a new one
        // the next field would run into it.
        if (out.back() != '\n') append("\r\n");
      }
    }
  }
  // Covers a top header that ran to the end of the text: "Subject: x" becomes "Subject:
  // x\r\n\r\n". With no fields at all the result is a lone CR LF.
  if (!out.empty() && out.back() != '\n') append("\r\n");
  append("\r\n");
  return out;
}

}  // namespace pellacrest::email_parser
