/*
 * Checks the text rules of IMAP without a connection: single lines are read for status, response
 * code, literal size, date and UID, outgoing names and strings are encoded, and whole replies are
 * searched for mailbox values, UIDs and message bodies. Most line tests run tables in which
 * std::nullopt means that the reader found nothing usable. The reply tests build an ImapReply by
 * hand from lines and literals in wire order, because a literal gets its meaning from the lines
 * around it.
 */
#include "connectors/imap/imap_protocol.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pellacrest::connectors {
namespace {

// The status stays at its default, which imap_check_status takes as success. The order of items
// matters: the line that ends in {n}, then its literal, then the rest of the record.
ImapReply reply_of(std::vector<ImapReplyItem> items) {
  ImapReply r;
  r.items = std::move(items);
  return r;
}

ImapLiteral literal(std::string_view text) { return ImapLiteral{core::Bytes(text.begin(), text.end())}; }

TEST(ImapProtocolTest, TaggedStatus) {
  struct Case {
    const char* line;
    const char* tag;
    std::optional<ImapStatus> status;
  };
  // The tag has to match in full, exactly one space has to follow, and the status word is compared
  // without regard to case. PREAUTH belongs to an IMAP greeting and does not complete a command,
  // so it gives no status.
  const Case cases[] = {
      {"a7 ok done", "a7", ImapStatus::ok},
      {"a7 OK", "a7", ImapStatus::ok},
      {"a3 no [AUTHENTICATIONFAILED] bad", "a3", ImapStatus::no},
      {"a3 Bad syntax", "a3", ImapStatus::bad},
      {"a7 OK[ALERT] x", "a7", std::nullopt},  // status word must end at a space
      {"a12 OK", "a1", std::nullopt},          // a longer tag is another tag
      {"a1 OK", "a12", std::nullopt},
      {"* OK [UIDVALIDITY 3]", "a1", std::nullopt},
      {"a1  OK", "a1", std::nullopt},
      {"a1 PREAUTH", "a1", std::nullopt},
      {"a1", "a1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_tagged_status(c.line, c.tag), c.status) << c.line;
}

TEST(ImapProtocolTest, ResponseCode) {
  struct Case {
    const char* line;
    std::optional<std::string> code;
  };
  // The bracket has to follow the status word, though extra spaces before it are allowed. The
  // result is the first word inside in upper case: [APPENDUID 17 4] gives APPENDUID. A bracket
  // that is not closed gives no code.
  const Case cases[] = {
      {"a3 no [AUTHENTICATIONFAILED] bad", "AUTHENTICATIONFAILED"},
      {"a3 NO [cannot] no room", "CANNOT"},
      {"a3 NO   [TRYCREATE] make it", "TRYCREATE"},
      {"a3 OK [APPENDUID 17 4] done", "APPENDUID"},
      {"a3 OK done [ALERT]", std::nullopt},
      {"a3 OK [ALERT", std::nullopt},
      {"a3 OK", std::nullopt},
      {"a4 OK [ALERT] other tag", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_response_code(c.line, "a3"), c.code) << c.line;
}

TEST(ImapProtocolTest, LiteralAnnouncement) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> size;
  };
  // The closing brace has to be the last character, so a trailing space is enough to refuse {42}.
  // 18446744073709551615 is the largest 64-bit value and still reads; one more gives no size
  // instead of wrapping to 0.
  const Case cases[] = {
      {"* 1 FETCH (UID 5 BODY[] {42}", 42},
      {"* 1 FETCH (UID 5 BODY[] {42+}", 42},
      {"{0}", 0},
      {"* 1 FETCH (BODY[] {+}", std::nullopt},
      {"* 1 FETCH (BODY[] {}", std::nullopt},
      {"* 1 FETCH (BODY[] {18446744073709551615}", std::numeric_limits<std::uint64_t>::max()},
      {"* 1 FETCH (BODY[] {18446744073709551616}", std::nullopt},
      {"* 1 FETCH (BODY[] {99999999999999999999}", std::nullopt},
      {"* 1 FETCH (BODY[] {42} ", std::nullopt},
      {"* 1 FETCH (BODY[] {4 2}", std::nullopt},
      {"* 1 FETCH (BODY[] {-4}", std::nullopt},
      {"* {x} BODY[] {42}", std::nullopt},  // the first "{" opens the announcement
  };
  for (const auto& c : cases) EXPECT_EQ(imap_literal_size(c.line), c.size) << c.line;
}

TEST(ImapProtocolTest, LineTextDropsEveryTrailingLineEndAndRepairsUtf8) {
  EXPECT_EQ(imap_line_text("a1 OK done\r\r\n"), "a1 OK done");
  EXPECT_EQ(imap_line_text("\r\n"), "");
  EXPECT_EQ(imap_line_text("a\rb\n"), "a\rb");
  EXPECT_EQ(imap_line_text("caf\xe9 ok\r\n"), "caf\xEF\xBF\xBD ok");
}

TEST(ImapProtocolTest, CheckStatusWordsNoAndBad) {
  ImapReply r;
  EXPECT_TRUE(imap_check_status(r).has_value());
  r.status = ImapStatus::no;
  EXPECT_EQ(imap_check_status(r).error(), ConnectorError::protocol("imap", "IMAP command rejected (NO)"));
  r.status = ImapStatus::bad;
  EXPECT_EQ(imap_check_status(r).error(), ConnectorError::protocol("imap", "IMAP command malformed (BAD)"));
}

TEST(ImapProtocolTest, Quoting) {
  EXPECT_EQ(imap_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // CR and LF are dropped because a line end inside a quoted string would cut the command in two.
  // Quotes and backslashes stay, with a backslash put before them.
  EXPECT_EQ(imap_quote("ali\r\nce"), "\"alice\"");
  EXPECT_EQ(imap_quote(""), "\"\"");
  EXPECT_EQ(imap_quote("a1 LOGOUT"), "\"a1 LOGOUT\"");
}

TEST(ImapProtocolTest, MailboxNames) {
  struct Case {
    const char* name;
    const char* wire;
  };
  // Characters outside printable ASCII are written as UTF-16 in modified base64 between an
  // ampersand and a hyphen. For U+00FC the 16 bits 0000000011111100 get two zero bits and split
  // into 0, 15 and 48, which gives &APw-. A name that already holds a valid run is left alone, so
  // encoding that result again changes nothing. The slash closes a run, and a new one starts after
  // it.
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"Tom & Jerry", "Tom &- Jerry"},  // a bare "&" would open an encoded run
      {"a&b", "a&-b"},
      {"&AMQ", "&-AMQ"},                 // an unterminated run is not modified UTF-7
      {"&AMR-", "&-AMR-"},               // spare bits not zero
      {"&AM-", "&-AM-"},                 // not a whole UTF-16 unit
      {"Entw&APw-rfe", "Entw&APw-rfe"},  // already encoded: passes unchanged
      {"&-", "&-"},
      {"Smile &Jjo-!", "Smile &Jjo-!"},
      {"tab\there", "tab&AAk-here"},
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"\xC3\x84&\xC3\x96", "&AMQ-&-&ANY-"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
      {"a\xF0\x9F\x98\x80z", "a&2D3eAA-z"},  // a surrogate pair in one run
      {"\xC3\xA9/\xC3\xA9", "&AOk-/&AOk-"},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_mailbox_name(c.name), c.wire) << c.name;
}

TEST(ImapProtocolTest, Xoauth2InitialResponse) {
  EXPECT_EQ(xoauth2_initial_response("alice@example.com", "tok"),
            "dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2sBAQ==");
}

TEST(ImapProtocolTest, SelectReplyValues) {
  auto both = imap_parse_select(reply_of({ImapLine{"* 3 EXISTS"}, ImapLine{"* OK [UIDNEXT 41] Predicted"},
                                          ImapLine{"* ok [uidvalidity 1700000000] UIDs valid"}}));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, (SelectedMailbox{1700000000u, 41u}));

  auto first_wins = imap_parse_select(reply_of({ImapLine{"* OK [UIDVALIDITY 7]"}, ImapLine{"* OK [UIDVALIDITY 8]"}}));
  EXPECT_EQ(*first_wins, (SelectedMailbox{7u, std::nullopt}));

  // 4294967296 is 2^32, one too large for the 32-bit field. UIDNEXT is optional, so the reply
  // still succeeds and leaves it unset. UIDVALIDITY is required, because UIDs kept from an earlier
  // session mean nothing without it.
  auto overflow = imap_parse_select(reply_of({ImapLine{"* OK [UIDVALIDITY 9]"}, ImapLine{"* OK [UIDNEXT 4294967296]"}}));
  EXPECT_EQ(*overflow, (SelectedMailbox{9u, std::nullopt}));

  // An unreadable value does not end the search; literals are skipped.
  auto later = imap_parse_select(
      reply_of({ImapLine{"* OK [UIDVALIDITY x]"}, literal("[UIDVALIDITY 5]"), ImapLine{"* OK [UIDVALIDITY 6]"}}));
  EXPECT_EQ(*later, (SelectedMailbox{6u, std::nullopt}));

  auto missing = imap_parse_select(reply_of({ImapLine{"* OK [UIDNEXT 4]"}, ImapLine{"* 0 EXISTS"}}));
  EXPECT_EQ(missing.error(), ConnectorError::protocol("imap", "SELECT response missing UIDVALIDITY"));
}

TEST(ImapProtocolTest, SearchUids) {
  // Numbers from several SEARCH lines are joined in wire order and duplicates stay, so 3 appears
  // twice. A piece that does not read as a 32-bit number is passed over alone: x and 4294967296
  // vanish, but the 9 after them is kept.
  auto uids = imap_search_uids(reply_of({ImapLine{"* SEARCH 5 3 x 4294967296 9"}, ImapLine{"* 4 EXISTS"},
                                         ImapLine{"* search 3"}, ImapLine{"* SEARCH"}, ImapLine{"* SEARCHING 1"}}));
  // "* SEARCHING" begins with "* SEARCH": its pieces are read as well ("ING" does not read).
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{5, 3, 9, 3, 1}));
  EXPECT_TRUE(imap_search_uids(reply_of({ImapLine{"* 1 EXISTS"}})).empty());
}

TEST(ImapProtocolTest, SearchDates) {
  // The second argument goes back that many days from the UTC day of the time. 1767225600000 is
  // midnight on 1 January 2026, and 86399999 ms later is still that day. From 29 February 2024,
  // 365 days back ends on 1 March 2023, as 2023 has no leap day.
  EXPECT_EQ(imap_search_date_at(1767225600000, 0), "1-Jan-2026");
  EXPECT_EQ(imap_search_date_at(1767225600000 + 86399999, 0), "1-Jan-2026");
  EXPECT_EQ(imap_search_date_at(1767225600000, 1), "31-Dec-2025");
  EXPECT_EQ(imap_search_date_at(1772668800000, 0), "5-Mar-2026");
  EXPECT_EQ(imap_search_date_at(1709208000000, 0), "29-Feb-2024");
  EXPECT_EQ(imap_search_date_at(1709208000000, 365), "1-Mar-2023");
  EXPECT_EQ(imap_search_date_at(1709208000000, 366), "28-Feb-2023");
}

TEST(ImapProtocolTest, InternalDate) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> ms;
  };
  // The zone is subtracted to reach UTC: 02:44:25 -0700 is 09:44:25. A zone without a sign counts
  // as positive, so 0100 moves the time one hour earlier. Day 32 of December runs on into 1
  // January. In the last two cases the sum would overflow, and the result stops at the limits of
  // the 64-bit type.
  const Case cases[] = {
      {"* 1 FETCH (INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")", 837596665000},
      {"* 1 FETCH (internaldate \" 1-Jan-2026 00:00:00 +0000\" UID 3)", 1767225600000},
      {"* 1 FETCH (INTERNALDATE \"1-JAN-2026 01:30:00 +0130\")", 1767225600000},
      {"* 1 FETCH (INTERNALDATE \"1-Jan-2026 00:00:00\")", 1767225600000},  // zone defaults to +0000
      {"* 1 FETCH (INTERNALDATE \"1-Jan-2026 00:00:00 0100\")", 1767222000000},
      {"* 1 FETCH (INTERNALDATE \"32-Dec-2025 00:00:00 +0000\")", 1767225600000},  // no range checks
      {"* 1 FETCH (INTERNALDATE \"1-Foo-2026 00:00:00 +0000\")", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"1-Jan-2026 00:00 +0000\")", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"1-Jan-2026\")", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"1-Jan--5 00:00:00 +0000\")", std::nullopt},  // a fourth date piece
      {"* 1 FETCH (INTERNALDATE \"1-Jan-2026 00:00:00 +00\")", std::nullopt},
      {"* 1 FETCH (INTERNALDATE 1-Jan-2026)", std::nullopt},
      {"* 1 FETCH (UID 4)", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"1-Jan-9223372036854775807 00:00:00 +0000\")",
       std::numeric_limits<std::int64_t>::max()},
      {"* 1 FETCH (INTERNALDATE \"1-Jan-1970 -9223372036854775807:00:00 +0000\")",
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(internaldate_to_ms(c.line), c.ms) << c.line;
}

TEST(ImapProtocolTest, FetchLineShapes) {
  struct Case {
    const char* line;
    bool fetch;
    std::optional<std::uint32_t> uid;
    bool body;
  };
  // The three readers judge a line independently: 1x is no message number, yet the UID behind it
  // still reads, and a continuation line without FETCH can supply the UID too. UID has to be a
  // word of its own, so XUID 7 is skipped. BODY[HEADER] and BODY[]<0> do not count as the whole
  // body.
  const Case cases[] = {
      {"* 12 FETCH (UID 40 BODY[] {120}", true, 40u, true},
      {"* 12 fetch (BODY[] {120}", true, std::nullopt, true},
      {"* 12 FETCH (RFC822 {5}", true, std::nullopt, true},
      {"* 12 FETCH (BODY[HEADER] {5}", true, std::nullopt, false},
      {"* 12 FETCH (BODY[]<0> {5}", true, std::nullopt, false},
      {"* 12 FETCH (XUID 7 UID 8)", true, 8u, false},
      {"* 12 FETCH (UID x UID 9)", true, 9u, false},
      {"* 12 FETCH (UID 4294967296)", true, std::nullopt, false},
      {"* 1x FETCH (UID 3)", false, 3u, false},
      {"* 3 EXISTS", false, std::nullopt, false},
      {" UID 77 INTERNALDATE \"x\")", false, 77u, false},
      {"UID 5)", false, 5u, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_fetch_line(c.line), c.fetch) << c.line;
    EXPECT_EQ(fetch_line_uid(c.line), c.uid) << c.line;
    EXPECT_EQ(announces_body_literal(c.line), c.body) << c.line;
  }
}

TEST(ImapProtocolTest, FetchReplyBodyChoosesTheRequestedUid) {
  const std::string date = " INTERNALDATE \"1-Jan-2026 00:00:00 +0000\"";
  // The usual answer: UID and date before the literal.
  auto plain = imap_fetch_reply_body(
      reply_of({ImapLine{"* 1 FETCH (UID 7" + date + " BODY[] {5}"}, literal("hello"), ImapLine{")"}}), 7);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->raw, core::Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(plain->internal_date_ms, 1767225600000);

  // UID and date after the literal, on the continuation line.
  auto after = imap_fetch_reply_body(
      reply_of({ImapLine{"* 1 FETCH (BODY[] {2}"}, literal("hi"), ImapLine{" UID 7" + date + ")"}}), 7);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->internal_date_ms, 1767225600000);

  // The literal of a header section is not the body.
  EXPECT_FALSE(imap_fetch_reply_body(
                   reply_of({ImapLine{"* 1 FETCH (UID 7 BODY[HEADER] {2}"}, literal("hi"), ImapLine{")"}}), 7)
                   .has_value());

  // An answer only for another UID yields nothing, even with a body.
  EXPECT_FALSE(
      imap_fetch_reply_body(reply_of({ImapLine{"* 1 FETCH (UID 8 BODY[] {2}"}, literal("hi"), ImapLine{")"}}), 7)
          .has_value());

  // No record with the UID: the first body without any UID is taken.
  auto anonymous = imap_fetch_reply_body(
      reply_of({ImapLine{"* 1 FETCH (UID 8 BODY[] {1}"}, literal("x"), ImapLine{")"}, ImapLine{"* 2 FETCH (BODY[] {1}"},
                literal("y"), ImapLine{")"}}),
      7);
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->raw, core::Bytes({'y'}));
  EXPECT_FALSE(anonymous->internal_date_ms.has_value());

  // The record with the UID wins over an earlier anonymous one; untagged lines between
  // records close them.
  auto exact = imap_fetch_reply_body(
      reply_of({ImapLine{"* 2 FETCH (BODY[] {1}"}, literal("y"), ImapLine{")"}, ImapLine{"* 5 EXISTS"},
                literal("stray"), ImapLine{"* 1 FETCH (UID 7 BODY[] {1}"}, literal("z"), ImapLine{")"}}),
      7);
  // The EXISTS line ends the first record, so the literal "stray" belongs to none. The record for
  // UID 7 comes last and still wins, so the search must not stop at the first usable body.
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->raw, core::Bytes({'z'}));

  // An empty body is still a body.
  auto empty = imap_fetch_reply_body(reply_of({ImapLine{"* 1 FETCH (UID 7 BODY[] {0}"}, literal(""), ImapLine{")"}}), 7);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->raw.empty());
}

}  // namespace
}  // namespace pellacrest::connectors
