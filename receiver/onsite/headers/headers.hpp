// The on-site server's security headers and small answer builders: the content security policy
// and its sibling headers built from the request's Host, the well-formed Host check, plain, JSON,
// API and empty answers, and the final assembly that drops invalid header pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"

namespace pellacrest::receiver {

// Ordered name and value pairs; a name may occur more than once.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A whole answer as it goes on the wire: the writer adds content-length when it is missing.
struct HttpAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// The API dispatcher's answer before the security headers join it.
struct ApiAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// Exactly four pairs: Content-Security-Policy, Referrer-Policy, Permissions-Policy,
// Cross-Origin-Opener-Policy.
HeaderList security_headers_for(std::optional<std::string_view> host, bool tls);
HeaderList onsite_security_headers(const std::vector<std::string>& extra_connect_sources);

bool is_well_formed_host(std::string_view host);

// Token characters only (RFC 9110).
bool is_valid_header_name(std::string_view name);
// Tab, space, visible ASCII and bytes from 0x80; never CR, LF, NUL or DEL.
bool is_valid_header_value(std::string_view value);

HttpAnswer plain_answer(int status, const HeaderList& security, std::string_view text);
HttpAnswer json_answer(bool head, const HeaderList& security, const nlohmann::ordered_json& value,
                       std::string_view cache_control);
HttpAnswer empty_close_answer(int status, const HeaderList& security);
ApiAnswer api_json_answer(std::string_view method, int status, const nlohmann::ordered_json& value);
ApiAnswer api_error_answer(std::string_view method, int status, std::string_view code,
                           std::optional<std::string_view> message = std::nullopt);
// Security headers first, then the answer's own; invalid pairs are left out, a status outside
// 100 to 999 becomes 500.
HttpAnswer assemble_answer(int status, const HeaderList& own, const HeaderList& security, std::string body);

// "sha256/" and the standard base64 of the SHA-256 of the DER (51 characters).
std::string certificate_pin(core::ByteView der);

// Compact JSON text; invalid UTF-8 in texts is replaced.
std::string onsite_json_text(const nlohmann::ordered_json& value);

}  // namespace pellacrest::receiver
