// Our tree builder against two independent implementations of the same parsing rules: gumbo
// (an older edition of the rules, so a few known differences are pinned) and parse5 (run
// through Node). Trees are compared in the outline form of html_outline.hpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/bytes.hpp"
#include "email-parser/mime/mime_extract.hpp"
#include "email-parser/sanitize/html_document.hpp"
#include "email-parser/sanitize/html_tree.hpp"
#include "email-parser/tests/html_outline.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::email_parser {
namespace {

namespace fs = std::filesystem;

// The construction rules that reshape a tree; each case is compared with both references.
const char* const kReshapingCases[] = {
      // implied end tags and paragraphs
      "<p>one<p>two<div>three</div>four</p>", "<p>a</p></p>b", "<ul><li>a<li>b<ul><li>c</ul></ul>",
      "<dl><dt>a<dd>b<dt>c</dl>", "<h1>a<h2>b</h1>c", "<p><h3>x</h3>",
      // formatting elements: adoption agency and reconstruction
      "<b>1<p>2</b>3</p>", "<a><p>x</a>y", "<b><i>a</b>b</i>c", "<p><b><i><u>x</p>y",
      "<a href=1>a<a href=2>b</a>c", "<b>a<div>b<i>c</div>d</b>e", "<nobr>a<nobr>b",
      "<b><b><b><b>x</b></b></b></b>", "<font color=red><p>a</font>b",
      "<b>1<table><tr><td>2</b>3</td></tr></table>4",
      "<a>1<div>2<div>3<div>4<div>5</a>6",
      "<b>1<i><s><u><a><div>2</b>3</div>4",
      // tables: implied sections, foster parenting, stray text
      "<table><tr><td>a</td></tr></table>", "<table>x<tr><td>y</table>",
      "<table><td>a<td>b<tr><th>c</table>", "<table><caption>c<tr><td>d</table>",
      "<table><colgroup><col span=2><col></colgroup><tbody><tr><td>x</table>",
      "<table><tr><td><table><tr><td>inner</table>outer</table>", "<table> <tr> </tr> </table>",
      "<table><b>x</b><tr><td>y</td></tr></table>", "<table><div>a</div></table>",
      "<table><tr><td>a</tr><tr><td>b</table>", "<table><tbody><tr></tbody><tr><td>z</table>",
      "<table><input type=hidden><input type=text></table>", "<td>stray</td><tr>row",
      "<table><tr><td>x</td></tr><table><tr><td>y</td></tr></table>",
      // select, raw text, special content models
      "<select><option>a<option>b<optgroup><option>c</select>after",
      "<table><tr><td><select><option>a</td><td>b</table>",
      "<style>p{}</style><script>if (a<b) x()</script><title>t&amp;</title>",
      "<textarea>\nline</textarea><pre>\n\nkeep</pre>", "<xmp><b>raw</b></xmp><iframe><p></iframe>",
      "<noscript><p>x</p></noscript>", "<plaintext><b>all text",
      // foreign content
      "<svg><circle r=1/><foreignObject><p>html</p></foreignObject></svg>after",
      "<math><mi>x<b>y</b></mi><mo>+</mo></math>",
      "<svg><title>t</title><desc><div>d</div></desc></svg>",
      "<svg><![CDATA[ raw <b> ]]></svg><![CDATA[ not here ]]>",
      "<math><annotation-xml encoding=\"text/html\"><p>x</p></annotation-xml></math>",
      // foreign names: SVG camel case, MathML's definitionURL, namespaced attributes
      "<svg viewbox='0 0 1 1' preserveaspectratio=none><lineargradient gradientunits=u><stop/>"
      "</lineargradient><fegaussianblur stddeviation=2/><textpath xlink:href=#p xml:space=x/></svg>",
      "<svg xmlns=http://www.w3.org/2000/svg xmlns:xlink=http://www.w3.org/1999/xlink xlink:foo=1 "
      "xml:lang=en xmlns:other=3><a xlink:href=x xlink:title=t xlink:type=simple></a></svg>",
      "<math definitionurl=u><mi xlink:href=h definitionurl=v>x</mi><annotation-xml encoding=SVG1.1>"
      "<svg viewbox=1><clippath/></svg></annotation-xml></math>",
      "<svg><foreignobject><svg><clippath></svg><p>html</p></foreignobject></svg>",
      "<div viewbox=1 xlink:href=2 definitionurl=3>HTML keeps lower case</div>",
      "<svg><CLIPPATH ViewBox=1>x</clipPath>y</svg>z",
      // options outside a select, and a select the table rules close
      "<div><option>a<option>b<optgroup>c</div>", "<table><tr><td><select><option>a<td>b</table>",
      // misc: comments, doctype, void elements, head elements in body, attributes
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>t</title></head><body class=x>b",
      "a<!-- c -->b<!---->c", "<br/><img src=a alt=b><hr><input><wbr>x</br>y", "</p>x",
      "<div a=1 A=2 b=\"q\" c='r' d=e&amp;f>x</div>", "<image src=x>",
      "<button>a<button>b", "<form><form><input></form></form>", "<ruby>a<rt>b<rp>c</ruby>",
      "<template><td>x</td></template>y",
      "<template><col>a b\nc</template>", "<marquee><b>m</marquee>n", "<object><p>o</object>",
      "<center><table><tr><td>c</td></tr></table></center>", "<div><span>unclosed",
      "a\r\nb\rc", "<p>&amp;&lt;&notin;&notit;&copy &#x41;&#65;&#0;&#x110000;&#128;</p>",
};

std::string ours(const std::string& html) { return our_outline(html); }

// Every HTML body of the test messages.
std::vector<std::string> message_bodies() {
  std::vector<std::string> bodies;
  for (const auto& entry : fs::recursive_directory_iterator(PELLACREST_TEST_DATA)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string raw = buf.str();
    auto parsed = mime_extract(core::as_bytes(raw));
    if (parsed && parsed->html) bodies.push_back(*parsed->html);
  }
  return bodies;
}

TEST(HtmlTree, MatchesGumboOnTheReshapingRules) {
  for (const char* input : kReshapingCases) {
    std::string html = input;
    EXPECT_EQ(our_outline(html, true), gumbo_outline(html)) << "input: " << html;
  }
}

// Where the current rules differ from gumbo's edition, parse5's, or both.
TEST(HtmlTree, FollowsTheCurrentRulesWhereAReferenceIsOlder) {
  struct Case {
    const char* input;
    const char* outline;
  };
  const Case cases[] = {
      {"<search>x</search>", "<search>\n  \"x\"\n"},
      {"<isindex>", "<isindex>\n"},
      {"<p><dialog>", "<p>\n<dialog>\n"},
      // A fragment no longer keeps break-out tags inside SVG (gumbo still does).
      {"<svg><p>breaks out</svg>", "<svg svg>\n<p>\n  \"breaks out\"\n"},
      {"<svg><font color=red>out</font></svg>",
       "<svg svg>\n<font>\n  color=\"red\"\n  \"out\"\n"},
      // xml:base is no longer a namespaced attribute (gumbo still makes it one).
      {"<svg xml:base=b xml:lang=l>", "<svg svg>\n  xml:base=\"b\"\n  xml xml:lang=\"l\"\n"},
      // main is a special element now, so a misnested formatting end tag moves it out of the
      // formatting element (gumbo keeps it inside).
      {"<nobr><main>x</nobr>", "<nobr>\n<main>\n  <nobr>\n    \"x\"\n"},
      // A form's text stays in the form (gumbo's fragment parse puts it after the form).
      {"<form>a</form>b", "<form>\n  \"a\"\n\"b\"\n"},
      // White space in a table's mode outside the table reconstructs the open formatting
      // elements (gumbo leaves the b out of the second p).
      {"<table><p><b><p>\n", "<p>\n  <b>\n<p>\n  <b>\n    \"\n\"\n<table>\n"},
      // A second nobr after a template closes the first (gumbo nests it).
      {"<nobr><template><td></template><nobr>", "<nobr>\n  <template>\n    <td>\n<nobr>\n"},
      // feDropShadow is in the current SVG name table (not in parse5's).
      {"<svg><fedropshadow dx='1'/></svg>", "<svg svg>\n  <svg feDropShadow>\n    dx=\"1\"\n"},
      // Select content is parsed in body (both references still have the select modes, which
      // drop other tags and keep only text, options and groups).
      {"<select><b>bold</b><div>x</div></select>y",
       "<select>\n  <b>\n    \"bold\"\n  <div>\n    \"x\"\n\"y\"\n"},
      {"<select><hr></select>", "<select>\n  <hr>\n"},
      {"<select><option>a<hr><option>b</select>",
       "<select>\n  <option>\n    \"a\"\n  <hr>\n  <option>\n    \"b\"\n"},
      {"<select><optgroup><option>a<optgroup>b</select>",
       "<select>\n  <optgroup>\n    <option>\n      \"a\"\n  <optgroup>\n    \"b\"\n"},
      {"<select><p>a<option>b<li>c<hr>d",
       "<select>\n  <p>\n    \"a\"\n  <option>\n    \"b\"\n    <li>\n      \"c\"\n  <hr>\n"
       "  \"d\"\n"},
      {"<select><div>x</select>y", "<select>\n  <div>\n    \"x\"\n\"y\"\n"},
      // An input ends the select; a second select ends the first and is dropped.
      {"<select><option>a<input>b", "<select>\n  <option>\n    \"a\"\n<input>\n\"b\"\n"},
      {"<select>a<select>b", "<select>\n  \"a\"\n\"b\"\n"},
      {"<select><textarea>t</textarea></select>", "<select>\n  <textarea>\n    \"t\"\n"},
      {"<table><select><option>a<tr><td>b",
       "<select>\n  <option>\n    \"a\"\n<table>\n  <tbody>\n    <tr>\n      <td>\n"
       "        \"b\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ours(c.input), c.outline) << c.input;
}

TEST(HtmlTree, MatchesGumboOnTheTestMessages) {
  std::vector<std::string> bodies = message_bodies();
  for (const std::string& html : bodies) {
    EXPECT_EQ(our_outline(html, true), gumbo_outline(html)) << html.substr(0, 200);
  }
  EXPECT_GT(bodies.size(), 3u);
}

// parse5's outlines of `inputs`, from one run of tests/node/parse5_fragment.mjs; empty when
// the run failed.
std::vector<std::string> parse5_outlines(const std::string& node, const std::vector<std::string>& inputs) {
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "pellacrest-parse5-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const fs::path in_path = dir / (stem + ".in.jsonl");
  const fs::path out_path = dir / (stem + ".out.jsonl");
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const std::string& html : inputs) {
      in << nlohmann::json(html).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
  }
  const fs::path script = fs::path(PELLACREST_SOURCE_DIR) / "tests/node/parse5_fragment.mjs";
  // The paths are ours (temp folder, source tree) and quoted; nothing in them is input.
  const std::string command =
      "'" + node + "' '" + script.string() + "' '" + in_path.string() + "' '" + out_path.string() + "'";
  std::vector<std::string> outlines;
  if (std::system(command.c_str()) == 0) {
    std::ifstream out(out_path, std::ios::binary);
    for (std::string l; std::getline(out, l);) outlines.push_back(nlohmann::json::parse(l).get<std::string>());
  }
  fs::remove(in_path);
  fs::remove(out_path);
  return outlines;
}

class HtmlTreeParse5 : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = pellacrest::testing::find_node();
    REQUIRE_PEER(!node_.empty() && pellacrest::testing::node_package_installed("parse5"),
                 "node with parse5 under tests/node/node_modules (run scripts/install-deps)");
  }

  void expect_same(const std::vector<std::string>& inputs) {
    std::vector<std::string> theirs = parse5_outlines(node_, inputs);
    ASSERT_EQ(theirs.size(), inputs.size()) << "the parse5 run failed";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(ours(inputs[i]), theirs[i]) << "input: " << inputs[i].substr(0, 300);
    }
  }

  std::string node_;
};

// Exact names here: case, namespaces and prefixes included.
TEST_F(HtmlTreeParse5, MatchesOnTheReshapingRules) {
  expect_same(std::vector<std::string>(std::begin(kReshapingCases), std::end(kReshapingCases)));
}

TEST_F(HtmlTreeParse5, MatchesOnTheTestMessages) {
  std::vector<std::string> bodies = message_bodies();
  EXPECT_GT(bodies.size(), 3u);
  expect_same(bodies);
}

// Formatting elements at the limits of the rules (the adoption agency's rounds, a fourth
// identical entry): gumbo builds other trees, so the differential fuzz target leaves these to
// parse5.
const std::vector<std::string> kFormattingLimitCases = {
    "<a><b><i><u><s><div>x</a>y",
    "<b>x<div>0<div>1<div>2<div>3<div>4<div>5<div>6<div>7</b>z",
    "<b><u><b><b><b></b></b></b></b>y",
};

TEST(HtmlTree, ReportsReachingTheFormattingLimits) {
  const std::pair<std::string, bool> cases[] = {
      {"<b>1<p>2</b>3", false},
      {"<a><b><i><div>x</a>y", false},  // three inner rounds
      {kFormattingLimitCases[0], true},  // a fourth
      {"<b>x<div>0<div>1<div>2<div>3<div>4<div>5<div>6</b>z", false},  // round eight finds no block
      {kFormattingLimitCases[1], true},  // all eight rounds
      {"<b><u><b><b></b></b></b>y", false},  // three identical entries
      {kFormattingLimitCases[2], true},     // a fourth drops the first
  };
  for (const auto& [input, reached] : cases)
    EXPECT_EQ(html::Tree::parse_fragment(input).formatting_limits_reached(), reached) << input;
}

TEST_F(HtmlTreeParse5, MatchesAtTheFormattingLimits) { expect_same(kFormattingLimitCases); }

// Deep and repetitive adversarial shapes finish through the bounded entry point.
TEST(HtmlTree, DeepAndRepetitiveInputsFinish) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  std::string formatting;
  for (int i = 0; i < 20000; ++i) formatting += "<b><i><a>x</p>";
  std::string tables;
  for (int i = 0; i < 20000; ++i) tables += "<table><tr><td>";
  for (const std::string* input : {&deep, &formatting, &tables}) {
    HtmlDocument doc = HtmlDocument::parse(*input);
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_NE(doc.root()->first_child, nullptr);
  }
}

}  // namespace
}  // namespace pellacrest::email_parser
