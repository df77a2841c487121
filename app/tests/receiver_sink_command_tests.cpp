// The engine's sink commands through the headless dispatcher, as the page "receiver-engine"
// calls them, and the sink-open record reader on its own.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/receiver_sink.hpp"
#include "receiver/types/sink_open.hpp"
#include "app/tests/dispatch_test_support.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "core/encoding.hpp"
#include "core/sha256_stream.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::HeadlessApp;
using platform::desktop::RawBody;
using receiver::ReceiverState;
using Headers = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Window label under which the fixture's helpers make their calls. Access to a command is granted
// per label, so a call from "main" needs a rig built with other grants.
constexpr std::string_view kEngine = "receiver-engine";

// Parses the data file anew on each call, so a test can edit its copy without changing what the
// next test or table row starts from. The record tests rely on its contents: two files that add up
// to 300 bytes.
Json valid_payload() {
  return Json::parse(receiver::testing::slurp(fs::path(PELLACREST_SOURCE_DIR) / "receiver/tests/data/receiver/sink_open_valid.json"));
}

// A payload for files of these sizes, received into `dir`.
Json payload_for(const std::vector<std::pair<std::string, std::uint64_t>>& files, const fs::path& dir) {
  // Starts from the valid payload and replaces just the directory, the file list and the total, so
  // the sink tests still send a sender, origin and meta that pass the record's checks.
  Json p = valid_payload();
  p["dir"] = dir.string();
  Json& m = p["manifest"];
  // The docs entries point at files by index and describe the data file's own list, so they go
  // before that list is replaced.
  m.erase("docs");
  m["files"] = Json::array();
  std::uint64_t total = 0;
  // Indexes run from 0 in list order. The tests use the same numbers as the x-file header and the
  // `file` argument.
  for (std::size_t i = 0; i < files.size(); ++i) {
    m["files"].push_back(Json{{"i", i}, {"name", files[i].first}, {"size", files[i].second}, {"mime", "text/plain"},
                              {"segments", 1}});
    total += files[i].second;
  }
  // Recomputed because a total that differs from the sum of the sizes is refused as
  // "inconsistent_manifest". For files of 5 and 7 bytes it becomes 12.
  m["totalBytes"] = total;
  return p;
}

// All three values are text rather than numbers, which lets a test send spellings such as "+7",
// "-1" or an empty string exactly as a page could.
Headers write_headers(std::string sink, std::string file, std::string offset) {
  return {{"x-sink-id", std::move(sink)}, {"x-file", std::move(file)}, {"x-offset", std::move(offset)}};
}

// Joins the receiver rig with a dispatcher that has the command bodies registered. No receiver is
// managed at first: a test that wants working sinks calls with_receiver() itself, and one that
// leaves it out sees how the commands answer without that state.
class SinkCommandTest : public receiver::testing::ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    // Bodies are registered per rig. A test that builds a second DispatchRig has to register them
    // there as well.
    register_command_bodies(rig_.registry);
  }
  // Starts a receiver and files it under the key by which the commands find it. Without this step
  // they answer "unavailable".
  void with_receiver() { rig_.app->manage<ReceiverState>(std::string(kReceiverStateKey), start()); }
  // A directory below the save folder, as opening a sink demands. It is just a path here; nothing
  // is created until a sink is opened.
  fs::path session() const { return save_dir() / "2026-03" / "Direct" / "2026-03-07 14.05 Visitor"; }

  HeadlessApp::Outcome call(std::string command, Json args) { return rig_.call(std::string(kEngine), command, args); }
  // A chunk travels as a raw body while its sink, file and offset travel as headers, so the call
  // goes through invoke() and not through the JSON helper above. The bytes are copied into the
  // body.
  HeadlessApp::Outcome write(Headers headers, std::string_view bytes) {
    RawBody body{{bytes.begin(), bytes.end()}, {}};
    return wait(rig_.app->invoke(std::string(kEngine), "receiver_sink_write", body, std::move(headers)));
  }
  // Same command and headers but with a JSON body, which gets a test to the check on the kind of
  // body.
  HeadlessApp::Outcome write_json(Headers headers) {
    return wait(rig_.app->invoke(std::string(kEngine), "receiver_sink_write", Json::object(), std::move(headers)));
  }
  // Bounds the wait, so a command that never answers gives an unresolved "timed out" after ten
  // seconds and the run does not hang. The future is read once, and not before it is ready.
  static HeadlessApp::Outcome wait(std::future<HeadlessApp::Outcome> f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "timed out"};
    return f.get();
  }

  testing::DispatchRig rig_;
};

// Each row pairs a header text with the number it must give, or with nothing when it must be
// refused. One leading plus and leading zeros are accepted, so "+7" and "007" both give 7; a
// minus, a space on either side, a second plus or a hex prefix is not.
TEST(SinkHeaderU64, ReadsUnsignedDecimalsOnly) {
  // The largest 64-bit value, 2^64 - 1. The row ending in 616 is one more and must be refused, not
  // wrapped round to 0.
  const std::string max = "18446744073709551615";
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0}, {"+7", 7}, {"007", 7}, {max, UINT64_MAX},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
      {" 7", std::nullopt}, {"7 ", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"0x10", std::nullopt}, {"++7", std::nullopt}};
  for (const auto& [value, want] : cases) {
    auto got = sink_header_u64({{"x-offset", value}}, "x-offset");
    if (want) {
      EXPECT_EQ(got, *want) << value;
    } else {
      EXPECT_EQ(got.error(), "missing or invalid header x-offset") << value;
    }
  }
  EXPECT_EQ(sink_header_u64({{"X-Offset", "5"}}, "x-offset"), 5u) << "names compare without case";
  // An absent header gives the same message as a malformed one, so a caller cannot tell the two
  // apart by the text.
  EXPECT_EQ(sink_header_u64({}, "x-file").error(), "missing or invalid header x-file");
}

// The record's checks in their order: each row breaks the valid payload in one or two places;
// with two, the one checked first is the reason.
TEST(SinkOpenRecord, FailuresComeInCheckOrder) {
  using Edit = std::function<void(Json&)>;
  // One edit to a fresh payload and the reason it must produce; `what` names the row when an
  // expectation fails.
  struct Case {
    const char* what;
    Edit edit;
    std::string reason;  // a trailing '*' matches a prefix
  };
  // The explicit reference return type matters: with plain auto the lambda would return a copy and
  // the edits made through it would be lost. The same holds for file0 below.
  auto m = [](Json& p) -> Json& { return p["manifest"]; };
  auto file0 = [](Json& p) -> Json& { return p["manifest"]["files"][0]; };
  // Several rows sit one step past a limit: 53687091201 is 50 * 1024^3 + 1. The rows near the end
  // show a second stage. A size of 200.5 fails the value checks as "invalid_size", while 200.0 is
  // a whole number, passes them and fails later, when the typed record is read, as "invalid
  // manifest: ...". `bytes` counts as another spelling of `size`, so giving both is a duplicate
  // field.
  const std::vector<Case> cases = {
      {"not an object", [](Json& p) { p = Json::array(); }, "invalid_sink_open"},
      {"no v", [](Json& p) { p.erase("v"); }, "invalid_version"},
      {"v 2 before a missing xfer", [](Json& p) { p["v"] = 2; p.erase("xfer"); }, "invalid_version"},
      {"outer xfer not text", [](Json& p) { p["xfer"] = 5; }, "invalid_xfer"},
      {"outer xfer empty before a bad dir", [](Json& p) { p["xfer"] = ""; p["dir"] = 1; }, "invalid_outer_xfer"},
      {"dir empty", [](Json& p) { p["dir"] = ""; }, "invalid_dir"},
      {"no manifest", [](Json& p) { p.erase("manifest"); }, "invalid_manifest"},
      {"manifest not an object", [](Json& p) { p["manifest"] = "x"; }, "invalid_manifest"},
      {"no t", [&](Json& p) { m(p).erase("t"); }, "invalid_t"},
      {"wrong t", [&](Json& p) { m(p)["t"] = "xfer.accept"; }, "invalid_manifest_type"},
      {"manifest xfer shape", [&](Json& p) { m(p)["xfer"] = "xf_short"; }, "invalid_xfer"},
      {"attempt 65", [&](Json& p) { m(p)["attempt"] = 65; }, "invalid_attempt"},
      {"salt 42 characters", [&](Json& p) { m(p)["salt"] = std::string(42, 'a'); }, "invalid_salt"},
      {"kind before a bad meta", [&](Json& p) { m(p)["kind"] = "movie"; p["meta"] = 1; }, "invalid_kind"},
      {"totalBytes fractional", [&](Json& p) { m(p)["totalBytes"] = 300.5; }, "invalid_totalBytes"},
      {"totalBytes over 50 GiB", [&](Json& p) { m(p)["totalBytes"] = 53687091201ULL; }, "invalid_total_bytes"},
      {"caption 501", [&](Json& p) { m(p)["caption"] = std::string(501, 'c'); }, "invalid_caption"},
      {"replyTo prefix", [&](Json& p) { m(p)["replyTo"] = "zz_01HZY3K5M8Q2R7T9V0W4X6YBCD"; }, "invalid_reply_to"},
      {"waveform of 63", [&](Json& p) { m(p)["waveform"] = Json(std::vector<int>(63, 1)); }, "invalid_waveform"},
      {"origin device absent", [&](Json& p) { m(p)["origin"].erase("device"); }, "invalid_device"},
      {"files empty", [&](Json& p) { m(p)["files"] = Json::array(); }, "invalid_file_count"},
      {"file not an object", [&](Json& p) { m(p)["files"][0] = 1; }, "invalid_file"},
      {"index repeated", [&](Json& p) { m(p)["files"][1]["i"] = 1; }, "invalid_file_index"},
      {"name empty", [&](Json& p) { file0(p)["name"] = ""; }, "invalid_file_name"},
      {"size fractional", [&](Json& p) { file0(p)["size"] = 200.5; }, "invalid_size"},
      {"mime 81", [&](Json& p) { file0(p)["mime"] = std::string(81, 'm'); }, "invalid_file_mime"},
      {"width 0", [&](Json& p) { file0(p)["width"] = 0; }, "invalid_width"},
      {"sizes do not add up", [&](Json& p) { m(p)["totalBytes"] = 301; }, "inconsistent_manifest"},
      {"no meta", [](Json& p) { p.erase("meta"); }, "invalid_meta"},
      {"room without name", [](Json& p) { p["meta"]["room"].erase("name"); }, "invalid_name"},
      {"sender pf too long", [](Json& p) { p["meta"]["sender"]["pf"] = std::string(65, 'p'); }, "invalid_sender_pf"},
      {"size 200.0", [&](Json& p) { file0(p)["size"] = 200.0; }, "invalid manifest: *"},
      {"i 1.0", [&](Json& p) { file0(p)["i"] = 1.0; }, "invalid manifest: *"},
      {"size and bytes", [&](Json& p) { file0(p)["bytes"] = 200; }, "invalid manifest: duplicate field `size`"},
      {"template not text", [](Json& p) { p["meta"]["link"]["template"] = 5; }, "invalid meta: *"},
  };
  for (const Case& c : cases) {
    // Each row gets its own payload, so an earlier row's damage cannot be what fails a later one.
    Json payload = valid_payload();
    c.edit(payload);
    auto read = receiver::sink_open_record_read(payload);
    // Has to be an ASSERT: error() may not be called on a result that holds a value, and a wrongly
    // accepted payload would get that far.
    ASSERT_FALSE(read.has_value()) << c.what;
    // Cuts off the star and compares the rest as a prefix: "invalid meta: *" becomes "invalid
    // meta: ". These rows leave the detail after the colon open.
    if (c.reason.ends_with('*')) {
      EXPECT_TRUE(read.error().starts_with(c.reason.substr(0, c.reason.size() - 1))) << c.what << ": " << read.error();
    } else {
      EXPECT_EQ(read.error(), c.reason) << c.what;
    }
  }
}

// Follows an accepted payload into the typed request, then shows that damage to the docs list
// costs the list and not the whole request.
TEST(SinkOpenRecord, BuildsTheTypedRequestAndDropsABrokenDocsList) {
  Json payload = valid_payload();
  // A version written as 1.0 is accepted and reads as 1, unlike a file size, where 200.0 is
  // refused.
  payload["v"] = 1.0;
  // Not shaped like a transfer id, yet accepted: the outer text must be there and not be empty,
  // while the manifest's own id has to have the right shape.
  payload["xfer"] = "outer";
  auto read = receiver::sink_open_record_read(payload);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->v, 1u);
  EXPECT_EQ(read->xfer, "xf_01HZY3K5M8Q2R7T9V0W4X6YBCD") << "the manifest's id, not the outer text";
  EXPECT_EQ(read->dir, "/home/ada/Received/2024-05/Front desk");
  ASSERT_EQ(read->files.size(), 2u);
  // The entry with index 1 stands first, so a file's place in the list is not its index. Code that
  // looks a file up has to compare `i`.
  EXPECT_EQ(read->files[0].i, 1u);
  EXPECT_EQ(read->files[0].name, "back.jpg");
  EXPECT_EQ(read->files[1].mime, "");
  EXPECT_EQ(read->totalBytes, 300u);
  EXPECT_EQ(read->meta.link->template_, "booking");
  EXPECT_EQ(read->meta.room->name, "Lobby");
  // The card comes through as the JSON it was, with no fields of its own to check.
  EXPECT_EQ(read->meta.card, (Json{{"anything", {1, 2}}}));
  ASSERT_TRUE(read->docs.has_value());
  EXPECT_EQ(read->docs->at(0).lv, "ok");

  // The first entry is good and the second has an unknown level. The list is dropped as a whole,
  // not trimmed to the good entry, and the read still succeeds.
  payload["manifest"]["docs"] = Json::array({{{"f", 0}, {"lv", "ok"}}, {{"f", 1}, {"lv", "bad"}}});
  read = receiver::sink_open_record_read(payload);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->docs.has_value());
  payload["manifest"]["docs"] = "not a list";
  EXPECT_FALSE(receiver::sink_open_record_read(payload)->docs.has_value());
  // Null counts as no list, the same as a value of the wrong type.
  payload["manifest"]["docs"] = nullptr;
  EXPECT_FALSE(receiver::sink_open_record_read(payload)->docs.has_value());
}

// From "main" (granted here so the call gets past the access table): arguments first, then
// "forbidden", and nothing is opened.
TEST_F(SinkCommandTest, CallsFromTheWindowAreForbiddenOnceTheirArgumentsRead) {
  // Works on a copy of the normal grants and hands the six commands to "main". Otherwise the
  // access table would stop the call and the answer would not come from the commands' own check of
  // the caller.
  auto access = resolved_grants();
  for (const char* name : {"receiver_sink_open", "receiver_sink_write", "receiver_sink_finish",
                           "receiver_sink_abort_file", "receiver_sink_abort", "receiver_sink_attach_roots"})
    access.grants[name] = "main";
  // The grants are fixed when a rig is built, so this test needs its own rig and does not use the
  // fixture's.
  testing::DispatchRig rig(access);
  register_command_bodies(rig.registry);
  // Kept in a variable so that the receiver's table of sinks can be looked at after the calls.
  auto rx = start();
  rig.app->manage<ReceiverState>(std::string(kReceiverStateKey), rx);

  Json bad = payload_for({{"a.txt", 5}}, session());
  bad["v"] = 2;
  struct Case {
    const char* command;
    platform::desktop::Payload payload;
    std::string answer;
  };
  // Pairs of rows show the order. With a bad version, or 1.0 as a sink id, the window hears about
  // the argument; with good arguments the same commands answer "forbidden". 1.0 is refused
  // although it is whole, since ids must arrive as JSON integers.
  const std::vector<Case> cases = {
      {"receiver_sink_open", Json{{"payload", bad}},
       "invalid args `payload` for command `receiver_sink_open`: invalid_version"},
      {"receiver_sink_open", Json{{"payload", payload_for({{"a.txt", 5}}, session())}}, "forbidden"},
      {"receiver_sink_finish", Json{{"sinkId", 1.0}, {"file", 0}},
       "invalid args `sinkId` for command `receiver_sink_finish`: invalid type: floating point `1.0`, expected u64"},
      {"receiver_sink_finish", Json{{"sinkId", 1}, {"file", 0}}, "forbidden"},
      {"receiver_sink_abort_file", Json{{"sinkId", 1}, {"file", 0}}, "forbidden"},
      {"receiver_sink_abort", Json{{"sinkId", 1}}, "forbidden"},
      {"receiver_sink_attach_roots", Json{{"sinkId", 1}, {"roots", Json::array()}}, "forbidden"},
      {"receiver_sink_write", RawBody{{1, 2}, write_headers("1", "0", "0")}, "forbidden"},
  };
  for (const Case& c : cases) {
    auto out = rig.call("main", c.command, c.payload);
    EXPECT_FALSE(out.resolved) << c.command;
    EXPECT_EQ(out.value, c.answer) << c.command;
  }
  // One row is a valid open, so a caller check made after opening would show here as a sink in the
  // table or an entry in the save folder.
  EXPECT_TRUE(rx->sinks->sinks.lock_ignoring_poison()->empty());
  EXPECT_TRUE(fs::is_empty(save_dir()));
}

// with_receiver() is left out on purpose. The arguments are all well formed, which leaves the
// missing state as the one reason to fail.
TEST_F(SinkCommandTest, WithoutReceiverStateEveryCommandIsUnavailable) {
  const std::vector<std::pair<std::string, platform::desktop::Payload>> calls = {
      {"receiver_sink_open", Json{{"payload", payload_for({{"a.txt", 5}}, session())}}},
      {"receiver_sink_write", RawBody{{1}, write_headers("1", "0", "0")}},
      {"receiver_sink_finish", Json{{"sinkId", 1}, {"file", 0}}},
      {"receiver_sink_abort_file", Json{{"sinkId", 1}, {"file", 0}}},
      {"receiver_sink_abort", Json{{"sinkId", 1}}},
      {"receiver_sink_attach_roots", Json{{"sinkId", 1}, {"roots", Json::array()}}},
  };
  for (const auto& [command, payload] : calls) {
    auto out = rig_.call(std::string(kEngine), command, payload);
    EXPECT_FALSE(out.resolved) << command;
    EXPECT_EQ(out.value, "unavailable") << command;
  }
}

// Walks one open sink through the refusals. Where a call has two things wrong, the answer shows
// which is checked first. A null value means success, as refusals carry a text.
TEST_F(SinkCommandTest, EngineRefusalTable) {
  with_receiver();
  // Sixteen bytes declared, so offsets 0 to 15 can take a one-byte chunk.
  auto opened = call("receiver_sink_open", Json{{"payload", payload_for({{"a.txt", 16}}, session())}});
  ASSERT_TRUE(opened.resolved) << opened.value;
  // Headers need the id as text, while the JSON commands further down take the number itself.
  const std::string id = std::to_string(opened.value.get<std::uint64_t>());

  // This and the next call both mean offset 7 and both succeed, so a second write to the same
  // place is not refused.
  EXPECT_EQ(write(write_headers(id, "0", "+7"), "x").value, nullptr);
  EXPECT_EQ(write(write_headers(id, "0", "007"), "y").value, nullptr);
  for (const char* offset : {"", "-1", "7 ", "18446744073709551616"}) {
    auto out = write(write_headers(id, "0", offset), "z");
    EXPECT_FALSE(out.resolved) << offset;
    EXPECT_EQ(out.value, "missing or invalid header x-offset") << offset;
  }
  // The sink id and the offset are both malformed and the sink id is reported: headers are read in
  // the order sink, file, offset.
  EXPECT_EQ(write(write_headers("one", "0", "-1"), "z").value, "missing or invalid header x-sink-id");
  EXPECT_EQ(write(write_headers(id, "", "0"), "z").value, "missing or invalid header x-file");
  EXPECT_EQ(write({}, "z").value, "missing or invalid header x-sink-id");
  EXPECT_EQ(write_json(write_headers(id, "0", "0")).value, "expected raw binary body for receiver_sink_write");
  EXPECT_EQ(write_json({}).value, "missing or invalid header x-sink-id") << "headers come before the body kind";
  // One byte at offset 16 would end at 17, past the declared 16. The offset itself is a valid
  // number, so this refusal comes from the sink and not from the header reader.
  EXPECT_EQ(write(write_headers(id, "0", "16"), "z").value, "write beyond declared size for file 0");

  EXPECT_EQ(call("receiver_sink_abort", Json{{"sinkId", 1.0}}).value,
            "invalid args `sinkId` for command `receiver_sink_abort`: invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(call("receiver_sink_finish", Json{{"sinkId", 99}, {"file", 0}}).value, "unknown sink id");
  // 201 entries for sink 99, which is not open. The answer is about the count, so that is checked
  // before the sink is looked up.
  Json roots = Json::array();
  for (int i = 0; i < 201; ++i) roots.push_back(Json{{"i", 0}, {"root", "r"}});
  EXPECT_EQ(call("receiver_sink_attach_roots", Json{{"sinkId", 99}, {"roots", roots}}).value,
            "too many transfer roots");
  // An entry without `root` fails while the arguments are read, again before anyone notices that
  // sink 99 does not exist.
  EXPECT_EQ(call("receiver_sink_attach_roots", Json{{"sinkId", 99}, {"roots", Json::array({{{"i", 0}}})}}).value,
            "invalid args `roots` for command `receiver_sink_attach_roots`: missing field `root`");

  // The part file holds both accepted chunks at offset 7.
  EXPECT_EQ(call("receiver_sink_abort_file", Json{{"sinkId", opened.value}, {"file", 0}}).value, nullptr);
  EXPECT_EQ(call("receiver_sink_abort_file", Json{{"sinkId", opened.value}, {"file", 0}}).value, nullptr)
      << "giving up twice changes nothing";
  // Aborting the sink removes it, so the second abort no longer finds the id. Giving up a single
  // file, as above, leaves the sink open and can be repeated.
  EXPECT_EQ(call("receiver_sink_abort", Json{{"sinkId", opened.value}}).value, nullptr);
  EXPECT_EQ(call("receiver_sink_abort", Json{{"sinkId", opened.value}}).value, "unknown sink id");
}

// The record reader's reason reaches the page unchanged, behind a prefix that names the argument
// and the command.
TEST_F(SinkCommandTest, OpenReasonIsTheArgumentErrorAndABrokenDocsListIsDropped) {
  with_receiver();
  Json payload = payload_for({{"a.txt", 5}}, session());
  payload["manifest"]["files"][0]["size"] = 5.0;
  EXPECT_EQ(call("receiver_sink_open", Json{{"payload", payload}}).value,
            "invalid args `payload` for command `receiver_sink_open`: invalid manifest: invalid type: floating "
            "point `5.0`, expected u64");
  // Puts the size back to an integer so that the bad docs level is the one thing left wrong. The
  // open then succeeds, which shows that the level alone does not refuse a transfer.
  payload["manifest"]["files"][0]["size"] = 5;
  payload["manifest"]["docs"] = Json::array({{{"f", 0}, {"lv", "bad"}}});
  auto opened = call("receiver_sink_open", Json{{"payload", payload}});
  EXPECT_TRUE(opened.resolved) << opened.value;
}

// `sha256sum` of the file, turned from hex into unpadded base64url.
std::optional<std::string> sha256sum_b64url(const fs::path& file) {
  // The quotes keep the path one shell argument; the session folder's name has spaces in it.
  std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buf[200] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  // pclose() stands first in the condition so that it runs whatever was read. A digest is 64 hex
  // digits at the start of the line, so shorter output means there is none.
  if (::pclose(pipe) != 0 || out.size() < 64) return std::nullopt;
  std::vector<std::uint8_t> digest;
  // Two hex digits make one byte, "ff" giving 255, so the 64 digits become 32 bytes.
  for (std::size_t i = 0; i < 64; i += 2) digest.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
  return core::base64url_encode(digest);
}

// A whole transfer: open, write in chunks, finish each file, attach the roots, then compare the
// files, outcomes and sidecars on disk with what was sent. The digests are checked against an
// outside tool, so a mistake in the program's own hashing cannot agree with itself.
TEST_F(SinkCommandTest, ThreeFileTransferInChunks) {
  REQUIRE_PEER(std::system("command -v sha256sum > /dev/null 2>&1") == 0, "sha256sum (coreutils)");
  with_receiver();
  // Three sizes with different paths through the write loop: 70003 bytes need five chunks, the
  // empty file none and 12345 bytes a single short one.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.txt", std::string(70000, 'n') + "end"}, {"empty.txt", ""}, {"report.txt", std::string(12345, 'r')}};
  std::vector<std::pair<std::string, std::uint64_t>> sizes;
  for (const auto& [name, body] : files) sizes.emplace_back(name, body.size());

  auto first = call("receiver_sink_open", Json{{"payload", payload_for(sizes, session())}});
  ASSERT_TRUE(first.resolved) << first.value;
  EXPECT_EQ(first.value, 1);
  // Beside the save folder rather than inside it, so the open is refused before a sink exists.
  auto refused = call("receiver_sink_open", Json{{"payload", payload_for(sizes, root_ / "elsewhere")}});
  EXPECT_EQ(refused.value, "refused_sink_directory_outside_save_folder");
  auto opened = call("receiver_sink_open", Json{{"payload", payload_for(sizes, session())}});
  ASSERT_TRUE(opened.resolved) << opened.value;
  EXPECT_EQ(opened.value, 2) << "a failed open uses up no number";
  // Sink 1 was opened on the same folder with the same names; it is given up so that sink 2
  // receives the files alone.
  ASSERT_EQ(call("receiver_sink_abort", Json{{"sinkId", 1}}).value, nullptr);
  const std::string id = std::to_string(opened.value.get<std::uint64_t>());

  std::vector<Json> outcomes;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string& body = files[f].second;
    // Offsets count within one file. For 70003 bytes they are 0, 16384, 32768, 49152 and 65536,
    // the last chunk holding 4467 bytes. The empty file skips the loop and is finished without a
    // write.
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      auto out = write(write_headers(id, std::to_string(f), std::to_string(at)), std::string_view(body).substr(at, 16384));
      ASSERT_TRUE(out.resolved) << out.value;
    }
    auto done = call("receiver_sink_finish", Json{{"sinkId", opened.value}, {"file", f}});
    ASSERT_TRUE(done.resolved) << done.value;
    // Kept as finish returned them and compared after the roots are attached.
    outcomes.push_back(done.value);
  }
  Json roots = Json::array();
  // Sent after the last file is finished. Each file's sidecar must then hold the complete list,
  // not just that file's own root.
  for (std::size_t f = 0; f < files.size(); ++f) roots.push_back(Json{{"i", f}, {"root", "root-" + std::to_string(f)}});
  ASSERT_EQ(call("receiver_sink_attach_roots", Json{{"sinkId", opened.value}, {"roots", roots}}).value, nullptr);

  // Field order is part of what is checked. The comparison works because this JSON type keeps the
  // order of insertion; a sorting one would put "name" before "path".
  const std::vector<std::string> order = {"i", "path", "name", "size", "sha256", "root", "sidecarPath", "risk",
                                          "record", "printable_candidate", "xfer"};
  for (std::size_t f = 0; f < files.size(); ++f) {
    const Json& o = outcomes[f];
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, order) << "no cancelled, checks, declared or blocked when absent";
    const fs::path path = o["path"].get<std::string>();
    // Files land directly in the session folder, with no subfolder of their own.
    EXPECT_EQ(path.parent_path(), session());
    EXPECT_EQ(receiver::testing::slurp(path), files[f].second);
    auto sum = sha256sum_b64url(path);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(o["sha256"], *sum) << files[f].first;
    const Json sidecar = Json::parse(receiver::testing::slurp(o["sidecarPath"].get<std::string>()));
    EXPECT_EQ(sidecar["file"]["sha256"], *sum);
    EXPECT_EQ(sidecar["transfer"]["roots"], roots) << files[f].first;
  }
}

}  // namespace
}  // namespace pellacrest::app
