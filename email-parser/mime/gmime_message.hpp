// A parsed message from GMime, owned by one thread, with every part listed once in document
// order (root first) and the reads the parser's steps need: kinds, headers, decoded contents and
// whether decoding hit damaged base64 or quoted-printable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _GByteArray GByteArray;

namespace pellacrest::email_parser {

// Once per process; safe to call from any thread.
void gmime_init_once();

enum class PartKind { text, html, binary, message, multipart };

struct MimePart {
  GMimeObject* object = nullptr;  // borrowed from the message, which owns the tree
  PartKind kind = PartKind::binary;
  std::string type;     // lower-case media type ("text"), as GMime defaults it when absent
  std::string subtype;  // lower-case subtype
  std::vector<std::size_t> children;  // indexes of the sub-parts of a multipart
};

enum class ParseFailure {
  not_a_message,  // GMime refuses the bytes (for example empty input)
  refused,        // past the bounds of message_bounds.hpp; only its envelope can be read
};

class MimeMessage {
 public:
  // The message reads `raw` in place, so the bytes must outlive it; only when address fields
  // have to be blanked does it read its own copy.
  static std::expected<MimeMessage, ParseFailure> parse(core::ByteView raw);
  // The envelope_block of a message parse() refused, in bytes the message owns.
  static std::expected<MimeMessage, ParseFailure> parse_envelope(core::ByteView raw);
  ~MimeMessage();
  MimeMessage(MimeMessage&&) noexcept;
  MimeMessage& operator=(MimeMessage&&) noexcept;

  GMimeMessage* message() const { return message_; }
  const std::vector<MimePart>& parts() const { return parts_; }
  // 0 when the message has a body part; none for a message without one.
  std::optional<std::size_t> root() const {
    return parts_.empty() ? std::nullopt : std::optional<std::size_t>(0);
  }

  // A header of the root object (unfolded, encoded words decoded), or none.
  std::optional<std::string> header(const char* name) const;
  // The bytes GMime read: the caller's, or the message's own copy.
  core::ByteView source() const { return source_; }

 private:
  MimeMessage() = default;
  static std::expected<MimeMessage, ParseFailure> construct(MimeMessage out);
  void release();
  GMimeMessage* message_ = nullptr;
  GByteArray* borrowed_ = nullptr;  // wraps source_; does not own it
  // A vector, not a string: a moved string may move its short buffer, and borrowed_ points in.
  core::Bytes owned_;
  core::ByteView source_;
  std::vector<MimePart> parts_;
};

// GMime parses so far in this process (for the tests).
std::uint64_t gmime_parse_count();

// Header text of a part, or none when the part has no such header.
std::optional<std::string> part_header(const MimePart& part, const char* name);
// Decoded contents: UTF-8 text for text and HTML parts (charset converted, invalid bytes
// repaired), the decoded bytes of other leaves, the raw bytes of an attached message, nothing
// for a multipart.
std::string part_contents(const MimePart& part);
// The transfer encoding was base64 or quoted-printable and the encoded bytes were damaged.
bool part_decode_problem(const MimePart& part);
// The part was decoded as base64.
bool part_decoded_as_base64(const MimePart& part);

// Decoding checks on encoded bodies, exposed for their tests.
bool base64_is_damaged(std::string_view encoded);
bool quoted_printable_is_damaged(std::string_view encoded);

}  // namespace pellacrest::email_parser
