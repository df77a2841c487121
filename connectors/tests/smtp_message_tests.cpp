/*
 * Builds outgoing mail from small changes to one basic message and checks the resulting bytes, the
 * envelope and the error texts. The helpers read the bytes back independently of the builder: they
 * split headers, unfold values and decode encoded words and quoted-printable, so that a test can
 * compare the decoded result with its input. A fixed sender and a fixed time keep the Date and
 * Message-ID values predictable. The last tests call the mailbox parser, the message reference
 * normaliser and the quoted-printable encoder directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/smtp/message_builder.hpp"
#include "core/encoding.hpp"

namespace pellacrest::connectors {
namespace {

// 2024-03-05 06:07:08 UTC
constexpr std::int64_t kNow = 1709618828000;

MessageSender sender() { return {"me@example.org", std::nullopt, "smtp.example.org"}; }

OutgoingEmail basic_email() {
  OutgoingEmail e;
  e.key = "k123";
  e.to = "Ann Other <ann@example.net>";
  e.text = "Hello Ann,\nsee you.\n";
  e.subject = "Lunch";
  return e;
}

// Collects the header names in order, stopping at the blank line that ends the header block. Lines
// that start with a space or tab continue a folded header and add no name. Every line up to the
// blank one must end in CRLF.
std::vector<std::string> header_names(std::string_view msg) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < msg.size()) {
    const auto end = msg.find("\r\n", pos);
    std::string_view line = msg.substr(pos, end - pos);
    if (line.empty()) break;
    if (line[0] != ' ' && line[0] != '\t') names.emplace_back(line.substr(0, line.find(':')));
    pos = end + 2;
  }
  return names;
}

// The name must match in case and must stand at the start of a line, since the needle includes the
// preceding CRLF and the colon. A missing header gives "<absent>", which keeps it apart from a
// header with an empty value.
std::string header_value(std::string_view msg, std::string_view name) {
  // Unfolded value of the first header `name`.
  std::string needle = std::string("\r\n") + std::string(name) + ":";
  // The added CRLF lets the very first header match a needle that begins with a line break.
  std::string padded = "\r\n" + std::string(msg);
  auto at = padded.find(needle);
  if (at == std::string::npos) return "<absent>";
  at += needle.size();
  std::string value;
  while (true) {
    auto end = padded.find("\r\n", at);
    value += padded.substr(at, end - at);
    // A line that starts with white space continues the value. Unfolding drops the CRLF but keeps
    // that white space.
    if (end + 2 < padded.size() && (padded[end + 2] == ' ' || padded[end + 2] == '\t')) {
      at = end + 2;
      continue;
    }
    break;
  }
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  return value;
}

// Joins the decoded bytes of all base64 UTF-8 words and drops whatever stands outside them,
// including the white space between two words and a plain address after a name.
std::string decode_encoded_words(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto start = value.find("=?UTF-8?B?", pos);
    if (start == std::string_view::npos) break;
    // The prefix is 10 characters long. The base64 alphabet has no question mark, so the next "?="
    // closes this word.
    auto end = value.find("?=", start + 10);
    auto bytes = core::base64_decode(value.substr(start + 10, end - start - 10));
    EXPECT_TRUE(bytes.has_value());
    if (bytes) out += std::string(bytes->begin(), bytes->end());
    pos = end + 2;
  }
  return out;
}

std::string qp_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An equals sign before CRLF is a soft line break that stands for nothing. Skipping two here
    // and one in the loop passes all three characters.
    if (s[i] == '=' && i + 2 < s.size() + 1 && s.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (s[i] == '=') {
      // The two hex digits give one byte: "=3D" becomes 0x3D, the equals sign itself.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at CRLF, so a CR or LF left inside a line is a bare one. The limit of 998 characters
// excludes the CRLF, as in RFC 5322. The ASSERT ends only this helper, and the calling test runs
// on.
void expect_sound_lines(std::string_view msg) {
  std::size_t pos = 0;
  while (pos < msg.size()) {
    auto end = msg.find("\r\n", pos);
    ASSERT_NE(end, std::string_view::npos) << "message must end with CRLF";
    std::string_view line = msg.substr(pos, end - pos);
    EXPECT_LE(line.size(), 998u);
    EXPECT_EQ(line.find('\r'), std::string_view::npos);
    EXPECT_EQ(line.find('\n'), std::string_view::npos);
    pos = end + 2;
  }
}

TEST(OutgoingMessage, HeadersInFixedOrderWithMessageId) {
  OutgoingEmail e = basic_email();
  e.in_reply_to = "  orig@example.net ";
  // Mixes bare, bracketed and padded references; each must come out trimmed and with exactly one
  // pair of brackets.
  e.references = {"a@x", "<b@y>", " c@z"};
  e.cc = {"c1@example.com", "\"Doe, Jo\" <jo@example.com>"};
  auto built = build_rfc5322_message(e, sender(), kNow);
  ASSERT_TRUE(built) << built.error();
  const auto names = header_names(built->bytes);
  // Only the first eight names have a fixed order here; the content headers that follow are not
  // compared.
  const std::vector<std::string> first(names.begin(), names.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::string>{"From", "To", "Date", "Subject", "Message-ID", "In-Reply-To",
                                             "References", "Cc"}));
  // The key forms the left side and the domain of the sender's address the right side, not the
  // host name smtp.example.org.
  EXPECT_EQ(built->message_id, "<k123@example.org>");
  EXPECT_EQ(header_value(built->bytes, "Message-ID"), "<k123@example.org>");
  EXPECT_EQ(header_value(built->bytes, "Date"), "Tue, 05 Mar 2024 06:07:08 +0000");
  EXPECT_EQ(header_value(built->bytes, "In-Reply-To"), "<orig@example.net>");
  EXPECT_EQ(header_value(built->bytes, "References"), "<a@x> <b@y> <c@z>");
  EXPECT_EQ(header_value(built->bytes, "Cc"), "c1@example.com, \"Doe, Jo\" <jo@example.com>");
  EXPECT_EQ(header_value(built->bytes, "To"), "Ann Other <ann@example.net>");
  EXPECT_EQ(built->envelope.reverse_path, "me@example.org");
  // The envelope holds bare addresses without display names, To first and then the Cc entries in
  // their order.
  EXPECT_EQ(built->envelope.recipients,
            (std::vector<std::string>{"ann@example.net", "c1@example.com", "jo@example.com"}));
  expect_sound_lines(built->bytes);
}

TEST(OutgoingMessage, OptionalHeadersLeftOutAndEmptySubjectKept) {
  OutgoingEmail e = basic_email();
  // Without a subject the header is still written, with an empty value after its space, unlike the
  // other optional headers.
  e.subject.reset();
  auto built = build_rfc5322_message(e, sender(), kNow);
  ASSERT_TRUE(built);
  EXPECT_NE(built->bytes.find("\r\nSubject: \r\n"), std::string::npos);
  EXPECT_EQ(header_value(built->bytes, "In-Reply-To"), "<absent>");
  EXPECT_EQ(header_value(built->bytes, "References"), "<absent>");
  EXPECT_EQ(header_value(built->bytes, "Cc"), "<absent>");
  // An ASCII text goes out unencoded with CRLF line ends.
  EXPECT_NE(built->bytes.find("Content-Transfer-Encoding: 7bit\r\n\r\nHello Ann,\r\nsee you.\r\n"), std::string::npos);
}

TEST(OutgoingMessage, NoHeaderCarriesARawLineBreakFromInput) {
  OutgoingEmail e = basic_email();
  // A subject may hold any text, so the line break is accepted and hidden inside an encoded word.
  // It must decode to the same text and must not start a Bcc header.
  e.subject = "Hi\r\nBcc: victim@example.com";
  auto built = build_rfc5322_message(e, sender(), kNow);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->bytes.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(decode_encoded_words(header_value(built->bytes, "Subject")), *e.subject);
  expect_sound_lines(built->bytes);

  struct Refused {
    std::function<void(OutgoingEmail&)> change;
    std::string error_prefix;
  };
  // These fields are refused rather than encoded. Each change is made to a fresh valid message, so
  // the bad field alone causes the error. The cc case shows that even a break at the very end of a
  // mailbox is refused.
  const Refused refused[] = {
      {[](OutgoingEmail& m) { m.in_reply_to = "<a@b>\r\nBcc: x@y"; }, "cannot build RFC 5322 message: In-Reply-To"},
      {[](OutgoingEmail& m) { m.references = {"<ok@x>", "<a@b>\nX-Evil: 1"}; }, "cannot build RFC 5322 message: References"},
      {[](OutgoingEmail& m) { m.to = "Ann\r\nBcc: x@y <ann@example.net>"; }, "invalid to mailbox: "},
      {[](OutgoingEmail& m) { m.cc = {"ok@example.com", "x@y\r\n"}; }, "invalid cc mailbox: "},
      {[](OutgoingEmail& m) { m.key = "a\r\nb"; }, "cannot build RFC 5322 message: "},
  };
  for (const auto& r : refused) {
    OutgoingEmail m = basic_email();
    r.change(m);
    auto res = build_rfc5322_message(m, sender(), kNow);
    ASSERT_FALSE(res) << r.error_prefix;
    EXPECT_TRUE(res.error().starts_with(r.error_prefix)) << res.error();
  }
}

TEST(OutgoingMessage, AddressErrorsNameTheirField) {
  {
    auto res = build_rfc5322_message(basic_email(), {"not an address", std::nullopt, "h"}, kNow);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().starts_with("invalid SMTP from_address: ")) << res.error();
  }
  {
    OutgoingEmail e = basic_email();
    e.to = "nobody";
    auto res = build_rfc5322_message(e, sender(), kNow);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().starts_with("invalid to mailbox: ")) << res.error();
  }
  {
    OutgoingEmail e = basic_email();
    // The valid first entry shows that the check goes on to later entries of the list.
    e.cc = {"ok@example.com", "bad@@x"};
    auto res = build_rfc5322_message(e, sender(), kNow);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().starts_with("invalid cc mailbox: ")) << res.error();
  }
}

TEST(OutgoingMessage, NonAsciiContentGoesOutSevenBit) {
  OutgoingEmail e = basic_email();
  e.to = "Jürgen Groß <juergen@example.de>";
  // Too long for one encoded word, which RFC 2047 limits to 75 characters, so the value has to be
  // split and joined again when decoded.
  e.subject = std::string("Grüße aus Köln — ") + std::string(120, 'x') + " ünd mehr";
  // The run of 200 letters forces soft line breaks, the lone dot must survive as text, and the
  // missing final line end is added by the builder.
  e.text = "Liebe Grüße,\n" + std::string(200, 'a') + "\n.\nEnde ü";
  e.html = "<p>Grüße</p>";
  auto built = build_rfc5322_message(e, sender(), kNow);
  ASSERT_TRUE(built) << built.error();
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // the comparison.
  for (unsigned char c : built->bytes) ASSERT_LT(c, 0x80);
  expect_sound_lines(built->bytes);
  EXPECT_EQ(decode_encoded_words(header_value(built->bytes, "Subject")), *e.subject);
  EXPECT_EQ(decode_encoded_words(header_value(built->bytes, "To")), "Jürgen Groß");
  EXPECT_NE(header_value(built->bytes, "Content-Type").find("multipart/alternative; boundary="), std::string::npos);
  EXPECT_NE(built->bytes.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(built->bytes.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // The plain part round-trips through quoted-printable.
  const auto start = built->bytes.find("quoted-printable\r\n\r\n") + 20;
  // Quoted-printable text cannot contain "=_", because an equals sign is followed by hex digits or
  // a line break, so this finds the boundary. The CRLF before the dashes belongs to the boundary
  // and not to the text.
  const auto end = built->bytes.find("\r\n--=_", start);
  EXPECT_EQ(qp_decode(std::string_view(built->bytes).substr(start, end - start)),
            "Liebe Grüße,\r\n" + std::string(200, 'a') + "\r\n.\r\nEnde ü\r\n");
}

TEST(OutgoingMessage, MostlyNonAsciiTextUsesBase64) {
  OutgoingEmail e = basic_email();
  // A Cyrillic letter takes two bytes, which is six characters in quoted-printable but fewer than
  // three in base64.
  e.text = "Привет, как дела? Всё хорошо.";
  auto built = build_rfc5322_message(e, sender(), kNow);
  ASSERT_TRUE(built);
  const auto at = built->bytes.find("Content-Transfer-Encoding: base64\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  // The marker is 37 characters long. With no HTML part the encoded text runs to the end of the
  // message, so only its line breaks need removing.
  std::string b64 = built->bytes.substr(at + 37);
  std::erase(b64, '\r');
  std::erase(b64, '\n');
  auto decoded = core::base64_decode(b64);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), e.text + "\r\n");
}

TEST(Mailboxes, ReadAddressesWithAndWithoutNames) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::string address;
  };
  // Quoted names lose their quotes and backslashes, and a "<" inside quotes does not start the
  // address. Without a name the result is nullopt and not an empty string.
  const Case ok[] = {
      {"a@example.org", std::nullopt, "a@example.org"},
      {"  <a@example.org> ", std::nullopt, "a@example.org"},
      {"Ann <a@example.org>", "Ann", "a@example.org"},
      {"\"Doe, \\\"J\\\"\" <j@x.org>", "Doe, \"J\"", "j@x.org"},
      {"\"a<b\" <c@d.org>", "a<b", "c@d.org"},
      {"用户@例子.广告", std::nullopt, "用户@例子.广告"},
      {"x@[192.0.2.1]", std::nullopt, "x@[192.0.2.1]"},
  };
  for (const auto& c : ok) {
    auto mb = parse_mailbox(c.text);
    ASSERT_TRUE(mb) << c.text << ": " << mb.error();
    EXPECT_EQ(mb->display_name, c.name) << c.text;
    EXPECT_EQ(mb->address, c.address) << c.text;
  }
  // Exactly one complete mailbox is accepted: a list of two is refused, and so are unbalanced
  // brackets, empty parts between dots and bytes that are not UTF-8.
  const char* bad[] = {"", "plain", "a@", "@b.org", "a@@b.org", "a b@c.org", "a@b..org", ".a@b.org",
                       "Ann <a@b.org", "Ann a@b.org>", "a@b.org, c@d.org", "\xff@b.org", "Ann <>"};
  for (const char* text : bad) EXPECT_FALSE(parse_mailbox(text)) << text;
}

TEST(MessageRefs, TrimmedAndBracketed) {
  EXPECT_EQ(normalise_message_ref("  abc@x  "), "<abc@x>");
  EXPECT_EQ(normalise_message_ref("<abc@x>"), "<abc@x>");
  EXPECT_EQ(normalise_message_ref("\t<abc@x>\r\n"), "<abc@x>");
}

TEST(QuotedPrintable, KeepsLinesShortAndEncodesTrailingSpace) {
  // Each equals sign grows to "=3D", so the first line needs 600 characters and must be broken.
  // White space at the end of a line is encoded because mail systems may strip it there.
  const std::string out = quoted_printable_encode(std::string(200, '=') + " \r\nend\t");
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find("\r\n", pos);
    // The last line has no CRLF. Taking the size as its end moves pos past the text and ends the
    // loop.
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - pos, 76u);
    pos = end + 2;
  }
  EXPECT_NE(out.find("=20\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("end=09"));
  EXPECT_EQ(qp_decode(out), std::string(200, '=') + " \r\nend\t");
}

}  // namespace
}  // namespace pellacrest::connectors
