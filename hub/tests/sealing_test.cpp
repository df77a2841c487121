/*
 * Checks that key derivation, row sealing and blind indexes give the exact bytes the store format
 * needs, and that altered input is refused. A fixed master key yields a store key, that yields a
 * row key and a blind index key, and the results are compared with values from a Node script. The
 * row tests share a fixture whose cipher uses the fixed key directly: they seal a text under an
 * associated-data string and then open it with the same or with changed inputs. A tiny record with
 * its own writer and reader shows how codec failures are told apart from failed authentication.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "hub/store/sealing.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::hub {
namespace {

// The bytes run 0, 1, 2 up to 31, the same sequence the Node script builds for its master key. The
// two must change together, or no derived value will match.
std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string hex(const core::SecretBytes& bytes) { return core::hex_lower(bytes.view()); }

// Runs a Node script and answers its standard output lines; none when Node is missing.
std::optional<std::vector<std::string>> run_node(const std::string& script) {
  // No value means that Node is absent, which the caller treats as a missing peer. A script that
  // ran and failed gives an empty list further down instead, so a broken script is not mistaken
  // for an absent Node.
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's script.
  const auto path = std::filesystem::temp_directory_path() /
                    ("pellacrest-sealing-" + std::to_string(::getpid()) + ".js");
  // The stream is a temporary that is destroyed at the end of this statement, so the script is
  // flushed and closed before Node opens it.
  std::ofstream(path) << script;
  std::FILE* pipe = ::popen(("node " + path.string()).c_str(), "r");
  std::string out;
  std::array<char, 512> buffer{};
  // `fgets` delivers at most 511 characters a call, so a long line may arrive in pieces. They are
  // joined here and split into lines after the process has ended.
  while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    out += buffer.data();
  }
  // `pclose` waits for Node to exit, so it has to come before the script is removed. A pipe that
  // never opened counts as a failed run through the -1.
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  std::filesystem::remove(path);
  if (status != 0) return std::vector<std::string>{};
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The same key tree, blind index and one sealed row computed by Node's own crypto, from the
// label texts the store format fixes.
const char* independent_script = R"JS(
const c = require('crypto');
const master = Buffer.from([...Array(32).keys()]);
const hkdf = (k, info) => Buffer.from(c.hkdfSync('sha256', k, Buffer.alloc(0), info, 32));
const store = hkdf(master, 'pellacrest-hub-store-v1');
const row = hkdf(store, 'pcr.hub-store.row-cipher.v1');
const blind = hkdf(store, 'pcr.hub-store.blindindex.v1');
console.log(store.toString('hex'));
console.log(row.toString('hex'));
console.log(blind.toString('hex'));
console.log(c.createHmac('sha256', blind).update('thread_id\0t-1').digest('hex'));
const nonce = Buffer.from([...Array(12).keys()]);
const g = c.createCipheriv('aes-256-gcm', row, nonce);
g.setAAD(Buffer.from('messages:payload:m1'));
const ct = Buffer.concat([g.update('{"id":"m1"}'), g.final(), g.getAuthTag()]);
console.log(ct.toString('hex'));
)JS";

// Node prints five lines in a fixed order: store key, row key, blind index key, the index of
// `t-1`, and the sealed row. The checks below go by position, so a new line in the script shifts
// the ones after it.
TEST(Sealing, KeyTreeBlindIndexAndSealedRowMatchAnIndependentImplementation) {
  const auto lines = run_node(independent_script);
  REQUIRE_PEER(lines.has_value(), "node for the independent HKDF check (run scripts/install-deps)");
  ASSERT_EQ(lines->size(), 5u);

  const auto master = counting_key();
  const core::SecretBytes store = hub_store_key_derive(master);
  // Both subkeys come from the store key and not from the master. They differ through their label
  // alone.
  const core::SecretBytes row = hub_subkey_derive(KeyView(store.data(), 32), row_cipher_label);
  const core::SecretBytes blind = hub_subkey_derive(KeyView(store.data(), 32), blind_index_label);
  EXPECT_EQ(hex(store), (*lines)[0]);
  EXPECT_EQ(hex(row), (*lines)[1]);
  EXPECT_EQ(hex(blind), (*lines)[2]);

  const BlindIndexKey index_key(KeyView(blind.data(), 32));
  // The script feeds its HMAC the label, one zero byte and then the value, so a match fixes that
  // layout for `blind_index` too.
  EXPECT_EQ(blind_index(index_key, blind_label::thread_id, "t-1"), (*lines)[3]);

  // The script appends the 16-byte tag to the ciphertext, and the opener expects the same layout.
  // The 11 bytes of `{"id":"m1"}` therefore make 27 sealed bytes, or 54 hex digits.
  const auto sealed = core::hex_decode((*lines)[4]);
  ASSERT_TRUE(sealed);
  std::array<std::uint8_t, 12> nonce{};
  // Bytes 0 to 11, as in the script. The nonce is not part of the sealed line, so both sides have
  // to build the same one.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  const AeadCipher cipher = aead_cipher_new(KeyView(row.data(), 32));
  // Opening also proves the associated data: `row_aad("m1")` must be byte for byte the
  // `messages:payload:m1` that the script authenticates.
  auto plain = open_row_plaintext(cipher, row_aad("m1"), nonce, *sealed);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(core::as_chars(plain->view()), R"({"id":"m1"})");
}

TEST(Sealing, DerivationIsStableAndLabelsSeparateKeys) {
  const auto master = counting_key();
  EXPECT_EQ(hex(hub_store_key_derive(master)), hex(hub_store_key_derive(master)));
  const core::SecretBytes store = hub_store_key_derive(master);
  EXPECT_NE(hex(store), core::hex_lower(master));
  EXPECT_NE(hex(hub_subkey_derive(KeyView(store.data(), 32), row_cipher_label)),
            hex(hub_subkey_derive(KeyView(store.data(), 32), blind_index_label)));
  EXPECT_NE(hex(random_key_32()), hex(random_key_32()));
}

// Associated data is a label followed directly by the row key. If one label were `ab` and another
// `abc`, then `ab` with key `cx` and `abc` with key `x` would both give `abcx`, and a row of one
// table would open in the other.
TEST(Sealing, NoAssociatedDataLabelIsAPrefixOfAnother) {
  const std::vector<std::string_view> labels{
      aad_label::messages,          aad_label::message_meta,  aad_label::peer_grants,
      aad_label::hub_settings,      aad_label::setup_chat,    aad_label::drafts,
      aad_label::assistant_clients, aad_label::setup_proposals, aad_label::skipped_messages,
      aad_label::store_meta_key_check};
  // Both orders of each pair are tried, because `starts_with` looks one way only.
  for (const auto a : labels) {
    for (const auto b : labels) {
      if (a == b) continue;
      EXPECT_FALSE(b.starts_with(a)) << a << " is a prefix of " << b;
    }
  }
}

class RowSealing : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> key_ = counting_key();
  // Members are initialised in the order they are declared, so `key_` must stay above the cipher
  // that is built from it.
  AeadCipher cipher_ = aead_cipher_new(key_);

  SealedValue seal(std::string_view aad, std::string_view text) {
    auto sealed = aead_seal(cipher_, core::as_bytes(aad), core::as_bytes(text));
    EXPECT_TRUE(sealed);
    return *sealed;
  }
};

// Equal text under equal associated data must still seal differently, since repeating a nonce
// under one GCM key breaks its secrecy and its authentication. The size check fixes the overhead:
// 7 bytes of text and a 16-byte tag make 23.
TEST_F(RowSealing, EverySealHasItsOwnNonceAndBothOpen) {
  const std::string aad = row_aad("m1");
  const SealedValue a = seal(aad, "payload");
  const SealedValue b = seal(aad, "payload");
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.ciphertext.size(), std::string_view("payload").size() + 16);
  for (const SealedValue* s : {&a, &b}) {
    auto plain = open_row_plaintext(cipher_, aad, s->nonce, s->ciphertext);
    ASSERT_TRUE(plain);
    EXPECT_EQ(core::as_chars(plain->view()), "payload");
  }
}

TEST_F(RowSealing, AnythingButTheExactRowKeyAndBytesIsTampering) {
  const SealedValue sealed = seal(row_aad("m1"), R"({"id":"m1"})");
  // The cases below hold views and do not own bytes, so the altered copies made here must stay
  // alive until the loop has finished.
  core::Bytes nonce(sealed.nonce.begin(), sealed.nonce.end());
  core::Bytes flipped = sealed.ciphertext;
  flipped[3] ^= 0x01;
  core::Bytes flipped_tag = sealed.ciphertext;
  // The tag is the last 16 bytes of the sealed value, so the final byte belongs to it, while byte
  // 3 above lies in the encrypted text.
  flipped_tag.back() ^= 0x80;
  core::Bytes short_nonce(nonce.begin(), nonce.end() - 1);
  core::Bytes long_nonce = nonce;
  long_nonce.push_back(0);
  // With 15 bytes there is not even room for the tag, so the opener has to refuse by length before
  // it splits the tag off.
  const core::Bytes truncated(sealed.ciphertext.begin(), sealed.ciphertext.begin() + 15);
  const std::array<std::uint8_t, 32> other_key{};
  const AeadCipher other_cipher = aead_cipher_new(other_key);

  struct Case {
    const char* name;
    const AeadCipher* cipher;
    std::string aad;
    core::ByteView nonce;
    core::ByteView ciphertext;
  };
  const std::vector<Case> cases{
      {"another row of the same table", &cipher_, row_aad("m2"), nonce, sealed.ciphertext},
      {"the same key in another table", &cipher_, table_aad(aad_label::message_meta, "m1"), nonce,
       sealed.ciphertext},
      {"the row key moved into the label", &cipher_, table_aad(aad_label::messages, "m1x"), nonce,
       sealed.ciphertext},
      {"a flipped ciphertext byte", &cipher_, row_aad("m1"), nonce, flipped},
      {"a flipped tag byte", &cipher_, row_aad("m1"), nonce, flipped_tag},
      {"an 11-byte nonce", &cipher_, row_aad("m1"), short_nonce, sealed.ciphertext},
      {"a 13-byte nonce", &cipher_, row_aad("m1"), long_nonce, sealed.ciphertext},
      {"shorter than the tag", &cipher_, row_aad("m1"), nonce, truncated},
      {"empty ciphertext", &cipher_, row_aad("m1"), nonce, core::ByteView()},
      {"another key", &other_cipher, row_aad("m1"), nonce, sealed.ciphertext},
  };
  for (const auto& c : cases) {
    auto opened = open_row_plaintext(*c.cipher, c.aad, c.nonce, c.ciphertext);
    ASSERT_FALSE(opened) << c.name;
    // Whatever was changed, the code and the text are the same, so an error does not tell which
    // input was wrong.
    EXPECT_EQ(opened.error().code(), "store_tampered") << c.name;
    EXPECT_EQ(opened.error().display(), "store_tampered: a stored row failed authentication");
  }
  // The untouched value still opens.
  EXPECT_TRUE(open_row_plaintext(cipher_, row_aad("m1"), nonce, sealed.ciphertext));
}

// The chat sequence number is appended as plain decimal without leading zeros. A skipped message
// has a row key of two parts, and there a colon stands between account and id, as in `acct:42`.
TEST_F(RowSealing, TableKeysAreFormedWithoutSeparatorsOrPadding) {
  EXPECT_EQ(row_aad("m1"), std::string(aad_label::messages) + "m1");
  EXPECT_EQ(setup_chat_aad(7), std::string(aad_label::setup_chat) + "7");
  EXPECT_EQ(setup_chat_aad(120), std::string(aad_label::setup_chat) + "120");
  EXPECT_EQ(skipped_message_aad("acct", "42"), std::string(aad_label::skipped_messages) + "acct:42");
  // A chat value sealed for seq 1 must not open as seq 12.
  const SealedValue sealed = seal(setup_chat_aad(1), "hello");
  EXPECT_FALSE(open_row_plaintext(cipher_, setup_chat_aad(12), sealed.nonce, sealed.ciphertext));
}

struct Note {
  std::string id;
  bool operator==(const Note&) const = default;
};

// Appends to `out` in the form a `seal_row` writer needs and refuses an empty id, which gives the
// tests a writer that can fail. The id is not escaped, so test ids must hold no quotes or
// backslashes.
std::expected<void, std::string> write_note(const Note& note, std::string& out) {
  if (note.id.empty()) return std::unexpected(std::string("id must not be empty"));
  out += R"({"id":")" + note.id + R"("})";
  return {};
}

std::expected<Note, std::string> read_note(std::string_view json) {
  constexpr std::string_view head = R"({"id":")";
  if (!json.starts_with(head) || !json.ends_with("\"}")) {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  // Cuts off the 7-character head and the 2 closing characters: `{"id":"d1"}` has 11, which leaves
  // the 2 of `d1`.
  return Note{std::string(json.substr(head.size(), json.size() - head.size() - 2))};
}

TEST_F(RowSealing, RecordsRoundTripAndCodecFailuresAreSerializationErrors) {
  const std::string aad = table_aad(aad_label::drafts, "d1");
  auto sealed = seal_row(cipher_, aad, Note{"d1"}, write_note);
  ASSERT_TRUE(sealed);
  auto opened = open_row(cipher_, aad, sealed->nonce, sealed->ciphertext, read_note);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Note{"d1"});

  auto unwritable = seal_row(cipher_, aad, Note{""}, write_note);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().display(), "serialization error: id must not be empty");

  // Sealed under the right associated data, so authentication passes and the failure can come from
  // the reader alone.
  const SealedValue not_a_note = seal(aad, "[1,2]");
  auto unreadable = open_row(cipher_, aad, not_a_note.nonce, not_a_note.ciphertext, read_note);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), "serialization_error");

  // The bytes are a readable note, but the row key differs. The result is `store_tampered` and not
  // a serialization error, so authentication is settled before the reader's verdict counts.
  auto moved = open_row(cipher_, table_aad(aad_label::drafts, "d2"), sealed->nonce,
                        sealed->ciphertext, read_note);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), "store_tampered");
}

// An index is 64 lowercase hex digits, which is a 32-byte HMAC. It depends on key bytes, label and
// value and not on the key object, as the second key built from the same bytes shows.
TEST(BlindIndex, ExactBytesUnderEachLabel) {
  const auto raw = counting_key();
  const BlindIndexKey key(raw);
  const std::string base = blind_index(key, blind_label::external_message_id, "<a@b>");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base, blind_index(BlindIndexKey(raw), blind_label::external_message_id, "<a@b>"));

  // The value is taken exactly as given: a leading or trailing space or another letter case gives
  // another index. Callers who want such spellings to match must normalise before they index.
  const std::vector<std::pair<std::string_view, std::string_view>> differing{
      {blind_label::idempotency_key, "<a@b>"},   {blind_label::thread_id, "<a@b>"},
      {blind_label::draft_lookup, "<a@b>"},      {blind_label::client_token, "<a@b>"},
      {blind_label::external_message_id, " <a@b>"}, {blind_label::external_message_id, "<a@b> "},
      {blind_label::external_message_id, "<A@B>"}, {blind_label::external_message_id, ""},
  };
  for (const auto& [label, value] : differing) {
    EXPECT_NE(blind_index(key, label, value), base) << label << " / '" << value << "'";
  }
  // The zero byte keeps label and value apart: ("ab", "c") is not ("a", "bc").
  EXPECT_NE(blind_index(key, "ab", "c"), blind_index(key, "a", "bc"));
  EXPECT_EQ(blind_index(key, blind_label::thread_id, "").size(), 64u);
}

}  // namespace
}  // namespace pellacrest::hub
