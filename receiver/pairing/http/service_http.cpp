/*
 * Turns a ServiceRequest into a libcurl transfer and its outcome into either a ServiceResponse or
 * one of three send errors. Clients are built through receiver_http_client_build, with the
 * stand-by taking the place of one that cannot be made, so holders of a set need no null checks on
 * a built set. The receiver keeps one shared set in a locked slot, filled on the first
 * receiver_http_clients_get and replaceable through receiver_http_clients_install.
 * receiver_http_send_json sits on top of the interface and works the same with a real, stand-by or
 * installed client.
 */
#include "receiver/pairing/http/service_http.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"

namespace pellacrest::receiver {

namespace {

class CurlServiceClient final : public ServiceHttpClient {
 public:
  CurlServiceClient(std::int64_t timeout_ms, core::Runtime* runtime, std::optional<std::filesystem::path> ca_file)
      : timeout_ms_(timeout_ms), runtime_(runtime), ca_file_(std::move(ca_file)) {}

  core::Task<std::expected<ServiceResponse, ServiceSendError>> send(ServiceRequest request) override {
    // The method is checked before anything is moved or sent, so a refused request never reaches
    // the network.
    if (request.method != "GET" && request.method != "POST" && request.method != "DELETE")
      co_return std::unexpected(ServiceSendError::bad_method);
    core::HttpRequest http;
    http.method = std::move(request.method);
    http.url = std::move(request.url);
    http.headers = std::move(request.headers);
    http.secret_headers = std::move(request.secret_headers);
    if (request.body) http.body = std::move(*request.body);
    http.timeout_ms = timeout_ms_;
    http.max_response_bytes = kServiceMaxResponseBytes;
    if (ca_file_) http.ca_file = ca_file_->string();

    // Starts as an error because std::expected needs some state here; both branches below
    // overwrite it.
    std::expected<core::HttpResponse, core::HttpError> reply = std::unexpected(core::HttpError{});
    if (runtime_ != nullptr) {
      // The job holds its own copy of the request but only a pointer to this client, so the client
      // must stay alive until the awaited call ends.
      auto job = [this, http] { return client_.send(http); };
      reply = co_await runtime_->run_blocking(std::move(job));
    } else {
      reply = client_.send(http);
    }
    if (!reply) {
      // Only an oversized reply keeps its own kind; the other libcurl failures become transport.
      co_return std::unexpected(reply.error().kind == core::HttpErrorKind::too_large ? ServiceSendError::too_large
                                                                                    : ServiceSendError::transport);
    }
    // Clamping comes before the narrowing cast, which would otherwise wrap: 70000 becomes 65535
    // rather than 4464, and a negative status becomes 0.
    co_return ServiceResponse{static_cast<std::uint16_t>(std::clamp(reply->status, 0, 65535)),
                              std::move(reply->body)};
  }

 private:
  const std::int64_t timeout_ms_;
  core::Runtime* const runtime_;
  const std::optional<std::filesystem::path> ca_file_;
  core::HttpClient client_{4};
};

class StandbyServiceClient final : public ServiceHttpClient {
 public:
  core::Task<std::expected<ServiceResponse, ServiceSendError>> send(ServiceRequest) override {
    co_return std::unexpected(ServiceSendError::transport);
  }
};

// A negative wait counts as zero, so a caller may pass a remaining time that has already run out.
core::Task<void> timer_sleep(std::int64_t ms) {
  co_await core::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
}

}  // namespace

std::expected<std::shared_ptr<ServiceHttpClient>, std::string_view> receiver_http_client_build(
    std::int64_t timeout_ms, core::Runtime* runtime, std::optional<std::filesystem::path> ca_file) {
  try {
    return std::make_shared<CurlServiceClient>(timeout_ms, runtime, std::move(ca_file));
  } catch (const std::exception&) {
    // The view points at a string literal, so it stays valid after the return.
    return std::unexpected(std::string_view("http_client_unavailable"));
  }
}

std::shared_ptr<ServiceHttpClient> service_http_client_standby() { return std::make_shared<StandbyServiceClient>(); }

std::shared_ptr<ServiceHttpClient> receiver_http_client_new(std::int64_t timeout_ms, core::Runtime* runtime,
                                                            std::optional<std::filesystem::path> ca_file) {
  auto built = receiver_http_client_build(timeout_ms, runtime, std::move(ca_file));
  return built ? std::move(*built) : service_http_client_standby();
}

ReceiverHttpClients receiver_http_clients(core::Runtime* runtime, std::optional<std::filesystem::path> ca_file) {
  ReceiverHttpClients set;
  // The CA path is copied into each call because the next one needs it too. Each client is built
  // separately, so one failure leaves a stand-by in that place alone.
  set.pairing = receiver_http_client_new(kPairingClientTimeoutMs, runtime, ca_file);
  set.second = receiver_http_client_new(kRevokeClientTimeoutMs, runtime, ca_file);
  set.update = receiver_http_client_new(kUpdateClientTimeoutMs, runtime, ca_file);
  set.clock = [] { return core::now_unix_ms(); };
  set.sleeper = &timer_sleep;
  return set;
}

std::shared_ptr<const ReceiverHttpClients> receiver_http_clients_get(ReceiverState& rx) {
  std::optional<std::filesystem::path> ca_file;
  // The receiver lock is released at the end of this statement, before the slot lock is taken, so
  // the two are never held together here.
  if (auto inner = rx.inner.lock()) ca_file = (*inner)->ca_file;
  auto slot = rx.http_clients.lock();
  if (!slot) {
    // A poisoned slot still leaves the caller with working clients, only unshared.
    return std::make_shared<const ReceiverHttpClients>(receiver_http_clients(rx.runtime, std::move(ca_file)));
  }
  // Building under the slot lock means two first callers cannot each install a set; the second
  // finds the first one's.
  if (!**slot) **slot = std::make_shared<ReceiverHttpClients>(receiver_http_clients(rx.runtime, std::move(ca_file)));
  return std::static_pointer_cast<const ReceiverHttpClients>(**slot);
}

void receiver_http_clients_install(ReceiverState& rx, std::shared_ptr<const ReceiverHttpClients> clients) {
  // Callers that already hold the old set keep it alive through their own pointer. On a poisoned
  // slot the new set is dropped, and installing null makes the next get build afresh.
  if (auto slot = rx.http_clients.lock()) **slot = std::const_pointer_cast<ReceiverHttpClients>(std::move(clients));
}

// The client is taken by reference across a suspension, so the caller must keep it alive until the
// task finishes.
core::Task<std::expected<nlohmann::ordered_json, std::string>> receiver_http_send_json(ServiceHttpClient& client,
                                                                                     std::string url) {
  auto request = http_get_json(std::move(url));
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(std::string("network"));
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(fmt::format("status {}", reply->status));
  auto json = json_parse_or_invalid(reply->body);
  if (!json) co_return std::unexpected(std::string(json.error()));
  co_return std::move(*json);
}

}  // namespace pellacrest::receiver
