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
  EXPECT_EQ(json_write_indented(ordered_json::array()), "[]");
  EXPECT_EQ(json_write_compact(ordered_json("s")), "\"s\"");
}

TEST(JsonWrite, NumbersAndEscapes) {
  struct Case {
    ordered_json value;
    const char* text;
  };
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
  const std::string texts[] = {"a\xff" "b", "\xc3", "\xe2\x82" "A", "\xc0\x80", "\xed\xa0\x80",
                               "\xf0\x9f\x98", "ok\x80\x80"};
  for (const std::string& t : texts) {
    ordered_json v = t;
    std::string ours = json_write_compact(v);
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
  v["deep"] = ordered_json::parse(R"([[[{"a":[1.5e-7,-1,1e16]}]]])");
  for (const std::string& text : {json_write_compact(v), json_write_indented(v)}) {
    auto back = parse_json_text(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, v);
  }
}

}  // namespace
}  // namespace pellacrest::core
