/*
 * Builds the form-encoded POST for a token endpoint and turns the answer to a code exchange into
 * tokens, giving one refusal text for transport errors, statuses outside 200 to 299 and unusable
 * bodies alike.
 */
#include "connectors/microsoft_oauth/ms_sign_in.hpp"

namespace pellacrest::connectors {

core::HttpRequest MsTokenClient::request(std::string form) const {
  core::HttpRequest req;
  req.method = "POST";
  req.url = token_url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(form);
  req.timeout_ms = timeout_ms;
  return req;
}

MsTokenClient ms_token_client(std::string_view token_url) { return MsTokenClient{std::string(token_url), 20000}; }

std::expected<MicrosoftTokens, std::string> ms_code_exchange_result(
    const std::expected<core::HttpResponse, core::HttpError>& answer, std::int64_t now_unix_ms) {
  const std::string refused(kSignInRefused);
  if (!answer || answer->status < 200 || answer->status > 299) return std::unexpected(refused);
  auto read = ms_token_answer_read(answer->body, now_unix_ms);
  // An answer without a refresh token is refused as well, so the dereference below always has a
  // value.
  if (!read || !read->refresh_token) return std::unexpected(refused);
  return MicrosoftTokens{read->access_token, *read->refresh_token, read->expires_at_ms};
}

}  // namespace pellacrest::connectors
