// Our tree builder against gumbo, an independent implementation of the same parsing rules:
// both trees are printed in one outline form and compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "email-parser/mime/mime_extract.hpp"
#include "email-parser/sanitize/html_document.hpp"
#include "email-parser/sanitize/html_tree.hpp"
#include "email-parser/tests/active_content.hpp"

namespace pellacrest::email_parser {
namespace {

void line(std::string& out, int depth, const std::string& text) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out.append(text).push_back('\n');
}

std::string prefix(html::Namespace ns) {
  switch (ns) {
    case html::Namespace::svg: return "svg ";
    case html::Namespace::mathml: return "math ";
    default: return "";
  }
}

std::string outline(const html::Node* root) {
  std::string out;
  struct Step {
    const html::Node* node;
    int depth;
  };
  std::vector<Step> stack;
  for (const html::Node* c = root->last_child; c != nullptr; c = c->prev) stack.push_back({c, 0});
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->kind == html::NodeKind::text) {
      line(out, depth, "\"" + node->text + "\"");
      continue;
    }
    if (node->kind == html::NodeKind::comment) {
      line(out, depth, "<!-- " + node->text + " -->");
      continue;
    }
    line(out, depth, "<" + prefix(node->ns) + node->name + ">");
    for (const html::Attribute& a : node->attributes) {
      line(out, depth + 1, a.name + "=\"" + a.value + "\"");
    }
    for (const html::Node* c = node->last_child; c != nullptr; c = c->prev) {
      stack.push_back({c, depth + 1});
    }
  }
  return out;
}

std::string gumbo_outline(const std::string& html) {
  GumboFragment output = gumbo_fragment(html);
  std::string out;
  struct Step {
    const GumboNode* node;
    int depth;
  };
  std::vector<Step> stack;
  auto push_children = [&stack](const GumboVector& children, int depth) {
    for (unsigned k = children.length; k > 0; --k) {
      stack.push_back({static_cast<const GumboNode*>(children.data[k - 1]), depth});
    }
  };
  push_children(output->root->v.element.children, 0);
  std::string pending_text;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA:
        line(out, depth, "\"" + std::string(node->v.text.text) + "\"");
        break;
      case GUMBO_NODE_COMMENT:
        line(out, depth, "<!-- " + std::string(node->v.text.text) + " -->");
        break;
      case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = node->v.element;
        std::string name = gumbo_element_name(e);
        std::string ns = e.tag_namespace == GUMBO_NAMESPACE_SVG      ? "svg "
                         : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? "math "
                                                                     : "";
        line(out, depth, "<" + ns + name + ">");
        for (unsigned k = 0; k < e.attributes.length; ++k) {
          auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
          std::string attr_name = a->name;
          for (char& c : attr_name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          line(out, depth + 1, attr_name + "=\"" + a->value + "\"");
        }
        push_children(e.children, depth + 1);
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  return out;
}

std::string ours(const std::string& html) {
  html::Tree tree = html::Tree::parse_fragment(html);
  return outline(tree.root());
}

// The construction rules that reshape a tree: each case is compared with gumbo's tree.
TEST(HtmlTree, MatchesGumboOnTheReshapingRules) {
  const char* cases[] = {
      // implied end tags and paragraphs
      "<p>one<p>two<div>three</div>four</p>", "<p>a</p></p>b", "<ul><li>a<li>b<ul><li>c</ul></ul>",
      "<dl><dt>a<dd>b<dt>c</dl>", "<h1>a<h2>b</h1>c", "<p><h3>x</h3>",
      // formatting elements: adoption agency and reconstruction
      "<b>1<p>2</b>3</p>", "<a><p>x</a>y", "<b><i>a</b>b</i>c", "<p><b><i><u>x</p>y",
      "<a href=1>a<a href=2>b</a>c", "<b>a<div>b<i>c</div>d</b>e", "<nobr>a<nobr>b",
      "<b><b><b><b>x</b></b></b></b>", "<font color=red><p>a</font>b",
      "<b>1<table><tr><td>2</b>3</td></tr></table>4",
      "<a>1<div>2<div>3<div>4<div>5</a>6",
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
      // misc: comments, doctype, void elements, head elements in body, attributes
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>t</title></head><body class=x>b",
      "a<!-- c -->b<!---->c", "<br/><img src=a alt=b><hr><input><wbr>x</br>y", "</p>x",
      "<div a=1 A=2 b=\"q\" c='r' d=e&amp;f>x</div>", "<image src=x>",
      "<button>a<button>b", "<form><form><input></form></form>", "<ruby>a<rt>b<rp>c</ruby>",
      "<template><td>x</td></template>y", "<marquee><b>m</marquee>n", "<object><p>o</object>",
      "<center><table><tr><td>c</td></tr></table></center>", "<div><span>unclosed",
      "a\r\nb\rc", "<p>&amp;&lt;&notin;&notit;&copy &#x41;&#65;&#0;&#x110000;&#128;</p>",
  };
  for (const char* input : cases) {
    std::string html = input;
    EXPECT_EQ(ours(html), gumbo_outline(html)) << "input: " << html;
  }
}

// Known places where gumbo follows an older edition of the rules than we do.
TEST(HtmlTree, FollowsTheCurrentRulesWhereGumboIsOlder) {
  struct Case {
    const char* input;
    const char* outline;
  };
  const Case cases[] = {
      {"<search>x</search>", "<search>\n  \"x\"\n"},
      {"<select><hr></select>", "<select>\n  <hr>\n"},
      // A fragment no longer keeps break-out tags inside SVG.
      {"<svg><p>breaks out</svg>", "<svg svg>\n<p>\n  \"breaks out\"\n"},
      {"<svg><font color=red>out</font></svg>",
       "<svg svg>\n<font>\n  color=\"red\"\n  \"out\"\n"},
      {"<isindex>", "<isindex>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ours(c.input), c.outline) << c.input;
}

// Every HTML body of the test messages gives the same tree as gumbo's.
TEST(HtmlTree, MatchesGumboOnTheTestMessages) {
  int bodies = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(PELLACREST_TEST_DATA)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string raw = buf.str();
    auto parsed = mime_extract(core::as_bytes(raw));
    if (!parsed || !parsed->html) continue;
    ++bodies;
    EXPECT_EQ(ours(*parsed->html), gumbo_outline(*parsed->html)) << entry.path();
  }
  EXPECT_GT(bodies, 3);
}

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
