/*
 * Reads, writes and prepares for signing the links that carry a pairing secret. Reading goes from
 * parse_pairing_link, which finds the query part, through link_query_split to link_record_parse,
 * which checks each field it uses. Writing goes through host_pair_link_build, which makes a
 * PairLink, has its canonical text signed and appends the host fields to what build_pairing_link
 * returns. The writer and the parser must agree on key names, on the encoding and on which fields
 * a room link may leave out, so a change to one needs the matching change in the other.
 */
#include "receiver/pairing/links.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

static_assert(host_pair_link_label.size() == 28);
// The closing bar divides the label from the raw secret bytes that sign_pairing_link puts right
// behind it before hashing.
static_assert(host_pair_secret_label.size() == 31 && host_pair_secret_label.ends_with('|'));

namespace {

constexpr std::size_t kMaxLinkChars = 4096;

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Both bounds are inclusive. Sizes are in bytes, which equal characters here because only ASCII
// passes.
bool is_id_text(std::string_view s, std::size_t lo, std::size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s)
    if (!is_id_char(c)) return false;
  return true;
}

// Gives a pointer into the list, valid while the list is neither changed nor destroyed; null means
// the key is absent, which differs from present but empty.
const std::string* find(const LinkPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

// Callers also test that a room is present, because a "g" or "l" link without one follows the
// ordinary rules for h and d.
bool room_mode(std::string_view m) { return m == "g" || m == "l"; }

}  // namespace

std::string link_component_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned copy keeps bytes above 0x7f from giving a negative index into kHex. The two
    // bytes C3 A9, for example, come out as "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '!' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::optional<std::string> link_component_decode(std::string_view text) {
  return core::percent_decode(text, {.require_utf8 = true});
}

// Decodes unpadded base64url; an "=" or any other character outside the alphabet fails the whole
// text. Empty text gives empty bytes, so callers check the length themselves.
std::optional<core::Bytes> b64url_decode(std::string_view text) {
  // One character left over after groups of four holds 6 bits, too few for a byte, so no valid
  // encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  core::Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Older bits may run off the top of acc harmlessly, since only the low ones are still needed.
    // "QUI" gives 16, 20, 8: after two characters 12 bits yield 0x41 and leave 4, then 10 bits
    // yield 0x42 and leave 2 unused.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string encode_or_dash(const std::optional<std::string>& text) {
  return text ? link_component_encode(*text) : std::string("-");
}

std::string digest_b64url(core::ByteView bytes) {
  auto d = core::sha256(bytes);
  return core::base64url_encode(d);
}

// A SHA-256 digest takes 43 characters in this encoding; the first 22 keep 132 of its 256 bits.
std::string digest22(core::ByteView bytes) { return digest_b64url(bytes).substr(0, 22); }

// The result has 25 characters from the id alphabet, so it passes the 8 to 64 check that
// link_record_parse applies to d.
std::string device_id_of_key(core::ByteView public_key) { return "dv_" + digest22(public_key); }

std::string identity_public_key_text(core::ByteView public_key) {
  return core::base64url_encode(public_key);
}

std::string_view str_take_chars(std::string_view text, std::size_t n) {
  return core::utf16_take(text, n);
}

// Refuses the whole query when a piece has no "=" or an empty key, which covers an empty query and
// a stray "&" at either end. Values may be empty, and may contain "=" because the split is at the
// first one. Keys are compared as written, without percent-decoding.
std::optional<LinkPairs> link_query_split(std::string_view query) {
  LinkPairs pairs;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string key(piece.substr(0, eq));
    // A repeated key is refused rather than resolved, so there is no question of whether the first
    // or last value counts.
    if (find(pairs, key) != nullptr) return std::nullopt;
    auto value = link_component_decode(piece.substr(eq + 1));
    if (!value) return std::nullopt;
    pairs.emplace_back(std::move(key), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// Checks the fields and fills a PairLink; the first missing or malformed one ends the parse. Keys
// it does not know are ignored, which lets through the hk, ht, hx and hs that host_pair_link_build
// appends: they are neither read nor checked here.
std::optional<PairLink> link_record_parse(const LinkPairs& pairs) {
  PairLink link;
  const std::string* v = find(pairs, "v");
  if (v == nullptr || *v != "1") return std::nullopt;
  const std::string* s = find(pairs, "s");
  if (s == nullptr || (*s != "1" && *s != "2")) return std::nullopt;
  link.suite = static_cast<std::uint8_t>((*s)[0] - '0');
  const std::string* m = find(pairs, "m");
  if (m == nullptr || (*m != "n" && *m != "a" && *m != "g" && *m != "l")) return std::nullopt;
  link.mode = *m;
  const std::string* k = find(pairs, "k");
  if (k == nullptr) return std::nullopt;
  auto secret = b64url_decode(*k);
  // A 32-byte secret is 43 characters of base64url, since 43 times 6 is 258 bits, two more than
  // needed.
  if (!secret || secret->size() != 32) return std::nullopt;
  link.secret = core::SecretBytes(std::move(*secret));
  if (const std::string* r = find(pairs, "r")) {
    // 25 is the three characters of "rm_" plus the 22 id characters checked after it.
    if (r->size() != 25 || !r->starts_with("rm_") || !is_id_text(std::string_view(*r).substr(3), 22, 22))
      return std::nullopt;
    link.room = *r;
  }
  const std::string* h = find(pairs, "h");
  const std::string* d = find(pairs, "d");
  // Room links may omit h and d, and each missing one falls back to the room id, matching
  // build_pairing_link, which leaves both out. One that is present must still be well formed.
  if (room_mode(link.mode) && link.room) {
    if (h != nullptr && !is_id_text(*h, 8, 64)) return std::nullopt;
    if (d != nullptr && !is_id_text(*d, 8, 64)) return std::nullopt;
    link.pairId = h != nullptr ? *h : *link.room;
    link.device = d != nullptr ? *d : *link.room;
  } else {
    if (h == nullptr || d == nullptr || !is_id_text(*h, 8, 64) || !is_id_text(*d, 8, 64))
      return std::nullopt;
    link.pairId = *h;
    link.device = *d;
  }
  if (const std::string* e = find(pairs, "e")) {
    // Limits count Unicode scalars, not bytes. An entry that is present must not be empty, while
    // the name below may be.
    std::size_t n = core::scalar_count(*e);
    if (n < 1 || n > 64) return std::nullopt;
    link.entry = *e;
  }
  if (const std::string* g = find(pairs, "g")) {
    // At most nine digits keeps the value at or below 999999999, so the sum cannot overflow.
    // Leading zeros are accepted: "007" gives 7.
    if (g->empty() || g->size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *g) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    link.generation = value;
  }
  if (const std::string* n = find(pairs, "n")) {
    if (core::scalar_count(*n) > 32) return std::nullopt;
    link.name = *n;
  }
  return link;
}

// Accepts three shapes: the app scheme, a web address with the fields after "#", and the bare
// field list. The app scheme is matched in exact case; in another case it falls to the last branch
// and is refused for its "://".
std::optional<PairLink> parse_pairing_link(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (core::scalar_count(t) > kMaxLinkChars) return std::nullopt;
  std::string_view query;
  if (t.starts_with("pellacrest://")) {
    if (!t.starts_with("pellacrest://pair?") && !t.starts_with("pellacrest://room?"))
      return std::nullopt;
    // Both accepted prefixes are 18 characters long, so one offset serves either.
    query = t.substr(18);
  } else if (core::istarts_with_ascii(t, "http://") || core::istarts_with_ascii(t, "https://")) {
    std::size_t hash = t.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    query = t.substr(hash + 1);
    // A fragment may carry a route first: "#/pair?v=1" leaves "v=1". Encoded values write "?" as
    // "%3F", so a link from build_pairing_link is not cut inside a value.
    if (std::size_t q = query.find('?'); q != std::string_view::npos) query = query.substr(q + 1);
    if (query.empty()) return std::nullopt;
  } else {
    if (t.empty() || t.starts_with("?") || t.find("://") != std::string_view::npos)
      return std::nullopt;
    query = t;
  }
  auto pairs = link_query_split(query);
  if (!pairs) return std::nullopt;
  return link_record_parse(*pairs);
}

std::expected<std::string, std::string> build_pairing_link(std::string_view base,
                                                           std::string_view path,
                                                           const PairLink& link) {
  if (link.secret.size() != 32) return std::unexpected(std::string("pairing_secret_length"));
  // Any old fragment and one trailing slash are removed so the join has a single slash: a base
  // ending in "/app/#old" with path "pair" ends in "/app/pair#". When there is no "#", find
  // returns npos and the whole base is kept.
  std::string_view b = base.substr(0, base.find('#'));
  if (b.ends_with('/')) b.remove_suffix(1);
  std::string out(b);
  if (!path.starts_with('/')) out += '/';
  out += path;
  out += '#';

  std::vector<std::string> parts;
  parts.push_back("v=1");
  parts.push_back(fmt::format("s={}", link.suite));
  const std::string key = core::base64url_encode(link.secret.view());
  // h and d are left out of this form, since link_record_parse restores both from r.
  if (room_mode(link.mode) && link.room) {
    parts.push_back("m=" + link.mode);
    parts.push_back("r=" + link_component_encode(*link.room));
    parts.push_back("k=" + key);
    if (link.generation) parts.push_back(fmt::format("g={}", *link.generation));
    if (link.entry) parts.push_back("e=" + link_component_encode(*link.entry));
    if (link.name) parts.push_back("n=" + link_component_encode(*link.name));
  } else {
    parts.push_back("h=" + link_component_encode(link.pairId));
    parts.push_back("k=" + key);
    parts.push_back("d=" + link_component_encode(link.device));
    parts.push_back("m=" + link.mode);
    if (link.entry) parts.push_back("e=" + link_component_encode(*link.entry));
    if (link.room) parts.push_back("r=" + link_component_encode(*link.room));
    if (link.generation) parts.push_back(fmt::format("g={}", *link.generation));
    if (link.name) parts.push_back("n=" + link_component_encode(*link.name));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '&';
    out += parts[i];
  }
  return out;
}

// Both callbacks refer to the caller's identity instead of copying it, so that object must outlive
// the returned value.
HostSigningIdentity host_signing_identity(const StoredIdentity& identity) {
  HostSigningIdentity h;
  h.public_key = [&identity]() -> std::expected<core::Bytes, std::string> {
    auto key = identity_public_key(identity);
    if (!key) return std::unexpected(std::string(key.error()));
    return core::Bytes(key->begin(), key->end());
  };
  h.sign = [&identity](core::ByteView bytes) -> std::expected<std::string, std::string> {
    auto sig = receiver_sign(identity, bytes);
    if (!sig) return std::unexpected(std::string(sig.error()));
    return std::move(*sig);
  };
  return h;
}

HostPairSecret host_pair_secret_new() {
  HostPairSecret s;
  // 16 random bytes encode to 22 characters, within the length that the parser accepts for h.
  s.id = core::base64url_encode(core::random_bytes(16));
  s.secret = core::SecretBytes(32);
  // The secret is drawn straight into its SecretBytes, with no ordinary buffer in between; 32 is
  // the size that both the builder and the parser demand.
  core::random_fill(s.secret.span());
  return s;
}

// Returns the text to be signed, not a signature; host_pair_link_build passes it to the identity's
// sign callback.
std::expected<std::string, std::string> sign_pairing_link(const PairLink& link,
                                                           std::string_view host_key,
                                                           std::int64_t issued_at,
                                                           std::int64_t expires_at) {
  auto host_public = b64url_decode(host_key);
  if (!host_public) return std::unexpected(std::string("malformed_host_key"));

  // The buffer holds 31 label bytes and then the secret, 63 bytes for a 32-byte one. Only its hash
  // goes into the text, on the kb line.
  core::SecretBytes labelled(host_pair_secret_label.size() + link.secret.size());
  std::copy(host_pair_secret_label.begin(), host_pair_secret_label.end(), labelled.data());
  std::copy(link.secret.data(), link.secret.data() + link.secret.size(),
            labelled.data() + host_pair_secret_label.size());

  std::string g = link.generation ? fmt::format("{}", *link.generation) : std::string("-");
  // The signature covers these exact bytes, so the order, the labels and the "-" for an absent
  // field are part of the format. Percent-encoding turns a line feed in a name or id into "%0A",
  // so such a value cannot start a line of its own.
  const std::string lines[] = {
      std::string(host_pair_link_label),
      fmt::format("v={}", link.version),
      fmt::format("s={}", link.suite),
      "m=" + link.mode,
      "h=" + link_component_encode(link.pairId),
      "d=" + link_component_encode(link.device),
      "rv=n:" + digest22(core::as_bytes(link.pairId)),
      "e=" + encode_or_dash(link.entry),
      "r=" + encode_or_dash(link.room),
      "g=" + g,
      "n=" + encode_or_dash(link.name),
      "hf=" + digest_b64url(*host_public),
      fmt::format("ht={}", issued_at),
      fmt::format("hx={}", expires_at),
      "kb=" + digest_b64url(labelled.view()),
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::expected<HostPairLink, std::string> host_pair_link_build(
    std::string_view base, std::string_view path, std::string_view pair_id,
    core::ByteView secret, const HostSigningIdentity& identity, std::int64_t now_ms,
    std::optional<std::int64_t> life_seconds) {
  using E = std::unexpected<std::string>;
  if (secret.size() != 32) return E("pairing_secret_length");
  // The life is in seconds, 900 when not given, and both 1 and 1800 are allowed.
  std::int64_t life = life_seconds.value_or(900);
  if (life < 1 || life > 1800) return E("link_life_out_of_range");

  auto key = identity.public_key();
  if (!key) return E(key.error());
  std::string host_key = identity_public_key_text(*key);
  // An uncompressed P-256 point is 0x04 followed by two 32-byte coordinates. Its 65 bytes are 520
  // bits, which take 87 unpadded base64url characters.
  if (key->size() != 65 || (*key)[0] != 0x04 || host_key.size() != 87) return E("host_key_not_p256");

  PairLink link;
  link.version = 1;
  link.suite = 1;
  // With this mode and no room set, build_pairing_link takes its second layout and writes h and d.
  link.mode = "n";
  link.pairId = std::string(pair_id);
  link.secret = core::SecretBytes(secret);
  link.device = device_id_of_key(*key);

  // Whole seconds are used because the text and the link carry seconds. With now_ms 1700000000999
  // and a life of 900, issue is 1700000000 and expiry 1700000900, so the link ends up to 999 ms
  // sooner than now plus the life.
  std::int64_t issued_at = now_ms / 1000;
  std::int64_t expires_at = issued_at + life;
  // The text and the link are both made from the same PairLink, so it must not change between this
  // call and build_pairing_link, or the signature would cover other values.
  auto text = sign_pairing_link(link, host_key, issued_at, expires_at);
  if (!text) return E(text.error());
  auto signature = identity.sign(core::as_bytes(*text));
  if (!signature) return E("signing_failed");

  auto built = build_pairing_link(base, path, link);
  if (!built) return E(built.error());

  HostPairLink out;
  // The key and times appended here must be the ones given to sign_pairing_link, which covers them
  // in its hf, ht and hx lines.
  out.link = fmt::format("{}&hk={}&ht={}&hx={}&hs={}", *built, host_key, issued_at, expires_at,
                         *signature);
  out.pairId = link.pairId;
  // The key is moved only now, after its last use in the link text above.
  out.hostKey = std::move(host_key);
  out.hostDevice = link.device;
  out.signature = std::move(*signature);
  out.expiresAtMs = expires_at * 1000;
  out.issuedAt = issued_at;
  out.expiresAt = expires_at;
  return out;
}

}  // namespace pellacrest::receiver
