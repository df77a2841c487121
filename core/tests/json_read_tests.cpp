/*
 * Checks how JSON becomes typed records, both from text with read_json_text and from an already
 * parsed value with read_json_value. Several structs declared first hand out a static description
 * of their members through json_record, and the tests read small documents into them and compare
 * the outcome with an exact sentence. Errors from text end with a line and column, while errors
 * from a parsed value carry no position. Later tests use parse_json_text on its own for depth,
 * malformed text and numbers, and the last one compares it with nlohmann's parser on randomly
 * edited documents.
 */
#include "core/json_read.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pellacrest::core {
namespace {

using nlohmann::ordered_json;

// Test-only records shaped like the application's own.
struct Disabled {};
struct Talsk {
  std::string base_url;
  std::string model;
};
enum class ByokKind { open_ai, anthropic, gemini, deep_seek, open_router, deep_l, custom_open_ai_compat };
// Only the argument's type matters, since it selects this overload; the value is ignored. The
// order of the pairs is also the order in which an unknown name's error lists the choices.
const JsonEnum<ByokKind>& json_enum(ByokKind) {
  static const JsonEnum<ByokKind> e{{"open_ai", ByokKind::open_ai},
                                    {"anthropic", ByokKind::anthropic},
                                    {"gemini", ByokKind::gemini},
                                    {"deep_seek", ByokKind::deep_seek},
                                    {"open_router", ByokKind::open_router},
                                    {"deep_l", ByokKind::deep_l},
                                    {"custom_open_ai_compat", ByokKind::custom_open_ai_compat}};
  return e;
}
struct Byok {
  ByokKind kind = ByokKind::open_ai;
  std::string model;
  std::optional<std::string> base_url;
};

// The JSON member type picks the alternative that value holds, and the names disabled and talsk
// are matched with case. The array form is accepted too: there the tag comes first and is followed
// by the alternative's members, as in ["talsk","u","m"].
struct DecisionSettings {
  std::variant<Disabled, Talsk> value;
  static const JsonTagged<DecisionSettings>& json_record() {
    static const auto r = tagged<DecisionSettings>(
        "DecisionSettings", "type", &DecisionSettings::value,
        alternative<Disabled>("disabled", "Disabled"),
        alternative<Talsk>("talsk", "Talsk", required("base_url", &Talsk::base_url),
                           required("model", &Talsk::model)));
    return r;
  }
};

struct GenerativeSettings {
  std::variant<Disabled, Byok> value;
  static const JsonTagged<GenerativeSettings>& json_record() {
    static const auto r = tagged<GenerativeSettings>(
        "GenerativeSettings", "type", &GenerativeSettings::value,
        alternative<Disabled>("disabled", "Disabled"),
        alternative<Byok>("byok", "Byok", required("kind", &Byok::kind),
                          required("model", &Byok::model), optional("base_url", &Byok::base_url)));
    return r;
  }
};

// The order of the entries in json_record is also the order of the array form. The three required
// members come first, so an array of three elements is enough and the rest keep their initial
// values.
struct AiSettings {
  DecisionSettings decision;
  GenerativeSettings generative;
  std::string user_preferred_lang;
  bool reply_translation_context = false;
  std::vector<std::string> team_queues;
  // Kept when the document has no timeout_ms, because a defaulted member leaves the struct's own
  // initial value in place.
  std::uint64_t timeout_ms = 15000;
  static const JsonRecord<AiSettings>& json_record() {
    static const auto r = record<AiSettings>(
        "AiSettings", required("decision", &AiSettings::decision),
        required("generative", &AiSettings::generative),
        required("user_preferred_lang", &AiSettings::user_preferred_lang),
        defaulted("reply_translation_context", &AiSettings::reply_translation_context),
        defaulted("team_queues", &AiSettings::team_queues),
        defaulted("timeout_ms", &AiSettings::timeout_ms));
    return r;
  }
};

struct Pause {
  std::string until;
  static const JsonRecord<Pause>& json_record() {
    static const auto r = record<Pause>("Pause", required("until", &Pause::until));
    return r;
  }
};

struct Policy {
  bool enabled = true;
  std::uint32_t max_files = 20;
  std::vector<std::string> types;
  std::optional<std::string> note;
  // default_whole lets members marked required be absent: they keep the initial values above, so
  // {} and [] both give enabled true and max_files 20.
  static const JsonRecord<Policy>& json_record() {
    static const auto r = record<Policy>("Policy", required("enabled", &Policy::enabled),
                                         required("max_files", &Policy::max_files),
                                         required("types", &Policy::types),
                                         optional("note", &Policy::note))
                              .default_whole();
    return r;
  }
};

// One member for each number width, so a table row can aim at a single range check. u16 is
// optional and therefore also takes null.
struct Widths {
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::optional<std::uint16_t> u16;
  float f32 = 0;
  static const JsonRecord<Widths>& json_record() {
    static const auto r = record<Widths>(
        "Widths", defaulted("u8", &Widths::u8), defaulted("i32", &Widths::i32),
        defaulted("u64", &Widths::u64), defaulted("i64", &Widths::i64),
        defaulted("f64", &Widths::f64), optional("u16", &Widths::u16), defaulted("f32", &Widths::f32));
    return r;
  }
};

struct Strict {
  std::string a;
  std::optional<std::string> b;
  static const JsonRecord<Strict>& json_record() {
    static const auto r =
        record<Strict>("Strict", required("a", &Strict::a), optional("b", &Strict::b)).refuse_unknown();
    return r;
  }
};

// With no members to offer, an unknown name gets the wording "there are no fields" instead of a
// list of choices.
struct NoMembers {
  static const JsonRecord<NoMembers>& json_record() {
    static const auto r = record<NoMembers>("NoMembers").refuse_unknown();
    return r;
  }
};

// any takes whatever JSON it is given, while map insists on an object. pauses is a list whose
// elements are records with their own description.
struct Loose {
  ordered_json any;
  JsonMap map;
  std::optional<ByokKind> kind;
  std::vector<Pause> pauses;
  static const JsonRecord<Loose>& json_record() {
    static const auto r = record<Loose>("Loose", defaulted("any", &Loose::any),
                                        defaulted("map", &Loose::map), optional("kind", &Loose::kind),
                                        defaulted("pauses", &Loose::pauses));
    return r;
  }
};

struct Body {
  std::string full_text;
  std::optional<std::uint64_t> date_ms;
};
// The JSON is flat but the struct is nested: full_text and date_ms sit beside id in the document
// and are stored in body.
struct Message {
  std::string id;
  Body body;
  static const JsonRecord<Message>& json_record() {
    // The accessors return auto&, a reference into the Message being filled; a plain auto would
    // return a copy, and the value read would never reach body.
    static const auto r = record<Message>(
        "Message", required("id", &Message::id),
        defaulted_at<Message>("full_text", [](Message& m) -> auto& { return m.body.full_text; }),
        optional_at<Message>("date_ms", [](Message& m) -> auto& { return m.body.date_ms; }));
    return r;
  }
};

struct PasswordSecret {
  std::string password;
};
struct SameAsImap {};
// refuse_unknown on a tagged record checks against the chosen alternative. After sameAsImap no
// other member is allowed, after password only password is, and the tag itself is not counted as
// unknown.
struct SmtpSecret {
  std::variant<PasswordSecret, SameAsImap> value;
  static const JsonTagged<SmtpSecret>& json_record() {
    static const auto r =
        tagged<SmtpSecret>("SmtpSecret", "mode", &SmtpSecret::value,
                           alternative<PasswordSecret>("password", "Password",
                                                       required("password", &PasswordSecret::password)),
                           alternative<SameAsImap>("sameAsImap", "SameAsImap"))
            .refuse_unknown();
    return r;
  }
};

// Flattens a result into one string, ok or the error sentence, so that a table can compare success
// and failure alike.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = read_json_text<T>(text);
  return r ? "ok" : r.error().text();
}

template <class T>
std::string value_outcome(const ordered_json& v) {
  auto r = read_json_value<T>(v);
  return r ? "ok" : r.error().text();
}

// This text is 19 characters long, and the column numbers in the tables below rely on that.
const std::string D = R"({"type":"disabled"})";

TEST(JsonReadRecords, AiSettingsArrayForms) {
  const std::string three = "[" + D + "," + D + ",\"en\"]";
  auto a = read_json_text<AiSettings>(three);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->user_preferred_lang, "en");
  EXPECT_FALSE(a->reply_translation_context);
  EXPECT_TRUE(a->team_queues.empty());
  EXPECT_EQ(a->timeout_ms, 15000u);
  auto v = read_json_value<AiSettings>(ordered_json::parse(three));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->timeout_ms, 15000u);

  struct Case {
    std::string json;
    std::string from_text;
    std::string from_value;
  };
  // In the first row the error sits on the closing bracket, character 1 + 19 + 1 + 19 + 1 = 41. In
  // the second the seventh element is at column 58: the text reader stops there with trailing
  // characters, while the value reader knows the whole length and reports 7. A missing member is
  // placed at the closing brace, a repeated one at the end of its second name.
  const Case cases[] = {
      {"[" + D + "," + D + "]",
       "invalid length 2, expected struct AiSettings with 6 elements at line 1 column 41",
       "invalid length 2, expected struct AiSettings with 6 elements"},
      {"[" + D + "," + D + ",\"en\",false,[],1,2]", "trailing characters at line 1 column 58",
       "invalid length 7, expected fewer elements in array"},
      {"[" + D + "," + D + ",\"en\",false,[],1,]", "trailing comma at line 1 column 58", ""},
      {"\"x\"", "invalid type: string \"x\", expected struct AiSettings at line 1 column 3",
       "invalid type: string \"x\", expected struct AiSettings"},
      {"null", "invalid type: null, expected struct AiSettings at line 1 column 4",
       "invalid type: null, expected struct AiSettings"},
      {"7", "invalid type: integer `7`, expected struct AiSettings at line 1 column 1",
       "invalid type: integer `7`, expected struct AiSettings"},
      // A member name in another case is not the member.
      {R"({"Decision":)" + D + R"(,"generative":)" + D + R"(,"user_preferred_lang":"en"})",
       "missing field `decision` at line 1 column 92", "missing field `decision`"},
      {R"({"decision":)" + D + R"(,"decision":)" + D + "}",
       "duplicate field `decision` at line 1 column 42", ""},
      {R"({"decision":)" + D + R"(,"generative":)" + D +
           R"(,"user_preferred_lang":"en","timeout_ms":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 107",
       "invalid value: integer `-5`, expected u64"},
      {R"({"decision":)" + D + R"(,"generative":)" + D +
           R"(,"user_preferred_lang":"en","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 108",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"decision":)" + D + R"(,"generative":)" + D +
           R"(,"user_preferred_lang":"en","team_queues":"q"})",
       "invalid type: string \"q\", expected a sequence at line 1 column 109",
       "invalid type: string \"q\", expected a sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<AiSettings>(c.json), c.from_text) << c.json;
    // An empty from_value marks input that ordered_json::parse cannot hand over in the same form,
    // such as malformed text, on which it throws, or a repeated member, which it keeps only once.
    if (!c.from_value.empty()) {
      EXPECT_EQ(value_outcome<AiSettings>(ordered_json::parse(c.json)), c.from_value) << c.json;
    }
  }
}

TEST(JsonReadRecords, ShortArraysAndWholeDefaults) {
  EXPECT_EQ(text_outcome<Pause>("[]"), "invalid length 0, expected struct Pause with 1 element at line 1 column 2");
  EXPECT_EQ(value_outcome<Pause>(ordered_json::array()), "invalid length 0, expected struct Pause with 1 element");
  EXPECT_EQ(text_outcome<Pause>(R"(["x",])"), "trailing comma at line 1 column 6");

  for (const char* empty : {"[]", "{}", " { } "}) {
    auto p = read_json_text<Policy>(empty);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE(p->enabled);
    EXPECT_EQ(p->max_files, 20u);
    EXPECT_FALSE(p->note);
    auto pv = read_json_value<Policy>(ordered_json::parse(empty));
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->max_files, 20u);
  }
  // A short array fills members from the front: false goes to enabled and 3 to max_files, and the
  // members after them may be left out.
  auto p = read_json_text<Policy>(R"([false, 3])");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->enabled);
  EXPECT_EQ(p->max_files, 3u);
}

TEST(JsonReadRecords, IntegerWidths) {
  struct Case {
    std::string json;
    std::string from_text;
    std::string from_value;
  };
  // An integer outside the width is an invalid value: 255 fits u8 and 256 does not. A number
  // written with a fraction is an invalid type even when whole, as 2.0 is. 18446744073709551616 is
  // one more than the u64 maximum, so it is read as a floating point number and fails by type. A
  // scalar is refused at its last character, column 9 in {"u8":256}, but an array or object at the
  // column before its bracket, 6 in {"u8":[1]}.
  const Case cases[] = {
      {R"({"u8":255})", "ok", "ok"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9",
       "invalid value: integer `256`, expected u8"},
      {R"({"u8":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 8",
       "invalid value: integer `-1`, expected u8"},
      {R"({"u8":2.0})", "invalid type: floating point `2.0`, expected u8 at line 1 column 9",
       "invalid type: floating point `2.0`, expected u8"},
      {R"({"u8":"2"})", "invalid type: string \"2\", expected u8 at line 1 column 9",
       "invalid type: string \"2\", expected u8"},
      {R"({"u8":true})", "invalid type: boolean `true`, expected u8 at line 1 column 10",
       "invalid type: boolean `true`, expected u8"},
      {R"({"u8":[1]})", "invalid type: sequence, expected u8 at line 1 column 6",
       "invalid type: sequence, expected u8"},
      {R"({"u8":{}})", "invalid type: map, expected u8 at line 1 column 6",
       "invalid type: map, expected u8"},
      {R"({"i32":-2147483648})", "ok", "ok"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"u64":18446744073709551615})", "ok", "ok"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"i64":-9223372036854775808})", "ok", "ok"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 9", ""},
      {R"({"f64":3})", "ok", "ok"},
      {R"({"f64":"3"})", "invalid type: string \"3\", expected f64 at line 1 column 10",
       "invalid type: string \"3\", expected f64"},
      {R"({"u16":null})", "ok", "ok"},
      {R"({"u16":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 12",
       "invalid value: integer `70000`, expected u16"},
      // A float member holds what float holds; beyond it the value would turn into infinity.
      {R"({"f32":3.4028234e38})", "ok", "ok"},
      {R"({"f32":-1e-50})", "ok", "ok"},
      {R"({"f32":1e39})", "invalid value: floating point `1e39`, expected f32 at line 1 column 11",
       "invalid value: floating point `1e39`, expected f32"},
      {R"({"f32":-3.5e38})", "invalid value: floating point `-3.5e38`, expected f32 at line 1 column 14",
       "invalid value: floating point `-3.5e38`, expected f32"},
      {R"({"f64":1e300})", "ok", "ok"},
      // The member's failure is reported before malformed text further on.
      {R"({"u8":256, garbage)", "invalid value: integer `256`, expected u8 at line 1 column 9", ""},
  };
  // For f32 the two directions differ: 1e39 is beyond the largest float and is refused, while
  // -1e-50 is too small for a float to hold and still passes.
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<Widths>(c.json), c.from_text) << c.json;
    if (!c.from_value.empty()) {
      EXPECT_EQ(value_outcome<Widths>(ordered_json::parse(c.json)), c.from_value) << c.json;
    }
  }
  // f64 accepts the integer -1, so a document need not write a fraction for a floating point
  // member.
  auto w = read_json_text<Widths>(R"({"i64":-9223372036854775808,"f64":-1,"u16":7})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(w->f64, -1.0);
  EXPECT_EQ(w->u16, 7);
}

TEST(JsonReadRecords, UnknownMembers) {
  // Skipped with any value, deep ones included, unless the record refuses them.
  std::string deep = R"({"until":"x","extra":)" + std::string(120, '[') + std::string(120, ']') + "}";
  // The extra value nests 120 arrays, which together with the record's own level stays within the
  // 127 levels that the reader allows.
  EXPECT_EQ(text_outcome<Pause>(deep), "ok");
  EXPECT_EQ(text_outcome<Pause>(R"({"extra":{"a":[1,{"b":null}]},"until":"x"})"), "ok");
  // Even a skipped value must be well-formed.
  EXPECT_EQ(text_outcome<Pause>(R"({"extra":[1,},"until":"x"})"), "expected value at line 1 column 13");

  // The error is placed at the name and not at its value: column 12 is the closing quote of c.
  EXPECT_EQ(text_outcome<Strict>(R"({"a":"x","c":1})"),
            "unknown field `c`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(value_outcome<Strict>(ordered_json::parse(R"({"a":"x","c":1})")),
            "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(text_outcome<NoMembers>(R"({"z" : 1})"), "unknown field `z`, there are no fields at line 1 column 5");
  EXPECT_EQ(text_outcome<NoMembers>("{}"), "ok");
}

// A choice may be written as its name, or as an object with that name as its only key and null as
// the value.
TEST(JsonReadRecords, Enumerations) {
  const std::string names =
      "one of `open_ai`, `anthropic`, `gemini`, `deep_seek`, `open_router`, `deep_l`, "
      "`custom_open_ai_compat`";
  struct Case {
    std::string json;
    std::string from_text;
    std::string from_value;
  };
  // The two readers word some failures differently: for 5 or an empty object the text reader only
  // says that it expected a value, while the value reader names what it found. null passes because
  // kind is optional. Names are matched with case, so Deep_l is unknown.
  const Case cases[] = {
      {R"({"kind":"deep_l"})", "ok", "ok"},
      {R"({"kind":{"anthropic":null}})", "ok", "ok"},
      {R"({"kind":null})", "ok", "ok"},
      {R"({"kind":"Deep_l"})", "unknown variant `Deep_l`, expected " + names + " at line 1 column 16",
       "unknown variant `Deep_l`, expected " + names},
      {R"({"kind":5})", "expected value at line 1 column 9", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":{}})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"gemini":null,"deep_l":null}})", "expected value at line 1 column 22",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":{"gemini":1}})", "invalid type: integer `1`, expected unit at line 1 column 19",
       "invalid type: integer `1`, expected unit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<Loose>(c.json), c.from_text) << c.json;
    // Run without a test for an empty from_value, because each input here is well-formed and
    // repeats no member.
    EXPECT_EQ(value_outcome<Loose>(ordered_json::parse(c.json)), c.from_value) << c.json;
  }
  auto l = read_json_text<Loose>(R"({"kind":{"anthropic":null}})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, ByokKind::anthropic);
  EXPECT_EQ(json_enum(ByokKind{}).name(ByokKind::deep_seek), "deep_seek");
}

TEST(JsonReadRecords, TaggedVariants) {
  struct Case {
    std::string json;
    std::string from_text;
    std::string from_value;
  };
  // The tag may stand after other members, so these cannot be matched to an alternative until it
  // has been found. Unknown members are skipped here, as in a plain record, and a repeated one is
  // an error. In ["talsk","u"] the tag is not counted, which is why the error speaks of length 1
  // where 2 are expected. A missing member is reported at the closing brace, column 28 in the
  // fourth row.
  const Case cases[] = {
      {R"({"base_url":"u","type":"talsk","model":"m"})", "ok", "ok"},
      {R"({"type":"disabled","base_url":"x"})", "ok", "ok"},
      {R"(["talsk","u","m"])", "ok", "ok"},
      {R"({"type":"talsk","model":"m"})", "missing field `base_url` at line 1 column 28",
       "missing field `base_url`"},
      {R"({"type":"Talsk","model":"m"})",
       "unknown variant `Talsk`, expected `disabled` or `talsk` at line 1 column 15",
       "unknown variant `Talsk`, expected `disabled` or `talsk`"},
      {R"({"model":"m"})", "missing field `type` at line 1 column 13", "missing field `type`"},
      {R"({"type":"disabled","type":"disabled"})", "duplicate field `type` at line 1 column 25", ""},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9",
       "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"talsk","base_url":1,"model":"m"})",
       "invalid type: integer `1`, expected a string at line 1 column 28",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"talsk","base_url":"u","model":"m","model":"n"})",
       "duplicate field `model` at line 1 column 50", ""},
      {R"(["talsk","u"])",
       "invalid length 1, expected struct variant DecisionSettings::Talsk with 2 elements at line 1 column 13",
       "invalid length 1, expected struct variant DecisionSettings::Talsk with 2 elements"},
      {"[]", "missing field `type` at line 1 column 2", "missing field `type`"},
      {"null", "invalid type: null, expected internally tagged enum DecisionSettings at line 1 column 4",
       "invalid type: null, expected internally tagged enum DecisionSettings"},
      {R"("talsk")",
       "invalid type: string \"talsk\", expected internally tagged enum DecisionSettings at line 1 column 7",
       "invalid type: string \"talsk\", expected internally tagged enum DecisionSettings"},
      // Malformed text anywhere in the object comes first: the object is read whole.
      {R"({"type":"talsk" "model":"m"})", "expected `,` or `}` at line 1 column 17", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<DecisionSettings>(c.json), c.from_text) << c.json;
    if (!c.from_value.empty()) {
      EXPECT_EQ(value_outcome<DecisionSettings>(ordered_json::parse(c.json)), c.from_value) << c.json;
    }
  }

  // Here the tag sits between the members, and both the one before it and the one after it must be
  // kept.
  auto t = read_json_text<DecisionSettings>(R"({"model":"m","type":"talsk","base_url":"u"})");
  ASSERT_TRUE(t);
  ASSERT_TRUE(std::holds_alternative<Talsk>(t->value));
  EXPECT_EQ(std::get<Talsk>(t->value).base_url, "u");
  EXPECT_EQ(std::get<Talsk>(t->value).model, "m");

  // An absent base_url and an explicit null must both leave the optional empty.
  for (const char* byok : {R"({"type":"byok","kind":"gemini","model":"g"})",
                           R"({"type":"byok","kind":"gemini","model":"g","base_url":null})"}) {
    auto g = read_json_text<GenerativeSettings>(byok);
    ASSERT_TRUE(g) << g.error().text();
    ASSERT_TRUE(std::holds_alternative<Byok>(g->value));
    EXPECT_EQ(std::get<Byok>(g->value).kind, ByokKind::gemini);
    EXPECT_FALSE(std::get<Byok>(g->value).base_url);
  }

  // Inside a record, positions stay those of the whole text.
  EXPECT_EQ(text_outcome<AiSettings>(R"({"decision":{"type":"talsk"},"generative":)" + D +
                                     R"(,"user_preferred_lang":"en"})"),
            "missing field `base_url` at line 1 column 28");
}

TEST(JsonReadRecords, FlatNestedMembersAndStrictVariants) {
  auto m = read_json_text<Message>(R"({"date_ms":7,"id":"m1","full_text":"hi"})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->body.full_text, "hi");
  EXPECT_EQ(m->body.date_ms, 7u);
  auto bare = read_json_value<Message>(ordered_json::parse(R"({"id":"m1"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->body.date_ms);
  EXPECT_EQ(text_outcome<Message>(R"({"id":"m1","date_ms":"x"})"),
            "invalid type: string \"x\", expected u64 at line 1 column 24");

  struct Case {
    std::string json;
    std::string from_text;
    std::string from_value;
  };
  // The expected list holds the members of the chosen alternative and leaves out mode. In the last
  // row column 37 is the closing quote of y.
  const Case cases[] = {
      {R"({"mode":"sameAsImap"})", "ok", "ok"},
      {R"({"password":"p","mode":"password"})", "ok", "ok"},
      {R"({"mode":"sameAsImap","x":1})", "unknown field `x`, there are no fields at line 1 column 24",
       "unknown field `x`, there are no fields"},
      {R"({"mode":"password","password":"p","y":1})",
       "unknown field `y`, expected `password` at line 1 column 37", "unknown field `y`, expected `password`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_outcome<SmtpSecret>(c.json), c.from_text) << c.json;
    EXPECT_EQ(value_outcome<SmtpSecret>(ordered_json::parse(c.json)), c.from_value) << c.json;
  }
}

TEST(JsonReadRecords, FreeValuesAndLists) {
  // The map repeats b: the later value 3 replaces 1 but keeps the first place. The list in pauses
  // mixes the object form and the array form of the same record.
  auto l = read_json_text<Loose>(
      R"({"map":{"b":1,"a":2,"b":3},"any":[1,-1,1.5,18446744073709551616,-0,"s",null],"pauses":[{"until":"1"},["2"]]})");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->map.value.dump(), R"({"b":3,"a":2})");
  ASSERT_EQ(l->any.size(), 7u);
  // Whole numbers without a sign are stored as unsigned, negative ones as signed.
  // 18446744073709551616 does not fit 64 bits and becomes a floating point number, as does -0,
  // since an integer has no negative zero.
  EXPECT_TRUE(l->any[0].is_number_unsigned());
  // is_number_integer is also true for unsigned numbers, so the second test is needed.
  EXPECT_TRUE(l->any[1].is_number_integer() && !l->any[1].is_number_unsigned());
  EXPECT_TRUE(l->any[2].is_number_float());
  EXPECT_TRUE(l->any[3].is_number_float());
  EXPECT_TRUE(l->any[4].is_number_float());
  ASSERT_EQ(l->pauses.size(), 2u);
  EXPECT_EQ(l->pauses[1].until, "2");

  EXPECT_EQ(text_outcome<Loose>(R"({"map":[1]})"), "invalid type: sequence, expected a map at line 1 column 7");
  EXPECT_EQ(value_outcome<Loose>(ordered_json::parse(R"({"map":[1]})")), "invalid type: sequence, expected a map");
  EXPECT_EQ(text_outcome<Loose>(R"({"pauses":[{"until":"1"},{}]})"), "missing field `until` at line 1 column 27");
  EXPECT_EQ(value_outcome<Loose>(ordered_json::parse(R"({"pauses":[{"until":"1"},{}]})")), "missing field `until`");
  EXPECT_EQ(text_outcome<Loose>(R"({"pauses":[{"until":"1"},]})"), "trailing comma at line 1 column 26");
}

TEST(JsonReadText, DepthBudget) {
  // The record takes one level; 126 more arrays make 127 open at once.
  auto nested = [](int n) { return R"({"any":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  EXPECT_EQ(text_outcome<Loose>(nested(126)), "ok");
  // The text before the arrays is 7 characters long, so the bracket that is refused, the 127th, is
  // at column 7 + 127 = 134.
  EXPECT_EQ(text_outcome<Loose>(nested(127)), "recursion limit exceeded at line 1 column 134");
  // Skipped members count against the same budget.
  std::string skipped = R"({"until":"x","z":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The text before the arrays is 17 characters here, which puts the refused bracket at 17 + 127 =
  // 144.
  EXPECT_EQ(text_outcome<Pause>(skipped), "recursion limit exceeded at line 1 column 144");
  EXPECT_TRUE(parse_json_text(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(parse_json_text(std::string(128, '[') + std::string(128, ']')).error().text(),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReadText, MalformedTextSentences) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Text that ends too soon is reported at its last character, so the column is 0 for empty input
  // and 3 for three spaces. A line feed starts the columns again: in the row with x on the second
  // line, two spaces, the name, the colon and a space put x at column 8. The invalid byte ff is
  // reported at the closing quote, column 3, and a control character at its own column. 1e999 is
  // an error because it exceeds the range of a double.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": x}", "expected value at line 2 column 8"},
      {"[\n1,\n\n2 3]", "expected `,` or `]` at line 4 column 3"},
  };
  for (const Case& c : cases) {
    auto r = parse_json_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonReadText, StringsAndNumbers) {
  auto v = parse_json_text(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\uD83D\uDE00", 1e-400, -0.0, 0.5e1, 1E2])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)[0], "a\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2].get<double>(), 0.0);
  // -0.0 compares equal to 0.0, so the sign bit itself has to be tested.
  EXPECT_TRUE(std::signbit((*v)[3].get<double>()));
  EXPECT_EQ((*v)[4].get<double>(), 5.0);
  EXPECT_EQ((*v)[5].get<double>(), 100.0);
  // A repeated member in a free object keeps its first place and the later value.
  EXPECT_EQ(parse_json_text(R"({"x":1,"y":2,"x":[3]})")->dump(), R"({"x":[3],"y":2})");
}

TEST(JsonReadForms, FoundValueAndShortestFloat) {
  struct Case {
    double value;
    const char* text;
  };
  // In these rows plain notation holds from 1e-5 up to 1e15, and the exponent form takes over at
  // 1e-6 and at 1e16. Whole numbers in plain form end in .0, so the text still reads as floating
  // point and not as an integer.
  const Case floats[] = {
      {2.0, "2.0"},       {0.1, "0.1"},       {-0.0, "-0.0"},
      {1e100, "1e100"},   {1.5e-7, "1.5e-7"}, {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {123.456, "123.456"}, {1e-5, "0.00001"},
      {1e-6, "1e-6"},     {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const Case& c : floats) EXPECT_EQ(format_shortest_double(c.value), c.text) << c.text;

  EXPECT_EQ(quote_text("a\"b\\c\nd\x01"), R"("a\"b\\c\nd\u{1}")");
  // The string that was found is escaped inside the error sentence as well, so a line feed in the
  // input cannot break the sentence in two.
  EXPECT_EQ(value_outcome<Pause>(ordered_json("q\"\n")), R"(invalid type: string "q\"\n", expected struct Pause)");
}

}  // namespace
}  // namespace pellacrest::core

namespace pellacrest::core {
namespace {

// Damaged documents: the tokenizer accepts exactly what a conforming parser accepts, and
// what it accepts it reads to the same value.
TEST(JsonReadText, AgreesWithNlohmannOnDamagedText) {
  // Starts from a valid document with nested arrays and objects, escapes, a surrogate pair and
  // several number forms, so that the edits can damage each of these.
  const std::string seed =
      R"({"a":[1,-2,3.5e2,true,false,null],"b":{"c":"d\n\u00e9\uD83D\uDE00","e":[]},"f":-0.25,"g":"x"})";
  // A fixed start value makes each run produce the same 4000 texts, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2 to the power 32. The low bits of such a generator repeat
    // after short periods, so the result drops eight of them.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // Chiefly characters with a meaning in JSON, so that some edits leave valid text, plus a control
  // byte and two bytes that can break the UTF-8.
  const std::string alphabet = "{}[]:,\"\\-+.eE0123456789truefalsnul \t\n\x01\xc3\xff";
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(next() % 3);
    // One to three edits are made. The test for empty text keeps next() % text.size() from
    // dividing by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = next() % text.size();
      char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, c); break;
      }
    }
    auto ours = parse_json_text(text);
    // accept only reports whether the text is valid and does not throw, unlike parse, which is
    // called further down only after both sides have accepted the text.
    bool theirs = ordered_json::accept(text);
    ASSERT_EQ(ours.has_value(), theirs) << text << " -> " << (ours ? "ok" : ours.error().text());
    if (ours) {
      ++accepted;
      EXPECT_EQ(*ours, ordered_json::parse(text)) << text;
    }
  }
  // If nearly every text were refused, the comparison of values above would hardly run and the
  // test would prove little.
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace pellacrest::core
