/*
 * Checks the HTML side of the mail parser, from small helpers up to the whole sanitiser. The
 * helpers judge image sizes, decode character references, remove hidden images, filter URLs and
 * bound nesting, and each has its own table of cases. sanitize_html is then run on unwanted
 * markup, on allowed markup and on very large inputs. The last test holds the shortcut for plain
 * text to the same output as the full path.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include <string>

#include "email-parser/mime/html_text.hpp"
#include "email-parser/sanitize/html_document.hpp"
#include "email-parser/sanitize/sanitize_html.hpp"
#include "email-parser/sanitize/strip_hidden_images.hpp"
#include "email-parser/tests/active_content.hpp"

namespace pellacrest::email_parser {
namespace {

// Sizes up to 1 are tiny when they have no unit or are in px, so "1.5px" is not. In the rows with
// em, rem or % only zero counts: "0em" is tiny, "1em" and "0.1%" are not. Case, outer spaces and
// "!important" make no difference. Negative values, words, "inf" and "nan" are not sizes, while
// "1e0" reads as 1.
TEST(IsTinySize, Table) {
  struct Case {
    const char* value;
    bool tiny;
  } cases[] = {
      {"1", true},      {"0", true},      {"0.5px", true},   {"1px", true},
      {" 1PX ", true},  {"0rem", true},   {"0em", true},     {"0pt", true},
      {"0%", true},     {"1 !important", true}, {"0.0", true}, {"1rem", false},
      {"1em", false},   {"0.1%", false},  {"10%", false},    {"2", false},
      {"1.5px", false}, {"-1px", false},  {"auto", false},   {"", false},
      {"px", false},    {"inf", false},   {"nan", false},    {"1e0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tiny_size(c.value), c.tiny) << c.value;
}

// Only numeric references and the named colon are decoded, and "&amp;" stays as written. Hex 3A is
// 58, the colon, so both spellings give "display:none". The final semicolon may be missing, as in
// "&#X3a none", where the space survives. References with no digits, to a surrogate such as D800,
// or above 10FFFF, the last Unicode code point, stay untouched instead of producing invalid text.
TEST(DecodeCharRefs, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"display&#58;none", "display:none"},
      {"display&#x3A;none", "display:none"},
      {"display&#X3a none", "display: none"},
      {"display&colon;none", "display:none"},
      {"display&COLON;none", "display:none"},
      {"&#48;", "0"},
      {"&#;", "&#;"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&amp;", "&amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_char_refs(c.in), c.out) << c.in;
}

// One tiny dimension is enough: width 2 with height 0 is removed, width 2 alone is kept. CSS
// comments are skipped before the style is judged, and an unterminated comment swallows the rest
// of the style, so "display:none" inside one hides nothing. A ">" within a quoted attribute does
// not end the tag.
TEST(StripHiddenImages, RemovesHiddenAndTinyImages) {
  struct Case {
    const char* html;
    bool removed;
  } cases[] = {
      {R"(<img src="t.gif" width="1" height="1">)", true},
      {R"(<img src="t.gif" width="2">)", false},
      {R"(<img src="t.gif" width="2" height="0">)", true},
      {R"(<img width=0.5px src=x>)", true},
      {R"(<img width="auto">)", false},
      {R"(<img width="">)", false},
      {R"(<img style="display:none">)", true},
      {R"(<IMG STYLE="DISPLAY : NONE !important">)", true},
      {R"(<img style="visibility:hidden">)", true},
      {R"(<img style="mso-hide:all">)", true},
      {R"(<img style="opacity:0">)", true},
      {R"(<img style="opacity:0%">)", true},
      {R"(<img style="opacity:0.0">)", true},
      {R"(<img style="opacity:0.01">)", false},
      {R"(<img style="/* display:none */ color:red">)", false},
      {R"(<img style="color:red; /* unterminated display:none">)", false},
      {R"(<img style="max-height: 1px">)", true},
      {R"(<img style="display&#58;none">)", true},
      {R"(<img style="display&colon;none">)", true},
      {R"(<img width="&#48;">)", true},
      {R"(<img alt="a > b" width=1>)", true},
      {R"(<img/width=1>)", true},
      {R"(<img width>)", false},
  };
  for (const auto& c : cases) {
    // The letters on both sides show that exactly the tag goes: "ab" must remain, with no
    // neighbour lost and no piece of the tag left over.
    std::string html = std::string("a") + c.html + "b";
    EXPECT_EQ(strip_hidden_images(html), c.removed ? "ab" : html) << c.html;
  }
  // Tags named otherwise, and an unterminated tag, are copied unchanged.
  for (const char* html : {"<image width=1>", "<imgfoo width=1>", "x<img width=1", "<img"}) {
    EXPECT_EQ(strip_hidden_images(html), html);
  }
}

TEST(SanitizeHtml, HostileInputsLeaveNothingActive) {
  // The entries reach a script in different ways: through elements, event attributes, styles, and
  // URLs whose scheme is disguised by case, a tab, a leading control character or character
  // references. Some also rely on the parser seeing different nesting from a plain text scan, such
  // as the noscript and split script entries.
  const char* hostile[] = {
      "<script>alert(1)</script>",
      "<img src=x onerror=alert(1)>",
      "<a href=\"java\tscript:alert(1)\">x</a>",
      "<a href=\" \x01javascript:alert(1)\">x</a>",
      "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
      "<a href=\"javascript&colon;alert(1)\">x</a>",
      "<a href=\"&#106;avascript:alert(1)\">x</a>",
      "<a href=\"java&#x0A;script:alert(1)\">x</a>",
      "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
      "<a href=\"vbscript:msgbox(1)\">x</a>",
      "<div style=\"background:url(javascript:alert(1))\">x</div>",
      "<p style=\"width: expression(alert(1))\">x</p>",
      "<style>body{background:url(javascript:alert(1))}</style>",
      "<svg><script>alert(1)</script></svg>",
      "<svg onload=alert(1)><a xlink:href=\"javascript:alert(1)\">x</a></svg>",
      "<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>",
      "<form action=\"javascript:alert(1)\"><input type=submit></form>",
      "<iframe src=\"javascript:alert(1)\"></iframe>",
      "<object data=\"javascript:alert(1)\"></object>",
      "<embed src=\"javascript:alert(1)\">",
      "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
      "<base href=\"javascript:alert(1)//\">",
      "<body onload=alert(1)>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
      "<template><script>alert(1)</script></template>",
      "<!--<script>alert(1)</script>-->",
      "<a href=\"#\" onclick=\"alert(1)\">x</a>",
      "<img src=\"javascript:alert(1)\">",
      "<blockquote cite=\"javascript:alert(1)\">x</blockquote>",
      "<scr<script>ipt>alert(1)</script>",
  };
  for (const char* html : hostile) {
    std::string out = sanitize_html(html);
    // The check looks at the sanitised output and not at which rule removed something, so the
    // expected value is the same empty string for each entry.
    EXPECT_EQ(active_content(out), "") << html << " -> " << out;
    // Serialising from the tree is stable: a second run changes nothing.
    EXPECT_EQ(sanitize_html(out), out) << html;
  }
}

// Each link gets the fixed rel value, whatever rel it had, and loses target. A refused href is
// dropped while the link and its text stay. An unknown element disappears but its text is kept,
// whereas style and script go together with their content. The parser adds the missing tbody. In
// the last row the literal is split because "b" is a hex digit and would otherwise be read as part
// of the \xA0 escape.
TEST(SanitizeHtml, KeepsAllowedMarkup) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<p>Hi <b>there</b></p>", "<p>Hi <b>there</b></p>"},
      {"<a href=\"https://example.com/?a=1&amp;b=2\" target=_blank rel=opener>x</a>",
       "<a href=\"https://example.com/?a=1&amp;b=2\" rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"tel:+15550100\">call</a>",
       "<a href=\"tel:+15550100\" rel=\"noopener noreferrer\">call</a>"},
      {"<a href=\"MAILTO:ann@example.com\">mail</a>",
       "<a href=\"MAILTO:ann@example.com\" rel=\"noopener noreferrer\">mail</a>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
      {"<a href=\"/relative/path\">x</a>",
       "<a href=\"/relative/path\" rel=\"noopener noreferrer\">x</a>"},
      {"<img src=\"https://x/y.png\" alt=\"A &quot;q&quot;\" width=\"20\" class=\"c\">",
       "<img src=\"https://x/y.png\" alt=\"A &quot;q&quot;\" width=\"20\">"},
      {"<table border=1><tr><td colspan=2 style=\"x\">c</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"<custom>kept text</custom>", "kept text"},
      {"<div><!-- note -->a&lt;b</div>", "<div>a&lt;b</div>"},
      {"x<style>p{}</style>y<script>z</script>", "xy"},
      {"<p lang=\"en\" title=\"t\" id=\"i\">x</p>", "<p lang=\"en\" title=\"t\">x</p>"},
      {"a\xC2\xA0" "b", "a&nbsp;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
}

// Every element of the allow-list survives on its own (inside what its parent must be).
TEST(SanitizeHtml, EveryAllowedElementSurvives) {
  const char* inline_or_block[] = {
      "a", "abbr", "acronym", "article", "aside", "b", "bdi", "bdo", "blockquote", "center",
      "cite", "code", "data", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
      "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup",
      "i", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc",
      "ruby", "s", "samp", "small", "span", "strike", "strong", "sub", "summary", "sup", "time",
      "tt", "u", "ul", "var"};
  for (const char* name : inline_or_block) {
    std::string in = std::string("<") + name + ">x</" + name + ">";
    std::string out = sanitize_html(in);
    // A link always gains a rel attribute, so its opening tag is followed by a space. The other
    // names must come back with no attributes, closed at once by ">".
    EXPECT_NE(out.find(std::string("<") + name + (std::string(name) == "a" ? " " : ">")),
              std::string::npos)
        << in << " -> " << out;
  }
  // Void elements have no end tag, and table parts are ignored by an HTML parser outside a table,
  // so neither fits the loop above and both get a full sample.
  EXPECT_EQ(sanitize_html("x<br><wbr><hr><area>y"), "x<br><wbr><hr><area>y");
  EXPECT_EQ(sanitize_html("<table><caption>c</caption><colgroup><col></colgroup><thead><tr><th>h"
                          "</th></tr></thead><tbody><tr><td>d</td></tr></tbody></table>"),
            "<table><caption>c</caption><colgroup><col></colgroup><thead><tr><th>h</th></tr>"
            "</thead><tbody><tr><td>d</td></tr></tbody></table>");
}

TEST(SanitizeHtml, SecondPassCatchesImagesCompletedByTheParser) {
  // The first pass sees no tag end; the parser completes the tag; the second pass removes it.
  EXPECT_EQ(strip_hidden_images("<p>x</p><img width=1 src=t.gif"),
            "<p>x</p><img width=1 src=t.gif");
  std::string out = sanitize_html("<p>x</p><img width=1 src=t.gif");
  EXPECT_EQ(out.find("<img"), std::string::npos) << out;
  // An image hidden only by CSS goes in the first pass, before the style is dropped.
  EXPECT_EQ(sanitize_html("<p>a<img src=\"t.gif\" style=\"display:none\"></p>"), "<p>a</p>");
}

TEST(AllowedUrl, SchemesAfterBrowserCleanup) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://example.com", "https://example.com"},
      {"  http://x", "http://x"},
      {"ht\ttp://x", "http://x"},
      {"java\tscript:alert(1)", std::nullopt},
      {"\x01\x02 javascript:alert(1)", std::nullopt},
      {"java\r\nscript:x", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"mailto:a@b", "mailto:a@b"},
      {"TEL:1", "TEL:1"},
      {"//cdn.example/x", "//cdn.example/x"},
      {"#top", "#top"},
      {"page.html?a=b:c", "page.html?a=b:c"},
      {"1http:x", "1http:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_url(c.in), c.out) << c.in;
}

TEST(SanitizeHtml, AdversarialStructureFinishes) {
  // Deep nesting that the tree builder would take quadratic time and memory over.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "end";
  std::string out = sanitize_html(deep);
  // Limiting the depth may drop tags but not the text inside them, so the innermost word must
  // still be there.
  EXPECT_NE(out.find("end"), std::string::npos);

  std::string formatting;
  // The HTML standard keeps at most three identical entries in its list of open formatting
  // elements. A different colour each time makes every font tag distinct, so that limit does not
  // shorten the list.
  for (int i = 0; i < 50000; ++i) formatting += "<b><i><font color=" + std::to_string(i) + ">";
  formatting += "text</div><div>more";
  out = sanitize_html(formatting);
  EXPECT_NE(out.find("more"), std::string::npos);

  std::string attrs = "<p";
  for (int i = 0; i < 200000; ++i) attrs += " a" + std::to_string(i);
  attrs += ">body";
  // The whole oversized tag goes, not just its attributes: the expected output has no p element,
  // only the text after it.
  EXPECT_EQ(sanitize_html(attrs), "body");

  std::string images;
  // The quotes pair up across neighbouring tags, so a search for a tag end that skips quoted
  // stretches runs on through the following tags. Repeating that search from each of the 200,000
  // tags would take quadratic time.
  for (int i = 0; i < 200000; ++i) images += "<img \"' ";
  images += "> tail";
  out = sanitize_html(images);
  EXPECT_NE(out.find("tail"), std::string::npos);
}

TEST(SanitizeHtml, OversizedBodyIsCutBeforeParsing) {
  // The filler alone is as long as the limit, so the tail starts 12 bytes past it, after the first
  // paragraph and the filler, and must be cut off. The first paragraph lies well inside and must
  // survive.
  std::string big = "<p>start</p>" + std::string(kMaxParsedHtmlBytes, 'x') + "<p>tail</p>";
  std::string out = sanitize_html(big);
  EXPECT_TRUE(out.starts_with("<p>start</p>"));
  EXPECT_EQ(out.find("tail"), std::string::npos);
  EXPECT_LE(out.size(), kMaxParsedHtmlBytes);
}

TEST(BoundHtmlStructure, OrdinaryMarkupUnchanged) {
  // Unclosed p and li elements and a "<" inside a script are ordinary input, and the result must
  // match byte for byte.
  const char* html =
      "<html><head><style>p{}</style></head><body><table><tr><td><p>a<p>b<ul><li>c<li>d</ul>"
      "</td></tr></table><script>if (a < b) {}</script></body></html>";
  EXPECT_EQ(bound_html_structure(html), html);
  HtmlLimits small;
  small.max_depth = 3;
  // With a depth of 3 the fourth opening div is dropped but its end tag stays, giving three
  // opening and four closing tags. An HTML parser ignores the surplus end tag.
  EXPECT_EQ(bound_html_structure("<div><div><div><div>x</div></div></div></div>", small),
            "<div><div><div>x</div></div></div></div>");
}

TEST(SanitizedTextHtml, SameAsSanitizingTheRendering) {
  // The direct writing must give exactly what the parse and the allow-list walk give.
  const std::vector<std::string> cases = {
      "Hello",
      "\nstarts with a newline\n\nand has blank lines\n",
      "  indented\tand\ttabbed  ",
      "<script>alert(1)</script> & <b>not bold</b> &amp; &lt;already escaped&gt; &copy;",
      "quotes \" and ' and `",
      "no\xC2\xA0" "break\xC2\xA0" "spaces and caf\xC3\xA9 \xF0\x9F\x98\x80",
      "<pre>nested</pre></pre><img src=x width=1>",
      "</pre><a href=\"javascript:alert(1)\">x</a>",
      "line\r\nwith CR LF",       // control characters: the full sanitiser answers
      "form\x0C feed and \x01 and \x7F",
      std::string("nul\0inside", 11),
      "   ",
      "",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(sanitized_text_html(text), sanitize_html(text_to_html(text))) << text;
  }
  // The pieces are fragments that can join into something meaningful, for example "&", "amp" and
  // ";" into a reference, or "<!--" and "-->" into a comment. This reaches combinations the fixed
  // list does not have.
  const std::vector<std::string> pieces = {"a",  " ",  "\n", "\t", "&",  "<",   ">",
                                           "\"", "'",  ";",  "#",  "x",  "\xC2\xA0", "\xC3\xA9",
                                           "amp", "lt", "<img", "</pre>", "-->", "<!--", "\r"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Draws 1 to 16 pieces, so the text is never empty here; the fixed list covers the empty one.
    for (int n = 1 + static_cast<int>(rng() % 16); n > 0; --n) {
      text += pieces[rng() % pieces.size()];
    }
    ASSERT_EQ(sanitized_text_html(text), sanitize_html(text_to_html(text))) << text;
  }
}

}  // namespace
}  // namespace pellacrest::email_parser
