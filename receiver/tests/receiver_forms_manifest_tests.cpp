// Sink-open payload, manifest and meta checks, and the document check filter.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "receiver/types/manifest.hpp"

namespace pellacrest::receiver {
namespace {

using nlohmann::ordered_json;

// Checks that a sink-open payload is accepted or refused with the expected code, and that document
// check lists are kept, dropped or rewritten for the sidecar. The payload tests read one valid
// fixture through this loader, alter a copy, and compare the text that code_of makes of the
// parser's answer. The fixture has to pass unaltered, so a refusal can be put down to the change a
// test made. A fixture that cannot be opened yields empty text, and parsing that throws. The
// document check tests mostly work on lists built in memory, and one case joins both sides by
// putting a bad list into a payload.
ordered_json load(const std::string& name) {
  std::ifstream in(std::string(PELLACREST_TEST_DATA) + "/receiver/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ordered_json::parse(ss.str());
}

// Marks a removal in Change::value. The text is not valid JSON, so it cannot collide with a
// replacement value, which has to parse.
const char* kRemove = "<remove>";

// One edit to a payload, addressed by JSON pointer. A string value needs its own JSON quotes
// inside the C++ literal: "\"1\"" stores the text 1, while "2" stores the number 2.
struct Change {
  std::string pointer;
  std::string value;  // JSON text, or kRemove
};

// Takes doc by value, so the caller's base stays as loaded, and applies the changes in order. A
// removal finds the parent and erases by key, which works for object members but throws when the
// parent is an array. A replacement creates the member if it is absent, so a mistyped name adds a
// member instead of failing.
ordered_json with(ordered_json doc, const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    ordered_json::json_pointer p(c.pointer);
    // The std::string on the left makes this a comparison of characters, not of pointers.
    if (c.value == kRemove)
      doc[p.parent_pointer()].erase(p.back());
    else
      doc[p] = ordered_json::parse(c.value);
  }
  return doc;
}

// Folds the parser's result into one string, so tests compare acceptance and refusal in the same
// way. "ok" is this helper's own word for success; on failure the text is the code the parser
// gave.
std::string code_of(const ordered_json& payload) {
  auto r = receiver_sink_open_parse(payload);
  return r ? "ok" : r.error();
}

// Guards the premise of the other payload tests: if the fixture itself were refused, a row that
// changes one member could report the fixture's fault instead of its own.
TEST(ReceiverSinkOpen, ValidPayloadPasses) {
  EXPECT_EQ(code_of(load("sink_open_valid.json")), "ok");
}

// A row of the refusal table: what identifies it in a failure message, and code is the exact text
// expected once changes are applied to the valid fixture.
struct RefusalCase {
  const char* what;
  std::vector<Change> changes;
  std::string code;
};

// Runs each row on a fresh copy of the valid fixture, so one row cannot affect the next. Many
// members have two codes: a missing member or a wrong type gives the JSON name, a value out of
// bounds gives another spelling. For totalBytes the text "300" gives invalid_totalBytes, while
// 53687091201, which is 50 * 1024^3 + 1, gives invalid_total_bytes. Others, such as dir and
// attempt, use one code for both kinds.
TEST(ReceiverSinkOpen, EveryRefusalGivesItsCode) {
  const ordered_json base = load("sink_open_valid.json");
  // A 26-character body that differs from the one in the lower-case replyTo row just by its final
  // capital, so the row that uses it tests the sh_ prefix.
  const std::string crock = "01HZY3K5M8Q2R7T9V0W4X6YBCD";
  // Some rows also pin the order of the checks. A file size of 53687091201 breaks the sum as well,
  // yet the answer is invalid_file_size and not inconsistent_manifest. The code invalid_xfer is
  // shared: it stands for a missing or non-text outer xfer and for a malformed one in the
  // manifest, while an outer text of bad length gives invalid_outer_xfer.
  const RefusalCase cases[] = {
      // envelope
      {"v as text", {{"/v", "\"1\""}}, "invalid_version"},
      {"v missing", {{"/v", kRemove}}, "invalid_version"},
      {"v 2", {{"/v", "2"}}, "invalid_version"},
      {"outer xfer missing", {{"/xfer", kRemove}}, "invalid_xfer"},
      {"outer xfer number", {{"/xfer", "5"}}, "invalid_xfer"},
      {"outer xfer empty", {{"/xfer", "\"\""}}, "invalid_outer_xfer"},
      {"outer xfer 65", {{"/xfer", "\"" + std::string(65, 'x') + "\""}}, "invalid_outer_xfer"},
      {"dir missing", {{"/dir", kRemove}}, "invalid_dir"},
      {"dir empty", {{"/dir", "\"\""}}, "invalid_dir"},
      {"dir 1025", {{"/dir", "\"" + std::string(1025, 'd') + "\""}}, "invalid_dir"},
      {"manifest missing", {{"/manifest", kRemove}}, "invalid_manifest"},
      {"manifest array", {{"/manifest", "[]"}}, "invalid_manifest"},
      {"meta missing", {{"/meta", kRemove}}, "invalid_meta"},
      {"meta text", {{"/meta", "\"x\""}}, "invalid_meta"},
      // manifest members
      {"t missing", {{"/manifest/t", kRemove}}, "invalid_t"},
      {"t other", {{"/manifest/t", "\"xfer.accept\""}}, "invalid_manifest_type"},
      {"xfer lower case", {{"/manifest/xfer", "\"xf_01hzy3k5m8q2r7t9v0w4x6ybcd\""}}, "invalid_xfer"},
      {"xfer with I", {{"/manifest/xfer", "\"xf_I1HZY3K5M8Q2R7T9V0W4X6YBCD\""}}, "invalid_xfer"},
      {"xfer 25", {{"/manifest/xfer", "\"xf_1HZY3K5M8Q2R7T9V0W4X6YBCD\""}}, "invalid_xfer"},
      {"attempt missing", {{"/manifest/attempt", kRemove}}, "invalid_attempt"},
      {"attempt negative", {{"/manifest/attempt", "-1"}}, "invalid_attempt"},
      {"attempt 65", {{"/manifest/attempt", "65"}}, "invalid_attempt"},
      {"attempt 1.5", {{"/manifest/attempt", "1.5"}}, "invalid_attempt"},
      {"salt 42", {{"/manifest/salt", "\"q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4\""}}, "invalid_salt"},
      {"salt padded", {{"/manifest/salt", "\"q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4=\""}}, "invalid_salt"},
      {"salt missing", {{"/manifest/salt", kRemove}}, "invalid_salt"},
      {"kind other", {{"/manifest/kind", "\"document\""}}, "invalid_kind"},
      {"kind missing", {{"/manifest/kind", kRemove}}, "invalid_kind"},
      {"totalBytes missing", {{"/manifest/totalBytes", kRemove}}, "invalid_totalBytes"},
      {"totalBytes text", {{"/manifest/totalBytes", "\"300\""}}, "invalid_totalBytes"},
      {"totalBytes above 50 GiB", {{"/manifest/totalBytes", "53687091201"}}, "invalid_total_bytes"},
      {"caption null", {{"/manifest/caption", "null"}}, "invalid_caption"},
      {"caption 501", {{"/manifest/caption", "\"" + std::string(501, 'c') + "\""}}, "invalid_caption"},
      {"card broken", {{"/manifest/card", "{\"t\": \"generic\", \"v\": 1}"}}, "invalid_card"},
      {"card not object", {{"/manifest/card", "[]"}}, "invalid_card"},
      {"expiresAt fraction", {{"/manifest/expiresAt", "1.5"}}, "invalid_expiresAt"},
      {"expiresAt null", {{"/manifest/expiresAt", "null"}}, "invalid_expiresAt"},
      {"replyTo number", {{"/manifest/replyTo", "7"}}, "invalid_replyTo"},
      {"replyTo lower case", {{"/manifest/replyTo", "\"ms_01HZY3K5M8Q2R7T9V0W4X6YBCd\""}}, "invalid_reply_to"},
      {"replyTo other prefix", {{"/manifest/replyTo", "\"sh_" + crock + "\""}}, "invalid_reply_to"},
      {"preview empty", {{"/manifest/preview", "\"\""}}, "invalid_preview"},
      {"preview plus", {{"/manifest/preview", "\"ab+c\""}}, "invalid_preview"},
      {"preview 8193", {{"/manifest/preview", "\"" + std::string(8193, 'A') + "\""}}, "invalid_preview"},
      {"waveform short", {{"/manifest/waveform", "[1, 2]"}}, "invalid_waveform"},
      {"origin text", {{"/manifest/origin", "\"dv\""}}, "invalid_origin"},
      {"origin device missing", {{"/manifest/origin/device", kRemove}}, "invalid_device"},
      {"origin share missing", {{"/manifest/origin/share", kRemove}}, "invalid_share"},
      {"origin device 21", {{"/manifest/origin/device", "\"dv_AbCdEfGhIjKlMnOpQrStU\""}}, "invalid_origin"},
      {"origin share b64", {{"/manifest/origin/share", "\"sh_AbCdEfGhIjKlMnOpQrStUv\""}}, "invalid_origin"},
      {"files missing", {{"/manifest/files", kRemove}}, "invalid_files"},
      {"files object", {{"/manifest/files", "{}"}}, "invalid_files"},
      {"files empty", {{"/manifest/files", "[]"}}, "invalid_file_count"},
      // file entries
      {"entry not object", {{"/manifest/files/0", "7"}}, "invalid_file"},
      {"i missing", {{"/manifest/files/0/i", kRemove}}, "invalid_i"},
      {"i repeated", {{"/manifest/files/1/i", "1"}}, "invalid_file_index"},
      {"i beyond count", {{"/manifest/files/0/i", "2"}}, "invalid_file_index"},
      {"i 200", {{"/manifest/files/0/i", "200"}}, "invalid_file_index"},
      {"name missing", {{"/manifest/files/0/name", kRemove}}, "invalid_name"},
      {"name empty", {{"/manifest/files/0/name", "\"\""}}, "invalid_file_name"},
      {"name 256", {{"/manifest/files/0/name", "\"" + std::string(256, 'n') + "\""}}, "invalid_file_name"},
      {"size missing", {{"/manifest/files/0/size", kRemove}}, "invalid_size"},
      {"size above 50 GiB", {{"/manifest/files/0/size", "53687091201"}}, "invalid_file_size"},
      {"mime missing", {{"/manifest/files/0/mime", kRemove}}, "invalid_mime"},
      {"mime 81", {{"/manifest/files/0/mime", "\"" + std::string(81, 'm') + "\""}}, "invalid_file_mime"},
      {"segments missing", {{"/manifest/files/0/segments", kRemove}}, "invalid_segments"},
      {"segments negative", {{"/manifest/files/0/segments", "-1"}}, "invalid_segments"},
      {"lastModified text", {{"/manifest/files/1/lastModified", "\"x\""}}, "invalid_lastModified"},
      {"durationMs 1.5", {{"/manifest/files/1/durationMs", "1.5"}}, "invalid_durationMs"},
      {"durationMs 0", {{"/manifest/files/1/durationMs", "0"}}, "invalid_duration_ms"},
      {"durationMs 300001", {{"/manifest/files/1/durationMs", "300001"}}, "invalid_duration_ms"},
      {"mediaMs text", {{"/manifest/files/1/mediaMs", "\"1\""}}, "invalid_mediaMs"},
      {"mediaMs 86400001", {{"/manifest/files/1/mediaMs", "86400001"}}, "invalid_media_ms"},
      {"width 0", {{"/manifest/files/0/width", "0"}}, "invalid_width"},
      {"width fraction", {{"/manifest/files/0/width", "2.5"}}, "invalid_width"},
      {"height 16385", {{"/manifest/files/0/height", "16385"}}, "invalid_height"},
      {"sum one short", {{"/manifest/totalBytes", "299"}}, "inconsistent_manifest"},
      // meta
      {"session 65", {{"/meta/session", "\"" + std::string(65, 's') + "\""}}, "invalid_session"},
      {"reqId number", {{"/meta/reqId", "1"}}, "invalid_reqId"},
      {"entry null", {{"/meta/entry", "null"}}, "invalid_entry"},
      {"link text", {{"/meta/link", "\"l\""}}, "invalid_link"},
      {"link id number", {{"/meta/link/id", "1"}}, "invalid_id"},
      {"link id 65", {{"/meta/link/id", "\"" + std::string(65, 'i') + "\""}}, "invalid_link_id"},
      {"link label number", {{"/meta/link/label", "1"}}, "invalid_label"},
      {"link label 81", {{"/meta/link/label", "\"" + std::string(81, 'l') + "\""}}, "invalid_link_label"},
      {"room null", {{"/meta/room", "null"}}, "invalid_room"},
      {"room id missing", {{"/meta/room/id", kRemove}}, "invalid_id"},
      {"room id 65", {{"/meta/room/id", "\"" + std::string(65, 'r') + "\""}}, "invalid_room_id"},
      {"room name missing", {{"/meta/room/name", kRemove}}, "invalid_name"},
      {"room name 65", {{"/meta/room/name", "\"" + std::string(65, 'r') + "\""}}, "invalid_room_name"},
      {"sender array", {{"/meta/sender", "[]"}}, "invalid_sender"},
      {"sender device number", {{"/meta/sender/device", "1"}}, "invalid_device"},
      {"sender pf 65", {{"/meta/sender/pf", "\"" + std::string(65, 'p') + "\""}}, "invalid_sender_pf"},
      {"sender form 33", {{"/meta/sender/form", "\"" + std::string(33, 'f') + "\""}}, "invalid_sender_form"},
      {"sender verified 33", {{"/meta/sender/verified", "\"" + std::string(33, 'v') + "\""}}, "invalid_sender_verified"},
      {"card array", {{"/meta/card", "[]"}}, "invalid_card"},
  };
  // EXPECT lets the loop continue after a mismatch, so one run reports every wrong row by its what
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(with(base, c.changes)), c.code) << c.what;
  }
}

// Bounds the engine measures in UTF-16 units: a character outside the BMP counts 2.
TEST(ReceiverSinkOpen, LengthsCountUtf16Units) {
  const ordered_json base = load("sink_open_valid.json");
  // Four UTF-8 bytes, one code point and two UTF-16 units, so the three ways of counting give
  // different lengths.
  std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  auto name_of = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += emoji;
    return s;
  };
  auto payload = base;
  // 127 characters make 254 units and pass although they take 508 bytes, whereas the table refuses
  // a name of 256 ASCII letters. A count of bytes could not give both answers.
  payload["manifest"]["files"][0]["name"] = name_of(127);
  EXPECT_EQ(code_of(payload), "ok");
  // 128 characters make 256 units and are refused, though a count of code points would see a
  // length of 128.
  payload["manifest"]["files"][0]["name"] = name_of(128);
  EXPECT_EQ(code_of(payload), "invalid_file_name");
  // Starts again from the valid fixture; otherwise the overlong file name would still be present
  // and could answer in place of the room name.
  payload = base;
  payload["meta"]["room"]["name"] = name_of(32);
  EXPECT_EQ(code_of(payload), "ok");
  // 32 characters fill 64 units exactly, so one more ASCII letter makes 65 and crosses the bound.
  payload["meta"]["room"]["name"] = name_of(32) + "x";
  EXPECT_EQ(code_of(payload), "invalid_room_name");
  payload = base;
  // 80 is the last length accepted for a label; the refusal table shows 81 failing.
  payload["meta"]["link"]["label"] = std::string(80, 'a');
  payload["meta"]["link"]["template"] = std::string(5000, 't');  // never bounded
  EXPECT_EQ(code_of(payload), "ok");
}

// A float with a whole value counts as an integer for v and attempt, so 1.0 and 64.0 pass where an
// attempt of 1.5 is refused. Waveform elements are stricter and need the integer form.
TEST(ReceiverSinkOpen, WholeNumbersAndWaveform) {
  const ordered_json base = load("sink_open_valid.json");
  auto payload = base;
  payload["v"] = 1.0;
  payload["manifest"]["attempt"] = 64.0;
  EXPECT_EQ(code_of(payload), "ok");

  ordered_json wave = ordered_json::array();
  // Builds exactly 64 elements, 0 to 62 followed by 255, so both ends of the accepted range are
  // covered.
  for (int i = 0; i < 64; ++i) wave.push_back(i == 63 ? 255 : i);
  payload["manifest"]["waveform"] = wave;
  EXPECT_EQ(code_of(payload), "ok");
  // 256 and -1 lie just outside the range, and 12.0 is refused for its float form although its
  // value would fit. Each sits at index 10 of a wave that has already passed, so a single bad
  // element refuses the payload.
  for (const char* bad : {"256", "-1", "12.0", "\"1\"", "null"}) {
    // A new copy for each round keeps wave itself valid, which the length check after the loop
    // depends on.
    auto w = wave;
    w[10] = ordered_json::parse(bad);
    payload["manifest"]["waveform"] = w;
    EXPECT_EQ(code_of(payload), "invalid_waveform") << bad;
  }
  // Now 65 elements, all in range, so the length alone is wrong.
  wave.push_back(1);
  payload["manifest"]["waveform"] = wave;
  EXPECT_EQ(code_of(payload), "invalid_waveform");
}

// The i members need not follow array order: 2, 0, 1 is accepted because the values are distinct
// and below the count of three. The sizes add up to 3 * 10 = 30, which is the total given.
TEST(ReceiverSinkOpen, IndexesInAnyOrderAndAfterEveryEntryTheSum) {
  auto payload = load("sink_open_valid.json");
  ordered_json files = ordered_json::array();
  // The nested braces become a JSON object because each inner pair starts with a string. The empty
  // mime is an accepted value.
  for (int i : {2, 0, 1}) files.push_back({{"i", i}, {"name", "f"}, {"size", 10}, {"mime", ""}, {"segments", 1}});
  payload["manifest"]["files"] = files;
  payload["manifest"]["totalBytes"] = 30;
  EXPECT_EQ(code_of(payload), "ok");
  // A broken later entry wins over the wrong total: the sum is compared last.
  payload["manifest"]["totalBytes"] = 29;
  // Array position 2 holds the entry whose i is 1. With a total of 29 against 30 there are two
  // faults, and the mime code shows which is met first.
  payload["manifest"]["files"][2]["mime"] = std::string(81, 'm');
  EXPECT_EQ(code_of(payload), "invalid_file_mime");
}

// Places the limit at 200 files. In both halves totalBytes equals the number of one-byte files, so
// a wrong sum cannot cause the refusal.
TEST(ReceiverSinkOpen, ManyFiles) {
  auto payload = load("sink_open_valid.json");
  ordered_json files = ordered_json::array();
  for (int i = 0; i < 201; ++i) files.push_back({{"i", i}, {"name", "f"}, {"size", 1}, {"mime", ""}, {"segments", 1}});
  payload["manifest"]["files"] = files;
  payload["manifest"]["totalBytes"] = 201;
  EXPECT_EQ(code_of(payload), "invalid_file_count");
  // Drops the entry with i 200, leaving indexes 0 to 199 for 200 files, so the index rule still
  // holds.
  files.erase(files.size() - 1);
  // The payload holds its own copy of files, so the shortened list has to be assigned again.
  payload["manifest"]["files"] = files;
  payload["manifest"]["totalBytes"] = 200;
  EXPECT_EQ(code_of(payload), "ok");
}

// The filter is all or nothing: one bad entry discards the good ones beside it, and the caller
// gets an empty result instead of a shortened list.
TEST(ReceiverDocChecks, KeepsOrDropsTheWholeList) {
  // The entries sit at accepted extremes: f 199, pg 9999, six codes, a two-digit item with p and
  // two digits. They also show that an unknown member is ignored and that an empty code list is
  // allowed.
  const ordered_json good = ordered_json::parse(R"([
    {"f": 0, "slot": "1.f", "ty": "pp", "lv": "ok", "pg": 9999, "c": ["blur", "glare", "dark", "fill", "skew", "pages"], "m": "digits"},
    {"f": 199, "slot": "12.p34", "lv": "nocheck"},
    {"f": 3, "slot": "0", "lv": "skip", "unknown": {"x": [1]}},
    {"f": 4, "slot": "2.b", "lv": "warn", "c": []}
  ])");
  auto kept = doc_checks_filter(&good);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 4u);
  EXPECT_EQ((*kept)[1].f, 199u);
  // A null pointer is a permitted input and gives the same empty result as a refused list.
  EXPECT_FALSE(doc_checks_filter(nullptr));

  const std::pair<const char*, const char*> bad_entries[] = {
      {"level outside the four", R"({"f": 0, "lv": "good"})"},
      {"f 200", R"({"f": 200, "lv": "ok"})"},
      {"pg 10000", R"({"f": 0, "lv": "ok", "pg": 10000})"},
      {"seven codes", R"({"f": 0, "lv": "ok", "c": ["blur","blur","blur","blur","blur","blur","blur"]})"},
      {"unknown code", R"({"f": 0, "lv": "ok", "c": ["fuzzy"]})"},
      {"three-digit item", R"({"f": 0, "lv": "ok", "slot": "123"})"},
      {"suffix x", R"({"f": 0, "lv": "ok", "slot": "1.x"})"},
      {"p without digits", R"({"f": 0, "lv": "ok", "slot": "1.p"})"},
      {"p with three digits", R"({"f": 0, "lv": "ok", "slot": "1.p123"})"},
      {"f with digits", R"({"f": 0, "lv": "ok", "slot": "1.f2"})"},
      {"empty after dot", R"({"f": 0, "lv": "ok", "slot": "1."})"},
      {"unknown type", R"({"f": 0, "lv": "ok", "ty": "xx"})"},
      {"unknown mrz", R"({"f": 0, "lv": "ok", "m": "bad"})"},
      {"f as text", R"({"f": "0", "lv": "ok"})"},
      {"lv missing", R"({"f": 0})"},
      {"pg fraction", R"({"f": 0, "lv": "ok", "pg": 1.5})"},
  };
  for (const auto& [what, entry] : bad_entries) {
    // Each bad entry joins a fresh copy of the four good ones, so an empty result is due to that
    // entry and not to one left over from an earlier round.
    ordered_json list = good;
    list.push_back(ordered_json::parse(entry));
    EXPECT_FALSE(doc_checks_filter(&list)) << what;
  }
  ordered_json not_list = ordered_json::object();
  EXPECT_FALSE(doc_checks_filter(&not_list));
  ordered_json many = ordered_json::array();
  // The entries all carry f 0, so several checks may refer to the same file. They also show that f
  // and lv are enough: 201 entries are refused for their number, and 200 are kept.
  for (int i = 0; i < 201; ++i) many.push_back({{"f", 0}, {"lv", "ok"}});
  EXPECT_FALSE(doc_checks_filter(&many));
  many.erase(200);
  EXPECT_TRUE(doc_checks_filter(&many));

  // A broken docs list never refuses the transfer.
  auto payload = load("sink_open_valid.json");
  // The filter would drop this value, but the payload parser does not turn it into a refusal code.
  payload["manifest"]["docs"] = "broken";
  EXPECT_EQ(code_of(payload), "ok");
}

// Maps the short wire names to long ones, for example lv to level and pg to pages, and adds v. The
// file index f is set to 2 but does not appear in the output.
TEST(ReceiverDocChecks, LongFormForTheSidecar) {
  DocWireEntryDto e;
  e.f = 2;
  e.lv = "warn";
  // The comparison is on dumped text, so member order counts too. Unset members are left out,
  // except codes, which is written as an empty array.
  EXPECT_EQ(sidecar_checks_to_json(doc_checks_to_sidecar(e)).dump(),
            R"({"v":1,"level":"warn","codes":[]})");
  e.ty = "id";
  e.slot = "1.b";
  e.c = std::vector<std::string>{"glare"};
  e.m = "ok";
  e.pg = 2;
  EXPECT_EQ(sidecar_checks_to_json(doc_checks_to_sidecar(e)).dump(),
            R"({"v":1,"type":"id","slot":"1.b","level":"warn","codes":["glare"],"mrz":"ok","pages":2})");
}

}  // namespace
}  // namespace pellacrest::receiver
