// Pair and room links: the accepted forms, the writer, and the signed host-pair link checked
// by openssl over a signing text the test rebuilds on its own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "receiver/pairing/links.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k";  // 32 bytes
const std::string kRoom = "rm_AbCdEfGhIjKlMnOpQrStUv";
// The base of the table below: a whole mode n link without optional members. Cases append to it or
// spell it out again with one member changed or left out.
const std::string kPair = "v=1&s=1&m=n&k=" + kKey + "&h=pair-id-1&d=device-01";

TEST(ReceiverLinks, AcceptedAndRefusedForms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pellacrest://pair?" + kPair, true},
      {"  pellacrest://room?" + kPair + "\n", true},
      {"pellacrest://PAIR?" + kPair, false},
      {"Pellacrest://pair?" + kPair, false},
      {"pellacrest://join?" + kPair, false},
      {"HTTPS://example.org/p#" + kPair, true},
      {"http://example.org/p#/pair?" + kPair, true},
      {"https://example.org/p?" + kPair, false},
      {"https://example.org/p#", false},
      {"https://example.org/p#/pair?", false},
      {kPair, true},
      {"?" + kPair, false},
      {"", false},
      {"   ", false},
      {"ftp://x/" + kPair, false},
      {kPair + "&k=" + kKey, false},
      {kPair + "&zz=anything", true},
      {kPair + "&", false},
      {"v=1&&s=1&m=n&k=" + kKey + "&h=pair-id-1&d=device-01", false},
      {"=1&" + kPair, false},
      {kPair + "&x", false},
      // the key
      {"v=1&s=1&m=n&k=" + kKey + "A&h=pair-id-1&d=device-01", false},
      {"v=1&s=1&m=n&k=" + kKey + "=&h=pair-id-1&d=device-01", false},
      {"v=1&s=1&m=n&k=" + kKey.substr(0, 42) + "&h=pair-id-1&d=device-01", false},
      {"v=1&s=1&m=n&h=pair-id-1&d=device-01", false},
      // version, suite, mode
      {"v=2&s=1&m=n&k=" + kKey + "&h=pair-id-1&d=device-01", false},
      {"v=01&s=1&m=n&k=" + kKey + "&h=pair-id-1&d=device-01", false},
      {"v=1&s=2&m=a&k=" + kKey + "&h=pair-id-1&d=device-01", true},
      {"v=1&s=3&m=n&k=" + kKey + "&h=pair-id-1&d=device-01", false},
      {"v=1&s=1&m=x&k=" + kKey + "&h=pair-id-1&d=device-01", false},
      // who is behind the link
      {"v=1&s=1&m=n&k=" + kKey + "&d=device-01", false},
      {"v=1&s=1&m=n&k=" + kKey + "&h=short&d=device-01", false},
      {"v=1&s=1&m=n&k=" + kKey + "&h=" + std::string(65, 'h') + "&d=device-01", false},
      {"v=1&s=1&m=n&k=" + kKey + "&h=pair%20id-1&d=device-01", false},
      {"v=1&s=1&m=g&k=" + kKey + "&r=" + kRoom, true},
      {"v=1&s=1&m=l&k=" + kKey + "&r=" + kRoom + "&h=pair-id-1", true},
      {"v=1&s=1&m=n&k=" + kKey + "&r=" + kRoom, false},
      {"v=1&s=1&m=g&k=" + kKey, false},
      {"v=1&s=1&m=g&k=" + kKey + "&r=" + kRoom + "x", false},
      {"v=1&s=1&m=g&k=" + kKey + "&r=rm_AbCdEfGhIjKlMnOpQrSt%2Bv", false},
      // optional members
      {kPair + "&e=", false},
      {kPair + "&e=" + std::string(64, 'e'), true},
      {kPair + "&e=" + std::string(65, 'e'), false},
      {kPair + "&g=000000001", true},
      {kPair + "&g=1234567890", false},
      {kPair + "&g=", false},
      {kPair + "&g=-1", false},
      {kPair + "&n=", true},
      {kPair + "&n=" + std::string(33, 'n'), false},
      // percent forms
      {kPair + "&n=%E2%82%AC", true},
      {kPair + "&n=%E2%82", false},
      {kPair + "&n=ab%4", false},
      {kPair + "&n=%zz", false},
      {kPair + "&n=%e2%82%ac", true},
      {std::string(4097 - kPair.size(), ' ') + kPair, true},
      {kPair + "&zz=" + std::string(4096 - kPair.size() - 4, 'z'), true},
      {kPair + "&zz=" + std::string(4097 - kPair.size() - 4, 'z'), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_pairing_link(text).has_value(), ok) << text;
}

TEST(ReceiverLinks, ParsedRecord) {
  auto room = parse_pairing_link("v=1&s=2&m=g&k=" + kKey + "&r=" + kRoom + "&g=000000042&n=Caf%C3%A9+1&e=front");
  ASSERT_TRUE(room);
  // A mode g link has no h or d, so the room id stands in for both the pair id and the device.
  EXPECT_EQ(room->pairId, kRoom);
  EXPECT_EQ(room->device, kRoom);
  EXPECT_EQ(room->suite, 2);
  EXPECT_EQ(room->generation, 42u);
  // Percent forms are decoded, but '+' stays a plus and is not read as a space.
  EXPECT_EQ(room->name, "Caf\xC3\xA9+1");
  EXPECT_EQ(room->role, "host");
  EXPECT_EQ(core::base64url_encode(room->secret.view()), kKey);

  // A key whose last character carries spare bits reads as the same 32 bytes.
  std::string loose = kKey;
  // 43 characters of 6 bits make 258 bits, two more than 32 bytes need. 'k' is 36, 100100 in
  // binary, and 'n' is 39, 100111, so they differ only in those two bits.
  loose.back() = 'n';
  auto same = parse_pairing_link("v=1&s=1&m=g&k=" + loose + "&r=" + kRoom);
  ASSERT_TRUE(same);
  EXPECT_TRUE(core::constant_time_equal(same->secret.view(), room->secret.view()));
}

TEST(ReceiverLinks, Helpers) {
  // Of the ASCII signs tried, only the space and '/' are escaped; é becomes two escapes, one for
  // each UTF-8 byte, in upper-case hex.
  EXPECT_EQ(link_component_encode("a b~!'()*-._/\xC3\xA9"), "a%20b~!'()*-._%2F%C3%A9");
  EXPECT_EQ(link_component_decode("%41+%e2%82%AC"), "A+\xE2\x82\xAC");
  EXPECT_FALSE(link_component_decode("%"));
  EXPECT_FALSE(link_component_decode("%C3"));  // not UTF-8 alone

  // The spare low bits are ignored: "AB" and "AA" are one byte, zero.
  EXPECT_EQ(b64url_decode("AB"), core::Bytes{0});
  EXPECT_EQ(b64url_decode("AA"), core::Bytes{0});
  // Five characters are 30 bits, three bytes and a left-over of six that cannot make a byte.
  // Padding and the '+' and '/' of plain base64 are refused as well.
  EXPECT_FALSE(b64url_decode("AAAAA"));
  EXPECT_FALSE(b64url_decode("AA=="));
  EXPECT_FALSE(b64url_decode("A+A/"));

  EXPECT_EQ(encode_or_dash(std::nullopt), "-");
  EXPECT_EQ(encode_or_dash(std::string("a b")), "a%20b");
  // All three are built from the SHA-256 of empty input: the full 43 characters, the first 22 of
  // them, and those 22 behind dv_.
  EXPECT_EQ(digest_b64url({}), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(digest22({}), "47DEQpj8HBSa-_TImW-5JC");
  EXPECT_EQ(device_id_of_key({}), "dv_47DEQpj8HBSa-_TImW-5JC");

  const std::string two = "\xF0\x9F\x98\x80\xF0\x9F\x98\x81";  // two characters above U+FFFF
  // The count is in UTF-16 units and a pair is kept whole: each of these characters takes two, so
  // a limit of 3 yields one character, 4 yields both, and 1 yields none.
  EXPECT_EQ(str_take_chars(two, 3), "\xF0\x9F\x98\x80");
  EXPECT_EQ(str_take_chars(two, 4), two);
  EXPECT_EQ(str_take_chars(two, 1), "");
  EXPECT_EQ(str_take_chars("abc", 2), "ab");

  // The link label opens the signed text and the secret label is hashed ahead of the secret, so
  // changing either one makes signatures from before the change fail.
  EXPECT_EQ(host_pair_link_label.size(), 28u);
  EXPECT_EQ(host_pair_secret_label.size(), 31u);
  EXPECT_TRUE(host_pair_secret_label.ends_with("|"));

  auto a = host_pair_secret_new();
  auto b = host_pair_secret_new();
  EXPECT_EQ(a.id.size(), 22u);
  EXPECT_EQ(a.secret.size(), 32u);
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(core::constant_time_equal(a.secret.view(), b.secret.view()));
}

// Room, entry, generation and name stay at their defaults, so a test sets the ones it wants to see
// written. The secret is the 32 bytes of kKey.
PairLink sample_link(std::string mode) {
  PairLink l;
  l.mode = std::move(mode);
  l.secret = core::SecretBytes(*b64url_decode(kKey));
  l.pairId = "pair-id-1";
  l.device = "device-01";
  return l;
}

TEST(ReceiverLinks, WriterForms) {
  PairLink pair = sample_link("n");
  pair.name = "Front desk~";
  pair.entry = "e/1";
  pair.room = kRoom;
  pair.generation = 7;
  // The old fragment of the base is dropped, and base and path are joined with one slash whether
  // the path comes as "join" or, as further down, "/r".
  auto text = build_pairing_link("https://app.example/#old", "join", pair);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "https://app.example/join#v=1&s=1&h=pair-id-1&k=" + kKey +
                       "&d=device-01&m=n&e=e%2F1&r=" + kRoom + "&g=7&n=Front%20desk~");

  PairLink room = sample_link("g");
  room.room = kRoom;
  room.entry = "front";
  room.generation = 3;
  room.name = "Lobby";
  text = build_pairing_link("https://app.example/", "/r", room);
  ASSERT_TRUE(text);
  // sample_link also set pairId and device, yet neither is written: a room link names the room in
  // r and has no h or d.
  EXPECT_EQ(*text, "https://app.example/r#v=1&s=1&m=g&r=" + kRoom + "&k=" + kKey + "&g=3&e=front&n=Lobby");

  // What the writer makes, the parser reads back.
  auto back = parse_pairing_link(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->room, kRoom);
  EXPECT_EQ(back->name, "Lobby");
  EXPECT_EQ(back->generation, 3u);

  PairLink short_secret = sample_link("n");
  short_secret.secret = core::SecretBytes(31);
  EXPECT_EQ(build_pairing_link("https://x", "p", short_secret).error(), "pairing_secret_length");
}

// The lambdas hold the key by reference, so it has to outlive the returned identity and every copy
// made of it.
HostSigningIdentity identity_of(const core::P256PrivateKey& key) {
  HostSigningIdentity id;
  id.public_key = [&key]() -> std::expected<core::Bytes, std::string> {
    auto p = key.public_key().sec1_uncompressed();
    return core::Bytes(p.begin(), p.end());
  };
  id.sign = [&key](core::ByteView bytes) -> std::expected<std::string, std::string> {
    return core::base64url_encode(key.sign(bytes));
  };
  return id;
}

TEST(ReceiverLinks, HostPairLinkErrors) {
  auto key = core::P256PrivateKey::generate();
  HostSigningIdentity id = identity_of(key);
  core::Bytes secret(32, 7);
  const std::int64_t now = 1717000000123;
  // Lifetimes are in seconds and 1800 is the top: 1801, 0 and -5 are refused, and 1800 itself is
  // accepted further down.
  for (std::int64_t life : {0, 1801, -5})
    EXPECT_EQ(host_pair_link_build("https://x", "p", "pid", secret, id, now, life).error(),
              "link_life_out_of_range")
        << life;
  EXPECT_EQ(host_pair_link_build("https://x", "p", "pid", core::Bytes(33, 1), id, now, std::nullopt).error(),
            "pairing_secret_length");

  auto ok = host_pair_link_build("https://x", "p", "pid", secret, id, now, std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  // The 123 milliseconds are cut off first, and the default lifetime of 900 seconds is added to
  // the whole second. Hence expiresAtMs ends in 000 and not in 123.
  EXPECT_EQ(ok->issuedAt, 1717000000);
  EXPECT_EQ(ok->expiresAt, 1717000900);
  EXPECT_EQ(ok->expiresAtMs, 1717000900000);
  EXPECT_EQ(ok->hostKey.size(), 87u);
  EXPECT_EQ(host_pair_link_build("https://x", "p", "pid", secret, id, now, 1800)->expiresAt, 1717001800);

  HostSigningIdentity compressed = id;
  compressed.public_key = []() -> std::expected<core::Bytes, std::string> { return core::Bytes(33, 2); };
  EXPECT_EQ(host_pair_link_build("https://x", "p", "pid", secret, compressed, now, 60).error(), "host_key_not_p256");
  HostSigningIdentity wrong_prefix = id;
  // The length of 65 is right here, but an uncompressed point has to begin with 4, so length alone
  // does not pass a key.
  wrong_prefix.public_key = []() -> std::expected<core::Bytes, std::string> { return core::Bytes(65, 5); };
  EXPECT_EQ(host_pair_link_build("https://x", "p", "pid", secret, wrong_prefix, now, 60).error(), "host_key_not_p256");
  HostSigningIdentity broken = id;
  broken.public_key = []() -> std::expected<core::Bytes, std::string> {
    return std::unexpected(std::string("bad_identity_key"));
  };
  EXPECT_EQ(host_pair_link_build("https://x", "p", "pid", secret, broken, now, 60).error(), "bad_identity_key");
  // Failures are reported in two ways: an error from public_key comes through unchanged, as
  // bad_identity_key did above, while one from sign is replaced by signing_failed.
  HostSigningIdentity unsigned_id = id;
  unsigned_id.sign = [](core::ByteView) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("p256_sign_failed"));
  };
  EXPECT_EQ(host_pair_link_build("https://x", "p", "pid", secret, unsigned_id, now, 60).error(), "signing_failed");

  EXPECT_EQ(sign_pairing_link(sample_link("n"), "not base64!", 1, 2).error(), "malformed_host_key");
}

TEST(ReceiverLinks, HostPairLinkFromTheReceiverIdentity) {
  auto identity = receiver_identity_generate();
  ASSERT_TRUE(identity) << identity.error();
  auto secret = host_pair_secret_new();
  auto hp = host_pair_link_build("https://app.example", "pair", secret.id, secret.secret.view(),
                                 host_signing_identity(*identity), 1717000000000, std::nullopt);
  ASSERT_TRUE(hp) << hp.error();
  auto pub = identity_public_key(*identity);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hp->hostKey, core::base64url_encode(*pub));
  auto parsed = parse_pairing_link(hp->link);
  ASSERT_TRUE(parsed);
  // sign_pairing_link returns the text to be signed, not a signature. It is rebuilt from the
  // parsed link, the host key and the two times, which shows that a reader of the link can get to
  // the same bytes.
  auto text = sign_pairing_link(*parsed, hp->hostKey, hp->issuedAt, hp->expiresAt);
  ASSERT_TRUE(text);
  auto key = core::P256PublicKey::from_sec1(*pub);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->verify(core::as_bytes(*text), *b64url_decode(hp->signature)));
  // The engine can never have this text signed for it.
  EXPECT_FALSE(receiver_sign_engine_text(*identity, *text));
}

std::string pem_of(const core::Bytes& spki) {
  std::string b64 = core::base64_encode(spki);
  std::string out = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END PUBLIC KEY-----\n";
}

// r || s as the DER SEQUENCE of two INTEGERs that openssl expects.
std::string der_of(const core::Bytes& rs) {
  // Reads 32 bytes without a length of its own, so rs must hold 64; the caller asserts that before
  // coming here.
  auto integer = [](const std::uint8_t* p) {
    std::string v(reinterpret_cast<const char*>(p), 32);
    while (v.size() > 1 && v[0] == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) v.erase(0, 1);
    // A set top bit would make the DER integer negative, so a zero goes in front. The loop above
    // leaves such a zero in place for the same reason.
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
    return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
  };
  std::string body = integer(rs.data()) + integer(rs.data() + 32);
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

void write_file(const fs::path& p, std::string_view bytes) {
  // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
  // statement, so openssl finds the whole file.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ReceiverLinks, SignedHostPairLinkVerifiesWithOpenssl) {
  REQUIRE_PEER(std::system("command -v openssl >/dev/null 2>&1") == 0, "the openssl command (package openssl)");
  auto key = core::P256PrivateKey::generate();
  HostSigningIdentity id = identity_of(key);
  auto secret = host_pair_secret_new();
  // The 999 milliseconds are cut off, not rounded up: the issue time is 1717000000, and 120
  // seconds of life end at 1717000120.
  auto hp = host_pair_link_build("https://app.example/", "pair", secret.id, secret.secret.view(), id,
                                 1717000000999, 120);
  ASSERT_TRUE(hp) << hp.error();

  // The phone's view: the link parses, and its extra members carry what it checks.
  ASSERT_TRUE(hp->link.starts_with("https://app.example/pair#v=1&s=1&h="));
  auto parsed = parse_pairing_link(hp->link);
  ASSERT_TRUE(parsed);
  auto host_public = key.public_key().sec1_uncompressed();
  EXPECT_EQ(parsed->device, "dv_" + core::base64url_encode(core::sha256(host_public)).substr(0, 22));
  EXPECT_EQ(parsed->device, hp->hostDevice);
  EXPECT_EQ(parsed->pairId, secret.id);
  std::map<std::string, std::string> q;
  std::string query = hp->link.substr(hp->link.find('#') + 1);
  auto pairs = link_query_split(query);
  ASSERT_TRUE(pairs);
  for (auto& [k, v] : *pairs) q[k] = v;
  EXPECT_EQ(q["hk"], core::base64url_encode(host_public));
  EXPECT_EQ(q["ht"], "1717000000");
  EXPECT_EQ(q["hx"], "1717000120");
  EXPECT_EQ(q["hs"], hp->signature);

  // The 15 lines rebuilt from the link alone.
  core::Bytes labelled(host_pair_secret_label.begin(), host_pair_secret_label.end());
  // The secret enters the text only through this hash, after a label ending in '|', so the
  // signature is tied to the secret without the text showing it.
  labelled.insert(labelled.end(), secret.secret.data(), secret.secret.data() + 32);
  const std::string b64 = core::base64url_encode(core::sha256(core::as_bytes(q["h"])));
  std::string text = std::string(host_pair_link_label) + "\nv=1\ns=1\nm=n\nh=" + q["h"] + "\nd=" + q["d"] +
                     "\nrv=n:" + b64.substr(0, 22) + "\ne=-\nr=-\ng=-\nn=-\nhf=" +
                     core::base64url_encode(core::sha256(host_public)) + "\nht=" + q["ht"] + "\nhx=" + q["hx"] +
                     "\nkb=" + core::base64url_encode(core::sha256(labelled));
  EXPECT_EQ(sign_pairing_link(*parsed, q["hk"], 1717000000, 1717000120), text);
  // 15 lines are joined by 14 newlines, with none at the end; a trailing one would change the
  // signed bytes.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);

  fs::path dir = fs::temp_directory_path() / ("rxforms-links-" + core::base64url_encode(core::random_bytes(6)));
  fs::create_directories(dir);
  write_file(dir / "host.pem", pem_of(key.public_key().spki_der()));
  write_file(dir / "text.txt", text);
  auto sig = b64url_decode(hp->signature);
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  write_file(dir / "sig.der", der_of(*sig));
  auto verify = [&](const char* text_file) {
    std::string cmd = "openssl dgst -sha256 -verify '" + (dir / "host.pem").string() + "' -signature '" +
                      (dir / "sig.der").string() + "' '" + (dir / text_file).string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  EXPECT_TRUE(verify("text.txt"));
  // A text with one line changed does not verify.
  std::string tampered = text;
  // Replaces hx= and its ten digits, 13 characters, with a later expiry of the same length, so the
  // text differs in that value alone.
  tampered.replace(tampered.find("hx="), 13, "hx=1717009999");
  write_file(dir / "tampered.txt", tampered);
  EXPECT_FALSE(verify("tampered.txt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pellacrest::receiver
