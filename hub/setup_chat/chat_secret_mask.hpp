// The secret detector of the setup chat: before a person's message goes to a model or into the
// stored history, a fixed set of text heuristics names the first rule it trips, or nothing.
// It never changes the text. Refusing a harmless message is the accepted cost of the rules.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellacrest::hub {

// "key_shape" (private-key blocks, token-like words), "labelled_secret" (a password or key word
// followed by a value) or "password_shape" (password-like words, grouped app passwords).
std::optional<std::string_view> chat_secret_mask(std::string_view text);

// A published token prefix and the fewest bytes that must follow it.
struct TokenPrefix {
  std::string_view prefix;
  std::size_t min_rest;
};
// The 24 prefixes token-like words are recognised by.
std::span<const TokenPrefix> chat_token_prefixes();

// Opening quotes and brackets off the start, closing ones and sentence marks off the end.
std::string_view chat_word_trim(std::string_view word);
// Full Unicode lower case.
std::string text_lowercase(std::string_view text);
// A word of 1 to 40 bytes (compared lower-cased) that names a password, a key or a token.
bool secret_label_word(std::string_view word);
// Not empty after trimming and not one of the words that say something about a secret
// ("wrong", "required", "my", ...).
bool secret_value_word(std::string_view word);
// Exactly four parts split at `separator`, each four ASCII lower-case letters.
bool app_password_groups(std::string_view text, char separator);

}  // namespace pellacrest::hub
