/*
 * Pins the exact output of subject normalization and of the conversation keys, since a changed
 * byte in a key's input gives a different digest. Expected keys are built by hashing the
 * written-out key text with the same SHA-256 helpers, so a failing comparison points at the
 * layout, order or folding of that text. The subject cases form a table that one loop runs
 * through.
 */
#include <gtest/gtest.h>

#include "email-parser/mime/digest.hpp"
#include "email-parser/threading/threading.hpp"

namespace pellacrest::email_parser {
namespace {

std::string hex_of(std::string_view s) { return sha256_hex(sha256_digest(s)); }

// The prefix word must be followed by a colon with at most white space between, so "Re[2]: x",
// "AWS: x" and "Trip: x" stay whole. U+200B is not White_Space and therefore survives at the end
// of the last case.
TEST(NormalizeSubject, PrefixesAndWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"RE: re: Fwd:   Hello    world   ", "Hello world"},
      {"Re: Fwd: AW: x", "x"},
      {"Re[2]: x", "Re[2]: x"},
      {"AWS: x", "AWS: x"},
      {"Trip: x", "Trip: x"},
      {"R: x", "x"},
      {"TR: x", "x"},
      {"SV: x", "x"},
      {"Răsp: x", "x"},
      {"RĂSP : x", "x"},
      {"wg :x", "x"},
      {"  fw:\tRe:Hi", "Hi"},
      {"Re x", "Re x"},
      {"", ""},
      // ASCII and other white space between words, each run one space.
      {"a\t\t b\r\n c\x0B\x0C d", "a b c d"},
      {"a\u00A0\u3000 b \u2003c", "a b c"},
      {"\u00A0Re: x\u00A0 y", "x y"},
      {"Grüße \t an  alle", "Grüße an alle"},
      {"r\u00E9sum\u00E9\u2028\u2029x\u0085y\u1680z", "r\u00E9sum\u00E9 x y z"},
      {"na\u00EFve\u205F\u202F end\u200B", "na\u00EFve end\u200B"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_subject(c.in), c.out) << c.in;
}

TEST(ThreadingSignals, IdsInOrderWithoutBracketsOrRepeats) {
  ParsedMime m;
  m.references = {" <one@x> ", "<two@x>"};
  m.in_reply_to = "<two@x>";
  m.message_id = "three@x";
  EXPECT_EQ(threading_signals(m).ids, (std::vector<std::string>{"one@x", "two@x", "three@x"}));

  // Both entries are empty once trimmed and stripped of brackets, so they add no id; message_id is
  // still set from above.
  m.references = {"<>", "  "};
  m.in_reply_to.reset();
  EXPECT_EQ(threading_signals(m).ids, (std::vector<std::string>{"three@x"}));
}

TEST(ThreadingSignals, ParticipantKeyIgnoresOrderCaseAndRepeats) {
  ParsedMime a;
  a.subject = "Re: Budget";
  a.from = MailAddress{"Ann@Example.com", std::nullopt};
  a.to = {{"bob@example.com", std::nullopt}, {"bob@example.com", std::nullopt}};
  a.cc = {{"carol@example.com", "Carol"}};
  ParsedMime b = a;
  b.subject = "Budget";
  // Swapping To and Cc moves bob and carol between the fields but leaves the set of participants
  // the same.
  std::swap(b.to, b.cc);
  b.from = MailAddress{"ann@example.com", std::nullopt};
  EXPECT_EQ(threading_signals(a).subject_participants_key,
            threading_signals(b).subject_participants_key);
  EXPECT_EQ(threading_signals(a).subject_participants_key,
            hex_of("Budget|ann@example.com,bob@example.com,carol@example.com"));
  b.subject = "Budget 2";
  EXPECT_NE(threading_signals(a).subject_participants_key,
            threading_signals(b).subject_participants_key);

  ParsedMime empty;
  EXPECT_EQ(threading_signals(empty).subject_participants_key, hex_of("|"));
}

TEST(ThreadKeys, ExactForms) {
  EXPECT_EQ(thread_key_of("a|b", "c"), thread_key_of("a", "b|c"));
  EXPECT_EQ(thread_key_of("a|b", "c"), hex_of("a|b|c"));
  EXPECT_EQ(thread_key_of("a", ""), hex_of("a|"));

  // With neither sender nor date the inner text is just the bar.
  std::string none_inner = hex_of("|").substr(0, 16);
  EXPECT_EQ(thread_key_derive("acct", "id@x", std::nullopt, std::nullopt),
            hex_of("acct|id@x|" + none_inner));
  // The sender is trimmed and lower-cased before hashing, and a negative date keeps its minus
  // sign.
  std::string inner = hex_of("ann@example.com|-1500").substr(0, 16);
  EXPECT_EQ(thread_key_derive("acct", "id@x", " Ann@Example.COM ", -1500),
            hex_of("acct|id@x|" + inner));
  EXPECT_NE(thread_key_derive("acct1", "id@x", std::nullopt, 5),
            thread_key_derive("acct2", "id@x", std::nullopt, 5));
  EXPECT_EQ(thread_key_derive("a", "m", "x@y", 1).size(), 64u);
}

}  // namespace
}  // namespace pellacrest::email_parser
