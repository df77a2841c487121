// A model-free guess of a text's language (by script, else by common short words) and the
// comparison of language codes by their primary subtag. Runs on every incoming message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::ai {

// "zh", "he", "ar", "ko", "ja", or one of en de es fr it nl pl pt ro tr; none when unsure.
std::optional<std::string> detect_language(std::string_view text);
// en-US and EN_gb are the same language; so are zh-Hans and zh-Hant.
bool lang_codes_equal(std::string_view a, std::string_view b);

}  // namespace pellacrest::ai
