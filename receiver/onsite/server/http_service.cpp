// The request service: path normalisation, the upgrade checks, the fixed routes, and the hand-off
// of the API and the static app to the blocking pool.
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "receiver/onsite/server/server.hpp"
#include "receiver/onsite/static_files/static_files.hpp"

namespace pellacrest::receiver {

namespace {

// The largest POST body passed on to the API route, in bytes.
constexpr std::size_t kApiBodyLimit = 16384;

ServiceAnswer answer_of(HttpAnswer answer, bool close = false) {
  ServiceAnswer out;
  out.answer = std::move(answer);
  out.close = close;
  return out;
}

// A refused upgrade also closes the connection.
ServiceAnswer upgrade_refusal(int status) { return answer_of(empty_close_answer(status, {}), true); }

std::string ca_page(const std::string& fingerprint) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pellacrest local CA</title></head><body>"
         "<h1>Pellacrest local CA</h1>"
         "<p>Only install this authority on your own devices, and only when the fingerprint below matches the one "
         "printed where this server started.</p>"
         "<p>SHA-256 fingerprint: <code>" +
         fingerprint +
         "</code></p>"
         "<p><a href=\"/pellacrest-lan-ca.crt\">Download the CA certificate</a></p>"
         "</body></html>";
}

// Runs fn on the blocking pool (inline without a runtime, as some tests build the context).
template <class F>
core::Task<std::invoke_result_t<F&>> on_pool(core::Runtime* runtime, F fn) {
  // Without a runtime the job runs on the calling thread and blocks it until done.
  if (runtime == nullptr) co_return fn();
  co_return co_await runtime->run_blocking(std::move(fn));
}

// Checks the path, origin, handshake headers and free slots in that order, so a slot is taken only
// for a request that passed the rest. The caller has already matched the Upgrade header.
ServiceAnswer upgrade(const std::shared_ptr<OnsiteServerContext>& ctx, const OnsiteRequest& request,
                      const std::string& path, const std::optional<std::string>& host, const std::string& client_ip) {
  if (path != "/rv") return upgrade_refusal(404);
  // Presence is tested apart from the value, so an Origin that is there but unreadable is refused
  // and not treated as missing.
  if (header_lookup(request.headers, "origin")) {
    const auto origin = header_text(request.headers, "origin");
    if (!origin || !host || !origin_matches_host(*origin, *host)) return upgrade_refusal(403);
  }
  const auto version = header_text(request.headers, "sec-websocket-version");
  const auto key = header_text(request.headers, "sec-websocket-key");
  // The version must be exactly "13", and a key made of blanks counts as missing.
  if (version != std::optional<std::string>("13") || !key || core::ascii_trim(*key).empty())
    return upgrade_refusal(400);
  // The allowance of 1 lets an upgrade go one above the normal limits.
  auto permit = admit_connection(ctx, client_ip, 1);
  if (!permit) return upgrade_refusal(503);
  ServiceAnswer out;
  out.answer.status = 101;
  out.answer.headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"},
                        {"sec-websocket-accept", websocket_accept_key(*key)}};
  // The permit travels with the answer, so the slot stays counted for as long as its holder keeps
  // it.
  out.upgrade_permit.emplace(std::move(*permit));
  return out;
}

}  // namespace

// Tries the upgrade, then the fixed routes, then the API, and leaves the remaining paths to the
// static files. The context, request and address are taken by value because a coroutine may
// outlive its caller's variables across a suspension.
core::Task<ServiceAnswer> onsite_http_service(std::shared_ptr<OnsiteServerContext> ctx, OnsiteRequest request,
                                              std::string client_ip) {
  const auto host = header_text(request.headers, "host");
  // Built outside the try block, because the final 500 answer needs these headers too.
  const HeaderList security = security_headers_for(host, ctx->tls);
  try {
    const auto normalized = normalize_request_path(request.target);
    if (!normalized) co_return answer_of(plain_answer(400, security, "Bad request"));
    const std::string& path = *normalized;

    // Checked ahead of the routes, so an upgrade request for "/healthz" is refused with 404 and
    // does not get the health answer.
    if (const auto up = header_text(request.headers, "upgrade"); up && core::iequals_ascii(*up, "websocket")) {
      co_return upgrade(ctx, request, path, host, client_ip);
    }

    const std::string& method = request.method;
    const bool head = method == "HEAD";
    const bool get_or_head = method == "GET" || head;
    if (get_or_head && path == "/healthz") {
      nlohmann::ordered_json health;
      health["ok"] = true;
      health["version"] = "0.0.0";
      co_return answer_of(json_answer(head, security, health, "no-store"));
    }
    if (get_or_head && (path == "/pellacrest-config.json" || path == "/app/pellacrest-config.json")) {
      // The configuration is built from the Host header, so a missing or malformed one is refused
      // before it gets that far.
      if (!host || !is_well_formed_host(*host)) co_return answer_of(plain_answer(400, security, "Bad Host header"));
      const std::string id = ctx->services ? ctx->services->id : std::string("onsite");
      co_return answer_of(json_answer(head, security, onsite_client_config(*host, ctx->tls, id), "no-cache"));
    }
    if (get_or_head && path == "/pellacrest-lan-ca") {
      // The page exists to show the fingerprint, so it needs both values, while the certificate
      // download below does with the certificate alone.
      if (!ctx->ca_pem || !ctx->ca_fingerprint)
        co_return answer_of(plain_answer(404, security, "No local certificate authority is in use"));
      std::string page = ca_page(*ctx->ca_fingerprint);
      // The length is taken before a HEAD request clears the page, so HEAD and GET announce the
      // same size.
      const HeaderList own = {{"content-type", "text/html; charset=utf-8"},
                              {"content-length", std::to_string(page.size())},
                              {"cache-control", "no-cache"}};
      if (head) page.clear();
      co_return answer_of(assemble_answer(200, own, security, std::move(page)));
    }
    if (get_or_head && path == "/pellacrest-lan-ca.crt") {
      if (!ctx->ca_pem) co_return answer_of(plain_answer(404, security, "No local certificate authority is in use"));
      HeaderList own = {{"content-type", "application/x-x509-ca-cert"},
                        {"content-length", std::to_string(ctx->ca_pem->size())},
                        {"cache-control", "no-cache"}};
      if (ctx->ca_fingerprint) own.emplace_back("x-ca-sha256-fingerprint", *ctx->ca_fingerprint);
      co_return answer_of(assemble_answer(200, own, security, head ? std::string() : *ctx->ca_pem));
    }

    // The slash in the prefix matters: "/apix" is no API path and goes on to the static files.
    if (path == "/api" || path.starts_with("/api/")) {
      ApiRequest api;
      api.method = method;
      api.path = path;
      for (const auto& [name, value] : request.headers) {
        // Headers with other characters are left out of the API's copy. The route could then take
        // an unreadable Origin for an absent one, which is why the next check looks at the
        // original headers.
        if (is_visible_ascii_text(value)) api.headers.emplace_back(name, value);
      }
      // An Origin that is there but cannot be read is no absent one: a state-changing call
      // with it is refused as from a foreign origin, as the upgrade refuses it.
      if (method != "GET" && method != "HEAD" && header_lookup(request.headers, "origin") &&
          !header_text(request.headers, "origin")) {
        const ApiAnswer refused = api_error_answer(method, 403, "forbidden");
        co_return answer_of(assemble_answer(refused.status, refused.headers, security, refused.body));
      }
      api.client = client_ip;
      // Only POST bodies are read; for other methods the API sees an empty body.
      if (method == "POST") {
        // When the read reports over_limit, the bytes received are dropped and api.body becomes
        // 16385 zero bytes, one more than the limit, so the route sees an oversized body and not a
        // shortened one.
        BodyRead body = co_await request.read_body(kApiBodyLimit);
        if (body.outcome == BodyRead::Outcome::failed) {
          ServiceAnswer dropped;
          // A failed read ends without an HTTP answer.
          dropped.drop = true;
          co_return dropped;
        }
        if (body.outcome == BodyRead::Outcome::timed_out) {
          // A cut body is never handed on as if it were whole.
          const ApiAnswer cut = api_error_answer(method, 400, "bad_request", "request body incomplete");
          co_return answer_of(assemble_answer(cut.status, cut.headers, security, cut.body), true);
        }
        // Over the limit: a body the session route's own limit refuses.
        api.body = body.over_limit ? std::string(kApiBodyLimit + 1, '\0') : std::move(body.bytes);
      }
      std::shared_ptr<OnsiteServices> services = ctx->services;
      if (!services || !services->api_route) co_return answer_of(plain_answer(500, security, "Internal error"));
      // The job holds its own reference to the services, so they stay alive while it runs on the
      // pool even if the context lets go of them.
      auto job = [services, api = std::move(api)] { return services->api_route(api); };
      std::optional<ApiAnswer> answer;
      // An exception from the route leaves the answer empty, and the check below turns that into a
      // 500.
      try {
        answer = co_await on_pool(ctx->runtime, std::move(job));
      } catch (...) {
      }
      if (!answer) co_return answer_of(plain_answer(500, security, "Internal error"));
      co_return answer_of(assemble_answer(answer->status, answer->headers, security, std::move(answer->body)));
    }

    // The job gets its own copies, so it reads nothing from this coroutine's frame while on
    // another thread.
    auto job = [root = ctx->web_root, method, path, headers = request.headers] {
      return serve_static_file(root, method, path, headers);
    };
    std::optional<StaticResponse> file;
    try {
      file = co_await on_pool(ctx->runtime, std::move(job));
    } catch (...) {
    }
    // Empty only when the job threw; a file that is not found is for serve_static_file to answer.
    if (!file) co_return answer_of(plain_answer(500, security, "Internal error"));
    co_return answer_of(assemble_answer(file->status, file->headers, security, std::move(file->body)));
  } catch (...) {
  }
  // Reached only after an exception, since each path through the try block returns its own answer.
  co_return answer_of(plain_answer(500, security, "Internal error"));
}

}  // namespace pellacrest::receiver
