/*
 * Stateless text rules for ids, addresses and thread keys; join_with_colon builds the form that
 * thread_key_split takes apart.
 */
#include "hub/email/email_text.hpp"

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace pellacrest::hub {

std::string join_with_colon(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append(":").append(b);
  return out;
}

std::optional<std::pair<std::string, std::string>> thread_key_split(std::string_view key) {
  // The first colon splits, so the thread part may hold more of them: "ch_1:a:b" gives "ch_1" and
  // "a:b", while "ch_1:" and "x:a" give nothing.
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view account = key.substr(0, colon);
  std::string_view thread = key.substr(colon + 1);
  if (!account.starts_with("ch_") || thread.empty()) return std::nullopt;
  return std::pair{std::string(account), std::string(thread)};
}

std::optional<std::string> parse_simple_id(std::string_view text) {
  return core::opt_code_string(text);
}

std::string trim_then_check(std::string_view text) {
  // White space goes first, since it would otherwise hide the brackets at the ends.
  return std::string(core::str_trim_angle_brackets(core::trim_white_space(text)));
}

bool addresses_match(std::string_view a, std::string_view b) {
  return core::iequals_ascii(core::trim_white_space(a), core::trim_white_space(b));
}

}  // namespace pellacrest::hub
