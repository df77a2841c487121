// The on-site server's own certificate authority and its server certificate: a P-256 CA that may
// vouch only for local names and private addresses, a server certificate under it naming this
// machine, the files that keep both across starts, and the checks that decide reuse or renewal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/secret.hpp"

namespace pellacrest::receiver {

// The names a server certificate should carry; both lists sorted and free of duplicates.
struct OnsiteCertNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  bool operator==(const OnsiteCertNames&) const = default;
};

struct OnsiteCertificates {
  core::SecretBytes server_key_pem;  // PEM text of the PKCS#8 key
  std::string server_cert_pem;
  std::string ca_cert_pem;
  core::SecretBytes server_key;      // PKCS#8 DER
  core::Bytes server_cert;           // DER
  std::string ca_fingerprint;        // "AB:CD:..." (95 characters)
  // None, "ca_regenerated_near_expiry" or "ca_regenerated_name_constraints".
  std::optional<std::string> ca_regenerated;
};

// A key and its certificate as made here.
struct IssuedCert {
  core::SecretBytes key;  // PKCS#8 DER
  core::Bytes cert;       // DER
};

// What the certificate reader gives back.
struct ParsedCert {
  core::ByteView tbs;         // the whole tbsCertificate element
  core::ByteView signature;   // the signature BIT STRING's bits
  core::ByteView subject;     // the whole subject Name element
  core::ByteView public_key;  // the subjectPublicKeyInfo BIT STRING's bits
  std::int64_t not_before_ms = 0;
  std::int64_t not_after_ms = 0;
};

// Views into `der`, which must outlive the result; none when the certificate is unreadable.
std::optional<ParsedCert> cert_parse(core::ByteView der);

// RFC 7468 text: the label's BEGIN line, base64 in lines of 64, the END line, each line ending
// in one line feed.
std::string pem_encode(std::string_view label, core::ByteView der);
// The base64 between the first BEGIN line and the next END line (or the end of the text); lines
// are trimmed and the label is not checked. None when nothing was collected or it is not base64.
std::optional<core::Bytes> pem_decode_first(std::string_view text);

OnsiteCertNames onsite_cert_names(const std::vector<std::string>& lan_addresses,
                                  const std::vector<std::string>& host_names);

// IPv4 10/8, 127/8, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10. False for a text
// that is not an address.
bool is_private_ip(std::string_view ip);

std::expected<IssuedCert, std::string> onsite_make_ca(std::int64_t now_ms, const std::vector<std::string>& dns);
std::expected<IssuedCert, std::string> onsite_issue_server_cert(core::ByteView ca_key_pkcs8, core::ByteView ca_cert_der,
                                                               const OnsiteCertNames& names, std::int64_t now_ms);

// The DNS names a CA's name constraints permit (its permitted dNSName subtrees), in order.
std::vector<std::string> ca_permitted_dns_names(core::ByteView ca_der);
// True when the server certificate's signature verifies with the CA certificate's key.
bool cert_signed_by(core::ByteView server_der, core::ByteView ca_der);
// True when the certificate holds the name-constraints extension's identifier anywhere.
bool cert_has_name_constraints(core::ByteView der);
// Readable, with more than 60 days left at now.
bool cert_is_good(core::ByteView der, std::int64_t now_ms);
// SHA-256 of the DER as 32 upper-case hex pairs joined by ":".
std::string cert_fingerprint(core::ByteView der);

// Reuses or renews the five files in `folder` (created 0700 when missing); keys are written
// 0600, every file atomically.
std::expected<OnsiteCertificates, std::string> ensure_onsite_certificates(const std::filesystem::path& folder,
                                                                          const std::vector<std::string>& lan_addresses,
                                                                          const std::vector<std::string>& host_names,
                                                                          std::int64_t now_ms);
// A new CA and server certificate held in memory only; no reason.
std::expected<OnsiteCertificates, std::string> onsite_ephemeral_certificates(
    const std::vector<std::string>& lan_addresses, const std::vector<std::string>& host_names, std::int64_t now_ms);

}  // namespace pellacrest::receiver
