// What a receiver log line may hold besides its level and event name: the UTC time text and the
// filter that keeps counts, states and short codes of an event's detail and drops file names,
// identifiers, addresses and anything long, so a copied log never leaks them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellacrest::receiver {

// "YYYY-MM-DDTHH:MM:SSZ" of whole Unix seconds (proleptic Gregorian, UTC).
std::string log_timestamp_text(std::uint64_t unix_seconds);

// The allowed fields of a detail object, in its member order: an "error" text becomes
// "errorName"; booleans stay; numbers are rounded (halves away from zero) and saturated to
// signed 64 bits; texts pass only as plain short tokens (or a version number under "version").
// A detail that is not an object gives an empty object.
nlohmann::ordered_json log_detail_fields(const nlohmann::ordered_json& detail);

// The part of an error text before its first ":" when it is 1..40 ASCII letters and digits
// starting with a letter; "Error" otherwise.
std::string log_error_name(std::string_view text);

}  // namespace pellacrest::receiver
