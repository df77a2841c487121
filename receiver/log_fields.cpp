/*
 * Reduces a log event's detail object to a small set of fields, and formats timestamps and error
 * names for the log. A field passes only if its key is listed and its value is a boolean, a finite
 * number or a short token; anything else is dropped without notice. The error field is the
 * exception: it is always reported, cut down to a bare name.
 */
#include "receiver/log_fields.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ascii.hpp"

namespace pellacrest::receiver {

namespace {

constexpr std::array<std::string_view, 17> kAllowedKeys = {
    "code", "state", "reason", "which", "kind", "status", "files", "bytes", "cards",
    "count", "ms", "paused", "local", "platform", "version", "enabled", "running"};

// Entries must be lower case and three characters long, because plain_token compares them with the
// lowered first three characters of the text.
constexpr std::array<std::string_view, 11> kIdPrefixes = {"rc_", "dv_", "ss_", "rm_", "lk_", "bz_",
                                                          "pf_", "rq_", "xf_", "ms_", "wd_"};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

bool allowed_key(std::string_view key) {
  for (auto k : kAllowedKeys)
    if (k == key) return true;
  return false;
}

// Accepts 1 to 32 letters, digits, hyphens and underscores, starting with a letter or digit.
// "DV_abc" fits that shape but is refused for its id prefix.
bool plain_token(std::string_view text) {
  if (text.empty() || text.size() > 32 || !is_alnum(text[0])) return false;
  for (char c : text.substr(1))
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  const std::string lower = core::ascii_lower(text.substr(0, 3));
  for (auto p : kIdPrefixes)
    if (lower == p) return false;
  return true;
}

// Takes two to four dotted parts of one to three digits, with an optional suffix: "1.2.3-beta.1"
// passes, while "1" and "1.2-rc-1" do not, the latter because a suffix may not hold a second
// hyphen.
bool version_number(std::string_view text) {
  const auto cut = text.find_first_of("-+");
  std::string_view core_part = text.substr(0, cut);
  if (cut != std::string_view::npos) {
    std::string_view suffix = text.substr(cut + 1);
    if (suffix.empty() || suffix.size() > 16) return false;
    for (char c : suffix)
      if (!is_alnum(c) && c != '.') return false;
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = core_part.find('.', start);
    std::string_view part = core_part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!is_digit(c)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2 && parts <= 4;
}

std::int64_t round_saturated(double d) {
  const double r = std::round(d);  // halves away from zero
  // As a double this constant is 2^63, the first value too large for the type, so the test must
  // include equality; casting it would be undefined. NaN would pass both tests, so the caller
  // filters it out first.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::string log_timestamp_text(std::uint64_t s) {
  // Days to civil date over 400-year eras, years starting on 1 March.
  const std::int64_t days = static_cast<std::int64_t>(s / 86400);
  // Shifts the day count to start at 0000-03-01, which puts a leap day at the end of its year. For
  // s = 951782400, days is 11016 and z 730484, giving era 4, yoe 399, doy 365 and mp 11: day 29 of
  // month 2. January and February belong to the next civil year, so 1999 becomes 2000.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  const std::uint64_t tod = s % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, tod / 3600, (tod / 60) % 60,
                     tod % 60);
}

// "TypeError: x" gives "TypeError"; "bad key: 1" gives "Error" because of the space.
std::string log_error_name(std::string_view text) {
  std::string_view head = text.substr(0, text.find(':'));
  if (head.empty() || head.size() > 40 || !is_alpha(head[0])) return "Error";
  for (char c : head)
    if (!is_alnum(c)) return "Error";
  return std::string(head);
}

nlohmann::ordered_json log_detail_fields(const nlohmann::ordered_json& detail) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!detail.is_object()) return out;
  for (const auto& [key, value] : detail.items()) {
    if (key == "error") {
      out["errorName"] = log_error_name(value.is_string() ? value.get_ref<const std::string&>() : "");
      continue;
    }
    if (!allowed_key(key)) continue;
    if (value.is_boolean()) {
      out[key] = value;
    } else if (value.is_number()) {
      const double d = value.get<double>();
      if (std::isfinite(d)) out[key] = round_saturated(d);
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      // Dots are not allowed in a plain token, so a dotted version needs its own test.
      if ((key == "version" && version_number(text)) || plain_token(text)) out[key] = text;
    }
  }
  return out;
}

}  // namespace pellacrest::receiver
