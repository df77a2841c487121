// Pure text rules of the mail records: thread keys and message-id cores, the reply text with its
// signature line, the list cursors and the thread preview.
#include <gtest/gtest.h>

#include "hub/drafts/reply_text.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/mail_lists.hpp"
#include "hub/tests/mail_test_support.hpp"

namespace pellacrest::hub {
namespace {

// Accepted keys are split and then joined again, so the two functions stay inverses.
// "ch_A:<a:b@x>" splits at index 4 and the later colon stays in the thread half. The account half
// must start with "ch_" but may be no longer than that; an empty thread half is refused.
TEST(MailText, ThreadKeySplitAtTheFirstColon) {
  struct Case {
    const char* key;
    bool ok;
    const char* account;
    const char* thread;
  } cases[] = {
      {"ch_A:t-1", true, "ch_A", "t-1"},
      {"ch_A:<a:b@x>", true, "ch_A", "<a:b@x>"},
      {"ch_:x", true, "ch_", "x"},
      {"ch_A:", false, "", ""},
      {"acct:t-1", false, "", ""},
      {"ch_A", false, "", ""},
      {":ch_A:x", false, "", ""},
  };
  for (const auto& c : cases) {
    auto split = thread_key_split(c.key);
    ASSERT_EQ(split.has_value(), c.ok) << c.key;
    // A refused key holds no halves, so the dereferences below would be undefined for it.
    if (!c.ok) continue;
    EXPECT_EQ(split->first, c.account);
    EXPECT_EQ(split->second, c.thread);
    EXPECT_EQ(join_with_colon(split->first, split->second), c.key);
  }
}

TEST(MailText, SimpleIdsAndMessageIdCores) {
  EXPECT_EQ(parse_simple_id("a_1"), "a_1");
  EXPECT_EQ(parse_simple_id("_a"), std::nullopt);
  EXPECT_EQ(parse_simple_id("Ab"), std::nullopt);
  EXPECT_EQ(parse_simple_id(std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(parse_simple_id(""), std::nullopt);
  // Outer white space goes first, then the angle brackets, even doubled ones. Blanks inside the
  // brackets belong to the id and stay.
  EXPECT_EQ(trim_then_check("  <<id@x>> \n"), "id@x");
  EXPECT_EQ(trim_then_check("< id@x >"), " id@x ");
  EXPECT_TRUE(addresses_match(" Bob@Example.org", "bob@example.ORG "));
  // The bytes are a lower and an upper case o with diaeresis. Case is ignored for ASCII letters
  // only, so these two addresses differ although the b and B would match.
  EXPECT_FALSE(addresses_match("b\xC3\xB6@x", "B\xC3\x96@x"));
}

// The other two fields are the same for each part, so only the text and the order in the list can
// change a composed result.
hub::DraftPart part(std::string text) { return hub::DraftPart{"pt_x", std::move(text), 1}; }

TEST(ReplyText, ComposeCleansEachPartAndDropsBlankOnes) {
  EXPECT_EQ(draft_compose_text({part("first line\r\n\r\nsecond line  "), part("\n\n  \nclosing")}, std::nullopt),
            "first line\n\nsecond line\n\nclosing");
  // A lone CR ends a line too. The blank middle part takes its separator with it: "b" and "c" stay
  // one empty line apart, not two.
  EXPECT_EQ(draft_compose_text({part("a\rb\r"), part(" \n\t\n"), part("c")}, std::nullopt), "a\nb\n\nc");
  EXPECT_EQ(draft_compose_text({part("  \n"), part("")}, std::nullopt), "");
  EXPECT_EQ(draft_compose_text({}, std::nullopt), "");
  // Indentation of the first kept line stays.
  EXPECT_EQ(draft_compose_text({part("\n  indented")}, std::nullopt), "  indented");
}

TEST(ReplyText, SignatureLineGoesAboveATrailingQuoteOnce) {
  const std::string line = default_signature_line();
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "-- \n" + line},
      {"Thanks\n\n", "Thanks\n\n-- \n" + line},
      {"Thanks\n\n> old text\n>\n> more\n\n", "Thanks\n\n-- \n" + line + "\n\n> old text\n>\n> more"},
      {"Hi\n--\nBob", "Hi\n--\nBob\n" + line},
      {"Hi\n-- \nBob\n> q", "Hi\n-- \nBob\n" + line + "\n\n> q"},
      // A quote followed by own text is not trailing.
      {"> q\nanswer", "> q\nanswer\n\n-- \n" + line},
      // Only quoted lines: the head is empty.
      {"> q", "-- \n" + line + "\n\n> q"},
      // Already signed (trailing blanks and CR ignored): unchanged.
      {"Hi\r\n\r\n-- \r\n" + line + "  \r\n", "Hi\r\n\r\n-- \r\n" + line + "  \r\n"},
  };
  for (const auto& c : cases) {
    // The signature must be safe to apply twice: the second call gets the signed text and has to
    // return it unchanged, also where the line sits above a quote and is not the last line.
    const std::string once = append_signature_line(c.text, line);
    EXPECT_EQ(once, c.expected) << c.text;
    EXPECT_EQ(append_signature_line(once, line), once) << c.text;
  }
  // The line is placed after the parts are joined. The quote in the second part therefore counts
  // as trailing for the whole text, and the line lands between the parts.
  EXPECT_EQ(draft_compose_text({part("Thanks"), part("> quoted")}, line), "Thanks\n\n-- \n" + line + "\n\n> quoted");
}

TEST(ReplyText, CandidateLineMustNameTheProductAddress) {
  const std::string address(product_address());
  const std::string line = default_signature_line();
  EXPECT_EQ(line, "Sent with Pellacrest \u00B7 " + address);
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::optional<std::string> candidate;
    std::string expected;
  } cases[] = {
      {std::nullopt, line},
      {"   ", line},
      {"  Mine via " + address + "  ", "Mine via " + address},
      {"Mine via " + upper(address), "Mine via " + upper(address)},
      {"Mine, no address", line},
      {"Mine\tvia " + address, line},
      {"Mine\xC2\x85" + address, line},
      {std::string(200 - address.size(), 'x') + address, std::string(200 - address.size(), 'x') + address},
      {std::string(201 - address.size(), 'x') + address, line},
  };
  // A candidate is trimmed, then needs the address in either case, no control character (tab and
  // U+0085 both fail) and at most 200 bytes. Padding of 200 minus the address length gives exactly
  // 200 and passes; one more "x" falls back to the default line.
  for (const auto& c : cases) EXPECT_EQ(signature_line_text(c.candidate), c.expected) << c.candidate.value_or("(none)");
  // An unset switch counts as off, and off wins over a candidate. Only true reaches the candidate
  // rules.
  EXPECT_EQ(signature_line_effective(std::nullopt, "x"), std::nullopt);
  EXPECT_EQ(signature_line_effective(false, "x"), std::nullopt);
  EXPECT_EQ(signature_line_effective(true, std::nullopt), line);
}

TEST(MailListText, CursorsReadBackWhatTheyWrite) {
  const hub::ThreadPageCursor t{"ch_A:b", "0a9f", 1700000000000};
  // The account id comes last because it may hold colons itself: after the third colon the rest,
  // "ch_A:b", is taken whole.
  EXPECT_EQ(thread_cursor_text(t), "t1:1700000000000:0a9f:ch_A:b");
  auto back = thread_cursor_parse(thread_cursor_text(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channel_account_id, "ch_A:b");
  EXPECT_EQ(back->thread_index, "0a9f");
  EXPECT_EQ(back->last_at_ms, 1700000000000u);
  for (const char* bad : {"t2:1:ab:ch_A", "t1:1::ch_A", "t1:1:xz:ch_A", "t1:1:ab:", "t1:1:ab", "t1:-1:ab:ch_A",
                          "t1:+1:ab:ch_A", "t1:18446744073709551616:ab:ch_A", "t1::ab:ch_A"}) {
    EXPECT_FALSE(thread_cursor_parse(bad)) << bad;
  }
  // The largest 64-bit value still parses, while one more, in the list above, is refused instead
  // of wrapping to 0. Upper case hex digits are accepted.
  EXPECT_TRUE(thread_cursor_parse("t1:18446744073709551615:AB:c"));

  const hub::MessagePageCursor m{"om_a:b:c", 42};
  EXPECT_EQ(message_cursor_text(m), "m1:42:om_a:b:c");
  auto mb = message_cursor_parse("m1:42:om_a:b:c");
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->id, "om_a:b:c");
  EXPECT_EQ(mb->received_at_ms, 42u);
  for (const char* bad : {"m1:42:", "m1:42", "t1:42:x", "m1:x:y"}) EXPECT_FALSE(message_cursor_parse(bad)) << bad;
}

TEST(MailListText, ShortPreviewCollapsesWhiteSpaceAndCuts) {
  auto preview = [](std::string text) {
    auto m = mail_test::message("m", "ch_A", "t", 1);
    m.original_text = std::move(text);
    return short_preview(m);
  };
  // The no-break space U+00A0 counts as white space, so it merges with the blank after it.
  EXPECT_EQ(preview("  a\n\tb\u00A0 c  "), "a b c");
  EXPECT_EQ(preview(" \n "), std::nullopt);
  EXPECT_EQ(preview("This message could not be read here. Open it in your mail program to see it."), std::nullopt);
  // 158 one-byte letters and two two-byte ones make 160 characters in 162 bytes. This text is kept
  // whole, so the limit counts characters, and a cut cannot split a letter.
  const std::string e160 = std::string(158, 'x') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(preview(e160), e160);
  // With "y" the text has 161 characters: 159 are kept and the ellipsis brings the preview back to
  // 160.
  auto cut = preview(e160 + "y");
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(158, 'x') + "\xC3\xA9\u2026");
}

}  // namespace
}  // namespace pellacrest::hub
