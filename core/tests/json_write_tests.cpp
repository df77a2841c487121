/*
 * Checks the JSON writer against exact output text and against the reader. Values go through
 * json_write_compact or json_write_indented and the text is compared as a whole, which pins member
 * order, spacing, number form and escaping. Records take one step more: write_json_value turns a
 * struct into an ordered_json through its json_record table, and read_json_value takes it back
 * through the same table. Shade, Leaf, Part and Sheet exist to give that table members with
 * different writing rules.
 */
#include "core/json_write.hpp"

#include <gtest/gtest.h>

#include "core/json_read.hpp"

namespace pellacrest::core {
namespace {

using nlohmann::ordered_json;

ordered_json sample() {
  ordered_json v = ordered_json::object();
  v["zeta"] = 1;
  v["alpha"] = ordered_json::array({true, nullptr, -3, 2.0, "x"});
  v["empty_list"] = ordered_json::array();
  v["empty_map"] = ordered_json::object();
  // nlohmann reads a braced list of pairs whose first elements are strings as an object, so this
  // is {"b":0.5} and not an array of arrays.
  v["nested"] = {{"b", 0.5}};
  return v;
}

TEST(JsonWrite, LayoutsKeepMemberOrder) {
  EXPECT_EQ(json_write_compact(sample()),
            R"({"zeta":1,"alpha":[true,null,-3,2.0,"x"],"empty_list":[],"empty_map":{},"nested":{"b":0.5}})");
  EXPECT_EQ(json_write_indented(sample()),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    -3,\n"
            "    2.0,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"nested\": {\n"
            "    \"b\": 0.5\n"
            "  }\n"
            "}");
  // An empty array stays on one line in the indented layout, and a bare string is a complete
  // document. Neither gets a newline at its end.
  EXPECT_EQ(json_write_indented(ordered_json::array()), "[]");
  EXPECT_EQ(json_write_compact(ordered_json("s")), "\"s\"");
}

TEST(JsonWrite, NumbersAndEscapes) {
  struct Case {
    ordered_json value;
    const char* text;
  };
  // The first two values are the limits of uint64 and int64; a detour through double would round
  // 18446744073709551615 up by one. NaN has no JSON form and becomes null, while negative zero
  // keeps its sign. The slash and 0x7f pass unescaped, and a control byte without a short escape
  // takes four hex digits.
  const Case cases[] = {
      {ordered_json(18446744073709551615ULL), "18446744073709551615"},
      {ordered_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {ordered_json(1e100), "1e100"},
      {ordered_json(0.1), "0.1"},
      {ordered_json(-0.0), "-0.0"},
      {ordered_json(std::nan("")), "null"},
      {ordered_json("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f"), R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f\""},
      {ordered_json("caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_write_compact(c.value), c.text) << c.text;
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementLikeNlohmannReplace) {
  // These break UTF-8 in different ways: a byte that is never valid, a lead byte at the end, a
  // sequence broken by a plain A, an overlong zero, a surrogate, a four-byte sequence cut short,
  // and continuation bytes without a lead. The literals are split so that b and A are not read as
  // further hex digits.
  const std::string texts[] = {"a\xff" "b", "\xc3", "\xe2\x82" "A", "\xc0\x80", "\xed\xa0\x80",
                               "\xf0\x9f\x98", "ok\x80\x80"};
  for (const std::string& t : texts) {
    ordered_json v = t;
    std::string ours = json_write_compact(v);
    // The dump is the reference for how many replacement characters a broken sequence gets, not
    // just for their presence.
    EXPECT_EQ(ours, v.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    EXPECT_NE(ours.find("\xef\xbf\xbd"), std::string::npos);
    // What we write reads back.
    EXPECT_TRUE(parse_json_text(ours)) << ours;
  }
  ordered_json key = ordered_json::object();
  key["k\xff"] = 1;
  EXPECT_EQ(json_write_compact(key), "{\"k\xef\xbf\xbd\":1}");
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
  ordered_json v = sample();
  // Adds nested arrays and doubles such as 1.5e-7 and 1e16, so a digit lost in writing would show
  // in the comparison.
  v["deep"] = ordered_json::parse(R"([[[{"a":[1.5e-7,-1,1e16]}]]])");
  for (const std::string& text : {json_write_compact(v), json_write_indented(v)}) {
    auto back = parse_json_text(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, v);
  }
}

// A record exercising every writing rule of the member table.
enum class Shade { light, dark };
// The argument only selects the overload. The table is a function-local static, so the returned
// reference stays valid after the call.
const JsonEnum<Shade>& json_enum(Shade) {
  static const JsonEnum<Shade> e{{"light", Shade::light}, {"dark", Shade::dark}};
  return e;
}

struct Leaf {
  std::string id;
  std::optional<std::string> note;
  bool operator==(const Leaf&) const = default;
  static const JsonRecord<Leaf>& json_record() {
    static const auto r = record<Leaf>("Leaf", required("id", &Leaf::id), optional("note", &Leaf::note));
    return r;
  }
};

struct Part {
  std::optional<std::uint64_t> at;
  bool operator==(const Part&) const = default;
};

// A new field belongs in three places: here, in operator== and in json_record. If operator==
// missed it, a value lost in the round trip would go unnoticed.
struct Sheet {
  std::uint8_t v = 1;
  std::optional<std::string> label;      // optional: left out when absent
  std::optional<std::string> owner;      // optional, null when absent
  std::optional<std::string> avatar;     // defaulted: always, null when absent
  std::vector<Leaf> leaves;              // defaulted: always, [] when empty
  std::vector<std::string> tags;         // defaulted, left out when empty
  bool pinned = false;                   // defaulted, left out when false
  std::optional<std::string> mode;       // defaulted, left out when absent
  Shade shade = Shade::light;
  std::optional<Leaf> first;
  JsonMap extra;
  double score = 0;
  Part part;                             // written flat through an accessor
  bool operator==(const Sheet& o) const {
    return v == o.v && label == o.label && owner == o.owner && avatar == o.avatar &&
           leaves == o.leaves && tags == o.tags && pinned == o.pinned && mode == o.mode &&
           shade == o.shade && first == o.first && extra.value == o.extra.value &&
           score == o.score && part == o.part;
  }
  static const JsonRecord<Sheet>& json_record() {
    using S = Sheet;
    // The accessor for at returns a reference into the sheet, so a value that is read lands in
    // part.at itself, and no part key appears in the JSON.
    static const auto r = record<S>(
        "Sheet", required("v", &S::v), optional("label", &S::label),
        optional("owner", &S::owner).null_when_absent(), defaulted("avatar", &S::avatar),
        defaulted("leaves", &S::leaves), defaulted("tags", &S::tags).omit_when_empty(),
        defaulted("pinned", &S::pinned).omit_when_empty(),
        defaulted("mode", &S::mode).omit_when_empty(), required("shade", &S::shade),
        optional("first", &S::first), defaulted("extra", &S::extra), required("score", &S::score),
        optional_at<S>("at", [](S& s) -> auto& { return s.part.at; }));
    return r;
  }
};

TEST(JsonWrite, RecordsFollowTheirMemberTable) {
  Sheet full;
  full.v = 2;
  full.label = "L";
  full.owner = "o";
  full.avatar = "a";
  full.leaves = {{"x", std::nullopt}, {"y", "n"}};
  full.tags = {"t"};
  full.pinned = true;
  full.mode = "m";
  full.shade = Shade::dark;
  full.first = Leaf{"z", std::nullopt};
  full.extra.value = ordered_json::parse(R"({"k":[1]})");
  full.score = 0.5;
  full.part.at = 7;
  struct Case {
    Sheet value;
    const char* json;
  };
  // The default sheet shows the absent side of the rules: label, tags, pinned, mode, first and at
  // are missing, while owner and avatar are null.
  const Case cases[] = {
      {Sheet{},
       R"({"v":1,"owner":null,"avatar":null,"leaves":[],"shade":"light","extra":{},"score":0.0})"},
      {full,
       R"({"v":2,"label":"L","owner":"o","avatar":"a","leaves":[{"id":"x"},{"id":"y","note":"n"}],)"
       R"("tags":["t"],"pinned":true,"mode":"m","shade":"dark","first":{"id":"z"},"extra":{"k":[1]},)"
       R"("score":0.5,"at":7})"},
  };
  for (const Case& c : cases) {
    const ordered_json written = write_json_value(c.value);
    EXPECT_EQ(json_write_compact(written), c.json);
    // The reader takes back what the writer gives, through the same table.
    auto back = read_json_value<Sheet>(written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == c.value) << c.json;
  }
}

}  // namespace
}  // namespace pellacrest::core
