// Outbound HTTP(S) over libcurl for AI providers, the organisation service and token
// endpoints. The call is synchronous and meant for the runtime's blocking pool:
//   auto job = [req] { return http_send(req); };  // named: see the g++ 12 note in runtime.hpp
//   auto reply = co_await runtime.run_blocking(std::move(job));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret.hpp"

namespace pellacrest::core {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A header whose value is `prefix` followed by a secret ("Authorization: Bearer " + key). The
// line libcurl gets is composed and wiped here, so the secret is copied nowhere else.
struct HttpSecretHeader {
  std::string name;
  std::string prefix;
  std::shared_ptr<const SecretBytes> secret;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  HttpHeaders headers;
  std::vector<HttpSecretHeader> secret_headers;  // sent after `headers`
  std::string body;                                 // sent when not empty, or for POST/PUT/PATCH
  std::int64_t timeout_ms = 30000;                  // the whole request, connect to last byte
  std::size_t max_response_bytes = 16 * 1024 * 1024;  // body bytes; more is "too_large"
  bool path_as_is = false;  // send "/./" and "/../" as written instead of squashing them
  // PEM file of the CAs that verify the server instead of the default bundle: only a test
  // service's own CA ever goes here.
  std::optional<std::string> ca_file;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in arrival order, names as sent; of the final response only
  std::string body;

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// send: the connection was made but the request could not be written.
enum class HttpErrorKind { timeout, connect, tls, too_large, other, send };

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // libcurl's description; never holds request headers or body
};

// "timeout", "connect", "tls", "too_large", "other", "send".
const char* http_error_code(HttpErrorKind kind);

// Sends one request and reads the whole answer. Any status is a response; redirects are not
// followed. Safe to call from several threads at once.
std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// The same exchange over kept connections: idle libcurl handles (each with its connection
// cache) are pooled, so one client per endpoint reuses its connections across requests.
// Thread-safe; concurrent requests take separate handles.
class HttpClient {
 public:
  explicit HttpClient(std::size_t max_idle_handles = 8);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

 private:
  struct Handle;
  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mutex_
};

}  // namespace pellacrest::core
