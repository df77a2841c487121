/*
 * Builds connector errors and renders them as a message, a debug string or a command code. The two
 * texts are chosen by the type of the record held, the code by its position in the variant, so a
 * change to the variant must be followed in all three. The rest makes and recognises the
 * folder-not-found error and turns lists of settings issues into one line of text.
 */
#include "connectors/connector_error.hpp"

#include <fmt/format.h>

namespace pellacrest::connectors {

namespace ce = connector_errors;

// In each of these factories the record type alone selects the variant alternative, so no index is
// written out here.
ConnectorError ConnectorError::invalid_config(std::string text) { return {ce::InvalidConfig{std::move(text)}}; }
ConnectorError ConnectorError::auth_failed(std::string provider) { return {ce::AuthFailed{std::move(provider)}}; }
ConnectorError ConnectorError::rate_limited(std::string provider, std::optional<std::uint64_t> retry_after_secs) {
  return {ce::RateLimited{std::move(provider), retry_after_secs}};
}
ConnectorError ConnectorError::window_expired(std::string provider, std::string reason) {
  return {ce::WindowExpired{std::move(provider), std::move(reason)}};
}
ConnectorError ConnectorError::upstream_http(std::string provider, std::uint16_t status) {
  return {ce::UpstreamHttp{std::move(provider), status}};
}
ConnectorError ConnectorError::protocol(std::string provider, std::string message) {
  return {ce::Protocol{std::move(provider), std::move(message)}};
}
ConnectorError ConnectorError::transport(std::string text) { return {ce::Transport{std::move(text)}}; }
ConnectorError ConnectorError::serialization(std::string text) { return {ce::Serialization{std::move(text)}}; }
ConnectorError ConnectorError::email_parse(std::string text) { return {ce::EmailParse{std::move(text)}}; }

namespace {

// Joins several lambdas into one callable whose overloads std::visit picks by record type. Leaving
// a record without a lambda fails to compile, and all lambdas in one visit must return the same
// type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Debug strings quote texts the way a reader expects; control characters are escaped so a
// log line stays one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // count as below 0x20 and be escaped. As written they pass unchanged, while a tab becomes \x09.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string ConnectorError::display() const {
  return std::visit(
      Overload{
          [](const ce::InvalidConfig& e) { return "invalid connector configuration: " + e.text; },
          [](const ce::AuthFailed& e) { return "authentication failed for " + e.provider; },
          [](const ce::RateLimited& e) {
            // Tests whether a wait is present, not its value, so a wait of 0 still prints "(retry
            // after 0s)".
            if (!e.retry_after_secs) return "rate limited by " + e.provider;
            return fmt::format("rate limited by {} (retry after {}s)", e.provider, *e.retry_after_secs);
          },
          [](const ce::WindowExpired& e) { return "service window expired for " + e.provider + ": " + e.reason; },
          [](const ce::UpstreamHttp& e) { return fmt::format("upstream {} returned HTTP {}", e.provider, e.status); },
          [](const ce::Protocol& e) { return "protocol error (" + e.provider + "): " + e.message; },
          [](const ce::Transport& e) { return "network/transport error: " + e.text; },
          [](const ce::Serialization& e) { return "serialization error: " + e.text; },
          [](const ce::EmailParse& e) { return "email parse error: " + e.text; },
      },
      value);
}

std::string ConnectorError::debug() const {
  return std::visit(
      Overload{
          [](const ce::InvalidConfig& e) { return "InvalidConfig(" + quoted(e.text) + ")"; },
          [](const ce::AuthFailed& e) { return "AuthFailed { provider: " + quoted(e.provider) + " }"; },
          [](const ce::RateLimited& e) {
            return "RateLimited { provider: " + quoted(e.provider) + ", retry_after_secs: " +
                   (e.retry_after_secs ? fmt::format("Some({})", *e.retry_after_secs) : std::string("None")) + " }";
          },
          [](const ce::WindowExpired& e) {
            return "WindowExpired { provider: " + quoted(e.provider) + ", reason: " + quoted(e.reason) + " }";
          },
          [](const ce::UpstreamHttp& e) {
            // Doubled braces are how fmt writes a literal brace; the single pairs are the
            // placeholders.
            return fmt::format("UpstreamHttp {{ provider: {}, status: {} }}", quoted(e.provider), e.status);
          },
          [](const ce::Protocol& e) {
            return "Protocol { provider: " + quoted(e.provider) + ", message: " + quoted(e.message) + " }";
          },
          [](const ce::Transport& e) { return "Transport(" + quoted(e.text) + ")"; },
          [](const ce::Serialization& e) { return "Serialization(" + quoted(e.text) + ")"; },
          [](const ce::EmailParse& e) { return "EmailParse(" + quoted(e.text) + ")"; },
      },
      value);
}

std::string_view ConnectorError::command_code() const {
  // Entries stand in the order of ConnectorError::Value, one per alternative: Protocol has index 5
  // and gets "protocol_error". Adding or moving an alternative needs the same change here, or
  // errors answer with another one's code.
  static constexpr std::string_view kCodes[] = {"connector_config", "auth_failed",     "rate_limited",
                                                "window_expired",   "upstream_http",   "protocol_error",
                                                "transport_error",  "connector_error", "connector_error"};
  return kCodes[value.index()];
}

// The provider and message must stay equal to those tested in connector_error_is_folder_not_found,
// which knows this error by its texts.
ConnectorError folder_not_found_error() { return ConnectorError::protocol("imap", "folder_not_found"); }

bool connector_error_is_folder_not_found(const ConnectorError& error) {
  const auto* p = error.get_if<ce::Protocol>();
  // get_if gives null for any other variant, so the pointer is tested before the fields are read.
  return p != nullptr && p->provider == "imap" && p->message == "folder_not_found";
}

ConfigIssues settings_malformed_issue() { return {ConfigIssue{std::nullopt, "malformed"}}; }

// An issue on imap.port followed by one without a field gives "invalid e-mail account settings:
// imap.port=port_invalid malformed". An empty list gives the heading alone.
std::string config_issues_text(std::span<const ConfigIssue> issues) {
  std::string out = "invalid e-mail account settings:";
  for (const auto& issue : issues) {
    out += ' ';
    if (issue.field) {
      out += *issue.field;
      out += '=';
    }
    out += issue.code;
  }
  return out;
}

}  // namespace pellacrest::connectors
