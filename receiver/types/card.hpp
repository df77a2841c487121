// The grammar of the small structured card a transfer may carry (a booking, a review, a
// document request, a room invitation, an answer to one of these, ...): accept, or refuse
// with the one code "invalid_card".
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace pellacrest::receiver {

// Success, or the failure code (for example "invalid_file_index").
using CheckResult = std::expected<void, std::string>;

// Text lengths count UTF-16 code units; `stamp` alone counts bytes.
CheckResult card_validate(const nlohmann::ordered_json& card);

}  // namespace pellacrest::receiver
