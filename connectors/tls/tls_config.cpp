/*
 * Decides which server certificates a TLS client accepts and builds the OpenSSL contexts that
 * apply the decision. Extra PEM text becomes either exact pins or additional roots in
 * tls_extra_ca_roots. With pins, tls_client_config checks them inside the handshake, while
 * smtp_tls_parameters leaves them to a comparison afterwards; without pins, both fill a store with
 * public, OS and extra roots. A context knows no server name, so prepare_session must run on each
 * SSL before its handshake. The public and OS root lists are read from disk once per process and
 * then shared.
 */
#include "connectors/tls/tls_config.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "connectors/net/host_map.hpp"
#include "core/descriptors.hpp"
#include "core/ascii.hpp"
#include "core/encoding.hpp"

namespace pellacrest::connectors {

namespace {

using core::Bytes;
using core::ByteView;

// inet_pton needs a terminated string, hence the copy, and 16 bytes hold the larger IPv6 form.
// Short forms such as "127.1" and bracketed ones such as "[::1]" do not count as addresses.
bool is_ip_address(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The OpenSSL error queue as one text; the queue is emptied so later calls start clean.
std::string take_openssl_error(std::string_view fallback) {
  // ERR_get_error takes the oldest entry, the first failure in a chain; the rest is dropped by the
  // clear below.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(ByteView der) {
  // d2i_X509 moves p past what it consumed, which is how trailing bytes are noticed.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate make it a different object: refuse.
  if (x != nullptr && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  // A failed parse leaves entries in the thread's error queue, where a later TLS call could take
  // them for its own.
  ERR_clear_error();
  return X509Ptr(x);
}

struct PemBlock {
  std::string label;
  Bytes der;
};

// Reads the "-----BEGIN x-----" ... "-----END x-----" blocks of a text; text outside blocks is
// ignored. A block without its END line or with a body that is not base64 makes the text
// unreadable (nullopt).
std::optional<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  bool inside = false;
  std::string label;
  std::string body;
  std::size_t pos = 0;
  // With <=, a last line that has no newline is still read: end becomes text.size() and pos goes
  // one past it, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Trimming also removes the carriage return of CRLF files, so the marker comparisons work for
    // both line endings.
    std::string_view line = core::ascii_trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!inside) {
      // The two markers take 11 + 5 = 16 characters, so a longer line has a label. "-----BEGIN
      // CERTIFICATE-----" is 27 long, and the 11 characters from offset 11 are CERTIFICATE.
      if (line.starts_with("-----BEGIN ") && line.ends_with("-----") && line.size() > 16) {
        label = std::string(line.substr(11, line.size() - 16));
        body.clear();
        inside = true;
      }
      continue;
    }
    if (line.starts_with("-----END ")) {
      if (line != "-----END " + label + "-----") return std::nullopt;
      auto der = core::base64_decode(body);
      if (!der) return std::nullopt;
      blocks.push_back({label, std::move(*der)});
      inside = false;
      continue;
    }
    for (char c : line) {
      if (!core::is_ascii_white_space(c)) body += c;
    }
  }
  if (inside) return std::nullopt;
  return blocks;
}

// Lenient reader for root files: unreadable PEM gives an empty list, so one broken block drops
// every certificate of that text.
std::vector<Bytes> certificates_of_pem(std::string_view text) {
  std::vector<Bytes> out;
  auto blocks = read_pem_blocks(text);
  if (!blocks) return out;
  for (auto& b : *blocks) {
    if (b.label == "CERTIFICATE" || b.label == "TRUSTED CERTIFICATE") out.push_back(std::move(b.der));
  }
  return out;
}

// Appends the certificates not yet in seen, so out keeps the order of first appearance without
// duplicates. A file that cannot be read adds nothing.
void add_file_certificates(const std::filesystem::path& path, std::set<Bytes>& seen, std::vector<Bytes>& out) {
  auto text = core::read_file_close_on_exec(path);
  if (!text) return;
  for (auto& der : certificates_of_pem(*text)) {
    // g++ 12 takes the set's byte comparison for an unbounded read; the vectors know their sizes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
    if (seen.insert(der).second) out.push_back(std::move(der));
#pragma GCC diagnostic pop
  }
}

// Reads only the regular files directly in dir; a folder that cannot be opened yields no entries
// because the error goes to ec.
void add_dir_certificates(const std::filesystem::path& dir, std::set<Bytes>& seen, std::vector<Bytes>& out) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Directory order is not defined, so sorting keeps the resulting root order the same between
  // runs.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) add_file_certificates(f, seen, out);
}

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Adds one DER certificate to a store as a trust anchor, or answers the library's refusal.
std::optional<std::string> add_root(X509_STORE* store, ByteView der) {
  X509Ptr cert = parse_der(der);
  if (!cert) return std::string("certificate could not be parsed");
  // The store takes its own reference, so cert may be released when this function returns.
  if (X509_STORE_add_cert(store, cert.get()) != 1) return take_openssl_error("certificate refused by the root store");
  return std::nullopt;
}

int pins_ex_index();

// OpenSSL calls this when a context is freed, which ties the life of the pin list to its SSL_CTX.
// For a context without pins ptr is null and the delete does nothing.
void free_pins(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::vector<Bytes>*>(ptr); }

int pins_ex_index() {
  // The static makes the index register once per process; each context then keeps its pins in the
  // same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pins);
  return index;
}

// Replaces the whole chain verification: the end-entity certificate must equal a pin. The
// handshake signatures are still checked by the library against that certificate's key.
int pinned_verify(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* pins = static_cast<const std::vector<Bytes>*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store_ctx);
  if (cert != nullptr && pins != nullptr) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, so it must be freed here. A negative length
    // fails the len > 0 test before it could be cast to a huge size.
    int len = i2d_X509(cert, &der);
    bool ok = len > 0 && certificate_is_pinned(*pins, ByteView(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    if (ok) {
      X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
      return 1;
    }
  }
  // Reached without a certificate, without pins or without a match; returning 0 makes the
  // handshake fail.
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The standard root store: public, then OS roots, then the account's extras.
std::expected<X509StorePtr, std::string> build_root_store(const std::vector<Bytes>& extra, bool strict) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(take_openssl_error("cannot create a root store"));
  for (const auto& der : public_root_certificates()) add_root(store.get(), der);
  for (const auto* list : {&os_root_certificates(), &extra}) {
    for (const auto& der : *list) {
      auto refused = add_root(store.get(), der);
      if (refused && strict) return std::unexpected(*refused);
    }
  }
  return store;
}

}  // namespace

// Accepts an IP address or a DNS name with at most one trailing dot, 253 characters in all and 63
// per label. Underscores are allowed; empty labels, as in "a..b", and hyphens at either end of a
// label are not.
bool is_tls_server_name(std::string_view host) {
  if (host.empty()) return false;
  if (is_ip_address(host)) return true;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t pos = 0;
  std::string_view last;
  while (true) {
    std::size_t dot = name.find('.', pos);
    std::string_view label = name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // An all-digit last label reads as a malformed IPv4 address, never as a name.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_der_certificate(ByteView der) { return parse_der(der) != nullptr; }

// Compares names only: an IP address must match an address entry of the certificate, anything else
// a DNS entry. Issuer and dates play no part in the answer.
bool cert_valid_for_host(ByteView der, std::string_view host) {
  std::string name(core::ascii_trim(host));
  if (!is_tls_server_name(name)) return false;
  X509Ptr cert = parse_der(der);
  if (!cert) return false;
  int rc;
  if (is_ip_address(name)) {
    rc = X509_check_ip_asc(cert.get(), name.c_str(), 0);
  } else {
    if (name.ends_with('.')) name.pop_back();
    // The flags leave the subject CN out of the match and accept a wildcard only as a whole label,
    // so "*.example" can match but "w*.example" cannot.
    rc = X509_check_host(cert.get(), name.data(), name.size(),
                         X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  }
  ERR_clear_error();
  // The check functions return negative values on errors, so only exactly 1 counts as a match.
  return rc == 1;
}

// Certificates valid for host become pins, and then the others in the text are dropped. If none
// fits the host, all of them become extra roots. With no PEM given and none mapped for the host,
// the result is empty, unpinned trust.
std::expected<ExtraTrust, ConnectorError> tls_extra_ca_roots(std::optional<std::string_view> extra_ca_pem,
                                                             std::string_view host) {
  // Declared out here because extra_ca_pem may be pointed at the route's text, which must outlive
  // the parsing below.
  std::optional<MailHostRoute> route;
  if (!extra_ca_pem || core::ascii_trim(*extra_ca_pem).empty()) {
    route = mail_host_map_lookup(host);
    if (!route || route->ca_pem.empty()) return ExtraTrust{};
    extra_ca_pem = route->ca_pem;
  }
  auto blocks = read_pem_blocks(*extra_ca_pem);
  if (!blocks) return std::unexpected(ConnectorError::invalid_config("extra CA certificate is not valid PEM"));
  std::vector<Bytes> certs;
  for (auto& b : *blocks) {
    if (b.label == "CERTIFICATE") certs.push_back(std::move(b.der));
  }
  if (certs.empty()) {
    return std::unexpected(ConnectorError::invalid_config("extra CA certificate PEM holds no certificate"));
  }
  ExtraTrust pinned{true, {}};
  for (const auto& der : certs) {
    if (cert_valid_for_host(der, host)) pinned.certificates.push_back(der);
  }
  if (!pinned.certificates.empty()) return pinned;
  // A trial store, thrown away afterwards: it reports an unusable CA as a configuration error
  // here, before a context is built.
  X509StorePtr store(X509_STORE_new());
  for (const auto& der : certs) {
    if (auto refused = add_root(store.get(), der)) {
      return std::unexpected(ConnectorError::invalid_config("extra CA certificate rejected: " + *refused));
    }
  }
  return ExtraTrust{false, std::move(certs)};
}

const std::vector<Bytes>& public_root_certificates() {
  static const std::vector<Bytes> roots = [] {
    std::set<Bytes> seen;
    std::vector<Bytes> out;
    add_dir_certificates("/usr/share/ca-certificates/mozilla", seen, out);
    // The bundle is only a fallback for when the folder gave no certificates at all.
    if (out.empty()) add_file_certificates("/etc/ssl/certs/ca-certificates.crt", seen, out);
    return out;
  }();
  return roots;
}

// Evaluated on first use and then kept, so later changes to the environment or the files have no
// effect in this process.
const std::vector<Bytes>& os_root_certificates() {
  static const std::vector<Bytes> roots = [] {
    std::set<Bytes> seen;
    std::vector<Bytes> out;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // Setting either variable replaces the default bundle, even when the place it names yields no
    // certificates.
    bool from_env = (file != nullptr && *file != '\0') || (dir != nullptr && *dir != '\0');
    if (file != nullptr && *file != '\0') add_file_certificates(file, seen, out);
    if (dir != nullptr && *dir != '\0') {
      std::string_view dirs = dir;
      std::size_t pos = 0;
      while (pos <= dirs.size()) {
        std::size_t colon = dirs.find(':', pos);
        if (colon == std::string_view::npos) colon = dirs.size();
        // Splits at colons and skips empty parts: "/a::/b" reads /a and then /b.
        if (colon > pos) add_dir_certificates(std::string(dirs.substr(pos, colon - pos)), seen, out);
        pos = colon + 1;
      }
    }
    if (!from_env) add_file_certificates("/etc/ssl/certs/ca-certificates.crt", seen, out);
    return out;
  }();
  return roots;
}

TlsClientConfig::TlsClientConfig(std::shared_ptr<SSL_CTX> ctx, Verification verification, std::vector<Bytes> pins)
    : ctx_(std::move(ctx)), verification_(verification), pins_(std::move(pins)) {}

std::expected<void, std::string> TlsClientConfig::prepare_session(SSL* ssl, std::string_view server_name) const {
  // Checked first, so a malformed name is refused before anything is set on the session.
  if (!is_tls_server_name(server_name)) return std::unexpected(std::string("not a DNS name or IP address"));
  std::string name(server_name);
  bool ip = is_ip_address(name);
  // SNI carries DNS names only and without the trailing dot, so an IP address is not sent.
  if (!ip) {
    if (name.ends_with('.')) name.pop_back();
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return std::unexpected(take_openssl_error("SNI refused"));
  }
  // Only chain verification needs the expected name. In the two pin modes the certificate as a
  // whole is compared, and its names were matched when tls_extra_ca_roots chose the pins.
  if (verification_ == Verification::standard) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int rc;
    if (ip) {
      rc = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      rc = X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    }
    if (rc != 1) return std::unexpected(take_openssl_error("server name refused"));
  }
  return {};
}

std::expected<std::shared_ptr<SSL_CTX>, std::string> tls_client_config_builder() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return std::unexpected(take_openssl_error("cannot create a TLS context"));
  // From here the shared_ptr frees the context, including on the error return below.
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return std::unexpected(take_openssl_error("TLS 1.2 and 1.3 are not available"));
  }
  return ctx;
}

std::expected<TlsClientConfig, ConnectorError> tls_client_config(std::optional<std::string_view> extra_ca_pem,
                                                                 std::string_view host) {
  auto ctx = tls_client_config_builder();
  if (!ctx) return std::unexpected(ConnectorError::invalid_config("TLS configuration: " + ctx.error()));
  auto trust = tls_extra_ca_roots(extra_ca_pem, host);
  if (!trust) return std::unexpected(trust.error());
  SSL_CTX* raw = ctx->get();
  if (trust->pinned) {
    // The callback needs a list whose address stays valid as long as the context, so it gets its
    // own heap copy. Once SSL_CTX_set_ex_data succeeds the context owns it; until then it must be
    // deleted here.
    auto* pins = new std::vector<Bytes>(trust->certificates);
    if (SSL_CTX_set_ex_data(raw, pins_ex_index(), pins) != 1) {
      delete pins;
      return std::unexpected(ConnectorError::invalid_config("TLS configuration: " + take_openssl_error("ex_data")));
    }
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, pinned_verify, pins);
    return TlsClientConfig(std::move(*ctx), TlsClientConfig::Verification::pinned, std::move(trust->certificates));
  }
  // Not strict, because tls_extra_ca_roots has already tried the extras and an odd OS root should
  // not block every connection.
  auto store = build_root_store(trust->certificates, /*strict=*/false);
  if (!store) return std::unexpected(ConnectorError::invalid_config("TLS configuration: " + store.error()));
  // The context takes over the store, so release() gives up ownership and prevents a second free.
  SSL_CTX_set_cert_store(raw, store->release());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return TlsClientConfig(std::move(*ctx), TlsClientConfig::Verification::standard, {});
}

std::expected<TlsClientConfig, std::string> smtp_tls_parameters(std::string_view host, const ExtraTrust& trust) {
  (void)host;  // the server name is given to each session by prepare_session
  auto ctx = tls_client_config_builder();
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX* raw = ctx->get();
  if (trust.pinned) {
    // The handshake does not judge the certificate in this mode. The pins travel in the config,
    // and the caller must compare the peer certificate with certificate_is_pinned once the
    // handshake is done.
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    return TlsClientConfig(std::move(*ctx), TlsClientConfig::Verification::post_check, trust.certificates);
  }
  // Strict, since trust comes from the caller and its certificates may not have been tried in a
  // store yet.
  auto store = build_root_store(trust.certificates, /*strict=*/true);
  if (!store) return std::unexpected(store.error());
  SSL_CTX_set_cert_store(raw, store->release());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return TlsClientConfig(std::move(*ctx), TlsClientConfig::Verification::standard, {});
}

// std::equal with both end iterators also compares the lengths, so a prefix of a pin does not
// match. An empty pin list matches nothing.
bool certificate_is_pinned(const std::vector<Bytes>& pins, ByteView der) {
  return std::any_of(pins.begin(), pins.end(),
                     [&](const Bytes& pin) { return std::equal(pin.begin(), pin.end(), der.begin(), der.end()); });
}

}  // namespace pellacrest::connectors
