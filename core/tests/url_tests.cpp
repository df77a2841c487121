#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "core/url.hpp"
#include "tests/support/node.hpp"
#include "tests/support/url_cases.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string describe(const std::expected<Url, UrlError>& r) {
  return r ? r->href() : "error " + std::string(url_error_code(r.error()));
}

// ---- results fixed here (no peer needed) ----

TEST(UrlParse, KnownResults) {
  struct Case {
    std::string in;
    std::string href_or_error;
  };
  const Case cases[] = {
      {"HTTP://User:Pa ss@EXAMPLE.com:80/a/./b/../c?q=1 2'#f g`", "http://User:Pa%20ss@example.com/a/c?q=1%202%27#f%20g%60"},
      {" \t http:\\\\a\\b\\..\\c\n ", "http://a/c"},
      {"https:a/b", "https://a/b"},
      {"http://a@b@c:d@host/", "http://a%40b%40c:d@host/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[0:0:0:0:0:ffff:c000:0280]/", "http://[::ffff:c000:280]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},  // nontransitional: ß is kept
      {"http://%41.com/%2e%2E/b/%2e", "http://a.com/b/"},
      {"wss://a:443/?", "wss://a/?"},
      {"ws://a:0443/#", "ws://a:443/#"},
      // The current standard percent-encodes "^" in paths; Node 20's URL still leaves it raw.
      {"http://a/^x", "http://a/%5Ex"},
      // CheckBidi: once any label is right-to-left, every label must pass the RFC 5893 rules
      // (a digit or "-" may not start one, an LTR label may not hold Arabic). Node 20 skips this.
      {"http://\xD8\xA7\xD9\x84.com/", "http://xn--mgb2d.com/"},
      {"http://a\xD8\xA7.com/", "error invalid_host"},
      {"http://1.\xD8\xA7\xD9\x84/", "error invalid_host"},
      {"http://-a.\xD8\xA7\xD9\x84/", "error invalid_host"},
      {"ftp://a/", "error unsupported_scheme"},
      {"file:///etc/passwd", "error unsupported_scheme"},
      {"//a/b", "error missing_scheme"},
      {"http//a", "error missing_scheme"},
      {"http://", "error missing_host"},
      {"http://u:p@/", "error missing_host"},
      {"http://a:65536/", "error invalid_port"},
      {"http://a:8a/", "error invalid_port"},
      {"http://[::1/", "error invalid_ipv6"},
      {"http://[1::2::3]/", "error invalid_ipv6"},
      {"http://1.2.3.4.5/", "error invalid_host"},
      {"http://foo.09/", "error invalid_host"},
      {"http://a\xE2\x80\x8D" "b/", "error invalid_host"},  // ZWJ outside its joining context
      {"http://a%7Cb/", "error invalid_host"},               // decodes to a forbidden "|"
      {"http://%ff/", "error invalid_host"},
      {"http://a\xFF/", "error invalid_utf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_url(c.in)), c.href_or_error) << ::testing::PrintToString(c.in);
}

TEST(UrlParse, AccessorsAndOrigin) {
  const auto u = parse_url("HTTPS://us%65r:p%3As@[2001:DB8::1]:8443/a%20b/?q=1#frag");
  ASSERT_TRUE(u) << url_error_code(u.error());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "us%65r");
  EXPECT_EQ(u->password(), "p%3As");
  EXPECT_EQ(u->host(), "[2001:db8::1]");
  EXPECT_EQ(u->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u->path(), "/a%20b/");
  EXPECT_EQ(u->query(), std::optional<std::string_view>("q=1"));
  EXPECT_EQ(u->fragment(), std::optional<std::string_view>("frag"));
  EXPECT_EQ(u->origin(), "https://[2001:db8::1]:8443");

  const auto plain = parse_url("http://a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path(), "/");
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  EXPECT_EQ(plain->origin(), "http://a");
  const auto empty = parse_url("http://a?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string_view>(""));
}

TEST(UrlParse, InputSizeBound) {
  const std::string head = "http://a/";
  const std::string at_limit = head + std::string(kMaxUrlInput - head.size(), 'x');
  const auto ok = parse_url(at_limit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path().size(), kMaxUrlInput - head.size() + 1);
  EXPECT_EQ(parse_url(at_limit + "x").error(), UrlError::too_long);
  // The bound is on the input as given, before white space is stripped.
  EXPECT_EQ(parse_url(at_limit + " ").error(), UrlError::too_long);
}

// ---- comparison with Node's URL ----

const fs::path reference_script = fs::path(PELLACREST_SOURCE_DIR) / "tests/node/url_reference.mjs";

// Runs Node's URL over all inputs in one process; one JSON object per input, empty on failure.
std::vector<ordered_json> node_results_of_lines(const std::string& node, const std::vector<ordered_json>& items) {
  const fs::path file = fs::temp_directory_path() / ("url_inputs_" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& item : items) out << item.dump() << '\n';
  }
  using pellacrest::testing::shell_quote;
  const std::string text = pellacrest::testing::capture_stdout(shell_quote(node) + " " +
                                                               shell_quote(reference_script.string()) + " " +
                                                               shell_quote(file.string()));
  fs::remove(file);
  std::vector<ordered_json> results;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) results.push_back(ordered_json::parse(line));
  return results;
}

std::vector<ordered_json> node_results(const std::string& node, const std::vector<std::string>& inputs) {
  std::vector<ordered_json> lines;
  for (const auto& in : inputs) lines.emplace_back(in);
  return node_results_of_lines(node, lines);
}

std::optional<std::string> optional_text(const ordered_json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// The parts as Node reports them, with the places where Node 20 follows an older edition of the
// standard moved to the current one.
struct Parts {
  std::string href, scheme, username, password, host, port, path, origin;
  std::optional<std::string> query, fragment;
  bool operator==(const Parts&) const = default;
};

Parts node_parts(const ordered_json& r) {
  Parts p{r["href"], r["scheme"], r["username"], r["password"], r["host"], r["port"], r["path"], r["origin"],
          optional_text(r["query"]), optional_text(r["fragment"])};
  // "^" joined the path percent-encode set after the edition Node 20 implements.
  std::string path;
  for (char c : p.path) path += c == '^' ? std::string("%5E") : std::string(1, c);
  if (path != p.path) {
    const std::size_t tail = (p.query ? p.query->size() + 1 : 0) + (p.fragment ? p.fragment->size() + 1 : 0);
    const std::size_t at = p.href.size() - tail - p.path.size();
    p.href.replace(at, p.path.size(), path);
    p.path = path;
  }
  return p;
}

Parts our_parts(const Url& u) {
  return {u.href(),
          std::string(u.scheme()),
          std::string(u.username()),
          std::string(u.password()),
          std::string(u.host()),
          u.port() ? std::to_string(*u.port()) : "",
          std::string(u.path()),
          u.origin(),
          u.query() ? std::optional<std::string>(*u.query()) : std::nullopt,
          u.fragment() ? std::optional<std::string>(*u.fragment()) : std::nullopt};
}

std::string show(const Parts& p) {
  return p.href + " [scheme=" + p.scheme + " user=" + p.username + " pass=" + p.password + " host=" + p.host +
         " port=" + p.port + " path=" + p.path + " query=" + (p.query ? "\"" + *p.query + "\"" : "none") +
         " fragment=" + (p.fragment ? "\"" + *p.fragment + "\"" : "none") + " origin=" + p.origin + "]";
}

struct Tally {
  int both_parsed = 0;
  int both_refused = 0;
  int bidi_refused = 0;  // Node accepts, the Bidi rule refuses (see KnownResults)
  int mismatches = 0;
};

// Both refuse, or both give the same href and parts. Node parses other schemes; we refuse them.
Tally compare_with_node(const std::vector<std::string>& inputs) {
  Tally tally;
  const std::string node = pellacrest::testing::find_node();
  if (node.empty()) return tally;
  const auto results = node_results(node, inputs);
  EXPECT_EQ(results.size(), inputs.size()) << "the reference script failed";
  if (results.size() != inputs.size()) return tally;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = parse_url(inputs[i]);
    const ordered_json& r = results[i];
    const std::string scheme = r["ok"].get<bool>() ? r["scheme"].get<std::string>() : "";
    const bool node_accepts = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    std::string problem;
    if (!node_accepts) {
      if (ours) problem = "Node refuses or gives scheme \"" + scheme + "\"; we give " + ours->href();
    } else if (!ours && ours.error() == UrlError::invalid_host && r["rtl"].get<bool>()) {
      ++tally.bidi_refused;
      continue;
    } else if (!ours) {
      problem = "we refuse (" + std::string(url_error_code(ours.error())) + "); Node gives " + show(node_parts(r));
    } else if (our_parts(*ours) != node_parts(r)) {
      problem = "we give " + show(our_parts(*ours)) + "\n  Node gives " + show(node_parts(r));
    }
    if (!problem.empty()) {
      if (++tally.mismatches <= 40) ADD_FAILURE() << ::testing::PrintToString(inputs[i]) << ": " << problem;
    } else if (ours) {
      ++tally.both_parsed;
    } else {
      ++tally.both_refused;
    }
  }
  EXPECT_EQ(tally.mismatches, 0);
  return tally;
}

const char* const kNodeMissing = "node (Debian package nodejs) for the comparison with Node's URL";

// Relative references against special bases, as request targets and links give them.
TEST(UrlAgainstNode, RelativeReferences) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty(), kNodeMissing);
  const std::vector<std::string> bases = {"http://onsite.invalid/", "https://u:p@h.example:8443/a/b/c?q#f",
                                          "wss://h.example/room/"};
  const std::vector<std::string> inputs = {
      "*", "//x/y", "\\a", "/%2e%2e/healthz", "/./healthz", "/x/../healthz", "/healthz/", "http://h2/p?x#y",
      "https://h2:443/p", "HTTP://H2/P", "/a/../../b", "a", "", "?z", "#g", "../../..", "./x", "../x/./y/..",
      "/\\x\\y", "\\\\x\\y", "//", "///x", "http:x", "https:x", "http:/x", "ws:/x", "wss:x", "//u@h3:99/x",
      "//h3:99999/", "//[::1]/x", "//%zz/", "/a b?c d#e f", "/%zz", "\t/a\n", "  /a  ", "/\u00fc?\u00fc#\u00fc",
      "/?'\"", "/a?b?c", "x:y", "mailto:x", "ftp://x/y", "/%2f", "..", ".", "/..%2f", "/.%2E/", ";x", "/a/.//b",
  };
  std::vector<ordered_json> lines;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& base : bases) {
    for (const auto& input : inputs) {
      ordered_json line;
      line["input"] = input;
      line["base"] = base;
      lines.push_back(line);
      pairs.emplace_back(input, base);
    }
  }
  const auto results = node_results_of_lines(pellacrest::testing::find_node(), lines);
  ASSERT_EQ(results.size(), lines.size()) << "the reference script failed";
  int both_parsed = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto base = parse_url(pairs[i].second);
    ASSERT_TRUE(base.has_value());
    const auto ours = parse_url(pairs[i].first, *base);
    const ordered_json& r = results[i];
    const std::string scheme = r["ok"].get<bool>() ? r["scheme"].get<std::string>() : "";
    const bool node_accepts = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    const std::string what = ::testing::PrintToString(pairs[i].first) + " against " + pairs[i].second;
    if (!node_accepts) {
      EXPECT_FALSE(ours.has_value()) << what << ": Node refuses or gives " << scheme << "; we give " << ours->href();
    } else if (!ours) {
      ADD_FAILURE() << what << ": we refuse (" << url_error_code(ours.error()) << "); Node gives "
                    << show(node_parts(r));
    } else {
      EXPECT_EQ(show(our_parts(*ours)), show(node_parts(r))) << what;
      ++both_parsed;
    }
  }
  EXPECT_GT(both_parsed, 100);
}

TEST(UrlAgainstNode, FormPairs) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty(), kNodeMissing);
  const std::vector<std::string> inputs = {
      "a=1&b=2", "a=1&&b", "=x", "x=", "a+b=c+d", "%2B=%20", "%zz=%", "%FF=%C3%28", "a=b=c", "&", "", "a",
      "\u00e9=%E2%82%AC", "a=%F0%9F%98%80&a=2", "%=%%", "a%3Db=c%26d", "+=+", "%e2%82=x", "a=1;b=2",
      "%00=%00", "a=%ED%A0%80",
  };
  std::vector<ordered_json> lines;
  for (const auto& in : inputs) {
    ordered_json line;
    line["form"] = in;
    lines.push_back(line);
  }
  const auto results = node_results_of_lines(pellacrest::testing::find_node(), lines);
  ASSERT_EQ(results.size(), inputs.size()) << "the reference script failed";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ordered_json ours = ordered_json::array();
    for (const auto& [name, value] : form_urlencoded_pairs(inputs[i])) ours.push_back(ordered_json::array({name, value}));
    EXPECT_EQ(ours.dump(), results[i]["pairs"].dump()) << ::testing::PrintToString(inputs[i]);
  }
}

TEST(UrlAgainstNode, HandWrittenCases) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty(), kNodeMissing);
  const std::vector<std::string>& inputs = pellacrest::testing::url_node_cases();
  const Tally t = compare_with_node(inputs);
  EXPECT_GT(t.both_parsed, 100);
}

// Builds strings from pieces of the areas the parser gets wrong most easily, then mutates them.
// The engine is seeded and only its raw output is used, so every run sees the same strings.
class UrlGenerator {
 public:
  std::string next() {
    std::string s;
    s += pick(kSchemes);
    if (chance(95)) s += ":";
    s += pick(kSlashes);
    if (chance(25)) {
      s += tokens(kUserinfo, 1 + below(4));
      s += "@";
    }
    s += host();
    if (chance(30)) s += ":" + std::string(pick(kPorts));
    s += path();
    if (chance(30)) s += "?" + tokens(kQuery, below(5));
    if (chance(25)) s += "#" + tokens(kFragment, below(4));
    mutate(s);
    return s;
  }

 private:
  template <std::size_t N>
  using Pool = const char* const (&)[N];

  static constexpr const char* kSchemes[] = {"http",  "http", "https", "https", "ws",  "wss",
                                             "HTTP",  "hTtPs", "WsS",  "ftp",   "foo", "h\ttp"};
  static constexpr const char* kSlashes[] = {"//", "//", "//", "//", "/", "", "///", "\\\\", "/\\", "\\/", "\\"};
  static constexpr const char* kUserinfo[] = {"user", "u", "pa ss", ":", "@", "%40", "\xC3\xBC", "a:b", "%3A",
                                              ";", "=", "[", "]", "^", "|", "/", "?", "\\", "%", ""};
  static constexpr const char* kLabels[] = {
      "a", "example", "EXAMPLE", "com", "b\xC3\xBC" "cher", "fa\xC3\x9F", "xn--zca", "xn--nxasmq6b", "xn--",
      "xn--a", "\xE2\x98\x83", "\xD8\xA7\xD9\x84", "a\xE2\x80\x8D" "b", "\xC2\xAD", "\xE2\x85\xAB", "\xEF\xBC\xA1",
      "-a", "a-", "ab--c", "a_b", "%41", "%2e", "%zz", "%E2%98%83", "0x7f", "09", "1", "255", "256", "",
      "\xCF\x82", "\xCC\x81", "\xE2\x80\x8C", "x y", "%00", "0", "0x", "4294967295"};
  static constexpr const char* kForbidden[] = {" ", "<", ">", "^", "|", "%", "[", "]", "\x7f", "@", "#",
                                               "?", "\\", "/", ":", "*", "\x01", "%7C", "%20"};
  static constexpr const char* kPorts[] = {"", "0", "80", "443", "8080", "65535", "65536", "00080",
                                           "99999999999999", "a", "8a", "-1", " 80", "1:2"};
  static constexpr const char* kSegments[] = {
      "a", "b c", ".", "..", "%2e", "%2E", "%2e%2e", ".%2e", "%2e.", "...", "\xC3\xBC", "^", "{", "}", "`",
      "\"", "<", ">", "|", "%", "%zz", "%41", "\xF0\x9F\x98\x80", "'", "", "[", "]", "\x7f", "\x01"};
  static constexpr const char* kQuery[] = {"a=b", "&", "'", "\"", "<", ">", " ", "\xC3\xBC", "%zz", "?", "`",
                                           "{", "\\", "^", "#", "\x7f"};
  static constexpr const char* kFragment[] = {"f", "#", "`", " ", "<", "\"", "\xC3\xBC", "?", "%", "{", "\x01"};
  static constexpr const char* kInserts[] = {"@", ":", "/", "\\", "[", "]", ".", "%", "#", "?", "\t", "\n",
                                             "\r", " ", "\x00", "0x", "::", "%2e", "\xE3\x80\x82"};

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <std::size_t N>
  const char* pick(Pool<N> pool) {
    return pool[below(N)];
  }
  template <std::size_t N>
  std::string tokens(Pool<N> pool, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += pick(pool);
    return s;
  }

  std::string ipv4_part() {
    switch (below(8)) {
      case 0: return std::to_string(below(300));
      case 1: return std::to_string(rng_() % (std::uint64_t{1} << (8 * (1 + below(5)))));
      case 2: {
        std::ostringstream o;
        o << "0" << std::oct << below(512);
        return o.str();
      }
      case 3: {
        std::ostringstream o;
        o << (chance(50) ? "0x" : "0X") << std::hex << (chance(50) ? below(300) : rng_() % 0x1FFFFFFFFull);
        return o.str();
      }
      case 4: return "0x";
      case 5: return "";
      case 6: return "09";
      default: return "0";
    }
  }

  std::string ipv6() {
    std::string s = "[";
    const std::size_t groups = below(10);
    const std::size_t compress_at = chance(60) ? below(groups + 1) : 99;
    for (std::size_t i = 0; i < groups; ++i) {
      if (i == compress_at) s += "::";
      else if (i > 0) s += ":";
      static constexpr char kHex[] = "0123456789abcdefABCDEF";
      const std::size_t digits = chance(5) ? 5 : 1 + below(4);
      for (std::size_t d = 0; d < digits; ++d) s += kHex[below(22)];
    }
    if (compress_at == groups) s += "::";
    if (chance(25)) {
      if (s.back() != ':' && s.back() != '[') s += ":";
      const std::size_t parts = chance(80) ? 4 : 3 + below(3);
      for (std::size_t i = 0; i < parts; ++i) {
        if (i > 0) s += ".";
        s += chance(10) ? "0" + std::to_string(below(10)) : std::to_string(below(300));
      }
    }
    if (chance(90)) s += "]";
    return s;
  }

  std::string host() {
    switch (below(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        std::string h;
        const std::size_t parts = 1 + below(5);
        for (std::size_t i = 0; i < parts; ++i) {
          if (i > 0) h += ".";
          h += ipv4_part();
        }
        if (chance(15)) h += ".";
        return h;
      }
      case 5:
      case 6:
      case 7: return ipv6();
      case 8: return "";
      default: {
        std::string h;
        const std::size_t labels = 1 + below(4);
        for (std::size_t i = 0; i < labels; ++i) {
          if (i > 0) h += chance(90) ? "." : "\xE3\x80\x82";
          h += pick(kLabels);
        }
        if (chance(15)) h.insert(below(h.size() + 1), pick(kForbidden));
        return h;
      }
    }
  }

  std::string path() {
    std::string s;
    const std::size_t segments = below(6);
    for (std::size_t i = 0; i < segments; ++i) {
      s += chance(80) ? "/" : "\\";
      s += pick(kSegments);
    }
    return s;
  }

  // A byte position that does not split a UTF-8 sequence.
  std::size_t boundary(const std::string& s) {
    std::size_t at = below(s.size() + 1);
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    return at;
  }

  void mutate(std::string& s) {
    if (chance(20)) s.insert(boundary(s), std::string(1, "\t\n\r"[below(3)]));
    if (chance(10)) s.insert(0, std::string(1, " \x01\x1f\t"[below(4)]));
    if (chance(10)) s.push_back(" \x01\x1f\n"[below(4)]);
    if (chance(15)) {
      const char* insert = pick(kInserts);
      s.insert(boundary(s), insert[0] == '\0' ? std::string(1, '\0') : std::string(insert));
    }
    if (chance(5) && !s.empty()) {
      const std::size_t at = boundary(s);
      if (at < s.size()) s.erase(at, 1);
    }
  }

  std::mt19937_64 rng_{0x75726c5f7465737aull};
};

TEST(UrlAgainstNode, GeneratedStrings) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty(), kNodeMissing);
  UrlGenerator gen;
  std::vector<std::string> inputs;
  while (inputs.size() < 10000) {
    std::string s = gen.next();
    // An erased lead byte can leave a stray continuation byte; Node only takes text.
    if (is_valid_utf8(s)) inputs.push_back(std::move(s));
  }
  const Tally t = compare_with_node(inputs);
  // Guards the generator: most strings should reach the host, port and path rules, not die early.
  EXPECT_GT(t.both_parsed, 1500);
  EXPECT_GT(t.both_refused, 1500);
}

}  // namespace
}  // namespace pellacrest::core
