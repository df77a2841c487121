// Connection admission and release, and the wire form of an answer's head.
#include <utility>

#include "core/ascii.hpp"
#include "receiver/onsite/server/server.hpp"

namespace pellacrest::receiver {

namespace {

// An unlisted status gets an empty phrase; answer_head still writes the space after the number.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

ConnectionPermit::ConnectionPermit(std::shared_ptr<OnsiteServerContext> context, std::string ip)
    : context_(std::move(context)), ip_(std::move(ip)) {}

// Moving leaves the source without a context, so its destructor returns early and the slot is
// given back once.
ConnectionPermit::ConnectionPermit(ConnectionPermit&& other) noexcept
    : context_(std::move(other.context_)), ip_(std::move(other.ip_)) {}

ConnectionPermit::~ConnectionPermit() {
  if (!context_) return;
  if (auto map = context_->per_address.lock()) {
    auto& counts = **map;
    if (auto it = counts.find(ip_); it != counts.end()) {
      // The last connection of an address removes its entry, so the map does not keep addresses
      // with a count of zero.
      if (it->second < 2) {
        counts.erase(it);
      } else {
        --it->second;
      }
    }
  }
  context_->active_connections.fetch_sub(1);
}

// Takes a slot in both the total and the per-address count, and the returned permit gives both
// back when destroyed. The allowance raises both limits: with a maximum of 100 and an allowance of
// 1, a connection is still admitted at 100 active and refused at 101.
std::optional<ConnectionPermit> admit_connection(const std::shared_ptr<OnsiteServerContext>& context,
                                                 std::string_view ip, std::uint64_t allowance) {
  const auto active = context->active_connections.load();
  // The sign is tested first, since a negative count cast to unsigned would look enormous and
  // refuse everyone.
  if (active >= 0 && static_cast<std::uint64_t>(active) >= context->max_connections + allowance) return std::nullopt;
  auto map = context->per_address.lock();
  if (!map) return std::nullopt;
  auto& count = (**map)[std::string(ip)];
  if (count >= context->max_connections_per_address + allowance) return std::nullopt;
  ++count;
  context->active_connections.fetch_add(1);
  return ConnectionPermit(context, std::string(ip));
}

// Writes the head alone, without the body. A content-length given in the headers wins over the
// body's size, which lets a HEAD answer state the length of a body it leaves out.
std::string answer_head(const HttpAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason_phrase(answer.status)) +
                    "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : answer.headers) {
    if (core::iequals_ascii(name, "content-length")) has_length = true;
    out += name + ": " + value + "\r\n";
  }
  // These statuses carry no body in HTTP, so no length is added for them.
  const bool bodyless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (!has_length && !bodyless) out += "content-length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace pellacrest::receiver
