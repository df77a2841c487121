// The JSON form of a ParsedStage1 record: every field under its own name, in field order,
// absent values as null. Used by the developer tool and by tests that compare whole results.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "email-parser/stage1/stage1.hpp"

namespace pellacrest::email_parser {

nlohmann::ordered_json parsed_stage1_json(const ParsedStage1& parsed);
nlohmann::ordered_json dsn_info_json(const DsnInfo& info);

// Compact text; a writer failure comes back as SerializeFailed with the writer's text.
std::expected<std::string, EmailParseError> parsed_stage1_serialize(const ParsedStage1& parsed);

}  // namespace pellacrest::email_parser
