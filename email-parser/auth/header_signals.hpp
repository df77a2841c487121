// What a message's own header fields say about its sender: SPF, DKIM and DMARC verdicts taken
// only from Authentication-Results fields that the mailbox provider or the receiving server's
// organisation wrote, list and automation markers, and a coarse prefilter hint.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"

namespace pellacrest::email_parser {

class MimeMessage;

enum class AuthVerdict { pass, fail, softfail, none, other };
enum class PrefilterHint { human_candidate, likely_newsletter, likely_automated, auth_suspicious };

std::string_view auth_verdict_text(AuthVerdict verdict);
std::string_view prefilter_hint_text(PrefilterHint hint);

struct HeaderSignals {
  std::optional<AuthVerdict> spf;
  std::optional<AuthVerdict> dkim;
  std::optional<AuthVerdict> dmarc;
  bool has_list_unsubscribe = false;
  bool has_list_id = false;
  std::optional<std::string> precedence;  // "bulk", "list" or "junk"
  bool auto_submitted = false;
  bool x_auto_response_suppress = false;
  PrefilterHint prefilter_hint = PrefilterHint::human_candidate;
  std::optional<std::string> auth_trusted_by;
  bool auth_results_ignored = false;  // fields were present, none was trusted
  bool operator==(const HeaderSignals&) const = default;
};

struct MailProviderRow {
  std::string_view name;
  std::span<const std::string_view> imap_hosts;
  std::span<const std::string_view> auth_servers;
  // The provider writes its first Authentication-Results field without a server id.
  bool trust_first_unnamed = false;
};

// Never fails: bytes the message parser refuses give the defaults (no verdicts, no flags,
// human_candidate).
HeaderSignals header_signals_parse(core::ByteView raw, std::optional<std::string_view> imap_host);
// The same from a message already parsed.
HeaderSignals header_signals_from(const MimeMessage& message, std::optional<std::string_view> imap_host);
HeaderSignals header_signals_untrusted(core::ByteView raw);

// The object in its fixed member order; "auth_trusted_by" is left out when absent.
nlohmann::ordered_json header_signals_json(const HeaderSignals& signals);
// Compact JSON text of header_signals_json.
std::string header_signals_serialize(const HeaderSignals& signals);

// Organisational domain: the last two labels, or three under a two-letter country code with a
// common second-level label (co.uk); IP addresses and short names come back as they are.
std::string org_domain(std::string_view host);
// The authserv-id an Authentication-Results value begins with; none when it starts directly
// with a method result.
std::optional<std::string> auth_server_id(std::string_view value);
const MailProviderRow* mail_provider_for_host(std::string_view host);

}  // namespace pellacrest::email_parser
