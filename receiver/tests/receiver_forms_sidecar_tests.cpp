// Sidecar text, the engine's meta and the "dirFor" context.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "receiver/pairing/links.hpp"
#include "receiver/types/sidecar.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Binary mode keeps each byte as stored, which the byte-for-byte comparisons rely on. A file that
// can't be opened gives an empty string instead of an error, so callers have to check for
// emptiness where it matters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture(const std::string& name) {
  return read_file(fs::path(PELLACREST_TEST_DATA) / "receiver" / name);
}

// Parsing and then serializing has to give back the identical text, so this pins member order,
// spacing and number format of the sidecar as well as its values.
TEST(ReceiverSidecar, FixturesRoundTripByteForByte) {
  for (const char* name : {"sidecar_full.pellacrest.json", "sidecar_first_write.pellacrest.json"}) {
    const std::string text = fixture(name);
    // A missing fixture also reads as empty, so this stops the test before it reports a confusing
    // parse error.
    ASSERT_FALSE(text.empty()) << name;
    // The serializer's output is compared with the whole file, so a final newline added by an
    // editor would break the match. This check names that cause directly.
    ASSERT_NE(text.back(), '\n') << name;
    auto sidecar = sidecar_from_bytes(text);
    ASSERT_TRUE(sidecar) << name << ": " << sidecar.error().text();
    EXPECT_EQ(sidecar_serialize(*sidecar), text) << name;
  }
}

TEST(ReceiverSidecar, FirstWriteHoldsOnlyTheRequiredMembers) {
  Sidecar s;
  s.xfer = "xf_01HZY3K5M8Q2R7T9V0W4X6YBCD";
  s.file.name = "photo.jpg";
  // The digest of empty input goes with file.bytes, which is left at 0.
  s.file.sha256 = digest_b64url({});
  s.receivedAt = 1717000000000;
  EXPECT_EQ(sidecar_serialize(s), fixture("sidecar_first_write.pellacrest.json"));

  // A warn verdict carries blocked false; empty link and sender stay as empty objects.
  SidecarMetaDto meta;
  meta.link = SidecarLink{};
  meta.sender = SidecarSender{};
  // Only the two members that were set appear, each as an empty object, because a set but empty
  // struct is not the same as an unset one.
  EXPECT_EQ(sidecar_meta_to_json(meta).dump(), R"({"link":{},"sender":{}})");
  s.link = meta.link;
  s.sender = meta.sender;
  s.risk = FileRiskDto{"warn", {"doubleExt"}, false};
  // The members come out in the sidecar's own order, not in the order they were assigned: link and
  // sender stand before file although they were set after it. Members never set, such as card and
  // transfer, leave no key behind.
  EXPECT_EQ(sidecar_to_json(s).dump(),
            R"({"v":1,"xfer":"xf_01HZY3K5M8Q2R7T9V0W4X6YBCD","link":{},"sender":{},)"
            R"("file":{"name":"photo.jpg","bytes":0,"sha256":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},)"
            R"("risk":{"level":"warn","reasons":["doubleExt"],"blocked":false},"receivedAt":1717000000000})");
}

// Row i of the case table describes entry i of the texts array, so rows and texts must be added,
// removed or moved together.
struct Case {
  const char* what;
  const char* text;
  const char* sentence;  // nullptr: reads
};

TEST(ReceiverSidecar, Reading) {
  // The error columns below depend on the exact length of these pieces. The opening up to the
  // comma after xfer takes 18 characters and the file member 42, so whatever is passed as rest
  // starts at column 61. Changing a name or value here shifts the expected columns.
  const std::string file = R"("file":{"name":"a","bytes":1,"sha256":"x"})";
  auto doc = [&](const std::string& rest) { return "{\"v\":1,\"xfer\":\"x\"," + file + rest + "}"; };
  const std::string texts[] = {
      doc(R"(,"receivedAt":5,"zzz":{"deep":[[[]]]})"),
      doc(R"(,"receivedAt":5,"card":null)"),
      R"({"v":2,"xfer":"x",)" + file + R"(,"receivedAt":5})",
      R"({"v":256,"xfer":"x",)" + file + R"(,"receivedAt":5})",
      doc(R"(,"transfer":{"finishedAt":1},"receivedAt":5)"),
      doc(""),
      doc(R"(,"risk":{"level":"ok"},"receivedAt":5)"),
      doc(R"(,"receivedAt":5,"receivedAt":6)"),
  };
  // Columns point at the character where the reader notices the problem. For v 256 that is the
  // last digit, column 8. With an empty rest it is the closing brace at column 61, since only then
  // is receivedAt known to be missing. For the repeated receivedAt it is the closing quote of the
  // second key, column 88, before its value is read.
  const Case cases[] = {
      {"unknown member ignored", nullptr, nullptr},
      {"card null is no card", nullptr, nullptr},
      {"v 2 reads", nullptr, nullptr},
      {"v 256", nullptr, "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {"transfer without roots", nullptr, "missing field `roots` at line 1 column 88"},
      {"no receivedAt", nullptr, "missing field `receivedAt` at line 1 column 61"},
      {"risk without reasons", nullptr, "missing field `reasons` at line 1 column 82"},
      {"receivedAt twice", nullptr, "duplicate field `receivedAt` at line 1 column 88"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = sidecar_from_bytes(texts[i]);
    if (cases[i].sentence == nullptr) {
      EXPECT_TRUE(r) << cases[i].what << ": " << (r ? "" : r.error().text());
      if (r) {
        EXPECT_FALSE(r->card);
      }
    } else {
      ASSERT_FALSE(r) << cases[i].what;
      EXPECT_EQ(r.error().text(), cases[i].sentence) << cases[i].what;
    }
  }
}

// The digest written into a sidecar is the file's SHA-256 as sha256sum computes it.
TEST(ReceiverSidecar, DigestMatchesSha256sum) {
  REQUIRE_PEER(std::system("command -v sha256sum >/dev/null 2>&1") == 0, "sha256sum (package coreutils)");
  fs::path dir = fs::temp_directory_path() / ("rxforms-" + core::base64url_encode(core::random_bytes(6)));
  fs::create_directories(dir);
  // The sizes cover empty input, a single byte, both sides of SHA-256's 64-byte block and a file
  // of many blocks.
  for (std::size_t size : {0, 1, 63, 64, 100000}) {
    core::Bytes content = core::random_bytes(size);
    fs::path file = dir / "received.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before sha256sum opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                               static_cast<std::streamsize>(content.size()));
    Sidecar s;
    s.xfer = "xf_1";
    s.file.name = "received.bin";
    s.file.bytes = content.size();
    s.file.sha256 = digest_b64url(content);
    std::ofstream(dir / "received.bin.pellacrest.json", std::ios::binary) << sidecar_serialize(s);

    std::string cmd = "sha256sum '" + file.string() + "' > '" + (dir / "sum.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // sha256sum prints 64 hex digits followed by the file name, so only the digits are kept. They
    // decode to 32 bytes, which make 43 characters of unpadded base64url.
    auto hex = core::hex_decode(read_file(dir / "sum.txt").substr(0, 64));
    ASSERT_TRUE(hex);
    auto back = sidecar_from_bytes(read_file(dir / "received.bin.pellacrest.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file.sha256, core::base64url_encode(*hex)) << size;
    EXPECT_EQ(back->file.sha256.size(), 43u);
  }
  fs::remove_all(dir);
}

TEST(ReceiverSidecar, DirForContext) {
  auto bare = received_context_from_json(ordered_json::parse(R"({"sessionId":"s"})"));
  ASSERT_TRUE(bare);
  // Leaving sender out gives a sender with nothing set, while an explicit null, tried next, is an
  // error.
  EXPECT_FALSE(bare->sender.pf || bare->sender.dv || bare->sender.name || bare->sender.form ||
               bare->sender.proven);
  auto null_sender = received_context_from_json(ordered_json::parse(R"({"sender":null})"));
  ASSERT_FALSE(null_sender);
  EXPECT_EQ(null_sender.error().text(), "invalid type: null, expected struct ReceivedSenderDto");

  auto full = received_context_from_json(ordered_json::parse(
      R"({"sessionId":"s","reqId":"r","link":"l","label":"","entry":"e","room":{"id":"rm","name":"n"},"sender":{"dv":"dv_1","proven":false}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->room->name, "n");
  // proven is optional, and an empty optional does not equal false, so this also shows that the
  // value was present.
  EXPECT_EQ(full->sender.proven, false);

  // The room may be absent, but once given it must be complete; a bad room fails the whole
  // context.
  EXPECT_EQ(received_context_from_json(ordered_json::parse(R"({"room":{"id":"rm"}})")).error().text(),
            "missing field `name`");
  // Read by position, `sender` may be left off the end.
  EXPECT_TRUE(received_context_from_json(ordered_json::parse(R"([null,null,null,null,null,null])")));
  // Five elements end before the sixth position, which may be null but not missing. Only the
  // seventh, sender, may be left off.
  EXPECT_EQ(received_context_from_json(ordered_json::parse(R"([null,null,null,null,null])")).error().text(),
            "invalid length 5, expected struct ReceivedContextDto with 7 elements");
  EXPECT_EQ(received_room_ref_to_json({"rm_1", "Lobby"}).dump(), R"({"id":"rm_1","name":"Lobby"})");
}

// An explicit null for c counts as absent, whereas f must be there and must not be negative.
TEST(ReceiverSidecar, DocWireEntryReading) {
  auto e = doc_wire_entry_from_json(ordered_json::parse(R"({"f":3,"lv":"ok","c":null,"pg":null})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->c);
  EXPECT_EQ(doc_wire_entry_from_json(ordered_json::parse(R"({"lv":"ok"})")).error().text(),
            "missing field `f`");
  EXPECT_EQ(doc_wire_entry_from_json(ordered_json::parse(R"({"f":-1,"lv":"ok"})")).error().text(),
            "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace pellacrest::receiver
