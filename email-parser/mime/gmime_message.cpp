#include "email-parser/mime/gmime_message.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/message_bounds.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::string stream_bytes(GMimeStream* stream) {
  std::string out;
  g_mime_stream_reset(stream);
  char buffer[16384];
  while (true) {
    ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The encoded bytes exactly as they stand in the message. A parsed part's stream is a window on
// the message's memory stream, so it is read in place; other streams are copied out.
class EncodedBytes {
 public:
  explicit EncodedBytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* stream = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (stream == nullptr) return;
    if (GMIME_IS_STREAM_MEM(stream) && g_mime_stream_reset(stream) == 0) {
      GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
      gint64 start = g_mime_stream_tell(stream);
      gint64 length = g_mime_stream_length(stream);
      if (array != nullptr && start >= 0 && length >= 0 &&
          static_cast<guint64>(start) + static_cast<guint64>(length) <= array->len) {
        view_ = std::string_view(reinterpret_cast<const char*>(array->data) + start,
                                 static_cast<std::size_t>(length));
        return;
      }
    }
    owned_ = stream_bytes(stream);
    view_ = owned_;
  }
  std::string_view view() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

constexpr bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

constexpr std::uint8_t kBlank = 64;
constexpr std::uint8_t kPad = 65;
constexpr std::uint8_t kOther = 255;

// Six-bit values of the base64 alphabet; kBlank, kPad or kOther for the rest.
constexpr std::array<std::uint8_t, 256> base64_values = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kOther);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t v = 0; v < 64; ++v) t[static_cast<unsigned char>(alphabet[v])] = v;
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kBlank;
  t['='] = kPad;
  return t;
}();

// Decodes base64 in its canonical form only: alphabet characters between blanks and line
// breaks, whole quanta, and "=" or "==" only to complete the last one. On that form GMime's
// decoder gives the standard bytes whatever its chunking; anything else is left to GMime.
// Writes at `o` (room for three bytes per four characters, and three more) and says whether
// the text was canonical; the count written is only meaningful when it was.
std::size_t decode_canonical(std::string_view in, unsigned char* o, bool& canonical) {
  unsigned char* const start = o;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  std::uint32_t acc = 0;
  int n = 0;
  while (p < end) {
    // Whole quanta of alphabet characters, as fill every line of an attachment.
    if (n == 0) {
      while (end - p >= 4) {
        std::uint8_t a = base64_values[p[0]], b = base64_values[p[1]], c = base64_values[p[2]],
                     d = base64_values[p[3]];
        if ((a | b | c | d) >= 64) break;
        std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                          (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    std::uint8_t v = base64_values[*p++];
    if (v == kBlank) continue;
    if (v == kOther) return 0;
    if (v == kPad) {
      // "==" after two characters or "=" after three, then only blanks.
      std::size_t pads = 1;
      for (; p < end; ++p) {
        std::uint8_t w = base64_values[*p];
        if (w == kPad) ++pads;
        else if (w != kBlank) return 0;
      }
      if (n == 2 && pads == 2) {
        *o++ = static_cast<unsigned char>(acc >> 4);
      } else if (n == 3 && pads == 1) {
        *o++ = static_cast<unsigned char>(acc >> 10);
        *o++ = static_cast<unsigned char>(acc >> 2);
      } else {
        return 0;
      }
      n = 0;
      break;
    }
    acc = (acc << 6) | v;
    if (++n == 4) {
      o[0] = static_cast<unsigned char>(acc >> 16);
      o[1] = static_cast<unsigned char>(acc >> 8);
      o[2] = static_cast<unsigned char>(acc);
      o += 3;
      n = 0;
      acc = 0;
    }
  }
  if (n != 0) return 0;  // a quantum cut short
  canonical = true;
  return static_cast<std::size_t>(o - start);
}

std::optional<std::string> canonical_base64(std::string_view in) {
  std::optional<std::string> result;
  std::string& out = result.emplace();
  bool canonical = false;
  out.resize_and_overwrite(in.size() / 4 * 3 + 3, [&](char* buffer, std::size_t) {
    std::size_t length = decode_canonical(in, reinterpret_cast<unsigned char*>(buffer), canonical);
    return canonical ? length : 0;
  });
  if (!canonical) return std::nullopt;
  return result;
}

std::string decoded_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  switch (g_mime_data_wrapper_get_encoding(content)) {
    case GMIME_CONTENT_ENCODING_DEFAULT:
    case GMIME_CONTENT_ENCODING_7BIT:
    case GMIME_CONTENT_ENCODING_8BIT:
    case GMIME_CONTENT_ENCODING_BINARY:
      // No decoder: GMime copies the bytes as they stand.
      return std::string(EncodedBytes(part).view());
    case GMIME_CONTENT_ENCODING_BASE64:
      if (auto bytes = canonical_base64(EncodedBytes(part).view())) return std::move(*bytes);
      break;
    default:
      break;
  }
  // Decoding never lengthens the bytes much, so an array of the encoded size seldom grows.
  GMimeStream* source = g_mime_data_wrapper_get_stream(content);
  gint64 encoded_size = source != nullptr ? g_mime_stream_length(source) : 0;
  GByteArray* array = g_byte_array_sized_new(
      static_cast<guint>(std::clamp<gint64>(encoded_size, 0, G_MAXUINT / 2)));
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new_with_byte_array(array));
  g_mime_data_wrapper_write_to_stream(content, out.get());
  array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

bool all_ascii(std::string_view s) { return core::ascii_run_end(s, 0) == s.size(); }

// The text of a part in UTF-8 or US-ASCII (most mail) without the charset converter: when the
// decoded bytes are already valid for the charset the converter would hand them back unchanged,
// so they are the text. A NUL stays (the body's text cleaning drops it, and the text after it
// is kept). Nothing when the converter is needed (other charsets, bytes it would drop).
std::optional<std::string> text_without_conversion(GMimePart* part) {
  if (g_mime_part_get_content(part) == nullptr) return std::nullopt;
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  bool utf8 = charset != nullptr && core::iequals_ascii(charset, "utf-8");
  bool ascii = charset != nullptr && core::iequals_ascii(charset, "us-ascii");
  if (charset != nullptr && !utf8 && !ascii) return std::nullopt;
  std::string text = decoded_bytes(part);
  if (charset == nullptr) return core::to_valid_utf8(text);  // no converter: the bytes as decoded
  if (ascii ? all_ascii(text) : core::is_valid_utf8(text)) return text;
  return std::nullopt;
}

// The part's text through GMime's charset converter into UTF-8, as g_mime_text_part_get_text
// converts it, but kept whole: that call hands back a C string, which ends at the first NUL.
std::string converted_text(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  GMimeFilter* filter = charset != nullptr ? g_mime_filter_charset_new(charset, "utf-8") : nullptr;
  if (filter != nullptr) {
    GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(out.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
    g_object_unref(filter);
    g_mime_data_wrapper_write_to_stream(content, filtered.get());
    g_mime_stream_flush(filtered.get());
  } else {
    g_mime_data_wrapper_write_to_stream(content, out.get());
  }
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return core::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(array->data), array->len));
}

std::string lower(const char* s) { return s == nullptr ? std::string() : core::ascii_lower(s); }

std::atomic<std::uint64_t> parse_count{0};

}  // namespace

void gmime_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::uint64_t gmime_parse_count() { return parse_count.load(std::memory_order_relaxed); }

std::expected<MimeMessage, ParseFailure> MimeMessage::parse(core::ByteView raw) {
  MessageBounds bounds = message_bounds(raw);
  if (bounds.refusal) return std::unexpected(ParseFailure::refused);
  MimeMessage out;
  out.source_ = raw;
  if (!bounds.blanks.empty()) {
    out.owned_.assign(raw.begin(), raw.end());
    blank_ranges(out.owned_, bounds.blanks);
    out.source_ = out.owned_;
  }
  return construct(std::move(out));
}

std::expected<MimeMessage, ParseFailure> MimeMessage::parse_envelope(core::ByteView raw) {
  MimeMessage out;
  core::Bytes block = envelope_block(raw, message_bounds(raw));
  // The envelope is small, but its fields may still need blanking.
  MessageBounds bounds = message_bounds(block);
  if (bounds.refusal) return std::unexpected(ParseFailure::refused);
  blank_ranges(block, bounds.blanks);
  out.owned_ = std::move(block);
  out.source_ = out.owned_;
  return construct(std::move(out));
}

std::expected<MimeMessage, ParseFailure> MimeMessage::construct(MimeMessage out) {
  gmime_init_once();
  core::ByteView raw = out.source_;
  GObjectPtr<GMimeStream> stream;
  if (raw.size() <= G_MAXUINT) {
    // The stream reads the caller's bytes in place (GMime never writes to a parser's input);
    // the array is only a wrapper, freed without its data.
    out.borrowed_ = g_byte_array_new_take(const_cast<guint8*>(raw.data()), raw.size());
    stream.reset(g_mime_stream_mem_new_with_byte_array(out.borrowed_));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  } else {
    stream.reset(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()),
                                                   raw.size()));
  }
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  parse_count.fetch_add(1, std::memory_order_relaxed);
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (message == nullptr) return std::unexpected(ParseFailure::not_a_message);
  out.message_ = message;

  GMimeObject* body = g_mime_message_get_mime_part(message);
  if (body == nullptr) return out;
  // Iterative, so nesting depth never reaches the call stack.
  struct Pending {
    GMimeObject* object;
    std::optional<std::size_t> parent;
  };
  std::vector<Pending> stack{{body, std::nullopt}};
  while (!stack.empty()) {
    Pending next = stack.back();
    stack.pop_back();
    MimePart part;
    part.object = next.object;
    GMimeContentType* type = g_mime_object_get_content_type(next.object);
    part.type = lower(type ? g_mime_content_type_get_media_type(type) : nullptr);
    part.subtype = lower(type ? g_mime_content_type_get_media_subtype(type) : nullptr);
    if (GMIME_IS_MULTIPART(next.object)) {
      part.kind = PartKind::multipart;
    } else if (GMIME_IS_MESSAGE_PART(next.object)) {
      part.kind = PartKind::message;
    } else if (GMIME_IS_TEXT_PART(next.object)) {
      part.kind = part.subtype == "html" ? PartKind::html : PartKind::text;
    } else {
      part.kind = PartKind::binary;
    }
    std::size_t index = out.parts_.size();
    if (next.parent) out.parts_[*next.parent].children.push_back(index);
    out.parts_.push_back(std::move(part));
    if (GMIME_IS_MULTIPART(next.object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(next.object);
      int count = g_mime_multipart_get_count(multipart);
      for (int k = count; k > 0; --k) {
        stack.push_back({g_mime_multipart_get_part(multipart, k - 1), index});
      }
    }
  }
  return out;
}

void MimeMessage::release() {
  if (message_ != nullptr) g_object_unref(message_);
  if (borrowed_ != nullptr) g_byte_array_free(borrowed_, FALSE);
  message_ = nullptr;
  borrowed_ = nullptr;
}

MimeMessage::~MimeMessage() { release(); }

MimeMessage::MimeMessage(MimeMessage&& other) noexcept
    : message_(other.message_),
      borrowed_(other.borrowed_),
      owned_(std::move(other.owned_)),
      source_(other.source_),
      parts_(std::move(other.parts_)) {
  other.message_ = nullptr;
  other.borrowed_ = nullptr;
  other.source_ = {};
}

MimeMessage& MimeMessage::operator=(MimeMessage&& other) noexcept {
  if (this != &other) {
    release();
    message_ = other.message_;
    borrowed_ = other.borrowed_;
    owned_ = std::move(other.owned_);
    source_ = other.source_;
    parts_ = std::move(other.parts_);
    other.message_ = nullptr;
    other.borrowed_ = nullptr;
    other.source_ = {};
  }
  return *this;
}

std::optional<std::string> MimeMessage::header(const char* name) const {
  const char* value = g_mime_object_get_header(GMIME_OBJECT(message_), name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> part_header(const MimePart& part, const char* name) {
  const char* value = g_mime_object_get_header(part.object, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string part_contents(const MimePart& part) {
  switch (part.kind) {
    case PartKind::multipart:
      return {};
    case PartKind::message: {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.object));
      if (inner == nullptr) return {};
      GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
      GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
      return std::string(reinterpret_cast<const char*>(array->data), array->len);
    }
    case PartKind::text:
    case PartKind::html: {
      if (auto text = text_without_conversion(GMIME_PART(part.object))) return std::move(*text);
      return converted_text(GMIME_PART(part.object));
    }
    case PartKind::binary:
      return decoded_bytes(GMIME_PART(part.object));
  }
  return {};
}

bool part_decoded_as_base64(const MimePart& part) {
  if (!GMIME_IS_PART(part.object)) return false;
  return g_mime_part_get_content_encoding(GMIME_PART(part.object)) ==
         GMIME_CONTENT_ENCODING_BASE64;
}

bool part_decode_problem(const MimePart& part) {
  if (!GMIME_IS_PART(part.object)) return false;
  GMimePart* leaf = GMIME_PART(part.object);
  switch (g_mime_part_get_content_encoding(leaf)) {
    case GMIME_CONTENT_ENCODING_BASE64:
      return base64_is_damaged(EncodedBytes(leaf).view());
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      return quoted_printable_is_damaged(EncodedBytes(leaf).view());
    default:
      return false;
  }
}

bool base64_is_damaged(std::string_view encoded) {
  enum : std::uint8_t { other, blank, pad, data_char };
  static constexpr auto classes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      if (is_base64_char(static_cast<unsigned char>(c))) t[c] = data_char;
    }
    t[' '] = t['\t'] = t['\r'] = t['\n'] = blank;
    t['='] = pad;
    return t;
  }();
  std::size_t data = 0;
  std::size_t padding = 0;
  const char* p = encoded.data();
  const char* end = p + encoded.size();
  while (p < end) {
    // Runs of data, as whole lines of it are, counted in one tight loop.
    const char* run = p;
    while (run < end && classes[static_cast<unsigned char>(*run)] == data_char) ++run;
    if (run != p) {
      if (padding > 0) return true;  // data after the padding
      data += static_cast<std::size_t>(run - p);
      p = run;
      if (p == end) break;
    }
    switch (classes[static_cast<unsigned char>(*p++)]) {
      case blank:
        break;
      case pad:
        ++padding;
        break;
      default:
        return true;  // a character outside the alphabet
    }
  }
  // One character left over cannot carry a byte; more padding than a quantum allows.
  return data % 4 == 1 || padding > 2;
}

bool quoted_printable_is_damaged(std::string_view encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '=') continue;
    // "=" + two hex digits, or a soft line break (optional blanks, then CR LF or LF).
    if (i + 2 < encoded.size() && core::is_hex_digit(encoded[i + 1]) && core::is_hex_digit(encoded[i + 2])) {
      i += 2;
      continue;
    }
    std::size_t k = i + 1;
    while (k < encoded.size() && (encoded[k] == ' ' || encoded[k] == '\t')) ++k;
    if (k == encoded.size()) continue;  // "=" at the very end: a soft break without a newline
    if (encoded[k] == '\n' ||
        (encoded[k] == '\r' && k + 1 < encoded.size() && encoded[k + 1] == '\n')) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace pellacrest::email_parser
