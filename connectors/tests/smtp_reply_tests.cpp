#include <gtest/gtest.h>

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
