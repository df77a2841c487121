// The chunked SHA-256 against the one-shot digest, and copies that go their own way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/sha256_stream.hpp"

namespace pellacrest::core {
namespace {

// Lowercase hex lets a digest be compared with the published vectors as text.
std::string hex(const std::array<std::uint8_t, 32>& d) { return hex_lower(ByteView(d)); }

TEST(Sha256Stream, KnownVectors) {
  EXPECT_EQ(hex(Sha256Stream().digest()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Stream s;
  s.update(as_bytes("ab"));
  // An empty chunk between two others must leave the running state alone, so the result is still
  // the digest of "abc".
  s.update(as_bytes(""));
  s.update(as_bytes("c"));
  EXPECT_EQ(hex(s.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Stream, AnySplitGivesTheOneShotDigest) {
  // The 209 bytes make three full 64-byte SHA-256 blocks and a partial one of 17 bytes.
  const Bytes data = random_bytes(3 * 64 + 17);
  const auto whole = sha256(data);
  // 63, 64 and 65 lie around the block size, and 1000 exceeds the data, so there a single update
  // takes it whole.
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 200u, 1000u}) {
    Sha256Stream s;
    for (std::size_t at = 0; at < data.size(); at += piece)
      s.update(ByteView(data).subspan(at, std::min(piece, data.size() - at)));
    EXPECT_EQ(s.digest(), whole) << piece;
    EXPECT_EQ(s.digest(), whole) << "reading the digest twice, piece " << piece;
  }
}

TEST(Sha256Stream, CopiesAreIndependent) {
  Sha256Stream a;
  a.update(as_bytes("head-"));
  Sha256Stream b = a;
  a.update(as_bytes("one"));
  b.update(as_bytes("two"));
  EXPECT_EQ(a.digest(), sha256(as_bytes("head-one")));
  EXPECT_EQ(b.digest(), sha256(as_bytes("head-two")));

  Sha256Stream c;
  // c takes the state b has now and must stay at "head-two" when b goes on to "!".
  c = b;
  b.update(as_bytes("!"));
  EXPECT_EQ(c.digest(), sha256(as_bytes("head-two")));
  Sha256Stream moved = std::move(b);
  EXPECT_EQ(moved.digest(), sha256(as_bytes("head-two!")));
}

}  // namespace
}  // namespace pellacrest::core
