/*
 * Turns an API request into a JSON answer by matching its method and decoded path segments against
 * a few fixed routes. The origin check comes first, then the path is split, and the matching
 * operation's outcome is written as either its body or an error. Whatever matches no route gets
 * the same 404 "unavailable" answer, as do HEAD requests and paths that do not decode.
 */
#include "receiver/onsite/router/router.hpp"

#include <optional>
#include <string>
#include <vector>

#include "receiver/onsite/static_files/static_files.hpp"

namespace pellacrest::receiver {

namespace {

// The path's segments after "/api", each percent-decoded; none when one does not decode.
std::optional<std::vector<std::string>> api_segments(std::string_view path) {
  // Splitting comes before decoding, so an encoded slash cannot create a segment. "/api" gives no
  // segments and "/api/" gives one empty segment.
  std::vector<std::string> out;
  std::size_t at = 1;  // past the leading "/"
  bool first = true;
  while (true) {
    std::size_t slash = path.find('/', at);
    std::string_view raw = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!first) {
      auto decoded = percent_decode_path(raw);
      if (!decoded) return std::nullopt;
      out.push_back(std::move(*decoded));
    }
    first = false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

ApiAnswer answer_of(std::string_view method, const ApiOutcome& outcome) {
  if (outcome.status == 200) return api_json_answer(method, 200, outcome.body);
  return api_error_answer(method, outcome.status, outcome.code, outcome.message);
}

}  // namespace

ApiAnswer onsite_route(const ApiRequest& request, OnsiteApi& api, OnsiteSessionRegistry& registry) {
  const std::string& method = request.method;
  if (method != "GET" && method != "HEAD") {
    auto origin = header_lookup(request.headers, "origin");
    // A request without an Origin passes; one with an Origin but no Host is refused, as there is
    // nothing to compare it with.
    if (origin) {
      auto host = header_lookup(request.headers, "host");
      if (!host || !origin_matches_host(*origin, *host)) return api_error_answer(method, 403, "forbidden");
    }
  }
  auto unavailable = [&] { return api_error_answer(method, 404, "unavailable"); };
  if (method == "HEAD") return unavailable();
  auto segments = api_segments(request.path);
  if (!segments) return unavailable();
  const std::vector<std::string>& s = *segments;
  // Rejects empty segments from the given index on: "/api/p/b/x/" has four segments, the last one
  // empty, and so matches no route.
  auto filled = [&](std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i)
      if (s[i].empty()) return false;
    return true;
  };
  if (method == "GET" && s.size() >= 3 && s[0] == "p" && s[1] == "b" && s.size() <= 4 && filled(2)) {
    std::optional<std::string_view> slug;
    if (s.size() == 4) slug = s[3];
    return answer_of(method, public_card(api, s[2], slug));
  }
  if (method == "GET" && s.size() == 3 && s[0] == "p" && s[1] == "c" && filled(2))
    return answer_of(method, link_code_lookup(api, s[2], request.client));
  if (method == "POST" && s.size() == 3 && s[0] == "links" && s[2] == "sessions" && filled(1))
    return answer_of(method, create_link_session(api, registry, s[1], request.body, request.client));
  return unavailable();
}

}  // namespace pellacrest::receiver
