/*
 * Checks the rewriting of HTML links into plain wording followed by their target, and the helpers
 * that normalise links for comparison and convert basic entities. The tests share no state: each
 * feeds literal input and compares the exact output, apart from the large generated inputs, where
 * mostly just completion and one simple property are asserted. The loops over tables print the
 * input when a row fails, so a failure points to its row.
 */
#include <gtest/gtest.h>

#include <string>

#include "email-parser/mime/anchors.hpp"

namespace pellacrest::email_parser {
namespace {

TEST(AnchorsToText, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(<a href="https://example.com/x">Click</a>)", "Click (https://example.com/x)"},
      {R"(<A HREF='https://Example.com/'>www.example.com</A>)", "www.example.com"},
      {R"(<a href=http://example.com>HTTPS://EXAMPLE.COM///</a>)", "HTTPS://EXAMPLE.COM///"},
      {R"(<a href="https://x.test/p"><img src="b.png"></a>)", R"(<img src="b.png"> https://x.test/p)"},
      {R"(<a href="mailto:ann@example.com?subject=Hi">write</a>)", "write (ann@example.com)"},
      {R"(<a href="mailto:ann@example.com">ann@example.com</a>)", "ann@example.com"},
      {R"(<a href="ftp://x/y">files</a>)", "files"},
      {R"(<a href="#top">top</a>)", "top"},
      {R"(<a href="mailto:?subject=x">empty</a>)", "empty"},
      {R"(<a href="https://x.test/?a=1&amp;b=2">go</a>)", "go (https://x.test/?a=1&amp;b=2)"},
      {R"(<a title="t" href = " https://x.test " class=c>a <b>b</b>&nbsp;c</a>)",
       "a <b>b</b>&nbsp;c (https://x.test)"},
      {R"(before <a href="https://a.test">A</a> mid <a href='https://b.test'>B</a> after)",
       "before A (https://a.test) mid B (https://b.test) after"},
      {R"(<abbr href="https://x">no</abbr>)", R"(<abbr href="https://x">no</abbr>)"},
      {R"(<a name=x>no href</a>)", R"(<a name=x>no href</a>)"},
      {R"(<a xhref="https://x">no</a>)", R"(<a xhref="https://x">no</a>)"},
      {R"(<a href="https://x">unclosed)", R"(<a href="https://x">unclosed)"},
      {R"(<a href="https://x>y">t</a>)", "t (https://x&gt;y)"},
      {R"(<a href="https://q.test">Q</a >)", "Q (https://q.test)"},
      {"<a\nhref=\"https://n.test\">multi\nline</a>", "multi\nline (https://n.test)"},
  };
  for (const auto& c : cases) EXPECT_EQ(anchors_to_text(c.in), c.out) << c.in;
}

TEST(AnchorsToText, AdversarialInputsFinish) {
  // Unclosed anchors, unterminated quotes and long tags: each would be a full rescan per
  // anchor for a backtracking matcher.
  std::string unclosed;
  for (int i = 0; i < 200000; ++i) unclosed += "<a href=\"https://x\">y";
  unclosed += "</a>";
  std::string out = anchors_to_text(unclosed);
  // The single closing tag must be consumed by one of the 200000 open anchors.
  EXPECT_EQ(out.find("</a>"), std::string::npos);

  std::string quotes;
  for (int i = 0; i < 200000; ++i) quotes += "<a href=\"x ";
  quotes += "> </a>";
  EXPECT_FALSE(anchors_to_text(quotes).empty());

  std::string starts;
  for (int i = 0; i < 300000; ++i) starts += "<a <a href ";
  starts += "></a>";
  // Here href has no value, so nothing qualifies as a link and the text must come back byte for
  // byte.
  EXPECT_EQ(anchors_to_text(starts), starts);
}

TEST(LinkCompareForm, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  HTTPS://WWW.Example.com/// ", "example.com"},
      {"mailto:Ann@x", "ann@x"},
      {"http://https://x", "https://x"},
      {"www.x/", "x"},
      {"ftp://x", "ftp://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_compare_form(c.in), c.out) << c.in;
}

TEST(BasicEntities, OrderMatters) {
  // The ampersand has to be decoded before the other entities: &amp;lt; first becomes &lt; and
  // then <.
  EXPECT_EQ(decode_basic_entities("&amp;lt; &quot;&#39;&apos;&gt;&nbsp;"), "< \"''> ");
  EXPECT_EQ(escape_basic_html("a&b<c>"), "a&amp;b&lt;c&gt;");
  EXPECT_EQ(escape_basic_html("&lt;<&&>>x"), "&amp;lt;&lt;&amp;&amp;&gt;&gt;x");
  EXPECT_EQ(escape_basic_html(""), "");
}

}  // namespace
}  // namespace pellacrest::email_parser
