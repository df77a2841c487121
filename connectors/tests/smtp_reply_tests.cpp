#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/smtp/smtp_reply.hpp"

namespace pellacrest::connectors {
namespace {

// Feeds the text one byte more at a time: every prefix short of the full reply must ask for
// more, and the full text must give the same reply as a one-shot parse.
SmtpReplyParse parse_growing(std::string_view text) {
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto r = parse_smtp_reply(text.substr(0, n));
    if (!std::holds_alternative<SmtpReplyNeedMore>(r)) return r;
  }
  return parse_smtp_reply(text);
}

TEST(SmtpReplyParser, MultiLineRepliesByteByByte) {
  const std::string text =
      "250-mail.example.org greets [127.0.0.1]\r\n250-SIZE 10240000\r\n250-AUTH PLAIN LOGIN\r\n"
      "250 STARTTLS\r\n220 next";
  auto r = parse_growing(text);
  ASSERT_TRUE(std::holds_alternative<SmtpReplyParsed>(r));
  const auto& parsed = std::get<SmtpReplyParsed>(r);
  EXPECT_EQ(parsed.reply.code, 250);
  EXPECT_EQ(parsed.reply.lines.size(), 4u);
  EXPECT_EQ(parsed.reply.lines[3], "STARTTLS");
  EXPECT_EQ(parsed.consumed, text.size() - std::string_view("220 next").size());
}

TEST(SmtpReplyParser, AcceptsBareCodeAndBareLf) {
  auto r = parse_smtp_reply("354\n");
  ASSERT_TRUE(std::holds_alternative<SmtpReplyParsed>(r));
  EXPECT_EQ(std::get<SmtpReplyParsed>(r).reply.code, 354);
  EXPECT_EQ(std::get<SmtpReplyParsed>(r).reply.text(), "");
}

TEST(SmtpReplyParser, RefusesMalformedReplies) {
  const char* bad[] = {
      "25 short\r\n",
      "abc hello\r\n",
      "250xhello\r\n",
      "250-first\r\n251 second\r\n",  // codes differ inside one reply
      "099 too small\r\n",
      "650 class six\r\n",
  };
  for (const char* text : bad)
    EXPECT_TRUE(std::holds_alternative<SmtpReplyError>(parse_smtp_reply(text))) << text;
}

TEST(SmtpReplyParser, BoundsLineLengthAndLineCount) {
  SmtpReplyLimits limits;
  limits.max_line_bytes = 16;
  limits.max_lines = 3;
  EXPECT_TRUE(std::holds_alternative<SmtpReplyError>(parse_smtp_reply(std::string(17, '2'), limits)));
  EXPECT_TRUE(std::holds_alternative<SmtpReplyNeedMore>(parse_smtp_reply(std::string(16, '2'), limits)));
  EXPECT_TRUE(std::holds_alternative<SmtpReplyError>(
      parse_smtp_reply("250-a\r\n250-b\r\n250-c\r\n250 d\r\n", limits)));
  EXPECT_TRUE(std::holds_alternative<SmtpReplyParsed>(parse_smtp_reply("250-a\r\n250-b\r\n250 c\r\n", limits)));
}

// The replies (or the error) one reader gives for `text`, handed over `step` bytes at a time
// the way the client does: consumed bytes leave the buffer, the rest stays for the next reply.
std::vector<std::string> read_in_steps(std::string_view text, std::size_t step) {
  SmtpReplyReader reader;
  std::string buffer;
  std::vector<std::string> out;
  std::size_t given = 0;
  while (true) {
    auto r = reader.next(buffer);
    if (auto* done = std::get_if<SmtpReplyParsed>(&r)) {
      out.push_back(std::to_string(done->reply.code) + " " + done->reply.text() + " (" +
                    std::to_string(done->reply.lines.size()) + " lines)");
      buffer.erase(0, done->consumed);
      continue;
    }
    if (auto* err = std::get_if<SmtpReplyError>(&r)) {
      out.push_back("error: " + err->message);
      return out;
    }
    if (given == text.size()) return out;
    const std::size_t n = std::min(step, text.size() - given);
    buffer.append(text.substr(given, n));
    given += n;
  }
}

TEST(SmtpReplyReader, SameRepliesWhateverTheReadSizes) {
  std::string huge;  // the largest reply the limits let through: 256 lines of 4096 bytes
  for (int i = 0; i < 256; ++i) huge += (i < 255 ? "250-" : "250 ") + std::string(4090, 'a' + i % 26) + "\r\n";
  ASSERT_EQ(huge.size(), 1048576u);
  const std::string texts[] = {
      "220 mx ready\r\n250-mx\r\n250-SIZE 1000\r\n250 8BITMIME\r\n354\n",
      "250-first\r\n250 second\r\n251-a\r\n252 b\r\n",  // the second reply mixes codes
      "250 ok\r\n" + std::string(5000, 'x'),
      "250-" + std::string(4093, 'x') + "\r\n250 end\r\n",  // past the line cap
      huge + "221 bye\r\n",
  };
  for (const std::string& text : texts) {
    const auto whole = read_in_steps(text, text.size());
    for (std::size_t step : {1u, 2u, 7u, 4096u})
      EXPECT_EQ(read_in_steps(text, step), whole) << text.substr(0, 40) << " in steps of " << step;
  }
  EXPECT_EQ(read_in_steps(huge, 1).size(), 1u);
  EXPECT_EQ(read_in_steps(texts[1], 1),
            (std::vector<std::string>{"250 first second (2 lines)", "error: SMTP reply lines carry different codes"}));
  EXPECT_EQ(read_in_steps(texts[3], 3), (std::vector<std::string>{"error: SMTP reply line too long"}));
}

TEST(EhloCapabilities, ReadsKeywordsAndAuthForms) {
  SmtpReply reply{250, {"mx.example.org", "8bitmime", "AUTH=LOGIN PLAIN", "auth xoauth2", "SMTPUTF8", "STARTTLS"}};
  const auto caps = parse_ehlo_capabilities(reply);
  EXPECT_TRUE(caps.has("8BITMIME"));
  EXPECT_TRUE(caps.has("SMTPUTF8"));
  EXPECT_TRUE(caps.has("STARTTLS"));
  EXPECT_TRUE(caps.has_auth("LOGIN"));
  EXPECT_TRUE(caps.has_auth("PLAIN"));
  EXPECT_TRUE(caps.has_auth("XOAUTH2"));
  // The greeting line names the server; it is no extension.
  EXPECT_FALSE(caps.has("MX.EXAMPLE.ORG"));
}

}  // namespace
}  // namespace pellacrest::connectors
