/*
 * Builds the on-site server's TLS identity: a local P-256 certificate authority limited to private
 * names and addresses, and a server certificate signed by it. Names are gathered first, since they
 * shape both the authority's constraints and the server's alternative names. Certificates are
 * written as DER by hand and read back with cert_parse, which the checks on key, signature and
 * expiry build on. ensure_onsite_certificates keeps the pair in a folder and replaces the parts
 * that fail those checks; a new authority forces a new server certificate.
 * onsite_ephemeral_certificates makes the same pair in memory.
 */
#include "receiver/onsite/cert/cert.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "core/descriptors.hpp"
#include "core/ascii.hpp"
#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "receiver/onsite/cert/der.hpp"

namespace pellacrest::receiver {

namespace {

using core::ByteView;
using core::Bytes;

// Both certificates start one day before the time of issue, so a device whose clock runs up to a
// day behind still finds them valid.
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kCaLifetimeMs = 63072000000;      // 730 days
constexpr std::int64_t kServerLifetimeMs = 34214400000;  // 396 days
// The margin applies to both certificates: a 396-day server certificate stops counting as good
// about 336 days after issue, a 730-day CA after about 670.
constexpr std::int64_t kRenewBeforeMs = 5184000000;      // 60 days

constexpr std::string_view kOidEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kOidPrime256v1 = "1.2.840.10045.3.1.7";
constexpr std::string_view kOidEcdsaSha256 = "1.2.840.10045.4.3.2";
constexpr std::string_view kOidCommonName = "2.5.4.3";
constexpr std::string_view kOidOrganization = "2.5.4.10";
constexpr std::string_view kOidBasicConstraints = "2.5.29.19";
constexpr std::string_view kOidKeyUsage = "2.5.29.15";
constexpr std::string_view kOidExtKeyUsage = "2.5.29.37";
constexpr std::string_view kOidSubjectAltName = "2.5.29.17";
constexpr std::string_view kOidNameConstraints = "2.5.29.30";
constexpr std::string_view kOidServerAuth = "1.3.6.1.5.5.7.3.1";

constexpr std::string_view kPemKey = "PRIVATE KEY";
constexpr std::string_view kPemCert = "CERTIFICATE";

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes seq_of(const std::vector<Bytes>& parts) { return der_element(der_tag::sequence, concat(parts)); }

Bytes rdn(std::string_view oid, std::string_view value) {
  const Bytes attr = der_wrap(der_tag::sequence, {der_oid(oid), der_utf8(value)});
  return der_element(der_tag::set, attr);
}

// The value is the extension's own DER, wrapped here in an octet string. DER leaves out fields
// that hold their default, and critical defaults to false, so the flag is written only when true.
Bytes extension(std::string_view oid, bool critical, ByteView value) {
  static constexpr std::array<std::uint8_t, 3> kTrue{0x01, 0x01, 0xFF};
  const Bytes id = der_oid(oid);
  const Bytes octets = der_element(der_tag::octet_string, value);
  if (critical) return der_wrap(der_tag::sequence, {id, kTrue, octets});
  return der_wrap(der_tag::sequence, {id, octets});
}

Bytes ecdsa_algorithm() { return der_wrap(der_tag::sequence, {der_oid(kOidEcdsaSha256)}); }

Bytes spki(const core::P256PublicKey& key) {
  const auto point = key.sec1_uncompressed();
  const Bytes alg = der_wrap(der_tag::sequence, {der_oid(kOidEcPublicKey), der_oid(kOidPrime256v1)});
  return der_wrap(der_tag::sequence, {alg, der_bits(point)});
}

Bytes serial_number() {
  // Fixing two of the 128 bits leaves 126 random ones. A first byte of 0xFF becomes 0x7F and 0x00
  // becomes 0x40.
  Bytes serial = core::random_bytes(16);
  // Top bits 01: positive, never zero-led, never needs a padding byte.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x3F) | 0x40);
  return der_element(der_tag::integer, serial);
}

// The same key in two forms: one to sign or derive the public key with, one to store.
struct NewKey {
  core::P256PrivateKey key;
  core::SecretBytes pkcs8;
};

// Exports the fresh key and imports it again, so the key handed back is the one its stored bytes
// yield. An export that cannot be read fails here, before a certificate is made for it.
std::expected<NewKey, std::string> new_key() {
  core::P256PrivateKey generated = core::P256PrivateKey::generate();
  core::SecretBytes pkcs8 = generated.pkcs8_der();
  auto key = core::P256PrivateKey::from_pkcs8_der(pkcs8.view());
  if (!key) return std::unexpected(std::string("key parse failed"));
  return NewKey{std::move(*key), std::move(pkcs8)};
}

// Assembles and signs a certificate from its parts (issuer and subject are whole Name elements).
std::expected<Bytes, std::string> write_certificate(const core::P256PrivateKey& signer, ByteView issuer,
                                                    ByteView subject, const core::P256PublicKey& subject_key,
                                                    std::int64_t not_before_ms, std::int64_t not_after_ms,
                                                    const std::vector<Bytes>& extensions) {
  // Extensions are allowed only in version 3 certificates, so this field must stay while
  // extensions are written.
  static constexpr std::array<std::uint8_t, 5> kVersion3{0xA0, 0x03, 0x02, 0x01, 0x02};
  auto nb = der_time(not_before_ms);
  if (!nb) return std::unexpected(nb.error());
  auto na = der_time(not_after_ms);
  if (!na) return std::unexpected(na.error());
  const Bytes validity = der_wrap(der_tag::sequence, {*nb, *na});
  const Bytes exts = der_element(der_tag::context3, seq_of(extensions));
  // X.509 fixes this field order, and cert_parse walks the same one. The algorithm appears here
  // and again outside the signed part, and the two must be equal.
  const Bytes tbs = der_wrap(der_tag::sequence, {kVersion3, serial_number(), ecdsa_algorithm(), issuer, validity,
                                                 subject, spki(subject_key), exts});
  // The signature covers the whole element, tag and length included. cert_signed_by verifies over
  // the same span, which cert_parse returns as tbs.
  auto signature = signer.sign_der(tbs);
  if (!signature) return std::unexpected(std::string("certificate signing failed"));
  return der_wrap(der_tag::sequence, {tbs, ecdsa_algorithm(), der_bits(*signature)});
}

// Accepts lower-case names only, so callers lower the text first. A trailing dot fails: "host."
// leaves an empty last label.
bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label) {
      if (!alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Network byte order of an address text, 4 or 16 bytes; none when it is not an address.
std::optional<Bytes> ip_bytes(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (::inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return Bytes(buf.begin(), buf.begin() + 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return Bytes(buf.begin(), buf.end());
  return std::nullopt;
}

std::optional<std::string> read_text(const std::filesystem::path& path) { return core::read_file_close_on_exec(path); }

// The message carries the system's error text when there is one, otherwise the file helper's own
// code.
std::expected<void, std::string> write_file(const std::filesystem::path& path, ByteView bytes, bool secret) {
  auto written = core::write_file_atomic(path, bytes, {.secret = secret});
  if (!written) {
    const int err = written.error().os_error;
    return std::unexpected("cannot write " + path.string() + ": " +
                           (err != 0 ? std::string(std::strerror(err)) : std::string(written.error().code)));
  }
  return {};
}

// The key imports and belongs to the certificate.
bool key_matches_cert(ByteView pkcs8, ByteView cert_der) {
  auto key = core::P256PrivateKey::from_pkcs8_der(pkcs8);
  auto parsed = cert_parse(cert_der);
  if (!key || !parsed) return false;
  // Deriving the public point from the private key and comparing it with the certificate's catches
  // a key and certificate from different runs, such as when only one of two files was replaced.
  const auto point = key->public_key().sec1_uncompressed();
  return std::equal(point.begin(), point.end(), parsed->public_key.begin(), parsed->public_key.end());
}

// A missing file, broken JSON, another version or a list with a non-text item all give none, which
// makes ensure_onsite_certificates issue a new server certificate instead of failing.
std::optional<OnsiteCertNames> stored_names(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto json = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto v = json.find("v");
  if (v == json.end() || !v->is_number_integer() || *v != 1) return std::nullopt;
  OnsiteCertNames names;
  for (auto [key, out] : {std::pair{"dns", &names.dns}, std::pair{"ips", &names.ips}}) {
    const auto list = json.find(key);
    if (list == json.end() || !list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
      if (!item.is_string()) return std::nullopt;
      out->push_back(item.get<std::string>());
    }
  }
  return names;
}

std::string names_json(const OnsiteCertNames& names) {
  nlohmann::ordered_json json;
  json["v"] = 1;
  json["dns"] = names.dns;
  json["ips"] = names.ips;
  // The replace handler substitutes invalid UTF-8, where the default one would throw out of the
  // certificate setup.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string pem_of_secret(const core::SecretBytes& der) { return pem_encode(kPemKey, der.view()); }

// Copies the text into wiped storage, then overwrites the string it was given. Callers must move
// their string in: a copy would be wiped while their own stayed in memory. Some calls discard the
// result and are there for the wipe alone.
core::SecretBytes secret_text(std::string text) {
  core::SecretBytes out(core::as_bytes(text));
  core::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return out;
}

}  // namespace

// Checks structure and times only. Whether the signature holds is for cert_signed_by, and the
// remaining lifetime for cert_is_good.
std::optional<ParsedCert> cert_parse(ByteView der) {
  DerReader top(der);
  auto cert = top.expect(der_tag::sequence);
  if (!cert) return std::nullopt;
  DerReader parts(cert->content);
  auto tbs = parts.expect(der_tag::sequence);
  auto alg = parts.expect(der_tag::sequence);
  auto sig = parts.expect(der_tag::bit_string);
  // The first content byte of a bit string counts its unused bits. Keys and signatures are whole
  // bytes, so anything but 0 is refused.
  if (!tbs || !alg || !sig || sig->content.empty() || sig->content[0] != 0) return std::nullopt;

  // The version field is optional in X.509 and is skipped when present; the fields after it are
  // then taken strictly in order.
  DerReader fields(tbs->content);
  (void)fields.next_if(der_tag::context0);
  auto serial = fields.expect(der_tag::integer);
  auto sig_alg = fields.expect(der_tag::sequence);
  auto issuer = fields.expect(der_tag::sequence);
  auto validity = fields.expect(der_tag::sequence);
  auto subject = fields.expect(der_tag::sequence);
  auto key_info = fields.expect(der_tag::sequence);
  if (!serial || !sig_alg || !issuer || !validity || !subject || !key_info) return std::nullopt;

  DerReader times(validity->content);
  auto nb = times.next();
  auto na = times.next();
  if (!nb || !na) return std::nullopt;
  const auto not_before = der_read_time(*nb);
  const auto not_after = der_read_time(*na);
  if (!not_before || !not_after) return std::nullopt;

  DerReader key_parts(key_info->content);
  auto key_alg = key_parts.expect(der_tag::sequence);
  auto key_bits = key_parts.expect(der_tag::bit_string);
  if (!key_alg || !key_bits || key_bits->content.empty() || key_bits->content[0] != 0) return std::nullopt;

  ParsedCert out;
  out.tbs = tbs->whole;
  // Dropping the unused-bits byte leaves the bare signature, and likewise the bare point below,
  // which can then be compared with sec1_uncompressed().
  out.signature = sig->content.subspan(1);
  out.subject = subject->whole;
  out.public_key = key_bits->content.subspan(1);
  out.not_before_ms = *not_before;
  out.not_after_ms = *not_after;
  return out;
}

std::string pem_encode(std::string_view label, ByteView der) {
  const std::string b64 = core::base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // 100 bytes of DER give 136 Base64 characters, so lines of 64, 64 and 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// The label is not looked at, so the caller must know which kind of block it expects. Lines before
// the first BEGIN are ignored, trimming removes carriage returns, and a block without an END line
// runs to the end of the text.
std::optional<Bytes> pem_decode_first(std::string_view text) {
  std::string collected;
  bool collecting = false;
  std::size_t start = 0;
  // The last line sets start to size + 1, which ends the loop even when the text has no final
  // newline.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = core::ascii_trim(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("-----BEGIN ")) {
      collecting = true;
    } else if (line.starts_with("-----END ")) {
      if (collecting) break;
    } else if (collecting) {
      collected += line;
    }
  }
  if (collected.empty()) return std::nullopt;
  return core::base64_decode(collected);
}

// The sets sort the names and drop duplicates, so the same machine gives an equal result whatever
// order its addresses arrive in. ensure_onsite_certificates relies on that when it compares with
// the stored names. Addresses are not filtered here; that happens at issue.
OnsiteCertNames onsite_cert_names(const std::vector<std::string>& lan_addresses,
                                  const std::vector<std::string>& host_names) {
  std::set<std::string> dns{"localhost"};
  for (const auto& raw : host_names) {
    const std::string name = core::ascii_lower(core::ascii_trim(raw));
    if (!valid_dns_name(name)) continue;
    dns.insert(name);
    // A single-label host also gets its .local form: " MyPC " gives "mypc" and "mypc.local", while
    // "office.lan" gives only itself.
    if (name.find('.') == std::string::npos && name != "localhost") dns.insert(name + ".local");
  }
  std::set<std::string> ips{"127.0.0.1", "::1"};
  ips.insert(lan_addresses.begin(), lan_addresses.end());
  return {{dns.begin(), dns.end()}, {ips.begin(), ips.end()}};
}

// These ranges must match the address constraints in onsite_make_ca. An address accepted here but
// not permitted there would put a name in the server certificate that its own CA forbids, and
// verifying clients would reject the chain.
bool is_private_ip(std::string_view ip) {
  const auto b = ip_bytes(ip);
  if (!b) return false;
  const Bytes& a = *b;
  if (a.size() == 4) {
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(a.begin(), a.end(), kLoopback.begin())) return true;
  return (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

// Makes a self-signed CA whose name constraints limit what it can vouch for, so a phone that
// trusts it does not thereby trust it for public sites.
std::expected<IssuedCert, std::string> onsite_make_ca(std::int64_t now_ms, const std::vector<std::string>& dns) {
  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  const Bytes name = seq_of({rdn(kOidCommonName, "Pellacrest local CA"),
                             rdn(kOidOrganization, "Pellacrest (this computer only)")});

  // A DNS constraint also covers the names below it, so "local" permits every .local host.
  // Single-label hosts have to be listed themselves, which is why the caller's names are added.
  std::set<std::string> permitted{"localhost", "local"};
  permitted.insert(dns.begin(), dns.end());
  std::vector<Bytes> subtrees;
  for (const auto& d : permitted) {
    subtrees.push_back(der_element(der_tag::sequence, der_element(der_tag::dns_name, core::as_bytes(d))));
  }
  auto v6 = [](std::initializer_list<std::uint8_t> head) {
    Bytes b(16, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
  };
  // Each pair is an address and its mask. The constraint stores them joined, 8 bytes for IPv4 and
  // 32 for IPv6, so both halves must have the same length.
  const std::vector<std::pair<Bytes, Bytes>> ranges = {
      {{10, 0, 0, 0}, {255, 0, 0, 0}},
      {{172, 16, 0, 0}, {255, 240, 0, 0}},
      {{192, 168, 0, 0}, {255, 255, 0, 0}},
      {{127, 0, 0, 0}, {255, 0, 0, 0}},
      {v6({0xFC}), v6({0xFE})},
      {v6({0xFE, 0x80}), v6({0xFF, 0xC0})},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), Bytes(16, 0xFF)},
  };
  for (const auto& [address, mask] : ranges) {
    Bytes both = address;
    both.insert(both.end(), mask.begin(), mask.end());
    subtrees.push_back(der_element(der_tag::sequence, der_element(der_tag::ip_address, both)));
  }
  const Bytes constraints = der_element(der_tag::sequence, der_element(der_tag::context0, concat(subtrees)));

  // These arrays are complete DER values with their own length bytes, and extension() adds only
  // the outer wrapping. Changing their content means changing the lengths too.
  static constexpr std::array<std::uint8_t, 8> kCaBasic{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00};
  static constexpr std::array<std::uint8_t, 4> kCaUsage{0x03, 0x02, 0x01, 0x06};
  const std::vector<Bytes> exts = {extension(kOidBasicConstraints, true, kCaBasic),
                                   extension(kOidKeyUsage, true, kCaUsage),
                                   extension(kOidNameConstraints, true, constraints)};
  auto cert = write_certificate(key->key, name, name, key->key.public_key(), now_ms - kDayMs, now_ms + kCaLifetimeMs,
                                exts);
  if (!cert) return std::unexpected(cert.error());
  return IssuedCert{std::move(key->pkcs8), std::move(*cert)};
}

// Issues a server certificate with a fresh key. The CA key must belong to the CA certificate; that
// is not checked here, and ensure_onsite_certificates tests it before keeping a stored pair.
std::expected<IssuedCert, std::string> onsite_issue_server_cert(ByteView ca_key_pkcs8, ByteView ca_cert_der,
                                                               const OnsiteCertNames& names, std::int64_t now_ms) {
  auto ca_key = core::P256PrivateKey::from_pkcs8_der(ca_key_pkcs8);
  if (!ca_key) return std::unexpected(std::string("CA key unreadable"));
  const auto ca = cert_parse(ca_cert_der);
  if (!ca) return std::unexpected(std::string("CA certificate unreadable"));

  // The permitted list comes from the CA certificate, not from the current names, because a kept
  // CA may be older than a host name. If "office" is added later it is left out, while
  // "office.local" passes under "local". One forbidden name would make clients refuse the whole
  // certificate.
  const auto permitted = ca_permitted_dns_names(ca_cert_der);
  std::vector<std::string> dns;
  for (const auto& d : names.dns) {
    const bool covered = std::any_of(permitted.begin(), permitted.end(), [&](const std::string& p) {
      // The dot test stops partial matches: with "local" permitted, "mypc.local" has '.' at index
      // 4 and passes, while "mylocal" has 'y' before the suffix and fails.
      return d == p || (d.size() > p.size() && d.ends_with(p) && d[d.size() - p.size() - 1] == '.');
    });
    if (covered) dns.push_back(d);
  }
  std::vector<Bytes> ips;
  for (const auto& ip : names.ips) {
    // The dereference relies on is_private_ip returning true only for text that ip_bytes can read.
    if (is_private_ip(ip)) ips.push_back(*ip_bytes(ip));
  }

  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  const Bytes subject = seq_of({rdn(kOidCommonName, dns.empty() ? std::string("localhost") : dns.front())});

  std::vector<Bytes> alt;
  for (const auto& d : dns) alt.push_back(der_element(der_tag::dns_name, core::as_bytes(d)));
  for (const auto& ip : ips) alt.push_back(der_element(der_tag::ip_address, ip));

  static constexpr std::array<std::uint8_t, 2> kLeafBasic{0x30, 0x00};
  static constexpr std::array<std::uint8_t, 4> kLeafUsage{0x03, 0x02, 0x07, 0x80};
  const std::vector<Bytes> exts = {
      extension(kOidBasicConstraints, true, kLeafBasic), extension(kOidKeyUsage, true, kLeafUsage),
      extension(kOidExtKeyUsage, false, der_element(der_tag::sequence, der_oid(kOidServerAuth))),
      extension(kOidSubjectAltName, false, seq_of(alt))};
  // The issuer is the CA's subject element taken over byte for byte, so clients can match the two
  // names when they build the chain.
  auto cert = write_certificate(*ca_key, ca->subject, subject, key->key.public_key(), now_ms - kDayMs,
                                now_ms + kServerLifetimeMs, exts);
  if (!cert) return std::unexpected(cert.error());
  return IssuedCert{std::move(key->pkcs8), std::move(*cert)};
}

// Returns an empty list both for an unreadable certificate and for one without name constraints;
// onsite_issue_server_cert then leaves out every DNS name and keeps just the private addresses.
std::vector<std::string> ca_permitted_dns_names(ByteView ca_der) {
  std::vector<std::string> out;
  const auto parsed = cert_parse(ca_der);
  if (!parsed) return out;
  DerReader tbs_outer(parsed->tbs);
  auto tbs = tbs_outer.expect(der_tag::sequence);
  if (!tbs) return out;
  DerReader fields(tbs->content);
  std::optional<DerElement> exts;
  // Extensions sit in the field tagged context3, after the fixed fields, so the scan looks for the
  // tag instead of counting positions.
  while (auto f = fields.next()) {
    if (f->tag == der_tag::context3) exts = f;
  }
  if (!exts) return out;
  DerReader ext_seq_outer(exts->content);
  auto ext_seq = ext_seq_outer.expect(der_tag::sequence);
  if (!ext_seq) return out;
  const Bytes nc_oid = der_oid(kOidNameConstraints);
  DerReader list(ext_seq->content);
  while (auto ext = list.expect(der_tag::sequence)) {
    DerReader parts(ext->content);
    auto oid = parts.expect(der_tag::oid);
    // der_oid gives a full element with tag and length, so it is compared with the whole element,
    // not with its content.
    if (!oid || !std::equal(oid->whole.begin(), oid->whole.end(), nc_oid.begin(), nc_oid.end())) continue;
    (void)parts.next_if(der_tag::boolean);
    // The critical flag before the value is optional in DER and has just been skipped if present.
    auto value = parts.expect(der_tag::octet_string);
    if (!value) return out;
    DerReader inner(value->content);
    auto constraints = inner.expect(der_tag::sequence);
    if (!constraints) return out;
    DerReader trees_outer(constraints->content);
    auto permitted = trees_outer.next_if(der_tag::context0);
    if (!permitted) return out;
    DerReader trees(permitted->content);
    while (auto tree = trees.expect(der_tag::sequence)) {
      DerReader name(tree->content);
      // Address subtrees share this list; they do not carry the DNS tag and are passed over.
      if (auto dns = name.next_if(der_tag::dns_name)) out.emplace_back(core::as_chars(dns->content));
    }
    return out;
  }
  return out;
}

// Tests the signature alone. Expiry and the match between key and certificate are separate checks
// that callers combine with this one.
bool cert_signed_by(ByteView server_der, ByteView ca_der) {
  const auto server = cert_parse(server_der);
  const auto ca = cert_parse(ca_der);
  if (!server || !ca) return false;
  auto key = core::P256PublicKey::from_sec1(ca->public_key);
  return key && key->verify_der(server->tbs, server->signature).has_value();
}

// Looks for the encoded identifier anywhere in the bytes without parsing. kOid must stay in step
// with kOidNameConstraints, or kept CAs would be judged by a different extension than new ones
// carry.
bool cert_has_name_constraints(ByteView der) {
  static constexpr std::array<std::uint8_t, 5> kOid{0x06, 0x03, 0x55, 0x1D, 0x1E};
  return std::search(der.begin(), der.end(), kOid.begin(), kOid.end()) != der.end();
}

bool cert_is_good(ByteView der, std::int64_t now_ms) {
  const auto parsed = cert_parse(der);
  // The comparison is strict: with exactly 60 days left the certificate is already due for
  // renewal.
  return parsed && parsed->not_after_ms - now_ms > kRenewBeforeMs;
}

std::string cert_fingerprint(ByteView der) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : core::sha256(der)) {
    // The colon goes before every byte but the first, so 32 hash bytes give 95 characters.
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Reuses what is on disk where it still passes and makes the rest anew. The CA is settled first
// because the server certificate is checked against it, or signed by it.
std::expected<OnsiteCertificates, std::string> ensure_onsite_certificates(const std::filesystem::path& folder,
                                                                          const std::vector<std::string>& lan_addresses,
                                                                          const std::vector<std::string>& host_names,
                                                                          std::int64_t now_ms) {
  const OnsiteCertNames names = onsite_cert_names(lan_addresses, host_names);
  if (auto made = core::ensure_dir(folder, {.secret = true}); !made) {
    const int err = made.error().os_error;
    return std::unexpected("cannot create " + folder.string() + ": " +
                           (err != 0 ? std::string(std::strerror(err)) : std::string(made.error().code)));
  }

  const auto ca_crt_path = folder / "ca.crt", ca_key_path = folder / "ca.key";
  const std::optional<std::string> ca_crt_text = read_text(ca_crt_path);
  std::optional<std::string> ca_key_text = read_text(ca_key_path);
  std::optional<Bytes> ca_cert = ca_crt_text ? pem_decode_first(*ca_crt_text) : std::nullopt;
  std::optional<core::SecretBytes> ca_key;
  if (ca_key_text) {
    if (auto der = pem_decode_first(*ca_key_text)) ca_key.emplace(std::move(*der));
    (void)secret_text(std::move(*ca_key_text));
  }

  // The tests for presence come first, since the later ones dereference both values. A single
  // failure replaces key and certificate together.
  const bool keep = ca_cert && ca_key && cert_is_good(*ca_cert, now_ms) && key_matches_cert(ca_key->view(), *ca_cert) &&
                    cert_has_name_constraints(*ca_cert);
  bool ca_created = false;
  std::optional<std::string> reason;
  if (!keep) {
    // A lone file left over means phones may trust the old CA: that renewal is announced.
    if (ca_crt_text || ca_key_text) {
      // With neither file present no reason is set, as on a first run. The second text also stands
      // for a missing, undecodable or mismatched file.
      reason = ca_cert && !cert_has_name_constraints(*ca_cert) ? "ca_regenerated_name_constraints"
                                                               : "ca_regenerated_near_expiry";
    }
    auto ca = onsite_make_ca(now_ms, names.dns);
    if (!ca) return std::unexpected(ca.error());
    const core::SecretBytes key_pem = secret_text(pem_of_secret(ca->key));
    // If the run stops between the two writes, a new key lies beside the old certificate or none.
    // The next run finds that they do not match and makes a new CA.
    if (auto w = write_file(ca_key_path, key_pem.view(), true); !w) return std::unexpected(w.error());
    const std::string crt_pem = pem_encode(kPemCert, ca->cert);
    if (auto w = write_file(ca_crt_path, core::as_bytes(crt_pem), false); !w) return std::unexpected(w.error());
    ca_cert = std::move(ca->cert);
    ca_key = std::move(ca->key);
    ca_created = true;
  }
  if (!ca_cert || !ca_key) return std::unexpected(std::string("CA unavailable"));

  OnsiteCertificates out;
  out.ca_fingerprint = cert_fingerprint(*ca_cert);
  out.ca_cert_pem = pem_encode(kPemCert, *ca_cert);
  out.ca_regenerated = reason;

  const auto crt_path = folder / "server.crt", key_path = folder / "server.key", json_path = folder / "server.json";
  const auto crt_text = read_text(crt_path);
  auto key_text = read_text(key_path);
  const auto stored = stored_names(read_text(json_path));
  // A new CA rules out the stored server certificate, which the old one signed. The names compared
  // are those requested, not those in the certificate, so a name the CA does not permit does not
  // cause a new certificate at each start.
  if (!ca_created && crt_text && key_text && stored && *stored == names) {
    auto crt = pem_decode_first(*crt_text);
    auto key = pem_decode_first(*key_text);
    if (crt && key) {
      core::SecretBytes key_der(std::move(*key));
      if (cert_is_good(*crt, now_ms) && cert_signed_by(*crt, *ca_cert) && key_matches_cert(key_der.view(), *crt)) {
        // The text is moved out only on this returning path, so the wipe after the block still
        // finds the key in the other cases.
        out.server_key_pem = secret_text(std::move(*key_text));
        out.server_cert_pem = *crt_text;
        out.server_key = std::move(key_der);
        out.server_cert = std::move(*crt);
        return out;
      }
    }
  }
  if (key_text) (void)secret_text(std::move(*key_text));

  auto server = onsite_issue_server_cert(ca_key->view(), *ca_cert, names, now_ms);
  if (!server) return std::unexpected(server.error());
  out.server_key_pem = secret_text(pem_of_secret(server->key));
  out.server_cert_pem = pem_encode(kPemCert, server->cert);
  if (auto w = write_file(key_path, out.server_key_pem.view(), true); !w) return std::unexpected(w.error());
  if (auto w = write_file(crt_path, core::as_bytes(out.server_cert_pem), false); !w) return std::unexpected(w.error());
  const std::string json = names_json(names);
  // The names are written last. If they changed and the run stops before this, the old list
  // differs from the request and the next run issues again.
  if (auto w = write_file(json_path, core::as_bytes(json), false); !w) return std::unexpected(w.error());
  // The key and certificate are moved out only now, after their PEM texts have been made from
  // them.
  out.server_key = std::move(server->key);
  out.server_cert = std::move(server->cert);
  return out;
}

// Writes nothing to disk and makes a new CA per call, so a device that trusted an earlier one has
// to trust this one afresh. The CA's private key is not part of the result, so no further
// certificate can be issued under it later.
std::expected<OnsiteCertificates, std::string> onsite_ephemeral_certificates(
    const std::vector<std::string>& lan_addresses, const std::vector<std::string>& host_names, std::int64_t now_ms) {
  const OnsiteCertNames names = onsite_cert_names(lan_addresses, host_names);
  auto ca = onsite_make_ca(now_ms, names.dns);
  if (!ca) return std::unexpected(ca.error());
  auto server = onsite_issue_server_cert(ca->key.view(), ca->cert, names, now_ms);
  if (!server) return std::unexpected(server.error());
  OnsiteCertificates out;
  out.server_key_pem = secret_text(pem_of_secret(server->key));
  out.server_cert_pem = pem_encode(kPemCert, server->cert);
  out.ca_cert_pem = pem_encode(kPemCert, ca->cert);
  out.server_key = std::move(server->key);
  out.server_cert = std::move(server->cert);
  out.ca_fingerprint = cert_fingerprint(ca->cert);
  return out;
}

}  // namespace pellacrest::receiver
