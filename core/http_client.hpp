// Outbound HTTP(S) over libcurl for AI providers, the organisation service and token
// endpoints. The call is synchronous and meant for the runtime's blocking pool:
//   auto job = [req] { return http_send(req); };  // named: see the g++ 12 note in runtime.hpp
//   auto reply = co_await runtime.run_blocking(std::move(job));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellacrest::core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  HttpHeaders headers;
  std::string body;                                 // sent when not empty, or for POST/PUT/PATCH
  std::int64_t timeout_ms = 30000;                  // the whole request, connect to last byte
  std::size_t max_response_bytes = 16 * 1024 * 1024;  // body bytes; more is "too_large"
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in arrival order, names as sent; of the final response only
  std::string body;

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind { timeout, connect, tls, too_large, other };

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // libcurl's description; never holds request headers or body
};

// "timeout", "connect", "tls", "too_large", "other".
const char* http_error_code(HttpErrorKind kind);

// Sends one request and reads the whole answer. Any status is a response; redirects are not
// followed. Safe to call from several threads at once.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

}  // namespace pellacrest::core
