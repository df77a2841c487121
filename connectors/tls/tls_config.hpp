// TLS client configuration of the mail connectors: TLS 1.2/1.3 only, public and OS roots, an
// account's extra CA text read either as pinned server certificates or as extra roots, and the
// pinned verifier that accepts exactly the pinned end-entity certificate.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "connectors/connector_error.hpp"
#include "core/bytes.hpp"

namespace pellacrest::connectors {

// An account's extra CA text read for one host. pinned: certificates are the server
// certificates to accept byte for byte; otherwise they are extra trusted roots (maybe none).
struct ExtraTrust {
  bool pinned = false;
  std::vector<core::Bytes> certificates;  // DER, in the order of the text
};

// True for a DNS name (labels of letters, digits, "-" and "_", at most one trailing dot) or an
// IPv4/IPv6 address text; the names a TLS handshake can be asked to verify.
bool is_tls_server_name(std::string_view host);

// The host is trimmed first; true when the DER certificate parses and its subject alternative
// names cover the host (leftmost-label wildcards for DNS, exact match for IP addresses). Dates,
// key usage and issuer are not looked at; the subject common name is never used.
bool cert_valid_for_host(core::ByteView der, std::string_view host);

// True when the bytes are exactly one DER X.509 certificate, nothing before or after it.
bool is_der_certificate(core::ByteView der);

// Absent or blank text: no extra trust. Certificates valid for the host are pinned (the others
// dropped); when none is, all must load as roots. Errors are InvalidConfig:
// "extra CA certificate is not valid PEM", "extra CA certificate PEM holds no certificate",
// "extra CA certificate rejected: <library text>".
std::expected<ExtraTrust, ConnectorError> tls_extra_ca_roots(std::optional<std::string_view> extra_ca_pem,
                                                             std::string_view host);

// The public roots (the Mozilla root program set as the system ships it) and the OS roots
// (SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store). Each is read once per process;
// a store that cannot be read gives an empty list.
const std::vector<core::Bytes>& public_root_certificates();
const std::vector<core::Bytes>& os_root_certificates();

// A finished client configuration (an OpenSSL SSL_CTX shared by reference count). Cheap to copy.
// Built anew for every connection attempt.
class TlsClientConfig {
 public:
  enum class Verification {
    standard,   // chain to a trusted root, dates, server-auth usage, the server name
    pinned,     // the end-entity certificate must equal one of pins(); nothing else is checked
    post_check  // the handshake accepts any certificate; the caller compares pins() afterwards
  };

  TlsClientConfig(std::shared_ptr<SSL_CTX> ctx, Verification verification, std::vector<core::Bytes> pins);

  SSL_CTX* native() const { return ctx_.get(); }
  Verification verification() const { return verification_; }
  const std::vector<core::Bytes>& pins() const { return pins_; }

  // Sets up one TLS session before its handshake: SNI for DNS names, and under standard
  // verification the expected host name or IP address. Fails with a short text when the server
  // name cannot be used (not is_tls_server_name).
  std::expected<void, std::string> prepare_session(SSL* ssl, std::string_view server_name) const;

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  Verification verification_;
  std::vector<core::Bytes> pins_;
};

// An empty client context restricted to TLS 1.3 and 1.2, or the library's error text.
std::expected<std::shared_ptr<SSL_CTX>, std::string> tls_client_config_builder();

// IMAP: pinned verifier when the extra trust is pinned, else public + OS + extra roots (roots
// that do not load are skipped) with standard verification. Errors: those of
// tls_extra_ca_roots, or InvalidConfig "TLS configuration: <library text>".
std::expected<TlsClientConfig, ConnectorError> tls_client_config(std::optional<std::string_view> extra_ca_pem,
                                                                 std::string_view host);

// SMTP: pinned extra trust gives Verification::post_check with the pins (compare them with
// certificate_is_pinned after the handshake); otherwise public + OS + extra roots, every one of
// which must load (the first refusal fails the whole building with the library's text).
std::expected<TlsClientConfig, std::string> smtp_tls_parameters(std::string_view host, const ExtraTrust& trust);

// True when der equals one of pins byte for byte.
bool certificate_is_pinned(const std::vector<core::Bytes>& pins, core::ByteView der);

}  // namespace pellacrest::connectors
