// Small shape tests over parsed JSON shared by the hand-written message checks of the
// receiver: member look-up, whole numbers as the engine's JavaScript sends them, identifier
// forms and the vocabularies of document checks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellacrest::receiver::checks {

using nlohmann::ordered_json;

// The member's value, or nullptr when `obj` is not an object or has no such member.
const ordered_json* member(const ordered_json& obj, std::string_view key);

// A finite JSON number without fraction, as a double (3 and 3.0 alike).
std::optional<double> whole(const ordered_json* v);
// A whole number from 0 to 2^64, as u64 (2^64 itself saturates).
std::optional<std::uint64_t> unsigned_whole(const ordered_json* v);
// A JSON integer within the i64 range (a fraction or a float form fails).
std::optional<std::int64_t> integer(const ordered_json* v);

// Non-empty, only A-Z a-z 0-9 "-" "_".
bool is_b64url_text(std::string_view s);
// Exactly 26 of 0-9 and upper-case letters without I, L, O, U.
bool is_crockford_id(std::string_view s);
// `prefix` followed by a Crockford id, or by exactly 22 base64url characters.
bool is_prefixed_crockford(std::string_view s, std::string_view prefix);
bool is_prefixed_b64url22(std::string_view s, std::string_view prefix);

// A byte below 0x20 or DEL: such a value could break an HTTP header or path it ends up in.
bool has_control_char(std::string_view s);

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> set);

// Vocabularies of the document checks.
bool is_doc_level(std::string_view s);
bool is_doc_type(std::string_view s);
bool is_mrz_result(std::string_view s);
bool is_problem_code(std::string_view s);
// One or two digits, optionally "." then "f", "b", or "p" with one or two digits.
bool is_slot(std::string_view s);

}  // namespace pellacrest::receiver::checks
