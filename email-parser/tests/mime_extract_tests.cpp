/*
 * Runs raw messages through mime_extract and checks the ParsedMime that comes back: bodies, header
 * fields, attachments and the unreadable flag. Messages are either files loaded by fixture or
 * strings built inside a test, and extract turns both into a ParsedMime while recording a failure
 * if the parser refuses them. The BodyRepair, DecodeChecks and CleanText tests lower down call the
 * text helpers directly with small inputs, which pins their exact limits. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/bytes.hpp"
#include "email-parser/mime/body_repair.hpp"
#include "email-parser/mime/clean_text.hpp"
#include "email-parser/mime/digest.hpp"
#include "email-parser/mime/gmime_message.hpp"
#include "email-parser/mime/mime_extract.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

// Opened in binary mode so that CRLF line ends and 8-bit bytes reach the parser unchanged on every
// platform. A missing or empty file fails here under its own name, before the caller's
// expectations fail for less obvious reasons.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PELLACREST_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// A refused message is recorded as a failure, yet the test goes on with an empty ParsedMime.
// ASSERT_TRUE is no option here, since it returns without a value and so works only in void
// functions.
ParsedMime extract(std::string_view raw) {
  auto r = mime_extract(core::as_bytes(raw));
  EXPECT_TRUE(r.has_value());
  return r.value_or(ParsedMime{});
}

std::string hex_of(std::string_view s) { return sha256_hex(sha256_digest(s)); }

// Refusal is an empty result, which is different from the unreadable flag: that flag is set on a
// message that was parsed but whose body could not be used.
TEST(MimeExtract, RefusesWhatIsNoMessage) {
  EXPECT_FALSE(mime_extract(core::as_bytes("")).has_value());
  EXPECT_FALSE(mime_extract(core::as_bytes("hello world")).has_value());
}

TEST(MimeExtract, AlternativeGivesBothBodiesAndHeaderFields) {
  ParsedMime m = extract(fixture("alternative.eml"));
  EXPECT_EQ(m.subject, "Re: Héllo");
  EXPECT_EQ(m.text, "Héllo Bob,\nsee you soon.");
  ASSERT_TRUE(m.html);
  EXPECT_NE(m.html->find("<script>"), std::string::npos);  // kept unsanitised for the link checks
  // The optional is asserted before it is dereferenced on the next lines; EXPECT_TRUE would carry
  // on into an empty optional.
  ASSERT_TRUE(m.html_sanitized);
  EXPECT_EQ(m.html_sanitized->find("script"), std::string::npos);
  EXPECT_NE(m.html_sanitized->find("<b>Bob</b>"), std::string::npos);
  EXPECT_FALSE(m.unreadable);
  // The id keeps its letter case and is expected without angle brackets, as are the ids in
  // in_reply_to and references.
  EXPECT_EQ(m.message_id, "Abc.123@Example.COM");
  EXPECT_EQ(m.in_reply_to, "prev@example.com");
  EXPECT_EQ(m.references, (std::vector<std::string>{"root@example.com", "prev@example.com"}));
  EXPECT_EQ(m.date_ms, 1717401600000);
  ASSERT_TRUE(m.from);
  EXPECT_EQ(m.from->address, "ann@example.com");
  EXPECT_EQ(m.from->name, "Ann Example");
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[0], (MailAddress{"bob@example.com", "Bob"}));
  EXPECT_EQ(m.to[1].address, "carol@example.com");
  EXPECT_FALSE(m.to[1].name);
  ASSERT_EQ(m.cc.size(), 1u);  // the empty group contributes nothing
  EXPECT_EQ(m.cc[0].address, "dan@example.com");
  ASSERT_EQ(m.reply_to_list.size(), 2u);
  // reply_to is the first entry of reply_to_list, so the two fields must stay in step.
  EXPECT_EQ(m.reply_to, m.reply_to_list[0]);
  EXPECT_EQ(m.reply_to->address, "first@example.com");
  EXPECT_TRUE(m.attachments.empty());
}

// With no plain part, the text is rendered from the HTML. A link becomes its label followed by the
// target in parentheses, so the address is still visible to code that reads only the text.
TEST(MimeExtract, HtmlOnlyMessage) {
  ParsedMime m = extract(fixture("html_only.eml"));
  ASSERT_TRUE(m.html);
  EXPECT_NE(m.text.find("Hello"), std::string::npos);
  EXPECT_NE(m.text.find("Click (https://shop.example.com/deal) now"), std::string::npos) << m.text;
  ASSERT_TRUE(m.html_sanitized);
  // Images are gone from the sanitised HTML, and links carry a rel attribute that cuts the opened
  // page off from its opener and referrer.
  EXPECT_EQ(m.html_sanitized->find("<img"), std::string::npos) << *m.html_sanitized;
  EXPECT_NE(m.html_sanitized->find("rel=\"noopener noreferrer\""), std::string::npos);
}

// The reverse of the HTML-only case: the HTML is made from the text, so angle brackets must be
// escaped or "<two>" would turn into a tag. The CRLF at the end of the body arrives as a single
// newline.
TEST(MimeExtract, PlainOnlyMessageRendersHtmlFromText) {
  ParsedMime m = extract("From: a@example.com\r\nSubject: x\r\n\r\nOne <two>\r\n");
  EXPECT_EQ(m.text, "One <two>\n");
  ASSERT_TRUE(m.html);
  EXPECT_NE(m.html->find("One &lt;two&gt;"), std::string::npos);
  EXPECT_NE(m.html_sanitized->find("<pre>"), std::string::npos);
}

TEST(MimeExtract, TextAfterANulIsKept) {
  // The text cleaning drops the NUL; nothing asks for the body to end there.
  for (const char* charset : {"utf-8", "iso-8859-1"}) {
    for (const char* type : {"plain", "html"}) {
      // The explicit length 16 counts 7 bytes up to the NUL, the NUL itself, 6 bytes of " after"
      // and the CRLF. Without it the string would end at the NUL and the test would prove nothing.
      // The two spaces in the expected text are the ones that stood on either side of the NUL.
      const std::string raw = std::string("From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/") + type +
                              "; charset=" + charset + "\r\n\r\n" + std::string("before \0 after\r\n", 16);
      ParsedMime m = extract(raw);
      if (std::string_view(type) == "plain") {
        EXPECT_EQ(m.text, "before  after\n") << charset;
      } else {
        ASSERT_TRUE(m.html) << charset;
        EXPECT_EQ(*m.html, "before  after\n") << charset;
        EXPECT_NE(m.text.find("after"), std::string::npos) << charset;
      }
    }
  }
}

// An absent body is not a damaged one: the text is empty, but unreadable stays false because
// nothing was lost.
TEST(MimeExtract, HeadersOnly) {
  ParsedMime m = extract(fixture("headers_only.eml"));
  EXPECT_EQ(m.text, "");
  EXPECT_FALSE(m.html);
  EXPECT_FALSE(m.html_sanitized);
  EXPECT_FALSE(m.unreadable);
  EXPECT_FALSE(m.subject);  // blank subject is absent
  EXPECT_EQ(m.message_id, "h@x");
}

// The cut removes the leaked part and the newline before it, so the expected text ends with the
// last real line.
TEST(MimeExtract, LeakedBoundaryAndHeadersAreCut) {
  ParsedMime leak = extract(fixture("leaked_boundary.eml"));
  EXPECT_EQ(leak.text, "The real text.");
  EXPECT_FALSE(leak.unreadable);

  ParsedMime headers = extract(fixture("leaked_headers.eml"));
  EXPECT_EQ(headers.text, "Kept line one.\nKept line two.");

  ParsedMime single = extract(fixture("single_header_line.eml"));
  EXPECT_NE(single.text.find("Line three."), std::string::npos);
}

// unreadable depends on what is left over. A damaged body alone sets it, while a damaged plain
// part next to a usable HTML part does not. A body that is itself a base64 dump is also withheld,
// since showing it as text would help nobody.
TEST(MimeExtract, DamagedAndRawBase64Bodies) {
  ParsedMime damaged = extract(fixture("damaged_base64.eml"));
  EXPECT_EQ(damaged.text, "");
  EXPECT_FALSE(damaged.html);
  EXPECT_TRUE(damaged.unreadable);

  ParsedMime with_html = extract(fixture("damaged_base64_with_html.eml"));
  EXPECT_FALSE(with_html.unreadable);
  ASSERT_TRUE(with_html.html);
  EXPECT_NE(with_html.html->find("Readable HTML"), std::string::npos);
  // The damaged plain part is skipped; the text comes from the HTML alternative only if the
  // parser lists it among the text bodies, which it does not here.
  EXPECT_EQ(with_html.text.find("Hello"), std::string::npos);

  ParsedMime raw = extract(fixture("raw_base64.eml"));
  EXPECT_EQ(raw.text, "");
  EXPECT_FALSE(raw.html);
  EXPECT_TRUE(raw.unreadable);
}

TEST(MimeExtract, CutThatLeavesNothingIsUnreadable) {
  // The only body starts with a boundary the message declares elsewhere.
  ParsedMime m = extract(
      "From: a@example.com\r\nX-Note: boundary=leak\r\nContent-Type: text/plain\r\n\r\n"
      "--leak\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n");
  // Compare HeadersOnly, which gives the same empty text with unreadable false; here a body
  // existed and the cut took all of it.
  EXPECT_EQ(m.text, "");
  EXPECT_FALSE(m.html);
  EXPECT_TRUE(m.unreadable);
}

TEST(MimeExtract, Attachments) {
  ParsedMime m = extract(fixture("attachments.eml"));
  ASSERT_TRUE(m.html);
  // The expectations below go by position, so the count is asserted first to keep the indexing in
  // range.
  ASSERT_EQ(m.attachments.size(), 7u);
  const MimeAttachment& logo = m.attachments[0];
  EXPECT_EQ(logo.mime_type, "image/png");
  EXPECT_EQ(logo.content_id, "logo@x");
  EXPECT_TRUE(logo.is_inline_image);  // Content-ID and no disposition
  EXPECT_FALSE(logo.inline_);
  EXPECT_EQ(logo.size_bytes, 8u);
  // The digest and the size of 8 cover the decoded bytes: 0x89, the letters PNG, CR, LF, 0x1A and
  // LF.
  EXPECT_EQ(logo.sha256, hex_of("\x89PNG\r\n\x1a\n"));

  const MimeAttachment& photo = m.attachments[1];
  EXPECT_EQ(photo.filename, "photo.jpg");
  EXPECT_FALSE(photo.is_inline_image);  // disposition attachment
  EXPECT_TRUE(m.attachments[2].is_inline_image);  // disposition inline, no Content-ID
  EXPECT_TRUE(m.attachments[2].inline_);

  // A part that names no usable type falls back to application/octet-stream, and its missing name
  // is an empty string rather than an absent value.
  const MimeAttachment& untyped = m.attachments[3];
  EXPECT_EQ(untyped.mime_type, "application/octet-stream");
  EXPECT_EQ(untyped.filename, "");

  EXPECT_EQ(m.attachments[4].mime_type, "text/calendar");
  EXPECT_FALSE(m.attachments[4].calendar_inline);  // disposition attachment
  EXPECT_TRUE(m.attachments[5].calendar_inline);   // empty filename counts as none
  EXPECT_EQ(m.attachments[6].mime_type, "message/rfc822");
  EXPECT_GT(m.attachments[6].size_bytes, 0u);
}

// An entry without an address is skipped, so from takes the next one that has an address. Groups
// are flattened into their members.
TEST(MimeExtract, AddressEntriesWithoutAddressAreDropped) {
  ParsedMime m = extract(fixture("from_without_address.eml"));
  ASSERT_TRUE(m.from);
  EXPECT_EQ(m.from->address, "real@example.com");
  ASSERT_EQ(m.to.size(), 2u);  // group members
  EXPECT_EQ(m.to[1].address, "b@example.com");
}

// Opens depth multiparts, each inside the one before, and never closes them. For depth 2 the
// headers declare boundary b0, the line --b0 starts a part that declares b1, and --b1 starts the
// text part. The parser therefore has to close all levels at the end of the input.
std::string nested_message(int depth) {
  std::string nested = "From: a@example.com\r\n";
  for (int i = 0; i < depth; ++i) {
    nested += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
              std::to_string(i) + "\r\n";
  }
  return nested + "Content-Type: text/plain\r\n\r\ndeep text\r\n";
}

// Guards against recursion that exhausts the stack: 100000 levels must return a normal result. The
// 900 levels keep the test honest by showing that moderately deep text is still found.
TEST(MimeExtract, DeepNestingFinishes) {
  ParsedMime shallow = extract(nested_message(900));
  EXPECT_EQ(shallow.text, "deep text\n");
  // Beyond the parser's nesting limit the body is out of reach: unreadable, not an error.
  ParsedMime deep = extract(nested_message(100000));
  EXPECT_EQ(deep.text, "");
  EXPECT_TRUE(deep.unreadable);
}

TEST(MimeExtract, HugeHostileBodyFinishes) {
  // A 64 MiB HTML body: long paragraphs with unclosed anchors and nesting (the hostile
  // structures at full density are covered by the sanitiser's and anchors' own tests).
  std::string big = "From: a@example.com\r\nContent-Type: text/html\r\n\r\n";
  // A chunk is 39 bytes of markup plus 100 times 31 bytes of words, 3139 in all. Filling 64 MiB
  // takes about 21,000 chunks, and each leaves a div, an anchor and a b element open.
  std::string chunk = "<div><a href=\"https://x.test/\">link <b>";
  for (int i = 0; i < 100; ++i) chunk += "words of an ordinary paragraph ";
  while (big.size() < (64u << 20)) big += chunk;
  ParsedMime huge = extract(big);
  // Only the presence of a result is checked; the real test is that extraction ends in reasonable
  // time and memory.
  EXPECT_TRUE(huge.html_sanitized.has_value());
}

// The name matches in any letter case with blanks around the equals sign, and a bare value ends at
// the semicolon. The second "a b" and the empty value are dropped, and 201 characters are clipped
// to 200, so five declarations give three boundaries in order of first appearance.
TEST(BodyRepair, Boundaries) {
  std::string raw =
      "Content-Type: multipart/mixed; boundary=\"a b\"\r\n BOUNDARY = bare;x\r\n"
      "boundary=\"a b\" boundary=" + std::string(201, 'x') + " boundary=\"\"";
  auto b = find_boundaries(raw);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], "a b");
  EXPECT_EQ(b[1], "bare");
  EXPECT_EQ(b[2], std::string(200, 'x'));
}

// A boundary line must start at the line's first character and carry nothing after the boundary
// but an optional closing "--" and blanks, so "--abcd" does not match "abc". Without a boundary,
// two adjacent lines with known MIME header names are needed; one alone may be ordinary prose. The
// names match in any letter case, and an indented line does not count.
TEST(BodyRepair, CutMimeLeak) {
  std::vector<std::string> boundaries{"abc"};
  struct Case {
    const char* in;
    const char* out;
    bool cut;
  } cases[] = {
      {"text\n--abc\nContent-Type: x", "text", true},
      {"text\n--abc--  \nmore", "text", true},
      {"text\n  --abc\nmore", "text\n  --abc\nmore", false},
      {"text\n--abcd\nmore", "text\n--abcd\nmore", false},
      {"a\nContent-Transfer-Encoding: base64\nContent-Disposition: inline\nx", "a", true},
      {"a\nCONTENT-ID : <x>\ncontent-type:y", "a", true},
      {"a\nContent-Type: x\nplain", "a\nContent-Type: x\nplain", false},
      {"--abc\nrest", "", true},
      {"a\n Content-Type: x\n Content-ID: y", "a\n Content-Type: x\n Content-ID: y", false},
      {"a\ncontent-typo: x\nContent-ID: y", "a\ncontent-typo: x\nContent-ID: y", false},
  };
  for (const auto& c : cases) {
    LeakCut r = cut_mime_leak(c.in, boundaries);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.cut, c.cut) << c.in;
  }
}

// A word counts as base64 from 24 characters on, and at least 80 % of the words must count. Four
// of five words is exactly 80 % and passes, three of four is 75 % and fails, and a lone word of 23
// characters is too short. Empty text has no words and is not base64.
TEST(BodyRepair, LooksLikeRawBase64) {
  std::string line(76, 'Q');
  EXPECT_TRUE(looks_like_raw_base64(line + "\n" + line + "\n" + line));
  EXPECT_FALSE(looks_like_raw_base64("Hello there, here is a key " + line + " thanks"));
  EXPECT_TRUE(looks_like_raw_base64(line + " " + line + " " + line + " " + line + " ok"));
  EXPECT_FALSE(looks_like_raw_base64(line + " " + line + " " + line + " ok"));  // 75 %
  EXPECT_FALSE(looks_like_raw_base64(""));
  EXPECT_FALSE(looks_like_raw_base64(std::string(23, 'A')));
  // White_Space outside ASCII separates words; a zero-width space does not, and its bytes are
  // no base64.
  EXPECT_TRUE(looks_like_raw_base64(line + "\u3000" + line + "\u00A0" + line));
  EXPECT_FALSE(looks_like_raw_base64(line + "\u200B" + line));
  EXPECT_TRUE(looks_like_raw_base64(line + "\u200B" + line + " " + line + " " + line + " " +
                                    line + " " + line));  // 4 of 5 words
}

// The scan stops once 80 % is out of reach; its answers must be those of counting every word.
TEST(BodyRepair, LooksLikeRawBase64MatchesAFullWordCount) {
  // The plain reference: split, count and compare, with no early exit. The limit is kept in
  // integers, so 4 of 5 words gives 40 >= 40 and no rounding can shift the edge.
  auto counted = [](std::string_view text) {
    std::vector<std::string_view> words = split_white_space(text);
    std::size_t k = 0;
    for (std::string_view w : words) {
      bool b64 = w.size() >= 24 && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                                       "opqrstuvwxyz0123456789+/=") ==
                                       std::string_view::npos;
      k += b64 ? 1 : 0;
    }
    return !words.empty() && 10 * k >= 8 * words.size();
  };
  const std::vector<std::string> pieces = {
      std::string(24, 'Q'), std::string(76, 'w'), std::string(23, 'x'), "QUJD+/==", "word",
      "a", " ", "\n", "\r\n", "\u3000", "\u00A0", "\u200B", "\xFF", "\xC3\xA9"};
  // A fixed seed makes every run produce the same strings, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    // Mostly base64 words, so the answer often sits near the 80 % line.
    for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
      // Seven times in ten this takes one of the first two pieces, which are long enough to count
      // as base64 alone. Those two must therefore stay at the front of the list.
      std::size_t pick = rng() % 10 < 7 ? rng() % 2 : rng() % pieces.size();
      s += pieces[pick];
      // Without a space in a third of the cases, neighbours merge into one word: 23 x's followed
      // by "a" make 24 characters and begin to count.
      if (rng() % 3 != 0) s += ' ';
    }
    ASSERT_EQ(looks_like_raw_base64(s), counted(s)) << testing::PrintToString(s);
  }
}

// Length matters as well as the alphabet. Seven characters leave a group of three, which still
// yields two bytes, but five leave a single character with 6 bits, less than one byte. In
// quoted-printable, an equals sign before a line end, with or without blanks between, or at the
// very end is a soft break and not damage.
TEST(DecodeChecks, Base64AndQuotedPrintable) {
  EXPECT_FALSE(base64_is_damaged("SGVs\r\nbG8=\r\n"));
  EXPECT_FALSE(base64_is_damaged("SGVsbG8"));  // missing padding is tolerated
  EXPECT_TRUE(base64_is_damaged("SGVsbG8*"));
  EXPECT_TRUE(base64_is_damaged("SGVsbG8=QQ"));
  EXPECT_TRUE(base64_is_damaged("SGVsb"));
  EXPECT_TRUE(base64_is_damaged("SGVsbA==="));        // more padding than a quantum allows
  EXPECT_TRUE(base64_is_damaged("SGVs=\r\nbG8="));     // data after padding on a later line
  EXPECT_FALSE(base64_is_damaged(" SGVs\tbG8g\r\n"));  // blanks anywhere
  EXPECT_TRUE(base64_is_damaged("SGVsbG8g\x80"));
  EXPECT_FALSE(base64_is_damaged(""));
  EXPECT_FALSE(quoted_printable_is_damaged("caf=C3=A9 =\r\nsoft=  \nbreak="));
  EXPECT_TRUE(quoted_printable_is_damaged("bad =ZZ escape"));
}

// CRLF and a lone CR both become one newline. Tabs and the no-break space survive, while other
// controls, zero-width characters and direction marks vanish. An ill-formed byte is replaced by
// U+FFFD rather than dropped, so the loss stays visible.
TEST(CleanText, NewlinesAndInvisibleCharacters) {
  EXPECT_EQ(clean_text("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(clean_text("t\tx\x01\x7f\xc2\x85y"), "t\txy");
  EXPECT_EQ(clean_text("a\u200bb\u202ec\u2066d\ufeffe\u00a0f"), "abcde\u00a0f");
  EXPECT_EQ(clean_text("bad \xff byte"), "bad \ufffd byte");
}

}  // namespace
}  // namespace pellacrest::email_parser
