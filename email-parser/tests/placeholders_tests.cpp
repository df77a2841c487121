/*
 * Checks the round trip that hides links and addresses behind numbered placeholders and puts them
 * back into a rewritten text. placeholders_mask gives the masked text along with the lists of
 * links, addresses and long numbers it found. placeholders_restore takes an answer and that same
 * set, and returns either the full text or a RestoreError saying what was changed. The failure
 * tests depend on the numbering that masking gives kSource, so that text and the answers have to
 * be edited together.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "email-parser/placeholders/placeholders.hpp"

namespace pellacrest::email_parser {

// GoogleTest finds this through the namespace of RestoreError, so it has to stay outside the
// unnamed namespace below. It makes a failed comparison show the error's name and number instead
// of raw bytes.
void PrintTo(const RestoreError& e, std::ostream* os) {
  *os << restore_error_name(e.kind) << (e.number.empty() ? "" : " " + e.number);
}

namespace {

using K = RestoreError::Kind;

// A repeated link or address reuses its first number, and the punctuation after it stays in the
// text. Long numbers are listed but remain readable in the masked text; 1234567 is recorded, while
// the four digits of 1234 are too few.
TEST(PlaceholdersTest, MaskNumbersRepeatsAndTrims) {
  PlaceholderSet set = placeholders_mask(
      "See https://a.example/x, then www.b.example/y and https://a.example/x.\n"
      "Write to ann@corp.example or (ann@corp.example); order 1234567, ref 1234.");
  EXPECT_EQ(set.masked,
            "See [[LINK_1]], then [[LINK_2]] and [[LINK_1]].\n"
            "Write to [[EMAIL_1]] or ([[EMAIL_1]]); order 1234567, ref 1234.");
  EXPECT_EQ(set.links, (std::vector<std::string>{"https://a.example/x", "www.b.example/y"}));
  EXPECT_EQ(set.emails, (std::vector<std::string>{"ann@corp.example"}));
  EXPECT_EQ(set.numbers, (std::vector<std::string>{"1234567"}));
}

TEST(PlaceholdersTest, MaskEdgeForms) {
  struct Case {
    const char* input;
    const char* masked;
  };
  const std::vector<Case> cases = {
      // Text already shaped like a placeholder is broken so the restore never takes it for one.
      {"fake [[LINK_1]] and [[[x", "fake [ [LINK_1]] and [ [ [x"},
      // Closing quotes, guillemets and CJK brackets stay outside the link.
      {"«https://a.example/p»", "«[[LINK_1]]»"},
      {"「https://a.example/q」", "「[[LINK_1]]」"},
      {"“https://a.example/r”", "“[[LINK_1]]”"},
      // An address inside a link belongs to the link.
      {"https://a.example/?to=bob@b.example", "[[LINK_1]]"},
      {"HTTP://A.EXAMPLE/ and www.A.example", "[[LINK_1]] and [[LINK_2]]"},
      {"no links", "no links"},
  };
  for (const Case& c : cases) EXPECT_EQ(placeholders_mask(c.input).masked, c.masked) << c.input;
  // Numbers inside placeholders do not count; numbers glued to one do.
  EXPECT_EQ(placeholders_mask("https://a.example/123456 x").numbers, std::vector<std::string>{});
}

// Masks to LINK_1, EMAIL_1 and LINK_2 in that order, with 1234567 as the one recorded number.
const char* const kSource =
    "Hello, your order 1234567 ships today. Track it at https://track.example/p/1?id=9 or "
    "ask help@shop.example. More at www.shop.example.";

// Order is free, because a translation may move things around; what must hold is that each
// placeholder and number is still there. An answer to a text without placeholders passes through
// unchanged.
TEST(PlaceholdersTest, UnalteredAndReorderedAnswersRestoreExactly) {
  PlaceholderSet set = placeholders_mask(kSource);
  auto same = placeholders_restore(set.masked, set);
  ASSERT_TRUE(same.has_value()) << restore_error_name(same.error().kind);
  EXPECT_EQ(*same, kSource);

  auto reordered = placeholders_restore(
      "Bonjour ! Plus sur [[LINK_2]]. Écrivez à [[EMAIL_1]]. Commande 1234567, suivi : [[LINK_1]]", set);
  ASSERT_TRUE(reordered.has_value()) << restore_error_name(reordered.error().kind);
  EXPECT_EQ(*reordered,
            "Bonjour ! Plus sur www.shop.example. Écrivez à help@shop.example. Commande 1234567, suivi : "
            "https://track.example/p/1?id=9");

  PlaceholderSet plain = placeholders_mask("nothing to hide");
  EXPECT_EQ(placeholders_restore("rien à cacher", plain), "rien à cacher");
}

TEST(PlaceholdersTest, RestoreFailures) {
  PlaceholderSet set = placeholders_mask(kSource);
  // The answers below name these placeholders literally, so a change in numbering stops the test
  // here instead of failing many cases in confusing ways.
  ASSERT_EQ(set.masked,
            "Hello, your order 1234567 ships today. Track it at [[LINK_1]] or ask [[EMAIL_1]]. More at "
            "[[LINK_2]].");
  struct Case {
    const char* name;
    std::string answer;
    RestoreError error;
  };
  // The "kind changed" answer still has three placeholders, so a bare count would miss it. Hidden
  // characters are dropped before checking, which is why 555 and 01 around a word joiner are
  // reported as 55501. The answer with 123456 both loses a number and gains one, and the missing
  // one is what gets reported.
  const std::vector<Case> cases = {
      {"dropped placeholder", "Order 1234567: [[LINK_1]], [[EMAIL_1]].", {K::PlaceholdersChanged, ""}},
      {"duplicated placeholder", "Order 1234567: [[LINK_1]] [[LINK_1]] [[EMAIL_1]] [[LINK_2]]",
       {K::PlaceholdersChanged, ""}},
      {"invented placeholder", "Order 1234567: [[LINK_1]] [[EMAIL_1]] [[LINK_3]]", {K::PlaceholdersChanged, ""}},
      {"altered placeholder", "Order 1234567: [[LINK_1]] [[EMAIL_1]] [[LINK_02]]", {K::PlaceholdersChanged, ""}},
      {"kind changed", "Order 1234567: [[LINK_1]] [[LINK_1]] [[LINK_2]]", {K::PlaceholdersChanged, ""}},
      {"new plain link", "Order 1234567: [[LINK_1]] [[EMAIL_1]] [[LINK_2]] https://evil.example",
       {K::LinkOrAddressChanged, ""}},
      {"new address", "Order 1234567: [[LINK_1]] [[EMAIL_1]] [[LINK_2]] thief@evil.example",
       {K::LinkOrAddressChanged, ""}},
      {"link hidden by a soft hyphen", "Order 1234567: [[LINK_1]] [[EMAIL_1]] [[LINK_2]] www\u00AD.evil.example",
       {K::LinkOrAddressChanged, ""}},
      {"address hidden by a zero-width space",
       "Order 1234567: [[LINK_1]] [[EMAIL_1]] [[LINK_2]] thief\u200B@evil.example", {K::LinkOrAddressChanged, ""}},
      {"address split by a placeholder", "Order 1234567: [[LINK_1]] thief[[EMAIL_1]]@evil.example [[LINK_2]]",
       {K::LinkOrAddressChanged, ""}},
      {"at sign glued to a link", "Order 1234567: user@[[LINK_1]] [[EMAIL_1]] [[LINK_2]]",
       {K::LinkOrAddressChanged, ""}},
      {"placeholder glued to text", "Order 1234567: [[LINK_1]]/evil [[EMAIL_1]] [[LINK_2]]",
       {K::LinkOrAddressChanged, ""}},
      {"number lost a digit", "Order 123456: [[LINK_1]] [[EMAIL_1]] [[LINK_2]]", {K::NumberMissing, "1234567"}},
      {"number added", "Order 1234567, call 55501: [[LINK_1]] [[EMAIL_1]] [[LINK_2]]",
       {K::NumberAdded, "55501"}},
      {"number added behind a word joiner", "Order 1234567, 555\u206001: [[LINK_1]] [[EMAIL_1]] [[LINK_2]]",
       {K::NumberAdded, "55501"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = placeholders_restore(c.answer, set);
    ASSERT_FALSE(r.has_value()) << *r;
    // Compares the number as well as the kind, so the caller can tell which figure was lost or
    // added.
    EXPECT_EQ(r.error(), c.error);
  }
}

// The answer's placeholder agrees with the masked text, but its entry in links is gone. Restoring
// must report an error and not read past the end of the empty list.
TEST(PlaceholdersTest, StoredSetPointingNowhereIsRefused) {
  PlaceholderSet set = placeholders_mask("see https://a.example");
  set.links.clear();  // a damaged stored set
  auto r = placeholders_restore("siehe [[LINK_1]]", set);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::PlaceholdersChanged);
}

// The address inside the first link is not listed separately, and the full stop and bracket after
// the links are left out. Addresses come back sorted with duplicates kept, so two texts can be
// compared by how often each address occurs, regardless of order.
TEST(PlaceholdersTest, ExtractAndNormalize) {
  LinksAndEmails found = extract_links_and_emails(
      "b@x.example, https://z.example/?m=c@y.example. www.a.example) a@x.example b@x.example");
  EXPECT_EQ(found.links, (std::vector<std::string>{"https://z.example/?m=c@y.example", "www.a.example"}));
  EXPECT_EQ(found.emails, (std::vector<std::string>{"a@x.example", "b@x.example", "b@x.example"}));
  // Drops the soft hyphen, combining grapheme joiner, word joiner and zero-width space, and turns
  // CRLF into a newline.
  EXPECT_EQ(restore_normalize("a\u00ADb\u034Fc\u2060d\u200Be\r\nf"), "abcde\nf");
}

}  // namespace
}  // namespace pellacrest::email_parser
