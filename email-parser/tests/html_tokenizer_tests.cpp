/*
 * Renders the tokenizer's output as one compact line of text and compares it with tables of
 * expected strings. tokenize() calls next() until eof, prints each token with show(), and after
 * certain start tags sets the content model before asking for the next token; run_table() repeats
 * this for a list of cases. Other tests call the tokenizer directly, to check consumed lengths,
 * moves, huge inputs and random markup. One Token is refilled by successive next() calls, so what
 * is needed from it must be read before the following call.
 */
#include "email-parser/sanitize/html_tokenizer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace html = pellacrest::email_parser::html;
using html::Token;
using html::TokenKind;
using html::Tokenizer;
using namespace std::literals;

namespace {

// Control characters and U+FFFD written out, so expectations stay readable.
std::string show(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += "\\0";
    } else if (s.substr(i, 3) == "\xEF\xBF\xBD") {
      out += "\\ufffd";
      // Two of the three bytes are skipped here and the loop's ++i steps over the third. A
      // sequence cut off at the end of s fails the comparison and is copied byte by byte.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A slash after the brackets is the self-closing flag, one inside them belongs to a value: <br/>
// gives S:br/ but <img src=x/> gives S:img[src=x/]. Of a doctype's identifiers only their effect
// on force_quirks shows.
std::string show(const Token& t) {
  std::string out;
  switch (t.kind) {
    case TokenKind::start_tag:
    case TokenKind::end_tag:
      out = (t.kind == TokenKind::start_tag ? "S:" : "E:") + show(t.name);
      if (!t.attributes.empty()) {
        out += '[';
        for (std::size_t i = 0; i < t.attributes.size(); ++i) {
          if (i != 0) out += ',';
          out += show(t.attributes[i].name) + "=" + show(t.attributes[i].value);
        }
        out += ']';
      }
      if (t.self_closing) out += '/';
      break;
    case TokenKind::text:
      out = "T:\"" + show(t.data) + "\"";
      break;
    case TokenKind::comment:
      out = "C:\"" + show(t.data) + "\"";
      break;
    case TokenKind::doctype:
      out = "D:" + show(t.name) + (t.force_quirks ? "!q" : "");
      break;
    case TokenKind::eof:
      out = "EOF";
      break;
  }
  return out;
}

// Drives the tokenizer as the tree builder does: the content model switches after the
// elements that have one, and one Token is reused throughout.
std::string tokenize(std::string_view input, bool foreign = false) {
  Tokenizer tz(input);
  tz.set_foreign_content(foreign);
  Token t;
  std::string out;
  for (;;) {
    tz.next(t);
    if (t.kind == TokenKind::eof) break;
    if (!out.empty()) out += ' ';
    out += show(t);
    if (t.kind != TokenKind::start_tag) continue;
    // n refers to the name inside the reused token, so it holds only until the next call of
    // next().
    const std::string& n = t.name;
    if (n == "title" || n == "textarea")
      tz.set_state(Tokenizer::State::rcdata, n);
    else if (n == "style" || n == "xmp" || n == "iframe" || n == "noembed" || n == "noframes" ||
             n == "noscript")
      tz.set_state(Tokenizer::State::rawtext, n);
    else if (n == "script")
      tz.set_state(Tokenizer::State::script_data, n);
    else if (n == "plaintext")
      tz.set_state(Tokenizer::State::plaintext, n);
  }
  return out;
}

// A literal with a NUL in it needs the sv suffix, because the conversion from a plain char pointer
// stops at the first NUL.
struct Case {
  std::string_view input;
  std::string_view expected;
};

void run_table(const std::vector<Case>& cases, bool foreign = false) {
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.input, foreign), c.expected) << "input: " << show(c.input);
}

}  // namespace

TEST(HtmlTokenizer, TagsAndAttributes) {
  // Of equal names the first wins, compared in lower case: in <a b c=1 B=2> the later B=2 is
  // dropped and b keeps its empty value. A slash not followed by > only separates, so <p/ x> is
  // not self-closing. An equals sign where a name should start becomes part of that name.
  run_table({
      {"<a href=\"x\" id=y>hi</a>", "S:a[href=x,id=y] T:\"hi\" E:a"},
      {"<DIV Class='A'>", "S:div[class=A]"},
      {"<br/><br /><img src=x/>", "S:br/ S:br/ S:img[src=x/]"},
      {"<p/ x>", "S:p[x=]"},
      {"<a b c=1 B=2>", "S:a[b=,c=1]"},
      {"<a x=\"1\"y='2' z=>", "S:a[x=1,y=2,z=]"},
      {"<a =x \"q'<=1>", "S:a[=x=,\"q'<=1]"},
      {"<a\tb\nc\fd e>", "S:a[b=,c=,d=,e=]"},
      {"<a x=a\"'<=`b>", "S:a[x=a\"'<=`b]"},
      {"</a b=c>", "E:a"},
      {"<a>x<b>y", "S:a T:\"x\" S:b T:\"y\""},
      // The reused token carries nothing over from the tag before.
      {"<a x=1 y=2 z=3><b q=1></b x=2><c>", "S:a[x=1,y=2,z=3] S:b[q=1] E:b S:c"},
      {"<a x=1 x=2 y=3 x=4 y=5>", "S:a[x=1,y=3]"},
  });
}

TEST(HtmlTokenizer, TextRunsAndStrayMarkup) {
  // Characters next to each other must form one text token, even where a < started nothing or a
  // reference was decoded. Malformed declarations and </ before a space become comments instead.
  run_table({
      // "<" that starts nothing and the dropped "</>" stay inside one run.
      {"a < b <3 </> c&amp;d", "T:\"a < b <3  c&d\""},
      {"x</ y>", "T:\"x\" C:\" y\""},
      {"<?xml v?>", "C:\"?xml v?\""},
      {"<!x>", "C:\"x\""},
      {"<!-", "C:\"-\""},
      {"<![CDATA[x]]>", "C:\"[CDATA[x]]\""},
  });
}

TEST(HtmlTokenizer, Comments) {
  // <!--> and <!---> close at once with empty data. --!> closes too, but --!b does not, and the
  // held-back characters return to the data. At the end of input a pending -, -- or --! is
  // dropped.
  run_table({
      {"<!--c-->", "C:\"c\""},
      {"<!---->", "C:\"\""},
      {"<!-->x", "C:\"\" T:\"x\""},
      {"<!--->x", "C:\"\" T:\"x\""},
      {"<!--a--!>b", "C:\"a\" T:\"b\""},
      {"<!--a--!b-->", "C:\"a--!b\""},
      {"<!--a--!-->", "C:\"a--!\""},
      {"<!--a---->", "C:\"a--\""},
      {"<!--a-b--c-->", "C:\"a-b--c\""},
      {"<!--<!-- nested -->", "C:\"<!-- nested \""},
      {"<!--a\0b-->"sv, "C:\"a\\ufffdb\""},
      {"<!--a--", "C:\"a\""},
      {"<!--a-", "C:\"a\""},
      {"<!--a--!", "C:\"a\""},
      {"<!--", "C:\"\""},
      {"<!--a", "C:\"a\""},
  });
}

TEST(HtmlTokenizer, CdataOnlyInForeignContent) {
  // A CDATA section joins the text around it in one token, and its contents stay raw: &amp; is not
  // decoded and NUL is kept. Only the last two brackets before > end it, so x]]]> leaves x].
  run_table({
      {"a<![CDATA[<b>&amp;\0]]>c"sv, "T:\"a<b>&amp;\\0c\""},
      {"<![CDATA[x]]]>", "T:\"x]\""},
      {"<![CDATA[xy", "T:\"xy\""},
      {"<![cdata[x]]>", "C:\"[cdata[x]]\""},
  },
            true);
  // Outside foreign content the section is read as a comment, which ends at the first >, here the
  // one of <b>.
  run_table({{"a<![CDATA[<b>]]>c", "T:\"a\" C:\"[CDATA[<b\" T:\"]]>c\""}});
}

TEST(HtmlTokenizer, Doctypes) {
  // Junk after a public identifier sets force_quirks, junk after a system identifier does not. A >
  // ends the doctype even inside an open quote, so the y of "x>y is text again.
  run_table({
      {"<!DOCTYPE html>", "D:html"},
      {"<!doctype HTML PUBLIC \"-//W3C//DTD\" \"http://x\">", "D:html"},
      {"<!DoCtYpE html PUBLIC '-//W3C//DTD'>", "D:html"},
      {"<!DOCTYPE html SYSTEM \"about:legacy-compat\">", "D:html"},
      {"<!DOCTYPEhtml>", "D:html"},
      {"<!DOCTYPE>", "D:!q"},
      {"<!DOCTYPE html PUBLIC>", "D:html!q"},
      {"<!DOCTYPE html foo>x", "D:html!q T:\"x\""},
      {"<!DOCTYPE html PUBLIC \"x\" junk>", "D:html!q"},
      {"<!DOCTYPE html SYSTEM \"x\" junk>", "D:html"},
      {"<!DOCTYPE html PUBLIC \"x>y", "D:html!q T:\"y\""},
      {"<!DOCTYPE html", "D:html!q"},
      {"<!DOCTYPE html SYSTEM", "D:html!q"},
      {"<!DOCTYPE a\0B>"sv, "D:a\\ufffdb"},
  });
}

TEST(HtmlTokenizer, NamedReferences) {
  // The longest known name wins. &notit; matches no full name, so not is taken, which is valid
  // without a semicolon, and it; stays as text. Names are case-sensitive: &AMP; is known, &Amp; is
  // not.
  run_table({
      {"&notit;", "T:\"¬it;\""},
      {"&notin;", "T:\"∉\""},
      {"&not", "T:\"¬\""},
      {"&ampx &copy2 &lt;", "T:\"&x ©2 <\""},
      {"&CounterClockwiseContourIntegral;", "T:\"∳\""},
      {"&unknown; & && &;", "T:\"&unknown; & && &;\""},
      {"&AMP; &Amp;", "T:\"& &Amp;\""},
      // In attribute values a legacy name followed by "=" or an alphanumeric stays literal.
      {"<a href=\"?a=1&amp=2&ampx&amp;&lt\">", "S:a[href=?a=1&amp=2&ampx&<]"},
      {"<a t=\"&notit;\" u='&notin;' v=&amp; w=&not!>", "S:a[t=&notit;,u=∉,v=&,w=¬!]"},
  });
}

TEST(HtmlTokenizer, NumericReferences) {
  // Zero, surrogates and values above 0x10FFFF become U+FFFD; the twenty-digit number exceeds 64
  // bits, so the sum must not wrap round to a valid code point. 128 is mapped through windows-1252
  // to the euro sign, while 129 has no mapping and stays U+0081. &#13; keeps its CR, since only
  // line breaks in the input itself are normalised.
  run_table({
      {"&#65;&#x42;&#X43;&#x44", "T:\"ABCD\""},
      {"&#0;|&#x110000;|&#xD800;|&#xDFFF;|&#99999999999999999999;", "T:\"\\ufffd|\\ufffd|\\ufffd|\\ufffd|\\ufffd\""},
      {"&#128;&#x9F;&#150;", "T:\"€Ÿ–\""},
      {"&#129;|&#xFFFF;|&#1;|&#13;", "T:\"\xC2\x81|\xEF\xBF\xBF|\x01|\\r\""},
      {"&#x1F600;", "T:\"\xF0\x9F\x98\x80\""},
      {"&#x;&#;&#xg;&#a", "T:\"&#x;&#;&#xg;&#a\""},
      {"&#65x", "T:\"Ax\""},
      {"<a t=\"&#x41&#66;\">", "S:a[t=AB]"},
  });
}

TEST(HtmlTokenizer, DecodeCharacterReferenceConsumption) {
  // used counts the bytes taken from the ampersand on; 0 means no reference, with out left empty.
  // &ampx uses 4 in text but 0 in an attribute, where the x after the name keeps it literal.
  struct Ref {
    std::string_view in;
    bool attribute;
    std::size_t used;
    std::string_view out;
  };
  const Ref refs[] = {
      {"&amp;x", false, 5, "&"},      {"&ampx", false, 4, "&"},   {"&ampx", true, 0, ""},
      {"&amp=", true, 0, ""},         {"&amp;=", true, 5, "&"},   {"&not;", false, 5, "¬"},
      {"&notit;", false, 4, "¬"},     {"&x", false, 0, ""},        {"&", false, 0, ""},
      {"&#x41;", false, 6, "A"},      {"&#x", false, 0, ""},       {"&#12a", false, 4, "\x0C"},
  };
  for (const Ref& r : refs) {
    std::string out;
    EXPECT_EQ(html::decode_character_reference(r.in, r.attribute, out), r.used) << r.in;
    EXPECT_EQ(out, r.out) << r.in;
  }
}

TEST(HtmlTokenizer, RcdataRawtextAndPlaintext) {
  // References are decoded in title and textarea but not in style. An end tag counts only if its
  // name matches the open element and a space, slash or > follows, so </titlex> and a </title cut
  // off by the end of input stay text.
  run_table({
      {"<title>a<b>&amp;</titlex></TITLE >x", "S:title T:\"a<b>&</titlex>\" E:title T:\"x\""},
      {"<textarea>\0&lt;</textarea>"sv, "S:textarea T:\"\\ufffd<\" E:textarea"},
      {"<style>a&amp;<b></style>", "S:style T:\"a&amp;<b>\" E:style"},
      {"<style></style>", "S:style E:style"},
      {"<xmp>\0</xmp/>"sv, "S:xmp T:\"\\ufffd\" E:xmp/"},
      {"<iframe><a></iframe x=1>", "S:iframe T:\"<a>\" E:iframe"},
      {"<title>abc", "S:title T:\"abc\""},
      {"<title>a</title", "S:title T:\"a</title\""},
      {"<plaintext></plaintext>\0<b>"sv, "S:plaintext T:\"</plaintext>\\ufffd<b>\""},
  });
}

TEST(HtmlTokenizer, ScriptData) {
  // After <!-- a nested <script> turns the next </script> into plain text, and the one after that
  // ends the element. A --> cancels this, so after <!--<script>--> the first </script> ends it. In
  // <!--<SCRIPT/></script> the only end tag is used up that way, and the text runs to the end of
  // input.
  run_table({
      {"<script>a<b</script>x", "S:script T:\"a<b\" E:script T:\"x\""},
      {"<script><!--<script></script>x</script>", "S:script T:\"<!--<script></script>x\" E:script"},
      {"<script><!--</script>x", "S:script T:\"<!--\" E:script T:\"x\""},
      {"<script><!--<script>--></script>x", "S:script T:\"<!--<script>-->\" E:script T:\"x\""},
      {"<script><!--<script>-- ></script>--></script>",
       "S:script T:\"<!--<script>-- ></script>-->\" E:script"},
      {"<script><!-->a</script>", "S:script T:\"<!-->a\" E:script"},
      {"<script><!-- --->a</script>", "S:script T:\"<!-- --->a\" E:script"},
      {"<script><!--<scripty></script>", "S:script T:\"<!--<scripty>\" E:script"},
      {"<script><!--<SCRIPT/></script>", "S:script T:\"<!--<SCRIPT/></script>\""},
      {"<script>x</scriptx>\0</SCRIPT>"sv, "S:script T:\"x</scriptx>\\ufffd\" E:script"},
      {"<script></script>", "S:script E:script"},
  });
}

TEST(HtmlTokenizer, EndOfInputInsideATagDropsIt) {
  // Once a letter follows < or </ a tag has begun, and without its > nothing of it is emitted. x</
  // has no name yet, so its characters remain text.
  run_table({
      {"a<b c=\"d", "T:\"a\""},
      {"<a", ""},
      {"<a b=", ""},
      {"<a/", ""},
      {"<a b", ""},
      {"x<", "T:\"x<\""},
      {"x</", "T:\"x</\""},
      {"x</a", "T:\"x\""},
  });
}

TEST(HtmlTokenizer, LineBreaksAndNul) {
  // CR LF and a lone CR each become one LF, so CR CR LF gives two. NUL survives in ordinary text
  // but becomes U+FFFD in names and attribute values.
  run_table({
      {"a\r\nb\rc\r\r\nd", "T:\"a\\nb\\nc\\n\\nd\""},
      {"<a t=\"x\r\ny\rz\">", "S:a[t=x\\ny\\nz]"},
      {"<!--a\r\n-->", "C:\"a\\n\""},
      {"a\0b"sv, "T:\"a\\0b\""},
      {"<a\0b c\0=d\0>"sv, "S:a\\ufffdb[c\\ufffd=d\\ufffd]"},
      {"<a t='\0' u=\0>"sv, "S:a[t=\\ufffd,u=\\ufffd]"},
  });
}

TEST(HtmlTokenizer, EofRepeatsAndTokenBuffersAreReset) {
  Tokenizer tz("<a x=1 y=2>t</a>");
  Token t;
  tz.next(t);
  ASSERT_EQ(show(t), "S:a[x=1,y=2]");
  tz.next(t);
  ASSERT_EQ(show(t), "T:\"t\"");
  EXPECT_TRUE(t.attributes.empty());
  tz.next(t);
  EXPECT_EQ(show(t), "E:a");
  for (int i = 0; i < 3; ++i) {
    tz.next(t);
    EXPECT_EQ(t.kind, TokenKind::eof);
    EXPECT_TRUE(t.data.empty());
  }
}

TEST(HtmlTokenizer, TokenizerMovedAfterLineBreakNormalisation) {
  // The normalised copy of the input belongs to the tokenizer; moving it must not leave a
  // dangling view.
  Tokenizer a(std::string_view("x\r\ny"));
  // Three bytes usually fit in a std::string's inline buffer, whose address changes when the
  // string moves. A longer input could hide a stale view, because its heap block would be handed
  // over unchanged.
  Tokenizer b(std::move(a));
  Token t;
  b.next(t);
  EXPECT_EQ(show(t), "T:\"x\\ny\"");
}

TEST(HtmlTokenizer, PathologicalInputsFinish) {
  constexpr std::size_t kSize = 1 << 20;
  auto repeat = [](std::string_view unit, std::string prefix = {}) {
    std::string s = std::move(prefix);
    while (s.size() < kSize) s += unit;
    return s;
  };
  struct Input {
    std::string text;
    // A tag left open to the end yields no token at all; since 0 turns the check off, that count
    // is not asserted.
    std::size_t tokens;  // expected count, or 0 for "any"
  };
  std::vector<Input> inputs = {
      {repeat("<a "), 0},
      {repeat("&"), 1},
      {repeat("&amp"), 1},
      {repeat("&#"), 1},
      {repeat("&#1"), 1},
      {repeat("<"), 1},
      {repeat("</"), 1},
      {repeat("<!--"), 1},
      {repeat("<!"), 0},
      {repeat("x", "<a b=\""), 0},
      {repeat("x", "<a b='"), 0},
      {repeat("a", "<a "), 0},
      {repeat(" b", "<a"), 0},
      {repeat("-", "<!--"), 1},
      {repeat("<script>", "<script><!--"), 0},
      {repeat("</scrip", "<title>"), 0},
      {repeat("x", "<!DOCTYPE html PUBLIC \""), 1},
  };
  // Many distinct attribute names in one tag.
  std::string many = "<a";
  // One pass over n0 to n39999 takes about 269,000 bytes, so each name occurs at least three times
  // in 1 MiB and the repeats must be dropped. Scanning a list for each name would take billions of
  // comparisons.
  for (int i = 0; many.size() < kSize; ++i) many += " n" + std::to_string(i % 40000);
  many += ">";
  inputs.push_back({many, 1});
  for (const Input& in : inputs) {
    Tokenizer tz(in.text);
    Token t;
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (;;) {
      tz.next(t);
      if (t.kind == TokenKind::eof) break;
      ++count;
      bytes += t.data.size();
      if (t.kind == TokenKind::start_tag && t.name == "script")
        tz.set_state(Tokenizer::State::script_data, "script");
      if (t.kind == TokenKind::start_tag && t.name == "title")
        tz.set_state(Tokenizer::State::rcdata, "title");
      if (t.kind == TokenKind::start_tag && t.name == "a" && in.text.starts_with("<a n")) {
        EXPECT_EQ(t.attributes.size(), 40000u);
      }
    }
    if (in.tokens != 0) {
      EXPECT_EQ(count, in.tokens) << in.text.substr(0, 20);
    }
    EXPECT_LE(bytes, 3 * in.text.size());
  }
}

TEST(HtmlTokenizer, RandomMarkupKeepsTheInvariants) {
  // Inputs built from the characters that drive the state changes; under the sanitizers this
  // shows reads past the end. Every input must also tokenize the same with CR LF for LF.
  const std::string_view alphabet = "<>/!-&#;=\"' \nabxAS[]CDATscript\0"sv;
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 120);
  const std::string_view words[] = {"<script>", "</script>", "<!--", "-->", "<![CDATA[", "]]>",
                                    "<title>", "</title>", "&amp", "&#x", "<!DOCTYPE ", "--!>"};
  std::uniform_int_distribution<std::size_t> pick_word(0, std::size(words) - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const std::size_t n = length(rng);
    while (in.size() < n) {
      if (rng() % 4 == 0)
        in += words[pick_word(rng)];
      else
        in += alphabet[pick(rng)];
    }
    const bool foreign = rng() % 2 == 0;
    const std::string plain = tokenize(in, foreign);
    std::string crlf;
    for (char c : in) {
      // The alphabet has no CR, so each CR in this copy stands directly before its LF.
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    ASSERT_EQ(tokenize(crlf, foreign), plain) << "input: " << show(in);
    // This pass never switches the content model, so script and title contents are read as
    // ordinary markup; the checks below must hold there too.
    Tokenizer tz(in);
    tz.set_foreign_content(foreign);
    Token t;
    for (;;) {
      tz.next(t);
      if (t.kind == TokenKind::eof) break;
      if (t.kind == TokenKind::text) {
        EXPECT_FALSE(t.data.empty()) << show(in);
      }
      if (t.kind == TokenKind::start_tag || t.kind == TokenKind::end_tag) {
        EXPECT_FALSE(t.name.empty());
        for (char c : t.name) {
          EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << show(in);
        }
      }
      if (t.kind != TokenKind::start_tag) {
        EXPECT_TRUE(t.attributes.empty());
      }
    }
  }
}
