// Text parts in UTF-8 or US-ASCII skip GMime's charset converter; what they give must be exactly
// what the converter gives. The table puts bytes the converter drops or keeps (ill-formed UTF-8,
// NUL, BOM, 8-bit bytes under US-ASCII) under every transfer encoding and charset spelling.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "email-parser/mime/gmime_message.hpp"
#include "email-parser/mime/utf8_scan.hpp"

namespace pellacrest::email_parser {
namespace {

// The converter's path: GMime's decoded UTF-8 text, read as a C string, then repaired.
std::string converted_text(const MimePart& part) {
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part.object));
  if (text == nullptr) return {};
  // The result is held in its own std::string before g_free releases GMime's buffer, which the
  // caller owns.
  std::string out = utf8_repaired(text);
  g_free(text);
  return out;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. The single byte 0x4D gives
// digits 19 and 16 and two pads, "TQ==". The output is one unwrapped line, and empty data gives
// just the CRLF.
std::string base64_of(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // The cast to unsigned char matters: a negative char such as 0xFF would otherwise be
    // sign-extended and corrupt the digits.
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? alphabet[v & 63] : '=');
  }
  return out + "\r\n";
}

std::string qp_of(std::string_view data) {
  std::string out;
  for (char c : data) {
    auto u = static_cast<unsigned char>(c);
    // CR and LF are below 0x20 and so are escaped as =0D and =0A, which makes the body's line ends
    // part of the data. The byte 0xE9 becomes =E9. Long lines get no soft breaks.
    if (u >= 0x80 || u < 0x20 || c == '=') {
      static const char* hex = "0123456789ABCDEF";
      out.push_back('=');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\r\n";
}

TEST(MimeTextDecode, UnconvertedTextMatchesTheConverter) {
  // Bodies with a NUL inside are built with an explicit length, because a plain literal would be
  // cut at the NUL. The count must follow any edit to the text.
  const std::vector<std::string> bodies = {
      "",
      "plain ascii\r\nsecond line\r\n",
      "caf\xC3\xA9 \xE2\x80\x83 \xF0\x9F\x98\x80 na\xC3\xAFve\r\n",
      "\xEF\xBB\xBF" "starts with a byte order mark",
      "bad \xFF byte and \xC3 lone lead",
      "\xED\xA0\x80 surrogate, \xC0\xAF overlong, \xF4\x90\x80\x80 too high",
      "cut at the end \xE2\x82",
      std::string("nul \0 inside, then more", 23),
      std::string("bad \xFF before a nul \0 after", 26),
      std::string("nul \0 then bad \xFF", 16),
      "\x01\x7F control bytes \x1B[0m",
      "8-bit \xE9t\xE9 in latin-1 bytes",
  };
  // The first entry leaves the charset out altogether. The others vary letter case, quotes and the
  // hyphen, and add a different charset and a name that does not exist, so that choosing the wrong
  // path for a spelling shows up as a difference.
  const std::vector<std::string> charsets = {"",         "; charset=utf-8",   "; charset=UTF-8",
                                             "; charset=\"utf-8\"", "; charset=us-ascii",
                                             "; charset=US-ASCII", "; charset=iso-8859-1",
                                             "; charset=utf8",     "; charset=no-such-set"};
  const std::vector<std::string> encodings = {"8bit", "base64", "quoted-printable", "binary"};
  for (const std::string& body : bodies) {
    for (const std::string& charset : charsets) {
      for (const std::string& cte : encodings) {
        for (const char* subtype : {"plain", "html"}) {
          // 8bit and binary carry the body's bytes as they are; the other two encode them first.
          std::string encoded = cte == "base64"             ? base64_of(body)
                                : cte == "quoted-printable" ? qp_of(body)
                                                            : body;
          std::string raw = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/" +
                            std::string(subtype) + charset +
                            "\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" + encoded;
          auto message = MimeMessage::parse(core::as_bytes(raw));
          ASSERT_TRUE(message.has_value());
          // Even the empty body must yield a part, and the check keeps the index below in range.
          ASSERT_FALSE(message->parts().empty());
          const MimePart& part = message->parts()[0];
          // converted_text casts the part's object to a GMime text part, so the kind is asserted
          // before the call.
          ASSERT_TRUE(part.kind == PartKind::text || part.kind == PartKind::html);
          // Both sides read the same parsed part, so a difference can come only from decoding and
          // not from parsing.
          EXPECT_EQ(part_contents(part), converted_text(part))
              << testing::PrintToString(body) << " " << charset << " " << cte << " " << subtype;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pellacrest::email_parser
