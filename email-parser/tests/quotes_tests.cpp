/*
 * Checks how quotes_cut divides the plain text of a mail into the newly written part and the
 * quoted or signed rest. Tables of inputs go through check, which compares the texts and flags and
 * adds two relations between the fields. Other tests cover line endings, quote_cut_whole, which
 * cuts nothing, and very large inputs where the call must simply come back.
 */
#include <gtest/gtest.h>

#include <string>

#include "email-parser/quotes/quotes_cut.hpp"

namespace pellacrest::email_parser {
namespace {

struct Expect {
  std::string new_text;
  bool quote_cut, signature_cut, interleaved;
};

// Besides the expected fields, two rules must hold for each case: new_part_end equals the size of
// new_text, and new_text is a prefix of full_text. Cutting therefore shortens the text from the
// end and may not rewrite what it keeps.
void check(const std::string& input, const Expect& e) {
  QuoteCut r = quotes_cut(input);
  EXPECT_EQ(r.new_text, e.new_text) << input;
  EXPECT_EQ(r.quote_cut, e.quote_cut) << input;
  EXPECT_EQ(r.signature_cut, e.signature_cut) << input;
  EXPECT_EQ(r.interleaved, e.interleaved) << input;
  EXPECT_EQ(r.new_part_end, r.new_text.size());
  EXPECT_EQ(r.full_text.substr(0, r.new_text.size()), r.new_text);
}

// The rule made of underscores counts as a separator only with mail headers below it. Eight
// underscores followed by From and Sent lines cut, the same rule followed by ordinary text does
// not, and seven underscores with a lone From line do not either.
TEST(QuotesCut, AttributionsAndSeparators) {
  const std::string quoted = "\n> one\n> two\n> three";
  struct Case {
    std::string input;
    Expect expect;
  } cases[] = {
      {"Thanks!\n\nOn Mon, 3 Jun 2024, Ann wrote:" + quoted, {"Thanks!", true, false, false}},
      {"Danke!\n\nAm 03.06.2024 um 10:00 schrieb Ann <ann@example.com>:" + quoted,
       {"Danke!", true, false, false}},
      {"Dzięki!\n\nW dniu 3.06.2024 Ann napisał:" + quoted, {"Dzięki!", true, false, false}},
      // "napisał(a):" has more than word characters before the colon: no attribution, so the
      // bottom-up walk cuts at the quoted block only.
      {"Dzięki!\n\nW dniu 3.06.2024 Ann napisał(a):" + quoted,
       {"Dzięki!\n\nW dniu 3.06.2024 Ann napisał(a):", true, false, false}},
      {"See below\n-----Original Message-----\nFrom: x\nhello", {"See below", true, false, false}},
      {"Voir\n----- Message d'origine -----\nDe: x", {"Voir", true, false, false}},
      {"Siehe\n---- Ursprüngliche Nachricht ----\nVon: x", {"Siehe", true, false, false}},
      {"Vezi\n--- Mesaj original ---\nx", {"Vezi", true, false, false}},
      {"Ok\n________\n\nFrom: Ann\nSent: today", {"Ok", true, false, false}},
      {"Ok\n________\n\nJust a rule\nmore", {"Ok\n________\n\nJust a rule\nmore", false, false, false}},
      {"Ok\n_______\n\nFrom: Ann", {"Ok\n_______\n\nFrom: Ann", false, false, false}},
  };
  for (const auto& c : cases) check(c.input, c.expect);
}

// An answer below a quoted line makes the text interleaved, and then it comes back whole with
// quote_cut false, even when an attribution line stands above. Text made only of quoted lines also
// comes back whole, but with no flag set, since a cut would leave nothing.
TEST(QuotesCut, InterleavedAndBottomQuotes) {
  struct Case {
    std::string input;
    Expect expect;
  } cases[] = {
      {"> question one\nanswer one\n> question two\nanswer two",
       {"> question one\nanswer one\n> question two\nanswer two", false, false, true}},
      {"Hi\nOn Mon, Ann wrote:\n> q\nmy answer\n> q2",
       {"Hi\nOn Mon, Ann wrote:\n> q\nmy answer\n> q2", false, false, true}},
      {"Fine.\nKind regards\n\n> old one\n> old two", {"Fine.\nKind regards", true, false, false}},
      {"Fine.\nLe lun. 3 juin 2024, Ann a écrit :\n\n> old", {"Fine.", true, false, false}},
      {"> only\n> quoted", {"> only\n> quoted", false, false, false}},
      {"", {"", false, false, false}},
  };
  for (const auto& c : cases) check(c.input, c.expect);
}

// What follows the delimiter must look like a signature. A line of 81 characters, a question mark,
// seven lines or a second delimiter each leave the text uncut. After a "Sent from" line two more
// lines are accepted and three are not. The last row has a signature above a quote, so both flags
// are set.
TEST(QuotesCut, Signatures) {
  const std::string sig_head = "Hello\n\n-- \n";
  struct Case {
    std::string input;
    Expect expect;
  } cases[] = {
      {sig_head + "Ann Example\n+1 555 0100", {"Hello", false, true, false}},
      {sig_head + "Ann Example\n" + std::string(81, 'x'),
       {sig_head + "Ann Example\n" + std::string(81, 'x'), false, false, false}},
      {sig_head + "Ann?\n+1", {sig_head + "Ann?\n+1", false, false, false}},
      {sig_head + "1\n2\n3\n4\n5\n6\n7", {sig_head + "1\n2\n3\n4\n5\n6\n7", false, false, false}},
      {sig_head + "Ann\n--\nBob", {sig_head + "Ann\n--\nBob", false, false, false}},
      {"Yes\nSent from my phone\nA\nB", {"Yes", false, true, false}},
      {"Yes\nSent from my phone\nA\nB\nC", {"Yes\nSent from my phone\nA\nB\nC", false, false, false}},
      {"Ok\nGet Outlook for iOS", {"Ok", false, true, false}},
      {"Thanks!\n-- \nAnn\n\nOn Mon, Ann wrote:\n> q", {"Thanks!", true, true, false}},
  };
  for (const auto& c : cases) check(c.input, c.expect);
}

TEST(QuotesCut, LineEndingsDoNotMatter) {
  std::string lf = "Thanks!\n\nOn Mon, 3 Jun 2024, Ann wrote:\n> a\n> b\n";
  std::string crlf, cr;
  for (char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  // Compares whole QuoteCut values, so flags and offsets must agree as well as the texts.
  EXPECT_EQ(quotes_cut(crlf), quotes_cut(lf));
  EXPECT_EQ(quotes_cut(cr), quotes_cut(lf));
  EXPECT_EQ(quotes_cut(lf).full_text, "Thanks!\n\nOn Mon, 3 Jun 2024, Ann wrote:\n> a\n> b");
}

TEST(QuoteCutWhole, TrimsAndNormalises) {
  QuoteCut r = quote_cut_whole("\r\n  Hello\r\nthere \r ");
  EXPECT_EQ(r.new_text, "Hello\nthere");
  EXPECT_EQ(r.full_text, "Hello\nthere");
  // "Hello", one newline and "there" make 5 + 1 + 5 = 11, so the offset counts the normalised text
  // and not the raw input.
  EXPECT_EQ(r.new_part_end, 11u);
  EXPECT_FALSE(r.quote_cut || r.signature_cut || r.interleaved);
}

TEST(QuotesCut, LongHostileLineFinishes) {
  // A single huge line that starts like a German attribution and never has a colon.
  std::string line = "Am ";
  while (line.size() < (4u << 20)) line += "schrieb ";
  QuoteCut r = quotes_cut("Hi\n" + line + "\n> q");
  EXPECT_FALSE(r.new_text.empty());
}

TEST(QuotesCut, ManyAttributionLinesFinish) {
  // Each attribution line used to rescan the rest of the text: 100,000 of them took minutes.
  std::string text = "Hi\n";
  for (int i = 0; i < 100000; ++i) text += "On Mon, 3 Jun 2024, Bob wrote:\n";
  // No line here starts with ">", so attribution lines alone must cause neither a cut nor the
  // interleaved flag.
  QuoteCut none = quotes_cut(text);
  EXPECT_FALSE(none.quote_cut);
  EXPECT_FALSE(none.interleaved);
  // A quote at the end: the first attribution has quoted and unquoted lines below it, so the
  // text counts as interleaved and nothing is cut.
  QuoteCut quoted = quotes_cut(text + "> q\n");
  EXPECT_FALSE(quoted.quote_cut);
  EXPECT_TRUE(quoted.interleaved);
  EXPECT_EQ(quoted.new_text, quoted.full_text);
}

}  // namespace
}  // namespace pellacrest::email_parser
