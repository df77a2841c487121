// The walk decodes the common cases itself: text in UTF-8 or US-ASCII without GMime's charset
// converter, bodies without a transfer encoding as they stand, canonical base64 with its own
// decoder. Each must give exactly what GMime gives. The tables put bytes the converter drops or
// keeps (ill-formed UTF-8, NUL, BOM, 8-bit bytes under US-ASCII) under every transfer encoding
// and charset spelling, and base64 of every shape, damaged or not, across GMime's read chunks.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/gmime_message.hpp"

namespace pellacrest::email_parser {
namespace {

// GMime's own converter: its decoded UTF-8 text, read as a C string, then repaired.
std::string converted_text(const MimePart& part) {
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part.object));
  if (text == nullptr) return {};
  // The buffer is ours to release, so the text is copied before g_free. A null result counts as
  // empty text.
  std::string out = core::to_valid_utf8(text);
  g_free(text);
  return out;
}

// The data becomes one unwrapped base64 line; the closing CR LF is white space to a decoder and
// adds nothing to the text.
std::string base64_of(std::string_view data) { return core::base64_encode(core::as_bytes(data)) + "\r\n"; }

std::string qp_of(std::string_view data) {
  std::string out;
  for (char c : data) {
    auto u = static_cast<unsigned char>(c);
    // CR and LF of the body are escaped too, so they count as data and the final CR LF is the only
    // real line break. The bytes C3 A9 come out as =C3=A9.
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

TEST(MimeDecode, UnconvertedTextMatchesTheConverter) {
  // Bodies with a NUL are built with an explicit length, because the constructor from a plain
  // literal would stop at the NUL.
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
  const std::vector<std::string> charsets = {"",         "; charset=utf-8",   "; charset=UTF-8",
                                             "; charset=\"utf-8\"", "; charset=us-ascii",
                                             "; charset=US-ASCII", "; charset=iso-8859-1",
                                             "; charset=utf8",     "; charset=no-such-set"};
  const std::vector<std::string> encodings = {"8bit", "base64", "quoted-printable", "binary"};
  for (const std::string& body : bodies) {
    for (const std::string& charset : charsets) {
      for (const std::string& cte : encodings) {
        for (const char* subtype : {"plain", "html"}) {
          std::string encoded = cte == "base64"             ? base64_of(body)
                                : cte == "quoted-printable" ? qp_of(body)
                                                            : body;
          std::string raw = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/" +
                            std::string(subtype) + charset +
                            "\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" + encoded;
          auto message = MimeMessage::parse(core::as_bytes(raw));
          ASSERT_TRUE(message.has_value());
          ASSERT_FALSE(message->parts().empty());
          // A message that is not a multipart has its text at index 0; expect_same_leaf finds its
          // leaf at index 1, after the multipart itself.
          const MimePart& part = message->parts()[0];
          ASSERT_TRUE(part.kind == PartKind::text || part.kind == PartKind::html);
          // GMime's C string ends at a NUL; our text goes on after it.
          const std::string ours = part_contents(part);
          // Without a NUL, find returns npos and substr keeps the whole text, so the full strings
          // are compared.
          EXPECT_EQ(ours.substr(0, ours.find('\0')), converted_text(part))
              << testing::PrintToString(body) << " " << charset << " " << cte << " " << subtype;
          // The comparison above looks only at the part before the first NUL, so text cut off
          // there would pass it. This check requires the NUL itself to be present.
          if (body.find('\0') != std::string::npos) {
            EXPECT_NE(ours.find('\0'), std::string::npos) << testing::PrintToString(body) << charset << cte;
          }
        }
      }
    }
  }
}

// GMime's own decoding of a leaf, as the reference.
std::string gmime_decoded(const MimePart& part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part.object));
  if (content == nullptr) return {};
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The array belongs to the stream, so the bytes are copied before the unref. Copying by length
  // keeps NULs, which the C string in converted_text cannot.
  std::string bytes(reinterpret_cast<const char*>(array->data), array->len);
  g_object_unref(out);
  return bytes;
}

// cte_header is either empty or a whole header line with its CR LF, since the blank line that ends
// the headers is added right after it. The CR LF before the closing boundary belongs to the
// boundary, not to the body. The body must not contain a line starting with --b, which would end
// the leaf early.
void expect_same_leaf(const std::string& cte_header, const std::string& body) {
  std::string raw = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                    "boundary=\"b\"\r\n\r\n--b\r\nContent-Type: application/octet-stream\r\n" +
                    cte_header + "\r\n" + body + "\r\n--b--\r\n";
  auto message = MimeMessage::parse(core::as_bytes(raw));
  ASSERT_TRUE(message.has_value());
  ASSERT_EQ(message->parts().size(), 2u);
  const MimePart& leaf = message->parts()[1];
  ASSERT_EQ(leaf.kind, PartKind::binary);
  EXPECT_EQ(part_contents(leaf), gmime_decoded(leaf))
      << cte_header << " " << testing::PrintToString(body.substr(0, 200)) << " ("
      << body.size() << " bytes)";
}

TEST(MimeDecode, LeavesWithoutEncodingMatchGMime) {
  // The 31 is the exact byte count, with the NUL inside it. The mix of CR LF, lone CR and lone LF
  // shows whether line ends are altered on the way.
  const std::string bytes("line\r\nbare\rcr\nlf \0 nul \xFF\x80 \r\n.\r\n", 31);
  for (const char* cte : {"", "Content-Transfer-Encoding: 7bit\r\n",
                          "Content-Transfer-Encoding: 8bit\r\n",
                          "Content-Transfer-Encoding: BINARY\r\n",
                          "Content-Transfer-Encoding: x-unknown\r\n",
                          "Content-Transfer-Encoding: quoted-printable\r\n",
                          "Content-Transfer-Encoding: x-uuencode\r\n"}) {
    expect_same_leaf(cte, bytes);
    expect_same_leaf(cte, "");
  }
}

TEST(MimeDecode, Base64OfEveryShapeMatchesGMime) {
  std::mt19937 rng(2024);
  const std::string cte = "Content-Transfer-Encoding: base64\r\n";
  // QUJD is ABC, QUI= is AB and QQ== is A; the rest vary these with padding that is missing,
  // surplus or in the middle, with blanks, and with characters outside the alphabet.
  const std::vector<std::string> fixed = {
      "", "QQ==", "QUI=", "QUJD", "QQ", "QUI", "Q", "QQ=", "QUJD====", "QU=JD", "QUJD\r\n=",
      "QUJ\r\nD\r\n", "Q U J D", "QUJD\tQQ==\r\n  ", "QUJD*", "QUJD-_", "QUJDQQ==QUJD",
      "QQ==\r\n\r\n", "=QUJD", "QUJDQ===", "QUJDQUI==",
  };
  for (const std::string& f : fixed) expect_same_leaf(cte, f);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // One round in three takes 3060 to 3119 bytes, which encode to 4080 to 4160 characters before
  // line breaks are added, so their padding falls close to 4096. The others take 0 to 8999 bytes.
  for (int round = 0; round < 600; ++round) {
    // Sizes cross GMime's 4 KiB reads, so padding and quanta fall on both sides of a seam.
    std::size_t size = rng() % 3 == 0 ? 3060 + rng() % 60 : rng() % 9000;
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string encoded;
    for (std::size_t i = 0; i < data.size(); i += 3) {
      // Three bytes fill 24 bits, read back as four 6-bit indexes; absent bytes leave zero bits
      // and print as =. For the last two bytes 41 42, v is 0x414200, the indexes are 16, 20 and 8,
      // and the result is QUI=.
      unsigned v = static_cast<unsigned char>(data[i]) << 16;
      if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
      if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
      encoded.push_back(alphabet[(v >> 18) & 63]);
      encoded.push_back(alphabet[(v >> 12) & 63]);
      encoded.push_back(i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=');
      encoded.push_back(i + 2 < data.size() ? alphabet[v & 63] : '=');
    }
    // Lines of any length, CR LF or LF, stray blanks.
    std::size_t line = 1 + rng() % 100;
    const char* eol = rng() % 2 ? "\r\n" : "\n";
    std::string body;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      body.push_back(encoded[i]);
      // Breaks follow the character count alone, so one can fall inside a group of four.
      if ((i + 1) % line == 0) body += eol;
      if (rng() % 500 == 0) body += rng() % 2 ? " " : "\t";
    }
    // Damage some: a character dropped, added or replaced, padding moved or doubled.
    if (!body.empty() && rng() % 3 == 0) {
      std::size_t at = rng() % body.size();
      switch (rng() % 6) {
        case 0: body.erase(at, 1); break;
        case 1: body.insert(at, 1, '='); break;
        case 2: body[at] = "*-_.\x80"[rng() % 5]; break;
        case 3: body += "="; break;
        case 4: body.insert(at, 1, alphabet[rng() % 64]); break;
        // Strips the padding together with any line ends and blanks around it, leaving a last
        // group that may be short.
        case 5: body.erase(body.find_last_not_of("=\r\n \t") + 1); break;
      }
    }
    expect_same_leaf(cte, body);
    // An ASSERT in expect_same_leaf leaves only that function, so the loop has to stop itself. The
    // first failure ends the rounds, which keeps one fault from being reported hundreds of times.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace pellacrest::email_parser
